// Sessions on the real helper, end to end: the owner's lock, user switch,
// tap and permissions during a session, the road of one click from
// observation to the app, and stop signals while a bot holds control.

#include <gtest/gtest.h>

#include <csignal>

#include "E2EFixture.hpp"
#include "OwnerInputPolicy.hpp"

namespace mirl::e2e {
namespace {

JSONValue::Object sessionEvent(const std::string& event, const std::string& reason,
                               double ownerRevision = 0) {
    return {{"version", 1},
            {"event", event},
            {"reason", reason},
            {"sessionId", kSession},
            {"ownerRevision", ownerRevision}};
}

struct SessionTrigger {
    const char* name;
    JSONValue::Object operation;
    JSONValue::Object event;
    // The state afterwards, and whether the session is still live.
    const char* state;
    bool sessionKept;
    // Another reason the same change may be reported with first.
    const char* racingReason = nullptr;
};

void PrintTo(const SessionTrigger& trigger, std::ostream* out) { *out << trigger.name; }

const SessionTrigger kSessionTriggers[] = {
    {"ScreenLock", {{"op", "lock"}}, sessionEvent("human", "screen_locked", 1), "human", true},
    {"SwitchUser", {{"op", "switchUser"}}, sessionEvent("stopped", "session_inactive"), "stopped",
     false},
    // The tap is off at once, but its notice comes through the main loop:
    // a tick in between finds input monitoring missing and reports that.
    {"TapDisabled", {{"op", "disableTap"}}, sessionEvent("permission_lost", "human_monitor_lost"),
     "stopped", false, "mac_permission_revoked"},
    {"ScreenRecordingRevoked",
     {{"op", "permission"}, {"name", "screenRecording"}, {"granted", false}},
     sessionEvent("permission_lost", "mac_permission_revoked"), "stopped", false},
    {"AccessibilityRevoked",
     {{"op", "permission"}, {"name", "accessibility"}, {"granted", false}},
     sessionEvent("permission_lost", "mac_permission_revoked"), "stopped", false},
};

class DuringSession : public HelperE2E, public ::testing::WithParamInterface<SessionTrigger> {};

TEST_P(DuringSession, TheOwnersSideReachesTheService) {
    const SessionTrigger& trigger = GetParam();
    auto host = helper().connect();
    beginAndObserve(host);
    desk(trigger.operation);
    std::optional<JSONValue> event = nextChange(host);
    ASSERT_TRUE(event);
    JSONValue::Object expected = trigger.event;
    if (trigger.racingReason && *event->find("reason") == JSONValue(trigger.racingReason)) {
        expected["reason"] = trigger.racingReason;
    }
    EXPECT_EQ(*event, JSONValue(expected)) << event->encode();
    JSONValue status = ok(host, "status");
    EXPECT_EQ(*status.find("state"), JSONValue(trigger.state));
    EXPECT_EQ(status.find("sessionId") != nullptr, trigger.sessionKept);
}

INSTANTIATE_TEST_SUITE_P(Helper, DuringSession, ::testing::ValuesIn(kSessionTriggers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperE2E, RoadOfOneClick) {
    auto host = helper().connect();
    JSONValue seen = beginAndObserve(host);
    postedEvents();  // only what the click posts counts below
    // The Save button, by its place in the screenshot (image pixels).
    const JSONValue* save = nullptr;
    for (const JSONValue& element : *seen.find("elements")->array()) {
        const std::string* label = element.find("label")->string();
        if (*element.find("role") == JSONValue("AXButton") && label && label->rfind("Save", 0) == 0) {
            save = &element;
        }
    }
    ASSERT_NE(save, nullptr);
    const JSONValue& bounds = *save->find("bounds");
    double x = *bounds.find("x")->number() + *bounds.find("width")->number() / 2;
    double y = *bounds.find("y")->number() + *bounds.find("height")->number() / 2;
    JSONValue clicked = ok(host, "click",
                           session({{"actionId", "click-1"},
                                    {"frameId", *seen.find("frameId")},
                                    {"x", x},
                                    {"y", y},
                                    {"activity", "Saving the note"}}));
    EXPECT_EQ(clicked, JSONValue(JSONValue::Object{{"performed", true}}));
    // The app's state changed as a user's click would change it.
    EXPECT_EQ(*deskState().find("elements")->find("save"), JSONValue("Save (1)"));
    // What reached the desktop: a press and a release, both tagged as the helper's.
    JSONValue::Array events = postedEvents();
    ASSERT_GE(events.size(), 2u);
    for (const JSONValue& event : events) {
        EXPECT_EQ(*event.find("field42"),
                  JSONValue(static_cast<double>(OwnerInputPolicy::eventTag)))
            << event.encode();
    }
    // The same action again answers the stored result and posts nothing.
    EXPECT_EQ(ok(host, "click",
                 session({{"actionId", "click-1"},
                          {"frameId", *seen.find("frameId")},
                          {"x", x},
                          {"y", y},
                          {"activity", "Saving the note"}})),
              clicked);
    EXPECT_TRUE(postedEvents().empty());
    EXPECT_EQ(*deskState().find("elements")->find("save"), JSONValue("Save (1)"));
}

TEST_F(HelperE2E, OwnerMovingTheMouseStopsADragAtItsNextStepWithTheButtonReleased) {
    auto host = helper().connect();
    JSONValue seen = beginAndObserve(host);
    postedEvents();
    std::string drag = host.send("drag", session({{"actionId", "drag-1"},
                                                  {"frameId", *seen.find("frameId")},
                                                  {"fromX", 100},
                                                  {"fromY", 500},
                                                  {"toX", 600},
                                                  {"toY", 500}}));
    // Once the helper holds the button down, the owner moves the mouse.
    JSONValue::Array posted;
    ASSERT_TRUE(waitFor([&] {
        for (auto& event : postedEvents()) {
            posted.push_back(event);
        }
        return !posted.empty();
    }));
    desk({{"op", "mouse"}, {"action", "move"}, {"x", 1200}, {"y", 800}});
    Response dragged = host.awaitResponse(drag, 20s);
    ASSERT_FALSE(dragged.ok);
    EXPECT_EQ(dragged.error->code, "human_control");
    EXPECT_EQ(dragged.error->message, "Computer control ended during drag");
    for (auto& event : postedEvents()) {
        posted.push_back(event);
    }
    // Down first, up last, and fewer than the drag's twelve steps between.
    constexpr double leftMouseDown = 1, leftMouseUp = 2, leftMouseDragged = 6;
    ASSERT_GE(posted.size(), 2u);
    EXPECT_EQ(*posted.front().find("type"), JSONValue(leftMouseDown));
    EXPECT_EQ(*posted.back().find("type"), JSONValue(leftMouseUp));
    std::size_t steps = 0;
    for (auto& event : posted) {
        steps += *event.find("type") == JSONValue(leftMouseDragged) ? 1 : 0;
        EXPECT_EQ(*event.find("field42"), JSONValue(static_cast<double>(OwnerInputPolicy::eventTag)));
    }
    EXPECT_LT(steps, 12u);
    std::optional<JSONValue> human = nextChange(host);
    ASSERT_TRUE(human);
    EXPECT_EQ(*human, JSONValue(sessionEvent("human", "physical_input", 1)));
}

struct SignalCase {
    const char* name;
    int signal;
};

void PrintTo(const SignalCase& test, std::ostream* out) { *out << test.name; }

const SignalCase kSignals[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};

class SignalDuringSession : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringSession, EndsTheSessionShutsConnectionsAndExitsZero) {
    RunningHelper helper;
    auto host = helper.connect();
    auto watcher = helper.connect();
    helper.desktop().call({{"op", "mouse"}, {"action", "click"}, {"x", 354}, {"y", 220}});
    ASSERT_TRUE(host.request("session.begin", HelperE2E::beginParams()).ok);
    ASSERT_TRUE(host.request("screenshot", HelperE2E::session()).ok);
    std::string socket = helper.socketPath();

    std::optional<int> status = helper.stop(GetParam().signal);
    ASSERT_TRUE(status) << "the helper did not end";
    EXPECT_EQ(exitText(*status), "exit 0") << helper.standardError();
    EXPECT_EQ(helper.standardError(), "");
    EXPECT_FALSE(exists(socket));
    // The "stopped" event was queued just before the connections were shut:
    // it may or may not arrive, but nothing else does, and then each closes.
    for (auto* connection : {&host, &watcher}) {
        while (auto event = connection->nextEvent(5s)) {
            if (*event->find("event") != JSONValue("heartbeat")) {
                EXPECT_EQ(*event, JSONValue(sessionEvent("stopped", "helper_exit")));
            }
        }
        EXPECT_TRUE(connection->closedWithoutData(1s));
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, SignalDuringSession, ::testing::ValuesIn(kSignals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirl::e2e
