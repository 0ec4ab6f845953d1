// mirl-overlay-gallery OUTDIR: draws the overlay as the owner would see it
// and writes one PNG per state:
//   frame-<visual>.png          a 1280 x 800 display with that visual's frame
//   pill-<visual>.png           the pill's frame at 2x, for "Mira" acting in "Notes"
//   mascot-<mood>-<color>.png   128 x 128: every mood in violet, and every
//                               colour in the working mood
//   owner-<visual>.png          the main display of the virtual desktop as the
//                               owner sees it, with the live overlay on it

#include <cairo.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ControlOverlay.hpp"
#include "ControlOverlayVisual.hpp"
#include "FrameView.hpp"
#include "MainRunLoop.hpp"
#include "MirlBotColor.hpp"
#include "MirlMascotView.hpp"
#include "OverlayStyles.hpp"
#include "PNGEncoder.hpp"
#include "PillView.hpp"
#include "RunLoopOverlayScheduler.hpp"
#include "Virtual/VirtualDesktop.hpp"

using namespace mirl::overlay;
using mirl::Rect;

namespace {

// Takes ownership of the surface and destroys it whether or not the write succeeds. A failure is
// reported on stderr and returns false.
bool write(cairo_surface_t* surface, const std::filesystem::path& path) {
    cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "mirl-overlay-gallery: cannot write %s: %s\n", path.c_str(),
                     cairo_status_to_string(status));
        return false;
    }
    return true;
}

// A quiet desktop so the frame's glow has something to sit on.
void paintDesktop(cairo_t* cr, double width, double height) {
    // A diagonal gradient from the top-left to the bottom-right corner lies under everything.
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, width, height);
    cairo_pattern_add_color_stop_rgb(sky, 0, 0.16, 0.20, 0.30);
    cairo_pattern_add_color_stop_rgb(sky, 1, 0.33, 0.30, 0.42);
    cairo_set_source(cr, sky);
    cairo_paint(cr);
    cairo_pattern_destroy(sky);
    // A plain app window in the middle.
    cairo_save(cr);
    // The clip rounds the window body's corners, and the grey title strip painted next inherits
    // the rounded top corners.
    addRoundedRect(cr, {240, 150, 800, 500}, 10);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, 0.96, 0.96, 0.95);
    cairo_paint(cr);
    cairo_rectangle(cr, 240, 150, 800, 30);
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.87);
    cairo_fill(cr);
    cairo_restore(cr);
}

bool writeFrame(const ControlOverlayVisual& visual, const std::filesystem::path& dir) {
    constexpr double width = 1280;
    constexpr double height = 800;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    paintDesktop(cr, width, height);
    // Nothing is on screen while hidden.
    if (!visual.isHidden()) {
        // The frame fills the whole 1280 x 800 surface and renders straight into the context,
        // without a ViewWindow.
        auto frame = std::make_shared<FrameView>(Rect{0, 0, width, height});
        frame->setStyle(frameStyleFor(visual.kind));
        frame->render(cr);
    }
    cairo_destroy(cr);
    return write(surface, dir / ("frame-" + std::string(visual.caseName()) + ".png"));
}

bool writePill(const ControlOverlayVisual& visual, const std::filesystem::path& dir) {
    auto pill = std::make_shared<PillView>(Rect{0, 0, 300, PillView::height}, nullptr);
    pill->makeLive();
    // The window starts 300 wide. apply returns the width the pill needs, and setFrame resizes the
    // content view to it before the 2x snapshot.
    ViewWindow window({0, 0, 300, PillView::height});
    window.setContentView(pill);
    double width = pill->apply(visual, MirlBotColor::violet(), false, true);
    window.setFrame({0, 0, width, PillView::height});
    return write(window.snapshot(2), dir / ("pill-" + std::string(visual.caseName()) + ".png"));
}

bool writeMascot(MirlMood mood, const char* colorName, const std::filesystem::path& dir) {
    // A 64-point view snapshotted at 2x gives the 128 x 128 image. An unknown colour name is drawn
    // in violet but keeps its own name in the file name.
    auto mascot = std::make_shared<MirlMascotView>(Rect{0, 0, 64, 64}, nullptr);
    mascot->setBotColor(MirlBotColor::named(colorName).value_or(MirlBotColor::violet()));
    mascot->setMood(mood);
    ViewWindow window({0, 0, 64, 64});
    window.setContentView(mascot);
    return write(window.snapshot(2),
                 dir / ("mascot-" + std::string(moodName(mood)) + "-" + colorName + ".png"));
}

// The controller itself on the virtual desktop's demo scene, seen by the owner.
bool writeOwnerViews(const std::filesystem::path& dir) {
    using mirl::platform::virtualdesktop::Scene;
    using mirl::platform::virtualdesktop::VirtualDesktop;
    mirl::MainRunLoop loop;
    auto desktop = std::make_unique<VirtualDesktop>(Scene::demo(), loop);
    auto overlay = ControlOverlay::create(
        OverlayDesktop{*desktop, *desktop, *desktop, *desktop,
                       std::make_shared<RunLoopOverlayScheduler>(loop.context())},
        CallbackBox{});
    mirl::Session session;
    session.botName = "Mira";
    session.bundleId = "com.example.notes";
    bool ok = true;
    // ok stays false once any shot fails, whether the image, the encoding or the file write
    // failed.
    auto shoot = [&](const char* name) {
        auto image = desktop->snapshot(0, 1);
        auto png = image ? mirl::platform::PNGEncoder::encode(*image) : std::nullopt;
        std::ofstream out(dir / (std::string("owner-") + name + ".png"), std::ios::binary);
        ok = png && (out << *png) && ok;
    };
    // Each shot captures the desktop right after the overlay call before it.
    overlay->show(session);
    shoot("botActing");
    overlay->presentApproval("Mira wants to delete 3 notes in Notes", {}, {});
    shoot("waitingApproval");
    // The overlay is reset before the desktop it was given, and both before the run loop they were
    // built on.
    overlay.reset();
    desktop.reset();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // Exits with 2 on bad usage, 1 when the directory or any file fails, and 0 when everything was
    // written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: mirl-overlay-gallery OUTDIR\n");
        return 2;
    }
    std::filesystem::path dir = argv[1];
    std::error_code error;
    // An existing directory is not an error.
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "mirl-overlay-gallery: cannot create %s\n", argv[1]);
        return 1;
    }
    const std::string bot = "Mira";
    const std::vector<ControlOverlayVisual> visuals{
        ControlOverlayVisual::botActing(bot, "is using your Mac \u00B7 Notes"),
        ControlOverlayVisual::humanInControl(bot),
        ControlOverlayVisual::waitingApproval(bot, bot + " wants to delete 3 notes in Notes"),
        ControlOverlayVisual::stopping(bot),
        ControlOverlayVisual::done(bot),
        ControlOverlayVisual::hidden(),
    };
    bool ok = true;
    for (const auto& visual : visuals) {
        // ok is on the right of &&, so every write runs even after an earlier failure.
        ok = writeFrame(visual, dir) && ok;
        ok = writePill(visual, dir) && ok;
    }
    for (MirlMood mood :
         {MirlMood::working, MirlMood::paused, MirlMood::alert, MirlMood::happy, MirlMood::still}) {
        ok = writeMascot(mood, "violet", dir) && ok;
    }
    // Each colour in the working mood. "violet" writes the same file as the working mood did in
    // the loop above.
    for (const char* color : {"rose", "orange", "amber", "lime", "emerald", "teal", "sky", "blue",
                              "indigo", "violet", "fuchsia", "slate"}) {
        ok = writeMascot(MirlMood::working, color, dir) && ok;
    }
    ok = writeOwnerViews(dir) && ok;
    return ok ? 0 : 1;
}
