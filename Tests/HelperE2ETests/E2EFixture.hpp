#pragma once

// One real helper per test, with the requests and waits the e2e tests share.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "E2ESupport.hpp"
#include "PNGDecoding.hpp"

namespace mirl {
// Failed expectations show JSON as JSON.
inline void PrintTo(const JSONValue& value, std::ostream* out) { *out << value.encode(); }
}  // namespace mirl

namespace mirl::e2e {

inline const std::string kSession = "e2e-session";
inline const std::string kNotes = "com.example.notes";

class HelperE2E : public ::testing::Test {
  public:
    void SetUp() override { helper_.emplace(); }
    void TearDown() override {
        if (!helper_) {
            return;
        }
        if (::testing::Test::HasFatalFailure()) {
            std::fprintf(stderr, "helper's standard error:\n%s\n", helper_->standardError().c_str());
            return;
        }
        // Every test ends with an orderly stop: status 0, no socket left, and
        // nothing on standard error (where sanitizer builds report).
        std::string socket = helper_->socketPath();
        std::optional<int> status = helper_->stop(SIGTERM);
        ASSERT_TRUE(status) << "the helper did not end";
        EXPECT_EQ(exitText(*status), "exit 0");
        EXPECT_EQ(helper_->standardError(), "");
        EXPECT_FALSE(exists(socket));
    }

  public:
    static JSONValue::Object session(JSONValue::Object extra = {}) {
        extra.emplace("sessionId", kSession);
        extra.emplace("bundleId", kNotes);
        return extra;
    }
    static double wallMs() {
        return std::chrono::duration<double, std::milli>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    static JSONValue::Object beginParams() {
        return session({{"botId", "bot-e2e"},
                        {"botName", "Scout"},
                        {"botColor", "teal"},
                        {"runId", "run-e2e"},
                        {"grantRevision", "grant-e2e"},
                        {"expiresAt", wallMs() + 30'000}});
    }

  public:
    RunningHelper& helper() { return *helper_; }

    static JSONValue ok(host::HelperConnection& connection, const std::string& method,
                        JSONValue::Object params = {}) {
        Response response = connection.request(method, std::move(params));
        EXPECT_TRUE(response.ok) << method << ": "
                                 << (response.error ? response.error->code + " " +
                                                          response.error->message
                                                    : "");
        return response.result.value_or(JSONValue());
    }
    static std::string state(host::HelperConnection& connection) {
        JSONValue status = ok(connection, "status");
        const JSONValue* value = status.find("state");
        return value && value->string() ? *value->string() : "";
    }

    // The next event other than heartbeats, within `timeout`.
    static std::optional<JSONValue> nextChange(host::HelperConnection& connection,
                                               std::chrono::milliseconds timeout = 10s) {
        return nextEventWhere(connection, timeout, [](const JSONValue& event) {
            return *event.find("event") != JSONValue("heartbeat");
        });
    }

    // Begins the session and returns its first observation with a screenshot.
    JSONValue beginAndObserve(host::HelperConnection& host) {
        // The owner's click puts keyboard focus in the note's Title field:
        // an app without a focused element refuses every input action.
        ownerClick(160 + 24 + 170, 120 + 86 + 14);
        EXPECT_EQ(*ok(host, "session.begin", beginParams()).find("state"), JSONValue("controlling"));
        return ok(host, "screenshot", session());
    }

    // The owner at the Mac.

    JSONValue desk(JSONValue::Object operation) { return helper().desktop().call(std::move(operation)); }
    JSONValue deskState() { return desk({{"op", "state"}}); }
    void ownerClick(double x, double y) {
        desk({{"op", "mouse"}, {"action", "click"}, {"x", x}, {"y", y}});
    }
    // What the owner sees on the main display, one pixel per point.
    testing::DecodedImage ownerView() {
        JSONValue shot = desk({{"op", "snapshot"}, {"display", 0}, {"scale", 1}});
        auto image = testing::decodePNG(testing::fromBase64(*shot.find("png")->string()));
        if (!image) {
            throw std::runtime_error("the owner's view is no PNG");
        }
        return *image;
    }
    // The events the helper posted since the last call.
    JSONValue::Array postedEvents() { return *desk({{"op", "events"}}).find("events")->array(); }

    struct Box {
        double x = 0, y = 0, width = 0, height = 0;
        double midX() const { return x + width / 2; }
        double midY() const { return y + height / 2; }
    };
    // The pill: the visible overlay panel on the highest level, in desktop
    // points with the origin at the top left.
    std::optional<Box> pill() {
        JSONValue state = deskState();
        double mainHeight = *(*state.find("displays")->array())[0].find("height")->number();
        std::optional<Box> found;
        double level = -1;
        for (const JSONValue& panel : *state.find("panels")->array()) {
            if (*panel.find("visible") != JSONValue(true) || *panel.find("alpha")->number() <= 0 ||
                *panel.find("level")->number() <= level) {
                continue;
            }
            level = *panel.find("level")->number();
            const JSONValue& frame = *panel.find("frame");
            double height = *frame.find("height")->number();
            found = Box{*frame.find("x")->number(), mainHeight - *frame.find("y")->number() - height,
                        *frame.find("width")->number(), height};
        }
        return found;
    }
    // The pill's buttons, left to right, found the way the owner finds them:
    // along the pill's middle line each button is one unbroken run of pixels
    // unlike the pill's body, while the text before them breaks up between
    // letters. Only the last `count` runs are buttons.
    std::vector<Box> pillButtons(std::size_t count) {
        std::optional<Box> area = pill();
        if (!area) {
            return {};
        }
        testing::DecodedImage view = ownerView();
        int y = static_cast<int>(area->midY());
        int left = static_cast<int>(area->x) + 1, right = static_cast<int>(area->x + area->width) - 1;
        std::map<std::array<int, 3>, int> tally;
        for (int x = left; x < right; ++x) {
            auto p = view.at(x, y);
            ++tally[{p[0] >> 3, p[1] >> 3, p[2] >> 3}];
        }
        auto commonest = std::max_element(tally.begin(), tally.end(), [](auto& a, auto& b) {
                             return a.second < b.second;
                         })->first;
        std::vector<Box> runs;
        int start = -1;  // where the current run began, or -1 outside one
        for (int x = left + 39; x <= right; ++x) {
            bool differs = false;
            if (x < right) {
                auto p = view.at(x, y);
                int distance = 0;
                for (int c = 0; c < 3; ++c) {
                    auto channel = static_cast<std::size_t>(c);
                    distance += std::abs(p[channel] - ((commonest[channel] << 3) + 4));
                }
                differs = distance > 24;
            }
            if (differs && start < 0) {
                start = x;
            } else if (!differs && start >= 0) {
                if (x - start >= 24) {
                    runs.push_back(Box{static_cast<double>(start), area->y + 7,
                                       static_cast<double>(x - start), 30});
                }
                start = -1;
            }
        }
        if (runs.size() > count) {
            runs.erase(runs.begin(), runs.end() - static_cast<std::ptrdiff_t>(count));
        }
        return runs;
    }
    // Whether the pill asks the owner for an answer: the Allow button's
    // amber fill (#FFB648) crosses its middle line.
    bool approvalShown() {
        std::optional<Box> area = pill();
        if (!area) {
            return false;
        }
        testing::DecodedImage view = ownerView();
        int y = static_cast<int>(area->midY()), amber = 0;
        for (int x = static_cast<int>(area->x); x < static_cast<int>(area->x + area->width); ++x) {
            auto p = view.at(x, y);
            amber += std::abs(p[0] - 0xFF) + std::abs(p[1] - 0xB6) + std::abs(p[2] - 0x48) < 30;
        }
        return amber > 30;
    }
    // Clicks button `index` of a pill row of `count` buttons, once the pill
    // has settled (two looks in a row find the same buttons).
    void ownerClicksPill(std::size_t index, std::size_t count) {
        std::vector<Box> buttons, previous;
        for (int attempt = 0; attempt < 100; ++attempt) {
            buttons = pillButtons(count);
            bool settled = buttons.size() == count && previous.size() == count &&
                           std::equal(buttons.begin(), buttons.end(), previous.begin(),
                                      [](const Box& a, const Box& b) {
                                          return a.x == b.x && a.width == b.width && a.y == b.y;
                                      });
            if (settled) {
                break;
            }
            previous = buttons;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(buttons.size(), count) << "the pill does not show its buttons";
        ownerClick(buttons[index].midX(), buttons[index].midY());
    }

    template <typename Predicate>
    static bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

  private:
    std::optional<RunningHelper> helper_;
};

}  // namespace mirl::e2e
