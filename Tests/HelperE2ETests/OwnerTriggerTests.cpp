// The owner's triggers that need no session, end to end: each reaches the
// service through the helper's own wiring (desktop notifications, the input
// monitor, the hot key, the server's disconnect callback) and stops computer
// use with its own event and reason.

#include <gtest/gtest.h>

#include "E2ESupport.hpp"
#include "E2EFixture.hpp"

namespace mirl::e2e {
namespace {

struct StopTrigger {
    const char* name;
    // What the owner (or the world) does, through the desktop's control socket.
    std::vector<JSONValue::Object> operations;
    const char* event;
    const char* reason;
    // The stop hot key is seen twice, by its registration and by the input
    // monitor, and each reports it; every other trigger reports once.
    bool reportedOnce = true;
};

void PrintTo(const StopTrigger& trigger, std::ostream* out) { *out << trigger.name; }

const std::uint64_t kStopFlags = 0x40000 | 0x80000 | 0x100000;

const StopTrigger kStopTriggers[] = {
    {"SwitchUser", {{{"op", "switchUser"}}}, "stopped", "session_inactive"},
    {"TapDisabledByTimeout", {{{"op", "disableTap"}, {"reason", "timeout"}}}, "permission_lost",
     "human_monitor_lost"},
    {"TapDisabledByUserInput", {{{"op", "disableTap"}, {"reason", "userInput"}}},
     "permission_lost", "human_monitor_lost"},
    {"StopHotKey",
     {{{"op", "key"}, {"keyCode", 47}, {"flags", static_cast<double>(kStopFlags)}}},
     "stopped", "owner_stop", false},
};

class OwnerStopTrigger : public HelperE2E, public ::testing::WithParamInterface<StopTrigger> {};

TEST_P(OwnerStopTrigger, StopsComputerUseWithItsReason) {
    const StopTrigger& trigger = GetParam();
    auto host = helper().connect();
    // The first status reads the permissions, which starts the owner's input monitor.
    ASSERT_EQ(state(host), "idle");
    for (const auto& operation : trigger.operations) {
        helper().desktop().call(operation);
    }
    std::optional<JSONValue> event = nextChange(host);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, JSONValue(JSONValue::Object{
                          {"version", 1}, {"event", trigger.event}, {"reason", trigger.reason}}));
    EXPECT_EQ(state(host), "stopped");
    std::optional<JSONValue> again = nextChange(host, 300ms);
    if (trigger.reportedOnce) {
        EXPECT_FALSE(again) << again->encode();
    } else if (again) {
        EXPECT_EQ(again, event);
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, OwnerStopTrigger, ::testing::ValuesIn(kStopTriggers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperE2E, AnAuthenticatedConnectionThatEndsStopsComputerUse) {
    auto watcher = helper().connect();
    {
        auto host = helper().connect();
        ASSERT_EQ(state(host), "idle");
    }
    std::optional<JSONValue> event = nextChange(watcher);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, JSONValue(JSONValue::Object{
                          {"version", 1}, {"event", "stopped"}, {"reason", "server_disconnected"}}));
    EXPECT_EQ(state(watcher), "stopped");
    // The helper itself goes on serving.
    EXPECT_TRUE(watcher.request("rearm").ok);
    EXPECT_EQ(state(watcher), "idle");
}

TEST_F(HelperE2E, ARevokedPermissionShowsInStatus) {
    auto host = helper().connect();
    JSONValue before = ok(host, "status");
    EXPECT_EQ(*before.find("screenRecording"), JSONValue(true));
    helper().desktop().call({{"op", "permission"}, {"name", "screenRecording"}, {"granted", false}});
    JSONValue after = ok(host, "status");
    EXPECT_EQ(*after.find("screenRecording"), JSONValue(false));
    EXPECT_EQ(*after.find("accessibility"), JSONValue(true));
}

}  // namespace
}  // namespace mirl::e2e
