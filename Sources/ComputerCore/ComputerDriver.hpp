#pragma once

// The control core's only way to reach the Mac's screen, accessibility tree,
// input system and permissions.
//
// Threading: the helper service calls every operation on its serial executor
// (the main thread), and asynchronous operations must resume there. While one
// is suspended the owner may take over, the lease may expire or the session
// may end, so callers re-check the session after every await, and `perform`
// polls `isCurrent` between its steps.
//
// Failures: any operation that throws may throw a HelperFailure, which the
// service passes on unchanged, or any other exception, which it reports as
// "native_failure".

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "ControlLease.hpp"
#include "Protocol.hpp"

namespace mirl {

// The three macOS permissions; the helper is usable only when all are granted.
struct Permissions {
    bool accessibility = false;
    bool screenRecording = false;
    bool inputMonitoring = false;

    bool allGranted() const { return accessibility && screenRecording && inputMonitoring; }
    bool operator==(const Permissions&) const = default;
};

// One observation: what was observed, and the answer for the bot, passed on unchanged.
struct Observation {
    Frame frame;
    JSONValue result;
};

class ComputerDriver {
  public:
    virtual ~ComputerDriver() = default;

    // The current permissions, read fresh on every call.
    virtual Permissions permissions() = 0;
    // True while the screen is locked.
    virtual bool screenLocked() { return false; }
    // Milliseconds since the owner's last physical input; absent when unknown.
    virtual std::optional<double> idleMs() { return std::nullopt; }
    // Shows the system prompt for one permission: "accessibility",
    // "screenRecording" or "inputMonitoring". Any other kind fails with
    // "invalid_params" / "Unknown macOS permission".
    virtual void requestPermission(const std::string& kind) = 0;

    // The asynchronous operations take their arguments by value: a coroutine
    // may outlive the caller's expression that created it.

    // Captures the session's app window. Without `image` only the
    // accessibility tree is read; with `viewer` the result is for display to
    // the host, not for acting on.
    virtual asio::awaitable<Observation> observe(Session session, JSONValue::Object params,
                                                 bool image, bool viewer) = 0;
    // Describes the windows of the app; the value goes back to the caller unchanged.
    virtual asio::awaitable<JSONValue> windows(std::string bundleId) = 0;
    // Fails when the frame no longer matches the live window, and, with
    // `requireFrontmost`, when its app is not frontmost.
    virtual void validate(const Frame& frame, bool requireFrontmost) = 0;
    // Carries out one input action and returns its result. Calls `isCurrent`
    // between steps and stops without further input once it answers false.
    // `frame` is absent only for "open_app".
    virtual asio::awaitable<JSONValue> perform(std::string method, Session session,
                                               std::optional<Frame> frame, JSONValue::Object params,
                                               std::function<bool()> isCurrent) = 0;
    // Releases every key and button that synthetic input still holds down.
    virtual void releaseInput() = 0;
    // The owner has just handed control back: pointer motion stops claiming
    // control for the grace period.
    virtual void ownerHandedBack() {}
    // Forgets every element reference handed out by earlier observations.
    virtual void invalidateReferences() = 0;
    // A display name for the app, used in the activity text.
    virtual std::string appName(const std::string& bundleId) { return bundleId; }
};

}  // namespace mirl
