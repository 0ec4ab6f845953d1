// The service behind the real socket server, in a helper-shaped program run
// as an unprivileged user, driven by the C++ host client over real sockets.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ControlLease.hpp"
#include "TransportTestSupport.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;

// A session name apart from the unit fixture's, used in every request of these tests.
const std::string kSession = "s-int";
const std::string kBundle = "com.example.notes";

// Each test launches its own helper process and connects to it over its socket as the host would.
class ServiceIntegrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The helper's error output goes to a fresh file, removed again in TearDown.
        stderrPath_ = testing::freshStderrPath();
        helper_.emplace(host::HelperProcess::launch(testing::serverOptions(stderrPath_)));
        // Tests start only once the helper listens, waiting at most ten seconds.
        ASSERT_TRUE(helper_->waitUntilListening(10s));
    }
    void TearDown() override {
        if (helper_) {
            int status = helper_->terminate();
            // The helper must exit normally with status 0 when terminated, and it must remove its
            // socket file.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            EXPECT_FALSE(std::filesystem::exists(helper_->socketPath()));
        }
        ::unlink(stderrPath_.c_str());
    }

    host::HelperConnection open() { return testing::authenticated(helper_->socketPath()); }

    static JSONValue::Object session(JSONValue::Object extra = {}) {
        extra.emplace("sessionId", kSession);
        extra.emplace("bundleId", kBundle);
        return extra;
    }
    // The lease is set 30 s ahead of the real wall clock, so each test has 30 s of real time
    // before expiry.
    static JSONValue::Object beginParams() {
        return session({{"botId", "b1"},
                        {"botName", "Scout"},
                        {"runId", "run1"},
                        {"grantRevision", "g1"},
                        {"expiresAt", ControlLease::wallClockMs() + 30'000}});
    }
    static JSONValue ok(host::HelperConnection& connection, const std::string& method,
                        JSONValue::Object params = {}) {
        Response response = connection.request(method, std::move(params));
        EXPECT_TRUE(response.ok) << method << ": "
                                 << (response.error ? response.error->message : "");
        // A failed request yields an empty JSON value after the expectation reports it.
        return response.result.value_or(JSONValue());
    }
    // The next event named `name`, skipping heartbeats and others on the way.
    static std::optional<JSONValue> awaitEvent(host::HelperConnection& connection,
                                               const std::string& name) {
        // Events are read until one matches or ten seconds pass with none; then the result is
        // nullopt.
        while (auto event = connection.nextEvent(10s)) {
            if (*event->find("event") == JSONValue(name)) {
                return event;
            }
        }
        return std::nullopt;
    }
    // The next event other than heartbeats and the test program's own.
    static std::optional<JSONValue> nextChange(host::HelperConnection& connection) {
        while (auto event = connection.nextEvent(10s)) {
            const JSONValue& name = *event->find("event");
            // "test.performing" comes from the test helper program, not from control changes, so
            // it is skipped with the heartbeats.
            if (name != JSONValue("heartbeat") && name != JSONValue("test.performing")) {
                return event;
            }
        }
        return std::nullopt;
    }

    std::string stderrPath_;
    std::optional<host::HelperProcess> helper_;
};

TEST_F(ServiceIntegrationTest, HostSessionWithTakeoverResumeAndApproval) {
    auto host = open();
    EXPECT_EQ(*ok(host, "session.begin", beginParams()).find("state"), JSONValue("controlling"));
    JSONValue shot = ok(host, "screenshot", session());
    std::string frame = *shot.find("frameId")->string();

    JSONValue::Object click = session({{"actionId", "a1"}, {"frameId", frame}, {"x", 5}, {"y", 5}});
    JSONValue clicked = ok(host, "click", click);
    EXPECT_EQ(*clicked.find("performed"), JSONValue(true));
    // The same action identifier returns the first result, and the performed count stays 1, so the
    // repeat was not performed again.
    EXPECT_EQ(ok(host, "click", click), clicked);
    EXPECT_EQ(*ok(host, "test.performed").find("count"), JSONValue(1));

    // Asks the test helper program to simulate physical input from the owner.
    ok(host, "test.takeover");
    auto human = nextChange(host);
    ASSERT_TRUE(human);
    EXPECT_EQ(*human, JSONValue(JSONValue::Object{{"version", 1},
                                                  {"event", "human"},
                                                  {"reason", "physical_input"},
                                                  {"sessionId", kSession},
                                                  {"ownerRevision", 1}}));
    // The revision is taken from the event and passed back unchanged, as a host would do.
    JSONValue revision = *human->find("ownerRevision");
    EXPECT_EQ(*ok(host, "status").find("state"), JSONValue("human"));
    EXPECT_EQ(*ok(host, "session.resume",
                  session({{"expectedOwnerRevision", revision}, {"resumeToken", "tok-1"}}))
                   .find("state"),
              JSONValue("controlling"));
    auto resumed = nextChange(host);
    ASSERT_TRUE(resumed);
    // The string token appears in the resumed event's reason.
    EXPECT_EQ(*resumed->find("reason"), JSONValue("owner_hand_back:request:tok-1"));

    ok(host, "indicator.approval",
       session({{"approvalId", "ap1"},
                {"expiresAt", ControlLease::wallClockMs() + 60'000},
                {"summary", "Send the mail?"}}));
    // Asks the test helper program to press the prompt's Allow button.
    ok(host, "test.approve");
    auto approval = nextChange(host);
    ASSERT_TRUE(approval);
    // The approval event names the prompt and the answer, and it carries no owner revision.
    EXPECT_EQ(*approval, JSONValue(JSONValue::Object{{"version", 1},
                                                     {"event", "approval"},
                                                     {"approvalId", "ap1"},
                                                     {"allow", true},
                                                     {"sessionId", kSession}}));

    EXPECT_EQ(*ok(host, "stop").find("state"), JSONValue("stopped"));
    auto stopped = nextChange(host);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped->find("reason"), JSONValue("owner_stop"));
    EXPECT_EQ(*stopped->find("sessionId"), JSONValue(kSession));
    // After rearm the helper is idle again.
    EXPECT_EQ(*ok(host, "rearm").find("state"), JSONValue("idle"));
}

TEST_F(ServiceIntegrationTest, StopOnASecondConnectionEndsASuspendedDrag) {
    auto host = open();
    auto owner = open();
    ok(host, "session.begin", beginParams());
    std::string frame = *ok(host, "screenshot", session()).find("frameId")->string();
    // send returns the request's identifier without waiting, so the drag stays in progress.
    std::string drag = host.send(
        "drag", session({{"actionId", "d1"}, {"frameId", frame}, {"x", 1}, {"y", 1}}));
    // The second connection hears the drag has started, so the stop below arrives while it is
    // suspended.
    ASSERT_TRUE(awaitEvent(owner, "test.performing"));
    // The gate is held by the drag; "stop" passes it.
    EXPECT_EQ(*ok(owner, "stop").find("state"), JSONValue("stopped"));
    // The suspended drag then ends with a human_control failure naming the drag.
    Response dragged = host.awaitResponse(drag, 30s);
    EXPECT_FALSE(dragged.ok);
    EXPECT_EQ(dragged.error->code, "human_control");
    EXPECT_EQ(dragged.error->message, "Computer control ended during drag");
}

TEST_F(ServiceIntegrationTest, SessionEndSendsNoEvent) {
    auto host = open();
    ok(host, "session.begin", beginParams());
    // Ending the session returns to idle and sends no event.
    EXPECT_EQ(*ok(host, "session.end", session({{"reason", "completed"}})).find("state"),
              JSONValue("idle"));
    // The next change the host hears of is the stop that follows, not the end.
    ok(host, "stop");
    auto next = nextChange(host);
    ASSERT_TRUE(next);
    // The stop event has no session fields because no session was live.
    EXPECT_EQ(*next, JSONValue(JSONValue::Object{
                         {"version", 1}, {"event", "stopped"}, {"reason", "owner_stop"}}));
}

TEST_F(ServiceIntegrationTest, ClosingTheLastAuthenticatedConnectionStopsTheSession) {
    {
        // The connection closes at the end of this block.
        auto host = open();
        ok(host, "session.begin", beginParams());
    }
    // The helper learns of the close on its own schedule; ask until it has.
    auto later = open();
    JSONValue state;
    // Up to 200 polls 25 ms apart, about five seconds in all.
    for (int attempt = 0; attempt < 200; ++attempt) {
        state = *ok(later, "status").find("state");
        if (state == JSONValue("stopped")) {
            break;
        }
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(state, JSONValue("stopped"));
}

TEST_F(ServiceIntegrationTest, OtherConnectionsHearOfTheDisconnectStop) {
    // The watcher connects first and stays connected while the host's connection begins a session
    // and closes.
    auto watcher = open();
    {
        auto host = open();
        ok(host, "session.begin", beginParams());
    }
    // The host's close stops the session even though the watcher is still connected, and the
    // watcher is told so.
    auto stopped = nextChange(watcher);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, JSONValue(JSONValue::Object{{"version", 1},
                                                    {"event", "stopped"},
                                                    {"reason", "server_disconnected"},
                                                    {"sessionId", kSession},
                                                    {"ownerRevision", 0}}));
    EXPECT_EQ(*ok(watcher, "status").find("state"), JSONValue("stopped"));
}

}  // namespace
}  // namespace mirl
