// The virtual desktop's accessibility API: elements address the live model,
// so a value typed or toggled through input reads back at once, and the
// scene's faults and read delays apply to every call.

#include <algorithm>

#include "VirtualDesktop.hpp"
#include "VirtualModel.hpp"

namespace mirl::platform::virtualdesktop {

namespace {

// How long calls wait for an app by default, as on the Mac.
constexpr double defaultMessagingTimeout = 6.0;

enum class Kind { application, window, element };

// Handles hold identifiers only, never pointers into the model, so resolve looks them up again on
// every call; a handle kept past the end of its window or app stops resolving instead of dangling.
class VirtualElementRef final : public AXElementRef {
  public:
    VirtualElementRef(const void* desktop, Kind kind, pid_t pid, std::uint32_t window, int index)
        : desktop(desktop), kind(kind), pid(pid), window(window), index(index) {}

    // Equal only when all five fields match; a reference of any other AXElementRef type never
    // equals a virtual one.
    bool equals(const AXElementRef& other) const override {
        const auto* ref = dynamic_cast<const VirtualElementRef*>(&other);
        return ref && ref->desktop == desktop && ref->kind == kind && ref->pid == pid &&
               ref->window == window && ref->index == index;
    }

    // Compared against the desktop in resolve, so a handle from one desktop is invalid on another.
    const void* desktop;
    Kind kind;
    pid_t pid;
    std::uint32_t window;
    int index;
};

// Only these text-entry roles take focus; setAttributeValue answers attributeUnsupported for
// ax::focused on any other role.
bool isFocusable(const Element& element) {
    const std::string& role = element.scene.role;
    return role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox" ||
           role == "AXSecureTextField" || role == "AXSearchField";
}

// Both the role and the scene's pressable flag must allow it; an AXButton with "pressable": false
// answers actionUnsupported in performAction.
bool isPressable(const Element& element) {
    const std::string& role = element.scene.role;
    bool pressRole = role == "AXButton" || role == "AXCheckBox" || role == "AXRadioButton" ||
                     role == "AXMenuItem" || role == "AXPopUpButton";
    return pressRole && element.scene.pressable;
}

}  // namespace

// Filled by resolve while mutex_ is held; its pointers address the live model and are used only
// within the same locked call.
struct VirtualDesktop::Resolved {
    Kind kind;
    App* app = nullptr;
    Window* window = nullptr;
    int index = -1;
    pid_t pid = 0;
};

// Window 0 gives the application handle; otherwise a negative index gives the window and any other
// index an element. For example (pid, 7, -1) is window 7 and (pid, 7, 2) the third entry of its
// flat element list.
AXElement VirtualDesktop::handleFor(pid_t pid, std::uint32_t window, int index) const {
    Kind kind = window == 0 ? Kind::application : index < 0 ? Kind::window : Kind::element;
    return AXElement(std::make_shared<VirtualElementRef>(this, kind, pid, window, index));
}

// Each check that fails yields nullopt, which callers turn into invalidUIElement: another
// desktop's handle, an unknown or stopped app, a window that is gone or belongs to another
// process, or an element index outside the window's list. A handle to an app that quit stops
// resolving even while its windows remain.
std::optional<VirtualDesktop::Resolved> VirtualDesktop::resolve(const AXElement& element) {
    const auto* ref = dynamic_cast<const VirtualElementRef*>(element.ref());
    if (!ref || ref->desktop != this) {
        return std::nullopt;
    }
    App* app = appByPid(ref->pid);
    if (!app || !app->running) {
        return std::nullopt;
    }
    Resolved resolved{ref->kind, app, nullptr, ref->index, ref->pid};
    if (ref->kind == Kind::application) {
        return resolved;
    }
    Window* window = windowByNumber(ref->window);
    if (!window || window->pid != ref->pid) {
        return std::nullopt;
    }
    if (ref->kind == Kind::element &&
        (ref->index < 0 || ref->index >= static_cast<int>(window->elements.size()))) {
        return std::nullopt;
    }
    resolved.window = window;
    return resolved;
}

// Only element reads cost time; application and window reads are free. With the default 6 s
// time-out, readDelayMs 500 advances the clock 0.5 s and succeeds, while readDelayMs 7000 exceeds
// 6000 ms, advances 6 s and returns false.
bool VirtualDesktop::chargeRead(const Resolved& target) {
    double delayMs = 0;
    if (target.kind == Kind::element) {
        delayMs = target.window->elements[static_cast<std::size_t>(target.index)].scene.readDelayMs;
    }
    if (delayMs <= 0) {
        return true;
    }
    // A per-process time-out set through setMessagingTimeout, otherwise the default.
    auto found = messagingTimeouts_.find(target.pid);
    double timeout = found == messagingTimeouts_.end() ? defaultMessagingTimeout : found->second;
    // The app answers too late: the caller waits its whole time-out, on the
    // desktop's clock, and gets "cannot complete".
    if (delayMs > timeout * 1000) {
        advanceClock(timeout);
        return false;
    }
    advanceClock(delayMs / 1000);
    return true;
}

AXElement VirtualDesktop::applicationElement(pid_t pid) {
    return handleFor(pid, 0, -1);
}

AXError VirtualDesktop::setMessagingTimeout(const AXElement& element, double seconds) {
    std::lock_guard lock(mutex_);
    // Written negated so that NaN fails as well as negative values.
    if (!(seconds >= 0)) {
        return AXError::illegalArgument;
    }
    auto target = resolve(element);
    if (!target) {
        return AXError::invalidUIElement;
    }
    // Set on any element of an app, the time-out applies to every call to that app.
    if (seconds == 0) {
        messagingTimeouts_.erase(target->pid);
    } else {
        messagingTimeouts_[target->pid] = seconds;
    }
    return AXError::success;
}

AXResult VirtualDesktop::copyAttributeValue(const AXElement& element, std::string_view attribute) {
    std::lock_guard lock(mutex_);
    if (!permissions_.accessibility) {
        return {AXError::apiDisabled, {}};
    }
    auto target = resolve(element);
    if (!target) {
        return {AXError::invalidUIElement, {}};
    }
    // Charged before the attribute name is examined, so even a read of an unsupported attribute
    // costs the element's delay.
    if (!chargeRead(*target)) {
        return {AXError::cannotComplete, {}};
    }
    auto ok = [](AXValue value) { return AXResult{AXError::success, std::move(value)}; };
    std::string name(attribute);

    // windows_ runs front to back, so the first window owned by the process is the app's front
    // window, which answers the focused and main window queries.
    if (target->kind == Kind::application) {
        Window* front = nullptr;
        std::vector<AXElement> windows;
        for (const auto& window : windows_) {
            if (window->pid == target->pid) {
                front = front ? front : window.get();
                windows.push_back(handleFor(target->pid, window->number, -1));
            }
        }
        if (name == ax::role)
            return ok(std::string("AXApplication"));
        if (name == ax::title)
            return ok(target->app->scene.name);
        if (name == ax::windows || name == ax::children)
            return ok(windows);
        if (name == "AXFocusedWindow" || name == "AXMainWindow") {
            if (!front)
                return {AXError::noValue, {}};
            return ok(handleFor(target->pid, front->number, -1));
        }
        // focused holds an element index in the front window, with -1 meaning none.
        if (name == ax::focusedUIElement) {
            if (!front || front->focused < 0)
                return {AXError::noValue, {}};
            return ok(handleFor(target->pid, front->number, front->focused));
        }
        if (name == ax::parent)
            return {AXError::noValue, {}};
        return {AXError::attributeUnsupported, {}};
    }

    Window& window = *target->window;
    if (target->kind == Kind::window) {
        if (name == ax::role)
            return ok(std::string("AXWindow"));
        if (name == ax::subrole)
            return ok(std::string("AXStandardWindow"));
        if (name == ax::title)
            return ok(window.title);
        if (name == ax::position)
            return ok(Point{window.frame.x, window.frame.y});
        if (name == ax::size)
            return ok(AXSize{window.frame.width, window.frame.height});
        if (name == ax::parent)
            return ok(handleFor(target->pid, 0, -1));
        // Only root elements (parent < 0) are listed; deeper elements are reached through the
        // children of their parents.
        if (name == ax::children) {
            std::vector<AXElement> children;
            for (std::size_t i = 0; i < window.elements.size(); ++i) {
                if (window.elements[i].parent < 0) {
                    children.push_back(handleFor(target->pid, window.number, static_cast<int>(i)));
                }
            }
            return ok(children);
        }
        // True only when this window is the desktop's key window.
        if (name == "AXMain")
            return ok(keyWindow() == &window);
        return {AXError::attributeUnsupported, {}};
    }

    const Element& item = window.elements[static_cast<std::size_t>(target->index)];
    // Scene faults come first, even before AXRole, and the configured code is returned as the
    // error unchanged.
    if (auto fault = item.scene.faults.find(name); fault != item.scene.faults.end()) {
        return {static_cast<AXError>(fault->second), {}};
    }
    if (name == ax::role)
        return ok(item.scene.role);
    if (name == ax::subrole) {
        if (!item.scene.subrole)
            return {AXError::noValue, {}};
        return ok(*item.scene.subrole);
    }
    if (name == ax::title) {
        auto title = displayTitle(item);
        if (!title)
            return {AXError::noValue, {}};
        return ok(*title);
    }
    if (name == ax::description) {
        if (!item.scene.description)
            return {AXError::noValue, {}};
        return ok(*item.scene.description);
    }
    if (name == ax::value) {
        // An element without a value reports the attribute as unsupported, not as noValue.
        if (item.value.isNull())
            return {AXError::attributeUnsupported, {}};
        // Secure fields read back only masked text, never the stored string.
        if (isSecure(item))
            return ok(maskedText(item));
        if (const std::string* text = item.value.string())
            return ok(*text);
        // Any non-string value reads as its number, or 0 when it has none.
        return ok(item.value.number().value_or(0));
    }
    if (name == ax::position || name == ax::size) {
        if (!item.scene.frame)
            return {AXError::attributeUnsupported, {}};
        // elementFrame gives global points; windowImage subtracts the window origin from the same
        // result.
        Rect frame = elementFrame(window, target->index);
        if (name == ax::position)
            return ok(Point{frame.x, frame.y});
        return ok(AXSize{frame.width, frame.height});
    }
    if (name == ax::children) {
        std::vector<AXElement> children;
        for (int child : item.children) {
            children.push_back(handleFor(target->pid, window.number, child));
        }
        return ok(children);
    }
    if (name == ax::parent) {
        // A root element's parent is -1, which handleFor turns into the window handle, so roots
        // report their window as parent.
        return ok(handleFor(target->pid, window.number, item.parent));
    }
    if (name == ax::focused)
        return ok(window.focused == target->index);
    if (name == "AXEnabled")
        return ok(item.scene.enabled);
    if (name == "AXWindow")
        return ok(handleFor(target->pid, window.number, -1));
    return {AXError::attributeUnsupported, {}};
}

AXError VirtualDesktop::setAttributeValue(const AXElement& element, std::string_view attribute,
                                          const AXValue& value) {
    std::lock_guard lock(mutex_);
    if (!permissions_.accessibility) {
        return AXError::apiDisabled;
    }
    auto target = resolve(element);
    if (!target) {
        return AXError::invalidUIElement;
    }
    // Only elements have settable attributes; applications and windows refuse before any delay is
    // charged.
    if (target->kind != Kind::element) {
        return AXError::attributeUnsupported;
    }
    // Writes cost the same virtual time as reads and fail the same way when the delay exceeds the
    // time-out.
    if (!chargeRead(*target)) {
        return AXError::cannotComplete;
    }
    Window& window = *target->window;
    Element& item = window.elements[static_cast<std::size_t>(target->index)];
    std::string name(attribute);
    if (auto fault = item.scene.faults.find(name); fault != item.scene.faults.end()) {
        return static_cast<AXError>(fault->second);
    }
    if (name == ax::focused) {
        const bool* flag = std::get_if<bool>(&value);
        if (!flag)
            return AXError::illegalArgument;
        // Setting false clears focus only when this element holds it; otherwise focus stays where
        // it is.
        if (!isFocusable(item) || !item.scene.enabled)
            return AXError::attributeUnsupported;
        if (*flag) {
            window.focused = target->index;
        } else if (window.focused == target->index) {
            window.focused = -1;
        }
        // dirty makes windowImage repaint the window on its next capture.
        window.dirty = true;
        return AXError::success;
    }
    if (name == ax::value) {
        // A string replaces only a value that is already a string, and a number goes only into an
        // AXSlider, clamped to its range: 150 on 0..100 stores 100. Any other combination answers
        // illegalArgument, so a value never changes type.
        if (const std::string* text = std::get_if<std::string>(&value);
            text && item.value.string()) {
            item.value = *text;
            window.dirty = true;
            return AXError::success;
        }
        if (const double* number = std::get_if<double>(&value);
            number && item.scene.role == "AXSlider") {
            item.value = std::clamp(*number, item.scene.minValue, item.scene.maxValue);
            window.dirty = true;
            return AXError::success;
        }
        return AXError::illegalArgument;
    }
    return AXError::attributeUnsupported;
}

// No read delay is charged for actions. Windows accept only AXRaise and applications no action at
// all; element faults are keyed by action name and checked before the press rules.
AXError VirtualDesktop::performAction(const AXElement& element, std::string_view action) {
    std::lock_guard lock(mutex_);
    if (!permissions_.accessibility) {
        return AXError::apiDisabled;
    }
    auto target = resolve(element);
    if (!target) {
        return AXError::invalidUIElement;
    }
    std::string name(action);
    if (target->kind == Kind::window) {
        if (name != "AXRaise")
            return AXError::actionUnsupported;
        raise(*target->window);
        return AXError::success;
    }
    if (target->kind != Kind::element) {
        return AXError::actionUnsupported;
    }
    Window& window = *target->window;
    Element& item = window.elements[static_cast<std::size_t>(target->index)];
    if (auto fault = item.scene.faults.find(name); fault != item.scene.faults.end()) {
        return static_cast<AXError>(fault->second);
    }
    // Role and pressable flag are checked before enabled, so a disabled pressable button answers
    // cannotComplete rather than actionUnsupported.
    if (name != ax::press || !isPressable(item)) {
        return AXError::actionUnsupported;
    }
    if (!item.scene.enabled) {
        return AXError::cannotComplete;
    }
    pressElement(window, target->index);
    return AXError::success;
}

// Needs no accessibility permission; only an unresolvable handle gives nullopt.
std::optional<pid_t> VirtualDesktop::processIdentifier(const AXElement& element) {
    std::lock_guard lock(mutex_);
    auto target = resolve(element);
    if (!target) {
        return std::nullopt;
    }
    return target->pid;
}

// A prompt is counted only when one is asked for and permission is missing; the answer is always
// the current permission, which prompting never changes.
bool VirtualDesktop::isProcessTrusted(bool prompt) {
    std::lock_guard lock(mutex_);
    if (prompt && !permissions_.accessibility) {
        ++prompts_["accessibility"];
    }
    return permissions_.accessibility;
}

}  // namespace mirl::platform::virtualdesktop
