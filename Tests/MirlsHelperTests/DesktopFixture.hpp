#pragma once

// The helper tests' ground: a virtual desktop built from a scene, on a main
// run loop the test thread drives by hand, with the owner's view of it
// (the control operations) and a way to run a coroutine to its end.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ControlLease.hpp"
#include "HelperTestSupport.hpp"
#include "MainRunLoop.hpp"
#include "OwnerInputPolicy.hpp"
#include "RunToEnd.hpp"
#include "Virtual/Scene.hpp"
#include "Virtual/VirtualDesktop.hpp"

namespace mirl::testing {

using platform::virtualdesktop::Scene;
using platform::virtualdesktop::VirtualDesktop;

// An accessibility that passes every call on to `inner`; a test's own
// accessibility overrides only what it changes.
class ForwardingAccessibility : public platform::Accessibility {
  public:
    explicit ForwardingAccessibility(platform::Accessibility& inner) : inner_(inner) {}

    platform::AXElement applicationElement(pid_t pid) override {
        return inner_.applicationElement(pid);
    }
    platform::AXError setMessagingTimeout(const platform::AXElement& element,
                                          double seconds) override {
        return inner_.setMessagingTimeout(element, seconds);
    }
    platform::AXResult copyAttributeValue(const platform::AXElement& element,
                                          std::string_view attribute) override {
        return inner_.copyAttributeValue(element, attribute);
    }
    platform::AXError setAttributeValue(const platform::AXElement& element,
                                        std::string_view attribute,
                                        const platform::AXValue& value) override {
        return inner_.setAttributeValue(element, attribute, value);
    }
    platform::AXError performAction(const platform::AXElement& element,
                                    std::string_view action) override {
        return inner_.performAction(element, action);
    }
    std::optional<pid_t> processIdentifier(const platform::AXElement& element) override {
        return inner_.processIdentifier(element);
    }
    bool isProcessTrusted(bool prompt) override { return inner_.isProcessTrusted(prompt); }
    bool hasTrustPrompt() const override { return inner_.hasTrustPrompt(); }
    std::unique_ptr<platform::AXTreeSnapshot> prefetchTree(
        const platform::AXElement& root, const platform::AXTreeRequest& request) override {
        return inner_.prefetchTree(root, request);
    }

  protected:
    platform::Accessibility& inner_;
};

// A virtual desktop whose accessibility is `Wrapper`, built around the
// desktop's own (a gate that holds reads, a field that moves, ...).
template <typename Wrapper>
class DesktopWithAccessibility : public platform::Desktop {
  public:
    explicit DesktopWithAccessibility(VirtualDesktop& inner)
        : inner_(inner), wrapper(inner.accessibility()) {}

    const char* backendName() const override { return inner_.backendName(); }
    platform::Clock& clock() override { return inner_.clock(); }
    platform::Application& application() override { return inner_.application(); }
    platform::ConsoleSession& consoleSession() override { return inner_.consoleSession(); }
    platform::Workspace& workspace() override { return inner_.workspace(); }
    platform::NotificationCenter& notifications() override { return inner_.notifications(); }
    platform::WindowList& windowList() override { return inner_.windowList(); }
    platform::ScreenCapture& screenCapture() override { return inner_.screenCapture(); }
    platform::Accessibility& accessibility() override { return wrapper; }
    platform::Events& events() override { return inner_.events(); }
    platform::HotKeys& hotKeys() override { return inner_.hotKeys(); }
    platform::Panels& panels() override { return inner_.panels(); }
    platform::UserDefaults& userDefaults() override { return inner_.userDefaults(); }

  private:
    VirtualDesktop& inner_;

  public:
    Wrapper wrapper;
};

// One display, the notes app (pid 1001, frontmost) with window 101 at
// (100, 100, 400, 300) holding `elements`, and a second app (pid 1002).
inline std::string notesScene(const std::string& elements, const std::string& extraWindows = "",
                              const std::string& extra = "") {
    return R"({"displays": [{"id": 1, "frame": [0, 0, 1440, 900]}],
      "apps": [
        {"bundleId": "com.example.notes", "name": "Notes", "path": "/Applications/Notes.app",
         "running": true, "frontmost": true, "pid": 1001},
        {"bundleId": "com.example.sketch", "name": "Sketch", "path": "/Applications/Sketch.app",
         "running": true, "pid": 1002},
        {"bundleId": "com.example.calendar", "name": "Calendar",
         "path": "/Applications/Calendar.app", "running": false}],
      "windows": [)" +
           extraWindows + R"(
        {"number": 101, "owner": "com.example.notes", "title": "Quick Note",
         "frame": [100, 100, 400, 300], "elements": [)" +
           elements + R"(]}]
      )" + extra +
           "}";
}

inline constexpr const char* kNotes = "com.example.notes";
inline constexpr pid_t kNotesPid = 1001;
inline constexpr std::uint32_t kNotesWindow = 101;
inline const Rect kNotesFrame{100, 100, 400, 300};

class DesktopTest : public ::testing::Test {
  public:
    void load(const std::string& sceneJSON) {
        desktop.reset();
        desktop = std::make_unique<VirtualDesktop>(Scene::parse(sceneJSON), loop);
    }
    void loadDemo() {
        desktop.reset();
        desktop = std::make_unique<VirtualDesktop>(Scene::demo(), loop);
    }

    // Runs every handler that is ready.
    void settle() {
        auto& context = loop.context();
        context.restart();
        while (context.poll() > 0) {
            context.restart();
        }
    }
    // Lets real time pass on the loop (timers fire).
    void runFor(std::chrono::milliseconds duration) {
        auto& context = loop.context();
        context.restart();
        context.run_for(duration);
        settle();
    }

    // Runs `task` on the loop until it finishes; rethrows its failure.
    template <typename T>
    T run(asio::awaitable<T> task) {
        return runToEnd(loop, std::move(task));
    }
    template <typename T>
    std::optional<HelperFailure> failureOfTask(asio::awaitable<T> task) {
        return failureOf([&] { run(std::move(task)); });
    }

    JSONValue control(JSONValue::Object request) {
        JSONValue answer = desktop->handleControl(JSONValue(std::move(request)));
        settle();
        return answer;
    }
    // Every event the helper posted since the last call.
    JSONValue::Array postedEvents() {
        JSONValue answer = control({{"op", "events"}});
        const JSONValue* events = answer.find("events");
        return events && events->array() ? *events->array() : JSONValue::Array{};
    }
    // The current value (or title) of the element with a test id.
    JSONValue elementState(const std::string& testId) {
        JSONValue state = control({{"op", "state"}});
        const JSONValue* elements = state.find("elements");
        const JSONValue* value = elements ? elements->find(testId) : nullptr;
        return value ? *value : JSONValue();
    }

    MainRunLoop loop;
    std::unique_ptr<VirtualDesktop> desktop;
};

// A frame of the notes window as an observation would record it.
inline Frame notesFrame(std::string id = "F1", std::int64_t width = 800,
                        std::int64_t height = 600) {
    Frame frame;
    frame.id = std::move(id);
    frame.bundleId = kNotes;
    frame.pid = kNotesPid;
    frame.windowId = kNotesWindow;
    frame.bounds = kNotesFrame;
    frame.width = width;
    frame.height = height;
    return frame;
}

}  // namespace mirl::testing
