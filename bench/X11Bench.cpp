// Figures for the X11 desktop, against the same private X session as the
// x11 tests (Xvfb, jwm, the accessibility bus, the GTK test app):
//   x11_observation_vs_encode  one screenshot observation of the GTK window
//                              (shareable content, window capture, PNG) divided
//                              by the PNG encoding of the same pixels alone,
//                              measured in the same run (goal: at most 1.5);
//                              the window has been captured once before, as
//                              every observation after a lease's first has
//   x11_shareable_content_ms   the shareable-content part of it alone
//   x11_window_capture_ms      the capture part of it alone
//   x11_first_capture_ms       the first capture of the window, which redirects
//                              it and waits once for the app to repaint
//   x11_tree_read_ms           an observation's read of the GTK window's whole
//                              accessibility tree (the accessibility service's
//                              read: role, subrole, title, description, value,
//                              position, size and children of every element),
//                              with the tree read in bulk first (goal: at most
//                              100 ms)
//   x11_tree_read_live_ms      the same read with every attribute read on its
//                              own, as a baseline in the same run
//   x11_tree_bulk_vs_live      the first divided by the second
//   x11_tree_nodes             how many elements that tree has
//   x11_type_73_chars_ms       typing 73 characters, a third of them not on the
//                              keyboard, until the app has all of them
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "AccessibilityService.hpp"
#include "Figures.hpp"
#include "MainRunLoop.hpp"
#include "PNGEncoder.hpp"
#include "X11/X11Desktop.hpp"
#include "X11Session.hpp"

namespace {

using namespace mirl::platform;
using mirl::platform::x11::X11Desktop;
using mirl::x11test::X11Session;

struct Fixture {
    Fixture() {
        if (!session.skipReason.empty() || !session.failure.empty()) {
            return;
        }
        ::setenv("DISPLAY", session.display.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", session.busAddress.c_str(), 1);
        desktop.emplace(loop);
        for (const auto& window : desktop->topLevels()) {
            if (window.pid == session.appPid) {
                gtk = window;
            }
        }
        desktop->activate(session.appPid);
        if (!gtk) {
            return;
        }
        // The first capture of a window redirects it and waits once for the
        // app to repaint; every later observation is what the loops time,
        // once the freshly started session has settled.
        auto start = std::chrono::steady_clock::now();
        capture();
        firstCaptureMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        for (int i = 0; i < 10; ++i) {
            benchmark::DoNotOptimize(PNGEncoder::encode(*capture()));
        }
    }

    void pump() {
        loop.context().restart();
        while (loop.context().poll() > 0) {
        }
    }

    ImageRef capture(bool withContent = true) {
        std::optional<ShareableContentResult> content;
        if (withContent) {
            desktop->getShareableContent({}, [&](ShareableContentResult r) { content = r; });
            while (!content) {
                loop.context().run_one();
            }
        }
        ContentFilter filter;
        filter.displayID = withContent ? content->content->displays.front().displayID
                                       : desktop->monitors().front().id;
        filter.includedWindows = {static_cast<std::uint32_t>(gtk->client)};
        StreamConfiguration configuration;
        configuration.sourceRect = gtk->bounds;
        configuration.width = static_cast<int>(gtk->bounds.width);
        configuration.height = static_cast<int>(gtk->bounds.height);
        configuration.showsCursor = false;
        std::optional<ScreenshotResult> shot;
        desktop->captureImage(filter, configuration, [&](ScreenshotResult r) { shot = r; });
        while (!shot) {
            loop.context().run_one();
        }
        return shot->image;
    }

    X11Session session;
    mirl::MainRunLoop loop;
    std::optional<X11Desktop> desktop;
    std::optional<mirl::platform::x11::TopLevel> gtk;
    int nodes = 0;
    double firstCaptureMs = 0;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

bool ready(benchmark::State& state) {
    if (fixture().gtk) {
        return true;
    }
    state.SkipWithError("no X session");
    return false;
}

void observation(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    for (auto _ : state) {
        ImageRef image = fixture().capture();
        benchmark::DoNotOptimize(PNGEncoder::encode(*image));
    }
}

void contentOnly(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    for (auto _ : state) {
        std::optional<ShareableContentResult> content;
        fixture().desktop->getShareableContent({}, [&](ShareableContentResult r) { content = r; });
        while (!content) {
            fixture().loop.context().run_one();
        }
    }
}

void captureOnly(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(fixture().capture(false));
    }
}

void encodeOnly(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    ImageRef image = fixture().capture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(PNGEncoder::encode(*image));
    }
}

// The desktop's accessibility with every call passed on except the bulk read,
// which stays the seam's default (nothing read ahead).
class LiveOnly final : public Accessibility {
  public:
    explicit LiveOnly(Accessibility& inner) : inner_(inner) {}
    AXElement applicationElement(pid_t pid) override { return inner_.applicationElement(pid); }
    AXError setMessagingTimeout(const AXElement& element, double seconds) override {
        return inner_.setMessagingTimeout(element, seconds);
    }
    AXResult copyAttributeValue(const AXElement& element, std::string_view attribute) override {
        return inner_.copyAttributeValue(element, attribute);
    }
    AXError setAttributeValue(const AXElement& element, std::string_view attribute,
                              const AXValue& value) override {
        return inner_.setAttributeValue(element, attribute, value);
    }
    AXError performAction(const AXElement& element, std::string_view action) override {
        return inner_.performAction(element, action);
    }
    std::optional<pid_t> processIdentifier(const AXElement& element) override {
        return inner_.processIdentifier(element);
    }
    bool isProcessTrusted(bool prompt) override { return inner_.isProcessTrusted(prompt); }

  private:
    Accessibility& inner_;
};

void readTree(benchmark::State& state, Accessibility& accessibility) {
    X11Desktop& desktop = *fixture().desktop;
    mirl::Frame frame;
    frame.id = "BENCH";
    frame.pid = fixture().session.appPid;
    frame.bounds = fixture().gtk->bounds;
    frame.width = static_cast<std::int64_t>(frame.bounds.width);
    frame.height = static_cast<std::int64_t>(frame.bounds.height);
    for (auto _ : state) {
        mirl::AccessibilityService service(accessibility, desktop);
        try {
            mirl::ElementMap map = service.read(frame);
            fixture().nodes = static_cast<int>(map.elements.size());
            benchmark::DoNotOptimize(map);
        } catch (const mirl::HelperFailure& failure) {
            state.SkipWithError(failure.message.c_str());
            return;
        }
    }
}

void treeRead(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    readTree(state, *fixture().desktop);
}

void treeReadLive(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    LiveOnly live(*fixture().desktop);
    readTree(state, live);
}

void typing(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    X11Desktop& desktop = *fixture().desktop;
    const std::u16string text =
        u"The quick brown fox jumps over the lazy dog 01234 \u00e9\u00e8\u00ea\u20ac\u2603\u0416"
        u"\u00df\u00f8\u00e5\u00e6\u03a9\u03bb\u03c0\u2192\u2190\u00b5\u00a7\u00bf\u00a1\u00bd"
        u"\u2022\u2122x";
    std::size_t expected = text.size();
    for (auto _ : state) {
        state.PauseTiming();
        // Empty the entry through accessibility, then click into it.
        std::optional<AXElement> entry;
        std::function<void(const AXElement&)> find = [&](const AXElement& element) {
            auto role = desktop.copyAttributeValue(element, ax::role);
            if (role.string() && *role.string() == "AXTextField" && !entry) {
                entry = element;
            }
            auto children = desktop.copyAttributeValue(element, ax::children);
            if (children.elements()) {
                for (const auto& child : *children.elements()) {
                    find(child);
                }
            }
        };
        auto windows = desktop.copyAttributeValue(
            desktop.applicationElement(fixture().session.appPid), ax::windows);
        if (windows.elements()) {
            find(windows.elements()->front());
        }
        if (!entry) {
            state.SkipWithError("no text field");
            return;
        }
        desktop.setAttributeValue(*entry, ax::value, AXValue(std::string()));
        desktop.setAttributeValue(*entry, ax::focused, AXValue(true));
        state.ResumeTiming();
        for (std::size_t at = 0; at < text.size(); at += maxUnicodeUnitsPerEvent) {
            auto down = desktop.createKeyboardEvent(nullptr, 0, true);
            down->setUnicodeString(text.substr(at, maxUnicodeUnitsPerEvent));
            desktop.post(EventTapLocation::hid, *down);
        }
        // Done when the app holds every character (read back through accessibility).
        for (int i = 0; i < 5000; ++i) {
            auto value = desktop.copyAttributeValue(*entry, ax::value);
            std::string got = value.string() ? *value.string() : "";
            std::size_t codePoints = std::count_if(got.begin(), got.end(), [](char c) {
                return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            });
            if (codePoints >= expected) {
                break;
            }
            fixture().pump();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("x11/observation", observation)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
    benchmark::RegisterBenchmark("x11/content", contentOnly)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
    benchmark::RegisterBenchmark("x11/capture", captureOnly)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
    benchmark::RegisterBenchmark("x11/encode", encodeOnly)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
    benchmark::RegisterBenchmark("x11/tree", treeRead)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
    benchmark::RegisterBenchmark("x11/tree_live", treeReadLive)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
    benchmark::RegisterBenchmark("x11/type", typing)->Unit(benchmark::kMillisecond)->Iterations(3);
    return mirl::bench::runAndReport(argc, argv, [](const std::map<std::string, double>& ns) {
        // Each figure only when its benchmarks ran (a filter may leave some
        // out; a missing one must not end the program before the X session
        // is shut down).
        auto ran = [&](const char* name) { return ns.count(name) > 0; };
        if (ran("x11/observation") && ran("x11/encode")) {
            mirl::bench::print("x11_observation_vs_encode",
                               ns.at("x11/observation") / ns.at("x11/encode"));
        }
        if (ran("x11/content")) {
            mirl::bench::print("x11_shareable_content_ms", ns.at("x11/content") / 1e6);
        }
        if (ran("x11/capture")) {
            mirl::bench::print("x11_window_capture_ms", ns.at("x11/capture") / 1e6);
        }
        if (fixture().gtk) {
            mirl::bench::print("x11_first_capture_ms", fixture().firstCaptureMs);
        }
        if (ran("x11/tree")) {
            mirl::bench::print("x11_tree_read_ms", ns.at("x11/tree") / 1e6);
            mirl::bench::print("x11_tree_nodes", fixture().nodes);
        }
        if (ran("x11/tree_live")) {
            mirl::bench::print("x11_tree_read_live_ms", ns.at("x11/tree_live") / 1e6);
        }
        if (ran("x11/tree") && ran("x11/tree_live")) {
            mirl::bench::print("x11_tree_bulk_vs_live", ns.at("x11/tree") / ns.at("x11/tree_live"));
        }
        if (ran("x11/type")) {
            mirl::bench::print("x11_type_73_chars_ms", ns.at("x11/type") / 1e6);
        }
    });
}
