// The pill: its texts, widths and truncation, the buttons under real mouse
// events, and dragging.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ManualScheduler.hpp"
#include "PillView.hpp"
#include "Pixels.hpp"

namespace mirl::overlay {
namespace {

using Visual = ControlOverlayVisual;

// The bot name and detail are joined as one sentence when the detail begins with "is " or "wants
// ". Otherwise the middle-dot separator is put between them; "island" and "wantsnothing" do not
// count as matches. An approval summary that already begins with the name keeps it once; any other
// summary is prefixed by the name and a space. The first run is the name for acting and approval
// rows, and the whole phrase for status rows.
TEST(PillTextTest, RunsReadAsOneSentence) {
    struct {
        Visual visual;
        const char* text;
        const char* firstRun;
    } kCases[] = {
        {Visual::botActing("Mira", "is using your Mac"), "Mira is using your Mac", "Mira"},
        {Visual::botActing("Mira", "wants to open Notes"), "Mira wants to open Notes", "Mira"},
        {Visual::botActing("Mira", "Typing a note"), "Mira \u00B7 Typing a note", "Mira"},
        {Visual::botActing("Mira", "island hopping"), "Mira \u00B7 island hopping", "Mira"},
        {Visual::botActing("Mira", "wantsnothing"), "Mira \u00B7 wantsnothing", "Mira"},
        {Visual::waitingApproval("Mira", "Mira wants to delete 3 notes"),
         "Mira wants to delete 3 notes", "Mira"},
        {Visual::waitingApproval("Mira", "Delete 3 notes?"), "Mira Delete 3 notes?", "Mira"},
        {Visual::humanInControl("Mira"), "You're in control \u00B7 Mira is paused",
         "You're in control"},
        {Visual::stopping("Mira"), "Stopping Mira\u2026", "Stopping Mira\u2026"},
        {Visual::done("Mira"), "Mira is done", "Mira is done"},
        {Visual::hidden(), "", nullptr},
    };
    for (const auto& c : kCases) {
        AttributedText text = PillView::contentText(c.visual);
        EXPECT_EQ(plainText(text), c.text);
        if (c.firstRun) {
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(text.front().text, c.firstRun);
        }
    }
}

// Every run is 13-point. The second run's colour tells the row kinds apart, with approval using
// summaryText. Stopping and done each have a single run.
TEST(PillTextTest, FontsAndColoursPerRun) {
    struct {
        Visual visual;
        std::vector<std::pair<FontWeight, Color>> runs;
    } kCases[] = {
        {Visual::botActing("Mira", "is using your Mac"),
         {{FontWeight::semibold, PillView::primaryText()},
          {FontWeight::regular, PillView::secondaryText()}}},
        {Visual::humanInControl("Mira"),
         {{FontWeight::semibold, PillView::primaryText()},
          {FontWeight::regular, PillView::secondaryText()}}},
        {Visual::waitingApproval("Mira", "Mira wants"),
         {{FontWeight::semibold, PillView::primaryText()},
          {FontWeight::regular, PillView::summaryText()}}},
        {Visual::stopping("Mira"), {{FontWeight::regular, PillView::secondaryText()}}},
        {Visual::done("Mira"), {{FontWeight::semibold, PillView::primaryText()}}},
    };
    for (const auto& c : kCases) {
        AttributedText text = PillView::contentText(c.visual);
        ASSERT_EQ(text.size(), c.runs.size()) << c.visual.caseName();
        for (size_t i = 0; i < text.size(); ++i) {
            EXPECT_EQ(text[i].font.size, 13);
            EXPECT_EQ(text[i].font.weight, c.runs[i].first) << c.visual.caseName() << i;
            EXPECT_EQ(text[i].color, c.runs[i].second) << c.visual.caseName() << i;
        }
    }
}

// A 300-point pill on the manual clock. Its interval picker always returns the lower bound. The
// window starts at (200, 500), and each action has its own counter.
struct PillFixture : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<PillView> pill = std::make_shared<PillView>(
        Rect{0, 0, 300, PillView::height}, clock, [](double low, double) { return low; });
    ViewWindow window{{200, 500, 300, PillView::height}};
    int takeOvers = 0, handBacks = 0, stops = 0, approvals = 0, denials = 0, dragsEnded = 0;

    // The actions are wired in the order take over, hand back, stop, approve, deny; the tests
    // below rely on that mapping.
    PillFixture() {
        pill->makeLive();
        window.setContentView(pill);
        pill->actions = {[this] { ++takeOvers; }, [this] { ++handBacks; }, [this] { ++stops; },
                         [this] { ++approvals; }, [this] { ++denials; }};
        pill->onDragEnded = [this] { ++dragsEnded; };
    }

    // apply returns the pill's new width. The window is resized to it so that later screen points
    // match the new layout.
    double show(const Visual& visual, bool animated = false) {
        double width = pill->apply(visual, MirlBotColor::violet(), animated, false);
        Rect f = window.frame();
        window.setFrame({f.x, f.y, width, PillView::height});
        return width;
    }

    // Looks a button up by title. A missing title records a failure and returns null.
    std::shared_ptr<PillButton> button(const std::string& title) {
        for (const auto& b : pill->buttons()) {
            if (b->title == title) {
                return b;
            }
        }
        ADD_FAILURE() << "no button " << title;
        return nullptr;
    }

    Point centre(const View& view) {
        // The centre of a subview, in screen coordinates, for feeding to the window's mouse
        // methods.
        return window.screenPoint(view, {view.frame().width / 2, view.frame().height / 2});
    }

    void click(const Point& at) {
        window.mouseDown(at);
        window.mouseUp(at);
    }
};

// Worked width: content = label + 14 + 7 + each button's width, with 6 between neighbours. The
// label is the smaller of its fitting width and the kind's limit (300 acting, 280 otherwise). The
// pill adds 46 for the mascot side, capped at 580. With two buttons of widths a and b, content is
// label + 21 + a + 6 + b.
TEST_F(PillFixture, RowWidthIsLabelGapButtonsAndPad) {
    struct {
        Visual visual;
        double maxText, gap, pad;
        std::vector<const char*> buttons;
    } kCases[] = {
        {Visual::botActing("Mira", "is using your Mac"), 300, 14, 7, {"Take over", "Stop"}},
        {Visual::humanInControl("Mira"), 280, 14, 7, {"Hand back", "Stop"}},
        {Visual::waitingApproval("Mira", "Mira wants to send"),
         280,
         14,
         7,
         {"Deny", "Allow", "Stop"}},
    };
    for (const auto& c : kCases) {
        double width = show(c.visual);
        double label = std::min(c.maxText, pill->label()->fittingSize().width);
        EXPECT_EQ(pill->label()->frame().width, label);
        double expected = label + c.gap + c.pad;
        ASSERT_EQ(pill->buttons().size(), c.buttons.size());
        for (size_t i = 0; i < c.buttons.size(); ++i) {
            const auto& b = pill->buttons()[i];
            EXPECT_EQ(b->title, c.buttons[i]);
            EXPECT_EQ(b->frame().width, b->intrinsicWidth());
            EXPECT_EQ(b->frame().height, 30);
            EXPECT_EQ(b->frame().y, 7);
            expected += b->frame().width + (i + 1 < c.buttons.size() ? 6 : 0);
        }
        EXPECT_EQ(pill->content()->frame().width, expected) << c.visual.caseName();
        EXPECT_EQ(pill->content()->frame().x, 46);
        EXPECT_EQ(width, std::min(expected + 46, 580.0)) << c.visual.caseName();
    }
}

// The icon-only Stop is 30 wide. A titled button is ceil(title width) + 43. When Stop carries a
// hint, ceil(hint width) + 6 is added.
TEST_F(PillFixture, ButtonWidthsFollowTitleAndHint) {
    show(Visual::waitingApproval("Mira", "Mira wants"));
    EXPECT_EQ(button("Stop")->style, PillButtonStyle::dangerIcon);
    EXPECT_EQ(button("Stop")->intrinsicWidth(), 30);
    EXPECT_EQ(button("Allow")->intrinsicWidth(),
              std::ceil(measureWidth("Allow", PillButton::titleFont())) + 43);
    show(Visual::botActing("Mira", "is using your Mac"));
    auto stop = button("Stop");
    ASSERT_TRUE(stop->hint);
    EXPECT_EQ(*stop->hint, "\u2303\u2325\u2318.");
    EXPECT_EQ(stop->intrinsicWidth(),
              std::ceil(measureWidth("Stop", PillButton::titleFont())) + 43 +
                  std::ceil(measureWidth(*stop->hint, PillButton::hintFont())) + 6);
}

// 400 'w's overflow every limit, so the label is clamped to 300, 280 or 260 by kind and truncates.
// The pill never exceeds 580. Short text does not truncate.
TEST_F(PillFixture, LongTextIsCutAtTheTailAndThePillStaysWithin580) {
    std::string longText(400, 'w');
    struct {
        Visual visual;
        double maxText;
    } kCases[] = {
        {Visual::botActing("Mira", "is " + longText), 300},
        {Visual::botActing(longText, "is here"), 300},
        {Visual::waitingApproval("Mira", longText), 280},
        {Visual::humanInControl(longText), 280},
        {Visual::stopping(longText), 260},
        {Visual::done(longText), 260},
    };
    for (const auto& c : kCases) {
        double width = show(c.visual);
        EXPECT_LE(width, 580) << c.visual.caseName();
        EXPECT_EQ(pill->label()->frame().width, c.maxText) << c.visual.caseName();
        EXPECT_TRUE(pill->label()->truncates()) << c.visual.caseName();
    }
    show(Visual::botActing("Mira", "is here"));
    EXPECT_FALSE(pill->label()->truncates());
}

// A hidden visual leaves only the 46-point mascot side and reports kind 0. Stopping lays out label
// + 12 + 16-point spinner + 16. Switching to done stops and removes that spinner. It places the
// second item at label + 10 with 15 after it.
TEST_F(PillFixture, HiddenPillIsFortySixWideAndStatusRowsHaveNoButtons) {
    EXPECT_EQ(show(Visual::hidden()), 46);
    EXPECT_TRUE(pill->buttons().empty());
    EXPECT_EQ(pill->shownKind(), 0);

    show(Visual::stopping("Mira"));
    ASSERT_TRUE(pill->spinner());
    EXPECT_TRUE(pill->spinner()->isAnimating());
    EXPECT_EQ(pill->spinner()->frame().width, 16);
    EXPECT_EQ(pill->content()->frame().width, pill->label()->frame().width + 12 + 16 + 16);
    auto spinner = pill->spinner();
    show(Visual::done("Mira"));
    EXPECT_FALSE(spinner->isAnimating());
    EXPECT_FALSE(pill->spinner());
    const auto& items = pill->content()->subviews();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1]->frame().x, pill->label()->frame().width + 10);
    EXPECT_EQ(pill->content()->frame().width,
              pill->label()->frame().width + 10 + items[1]->frame().width + 15);
}

// Before any apply, shownKind is -1. The kinds run 1 to 5 with 0 for hidden. Only the approval row
// sets an accent, and the mascot stays live in every state.
TEST_F(PillFixture, AccentAndMoodFollowTheVisual) {
    struct {
        Visual visual;
        bool accent;
        MirlMood mood;
        int kind;
    } kCases[] = {
        {Visual::botActing("Mira", "is here"), false, MirlMood::working, 1},
        {Visual::humanInControl("Mira"), false, MirlMood::paused, 2},
        {Visual::waitingApproval("Mira", "Mira wants"), true, MirlMood::alert, 3},
        {Visual::stopping("Mira"), false, MirlMood::still, 4},
        {Visual::done("Mira"), false, MirlMood::happy, 5},
        {Visual::hidden(), false, MirlMood::still, 0},
    };
    EXPECT_EQ(pill->shownKind(), -1);
    for (const auto& c : kCases) {
        show(c.visual);
        EXPECT_EQ(pill->chrome()->accent.has_value(), c.accent) << c.visual.caseName();
        EXPECT_EQ(pill->mascot()->mood(), c.mood) << c.visual.caseName();
        EXPECT_EQ(pill->shownKind(), c.kind);
        EXPECT_TRUE(pill->mascot()->live());
    }
}

TEST_F(PillFixture, AllowGreysOutAndApprovesOnce) {
    show(Visual::waitingApproval("Mira", "Mira wants to delete"));
    auto allow = button("Allow");
    // Samples alpha at (4, 15), inside the Allow button's own fill.
    auto pixelAlpha = [&] {
        Image image = Image::drawn(static_cast<int>(allow->frame().width), 30,
                                   [&](cairo_t* cr) { allow->render(cr); });
        return image.alpha(4, 15);
    };
    EXPECT_NEAR(pixelAlpha(), 1.0, 1.0 / 255);
    click(centre(*allow));
    EXPECT_EQ(approvals, 1);
    EXPECT_FALSE(allow->isEnabled);
    // A disabled button draws at 0.45 alpha and ignores further clicks.
    EXPECT_NEAR(pixelAlpha(), 0.45, 1.5 / 255);
    click(centre(*allow));
    EXPECT_EQ(approvals, 1);
    EXPECT_EQ(denials, 0);
    // The rebuilt row has a fresh Allow.
    show(Visual::waitingApproval("Mira", "Mira wants to delete"));
    click(centre(*button("Allow")));
    EXPECT_EQ(approvals, 2);
}

// Each case holds a pointer to the counter its button should bump. Two clicks count once for
// buttons that disable after a press and twice for the rest.
TEST_F(PillFixture, EachButtonCallsItsActionAndOnlyTheMarkedOnesDisable) {
    struct {
        Visual visual;
        const char* title;
        int PillFixture::*counter;
        bool disables;
    } kCases[] = {
        {Visual::botActing("Mira", "is here"), "Take over", &PillFixture::takeOvers, false},
        {Visual::botActing("Mira", "is here"), "Stop", &PillFixture::stops, false},
        {Visual::humanInControl("Mira"), "Hand back", &PillFixture::handBacks, true},
        {Visual::humanInControl("Mira"), "Stop", &PillFixture::stops, false},
        {Visual::waitingApproval("Mira", "x"), "Deny", &PillFixture::denials, true},
        {Visual::waitingApproval("Mira", "x"), "Allow", &PillFixture::approvals, true},
        {Visual::waitingApproval("Mira", "x"), "Stop", &PillFixture::stops, false},
    };
    for (const auto& c : kCases) {
        show(c.visual);
        auto b = button(c.title);
        int before = this->*c.counter;
        click(centre(*b));
        click(centre(*b));
        EXPECT_EQ(this->*c.counter, before + (c.disables ? 1 : 2)) << c.title;
        EXPECT_EQ(b->isEnabled, !c.disables) << c.title;
    }
}

// The pressed state follows the pointer during a drag. Releasing outside does nothing, while
// moving back in and releasing counts. A press that starts on a button never moves the window or
// ends a drag.
TEST_F(PillFixture, PressDragOutAndReleaseOutsideDoesNothing) {
    show(Visual::botActing("Mira", "is here"));
    auto takeOver = button("Take over");
    Point inside = centre(*takeOver);
    Point outside{inside.x, inside.y + 40};
    window.mouseDown(inside);
    EXPECT_TRUE(takeOver->isPressed);
    window.mouseDragged(outside);
    EXPECT_FALSE(takeOver->isPressed);
    window.mouseUp(outside);
    EXPECT_EQ(takeOvers, 0);
    EXPECT_FALSE(takeOver->isPressed);
    // Back inside before the release still counts as a press.
    window.mouseDown(inside);
    window.mouseDragged(outside);
    window.mouseDragged(inside);
    EXPECT_TRUE(takeOver->isPressed);
    window.mouseUp(inside);
    EXPECT_EQ(takeOvers, 1);
    // A press on a button never moves the pill.
    EXPECT_EQ(window.frame().x, 200);
    EXPECT_EQ(dragsEnded, 0);
}

// The fill is chosen by pointer state, with pressed winning over hovered. The foreground colour is
// the same in every state.
TEST_F(PillFixture, PointerStateChoosesTheColours) {
    struct {
        PillButtonStyle style;
        Color normal, hovered, pressed, foreground;
    } kCases[] = {
        {PillButtonStyle::secondary, Color::white(0.10), Color::white(0.16), Color::white(0.22),
         Color::hex(0xF3F3F7)},
        {PillButtonStyle::primary, Color::hex(0x9D8CFF), Color::hex(0xB0A2FF), Color::hex(0x8A78F4),
         Color::hex(0x0F0D1C)},
        {PillButtonStyle::amber, Color::hex(0xFFB648), Color::hex(0xFFC466), Color::hex(0xF0A52E),
         Color::hex(0x2A1A00)},
        {PillButtonStyle::danger, Color::hex(0xFF6B6B, 0.15), Color::hex(0xFF6B6B, 0.23),
         Color::hex(0xFF6B6B, 0.31), Color::hex(0xFF9393)},
        {PillButtonStyle::dangerIcon, Color::hex(0xFF6B6B, 0.15), Color::hex(0xFF6B6B, 0.23),
         Color::hex(0xFF6B6B, 0.31), Color::hex(0xFF9393)},
    };
    for (const auto& c : kCases) {
        // Built directly with no hint and no action, so only the colour logic is exercised.
        PillButton b(c.style, "Go", "stop.fill", std::nullopt, nullptr);
        EXPECT_EQ(b.colors().fill, c.normal);
        b.isHovered = true;
        EXPECT_EQ(b.colors().fill, c.hovered);
        b.isPressed = true;
        EXPECT_EQ(b.colors().fill, c.pressed);
        b.isHovered = false;
        EXPECT_EQ(b.colors().fill, c.pressed);
        EXPECT_EQ(b.colors().foreground, c.foreground);
    }
}

// Moving 100 points away clears the hover. A release out there sends no stop.
TEST_F(PillFixture, PointerEnteringAndLeavingAButton) {
    show(Visual::botActing("Mira", "is here"));
    auto stop = button("Stop");
    Point inside = centre(*stop);
    window.mouseMoved(inside);
    EXPECT_TRUE(stop->isHovered);
    window.mouseDown(inside);
    EXPECT_TRUE(stop->isPressed);
    window.mouseMoved({inside.x, inside.y - 100});
    window.mouseUp({inside.x, inside.y - 100});
    EXPECT_FALSE(stop->isHovered);
    EXPECT_FALSE(stop->isPressed);
    EXPECT_EQ(stops, 0);
}

// A press and release on the label without movement must not count as a drag.
TEST_F(PillFixture, ClickingTheBodyWithoutMovingDoesNotEndADrag) {
    show(Visual::botActing("Mira", "is here"));
    Point onText = window.screenPoint(*pill->label(), {5, 5});
    click(onText);
    EXPECT_EQ(dragsEnded, 0);
    EXPECT_EQ(window.frame().x, 200);
    EXPECT_FALSE(pill->dragStart());
}

// Starts on the mascot, the text and the rim. The window follows the total offset from the press
// point: (200, 500) plus (30, -40) gives (230, 460), not the two moves added together. The drag
// ends exactly once, on release.
TEST_F(PillFixture, DraggingTheBodyMovesThePillAndEndsOnce) {
    show(Visual::botActing("Mira", "is here"));
    struct {
        Point start;
    } kCases[] = {
        {{205, 520}},            // the mascot
        {{200 + 50, 500 + 22}},  // the text
        {{200 + 2, 500 + 2}},    // the rim
    };
    for (const auto& c : kCases) {
        window.setFrameOrigin({200, 500});
        dragsEnded = 0;
        window.mouseDown(c.start);
        EXPECT_TRUE(pill->dragStart());
        window.mouseDragged({c.start.x + 10, c.start.y - 5});
        window.mouseDragged({c.start.x + 30, c.start.y - 40});
        EXPECT_EQ(window.frame().x, 230);
        EXPECT_EQ(window.frame().y, 460);
        window.mouseUp({c.start.x + 30, c.start.y - 40});
        EXPECT_EQ(dragsEnded, 1);
        EXPECT_FALSE(pill->dragStart());
    }
}

TEST_F(PillFixture, AnimatedSwapFadesTheOldRowOutAndTheMascotHops) {
    show(Visual::botActing("Mira", "is here"));
    auto old = pill->content();
    show(Visual::humanInControl("Mira"), true);
    auto fresh = pill->content();
    EXPECT_NE(old, fresh);
    EXPECT_EQ(old->superview(), pill.get());
    EXPECT_EQ(old->alpha, 0);
    EXPECT_EQ(fresh->alpha, 1);
    ASSERT_NE(fresh->layer(), nullptr);
    EXPECT_DOUBLE_EQ(fresh->layer()->animation("opacity")->duration, 0.2);
    EXPECT_NE(pill->mascot()->ensureLayer().animation("hop"), nullptr);
    clock->advance(0.19);
    EXPECT_EQ(old->superview(), pill.get());
    clock->advance(0.01);
    EXPECT_EQ(old->superview(), nullptr);

    // Same kind again: a fade but no new hop.
    pill->mascot()->ensureLayer().remove("hop");
    show(Visual::humanInControl("Mira"), true);
    EXPECT_EQ(pill->mascot()->ensureLayer().animation("hop"), nullptr);
}

// The last argument turns reduce motion on. The old row goes at once, no hop is added, and the
// mascot is told about reduced motion.
TEST_F(PillFixture, ReduceMotionSwapsAtOnceWithoutHop) {
    show(Visual::botActing("Mira", "is here"));
    auto old = pill->content();
    pill->apply(Visual::done("Mira"), MirlBotColor::violet(), true, true);
    EXPECT_EQ(old->superview(), nullptr);
    EXPECT_EQ(pill->mascot()->ensureLayer().animation("hop"), nullptr);
    EXPECT_TRUE(pill->mascot()->reduceMotion());
}

// Changing only the detail text must not redraw the mascot; a new colour must redraw it and be
// stored.
TEST_F(PillFixture, MascotColourRedrawsOnlyWhenChanged) {
    show(Visual::botActing("Mira", "is here"));
    int requests = pill->mascot()->displayRequests();
    show(Visual::botActing("Mira", "is there"));
    EXPECT_EQ(pill->mascot()->displayRequests(), requests);
    pill->apply(Visual::botActing("Mira", "is there"), *MirlBotColor::named("teal"), false, false);
    EXPECT_GT(pill->mascot()->displayRequests(), requests);
    EXPECT_EQ(pill->mascot()->botColor(), *MirlBotColor::named("teal"));
}

// The label, mascot, chrome and effect return the pill itself from hitTest, so presses there reach
// the pill for dragging. Only a button returns itself. Screen points are made window-local by
// subtracting the window origin.
TEST_F(PillFixture, OnlyButtonsTakeClicks) {
    show(Visual::botActing("Mira", "is here"));
    for (View* view : std::initializer_list<View*>{pill->label().get(), pill->mascot().get(),
                                                   pill->chrome().get(), pill->effect().get()}) {
        Point at = window.screenPoint(*view, {1, 1});
        Rect f = window.frame();
        EXPECT_EQ(pill->hitTest({at.x - f.x, at.y - f.y}), pill.get());
    }
    Point onStop = centre(*button("Stop"));
    Rect f = window.frame();
    EXPECT_EQ(pill->hitTest({onStop.x - f.x, onStop.y - f.y}), button("Stop").get());
    EXPECT_EQ(pill->accessibilityRole(), "group");
    EXPECT_EQ(pill->accessibilityLabel(), "Mirl control");
    EXPECT_EQ(button("Stop")->accessibilityLabel(), "Stop");
    EXPECT_TRUE(button("Stop")->accessibilityPerformPress());
    EXPECT_EQ(stops, 1);
}

// With the view gone, a press on the kept button still reports itself handled, but no counter
// changes.
TEST_F(PillFixture, ButtonActionsDoNothingOnceThePillIsGone) {
    show(Visual::botActing("Mira", "is here"));
    auto stop = button("Stop");
    window.setContentView(nullptr);
    pill.reset();
    EXPECT_TRUE(stop->accessibilityPerformPress());
    EXPECT_EQ(stops, 0);
}

// The label's y is floor((44 - h) / 2); a 17-point label gives floor(13.5) = 13. A corner radius
// of 22 is half the 44-point height, and the 30-point buttons at y 7 are centred in the same
// height.
TEST_F(PillFixture, MascotSitsAtItsPlaceAndTheLabelIsCentred) {
    show(Visual::botActing("Mira", "is here"));
    EXPECT_EQ(pill->mascot()->frame(), (Rect{8, 6.5, 30, 30}));
    Rect label = pill->label()->frame();
    EXPECT_EQ(label.y, std::floor((44 - label.height) / 2));
    EXPECT_EQ(pill->layer()->cornerRadius, 22);
    EXPECT_TRUE(pill->layer()->masksToBounds);
}

}  // namespace
}  // namespace mirl::overlay
