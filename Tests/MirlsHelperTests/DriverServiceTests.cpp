/*
 * Drives a HelperService end to end over a virtual desktop whose accessibility layer is wrapped in
 * a gate that can stall one tree read. DriverServiceTest::start builds the chain in order: the
 * desktop, then the gated desktop, then a NativeComputerDriver on it, then the service with a
 * ControlLease read from the desktop clock. It also points the driver's owner-input callbacks back
 * at the service. send queues a request coroutine on the loop and returns a slot that fills when
 * the service answers. call pumps the loop until that slot fills, and ok also expects success. The
 * tests cover a whole bot session on the demo window, status and stop being answered while a read
 * is held, and the owner taking over during a drag.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "DesktopFixture.hpp"
#include "Failures.hpp"
#include "FakeIndicator.hpp"
#include "HelperService.hpp"
#include "NativeComputerDriver.hpp"
#include "PNGDecoding.hpp"

namespace mirl::testing {
namespace {

// Holds the accessibility walk of one thread at its first "AXChildren"
// read until the test lets it go, as a slow app would.
class GatedAccessibility : public ForwardingAccessibility {
  public:
    using ForwardingAccessibility::ForwardingAccessibility;

    // Only the first children read after close() is held. Setting held_ lets every later read pass
    // while the gate is still closed, so other threads, or the rest of the same walk, are not
    // stuck. The notify wakes waitHeld, and the wait gives up mutex_ until open() clears closed_.
    // Either way, the read is then forwarded unchanged.
    platform::AXResult copyAttributeValue(const platform::AXElement& element,
                                          std::string_view attribute) override {
        if (attribute == platform::ax::children) {
            std::unique_lock lock(mutex_);
            if (closed_ && !held_) {
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !closed_; });
            }
        }
        return inner_.copyAttributeValue(element, attribute);
    }

    // Re-arms the gate: clearing held_ lets the next children read be caught. No notify is needed,
    // because nothing waits for the gate to close.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        held_ = false;
    }
    // Waits until a read is held at the gate.
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        // Gives up after 10 seconds and returns false, so a walk that never reaches the gate fails
        // the test instead of hanging it.
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
    }
    // Releases the held reader. held_ stays true, so further reads pass freely until close() is
    // called again.
    void open() {
        std::lock_guard lock(mutex_);
        closed_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    // Signals both changes under mutex_: a read becoming held, and the gate opening.
    std::condition_variable changed_;
    bool closed_ = false;
    bool held_ = false;
};

// The virtual desktop with the gated accessibility in place of its own.
using GatedDesktop = DesktopWithAccessibility<GatedAccessibility>;

// start must run before any request is sent. Its callbacks capture this, so the fixture has to
// outlive the service and the driver.
class DriverServiceTest : public DesktopTest {
  public:
    // The parts are released in the reverse order of their creation: the service was made from the
    // driver, and the driver from *gated. An empty scene loads the demo window.
    void start(const std::string& scene = "") {
        service.reset();
        driver.reset();
        gated.reset();
        if (scene.empty()) {
            loadDemo();
        } else {
            load(scene);
        }
        gated = std::make_unique<GatedDesktop>(*desktop);
        driver = std::make_shared<NativeComputerDriver>(*gated);
        platform::Clock& clock = desktop->clock();
        // The lease reads time through a reference to the desktop's clock, so the desktop must
        // outlive the service.
        service = HelperService::create(driver, indicator,
                                        ControlLease([&clock] { return clock.wallMs(); },
                                                     [&clock] { return clock.uptimeSeconds(); }));
        // The indicator is asked again on every query, so windows it adds later are still left
        // out.
        driver->setExcludedWindowIDs([this] { return indicator->excludedWindowIDs(); });
        // Physical owner input hands control to the human, and the owner's stop key ends the
        // session with the given reason and state.
        driver->input().onHuman = [this] { service->humanTakeover("physical_input"); };
        driver->input().onStop = [this] { service->stop("owner_stop", "stopped"); };
        service->setEvent([this](const JSONValue& event) { events.push_back(event); });
    }

    std::shared_ptr<std::optional<Response>> send(const std::string& method,
                                                  JSONValue::Object params = {}) {
        // The slot is shared with the coroutine, so it stays alive whichever side finishes first.
        // It stays empty until handle returns.
        auto slot = std::make_shared<std::optional<Response>>();
        // Request ids run r1, r2, … and are unique within one test.
        std::string id = "r";
        id += std::to_string(++requests_);
        Request request{1, std::move(id), method, std::move(params)};
        // The coroutine holds its own copy of the service pointer, so a running request keeps the
        // service alive even if start resets the member. Nothing runs until the loop is pumped.
        asio::co_spawn(
            loop.context(),
            [service = service, request, slot]() -> asio::awaitable<void> {
                slot->emplace(co_await service->handle(request));
            },
            asio::detached);
        return slot;
    }
    Response call(const std::string& method, JSONValue::Object params = {}) {
        auto slot = send(method, std::move(params));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // After running out of work, the io_context counts as stopped and must be restarted before
        // the next run. The 50 ms slices keep the 20-second deadline checked.
        while (!slot->has_value() && std::chrono::steady_clock::now() < deadline) {
            loop.context().restart();
            loop.context().run_one_for(std::chrono::milliseconds(50));
        }
        if (!slot->has_value()) {
            // Throwing turns a request that never completes into a test failure instead of a hang.
            throw std::runtime_error(method + " never finished");
        }
        return **slot;
    }
    JSONValue ok(const std::string& method, JSONValue::Object params = {}) {
        Response response = call(method, std::move(params));
        // The error code and message are printed on failure. The result, or an empty JSONValue, is
        // returned either way, so the test can go on.
        EXPECT_TRUE(response.ok) << method << ": "
                                 << (response.error
                                         ? response.error->code + " " + response.error->message
                                         : "");
        return response.result.value_or(JSONValue());
    }
    // emplace never overwrites, so a sessionId or bundleId passed in extra wins over the defaults.
    JSONValue::Object session(JSONValue::Object extra = {}) {
        extra.emplace("sessionId", "s1");
        extra.emplace("bundleId", kNotes);
        return extra;
    }
    // The grant expires 30 seconds after the desktop's current wall-clock time, which is long
    // enough for any test here.
    void begin() {
        ok("session.begin", session({{"botId", "b1"},
                                     {"botName", "Scout"},
                                     {"runId", "run1"},
                                     {"grantRevision", "g1"},
                                     {"expiresAt", desktop->clock().wallMs() + 30'000}}));
    }
    // Observes and returns the frame identifier and the reference of the
    // element with `label`.
    std::pair<std::string, std::string> observeFor(const std::string& label) {
        // When several elements share the label, the last one wins. When none matches, the
        // reference comes back empty.
        JSONValue result = ok("screenshot", session());
        std::string ref;
        for (const JSONValue& element : *result.find("elements")->array()) {
            if (*element.find("label") == JSONValue(label)) {
                ref = *element.find("ref")->string();
            }
        }
        return {*result.find("frameId")->string(), ref};
    }
    // Action ids run a1, a2, … and each action names the frame it was aimed at.
    JSONValue act(const std::string& method, const std::string& frameId, JSONValue::Object params) {
        std::string id = "a";
        id += std::to_string(++actions_);
        params.emplace("actionId", std::move(id));
        params.emplace("frameId", frameId);
        return ok(method, session(std::move(params)));
    }

    std::unique_ptr<GatedDesktop> gated;
    std::shared_ptr<NativeComputerDriver> driver;
    std::shared_ptr<FakeIndicator> indicator = std::make_shared<FakeIndicator>();
    std::shared_ptr<HelperService> service;
    std::vector<JSONValue> events;

  private:
    int requests_ = 0;
    int actions_ = 0;
};

TEST_F(DriverServiceTest, ABotWorksTheDemoWindowAsTheOwnerWouldSeeIt) {
    start();
    // The owner's cursor rests in the title field; from the session on, a
    // click of the owner's would take control back.
    control({{"op", "mouse"}, {"action", "click"}, {"x", 350}, {"y", 220}, {"button", "left"}});
    begin();

    // Save's label carries its press count, so "Save (0)" is found before the first click and
    // "Save (1)" is expected after it.
    auto [frame, save] = observeFor("Save (0)");
    ASSERT_NE(save, "");
    EXPECT_EQ(act("click", frame, {{"ref", save}}),
              JSONValue(JSONValue::Object{{"performed", true}}));
    EXPECT_EQ(elementState("save"), JSONValue("Save (1)"));

    auto [typingFrame, title] = observeFor("Title");
    act("type", typingFrame, {{"text", "Groceries for the week"}, {"ref", title}});
    EXPECT_EQ(elementState("title-field"), JSONValue("Groceries for the week"));

    auto [keyFrame, unused] = observeFor("Title");
    // Backspace removes the final "k" typed just before.
    act("key", keyFrame, {{"key", "backspace"}});
    EXPECT_EQ(elementState("title-field"), JSONValue("Groceries for the wee"));

    // The list sits at (392, 40, 224, 336) in the window: (1104, 80) in pixels.
    JSONValue before = elementState("list");
    auto [scrollFrame, list] = observeFor("Items");
    // A scroll with a negative deltaY only has to change the list's state. Its exact position is
    // not asserted.
    act("scroll", scrollFrame, {{"x", 1000}, {"y", 300}, {"deltaY", -64}});
    EXPECT_NE(elementState("list"), before);

    // The slider spans (24, 268, 340, 24): drag its thumb past the far end.
    auto [dragFrame, volume] = observeFor("Volume");
    // The slider spans 48 to 728 pixels, that is 24 and 340 points doubled. fromX is 48 + 0.4 ×
    // 680 = 320, and fromY 560 is (268 + 12) × 2, the slider's vertical middle. toX 760 lies past
    // the slider's end, so the volume ends at its maximum of 100.
    act("drag", dragFrame, {{"fromX", 48 + 0.4 * 680}, {"fromY", 560}, {"toX", 760}, {"toY", 560}});
    EXPECT_EQ(elementState("volume"), JSONValue(100));

    JSONValue opened = ok("open_app", session({{"actionId", "open"}}));
    EXPECT_EQ(*opened.find("bundleId"), JSONValue(kNotes));
    EXPECT_EQ(*opened.find("pid"), JSONValue(1001));

    // Every event is the helper's own, and every key and button went back up.
    std::map<double, int> balance;
    // Each event must carry OwnerInputPolicy::eventTag, and every down type must be matched by as
    // many ups.
    const JSONValue::Array posted = postedEvents();
    ASSERT_FALSE(posted.empty());
    for (const JSONValue& event : posted) {
        EXPECT_EQ(*event.find("field42"),
                  JSONValue(static_cast<double>(OwnerInputPolicy::eventTag)));
        balance[*event.find("type")->number()]++;
    }
    namespace EventType = platform::EventType;
    EXPECT_EQ(balance[EventType::keyDown], balance[EventType::keyUp]);
    EXPECT_EQ(balance[EventType::leftMouseDown], balance[EventType::leftMouseUp]);
    // The click was done by an accessibility press and the type and key actions used the keyboard,
    // so the drag made the only left button press.
    EXPECT_EQ(balance[EventType::leftMouseDown], 1) << "only the drag used the pointer";
    JSONValue shot = ok("screenshot", session());
    // The screenshot must still decode after all the actions. keepPNG stores it to look at.
    std::string png = fromBase64(*shot.find("imageBase64")->string());
    keepPNG(png, "service-after-actions.png");
    ASSERT_TRUE(decodePNG(png));
}

TEST_F(DriverServiceTest, AnswersTheOwnerWhileATreeIsReadSlowly) {
    start();
    begin();
    // The gate is closed before the request is sent, so the read_ui walk stops at its first
    // children read.
    gated->wrapper.close();
    auto observation = send("read_ui", session());
    settle();
    ASSERT_TRUE(gated->wrapper.waitHeld());
    // The read sits on its worker; the main loop answers meanwhile.
    Response status = call("status");
    EXPECT_TRUE(status.ok);
    // While the read is held, status is answered and the observation is still pending.
    EXPECT_FALSE(observation->has_value());
    // stop ends the session while the read is still held.
    Response stop = call("stop");
    EXPECT_TRUE(stop.ok);
    gated->wrapper.open();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!observation->has_value() && std::chrono::steady_clock::now() < deadline) {
        loop.context().restart();
        loop.context().run_one_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(observation->has_value());
    // An empty generation shows that the unfinished read set no references.
    EXPECT_FALSE((*observation)->ok) << "the session ended while the tree was read";
    EXPECT_EQ(driver->accessibility().generation(), "");
}

TEST_F(DriverServiceTest, TheOwnerTakesOverMidDragAndEveryButtonGoesUp) {
    start();
    control({{"op", "mouse"}, {"action", "click"}, {"x", 350}, {"y", 220}, {"button", "left"}});
    // The owner's click happens before the session starts, so it does not count as a takeover.
    begin();  // installs the owner's monitor
    // The result is thrown away, so the counts below start from the drag.
    postedEvents();
    auto [frame, volume] = observeFor("Volume");
    auto drag = send("drag", session({{"actionId", "d1"},
                                      {"frameId", frame},
                                      {"fromX", 320},
                                      {"fromY", 560},
                                      {"toX", 700},
                                      {"toY", 560}}));
    // Let a few steps pass, then the owner moves the mouse.
    runFor(std::chrono::milliseconds(40));
    // The physical move reaches onHuman, which calls humanTakeover, so the drag fails and the
    // lease turns human.
    control({{"op", "mouse"}, {"action", "move"}, {"x", 10}, {"y", 10}, {"button", "left"}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!drag->has_value() && std::chrono::steady_clock::now() < deadline) {
        loop.context().restart();
        loop.context().run_one_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(drag->has_value());
    EXPECT_FALSE((*drag)->ok);
    EXPECT_EQ(service->lease().state(), ControlState::human);
    int downs = 0, ups = 0;
    for (const JSONValue& event : postedEvents()) {
        downs += *event.find("type") ==
                 JSONValue(static_cast<double>(platform::EventType::leftMouseDown));
        ups +=
            *event.find("type") == JSONValue(static_cast<double>(platform::EventType::leftMouseUp));
    }
    // Exactly one press and one release means the interrupted drag let go of the button it had
    // pressed.
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, 1);
}

}  // namespace
}  // namespace mirl::testing
