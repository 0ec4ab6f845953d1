// Owner approvals: presenting, answering, withdrawing and expiring the one
// prompt, with and without a live session.

#include "Failures.hpp"
#include "ServiceFixture.hpp"

namespace mirl::testing {
namespace {

// Fixture that adds builders for approval request parameters and for the approval events the
// service is expected to send.
class ApprovalTest : public ServiceTest {
  protected:
    // Goes through sessionParams, so the prompt is tied to the fixture's live session. Its expiry
    // is one minute ahead of the fake wall clock, well inside the five-minute limit.
    JSONValue::Object approvalInSession(const std::string& id = "ap1",
                                        const std::string& summary = "Send the mail?") {
        return sessionParams(
            {{"approvalId", id}, {"expiresAt", clock.wallMs + 60'000}, {"summary", summary}});
    }
    // Has no session to borrow from, so it carries its own bundle, bot, run and grant fields; the
    // bundleId parameter lets a test aim the request at another app.
    JSONValue::Object approvalWithoutSession(const std::string& bundleId = kBundle) {
        return {{"approvalId", "ap0"},     {"expiresAt", clock.wallMs + 60'000},
                {"bundleId", bundleId},    {"summary", "Open Notes?"},
                {"botId", "b1"},           {"botName", "Scout"},
                {"runId", "run1"},         {"grantRevision", "g1"}};
    }
    // Builds the event the owner's answer should produce; sessionId is added only when given,
    // because prompts answered without a session report none.
    static JSONValue approvalEvent(const std::string& id, bool allow,
                                   std::optional<std::string> sessionId = std::nullopt) {
        JSONValue::Object object{
            {"version", 1}, {"event", "approval"}, {"approvalId", id}, {"allow", allow}};
        if (sessionId) {
            object.emplace("sessionId", *sessionId);
        }
        return object;
    }
};

// Accepted expiries lie in (now, now + 300000 ms]. Zero and negative offsets are refused, as is
// one millisecond past five minutes.
TEST_F(ApprovalTest, ExpiryMustLieWithinFiveMinutes) {
    const struct {
        const char* name;
        double offset;
        bool accepted;
    } kCases[] = {
        {"exactly five minutes", 300'000, true},
        {"one millisecond more", 300'001, false},
        {"now", 0, false},
        {"in the past", -1, false},
        {"one millisecond ahead", 1, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        JSONValue::Object params = approvalWithoutSession();
        // The offset is relative to the fake wall clock, so offset 0 means an expiry of exactly
        // now.
        params["expiresAt"] = clock.wallMs + c.offset;
        Response response = call("indicator.approval", params);
        EXPECT_EQ(response.ok, c.accepted);
        if (!c.accepted) {
            // Both a past expiry and one too far ahead report the same approvalExpired failure.
            EXPECT_EQ(response.error, failure::approvalExpired);
        }
        // Dismissing after each case stops an accepted prompt from making the next case fail with
        // approvalBusy. Dismiss also succeeds when nothing matches.
        ok("indicator.dismiss", {{"approvalId", "ap0"}});
    }
}

TEST_F(ApprovalTest, OneAtATimeAndTheSameIdentifierReplaces) {
    begin();
    ok("indicator.approval", approvalInSession("ap1", "First"));
    // Only one prompt may be shown; a different identifier is refused while ap1 is pending.
    EXPECT_EQ(fails("indicator.approval", approvalInSession("ap2", "Second")),
              failure::approvalBusy);
    // A failed replacement leaves the shown prompt alone.
    JSONValue::Object bad = approvalInSession("ap1", "Broken");
    // Dropping summary makes the same-id replacement fail validation.
    bad.erase("summary");
    EXPECT_EQ(fails("indicator.approval", bad), failure::invalidParam("summary"));
    // The shown prompt still has its first summary, so validation ran before anything was
    // replaced.
    EXPECT_EQ(service->pendingApproval()->summary, "First");

    JSONValue::Object again = approvalInSession("ap1", "Replaced");
    // A valid request with the same id replaces both summary and expiry; 120000 ms checks that the
    // new expiry is taken.
    again["expiresAt"] = clock.wallMs + 120'000;
    ok("indicator.approval", again);
    EXPECT_EQ(service->pendingApproval()->summary, "Replaced");
    EXPECT_EQ(service->pendingApproval()->expiresAt, clock.wallMs + 120'000);
    // The indicator is redrawn with the replacing summary.
    EXPECT_EQ(indicator->last(), "approval:Replaced");
}

TEST_F(ApprovalTest, RequestChecksWithAndWithoutASession) {
    // A protected bundle is refused before any prompt is stored.
    EXPECT_EQ(fails("indicator.approval", approvalWithoutSession("com.apple.keychainaccess")),
              failure::protectedApp);
    JSONValue::Object badColor = approvalWithoutSession();
    badColor["botColor"] = "Teal";
    EXPECT_EQ(fails("indicator.approval", badColor), failure::unknownBotColor);
    JSONValue::Object noRun = approvalWithoutSession();
    noRun.erase("runId");
    EXPECT_EQ(fails("indicator.approval", noRun), failure::invalidParam("runId"));
    JSONValue::Object longId = approvalWithoutSession();
    // An identifier of 129 characters is refused as too long.
    longId["approvalId"] = std::string(129, 'a');
    EXPECT_EQ(fails("indicator.approval", longId), failure::invalidParam("approvalId"));
    // None of the refused requests left a pending prompt.
    EXPECT_EQ(service->pendingApproval(), std::nullopt);

    begin();
    JSONValue::Object otherApp = approvalInSession();
    // Inside a session, fields are still type-checked: a numeric bundleId is refused.
    otherApp["bundleId"] = JSONValue(3);
    EXPECT_EQ(fails("indicator.approval", otherApp), failure::invalidParam("bundleId"));
    JSONValue::Object otherSession = approvalInSession();
    // A sessionId other than the live one is refused.
    otherSession["sessionId"] = "s2";
    EXPECT_EQ(fails("indicator.approval", otherSession), failure::sessionInvalid);

    ok("stop");
    // After stop, even a prompt without a session is refused until rearm.
    EXPECT_EQ(fails("indicator.approval", approvalWithoutSession()), failure::stoppedRearm);
}

TEST_F(ApprovalTest, AllowInControlReportsAndRestoresTheControlDisplay) {
    begin();
    ok("indicator.approval", approvalInSession());
    EXPECT_EQ(indicator->calls.back(), "approval:Send the mail?");
    events.clear();
    // Simulates the owner clicking Allow on the indicator.
    indicator->approve();
    EXPECT_EQ(events, std::vector<JSONValue>{approvalEvent("ap1", true, kSession)});
    EXPECT_EQ(service->lease().state(), ControlState::controlling);
    EXPECT_EQ(service->pendingApproval(), std::nullopt);
    // The last two indicator calls show the controlling display being restored after the prompt.
    std::vector<std::string> tail(indicator->calls.end() - 2, indicator->calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"show:s1", "update:controlling"}));
    // A second click on the answered prompt does nothing.
    indicator->deny();
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(ApprovalTest, DenyDuringTheOwnersControlKeepsControlWithTheOwner) {
    begin();
    ok("indicator.approval", approvalInSession());
    // The owner takes control while the prompt is pending.
    service->humanTakeover("physical_input");
    events.clear();
    indicator->deny();
    // Deny reports the answer but does not hand control back; the state stays human.
    EXPECT_EQ(events, std::vector<JSONValue>{approvalEvent("ap1", false, kSession)});
    EXPECT_EQ(service->lease().state(), ControlState::human);
}

TEST_F(ApprovalTest, TakeoverWhilePendingShowsThePromptAgainAndAllowHandsBack) {
    begin();
    ok("indicator.approval", approvalInSession());
    std::size_t shown = indicator->count("approval:Send the mail?");
    service->humanTakeover("physical_input");
    // Takeover presents the prompt again instead of switching the indicator to the human display.
    EXPECT_EQ(indicator->count("approval:Send the mail?"), shown + 1);
    EXPECT_EQ(indicator->count("update:human"), 0u);
    events.clear();
    indicator->approve();
    // Allow during the owner's control first hands back (owner revision 1) and only then reports
    // the approval, in that order.
    EXPECT_EQ(events, (std::vector<JSONValue>{event("resumed", "owner_hand_back", kSession, 1),
                                              approvalEvent("ap1", true, kSession)}));
    EXPECT_EQ(service->lease().state(), ControlState::controlling);
}

TEST_F(ApprovalTest, FailedHandBackOnAllowSendsNoApprovalEvent) {
    begin();
    ok("indicator.approval", approvalInSession());
    service->humanTakeover("physical_input");
    // Revoking input monitoring makes the hand-back fail.
    driver->granted.inputMonitoring = false;
    events.clear();
    indicator->approve();
    // Only permission_lost is sent; an allow whose hand-back failed is not reported.
    EXPECT_EQ(events, std::vector<JSONValue>{
                          event("permission_lost", "mac_permission_revoked", kSession, 1)});
}

TEST_F(ApprovalTest, AnswersAfterTheSessionEndedOrTheLeaseExpiredSendNothing) {
    begin();
    ok("indicator.approval", approvalInSession());
    // The lease runs out; the prompt stays until answered or expired.
    clock.advance(30'000);
    service->tick();
    ASSERT_TRUE(service->pendingApproval());
    events.clear();
    // The click clears the prompt but sends nothing, because the session is gone.
    indicator->approve();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(service->pendingApproval(), std::nullopt);

    // Rearm comes before the next begin.
    ok("rearm");
    begin();
    ok("indicator.approval", approvalInSession());
    // Ending the session likewise makes a later answer send no event.
    ok("session.end", sessionParams());
    events.clear();
    indicator->approve();
    EXPECT_TRUE(events.empty());
}

TEST_F(ApprovalTest, ExpiredPromptCannotBeAnsweredAndTheTickRemovesIt) {
    begin();
    ok("indicator.approval", approvalInSession());
    // 58000 + 2000 = 60000 ms, the prompt's expiry offset, so the click lands exactly at expiry
    // with no request in between.
    passTime(58'000);
    // Exactly at its expiry: no request runs in between to remove it.
    clock.advance(2'000);
    events.clear();
    indicator->approve();
    EXPECT_TRUE(changes().empty());
    // Expiry is not enforced by removing the prompt on the click; it stays until the tick.
    ASSERT_TRUE(service->pendingApproval());
    // The tick removes the expired prompt without an event and restores the controlling display.
    service->tick();
    EXPECT_EQ(service->pendingApproval(), std::nullopt);
    EXPECT_TRUE(changes().empty());
    EXPECT_EQ(indicator->last(), "update:controlling");
}

// Setting the wall clock back does not keep a prompt answerable: its five
// minutes also run on the clock that never jumps.
TEST_F(ApprovalTest, WallClockSetBackDoesNotExtendAPrompt) {
    ok("indicator.approval", approvalWithoutSession());
    // Sixty-one seconds pass while the wall clock is set back by as much.
    clock.uptimeSeconds += 61;
    events.clear();
    indicator->approve();
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(service->pendingApproval());
    // The tick removes the prompt; with no session the indicator is hidden.
    service->tick();
    EXPECT_EQ(service->pendingApproval(), std::nullopt);
    EXPECT_EQ(changes(), std::vector<JSONValue>{});
    EXPECT_EQ(indicator->last(), "hide");
}

TEST_F(ApprovalTest, PromptWithoutASessionUsesAProvisionalSession) {
    ok("indicator.approval", approvalWithoutSession());
    const PendingApproval& pending = *service->pendingApproval();
    EXPECT_FALSE(pending.activeSession);
    // The provisional session's id is "approval:" followed by the approval id.
    EXPECT_EQ(pending.session.sessionId, "approval:ap0");
    // With no botColor given, the provisional session uses violet.
    EXPECT_EQ(pending.session.botColor, "violet");
    EXPECT_EQ(pending.session.expiresAt, pending.expiresAt);
    EXPECT_EQ(pending.session.allowedActions, std::nullopt);
    EXPECT_EQ(indicator->calls, (std::vector<std::string>{"show:approval:ap0", "color:violet",
                                                          "approval:Open Notes?"}));
    // The provisional session never reaches the lease.
    EXPECT_EQ(service->lease().session(), std::nullopt);
    events.clear();
    indicator->approve();
    // The event carries no sessionId.
    EXPECT_EQ(events, std::vector<JSONValue>{approvalEvent("ap0", true)});
    EXPECT_EQ(indicator->last(), "hide");

    ok("indicator.approval", approvalWithoutSession());
    events.clear();
    indicator->deny();
    // Deny on a sessionless prompt is reported the same way, with allow false.
    EXPECT_EQ(changes(), std::vector<JSONValue>{approvalEvent("ap0", false)});
}

TEST_F(ApprovalTest, DismissWithdrawsOnlyTheMatchingPrompt) {
    begin();
    ok("indicator.approval", approvalInSession());
    events.clear();
    // A non-matching dismiss still returns an empty object and keeps the prompt.
    EXPECT_EQ(ok("indicator.dismiss", {{"approvalId", "other"}}),
              JSONValue(JSONValue::Object{}));
    ASSERT_TRUE(service->pendingApproval());
    ok("indicator.dismiss", {{"approvalId", "ap1"}});
    EXPECT_EQ(service->pendingApproval(), std::nullopt);
    EXPECT_EQ(indicator->last(), "update:controlling");
    EXPECT_TRUE(changes().empty());
    // A dismiss without approvalId is a parameter error.
    EXPECT_EQ(fails("indicator.dismiss", {}), failure::invalidParam("approvalId"));
    // The owner's late click on the withdrawn prompt is ignored.
    indicator->approve();
    EXPECT_TRUE(changes().empty());
}

TEST_F(ApprovalTest, InvisibleIndicatorRefusesThePromptButDoesNotStop) {
    // With the indicator unavailable, the prompt cannot be shown and is refused.
    indicator->available = false;
    EXPECT_EQ(fails("indicator.approval", approvalWithoutSession()),
              failure::approvalIndicatorUnavailable);
    EXPECT_EQ(service->pendingApproval(), std::nullopt);
    EXPECT_EQ(indicator->last(), "hide");

    // While the owner holds control a hidden indicator stops nothing, and
    // neither does the refused prompt.
    indicator->available = true;
    begin();
    // The owner holds control before the indicator becomes unavailable.
    service->humanTakeover("owner_takeover");
    indicator->available = false;
    events.clear();
    EXPECT_EQ(fails("indicator.approval", approvalInSession()),
              failure::approvalIndicatorUnavailable);
    EXPECT_EQ(service->pendingApproval(), std::nullopt);
    EXPECT_EQ(service->lease().state(), ControlState::human);
    // Neither the hidden indicator nor the refused prompt emits a change or leaves the human
    // state.
    EXPECT_TRUE(changes().empty());
}

TEST_F(ApprovalTest, StopAndSessionChangesClearThePrompt) {
    begin();
    ok("indicator.approval", approvalInSession());
    // Stop clears a session prompt.
    ok("stop");
    EXPECT_EQ(service->pendingApproval(), std::nullopt);
    ok("rearm");
    ok("indicator.approval", approvalWithoutSession());
    // Beginning a session clears a prompt made without one.
    begin();
    EXPECT_EQ(service->pendingApproval(), std::nullopt);
}

TEST_F(ApprovalTest, PendingPromptBlocksActionsButNotObservations) {
    begin();
    std::string frame = screenshot();
    ok("indicator.approval", approvalInSession());
    // Records the indicator call count, to check that the later screenshot adds no calls.
    std::size_t updates = indicator->calls.size();
    // Every action method is refused with approvalPending, and the driver performs nothing.
    for (const char* method : {"click", "type", "key", "scroll", "drag", "open_app"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(fails(method, clickParams(std::string("a-") + method, frame)),
                  failure::approvalPending);
    }
    EXPECT_EQ(driver->performed.size(), 0u);
    // A screenshot still works while the prompt is pending.
    std::string fresh = screenshot();
    EXPECT_FALSE(fresh.empty());
    // The observation did not move the indicator off the prompt.
    EXPECT_EQ(indicator->calls.size(), updates);
}

TEST_F(ApprovalTest, AnswerCallbacksDoNotKeepTheServiceAlive) {
    ok("indicator.approval", approvalWithoutSession());
    std::weak_ptr<HelperService> weak = service;
    // Dropping the test's reference destroys the service, so the indicator's callbacks must not
    // hold a strong reference to it.
    service.reset();
    EXPECT_TRUE(weak.expired());
    events.clear();
    // Clicking after the service is gone sends nothing.
    indicator->approve();
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace mirl::testing
