/*
 * Holds the built-in scene as JSON text in the scene file format and parses it on request. It sets
 * up two displays side by side, the second starting at x 1440, where the first ends. It has three
 * apps: two run with fixed pids and one is only installed. Each app owns one window. The first
 * window holds a spread of controls: static text, plain and secure text fields, a counting button
 * and one marked not pressable, a checkbox, a slider, and a scroll area whose fourteen 32-point
 * rows (448 points) are taller than its 336-point frame. The empty "defaults" object and the
 * absent "faults" leave both at what parse gives them.
 */
#include "Scene.hpp"

namespace mirl::platform::virtualdesktop {

namespace {

// The built-in scene, in the scene file format, so it also serves as an
// example of one.
constexpr std::string_view demoScene = R"json({
  "displays": [
    {"id": 1, "frame": [0, 0, 1440, 900], "menuBarHeight": 24, "scale": 2},
    {"id": 2, "frame": [1440, 0, 1280, 800], "menuBarHeight": 24, "scale": 2}
  ],
  "apps": [
    {"bundleId": "com.example.notes", "name": "Notes", "path": "/Applications/Notes.app",
     "running": true, "frontmost": true, "pid": 1001},
    {"bundleId": "com.example.sketch", "name": "Sketch", "path": "/Applications/Sketch.app",
     "running": true, "pid": 1002},
    {"bundleId": "com.example.calendar", "name": "Calendar",
     "path": "/Applications/Calendar.app", "running": false}
  ],
  "windows": [
    {"number": 101, "owner": "com.example.notes", "title": "Quick Note",
     "frame": [160, 120, 640, 400],
     "elements": [
       {"id": "heading", "role": "AXStaticText", "value": "Weekly plan",
        "frame": [24, 40, 340, 30]},
       {"id": "title-field", "role": "AXTextField", "description": "Title", "value": "",
        "frame": [24, 86, 340, 28]},
       {"id": "password", "role": "AXTextField", "subrole": "AXSecureTextField",
        "description": "Password", "value": "", "frame": [24, 126, 340, 28]},
       {"id": "save", "role": "AXButton", "title": "Save ({count})", "action": "count",
        "frame": [24, 172, 120, 30]},
       {"id": "share", "role": "AXButton", "title": "Share ({count})", "action": "count",
        "pressable": false, "frame": [156, 172, 120, 30]},
       {"id": "remember", "role": "AXCheckBox", "title": "Remember me", "value": 0,
        "frame": [24, 220, 200, 22]},
       {"id": "volume", "role": "AXSlider", "description": "Volume", "value": 40,
        "min": 0, "max": 100, "frame": [24, 268, 340, 24]},
       {"id": "list", "role": "AXScrollArea", "description": "Items", "value": 0,
        "frame": [392, 40, 224, 336],
        "children": [
          {"id": "item-1", "role": "AXStaticText", "value": "Buy milk", "frame": [392, 40, 224, 32]},
          {"id": "item-2", "role": "AXStaticText", "value": "Call Ana", "frame": [392, 72, 224, 32]},
          {"id": "item-3", "role": "AXStaticText", "value": "Book trains", "frame": [392, 104, 224, 32]},
          {"id": "item-4", "role": "AXStaticText", "value": "Water plants", "frame": [392, 136, 224, 32]},
          {"id": "item-5", "role": "AXStaticText", "value": "Pay rent", "frame": [392, 168, 224, 32]},
          {"id": "item-6", "role": "AXStaticText", "value": "Fix bike", "frame": [392, 200, 224, 32]},
          {"id": "item-7", "role": "AXStaticText", "value": "Read chapter 4", "frame": [392, 232, 224, 32]},
          {"id": "item-8", "role": "AXStaticText", "value": "Plan trip", "frame": [392, 264, 224, 32]},
          {"id": "item-9", "role": "AXStaticText", "value": "Return books", "frame": [392, 296, 224, 32]},
          {"id": "item-10", "role": "AXStaticText", "value": "Order prints", "frame": [392, 328, 224, 32]},
          {"id": "item-11", "role": "AXStaticText", "value": "Renew passport", "frame": [392, 360, 224, 32]},
          {"id": "item-12", "role": "AXStaticText", "value": "Send invoices", "frame": [392, 392, 224, 32]},
          {"id": "item-13", "role": "AXStaticText", "value": "Clean desk", "frame": [392, 424, 224, 32]},
          {"id": "item-14", "role": "AXStaticText", "value": "Back up laptop", "frame": [392, 456, 224, 32]}
        ]}
     ]},
    {"number": 201, "owner": "com.example.sketch", "title": "Untitled Sketch",
     "frame": [1560, 140, 760, 480],
     "elements": [
       {"id": "sketch-draw", "role": "AXButton", "title": "Draw ({count})", "action": "count",
        "frame": [24, 44, 140, 30]},
       {"id": "sketch-caption", "role": "AXTextField", "description": "Caption", "value": "",
        "frame": [180, 44, 300, 28]}
     ]},
    {"number": 301, "owner": "com.example.calendar", "title": "Calendar",
     "frame": [240, 200, 520, 360],
     "elements": [
       {"id": "calendar-today", "role": "AXStaticText", "value": "Tuesday 15 December",
        "frame": [24, 44, 300, 28]}
     ]}
  ],
  "defaults": {}
})json";

}  // namespace

// This text goes through the same parse as a loaded file, so it must pass every check there:
// unique display ids 1 and 2, the first display at 0, 0, unique pids, one frontmost app, unique
// test ids, and window owners that name declared apps. Window 301 belongs to an app with running
// set to false, which parse allows. An edit to the text that breaks a rule throws SceneError at
// run time.
Scene Scene::demo() {
    return parse(demoScene);
}

}  // namespace mirl::platform::virtualdesktop
