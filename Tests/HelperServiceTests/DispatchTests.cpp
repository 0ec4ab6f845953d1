// Request dispatch: routing, status, permissions, session begin and end,
// observations and window lists.

#include "Failures.hpp"
#include "ServiceFixture.hpp"

namespace mirl::testing {
namespace {

using DispatchTest = ServiceTest;

TEST_F(DispatchTest, HelloAndUnknownNamesFailAfterTheTickHasRun) {
    // Hello on an authenticated connection fails, but the tick still runs first.
    EXPECT_EQ(fails("hello"), failure::alreadyAuthenticated);
    // The tick ran first: the heartbeat of the first request went out.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], event("heartbeat"));
    // Method names match exactly: changed case, a trailing space or an empty name are all unknown.
    for (const char* name : {"Status", "STOP", "session.Begin", "click ", "frobnicate", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fails(name), failure::unknownMethod);
    }
}

TEST_F(DispatchTest, StatusReportsSessionFieldsOnlyWithASession) {
    // The three fields map to accessibility, screenRecording and inputMonitoring, in that order,
    // as the expected object shows.
    driver->granted = {true, false, true};
    JSONValue idle = ok("status");
    EXPECT_EQ(idle, JSONValue(JSONValue::Object{{"version", 1},
                                                {"accessibility", true},
                                                {"screenRecording", false},
                                                {"inputMonitoring", true},
                                                {"state", "idle"},
                                                {"screenLocked", false}}));
    driver->granted = {true, true, true};
    driver->locked = true;
    driver->idle = 1234;
    begin();
    // Pausing moves the state to human and raises the owner revision to 1, which status reports
    // along with the session fields.
    ok("session.pause", sessionParams());
    JSONValue live = ok("status");
    EXPECT_EQ(*live.find("state"), JSONValue("human"));
    EXPECT_EQ(*live.find("screenLocked"), JSONValue(true));
    EXPECT_EQ(*live.find("idleMs"), JSONValue(1234));
    EXPECT_EQ(*live.find("sessionId"), JSONValue(kSession));
    EXPECT_EQ(*live.find("ownerRevision"), JSONValue(1));
}

TEST_F(DispatchTest, PermissionRequestStopsTheSessionEvenWhenTheKindIsUnknown) {
    begin();
    // The session stops before the kind is checked; the driver is still asked and throws for the
    // unknown kind.
    EXPECT_EQ(fails("permissions.request", {{"kind", "camera"}}), failure::unknownPermission);
    EXPECT_EQ(lastChange(), event("stopped", "permission_setup", kSession, 0));
    EXPECT_EQ(service->lease().state(), ControlState::stopped);
    EXPECT_EQ(driver->count("requestPermission:camera"), 1u);

    // Without a session nothing stops, and a known kind is requested.
    events.clear();
    EXPECT_EQ(ok("permissions.request", {{"kind", "accessibility"}}),
              JSONValue(JSONValue::Object{{"requested", true}}));
    EXPECT_TRUE(changes().empty());
    // A request without kind is a parameter error.
    EXPECT_EQ(fails("permissions.request"), failure::invalidParam("kind"));
}

TEST_F(DispatchTest, BeginShowsTheIndicatorAndStartsClean) {
    EXPECT_EQ(ok("session.begin", beginParams()),
              JSONValue(JSONValue::Object{{"state", "controlling"}}));
    EXPECT_EQ(indicator->calls, (std::vector<std::string>{"show:s1", "color:teal"}));
    // Beginning invalidates references once and starts with owner revision 0.
    EXPECT_EQ(driver->count("invalidateReferences"), 1u);
    EXPECT_EQ(service->ownerRevision(), 0);
    // A second begin while the session lives is refused before any parameter is read.
    EXPECT_EQ(fails("session.begin", {}), failure::busyActiveSession);
}

TEST_F(DispatchTest, BeginWithoutPermissionsFailsAndStartsNothing) {
    // Missing input monitoring is enough to refuse begin, and nothing is shown.
    driver->granted = {true, true, false};
    EXPECT_EQ(fails("session.begin", beginParams()), failure::permissionRequired);
    EXPECT_EQ(service->lease().state(), ControlState::idle);
    EXPECT_TRUE(indicator->calls.empty());
}

TEST_F(DispatchTest, BeginWithoutAVisibleIndicatorStopsUntilRearmed) {
    struct {
        const char* name;
        bool setIndicator;
    } const kCases[] = {{"no indicator", false}, {"indicator never visible", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // Rearming at the start of each case clears the stop left by the previous case.
        ok("rearm");
        indicator->available = false;
        // Covers both a null indicator and one that never becomes visible.
        service->setIndicator(c.setIndicator ? indicator : nullptr);
        EXPECT_EQ(fails("session.begin", beginParams()), failure::indicatorUnavailable);
        EXPECT_EQ(lastChange(), event("stopped", "indicator_unavailable", kSession, 0));
        // The failed begin left the service stopped, so the next begin needs a rearm.
        EXPECT_EQ(fails("session.begin", beginParams()), failure::stoppedRearm);
    }
    indicator->available = true;
    service->setIndicator(indicator);
    EXPECT_EQ(ok("rearm"), JSONValue(JSONValue::Object{{"state", "idle"}}));
    begin();
}

TEST_F(DispatchTest, EndFinishesOnlyForACompletedSessionAndSendsNoEvent) {
    struct {
        const char* name;
        std::optional<JSONValue> reason;
        const char* indicatorCall;
    } const kCases[] = {
        {"completed", JSONValue("completed"), "finish"},
        {"released", JSONValue("released"), "finish"},
        {"other text", JSONValue("cancelled"), "hide"},
        {"number", JSONValue(1), "hide"},
        {"absent", std::nullopt, "hide"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        begin();
        // Pausing first lets the test check that end resets the owner revision and the pause time.
        ok("session.pause", sessionParams());
        events.clear();
        JSONValue::Object params = sessionParams();
        if (c.reason) {
            params.emplace("reason", *c.reason);
        }
        EXPECT_EQ(ok("session.end", params), JSONValue(JSONValue::Object{{"state", "idle"}}));
        EXPECT_EQ(indicator->last(), c.indicatorCall);
        EXPECT_TRUE(changes().empty());
        EXPECT_EQ(service->ownerRevision(), 0);
        EXPECT_EQ(service->ownerPausedAt(), std::nullopt);
        // Ending invalidates driver references as its last driver call.
        EXPECT_EQ(driver->calls.back(), "invalidateReferences");
        EXPECT_EQ(ok("rearm"), JSONValue(JSONValue::Object{{"state", "idle"}}));
    }
    // With no session left, end is refused.
    EXPECT_EQ(fails("session.end", sessionParams()), failure::sessionInvalid);
}

TEST_F(DispatchTest, ViewFrameWorksForTheOwnerButRecordsNothingToActOn) {
    begin();
    std::string frame = screenshot();
    ok("session.pause", sessionParams());
    // A screenshot for the bot is refused under the owner's control, while view_frame works and is
    // marked as a viewer frame.
    EXPECT_EQ(fails("screenshot", sessionParams()), failure::humanControl);
    JSONValue view = ok("view_frame", sessionParams());
    EXPECT_EQ(*view.find("viewer"), JSONValue(true));
    // The pause already cleared the bot's frame, and viewing stored nothing.
    EXPECT_EQ(service->lease().frame(), std::nullopt);
    ok("session.resume", sessionParams({{"expectedOwnerRevision", 1}}));
    // Neither the viewer frame nor the frame from before the pause can be acted on after resume.
    EXPECT_EQ(fails("click", clickParams("a1", *view.find("frameId")->string())),
              failure::staleFrame);
    EXPECT_EQ(fails("click", clickParams("a2", frame)), failure::staleFrame);
}

TEST_F(DispatchTest, ObservationRecordsTheFrameAndUpdatesTheIndicator) {
    begin();
    // read_ui produces a tree without an image, stores its frame on the lease and shows it on the
    // indicator.
    JSONValue tree = ok("read_ui", sessionParams());
    EXPECT_EQ(*tree.find("image"), JSONValue(false));
    std::string id = *tree.find("frameId")->string();
    EXPECT_EQ(service->lease().frame()->id, id);
    EXPECT_EQ(indicator->last(), "update:controlling:" + id);
    // The new frame is validated as the last driver call.
    EXPECT_EQ(driver->calls.back(), "validate:" + id);
    EXPECT_EQ(fails("screenshot", sessionParams({{"bundleId", "com.example.mail"}})),
              failure::appOutsideGrant);
    // Without sessionParams there is no bundleId, so the request fails on that parameter.
    EXPECT_EQ(fails("screenshot", {{"sessionId", kSession}}), failure::invalidParam("bundleId"));
}

TEST_F(DispatchTest, FailedCaptureForgetsTheEarlierFrame) {
    const struct {
        const char* name;
        std::function<void(FakeDriver&)> script;
        HelperFailure expected;
    } kCases[] = {
        {"driver failure", [](FakeDriver& d) { d.observeFailure = failure::captureTooLarge; },
         failure::captureTooLarge},
        {"platform error", [](FakeDriver& d) { d.observeThrowsNative = true; },
         failure::nativeFailure},
        {"window changed", [](FakeDriver& d) { d.validateFailure = failure::windowMissing; },
         failure::windowMissing},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        *driver = FakeDriver([this] { return clock.wallMs; });
        ok("rearm");
        begin();
        std::string frame = screenshot();
        c.script(*driver);
        EXPECT_EQ(fails("screenshot", sessionParams()), c.expected);
        // Any capture failure drops the stored frame and invalidates references.
        EXPECT_EQ(service->lease().frame(), std::nullopt);
        EXPECT_EQ(driver->calls.back(), "invalidateReferences");
        *driver = FakeDriver([this] { return clock.wallMs; });
        EXPECT_EQ(fails("click", clickParams("a", frame)), failure::staleFrame);
        ok("session.end", sessionParams());
    }
}

TEST_F(DispatchTest, TakeoverDuringCaptureFailsTheObservation) {
    begin();
    // The capture suspends, so the takeover lands while it is in progress.
    driver->holdObserve = true;
    PendingRequest shot = start("screenshot", sessionParams());
    ASSERT_FALSE(shot.done());
    service->humanTakeover("physical_input");
    driver->release();
    settle();
    ASSERT_TRUE(shot.done());
    // After resuming, the capture sees the human state, fails and stores no frame.
    EXPECT_EQ(shot.get().error, failure::humanControl);
    EXPECT_EQ(service->lease().frame(), std::nullopt);
}

TEST_F(DispatchTest, WindowsWorksForTheOwnerAndRechecksAfterTheAwait) {
    driver->granted = {false, false, false};
    // With no session, windows fails with sessionInvalid.
    EXPECT_EQ(fails("windows", sessionParams()), failure::sessionInvalid);
    driver->granted = {true, true, true};
    begin();
    ok("session.pause", sessionParams());
    // Window lists work during the owner's control, returning an array.
    EXPECT_TRUE(ok("windows", sessionParams()).array());
    EXPECT_EQ(fails("windows", sessionParams({{"bundleId", JSONValue(5)}})),
              failure::invalidParam("bundleId"));

    driver->holdWindows = true;
    // The list suspends while the session ends, and the result is rechecked after resuming.
    PendingRequest list = start("windows", sessionParams());
    ASSERT_FALSE(list.done());
    ok("session.end", sessionParams());
    driver->release();
    settle();
    EXPECT_EQ(list.get().error, failure::sessionInvalid);
}

TEST_F(DispatchTest, HeartbeatAnswersTheNewExpiry) {
    begin();
    clock.advance(10'000);
    // Renewed 10 s after begin to 30 s ahead; 25 s later the lease still has 5 s left.
    double expiresAt = clock.wallMs + 30'000;
    EXPECT_EQ(ok("session.heartbeat", sessionParams({{"expiresAt", expiresAt}})),
              JSONValue(JSONValue::Object{{"expiresAt", expiresAt}}));
    clock.advance(25'000);
    // Still live: the renewed lease has not run out.
    EXPECT_EQ(service->lease().state(), ControlState::controlling);
    // The status request runs the tick, and the lease still holds.
    ok("status");
    EXPECT_EQ(service->lease().state(), ControlState::controlling);
}

}  // namespace
}  // namespace mirl::testing
