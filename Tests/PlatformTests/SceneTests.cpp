/*
 * Checks that scene descriptions parse into displays, apps, windows and element trees, that
 * malformed scenes are refused with a message naming the offending field path, and that the
 * desktop factory builds its desktop from the scene file named in the environment. The refusal
 * helper turns a thrown SceneError into its message, so a table of bad inputs can be checked by
 * substring. The factory test sets and clears process environment variables and writes a temporary
 * file, so it touches state shared with the rest of the process and clears it again at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "DesktopFactory.hpp"
#include "PlatformTestSupport.hpp"

namespace mirl::platform::testing {
namespace {

using virtualdesktop::SceneError;

// Returns the parse error text, or an empty string when the scene is accepted; an accepted bad
// scene therefore fails the substring check, because an empty string contains none of the expected
// field names.
std::string refusal(const std::string& json) {
    try {
        // The parsed scene is discarded; only whether it throws matters.
        Scene::parse(json);
    } catch (const SceneError& error) {
        return error.what();
    }
    return "";
}

TEST(Scene, DemoHasTwoDisplaysThreeAppsAndTheNotesForm) {
    Scene scene = Scene::demo();
    ASSERT_EQ(scene.displays.size(), 2u);
    // The second display starts where the first ends horizontally; the shareable content test sees
    // it at x 1440, so the first display is 1440 wide.
    EXPECT_EQ(scene.displays[1].frame.x, scene.displays[0].frame.width);
    ASSERT_EQ(scene.apps.size(), 3u);
    EXPECT_TRUE(scene.apps[0].running && scene.apps[0].frontmost);
    EXPECT_TRUE(scene.apps[1].running);
    // The third app is not running but keeps a path, which the bad scene table shows is required
    // for any app with running set to false.
    EXPECT_FALSE(scene.apps[2].running);
    EXPECT_TRUE(scene.apps[2].path.has_value());
    std::vector<std::string> roles;
    for (const auto& element : scene.windows[0].elements) {
        roles.push_back(element.role);
    }
    // Only the first window's top-level elements are searched, in any order, so a role that
    // appears only in children would not count.
    for (const char* role :
         {"AXStaticText", "AXTextField", "AXButton", "AXCheckBox", "AXSlider", "AXScrollArea"}) {
        EXPECT_NE(std::find(roles.begin(), roles.end(), role), roles.end()) << role;
    }
}

TEST(Scene, BadScenesAreRefusedNamingTheField) {
    const std::string display = R"("displays":[{"frame":[0,0,800,600]}])";
    const std::string app = R"("apps":[{"bundleId":"a.b","name":"A","running":true}])";
    // Each expected text is a prefix of the message: the field path, then optionally the start of
    // the reason, so wording after it may change freely.
    struct {
        std::string json;
        std::string field;
    } kCases[] = {
        {"[]", "top level: expected an object"},
        {"{", "not valid JSON"},
        {"{}", "displays: missing"},
        {R"({"displays":[]})", "displays: needs at least one display"},
        {R"({"displays":[{"frame":[10,0,800,600]}]})", "displays[0].frame: the main display"},
        {R"({"displays":[{"frame":[0,0,0,600]}]})", "displays[0].frame: width and height"},
        {R"({"displays":[{"frame":[0,0,800]}]})",
         "displays[0].frame: expected [x, y, width, height]"},
        {R"({"displays":[{"frame":[0,0,800,600],"scale":9}]})", "displays[0].scale"},
        {"{" + display + R"(,"colour":1})", "colour: unknown field"},
        {"{" + display + R"(,"apps":[{"bundleId":"a.b"}]})", "apps[0].name: missing"},
        {"{" + display + R"(,"apps":[{"name":"A","running":false}]})", "apps[0].path"},
        {"{" + display + R"(,"apps":[{"name":"A","path":"rel/A.app"}]})",
         "apps[0].path: expected an absolute path"},
        {"{" + display +
             R"(,"apps":[{"name":"A","path":"/A.app","frontmost":true,"running":false}]})",
         "apps[0].frontmost"},
        {"{" + display + "," + app + R"(,"windows":[{"owner":"a.b","frame":[0,0,9,9]}]})",
         "windows[0].number: missing"},
        {"{" + display + "," + app +
             R"(,"windows":[{"number":1.5,"owner":"a.b","frame":[0,0,9,9]}]})",
         "windows[0].number: expected a whole number"},
        {"{" + display + "," + app +
             R"(,"windows":[{"number":1,"owner":"x.y","frame":[0,0,9,9]}]})",
         "windows[0].owner: no app"},
        {"{" + display + "," + app +
             R"(,"windows":[{"number":1,"owner":"a.b","frame":[0,0,9,9]},{"number":1,"owner":"a.b","frame":[0,0,9,9]}]})",
         "windows[1].number: duplicate"},
        {"{" + display + "," + app +
             R"(,"windows":[{"number":1,"owner":"a.b","frame":[0,0,9,9],"alpha":2}]})",
         "windows[0].alpha"},
        {"{" + display + "," + app +
             R"(,"windows":[{"number":1,"owner":"a.b","frame":[0,0,9,9],"elements":[{"title":"x"}]}]})",
         "windows[0].elements[0].role: missing"},
        {"{" + display + "," + app +
             R"(,"windows":[{"number":1,"owner":"a.b","frame":[0,0,9,9],"elements":[{"role":"AXGroup","children":[{"role":"AXButton","faults":{"AXRole":"x"}}]}]}]})",
         "windows[0].elements[0].children[0].faults.AXRole"},
        {"{" + display + "," + app +
             R"(,"windows":[{"number":1,"owner":"a.b","frame":[0,0,9,9],"elements":[{"id":"x","role":"AXButton"},{"id":"x","role":"AXButton"}]}]})",
         "windows[0].elements[1].id: duplicate"},
        {"{" + display + R"(,"permissions":{"accessibility":"yes"}})", "permissions.accessibility"},
        {"{" + display + R"(,"faults":{"screenshot":"sometimes"}})", "faults.screenshot"},
        {"{" + display + R"(,"faults":{"gremlins":true}})", "faults.gremlins: unknown fault"},
        {"{" + display + R"(,"session":{"locked":1}})", "session.locked"},
    };
    // The cases also pin rules that are not obvious: the main display must sit at the origin, a
    // non-running app needs an absolute path and cannot be frontmost, window numbers must be whole
    // and unique, element ids must be unique, and unknown fields or faults are refused.
    for (const auto& c : kCases) {
        std::string message = refusal(c.json);
        EXPECT_NE(message.find(c.field), std::string::npos) << c.json << "\n  gave: " << message;
    }
}

TEST(Scene, FactoryUsesTheSceneFileAndRefusesBadOnes) {
    std::string path = ::testing::TempDir() + "platform-scene.json";
    // A minimal valid scene: one 800 by 600 display and one running, frontmost app a.b.
    std::ofstream(path)
        << R"({"displays":[{"frame":[0,0,800,600]}],)"
           R"("apps":[{"bundleId":"a.b","name":"A","running":true,"frontmost":true}]})";
    ::setenv("MIRL_DESKTOP_SCENE", path.c_str(), 1);
    ::unsetenv("MIRL_DESKTOP_CONTROL");
    // One run loop serves all three factory calls and outlives every desktop built on it.
    MainRunLoop loop;
    {
        // Scoped so this desktop is destroyed before the scene file is rewritten and the factory
        // is called again.
        auto desktop = makeDesktop(loop);
        EXPECT_STREQ(desktop->backendName(), "virtual");
        ASSERT_EQ(desktop->panels().screens().size(), 1u);
        EXPECT_EQ(desktop->workspace().frontmostApplication()->bundleIdentifier, "a.b");
    }
    // An app with only an empty name is refused; the factory rethrows the scene error as
    // DesktopSetupError but keeps the field path in its message.
    std::ofstream(path) << R"({"displays":[{"frame":[0,0,800,600]}],"apps":[{"name":""}]})";
    try {
        makeDesktop(loop);
        ADD_FAILURE() << "a bad scene was accepted";
    } catch (const DesktopSetupError& error) {
        EXPECT_NE(std::string(error.what()).find("apps[0].name"), std::string::npos)
            << error.what();
    }
    ::setenv("MIRL_DESKTOP", "wayland", 1);
    // With MIRL_DESKTOP set to this value the factory throws instead of building the virtual
    // desktop from the scene.
    EXPECT_THROW(makeDesktop(loop), DesktopSetupError);
    ::unsetenv("MIRL_DESKTOP");
    ::unsetenv("MIRL_DESKTOP_SCENE");
    // Both variables are already cleared, so only the temporary file is left to remove.
    std::remove(path.c_str());
}

}  // namespace
}  // namespace mirl::platform::testing
