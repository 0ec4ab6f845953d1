#pragma once

// What the virtual desktop starts with: displays, apps, windows with their
// element trees, permissions, session state, preferences and injected faults.
// A scene is plain data, read from JSON (Scene::parse) or built in
// (Scene::demo, whose text in DemoScene.cpp is a complete example).
//
// Scene file format (JSON, one object; every key optional unless noted, and
// unknown keys are refused so that a typo cannot pass unnoticed):
//
//   "displays": [{"id": N, "frame": [x, y, w, h], "menuBarHeight": 24,
//                 "safeAreaTopInset": 0, "scale": 2}]       at least one; the
//                 first is the main display and sits at 0,0 (global points,
//                 top-left origin, y down)
//   "apps": [{"bundleId": "...", "name": "..." (required), "path": "/Applications/X.app",
//             "running": bool, "frontmost": bool, "pid": N}]
//             no "path": not installed; "bundleId" "" or absent: no bundle identifier
//   "windows": [{"number": N (required, > 0), "owner": bundle id (required),
//                "title": "...", "frame": [x, y, w, h] (required), "layer": 0,
//                "alpha": 1, "onScreen": true, "elements": [element...],
//                "listOverrides": {"number"|"ownerPID"|"ownerName"|"name"|"bounds"|
//                                  "layer"|"alpha"|"isOnscreen": any JSON, null removes}}]
//             front to back; windows of an app that is not running appear when it launches
//   element: {"id": test id, "role": "AXButton" (required), "subrole", "title",
//             "description", "value" (string, number or Boolean), "frame": [x, y, w, h]
//             relative to the window's top-left, "children": [element...],
//             "action": "count", "pressable": bool, "enabled": bool, "min", "max",
//             "faults": {"AXRole": -25204, ...}, "readDelayMs": N}
//   "permissions": {"accessibility", "screenRecording", "inputMonitoring": bool}
//   "session": {"locked": bool, "onConsole": bool}
//   "reduceMotion": bool
//   "defaults": {key: any JSON}
//   "faults": {"windowList": "unreadable", "session": "unreadable",
//              "sessionDictionary": any JSON, "shareableContent": "error"|"empty",
//              "screenshot": "error"|"empty", "open": "error"|"empty",
//              "activate": "fail", "eventCreation": "fail" or N (fails after N events),
//              "eventSource": "fail", "tap": "fail", "hotKeyHandler": "fail",
//              "hotKey": "fail"}

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Geometry.hpp"
#include "Protocol.hpp"

namespace mirl::platform::virtualdesktop {

// A scene that cannot be used; the message names the field ("windows[1].frame: ...").
class SceneError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SceneDisplay {
    std::uint32_t id = 0;
    Rect frame;  // global points, top-left origin; the first display sits at 0,0
    double menuBarHeight = 24;
    double safeAreaTopInset = 0;
    double scale = 2;  // backing pixels per point
};

struct SceneElement {
    std::string testId;  // optional; unique when given
    std::string role;
    std::optional<std::string> subrole;
    std::optional<std::string> title;
    std::optional<std::string> description;
    // String for text, number for checkboxes and sliders; null when none.
    JSONValue value;
    std::optional<Rect> frame;  // relative to the window's top-left corner
    std::vector<SceneElement> children;
    // "count": pressing increments a counter shown in the title at "{count}".
    std::string action;
    bool pressable = true;  // false: "AXPress" answers action-unsupported
    bool enabled = true;
    double minValue = 0;
    double maxValue = 100;
    // Attribute name to the error code its read answers.
    std::map<std::string, int> faults;
    // Virtual time every attribute read of this element takes.
    double readDelayMs = 0;
};

struct SceneWindow {
    std::uint32_t number = 0;
    std::string owner;  // the owning app's bundle identifier
    std::string title;
    Rect frame;
    int layer = 0;
    double alpha = 1;
    bool onScreen = true;
    std::vector<SceneElement> elements;
    // Window-list fields replaced as given; null removes the field.
    JSONValue::Object listOverrides;
};

struct SceneApp {
    std::string bundleId;  // empty: the app has no bundle identifier
    std::string name;
    std::optional<std::string> path;  // installed location; absent: not installed
    bool running = false;
    bool frontmost = false;
    std::optional<pid_t> pid;
};

struct ScenePermissions {
    bool accessibility = true;
    bool screenRecording = true;
    bool inputMonitoring = true;
};

struct SceneFaults {
    bool windowListUnreadable = false;
    bool sessionUnreadable = false;
    // Replaces the session dictionary verbatim (any JSON value).
    std::optional<JSONValue> sessionDictionary;
    std::string shareableContent;  // "", "error" or "empty"
    std::string screenshot;        // "", "error" or "empty"
    std::string open;              // "", "error" or "empty"
    bool activateFails = false;
    // Event creation fails after this many events were made (0: always).
    std::optional<int> eventCreationFailsAfter;
    bool eventSourceFails = false;
    bool tapFails = false;
    bool hotKeyHandlerFails = false;
    bool hotKeyFails = false;
};

struct Scene {
    std::vector<SceneDisplay> displays;
    std::vector<SceneApp> apps;
    std::vector<SceneWindow> windows;  // front to back
    ScenePermissions permissions;
    bool locked = false;
    bool onConsole = true;
    bool reduceMotion = false;
    JSONValue::Object defaults;
    SceneFaults faults;

    // Throws SceneError naming the field at fault.
    static Scene parse(std::string_view json);
    static Scene load(const std::string& path);
    // Two displays, a notes app with a form window, a second app, an
    // installed app that is not running.
    static Scene demo();
};

// Reads and checks fault settings; shared by the scene and the control socket.
void applyFault(SceneFaults& faults, const std::string& name, const JSONValue& value,
                const std::string& where);

}  // namespace mirl::platform::virtualdesktop
