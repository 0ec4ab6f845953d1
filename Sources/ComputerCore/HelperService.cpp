#include "HelperService.hpp"

#include <openssl/rand.h>

#include <cassert>
#include <cmath>
#include <cstdio>
#include <random>

#include "Failures.hpp"

// GCC 12 at -O2 takes the coroutine frame's release through Asio's sized
// operator delete for a mismatch with its operator new (a false positive of
// its inliner on coroutine frames); both come from the same frame class.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace mirl {

namespace {

bool isInputAction(std::string_view method) {
    return method == "click" || method == "type" || method == "key" || method == "scroll" ||
           method == "drag" || method == "open_app";
}

JSONValue stateResult(ControlState state) {
    return JSONValue::Object{{"state", rawValue(state)}};
}

}  // namespace

ControlGeneration ControlGeneration::random() {
    ControlGeneration generation;
    if (RAND_bytes(generation.bytes.data(), static_cast<int>(generation.bytes.size())) == 1) {
        return generation;
    }
    // The generation only has to differ from the ones before it; it guards
    // no secret, so a non-cryptographic source is an acceptable fallback
    // when the system's generator is unavailable.
    static std::mt19937_64 fallback{std::random_device{}()};
    for (std::size_t i = 0; i < generation.bytes.size(); i += 8) {
        std::uint64_t word = fallback();
        for (std::size_t j = 0; j < 8; ++j) {
            generation.bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
    }
    return generation;
}

std::string ControlGeneration::text() const {
    std::string out;
    char digits[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        out.append(digits);
    }
    return out;
}

std::shared_ptr<HelperService> HelperService::create(std::shared_ptr<ComputerDriver> driver,
                                                     std::shared_ptr<ControlIndicator> indicator,
                                                     ControlLease lease) {
    return std::make_shared<HelperService>(std::move(driver), std::move(indicator),
                                           std::move(lease));
}

HelperService::HelperService(std::shared_ptr<ComputerDriver> driver,
                             std::shared_ptr<ControlIndicator> indicator, ControlLease lease)
    : lease_(std::move(lease)), driver_(std::move(driver)), indicator_(std::move(indicator)) {
    // The lease gates (`requireSession`, `resume`) run the lease's own tick,
    // often with no service tick just before; without this the session
    // would end there silently and the next service tick would find nothing
    // to report. The service is neither copied nor moved, so `this` stays valid.
    lease_.setExpiryHandler([this](const std::string& sessionId) { leaseExpired(sessionId); });
}

asio::awaitable<Response> HelperService::handle(Request request) {
    // Keeps the service alive across the awaits of this request.
    std::shared_ptr<HelperService> self = shared_from_this();
    try {
        JSONValue result = co_await execute(request.method, std::move(request.params));
        co_return Response(request.requestId, std::move(result));
    } catch (const HelperFailure& failure) {
        co_return Response(request.requestId, failure);
    } catch (...) {
        co_return Response(request.requestId, failure::nativeFailure);
    }
}

asio::awaitable<JSONValue> HelperService::execute(std::string method, JSONValue::Object params) {
    assertOnExecutor();
    tick();
    co_return co_await route(method, params);
}

asio::awaitable<JSONValue> HelperService::route(const std::string& method,
                                                const JSONValue::Object& params) {
    if (method == "hello") {
        throw failure::alreadyAuthenticated;
    }
    if (method == "status") {
        co_return status();
    }
    if (method == "permissions.request") {
        co_return requestPermission(params);
    }
    if (method == "session.begin") {
        co_return beginSession(params);
    }
    if (method == "session.heartbeat") {
        co_return heartbeatSession(params);
    }
    if (method == "session.pause") {
        co_return pauseSession(params);
    }
    if (method == "session.resume") {
        ownerResume(params);
        co_return stateResult(lease_.state());
    }
    if (method == "session.end") {
        co_return endSession(params);
    }
    if (method == "indicator.approval") {
        presentApproval(params);
        co_return JSONValue::Object{};
    }
    if (method == "indicator.dismiss") {
        co_return dismissApproval(params);
    }
    if (method == "stop") {
        stop("owner_stop", "stopped");
        co_return stateResult(ControlState::stopped);
    }
    if (method == "rearm") {
        lease_.rearm();
        co_return stateResult(ControlState::idle);
    }
    if (method == "screenshot" || method == "read_ui" || method == "view_frame") {
        co_return co_await observe(method, params);
    }
    if (method == "windows") {
        co_return co_await windows(params);
    }
    if (isInputAction(method)) {
        co_return co_await runAction(method, params);
    }
    throw failure::unknownMethod;
}

JSONValue HelperService::status() {
    Permissions permissions = driver_->permissions();
    JSONValue::Object result{
        {"version", protocolVersion},
        {"accessibility", permissions.accessibility},
        {"screenRecording", permissions.screenRecording},
        {"inputMonitoring", permissions.inputMonitoring},
        {"state", rawValue(lease_.state())},
        {"screenLocked", driver_->screenLocked()},
    };
    // A JSON number cannot carry NaN or infinity; such a reading is as good as none.
    if (std::optional<double> idle = driver_->idleMs(); idle && std::isfinite(*idle)) {
        result.emplace("idleMs", *idle);
    }
    if (const auto& session = lease_.session()) {
        result.emplace("sessionId", session->sessionId);
        result.emplace("ownerRevision", ownerRevision_);
    }
    return result;
}

JSONValue HelperService::requestPermission(const JSONValue::Object& params) {
    // The system prompt takes the owner's attention away from the bot's app,
    // so a live session ends first, whether or not the request is valid.
    if (lease_.session()) {
        stop("permission_setup", "stopped");
    }
    std::string kind = requireString(params, "kind", ControlLease::maxIdentifierBytes);
    driver_->requestPermission(kind);
    return JSONValue::Object{{"requested", true}};
}

JSONValue HelperService::beginSession(const JSONValue::Object& params) {
    checkPermissions();
    lease_.begin(params);
    pendingApproval_.reset();
    ownerRevision_ = 0;
    newGeneration();
    journal_.clear();
    driver_->invalidateReferences();
    const Session& session = *lease_.session();
    if (indicator_) {
        indicator_->show(session);
        indicator_->presentBotColor(session.botColor);
    }
    if (!indicatorVisible()) {
        stop("indicator_unavailable", "stopped");
        throw failure::indicatorUnavailable;
    }
    return stateResult(lease_.state());
}

JSONValue HelperService::heartbeatSession(const JSONValue::Object& params) {
    lease_.heartbeat(params);
    return JSONValue::Object{{"expiresAt", lease_.session()->expiresAt}};
}

JSONValue HelperService::pauseSession(const JSONValue::Object& params) {
    lease_.requireSession(params, false);
    auto reason = params.find("reason");
    const std::string* given = reason == params.end() ? nullptr : reason->second.string();
    humanTakeover(given ? *given : std::string("owner_takeover"));
    std::string sessionId = requireString(params, "sessionId", ControlLease::maxIdentifierBytes);
    return JSONValue::Object{
        {"state", rawValue(lease_.state())},
        {"sessionId", sessionId},
        {"ownerRevision", ownerRevision_},
    };
}

JSONValue HelperService::endSession(const JSONValue::Object& params) {
    lease_.requireSession(params, false);
    pendingApproval_.reset();
    newGeneration();
    lease_.end();
    ownerRevision_ = 0;
    ownerPausedAt_.reset();
    releaseDriver();
    if (indicator_) {
        auto reason = params.find("reason");
        const std::string* given = reason == params.end() ? nullptr : reason->second.string();
        bool completed = given && (*given == "released" || *given == "completed");
        if (completed) {
            indicator_->finish();
        } else {
            indicator_->hide();
        }
    }
    return stateResult(lease_.state());
}

JSONValue HelperService::dismissApproval(const JSONValue::Object& params) {
    std::string id = requireString(params, "approvalId", ControlLease::maxIdentifierBytes);
    if (pendingApproval_ && pendingApproval_->id == id) {
        pendingApproval_.reset();
        restoreIndicatorAfterApproval();
    }
    return JSONValue::Object{};
}

asio::awaitable<JSONValue> HelperService::observe(std::string method, JSONValue::Object params) {
    const bool viewer = method == "view_frame";
    const bool image = method != "read_ui";
    checkPermissions();
    Session session = lease_.requireSession(params, !viewer, method);
    std::string bundleId = requireString(params, "bundleId", ControlLease::maxIdentifierBytes);
    if (bundleId != session.bundleId) {
        throw failure::targetDiffers;
    }
    if (!viewer) {
        // From here on an older frame cannot be acted on.
        driver_->invalidateReferences();
        lease_.invalidateFrame();
    }
    std::optional<Observation> observation;
    try {
        observation = co_await driver_->observe(session, params, image, viewer);
        // The owner may have taken over, or the session ended, meanwhile.
        lease_.requireSession(params, !viewer, method);
        driver_->validate(observation->frame, false);
        if (!viewer) {
            lease_.recordFrame(observation->frame);
        }
    } catch (...) {
        if (!viewer) {
            driver_->invalidateReferences();
            lease_.invalidateFrame();
        }
        throw;
    }
    if (!pendingApproval_ && indicator_) {
        indicator_->update(lease_.state(), observation->frame);
    }
    co_return std::move(observation->result);
}

asio::awaitable<JSONValue> HelperService::windows(JSONValue::Object params) {
    Session session = lease_.requireSession(params, false, "windows");
    std::string bundleId = requireString(params, "bundleId", ControlLease::maxIdentifierBytes);
    if (bundleId != session.bundleId) {
        throw failure::targetDiffers;
    }
    JSONValue value = co_await driver_->windows(session.bundleId);
    lease_.requireSession(params, false, "windows");
    co_return value;
}

void HelperService::assertOnExecutor() const {
    // Release builds compile the check away; the field stays in use.
    static_cast<void>(executor_);
    assert(std::this_thread::get_id() == executor_ && "HelperService used off its executor");
}

bool HelperService::indicatorVisible() const {
    return indicator_ && indicator_->isVisible();
}

std::optional<std::string> HelperService::liveSessionId() const {
    if (const auto& session = lease_.session()) {
        return session->sessionId;
    }
    return std::nullopt;
}

void HelperService::hideIndicator() noexcept {
    if (!indicator_) {
        return;
    }
    try {
        indicator_->hide();
    } catch (...) {
        // The stop goes on: the event and the state reset matter more than
        // an indicator that could not be taken down.
    }
}

void HelperService::leaseExpired(const std::string& sessionId) noexcept {
    // The revision, the pause time, the generation and a pending approval
    // stay as they were: an expiry is not a change of hands.
    releaseDriver();
    hideIndicator();
    try {
        emit("stopped", "lease_expired", sessionId);
    } catch (...) {
        // Building the event can only fail for want of memory; the lease
        // has ended regardless.
    }
}

void HelperService::releaseDriver() noexcept {
    try {
        driver_->releaseInput();
    } catch (...) {
        // Nothing more can be done about held input here; the references
        // must still be forgotten.
    }
    try {
        driver_->invalidateReferences();
    } catch (...) {
    }
}

}  // namespace mirl
