/*
 * Tests the screen-capture service against a scripted virtual desktop. It covers reading the lock
 * state from the console session, checking that the observed window is unchanged, choosing a
 * window for a request, passing platform faults up, refusing overlay windows and off-display
 * frames, joining a window that spans two displays into one image, blacking out secure fields, and
 * capping the PNG size. A RecordingCapture sits between the service and the desktop's capture, so
 * tests can inspect each screenshot request the service made. ScreenCaptureTest::load rebuilds the
 * desktop, the recorder and the service for every scene, so each table case starts from a fresh
 * desktop.
 */
#include <gtest/gtest.h>

#include "DesktopFixture.hpp"
#include "Failures.hpp"
#include "ObservationGeometry.hpp"
#include "PNGDecoding.hpp"
#include "ScreenCaptureService.hpp"

namespace mirl::testing {
namespace {

// Passes every call to the desktop and remembers each screenshot request.
class RecordingCapture : public platform::ScreenCapture {
  public:
    // Keeps only a reference, so the desktop's capture must outlive the recorder; load destroys
    // the recorder before it replaces the desktop.
    explicit RecordingCapture(platform::ScreenCapture& inner) : inner_(inner) {}

    void getShareableContent(const platform::ShareableContentOptions& options,
                             std::function<void(platform::ShareableContentResult)> done) override {
        inner_.getShareableContent(options, std::move(done));
    }
    void captureImage(const platform::ContentFilter& filter,
                      const platform::StreamConfiguration& configuration,
                      std::function<void(platform::ScreenshotResult)> done) override {
        // The request is logged before it is forwarded, so it is kept even when the desktop fails
        // it. An empty log therefore means the service refused before it asked for any pixels.
        requests.push_back({filter, configuration});
        inner_.captureImage(filter, configuration, std::move(done));
    }
    bool preflightScreenCaptureAccess() override { return inner_.preflightScreenCaptureAccess(); }
    bool requestScreenCaptureAccess() override { return inner_.requestScreenCaptureAccess(); }

    // Filter and configuration of each captureImage call, in call order, so index 0 is the first
    // part the service asked for.
    std::vector<std::pair<platform::ContentFilter, platform::StreamConfiguration>> requests;

  private:
    platform::ScreenCapture& inner_;
};

class ScreenCaptureTest : public DesktopTest {
  public:
    void load(const std::string& scene) {
        // The service holds a reference to *recording, and the recorder refers to the old
        // desktop's capture. Teardown goes service, recorder, desktop so that no reference is left
        // dangling while the scene is replaced.
        service.reset();
        recording.reset();
        DesktopTest::load(scene);
        recording = std::make_unique<RecordingCapture>(desktop->screenCapture());
        service = std::make_unique<ScreenCaptureService>(
            desktop->consoleSession(), desktop->workspace(), desktop->windowList(), *recording);
    }
    // By default selects the Notes window by its number. run waits for the service task and
    // returns its result or throws its failure.
    platform::ShareableWindow window(std::optional<std::uint32_t> number = kNotesWindow) {
        return run(service->select(kNotes, number));
    }

    std::unique_ptr<RecordingCapture> recording;
    std::unique_ptr<ScreenCaptureService> service;
};

const std::string kButton =
    R"({"id": "save", "role": "AXButton", "title": "Save", "frame": [20, 20, 100, 30]})";

// Faults replace the session dictionary the desktop reports, and session adds scene-level state.
// An unreadable dictionary, a missing console key or a non-Boolean console key all count as
// locked. Once the console key is true, a missing or non-Boolean lock key reads as unlocked, and
// only a true lock key locks.
TEST_F(ScreenCaptureTest, ReadsTheLockFromTheConsoleSession) {
    const struct {
        const char* name;
        const char* faults;
        const char* session;
        bool locked;
    } kCases[] = {
        {"on the console, unlocked", "", "", false},
        {"scene lock", "", R"("session": {"locked": true},)", true},
        {"not on the console", "", R"("session": {"onConsole": false},)", true},
        {"no dictionary", R"("session": "unreadable")", "", true},
        {"not a dictionary", R"("sessionDictionary": [1])", "", true},
        {"missing console key", R"("sessionDictionary": {})", "", true},
        {"console key not a Boolean", R"("sessionDictionary": {"kCGSSessionOnConsoleKey": 1})", "",
         true},
        {"lock key missing", R"("sessionDictionary": {"kCGSSessionOnConsoleKey": true})", "",
         false},
        {"lock key not a Boolean",
         R"("sessionDictionary": {"kCGSSessionOnConsoleKey": true,
                                  "CGSSessionScreenIsLocked": "yes"})",
         "", false},
        {"locked",
         R"("sessionDictionary": {"kCGSSessionOnConsoleKey": true,
                                  "CGSSessionScreenIsLocked": true})",
         "", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Splices the case into the scene tail; for the first case this gives `, "faults": {}`
        // with no session entry.
        load(notesScene(kButton, "",
                        std::string(R"(, )") + c.session + R"("faults": {)" + c.faults + "}"));
        EXPECT_EQ(service->isLocked(), c.locked);
        // A locked session must also make validate fail with ownerUnlock, even with the frontmost
        // check off.
        if (c.locked) {
            EXPECT_FAILURE(service->validate(notesFrame(), false), failure::ownerUnlock);
        }
    }
}

// front is another app's window at (50, 50), 300 x 300, which overlaps the Notes window at (100,
// 100). Each case either expects validate to pass or names the failure it must throw.
TEST_F(ScreenCaptureTest, ValidatesTheObservedWindow) {
    const std::string front = R"({"number": 201, "owner": "com.example.sketch",
                                  "frame": [50, 50, 300, 300])";
    const struct {
        const char* name;
        std::string extraWindows;
        std::string extra;
        std::vector<JSONValue::Object> owner;  // control operations before the check
        bool frontmost;
        std::optional<HelperFailure> expected;
    } kCases[] = {
        {"unchanged", "", "", {}, true, std::nullopt},
        {"moved by half a point",
         "",
         "",
         {{{"op", "moveWindow"}, {"windowId", 101}, {"x", 100.5}, {"y", 100}}},
         true,
         std::nullopt},
        {"moved by one point",
         "",
         "",
         {{{"op", "moveWindow"}, {"windowId", 101}, {"x", 101}, {"y", 100}}},
         false,
         failure::windowMoved},
        {"resized",
         "",
         "",
         {{{"op", "resizeWindow"}, {"windowId", 101}, {"width", 410}, {"height", 300}}},
         false,
         failure::windowMoved},
        {"app quit",
         "",
         "",
         {{{"op", "quitApp"}, {"bundleId", kNotes}}},
         false,
         failure::observedAppChanged},
        {"window closed",
         "",
         "",
         {{{"op", "closeWindow"}, {"windowId", 101}}},
         false,
         failure::windowNotVisible},
        {"list unreadable",
         "",
         R"(, "faults": {"windowList": "unreadable"})",
         {},
         false,
         failure::windowNotVisible},
        {"alpha-0 window in front is skipped",
         front + R"(, "alpha": 0},)",
         "",
         {},
         true,
         std::nullopt},
        {"visible window in front", front + "},", "", {}, true, failure::otherWindowInFront},
        {"window in front on another layer",
         front + R"(, "layer": 25},)",
         "",
         {},
         true,
         std::nullopt},
        {"another app frontmost",
         "",
         "",
         {{{"op", "activateApp"}, {"bundleId", "com.example.sketch"}}},
         true,
         failure::frontmostChanged},
        {"another app frontmost, front test not asked",
         "",
         "",
         {{{"op", "activateApp"}, {"bundleId", "com.example.sketch"}}},
         false,
         std::nullopt},
        {"locked", "", "", {{{"op", "lock"}}}, false, failure::ownerUnlock},
    };
    // Every case loads a fresh scene, applies its control operations, then validates the Notes
    // frame recorded at load time against the changed desktop.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        load(notesScene(kButton, c.extraWindows, c.extra));
        for (const auto& operation : c.owner) {
            JSONValue answer = control(operation);
            // An answer without "ok" is compared as an empty JSONValue, so it fails too, and the
            // encoded answer is printed.
            ASSERT_EQ(answer.find("ok") ? *answer.find("ok") : JSONValue(), JSONValue(true))
                << answer.encode();
        }
        // A move of half a point is tolerated but one point is not. A front window with alpha 0 or
        // on layer 25 is not counted. The frontmost-app check runs only when the frontmost
        // argument is true.
        EXPECT_EQ(failureOf([&] { service->validate(notesFrame(), c.frontmost); }), c.expected);
    }
}

// Each override corrupts one field of the Notes entry in the window list. Every such entry must
// leave the window reported as not visible, not accepted.
TEST_F(ScreenCaptureTest, RefusesListEntriesThatDoNotDescribeTheWindow) {
    const struct {
        const char* name;
        const char* overrides;
    } kCases[] = {
        {"bounds not a dictionary", R"({"bounds": "garbage"})"},
        {"bounds missing", R"({"bounds": null})"},
        {"owner missing", R"({"ownerPID": null})"},
        {"another owner", R"({"ownerPID": 1002})"},
        {"no window number", R"({"number": null})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string scene = notesScene(kButton);
        std::string marker = R"("frame": [100, 100, 400, 300],)";
        // Inserts "listOverrides" just after the Notes window's frame, the (100, 100, 400, 300)
        // window that validate checks against.
        scene.replace(scene.find(marker), marker.size(),
                      marker + R"( "listOverrides": )" + c.overrides + ",");
        load(scene);
        EXPECT_FAILURE(service->validate(notesFrame(), false), failure::windowNotVisible);
    }
}

// tiny is 1 point wide and menu sits on layer 24, so neither counts as a Notes window. second is a
// real second window, so a request without a number is ambiguous.
TEST_F(ScreenCaptureTest, SelectsTheWindowARequestMeans) {
    const std::string second = R"({"number": 102, "owner": "com.example.notes", "title": "Second",
                                   "frame": [600, 100, 300, 200]},)";
    const std::string tiny = R"({"number": 103, "owner": "com.example.notes",
                                 "frame": [600, 400, 1, 50]},)";
    const std::string menu = R"({"number": 104, "owner": "com.example.notes", "layer": 24,
                                 "frame": [600, 500, 200, 100]},)";
    const struct {
        const char* name;
        std::string extraWindows;
        // Number sent with the request; nullopt asks the service to choose on its own.
        std::optional<std::uint32_t> requested;
        std::optional<std::uint32_t> selected;
        std::optional<HelperFailure> expected;
    } kCases[] = {
        {"the only window", "", std::nullopt, 101u, std::nullopt},
        {"the only window by number", "", 101u, 101u, std::nullopt},
        {"tiny and other-layer windows do not count", tiny + menu, std::nullopt, 101u,
         std::nullopt},
        {"two windows need a number", second, std::nullopt, std::nullopt, failure::windowRequired},
        {"two windows, one named", second, 102u, 102u, std::nullopt},
        {"a number no window has", "", 4294967295u, std::nullopt, failure::windowMissing},
        {"another app's window", R"({"number": 201, "owner": "com.example.sketch",
                                     "frame": [50, 50, 300, 300]},)",
         201u, std::nullopt, failure::windowMissing},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        load(notesScene(kButton, c.extraWindows));
        std::optional<platform::ShareableWindow> found;
        // found is set only when select succeeds; error holds the HelperFailure otherwise.
        auto error = failureOf([&] { found = run(service->select(kNotes, c.requested)); });
        EXPECT_EQ(error, c.expected);
        if (c.selected) {
            ASSERT_TRUE(found);
            EXPECT_EQ(found->windowID, *c.selected);
        }
    }
}

// An "error" fault reaches the caller as a PlatformError, while an "empty" completion becomes
// captureNoResult. window() is called again after each load because load replaces the service.
TEST_F(ScreenCaptureTest, PassesContentFaultsUpAndRefusesEmptyCompletions) {
    load(notesScene(kButton, "", R"(, "faults": {"shareableContent": "error"})"));
    EXPECT_THROW(run(service->windows(kNotes)), platform::PlatformError);
    load(notesScene(kButton, "", R"(, "faults": {"shareableContent": "empty"})"));
    EXPECT_EQ(failureOfTask(service->windows(kNotes)), failure::captureNoResult);

    load(notesScene(kButton, "", R"(, "faults": {"screenshot": "error"})"));
    platform::ShareableWindow target = window();
    EXPECT_THROW(run(service->capture(target, 800, 600, {})), platform::PlatformError);
    load(notesScene(kButton, "", R"(, "faults": {"screenshot": "empty"})"));
    target = window();
    EXPECT_EQ(failureOfTask(service->capture(target, 800, 600, {})), failure::captureNoResult);
}

TEST_F(ScreenCaptureTest, NeverCapturesTheOverlay) {
    load(notesScene(kButton));
    platform::ShareableWindow target = window();
    // The exclusion list holds the target's own number, so the capture is refused as
    // protectedWindow and no screenshot request reaches the desktop.
    EXPECT_EQ(failureOfTask(service->capture(target, 800, 600, {900, kNotesWindow})),
              failure::protectedWindow);
    EXPECT_TRUE(recording->requests.empty());
}

TEST_F(ScreenCaptureTest, RefusesAWindowOffEveryDisplay) {
    load(notesScene(kButton));
    platform::ShareableWindow target = window();
    // Moves the frame far outside both displays of the Notes scene.
    target.frame = {5000, 5000, 400, 300};
    EXPECT_EQ(failureOfTask(service->capture(target, 800, 600, {})), failure::captureOffDisplay);
    // A zero output width gives captureBounds even for this off-display frame, so the size check
    // is reached first.
    EXPECT_EQ(failureOfTask(service->capture(target, 0, 600, {})), failure::captureBounds);
}

// The window covers x 700 to 1200 and display 1 ends at 1000, so 300 points fall on display 1 and
// 200 on display 2. An output of 1000 x 500 for a 500 x 250 point window is 2 pixels per point,
// which gives parts 600 and 400 pixels wide.
TEST_F(ScreenCaptureTest, ComposesAWindowSpanningTwoDisplaysIntoOneImage) {
    // Split 300 / 200 points across the two displays.
    load(R"({"displays": [{"id": 1, "frame": [0, 0, 1000, 800]},
                          {"id": 2, "frame": [1000, 0, 1000, 800]}],
      "apps": [{"bundleId": "com.example.notes", "name": "Notes", "path": "/Applications/Notes.app",
                "running": true, "frontmost": true, "pid": 1001}],
      "windows": [{"number": 101, "owner": "com.example.notes", "title": "Wide",
                   "frame": [700, 100, 500, 250], "elements": [
                     {"id": "b", "role": "AXButton", "title": "Across", "frame": [250, 100, 120, 30]}]}]})");
    platform::ShareableWindow target = window();
    platform::ImageRef image = run(service->capture(target, 1000, 500, {}));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1000);
    EXPECT_EQ(image->height, 500);
    ASSERT_EQ(recording->requests.size(), 2u);
    EXPECT_EQ(recording->requests[0].first.displayID, 1u);
    EXPECT_EQ(recording->requests[0].second.sourceRect, (Rect{700, 100, 300, 250}));
    EXPECT_EQ(recording->requests[0].second.width, 600);
    EXPECT_EQ(recording->requests[1].first.displayID, 2u);
    // The second source rectangle is in display 2's own coordinates: window x 1000 becomes 0.
    EXPECT_EQ(recording->requests[1].second.sourceRect, (Rect{0, 100, 200, 250}));
    EXPECT_EQ(recording->requests[1].second.width, 400);
    for (const auto& [filter, configuration] : recording->requests) {
        // Each part is captured from the Notes window alone, with no menu bar, cursor or child
        // windows.
        EXPECT_EQ(filter.includedWindows, std::vector<std::uint32_t>{kNotesWindow});
        EXPECT_FALSE(filter.includeMenuBar);
        EXPECT_FALSE(configuration.showsCursor);
        EXPECT_FALSE(configuration.includeChildWindows);
    }
    // No gap where the parts meet: every pixel of the columns either side is opaque.
    for (int x : {598, 599, 600, 601}) {
        // The seam lies at pixel 600, so columns 598 to 601 straddle it; every seventh row is
        // checked for a fully opaque top byte.
        for (int y = 0; y < image->height; y += 7) {
            EXPECT_EQ(image->pixel(x, y) >> 24, 0xFFu) << x << ", " << y;
        }
    }
    // Encodes the joined image and passes it to keepPNG under a fixed name.
    std::string png = fromBase64(service->encode(*image, target, 1000, 500, {}));
    keepPNG(png, "capture-two-displays.png");
}

// The Notes window is 400 x 300 points at (100, 100), and the output is 800 x 600, so there are 2
// pixels per point. The box [100, 300) x [200, 240) grows by a 3-pixel border to [97, 303) x [197,
// 243), and the table probes each edge on both sides.
TEST_F(ScreenCaptureTest, BlacksOutSecureFieldsWithABorder) {
    load(notesScene(kButton));
    platform::ShareableWindow target = window();
    // A picture of the output size is copied; one of another size is drawn
    // scaled into the output bitmap. Both must hide the same pixels.
    const struct {
        const char* name;
        std::int64_t capturedWidth;
        std::int64_t capturedHeight;
    } kCases[] = {{"output size", 800, 600}, {"scaled", 400, 300}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        platform::ImageRef image =
            run(service->capture(target, c.capturedWidth, c.capturedHeight, {}));
        // A field at (150, 200) in points, 100 x 20: pixels (100, 200) to (300, 240).
        std::string png =
            fromBase64(service->encode(*image, target, 800, 600, {{150, 200, 100, 20}}));
        keepPNG(png, std::string("capture-redacted-") + std::to_string(c.capturedWidth) + ".png");
        std::optional<DecodedImage> decoded = decodePNG(png);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->width, 800);
        ASSERT_EQ(decoded->height, 600);
        const struct {
            int x;
            int y;
            bool black;
        } kPixels[] = {
            {200, 220, true},  {97, 220, true},   {96, 220, false},
            {302, 220, true},  {303, 220, false}, {200, 197, true},
            {200, 196, false}, {200, 242, true},  {200, 243, false},
        };
        for (const auto& p : kPixels) {
            EXPECT_EQ(decoded->isBlack(p.x, p.y), p.black) << p.x << ", " << p.y;
        }
    }
}

TEST_F(ScreenCaptureTest, BlacksOutEveryPixelABoxTouches) {
    load(notesScene(kButton));
    platform::ShareableWindow target = window();
    platform::ImageRef image = run(service->capture(target, 800, 600, {}));
    // 150.25 points is pixel 100.5; with the border the box starts at 97.5,
    // so pixel 97 is partly covered and turns black entirely.
    std::optional<DecodedImage> decoded =
        decodePNG(fromBase64(service->encode(*image, target, 800, 600, {{150.25, 200, 100, 20}})));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->isBlack(97, 220));
    EXPECT_FALSE(decoded->isBlack(96, 220));
    EXPECT_TRUE(decoded->isBlack(303, 220));
    EXPECT_FALSE(decoded->isBlack(304, 220));
}

TEST_F(ScreenCaptureTest, ClipsARedactionAtTheImageCorner) {
    load(notesScene(kButton));
    platform::ShareableWindow target = window();
    platform::ImageRef image = run(service->capture(target, 800, 600, {}));
    std::optional<DecodedImage> decoded =
        decodePNG(fromBase64(service->encode(*image, target, 800, 600, {{100, 100, 10, 10}})));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->isBlack(0, 0));
    EXPECT_TRUE(decoded->isBlack(22, 22));
    EXPECT_FALSE(decoded->isBlack(24, 24));
}

// A fake encoder returns a string of exactly bytes bytes. maxPNGBytes itself is refused and one
// byte less is accepted, so the cap is exclusive.
TEST_F(ScreenCaptureTest, CapsThePNGSize) {
    load(notesScene(kButton));
    platform::ShareableWindow target = window();
    platform::ImageRef image = run(service->capture(target, 800, 600, {}));
    const struct {
        std::size_t bytes;
        bool accepted;
    } kCases[] = {{ScreenCaptureService::maxPNGBytes, false},
                  {ScreenCaptureService::maxPNGBytes - 1, true}};
    for (const auto& c : kCases) {
        service->setPNGEncoder([&](const platform::Image&) {
            return std::optional<std::string>(std::string(c.bytes, 'p'));
        });
        std::string text;
        auto error = failureOf([&] { text = service->encode(*image, target, 800, 600, {}); });
        if (c.accepted) {
            EXPECT_EQ(error, std::nullopt);
            // The accepted text must decode back to the same byte count and hold no line breaks.
            EXPECT_EQ(fromBase64(text).size(), c.bytes);
            EXPECT_EQ(text.find('\n'), std::string::npos);
        } else {
            EXPECT_EQ(error, failure::captureTooLarge);
        }
    }
    // An encoder that produces nothing is also reported as captureTooLarge.
    service->setPNGEncoder([](const platform::Image&) { return std::optional<std::string>(); });
    EXPECT_FAILURE(service->encode(*image, target, 800, 600, {}), failure::captureTooLarge);
}

}  // namespace
}  // namespace mirl::testing
