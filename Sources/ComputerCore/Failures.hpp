/*
 * Declares every failure the helper raises as a named `HelperFailure` constant, each built from a
 * wire code and a message, plus one function for parameter errors. Many names share one code and
 * differ only in message, so code alone cannot tell them apart, and editing a code string changes
 * it for every name that carries it. Entries are ordered by code rather than by name, so a new one
 * belongs beside others with the same code. The macro is undefined after the list, so it does not
 * leak into files that include this header.
 */
#pragma once

// Every failure code and message the helper raises, in one place. Code throws
// these values (`throw failure::staleFrame;`) and never spells a literal.

#include <string>
#include <string_view>

#include "Protocol.hpp"

namespace mirl::failure {

// Expands to an `inline const` variable, so every source that includes this header refers to one
// object per name; the first argument is the code, the second the message.
#define MIRL_FAILURE(name, code, message) inline const HelperFailure name{code, message}

MIRL_FAILURE(actionConflict, "action_conflict", "Action ID already belongs to a different request");
// Thrown by `ControlLease::requireSession` when the session has an allowed-action set that lacks
// the requested method.
MIRL_FAILURE(actionDenied, "action_denied", "Action is outside the session capability");
MIRL_FAILURE(actionUnknown, "action_unknown",
             "Previous action outcome is unknown; observe again and use a new action ID");
// Shares "action_unknown" with `actionUnknown`; only the message tells an interrupted input from
// an unknown outcome.
MIRL_FAILURE(inputInterrupted, "action_unknown", "Input was interrupted; observe before proceeding");
// Thrown by `HelperService::route` for "hello".
MIRL_FAILURE(alreadyAuthenticated, "already_authenticated", "Connection is already authenticated");
MIRL_FAILURE(appFocus, "app_focus", "The approved app could not be focused");
MIRL_FAILURE(appMissing, "app_missing", "The approved app is not installed");
MIRL_FAILURE(approvalBusy, "approval_busy", "Another owner approval is already displayed");
MIRL_FAILURE(approvalExpired, "approval_expired", "The approval has expired");
MIRL_FAILURE(approvalPending, "approval_pending",
             "The owner must resolve the displayed approval first");
// The three failures with code "auth" differ only in message.
MIRL_FAILURE(authFailed, "auth", "Helper authentication failed");
MIRL_FAILURE(authInvalidPayload, "auth", "Invalid payload");
MIRL_FAILURE(authInvalidPacket, "auth", "Invalid packet");
MIRL_FAILURE(axClickFailed, "ax_action", "Accessibility click failed; observe again");
MIRL_FAILURE(axFocusFailed, "ax_action", "The field cannot receive focus; observe again");
MIRL_FAILURE(axWindowLimit, "ax_limit", "Window tree exceeds the safe observation limit");
MIRL_FAILURE(axTreeLimit, "ax_limit", "Accessibility tree exceeds the safe observation limit");
MIRL_FAILURE(axTimeout, "ax_timeout", "Accessibility tree timed out");
MIRL_FAILURE(axNoTree, "ax_unavailable", "The approved app does not expose its accessibility tree");
MIRL_FAILURE(axIncomplete, "ax_unavailable", "The accessibility tree became incomplete");
MIRL_FAILURE(axSecureNotFound, "ax_unavailable", "Could not locate a secure element for redaction");
MIRL_FAILURE(axRoleUnverified, "ax_unavailable", "Could not verify the element's security role");
MIRL_FAILURE(axSubroleUnverified, "ax_unavailable",
             "Could not verify the element's security subrole");
MIRL_FAILURE(bootstrapMissing, "bootstrap", "Missing inherited bootstrap capability");
MIRL_FAILURE(bootstrapInvalid, "bootstrap", "Invalid inherited capability");
// Thrown by `ControlLease::begin` while a session is live; `busyRearm` below comes from `rearm` in
// the same situation, under the same code.
MIRL_FAILURE(busyActiveSession, "busy", "The Mac already has an active session");
MIRL_FAILURE(busyRearm, "busy", "End the session before re-arming");
MIRL_FAILURE(captureBounds, "capture_failed", "Invalid capture bounds");
MIRL_FAILURE(captureAspect, "capture_failed", "Window aspect ratio is too large");
MIRL_FAILURE(captureOffDisplay, "capture_failed",
             "The approved window is outside the active displays");
MIRL_FAILURE(captureAssemble, "capture_failed", "Could not assemble the approved window capture");
MIRL_FAILURE(captureTooLarge, "capture_failed", "Screenshot exceeds the safe frame size");
MIRL_FAILURE(captureAllocate, "capture_failed", "Could not allocate a screenshot");
MIRL_FAILURE(captureNoResult, "capture_failed", "Screen capture returned neither a picture nor an error");
MIRL_FAILURE(disconnected, "disconnected", "Helper connection closed");
MIRL_FAILURE(displayUnavailable, "display_unavailable", "Could not reach the X display");
MIRL_FAILURE(frameTooLarge, "frame_size", "Frame exceeds protocol limit");
MIRL_FAILURE(frameHeader, "frame_size", "Invalid frame header");
MIRL_FAILURE(frameLength, "frame_size", "Invalid frame length");
// Thrown by `requireSession` when an input request arrives while the lease is in `human`; the
// other "human_control" entries carry other messages.
MIRL_FAILURE(humanControl, "human_control", "The owner has control; explicit hand-back required");
MIRL_FAILURE(humanHasControl, "human_control", "The owner has control");
MIRL_FAILURE(humanDuringTyping, "human_control", "Computer control ended during typing");
MIRL_FAILURE(humanBeforeDrag, "human_control", "Computer control ended before drag");
MIRL_FAILURE(humanDuringDrag, "human_control", "Computer control ended during drag");
// `HelperService::beginSession` stops the lease before throwing this when the indicator is not
// visible.
MIRL_FAILURE(indicatorUnavailable, "indicator_unavailable", "Visible control indicator is required");
MIRL_FAILURE(approvalIndicatorUnavailable, "indicator_unavailable",
             "Owner approval indicator is unavailable");
MIRL_FAILURE(inputEvent, "input_failed", "Could not create a native input event");
MIRL_FAILURE(inputScrollEvent, "input_failed", "Could not create a scroll event");
MIRL_FAILURE(inputKeyboardEvent, "input_failed", "Could not create keyboard event");
MIRL_FAILURE(ownerActivityChanged, "interrupted", "Owner activity changed");
MIRL_FAILURE(ownerActivityHandBack, "interrupted",
             "Owner activity changed; request a fresh hand-back");
// Thrown by `Frame::point` for non-finite coordinates, points outside 0 <= x < width and 0 <= y <
// height, or a frame under one pixel.
MIRL_FAILURE(invalidCoordinates, "invalid_coordinates", "Point is outside the observed window");
// Thrown while reading "allowedActions" for a non-array, an empty array or a non-string element.
MIRL_FAILURE(invalidCapability, "invalid_params", "Invalid action capability");
// Thrown by `ControlLease::botColor` for any name outside `botColors`, including one that differs
// only in case.
MIRL_FAILURE(unknownBotColor, "invalid_params", "Unknown bot color");
MIRL_FAILURE(invalidActivity, "invalid_params", "Invalid activity description");
MIRL_FAILURE(invalidText, "invalid_params", "Text is too long or contains a NUL");
MIRL_FAILURE(invalidScroll, "invalid_params", "Scroll distance is outside the limit");
MIRL_FAILURE(invalidButton, "invalid_params", "Only left and right buttons are supported");
MIRL_FAILURE(invalidKeyShape, "invalid_params", "Expected a key or modifier+key");
MIRL_FAILURE(unsupportedKey, "invalid_params", "Unsupported key name");
MIRL_FAILURE(unknownModifier, "invalid_params", "Unknown key modifier");
MIRL_FAILURE(invalidWindowId, "invalid_params", "Invalid window ID");
MIRL_FAILURE(invalidMaxWidth, "invalid_params", "maxWidth must be an integer from 320 to 1568");
MIRL_FAILURE(unknownPermission, "invalid_params", "Unknown macOS permission");
MIRL_FAILURE(nothingToGrant, "invalid_params",
             "Nothing to grant on this desktop; the permission is available when the desktop "
             "offers what it needs");
MIRL_FAILURE(invalidRequest, "invalid_request", "Expected a versioned JSON request");
MIRL_FAILURE(invalidRequestIdentity, "invalid_request", "Invalid request identity");
// Thrown by `ControlLease::resume` when a matching session exists but the state is not `human`.
MIRL_FAILURE(invalidState, "invalid_state", "Only an owner-paused session can be handed back");
MIRL_FAILURE(journalFull, "journal_full", "End this session before starting more actions");
// The thirty seconds in the message match `ControlLease::maxLeaseMs` of 30'000 ms; `checkedExpiry`
// also throws this for an expiry at or before the current time, or NaN.
MIRL_FAILURE(leaseExpiry, "lease_expiry", "Leases must expire within 30 seconds");
// `HelperService::handle` answers any exception that is not a `HelperFailure` with this one.
MIRL_FAILURE(nativeFailure, "native_failure", "The native operation failed; observe again");
MIRL_FAILURE(ownerUnlock, "owner_handoff", "Unlock the Mac and return to its active desktop");
MIRL_FAILURE(ownerSecureField, "owner_handoff", "Secure fields require the owner");
MIRL_FAILURE(ownerPasswordField, "owner_handoff", "Password and secure fields require the owner");
MIRL_FAILURE(ownerFocusUnverified, "owner_handoff", "Could not verify the focused input field");
MIRL_FAILURE(permissionRequired, "permission_required",
             "Mirl Helper needs Accessibility, Screen Recording and a working human-input monitor");
MIRL_FAILURE(protectedApp, "protected_app", "This app requires the owner");
MIRL_FAILURE(protectedKey, "protected_key", "This system shortcut requires the owner");
MIRL_FAILURE(protectedText, "protected_text",
             "Shell execution payload requires a separate owner-approved tool");
MIRL_FAILURE(protectedWindow, "protected_window", "The control indicator cannot be a capture target");
MIRL_FAILURE(protocolVersionMismatch, "protocol_version", "Update Mirl and its helper together");
// Thrown by `requireSession` when no session is live or the given `sessionId` differs from it.
MIRL_FAILURE(sessionInvalid, "session_invalid", "No matching live session");
MIRL_FAILURE(noSessionToHandBack, "session_invalid", "No session to hand back");
MIRL_FAILURE(socketExists, "socket_exists", "Choose a new private runtime socket");
MIRL_FAILURE(socketCreate, "socket_failed", "Could not create helper socket");
MIRL_FAILURE(socketBind, "socket_failed", "Could not bind helper socket");
MIRL_FAILURE(socketSecure, "socket_failed", "Could not secure helper socket");
MIRL_FAILURE(socketPath, "socket_path", "Use a short per-user runtime socket path");
MIRL_FAILURE(socketParent, "socket_path", "Socket parent must be an owned mode-0700 directory");
// Thrown by `requireFrame` when no frame is stored, the `frameId` does not match, or the frame is
// older than `maxFrameAgeMs` or dated after now.
MIRL_FAILURE(staleFrame, "stale_frame", "Observe the current app window again");
MIRL_FAILURE(observeFirst, "stale_frame", "Observe the target window first");
MIRL_FAILURE(windowMoved, "stale_frame", "Window moved or resized; observe it again");
MIRL_FAILURE(staleRef, "stale_ref", "Element is no longer in the current observation");
MIRL_FAILURE(staleRefReadAgain, "stale_ref", "Read the current UI again");
// `begin` throws this on a stopped lease and `requireSession` throws `stoppedByOwner`; both carry
// code "stopped".
MIRL_FAILURE(stoppedRearm, "stopped", "Owner must re-arm computer use");
MIRL_FAILURE(stoppedByOwner, "stopped", "Computer use was stopped; owner re-arm required");
MIRL_FAILURE(elementAppChanged, "target_changed", "Element app changed");
MIRL_FAILURE(elementOutsideObserved, "target_changed", "Element moved outside the observed window");
MIRL_FAILURE(elementOutsideApproved, "target_changed", "Element moved outside the approved window");
MIRL_FAILURE(focusChangedOpening, "target_changed", "App focus changed while opening");
MIRL_FAILURE(observedAppChanged, "target_changed", "The observed app exited or changed");
MIRL_FAILURE(frontmostChanged, "target_changed", "The owner changed the frontmost app");
MIRL_FAILURE(otherWindowInFront, "target_changed", "A different window is now in front; observe again");
MIRL_FAILURE(windowNotVisible, "target_changed", "The approved window is no longer visible");
MIRL_FAILURE(captureNoApp, "target_changed", "Capture target no longer has an app");
MIRL_FAILURE(captureWindowChanged, "target_changed", "The approved capture window changed");
// Thrown by `requireSession` for a string `bundleId` that differs from the session's.
MIRL_FAILURE(appOutsideGrant, "target_denied", "App is outside the session grant");
// Thrown by `recordFrame` when no session is live or the frame's bundle differs from the
// session's.
MIRL_FAILURE(frameTargetDiffers, "target_denied", "Frame target differs from the session");
// Thrown by `HelperService::observe` and `windows` when the requested `bundleId` differs from the
// session's.
MIRL_FAILURE(targetDiffers, "target_denied", "Target differs from the session grant");
// Thrown by `HelperService::route` for any method none of its branches match.
MIRL_FAILURE(unknownMethod, "unknown_method", "Unsupported helper operation");
MIRL_FAILURE(unknownInput, "unknown_method", "Unsupported input operation");
MIRL_FAILURE(usage, "usage", "Usage: MirlsHelper --socket <private-runtime-path>");
MIRL_FAILURE(windowAmbiguous, "window_ambiguous",
             "Could not uniquely match the approved window to its accessibility tree");
MIRL_FAILURE(windowMissing, "window_missing", "The approved window is no longer available");
MIRL_FAILURE(windowRequired, "window_required", "Choose an explicit window ID from computer_windows");

#undef MIRL_FAILURE

// "Missing or invalid " followed by the parameter's key.
inline HelperFailure invalidParam(std::string_view key) {
    // Unlike the constants, this builds a new failure on each call, with the key copied verbatim
    // into the message: `invalidParam("sessionId")` reads "Missing or invalid sessionId". It
    // shares "invalid_params" with the fixed constants above.
    return HelperFailure("invalid_params", "Missing or invalid " + std::string(key));
}

// Written to standard error when start-up fails with an error that is not a HelperFailure.
inline constexpr std::string_view startupFailedWord = "startup_failed";

}  // namespace mirl::failure
