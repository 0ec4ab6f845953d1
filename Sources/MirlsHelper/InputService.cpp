#include "InputService.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <string_view>
#include <vector>

#include "ActionValidator.hpp"
#include "BuildConstants.hpp"
#include "Failures.hpp"
#include "InputPlanning.hpp"
#include "KeyTables.hpp"
#include "OwnerInputPolicy.hpp"
#include "Unicode.hpp"

namespace mirl {

namespace {

namespace EventType = platform::EventType;

constexpr platform::HotKeyID stopHotKeyID{build::hotKeySignature, 1};

std::string_view trimmed(std::string_view piece) {
    const std::string_view space = " \t";
    std::size_t first = piece.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    std::size_t last = piece.find_last_not_of(space);
    return piece.substr(first, last - first + 1);
}

// Every piece between plus signs, empty ones included.
std::vector<std::string> keyPieces(const std::string& text) {
    std::string lower = unicode::lowercased(text);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = lower.find('+', start);
        std::string_view piece = std::string_view(lower).substr(
            start, plus == std::string::npos ? std::string::npos : plus - start);
        pieces.emplace_back(trimmed(piece));
        if (plus == std::string::npos) {
            return pieces;
        }
        start = plus + 1;
    }
}

std::int32_t wheelValue(double delta) {
    return static_cast<std::int32_t>(std::trunc(delta));
}

}  // namespace

std::uint64_t InputService::monitoredMask() {
    const std::uint32_t types[] = {
        EventType::keyDown,          EventType::flagsChanged,      EventType::leftMouseDown,
        EventType::rightMouseDown,   EventType::otherMouseDown,    EventType::mouseMoved,
        EventType::leftMouseDragged, EventType::rightMouseDragged, EventType::scrollWheel};
    std::uint64_t mask = 0;
    for (std::uint32_t type : types) {
        mask |= platform::eventMaskBit(type);
    }
    return mask;
}

InputService::InputService(platform::Events& events, platform::HotKeys& hotKeys,
                           platform::Accessibility& accessibility, const platform::Clock& clock)
    : events_(events),
      hotKeys_(hotKeys),
      accessibility_(accessibility),
      clock_(clock),
      lastPhysicalInputMs_(clock.uptimeMs()) {
    // Failures leave the registration empty, which the driver reports as
    // missing input monitoring.
    eventHandler_ = hotKeys_.installApplicationEventHandler(
        platform::eventClassKeyboard, platform::eventHotKeyPressed,
        [this](const platform::HotKeyEvent& event) { return handleHotKey(event); });
    hotKey_ = hotKeys_.registerHotKey(KeyTables::periodKeyCode, stopHotKeyModifiers, stopHotKeyID);
}

InputService::~InputService() {
    hotKey_.reset();
    eventHandler_.reset();
    if (tap_) {
        tap_->removeFromRunLoop();
        tap_->invalidate();
        tap_.reset();
    }
}

platform::OSStatus InputService::handleHotKey(const platform::HotKeyEvent& event) {
    if (!event.hotKeyID || *event.hotKeyID != stopHotKeyID) {
        return platform::eventNotHandledErr;
    }
    if (onStop) {
        onStop();
    }
    return platform::noErr;
}

void InputService::ensureMonitoring() {
    if (tap_ || !accessibility_.isProcessTrusted(false) || !events_.preflightListenEventAccess()) {
        return;
    }
    std::unique_ptr<platform::EventTap> tap = events_.createListenOnlyTap(
        platform::EventTapLocation::session, monitoredMask(),
        [this](const platform::Event& event) { handleTapEvent(event); });
    if (!tap) {
        return;  // the next permission query tries again
    }
    tap_ = std::move(tap);
    tap_->addToRunLoop();
    tap_->setEnabled(true);
}

bool InputService::monitoring() const {
    return hotKey_ && eventHandler_ && tap_ && tap_->isEnabled();
}

void InputService::handleTapEvent(const platform::Event& event) {
    if (event.type == EventType::tapDisabledByTimeout ||
        event.type == EventType::tapDisabledByUserInput) {
        // The tap stays off: from now on the driver reports input monitoring
        // as missing, and the owner must start over.
        if (tap_) {
            tap_->setEnabled(false);
        }
        if (onMonitorLost) {
            onMonitorLost();
        }
        return;
    }
    const std::int64_t pid = event.integerField(platform::EventField::sourceUnixProcessID);
    const std::int64_t tag = event.integerField(platform::EventField::sourceUserData);
    const double now = clock_.uptimeMs();
    if (!OwnerInputPolicy::isPhysical(pid, tag)) {
        return;
    }
    lastPhysicalInputMs_ = now;
    if (event.type == EventType::mouseMoved && now < suppressMotionUntilMs) {
        return;
    }
    const std::uint64_t stopFlags = platform::EventFlags::control |
                                    platform::EventFlags::alternate | platform::EventFlags::command;
    if (event.type == EventType::keyDown && event.keyCode == KeyTables::periodKeyCode &&
        (event.flags & stopFlags) == stopFlags) {
        if (onStop) {
            onStop();
        }
        return;
    }
    if (onHuman) {
        onHuman();
    }
}

const platform::EventSource* InputService::eventSource() {
    if (!eventSourceTried_) {
        eventSourceTried_ = true;
        eventSource_ = events_.createEventSource(platform::EventSourceState::privateState);
    }
    return eventSource_.get();
}

void InputService::post(platform::Event event) {
    event.setIntegerField(platform::EventField::sourceUserData, OwnerInputPolicy::eventTag);
    events_.post(platform::EventTapLocation::hid, event);
}

void InputService::postMouse(std::uint32_t type, Point point, platform::MouseButton button) {
    std::optional<platform::Event> event =
        events_.createMouseEvent(eventSource(), type, point, button);
    if (!event) {
        throw failure::inputEvent;
    }
    post(std::move(*event));
}

void InputService::postKey(std::uint16_t code, bool down, std::uint64_t flags) {
    std::optional<platform::Event> event = events_.createKeyboardEvent(eventSource(), code, down);
    if (!event) {
        throw failure::inputEvent;
    }
    event->flags = flags;
    post(std::move(*event));
}

void InputService::click(Point point, const std::string& button) {
    try {
        if (button != "left" && button != "right") {
            throw failure::invalidButton;
        }
        const bool left = button == "left";
        const auto mouseButton = left ? platform::MouseButton::left : platform::MouseButton::right;
        heldMouse_ = HeldMouse{mouseButton, point};
        postMouse(left ? EventType::leftMouseDown : EventType::rightMouseDown, point, mouseButton);
        postMouse(left ? EventType::leftMouseUp : EventType::rightMouseUp, point, mouseButton);
        heldMouse_.reset();
    } catch (...) {
        releaseInput();
        throw;
    }
    releaseInput();
}

void InputService::key(const std::string& text) {
    ActionValidator::validateKey(text);
    try {
        std::vector<std::string> pieces = keyPieces(text);
        if (pieces.back().empty()) {
            throw failure::invalidKeyShape;
        }
        std::uint64_t flags = 0;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            std::optional<KeyTables::Modifier> modifier = KeyTables::modifier(pieces[i]);
            if (!modifier) {
                throw failure::unknownModifier;
            }
            heldKeys_.insert(modifier->keyCode);
            flags |= modifier->flag;
            postKey(modifier->keyCode, true, flags);
        }
        std::optional<std::uint16_t> code = KeyTables::keyCode(pieces.back());
        if (!code) {
            throw failure::unsupportedKey;
        }
        heldKeys_.insert(*code);
        postKey(*code, true, flags);
        postKey(*code, false, flags);
        heldKeys_.erase(*code);
    } catch (...) {
        releaseInput();
        throw;
    }
    releaseInput();
}

void InputService::scroll(double deltaX, double deltaY, Point point) {
    InputPlanning::validateScroll(deltaX, deltaY);
    std::optional<platform::Event> event = events_.createScrollWheelEvent(
        eventSource(), platform::ScrollUnit::pixel, wheelValue(deltaY), wheelValue(deltaX));
    if (!event) {
        throw failure::inputScrollEvent;
    }
    event->location = point;
    post(std::move(*event));
}

asio::awaitable<void> InputService::drag(Point from, Point to, std::function<bool()> isCurrent) {
    try {
        // Held before the first check, so that a refused drag still lets go.
        heldMouse_ = HeldMouse{platform::MouseButton::left, from};
        if (!isCurrent()) {
            throw failure::humanBeforeDrag;
        }
        postMouse(EventType::leftMouseDown, from, platform::MouseButton::left);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (Point point : InputPlanning::dragPoints(from, to, dragSteps)) {
            timer.expires_after(std::chrono::milliseconds(dragStepWaitMs));
            co_await timer.async_wait(asio::use_awaitable);
            if (!isCurrent()) {
                throw failure::humanDuringDrag;
            }
            heldMouse_ = HeldMouse{platform::MouseButton::left, point};
            postMouse(EventType::leftMouseDragged, point, platform::MouseButton::left);
        }
        postMouse(EventType::leftMouseUp, to, platform::MouseButton::left);
        heldMouse_.reset();
    } catch (...) {
        releaseInput();
        throw;
    }
    releaseInput();
}

void InputService::releaseInput() noexcept {
    try {
        for (std::uint16_t code : heldKeys_) {
            if (auto event = events_.createKeyboardEvent(eventSource(), code, false)) {
                post(std::move(*event));
            }
        }
        heldKeys_.clear();
        if (heldMouse_) {
            const bool right = heldMouse_->button == platform::MouseButton::right;
            if (auto event = events_.createMouseEvent(
                    eventSource(), right ? EventType::rightMouseUp : EventType::leftMouseUp,
                    heldMouse_->point, heldMouse_->button)) {
                post(std::move(*event));
            }
        }
        heldMouse_.reset();
    } catch (...) {
        // Releasing must never fail the stop or takeover that asked for it.
        heldKeys_.clear();
        heldMouse_.reset();
    }
}

}  // namespace mirl
