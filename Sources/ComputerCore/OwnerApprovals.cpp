// The helper service's owner approvals: one prompt at a time in the
// indicator, answered by the owner's Allow or Deny and reported as an
// "approval" event.

#include "ActionValidator.hpp"
#include "Failures.hpp"
#include "HelperService.hpp"

namespace mirl {

void HelperService::presentApproval(const JSONValue::Object& params) {
    if (lease_.state() == ControlState::stopped) {
        throw failure::stoppedRearm;
    }
    std::string id = requireString(params, "approvalId", maxApprovalIdBytes);
    if (pendingApproval_ && pendingApproval_->id != id) {
        throw failure::approvalBusy;
    }
    double expiresAt = requireNumber(params, "expiresAt");
    double now = lease_.now();
    if (!(now < expiresAt && expiresAt <= now + maxApprovalMs)) {
        throw failure::approvalExpired;
    }

    const std::size_t maxBytes = ControlLease::maxIdentifierBytes;
    const bool activeSession = lease_.session().has_value();
    Session session;
    if (activeSession) {
        session = lease_.requireSession(params, false);
        if (requireString(params, "bundleId", maxBytes) != session.bundleId) {
            throw failure::targetDiffers;
        }
    } else {
        session.bundleId = requireString(params, "bundleId", maxBytes);
        ActionValidator::validateBundle(session.bundleId);
        session.botId = requireString(params, "botId", maxBytes);
        session.botName = requireString(params, "botName", maxBytes);
        session.botColor = ControlLease::botColor(params);
        session.runId = requireString(params, "runId", maxBytes);
        session.grantRevision = requireString(params, "grantRevision", maxBytes);
        session.sessionId = "approval:" + id;
        session.expiresAt = expiresAt;
    }
    std::string summary = requireString(params, "summary", maxBytes);

    // The wall-clock limit was checked against `now` above; the monotonic
    // limit is the same distance ahead on the clock that never jumps.
    const double expiresMonotonicAt = lease_.monotonic() + (expiresAt - now) / 1000;
    pendingApproval_ = PendingApproval{
        id, session, activeSession, expiresAt, std::move(summary), expiresMonotonicAt};
    if (indicator_) {
        if (!activeSession) {
            indicator_->show(session);
        }
        indicator_->presentBotColor(session.botColor);
    }
    renderApproval(*pendingApproval_);
    if (indicatorVisible()) {
        return;
    }
    pendingApproval_.reset();
    if (indicator_) {
        indicator_->hide();
    }
    throw failure::approvalIndicatorUnavailable;
}

void HelperService::renderApproval(const PendingApproval& pending) {
    if (!indicator_) {
        return;
    }
    // The indicator may keep the callbacks longer than the service lives.
    std::weak_ptr<HelperService> weak = weak_from_this();
    auto answer = [weak, id = pending.id](bool allow) {
        return [weak, id, allow] {
            if (auto service = weak.lock()) {
                service->ownerResolveApproval(id, allow);
            }
        };
    };
    indicator_->presentApproval(pending.summary, answer(true), answer(false));
}

void HelperService::ownerResolveApproval(const std::string& id, bool allow) {
    assertOnExecutor();
    // A late click on a withdrawn or replaced prompt is ignored.
    if (!pendingApproval_ || pendingApproval_->id != id) {
        return;
    }
    // An expired prompt cannot be answered; the tick removes it.
    if (hasExpired(*pendingApproval_)) {
        return;
    }
    PendingApproval approval = std::move(*pendingApproval_);
    pendingApproval_.reset();

    if (approval.activeSession) {
        const auto& live = lease_.session();
        if (!live || live->sessionId != approval.session.sessionId) {
            return;
        }
        if (allow && lease_.state() == ControlState::human) {
            try {
                ownerHandBack(std::nullopt, std::nullopt);
            } catch (...) {
                // The hand-back has stopped control where it had to; the
                // host learns of it from that event, not from an approval.
                return;
            }
        }
        restoreIndicatorAfterApproval();
    } else if (indicator_) {
        indicator_->hide();
    }

    JSONValue::Object event{
        {"version", protocolVersion},
        {"event", "approval"},
        {"approvalId", approval.id},
        {"allow", allow},
    };
    if (approval.activeSession) {
        event.emplace("sessionId", approval.session.sessionId);
    }
    if (!event_) {
        return;
    }
    try {
        event_(JSONValue(std::move(event)));
    } catch (...) {
        // As with every event: the answer has been applied either way.
    }
}

bool HelperService::hasExpired(const PendingApproval& approval) const {
    return approval.expiresAt <= lease_.now() || lease_.monotonic() >= approval.expiresMonotonicAt;
}

void HelperService::restoreIndicatorAfterApproval() {
    if (!indicator_) {
        return;
    }
    const auto& session = lease_.session();
    if (!session) {
        indicator_->hide();
        return;
    }
    indicator_->show(*session);
    indicator_->update(lease_.state(), std::nullopt);
}

}  // namespace mirl
