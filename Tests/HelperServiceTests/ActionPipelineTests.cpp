// The input action pipeline: admission, idempotent replay, activity text,
// the consumed frame, the journal limit and the progress check.

#include "Failures.hpp"
#include "ServiceFixture.hpp"

namespace mirl::testing {
namespace {

using ActionPipelineTest = ServiceTest;

// A successful click travels the whole pipeline: the driver acts on the frame the screenshot just
// produced, the indicator shows the default activity text, references are invalidated once the
// action is done, and the journal keeps the result under the action's identifier.
TEST_F(ActionPipelineTest, ClickRunsAgainstTheObservedFrameAndConsumesIt) {
    begin();
    std::string frame = screenshot();
    JSONValue result = ok("click", clickParams("a1", frame));
    EXPECT_EQ(*result.find("performed"), JSONValue(true));
    ASSERT_EQ(driver->performed.size(), 1u);
    EXPECT_EQ(driver->performed[0].frame->id, frame);
    EXPECT_EQ(*driver->performed[0].params.find("x")->second.number(), 100);
    EXPECT_EQ(indicator->last(), "activity:Clicking in Notes");
    // Invalidation is the driver's last call, so nothing observed before the click can be acted on
    // after it.
    EXPECT_EQ(driver->calls.back(), "invalidateReferences");
    EXPECT_TRUE(service->journal().entries().begin()->second.result.has_value());
    // The frame was consumed: a second click needs a new observation.
    EXPECT_EQ(fails("click", clickParams("a2", frame)), failure::staleFrame);
    // The stale-frame refusal comes before the driver, so the performed count stays at one.
    EXPECT_EQ(driver->performed.size(), 1u);
}

// Replay is keyed by the action identifier, but the journal compares the whole request: a
// different text or a different method under the same identifier is a conflict, not a replay.
TEST_F(ActionPipelineTest, ReplayAnswersTheStoredResultWithoutActingAgain) {
    begin();
    std::string frame = screenshot();
    JSONValue first = ok("type", clickParams("a1", frame, {{"text", "hello"}}));
    // Call counts are taken after the first action so the replay can be shown to add none.
    std::size_t indicatorCalls = indicator->calls.size();
    std::size_t driverCalls = driver->calls.size();
    // No new observation is needed: a replay touches neither frame nor driver.
    EXPECT_EQ(ok("type", clickParams("a1", frame, {{"text", "hello"}})), first);
    EXPECT_EQ(driver->performed.size(), 1u);
    EXPECT_EQ(driver->calls.size(), driverCalls);
    EXPECT_EQ(indicator->calls.size(), indicatorCalls);

    EXPECT_EQ(fails("type", clickParams("a1", frame, {{"text", "other"}})),
              failure::actionConflict);
    EXPECT_EQ(fails("key", clickParams("a1", frame, {{"text", "hello"}})),
              failure::actionConflict);
    // The owner holds control: the session check comes before the journal.
    ok("session.pause", sessionParams());
    // Session admission still runs first, so a replay is refused outright while the owner holds
    // control.
    EXPECT_EQ(fails("type", clickParams("a1", frame, {{"text", "hello"}})),
              failure::humanControl);
}

// A failure during the action still consumes the frame and invalidates references, and the journal
// keeps the entry without a result, so a retry under the same identifier answers actionUnknown
// instead of acting twice.
TEST_F(ActionPipelineTest, FailedActionLeavesItsOutcomeUnknown) {
    begin();
    std::string frame = screenshot();
    driver->performFailure = failure::inputEvent;
    EXPECT_EQ(fails("scroll", clickParams("a1", frame)), failure::inputEvent);
    EXPECT_EQ(service->lease().frame(), std::nullopt);
    EXPECT_EQ(driver->calls.back(), "invalidateReferences");
    // Clearing the injected failure proves the later actionUnknown comes from the journal, not
    // from the driver.
    driver->performFailure.reset();
    // The very same request again: the journal answers before the frame is looked at.
    EXPECT_EQ(fails("scroll", clickParams("a1", frame)), failure::actionUnknown);
    // The original frame was consumed by the failed attempt, so a fresh observation is taken.
    std::string fresh = screenshot();
    // The frame survives a refusal before the journal, so a new identifier works.
    EXPECT_EQ(ok("scroll", clickParams("a2", fresh)).find("performed")->boolPayload(), true);
}

// With no steps and a throwing start hook, the driver raises a plain exception; the pipeline turns
// it into nativeFailure and leaves the journal entry without a result.
TEST_F(ActionPipelineTest, PlatformErrorsBecomeNativeFailures) {
    begin();
    std::string frame = screenshot();
    driver->performSteps = 0;
    driver->onPerformStart = [](const std::string&) { throw std::logic_error("event tap died"); };
    EXPECT_EQ(fails("click", clickParams("a1", frame)), failure::nativeFailure);
    EXPECT_FALSE(service->journal().entries().begin()->second.result.has_value());
}

// Activity rules traced by case: a missing or non-string value falls back to the method's default,
// a given string has " in Notes" appended, 512 bytes pass while 513, an empty string and a line
// feed are refused.
TEST_F(ActionPipelineTest, ActivityTextForms) {
    const struct {
        const char* name;
        const char* method;
        std::optional<JSONValue> activity;
        std::optional<std::string> shown;  // nothing: refused
    } kCases[] = {
        {"default click", "click", std::nullopt, "Clicking in Notes"},
        {"default type", "type", std::nullopt, "Typing text in Notes"},
        {"default key", "key", std::nullopt, "Pressing a key in Notes"},
        {"default scroll", "scroll", std::nullopt, "Scrolling in Notes"},
        {"default drag", "drag", std::nullopt, "Dragging in Notes"},
        {"open app", "open_app", std::nullopt, "Opening Notes"},
        {"given text", "click", JSONValue("Pressing Send"), "Pressing Send in Notes"},
        {"number uses the default", "click", JSONValue(7), "Clicking in Notes"},
        {"512 bytes", "click", JSONValue(std::string(512, 'a')), std::string(512, 'a') + " in Notes"},
        {"513 bytes", "click", JSONValue(std::string(513, 'a')), std::nullopt},
        {"empty", "click", JSONValue(""), std::nullopt},
        {"line feed", "click", JSONValue("one\ntwo"), std::nullopt},
    };
    // One session serves every case; each action consumes its frame, so every case takes its own
    // screenshot.
    begin();
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string frame = screenshot();
        // Identifiers act-1, act-2 and so on keep any case from replaying an earlier one's journal
        // entry.
        JSONValue::Object params = clickParams("act-" + std::to_string(++n), frame);
        if (c.activity) {
            // The activity key is absent unless a case supplies one, so the default texts come
            // from leaving it out.
            params.emplace("activity", *c.activity);
        }
        Response response = call(c.method, params);
        if (!c.shown) {
            // A refused activity shows nothing on the indicator, so those cases skip the indicator
            // check.
            EXPECT_EQ(response.error, failure::invalidActivity);
            continue;
        }
        EXPECT_TRUE(response.ok);
        EXPECT_EQ(indicator->last(), "activity:" + *c.shown);
    }
}

// A number past the double range reads as an infinity, which the journal's
// fingerprint cannot encode: such a request is refused as bad parameters
// before it reaches the journal, naming the key that holds the number.
TEST_F(ActionPipelineTest, NonFiniteNumbersAreRefusedBeforeTheJournal) {
    const struct {
        const char* key;
        const char* json;
    } kCases[] = {
        {"x", "1e400"},
        {"y", "-1e400"},
        {"path", "[{\"x\":1,\"y\":2},{\"x\":1e999,\"y\":2}]"},
        {"options", "{\"deep\":[[1e400]]}"},
    };
    begin();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.key);
        std::string frameId = screenshot();
        // Every case reuses the identifier "a-inf", which only works because the refusals never
        // reach the journal.
        JSONValue::Object params = clickParams("a-inf", frameId);
        // The path and options cases bury the infinity inside arrays and objects, so the check
        // must walk nested values; the error still names the top-level key.
        params[c.key] = JSONValue::parse(c.json);
        EXPECT_EQ(fails("click", params), failure::invalidParam(c.key));
        EXPECT_TRUE(service->journal().entries().empty());
        EXPECT_TRUE(driver->performed.empty());
    }
    // Nothing was recorded, so the corrected request may reuse the identifier.
    ok("click", clickParams("a-inf", screenshot()));
    EXPECT_EQ(driver->performed.size(), 1u);
}

// open_app is admitted with no frameId and reaches the driver with no frame, while a click without
// one is refused as stale.
TEST_F(ActionPipelineTest, OpenAppNeedsNoFrameButOtherActionsDo) {
    begin();
    JSONValue::Object open = sessionParams({{"actionId", "o1"}});
    EXPECT_TRUE(ok("open_app", open).find("performed")->boolPayload());
    EXPECT_EQ(driver->performed.back().frame, std::nullopt);
    JSONValue::Object click = sessionParams({{"actionId", "c1"}, {"x", 1}, {"y", 1}});
    EXPECT_EQ(fails("click", click), failure::staleFrame);
    // A frame older than five seconds is stale too.
    std::string frame = screenshot();
    // Advancing 5'001 ms puts the frame one millisecond past the five-second limit.
    clock.advance(5'001);
    EXPECT_EQ(fails("click", clickParams("c2", frame)), failure::staleFrame);
}

// Each request satisfies every earlier check and breaks only the next one: session identifier,
// bundleId, actionId presence, actionId length (129 characters is refused), then the driver's own
// validation.
TEST_F(ActionPipelineTest, AdmissionChecksInTheirOrder) {
    begin();
    std::string frame = screenshot();
    EXPECT_EQ(fails("click", clickParams("a1", frame, {{"sessionId", "s9"}})),
              failure::sessionInvalid);
    JSONValue::Object noBundle = clickParams("a1", frame);
    noBundle.erase("bundleId");
    EXPECT_EQ(fails("click", noBundle), failure::invalidParam("bundleId"));
    JSONValue::Object noAction = clickParams("a1", frame);
    noAction.erase("actionId");
    EXPECT_EQ(fails("click", noAction), failure::invalidParam("actionId"));
    EXPECT_EQ(fails("click", clickParams(std::string(129, 'a'), frame)),
              failure::invalidParam("actionId"));
    // The driver's validation runs only after every parameter check has passed.
    driver->validateFailure = failure::frontmostChanged;
    EXPECT_EQ(fails("click", clickParams("a1", frame)), failure::frontmostChanged);
    driver->validateFailure.reset();
    // None of the refusals reached the journal or consumed the frame.
    EXPECT_TRUE(service->journal().entries().empty());
    // The same identifier and frame then succeed, showing no refusal recorded the identifier or
    // consumed the frame.
    ok("click", clickParams("a1", frame));
}

// allowedActions restricts the session to screenshots, so observation still works while the click
// is denied.
TEST_F(ActionPipelineTest, CapabilityLimitsWhichActionsASessionMayUse) {
    JSONValue::Object params = beginParams();
    params.emplace("allowedActions", JSONValue::Array{"screenshot"});
    ok("session.begin", params);
    std::string frame = screenshot();
    EXPECT_EQ(fails("click", clickParams("a1", frame)), failure::actionDenied);
}

TEST_F(ActionPipelineTest, InvisibleIndicatorAtTheActionStopsControl) {
    begin();
    std::string frame = screenshot();
    // Hidden before the request: the request's own tick stops control, and
    // the session check then refuses the action.
    indicator->onScreen = false;
    // Clearing events leaves only what this request causes.
    events.clear();
    EXPECT_EQ(fails("click", clickParams("a1", frame)), failure::stoppedByOwner);
    EXPECT_EQ(changes(), std::vector<JSONValue>{
                             event("stopped", "indicator_unavailable", kSession, 0)});
    EXPECT_EQ(service->lease().state(), ControlState::stopped);

    // Gone between the tick and the pipeline's own look.
    ok("rearm");
    begin();
    frame = screenshot();
    // The indicator passes one visibility check and then fails, so the request's tick sees it but
    // the pipeline's own look does not; this path reports indicatorUnavailable instead of
    // stoppedByOwner.
    indicator->visibleFor = 1;
    events.clear();
    EXPECT_EQ(fails("click", clickParams("a2", frame)), failure::indicatorUnavailable);
    EXPECT_EQ(changes(), std::vector<JSONValue>{
                             event("stopped", "indicator_unavailable", kSession, 0)});
    EXPECT_EQ(service->lease().state(), ControlState::stopped);
    EXPECT_TRUE(driver->performed.empty());
    EXPECT_TRUE(service->journal().entries().empty());
}

// Accessibility is checked at the action itself: the click fails with permissionRequired and
// control is lost with ownerRevision still 0.
TEST_F(ActionPipelineTest, PermissionLossAtTheActionStopsControl) {
    begin();
    std::string frame = screenshot();
    driver->granted.accessibility = false;
    events.clear();
    EXPECT_EQ(fails("click", clickParams("a1", frame)), failure::permissionRequired);
    EXPECT_EQ(lastChange(), event("permission_lost", "mac_permission_revoked", kSession, 0));
}

TEST_F(ActionPipelineTest, OwnerKeyDuringTypingStopsAtTheNextStep) {
    begin();
    std::string frame = screenshot();
    // Five steps with a hold before the third: the driver suspends after two steps, while the
    // takeover happens.
    driver->performSteps = 5;
    driver->holdBeforeStep = 3;
    PendingRequest typing = start("type", clickParams("a1", frame, {{"text", "hello"}}));
    ASSERT_TRUE(driver->suspended());
    // The takeover raises the owner revision to 1, which resume must name.
    service->humanTakeover("physical_input");
    // Even an immediate hand-back does not revive the old action.
    ok("session.resume", sessionParams({{"expectedOwnerRevision", 1}}));
    driver->release();
    settle();
    ASSERT_TRUE(typing.done());
    EXPECT_EQ(typing.get().error, failure::humanDuringTyping);
    // The progress check before step three fails, so only two steps ran even though control was
    // already handed back.
    EXPECT_EQ(driver->performed[0].steps, 2);
    // A result-less entry makes a retry under "a1" answer actionUnknown instead of typing again.
    EXPECT_FALSE(service->journal().entries().begin()->second.result.has_value());
    EXPECT_EQ(service->lease().frame(), std::nullopt);
}

// Each case breaks a different condition while the drag is held after its first step; every one
// ends the drag as humanDuringDrag with one step done, and the event is compared only where a case
// names one.
TEST_F(ActionPipelineTest, ProgressCheckFollowsLeaseAndPermissionsThroughTheTick) {
    const struct {
        const char* name;
        std::function<void(ServiceTest&)> interfere;
        std::optional<JSONValue> event;
    } kCases[] = {
        {"stop", [](ServiceTest& t) { t.service->stop("owner_stop", "stopped"); },
         event("stopped", "owner_stop", kSession, 0)},
        {"session ended", [](ServiceTest& t) { t.ok("session.end", sessionParams()); },
         std::nullopt},
        {"permission revoked", [](ServiceTest& t) { t.driver->granted.inputMonitoring = false; },
         event("permission_lost", "mac_permission_revoked", kSession, 0)},
        {"lease expired", [](ServiceTest& t) { t.clock.advance(30'000); },
         event("stopped", "lease_expired", kSession, 0)},
        {"indicator hidden", [](ServiceTest& t) { t.indicator->available = false; },
         event("stopped", "indicator_unavailable", kSession, 0)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Grants, indicator and step settings are restored because the previous case may have
        // changed them.
        driver->granted = {true, true, true};
        indicator->available = true;
        driver->holdBeforeStep = 2;
        driver->performSteps = 3;
        // Stopping and rearming returns the lease to idle whatever state the previous case left.
        ok("stop");
        ok("rearm");
        begin();
        std::string frame = screenshot();
        PendingRequest drag = start("drag", clickParams("d1", frame));
        ASSERT_TRUE(driver->suspended());
        events.clear();
        // A 30'000 ms advance is enough to expire the lease; ending the session is checked only
        // through the drag's error.
        c.interfere(*this);
        driver->release();
        settle();
        ASSERT_TRUE(drag.done());
        EXPECT_EQ(drag.get().error, failure::humanDuringDrag);
        EXPECT_EQ(driver->performed.back().steps, 1);
        if (c.event) {
            EXPECT_EQ(lastChange(), *c.event);
        }
    }
}

// The check handed to the driver still answers true while nothing has changed, and false once the
// service is destroyed, instead of using a freed service.
TEST_F(ActionPipelineTest, ProgressCheckHoldsTheServiceWeakly) {
    begin();
    std::string frame = screenshot();
    ok("click", clickParams("a1", frame));
    std::function<bool()> check = driver->progressChecks.back();
    // Nothing has changed hands since the action began.
    EXPECT_TRUE(check());
    service.reset();
    EXPECT_FALSE(check());
}

TEST_F(ActionPipelineTest, JournalLimitHoldsUntilTheNextSession) {
    begin();
    std::string firstFrame;
    // Exactly journalLimit actions fill the journal, each with its own frame because every click
    // consumes one.
    for (int i = 0; i < HelperService::journalLimit; ++i) {
        std::string frame = screenshot();
        if (i == 0) {
            firstFrame = frame;
        }
        ASSERT_TRUE(call("click", clickParams("a" + std::to_string(i), frame)).ok) << i;
    }
    std::string frame = screenshot();
    EXPECT_EQ(fails("click", clickParams("one-more", frame)), failure::journalFull);
    // Replays of recorded actions still answer.
    EXPECT_TRUE(call("click", clickParams("a0", firstFrame)).ok);
    // Ending the session and beginning a new one empties the journal, so "one-more" is accepted
    // and becomes its only entry.
    ok("session.end", sessionParams());
    begin();
    frame = screenshot();
    EXPECT_TRUE(call("click", clickParams("one-more", frame)).ok);
    EXPECT_EQ(service->journal().entries().size(), 1u);
}

}  // namespace
}  // namespace mirl::testing
