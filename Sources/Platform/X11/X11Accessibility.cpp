// Accessibility of the X11 desktop through AT-SPI (libatspi over D-Bus).
//
// Elements are AtspiAccessible objects; an application element is kept as a
// process identifier and looked up on the desktop at each call, so it fails
// the way an element of a quit app fails once the process is gone. Errors
// map to the codes the helper's services expect: a D-Bus time-out is
// "cannot complete", an object or peer that has gone is "invalid element".

#include "X11Accessibility.hpp"

#include <atspi/atspi.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "X11Desktop.hpp"

namespace mirl::platform::x11 {

namespace {

constexpr int defaultTimeoutMs = 2000;

struct RoleName {
    const char* atspi;
    const char* ax;
};

constexpr RoleName kRoles[] = {
    {"password text", "AXSecureTextField"},
    {"text", "AXTextField"},
    {"entry", "AXTextField"},
    {"push button", "AXButton"},
    {"button", "AXButton"},
    {"toggle button", "AXCheckBox"},
    {"check box", "AXCheckBox"},
    {"radio button", "AXRadioButton"},
    {"label", "AXStaticText"},
    {"static", "AXStaticText"},
    {"frame", "AXWindow"},
    {"window", "AXWindow"},
    {"dialog", "AXWindow"},
    {"alert", "AXWindow"},
    {"file chooser", "AXWindow"},
    {"list", "AXList"},
    {"list box", "AXList"},
    {"list item", "AXCell"},
    {"table", "AXTable"},
    {"tree table", "AXOutline"},
    {"tree", "AXOutline"},
    {"table cell", "AXCell"},
    {"table row", "AXRow"},
    {"menu", "AXMenu"},
    {"menu bar", "AXMenuBar"},
    {"menu item", "AXMenuItem"},
    {"check menu item", "AXMenuItem"},
    {"radio menu item", "AXMenuItem"},
    {"scroll bar", "AXScrollBar"},
    {"scroll pane", "AXScrollArea"},
    {"slider", "AXSlider"},
    {"spin button", "AXIncrementor"},
    {"combo box", "AXComboBox"},
    {"image", "AXImage"},
    {"icon", "AXImage"},
    {"filler", "AXGroup"},
    {"panel", "AXGroup"},
    {"section", "AXGroup"},
    {"grouping", "AXGroup"},
    {"link", "AXLink"},
    {"tool bar", "AXToolbar"},
    {"page tab list", "AXTabGroup"},
    {"page tab", "AXRadioButton"},
    {"progress bar", "AXProgressIndicator"},
    {"heading", "AXHeading"},
    {"paragraph", "AXStaticText"},
    {"document frame", "AXWebArea"},
    {"document web", "AXWebArea"},
    {"application", "AXApplication"},
};

// What a handle holds: an AT-SPI object, or (for an application element)
// only the process identifier.
class AtspiRef final : public AXElementRef {
  public:
    explicit AtspiRef(AtspiAccessible* object) : object_(object) {}
    explicit AtspiRef(pid_t pid) : pid_(pid) {}
    ~AtspiRef() override {
        if (object_) {
            g_object_unref(object_);
        }
    }
    bool equals(const AXElementRef& other) const override {
        auto* ref = dynamic_cast<const AtspiRef*>(&other);
        if (!ref) {
            return false;
        }
        if (!object_ || !ref->object_) {
            return !object_ && !ref->object_ && pid_ == ref->pid_;
        }
        if (object_ == ref->object_) {
            return true;
        }
        const AtspiObject* a = ATSPI_OBJECT(object_);
        const AtspiObject* b = ATSPI_OBJECT(ref->object_);
        return a->app && b->app && a->path && b->path &&
               std::strcmp(a->app->bus_name, b->app->bus_name) == 0 &&
               std::strcmp(a->path, b->path) == 0;
    }
    AtspiAccessible* object() const { return object_; }
    pid_t pid() const { return pid_; }

  private:
    AtspiAccessible* object_ = nullptr;
    pid_t pid_ = 0;
};

AXError errorOf(GError* error) {
    if (!error) {
        return AXError::success;
    }
    std::string message = error->message ? error->message : "";
    g_error_free(error);
    if (message.find("NoReply") != std::string::npos ||
        message.find("Timeout") != std::string::npos ||
        message.find("timed out") != std::string::npos ||
        message.find("Did not receive a reply") != std::string::npos) {
        return AXError::cannotComplete;
    }
    if (message.find("Unknown") != std::string::npos ||
        message.find("ServiceUnknown") != std::string::npos ||
        message.find("not provided") != std::string::npos ||
        message.find("does not exist") != std::string::npos ||
        message.find("Disconnected") != std::string::npos) {
        return AXError::invalidUIElement;
    }
    return AXError::failure;
}

// The process behind an object. libatspi asks the bus for it on every call;
// a bus name belongs to one connection for its whole life, so the answer is
// kept per bus name. Called with the lock held.
guint processOf(AtspiAccessible* object, GError** error) {
    static std::map<std::string, guint> known;
    const AtspiObject* base = ATSPI_OBJECT(object);
    std::string busName = base->app && base->app->bus_name ? base->app->bus_name : "";
    if (!busName.empty()) {
        if (auto found = known.find(busName); found != known.end()) {
            return found->second;
        }
    }
    guint pid = atspi_accessible_get_process_id(object, error);
    if (!*error && !busName.empty()) {
        if (known.size() > 4096) {
            known.clear();
        }
        known[busName] = pid;
    }
    return pid;
}

AXElement wrap(AtspiAccessible* object) {
    return AXElement(std::make_shared<AtspiRef>(object));
}

// Runs the GLib work libatspi queued (cache updates from the apps' events);
// called with the lock held, so that no other thread is inside libatspi.
void pump() {
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

}  // namespace

std::recursive_mutex& AccessibilityState::lock() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::string axRoleForAtspiRole(std::string_view atspiRole) {
    for (const auto& role : kRoles) {
        if (atspiRole == role.atspi) {
            return role.ax;
        }
    }
    std::string name = "AX";
    bool upper = true;
    for (char c : atspiRole) {
        if (c == ' ' || c == '-' || c == '_') {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return name == "AX" ? "AXUnknown" : name;
}

namespace {

// Connects libatspi on first use. Without a session bus address libdbus
// would start a bus of its own tied to the display, which nobody would end;
// no accessibility is the honest answer then.
bool connect(AccessibilityState&) {
    // 0 not tried, 1 connected, -1 no accessibility bus; guarded by the lock.
    static int connected = 0;
    if (connected != 0) {
        return connected == 1;
    }
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* bus = std::getenv("AT_SPI_BUS_ADDRESS");
    if ((!session || !*session) && (!bus || !*bus)) {
        connected = -1;
        return false;
    }
    int status = atspi_init();
    connected = status == 0 || status == 1 ? 1 : -1;
    return connected == 1;
}

// The application object of a process, or null (the caller unrefs it).
AtspiAccessible* findApplication(pid_t pid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) {
        return nullptr;
    }
    AtspiAccessible* found = nullptr;
    GError* error = nullptr;
    int count = atspi_accessible_get_child_count(desktop, &error);
    if (error) {
        g_error_free(error);
        count = 0;
    }
    for (int i = 0; i < count && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
        if (error) {
            g_error_free(error);
            error = nullptr;
            continue;
        }
        if (!app) {
            continue;
        }
        guint appPid = processOf(app, &error);
        if (error) {
            g_error_free(error);
            error = nullptr;
        } else if (static_cast<pid_t>(appPid) == pid) {
            found = app;
            continue;
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

void applyTimeout(AccessibilityState& state, pid_t pid) {
    auto found = state.timeouts.find(pid);
    atspi_set_timeout(found == state.timeouts.end() ? defaultTimeoutMs : found->second,
                      defaultTimeoutMs * 4);
}

AXResult children(AtspiAccessible* object) {
    GError* error = nullptr;
    int count = atspi_accessible_get_child_count(object, &error);
    if (error) {
        return {errorOf(error), {}};
    }
    std::vector<AXElement> list;
    for (int i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &error);
        if (error) {
            return {errorOf(error), {}};
        }
        if (child) {
            list.push_back(wrap(child));
        }
    }
    return {AXError::success, std::move(list)};
}

bool hasState(AtspiAccessible* object, AtspiStateType type) {
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    if (!states) {
        return false;
    }
    bool contains = atspi_state_set_contains(states, type);
    g_object_unref(states);
    return contains;
}

bool isTopLevel(AtspiAccessible* object) {
    AtspiAccessible* parent = atspi_accessible_get_parent(object, nullptr);
    if (!parent) {
        return false;
    }
    AtspiRole role = atspi_accessible_get_role(parent, nullptr);
    g_object_unref(parent);
    return role == ATSPI_ROLE_APPLICATION;
}

// The focused element below `root`, through one Collection query.
AtspiAccessible* focusedBelow(AtspiAccessible* root) {
    AtspiCollection* collection = atspi_accessible_get_collection_iface(root);
    if (!collection) {
        return nullptr;
    }
    AtspiStateSet* states = atspi_state_set_new(nullptr);
    atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
    AtspiMatchRule* rule = atspi_match_rule_new(
        states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
        ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
    GError* error = nullptr;
    GArray* matches = atspi_collection_get_matches(
        collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
    AtspiAccessible* found = nullptr;
    if (error) {
        g_error_free(error);
    } else if (matches) {
        if (matches->len > 0) {
            found = g_array_index(matches, AtspiAccessible*, 0);
            g_object_ref(found);
        }
        for (guint i = 0; i < matches->len; ++i) {
            g_object_unref(g_array_index(matches, AtspiAccessible*, i));
        }
        g_array_free(matches, TRUE);
    }
    g_object_unref(rule);
    g_object_unref(states);
    g_object_unref(collection);
    return found;
}

}  // namespace

AXElement X11Desktop::applicationElement(pid_t pid) {
    return AXElement(std::make_shared<AtspiRef>(pid));
}

AXError X11Desktop::setMessagingTimeout(const AXElement& element, double seconds) {
    auto* ref = dynamic_cast<const AtspiRef*>(element.ref());
    if (!ref || !(seconds >= 0)) {
        return AXError::illegalArgument;
    }
    std::lock_guard lock(AccessibilityState::lock());
    pid_t pid = ref->pid();
    if (ref->object()) {
        GError* error = nullptr;
        pid = static_cast<pid_t>(processOf(ref->object(), &error));
        if (error) {
            return errorOf(error);
        }
    }
    if (seconds == 0) {
        accessibility_->timeouts.erase(pid);
    } else {
        accessibility_->timeouts[pid] = std::max(1, static_cast<int>(seconds * 1000));
    }
    return AXError::success;
}

AXResult X11Desktop::copyAttributeValue(const AXElement& element, std::string_view attribute) {
    auto* ref = dynamic_cast<const AtspiRef*>(element.ref());
    if (!ref) {
        return {AXError::illegalArgument, {}};
    }
    std::lock_guard lock(AccessibilityState::lock());
    if (!connect(*accessibility_)) {
        return {AXError::apiDisabled, {}};
    }
    pump();
    GError* error = nullptr;
    if (!ref->object()) {
        applyTimeout(*accessibility_, ref->pid());
        AtspiAccessible* app = findApplication(ref->pid());
        if (!app) {
            return {AXError::cannotComplete, {}};
        }
        AXResult result{AXError::attributeUnsupported, {}};
        if (attribute == ax::windows || attribute == ax::children) {
            result = children(app);
        } else if (attribute == ax::role) {
            result = {AXError::success, std::string("AXApplication")};
        } else if (attribute == ax::title) {
            gchar* name = atspi_accessible_get_name(app, &error);
            result = error ? AXResult{errorOf(error), {}}
                           : AXResult{AXError::success, std::string(name ? name : "")};
            g_free(name);
        } else if (attribute == ax::focusedUIElement) {
            result = {AXError::noValue, {}};
            AXResult windows = children(app);
            if (windows.elements()) {
                // The active window first: a focused widget of an inactive
                // window is not where typing goes.
                for (int pass = 0; pass < 2 && result.error == AXError::noValue; ++pass) {
                    for (const auto& window : *windows.elements()) {
                        auto* windowRef = static_cast<const AtspiRef*>(window.ref());
                        bool active = hasState(windowRef->object(), ATSPI_STATE_ACTIVE);
                        if (pass == 0 && !active) {
                            continue;
                        }
                        if (AtspiAccessible* focused = focusedBelow(windowRef->object())) {
                            result = {AXError::success, wrap(focused)};
                            break;
                        }
                    }
                }
            } else {
                result = windows;
            }
        }
        g_object_unref(app);
        return result;
    }

    AtspiAccessible* object = ref->object();
    guint pid = processOf(object, &error);
    if (error) {
        return {errorOf(error), {}};
    }
    applyTimeout(*accessibility_, static_cast<pid_t>(pid));
    if (attribute == ax::role || attribute == ax::subrole) {
        gchar* name = atspi_accessible_get_role_name(object, &error);
        if (error) {
            return {errorOf(error), {}};
        }
        std::string role = axRoleForAtspiRole(name ? name : "");
        g_free(name);
        if (attribute == ax::role) {
            return {AXError::success, role};
        }
        // AT-SPI has no subroles; a secret field is known by its role alone.
        return {AXError::noValue, {}};
    }
    if (attribute == ax::title || attribute == ax::description) {
        gchar* text = attribute == ax::title ? atspi_accessible_get_name(object, &error)
                                             : atspi_accessible_get_description(object, &error);
        if (error) {
            return {errorOf(error), {}};
        }
        std::string value = text ? text : "";
        g_free(text);
        // An unnamed widget has no title, so that its description is used.
        if (value.empty()) {
            return {AXError::noValue, {}};
        }
        return {AXError::success, value};
    }
    if (attribute == ax::value) {
        if (AtspiText* text = atspi_accessible_get_text_iface(object)) {
            gchar* contents = atspi_text_get_text(text, 0, -1, &error);
            g_object_unref(text);
            if (error) {
                return {errorOf(error), {}};
            }
            std::string value = contents ? contents : "";
            g_free(contents);
            return {AXError::success, value};
        }
        if (AtspiValue* value = atspi_accessible_get_value_iface(object)) {
            double current = atspi_value_get_current_value(value, &error);
            g_object_unref(value);
            if (error) {
                return {errorOf(error), {}};
            }
            return {AXError::success, current};
        }
        return {AXError::noValue, {}};
    }
    if (attribute == ax::position || attribute == ax::size) {
        // Readers ask for the position and then the size of the same element:
        // the second answer comes from the first request when it is that recent.
        // The element is named by its bus name and path, not its address,
        // which a freed object may hand on; and the kept answer serves the
        // other attribute once only.
        static std::string lastElement;
        static std::string_view lastAttribute;
        static Rect lastRect;
        static std::chrono::steady_clock::time_point lastAt;
        auto now = std::chrono::steady_clock::now();
        const AtspiObject* base = ATSPI_OBJECT(object);
        std::string element =
            std::string(base->app && base->app->bus_name ? base->app->bus_name : "") + "|" +
            (base->path ? base->path : "");
        Rect rect;
        if (element == lastElement && attribute != lastAttribute &&
            now - lastAt < std::chrono::milliseconds(50)) {
            rect = lastRect;
            lastElement.clear();
        } else {
            AtspiComponent* component = atspi_accessible_get_component_iface(object);
            if (!component) {
                return {AXError::attributeUnsupported, {}};
            }
            AtspiRect* extents =
                atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
            g_object_unref(component);
            if (error) {
                return {errorOf(error), {}};
            }
            rect = Rect{static_cast<double>(extents->x), static_cast<double>(extents->y),
                        static_cast<double>(extents->width), static_cast<double>(extents->height)};
            g_free(extents);
            // Toolkits give a top-level window's extents with the window
            // manager's frame; the window list and captures use the client area.
            AtspiRole role = atspi_accessible_get_role(object, nullptr);
            bool windowLike = role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW ||
                              role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_ALERT ||
                              role == ATSPI_ROLE_FILE_CHOOSER;
            if (windowLike && isTopLevel(object)) {
                rect = clientRectForExtents(static_cast<pid_t>(pid), rect);
            }
            lastElement = element;
            lastAttribute = attribute == ax::position ? ax::position : ax::size;
            lastRect = rect;
            lastAt = now;
        }
        AXResult result{AXError::success, {}};
        if (attribute == ax::position) {
            result.value = Point{rect.x, rect.y};
        } else {
            result.value = AXSize{rect.width, rect.height};
        }
        return result;
    }
    if (attribute == ax::children) {
        return children(object);
    }
    if (attribute == ax::windows) {
        return {AXError::attributeUnsupported, {}};
    }
    if (attribute == ax::parent) {
        AtspiAccessible* parent = atspi_accessible_get_parent(object, &error);
        if (error) {
            return {errorOf(error), {}};
        }
        if (!parent) {
            return {AXError::noValue, {}};
        }
        // Above the window is the application, which the helper addresses by process.
        AtspiRole role = atspi_accessible_get_role(parent, nullptr);
        if (role == ATSPI_ROLE_APPLICATION || role == ATSPI_ROLE_DESKTOP_FRAME) {
            g_object_unref(parent);
            return {AXError::success, applicationElement(static_cast<pid_t>(pid))};
        }
        return {AXError::success, wrap(parent)};
    }
    if (attribute == ax::focused) {
        return {AXError::success, hasState(object, ATSPI_STATE_FOCUSED)};
    }
    if (attribute == ax::focusedUIElement) {
        if (AtspiAccessible* focused = focusedBelow(object)) {
            return {AXError::success, wrap(focused)};
        }
        return {AXError::noValue, {}};
    }
    return {AXError::attributeUnsupported, {}};
}

AXError X11Desktop::setAttributeValue(const AXElement& element, std::string_view attribute,
                                      const AXValue& value) {
    auto* ref = dynamic_cast<const AtspiRef*>(element.ref());
    if (!ref) {
        return AXError::illegalArgument;
    }
    std::lock_guard lock(AccessibilityState::lock());
    if (!connect(*accessibility_)) {
        return AXError::apiDisabled;
    }
    pump();
    if (!ref->object()) {
        return AXError::attributeUnsupported;
    }
    GError* error = nullptr;
    if (attribute == ax::focused) {
        const bool* focus = std::get_if<bool>(&value);
        if (!focus) {
            return AXError::illegalArgument;
        }
        if (!*focus) {
            return AXError::success;
        }
        AtspiComponent* component = atspi_accessible_get_component_iface(ref->object());
        if (!component) {
            return AXError::attributeUnsupported;
        }
        gboolean done = atspi_component_grab_focus(component, &error);
        g_object_unref(component);
        if (error) {
            return errorOf(error);
        }
        return done ? AXError::success : AXError::cannotComplete;
    }
    if (attribute == ax::value) {
        const std::string* text = std::get_if<std::string>(&value);
        AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(ref->object());
        if (!text || !editable) {
            if (editable) {
                g_object_unref(editable);
            }
            return text ? AXError::attributeUnsupported : AXError::illegalArgument;
        }
        gboolean done = atspi_editable_text_set_text_contents(editable, text->c_str(), &error);
        g_object_unref(editable);
        if (error) {
            return errorOf(error);
        }
        return done ? AXError::success : AXError::cannotComplete;
    }
    return AXError::attributeUnsupported;
}

AXError X11Desktop::performAction(const AXElement& element, std::string_view action) {
    auto* ref = dynamic_cast<const AtspiRef*>(element.ref());
    if (!ref) {
        return AXError::illegalArgument;
    }
    if (action != ax::press) {
        return AXError::actionUnsupported;
    }
    std::lock_guard lock(AccessibilityState::lock());
    if (!connect(*accessibility_)) {
        return AXError::apiDisabled;
    }
    pump();
    if (!ref->object()) {
        return AXError::actionUnsupported;
    }
    AtspiAction* actions = atspi_accessible_get_action_iface(ref->object());
    if (!actions) {
        return AXError::actionUnsupported;
    }
    GError* error = nullptr;
    int count = atspi_action_get_n_actions(actions, &error);
    if (error) {
        g_object_unref(actions);
        return errorOf(error);
    }
    // Toolkits name the press differently; the first of these names wins.
    int chosen = -1;
    for (const char* wanted : {"click", "press", "activate", "toggle", "jump"}) {
        for (int i = 0; i < count && chosen < 0; ++i) {
            gchar* name = atspi_action_get_action_name(actions, i, &error);
            if (error) {
                g_error_free(error);
                error = nullptr;
                continue;
            }
            if (name && std::strcmp(name, wanted) == 0) {
                chosen = i;
            }
            g_free(name);
        }
    }
    if (chosen < 0) {
        g_object_unref(actions);
        return AXError::actionUnsupported;
    }
    gboolean done = atspi_action_do_action(actions, chosen, &error);
    g_object_unref(actions);
    if (error) {
        return errorOf(error);
    }
    return done ? AXError::success : AXError::cannotComplete;
}

std::optional<pid_t> X11Desktop::processIdentifier(const AXElement& element) {
    auto* ref = dynamic_cast<const AtspiRef*>(element.ref());
    if (!ref) {
        return std::nullopt;
    }
    if (!ref->object()) {
        return ref->pid();
    }
    std::lock_guard lock(AccessibilityState::lock());
    GError* error = nullptr;
    guint pid = processOf(ref->object(), &error);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

bool X11Desktop::isProcessTrusted(bool) {
    // On X11 nothing grants accessibility: it is there when the bus answers.
    std::lock_guard lock(AccessibilityState::lock());
    if (!connect(*accessibility_)) {
        return false;
    }
    pump();
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) {
        return false;
    }
    GError* error = nullptr;
    atspi_accessible_get_child_count(desktop, &error);
    g_object_unref(desktop);
    if (error) {
        g_error_free(error);
        return false;
    }
    return true;
}

}  // namespace mirl::platform::x11
