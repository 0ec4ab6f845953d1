#pragma once

// A control overlay on the virtual desktop, with the main run loop driven by
// hand and the overlay's own timers on a manual clock. The owner acts
// through the desktop's control lines, as physical input.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ControlOverlay.hpp"
#include "MainRunLoop.hpp"
#include "ManualScheduler.hpp"
#include "Virtual/VirtualDesktop.hpp"

namespace mirl::overlay {

using platform::virtualdesktop::Scene;
using platform::virtualdesktop::VirtualDesktop;

struct OverlayFixture : ::testing::Test {
    std::unique_ptr<MainRunLoop> loop = std::make_unique<MainRunLoop>();
    std::unique_ptr<VirtualDesktop> desktop =
        std::make_unique<VirtualDesktop>(Scene::demo(), *loop);
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    int takeOvers = 0, handBacks = 0, stops = 0;
    std::shared_ptr<ControlOverlay> overlay = ControlOverlay::create(
        OverlayDesktop{*desktop, *desktop, *desktop, *desktop, clock},
        CallbackBox{[this] { ++takeOvers; }, [this] { ++handBacks; }, [this] { ++stops; }});

    ~OverlayFixture() override {
        overlay.reset();
        desktop.reset();
        loop.reset();
    }

    static Session session(std::string botName = "Mira",
                           std::string bundleId = "com.example.notes") {
        Session s;
        s.sessionId = "s1";
        s.botName = std::move(botName);
        s.bundleId = std::move(bundleId);
        return s;
    }

    // Runs every handler that is ready now, no timers waited for.
    void pump() {
        loop->context().restart();
        while (loop->context().poll() > 0) {
        }
    }
    // Runs the loop until `done` holds, at most three seconds.
    bool runUntil(const std::function<bool()>& done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        loop->context().restart();
        while (!done() && std::chrono::steady_clock::now() < end) {
            loop->context().run_one_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    // Lets a fade-out end.
    void settleFade() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        runUntil([&] { return std::chrono::steady_clock::now() >= deadline; });
    }

    JSONValue control(const std::string& line) {
        JSONValue answer = JSONValue::parse(desktop->handleControlLine(line));
        pump();
        return answer;
    }
    double mainHeight() { return desktop->screens().front().frame.height; }
    // A point of a pill view in global top-left coordinates, as the owner's
    // pointer reaches it.
    Point onScreen(const View& view, Point local) {
        Point bottomLeft = overlay->pillPanel()->screenPoint(view, local);
        return {bottomLeft.x, mainHeight() - bottomLeft.y};
    }
    Point centreOf(const View& view) {
        return onScreen(view, {view.frame().width / 2, view.frame().height / 2});
    }
    void mouse(const std::string& action, Point at) {
        control(R"({"op":"mouse","action":")" + action + R"(","x":)" + std::to_string(at.x) +
                R"(,"y":)" + std::to_string(at.y) + "}");
    }
    void press(const std::string& title) {
        for (const auto& button : overlay->pillView()->buttons()) {
            if (button->title == title) {
                Point at = centreOf(*button);
                mouse("down", at);
                mouse("up", at);
                return;
            }
        }
        ADD_FAILURE() << "no button " << title;
    }
    void setReduceMotion(bool on) {
        control(std::string(R"({"op":"reduceMotion","on":)") + (on ? "true" : "false") + "}");
    }
    void occlude(std::uint32_t window, bool occluded) {
        control(R"({"op":"occlude","windowId":)" + std::to_string(window) + R"(,"occluded":)" +
                (occluded ? "true" : "false") + "}");
    }
};

}  // namespace mirl::overlay
