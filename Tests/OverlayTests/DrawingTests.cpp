// Colour names, the frame's pixels and the mascot's scale and centring.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ControlLease.hpp"
#include "FrameView.hpp"
#include "MirlArt.hpp"
#include "MirlBotColor.hpp"
#include "MirlMascotView.hpp"
#include "OverlayStyles.hpp"
#include "Pixels.hpp"

namespace mirl::overlay {
namespace {

// Each case pairs a name with the base tone it must give, or nullopt for none. "rose " with a
// trailing space and the prefix "ros" both give no colour, so only a whole name matches, with any
// mix of upper and lower case.
TEST(MirlBotColorTest, NamesIgnoreCaseAndUnknownNamesHaveNoColour) {
    struct {
        const char* name;
        std::optional<std::uint32_t> base;
    } kCases[] = {
        {"rose", 0xFB7185},       {"ROSE", 0xFB7185},  {"Rose", 0xFB7185},
        {"sKy", 0x38BDF8},        {"slate", 0x94A3B8}, {"violet", 0xA78BFA},
        {"purple", std::nullopt}, {"", std::nullopt},  {"rose ", std::nullopt},
        {"ros", std::nullopt},
    };
    for (const auto& c : kCases) {
        auto color = MirlBotColor::named(c.name);
        // ASSERT rather than EXPECT, so the dereference below never runs on an empty optional.
        ASSERT_EQ(color.has_value(), c.base.has_value()) << c.name;
        if (c.base) {
            EXPECT_EQ(color->base, *c.base) << c.name;
        }
    }
}

// Every name in botColors must resolve, and each colour is compared with all the earlier ones, so
// any two names that give equal tones fail. The three-value literals then pin the default and
// rose; their middle value is the same base tone the first test checks.
TEST(MirlBotColorTest, EveryColourTheCoreAcceptsHasItsOwnTones) {
    std::vector<MirlBotColor> seen;
    for (std::string_view name : botColors) {
        auto color = MirlBotColor::named(name);
        ASSERT_TRUE(color) << name;
        for (const auto& other : seen) {
            EXPECT_NE(*color, other) << name;
        }
        seen.push_back(*color);
    }
    MirlBotColor violet = *MirlBotColor::named(defaultBotColor);
    EXPECT_EQ(violet, MirlBotColor::violet());
    EXPECT_EQ(violet, (MirlBotColor{0xE6DCFE, 0xA78BFA, 0x7C3AED}));
    EXPECT_EQ(*MirlBotColor::named("rose"), (MirlBotColor{0xFFD1D8, 0xFB7185, 0xE11D48}));
}

// The frame painted at ten pixels per point, so that one stroke can be
// sampled where no other stroke reaches: the innermost glow ring covers 3.2
// to 4.8 points from the edge, the border 1.25 to 3.75.
constexpr double kScale = 10;
// 100 by 80 points, which is 1000 by 800 pixels at kScale.
constexpr Rect kBounds{0, 0, 100, 80};

// Sizes the image to kBounds times kScale and scales the context first, so FrameView::paint draws
// in points and each point spans ten pixels.
Image paintedFrame(const FrameStyle& style) {
    return Image::drawn(static_cast<int>(kBounds.width * kScale),
                        static_cast<int>(kBounds.height * kScale), [&](cairo_t* cr) {
                            cairo_scale(cr, kScale, kScale);
                            FrameView::paint(cr, kBounds, style);
                        });
}

TEST(FrameViewTest, InnermostRingAndBorderHaveTheirAlphasAtFullIntensity) {
    // Column 40 is 4.0 points in, inside the innermost ring (3.2 to 4.8) and past the border's end
    // at 3.75. Column 25 is 2.5 points in, inside the border band. The 1.5/255 tolerance allows
    // for 8-bit alpha rounding.
    Image image = paintedFrame({0x9D8CFF, 0xC9BFFF, 1.0});
    int middle = image.height() / 2;
    // Left, right, top and bottom edges alike.
    EXPECT_NEAR(image.alpha(40, middle), 0.2, 1.5 / 255);
    // With a width of 1000, column 959 sits 40 columns in from the last column, 999, which mirrors
    // column 40.
    EXPECT_NEAR(image.alpha(image.width() - 41, middle), 0.2, 1.5 / 255);
    EXPECT_NEAR(image.alpha(image.width() / 2, 40), 0.2, 1.5 / 255);
    EXPECT_NEAR(image.alpha(25, middle), 0.95, 1.5 / 255);
    EXPECT_NEAR(image.alpha(image.width() / 2, image.height() - 26), 0.95, 1.5 / 255);
    // Outside the border and well inside the glow nothing is painted.
    EXPECT_EQ(image.alpha(5, middle), 0);
    EXPECT_EQ(image.alpha(image.width() / 2, middle), 0);
    // The glow fades inwards.
    EXPECT_LT(image.alpha(200, middle), image.alpha(100, middle));
    EXPECT_LT(image.alpha(100, middle), image.alpha(40, middle));
}

// The humanInControl style must scale both the ring and the border alpha by 0.38. Its total alpha
// must stay under 0.45 of the botActing frame.
TEST(FrameViewTest, OwnerInControlIntensityIsVisiblyFainter) {
    Image full = paintedFrame(frameStyleFor(ControlOverlayVisual::Kind::botActing));
    Image faint = paintedFrame(frameStyleFor(ControlOverlayVisual::Kind::humanInControl));
    int middle = full.height() / 2;
    EXPECT_NEAR(faint.alpha(40, middle), 0.2 * 0.38, 1.5 / 255);
    EXPECT_NEAR(faint.alpha(25, middle), 0.95 * 0.38, 1.5 / 255);
    EXPECT_LT(faint.alphaSum(), 0.45 * full.alphaSum());
}

TEST(FrameViewTest, BorderColourRunsCoreLightCoreAlongTheDiagonal) {
    // Core is pure red and light is pure blue, so comparing the two channels shows which tone
    // dominates at a point.
    Image image = paintedFrame({0xFF0000, 0x0000FF, 1.0});
    // Pixels are packed with red in bits 16 to 23 and blue in the low byte.
    auto red = [&](int x, int y) { return (image.pixel(x, y) >> 16) & 0xFF; };
    auto blue = [&](int x, int y) { return image.pixel(x, y) & 0xFF; };
    // Near a corner the border is the core colour; half way along the
    // diagonal (the middle of the top edge is not on it, the top-right
    // corner is) it is the light one.
    EXPECT_GT(red(25, 400), blue(25, 400));
    // 200 pixels, or 20 points, short of the right edge, sampled 2.5 points down inside the top
    // border.
    int topRightX = image.width() - 200;
    EXPECT_GT(blue(topRightX, 25), red(topRightX, 25));
}

// setStyle must raise displayRequests by exactly one and mark the view. A snapshot draws it and
// clears the mark. A null hitTest inside the bounds means the frame lets clicks pass through.
TEST(FrameViewTest, ViewRedrawsOnlyWhenMarked) {
    auto view = std::make_shared<FrameView>(Rect{0, 0, 200, 100});
    ViewWindow window({0, 0, 200, 100});
    window.setContentView(view);
    int requests = view->displayRequests();
    view->setStyle(frameStyleFor(ControlOverlayVisual::Kind::done));
    EXPECT_EQ(view->displayRequests(), requests + 1);
    EXPECT_TRUE(view->needsDisplay());
    // The caller owns the surface snapshot returns, so it is destroyed at once.
    cairo_surface_destroy(window.snapshot(1));
    EXPECT_FALSE(view->needsDisplay());
    EXPECT_EQ(view->hitTest({10, 10}), nullptr);
}

// A null scheduler gives a mascot with no timers. The image is rendered at the view's own size,
// one pixel per point.
Image renderedMascot(double width, double height, MirlMood mood = MirlMood::working,
                     const MirlBotColor& color = MirlBotColor::violet()) {
    auto mascot = std::make_shared<MirlMascotView>(Rect{0, 0, width, height}, nullptr);
    mascot->setBotColor(color);
    mascot->setMood(mood);
    return Image::drawn(static_cast<int>(width), static_cast<int>(height),
                        [&](cairo_t* cr) { mascot->render(cr); });
}

// At 64 by 64 the view must match the art drawn directly at scale one, with blink 0 and the last
// flag false.
TEST(MirlMascotViewTest, SixtyFourPointViewDrawsTheArtAtScaleOne) {
    Image view = renderedMascot(64, 64);
    Image art = Image::drawn(64, 64, [](cairo_t* cr) {
        MirlArt::draw(cr, MirlBotColor::violet(), MirlMood::working, 0, false);
    });
    EXPECT_EQ(view.pixels(), art.pixels());
}

TEST(MirlMascotViewTest, NarrowTallViewDrawsSmallArtScaledAndCentredVertically) {
    // Worked layout: the square side is min(30, 60) = 30, the scale is 30/64, and the vertical
    // offset is (60 - 30) / 2 = 15. The view must also choose the art's small variant (last flag
    // true).
    Image view = renderedMascot(30, 60);
    Image art = Image::drawn(30, 60, [](cairo_t* cr) {
        cairo_translate(cr, 0, 15);
        cairo_scale(cr, 30.0 / 64, 30.0 / 64);
        MirlArt::draw(cr, MirlBotColor::violet(), MirlMood::working, 0, true);
    });
    EXPECT_EQ(view.pixels(), art.pixels());
    // Nothing outside the centred 30-point square.
    for (int x = 0; x < 30; ++x) {
        // Rows 14 and 45 lie just outside the square that spans rows 15 to 44; rows 0 and 59 are
        // the image edges.
        for (int y : {0, 14, 45, 59}) {
            EXPECT_EQ(view.alpha(x, y), 0) << x << "," << y;
        }
    }
    // Same transform without the small flag must differ, so the view really picks the small
    // variant rather than only scaling.
    Image notSmall = Image::drawn(30, 60, [](cairo_t* cr) {
        cairo_translate(cr, 0, 15);
        cairo_scale(cr, 30.0 / 64, 30.0 / 64);
        MirlArt::draw(cr, MirlBotColor::violet(), MirlMood::working, 0, false);
    });
    EXPECT_NE(view.pixels(), notSmall.pixels());
}

TEST(MirlMascotViewTest, TwoDrawsGiveIdenticalPixels) {
    // Rendering must be deterministic for all five moods; a random or time-based term would make
    // the two draws differ.
    for (MirlMood mood :
         {MirlMood::working, MirlMood::paused, MirlMood::alert, MirlMood::happy, MirlMood::still}) {
        EXPECT_EQ(renderedMascot(64, 64, mood).pixels(), renderedMascot(64, 64, mood).pixels())
            << moodName(mood);
    }
}

// Only paused, alert and happy are compared with working; still is not checked here.
TEST(MirlMascotViewTest, MoodsAndColoursChangeThePicture) {
    Image working = renderedMascot(64, 64, MirlMood::working);
    for (MirlMood mood : {MirlMood::paused, MirlMood::alert, MirlMood::happy}) {
        EXPECT_NE(renderedMascot(64, 64, mood).pixels(), working.pixels()) << moodName(mood);
    }
    EXPECT_NE(renderedMascot(64, 64, MirlMood::working, *MirlBotColor::named("rose")).pixels(),
              working.pixels());
    // Only the alert mood wears the badge in the top right corner.
    EXPECT_GT(renderedMascot(64, 64, MirlMood::alert).alpha(54, 12), 0.9);
    EXPECT_EQ(working.alpha(54, 12), 0);
}

TEST(MirlMascotViewTest, BlinkClosesTheOpenEyes) {
    // No mood or colour is set, so the open image uses the view's defaults and no blink.
    auto mascot = std::make_shared<MirlMascotView>(Rect{0, 0, 64, 64}, nullptr);
    Image open = Image::drawn(64, 64, [&](cairo_t* cr) { mascot->render(cr); });
    Image closed = Image::drawn(64, 64, [](cairo_t* cr) {
        MirlArt::draw(cr, MirlBotColor::violet(), MirlMood::working, 1.0, false);
    });
    // The eye's centre is ink when open and body colour when closed.
    auto inkish = [](std::uint32_t pixel) { return ((pixel >> 16) & 0xFF) < 0x40; };
    EXPECT_TRUE(inkish(open.pixel(23, 34)));
    EXPECT_FALSE(inkish(closed.pixel(23, 35)));
}

}  // namespace
}  // namespace mirl::overlay
