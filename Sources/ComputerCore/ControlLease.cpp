/*
 * Implements the control lease. `begin` validates every session parameter before storing any.
 * `heartbeat` renews the expiry, and the gates `requireSession` and `requireFrame` check the
 * session id, bundle, allowed action, control state and frame freshness for each request. Each of
 * these first runs `tick`, which ends the session once the wall clock passes `expiresAt` or the
 * monotonic clock passes the deadline that `setExpiry` derived from it. The stored frame is
 * dropped on begin, pause, resume, end, stop and re-arm, so acting needs an observation recorded
 * after the latest change.
 */
#include "ControlLease.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ActionValidator.hpp"
#include "Failures.hpp"

namespace mirl {

namespace {

// Indexed by the enum's underlying value, so the order must match `ControlState`'s declaration;
// both conversion functions rely on it.
constexpr std::array<std::string_view, 4> rawStates{"idle", "controlling", "human", "stopped"};

// Exact, case-sensitive match against the twelve colours, so "Violet" is rejected.
bool isBotColor(std::string_view color) {
    return std::find(botColors.begin(), botColors.end(), color) != botColors.end();
}

// "allowedActions" must be a non-empty array of strings; absent means no restriction.
std::optional<std::set<std::string, std::less<>>> allowedActions(const JSONValue::Object& params) {
    auto it = params.find("allowedActions");
    if (it == params.end()) {
        return std::nullopt;
    }
    const JSONValue::Array* list = it->second.array();
    // A present key holding a non-array or an empty array is rejected rather than read as no
    // restriction, so an empty set never reaches a Session.
    if (list == nullptr || list->empty()) {
        throw failure::invalidCapability;
    }
    // The transparent `std::less<>` lets `requireSession` look up a `string_view` action without
    // building a `std::string`; duplicate names collapse into one entry.
    std::set<std::string, std::less<>> names;
    for (const JSONValue& element : *list) {
        const std::string* name = element.string();
        if (name == nullptr) {
            throw failure::invalidCapability;
        }
        names.insert(*name);
    }
    return names;
}

}  // namespace

std::string_view rawValue(ControlState state) {
    return rawStates[static_cast<std::size_t>(state)];
}

std::optional<ControlState> controlStateFromRaw(std::string_view raw) {
    auto it = std::find(rawStates.begin(), rawStates.end(), raw);
    if (it == rawStates.end()) {
        return std::nullopt;
    }
    // The offset is the enum value: "human" is found at index 2 and becomes `ControlState::human`.
    return static_cast<ControlState>(it - rawStates.begin());
}

Point Frame::point(double x, double y) const {
    // NaN and infinities fail, then the half-open range applies; a frame under one pixel wide or
    // high accepts no point.
    bool inside = std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0 && width >= 1 &&
                  height >= 1 && x < static_cast<double>(width) && y < static_cast<double>(height);
    if (!inside) {
        throw failure::invalidCoordinates;
    }
    // Linear scaling into the window bounds: with width 1000, `bounds.x` 100 and `bounds.width`
    // 500, image x 400 maps to 100 + 0.4 * 500 = 300.
    return {bounds.minX() + x / static_cast<double>(width) * bounds.width,
            bounds.minY() + y / static_cast<double>(height) * bounds.height};
}

double ControlLease::wallClockMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

double ControlLease::uptimeSeconds() {
    using namespace std::chrono;
    // The epoch of `steady_clock` is unspecified, so these seconds are only meaningful as
    // differences, as `setExpiry` and `tick` use them.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

ControlLease::ControlLease(Clock now, Clock monotonic)
    : now_(std::move(now)), monotonic_(std::move(monotonic)) {}

void ControlLease::begin(const JSONValue::Object& params) {
    // Ticking first turns an expired session into `stopped`, so the caller gets `stoppedRearm`
    // rather than `busy`.
    tick();
    if (state_ == ControlState::stopped) {
        throw failure::stoppedRearm;
    }
    if (session_) {
        throw failure::busyActiveSession;
    }
    // The reads below run in a fixed order so that the first bad parameter in
    // that order is the one reported, and nothing is stored until all pass.
    Session session;
    session.bundleId = requireString(params, "bundleId", maxIdentifierBytes);
    ActionValidator::validateBundle(session.bundleId);
    session.expiresAt = checkedExpiry(params);
    session.grantRevision = requireString(params, "grantRevision", maxIdentifierBytes);
    session.allowedActions = allowedActions(params);
    session.sessionId = requireString(params, "sessionId", maxIdentifierBytes);
    session.botId = requireString(params, "botId", maxIdentifierBytes);
    session.botName = requireString(params, "botName", maxIdentifierBytes);
    session.botColor = botColor(params);
    session.runId = requireString(params, "runId", maxIdentifierBytes);

    session_ = std::move(session);
    // The monotonic deadline is derived only after the session is stored, from the same validated
    // expiry.
    setExpiry(session_->expiresAt);
    frame_.reset();
    state_ = ControlState::controlling;
}

void ControlLease::heartbeat(const JSONValue::Object& params) {
    // Needs a matching session but not control, so renewals continue during an owner pause.
    requireSession(params, false);
    double expiresAt = checkedExpiry(params);
    session_->expiresAt = expiresAt;
    setExpiry(expiresAt);
}

bool ControlLease::tick() {
    if (!session_) {
        return false;
    }
    // Either clock can end the lease, so setting the wall clock back does not
    // extend it, and neither does a stalled monotonic clock.
    bool expired = session_->expiresAt <= now_() || monotonic_() >= expiresMonotonicAt_;
    if (!expired) {
        return false;
    }
    // Moved out before `clearSession` destroys the session, so the handler still gets the id.
    std::string sessionId = std::move(session_->sessionId);
    clearSession();
    // Expiry lands in `stopped`, not `idle`, so another `begin` needs a re-arm first.
    state_ = ControlState::stopped;
    if (expired_) {
        try {
            expired_(sessionId);
        } catch (...) {
            // The lease has ended either way; a failed report cannot revive it.
        }
    }
    return true;
}

Session ControlLease::requireSession(const JSONValue::Object& params, bool input,
                                     std::optional<std::string_view> action) {
    // If this tick ends the session, the caller gets `stoppedByOwner` rather than
    // `sessionInvalid`.
    tick();
    if (state_ == ControlState::stopped) {
        throw failure::stoppedByOwner;
    }
    if (!session_) {
        throw failure::sessionInvalid;
    }
    if (requireString(params, "sessionId", maxIdentifierBytes) != session_->sessionId) {
        throw failure::sessionInvalid;
    }
    auto bundle = params.find("bundleId");
    if (bundle != params.end()) {
        const std::string* bundleId = bundle->second.string();
        // `bundleId` is compared only when present and a string; otherwise this check passes.
        if (bundleId != nullptr && *bundleId != session_->bundleId) {
            throw failure::appOutsideGrant;
        }
    }
    // With no set every action passes; with {"screenshot"}, a "click" is denied.
    if (action && session_->allowedActions && !session_->allowedActions->contains(*action)) {
        throw failure::actionDenied;
    }
    // Checked last, so during a pause a disallowed action still reports `actionDenied`.
    if (input && state_ != ControlState::controlling) {
        throw failure::humanControl;
    }
    // Returned by value, so the caller keeps its copy even if the lease ends while it awaits.
    return *session_;
}

void ControlLease::pause() {
    // Without a session nothing changes. With one, the session and its expiry stay, so it can
    // still expire while paused.
    if (!session_) {
        return;
    }
    state_ = ControlState::human;
    frame_.reset();
}

void ControlLease::resume(const JSONValue::Object& params) {
    requireSession(params, false);
    // Only `human` can resume; `controlling` fails here.
    if (state_ != ControlState::human) {
        throw failure::invalidState;
    }
    state_ = ControlState::controlling;
    frame_.reset();
}

void ControlLease::end() {
    clearSession();
    // An earlier stop survives `end`, so ending never re-arms.
    if (state_ != ControlState::stopped) {
        state_ = ControlState::idle;
    }
}

void ControlLease::stop() {
    clearSession();
    state_ = ControlState::stopped;
}

void ControlLease::rearm() {
    if (session_) {
        throw failure::busyRearm;
    }
    state_ = ControlState::idle;
    frame_.reset();
}

void ControlLease::recordFrame(Frame frame) {
    // No live session gets the same failure as a frame for another app.
    if (!session_ || frame.bundleId != session_->bundleId) {
        throw failure::frameTargetDiffers;
    }
    frame_ = std::move(frame);
}

Frame ControlLease::requireFrame(const JSONValue::Object& params) {
    // Passing `input` means a paused session cannot act on a frame.
    requireSession(params, true);
    if (!frame_) {
        throw failure::staleFrame;
    }
    auto frameId = params.find("frameId");
    const std::string* id = frameId == params.end() ? nullptr : frameId->second.string();
    // A missing, non-string or different `frameId` all count as stale.
    if (id == nullptr || *id != frame_->id) {
        throw failure::staleFrame;
    }
    // Fresh from its capture time up to 5000 ms later: captured at 10000, it passes until now
    // reaches 15000, and a capture time after now fails.
    double current = now_();
    // Written so that a NaN capture time counts as stale rather than fresh.
    bool isFresh = current - frame_->capturedAt <= maxFrameAgeMs && frame_->capturedAt <= current;
    if (!isFresh) {
        throw failure::staleFrame;
    }
    return *frame_;
}

void ControlLease::invalidateFrame() {
    frame_.reset();
}

std::string ControlLease::botColor(const JSONValue::Object& params) {
    auto it = params.find("botColor");
    const std::string* given = it == params.end() ? nullptr : it->second.string();
    std::string color = given != nullptr ? *given : std::string(defaultBotColor);
    if (!isBotColor(color)) {
        throw failure::unknownBotColor;
    }
    return color;
}

double ControlLease::checkedExpiry(const JSONValue::Object& params) const {
    double expiresAt = requireNumber(params, "expiresAt");
    double current = now_();
    // Negated so NaN fails too. At now 1000, 31000 passes, while 1000 and 31001 fail.
    if (!(current < expiresAt && expiresAt <= current + maxLeaseMs)) {
        throw failure::leaseExpiry;
    }
    return expiresAt;
}

void ControlLease::setExpiry(double expiresAt) {
    // Converts the milliseconds left to monotonic seconds: 12000 ms left at monotonic 500 gives
    // 512.
    expiresMonotonicAt_ = monotonic_() + (expiresAt - now_()) / 1000;
}

void ControlLease::clearSession() {
    session_.reset();
    frame_.reset();
}

}  // namespace mirl
