#pragma once

// A real Linux desktop under X11 behind the desktop seam.
//
// - Displays are RandR 1.5 monitors (Xinerama, then the whole root, as
//   fallbacks), one point per pixel.
// - Windows are the top-level client windows in the server's own stacking
//   order (query-tree order; window managers' lists are not trusted), each
//   numbered by its client window's XID.
// - Capture reads one window alone: its top-level is redirected with
//   Composite so that neither other windows nor the overlay's windows can
//   show through, and the pixels come through shared memory.
// - Accessibility is AT-SPI over D-Bus (libatspi), with roles translated to
//   the names the helper's rules are written in ("password text" is a secure
//   text field).
// - Input is XTest. Every injected event is written into an injection ledger
//   first; the X event thread matches XInput2 raw events against it, so the
//   tap can tell the helper's own events (process identifier and stamp given
//   back) from the owner's (a non-XTest device, or XTest input nobody here
//   sent).
// - The stop hot key is grabbed on the root in every lock-modifier variant and
//   also recognised from raw events, so it works while another client holds a
//   grab; a chord the helper itself sent is never taken for the owner.
// - Lock and session come from the MIT screen saver, org.freedesktop.ScreenSaver
//   on the session bus and login1 on the system bus.
// - Overlay panels are override-redirect windows tagged with a property that
//   keeps them out of every window list the services capture from.
//
// Threading: the main thread uses one X connection (window list, capture,
// input, panels), whose events it reads through the main run loop; an X event
// thread owns a second connection (raw events, hot-key grabs, screen saver,
// display changes); a D-Bus thread watches lock signals. Accessibility calls
// may come from any thread and are serialised by one lock. Everything that
// reaches the helper is posted to the main run loop.
//
// Ownership: start-up owns the desktop; it must outlive every panel, tap and
// registration it handed out, and be destroyed before the main run loop.

#include <sys/types.h>

#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Desktop.hpp"
#include "InjectionLedger.hpp"
#include "RunLoopTimer.hpp"
#include "WindowCatalogue.hpp"

struct _XDisplay;
struct _AtspiAccessible;

namespace mirl {
class MainRunLoop;
}

namespace mirl::platform::x11 {

class X11Panel;
class X11Tap;
class LockWatcher;
struct AccessibilityState;

class X11Desktop final : public Desktop,
                         public Clock,
                         public Application,
                         public ConsoleSession,
                         public Workspace,
                         public NotificationCenter,
                         public WindowList,
                         public ScreenCapture,
                         public Accessibility,
                         public Events,
                         public HotKeys,
                         public Panels,
                         public UserDefaults {
  public:
    // Connects to `displayName` (DISPLAY when empty). Throws
    // DisplayUnreachableError when the server cannot be reached, and
    // DesktopSetupError when it lacks an extension the desktop cannot do
    // without (XTest).
    explicit X11Desktop(MainRunLoop& loop, std::string displayName = {});
    ~X11Desktop() override;
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    // Monitors in the system's order (the primary first). Main thread.
    std::vector<Monitor> monitors();
    // Top-level windows bottom to top. Main thread.
    std::vector<TopLevel> topLevels();
    const InjectionLedger& ledger() const { return ledger_; }
    // Whether the X event thread has raw input events selected.
    bool rawEventsSelected() const { return rawEvents_.load(); }
    // The stamp the owner's input carries (the tag the poster used otherwise).
    _XDisplay* mainConnection() { return main_; }

    // Desktop
    const char* backendName() const override { return "x11"; }
    Clock& clock() override { return *this; }
    Application& application() override { return *this; }
    ConsoleSession& consoleSession() override { return *this; }
    Workspace& workspace() override { return *this; }
    NotificationCenter& notifications() override { return *this; }
    WindowList& windowList() override { return *this; }
    ScreenCapture& screenCapture() override { return *this; }
    Accessibility& accessibility() override { return *this; }
    Events& events() override { return *this; }
    HotKeys& hotKeys() override { return *this; }
    Panels& panels() override { return *this; }
    UserDefaults& userDefaults() override { return *this; }

    // Clock
    double uptimeSeconds() const override;
    double wallMs() const override;

    // Application
    void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }
    ActivationPolicy activationPolicy() const override { return policy_; }
    pid_t processIdentifier() const override { return helperPid_; }

    // ConsoleSession
    std::optional<JSONValue> copyCurrentDictionary() override;

    // Workspace
    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> runningApplication(pid_t pid) override;
    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) override;
    std::string displayName(const std::string& path) override;
    void openApplication(const std::string& path, const OpenConfiguration& configuration,
                         std::function<void(OpenResult)> completion) override;
    bool activate(pid_t pid) override;
    bool accessibilityDisplayShouldReduceMotion() override;

    // NotificationCenter
    ObserverToken observe(Notification name,
                          std::function<void(const NotificationInfo&)> callback) override;

    // WindowList
    std::optional<std::vector<WindowListEntry>> copyWindowInfo(std::uint32_t options,
                                                               std::uint32_t relativeTo) override;

    // ScreenCapture
    void getShareableContent(const ShareableContentOptions& options,
                             std::function<void(ShareableContentResult)> completion) override;
    void captureImage(const ContentFilter& filter, const StreamConfiguration& configuration,
                      std::function<void(ScreenshotResult)> completion) override;
    bool preflightScreenCaptureAccess() override;
    bool requestScreenCaptureAccess() override;
    // X11 has no permission prompts: each permission is there when the
    // server or the bus offers what it stands for.
    bool hasScreenCaptureAccessPrompt() const override { return false; }

    // Accessibility
    AXElement applicationElement(pid_t pid) override;
    AXError setMessagingTimeout(const AXElement& element, double seconds) override;
    AXResult copyAttributeValue(const AXElement& element, std::string_view attribute) override;
    AXError setAttributeValue(const AXElement& element, std::string_view attribute,
                              const AXValue& value) override;
    AXError performAction(const AXElement& element, std::string_view action) override;
    std::optional<pid_t> processIdentifier(const AXElement& element) override;
    std::unique_ptr<AXTreeSnapshot> prefetchTree(const AXElement& root,
                                                 const AXTreeRequest& request) override;
    bool isProcessTrusted(bool prompt) override;
    bool hasTrustPrompt() const override { return false; }

    // Events
    std::shared_ptr<EventSource> createEventSource(EventSourceState state) override;
    std::optional<Event> createMouseEvent(const EventSource* source, std::uint32_t type,
                                          Point location, MouseButton button) override;
    std::optional<Event> createKeyboardEvent(const EventSource* source, std::uint16_t keyCode,
                                             bool keyDown) override;
    std::optional<Event> createScrollWheelEvent(const EventSource* source, ScrollUnit unit,
                                                std::int32_t wheel1, std::int32_t wheel2) override;
    void post(EventTapLocation location, const Event& event) override;
    std::unique_ptr<EventTap> createListenOnlyTap(
        EventTapLocation location, std::uint64_t mask,
        std::function<void(const Event&)> callback) override;
    bool preflightListenEventAccess() override;
    bool requestListenEventAccess() override;
    bool hasListenEventAccessPrompt() const override { return false; }

    // HotKeys
    std::unique_ptr<HotKeyRegistration> installApplicationEventHandler(
        std::uint32_t eventClass, std::uint32_t eventKind,
        std::function<OSStatus(const HotKeyEvent&)> handler) override;
    std::unique_ptr<HotKeyRegistration> registerHotKey(std::uint32_t keyCode,
                                                       std::uint32_t modifiers,
                                                       HotKeyID id) override;
    // Written the way X desktops name keys: "Ctrl+Alt+Super+.".
    std::string shortcutLabel(std::uint32_t modifiers, std::string_view key) const override;

    // Panels
    std::vector<Screen> screens() override;
    std::optional<Screen> mainScreen() override;
    std::shared_ptr<Panel> makePanel(const Rect& contentRect) override;
    void runAnimationGroup(const AnimationTiming& timing, const std::function<void()>& changes,
                           std::function<void()> completion) override;

    // UserDefaults
    std::optional<JSONValue> object(const std::string& key) override;
    void set(const std::string& key, const JSONValue& value) override;
    void remove(const std::string& key) override;

  private:
    friend class X11Tap;
    friend class X11Panel;

    // An app this desktop started, waited for until it shows a window.
    struct OpenPoll {
        pid_t pid = 0;
        std::string identifier;
        bool activates = false;
        double started = 0;
        std::function<void(OpenResult)> finish;
    };
    void pollOpenedApplication(std::shared_ptr<OpenPoll> poll);

    struct HotKeyChord {
        std::uint64_t serial = 0;
        int keycode = 0;
        unsigned int modifiers = 0;  // X modifier mask
        HotKeyID id;
    };
    struct HotKeyHandler {
        std::uint64_t serial = 0;
        std::uint32_t eventClass = 0;
        std::uint32_t eventKind = 0;
        std::function<OSStatus(const HotKeyEvent&)> handler;
    };

    // Main-thread X events (panels' exposure and mouse input).
    void watchMainConnection();
    void armMainConnection();
    void drainMainConnection();
    // The X event thread, and the selections it needs, made before it starts
    // so that a tap created right after start-up already sees everything.
    void prepareEventConnection();
    void eventThread();
    void handleRawEvent(void* cookie);
    void dispatchTapEvent(const Event& event);
    void dispatchHotKey(HotKeyID id);
    // Lock and session state from any source; fires the notifications.
    void setLockSource(int source, bool locked);
    void setSessionActive(bool active);
    void notify(Notification name, NotificationInfo info = {});

    // Window helpers (main connection).
    std::optional<TopLevel> topLevelFor(unsigned long client);
    std::optional<RunningApplication> applicationFor(pid_t pid,
                                                     const std::vector<TopLevel>& windows,
                                                     unsigned long active);
    std::string bundleIdentifierFor(const std::string& className) const;
    unsigned long activeWindow();
    unsigned long atom(const char* name);

    // Input helpers (main connection).
    void injectMotion(int x, int y, std::int64_t userData);
    void injectButton(int button, bool press, std::int64_t userData);
    void injectKey(int keycode, bool press, std::int64_t userData);
    void typeText(const std::u16string& text, std::int64_t userData);
    int keycodeForTyping(std::uint32_t keysym, bool& needsShift);
    void restoreSpareKeycodes();

    // One attribute of an AT-SPI object of process `pid`, read live; called
    // with the accessibility lock held and the messaging time-out applied.
    AXResult objectAttribute(_AtspiAccessible* object, pid_t pid, std::string_view attribute);

    // The client-area rectangle of a top-level of `pid` whose frame (window
    // manager decorations included) or client area is within 2 pixels of
    // `extents`; `extents` itself otherwise. Any thread.
    Rect clientRectForExtents(pid_t pid, const Rect& extents);

    // Capture helpers. `readPixels` reads a rectangle of a window (window
    // coordinates) into the shared-memory segment and returns its rows,
    // `width` * 4 bytes apart (B, G, R, then alpha or padding), or null when
    // shared memory cannot serve this window or the read failed.
    // `windowPixels` reads the whole window the slow way, for the rest.
    const unsigned char* readPixels(const CaptureWindow& window, int x, int y, int width,
                                    int height);
    ImageRef windowPixels(const CaptureWindow& window, std::string& error);
    bool directVisual(std::uint32_t visual, int depth);
    // Redirects the window's top-level the first time it is captured, and
    // returns the window as it is after that (nothing when it went away).
    std::optional<CaptureWindow> prepareCapture(const CaptureWindow& window);
    bool ensureSharedMemory(std::size_t bytes);
    void releaseSharedMemory();

    MainRunLoop& loop_;
    pid_t helperPid_;
    ActivationPolicy policy_ = ActivationPolicy::regular;
    std::string displayName_;
    _XDisplay* main_ = nullptr;
    _XDisplay* watch_ = nullptr;
    unsigned long root_ = 0;
    int screen_ = 0;
    int xiOpcode_ = -1;
    int saverEventBase_ = -1;
    int randrEventBase_ = -1;
    bool hasShm_ = false;
    bool hasComposite_ = false;
    std::unique_ptr<asio::posix::stream_descriptor> mainDescriptor_;
    std::unique_ptr<RunLoopTimer> drainTimer_;

    // The X event thread.
    std::thread eventThread_;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> rawEvents_{false};
    std::set<int> xtestDevices_;                     // event thread
    std::set<int> heldKeycodes_;                     // event thread
    std::map<int, unsigned int> modifierOfKeycode_;  // event thread
    std::set<int> heldButtons_;                      // event thread

    // Ledger of injected input, and the keycodes borrowed for typing.
    InjectionLedger ledger_;
    struct SpareKeycode {
        int keycode = 0;
        std::uint32_t keysym = 0;
        double lastUsedMs = -1;
    };
    std::vector<SpareKeycode> spares_;
    std::unique_ptr<RunLoopTimer> restoreTimer_;
    std::set<int> heldByBot_;  // keycodes the helper holds down (main thread)

    // Taps and hot keys (main thread, except `chordsMutex_` data).
    std::vector<X11Tap*> taps_;
    std::vector<HotKeyHandler> hotKeyHandlers_;
    std::mutex chordsMutex_;
    std::vector<HotKeyChord> chords_;
    std::uint64_t nextSerial_ = 1;

    // Notifications (main thread).
    std::map<std::uint64_t, std::pair<Notification, std::function<void(const NotificationInfo&)>>>
        observers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // Lock state: bit 0 screen saver, bit 1 ScreenSaver service, bit 2 login1.
    std::atomic<unsigned> lockBits_{0};
    std::atomic<bool> sessionActive_{true};
    std::unique_ptr<LockWatcher> lockWatcher_;

    // Desktop entries: class name (lower case) to (identifier, path, name).
    struct DesktopEntry {
        std::string identifier;
        std::string path;
        std::string name;
        std::string exec;
        std::string wmClass;
    };
    std::vector<DesktopEntry> entries_;

    // The window list, monitors and capture targets, read in batches.
    std::unique_ptr<WindowCatalogue> catalogue_;

    // The shared-memory segment captures read into, kept and grown as needed.
    int shmId_ = -1;
    char* shmAddress_ = nullptr;
    std::size_t shmSize_ = 0;
    std::uint32_t shmSegment_ = 0;
    // Visuals whose pixels are 32-bit words 0x??RRGGBB in the segment, so
    // they can be used as they are (visual number to the answer).
    std::map<std::uint32_t, bool> directVisuals_;

    // Windows whose top-levels this desktop redirected for capture.
    std::set<unsigned long> redirected_;

    // Panels (main thread), and the timing of the animation group being built.
    std::vector<X11Panel*> panels_;
    std::optional<AnimationTiming> animationTiming_;

    std::map<std::string, JSONValue> defaults_;
    std::string defaultsPath_;

    std::unique_ptr<AccessibilityState> accessibility_;
};

}  // namespace mirl::platform::x11
