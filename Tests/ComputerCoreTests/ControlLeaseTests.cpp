/*
 * Tests `ControlLease`, a state machine over idle, controlling, human and stopped. It holds one
 * session and the most recent frame, and expires on whichever of a wall clock and a monotonic
 * clock runs out first. The `LeaseTest` fixture injects both clocks as lambdas over its own
 * fields, so tests move time by hand with `advance` or direct assignment. The checks cover a
 * transition table, the order in which `begin` validates its parameters, expiry and its handler,
 * the gating calls `requireSession`, `resume`, `requireFrame`, `heartbeat` and `recordFrame`, and
 * finally the value records and the default clocks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "ControlLease.hpp"
#include "Failures.hpp"
#include "TestSupport.hpp"

namespace mirl {
namespace {

constexpr double startWall = 1'700'000'000'000;  // ms since the epoch
constexpr double startUptime = 5'000;            // seconds since boot
constexpr const char* appId = "com.example.notes";

// A lease on hand-driven clocks.
class LeaseTest : public ::testing::Test {
  public:
    // Overriding the pure virtual `TestBody` makes the fixture a concrete class, so a test can
    // build a fresh `LeaseTest` as a plain object, as the expiry-handler test does per case.
    void TestBody() override {}

    double wall = startWall;
    double uptime = startUptime;
    // The lambdas read `wall` and `uptime` on every call, so any later change to those fields is
    // what the lease sees as the current time.
    ControlLease lease{[this] { return wall; }, [this] { return uptime; }};

    // Both clocks move together, with the wall clock in milliseconds and uptime in seconds. For
    // example, `advance(20'000)` adds 20 s of uptime.
    void advance(double ms) {
        wall += ms;
        uptime += ms / 1000;
    }

    // Static so that capture-free lambdas can build it. It supplies every parameter `begin` needs;
    // `botColor` and `allowedActions` are left absent, which `begin` accepts.
    static JSONValue::Object beginParams(std::string sessionId, double expiresAt) {
        return {{"bundleId", appId},     {"expiresAt", expiresAt},
                {"grantRevision", "g1"}, {"sessionId", std::move(sessionId)},
                {"botId", "bot-1"},      {"botName", "Ada"},
                {"runId", "run-1"}};
    }

    JSONValue::Object sessionParams(std::string sessionId = "s1") const {
        return {{"sessionId", std::move(sessionId)}};
    }

    // The default 20-second lifetime stays inside the 30-second limit `begin` enforces, and the
    // table's expiry step advances by exactly that amount.
    void beginSession(std::string sessionId = "s1", double ttl = 20'000) {
        lease.begin(beginParams(std::move(sessionId), wall + ttl));
    }

    // Captured at the current wall time for the session's app, so by default the frame is fresh
    // and accepted by `recordFrame`.
    Frame frame(std::string id = "f1") const {
        return {std::move(id), wall, appId, 42, 7, {10, 20, 100, 50}, 200, 100};
    }

    JSONValue::Object frameParams(std::string frameId = "f1") const {
        return {{"sessionId", "s1"}, {"frameId", std::move(frameId)}};
    }
};

// ---------------------------------------------------------------------------
// State table

enum class Operation {
    // Each value maps to one call, or one clock step, in the table test's switch.
    begin,
    pause,
    resume,
    end,
    stop,
    tickExpired,
    rearm,
    recordFrame,
    invalidateFrame
};
// `freshSession` means the session `begin` just made, "s2"; `keptSession` means unchanged from the
// moment before the operation.
enum class SessionAfter { noSession, freshSession, keptSession };
// `keptFrame` is the "f1" recorded during setup; `replacedFrame` is the "f2" recorded by the
// operation.
enum class FrameAfter { noFrame, keptFrame, replacedFrame };

struct TransitionCase {
    const char* name;
    ControlState from;
    Operation operation;
    ControlState to;
    SessionAfter session;
    FrameAfter frame;
    // Empty when the operation must succeed.
    std::optional<HelperFailure> failure;
};

using enum ControlState;
using enum Operation;
using enum SessionAfter;
using enum FrameAfter;

// clang-format off
const TransitionCase kTransitions[] = {
    {"idle begin", idle, begin, controlling, freshSession, noFrame, {}},
    {"controlling pause", controlling, pause, human, keptSession, noFrame, {}},
    {"human pause", human, pause, human, keptSession, noFrame, {}},
    {"idle pause", idle, pause, idle, noSession, noFrame, {}},
    {"human resume", human, resume, controlling, keptSession, noFrame, {}},
    {"controlling resume", controlling, resume, controlling, keptSession, keptFrame, failure::invalidState},
    {"controlling end", controlling, end, idle, noSession, noFrame, {}},
    {"human end", human, end, idle, noSession, noFrame, {}},
    {"stopped end", stopped, end, stopped, noSession, noFrame, {}},
    {"idle end", idle, end, idle, noSession, noFrame, {}},
    {"idle stop", idle, stop, stopped, noSession, noFrame, {}},
    {"controlling stop", controlling, stop, stopped, noSession, noFrame, {}},
    {"human stop", human, stop, stopped, noSession, noFrame, {}},
    {"stopped stop", stopped, stop, stopped, noSession, noFrame, {}},
    {"controlling expiry", controlling, tickExpired, stopped, noSession, noFrame, {}},
    {"human expiry", human, tickExpired, stopped, noSession, noFrame, {}},
    {"stopped rearm", stopped, rearm, idle, noSession, noFrame, {}},
    {"idle rearm", idle, rearm, idle, noSession, noFrame, {}},
    {"controlling rearm", controlling, rearm, controlling, keptSession, keptFrame, failure::busyRearm},
    {"human rearm", human, rearm, human, keptSession, keptFrame, failure::busyRearm},
    {"controlling record", controlling, recordFrame, controlling, keptSession, replacedFrame, {}},
    {"human record", human, recordFrame, human, keptSession, replacedFrame, {}},
    {"idle record", idle, recordFrame, idle, noSession, noFrame, failure::frameTargetDiffers},
    {"controlling invalidate", controlling, invalidateFrame, controlling, keptSession, noFrame, {}},
    {"human invalidate", human, invalidateFrame, human, keptSession, noFrame, {}},
    {"stopped begin", stopped, begin, stopped, noSession, noFrame, failure::stoppedRearm},
    {"controlling begin", controlling, begin, controlling, keptSession, keptFrame, failure::busyActiveSession},
    {"human begin", human, begin, human, keptSession, keptFrame, failure::busyActiveSession},
};
// clang-format on

TEST_F(LeaseTest, FollowsTheStateTable) {
    // Each row starts from scratch: clocks are reset, and stop followed by rearm brings the lease
    // to idle from any state.
    for (const TransitionCase& row : kTransitions) {
        SCOPED_TRACE(row.name);
        wall = startWall;
        uptime = startUptime;
        lease.stop();
        lease.rearm();
        // Every start with a session also holds a frame, so that the table
        // can tell a kept frame from a cleared one.
        if (row.from == ControlState::controlling || row.from == ControlState::human) {
            // The human start is reached by beginning and then pausing; the frame is recorded
            // after the pause, which is legal in the human state.
            beginSession("s1");
            if (row.from == ControlState::human) {
                lease.pause();
            }
            lease.recordFrame(frame("f1"));
        }
        // The stopped start is reached from idle by `stop`, without any session.
        if (row.from == ControlState::stopped) {
            lease.stop();
        }
        // Kept for the `keptSession` check, which must see the same session afterwards.
        std::optional<Session> before = lease.session();

        // `failureOf` returns the helper failure the call threw, or nothing, so the expected
        // failure and the resulting state are both checked in the same row.
        std::optional<HelperFailure> failed = failureOf([&] {
            switch (row.operation) {
                case Operation::begin:
                    lease.begin(beginParams("s2", wall + 10'000));
                    break;
                case Operation::pause:
                    lease.pause();
                    break;
                case Operation::resume:
                    lease.resume(sessionParams("s1"));
                    break;
                case Operation::end:
                    lease.end();
                    break;
                case Operation::stop:
                    lease.stop();
                    break;
                case Operation::tickExpired:
                    // Twenty seconds is exactly the lifetime `beginSession` gave, so reaching the
                    // expiry, not passing it, is enough for `tick` to report it.
                    advance(20'000);
                    EXPECT_TRUE(lease.tick());
                    break;
                case Operation::rearm:
                    lease.rearm();
                    break;
                case Operation::recordFrame:
                    lease.recordFrame(frame("f2"));
                    break;
                case Operation::invalidateFrame:
                    lease.invalidateFrame();
                    break;
            }
        });

        // State, session and frame are checked even when the call fails, proving a refused
        // operation leaves them untouched.
        EXPECT_EQ(failed, row.failure);
        EXPECT_EQ(lease.state(), row.to);
        switch (row.session) {
            case SessionAfter::noSession:
                EXPECT_FALSE(lease.session().has_value());
                break;
            case SessionAfter::freshSession:
                ASSERT_TRUE(lease.session().has_value());
                EXPECT_EQ(lease.session()->sessionId, "s2");
                break;
            case SessionAfter::keptSession:
                EXPECT_EQ(lease.session(), before);
                break;
        }
        switch (row.frame) {
            case FrameAfter::noFrame:
                EXPECT_FALSE(lease.frame().has_value());
                break;
            case FrameAfter::keptFrame:
                ASSERT_TRUE(lease.frame().has_value());
                EXPECT_EQ(lease.frame()->id, "f1");
                break;
            case FrameAfter::replacedFrame:
                ASSERT_TRUE(lease.frame().has_value());
                EXPECT_EQ(lease.frame()->id, "f2");
                break;
        }
    }
}

// The monotonic expiry is the uptime at `begin` plus the remaining lifetime in seconds: 5000 +
// 12'000 / 1000 = 5012. `allowedActions` is stored as a set, so its order does not matter.
TEST_F(LeaseTest, BeginStoresTheSessionAndTheMonotonicExpiry) {
    JSONValue::Object params = beginParams("s1", wall + 12'000);
    params["botColor"] = "teal";
    params["allowedActions"] = JSONValue::Array{"screenshot", "click"};
    lease.begin(params);

    ASSERT_TRUE(lease.session().has_value());
    const Session& session = *lease.session();
    EXPECT_EQ(session.sessionId, "s1");
    EXPECT_EQ(session.botId, "bot-1");
    EXPECT_EQ(session.botName, "Ada");
    EXPECT_EQ(session.botColor, "teal");
    EXPECT_EQ(session.runId, "run-1");
    EXPECT_EQ(session.bundleId, appId);
    EXPECT_EQ(session.grantRevision, "g1");
    EXPECT_EQ(session.expiresAt, startWall + 12'000);
    EXPECT_EQ(session.allowedActions, (std::set<std::string, std::less<>>{"click", "screenshot"}));
    EXPECT_DOUBLE_EQ(lease.expiresMonotonicAt(), startUptime + 12);
}

// ---------------------------------------------------------------------------
// begin: parameter order and limits

TEST_F(LeaseTest, BeginReadsParametersInOrderAndStoresNothingUntilAllPass) {
    // Each step adds or fixes one parameter; the failure reported before the
    // step must be the one for the first parameter still wrong.
    struct Step {
        // Each parameter is set only after its step's check runs, so `failureBefore` describes the
        // parameters as they stood just before this assignment.
        const char* key;
        JSONValue value;
        std::optional<HelperFailure> failureBefore;
    };
    // Reading the table gives the validation order: bundleId (type, then protected app), then
    // expiresAt (type, then range), grantRevision, allowedActions, sessionId, botId, botName,
    // botColor, and runId. An absent allowedActions or botColor is skipped, which is why those
    // rows report the next required parameter first.
    const Step kSteps[] = {
        {"bundleId", "com.apple.KeychainAccess", failure::invalidParam("bundleId")},
        {"bundleId", appId, failure::protectedApp},
        {"expiresAt", startWall + 30'001, failure::invalidParam("expiresAt")},
        {"expiresAt", startWall + 30'000, failure::leaseExpiry},
        {"grantRevision", "g1", failure::invalidParam("grantRevision")},
        {"allowedActions", JSONValue::Array{}, failure::invalidParam("sessionId")},
        {"allowedActions", JSONValue::Array{"click"}, failure::invalidCapability},
        {"sessionId", "s1", failure::invalidParam("sessionId")},
        {"botId", "bot-1", failure::invalidParam("botId")},
        {"botName", "Ada", failure::invalidParam("botName")},
        {"botColor", "Teal", failure::invalidParam("runId")},
        {"botColor", "teal", failure::unknownBotColor},
        {"runId", "run-1", failure::invalidParam("runId")},
    };
    JSONValue::Object params;
    for (const Step& step : kSteps) {
        SCOPED_TRACE(std::string(step.key));
        EXPECT_EQ(failureOf([&] { lease.begin(params); }), step.failureBefore);
        // The state stays idle and no session appears after each failure, so `begin` stores
        // nothing until every check passes.
        EXPECT_EQ(lease.state(), ControlState::idle);
        EXPECT_FALSE(lease.session().has_value());
        params[step.key] = step.value;
    }
    lease.begin(params);
    EXPECT_EQ(lease.state(), ControlState::controlling);
}

// A stopped lease reports `stoppedRearm` even with a malformed bundleId. A busy lease reports
// `busyActiveSession` even with no parameters at all.
TEST_F(LeaseTest, BeginGuardsComeBeforeAnyParameter) {
    lease.stop();
    EXPECT_FAILURE(lease.begin({{"bundleId", 5}}), failure::stoppedRearm);
    lease.rearm();
    beginSession();
    EXPECT_FAILURE(lease.begin({}), failure::busyActiveSession);
}

// The accepted window runs from just after now up to exactly 30'000 ms ahead. Non-numbers and
// infinity are parameter errors, not expiry errors.
TEST_F(LeaseTest, ExpiryMustLieWithinThirtySeconds) {
    const struct {
        const char* name;
        JSONValue expiresAt;
        std::optional<HelperFailure> failure;
    } kCases[] = {
        {"exactly 30000 ms ahead", startWall + 30'000, {}},
        {"1 ms ahead", startWall + 1, {}},
        {"30001 ms ahead", startWall + 30'001, failure::leaseExpiry},
        {"now", startWall, failure::leaseExpiry},
        {"in the past", startWall - 1, failure::leaseExpiry},
        {"a string", "soon", failure::invalidParam("expiresAt")},
        {"infinite", std::numeric_limits<double>::infinity(), failure::invalidParam("expiresAt")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // `end` is a no-op in idle, so it serves as a reset whether or not the previous row began
        // a session.
        lease.end();
        JSONValue::Object params = beginParams("s1", 0);
        params["expiresAt"] = c.expiresAt;
        EXPECT_EQ(failureOf([&] { lease.begin(params); }), c.failure);
    }
}

// 512 characters pass and 513 are refused.
TEST_F(LeaseTest, BeginRefusesOversizedIdentifiers) {
    JSONValue::Object params = beginParams("s1", wall + 1'000);
    params["botName"] = std::string(512, 'n');
    lease.begin(params);
    lease.end();
    params["botName"] = std::string(513, 'n');
    EXPECT_FAILURE(lease.begin(params), failure::invalidParam("botName"));
}

// An absent list is allowed. Once present, even as null, it must be a non-empty array containing
// only strings.
TEST_F(LeaseTest, AllowedActionsMustBeANonEmptyListOfNames) {
    const struct {
        const char* name;
        std::optional<JSONValue> allowed;
        std::optional<HelperFailure> failure;
    } kCases[] = {
        {"empty array", JSONValue::Array{}, failure::invalidCapability},
        {"a number among names", JSONValue::Array{"click", 1}, failure::invalidCapability},
        {"a plain string", "click", failure::invalidCapability},
        {"null", JSONValue(nullptr), failure::invalidCapability},
        {"absent", std::nullopt, {}},
        {"names", JSONValue::Array{"screenshot"}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        lease.end();
        JSONValue::Object params = beginParams("s1", wall + 1'000);
        if (c.allowed) {
            params["allowedActions"] = *c.allowed;
        }
        EXPECT_EQ(failureOf([&] { lease.begin(params); }), c.failure);
    }
}

// An action named to `requireSession` must be in the session's list. With no action argument no
// check is made, and a session begun without a list allows every action.
TEST_F(LeaseTest, AllowedActionsLimitTheSessionsMethods) {
    JSONValue::Object params = beginParams("s1", wall + 10'000);
    params["allowedActions"] = JSONValue::Array{"screenshot"};
    lease.begin(params);
    EXPECT_NO_THROW(lease.requireSession(sessionParams(), true, "screenshot"));
    EXPECT_FAILURE(lease.requireSession(sessionParams(), true, "click"), failure::actionDenied);
    EXPECT_NO_THROW(lease.requireSession(sessionParams(), true));

    lease.end();
    beginSession();
    EXPECT_NO_THROW(lease.requireSession(sessionParams(), true, "click"));
}

// An absent or non-string value falls back to "violet". A string must match a known name exactly,
// so a capitalised name, an unknown name or an empty string throws `unknownBotColor`.
TEST(LeaseBotColor, DefaultsToVioletAndComparesExactly) {
    const struct {
        const char* name;
        std::optional<JSONValue> given;
        std::optional<std::string> color;
    } kCases[] = {
        {"absent", std::nullopt, "violet"},  {"a number", 3, "violet"},
        {"a name", "slate", "slate"},        {"capitalised", "Rose", std::nullopt},
        {"unknown", "purple", std::nullopt}, {"empty", "", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        JSONValue::Object params;
        if (c.given) {
            params["botColor"] = *c.given;
        }
        if (c.color) {
            EXPECT_EQ(ControlLease::botColor(params), *c.color);
        } else {
            EXPECT_FAILURE(ControlLease::botColor(params), failure::unknownBotColor);
        }
    }
}

// ---------------------------------------------------------------------------
// Expiry on both clocks

TEST_F(LeaseTest, ExpiresOnWhicheverClockRunsOutFirst) {
    const struct {
        const char* name;
        double wallStep;    // ms added to the wall clock
        double uptimeStep;  // s added to the monotonic clock
        bool expired;
    } kCases[] = {
        {"both short of expiry", 9'999, 9.999, false},
        {"wall clock reaches expiry", 10'000, 1, true},
        {"monotonic clock reaches expiry", 1, 10, true},
        {"wall clock set back an hour", -3'600'000, 10.5, true},
        {"wall clock set back, monotonic short", -3'600'000, 9.5, false},
        {"monotonic clock stalled", 10'000, 0, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        wall = startWall;
        uptime = startUptime;
        lease.stop();
        lease.rearm();
        beginSession("s1", 10'000);
        wall += c.wallStep;
        uptime += c.uptimeStep;
        EXPECT_EQ(lease.tick(), c.expired);
        EXPECT_EQ(lease.state(), c.expired ? ControlState::stopped : ControlState::controlling);
        EXPECT_EQ(lease.session().has_value(), !c.expired);
        // A second tick returns false, so an expiry is reported only once.
        EXPECT_FALSE(lease.tick());
    }
}

// Every gate runs the lease's own tick; whichever finds the expiry, the
// handler hears of it once, with the expired session's identifier.
TEST_F(LeaseTest, EveryGateReportsAnExpiryToTheHandlerOnce) {
    const struct {
        const char* name;
        std::function<void(LeaseTest&)> gate;
    } kCases[] = {
        {"tick", [](LeaseTest& t) { t.lease.tick(); }},
        {"requireSession",
         [](LeaseTest& t) {
             static_cast<void>(
                 failureOf([&] { t.lease.requireSession(t.sessionParams(), false); }));
         }},
        {"resume",
         [](LeaseTest& t) {
             static_cast<void>(failureOf([&] { t.lease.resume(t.sessionParams()); }));
         }},
        {"heartbeat",
         [](LeaseTest& t) {
             JSONValue::Object params = t.sessionParams();
             params.emplace("expiresAt", t.wall + 1'000);
             static_cast<void>(failureOf([&] { t.lease.heartbeat(params); }));
         }},
        {"requireFrame",
         [](LeaseTest& t) {
             static_cast<void>(failureOf([&] { t.lease.requireFrame(t.frameParams()); }));
         }},
        {"begin",
         [](LeaseTest& t) {
             static_cast<void>(
                 failureOf([&] { t.lease.begin(beginParams("s2", t.wall + 1'000)); }));
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case keeps handlers and clocks from leaking between rows.
        LeaseTest t;
        std::vector<std::string> expired;
        t.lease.setExpiryHandler([&](const std::string& sessionId) {
            // The lease has already ended when its handler hears of it.
            EXPECT_EQ(t.lease.state(), ControlState::stopped);
            EXPECT_EQ(t.lease.session(), std::nullopt);
            expired.push_back(sessionId);
        });
        t.beginSession("s1");
        // Pausing first makes each gate see the human state, and advancing by the full 20-second
        // lifetime puts both clocks exactly at expiry.
        t.lease.pause();
        t.advance(20'000);
        // Each gate runs twice and a plain tick follows, yet the handler must have recorded "s1"
        // exactly once.
        c.gate(t);
        c.gate(t);
        t.lease.tick();
        EXPECT_EQ(expired, std::vector<std::string>{"s1"});
        EXPECT_EQ(t.lease.state(), ControlState::stopped);
    }
}

// A heartbeat after expiry fails with `stoppedByOwner` and the frame is cleared. A new `begin`
// then keeps failing with `stoppedRearm` until `rearm` returns the lease to idle.
TEST_F(LeaseTest, AfterExpiryOnlyRearmLetsANewSessionBegin) {
    beginSession("s1", 5'000);
    lease.recordFrame(frame());
    advance(5'000);
    // The gate runs the tick itself, so no periodic tick is needed first.
    EXPECT_FAILURE(lease.heartbeat({{"sessionId", "s1"}, {"expiresAt", wall + 1'000}}),
                   failure::stoppedByOwner);
    EXPECT_EQ(lease.state(), ControlState::stopped);
    EXPECT_FALSE(lease.frame().has_value());
    EXPECT_FAILURE(beginSession("s2"), failure::stoppedRearm);
    lease.rearm();
    beginSession("s2");
    EXPECT_EQ(lease.state(), ControlState::controlling);
}

// After the heartbeat, both expiries sit 30 s ahead, so advancing 15 s does not expire the lease
// and it stays paused. A heartbeat past the 30-second limit fails with `leaseExpiry`, and one
// naming another session fails with `sessionInvalid`.
TEST_F(LeaseTest, HeartbeatMovesBothExpiries) {
    beginSession("s1", 10'000);
    advance(8'000);
    lease.pause();  // a heartbeat is allowed while the owner has control
    lease.heartbeat({{"sessionId", "s1"}, {"expiresAt", wall + 30'000}});
    EXPECT_EQ(lease.session()->expiresAt, wall + 30'000);
    EXPECT_DOUBLE_EQ(lease.expiresMonotonicAt(), uptime + 30);
    advance(15'000);
    EXPECT_FALSE(lease.tick());
    EXPECT_EQ(lease.state(), ControlState::human);

    EXPECT_FAILURE(lease.heartbeat({{"sessionId", "s1"}, {"expiresAt", wall + 30'001}}),
                   failure::leaseExpiry);
    EXPECT_FAILURE(lease.heartbeat({{"sessionId", "s2"}, {"expiresAt", wall + 1'000}}),
                   failure::sessionInvalid);
}

// ---------------------------------------------------------------------------
// requireSession, resume, requireFrame, recordFrame

TEST_F(LeaseTest, RequireSessionChecksInOrder) {
    const struct {
        const char* name;
        bool withSession;
        bool paused;
        JSONValue::Object params;
        bool input;
        std::optional<std::string_view> action;
        std::optional<HelperFailure> failure;
    } kCases[] = {
        {"no session, no sessionId", false, false, {}, false, {}, failure::sessionInvalid},
        {"missing sessionId", true, false, {}, false, {}, failure::invalidParam("sessionId")},
        {"other sessionId", true, false, {{"sessionId", "s9"}}, false, {}, failure::sessionInvalid},
        {"numeric bundleId is ignored",
         true,
         false,
         {{"sessionId", "s1"}, {"bundleId", 3}},
         true,
         {},
         {}},
        {"same bundleId", true, false, {{"sessionId", "s1"}, {"bundleId", appId}}, true, {}, {}},
        {"other bundleId",
         true,
         false,
         {{"sessionId", "s1"}, {"bundleId", "com.example.mail"}},
         false,
         {},
         failure::appOutsideGrant},
        {"other bundleId while paused",
         true,
         true,
         {{"sessionId", "s1"}, {"bundleId", "com.example.mail"}},
         true,
         {},
         failure::appOutsideGrant},
        {"input while paused", true, true, {{"sessionId", "s1"}}, true, {}, failure::humanControl},
        {"no input while paused", true, true, {{"sessionId", "s1"}}, false, "view_frame", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        lease.end();
        if (c.withSession) {
            beginSession("s1");
        }
        if (c.paused) {
            lease.pause();
        }
        std::optional<Session> returned;
        EXPECT_EQ(failureOf([&] { returned = lease.requireSession(c.params, c.input, c.action); }),
                  c.failure);
        if (!c.failure) {
            // On success the returned value equals the stored session.
            EXPECT_EQ(returned, lease.session());
        }
    }
}

// In the stopped state the stop is reported first, even with no sessionId.
TEST_F(LeaseTest, RequireSessionInStoppedReportsTheStop) {
    beginSession();
    lease.stop();
    EXPECT_FAILURE(lease.requireSession({}, false), failure::stoppedByOwner);
}

// Resume refuses while already controlling. A wrong session ID is refused and leaves the lease
// paused.
TEST_F(LeaseTest, ResumeNeedsTheMatchingPausedSession) {
    beginSession();
    EXPECT_FAILURE(lease.resume(sessionParams()), failure::invalidState);
    lease.pause();
    EXPECT_FAILURE(lease.resume(sessionParams("s2")), failure::sessionInvalid);
    EXPECT_EQ(lease.state(), ControlState::human);
    lease.resume(sessionParams());
    EXPECT_EQ(lease.state(), ControlState::controlling);
}

// A frame is accepted when its age is between 0 and 5000 ms inclusive and its string ID matches
// the stored frame. A capture time in the future, or a missing, numeric or different ID, gives
// `staleFrame`.
TEST_F(LeaseTest, RequireFrameAcceptsOnlyTheLastFrameWithinFiveSeconds) {
    const struct {
        const char* name;
        double ageMs;  // now minus capture time
        std::optional<JSONValue> frameId;
        std::optional<HelperFailure> failure;
    } kCases[] = {
        {"fresh", 0, "f1", {}},
        {"exactly 5000 ms old", 5'000, "f1", {}},
        {"5001 ms old", 5'001, "f1", failure::staleFrame},
        {"from the future", -1, "f1", failure::staleFrame},
        {"missing frameId", 0, std::nullopt, failure::staleFrame},
        {"numeric frameId", 0, 1, failure::staleFrame},
        {"other frameId", 0, "f0", failure::staleFrame},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        lease.end();
        beginSession("s1", 30'000);
        Frame stored = frame("f1");
        stored.capturedAt = wall - c.ageMs;
        lease.recordFrame(stored);
        JSONValue::Object params = sessionParams();
        if (c.frameId) {
            params["frameId"] = *c.frameId;
        }
        std::optional<Frame> returned;
        EXPECT_EQ(failureOf([&] { returned = lease.requireFrame(params); }), c.failure);
        if (!c.failure) {
            EXPECT_EQ(returned, stored);
        }
        EXPECT_EQ(lease.frame(), stored);  // requireFrame never consumes the frame
    }
}

// With no stored frame the result is `staleFrame`; with a frame but the lease paused it is
// `humanControl`.
TEST_F(LeaseTest, RequireFrameNeedsAStoredFrameAndControl) {
    beginSession();
    EXPECT_FAILURE(lease.requireFrame(frameParams()), failure::staleFrame);
    lease.pause();
    lease.recordFrame(frame());
    EXPECT_FAILURE(lease.requireFrame(frameParams()), failure::humanControl);
}

// Recording is refused with no session at all, and also for a frame from another app; the refused
// frame is not stored.
TEST_F(LeaseTest, RecordFrameRequiresTheSessionsApp) {
    EXPECT_FAILURE(lease.recordFrame(frame()), failure::frameTargetDiffers);
    beginSession();
    Frame other = frame();
    other.bundleId = "com.example.mail";
    EXPECT_FAILURE(lease.recordFrame(other), failure::frameTargetDiffers);
    EXPECT_FALSE(lease.frame().has_value());
}

// ---------------------------------------------------------------------------
// Records

TEST(ControlStateValues, RoundTripTheirRawValues) {
    const struct {
        ControlState state;
        const char* raw;
    } kCases[] = {
        {ControlState::idle, "idle"},
        {ControlState::controlling, "controlling"},
        {ControlState::human, "human"},
        {ControlState::stopped, "stopped"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(rawValue(c.state), c.raw);
        EXPECT_EQ(controlStateFromRaw(c.raw), c.state);
    }
    EXPECT_EQ(controlStateFromRaw("Idle"), std::nullopt);
    EXPECT_EQ(controlStateFromRaw(""), std::nullopt);
}

// The scale is window points per image pixel, 100 / 200 = 0.5. So pixel (100, 40) maps to (50 +
// 100 × 0.5, 300 + 40 × 0.5) = (100, 320). Coordinates must lie in [0, width) and [0, height) and
// be finite, and a zero-width frame refuses every point.
TEST(FramePoint, MapsImagePixelsToScreenPoints) {
    // A 200-pixel-wide image of a 100-point-wide window at x = 50.
    Frame frame{"f", 0, appId, 1, 2, {50, 300, 100, 40}, 200, 80};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        double x;
        double y;
        std::optional<Point> mapped;
    } kCases[] = {
        {"origin", 0, 0, Point{50, 300}},
        {"middle", 100, 40, Point{100, 320}},
        {"last pixel", 199.5, 79.5, Point{149.75, 339.75}},
        {"x equal to width", 200, 0, std::nullopt},
        {"y equal to height", 0, 80, std::nullopt},
        {"negative", -0.5, 0, std::nullopt},
        {"NaN", nan, 0, std::nullopt},
        {"infinite", 0, std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.mapped) {
            EXPECT_EQ(frame.point(c.x, c.y), *c.mapped);
        } else {
            EXPECT_FAILURE(frame.point(c.x, c.y), failure::invalidCoordinates);
        }
    }
    Frame empty = frame;
    empty.width = 0;
    EXPECT_FAILURE(empty.point(0, 0), failure::invalidCoordinates);
}

// The default clocks are used here: `now` must land near the system clock in milliseconds, and a
// second `monotonic` reading must not be smaller than the first.
TEST(LeaseClocks, DefaultToEpochMillisecondsAndUptimeSeconds) {
    ControlLease lease;
    double epochMs = std::chrono::duration<double, std::milli>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Generous bounds: they only tell milliseconds from seconds.
    EXPECT_NEAR(lease.now(), epochMs, 60'000);
    double first = lease.monotonic();
    EXPECT_GE(lease.monotonic(), first);
    EXPECT_LT(first, epochMs / 1000);
}

}  // namespace
}  // namespace mirl
