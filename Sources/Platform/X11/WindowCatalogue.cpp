/*
 * Reads the X server's top-level windows, monitors and active window over xcb. Each batch of
 * requests is sent before any reply is collected, so a batch costs about one round trip. read()
 * issues the root-level requests, then listWindows() turns each root child into a listed window.
 * Without a window manager the child is used directly; with one, the child is a frame searched
 * breadth-first for the descendant marked with WM_STATE. frameOf_ is rebuilt by each listing and
 * lets the next listing and captureWindows() ask for a frame's previous client ahead of time.
 * mutex_ serialises read(), captureWindows() and setStageHook(), and the stage hook runs while it
 * is held.
 */
#include "WindowCatalogue.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "X11Support.hpp"

namespace mirl::platform::x11 {

namespace {

struct FreeReply {
    // xcb allocates replies with malloc, so they are released with free.
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Collects one reply; an error reply (the window is gone) comes back empty.
template <typename T, typename Cookie>
Reply<T> take(xcb_connection_t* connection,
              T* (*collect)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    // On an error reply the collect function returns null and fills `error`, which is freed here.
    // Callers test the result for null to detect a window that vanished.
    Reply<T> reply(collect(connection, cookie, &error));
    std::free(error);
    return reply;
}

template <typename Cookie>
void discard(xcb_connection_t* connection, Cookie cookie) {
    // Tells xcb to drop the reply when it arrives. Every cookie sent must be either taken or
    // discarded, or its reply stays queued on the connection.
    xcb_discard_reply(connection, cookie.sequence);
}

// Xlib's limits for the same reads, kept so that titles and classes come out
// exactly as Xlib gave them (in 32-bit units).
constexpr std::uint32_t netNameLength = 4096;
constexpr std::uint32_t stringLength = 8192;  // BUFSIZ, as XFetchName and XGetClassHint read
// Room for 1024 CARDINAL or WINDOW items; only the first item is ever read.
constexpr std::uint32_t cardinalLength = 1024;

// Indexes into atomNames and atoms_, so all three must keep the same order.
enum AtomIndex {
    wmState,
    supportingWmCheck,
    netActiveWindow,
    netWmPid,
    netWmName,
    utf8String,
    panelTag,
    atomCount,
};
static_assert(atomCount <= 8, "WindowCatalogue::atoms_ holds every atom");

constexpr const char* atomNames[atomCount] = {
    "WM_STATE",           "_NET_SUPPORTING_WM_CHECK",
    "_NET_ACTIVE_WINDOW", "_NET_WM_PID",
    "_NET_WM_NAME",       "UTF8_STRING",
    panelTagName,
};

// Reads from offset 0 for `length` 32-bit units without deleting anything. A length of 0 fetches
// only the actual type and format, which is enough to test whether a property exists with a given
// type.
xcb_get_property_cookie_t askProperty(xcb_connection_t* connection, xcb_window_t window,
                                      xcb_atom_t property, xcb_atom_t type, std::uint32_t length) {
    return xcb_get_property(connection, 0, window, property, type, 0, length);
}

// The property's bytes when it has `type` in `format`, else nothing.
std::optional<std::string_view> propertyBytes(const xcb_get_property_reply_t* reply,
                                              xcb_atom_t type, int format) {
    // A missing property comes back with type None and format 0, and a property of another type
    // comes back with that other type, so both fail here. A present but empty property, or one
    // read with length 0, gives an empty view that still counts as found.
    if (!reply || reply->type != type || reply->format != format) {
        return std::nullopt;
    }
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
    auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply));
    return std::string_view(data, length);
}

// The property's 32-bit items when it has `type`, else nothing.
std::optional<std::vector<std::uint32_t>> propertyItems(const xcb_get_property_reply_t* reply,
                                                        xcb_atom_t type) {
    auto bytes = propertyBytes(reply, type, 32);
    if (!bytes) {
        return std::nullopt;
    }
    // Trailing bytes that do not fill a whole item are dropped: 9 bytes give 2 items.
    std::vector<std::uint32_t> items(bytes->size() / 4);
    std::memcpy(items.data(), bytes->data(), items.size() * 4);
    return items;
}

// The text up to the first NUL, as C string functions read it.
std::string cString(std::string_view bytes) {
    // Without a NUL, find returns npos and all the text is kept: "abc\0d" gives "abc", and "abc"
    // gives "abc".
    return std::string(bytes.substr(0, bytes.find('\0')));
}

// What identifies a client window: its geometry, its place on the root, and
// the properties the window list shows.
struct ClientRequests {
    xcb_window_t window = 0;
    // Left zeroed when the caller already holds the window's geometry reply.
    xcb_get_geometry_cookie_t geometry{};
    xcb_translate_coordinates_cookie_t translate{};
    xcb_get_property_cookie_t pid{}, netName{}, name{}, wmClass{};
};

}  // namespace

struct WindowCatalogue::Requests {
    xcb_connection_t* connection;
    const std::uint32_t* atoms;
    xcb_window_t root;

    // Sends every request that collectClient reads, without waiting for any reply. The result must
    // later go either to collectClient or to discardClient with the same withGeometry, or its
    // replies stay pending.
    ClientRequests askClient(xcb_window_t window, bool withGeometry = true) const {
        ClientRequests asked;
        asked.window = window;
        if (withGeometry) {
            asked.geometry = xcb_get_geometry(connection, window);
        }
        // Translating the window's origin to the root gives its position on the root however
        // deeply it is nested.
        asked.translate = xcb_translate_coordinates(connection, window, root, 0, 0);
        asked.pid =
            askProperty(connection, window, atoms[netWmPid], XCB_ATOM_CARDINAL, cardinalLength);
        asked.netName =
            askProperty(connection, window, atoms[netWmName], atoms[utf8String], netNameLength);
        asked.name =
            askProperty(connection, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, stringLength);
        asked.wmClass =
            askProperty(connection, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, stringLength);
        return asked;
    }

    void discardClient(const ClientRequests& asked, bool withGeometry = true) const {
        if (withGeometry) {
            discard(connection, asked.geometry);
        }
        for (auto cookie : {asked.pid, asked.netName, asked.name, asked.wmClass}) {
            discard(connection, cookie);
        }
        // The translate cookie has a different type from the others, so it is discarded on its
        // own.
        discard(connection, asked.translate);
    }

    // The window as the list shows it, or nothing when it went away. The
    // geometry reply is the one `asked` holds unless one is given.
    std::optional<TopLevel> collectClient(const ClientRequests& asked,
                                          const xcb_get_geometry_reply_t* given = nullptr) const {
        // Every reply is taken before the early return below, so none is left outstanding on the
        // connection.
        Reply<xcb_get_geometry_reply_t> own;
        if (!given) {
            own = take(connection, xcb_get_geometry_reply, asked.geometry);
            given = own.get();
        }
        auto translated = take(connection, xcb_translate_coordinates_reply, asked.translate);
        auto pid = take(connection, xcb_get_property_reply, asked.pid);
        auto netName = take(connection, xcb_get_property_reply, asked.netName);
        auto name = take(connection, xcb_get_property_reply, asked.name);
        auto wmClass = take(connection, xcb_get_property_reply, asked.wmClass);
        if (!given || !translated) {
            return std::nullopt;
        }
        TopLevel window;
        window.client = asked.window;
        window.bounds =
            Rect{static_cast<double>(translated->dst_x), static_cast<double>(translated->dst_y),
                 static_cast<double>(given->width), static_cast<double>(given->height)};
        if (auto items = propertyItems(pid.get(), XCB_ATOM_CARDINAL); items && !items->empty()) {
            // Only the first CARDINAL is used as the process id.
            window.pid = static_cast<pid_t>((*items)[0]);
        }
        // _NET_WM_NAME in UTF-8 wins even when empty; WM_NAME only as Latin-1
        // text (other encodings give no title), read up to its first NUL.
        if (auto text = propertyBytes(netName.get(), atoms[utf8String], 8)) {
            window.title = std::string(*text);
        } else if (auto latin = propertyBytes(name.get(), XCB_ATOM_STRING, 8)) {
            window.title = cString(*latin);
        }
        // WM_CLASS holds the instance name, a NUL, then the class name.
        if (auto hint = propertyBytes(wmClass.get(), XCB_ATOM_STRING, 8)) {
            if (auto end = hint->find('\0'); end != std::string_view::npos) {
                // The class name follows the first NUL: "xterm\0XTerm\0" gives "XTerm". With no
                // NUL, className stays unset.
                window.className = cString(hint->substr(end + 1));
            }
        }
        return window;
    }
};

WindowCatalogue::WindowCatalogue(_XDisplay* display, pid_t helperPid)
    : display_(display),
      connection_(XGetXCBConnection(display)),
      root_(static_cast<std::uint32_t>(DefaultRootWindow(display))),
      helperPid_(helperPid) {
    // Atoms live as long as the server, so they are asked for once.
    xcb_intern_atom_cookie_t cookies[atomCount];
    // All intern requests go out before the first reply is read, so the seven atoms cost one round
    // trip.
    for (int i = 0; i < atomCount; ++i) {
        cookies[i] = xcb_intern_atom(
            connection_, 0, static_cast<std::uint16_t>(std::strlen(atomNames[i])), atomNames[i]);
    }
    // Queues the RandR extension query beside the interns, so its answer arrives in the same round
    // trip.
    xcb_prefetch_extension_data(connection_, &xcb_randr_id);
    for (int i = 0; i < atomCount; ++i) {
        auto reply = take(connection_, xcb_intern_atom_reply, cookies[i]);
        // An atom that could not be interned is stored as None.
        atoms_[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    // Monitor requests use RandR only when it is present; otherwise monitorsFrom falls back to
    // Xinerama or the root.
    hasRandr_ = randr && randr->present;
}

void WindowCatalogue::setStageHook(std::function<void(int stage)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    stageHook_ = std::move(hook);
}

void WindowCatalogue::stage(int number) {
    // Runs with mutex_ held by read(), so a hook must not call read(), captureWindows() or
    // setStageHook(), because std::mutex is not recursive.
    if (stageHook_) {
        stageHook_(number);
    }
}

// Takes a RandR monitors reply that may be null and that the caller still owns.
std::vector<Monitor> WindowCatalogue::monitorsFrom(void* reply) {
    std::vector<Monitor> result;
    if (auto* monitors = static_cast<xcb_randr_get_monitors_reply_t*>(reply)) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors); it.rem;
             xcb_randr_monitor_info_next(&it)) {
            Monitor monitor;
            // The monitor's name atom serves as its id.
            monitor.id = it.data->name;
            monitor.frame =
                Rect{static_cast<double>(it.data->x), static_cast<double>(it.data->y),
                     static_cast<double>(it.data->width), static_cast<double>(it.data->height)};
            monitor.primary = it.data->primary;
            result.push_back(monitor);
        }
    }
    if (result.empty()) {
        // Servers without RandR 1.5 monitors: Xinerama heads, else the root.
        int heads = 0;
        XineramaScreenInfo* screens = XineramaQueryScreens(display_, &heads);
        // Xinerama heads are numbered from 1 in server order, and the first head is taken as
        // primary.
        for (int i = 0; screens && i < heads; ++i) {
            result.push_back(Monitor{
                static_cast<std::uint32_t>(i + 1),
                Rect{static_cast<double>(screens[i].x_org), static_cast<double>(screens[i].y_org),
                     static_cast<double>(screens[i].width), static_cast<double>(screens[i].height)},
                i == 0});
        }
        if (screens) {
            XFree(screens);
        }
    }
    // As a last resort, one primary monitor with id 1 covers the default screen. The partition
    // below then turns an order such as A, B (primary), C into B, A, C.
    if (result.empty()) {
        int screen = DefaultScreen(display_);
        result.push_back(Monitor{1,
                                 Rect{0, 0, static_cast<double>(DisplayWidth(display_, screen)),
                                      static_cast<double>(DisplayHeight(display_, screen))},
                                 true});
    }
    // The primary monitor comes first; the rest keep the server's order.
    std::stable_partition(result.begin(), result.end(), [](const Monitor& m) { return m.primary; });
    return result;
}

// `parts` is a mask of windows, activeWindow and monitors. Every first-stage request is sent
// before any reply is read. The window list is built only when it is asked for or when it is
// needed to resolve the focus.
WindowCatalogue::Snapshot WindowCatalogue::read(unsigned parts) {
    std::lock_guard<std::mutex> lock(mutex_);
    Requests requests{connection_, atoms_, root_};

    // Stage 1: the root's children and what the root says about the desktop.
    xcb_query_tree_cookie_t rootTree{};
    xcb_get_property_cookie_t wmCheck{}, active{};
    xcb_get_input_focus_cookie_t focus{};
    xcb_randr_get_monitors_cookie_t monitorList{};
    // Kept as a lambda so the listing can be asked for late, when only the active window was
    // wanted and the window manager named none.
    auto askWindows = [&] {
        rootTree = xcb_query_tree(connection_, root_);
        wmCheck = askProperty(connection_, root_, atoms_[supportingWmCheck], XCB_ATOM_WINDOW,
                              cardinalLength);
    };
    bool listing = parts & windows;
    if (listing) {
        askWindows();
    }
    if (parts & activeWindow) {
        active = askProperty(connection_, root_, atoms_[netActiveWindow], XCB_ATOM_WINDOW,
                             cardinalLength);
        focus = xcb_get_input_focus(connection_);
    }
    if ((parts & monitors) && hasRandr_) {
        // The final argument asks for active monitors only.
        monitorList = xcb_randr_get_monitors(connection_, root_, 1);
    }

    Snapshot snapshot;
    std::optional<std::uint32_t> activeClient;
    Reply<xcb_get_input_focus_reply_t> focused;
    if (parts & activeWindow) {
        auto reply = take(connection_, xcb_get_property_reply, active);
        // A window id of 0 counts as no active window, so the focus fallback is used instead.
        if (auto items = propertyItems(reply.get(), XCB_ATOM_WINDOW);
            items && !items->empty() && (*items)[0] != 0) {
            activeClient = (*items)[0];
        }
        // The focus reply is taken even when _NET_ACTIVE_WINDOW answered, so its cookie never
        // stays pending.
        focused = take(connection_, xcb_get_input_focus_reply, focus);
    }
    if (parts & monitors) {
        Reply<xcb_randr_get_monitors_reply_t> reply;
        if (hasRandr_) {
            reply = take(connection_, xcb_randr_get_monitors_reply, monitorList);
        }
        snapshot.monitors = monitorsFrom(reply.get());
    }
    // Without a window manager's word on the active window, the focus tells
    // it, which needs the list of clients.
    bool focusNeedsList = (parts & activeWindow) && !activeClient;
    if (focusNeedsList && !listing) {
        // Asked for this late, the listing costs an extra round trip.
        askWindows();
        listing = true;
    }
    if (listing) {
        auto managedReply = take(connection_, xcb_get_property_reply, wmCheck);
        // The root counts as managed when _NET_SUPPORTING_WM_CHECK is present as a WINDOW
        // property, whatever its contents. Only then are root children treated as frames.
        bool managed = propertyItems(managedReply.get(), XCB_ATOM_WINDOW).has_value();
        auto tree = take(connection_, xcb_query_tree_reply, rootTree);
        stage(1);
        if (tree) {
            snapshot.windows = listWindows(requests, *tree, managed);
        }
        // Rebuilt by every listing, including one made only to find the focus, so the next guesses
        // come from the latest frames.
        frameOf_.clear();
        for (const auto& window : snapshot.windows) {
            frameOf_[static_cast<std::uint32_t>(window.client)] =
                static_cast<std::uint32_t>(window.frame);
        }
    }
    if (activeClient) {
        snapshot.active = *activeClient;
    } else if (focusNeedsList) {
        // With no focus reply the focus is taken as none, which gives 0.
        snapshot.active = focusedClient(focused ? focused->focus : 0, snapshot.windows);
    }
    if (!(parts & windows)) {
        // A listing made only to find the focus is not returned.
        snapshot.windows.clear();
    }
    return snapshot;
}

// Turns the root's children into listed windows in the same order as the tree reply. Children that
// vanished, input-only ones, and override-redirect ones without the panel tag are left out.
std::vector<TopLevel> WindowCatalogue::listWindows(const Requests& requests,
                                                   const xcb_query_tree_reply_t& rootTree,
                                                   bool managed) {
    const xcb_window_t* children = xcb_query_tree_children(&rootTree);
    int count = xcb_query_tree_children_length(&rootTree);

    // Stage 2: every root child at once. Without a window manager each child
    // is its own client, so everything the list shows is asked for now; with
    // one, the child is a frame whose client is found below.
    struct Child {
        xcb_get_window_attributes_cookie_t attributes{};
        ClientRequests client;  // the geometry always; the rest without a manager
        xcb_get_property_cookie_t tag{}, state{};
        xcb_query_tree_cookie_t tree{};
        // The client the last listing found in this frame, asked for at
        // once: it is used only when this listing finds it there again.
        xcb_window_t known = 0;
        xcb_get_property_cookie_t knownState{};
        ClientRequests knownClient;
    };
    // Inverts frameOf_ to find a frame's previous client. For a client that was not reparented,
    // frame and client are the same window.
    std::unordered_map<xcb_window_t, xcb_window_t> clientIn;
    for (const auto& [client, frame] : frameOf_) {
        clientIn[frame] = client;
    }
    std::vector<Child> asked(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Child& child = asked[static_cast<std::size_t>(i)];
        xcb_window_t window = children[i];
        child.attributes = xcb_get_window_attributes(connection_, window);
        child.tag =
            askProperty(connection_, window, atoms_[panelTag], XCB_ATOM_CARDINAL, cardinalLength);
        // With a manager, only the frame's geometry, WM_STATE and children, plus the previous
        // client's details, are asked for. The client itself is found in later stages.
        if (managed) {
            child.client.window = window;
            child.client.geometry = xcb_get_geometry(connection_, window);
            child.state = askProperty(connection_, window, atoms_[wmState], atoms_[wmState], 0);
            child.tree = xcb_query_tree(connection_, window);
            if (auto known = clientIn.find(window); known != clientIn.end()) {
                child.known = known->second;
                // When the previous client was the frame itself, the frame's own WM_STATE reply
                // already answers for it.
                if (child.known != window) {
                    child.knownState =
                        askProperty(connection_, child.known, atoms_[wmState], atoms_[wmState], 0);
                }
                child.knownClient = requests.askClient(child.known);
            }
        } else {
            child.client = requests.askClient(window);
        }
    }

    // What stage 2 leaves for later: a frame's client, once it is known.
    struct Slot {
        std::optional<TopLevel> window;
        xcb_window_t frame = 0;
        bool viewable = false;
        // The frame's descendants at the depth being searched, in the order
        // a breadth-first walk meets them.
        std::vector<xcb_window_t> level;
        bool searching = false;
    };
    std::vector<Slot> slots(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Child& child = asked[static_cast<std::size_t>(i)];
        Slot& slot = slots[static_cast<std::size_t>(i)];
        slot.frame = children[i];
        auto attributes = take(connection_, xcb_get_window_attributes_reply, child.attributes);
        auto geometry = take(connection_, xcb_get_geometry_reply, child.client.geometry);
        auto tag = take(connection_, xcb_get_property_reply, child.tag);
        Reply<xcb_get_property_reply_t> state;
        Reply<xcb_query_tree_reply_t> tree;
        if (managed) {
            state = take(connection_, xcb_get_property_reply, child.state);
            tree = take(connection_, xcb_query_tree_reply, child.tree);
        }
        // A vanished or input-only child is never listed.
        bool usable = attributes && geometry && attributes->_class != XCB_WINDOW_CLASS_INPUT_ONLY;
        // WM_STATE was read with length 0, so only its presence with the matching type and format
        // is tested.
        bool frameIsClient = propertyBytes(state.get(), atoms_[wmState], 32).has_value();
        // The known client is the one a search would find first: the frame
        // itself when it has WM_STATE, else the frame's first child when that
        // one has it.
        bool knownHolds = false;
        if (child.known) {
            if (child.known == slot.frame) {
                knownHolds = frameIsClient;
            } else {
                auto knownState = take(connection_, xcb_get_property_reply, child.knownState);
                bool first = tree && xcb_query_tree_children_length(tree.get()) > 0 &&
                             xcb_query_tree_children(tree.get())[0] == child.known;
                knownHolds = !frameIsClient && first &&
                             propertyBytes(knownState.get(), atoms_[wmState], 32).has_value();
            }
            // A frame that is unusable or override-redirect never uses the guess, so the
            // prefetched details are discarded.
            knownHolds = knownHolds && usable && !attributes->override_redirect;
            if (!knownHolds) {
                requests.discardClient(child.knownClient);
            }
        }
        if (!usable || attributes->override_redirect) {
            // Without a manager the child's full requests were sent. Its geometry has already been
            // taken, hence withGeometry is false.
            if (!managed) {
                requests.discardClient(child.client, false);
            }
        }
        if (!usable) {
            continue;
        }
        slot.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        if (attributes->override_redirect) {
            // Menus, tooltips and other unmanaged windows are not listed;
            // the helper's own panels are, so that captures can leave them out.
            auto items = propertyItems(tag.get(), XCB_ATOM_CARDINAL);
            if (!items || items->empty()) {
                continue;
            }
            TopLevel window;
            window.helperPanel = true;
            window.client = slot.frame;
            window.pid = helperPid_;
            window.layer = static_cast<int>((*items)[0]);
            window.title = "Mirl overlay";
            window.className = "mirl-helper";
            // The frame is a root child, so its geometry x and y are already root coordinates.
            window.bounds =
                Rect{static_cast<double>(geometry->x), static_cast<double>(geometry->y),
                     static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
            slot.window = std::move(window);
            continue;
        }
        if (!managed) {
            // The geometry reply taken above is passed in, because its cookie has already been
            // consumed.
            slot.window = requests.collectClient(child.client, geometry.get());
            continue;
        }
        if (knownHolds) {
            slot.window = requests.collectClient(child.knownClient);
            continue;
        }
        // A window manager marks its clients with WM_STATE; a client it did
        // not reparent is a child of the root itself.
        if (frameIsClient) {
            slot.level = {slot.frame};
            slot.searching = true;
            continue;
        }
        // Otherwise the search starts at the frame's children. A frame whose tree reply failed
        // keeps no window and is not listed.
        if (tree) {
            const xcb_window_t* kids = xcb_query_tree_children(tree.get());
            slot.level.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
            slot.searching = true;
        }
    }
    stage(2);

    // Stages 3 to 5: the frames' descendants, one depth at a time, up to three
    // levels down. The nearest children usually hold the client, so their
    // details are asked for together with their WM_STATE.
    constexpr int deepest = 3;
    // Clients found below depth 1 have no details yet; those details are asked for together after
    // the search.
    std::vector<std::pair<std::size_t, xcb_window_t>> clients;
    for (int depth = 1; depth <= deepest && managed; ++depth) {
        struct Candidate {
            std::size_t slot = 0;
            xcb_window_t window = 0;
            xcb_get_property_cookie_t state{};
            xcb_query_tree_cookie_t tree{};
            ClientRequests client;
            bool withClient = false;
            bool withTree = false;
        };
        std::vector<Candidate> candidates;
        for (std::size_t s = 0; s < slots.size(); ++s) {
            Slot& slot = slots[s];
            if (!slot.searching) {
                continue;
            }
            // A level made of just the frame itself marks a root child that already has WM_STATE.
            bool frameIsClient = slot.level.size() == 1 && slot.level.front() == slot.frame;
            for (xcb_window_t window : slot.level) {
                Candidate candidate;
                candidate.slot = s;
                candidate.window = window;
                if (frameIsClient) {
                    candidate.client = requests.askClient(window);
                    candidate.withClient = true;
                } else {
                    candidate.state =
                        askProperty(connection_, window, atoms_[wmState], atoms_[wmState], 0);
                    // No children are needed at the last depth, so the search stops three levels
                    // below the frame.
                    candidate.withTree = depth < deepest;
                    if (candidate.withTree) {
                        candidate.tree = xcb_query_tree(connection_, window);
                    }
                    // Only depth-1 candidates get their details ahead of time; deeper ones are
                    // asked for once found.
                    candidate.withClient = depth == 1;
                    if (candidate.withClient) {
                        candidate.client = requests.askClient(window);
                    }
                }
                candidates.push_back(candidate);
            }
        }
        if (candidates.empty()) {
            break;
        }
        // Each searching slot's level is refilled below from this depth's tree replies.
        for (auto& slot : slots) {
            if (slot.searching) {
                slot.level.clear();
            }
        }
        std::vector<bool> done(slots.size(), false);
        // Replies are read in the order the candidates were sent, which is breadth-first within
        // each slot, so the first WM_STATE holder in that order wins. Example: frame F has
        // children A and B, neither marked, and A's child C is marked. Depth 1 discards the
        // details of A and B and queues C, then depth 2 picks C and adds it to `clients`.
        for (const Candidate& candidate : candidates) {
            Slot& slot = slots[candidate.slot];
            bool frameIsClient = candidate.window == slot.frame;
            bool isClient = frameIsClient;
            Reply<xcb_query_tree_reply_t> tree;
            if (!frameIsClient) {
                auto state = take(connection_, xcb_get_property_reply, candidate.state);
                isClient = propertyBytes(state.get(), atoms_[wmState], 32).has_value();
                if (candidate.withTree) {
                    tree = take(connection_, xcb_query_tree_reply, candidate.tree);
                }
            }
            // Later marked candidates of a slot that is already done are ignored.
            bool chosen = isClient && !done[candidate.slot];
            if (chosen) {
                done[candidate.slot] = true;
                slot.searching = false;
                if (candidate.withClient) {
                    if (auto window = requests.collectClient(candidate.client)) {
                        window->frame = slot.frame;
                        window->viewable = slot.viewable;
                        slot.window = std::move(window);
                    }
                } else {
                    clients.emplace_back(candidate.slot, candidate.window);
                }
                continue;
            }
            if (candidate.withClient) {
                // Details that were asked for ahead of time but not used are discarded.
                requests.discardClient(candidate.client);
            }
            if (tree && !done[candidate.slot]) {
                const xcb_window_t* kids = xcb_query_tree_children(tree.get());
                slot.level.insert(slot.level.end(), kids,
                                  kids + xcb_query_tree_children_length(tree.get()));
            }
        }
        for (auto& slot : slots) {
            // A slot with no descendants left to search stops here and stays unlisted.
            if (slot.searching && slot.level.empty()) {
                slot.searching = false;
            }
        }
    }
    // Clients found deeper than the frames' own children.
    std::vector<ClientRequests> deep;
    for (const auto& [s, window] : clients) {
        // All deep clients form one batch: every askClient goes out before the first
        // collectClient.
        deep.push_back(requests.askClient(window));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        Slot& slot = slots[clients[i].first];
        if (auto window = requests.collectClient(deep[i])) {
            window->frame = slot.frame;
            window->viewable = slot.viewable;
            slot.window = std::move(window);
        }
    }

    std::vector<TopLevel> result;
    for (auto& slot : slots) {
        if (!slot.window) {
            continue;
        }
        // Set again for every slot, so unmanaged clients and panels get themselves as frame and
        // their own map state.
        slot.window->frame = slot.frame;
        slot.window->viewable = slot.viewable;
        result.push_back(std::move(*slot.window));
    }
    return result;
}

unsigned long WindowCatalogue::focusedClient(std::uint32_t focus,
                                             const std::vector<TopLevel>& windows) {
    // Returns 0 for PointerRoot, for None, and for a focus that lies in no listed client.
    if (focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == XCB_NONE) {
        return 0;
    }
    // The focus may sit on a child of a client: the client is the nearest
    // listed ancestor (looking at most eight windows up).
    std::vector<std::uint32_t> chain;
    // Each step is a synchronous round trip. The walk stops at the root, at a vanished window, or
    // after eight windows.
    for (std::uint32_t walk = focus; walk && walk != root_ && chain.size() < 8;) {
        chain.push_back(walk);
        auto tree = take(connection_, xcb_query_tree_reply, xcb_query_tree(connection_, walk));
        if (!tree) {
            break;
        }
        walk = tree->parent;
    }
    // Example: focus on W inside client C inside frame F gives the chain W, C, F, and C is
    // returned if it is listed. Windows are checked in list order, so the first listed match wins.
    for (const auto& window : windows) {
        if (std::find(chain.begin(), chain.end(), window.client) != chain.end()) {
            return window.client;
        }
    }
    return 0;
}

// Gives the named clients' frames, visibility and pixel format, ordered by their frame's place in
// the root's stacking. Clients that vanished, or whose frame walk failed, are left out.
WindowCatalogue::CaptureSet WindowCatalogue::captureWindows(
    const std::vector<std::uint32_t>& clients) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One batch: the stacking order, the monitors, and for each client its
    // parent, attributes, geometry and place, plus the attributes of the
    // frame the last listing found for it.
    struct Asked {
        xcb_query_tree_cookie_t tree{};
        xcb_get_window_attributes_cookie_t attributes{}, frameAttributes{};
        xcb_get_geometry_cookie_t geometry{};
        xcb_translate_coordinates_cookie_t translate{};
        xcb_window_t frameGuess = 0;
    };
    xcb_query_tree_cookie_t rootTree = xcb_query_tree(connection_, root_);
    xcb_randr_get_monitors_cookie_t monitorList{};
    if (hasRandr_) {
        monitorList = xcb_randr_get_monitors(connection_, root_, 1);
    }
    std::vector<Asked> asked;
    for (std::uint32_t client : clients) {
        Asked one;
        one.tree = xcb_query_tree(connection_, client);
        one.attributes = xcb_get_window_attributes(connection_, client);
        one.geometry = xcb_get_geometry(connection_, client);
        one.translate = xcb_translate_coordinates(connection_, client, root_, 0, 0);
        // The frame of the previous listing is guessed so that its attributes come in the same
        // batch. A client that was its own frame needs no guess.
        if (auto known = frameOf_.find(client);
            known != frameOf_.end() && known->second != client) {
            one.frameGuess = known->second;
            one.frameAttributes = xcb_get_window_attributes(connection_, one.frameGuess);
        }
        asked.push_back(one);
    }

    CaptureSet set;
    auto root = take(connection_, xcb_query_tree_reply, rootTree);
    {
        Reply<xcb_randr_get_monitors_reply_t> reply;
        if (hasRandr_) {
            reply = take(connection_, xcb_randr_get_monitors_reply, monitorList);
        }
        set.monitors = monitorsFrom(reply.get());
    }
    std::vector<xcb_window_t> stacking;
    if (root) {
        const xcb_window_t* kids = xcb_query_tree_children(root.get());
        // The root's children in stacking order, bottom first, as the X protocol returns them.
        stacking.assign(kids, kids + xcb_query_tree_children_length(root.get()));
    }
    auto isRootChild = [&](xcb_window_t window) {
        return std::find(stacking.begin(), stacking.end(), window) != stacking.end();
    };
    std::vector<std::pair<std::size_t, CaptureWindow>> found;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const Asked& one = asked[i];
        xcb_window_t client = clients[i];
        auto tree = take(connection_, xcb_query_tree_reply, one.tree);
        auto attributes = take(connection_, xcb_get_window_attributes_reply, one.attributes);
        auto geometry = take(connection_, xcb_get_geometry_reply, one.geometry);
        auto translated = take(connection_, xcb_translate_coordinates_reply, one.translate);
        Reply<xcb_get_window_attributes_reply_t> guessed;
        if (one.frameGuess) {
            // The guessed frame's reply is taken even when the client is skipped below, so it
            // never stays pending.
            guessed = take(connection_, xcb_get_window_attributes_reply, one.frameAttributes);
        }
        if (!root || !tree || !attributes || !geometry || !translated) {
            continue;
        }
        // The root's child that holds the client is its frame.
        xcb_window_t frame = client;
        xcb_window_t parent = tree->parent;
        // Walks up from the client's parent for at most seven steps. A client whose parent is the
        // root is its own frame.
        for (int depth = 1; depth < 8 && parent != root_ && parent != XCB_NONE; ++depth) {
            frame = parent;
            if (isRootChild(frame)) {
                break;
            }
            auto up = take(connection_, xcb_query_tree_reply, xcb_query_tree(connection_, frame));
            if (!up) {
                frame = 0;
                break;
            }
            parent = up->parent;
        }
        if (!frame) {
            continue;
        }
        bool frameViewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        if (frame != client) {
            Reply<xcb_get_window_attributes_reply_t> frameAttributes;
            // Reuses the prefetched reply when the guess was right; otherwise this costs one extra
            // round trip.
            if (frame == one.frameGuess) {
                frameAttributes = std::move(guessed);
            } else {
                frameAttributes = take(connection_, xcb_get_window_attributes_reply,
                                       xcb_get_window_attributes(connection_, frame));
            }
            if (!frameAttributes) {
                continue;
            }
            frameViewable = frameAttributes->map_state == XCB_MAP_STATE_VIEWABLE;
        }
        CaptureWindow window;
        window.window.client = client;
        window.window.frame = frame;
        // A client counts as viewable only when both it and its frame are mapped viewable.
        window.window.viewable = frameViewable && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        window.window.bounds =
            Rect{static_cast<double>(translated->dst_x), static_cast<double>(translated->dst_y),
                 static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
        window.visual = attributes->visual;
        window.depth = geometry->depth;
        // A frame missing from the stacking gets the stacking's size as its rank and sorts after
        // all the others.
        std::size_t rank = static_cast<std::size_t>(
            std::find(stacking.begin(), stacking.end(), frame) - stacking.begin());
        found.emplace_back(rank, window);
    }
    // The stable sort keeps the caller's order among equal ranks.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [rank, window] : found) {
        set.windows.push_back(std::move(window));
    }
    return set;
}

}  // namespace mirl::platform::x11
