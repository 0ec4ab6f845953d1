// The one pipeline every input action runs through: admission, idempotency
// by action identifier, the activity shown to the owner, the consumed frame,
// and the progress check that stops a long action once control changes.

#include <algorithm>
#include <cmath>

#include "Failures.hpp"
#include "HelperService.hpp"

// GCC 12 at -O2 takes the coroutine frame's release through Asio's sized
// operator delete for a mismatch with its operator new (a false positive of
// its inliner on coroutine frames); both come from the same frame class.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace mirl {

namespace {

std::string_view defaultActivity(std::string_view method) {
    if (method == "click") {
        return "Clicking";
    }
    if (method == "type") {
        return "Typing text";
    }
    if (method == "key") {
        return "Pressing a key";
    }
    if (method == "scroll") {
        return "Scrolling";
    }
    if (method == "drag") {
        return "Dragging";
    }
    return "Opening";
}

// The request's "activity" when it is a string, else the method's default;
// a supplied non-string is not an error.
std::string activityText(std::string_view method, const JSONValue::Object& params) {
    auto it = params.find("activity");
    const std::string* given = it == params.end() ? nullptr : it->second.string();
    std::string activity = given ? *given : std::string(defaultActivity(method));
    bool valid = !activity.empty() && activity.size() <= HelperService::maxActivityBytes &&
                 activity.find('\n') == std::string::npos;
    if (!valid) {
        throw failure::invalidActivity;
    }
    return activity;
}

// Whether every number in `value`, at any depth, is finite. JSON text can
// spell a number too large for a double ("1e400"); the reader keeps it as an
// infinity, which no fingerprint or response can encode.
bool isFinite(const JSONValue& value) {
    if (std::optional<double> raw = value.rawNumber()) {
        return std::isfinite(*raw);
    }
    if (const JSONValue::Array* elements = value.array()) {
        return std::all_of(elements->begin(), elements->end(),
                           [](const JSONValue& element) { return isFinite(element); });
    }
    if (const JSONValue::Object* members = value.object()) {
        return std::all_of(members->begin(), members->end(),
                           [](const auto& member) { return isFinite(member.second); });
    }
    return true;
}

// Refuses a request whose parameters hold a number that is not finite,
// naming the top-level key that holds it, as the parameter readers do.
void requireFiniteNumbers(const JSONValue::Object& params) {
    for (const auto& [key, value] : params) {
        if (!isFinite(value)) {
            throw failure::invalidParam(key);
        }
    }
}

}  // namespace

asio::awaitable<JSONValue> HelperService::runAction(std::string method, JSONValue::Object params) {
    if (pendingApproval_) {
        throw failure::approvalPending;
    }
    checkPermissions();
    Session session = lease_.requireSession(params, true, method);
    if (requireString(params, "bundleId", ControlLease::maxIdentifierBytes) != session.bundleId) {
        throw failure::targetDiffers;
    }
    if (!indicatorVisible()) {
        // The owner must always see who acts: an invisible indicator ends control.
        stop("indicator_unavailable", "stopped");
        throw failure::indicatorUnavailable;
    }
    std::string actionId = requireString(params, "actionId", maxActionIdBytes);
    // Before the journal: its fingerprint encodes the parameters.
    requireFiniteNumbers(params);
    if (std::optional<JSONValue> replay =
            journal_.lookup(session.sessionId, actionId, method, params)) {
        co_return std::move(*replay);
    }
    std::string activity = activityText(method, params);

    const bool opensApp = method == "open_app";
    std::optional<Frame> frame;
    if (!opensApp) {
        frame = lease_.requireFrame(params);
        driver_->validate(*frame, true);
    }
    journal_.begin(session.sessionId, actionId, method, params);
    // The frame is consumed: the next action needs a new observation.
    lease_.invalidateFrame();
    ControlGeneration snapshot = controlGeneration_;
    std::string name = driver_->appName(session.bundleId);
    indicator_->presentActivity(activity + (opensApp ? " " : " in ") + name);
    std::function<bool()> isCurrent = progressCheck(snapshot, session.sessionId);

    JSONValue result;
    try {
        result = co_await driver_->perform(method, session, frame, params, std::move(isCurrent));
    } catch (...) {
        // The journal entry stays without a result: the outcome is unknown,
        // so the same action identifier cannot be retried.
        lease_.invalidateFrame();
        driver_->invalidateReferences();
        throw;
    }
    journal_.complete(session.sessionId, actionId, result);
    lease_.invalidateFrame();
    driver_->invalidateReferences();
    co_return result;
}

bool HelperService::holdsControl(const std::string& sessionId) const {
    const auto& session = lease_.session();
    return session && session->sessionId == sessionId &&
           lease_.state() == ControlState::controlling;
}

std::function<bool()> HelperService::progressCheck(ControlGeneration snapshot,
                                                   std::string sessionId) {
    std::weak_ptr<HelperService> weak = weak_from_this();
    return [weak, snapshot, sessionId = std::move(sessionId)] {
        std::shared_ptr<HelperService> service = weak.lock();
        if (!service || service->controlGeneration_ != snapshot ||
            !service->holdsControl(sessionId)) {
            return false;
        }
        service->tick();
        return service->holdsControl(sessionId) && service->indicatorVisible();
    };
}

}  // namespace mirl
