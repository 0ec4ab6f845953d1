/*
 * Turns scene JSON into a Scene, checking every field and stopping at the first problem with a
 * SceneError whose message gives the path to it, such as "windows[0].elements[2].role". parse
 * reads displays first, then apps, whose bundle identifiers windows must name. Next come windows
 * and their element trees, whose test ids must be unique across the whole scene. Finally it reads
 * permissions, session, reduceMotion, defaults and faults. Small helpers each read one typed
 * field, falling back or failing when it is absent, and objectAt refuses any key outside an
 * allow-list. applyFault sets one named fault and is reached here from the top-level faults
 * object.
 */
#include "Scene.hpp"

#include <cmath>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

namespace mirl::platform::virtualdesktop {

namespace {

// [[noreturn]] lets error paths skip a return value. Messages read like "scene: displays[1].frame:
// width and height must be above 0".
[[noreturn]] void refuse(const std::string& where, const std::string& problem) {
    throw SceneError("scene: " + where + ": " + problem);
}

// Builds the dotted path used in messages: member("", "apps") is "apps", and member("apps[0]",
// "pid") is "apps[0].pid".
std::string member(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
}

// Unknown keys fail rather than being ignored, so a misspelt optional field is refused instead of
// silently taking its default. An empty where means the top level.
const JSONValue::Object& objectAt(const JSONValue& value, const std::string& where,
                                  std::initializer_list<const char*> allowed) {
    const auto* object = value.object();
    if (!object) {
        refuse(where.empty() ? "top level" : where, "expected an object");
    }
    for (const auto& [key, unused] : *object) {
        bool known = false;
        for (const char* name : allowed) {
            known = known || key == name;
        }
        if (!known) {
            refuse(member(where, key), "unknown field");
        }
    }
    return *object;
}

const JSONValue* find(const JSONValue::Object& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

// An absent key takes the fallback. A present key of the wrong type fails instead of falling back;
// the number and string readers below behave the same way.
bool readBool(const JSONValue::Object& object, const char* key, const std::string& where,
              bool fallback) {
    const JSONValue* value = find(object, key);
    if (!value) {
        return fallback;
    }
    if (!value->isBool()) {
        refuse(member(where, key), "expected true or false");
    }
    return value->boolPayload();
}

double readNumber(const JSONValue::Object& object, const char* key, const std::string& where,
                  double fallback) {
    const JSONValue* value = find(object, key);
    if (!value) {
        return fallback;
    }
    auto number = value->number();
    if (!number) {
        refuse(member(where, key), "expected a number");
    }
    return *number;
}

std::optional<std::string> readString(const JSONValue::Object& object, const char* key,
                                      const std::string& where) {
    const JSONValue* value = find(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->string()) {
        refuse(member(where, key), "expected a string");
    }
    return *value->string();
}

// Unlike the other readers, this one has no fallback: a missing key is an error. The range check
// runs before the cast, so the uint32 conversion is always in range, and floor refuses fractions
// such as 1.5. NaN also fails the floor comparison. Display ids use this reader too.
std::uint32_t readWindowNumber(const JSONValue::Object& object, const char* key,
                               const std::string& where) {
    const JSONValue* value = find(object, key);
    if (!value) {
        refuse(member(where, key), "missing");
    }
    auto number = value->number();
    if (!number || *number < 1 || *number > 4294967295.0 || std::floor(*number) != *number) {
        refuse(member(where, key), "expected a whole number from 1 to 4294967295");
    }
    return static_cast<std::uint32_t>(*number);
}

Rect readRect(const JSONValue& value, const std::string& where) {
    const auto* array = value.array();
    if (!array || array->size() != 4) {
        refuse(where, "expected [x, y, width, height]");
    }
    double parts[4];
    for (std::size_t i = 0; i < 4; ++i) {
        auto number = (*array)[i].number();
        if (!number) {
            refuse(where, "expected [x, y, width, height] of numbers");
        }
        parts[i] = *number;
    }
    // The negated comparisons refuse NaN as well, since !(NaN > 0) is true. x and y may take any
    // value, including negative ones.
    if (!(parts[2] > 0) || !(parts[3] > 0)) {
        refuse(where, "width and height must be above 0");
    }
    return Rect{parts[0], parts[1], parts[2], parts[3]};
}

const JSONValue::Array& arrayAt(const JSONValue& value, const std::string& where) {
    const auto* array = value.array();
    if (!array) {
        refuse(where, "expected an array");
    }
    return *array;
}

// testIds is shared across every window's elements, so ids are unique in the whole scene. Elements
// without an id are not tracked and may repeat.
SceneElement readElement(const JSONValue& value, const std::string& where,
                         std::set<std::string>& testIds) {
    const auto& object =
        objectAt(value, where,
                 {"id", "role", "subrole", "title", "description", "value", "frame", "children",
                  "action", "pressable", "enabled", "min", "max", "faults", "readDelayMs"});
    SceneElement element;
    element.testId = readString(object, "id", where).value_or("");
    if (!element.testId.empty() && !testIds.insert(element.testId).second) {
        refuse(member(where, "id"), "duplicate test id \"" + element.testId + "\"");
    }
    auto role = readString(object, "role", where);
    if (!role || role->empty()) {
        refuse(member(where, "role"), "missing");
    }
    element.role = *role;
    element.subrole = readString(object, "subrole", where);
    element.title = readString(object, "title", where);
    element.description = readString(object, "description", where);
    if (const JSONValue* content = find(object, "value")) {
        if (!content->string() && !content->number() && !content->isBool()) {
            refuse(member(where, "value"), "expected a string, number or Boolean");
        }
        // Booleans are stored as numbers: true becomes 1 and false becomes 0, so a checkbox given
        // false reads the same as one given 0.
        element.value = content->isBool() ? JSONValue(content->boolPayload() ? 1 : 0) : *content;
    }
    if (const JSONValue* frame = find(object, "frame")) {
        element.frame = readRect(*frame, member(where, "frame"));
    }
    element.action = readString(object, "action", where).value_or("");
    if (!element.action.empty() && element.action != "count") {
        refuse(member(where, "action"), "expected \"count\"");
    }
    element.pressable = readBool(object, "pressable", where, true);
    element.enabled = readBool(object, "enabled", where, true);
    element.minValue = readNumber(object, "min", where, 0);
    element.maxValue = readNumber(object, "max", where, 100);
    // With the defaults of 0 and 100, giving only "max": 0 fails here. The negated test also
    // refuses NaN.
    if (!(element.maxValue > element.minValue)) {
        refuse(member(where, "max"), "must be above min");
    }
    element.readDelayMs = readNumber(object, "readDelayMs", where, 0);
    if (element.readDelayMs < 0) {
        refuse(member(where, "readDelayMs"), "must not be negative");
    }
    if (const JSONValue* faults = find(object, "faults")) {
        std::string at = member(where, "faults");
        const auto* map = faults->object();
        if (!map) {
            refuse(at, "expected an object of attribute names to error codes");
        }
        for (const auto& [attribute, code] : *map) {
            auto number = code.number();
            // Each code must be a whole number from -99999 to -1. Zero and positive values are
            // refused, and the bounds keep the int cast in range.
            if (!number || std::floor(*number) != *number || *number >= 0 || *number < -99999) {
                refuse(member(at, attribute), "expected a negative error code");
            }
            element.faults[attribute] = static_cast<int>(*number);
        }
    }
    if (const JSONValue* children = find(object, "children")) {
        std::string at = member(where, "children");
        const auto& list = arrayAt(*children, at);
        // Children recurse with indexed paths, for example windows[0].elements[7].children[3], and
        // share the same testIds set.
        for (std::size_t i = 0; i < list.size(); ++i) {
            element.children.push_back(
                readElement(list[i], at + "[" + std::to_string(i) + "]", testIds));
        }
    }
    return element;
}

}  // namespace

// word() treats null or an empty string as clearing and returns "". It returns one of the allowed
// strings as itself and refuses anything else with a message listing the choices, such as:
// expected "error", "empty" or null. The Boolean faults become true only for their one word, so
// null turns them off.
void applyFault(SceneFaults& faults, const std::string& name, const JSONValue& value,
                const std::string& where) {
    auto word = [&](std::initializer_list<const char*> allowed) -> std::string {
        const std::string* text = value.string();
        if (value.isNull() || (text && text->empty())) {
            return "";
        }
        for (const char* option : allowed) {
            if (text && *text == option) {
                return *text;
            }
        }
        std::string list;
        for (const char* option : allowed) {
            list += (list.empty() ? "\"" : ", \"") + std::string(option) + "\"";
        }
        // refuse never returns, so the lambda needs no return after it.
        refuse(where, "expected " + list + " or null");
    };
    if (name == "windowList") {
        faults.windowListUnreadable = word({"unreadable"}) == "unreadable";
    } else if (name == "session") {
        faults.sessionUnreadable = word({"unreadable"}) == "unreadable";
    } else if (name == "sessionDictionary") {
        // sessionDictionary keeps the value exactly as given, without checks.
        faults.sessionDictionary = value;
    } else if (name == "shareableContent") {
        faults.shareableContent = word({"error", "empty"});
    } else if (name == "screenshot") {
        faults.screenshot = word({"error", "empty"});
    } else if (name == "open") {
        faults.open = word({"error", "empty"});
    } else if (name == "activate") {
        faults.activateFails = word({"fail"}) == "fail";
    } else if (name == "eventCreation") {
        // A number stores a whole count from 0 to 1e9; for example, 3 stores 3. Otherwise "fail"
        // stores 0, and null or "" clears the optional.
        auto count = value.number();
        if (count) {
            if (*count < 0 || std::floor(*count) != *count || *count > 1e9) {
                refuse(where, "expected a whole number of events");
            }
            faults.eventCreationFailsAfter = static_cast<int>(*count);
        } else if (word({"fail"}) == "fail") {
            faults.eventCreationFailsAfter = 0;
        } else {
            faults.eventCreationFailsAfter.reset();
        }
    } else if (name == "eventSource") {
        faults.eventSourceFails = word({"fail"}) == "fail";
    } else if (name == "tap") {
        faults.tapFails = word({"fail"}) == "fail";
    } else if (name == "hotKeyHandler") {
        faults.hotKeyHandlerFails = word({"fail"}) == "fail";
    } else if (name == "hotKey") {
        faults.hotKeyFails = word({"fail"}) == "fail";
    } else {
        refuse(where, "unknown fault");
    }
}

// JSON syntax errors are rethrown as SceneError, so callers catch a single type.
Scene Scene::parse(std::string_view json) {
    JSONValue root;
    try {
        root = JSONValue::parse(json);
    } catch (const JSONError& error) {
        throw SceneError(std::string("scene: not valid JSON: ") + error.what());
    }
    const auto& top = objectAt(root, "",
                               {"displays", "apps", "windows", "permissions", "session",
                                "reduceMotion", "defaults", "faults"});
    Scene scene;

    const JSONValue* displays = find(top, "displays");
    if (!displays) {
        refuse("displays", "missing");
    }
    const auto& displayList = arrayAt(*displays, "displays");
    if (displayList.empty()) {
        refuse("displays", "needs at least one display");
    }
    std::set<std::uint32_t> displayIds;
    for (std::size_t i = 0; i < displayList.size(); ++i) {
        std::string where = "displays[" + std::to_string(i) + "]";
        const auto& object = objectAt(
            displayList[i], where, {"id", "frame", "menuBarHeight", "safeAreaTopInset", "scale"});
        SceneDisplay display;
        // A display without an id takes its 1-based position, so a later explicit id can still
        // collide with it. Example: a first display with no id followed by one with "id": 1 is
        // refused as a duplicate.
        display.id = find(object, "id") ? readWindowNumber(object, "id", where)
                                        : static_cast<std::uint32_t>(i + 1);
        if (!displayIds.insert(display.id).second) {
            refuse(member(where, "id"), "duplicate display id");
        }
        const JSONValue* frame = find(object, "frame");
        if (!frame) {
            refuse(member(where, "frame"), "missing");
        }
        display.frame = readRect(*frame, member(where, "frame"));
        // The first entry is held to an origin of 0, 0. The others may lie anywhere, as in the
        // demo's second display at x 1440.
        if (i == 0 && (display.frame.x != 0 || display.frame.y != 0)) {
            refuse(member(where, "frame"), "the main display must sit at 0, 0");
        }
        display.menuBarHeight = readNumber(object, "menuBarHeight", where, 24);
        display.safeAreaTopInset = readNumber(object, "safeAreaTopInset", where, 0);
        display.scale = readNumber(object, "scale", where, 2);
        // A menuBarHeight of 0 is allowed, but it must stay below the display height. Example: 900
        // on a 900-point display is refused.
        if (display.menuBarHeight < 0 || display.menuBarHeight >= display.frame.height) {
            refuse(member(where, "menuBarHeight"), "must lie within the display");
        }
        if (display.safeAreaTopInset < 0) {
            refuse(member(where, "safeAreaTopInset"), "must not be negative");
        }
        // The negated range test also refuses NaN.
        if (!(display.scale >= 1 && display.scale <= 4)) {
            refuse(member(where, "scale"), "must lie from 1 to 4");
        }
        scene.displays.push_back(display);
    }

    std::set<std::string> bundleIds;
    std::set<pid_t> pids;
    // frontmost counts how many apps claim to be frontmost. Zero is allowed, and more than one is
    // refused after the loop.
    int frontmost = 0;
    if (const JSONValue* apps = find(top, "apps")) {
        const auto& list = arrayAt(*apps, "apps");
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::string where = "apps[" + std::to_string(i) + "]";
            const auto& object = objectAt(
                list[i], where, {"bundleId", "name", "path", "running", "frontmost", "pid"});
            SceneApp app;
            app.bundleId = readString(object, "bundleId", where).value_or("");
            if (!app.bundleId.empty() && !bundleIds.insert(app.bundleId).second) {
                refuse(member(where, "bundleId"), "duplicate bundle identifier");
            }
            auto name = readString(object, "name", where);
            if (!name || name->empty()) {
                refuse(member(where, "name"), "missing");
            }
            app.name = *name;
            app.path = readString(object, "path", where);
            if (app.path && (app.path->empty() || app.path->front() != '/')) {
                refuse(member(where, "path"), "expected an absolute path");
            }
            // running defaults to true only when no path is given. An app with only a path is
            // therefore installed but not running, and the check below requires a path for every
            // app that is not running.
            app.running = readBool(object, "running", where, app.path == std::nullopt);
            app.frontmost = readBool(object, "frontmost", where, false);
            if (app.frontmost && !app.running) {
                refuse(member(where, "frontmost"), "only a running app can be frontmost");
            }
            frontmost += app.frontmost ? 1 : 0;
            // A pid is optional. When given, it must be a whole number from 2 to 99999 and differ
            // from every other app's pid.
            if (find(object, "pid")) {
                double pid = readNumber(object, "pid", where, 0);
                if (pid < 2 || pid > 99999 || std::floor(pid) != pid) {
                    refuse(member(where, "pid"), "expected a whole number from 2 to 99999");
                }
                app.pid = static_cast<pid_t>(pid);
                if (!pids.insert(*app.pid).second) {
                    refuse(member(where, "pid"), "duplicate process identifier");
                }
            }
            if (!app.path && !app.running) {
                refuse(member(where, "path"), "an app that is not running must be installed");
            }
            scene.apps.push_back(std::move(app));
        }
    }
    if (frontmost > 1) {
        refuse("apps", "at most one app can be frontmost");
    }

    std::set<std::uint32_t> windowNumbers;
    std::set<std::string> testIds;
    if (const JSONValue* windows = find(top, "windows")) {
        const auto& list = arrayAt(*windows, "windows");
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::string where = "windows[" + std::to_string(i) + "]";
            const auto& object = objectAt(list[i], where,
                                          {"number", "owner", "title", "frame", "layer", "alpha",
                                           "onScreen", "elements", "listOverrides"});
            SceneWindow window;
            window.number = readWindowNumber(object, "number", where);
            if (!windowNumbers.insert(window.number).second) {
                refuse(member(where, "number"), "duplicate window number");
            }
            auto owner = readString(object, "owner", where);
            if (!owner || owner->empty()) {
                refuse(member(where, "owner"), "missing");
            }
            // A window may name only an app declared above, whatever its running state. Because an
            // empty owner is refused, an app without a bundleId can own no window.
            if (!bundleIds.count(*owner)) {
                refuse(member(where, "owner"),
                       "no app has the bundle identifier \"" + *owner + "\"");
            }
            window.owner = *owner;
            window.title = readString(object, "title", where).value_or("");
            const JSONValue* frame = find(object, "frame");
            if (!frame) {
                refuse(member(where, "frame"), "missing");
            }
            window.frame = readRect(*frame, member(where, "frame"));
            double layer = readNumber(object, "layer", where, 0);
            // Limiting the magnitude to 100000 keeps the int cast in range; fractions are refused.
            if (std::floor(layer) != layer || std::abs(layer) > 100000) {
                refuse(member(where, "layer"), "expected a whole number");
            }
            window.layer = static_cast<int>(layer);
            window.alpha = readNumber(object, "alpha", where, 1);
            if (window.alpha < 0 || window.alpha > 1) {
                refuse(member(where, "alpha"), "must lie from 0 to 1");
            }
            window.onScreen = readBool(object, "onScreen", where, true);
            // Only the keys are checked. The override values are copied as given.
            if (const JSONValue* overrides = find(object, "listOverrides")) {
                const auto& map = objectAt(*overrides, member(where, "listOverrides"),
                                           {"number", "ownerPID", "ownerName", "name", "bounds",
                                            "layer", "alpha", "isOnscreen"});
                window.listOverrides = map;
            }
            if (const JSONValue* elements = find(object, "elements")) {
                std::string at = member(where, "elements");
                const auto& items = arrayAt(*elements, at);
                for (std::size_t k = 0; k < items.size(); ++k) {
                    window.elements.push_back(
                        readElement(items[k], at + "[" + std::to_string(k) + "]", testIds));
                }
            }
            scene.windows.push_back(std::move(window));
        }
    }

    // Inside a permissions object, each permission left out is granted.
    if (const JSONValue* permissions = find(top, "permissions")) {
        const auto& object = objectAt(*permissions, "permissions",
                                      {"accessibility", "screenRecording", "inputMonitoring"});
        scene.permissions.accessibility = readBool(object, "accessibility", "permissions", true);
        scene.permissions.screenRecording =
            readBool(object, "screenRecording", "permissions", true);
        scene.permissions.inputMonitoring =
            readBool(object, "inputMonitoring", "permissions", true);
    }
    // Inside a session object, locked defaults to false and onConsole to true.
    if (const JSONValue* session = find(top, "session")) {
        const auto& object = objectAt(*session, "session", {"locked", "onConsole"});
        scene.locked = readBool(object, "locked", "session", false);
        scene.onConsole = readBool(object, "onConsole", "session", true);
    }
    // An empty where makes a bad value report the path "reduceMotion".
    scene.reduceMotion = readBool(top, "reduceMotion", "", false);
    if (const JSONValue* defaults = find(top, "defaults")) {
        if (!defaults->object()) {
            refuse("defaults", "expected an object");
        }
        // Defaults are copied as an object without checking its contents.
        scene.defaults = *defaults->object();
    }
    if (const JSONValue* faults = find(top, "faults")) {
        const auto* map = faults->object();
        if (!map) {
            refuse("faults", "expected an object");
        }
        // Each entry passes through applyFault, so an unknown name or a bad value refuses the
        // whole scene.
        for (const auto& [name, value] : *map) {
            applyFault(scene.faults, name, value, "faults." + name);
        }
    }
    return scene;
}

// Reads the whole file in binary mode, then refuses anything over 16 MiB (16,777,216 bytes) before
// parsing. The check runs after the read, so the limit applies to parsing, not to reading.
Scene Scene::load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw SceneError("scene: cannot read " + path);
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (text.str().size() > 16 * 1024 * 1024) {
        throw SceneError("scene: " + path + " is larger than 16 MiB");
    }
    return parse(text.str());
}

}  // namespace mirl::platform::virtualdesktop
