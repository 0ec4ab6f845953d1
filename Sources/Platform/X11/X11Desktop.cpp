#include "X11Desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DesktopFactory.hpp"
#include "LockWatcher.hpp"
#include "MainRunLoop.hpp"
#include "X11Accessibility.hpp"
#include "X11Panel.hpp"
#include "X11Support.hpp"

namespace mirl::platform::x11 {

namespace {

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string configDirectory() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
        return config;
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::string(home) + "/.config";
    }
    return {};
}

std::vector<std::string> applicationDirectories() {
    std::vector<std::string> dirs;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home) {
        dirs.push_back(std::string(home) + "/applications");
    } else if (const char* user = std::getenv("HOME"); user && *user) {
        dirs.push_back(std::string(user) + "/.local/share/applications");
    }
    const char* data = std::getenv("XDG_DATA_DIRS");
    std::string list = data && *data ? data : "/usr/local/share:/usr/share";
    std::stringstream stream(list);
    for (std::string dir; std::getline(stream, dir, ':');) {
        if (!dir.empty()) {
            dirs.push_back(dir + "/applications");
        }
    }
    return dirs;
}

}  // namespace

X11Desktop::X11Desktop(MainRunLoop& loop, std::string displayName)
    : loop_(loop), helperPid_(::getpid()), displayName_(std::move(displayName)) {
    initialiseXlib();
    const char* name = displayName_.empty() ? nullptr : displayName_.c_str();
    main_ = XOpenDisplay(name);
    if (!main_) {
        throw DisplayUnreachableError("Cannot connect to the X server " +
                                      std::string(name ? name : (std::getenv("DISPLAY") ?: "")));
    }
    watch_ = XOpenDisplay(name);
    if (!watch_) {
        XCloseDisplay(main_);
        throw DisplayUnreachableError("Cannot open a second connection to the X server");
    }
    screen_ = DefaultScreen(main_);
    root_ = RootWindow(main_, screen_);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(main_, &event, &error, &major, &minor)) {
        XCloseDisplay(watch_);
        XCloseDisplay(main_);
        throw DesktopSetupError("The X server has no XTest extension");
    }
    hasShm_ = XShmQueryExtension(main_);
    catalogue_ = std::make_unique<WindowCatalogue>(main_, helperPid_);
    int compositeEvent = 0, compositeError = 0;
    hasComposite_ = XCompositeQueryExtension(main_, &compositeEvent, &compositeError);
    if (hasComposite_) {
        int cmajor = 0, cminor = 2;
        XCompositeQueryVersion(main_, &cmajor, &cminor);
        hasComposite_ = cmajor > 0 || cminor >= 2;
    }
    int firstEvent = 0, firstError = 0;
    if (XQueryExtension(watch_, "XInputExtension", &xiOpcode_, &firstEvent, &firstError)) {
        int ximajor = 2, ximinor = 2;
        if (XIQueryVersion(watch_, &ximajor, &ximinor) != Success) {
            xiOpcode_ = -1;
        }
    } else {
        xiOpcode_ = -1;
    }
    int saverError = 0;
    if (!XScreenSaverQueryExtension(watch_, &saverEventBase_, &saverError)) {
        saverEventBase_ = -1;
    }
    int randrError = 0;
    if (!XRRQueryExtension(watch_, &randrEventBase_, &randrError)) {
        randrEventBase_ = -1;
    }

    // Desktop entries give apps their identifiers and names.
    for (const auto& dir : applicationDirectories()) {
        std::error_code code;
        for (const auto& file : std::filesystem::directory_iterator(dir, code)) {
            if (file.path().extension() != ".desktop") {
                continue;
            }
            std::ifstream in(file.path());
            DesktopEntry entry;
            entry.identifier = file.path().stem().string();
            entry.path = file.path().string();
            bool inMain = false;
            for (std::string line; std::getline(in, line);) {
                if (!line.empty() && line[0] == '[') {
                    inMain = line == "[Desktop Entry]";
                    continue;
                }
                if (!inMain) {
                    continue;
                }
                auto take = [&](const char* key, std::string& out) {
                    std::size_t length = std::strlen(key);
                    if (line.compare(0, length, key) == 0 && line.size() > length &&
                        line[length] == '=' && out.empty()) {
                        out = line.substr(length + 1);
                    }
                };
                take("Name", entry.name);
                take("Exec", entry.exec);
                take("StartupWMClass", entry.wmClass);
            }
            if (std::none_of(entries_.begin(), entries_.end(),
                             [&](const auto& e) { return e.identifier == entry.identifier; })) {
                entries_.push_back(std::move(entry));
            }
        }
    }

    // Preferences live in one JSON file per user.
    if (std::string dir = configDirectory(); !dir.empty()) {
        defaultsPath_ = dir + "/mirl/helper-defaults.json";
        std::ifstream in(defaultsPath_);
        std::stringstream text;
        text << in.rdbuf();
        try {
            JSONValue stored = JSONValue::parse(text.str());
            if (const auto* object = stored.object()) {
                for (const auto& [key, value] : *object) {
                    defaults_[key] = value;
                }
            }
        } catch (...) {
            // A missing or damaged file starts the preferences afresh.
        }
    }

    accessibility_ = std::make_unique<AccessibilityState>();

    if (::pipe(wakePipe_) != 0) {
        wakePipe_[0] = wakePipe_[1] = -1;
    }
    prepareEventConnection();
    eventThread_ = std::thread([this] { eventThread(); });
    watchMainConnection();

    lockWatcher_ = std::make_unique<LockWatcher>(
        [this, alive = std::weak_ptr<bool>(alive_)](LockWatcher::Source source, bool value) {
            if (alive.expired()) {
                return;
            }
            if (source == LockWatcher::Source::sessionActive) {
                setSessionActive(value);
                return;
            }
            setLockSource(source == LockWatcher::Source::screenSaverService ? 1 : 2, value);
        });
}

X11Desktop::~X11Desktop() {
    *alive_ = false;
    lockWatcher_.reset();
    stopping_ = true;
    if (wakePipe_[1] >= 0) {
        char byte = 1;
        (void)!::write(wakePipe_[1], &byte, 1);
    }
    if (eventThread_.joinable()) {
        eventThread_.join();
    }
    if (mainDescriptor_) {
        mainDescriptor_->cancel();
        mainDescriptor_->release();
        mainDescriptor_.reset();
    }
    drainTimer_.reset();
    restoreTimer_.reset();
    for (X11Panel* panel : panels_) {
        panel->detach();
    }
    panels_.clear();
    restoreSpareKeycodes();
    // Release anything the helper still holds down.
    for (int keycode : heldByBot_) {
        XTestFakeKeyEvent(main_, static_cast<unsigned>(keycode), False, CurrentTime);
    }
    releaseSharedMemory();
    for (unsigned long window : redirected_) {
        XCompositeUnredirectWindow(main_, window, CompositeRedirectAutomatic);
    }
    XSync(main_, False);
    accessibility_.reset();
    XCloseDisplay(watch_);
    XCloseDisplay(main_);
    for (int fd : wakePipe_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// ---- Clock

double X11Desktop::uptimeSeconds() const {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double X11Desktop::wallMs() const {
    using namespace std::chrono;
    return static_cast<double>(
               duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
           1000.0;
}

// ---- Console session, lock and notifications

std::optional<JSONValue> X11Desktop::copyCurrentDictionary() {
    JSONValue::Object dictionary;
    dictionary[std::string(sessionOnConsoleKey)] = sessionActive_.load();
    dictionary[std::string(sessionScreenIsLockedKey)] = lockBits_.load() != 0;
    dictionary[std::string(sessionUserIDKey)] = static_cast<double>(::getuid());
    if (passwd* entry = ::getpwuid(::getuid())) {
        dictionary[std::string(sessionUserNameKey)] = std::string(entry->pw_name);
    }
    return JSONValue(std::move(dictionary));
}

void X11Desktop::setLockSource(int source, bool locked) {
    unsigned bit = 1u << source;
    unsigned before = locked ? lockBits_.fetch_or(bit) : lockBits_.fetch_and(~bit);
    unsigned after = locked ? (before | bit) : (before & ~bit);
    if ((before != 0) == (after != 0)) {
        return;
    }
    notify(after != 0 ? Notification::screenIsLocked : Notification::screenIsUnlocked);
}

void X11Desktop::setSessionActive(bool active) {
    if (sessionActive_.exchange(active) == active) {
        return;
    }
    notify(active ? Notification::sessionDidBecomeActive : Notification::sessionDidResignActive);
}

void X11Desktop::notify(Notification name, NotificationInfo info) {
    info.name = name;
    asio::post(loop_.context(), [this, alive = std::weak_ptr<bool>(alive_), info] {
        if (alive.expired()) {
            return;
        }
        std::vector<std::uint64_t> ids;
        for (const auto& [id, observer] : observers_) {
            if (observer.first == info.name) {
                ids.push_back(id);
            }
        }
        for (std::uint64_t id : ids) {
            auto found = observers_.find(id);
            if (found == observers_.end()) {
                continue;
            }
            auto callback = found->second.second;
            callback(info);
        }
    });
}

ObserverToken X11Desktop::observe(Notification name,
                                  std::function<void(const NotificationInfo&)> callback) {
    std::uint64_t id = nextSerial_++;
    observers_[id] = {name, std::move(callback)};
    return ObserverToken([this, id, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) {
            observers_.erase(id);
        }
    });
}

// ---- Windows

unsigned long X11Desktop::atom(const char* name) {
    return XInternAtom(main_, name, False);
}

std::vector<Monitor> X11Desktop::monitors() {
    return catalogue_->read(WindowCatalogue::monitors).monitors;
}

std::vector<TopLevel> X11Desktop::topLevels() {
    return catalogue_->read(WindowCatalogue::windows).windows;
}

Rect X11Desktop::clientRectForExtents(pid_t pid, const Rect& extents) {
    auto near = [](const Rect& a, const Rect& b) {
        return std::abs(a.x - b.x) <= 2 && std::abs(a.y - b.y) <= 2 &&
               std::abs(a.width - b.width) <= 2 && std::abs(a.height - b.height) <= 2;
    };
    ErrorTrap trap(main_);
    for (const auto& window : topLevels()) {
        if (window.pid != pid || window.helperPanel) {
            continue;
        }
        if (near(window.bounds, extents)) {
            return window.bounds;
        }
        XWindowAttributes frame{};
        if (window.frame != window.client && XGetWindowAttributes(main_, window.frame, &frame)) {
            Rect outer{static_cast<double>(frame.x), static_cast<double>(frame.y),
                       static_cast<double>(frame.width + 2 * frame.border_width),
                       static_cast<double>(frame.height + 2 * frame.border_width)};
            if (near(outer, extents)) {
                return window.bounds;
            }
        }
    }
    return extents;
}

std::optional<TopLevel> X11Desktop::topLevelFor(unsigned long client) {
    for (auto& window : topLevels()) {
        if (window.client == client) {
            return window;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<WindowListEntry>> X11Desktop::copyWindowInfo(std::uint32_t options,
                                                                       std::uint32_t relativeTo) {
    WindowCatalogue::Snapshot snapshot =
        catalogue_->read(WindowCatalogue::windows | WindowCatalogue::activeWindow);
    std::vector<TopLevel> windows = snapshot.windows;
    std::reverse(windows.begin(), windows.end());
    bool onScreenOnly = options & (windowListOnScreenOnly | windowListOnScreenAboveWindow |
                                   windowListOnScreenBelowWindow);
    std::size_t relativeIndex = windows.size();
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (windows[i].client == relativeTo) {
            relativeIndex = i;
        }
    }
    std::vector<WindowListEntry> entries;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const TopLevel& window = windows[i];
        if (onScreenOnly && !window.viewable) {
            continue;
        }
        if (relativeTo != nullWindowID && relativeIndex < windows.size()) {
            bool isRelative = i == relativeIndex;
            if (options & windowListOnScreenAboveWindow) {
                if (i > relativeIndex || (isRelative && !(options & windowListIncludingWindow))) {
                    continue;
                }
            } else if (options & windowListOnScreenBelowWindow) {
                if (i < relativeIndex || (isRelative && !(options & windowListIncludingWindow))) {
                    continue;
                }
            } else if ((options & windowListIncludingWindow) && !isRelative) {
                continue;
            }
        }
        WindowListEntry entry;
        entry.number = JSONValue(static_cast<double>(window.client));
        if (window.pid > 0) {
            entry.ownerPID = JSONValue(static_cast<double>(window.pid));
        }
        if (auto app = applicationFor(window.pid, snapshot.windows, snapshot.active);
            app && app->localizedName) {
            entry.ownerName = JSONValue(*app->localizedName);
        } else if (!window.className.empty()) {
            entry.ownerName = JSONValue(window.className);
        }
        entry.name = JSONValue(window.title);
        entry.bounds = dictionaryFromRect(window.bounds);
        entry.layer = JSONValue(window.layer);
        entry.alpha = JSONValue(1.0);
        entry.isOnscreen = JSONValue(window.viewable);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// ---- Workspace

std::string X11Desktop::bundleIdentifierFor(const std::string& className) const {
    std::string lower = lowercased(className);
    for (const auto& entry : entries_) {
        if (!entry.wmClass.empty() && lowercased(entry.wmClass) == lower) {
            return entry.identifier;
        }
    }
    for (const auto& entry : entries_) {
        if (lowercased(entry.identifier) == lower) {
            return entry.identifier;
        }
    }
    return lower;
}

std::optional<RunningApplication> X11Desktop::applicationFor(pid_t pid,
                                                             const std::vector<TopLevel>& windows,
                                                             unsigned long active) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const TopLevel* first = nullptr;
    for (const auto& window : windows) {
        if (window.pid == pid && !window.helperPanel) {
            first = &window;
            break;
        }
    }
    bool alive = ::kill(pid, 0) == 0 || errno == EPERM;
    if (!first) {
        return std::nullopt;
    }
    RunningApplication app;
    app.processIdentifier = pid;
    app.terminated = !alive;
    if (!first->className.empty()) {
        app.bundleIdentifier = bundleIdentifierFor(first->className);
        app.localizedName = first->className;
        for (const auto& entry : entries_) {
            if (entry.identifier == *app.bundleIdentifier) {
                app.bundlePath = entry.path;
                if (!entry.name.empty()) {
                    app.localizedName = entry.name;
                }
            }
        }
    }
    if (!app.bundlePath) {
        std::error_code code;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", code);
        if (!code) {
            app.bundlePath = exe.string();
        }
    }
    for (const auto& window : windows) {
        if (window.client == active && window.pid == pid) {
            app.active = true;
        }
    }
    return app;
}

std::vector<RunningApplication> X11Desktop::runningApplications() {
    WindowCatalogue::Snapshot snapshot =
        catalogue_->read(WindowCatalogue::windows | WindowCatalogue::activeWindow);
    const std::vector<TopLevel>& windows = snapshot.windows;
    std::set<pid_t> pids;
    for (const auto& window : windows) {
        if (window.pid > 0 && !window.helperPanel) {
            pids.insert(window.pid);
        }
    }
    std::vector<RunningApplication> apps;
    for (pid_t pid : pids) {
        if (auto app = applicationFor(pid, windows, snapshot.active)) {
            apps.push_back(std::move(*app));
        }
    }
    return apps;
}

std::optional<RunningApplication> X11Desktop::runningApplication(pid_t pid) {
    WindowCatalogue::Snapshot snapshot =
        catalogue_->read(WindowCatalogue::windows | WindowCatalogue::activeWindow);
    return applicationFor(pid, snapshot.windows, snapshot.active);
}

unsigned long X11Desktop::activeWindow() {
    return catalogue_->read(WindowCatalogue::activeWindow).active;
}

std::optional<RunningApplication> X11Desktop::frontmostApplication() {
    WindowCatalogue::Snapshot snapshot =
        catalogue_->read(WindowCatalogue::windows | WindowCatalogue::activeWindow);
    if (!snapshot.active) {
        return std::nullopt;
    }
    for (const auto& window : snapshot.windows) {
        if (window.client == snapshot.active) {
            return applicationFor(window.pid, snapshot.windows, snapshot.active);
        }
    }
    return std::nullopt;
}

std::optional<std::string> X11Desktop::urlForApplication(const std::string& bundleIdentifier) {
    for (const auto& entry : entries_) {
        if (entry.identifier == bundleIdentifier) {
            return entry.path;
        }
    }
    return std::nullopt;
}

std::string X11Desktop::displayName(const std::string& path) {
    for (const auto& entry : entries_) {
        if (entry.path == path && !entry.name.empty()) {
            return entry.name;
        }
    }
    return std::filesystem::path(path).filename().string();
}

void X11Desktop::openApplication(const std::string& path, const OpenConfiguration& configuration,
                                 std::function<void(OpenResult)> completion) {
    auto finish = [this, completion](OpenResult result) {
        asio::post(loop_.context(), [completion, result] { completion(result); });
    };
    const DesktopEntry* entry = nullptr;
    for (const auto& candidate : entries_) {
        if (candidate.path == path) {
            entry = &candidate;
        }
    }
    if (!entry || entry->exec.empty()) {
        finish(OpenResult{std::nullopt, PlatformError("workspace", -10814,
                                                      "No desktop entry to open at " + path)});
        return;
    }
    if (!configuration.createsNewInstance) {
        for (auto& app : runningApplications()) {
            if (app.bundleIdentifier == entry->identifier) {
                if (configuration.activates) {
                    activate(app.processIdentifier);
                }
                finish(OpenResult{app, std::nullopt});
                return;
            }
        }
    }
    // Exec lines are split at blanks; field codes (%f, %U, ...) are dropped.
    std::vector<std::string> words;
    std::stringstream stream(entry->exec);
    for (std::string word; stream >> word;) {
        if (word.size() == 2 && word[0] == '%') {
            continue;
        }
        words.push_back(word);
    }
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (argv.size() < 2 ||
        ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        finish(OpenResult{std::nullopt,
                          PlatformError("workspace", -10810, "Could not start " + entry->name)});
        return;
    }
    // The child is reaped by a thread of its own so that it never lingers as a zombie.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    // Report once the app has a window (or after a generous wait, without one).
    auto poll = std::make_shared<OpenPoll>();
    poll->pid = pid;
    poll->identifier = entry->identifier;
    poll->activates = configuration.activates;
    poll->started = uptimeSeconds();
    poll->finish = std::move(finish);
    pollOpenedApplication(std::move(poll));
}

void X11Desktop::pollOpenedApplication(std::shared_ptr<OpenPoll> poll) {
    for (auto& app : runningApplications()) {
        if (app.processIdentifier == poll->pid || app.bundleIdentifier == poll->identifier) {
            if (poll->activates) {
                activate(app.processIdentifier);
            }
            poll->finish(OpenResult{app, std::nullopt});
            return;
        }
    }
    if (uptimeSeconds() - poll->started > 15) {
        RunningApplication app;
        app.processIdentifier = poll->pid;
        app.bundleIdentifier = poll->identifier;
        poll->finish(OpenResult{app, std::nullopt});
        return;
    }
    // The pending wait owns the poll, so a loop that ends mid-poll frees it
    // with its queue instead of keeping it (and its completion) for ever.
    auto timer = std::make_shared<asio::steady_timer>(loop_.context());
    timer->expires_after(std::chrono::milliseconds(100));
    timer->async_wait([this, timer, poll = std::move(poll),
                       alive = std::weak_ptr<bool>(alive_)](const std::error_code& error) mutable {
        auto living = alive.lock();
        if (!error && living && *living) {
            pollOpenedApplication(std::move(poll));
        }
    });
}

bool X11Desktop::activate(pid_t pid) {
    std::vector<TopLevel> windows = topLevels();
    // The top-most shown window of the app, else a minimised one to restore.
    const TopLevel* target = nullptr;
    for (const auto& window : windows) {
        if (window.pid == pid && !window.helperPanel &&
            (window.viewable || !target || !target->viewable)) {
            target = &window;
        }
    }
    if (!target) {
        return false;
    }
    ErrorTrap trap(main_);
    bool managed =
        windowProperty(main_, root_, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW).has_value();
    if (managed) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target->client;
        event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // a pager's request: honoured without focus stealing rules
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(main_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }
    if (!managed && !target->viewable) {
        XMapRaised(main_, target->client);
    }
    XRaiseWindow(main_, target->frame);
    if (target->viewable) {
        XSetInputFocus(main_, target->client, RevertToParent, CurrentTime);
    }
    XSync(main_, False);
    return true;
}

bool X11Desktop::accessibilityDisplayShouldReduceMotion() {
    // GTK's animation setting reaches X only through XSETTINGS, which no
    // overlay decision should wait on; the environment can ask for it.
    const char* reduce = std::getenv("MIRL_REDUCE_MOTION");
    return reduce && std::string(reduce) == "1";
}

// ---- Screens and panels

std::vector<Screen> X11Desktop::screens() {
    std::vector<Monitor> list = monitors();
    std::vector<Screen> result;
    if (list.empty()) {
        return result;
    }
    // Screens are in bottom-left coordinates whose origin is the main
    // (primary) monitor's bottom-left corner.
    const Rect& main = list.front().frame;
    for (const auto& monitor : list) {
        Rect relative{monitor.frame.x - main.x, monitor.frame.y - main.y, monitor.frame.width,
                      monitor.frame.height};
        Rect frame = flippedRect(relative, main.height);
        result.push_back(Screen{monitor.id, frame, frame, 0});
    }
    return result;
}

std::optional<Screen> X11Desktop::mainScreen() {
    std::vector<Screen> list = screens();
    if (list.empty()) {
        return std::nullopt;
    }
    WindowCatalogue::Snapshot snapshot =
        catalogue_->read(WindowCatalogue::windows | WindowCatalogue::activeWindow);
    if (snapshot.active) {
        double height = list.front().frame.height;
        for (const auto& window : snapshot.windows) {
            if (window.client != snapshot.active) {
                continue;
            }
            Rect frame = flippedRect(window.bounds, height);
            for (const auto& screen : list) {
                auto overlap = screen.frame.intersection(frame);
                if (overlap && overlap->width > 0 && overlap->height > 0) {
                    return screen;
                }
            }
        }
    }
    return list.front();
}

std::shared_ptr<Panel> X11Desktop::makePanel(const Rect& contentRect) {
    return std::make_shared<X11Panel>(*this, contentRect);
}

void X11Desktop::runAnimationGroup(const AnimationTiming& timing, const std::function<void()>& changes,
                                   std::function<void()> completion) {
    // Changes take effect at once (the window system has no animator here);
    // they are recorded with the group's timing and complete after it.
    animationTiming_ = timing;
    if (changes) {
        changes();
    }
    animationTiming_.reset();
    if (!completion) {
        return;
    }
    // The pending wait owns the timer and the completion, so a loop that
    // ends before the group does frees both with its queue (a timer that
    // owned its own callback would keep both alive for ever).
    auto timer = std::make_shared<asio::steady_timer>(loop_.context());
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, timing.duration))));
    timer->async_wait([timer, alive = std::weak_ptr<bool>(alive_),
                       completion = std::move(completion)](const std::error_code& error) {
        auto living = alive.lock();
        if (!error && living && *living) {
            completion();
        }
    });
}

// ---- User defaults

std::optional<JSONValue> X11Desktop::object(const std::string& key) {
    auto found = defaults_.find(key);
    if (found == defaults_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void X11Desktop::set(const std::string& key, const JSONValue& value) {
    defaults_[key] = value;
    if (defaultsPath_.empty()) {
        return;
    }
    JSONValue::Object all(defaults_.begin(), defaults_.end());
    std::error_code code;
    std::filesystem::create_directories(std::filesystem::path(defaultsPath_).parent_path(), code);
    std::string temporary = defaultsPath_ + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        try {
            out << JSONValue(std::move(all)).encode();
        } catch (...) {
            return;
        }
    }
    std::filesystem::rename(temporary, defaultsPath_, code);
}

void X11Desktop::remove(const std::string& key) {
    if (defaults_.erase(key) == 0) {
        return;
    }
    if (defaults_.empty()) {
        std::error_code code;
        std::filesystem::remove(defaultsPath_, code);
        return;
    }
    auto value = defaults_.begin()->second;
    set(defaults_.begin()->first, value);
}

// ---- Main-connection events

void X11Desktop::watchMainConnection() {
    mainDescriptor_ =
        std::make_unique<asio::posix::stream_descriptor>(loop_.context(), ConnectionNumber(main_));
    armMainConnection();
    // Xlib may read events into its queue during other calls, leaving nothing
    // for the descriptor to report; a slow sweep picks those up.
    drainTimer_ =
        RunLoopTimer::schedule(loop_.context(), 0.05, true, [this] { drainMainConnection(); });
}

void X11Desktop::armMainConnection() {
    mainDescriptor_->async_wait(asio::posix::stream_descriptor::wait_read,
                                [this, alive = std::weak_ptr<bool>(alive_)](std::error_code error) {
                                    if (error || alive.expired()) {
                                        return;
                                    }
                                    drainMainConnection();
                                    armMainConnection();
                                });
}

void X11Desktop::drainMainConnection() {
    while (XPending(main_) > 0) {
        XEvent event{};
        XNextEvent(main_, &event);
        for (X11Panel* panel : std::vector<X11Panel*>(panels_)) {
            if (panel->handles(event.xany.window)) {
                panel->handleEvent(&event);
                break;
            }
        }
    }
}

}  // namespace mirl::platform::x11
