// Owner control: takeover and hand-back with revisions and tokens, stop,
// the tick's enforcement and the events the host receives.

#include "Failures.hpp"
#include "OwnerInputPolicy.hpp"
#include "ServiceFixture.hpp"

namespace mirl::testing {
namespace {

using OwnerControlTest = ServiceTest;

// A fresh service per scripted case of a table.
class Scenario : public ServiceTest {
  public:
    void TestBody() override {}
    // A request a case left suspended.
    std::optional<PendingRequest> pending;
};

// Each takeover changes the control generation, so any generation captured before it no longer
// matches; the hand-back below changes it again.
TEST_F(OwnerControlTest, TakeoverThenHandBackNamingTheRevisionFromTheEvent) {
    begin();
    ControlGeneration before = service->controlGeneration();
    service->humanTakeover("physical_input");
    // The first takeover in a session raises the owner revision from 0 to 1, and the event carries
    // it so the host can name it when handing back.
    EXPECT_EQ(lastChange(), event("human", "physical_input", kSession, 1));
    EXPECT_EQ(service->lease().state(), ControlState::human);
    EXPECT_NE(service->controlGeneration(), before);
    // The pause time is the wall clock at the takeover; the hand-back clears it again.
    EXPECT_EQ(service->ownerPausedAt(), clock.wallMs);
    EXPECT_EQ(indicator->last(), "update:human");
    // Taking control away from the bot releases its input exactly once.
    EXPECT_EQ(driver->count("releaseInput"), 1u);

    ControlGeneration paused = service->controlGeneration();
    // The resume names revision 1 from the event and gives a string token, which then appears in
    // the resumed event's reason after "owner_hand_back:request:".
    EXPECT_EQ(ok("session.resume",
                 sessionParams({{"expectedOwnerRevision", 1}, {"resumeToken", "tok-7"}})),
              JSONValue(JSONValue::Object{{"state", "controlling"}}));
    // Resuming keeps revision 1: only owner activity raises it.
    EXPECT_EQ(lastChange(), event("resumed", "owner_hand_back:request:tok-7", kSession, 1));
    EXPECT_NE(service->controlGeneration(), paused);
    EXPECT_EQ(service->ownerPausedAt(), std::nullopt);
    EXPECT_EQ(indicator->last(), "update:controlling");
    EXPECT_EQ(driver->calls.back(), "ownerHandedBack");

    // Without a token the reason is the plain hand-back; the revision is kept.
    JSONValue pause = ok("session.pause", sessionParams({{"reason", "owner_takeover"}}));
    // The counter keeps rising across a hand-back, so the second pause is revision 2, not a fresh
    // 1.
    EXPECT_EQ(pause, JSONValue(JSONValue::Object{
                         {"state", "human"}, {"sessionId", kSession}, {"ownerRevision", 2}}));
    // The token here is the number 3, not a string, so it is treated as no token at all.
    ok("session.resume", sessionParams({{"expectedOwnerRevision", 2}, {"resumeToken", 3}}));
    EXPECT_EQ(lastChange(), event("resumed", "owner_hand_back", kSession, 2));
}

// The owner revision counts every owner action while the owner holds control, so a hand-back
// naming any earlier count is refused.
TEST_F(OwnerControlTest, FurtherOwnerActivityMakesAnOlderRevisionStale) {
    begin();
    // A reason that is not a string falls back to "owner_takeover".
    ok("session.pause", sessionParams({{"reason", 17}}));
    EXPECT_EQ(lastChange(), event("human", "owner_takeover", kSession, 1));
    std::size_t releases = driver->count("releaseInput");
    service->humanTakeover("physical_input");
    // A second takeover while the owner already holds control is reported as "owner_activity" and
    // raises the revision to 2.
    EXPECT_EQ(lastChange(), event("owner_activity", "physical_input", kSession, 2));
    // Activity while the owner already holds control changes nothing else.
    EXPECT_EQ(driver->count("releaseInput"), releases);
    // A pause request while the owner holds control counts as activity too: revision 3, with the
    // request's reason passed through.
    ok("session.pause", sessionParams({{"reason", "host_pause"}}));
    EXPECT_EQ(lastChange(), event("owner_activity", "host_pause", kSession, 3));

    // Revision 2 no longer matches the current 3, so the hand-back is refused and control stays
    // with the owner.
    EXPECT_EQ(fails("session.resume", sessionParams({{"expectedOwnerRevision", 2}})),
              failure::ownerActivityHandBack);
    EXPECT_EQ(service->lease().state(), ControlState::human);
    // The direct hand-back with a stale revision has the shorter message.
    EXPECT_FAILURE(service->ownerHandBack(std::nullopt, 2.0), failure::ownerActivityChanged);
    EXPECT_EQ(service->lease().state(), ControlState::human);
}

TEST_F(OwnerControlTest, MalformedRevisionsAreRefused) {
    begin();
    service->humanTakeover("physical_input");
    // None of these is a non-negative whole number below 2^53; the "beyond 2^53" case is 2^53
    // itself (9007199254740992), which is refused as well.
    const struct {
        const char* name;
        std::optional<JSONValue> revision;
    } kCases[] = {
        {"absent", std::nullopt},           {"fraction", JSONValue(1.5)},
        {"negative", JSONValue(-1)},        {"string", JSONValue("1")},
        {"beyond 2^53", JSONValue(9007199254740992.0)}, {"boolean", JSONValue(true)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        JSONValue::Object params = sessionParams();
        if (c.revision) {
            params.emplace("expectedOwnerRevision", *c.revision);
        }
        // Every malformed or missing revision gets the same failure as a stale one.
        EXPECT_EQ(fails("session.resume", params), failure::ownerActivityHandBack);
    }
    // None of the refused attempts moved control away from the owner.
    EXPECT_EQ(service->lease().state(), ControlState::human);
}

TEST_F(OwnerControlTest, ResumeWhileTheBotHoldsControl) {
    begin();
    // With no takeover the current revision is 0, so 0 matches, and the refusal comes from the bot
    // already holding control.
    EXPECT_EQ(fails("session.resume", sessionParams({{"expectedOwnerRevision", 0}})),
              failure::invalidState);
    // A revision other than the current 0 is refused as stale even while the bot holds control, so
    // the revision check comes before the state check.
    EXPECT_EQ(fails("session.resume", sessionParams({{"expectedOwnerRevision", 4}})),
              failure::ownerActivityHandBack);
    // This call gives an unknown session and no bundle, and it is refused as an invalid session.
    EXPECT_EQ(fails("session.resume", {{"sessionId", "other"}, {"expectedOwnerRevision", 0}}),
              failure::sessionInvalid);
    EXPECT_FAILURE(service->ownerHandBack(std::nullopt, std::nullopt), failure::invalidState);
}

TEST_F(OwnerControlTest, HandBackWithoutSessionOrPermission) {
    // With no session there is nothing to hand back, whatever revision is given.
    EXPECT_FAILURE(service->ownerHandBack(std::nullopt, std::nullopt),
                   failure::noSessionToHandBack);
    begin();
    service->humanTakeover("owner_takeover");
    // The hand-back checks permissions before resuming; losing accessibility stops the session
    // instead, with revision 1 still in the event.
    driver->granted.accessibility = false;
    EXPECT_FAILURE(service->ownerHandBack(std::nullopt, 1.0), failure::permissionRequired);
    EXPECT_EQ(lastChange(), event("permission_lost", "mac_permission_revoked", kSession, 1));
    EXPECT_EQ(service->lease().state(), ControlState::stopped);
}

TEST_F(OwnerControlTest, ExhaustedRevisionStopsInsteadOfCounting) {
    begin();
    service->humanTakeover("physical_input");
    // No test can take over 2^53 times; start just below the limit.
    HelperServiceTestAccess::setOwnerRevision(*service, HelperService::maxOwnerRevision - 1);
    // From max - 1 one more takeover lands exactly on the maximum and is still reported as
    // ordinary activity.
    service->humanTakeover("physical_input");
    EXPECT_EQ(service->ownerRevision(), HelperService::maxOwnerRevision);
    EXPECT_EQ(lastChange(), event("owner_activity", "physical_input", kSession,
                                  HelperService::maxOwnerRevision));
    // The counter cannot go past the maximum, so the next activity stops control instead. The
    // event carries the maximum, and the revision then drops to 0.
    service->humanTakeover("physical_input");
    EXPECT_EQ(lastChange(), event("stopped", "owner_revision_exhausted", kSession,
                                  HelperService::maxOwnerRevision));
    EXPECT_EQ(service->lease().state(), ControlState::stopped);
    EXPECT_EQ(service->ownerRevision(), 0);
}

TEST_F(OwnerControlTest, HandBackWithAnInvisibleIndicatorStopsControl) {
    begin();
    service->humanTakeover("owner_takeover");
    indicator->available = false;
    // Revision 1 matches and the lease resumes, but the indicator check that follows stops
    // control.
    EXPECT_EQ(fails("session.resume", sessionParams({{"expectedOwnerRevision", 1}})),
              failure::indicatorUnavailable);
    // The lease did resume before the indicator was found missing.
    EXPECT_EQ(driver->count("ownerHandedBack"), 1u);
    EXPECT_EQ(lastChange(), event("stopped", "indicator_unavailable", kSession, 1));
    EXPECT_EQ(service->lease().state(), ControlState::stopped);
    // Stopping resets the owner revision to 0.
    EXPECT_EQ(service->ownerRevision(), 0);
}

TEST_F(OwnerControlTest, TickStopsControlOnLostPermissionOrHiddenIndicator) {
    const struct {
        const char* name;
        std::function<void(FakeDriver&, FakeIndicator&)> breakIt;
        JSONValue expected;
    } kCases[] = {
        {"permission revoked", [](FakeDriver& d, FakeIndicator&) { d.granted.screenRecording = false; },
         event("permission_lost", "mac_permission_revoked", kSession, 0)},
        {"indicator hidden", [](FakeDriver&, FakeIndicator& i) { i.available = false; },
         event("stopped", "indicator_unavailable", kSession, 0)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case breaks a grant or the indicator and leaves the service stopped, so the next
        // case restores both and rearms before it begins.
        driver->granted = {true, true, true};
        indicator->available = true;
        ok("rearm");
        begin();
        events.clear();
        // Two seconds make a heartbeat due, so the single expected event shows that the stopping
        // tick sent none.
        clock.advance(2'000);
        c.breakIt(*driver, *indicator);
        service->tick();
        // A tick that stops control sends no heartbeat.
        EXPECT_EQ(events, std::vector<JSONValue>{c.expected});
        EXPECT_EQ(service->lease().state(), ControlState::stopped);
        // Stopping control takes the indicator off screen.
        EXPECT_EQ(indicator->last(), "hide");
    }
}

TEST_F(OwnerControlTest, HiddenIndicatorWhileTheOwnerHoldsControlIsNoReasonToStop) {
    begin();
    service->humanTakeover("owner_takeover");
    indicator->available = false;
    // The tick checks indicator visibility only while the bot holds control; while the owner holds
    // it, a hidden indicator is ignored.
    service->tick();
    EXPECT_EQ(service->lease().state(), ControlState::human);
}

TEST_F(OwnerControlTest, HeartbeatOncePerSecondWithSessionFieldsOnlyInASession) {
    // The first tick sends a heartbeat at once; 999 ms later none is due yet.
    service->tick();
    clock.advance(999);
    service->tick();
    // With no session the heartbeat has only the version and the event name.
    EXPECT_EQ(events, std::vector<JSONValue>{event("heartbeat")});
    // At exactly 1000 ms after the last heartbeat the next one is due.
    clock.advance(1);
    service->tick();
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(service->lastHeartbeat(), clock.wallMs);

    begin();
    events.clear();
    clock.advance(1'000);
    service->humanTakeover("owner_takeover");
    service->tick();
    // Inside a session the heartbeat also carries the session and the current owner revision, here
    // 1 after the takeover.
    EXPECT_EQ(events.back(), event("heartbeat", std::nullopt, kSession, 1));
}

TEST_F(OwnerControlTest, IdleOwnerHandsBackAfterThirtyMinutes) {
    // Each case holds control for the owner, then lets idleMs pass with the lease renewed, and
    // checks whether control went back to the bot exactly at idleMs.
    const double idleMs = OwnerInputPolicy::idleHandBackMs;
    const struct {
        const char* name;
        std::optional<double> idle;
        bool locked;
        bool approvalPending;
        bool handsBack;
    } kCases[] = {
        {"away for thirty minutes", idleMs, false, false, true},
        {"screen locked", idleMs, true, false, false},
        {"approval pending", idleMs, false, true, false},
        {"input a minute ago", 60'000, false, false, false},
        {"idle time unknown", std::nullopt, false, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A previous case may have left control with the owner or the bot; stop and rearm start
        // every case from the same place.
        ok("stop");
        ok("rearm");
        begin();
        service->humanTakeover("physical_input");
        driver->idle = c.idle;
        driver->locked = c.locked;
        // passTime renews the lease every 20 s step, so only the idle rule can end the owner's
        // control here.
        passTime(idleMs - 60'000);
        // A prompt lasts at most five minutes, so it is put up near the end.
        if (c.approvalPending) {
            // Put up one minute before idleMs with a five-minute expiry, the prompt is still open
            // at idleMs.
            ok("indicator.approval", sessionParams({{"approvalId", "ap"},
                                                    {"expiresAt", clock.wallMs + 300'000},
                                                    {"summary", "Send it?"}}));
        }
        // The driver reports the full idle time from the start, so staying human one millisecond
        // short shows the time since the takeover must also reach idleMs.
        passTime(60'000 - 1);
        EXPECT_EQ(service->lease().state(), ControlState::human) << "too early";
        passTime(1);
        EXPECT_EQ(service->lease().state(),
                  c.handsBack ? ControlState::controlling : ControlState::human);
        if (c.handsBack) {
            EXPECT_EQ(lastChange(), event("resumed", "owner_hand_back", kSession, 1));
        }
    }
}

TEST_F(OwnerControlTest, LeaseExpiryWhileTheOwnerHoldsControl) {
    begin();
    service->humanTakeover("physical_input");
    // Two takeovers bring the owner revision to 2, which the expiry event must carry.
    service->humanTakeover("physical_input");
    ControlGeneration generation = service->controlGeneration();
    events.clear();
    // Thirty seconds is the lease length set by beginParams, and no renewal is made, so the lease
    // runs out at this tick.
    clock.advance(30'000);
    service->tick();
    EXPECT_EQ(changes(), std::vector<JSONValue>{event("stopped", "lease_expired", kSession, 2)});
    EXPECT_EQ(service->lease().state(), ControlState::stopped);
    // Expiry leaves the owner-control fields as they were.
    EXPECT_EQ(service->ownerRevision(), 2);
    EXPECT_EQ(service->controlGeneration(), generation);
    EXPECT_EQ(indicator->last(), "hide");
    // Expiry invalidates the driver's references as its last step.
    EXPECT_EQ(driver->calls.back(), "invalidateReferences");
    // After expiry a renewal is refused as a stop rather than reviving the lease.
    EXPECT_EQ(fails("session.heartbeat", sessionParams({{"expiresAt", clock.wallMs + 1}})),
              failure::stoppedByOwner);
}

// The lease gates run the lease's own tick, and several callers reach them
// with no service tick just before. Whichever path finds the expiry first
// must report it, with the clean-up of the tick's expiry, and only once.
TEST_F(OwnerControlTest, ExpiryFoundByAnyGateIsReportedOnce) {
    struct Case {
        const char* name;
        // Brings the service to the moment before the lease runs out.
        std::function<void(Scenario&)> prepare;
        // Reaches a lease gate after the lease ran out.
        std::function<void(Scenario&)> act;
        // The owner revision the expiry event must carry: 1 where the case took over, 0 where it
        // did not.
        std::int64_t revision;
    };
    auto takeover = [](Scenario& t) { t.service->humanTakeover("physical_input"); };
    // Builds a preparation that makes the fake driver hold one operation, reached through a
    // pointer to its flag, then starts the request and checks it is suspended there.
    auto held = [](const char* method, bool FakeDriver::*hold) {
        return [method, hold](Scenario& t) {
            (*t.driver).*hold = true;
            // The suspended request is kept on the scenario so that the act step can finish it
            // after the lease ran out.
            t.pending = t.start(method, sessionParams());
            ASSERT_FALSE(t.pending->done());
        };
    };
    // Releasing the held operation lets the request go on to its re-check, which finds the lease
    // expired and fails with stoppedByOwner.
    auto releaseHeld = [](Scenario& t) {
        t.driver->release();
        t.settle();
        ASSERT_TRUE(t.pending->done());
        EXPECT_EQ(t.pending->get().error, failure::stoppedByOwner);
    };
    const Case kCases[] = {
        {"hand back button", takeover,
         [](Scenario& t) {
             EXPECT_FAILURE(t.service->ownerHandBack(std::nullopt, std::nullopt),
                            failure::stoppedByOwner);
         },
         1},
        {"allow while the owner holds control",
         [](Scenario& t) {
             // The prompt is put up before the takeover, so the Allow press arrives while the
             // owner holds control.
             t.ok("indicator.approval", sessionParams({{"approvalId", "ap1"},
                                                       {"expiresAt", t.clock.wallMs + 120'000},
                                                       {"summary", "Send the mail?"}}));
             t.service->humanTakeover("physical_input");
         },
         [](Scenario& t) { t.indicator->approve(); }, 1},
        {"re-check after the observation", held("screenshot", &FakeDriver::holdObserve),
         releaseHeld, 0},
        {"re-check after the window list", held("windows", &FakeDriver::holdWindows), releaseHeld,
         0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh scenario per case keeps one case's stop from affecting the next.
        Scenario t;
        t.begin();
        c.prepare(t);
        // Clearing the records here makes the counts below cover only what the expiry caused.
        t.events.clear();
        t.indicator->calls.clear();
        t.driver->calls.clear();
        // No service tick runs between the lease running out and the gate.
        t.clock.advance(30'000);
        c.act(t);
        EXPECT_EQ(t.changes(),
                  std::vector<JSONValue>{event("stopped", "lease_expired", kSession, c.revision)});
        EXPECT_EQ(t.service->lease().state(), ControlState::stopped);
        // One hide shows that the gate did the tick's clean-up itself and that no other path
        // repeated it.
        EXPECT_EQ(t.indicator->count("hide"), 1u);
        EXPECT_FALSE(t.indicator->onScreen);
        // Exactly one release, counted after the takeover's own release was cleared.
        EXPECT_EQ(t.driver->count("releaseInput"), 1u);
        EXPECT_GE(t.driver->count("invalidateReferences"), 1u);
        // The periodic tick that follows has nothing left to report.
        t.clock.advance(250);
        t.service->tick();
        t.clock.advance(250);
        t.service->tick();
        EXPECT_EQ(t.changes().size(), 1u);
    }
}

// An indicator that fails to hide must not keep the host from hearing of
// the stop, nor leave the revision where it was.
TEST_F(OwnerControlTest, FailingIndicatorHideDoesNotSkipTheStopsEvent) {
    const struct {
        const char* name;
        std::function<void(Scenario&)> stop;
        JSONValue expected;
        std::int64_t revisionAfter;
    } kCases[] = {
        {"stop", [](Scenario& t) { t.service->stop("owner_stop", "stopped"); },
         event("stopped", "owner_stop", kSession, 1), 0},
        {"lease expiry in the tick",
         [](Scenario& t) {
             t.clock.advance(30'000);
             t.service->tick();
         },
         event("stopped", "lease_expired", kSession, 1), 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Scenario t;
        t.begin();
        t.service->humanTakeover("physical_input");
        // Every hide from here on throws.
        t.indicator->hideFails = true;
        t.events.clear();
        // The hide's exception must not escape stop or tick.
        EXPECT_NO_THROW(c.stop(t));
        EXPECT_EQ(t.changes(), std::vector<JSONValue>{c.expected});
        EXPECT_EQ(t.service->lease().state(), ControlState::stopped);
        EXPECT_EQ(t.service->ownerRevision(), c.revisionAfter);
        // One release comes from the takeover and one from the stop, so the failed hide did not
        // skip the stop's release.
        EXPECT_EQ(t.driver->count("releaseInput"), 2u);
    }
}

TEST_F(OwnerControlTest, MonotonicExpiryWinsOverAWallClockSetBack) {
    begin();
    // Only the monotonic clock moves, 31 s past the 30 s lease; the wall clock stays where it was,
    // yet the lease expires.
    clock.uptimeSeconds += 31;
    service->tick();
    EXPECT_EQ(lastChange(), event("stopped", "lease_expired", kSession, 0));
}

TEST_F(OwnerControlTest, StopWorksInEveryStateAndOnlyNamesALiveSession) {
    // Stopping with no session sends an event without session fields.
    EXPECT_EQ(ok("stop"), JSONValue(JSONValue::Object{{"state", "stopped"}}));
    EXPECT_EQ(lastChange(), event("stopped", "owner_stop"));
    // A second stop still answers stopped.
    EXPECT_EQ(ok("stop"), JSONValue(JSONValue::Object{{"state", "stopped"}}));
    // Once stopped, a new session needs a rearm first.
    EXPECT_EQ(fails("session.begin", beginParams()), failure::stoppedRearm);
    ok("rearm");
    begin();
    service->humanTakeover("physical_input");
    events.clear();
    // Stop reports the reason it was given, and it clears both the owner revision and the pause
    // time.
    service->stop("session_inactive", "stopped");
    EXPECT_EQ(changes(), std::vector<JSONValue>{event("stopped", "session_inactive", kSession, 1)});
    EXPECT_EQ(service->ownerRevision(), 0);
    EXPECT_EQ(service->ownerPausedAt(), std::nullopt);
    // Takeover without a session does nothing at all.
    events.clear();
    service->humanTakeover("screen_locked");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(service->ownerRevision(), 0);
}

TEST_F(OwnerControlTest, EventsWithoutASinkAreDropped) {
    // With no sink the service still runs, and its events are just not recorded.
    service->setEvent(nullptr);
    begin();
    service->humanTakeover("physical_input");
    EXPECT_TRUE(events.empty());
    // A sink that throws must not keep the stop from completing.
    service->setEvent([](const JSONValue&) { throw std::runtime_error("socket gone"); });
    service->stop("owner_stop", "stopped");
    EXPECT_EQ(service->lease().state(), ControlState::stopped);
}

}  // namespace
}  // namespace mirl::testing
