/*
 * Simulates a desktop in one process: displays, apps and their windows, the helper's own panels,
 * the console session, permissions, notifications, user defaults and a shiftable clock, with most
 * of this seeded from a Scene in the constructor. App windows live in windows_, ordered front to
 * back and grouped by layer with higher layers first, and launch, quit, raise and makeFrontmost
 * keep that order. The workspace and window-list entry points take mutex_ while they read or
 * change this state. Anything that calls back, such as notifications and open or animation
 * completions, is posted to the main run loop through postToMain. Those jobs, timers and observer
 * tokens hold life_ only weakly, so once the destructor resets it they do nothing.
 */
#include "VirtualDesktop.hpp"

#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

#include "BuildConstants.hpp"
#include "ControlServer.hpp"
#include "MainRunLoop.hpp"
#include "VirtualPanel.hpp"

namespace mirl::platform::virtualdesktop {

namespace {

// Copies a scene element tree into a flat vector in depth-first pre-order, linked by index. Each
// element stores its parent's index (-1 for a root), and its parent lists it among its children.
// Example: root A with children B and C, where B has child D, gives A0, B1 (parent 0), D2 (parent
// 1) and C3 (parent 0), and A's children are [1, 3].
void flatten(const SceneElement& source, int parent, std::vector<Element>& out) {
    Element element;
    element.scene = source;
    // The copied scene node drops its children, since the flat vector holds them as separate
    // entries.
    element.scene.children.clear();
    element.parent = parent;
    element.value = source.value;
    // Scroll areas, sliders and check boxes without a value get one: a slider starts at its
    // minValue, and the other two start at 0.
    if (element.value.isNull() && (source.role == "AXScrollArea" || source.role == "AXSlider" ||
                                   source.role == "AXCheckBox")) {
        element.value = source.role == "AXSlider" ? JSONValue(source.minValue) : JSONValue(0);
    }
    int index = static_cast<int>(out.size());
    out.push_back(std::move(element));
    // The parent is reached by index after the push_back, because a reference taken earlier would
    // not survive the vector reallocating.
    if (parent >= 0) {
        out[static_cast<std::size_t>(parent)].children.push_back(index);
    }
    for (const auto& child : source.children) {
        flatten(child, index, out);
    }
}

}  // namespace

// Copies the scene's state and launches the apps the scene marks as running. The scene must list
// at least one display, since the pointer start and later screen geometry read the front one.
VirtualDesktop::VirtualDesktop(Scene scene, MainRunLoop& loop)
    : scene_(std::move(scene)), loop_(loop), helperPid_(::getpid()) {
    displays_ = scene_.displays;
    // The pointer starts in the middle of the main display.
    pointer_ = Point{displays_.front().frame.width / 2, displays_.front().frame.height / 2};
    permissions_ = scene_.permissions;
    faults_ = scene_.faults;
    locked_ = scene_.locked;
    onConsole_ = scene_.onConsole;
    reduceMotion_ = scene_.reduceMotion;
    defaults_ = scene_.defaults;
    for (const auto& sceneApp : scene_.apps) {
        App app;
        app.scene = sceneApp;
        apps_.push_back(app);
    }
    // Launching and restacking change windows_ and app state, so they run under the lock.
    std::lock_guard lock(mutex_);
    // Launch in reverse so that the scene's first window ends up in front.
    for (auto app = apps_.rbegin(); app != apps_.rend(); ++app) {
        if (app->scene.running) {
            launch(*app);
        }
    }
    // Launching raised windows app by app; restore the scene's own stacking.
    std::stable_sort(windows_.begin(), windows_.end(), [&](const auto& a, const auto& b) {
        // Windows are ordered by layer, highest first, and within a layer by their position in
        // scene_.windows. A window missing from the scene ranks after all listed ones.
        auto rank = [&](std::uint32_t number) {
            for (std::size_t i = 0; i < scene_.windows.size(); ++i) {
                if (scene_.windows[i].number == number) {
                    return i;
                }
            }
            return scene_.windows.size();
        };
        if (a->layer != b->layer) {
            return a->layer > b->layer;
        }
        return rank(a->number) < rank(b->number);
    });
    // If several running apps are flagged frontmost, the last one in scene order wins. With none,
    // frontmost_ stays 0 and no app is active.
    frontmost_ = 0;
    for (const auto& app : apps_) {
        if (app.running && app.scene.frontmost) {
            frontmost_ = app.pid;
        }
    }
}

VirtualDesktop::~VirtualDesktop() {
    // The control server is stopped first so it hands no more requests to this object. Resetting
    // life_ then makes every queued job, timer and observer token skip its work.
    stopControl();
    life_.reset();
}

asio::io_context& VirtualDesktop::loopContext() {
    return loop_.context();
}

// Never runs the job inline. The job is queued on the main loop and runs only if life_ is still
// set at that moment.
void VirtualDesktop::postToMain(std::function<void()> job) {
    std::weak_ptr<int> alive = life_;
    asio::post(loop_.context(), [alive, job = std::move(job)] {
        if (alive.lock()) {
            job();
        }
    });
}

void VirtualDesktop::startControl(const std::string& path) {
    // The server is given this desktop and the main loop; stopControl stops and destroys it.
    control_ = std::make_unique<ControlServer>(*this, loop_, path);
}

void VirtualDesktop::stopControl() {
    if (control_) {
        control_->stop();
        control_.reset();
    }
}

// MARK: Clock

double VirtualDesktop::uptimeSeconds() const {
    // Uptime is the steady clock plus the shared offset in seconds. wallMs adds the same offset
    // scaled to milliseconds, so advanceClock moves both clocks together: after advanceClock(2),
    // wallMs is 2000 ms ahead of the system clock.
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() + clockOffset_.load();
}

double VirtualDesktop::wallMs() const {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double, std::milli>(now).count() + clockOffset_.load() * 1000;
}

void VirtualDesktop::advanceClock(double seconds) {
    // Adds to the atomic offset with a compare-exchange loop. On failure, current is reloaded with
    // the value another thread stored and the sum is retried, so concurrent advances all count.
    double current = clockOffset_.load();
    while (!clockOffset_.compare_exchange_weak(current, current + seconds)) {
    }
}

// MARK: Application

void VirtualDesktop::setActivationPolicy(ActivationPolicy policy) {
    // The policy is only stored; runningApplications reports it on the helper's entry.
    policy_ = policy;
}

ActivationPolicy VirtualDesktop::activationPolicy() const {
    return policy_;
}

// MARK: Console session

std::optional<JSONValue> VirtualDesktop::copyCurrentDictionary() {
    // Builds the session dictionary the helper reads. The sessionUnreadable fault yields no
    // dictionary, and a sessionDictionary fault replaces the whole result. Otherwise the user id
    // 501 and user name "owner" are fixed entries beside the on-console flag.
    std::lock_guard lock(mutex_);
    if (faults_.sessionUnreadable) {
        return std::nullopt;
    }
    if (faults_.sessionDictionary) {
        return *faults_.sessionDictionary;
    }
    JSONValue::Object dictionary{
        {std::string(sessionOnConsoleKey), onConsole_},
        {std::string(sessionUserIDKey), 501},
        {std::string(sessionUserNameKey), "owner"},
    };
    // The lock key is only there while the screen is locked, as on the Mac.
    if (locked_) {
        dictionary[std::string(sessionScreenIsLockedKey)] = true;
    }
    return JSONValue(dictionary);
}

// MARK: Model

App* VirtualDesktop::appByPid(pid_t pid) {
    // A quit app keeps its old pid, so this can return an app that is not running; activate and
    // frontmostApplication check running themselves. pid 0 never matches.
    for (auto& app : apps_) {
        if (app.pid == pid && pid != 0) {
            return &app;
        }
    }
    return nullptr;
}

App* VirtualDesktop::appByBundle(const std::string& bundleId) {
    // An empty bundle id matches no app; otherwise the first app with that id is returned.
    for (auto& app : apps_) {
        if (!bundleId.empty() && app.scene.bundleId == bundleId) {
            return &app;
        }
    }
    return nullptr;
}

Window* VirtualDesktop::windowByNumber(std::uint32_t number) {
    // Searches app windows only; the helper's panels are tracked separately in panels_.
    for (auto& window : windows_) {
        if (window->number == number) {
            return window.get();
        }
    }
    return nullptr;
}

// Starts an app and opens its scene windows, and an app that is already running is left alone. The
// scene pid is used unless the app was terminated before, in which case each relaunch takes a
// fresh pid from nextPid_.
void VirtualDesktop::launch(App& app) {
    if (app.running && app.pid != 0 && !app.terminated) {
        return;
    }
    app.pid = app.scene.pid && !app.terminated ? *app.scene.pid : nextPid_++;
    app.running = true;
    app.terminated = false;
    std::vector<std::unique_ptr<Window>> opened;
    // Only scene windows owned by this bundle and not already open are created, so a relaunch does
    // not duplicate windows. Each window's element tree is flattened into its own list.
    for (const auto& sceneWindow : scene_.windows) {
        if (sceneWindow.owner != app.scene.bundleId || windowByNumber(sceneWindow.number)) {
            continue;
        }
        auto window = std::make_unique<Window>();
        window->number = sceneWindow.number;
        window->pid = app.pid;
        window->bundleId = app.scene.bundleId;
        window->title = sceneWindow.title;
        window->frame = sceneWindow.frame;
        window->layer = sceneWindow.layer;
        window->alpha = sceneWindow.alpha;
        window->onScreen = sceneWindow.onScreen;
        window->listOverrides = sceneWindow.listOverrides;
        for (const auto& element : sceneWindow.elements) {
            flatten(element, -1, window->elements);
        }
        opened.push_back(std::move(window));
    }
    // New windows open in front of their layer, in the scene's order.
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
        // Inserting in reverse and raising each window puts the first scene window in front. With
        // windows W1 and W2 on one layer, W2 is raised first and then W1 in front of it.
        Window* window = it->get();
        windows_.insert(windows_.begin(), std::move(*it));
        raise(*window);
    }
}

// Closes every window of the app and marks it terminated while keeping its pid; an app that is not
// running is ignored. The pressed element and dragged slider are cleared along with the windows.
void VirtualDesktop::quit(App& app) {
    if (!app.running) {
        return;
    }
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                  [&](const auto& window) { return window->pid == app.pid; }),
                   windows_.end());
    app.running = false;
    app.terminated = true;
    pressedElement_.reset();
    draggedSlider_.reset();
    // If the quitting app was frontmost, the owner of the frontmost on-screen layer-0 window takes
    // over. If no such window remains, frontmost_ becomes 0.
    if (frontmost_ == app.pid) {
        frontmost_ = 0;
        for (const auto& window : windows_) {
            if (window->layer == 0 && window->onScreen) {
                frontmost_ = window->pid;
                break;
            }
        }
    }
}

// Moves a window to the front of its own layer, keeping windows_ sorted by layer from high to low.
// The window is taken out and reinserted before the first window whose layer is not higher.
// Example: with layers [3, A:0, B:0], raising B gives [3, B, A]. A window not in windows_ is
// ignored.
void VirtualDesktop::raise(Window& window) {
    auto found = std::find_if(windows_.begin(), windows_.end(),
                              [&](const auto& item) { return item.get() == &window; });
    if (found == windows_.end()) {
        return;
    }
    auto owned = std::move(*found);
    windows_.erase(found);
    auto position = std::find_if(windows_.begin(), windows_.end(),
                                 [&](const auto& item) { return item->layer <= owned->layer; });
    windows_.insert(position, std::move(owned));
}

void VirtualDesktop::makeFrontmost(pid_t pid) {
    // Sets frontmost_ without checking that the pid belongs to a running app.
    frontmost_ = pid;
    // Activation brings all of the app's windows forward, keeping their order.
    std::vector<Window*> own;
    for (const auto& window : windows_) {
        if (window->pid == pid) {
            own.push_back(window.get());
        }
    }
    // Raising the app's windows from back to front leaves each at the front of its layer, with
    // their relative order intact.
    for (auto it = own.rbegin(); it != own.rend(); ++it) {
        raise(**it);
    }
}

// Returns the frontmost app's first on-screen layer-0 window in stacking order, or null when that
// app has none.
Window* VirtualDesktop::keyWindow() {
    for (const auto& window : windows_) {
        if (window->pid == frontmost_ && window->onScreen && window->layer == 0) {
            return window.get();
        }
    }
    return nullptr;
}

// "active" requires the app to be both running and frontmost. An empty bundle id leaves
// bundleIdentifier unset rather than empty.
RunningApplication VirtualDesktop::describe(const App& app) const {
    RunningApplication running;
    running.processIdentifier = app.pid;
    if (!app.scene.bundleId.empty()) {
        running.bundleIdentifier = app.scene.bundleId;
    }
    running.localizedName = app.scene.name;
    running.bundlePath = app.scene.path;
    running.terminated = app.terminated;
    running.active = app.running && app.pid == frontmost_;
    return running;
}

// MARK: Workspace

std::vector<RunningApplication> VirtualDesktop::runningApplications() {
    std::lock_guard lock(mutex_);
    // The helper itself always comes first, followed by the running scene apps in scene order.
    std::vector<RunningApplication> list;
    RunningApplication helper;
    helper.processIdentifier = helperPid_;
    helper.bundleIdentifier = std::string(build::helperBundleIdentifier);
    helper.localizedName = "MirlsHelper";
    helper.activationPolicy = policy_;
    list.push_back(helper);
    for (const auto& app : apps_) {
        if (app.running) {
            list.push_back(describe(app));
        }
    }
    return list;
}

std::optional<RunningApplication> VirtualDesktop::runningApplication(pid_t pid) {
    std::lock_guard lock(mutex_);
    // The helper's own pid is answered from the first entry of runningApplications.
    if (pid == helperPid_) {
        return runningApplications().front();
    }
    if (App* app = appByPid(pid)) {
        return describe(*app);
    }
    return std::nullopt;
}

std::optional<RunningApplication> VirtualDesktop::frontmostApplication() {
    std::lock_guard lock(mutex_);
    // A frontmost_ of 0 and a pid whose app has quit both give no application.
    if (App* app = appByPid(frontmost_); app && app->running) {
        return describe(*app);
    }
    return std::nullopt;
}

std::optional<std::string> VirtualDesktop::urlForApplication(const std::string& bundleIdentifier) {
    std::lock_guard lock(mutex_);
    // Works for installed apps whether or not they are running; an app without a path gives
    // nothing.
    App* app = appByBundle(bundleIdentifier);
    if (!app || !app->scene.path) {
        return std::nullopt;
    }
    return app->scene.path;
}

std::string VirtualDesktop::displayName(const std::string& path) {
    // Returns the last path component after trailing slashes are removed: "/Applications/Foo.app/"
    // gives "Foo.app", and a path without a slash is returned as is.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

void VirtualDesktop::openApplication(const std::string& path,
                                     const OpenConfiguration& configuration,
                                     std::function<void(OpenResult)> completion) {
    // Launches the scene app whose install path equals path; if several match, the last one in
    // scene order is used. The open fault is checked before the lookup: "error" fails with code
    // -10810, and "empty" gives neither an app nor an error. Otherwise an unknown path fails with
    // -10814. The completion is always posted to the main loop after the lock is released, never
    // called inline.
    OpenResult result;
    {
        std::lock_guard lock(mutex_);
        App* target = nullptr;
        for (auto& app : apps_) {
            if (app.scene.path && *app.scene.path == path) {
                target = &app;
            }
        }
        if (faults_.open == "error") {
            result.error =
                PlatformError("workspace", -10810, "The application could not be launched");
        } else if (faults_.open == "empty") {
            // Neither an app nor an error.
        } else if (!target) {
            result.error = PlatformError("workspace", -10814, "The application cannot be found");
        } else {
            launch(*target);
            if (configuration.activates) {
                makeFrontmost(target->pid);
            }
            result.application = describe(*target);
        }
    }
    postToMain([completion = std::move(completion), result = std::move(result)]() mutable {
        completion(std::move(result));
    });
}

bool VirtualDesktop::activate(pid_t pid) {
    // Fails when the activateFails fault is set, the pid is unknown, or the app has quit.
    // Otherwise the app's windows come forward.
    std::lock_guard lock(mutex_);
    App* app = appByPid(pid);
    if (faults_.activateFails || !app || !app->running) {
        return false;
    }
    makeFrontmost(pid);
    return true;
}

bool VirtualDesktop::accessibilityDisplayShouldReduceMotion() {
    // Read without taking mutex_.
    return reduceMotion_;
}

// MARK: Notifications

ObserverToken VirtualDesktop::observe(Notification name,
                                      std::function<void(const NotificationInfo&)> callback) {
    // Registration ids only increase, so a token removes exactly its own entry even after others
    // came and went. The token's removal does nothing once the desktop is gone, since it holds
    // life_ only weakly.
    std::uint64_t id = nextRegistration_++;
    observers_.push_back(ObserverEntry{id, name, std::move(callback)});
    std::weak_ptr<int> alive = life_;
    return ObserverToken([this, alive, id] {
        if (!alive.lock()) {
            return;
        }
        observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                        [&](const auto& entry) { return entry.id == id; }),
                         observers_.end());
    });
}

void VirtualDesktop::notify(NotificationInfo info) {
    // Delivery is deferred to the main loop with a copy of info taken now.
    postToMain([this, info] {
        // Copied: an observer may remove itself or others.
        auto observers = observers_;
        // Each copied entry is checked against the live list first, so an observer removed by an
        // earlier callback in the same round is not called. An observer added during the round
        // only receives later notifications.
        for (const auto& entry : observers) {
            bool stillThere = std::any_of(observers_.begin(), observers_.end(),
                                          [&](const auto& live) { return live.id == entry.id; });
            if (entry.name == info.name && stillThere) {
                entry.callback(info);
            }
        }
    });
}

// MARK: Window list

std::vector<VirtualPanel*> VirtualDesktop::panelsFrontToBack() const {
    // panelOrder_ holds visible panels, with the most recently shown or changed first. The stable
    // sort by level, highest first, keeps that recency order within one level.
    std::vector<VirtualPanel*> ordered = panelOrder_;
    std::stable_sort(ordered.begin(), ordered.end(), [](VirtualPanel* a, VirtualPanel* b) {
        return a->settings().level > b->settings().level;
    });
    return ordered;
}

// Builds the window list the helper sees. Entries are collected in this order: visible panels
// front to back, then hidden panels, then app windows. They are then stably sorted by layer from
// high to low, so within one layer panels come before app windows. Hidden panels carry no owner
// name or on-screen flag. The windowListUnreadable fault gives no list at all.
std::optional<std::vector<WindowListEntry>> VirtualDesktop::copyWindowInfo(
    std::uint32_t options, std::uint32_t relativeTo) {
    std::lock_guard lock(mutex_);
    if (faults_.windowListUnreadable) {
        return std::nullopt;
    }
    struct Item {
        int layer;
        WindowListEntry entry;
        std::uint32_t number;
        bool onScreen;
    };
    std::vector<Item> items;
    for (VirtualPanel* panel : panelsFrontToBack()) {
        WindowListEntry entry;
        entry.number = JSONValue(static_cast<double>(panel->windowNumber()));
        entry.ownerPID = JSONValue(static_cast<double>(helperPid_));
        entry.ownerName = JSONValue("MirlsHelper");
        entry.bounds = dictionaryFromRect(panel->globalFrame());
        entry.layer = JSONValue(panel->settings().level);
        entry.alpha = JSONValue(panel->alphaValue());
        entry.isOnscreen = JSONValue(panel->isVisible());
        items.push_back(
            Item{panel->settings().level, entry, panel->windowNumber(), panel->isVisible()});
    }
    for (VirtualPanel* panel : panels_) {
        if (!panel->isVisible()) {
            WindowListEntry entry;
            entry.number = JSONValue(static_cast<double>(panel->windowNumber()));
            entry.ownerPID = JSONValue(static_cast<double>(helperPid_));
            entry.bounds = dictionaryFromRect(panel->globalFrame());
            entry.layer = JSONValue(panel->settings().level);
            entry.alpha = JSONValue(panel->alphaValue());
            items.push_back(Item{panel->settings().level, entry, panel->windowNumber(), false});
        }
    }
    for (const auto& window : windows_) {
        WindowListEntry entry;
        entry.number = JSONValue(static_cast<double>(window->number));
        entry.ownerPID = JSONValue(static_cast<double>(window->pid));
        if (App* app = appByPid(window->pid)) {
            entry.ownerName = JSONValue(app->scene.name);
        }
        // Titles need screen recording, as on the Mac.
        if (permissions_.screenRecording) {
            entry.name = JSONValue(window->title);
        }
        entry.bounds = dictionaryFromRect(window->frame);
        entry.layer = JSONValue(window->layer);
        entry.alpha = JSONValue(window->alpha);
        entry.isOnscreen = JSONValue(window->onScreen);
        // Scene overrides are applied last. A null value removes the field from the entry, any
        // other value replaces it, and unknown field names are ignored.
        for (const auto& [field, value] : window->listOverrides) {
            std::optional<JSONValue> replacement;
            if (!value.isNull()) {
                replacement = value;
            }
            if (field == "number")
                entry.number = replacement;
            if (field == "ownerPID")
                entry.ownerPID = replacement;
            if (field == "ownerName")
                entry.ownerName = replacement;
            if (field == "name")
                entry.name = replacement;
            if (field == "bounds")
                entry.bounds = replacement;
            if (field == "layer")
                entry.layer = replacement;
            if (field == "alpha")
                entry.alpha = replacement;
            if (field == "isOnscreen")
                entry.isOnscreen = replacement;
        }
        items.push_back(Item{window->layer, entry, window->number, window->onScreen});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.layer > b.layer; });
    std::vector<WindowListEntry> list;
    // Filters the sorted list. Off-screen items are dropped with windowListOnScreenOnly and in
    // relative mode, which needs above or below and a relativeTo other than nullWindowID. passed
    // turns true once the reference is reached, even when the reference itself is off-screen and
    // dropped. Example: front-to-back [P, A, R, B] relative to R gives [P, A] for above, [B] for
    // below, and [R, B] for below with windowListIncludingWindow.
    bool above = options & windowListOnScreenAboveWindow;
    bool below = options & windowListOnScreenBelowWindow;
    bool relative = (above || below) && relativeTo != nullWindowID;
    bool passed = false;
    for (const auto& item : items) {
        bool isRelative = item.number == relativeTo;
        if ((options & windowListOnScreenOnly || relative) && !item.onScreen) {
            passed = passed || isRelative;
            continue;
        }
        if (relative) {
            bool keep = isRelative ? (options & windowListIncludingWindow) != 0
                                   : (above ? !passed : passed);
            passed = passed || isRelative;
            if (!keep) {
                continue;
            }
        }
        list.push_back(item.entry);
    }
    return list;
}

// MARK: Panels and screens

double VirtualDesktop::mainScreenHeight() const {
    // The main display is the front one, and screens() flips each frame against its height.
    return displays_.front().frame.height;
}

std::vector<Screen> VirtualDesktop::screens() {
    std::vector<Screen> list;
    // Each frame is flipped against the main height. The visible frame only loses the menu bar's
    // height and keeps its origin: a 900-point-high display with a 25-point menu bar has a visible
    // height of 875.
    double mainHeight = mainScreenHeight();
    for (const auto& display : displays_) {
        Screen screen;
        screen.displayID = display.id;
        screen.frame = flippedRect(display.frame, mainHeight);
        screen.visibleFrame = screen.frame;
        screen.visibleFrame.height -= display.menuBarHeight;
        screen.safeAreaTopInset = display.safeAreaTopInset;
        list.push_back(screen);
    }
    return list;
}

std::optional<Screen> VirtualDesktop::mainScreen() {
    // The main screen is the first entry; the result is nullopt only when there are no displays.
    auto list = screens();
    if (list.empty()) {
        return std::nullopt;
    }
    return list.front();
}

std::shared_ptr<Panel> VirtualDesktop::makePanel(const Rect& contentRect) {
    return std::make_shared<VirtualPanel>(*this, contentRect);
}

void VirtualDesktop::panelChanged(VirtualPanel* panel, bool exists) {
    // Keeps panels_ (all live panels) and panelOrder_ (visible ones, most recent first) in step.
    // The panel is always taken out of the order first. A destroyed panel also leaves panels_, and
    // the hover and capture pointers are cleared so they cannot dangle. A live panel is added to
    // panels_ once and, if visible, put at the front of the order.
    panelOrder_.erase(std::remove(panelOrder_.begin(), panelOrder_.end(), panel),
                      panelOrder_.end());
    if (!exists) {
        panels_.erase(std::remove(panels_.begin(), panels_.end(), panel), panels_.end());
        if (hoverPanel_ == panel)
            hoverPanel_ = nullptr;
        if (capturePanel_ == panel)
            capturePanel_ = nullptr;
        return;
    }
    if (std::find(panels_.begin(), panels_.end(), panel) == panels_.end()) {
        panels_.push_back(panel);
    }
    if (panel->isVisible()) {
        panelOrder_.insert(panelOrder_.begin(), panel);
    }
}

void VirtualDesktop::runAnimationGroup(const AnimationTiming& timing,
                                       const std::function<void()>& changes,
                                       std::function<void()> completion) {
    // The timing is in effect only while changes runs, and the previous group is restored
    // afterwards, so nested groups unwind to the outer timing.
    auto previous = animationGroup_;
    animationGroup_ = timing;
    changes();
    animationGroup_ = previous;
    if (!completion) {
        return;
    }
    // A zero, negative or NaN duration posts the completion at once; otherwise a timer fires it
    // after the duration. Either way, it never runs inside this call.
    if (!(timing.duration > 0)) {
        postToMain(std::move(completion));
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(loop_.context());
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timing.duration)));
    std::weak_ptr<int> alive = life_;
    // The handler owns the timer through its shared pointer, keeping it alive until it fires. A
    // cancelled wait or a destroyed desktop skips the completion.
    timer->async_wait(
        [timer, alive, completion = std::move(completion)](const std::error_code& error) {
            if (!error && alive.lock()) {
                completion();
            }
        });
}

// MARK: User defaults

std::optional<JSONValue> VirtualDesktop::object(const std::string& key) {
    // Returns a copy of the stored value, or nullopt for a key that was never set or was removed.
    auto found = defaults_.find(key);
    if (found == defaults_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void VirtualDesktop::set(const std::string& key, const JSONValue& value) {
    // Overwrites any existing value, while remove on an absent key does nothing.
    defaults_[key] = value;
}

void VirtualDesktop::remove(const std::string& key) {
    defaults_.erase(key);
}

}  // namespace mirl::platform::virtualdesktop
