#pragma once

// The deterministic virtual desktop: a whole desktop inside the helper's
// process, built from a Scene. Apps react to input as a user would see it
// (buttons count, text fields take typing, checkboxes toggle, lists scroll,
// sliders drag), windows draw themselves with Cairo and Pango, accessibility
// trees follow the apps' state, and faults from the scene make every error
// path reachable. Nothing sleeps: delays are timers on the main run loop or
// virtual time on the desktop's clock.
//
// Threading: everything runs on the main run loop's thread except the
// Accessibility calls, which may come from any thread; one lock guards the
// model. Callbacks into the helper (taps, hot keys, notifications, panel
// mouse events, completions) are always posted to the main run loop, never
// run inside the call that caused them and never under the lock.
//
// Ownership: start-up owns the desktop; it must outlive every panel, tap and
// registration it handed out, and be destroyed before the main run loop.

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Desktop.hpp"
#include "Scene.hpp"

namespace mirl {
class MainRunLoop;
}

namespace mirl::platform::virtualdesktop {

class VirtualPanel;
class VirtualTap;
class ControlServer;

// One element of a window's tree at run time.
struct Element {
    SceneElement scene;  // without children
    int parent = -1;     // index in Window::elements, -1 for a top-level element
    std::vector<int> children;
    JSONValue value;  // current value (text, checkbox state, slider or scroll offset)
    int count = 0;    // presses of a "count" button
};

struct Window {
    std::uint32_t number = 0;
    pid_t pid = 0;
    std::string bundleId;
    std::string title;
    Rect frame;  // global points, top-left origin
    int layer = 0;
    double alpha = 1;
    bool onScreen = true;
    JSONValue::Object listOverrides;
    std::vector<Element> elements;  // depth-first, parents first
    int focused = -1;               // element with keyboard focus
    // Pixels of the window at `cacheScale`, redrawn when `dirty`.
    bool dirty = true;
    ImageRef cache;
    double cacheScale = 0;
};

struct App {
    SceneApp scene;
    pid_t pid = 0;
    bool running = false;
    bool terminated = false;
};

class VirtualDesktop final : public Desktop,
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
    VirtualDesktop(Scene scene, MainRunLoop& loop);
    ~VirtualDesktop() override;

    // Creates the control socket at `path` (mode 0600, same-user peers only).
    // Throws DesktopSetupError when the path is unsafe or the socket fails.
    void startControl(const std::string& path);
    void stopControl();

    // Runs one control line and answers one line (without the newline).
    // Main thread. Bad lines answer {"ok":false,"error":"..."}.
    std::string handleControlLine(const std::string& line);
    JSONValue handleControl(const JSONValue& request);

    // Owner (physical) input: fields 41 and 42 are 0. Main thread.
    void physicalEvent(Event event);
    // What the owner sees on display `index` (windows, menu bar, overlay
    // panels), `scale` pixels per point.
    ImageRef snapshot(std::size_t index, double scale);

    // Desktop
    const char* backendName() const override { return "virtual"; }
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
    // Makes virtual time pass (a slow accessibility read).
    void advanceClock(double seconds);

    // Application
    void setActivationPolicy(ActivationPolicy policy) override;
    ActivationPolicy activationPolicy() const override;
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

    // Accessibility
    AXElement applicationElement(pid_t pid) override;
    AXError setMessagingTimeout(const AXElement& element, double seconds) override;
    AXResult copyAttributeValue(const AXElement& element, std::string_view attribute) override;
    AXError setAttributeValue(const AXElement& element, std::string_view attribute,
                              const AXValue& value) override;
    AXError performAction(const AXElement& element, std::string_view action) override;
    std::optional<pid_t> processIdentifier(const AXElement& element) override;
    bool isProcessTrusted(bool prompt) override;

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

    // HotKeys
    std::unique_ptr<HotKeyRegistration> installApplicationEventHandler(
        std::uint32_t eventClass, std::uint32_t eventKind,
        std::function<OSStatus(const HotKeyEvent&)> handler) override;
    std::unique_ptr<HotKeyRegistration> registerHotKey(std::uint32_t keyCode,
                                                       std::uint32_t modifiers,
                                                       HotKeyID id) override;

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

    // For the panels, taps and registrations this desktop handed out.
    void postToMain(std::function<void()> job);
    double mainScreenHeight() const;
    std::optional<AnimationTiming> currentAnimationGroup() const { return animationGroup_; }
    void panelChanged(VirtualPanel* panel, bool created);
    void tapGone(VirtualTap* tap);
    void registrationGone(std::uint64_t id);
    std::uint32_t nextPanelNumber() { return nextPanelNumber_++; }
    asio::io_context& loopContext();

  private:
    struct HandlerEntry {
        std::uint64_t id;
        std::uint32_t eventClass;
        std::uint32_t eventKind;
        std::function<OSStatus(const HotKeyEvent&)> handler;
    };
    struct HotKeyEntry {
        std::uint64_t id;
        std::uint32_t keyCode;
        std::uint32_t modifiers;
        HotKeyID hotKeyID;
    };
    struct ObserverEntry {
        std::uint64_t id;
        Notification name;
        std::function<void(const NotificationInfo&)> callback;
    };

    // Model helpers; the caller holds mutex_.
    App* appByPid(pid_t pid);
    App* appByBundle(const std::string& bundleId);
    Window* windowByNumber(std::uint32_t number);
    void launch(App& app);
    void quit(App& app);
    void makeFrontmost(pid_t pid);
    void raise(Window& window);
    Window* windowAt(Point point);
    int elementAt(const Window& window, Point point) const;
    Rect elementFrame(const Window& window, int index) const;
    bool elementVisible(const Window& window, int index) const;
    Window* keyWindow();
    ImageRef windowImage(Window& window, double scale);
    RunningApplication describe(const App& app) const;
    std::vector<VirtualPanel*> panelsFrontToBack() const;
    VirtualPanel* panelAt(Point point) const;
    bool eventCreationAllowed();

    // Input.
    void deliver(Event event, bool physical);
    void applyToApps(const Event& event);
    void routeToPanels(const Event& event);
    bool dispatchHotKey(const Event& event);
    void pressElement(Window& window, int index);
    void typeText(Window& window, const std::string& text);
    void setSliderFromPoint(Window& window, int index, Point point);

    void notify(NotificationInfo info);
    JSONValue stateJSON();
    JSONValue eventJSON(const Event& event) const;

    // Accessibility helpers; the caller holds mutex_.
    struct Resolved;
    std::optional<Resolved> resolve(const AXElement& element);
    AXElement handleFor(pid_t pid, std::uint32_t window, int index) const;
    bool chargeRead(const Resolved& target);

    Scene scene_;
    MainRunLoop& loop_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    mutable std::recursive_mutex mutex_;

    pid_t helperPid_;
    ActivationPolicy policy_ = ActivationPolicy::regular;
    std::vector<SceneDisplay> displays_;
    std::vector<App> apps_;
    std::vector<std::unique_ptr<Window>> windows_;  // front to back
    pid_t frontmost_ = 0;
    pid_t nextPid_ = 2001;
    bool locked_ = false;
    bool onConsole_ = true;
    bool reduceMotion_ = false;
    ScenePermissions permissions_;
    SceneFaults faults_;
    JSONValue::Object defaults_;
    std::map<pid_t, double> messagingTimeouts_;
    std::map<std::string, int> prompts_;
    std::set<std::uint32_t> occludedWindows_;
    int eventsCreated_ = 0;
    std::atomic<double> clockOffset_{0};
    double clockBase_;

    // Pointer state.
    Point pointer_;
    bool leftDown_ = false;
    std::optional<std::pair<std::uint32_t, int>> pressedElement_;
    std::optional<std::pair<std::uint32_t, int>> draggedSlider_;
    VirtualPanel* hoverPanel_ = nullptr;
    VirtualPanel* capturePanel_ = nullptr;

    std::vector<VirtualPanel*> panels_;      // creation order; ordering kept in panelOrder_
    std::vector<VirtualPanel*> panelOrder_;  // front to back among visible panels
    std::uint32_t nextPanelNumber_ = 9001;
    std::optional<AnimationTiming> animationGroup_;
    std::vector<VirtualTap*> taps_;
    std::vector<HandlerEntry> handlers_;
    std::vector<HotKeyEntry> hotKeys_;
    std::vector<ObserverEntry> observers_;
    std::uint64_t nextRegistration_ = 1;
    std::vector<JSONValue> helperEvents_;
    std::vector<JSONValue> hotKeyLog_;

    std::unique_ptr<ControlServer> control_;
};

}  // namespace mirl::platform::virtualdesktop
