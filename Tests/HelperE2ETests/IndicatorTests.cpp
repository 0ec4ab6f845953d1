// The overlay on the real helper, end to end: the owner sees it while a bot
// acts and the bot never does; its buttons, pressed with the owner's mouse,
// reach the service; approvals are answered on it or run out.
//
// A click on the pill is the owner's physical input like any other, so the
// input monitor reports it too (as "physical_input") before the button acts.

#include <gtest/gtest.h>

#include "E2EFixture.hpp"

namespace mirl::e2e {
namespace {

// The bot's screenshot shows the Notes window (160, 120; 640 by 400 points)
// at two pixels per point.
constexpr double kWindowX = 160, kWindowY = 120, kWindowWidth = 640, kWindowHeight = 400;
constexpr double kPixelsPerPoint = 2;

testing::DecodedImage screenshotOf(const JSONValue& observation) {
    auto image = testing::decodePNG(testing::fromBase64(*observation.find("imageBase64")->string()));
    if (!image) {
        throw std::runtime_error("the screenshot is no PNG");
    }
    return *image;
}

bool isDark(std::array<int, 4> pixel) { return pixel[0] < 0x60 && pixel[1] < 0x60 && pixel[2] < 0x60; }

// The next event with `reason`, skipping what comes before it.
std::optional<JSONValue> eventWithReason(host::HelperConnection& connection,
                                         const std::string& reason) {
    return nextEventWhere(connection, 10s, [&](const JSONValue& event) {
        const JSONValue* found = event.find("reason");
        return found && *found == JSONValue(reason);
    });
}

TEST_F(HelperE2E, TheOwnerSeesThePillWhereTheBotNeverDoesEvenOverTheApprovedWindow) {
    auto host = helper().connect();
    JSONValue before = beginAndObserve(host);
    std::optional<Box> shown = pill();
    ASSERT_TRUE(shown);
    // The owner drags the pill by its text onto the middle of the Notes window.
    double grabX = shown->x + 60, grabY = shown->midY();
    double toX = kWindowX + kWindowWidth / 2, toY = kWindowY + kWindowHeight / 2;
    desk({{"op", "mouse"}, {"action", "drag"}, {"x", grabX}, {"y", grabY}, {"toX", toX}, {"toY", toY}});
    ASSERT_TRUE(waitFor([&] {
        auto moved = pill();
        return moved && moved->y > kWindowY && moved->y + moved->height < kWindowY + kWindowHeight;
    }));
    shown = pill();
    // The owner sees the pill's dark body over the light window.
    testing::DecodedImage owner = ownerView();
    int sampleX = static_cast<int>(shown->x + 60), sampleY = static_cast<int>(shown->y + 4);
    EXPECT_TRUE(isDark(owner.at(sampleX, sampleY)));

    // The bot's view of the same window leaves the overlay out: pixel for
    // pixel what it was before the pill came.
    JSONValue after = ok(host, "view_frame", session());
    testing::DecodedImage first = screenshotOf(before), second = screenshotOf(after);
    ASSERT_EQ(first.width, second.width);
    ASSERT_EQ(first.height, second.height);
    int ix = static_cast<int>((sampleX - kWindowX) * kPixelsPerPoint);
    int iy = static_cast<int>((sampleY - kWindowY) * kPixelsPerPoint);
    EXPECT_FALSE(isDark(second.at(ix, iy)));
    EXPECT_EQ(first.rgba, second.rgba);
    // The window of the capture is the app's, and the overlay's windows are
    // never among those the bot may name.
    EXPECT_EQ(*after.find("windowId"), *before.find("windowId"));
}

TEST_F(HelperE2E, ThePillsTakeOverAndStopReachTheService) {
    auto host = helper().connect();
    beginAndObserve(host);
    // Bot acting: Take over, Stop. The press swaps the row under the pointer
    // (the owner now has control, so "Hand back" takes the place of "Take
    // over"); it must still count for the button the owner pressed.
    ownerClicksPill(0, 2);
    std::optional<JSONValue> takeOver = eventWithReason(host, "owner_takeover");
    ASSERT_TRUE(takeOver) << "Take over did not reach the service";
    EXPECT_EQ(state(host), "human");
    EXPECT_FALSE(nextEventWhere(host, 500ms, [](const JSONValue& event) {
        return *event.find("event") == JSONValue("resumed");
    })) << "the press handed control back";
    // Owner in control: Hand back, Stop.
    ownerClicksPill(1, 2);
    std::optional<JSONValue> stop = eventWithReason(host, "owner_stop");
    ASSERT_TRUE(stop) << "Stop did not reach the service";
    EXPECT_EQ(*stop->find("event"), JSONValue("stopped"));
    EXPECT_EQ(*stop->find("sessionId"), JSONValue(kSession));
    EXPECT_EQ(state(host), "stopped");
    EXPECT_TRUE(waitFor([&] { return !pill(); })) << "the overlay stayed on screen";
}

JSONValue::Object approval(const std::string& id, double lifetimeMs) {
    return HelperE2E::session({{"approvalId", id},
                               {"botName", "Scout"},
                               {"summary", "Scout wants to share the note with Ana"},
                               {"expiresAt", HelperE2E::wallMs() + lifetimeMs}});
}

struct AnswerCase {
    const char* name;
    // Button of the approval row: Deny, Allow, Stop.
    std::size_t button;
    bool allow;
};

void PrintTo(const AnswerCase& test, std::ostream* out) { *out << test.name; }

const AnswerCase kAnswers[] = {{"Allow", 1, true}, {"Deny", 0, false}};

class ApprovalAnswer : public HelperE2E, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ApprovalAnswer, TheOwnersAnswerOnThePillReachesTheHost) {
    auto host = helper().connect();
    JSONValue seen = beginAndObserve(host);
    ok(host, "indicator.approval", approval("approval-1", 60'000));
    // While the prompt waits, the bot may not act.
    Response refused = host.request("click", session({{"actionId", "a1"},
                                                      {"frameId", *seen.find("frameId")},
                                                      {"x", 10},
                                                      {"y", 10}}));
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error->code, "approval_pending");

    ownerClicksPill(GetParam().button, 3);
    std::optional<JSONValue> answer = nextEventWhere(host, 10s, [](const JSONValue& event) {
        return *event.find("event") == JSONValue("approval");
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, JSONValue(JSONValue::Object{{"version", 1},
                                                   {"event", "approval"},
                                                   {"approvalId", "approval-1"},
                                                   {"allow", GetParam().allow},
                                                   {"sessionId", kSession}}));
    // The prompt is gone from the pill.
    EXPECT_TRUE(waitFor([&] { return !approvalShown(); }));
}

INSTANTIATE_TEST_SUITE_P(Helper, ApprovalAnswer, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperE2E, AnApprovalThatRunsOutIsWithdrawnWithoutAnAnswer) {
    auto host = helper().connect();
    beginAndObserve(host);
    ok(host, "indicator.approval", approval("approval-2", 1'500));
    ASSERT_TRUE(waitFor([&] { return approvalShown(); })) << "no prompt on the pill";
    // Once it has run out, the pill shows the bot at work again.
    ASSERT_TRUE(waitFor([&] { return !approvalShown(); })) << "the prompt stayed";
    std::optional<JSONValue> answer = nextEventWhere(host, 300ms, [](const JSONValue& event) {
        return *event.find("event") == JSONValue("approval");
    });
    EXPECT_FALSE(answer) << answer->encode();
    // And the bot may act again.
    JSONValue seen = ok(host, "screenshot", session());
    Response clicked = host.request("click", session({{"actionId", "a2"},
                                                      {"frameId", *seen.find("frameId")},
                                                      {"x", 1100},
                                                      {"y", 700}}));
    EXPECT_TRUE(clicked.ok) << (clicked.error ? clicked.error->code : "");
}

}  // namespace
}  // namespace mirl::e2e
