#pragma once

// Whether a bot may observe and act on the Mac right now: the control state,
// the one live session and the last observed frame.
//
// The lease has no lock. It is used only from the helper service's serial
// executor (the main thread), like the periodic tick and the driver's
// progress checks that read it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Geometry.hpp"
#include "Protocol.hpp"

namespace mirl {

enum class ControlState { idle, controlling, human, stopped };

// The raw value that travels on the wire: "idle", "controlling", "human", "stopped".
std::string_view rawValue(ControlState state);
// The state with that raw value, or nothing for any other text.
std::optional<ControlState> controlStateFromRaw(std::string_view raw);

// The twelve colours a bot may wear in the indicator, in their fixed order.
inline constexpr std::array<std::string_view, 12> botColors{
    "rose", "orange", "amber",  "lime",   "emerald", "teal",
    "sky",  "blue",   "indigo", "violet", "fuchsia", "slate",
};
inline constexpr std::string_view defaultBotColor = "violet";

// The owner's grant to one bot for one app and a short time. Only
// `expiresAt` changes after creation, through the lease's heartbeat.
struct Session {
    std::string sessionId;
    std::string botId;
    std::string botName;
    std::string botColor{defaultBotColor};
    std::string runId;
    std::string bundleId;
    std::string grantRevision;
    double expiresAt = 0;
    // Method names the session may use; absent means every method. Never
    // empty when present.
    std::optional<std::set<std::string, std::less<>>> allowedActions;

    bool operator==(const Session&) const = default;
};

// One observation of the approved window: what an action may target.
struct Frame {
    std::string id;
    double capturedAt = 0;
    std::string bundleId;
    std::int32_t pid = 0;
    std::uint32_t windowId = 0;
    Rect bounds;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const Frame&) const = default;

    // Maps a point in the frame's image coordinates to global screen points.
    // Fails with "invalid_coordinates" unless 0 <= x < width and 0 <= y < height.
    Point point(double x, double y) const;
};

class ControlLease {
  public:
    using Clock = std::function<double()>;
    // Called with the expired session's identifier each time `tick` ends a
    // session, whichever gate ran the tick. Must not throw.
    using ExpiryHandler = std::function<void(const std::string& sessionId)>;

    // Wall-clock milliseconds since the Unix epoch.
    static double wallClockMs();
    // Seconds on a clock that never jumps (time since boot).
    static double uptimeSeconds();

    static constexpr double maxLeaseMs = 30'000;
    static constexpr double maxFrameAgeMs = 5'000;
    static constexpr std::size_t maxIdentifierBytes = 512;

    explicit ControlLease(Clock now = wallClockMs, Clock monotonic = uptimeSeconds);

    ControlState state() const { return state_; }
    const std::optional<Session>& session() const { return session_; }
    const std::optional<Frame>& frame() const { return frame_; }
    double expiresMonotonicAt() const { return expiresMonotonicAt_; }
    double now() const { return now_(); }
    double monotonic() const { return monotonic_(); }
    // Every gate runs the tick, and a caller may not be the one that reports
    // the expiry to the host; the handler hears of every expiry exactly once.
    void setExpiryHandler(ExpiryHandler handler) { expired_ = std::move(handler); }

    // Starts a session from the "session.begin" parameters.
    void begin(const JSONValue::Object& params);
    // Renews the live session's expiry; allowed while the owner has control.
    void heartbeat(const JSONValue::Object& params);
    // Expires the session when either clock says its time is up; true when it
    // expired just now.
    bool tick();
    // The gate for every session-scoped request. With `input` the bot must
    // hold control; with an action name the session must allow it.
    Session requireSession(const JSONValue::Object& params, bool input,
                           std::optional<std::string_view> action = std::nullopt);
    // The owner takes over: `human`, frame cleared, session kept.
    void pause();
    // The owner hands back a paused session.
    void resume(const JSONValue::Object& params);
    // Ends the session; a stopped lease stays stopped. Never fails.
    void end();
    // Stops computer use from any state until the owner re-arms.
    void stop();
    // Leaves `stopped` (or stays `idle`) once the owner re-arms.
    void rearm();
    // Stores a new observation of the session's app.
    void recordFrame(Frame frame);
    // The gate for every action that targets the last observed frame.
    Frame requireFrame(const JSONValue::Object& params);
    void invalidateFrame();

    // Reads and validates "botColor": "violet" when absent or not a string.
    static std::string botColor(const JSONValue::Object& params);

  private:
    // Validates a requested expiry against a fresh reading of the wall clock.
    double checkedExpiry(const JSONValue::Object& params) const;
    void setExpiry(double expiresAt);
    void clearSession();

    ControlState state_ = ControlState::idle;
    std::optional<Session> session_;
    std::optional<Frame> frame_;
    Clock now_;
    double expiresMonotonicAt_ = 0;
    Clock monotonic_;
    ExpiryHandler expired_;
};

}  // namespace mirl
