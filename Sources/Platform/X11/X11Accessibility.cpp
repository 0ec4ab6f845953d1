// Accessibility of the X11 desktop through AT-SPI (libatspi over D-Bus).
//
// Elements are AtspiAccessible objects; an application element is kept as a
// process identifier and looked up on the desktop at each call, so it fails
// the way an element of a quit app fails once the process is gone. Errors
// map to the codes the helper's services expect: a D-Bus time-out is
// "cannot complete", an object or peer that has gone is "invalid element".

#include "X11Accessibility.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "DBusPipeline.hpp"
#include "X11Desktop.hpp"

namespace mirl::platform::x11 {

namespace {

// Messaging time-out in milliseconds for a process with no entry in the timeouts map. applyTimeout
// also passes four times this value, 8000 ms, as libatspi's second time-out, whatever the
// process's own override is.
constexpr int defaultTimeoutMs = 2000;

// One row of the role table: an AT-SPI role name, spelled the way libatspi's role-name calls
// return it, and the AX role string handed back for it.
struct RoleName {
    const char* atspi;
    const char* ax;
};

// axRoleForAtspiRole scans this table front to back, and the first exact match wins. Several
// AT-SPI roles share one AX role; for example "frame", "window", "dialog", "alert" and "file
// chooser" all give AXWindow. Any role not listed goes through the camel-case fallback instead.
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
    // Takes over the caller's reference to `object`, and the destructor releases it. wrap and the
    // prefetch pass objects straight from libatspi calls, so those references become the handle's.
    explicit AtspiRef(AtspiAccessible* object) : object_(object) {}
    // Application handle: object_ stays null, so every use finds the application on the desktop
    // again by this process identifier.
    explicit AtspiRef(pid_t pid) : pid_(pid) {}
    // Only object handles own anything; a pid handle is destroyed without taking the lock.
    ~AtspiRef() override {
        if (object_) {
            // Releasing the last reference disposes of the object inside
            // libatspi, which another thread may be using.
            std::lock_guard lock(AccessibilityState::lock());
            g_object_unref(object_);
        }
    }
    // Two handles are equal when both are pid handles with the same pid, or when they hold the
    // same object, or when both objects name the same bus name and object path. The last case
    // covers two proxy objects for one remote element. A pid handle never equals an object handle,
    // even one of the same app.
    bool equals(const AXElementRef& other) const override {
        auto* ref = dynamic_cast<const AtspiRef*>(&other);
        if (!ref) {
            return false;
        }
        // If either side has no object, equality falls back to comparing pids, and it holds only
        // when neither side has an object.
        if (!object_ || !ref->object_) {
            return !object_ && !ref->object_ && pid_ == ref->pid_;
        }
        if (object_ == ref->object_) {
            return true;
        }
        // Compares the base object's application bus name and path, the same pair keyOf joins into
        // a key. If either object lacks an app or a path, the result is false.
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

// The code of a failed call, from the message libatspi reports it with.
AXError errorOfMessage(const std::string& message) {
    // libatspi itself reports its own time-out as "timeout from dbind".
    if (message.find("NoReply") != std::string::npos ||
        message.find("Timeout") != std::string::npos ||
        message.find("timeout") != std::string::npos ||
        message.find("timed out") != std::string::npos ||
        message.find("Did not receive a reply") != std::string::npos) {
        // The time-out words are tested first. A message that contains both a time-out word and a
        // gone word counts as a time-out.
        return AXError::cannotComplete;
    }
    if (message.find("Unknown") != std::string::npos ||
        message.find("ServiceUnknown") != std::string::npos ||
        message.find("not provided") != std::string::npos ||
        message.find("does not exist") != std::string::npos ||
        message.find("Disconnected") != std::string::npos) {
        // These words mean the remote object or its connection is no longer there. A handle that
        // fails this way will not recover.
        return AXError::invalidUIElement;
    }
    // Any other message is a plain failure.
    return AXError::failure;
}

// Frees the GError it is given, so the caller must not touch it afterwards. A null error means the
// call succeeded.
AXError errorOf(GError* error) {
    if (!error) {
        return AXError::success;
    }
    // The message is copied first, because g_error_free releases the string it points to.
    std::string message = error->message ? error->message : "";
    g_error_free(error);
    return errorOfMessage(message);
}

// The process behind an object. libatspi asks the bus for it on every call;
// a bus name belongs to one connection for its whole life, so the answer is
// kept per bus name. Called with the lock held.
guint processOf(AtspiAccessible* object, GError** error) {
    // Static cache of bus name to process id, shared by every thread; the accessibility lock the
    // caller holds guards it. Once it holds more than 4096 names, it is emptied all at once before
    // the next insert, not trimmed.
    static std::map<std::string, guint> known;
    const AtspiObject* base = ATSPI_OBJECT(object);
    // An object whose app or bus name is missing gets an empty key. It is never looked up in the
    // cache or stored, so the bus is asked every time.
    std::string busName = base->app && base->app->bus_name ? base->app->bus_name : "";
    if (!busName.empty()) {
        if (auto found = known.find(busName); found != known.end()) {
            return found->second;
        }
    }
    // `*error` is read afterwards, so the caller must pass the address of a null GError pointer.
    guint pid = atspi_accessible_get_process_id(object, error);
    // Only successful answers are kept, so a failed lookup is tried again on the next call.
    if (!*error && !busName.empty()) {
        if (known.size() > 4096) {
            known.clear();
        }
        // Example: two elements of the same app share a bus name, so the second processOf call
        // returns without any bus traffic.
        known[busName] = pid;
    }
    return pid;
}

// The new handle owns the reference to `object`; the caller gives it up.
AXElement wrap(AtspiAccessible* object) {
    return AXElement(std::make_shared<AtspiRef>(object));
}

// Runs the GLib work libatspi queued (cache updates from the apps' events);
// called with the lock held, so that no other thread is inside libatspi.
void pump() {
    // Runs without blocking and stops when nothing is pending, or after 200 dispatches. That cap
    // keeps a steady stream of events from holding the lock without end.
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

}  // namespace

// Recursive because a thread that holds it, such as copyAttributeValue, can drop AtspiRef handles
// before it unlocks, and their destructors lock again.
std::recursive_mutex& AccessibilityState::lock() {
    static std::recursive_mutex mutex;
    return mutex;
}

// Returns the table's role for a known name. Otherwise it builds one: "color chooser" becomes
// "AXColorChooser". Spaces, hyphens and underscores are dropped, and the letter after each is
// upper-cased.
std::string axRoleForAtspiRole(std::string_view atspiRole) {
    for (const auto& role : kRoles) {
        if (atspiRole == role.atspi) {
            return role.ax;
        }
    }
    std::string name = "AX";
    // The first letter is upper-cased too, since `upper` starts true.
    bool upper = true;
    for (char c : atspiRole) {
        if (c == ' ' || c == '-' || c == '_') {
            upper = true;
            continue;
        }
        // The cast to unsigned char keeps std::toupper defined for bytes above 127. Letters not at
        // a word start keep their case as given.
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    // An empty role, or one made only of separators, leaves just the prefix and is reported as
    // AXUnknown.
    return name == "AX" ? "AXUnknown" : name;
}

namespace {

// Connects libatspi on first use. Without a session bus address libdbus
// would start a bus of its own tied to the display, which nobody would end;
// no accessibility is the honest answer then.
bool connect(AccessibilityState&) {
    // 0 not tried, 1 connected, -1 no accessibility bus; guarded by the lock.
    static int connected = 0;
    // The outcome is kept for the life of the process, so a failed first attempt is never tried
    // again.
    if (connected != 0) {
        return connected == 1;
    }
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* bus = std::getenv("AT_SPI_BUS_ADDRESS");
    // Accessibility is refused only when both variables are unset or empty; either one is enough
    // to let atspi_init try.
    if ((!session || !*session) && (!bus || !*bus)) {
        connected = -1;
        return false;
    }
    // Statuses 0 and 1 count as connected; any other status is stored as -1.
    int status = atspi_init();
    connected = status == 0 || status == 1 ? 1 : -1;
    return connected == 1;
}

// The application object of a process, or null (the caller unrefs it).
AtspiAccessible* findApplication(pid_t pid) {
    // Desktop 0 is the only one asked for. The reference is released before returning.
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) {
        return nullptr;
    }
    AtspiAccessible* found = nullptr;
    GError* error = nullptr;
    // If the child count fails, the loop is skipped and null comes back. Callers report that as
    // cannotComplete.
    int count = atspi_accessible_get_child_count(desktop, &error);
    if (error) {
        g_error_free(error);
        count = 0;
    }
    // Applications are searched in desktop order. The first one whose process matches wins, and
    // the loop stops there.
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
        // A child whose process cannot be read is skipped rather than ending the search.
        guint appPid = processOf(app, &error);
        if (error) {
            g_error_free(error);
            error = nullptr;
        } else if (static_cast<pid_t>(appPid) == pid) {
            // `continue` skips the unref below, so the found application keeps its reference for
            // the caller.
            found = app;
            continue;
        }
        // Every non-matching child, and every child whose pid read failed, is released here.
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

// Per-process override set through setMessagingTimeout, in milliseconds, or the default when none
// is set.
int timeoutFor(const AccessibilityState& state, pid_t pid) {
    auto found = state.timeouts.find(pid);
    return found == state.timeouts.end() ? defaultTimeoutMs : found->second;
}

void applyTimeout(AccessibilityState& state, pid_t pid) {
    // Example: an override of 500 ms sets time-outs of 500 ms and 8000 ms. The second value is
    // always four times the default.
    atspi_set_timeout(timeoutFor(state, pid), defaultTimeoutMs * 4);
}

// Reads the children in index order. A null child is skipped silently. The first child that fails
// discards the ones already gathered, and only the error is returned.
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

// Reads the state set live. A missing set counts as "not in that state", because this call takes
// no GError.
bool hasState(AtspiAccessible* object, AtspiStateType type) {
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    if (!states) {
        return false;
    }
    bool contains = atspi_state_set_contains(states, type);
    g_object_unref(states);
    return contains;
}

// Errors are passed as null, so a failed parent or role read simply yields false.
bool isTopLevel(AtspiAccessible* object) {
    AtspiAccessible* parent = atspi_accessible_get_parent(object, nullptr);
    if (!parent) {
        return false;
    }
    AtspiRole role = atspi_accessible_get_role(parent, nullptr);
    g_object_unref(parent);
    return role == ATSPI_ROLE_APPLICATION;
}

// Toolkits give a top-level window's extents with the window manager's
// frame; the window list and captures use the client area.
bool isTopLevelWindow(AtspiAccessible* object) {
    // A failed role read gives no window role, so the result is false without asking for the
    // parent.
    AtspiRole role = atspi_accessible_get_role(object, nullptr);
    bool windowLike = role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW ||
                      role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_ALERT ||
                      role == ATSPI_ROLE_FILE_CHOOSER;
    return windowLike && isTopLevel(object);
}

// The focused element below `root`, through one Collection query.
AtspiAccessible* focusedBelow(AtspiAccessible* root) {
    // Null when the root has no Collection interface, the query fails, or nothing is focused.
    // Otherwise the caller owns a new reference.
    AtspiCollection* collection = atspi_accessible_get_collection_iface(root);
    if (!collection) {
        return nullptr;
    }
    // The rule asks only for the FOCUSED state. The query returns at most one match, and TRUE lets
    // it search the whole subtree.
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
            // The extra reference taken here lets `found` outlive the loop below, which releases
            // every element the array holds, including this one.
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

// The name an element goes by on the bus: its application's bus name and its
// object path, as element equality compares them.
std::string keyOf(AtspiAccessible* object) {
    // Joins the bus name and the object path with '|'; a missing part becomes empty. referenceOf
    // builds the same form from D-Bus replies, so cached answers and live elements meet on one
    // key.
    const AtspiObject* base = ATSPI_OBJECT(object);
    std::string key = base->app && base->app->bus_name ? base->app->bus_name : "";
    key += '|';
    key += base->path ? base->path : "";
    return key;
}

// Example: element key "b|/p" and attribute "x" give "b|/p|x". The '|' keeps element and attribute
// apart when the map is searched.
std::string answerKey(const std::string& element, std::string_view attribute) {
    std::string key = element;
    key += '|';
    key += attribute;
    return key;
}

}  // namespace

// Answers from one prefetchTree run, keyed by answerKey. The values may hold element handles, so
// they are released under the accessibility lock.
struct TreeAnswers {
    std::unordered_map<std::string, AXResult> answers;  // by answerKey
};

namespace {

// The answer a bulk read in force on this thread holds for the element's
// attribute. Called with the lock held.
const AXResult* snapshotAnswer(const AccessibilityState& state, AtspiAccessible* object,
                               std::string_view attribute) {
    // Fast path for the common case of no bulk read in force anywhere.
    if (state.snapshots.empty()) {
        return nullptr;
    }
    // Only snapshots made by the calling thread answer. Another thread's snapshot never serves
    // this thread's reads.
    const auto self = std::this_thread::get_id();
    std::string key;
    // Searched newest first, so a nested snapshot's answer shadows an older one. A key the newest
    // lacks can still come from an older one.
    for (auto entry = state.snapshots.rbegin(); entry != state.snapshots.rend(); ++entry) {
        if (entry->first != self) {
            continue;
        }
        // The key is built only once a snapshot of this thread is found, so other threads'
        // snapshots cost no string work.
        if (key.empty()) {
            key = answerKey(keyOf(object), attribute);
        }
        auto found = entry->second->answers.find(key);
        if (found != entry->second->answers.end()) {
            return &found->second;
        }
    }
    return nullptr;
}

// A bulk read in force from construction to destruction, for the thread that
// made it.
class X11TreeSnapshot final : public AXTreeSnapshot {
  public:
    // Registers the answers under the lock. The stored pointer stays valid because answers_ owns
    // them until the destructor removes the entry.
    X11TreeSnapshot(AccessibilityState& state, std::unique_ptr<TreeAnswers> answers)
        : state_(state), answers_(std::move(answers)) {
        std::lock_guard lock(AccessibilityState::lock());
        state_.snapshots.emplace_back(std::this_thread::get_id(), answers_.get());
    }
    // The entry is found by its answers pointer, so several snapshots of one thread can end in any
    // order.
    ~X11TreeSnapshot() override {
        std::lock_guard lock(AccessibilityState::lock());
        std::erase_if(state_.snapshots,
                      [&](const auto& entry) { return entry.second == answers_.get(); });
        // The answers hold element handles, released under the lock.
        answers_.reset();
    }

  private:
    // The state this snapshot is listed in; it must outlive the snapshot.
    AccessibilityState& state_;
    std::unique_ptr<TreeAnswers> answers_;
};

// Builds the raw D-Bus form of the screen-coordinate extents query so that it can be pipelined. It
// returns null if the message cannot be made. It reads the object's app, which must be set;
// prefetchTree passes only objects of the checked root app.
DBusMessage* extentsCall(AtspiAccessible* object) {
    const AtspiObject* base = ATSPI_OBJECT(object);
    DBusMessage* call = dbus_message_new_method_call(base->app->bus_name, base->path,
                                                     "org.a11y.atspi.Component", "GetExtents");
    // The coordinate type goes as a uint32 argument; it is appended only when the message exists.
    dbus_uint32_t coordinates = ATSPI_COORD_TYPE_SCREEN;
    if (call) {
        dbus_message_append_args(call, DBUS_TYPE_UINT32, &coordinates, DBUS_TYPE_INVALID);
    }
    return call;
}

// Start 0 and end -1 ask for the whole text, as objectAttribute's live atspi_text_get_text call
// does.
DBusMessage* textCall(AtspiAccessible* object) {
    const AtspiObject* base = ATSPI_OBJECT(object);
    DBusMessage* call = dbus_message_new_method_call(base->app->bus_name, base->path,
                                                     "org.a11y.atspi.Text", "GetText");
    dbus_int32_t start = 0;
    dbus_int32_t end = -1;
    if (call) {
        dbus_message_append_args(call, DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end,
                                 DBUS_TYPE_INVALID);
    }
    return call;
}

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

// An argument-less call on the Accessible interface. The prefetch uses it for GetRole,
// GetInterfaces and GetChildren.
DBusMessage* accessibleCall(AtspiAccessible* object, const char* method) {
    const AtspiObject* base = ATSPI_OBJECT(object);
    return dbus_message_new_method_call(base->app->bus_name, base->path, kAccessible, method);
}

// Properties.Get of one property; its reply wraps the value in a variant, which variantStringOf
// and currentValueOf unpack.
DBusMessage* propertyCall(AtspiAccessible* object, const char* interface, const char* property) {
    const AtspiObject* base = ATSPI_OBJECT(object);
    DBusMessage* call = dbus_message_new_method_call(base->app->bus_name, base->path,
                                                     "org.freedesktop.DBus.Properties", "Get");
    if (call) {
        dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                 DBUS_TYPE_INVALID);
    }
    return call;
}

// Reads a single uint32 first argument. Any other shape gives nothing, and the prefetch then
// leaves the role unknown.
std::optional<std::uint32_t> uint32Of(DBusMessage* reply) {
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply, &iter) ||
        dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_UINT32) {
        return std::nullopt;
    }
    dbus_uint32_t value = 0;
    dbus_message_iter_get_basic(&iter, &value);
    return value;
}

// An array of strings ("as").
std::optional<std::vector<std::string>> stringsOf(DBusMessage* reply) {
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply, &iter) ||
        dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&iter) != DBUS_TYPE_STRING) {
        return std::nullopt;
    }
    std::vector<std::string> strings;
    DBusMessageIter items;
    dbus_message_iter_recurse(&iter, &items);
    while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRING) {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&items, &text);
        strings.emplace_back(text ? text : "");
        dbus_message_iter_next(&items);
    }
    return strings;
}

// An object reference ("(so)") as an element key.
std::optional<std::string> referenceOf(DBusMessageIter* iter) {
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_STRUCT) {
        return std::nullopt;
    }
    DBusMessageIter fields;
    dbus_message_iter_recurse(iter, &fields);
    const char* bus = nullptr;
    const char* path = nullptr;
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRING) {
        return std::nullopt;
    }
    dbus_message_iter_get_basic(&fields, &bus);
    dbus_message_iter_next(&fields);
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_OBJECT_PATH) {
        return std::nullopt;
    }
    dbus_message_iter_get_basic(&fields, &path);
    return std::string(bus ? bus : "") + "|" + (path ? path : "");
}

// Object references ("a(so)") as element keys, the null reference left out
// as libatspi leaves it out of a child list.
std::optional<std::vector<std::string>> referencesOf(DBusMessage* reply) {
    // One malformed reference discards the whole list, so the children are then left for the walk
    // to read live.
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply, &iter) ||
        dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&iter) != DBUS_TYPE_STRUCT) {
        return std::nullopt;
    }
    // Any reference whose path is the AT-SPI null path is dropped, whatever bus name comes with
    // it.
    static const std::string nullSuffix = std::string("|") + ATSPI_DBUS_PATH_NULL;
    std::vector<std::string> keys;
    DBusMessageIter items;
    dbus_message_iter_recurse(&iter, &items);
    while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT) {
        std::optional<std::string> key = referenceOf(&items);
        if (!key) {
            return std::nullopt;
        }
        if (!key->ends_with(nullSuffix)) {
            keys.push_back(std::move(*key));
        }
        dbus_message_iter_next(&items);
    }
    return keys;
}

// One object as an app's accessibility cache lists it.
struct CacheItem {
    // Parent's element key; the children lists are rebuilt from it.
    std::string parent;  // element key
    // Position under the parent. The completeness check needs indexes 0 to n-1 with no gaps.
    int index = -1;      // in the parent's children
    // The number of children the app reports. It is compared with how many items name this object
    // as parent.
    int childCount = -1;
    std::vector<std::string> interfaces;
    std::string name;
    std::uint32_t role = 0;
    std::string description;
};

// The items of a Cache.GetItems reply by element key; nothing when the reply
// is not the item layout this reader knows
// (object, application, parent, index, child count, interfaces, name, role,
// description, states).
std::unordered_map<std::string, CacheItem> cacheItemsOf(DBusMessage* reply) {
    // An empty map means "nothing from the cache", and every object is then asked separately.
    std::unordered_map<std::string, CacheItem> items;
    const char* signature = dbus_message_get_signature(reply);
    // Because the signature is checked as a whole, the fields below are read by position without
    // checking each type.
    if (!signature || std::strcmp(signature, "a((so)(so)(so)iiassusau)") != 0) {
        return items;
    }
    DBusMessageIter iter;
    DBusMessageIter entries;
    dbus_message_iter_init(reply, &iter);
    dbus_message_iter_recurse(&iter, &entries);
    while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_STRUCT) {
        DBusMessageIter fields;
        dbus_message_iter_recurse(&entries, &fields);
        CacheItem item;
        // Object reference first; the two moves below skip the application reference to reach the
        // parent.
        std::optional<std::string> object = referenceOf(&fields);
        dbus_message_iter_next(&fields);  // the application
        dbus_message_iter_next(&fields);
        std::optional<std::string> parent = referenceOf(&fields);
        dbus_message_iter_next(&fields);
        // The same int32 variable is reused for the index and then the child count.
        dbus_int32_t number = 0;
        dbus_message_iter_get_basic(&fields, &number);
        item.index = number;
        dbus_message_iter_next(&fields);
        dbus_message_iter_get_basic(&fields, &number);
        item.childCount = number;
        dbus_message_iter_next(&fields);
        DBusMessageIter names;
        dbus_message_iter_recurse(&fields, &names);
        while (dbus_message_iter_get_arg_type(&names) == DBUS_TYPE_STRING) {
            const char* text = nullptr;
            dbus_message_iter_get_basic(&names, &text);
            item.interfaces.emplace_back(text ? text : "");
            dbus_message_iter_next(&names);
        }
        dbus_message_iter_next(&fields);
        const char* text = nullptr;
        dbus_message_iter_get_basic(&fields, &text);
        item.name = text ? text : "";
        dbus_message_iter_next(&fields);
        dbus_uint32_t role = 0;
        dbus_message_iter_get_basic(&fields, &role);
        item.role = role;
        dbus_message_iter_next(&fields);
        text = nullptr;
        dbus_message_iter_get_basic(&fields, &text);
        item.description = text ? text : "";
        // If the same object appears twice, the later entry replaces the earlier one.
        if (object && parent) {
            item.parent = *parent;
            items.insert_or_assign(*object, std::move(item));
        }
        dbus_message_iter_next(&entries);
    }
    return items;
}

// Unpacks a Properties.Get reply that holds a string. Any other variant content gives nothing, so
// no answer is stored for it.
std::optional<std::string> variantStringOf(DBusMessage* reply) {
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply, &iter) ||
        dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT) {
        return std::nullopt;
    }
    DBusMessageIter variant;
    dbus_message_iter_recurse(&iter, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_STRING) {
        return std::nullopt;
    }
    const char* text = nullptr;
    dbus_message_iter_get_basic(&variant, &text);
    return std::string(text ? text : "");
}

// The failure a peer answered with, mapped as libatspi's report of it would be.
std::optional<AXResult> failureOf(DBusMessage* reply) {
    if (dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_ERROR) {
        return std::nullopt;
    }
    DBusError error;
    dbus_error_init(&error);
    dbus_set_error_from_message(&error, reply);
    std::string message = error.message ? error.message : "";
    dbus_error_free(&error);
    return AXResult{errorOfMessage(message), {}};
}

// Reads a struct of four int32 values in order x, y, width, height. A short or mistyped struct
// gives nothing.
std::optional<Rect> extentsOf(DBusMessage* reply) {
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply, &iter) ||
        dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRUCT) {
        return std::nullopt;
    }
    DBusMessageIter fields;
    dbus_message_iter_recurse(&iter, &fields);
    dbus_int32_t values[4];
    for (int i = 0; i < 4; ++i) {
        if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_INT32) {
            return std::nullopt;
        }
        dbus_message_iter_get_basic(&fields, &values[i]);
        dbus_message_iter_next(&fields);
    }
    return Rect{static_cast<double>(values[0]), static_cast<double>(values[1]),
                static_cast<double>(values[2]), static_cast<double>(values[3])};
}

// The first argument must be a string; an empty string is still a value.
std::optional<std::string> textOf(DBusMessage* reply) {
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply, &iter) ||
        dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
        return std::nullopt;
    }
    const char* text = nullptr;
    dbus_message_iter_get_basic(&iter, &text);
    return std::string(text ? text : "");
}

// Unpacks a variant that holds a double. A value of another numeric type gives nothing, and
// nothing is stored for it.
std::optional<double> currentValueOf(DBusMessage* reply) {
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply, &iter) ||
        dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT) {
        return std::nullopt;
    }
    DBusMessageIter variant;
    dbus_message_iter_recurse(&iter, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_DOUBLE) {
        return std::nullopt;
    }
    double value = 0;
    dbus_message_iter_get_basic(&variant, &value);
    return value;
}

}  // namespace

// No bus traffic: whether the process has an accessible application is checked on each use of the
// handle.
AXElement X11Desktop::applicationElement(pid_t pid) {
    return AXElement(std::make_shared<AtspiRef>(pid));
}

// The time-out is kept per process, so setting it through any element of an app affects every
// element of that app.
AXError X11Desktop::setMessagingTimeout(const AXElement& element, double seconds) {
    auto* ref = dynamic_cast<const AtspiRef*>(element.ref());
    // `!(seconds >= 0)` rejects NaN as well as negative values.
    if (!ref || !(seconds >= 0)) {
        return AXError::illegalArgument;
    }
    std::lock_guard lock(AccessibilityState::lock());
    pid_t pid = ref->pid();
    if (ref->object()) {
        GError* error = nullptr;
        // An object handle's process is looked up through the bus-name cache; a pid handle uses
        // its stored pid.
        pid = static_cast<pid_t>(processOf(ref->object(), &error));
        if (error) {
            return errorOf(error);
        }
    }
    // Zero removes the override, so the process goes back to the default.
    if (seconds == 0) {
        accessibility_->timeouts.erase(pid);
    } else {
        // Example: 2.5 s becomes 2500 ms. 0.0004 s truncates to 0 and is raised to the 1 ms
        // minimum.
        accessibility_->timeouts[pid] = std::max(1, static_cast<int>(seconds * 1000));
    }
    return AXError::success;
}

// Checks an in-force snapshot first, then connects and pumps, then reads live. A pid handle goes
// through the application branch; an object handle goes through objectAttribute under its
// process's time-out.
AXResult X11Desktop::copyAttributeValue(const AXElement& element, std::string_view attribute) {
    auto* ref = dynamic_cast<const AtspiRef*>(element.ref());
    if (!ref) {
        return {AXError::illegalArgument, {}};
    }
    std::lock_guard lock(AccessibilityState::lock());
    if (ref->object()) {
        // The snapshot is consulted before connecting, so a prefetched answer is returned without
        // any bus work. Pid handles are never served from a snapshot.
        if (const AXResult* answer = snapshotAnswer(*accessibility_, ref->object(), attribute)) {
            return *answer;
        }
    }
    if (!connect(*accessibility_)) {
        return {AXError::apiDisabled, {}};
    }
    // Pumping first lets libatspi apply the apps' queued cache updates before this read.
    pump();
    GError* error = nullptr;
    if (!ref->object()) {
        applyTimeout(*accessibility_, ref->pid());
        // The application is found again on every call. A process that has gone, or has no
        // accessible application, yields cannotComplete.
        AtspiAccessible* app = findApplication(ref->pid());
        if (!app) {
            return {AXError::cannotComplete, {}};
        }
        // The default for any attribute not handled below.
        AXResult result{AXError::attributeUnsupported, {}};
        // An application's windows and its children are the same list, its top-level children.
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
            // Two passes: pass 0 tries only active windows, pass 1 tries every window. Example: if
            // only an inactive window has a focused widget, pass 0 finds nothing and pass 1
            // returns it.
            result = {AXError::noValue, {}};
            AXResult windows = children(app);
            if (windows.elements()) {
                // The active window first: a focused widget of an inactive
                // window is not where typing goes.
                for (int pass = 0; pass < 2 && result.error == AXError::noValue; ++pass) {
                    for (const auto& window : *windows.elements()) {
                        // children() makes only AtspiRef handles with objects, so this cast
                        // matches what the list holds.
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
                // A failure to list the windows is returned as it is.
                result = windows;
            }
        }
        // The application's reference is dropped after every branch, whatever the result.
        g_object_unref(app);
        return result;
    }

    AtspiAccessible* object = ref->object();
    // An object's own process sets the time-out, through the bus-name cache.
    guint pid = processOf(object, &error);
    if (error) {
        return {errorOf(error), {}};
    }
    applyTimeout(*accessibility_, static_cast<pid_t>(pid));
    return objectAttribute(object, static_cast<pid_t>(pid), attribute);
}

// Runs with the lock held and the process's time-out applied. It answers one attribute of an
// object handle, live.
AXResult X11Desktop::objectAttribute(AtspiAccessible* object, pid_t pid,
                                     std::string_view attribute) {
    GError* error = nullptr;
    // Role and subrole both read the role name, so a failure there reaches both attributes the
    // same way.
    if (attribute == ax::role || attribute == ax::subrole) {
        gchar* name = atspi_accessible_get_role_name(object, &error);
        if (error) {
            g_free(name);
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
    // Title reads the name and description reads the description; each is freed after it is
    // copied.
    if (attribute == ax::title || attribute == ax::description) {
        gchar* text = attribute == ax::title ? atspi_accessible_get_name(object, &error)
                                             : atspi_accessible_get_description(object, &error);
        if (error) {
            g_free(text);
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
    // The Text interface is tried before Value, so an element with both reports its text. Empty
    // text is a success with an empty string, unlike the title.
    if (attribute == ax::value) {
        if (AtspiText* text = atspi_accessible_get_text_iface(object)) {
            gchar* contents = atspi_text_get_text(text, 0, -1, &error);
            g_object_unref(text);
            if (error) {
                g_free(contents);
                return {errorOf(error), {}};
            }
            std::string value = contents ? contents : "";
            g_free(contents);
            return {AXError::success, value};
        }
        // A numeric value is returned as a double. An element with neither interface has no value.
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
    // Example: a position read at 0 ms asks the bus and records the rectangle. A size read of the
    // same element at 20 ms reuses it and clears the record. A position read at 30 ms then asks
    // the bus again.
    if (attribute == ax::position || attribute == ax::size) {
        // Readers ask for the position and then the size of the same element:
        // the second answer comes from the first request when it is that recent.
        // The element is named by its bus name and path, not its address,
        // which a freed object may hand on; and the kept answer serves the
        // other attribute once only.
        static std::string lastElement;
        // These statics are shared by all threads, and the accessibility lock serialises access to
        // them.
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
                // libatspi hands back a rectangle even when the call failed.
                g_free(extents);
                return {errorOf(error), {}};
            }
            rect = Rect{static_cast<double>(extents->x), static_cast<double>(extents->y),
                        static_cast<double>(extents->width), static_cast<double>(extents->height)};
            g_free(extents);
            // Window-like objects whose parent is the application have their rectangle converted
            // for this process by clientRectForExtents.
            if (isTopLevelWindow(object)) {
                rect = clientRectForExtents(pid, rect);
            }
            lastElement = element;
            // Stores the library's own constant, never the caller's view, so the static
            // string_view cannot outlive the text it points at.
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
    // A null parent with no error means the element has none.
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
        // The application or desktop parent is replaced by the pid handle, so a window's parent
        // equals applicationElement for that process. A failed role read keeps the object parent.
        if (role == ATSPI_ROLE_APPLICATION || role == ATSPI_ROLE_DESKTOP_FRAME) {
            g_object_unref(parent);
            return {AXError::success, applicationElement(static_cast<pid_t>(pid))};
        }
        return {AXError::success, wrap(parent)};
    }
    if (attribute == ax::focused) {
        // The state set is read live; a failed read reports false rather than an error.
        return {AXError::success, hasState(object, ATSPI_STATE_FOCUSED)};
    }
    // Same single-match Collection query as the application branch, but rooted at this element.
    if (attribute == ax::focusedUIElement) {
        if (AtspiAccessible* focused = focusedBelow(object)) {
            return {AXError::success, wrap(focused)};
        }
        return {AXError::noValue, {}};
    }
    return {AXError::attributeUnsupported, {}};
}

// Never consults a snapshot: every write goes to the app. Only a focus request and a string value
// are supported.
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
        // The AXValue must hold a bool; any other type is an illegal argument.
        const bool* focus = std::get_if<bool>(&value);
        if (!focus) {
            return AXError::illegalArgument;
        }
        if (!*focus) {
            // Clearing focus is accepted and does nothing.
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
        // The app can refuse without an error; that is reported as cannotComplete.
        return done ? AXError::success : AXError::cannotComplete;
    }
    if (attribute == ax::value) {
        const std::string* text = std::get_if<std::string>(&value);
        AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(ref->object());
        // The value's type is checked first: a non-string is illegalArgument even when nothing is
        // editable. A string on a non-editable element is unsupported.
        if (!text || !editable) {
            if (editable) {
                g_object_unref(editable);
            }
            return text ? AXError::attributeUnsupported : AXError::illegalArgument;
        }
        // Replaces the whole text content, not a selection or range.
        gboolean done = atspi_editable_text_set_text_contents(editable, text->c_str(), &error);
        g_object_unref(editable);
        if (error) {
            return errorOf(error);
        }
        return done ? AXError::success : AXError::cannotComplete;
    }
    return AXError::attributeUnsupported;
}

// Only the press action exists. Other actions are rejected before the lock is taken.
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
    // A pid handle has no object, so it has no action to perform.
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
    // The names are tried in priority order, and the whole action list is scanned for each one.
    // Example: actions ["activate", "click"] choose index 1, because "click" is tried first.
    for (const char* wanted : {"click", "press", "activate", "toggle", "jump"}) {
        for (int i = 0; i < count && chosen < 0; ++i) {
            gchar* name = atspi_action_get_action_name(actions, i, &error);
            // An action whose name cannot be read is skipped; the others are still compared.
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
    // Runs the chosen action by its index from the scan above.
    gboolean done = atspi_action_do_action(actions, chosen, &error);
    g_object_unref(actions);
    if (error) {
        return errorOf(error);
    }
    return done ? AXError::success : AXError::cannotComplete;
}

// A pid handle answers with no lock or bus work. An object handle goes through the bus-name cache
// under the lock.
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

// Three round trips instead of several per element: one Collection query
// gives every object below the root, then the roles, children and interfaces
// of all of them are asked at once, then (with the secure elements known) the
// names, extents, text and current values. Every call on one connection, at
// most one messaging time-out each round. An answer the app did not give in
// time, or one that does not fit, is left out, so that the walk asks live and
// fails or succeeds exactly as it would have.
std::unique_ptr<AXTreeSnapshot> X11Desktop::prefetchTree(const AXElement& root,
                                                         const AXTreeRequest& request) {
    // Null means no snapshot, so every read goes live. That covers pid handles and a request for
    // zero elements.
    auto* rootRef = dynamic_cast<const AtspiRef*>(root.ref());
    if (!rootRef || !rootRef->object() || request.maxElements == 0) {
        return nullptr;
    }
    // The budget in seconds, as a steady_clock time point; inTime checks it between rounds.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(request.budgetSeconds));
    auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };
    auto wants = [&](std::string_view attribute) {
        return std::find(request.attributes.begin(), request.attributes.end(), attribute) !=
               request.attributes.end();
    };
    auto withheld = [&](std::string_view attribute) {
        return std::find(request.secretAttributes.begin(), request.secretAttributes.end(),
                         attribute) != request.secretAttributes.end();
    };

    // The lock is held for the whole prefetch, so other threads' accessibility calls wait until it
    // ends.
    std::lock_guard lock(AccessibilityState::lock());
    if (!connect(*accessibility_)) {
        return nullptr;
    }
    pump();
    AtspiAccessible* rootObject = rootRef->object();
    // The root's application connection and bus name; every pipelined call goes to this one peer.
    const AtspiApplication* app = ATSPI_OBJECT(rootObject)->app;
    if (!app || !app->bus || !app->bus_name) {
        return nullptr;
    }
    GError* error = nullptr;
    // The process is needed for its time-out and for converting window rectangles.
    pid_t pid = static_cast<pid_t>(processOf(rootObject, &error));
    if (error) {
        g_error_free(error);
        return nullptr;
    }
    const int timeoutMs = timeoutFor(*accessibility_, pid);

    // Every object below the root. libatspi waits longer for an app that
    // started moments ago; the read ahead waits the messaging time-out only.
    std::unordered_map<std::string, AXElement> objects;
    // The root is entered first under its own handle, so a later match with the same key cannot
    // replace it.
    objects.emplace(keyOf(rootObject), root);
    {
        // The second value 0 drops libatspi's longer wait for newly started apps during this one
        // query. applyTimeout restores both values on every path after it.
        atspi_set_timeout(timeoutMs, 0);
        AtspiCollection* collection = atspi_accessible_get_collection_iface(rootObject);
        if (!collection) {
            applyTimeout(*accessibility_, pid);
            return nullptr;
        }
        AtspiStateSet* states = atspi_state_set_new(nullptr);
        AtspiMatchRule* rule = atspi_match_rule_new(
            states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
            ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
        // Asks for twice maxElements, capped at 65536. Example: 500 asks for 1000, and 100000 asks
        // for 65536. The walk later keeps at most maxElements of them.
        GArray* matches = atspi_collection_get_matches(
            collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL,
            static_cast<gint>(std::min<std::size_t>(request.maxElements * 2, 1 << 16)), TRUE,
            &error);
        applyTimeout(*accessibility_, pid);
        g_object_unref(rule);
        g_object_unref(states);
        g_object_unref(collection);
        if (error) {
            g_error_free(error);
            return nullptr;
        }
        if (matches) {
            for (guint i = 0; i < matches->len; ++i) {
                AtspiAccessible* object = g_array_index(matches, AtspiAccessible*, i);
                // Objects of another application are dropped, because the pipelines talk only to
                // the root app's connection. When a key is already present, emplace discards the
                // new handle, and with it that extra reference.
                if (object && ATSPI_OBJECT(object)->app == app) {
                    objects.emplace(keyOf(object), wrap(object));
                } else if (object) {
                    g_object_unref(object);
                }
            }
            g_array_free(matches, TRUE);
        }
    }
    if (!inTime()) {
        return nullptr;
    }

    auto answers = std::make_unique<TreeAnswers>();
    // A later store for the same element and attribute replaces the earlier one.
    auto store = [&](const std::string& element, std::string_view attribute, AXResult result) {
        answers->answers.insert_or_assign(answerKey(element, attribute), std::move(result));
    };

    // Roles, children, interfaces and names of every object: from one call
    // to the app's accessibility cache where it has them all, else asked of
    // each object, all at once.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    // What one object's shape reads gave. An empty optional means unknown. The *Failure fields
    // hold an error the app answered with. The *Call fields are pipeline indexes, or `none` when
    // nothing was asked.
    struct Shape {
        std::optional<AXResult> roleFailure;
        std::optional<std::uint32_t> role;
        std::optional<std::vector<std::string>> interfaces;
        std::optional<AXResult> childrenFailure;
        std::optional<std::vector<std::string>> children;
        std::optional<std::string> name;
        std::optional<std::string> description;
        std::size_t roleCall = none;
        std::size_t childrenCall = none;
        std::size_t interfacesCall = none;
    };
    std::unordered_map<std::string, Shape> shapes;
    {
        // A single pipelined Cache.GetItems call gives every cached object of the app in one
        // reply.
        DBusPipeline cacheRead(app->bus, timeoutMs);
        std::size_t call = cacheRead.add(dbus_message_new_method_call(
            app->bus_name, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems"));
        cacheRead.run();
        // An app that does not answer in time is read live, as before.
        if (cacheRead.incomplete()) {
            return nullptr;
        }
        std::unordered_map<std::string, CacheItem> items;
        // A missing reply, an error, or an unknown layout leaves `items` empty, so every object is
        // then asked separately.
        if (DBusMessage* reply = cacheRead.reply(call); reply && !failureOf(reply)) {
            items = cacheItemsOf(reply);
        }
        // Children in index order, kept only where the cache holds every one.
        std::unordered_map<std::string, std::vector<std::pair<int, std::string>>> childrenOf;
        // Groups each cached item under its parent's key, paired with its index for sorting.
        for (const auto& [key, item] : items) {
            childrenOf[item.parent].emplace_back(item.index, key);
        }
        for (const auto& [key, element] : objects) {
            auto item = items.find(key);
            if (item == items.end()) {
                continue;
            }
            Shape& shape = shapes[key];
            shape.role = item->second.role;
            shape.interfaces = item->second.interfaces;
            shape.name = item->second.name;
            shape.description = item->second.description;
            // Example: childCount 3 with indexes 0, 1, 3 is incomplete, so that object's children
            // are asked with GetChildren. A leaf with childCount 0 gets an empty, complete list.
            auto& listed = childrenOf[key];
            std::sort(listed.begin(), listed.end());
            bool complete = static_cast<int>(listed.size()) == item->second.childCount;
            for (std::size_t i = 0; complete && i < listed.size(); ++i) {
                complete = listed[i].first == static_cast<int>(i);
            }
            if (complete) {
                std::vector<std::string> children;
                for (auto& [index, child] : listed) {
                    children.push_back(child);
                }
                shape.children = std::move(children);
            }
        }
    }
    // Only the parts the cache did not supply are asked. An object missing from the cache gets all
    // three calls.
    DBusPipeline shapeReads(app->bus, timeoutMs);
    for (const auto& [key, element] : objects) {
        AtspiAccessible* object = static_cast<const AtspiRef*>(element.ref())->object();
        // This creates a Shape for every collected object, so the walk below finds one for each.
        Shape& shape = shapes[key];
        if (!shape.role) {
            shape.roleCall = shapeReads.add(accessibleCall(object, "GetRole"));
        }
        if (!shape.interfaces) {
            shape.interfacesCall = shapeReads.add(accessibleCall(object, "GetInterfaces"));
        }
        if (!shape.children) {
            shape.childrenCall = shapeReads.add(accessibleCall(object, "GetChildren"));
        }
    }
    // The round is sent only while time remains. The loop below then takes whatever replies exist.
    if (inTime()) {
        shapeReads.run();
    }
    for (auto& [key, shape] : shapes) {
        if (DBusMessage* reply = shapeReads.reply(shape.roleCall)) {
            // An error reply is kept as a failure. A success with an unexpected shape leaves the
            // role unknown.
            shape.roleFailure = failureOf(reply);
            if (!shape.roleFailure) {
                shape.role = uint32Of(reply);
            }
        }
        // A failed interface read is dropped. The interfaces stay unknown, so the node's extents
        // and value are not prefetched.
        if (DBusMessage* reply = shapeReads.reply(shape.interfacesCall);
            reply && !failureOf(reply)) {
            shape.interfaces = stringsOf(reply);
        }
        // A children failure is kept for the children answer. A malformed list leaves the children
        // unknown.
        if (DBusMessage* reply = shapeReads.reply(shape.childrenCall)) {
            shape.childrenFailure = failureOf(reply);
            if (!shape.childrenFailure) {
                shape.children = referencesOf(reply);
            }
        }
    }

    // The walk's own order, depth first from the root.
    struct Node {
        // Borrowed pointer; the handle in `objects` owns it.
        AtspiAccessible* object = nullptr;
        std::string key;
        AtspiRole role = ATSPI_ROLE_INVALID;
        // Points into `shapes`, which is not changed after this point, so the pointer stays valid.
        const Shape* shape = nullptr;
        bool secret = false;
    };
    std::vector<Node> nodes;
    std::unordered_set<std::string> visited;
    // Depth-first pre-order from the root at depth 0. It stops at maxDepth, at maxElements nodes,
    // or at a key already visited, which stops cycles and repeated children.
    std::function<void(const std::string&, int, bool)> visit = [&](const std::string& key,
                                                                   int depth, bool secretAbove) {
        if (depth > request.maxDepth || nodes.size() >= request.maxElements ||
            !visited.insert(key).second) {
            return;
        }
        auto object = objects.find(key);
        auto found = shapes.find(key);
        // An object outside the collected set is not walked; its answers are read live.
        if (object == objects.end() || found == shapes.end()) {
            return;
        }
        const Shape& shape = found->second;
        Node node;
        node.object = static_cast<const AtspiRef*>(object->second.ref())->object();
        node.key = key;
        node.shape = &shape;
        AXResult roleResult{AXError::cannotComplete, {}};
        AXResult subroleResult{AXError::cannotComplete, {}};
        // The app's error for the role stands for both the role and the subrole.
        if (shape.roleFailure) {
            roleResult = subroleResult = *shape.roleFailure;
        } else if (shape.role && *shape.role < ATSPI_ROLE_COUNT &&
                   *shape.role != ATSPI_ROLE_EXTENDED) {
            // A role number outside the library's range, or the extended role, leaves the role
            // unknown.
            node.role = static_cast<AtspiRole>(*shape.role);
            gchar* name = atspi_role_get_name(node.role);
            roleResult = {AXError::success, axRoleForAtspiRole(name ? name : "")};
            g_free(name);
            // AT-SPI has no subroles; a secret field is known by its role alone.
            subroleResult = {AXError::noValue, {}};
        }
        // A role that is not known here is read live; until then the element
        // counts as secret.
        const bool roleKnown = shape.roleFailure || node.role != ATSPI_ROLE_INVALID;
        // Secrecy passes down to every descendant. Example: a password field's child is secret
        // even though its own role is not.
        node.secret = secretAbove || !roleKnown ||
                      (request.isSecret && request.isSecret(roleResult, subroleResult));
        // An unknown role stores nothing, so the walk reads the role live.
        if (roleKnown && wants(ax::role)) {
            store(key, ax::role, roleResult);
        }
        if (roleKnown && wants(ax::subrole)) {
            store(key, ax::subrole, subroleResult);
        }

        std::vector<std::string> below;
        // The app's failure to list the children is stored as the children answer.
        if (shape.childrenFailure && wants(ax::children)) {
            store(key, ax::children, *shape.childrenFailure);
        }
        // The children answer is stored, and the walk goes down, only when every child is among
        // the collected objects. Otherwise nothing is stored, and this subtree is left to live
        // reads.
        if (shape.children) {
            std::vector<AXElement> children;
            bool known = true;
            for (const std::string& child : *shape.children) {
                auto listed = objects.find(child);
                if (listed == objects.end()) {
                    known = false;
                    break;
                }
                children.push_back(listed->second);
            }
            if (known) {
                below = *shape.children;
                if (wants(ax::children)) {
                    store(key, ax::children, {AXError::success, std::move(children)});
                }
            }
        }
        // Copied before `node` is moved into the list.
        const bool secret = node.secret;
        nodes.push_back(std::move(node));
        for (const std::string& child : below) {
            visit(child, depth + 1, secret);
        }
    };
    visit(keyOf(rootObject), 0, false);
    // One round that ran into the time-out is enough: the app is not
    // answering, and what was not read is read live.
    if (!inTime() || shapeReads.incomplete()) {
        return std::make_unique<X11TreeSnapshot>(*accessibility_, std::move(answers));
    }

    // Names, extents, text and current values, with nothing secret asked.
    enum class Kind { title, description, extents, text, currentValue };
    struct Call {
        std::size_t node;
        Kind kind;
        std::size_t index;
        bool topLevelWindow = false;
    };
    // Dereferences the interfaces list; it is called only after the check below has made sure the
    // list is known.
    auto has = [](const Node& node, std::string_view interface) {
        const auto& interfaces = *node.shape->interfaces;
        return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end();
    };
    std::vector<Call> calls;
    DBusPipeline reads(app->bus, timeoutMs);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& node = nodes[i];
        AtspiAccessible* object = node.object;
        // An unnamed widget has no title, so that its description is used.
        auto named = [](const std::string& text) {
            return text.empty() ? AXResult{AXError::noValue, {}} : AXResult{AXError::success, text};
        };
        // For a secret node, a withheld attribute is neither stored nor asked, so the walk must
        // read it live.
        if (wants(ax::title) && !(node.secret && withheld(ax::title))) {
            // A name from the cache needs no call; an empty name becomes noValue, as in the live
            // read.
            if (node.shape->name) {
                store(node.key, ax::title, named(*node.shape->name));
            } else {
                calls.push_back(
                    Call{i, Kind::title, reads.add(propertyCall(object, kAccessible, "Name"))});
            }
        }
        if (wants(ax::description) && !(node.secret && withheld(ax::description))) {
            if (node.shape->description) {
                store(node.key, ax::description, named(*node.shape->description));
            } else {
                calls.push_back(Call{i, Kind::description,
                                     reads.add(propertyCall(object, kAccessible, "Description"))});
            }
        }
        // Without a known interface list, the extents and value reads are left to the live path.
        if (!node.shape->interfaces) {
            continue;
        }
        if (wants(ax::position) || wants(ax::size)) {
            // One GetExtents call answers both position and size. Without the Component interface,
            // both are stored as unsupported.
            if (has(node, "org.a11y.atspi.Component")) {
                bool windowLike = node.role == ATSPI_ROLE_FRAME || node.role == ATSPI_ROLE_WINDOW ||
                                  node.role == ATSPI_ROLE_DIALOG || node.role == ATSPI_ROLE_ALERT ||
                                  node.role == ATSPI_ROLE_FILE_CHOOSER;
                // isTopLevel is a live call, made only for window-like roles, so that the reply
                // can be converted like the live path's.
                calls.push_back(Call{i, Kind::extents, reads.add(extentsCall(object)),
                                     windowLike && isTopLevel(object)});
            } else {
                store(node.key, ax::position, {AXError::attributeUnsupported, {}});
                store(node.key, ax::size, {AXError::attributeUnsupported, {}});
            }
        }
        if (wants(ax::value) && !(node.secret && withheld(ax::value))) {
            // Text is chosen before Value, the same precedence as objectAttribute. An element with
            // neither gets noValue.
            if (has(node, "org.a11y.atspi.Text")) {
                calls.push_back(Call{i, Kind::text, reads.add(textCall(object))});
            } else if (has(node, "org.a11y.atspi.Value")) {
                calls.push_back(
                    Call{i, Kind::currentValue,
                         reads.add(propertyCall(object, "org.a11y.atspi.Value", "CurrentValue"))});
            } else {
                store(node.key, ax::value, {AXError::noValue, {}});
            }
        }
    }
    // Nothing is sent when nothing is asked or the budget is spent; every read then has no reply
    // and stores nothing.
    if (!calls.empty() && inTime()) {
        reads.run();
    }
    for (const Call& call : calls) {
        DBusMessage* reply = reads.reply(call.index);
        // No reply means nothing is stored, and the walk reads that attribute live.
        if (!reply) {
            continue;
        }
        const std::string& key = nodes[call.node].key;
        std::optional<AXResult> failure = failureOf(reply);
        switch (call.kind) {
            case Kind::title:
            case Kind::description: {
                std::string_view attribute = call.kind == Kind::title ? ax::title : ax::description;
                if (failure) {
                    store(key, attribute, *failure);
                } else if (std::optional<std::string> text = variantStringOf(reply)) {
                    // An unnamed widget has no title, so that its description is used.
                    store(key, attribute,
                          text->empty() ? AXResult{AXError::noValue, {}}
                                        : AXResult{AXError::success, std::move(*text)});
                }
                break;
            }
            case Kind::extents: {
                // An error is stored for both attributes. A malformed success stores neither.
                std::optional<Rect> rect = failure ? std::nullopt : extentsOf(reply);
                if (!failure && !rect) {
                    break;
                }
                // Converted for this process exactly as objectAttribute converts a live read.
                if (rect && call.topLevelWindow) {
                    rect = clientRectForExtents(pid, *rect);
                }
                store(key, ax::position,
                      failure ? *failure : AXResult{AXError::success, Point{rect->x, rect->y}});
                store(key, ax::size,
                      failure ? *failure
                              : AXResult{AXError::success, AXSize{rect->width, rect->height}});
                break;
            }
            case Kind::text:
                // Empty text is stored as a success, unlike an empty name.
                if (failure) {
                    store(key, ax::value, *failure);
                } else if (std::optional<std::string> text = textOf(reply)) {
                    store(key, ax::value, {AXError::success, std::move(*text)});
                }
                break;
            // A non-double CurrentValue stores nothing, so the value is read live.
            case Kind::currentValue:
                if (failure) {
                    store(key, ax::value, *failure);
                } else if (std::optional<double> current = currentValueOf(reply)) {
                    store(key, ax::value, {AXError::success, *current});
                }
                break;
        }
    }
    return std::make_unique<X11TreeSnapshot>(*accessibility_, std::move(answers));
}

// The argument is not used. The result is true only when libatspi connects and the desktop's child
// count answers without error.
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
