// Figures for the native driver on the virtual desktop's demo scene:
//   observation_vs_encode  one screenshot observation of the 1280-pixel demo
//                          window through the driver, divided by PNG-encoding
//                          the same image alone, in the same run (goal: at most 1.3)
//   ax_read_511_ms         reading a 511-element accessibility tree, in ms
//                          (goal: at most 20, 1% of the read budget)
//   click_roundtrip_us     a click by coordinates through HelperService.handle
//                          with a fresh frame, from request to result, in µs
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "AccessibilityService.hpp"
#include "ControlIndicator.hpp"
#include "Figures.hpp"
#include "HelperService.hpp"
#include "MainRunLoop.hpp"
#include "NativeComputerDriver.hpp"
#include "PNGEncoder.hpp"
#include "RunToEnd.hpp"
#include "Virtual/Scene.hpp"
#include "Virtual/VirtualDesktop.hpp"

namespace {

using mirl::platform::virtualdesktop::Scene;
using mirl::platform::virtualdesktop::VirtualDesktop;

// Drives one coroutine to completion on the loop and returns its value, so each benchmark step is
// synchronous.
template <typename T>
T run(mirl::MainRunLoop& loop, asio::awaitable<T> task) {
    return mirl::testing::runToEnd(loop, std::move(task));
}

// The identity every observation and request below uses, naming the demo scene's notes app.
mirl::Session notesSession() {
    mirl::Session session;
    session.sessionId = "s1";
    session.bundleId = "com.example.notes";
    return session;
}

// Times one full observation of the notes window through the driver per iteration.
void observationThroughDriver(benchmark::State& state) {
    mirl::MainRunLoop loop;
    VirtualDesktop desktop(Scene::demo(), loop);
    mirl::NativeComputerDriver driver(desktop);
    for (auto _ : state) {
        mirl::Observation observation = run(loop, driver.observe(notesSession(), {}, true, false));
        benchmark::DoNotOptimize(observation);
    }
}

// Selects and captures the notes window once at 1280x800 outside the loop, then times only PNG
// encoding, the denominator of observation_vs_encode.
void encodeAlone(benchmark::State& state) {
    mirl::MainRunLoop loop;
    VirtualDesktop desktop(Scene::demo(), loop);
    mirl::ScreenCaptureService capture(desktop.consoleSession(), desktop.workspace(),
                                       desktop.windowList(), desktop.screenCapture());
    auto window = run(loop, capture.select("com.example.notes", std::nullopt));
    mirl::platform::ImageRef image = run(loop, capture.capture(window, 1280, 800, {}));
    for (auto _ : state) {
        auto png = mirl::platform::PNGEncoder::encode(*image);
        benchmark::DoNotOptimize(png);
    }
}

// Builds a scene with one window holding 510 static texts; the benchmark expects 511 elements from
// reading it. The (i ? "," : "") puts a comma before every element but the first, keeping the JSON
// array valid.
std::string manyElementsScene() {
    std::string elements;
    for (int i = 0; i < 510; ++i) {
        elements += (i ? "," : "") + std::string(R"({"role": "AXStaticText", "title": "Item )") +
                    std::to_string(i) + R"(", "value": "v", "frame": [4, 4, 40, 12]})";
    }
    return R"({"displays": [{"id": 1, "frame": [0, 0, 1440, 900]}],
      "apps": [{"bundleId": "com.example.notes", "name": "Notes", "path": "/Applications/Notes.app",
                "running": true, "frontmost": true, "pid": 1001}],
      "windows": [{"number": 101, "owner": "com.example.notes", "frame": [100, 100, 400, 300],
                   "elements": [)" +
           elements + "]}]}";
}

void accessibilityRead511(benchmark::State& state) {
    mirl::MainRunLoop loop;
    VirtualDesktop desktop(Scene::parse(manyElementsScene()), loop);
    // These fields match the window in manyElementsScene: pid 1001, window 101 and frame 100, 100,
    // 400, 300.
    mirl::Frame frame;
    frame.id = "F";
    frame.bundleId = "com.example.notes";
    frame.pid = 1001;
    frame.windowId = 101;
    frame.bounds = {100, 100, 400, 300};
    frame.width = 800;
    frame.height = 600;
    for (auto _ : state) {
        // Built inside the loop, so the service's construction is timed along with each read.
        mirl::AccessibilityService service(desktop.accessibility(), desktop.clock());
        mirl::ElementMap map = service.read(frame);
        // Stops at the first wrong count, so a short tree is reported as an error instead of a
        // fast time.
        if (map.elements.size() != 511) {
            state.SkipWithError("the tree did not have 511 elements");
            return;
        }
    }
}

// Always on screen; the benchmark has no owner to look at it.
class BenchIndicator : public mirl::ControlIndicator {
  public:
    bool isVisible() override { return true; }
    void show(const mirl::Session&) override {}
    void update(mirl::ControlState, const std::optional<mirl::Frame>&) override {}
    void hide() override {}
    std::vector<std::uint32_t> excludedWindowIDs() override { return {}; }
    void presentActivity(const std::optional<std::string>&) override {}
    void presentBotColor(const std::string&) override {}
    // Both approval callbacks are dropped without being called.
    void presentApproval(const std::string&, std::function<void()>,
                         std::function<void()>) override {}
    void finish() override {}
};

mirl::Response handle(mirl::MainRunLoop& loop, mirl::HelperService& service,
                      mirl::Request request) {
    return run(loop, service.handle(std::move(request)));
}

void clickRoundTrip(benchmark::State& state) {
    mirl::MainRunLoop loop;
    VirtualDesktop desktop(Scene::demo(), loop);
    // Shared because HelperService::create takes the driver as a shared pointer.
    auto driver = std::make_shared<mirl::NativeComputerDriver>(desktop);
    mirl::platform::Clock& clock = desktop.clock();
    // The lease reads wall and uptime time from the desktop's clock, the same clock the expiresAt
    // values below are computed from.
    auto service =
        mirl::HelperService::create(driver, std::make_shared<BenchIndicator>(),
                                    mirl::ControlLease([&clock] { return clock.wallMs(); },
                                                       [&clock] { return clock.uptimeSeconds(); }));
    // `identity` goes with every request; `begin` adds the bot and grant fields and an expiry 30
    // 000 ms past the desktop clock.
    mirl::JSONValue::Object identity{{"sessionId", "s1"}, {"bundleId", "com.example.notes"}};
    mirl::JSONValue::Object begin = identity;
    begin.insert({{"botId", "b"},
                  {"botName", "Bench"},
                  {"runId", "r"},
                  {"grantRevision", "g"},
                  {"expiresAt", clock.wallMs() + 30'000}});
    // The owner's cursor rests in the title field, so keyboard focus is safe.
    // It happens before the session: from then on an owner's click takes over.
    desktop.handleControl(mirl::JSONValue::Object{
        {"op", "mouse"}, {"action", "click"}, {"x", 350}, {"y", 220}, {"button", "left"}});
    handle(loop, *service, {1, "begin", "session.begin", begin});
    // Counts clicks sent; it also names them and decides when to restart the session.
    int actions = 0;
    for (auto _ : state) {
        // A session holds at most 512 actions; a new one starts well before.
        if (actions > 0 && actions % 500 == 0) {
            // For example, on the iteration where actions is 500 the session ends and begins again
            // with a fresh expiry, so click a501 goes to the new session.
            handle(loop, *service, {1, "end", "session.end", identity});
            begin["expiresAt"] = clock.wallMs() + 30'000;
            handle(loop, *service, {1, "begin", "session.begin", begin});
        }
        mirl::JSONValue::Object heartbeat = identity;
        heartbeat.emplace("expiresAt", clock.wallMs() + 30'000);
        // Each heartbeat moves the expiry to 30 000 ms past the current clock.
        handle(loop, *service, {1, "h", "session.heartbeat", heartbeat});
        // read_ui supplies the current frameId, so every click names a fresh frame; this request
        // stays outside the timed span.
        mirl::Response shot = handle(loop, *service, {1, "s", "read_ui", identity});
        if (!shot.ok) {
            std::fprintf(stderr, "observation failed: %s\n", shot.error->message.c_str());
            state.SkipWithError("observation failed");
            return;
        }
        mirl::JSONValue::Object click = identity;
        // Identifiers a1, a2 and so on are unique within the run.
        click.insert({{"actionId", "a" + std::to_string(++actions)},
                      {"frameId", *shot.result->find("frameId")->string()},
                      {"x", 1200},
                      {"y", 760}});
        // Only the click request is timed; SetIterationTime below reports it because main
        // registers this benchmark with UseManualTime.
        auto start = std::chrono::steady_clock::now();
        mirl::Response done = handle(loop, *service, {1, "c", "click", click});
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (!done.ok) {
            std::fprintf(stderr, "click failed: %s\n", done.error->message.c_str());
            state.SkipWithError("click failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Units only change how results are displayed; the reporter in Figures.hpp records nanoseconds
    // whatever the unit.
    benchmark::RegisterBenchmark("observation", observationThroughDriver)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("encode", encodeAlone)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ax_read_511", accessibilityRead511)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("click_roundtrip", clickRoundTrip)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    // The reporter keeps no entry for a benchmark that errored, so ns.at throws instead of
    // printing a figure from it.
    return mirl::bench::runAndReport(argc, argv, [](const std::map<std::string, double>& ns) {
        mirl::bench::print("observation_vs_encode", ns.at("observation") / ns.at("encode"));
        // Dividing nanoseconds by 1e6 gives milliseconds; dividing by 1e3 below gives
        // microseconds.
        mirl::bench::print("ax_read_511_ms", ns.at("ax_read_511") / 1e6);
        mirl::bench::print("click_roundtrip_us", ns.at("click_roundtrip") / 1e3);
    });
}
