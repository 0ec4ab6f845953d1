// The helper service's owner control: takeover, hand-back, stop, the
// periodic tick and the events that tell the host about each change.

#include <cmath>

#include "Failures.hpp"
#include "HelperService.hpp"
#include "OwnerInputPolicy.hpp"

namespace mirl {

namespace {

// A revision the host may name: an integral, finite number in the range a
// JSON number carries exactly.
bool isRevisionNumber(double value) {
    return std::isfinite(value) && value >= 0 &&
           value <= static_cast<double>(HelperService::maxOwnerRevision) &&
           std::floor(value) == value;
}

}  // namespace

void HelperService::emit(const std::string& event, std::optional<std::string> reason,
                         std::optional<std::string> sessionId) {
    JSONValue::Object object{{"version", protocolVersion}, {"event", event}};
    if (reason) {
        object.emplace("reason", std::move(*reason));
    }
    if (!sessionId) {
        sessionId = liveSessionId();
    }
    if (sessionId) {
        object.emplace("sessionId", std::move(*sessionId));
        object.emplace("ownerRevision", ownerRevision_);
    }
    if (!event_) {
        return;
    }
    try {
        event_(JSONValue(std::move(object)));
    } catch (...) {
        // An event that cannot be delivered is lost; the state change it
        // reports has already happened and must not be undone.
    }
}

void HelperService::stop(const std::string& reason, const std::string& eventName) {
    assertOnExecutor();
    std::optional<std::string> sessionId = liveSessionId();
    pendingApproval_.reset();
    newGeneration();
    lease_.stop();
    releaseDriver();
    hideIndicator();
    // The event still carries the stopped session and the revision it reached.
    emit(eventName, reason, sessionId);
    ownerRevision_ = 0;
    ownerPausedAt_.reset();
}

void HelperService::humanTakeover(const std::string& reason) {
    assertOnExecutor();
    ControlState state = lease_.state();
    if (!lease_.session() || (state != ControlState::controlling && state != ControlState::human)) {
        return;
    }
    if (ownerRevision_ >= maxOwnerRevision) {
        stop("owner_revision_exhausted", "stopped");
        return;
    }
    ++ownerRevision_;
    ownerPausedAt_ = lease_.now();
    newGeneration();
    if (state == ControlState::human) {
        emit("owner_activity", reason);
        return;
    }
    lease_.pause();
    releaseDriver();
    if (pendingApproval_) {
        // The prompt stays in front of the owner rather than the state display.
        renderApproval(*pendingApproval_);
    } else if (indicator_) {
        indicator_->update(ControlState::human, std::nullopt);
    }
    emit("human", reason);
}

void HelperService::checkPermissions() {
    if (driver_->permissions().allGranted()) {
        return;
    }
    if (lease_.session()) {
        stop("mac_permission_revoked", "permission_lost");
    }
    throw failure::permissionRequired;
}

void HelperService::ownerHandBack(std::optional<std::string> resumeToken,
                                  std::optional<double> expectedOwnerRevision) {
    if (!lease_.session()) {
        throw failure::noSessionToHandBack;
    }
    if (!driver_->permissions().allGranted()) {
        stop("mac_permission_revoked", "permission_lost");
        throw failure::permissionRequired;
    }
    if (expectedOwnerRevision &&
        *expectedOwnerRevision != static_cast<double>(ownerRevision_)) {
        throw failure::ownerActivityChanged;
    }
    lease_.resume(JSONValue::Object{{"sessionId", lease_.session()->sessionId}});
    newGeneration();
    ownerPausedAt_.reset();
    driver_->ownerHandedBack();
    if (indicator_) {
        indicator_->update(ControlState::controlling, std::nullopt);
        if (indicator_->isVisible()) {
            emit("resumed", resumeToken ? "owner_hand_back:request:" + *resumeToken
                                        : std::string("owner_hand_back"));
            return;
        }
    }
    stop("indicator_unavailable", "stopped");
    throw failure::indicatorUnavailable;
}

void HelperService::ownerResume(const JSONValue::Object& params) {
    lease_.requireSession(params, false);
    auto expected = params.find("expectedOwnerRevision");
    std::optional<double> revision =
        expected == params.end() ? std::nullopt : expected->second.number();
    if (!revision || !isRevisionNumber(*revision) ||
        *revision != static_cast<double>(ownerRevision_)) {
        throw failure::ownerActivityHandBack;
    }
    auto token = params.find("resumeToken");
    const std::string* given = token == params.end() ? nullptr : token->second.string();
    ownerHandBack(given ? std::optional<std::string>(*given) : std::nullopt, *revision);
}

void HelperService::tick() {
    assertOnExecutor();
    try {
        if (pendingApproval_ && hasExpired(*pendingApproval_)) {
            pendingApproval_.reset();
            restoreIndicatorAfterApproval();
        }

        // An expiry found here is reported by the lease's expiry handler,
        // as one found by any other gate is.
        lease_.tick();

        if (lease_.session()) {
            if (!driver_->permissions().allGranted()) {
                stop("mac_permission_revoked", "permission_lost");
                return;
            }
            if (lease_.state() == ControlState::controlling && !indicatorVisible()) {
                stop("indicator_unavailable", "stopped");
                return;
            }
        }

        const double idleHandBackMs = OwnerInputPolicy::idleHandBackMs;
        if (lease_.state() == ControlState::human && ownerPausedAt_ &&
            lease_.now() - *ownerPausedAt_ >= idleHandBackMs) {
            std::optional<double> idle = driver_->idleMs();
            bool ownerAway = idle && std::isfinite(*idle) && *idle >= idleHandBackMs;
            if (ownerAway && !driver_->screenLocked() && !pendingApproval_) {
                try {
                    ownerHandBack(std::nullopt, std::nullopt);
                } catch (...) {
                    // The owner can still hand back by hand; a failed idle
                    // hand-back has already stopped control where it must.
                }
            }
        }

        const double heartbeatNow = lease_.now();
        if (heartbeatNow - lastHeartbeat_ >= heartbeatIntervalMs) {
            lastHeartbeat_ = heartbeatNow;
            emit("heartbeat");
        }
    } catch (...) {
        // The tick runs from a timer with nobody to report to, and before
        // every request, which must still be judged; a driver or indicator
        // failure here waits for the next tick.
    }
}

}  // namespace mirl
