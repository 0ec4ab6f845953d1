#pragma once

// The heart of the helper: answers every authenticated request, enforces the
// lease, hands control between the bot and the owner, shows the owner's
// approval prompts and runs every input action through one pipeline.
//
// Threading: every operation runs on the main run loop, the service's serial
// executor. Requests, the periodic tick, the owner's buttons and the input
// monitor's callbacks all arrive there, so the service has no locks. An
// awaited driver operation is the only point where another of them can run
// in between, which is why every check is repeated after each await.
//
// Ownership: the service owns the lease, the journal and the pending
// approval, and shares the driver and the indicator with the start-up code.
// It must be owned by a shared_ptr (see create): callbacks that point back at
// it (approval answers, progress checks) hold it weakly.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ActionJournal.hpp"
#include "ComputerDriver.hpp"
#include "ControlIndicator.hpp"
#include "ControlLease.hpp"
#include "Protocol.hpp"

namespace mirl {

// A random 128-bit identifier that changes whenever control changes hands or
// a session starts or ends. An action in flight compares it with the value it
// started under and stops once they differ.
struct ControlGeneration {
    std::array<std::uint8_t, 16> bytes{};

    static ControlGeneration random();
    // The UUID spelling, for diagnostics.
    std::string text() const;
    bool operator==(const ControlGeneration&) const = default;
};

// The one approval prompt on screen.
struct PendingApproval {
    std::string id;
    // The live session when the prompt was shown, or a provisional session
    // built from the request (never stored in the lease).
    Session session;
    bool activeSession = false;
    double expiresAt = 0;
    std::string summary;
    // The same limit on the monotonic clock (seconds), so that setting the
    // wall clock back does not keep a prompt answerable.
    double expiresMonotonicAt = 0;
};

class HelperService : public std::enable_shared_from_this<HelperService> {
  public:
    using EventSink = std::function<void(const JSONValue&)>;

    static constexpr std::int64_t journalLimit = 512;
    // The largest integer a JSON number carries exactly (2^53 - 1).
    static constexpr std::int64_t maxOwnerRevision = 9'007'199'254'740'991;
    static constexpr double heartbeatIntervalMs = 1'000;
    static constexpr double maxApprovalMs = 300'000;
    static constexpr std::size_t maxApprovalIdBytes = 128;
    static constexpr std::size_t maxActionIdBytes = 128;
    static constexpr std::size_t maxActivityBytes = 512;

    static std::shared_ptr<HelperService> create(std::shared_ptr<ComputerDriver> driver,
                                                 std::shared_ptr<ControlIndicator> indicator,
                                                 ControlLease lease);

    HelperService(std::shared_ptr<ComputerDriver> driver,
                  std::shared_ptr<ControlIndicator> indicator, ControlLease lease);
    HelperService(const HelperService&) = delete;
    HelperService& operator=(const HelperService&) = delete;

    ControlLease& lease() { return lease_; }
    const ControlLease& lease() const { return lease_; }
    ComputerDriver& driver() { return *driver_; }
    const std::shared_ptr<ControlIndicator>& indicator() const { return indicator_; }
    void setIndicator(std::shared_ptr<ControlIndicator> indicator) {
        indicator_ = std::move(indicator);
    }
    const EventSink& event() const { return event_; }
    void setEvent(EventSink sink) { event_ = std::move(sink); }

    const ActionJournal& journal() const { return journal_; }
    double lastHeartbeat() const { return lastHeartbeat_; }
    const ControlGeneration& controlGeneration() const { return controlGeneration_; }
    std::optional<double> ownerPausedAt() const { return ownerPausedAt_; }
    std::int64_t ownerRevision() const { return ownerRevision_; }
    const std::optional<PendingApproval>& pendingApproval() const { return pendingApproval_; }

    // Answers one request; never throws. Failures other than HelperFailure
    // are reported as "native_failure".
    asio::awaitable<Response> handle(Request request);
    // Runs the tick, then routes the method. Throws the request's failure.
    asio::awaitable<JSONValue> execute(std::string method, JSONValue::Object params);

    // Owner control.

    // The owner takes control (or acts again while holding it). Never fails.
    void humanTakeover(const std::string& reason);
    // The owner gives control back to the bot.
    void ownerHandBack(std::optional<std::string> resumeToken,
                       std::optional<double> expectedOwnerRevision);
    // "session.resume": checks the revision the host names, then hands back.
    void ownerResume(const JSONValue::Object& params);
    // Stops computer use until the owner re-arms. Never fails.
    void stop(const std::string& reason, const std::string& eventName);
    // Periodic enforcement of the lease, approvals, permissions and the
    // indicator, and the heartbeat event. Never fails.
    void tick();
    // Builds one event and hands it to the sink.
    void emit(const std::string& event, std::optional<std::string> reason = std::nullopt,
              std::optional<std::string> sessionId = std::nullopt);
    // Fails with "permission_required" (stopping a live session first)
    // unless every permission is granted.
    void checkPermissions();

    // Owner approvals.

    // "indicator.approval": validates, stores and shows the prompt.
    void presentApproval(const JSONValue::Object& params);
    void renderApproval(const PendingApproval& pending);
    // The owner's answer, from the indicator's buttons.
    void ownerResolveApproval(const std::string& id, bool allow);
    void restoreIndicatorAfterApproval();

  private:
    // Scenario tests reach states no real sequence gets to in reasonable
    // time, such as the revision limit, through this one door.
    friend struct HelperServiceTestAccess;

    asio::awaitable<JSONValue> route(const std::string& method, const JSONValue::Object& params);

    JSONValue status();
    JSONValue requestPermission(const JSONValue::Object& params);
    JSONValue beginSession(const JSONValue::Object& params);
    JSONValue heartbeatSession(const JSONValue::Object& params);
    JSONValue pauseSession(const JSONValue::Object& params);
    JSONValue endSession(const JSONValue::Object& params);
    JSONValue dismissApproval(const JSONValue::Object& params);
    asio::awaitable<JSONValue> observe(std::string method, JSONValue::Object params);
    asio::awaitable<JSONValue> windows(JSONValue::Object params);
    asio::awaitable<JSONValue> runAction(std::string method, JSONValue::Object params);

    // The progress check an action's driver polls between its steps.
    std::function<bool()> progressCheck(ControlGeneration snapshot, std::string sessionId);
    bool holdsControl(const std::string& sessionId) const;

    bool indicatorVisible() const;
    // Whether either clock says the prompt's time is up.
    bool hasExpired(const PendingApproval& approval) const;
    // Debug builds check that every entry point runs on the executor the
    // service was created on: the service has no locks.
    void assertOnExecutor() const;
    void newGeneration() { controlGeneration_ = ControlGeneration::random(); }
    // Releases held input and forgets element references; a failure of the
    // driver here cannot be allowed to stop the stop.
    void releaseDriver() noexcept;
    // Takes the indicator off the screen; like the driver's clean-up, a
    // failing indicator must not keep a stop from being reported.
    void hideIndicator() noexcept;
    // The clean-up and the event of an expired lease, run by whichever gate
    // found the expiry first.
    void leaseExpired(const std::string& sessionId) noexcept;
    std::optional<std::string> liveSessionId() const;

    ControlLease lease_;
    std::shared_ptr<ComputerDriver> driver_;
    std::shared_ptr<ControlIndicator> indicator_;
    EventSink event_;
    ActionJournal journal_{journalLimit};
    double lastHeartbeat_ = 0;
    ControlGeneration controlGeneration_ = ControlGeneration::random();
    std::optional<double> ownerPausedAt_;
    std::int64_t ownerRevision_ = 0;
    std::optional<PendingApproval> pendingApproval_;
    std::thread::id executor_ = std::this_thread::get_id();
};

}  // namespace mirl
