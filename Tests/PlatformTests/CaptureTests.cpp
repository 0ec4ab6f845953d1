/*
 * Tests screenshots of the virtual desktop. Each capture names a display and the windows to
 * compose in a ContentFilter, and a StreamConfiguration gives the source rectangle in that
 * display's points and the output size in pixels. Results are compared pixel for pixel with
 * samePixels, or by counting pixels near a colour, and control commands move, close or fault
 * things between captures. BitmapContext, which draws with a bottom-left origin, joins tiles, and
 * the last tests cover it and PNG encoding of premultiplied pixels.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include "BitmapContext.hpp"
#include "PlatformTestSupport.hpp"

namespace mirl::platform::testing {
namespace {

// Two displays side by side; window 1 spans both, window 2 overlaps window 1
// on the first display.
Scene twoDisplayScene() {
    // Window 1 covers x 600...1000, so 200 points of it fall on each display. Window 2 covers x
    // 500...700, y 150...350. The button's title template shows its count, reading Go (0) before
    // any press.
    return Scene::parse(R"json({
      "displays": [{"id": 7, "frame": [0, 0, 800, 600]}, {"id": 8, "frame": [800, 0, 800, 600]}],
      "apps": [{"bundleId": "a.one", "name": "One", "running": true, "frontmost": true},
               {"bundleId": "a.two", "name": "Two", "running": true}],
      "windows": [
        {"number": 2, "owner": "a.two", "title": "In front", "frame": [500, 150, 200, 200]},
        {"number": 1, "owner": "a.one", "title": "Spanning", "frame": [600, 100, 400, 300],
         "elements": [{"id": "b", "role": "AXButton", "title": "Go ({count})", "action": "count",
                       "frame": [20, 40, 120, 30]}]}
      ]})json");
}

// Cursor off and best resolution by default; tests that need the cursor switch it on afterwards.
StreamConfiguration config(Rect source, int width, int height) {
    StreamConfiguration configuration;
    configuration.sourceRect = source;
    configuration.width = width;
    configuration.height = height;
    configuration.showsCursor = false;
    configuration.captureResolution = CaptureResolution::best;
    return configuration;
}

// Exact comparison of size and every pixel word, with no colour tolerance.
bool samePixels(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

// The red close button of the title bar sits 14 points from the window's top-left corner.
constexpr RGBA closeButton{255, 94, 87, 255};

TEST(Capture, OnlyTheIncludedWindowsAreComposed) {
    DesktopFixture fixture(twoDisplayScene());
    // Window 1's part on display 7: x 600...800, in that display's points.
    auto source = Rect{600, 100, 200, 300};
    auto alone = fixture.screenshot(ContentFilter{7, {1}}, config(source, 400, 600));
    auto both = fixture.screenshot(ContentFilter{7, {1, 2}}, config(source, 400, 600));
    ASSERT_TRUE(alone.image && both.image);
    EXPECT_FALSE(samePixels(*alone.image, *both.image));  // window 2 covers part of window 1

    // Moving window 2 away changes nothing in a capture that leaves it out.
    fixture.control(R"({"op":"moveWindow","windowId":2,"x":100,"y":400})");
    auto moved = fixture.screenshot(ContentFilter{7, {1}}, config(source, 400, 600));
    ASSERT_TRUE(moved.image);
    EXPECT_TRUE(samePixels(*alone.image, *moved.image));
    writeArtifact("capture-window-alone.png", *alone.image);
    writeArtifact("capture-window-covered.png", *both.image);

    // Outside every included window the image is transparent.
    auto wide = fixture.screenshot(ContentFilter{7, {1}}, config(Rect{0, 0, 800, 600}, 800, 600));
    // At 10, 10 no included window is present, since window 1 starts at x 600. Point 700, 300 lies
    // inside window 1.
    EXPECT_EQ(rgba(wide.image->pixel(10, 10)).a, 0);
    EXPECT_EQ(rgba(wide.image->pixel(700, 300)).a, 255);
}

TEST(Capture, SourceRectangleAndOutputSizeScaleTheWindow) {
    DesktopFixture fixture(twoDisplayScene());
    // The close button's centre sits 14 points in, multiplied by output width over source width.
    // So 200/200 gives 14, 400/200 gives 28 and 100/200 gives 7. A source starting 10 points
    // earlier shifts it to (14 + 10) * 2 = 48.
    struct {
        Rect source;
        int width;
        int height;
        int buttonX;  // where the close button's centre lands in the output
        int buttonY;
    } kCases[] = {
        {{600, 100, 200, 300}, 200, 300, 14, 14},
        {{600, 100, 200, 300}, 400, 600, 28, 28},
        {{600, 100, 200, 300}, 100, 150, 7, 7},
        {{590, 90, 200, 300}, 400, 600, 48, 48},
    };
    for (const auto& c : kCases) {
        auto shot = fixture.screenshot(ContentFilter{7, {1}}, config(c.source, c.width, c.height));
        ASSERT_TRUE(shot.image);
        EXPECT_EQ(shot.image->width, c.width);
        EXPECT_EQ(shot.image->height, c.height);
        // Checks a small box around the expected centre for at least one close-button pixel, with
        // colour tolerance 40.
        EXPECT_GT(countNear(*shot.image, c.buttonX - 1, c.buttonY - 1, c.buttonX + 2, c.buttonY + 2,
                            closeButton, 40),
                  0)
            << c.width << "x" << c.height;
    }
}

TEST(Capture, TwoTilesAcrossTwoDisplaysMeetWithoutAGap) {
    DesktopFixture fixture(twoDisplayScene());
    fixture.control(R"({"op":"closeWindow","windowId":2})");
    // Scale 2: 400 x 300 points become 800 x 600 pixels, 400 of them on each display.
    auto left =
        fixture.screenshot(ContentFilter{7, {1}}, config(Rect{600, 100, 200, 300}, 400, 600));
    auto right =
        fixture.screenshot(ContentFilter{8, {1}}, config(Rect{0, 100, 200, 300}, 400, 600));
    ASSERT_TRUE(left.image && right.image);
    auto bitmap = BitmapContext::create(800, 600);
    // Both rectangles span the full height, so the bottom-left origin does not change where the
    // tiles land.
    bitmap->drawImage(*left.image, Rect{0, 0, 400, 600});
    bitmap->drawImage(*right.image, Rect{400, 0, 400, 600});
    auto joined = bitmap->makeImage();

    // The same window entirely on one display, captured in one piece.
    fixture.control(R"({"op":"moveWindow","windowId":1,"x":200,"y":100})");
    // At x 200...600 the window lies wholly on display 7. It is captured at the same scale of 2,
    // so it must match the joined tiles pixel for pixel.
    auto whole =
        fixture.screenshot(ContentFilter{7, {1}}, config(Rect{200, 100, 400, 300}, 800, 600));
    ASSERT_TRUE(whole.image);
    writeArtifact("capture-two-tiles.png", *joined);
    EXPECT_TRUE(samePixels(*joined, *whole.image));
    // No transparent column where the tiles meet.
    for (int y = 100; y < 500; y += 50) {
        EXPECT_EQ(rgba(joined->pixel(399, y)).a, 255);
        EXPECT_EQ(rgba(joined->pixel(400, y)).a, 255);
    }
}

TEST(Capture, CursorOnlyWhenAsked) {
    DesktopFixture fixture(twoDisplayScene());
    // At scale 1 the pointer at 700, 300 lands at 100, 200 in the output, where the box below
    // looks for the cursor's black pixels.
    fixture.control(R"({"op":"mouse","action":"move","x":700,"y":300})");
    auto configuration = config(Rect{600, 100, 200, 300}, 200, 300);
    auto plain = fixture.screenshot(ContentFilter{7, {1}}, configuration);
    configuration.showsCursor = true;
    auto withCursor = fixture.screenshot(ContentFilter{7, {1}}, configuration);
    RGBA black{0, 0, 0, 255};
    EXPECT_EQ(countNear(*plain.image, 100, 200, 115, 222, black, 30), 0);
    EXPECT_GT(countNear(*withCursor.image, 100, 200, 115, 222, black, 30), 10);
}

TEST(Capture, ErrorsAndEmptyCompletions) {
    // The rows are: a valid capture, an unknown display 99, a zero width, screen recording denied,
    // an injected error, and an injected empty completion that yields neither image nor error.
    struct {
        const char* setup;
        std::uint32_t display;
        int width;
        bool image;
        bool error;
    } kCases[] = {
        {R"({"op":"state"})", 7, 100, true, false},
        {R"({"op":"state"})", 99, 100, false, true},
        {R"({"op":"state"})", 7, 0, false, true},
        {R"({"op":"permission","name":"screenRecording","granted":false})", 7, 100, false, true},
        {R"({"op":"fault","name":"screenshot","value":"error"})", 7, 100, false, true},
        {R"({"op":"fault","name":"screenshot","value":"empty"})", 7, 100, false, false},
    };
    for (const auto& c : kCases) {
        // A fresh fixture per case keeps permission changes and faults from carrying over.
        DesktopFixture fixture(twoDisplayScene());
        fixture.control(c.setup);
        auto shot = fixture.screenshot(ContentFilter{c.display, {1}},
                                       config(Rect{600, 100, 200, 300}, c.width, 150));
        EXPECT_EQ(shot.image != nullptr, c.image) << c.setup << " " << c.display;
        EXPECT_EQ(shot.error.has_value(), c.error) << c.setup << " " << c.display;
    }
}

TEST(Capture, OverlayPanelsNeverAppearEvenWhenIncluded) {
    DesktopFixture fixture(twoDisplayScene());
    // On a 600-point-tall display, y 300...400 measured from the bottom is y 200...300 from the
    // top, the area checked in the owner's snapshot.
    auto panel =
        fixture.desktop->makePanel(Rect{600, 300, 200, 100});  // bottom-left screen coordinates
    PanelSettings settings;
    settings.level = 1001;
    // Sharing type none keeps the panel out of captures, even though its window number is in the
    // filter.
    settings.sharingType = SharingType::none;
    panel->configure(settings);
    panel->contentLayer()->setDrawCallback([](cairo_t* cairo, Size size) {
        cairo_set_source_rgb(cairo, 0, 1, 0);
        cairo_rectangle(cairo, 0, 0, size.width, size.height);
        cairo_fill(cairo);
    });
    panel->orderFrontRegardless();
    auto shot = fixture.screenshot(ContentFilter{7, {1, panel->windowNumber()}},
                                   config(Rect{0, 0, 800, 600}, 800, 600));
    EXPECT_EQ(countNear(*shot.image, 0, 0, 800, 600, RGBA{0, 255, 0, 255}, 10), 0);
    // The owner does see it.
    auto owner = fixture.desktop->snapshot(0, 1);
    // The panel covers 200 x 100 = 20000 pixels; the bound of 19000 leaves room at its edges.
    EXPECT_GT(countNear(*owner, 600, 200, 800, 300, RGBA{0, 255, 0, 255}, 10), 19000);
}

TEST(Capture, PostedClickChangesTheNextScreenshotAndTheTree) {
    DesktopFixture fixture(twoDisplayScene());
    auto before =
        fixture.screenshot(ContentFilter{8, {1}}, config(Rect{0, 100, 200, 300}, 400, 600));
    // The button lies at window points 20...140 x 40...70; window 1 starts at x 600.
    auto beforeLeft =
        fixture.screenshot(ContentFilter{7, {1}}, config(Rect{600, 100, 200, 300}, 400, 600));
    EXPECT_EQ(fixture.element("b"), "Go (0)");
    // Window-local 120, 55 lies in the button at 20...140 x 40...70. The button sits wholly on
    // display 7 at global x 620...740, so the display 8 capture stays the same.
    fixture.click(Point{720, 155});
    EXPECT_EQ(fixture.element("b"), "Go (1)");
    auto after =
        fixture.screenshot(ContentFilter{7, {1}}, config(Rect{600, 100, 200, 300}, 400, 600));
    EXPECT_FALSE(samePixels(*beforeLeft.image, *after.image));
    auto unchanged =
        fixture.screenshot(ContentFilter{8, {1}}, config(Rect{0, 100, 200, 300}, 400, 600));
    EXPECT_TRUE(samePixels(*before.image, *unchanged.image));
}

TEST(Bitmap, BottomLeftOriginFillsClipsAndDrawsUpright) {
    auto bitmap = BitmapContext::create(40, 30);
    ASSERT_TRUE(bitmap);
    bitmap->setFillColor(0, 0, 0);
    bitmap->fillRect(Rect{0, 0, 10, 10});  // bottom-left corner
    auto image = bitmap->makeImage();
    // The fill at the bottom-left lands in the last image row, 29, because image rows run
    // top-down.
    EXPECT_EQ(rgba(image->pixel(0, 29)).a, 255);
    EXPECT_EQ(rgba(image->pixel(0, 0)).a, 0);

    // An image whose top row is red keeps red on top after drawing.
    Image stripe;
    stripe.width = 4;
    stripe.height = 4;
    stripe.pixels.assign(16, 0xFF0000FF);  // blue
    for (int x = 0; x < 4; ++x)
        stripe.pixels[static_cast<std::size_t>(x)] = 0xFFFF0000;  // red top row
    auto canvas = BitmapContext::create(4, 4);
    canvas->drawImage(stripe, Rect{0, 0, 4, 4});
    auto drawn = canvas->makeImage();
    // Row 0 stays red and row 3 blue, so drawImage does not flip the image.
    EXPECT_EQ(rgba(drawn->pixel(1, 0)).r, 255);
    EXPECT_EQ(rgba(drawn->pixel(1, 3)).b, 255);

    auto clipped = BitmapContext::create(20, 20);
    clipped->clipToRect(Rect{5, 5, 5, 5});
    clipped->setFillColor(1, 1, 1);
    clipped->fillRect(Rect{0, 0, 20, 20});
    auto clippedImage = clipped->makeImage();
    // With tolerance 0 there are exactly 25 white pixels, so only the 5 x 5 clip area is filled.
    EXPECT_EQ(countNear(*clippedImage, 0, 0, 20, 20, RGBA{255, 255, 255, 255}, 0), 25);
    EXPECT_EQ(rgba(clippedImage->pixel(7, 12)).a, 255);  // y flipped: 20 - 5 - 5 ... 20 - 5

    // A zero side, or one beyond maxSide, gives no context.
    EXPECT_FALSE(BitmapContext::create(0, 10));
    EXPECT_FALSE(BitmapContext::create(10, BitmapContext::maxSide + 1));
}

TEST(PNG, EncodesStraightAlphaThatDecodesBack) {
    Image image;
    image.width = 3;
    image.height = 2;
    // Premultiplied: half-transparent red is 0x80800000.
    image.pixels = {0xFFFF0000, 0x80800000, 0x00000000, 0xFF00FF00, 0xFF0000FF, 0x40202020};
    auto png = PNGEncoder::encode(image);
    ASSERT_TRUE(png);
    auto decoded = decodePNG(*png);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->width, 3u);
    ASSERT_EQ(decoded->height, 2u);
    // Four bytes per pixel in row order, so pixel i starts at index 4 * i. px[11] is the alpha of
    // the transparent third pixel.
    const auto& px = decoded->rgba;
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[3]}), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ((std::vector<int>{px[4], px[5], px[6], px[7]}), (std::vector<int>{255, 0, 0, 128}));
    EXPECT_EQ(px[11], 0);
    EXPECT_EQ((std::vector<int>{px[20], px[21], px[22], px[23]}),
              (std::vector<int>{128, 128, 128, 64}));
    Image empty;
    // A default Image with no size cannot be encoded.
    EXPECT_FALSE(PNGEncoder::encode(empty));
}

}  // namespace
}  // namespace mirl::platform::testing
