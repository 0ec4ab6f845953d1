#include "NativeComputerDriver.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "ActionValidator.hpp"
#include "Completion.hpp"
#include "Failures.hpp"
#include "InputPlanning.hpp"
#include "ObservationGeometry.hpp"
#include "OwnerInputPolicy.hpp"
#include "TextLimits.hpp"

// GCC 12 at -O2 takes the coroutine frame's release through Asio's sized
// operator delete for a mismatch with its operator new (a false positive of
// its inliner on coroutine frames); both come from the same frame class.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace mirl {

namespace {

// A random (version 4) UUID in upper-case hexadecimal with hyphens.
std::string randomUUID() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no randomness for a frame identifier");
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    char hex[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        text += hex;
    }
    return text;
}

JSONValue boundsObject(const Rect& rect) {
    return JSONValue::Object{
        {"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}};
}

std::optional<double> finiteNumber(const JSONValue::Object& params, std::string_view key) {
    auto found = params.find(std::string(key));
    return found == params.end() ? std::nullopt : found->second.number();
}

const std::string* stringParam(const JSONValue::Object& params, std::string_view key) {
    auto found = params.find(std::string(key));
    return found == params.end() ? nullptr : found->second.string();
}

asio::awaitable<void> pause(int milliseconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(milliseconds));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

NativeComputerDriver::NativeComputerDriver(platform::Desktop& desktop)
    : desktop_(desktop),
      input_(std::make_unique<InputService>(desktop.events(), desktop.hotKeys(),
                                            desktop.accessibility(), desktop.clock())),
      permission_(desktop.accessibility(), desktop.screenCapture(), desktop.events()),
      capture_(desktop.consoleSession(), desktop.workspace(), desktop.windowList(),
               desktop.screenCapture()),
      accessibility_(
          std::make_shared<AccessibilityService>(desktop.accessibility(), desktop.clock())),
      excludedWindowIDs_([] { return std::vector<std::uint32_t>{}; }) {}

NativeComputerDriver::~NativeComputerDriver() {
    alive_.reset();
    worker_.join();
}

Permissions NativeComputerDriver::permissions() {
    input_->ensureMonitoring();
    Permissions result;
    result.accessibility = desktop_.accessibility().isProcessTrusted(false);
    result.screenRecording = desktop_.screenCapture().preflightScreenCaptureAccess();
    result.inputMonitoring = input_->monitoring();
    return result;
}

bool NativeComputerDriver::screenLocked() {
    return capture_.isLocked();
}

std::optional<double> NativeComputerDriver::idleMs() {
    return std::max(0.0, desktop_.clock().uptimeMs() - input_->lastPhysicalInputMs());
}

void NativeComputerDriver::requestPermission(const std::string& kind) {
    permission_.request(kind);
}

asio::awaitable<NativeComputerDriver::TreeRead> NativeComputerDriver::readAccessibility(
    Frame frame) {
    platform::Accessibility& accessibility = desktop_.accessibility();
    const platform::Clock& clock = desktop_.clock();
    // The walk blocks on other apps, so it runs on the worker; the fresh
    // service is invisible to everyone else until this coroutine, back on
    // the main thread, hands it over.
    //
    // The task captures only pointers: GCC 12 destroys the by-value captures
    // of a function object in a co_await expression twice. The frame lives in
    // this coroutine until the task is done.
    const Frame* target = &frame;
    co_return co_await asio::co_spawn(
        worker_,
        [&accessibility, &clock, target]() -> asio::awaitable<TreeRead> {
            auto service = std::make_shared<AccessibilityService>(accessibility, clock);
            ElementMap map = service->read(*target);
            co_return TreeRead{std::move(service), std::move(map)};
        },
        asio::use_awaitable);
}

asio::awaitable<Observation> NativeComputerDriver::observe(Session session,
                                                           JSONValue::Object params, bool image,
                                                           bool viewer) {
    if (capture_.isLocked()) {
        throw failure::ownerUnlock;
    }
    std::optional<std::uint32_t> windowId = ObservationGeometry::windowNumber(params);
    platform::ShareableWindow window = co_await capture_.select(session.bundleId, windowId);
    std::int64_t limit = ObservationGeometry::widthLimit(params);
    ObservationGeometry::ImageSize size = ObservationGeometry::imageSize(window.frame, limit);

    Frame frame;
    frame.id = randomUUID();
    frame.capturedAt = desktop_.clock().wallMs();
    frame.bundleId = session.bundleId;
    frame.pid = window.owningApplication ? window.owningApplication->processID : 0;
    frame.windowId = window.windowID;
    frame.bounds = window.frame;
    frame.width = size.width;
    frame.height = size.height;

    TreeRead first = co_await readAccessibility(frame);
    JSONValue::Object result{{"frameId", frame.id},
                             {"capturedAt", frame.capturedAt},
                             {"bundleId", frame.bundleId},
                             {"pid", static_cast<std::int64_t>(frame.pid)},
                             {"windowId", static_cast<std::int64_t>(frame.windowId)},
                             {"bounds", boundsObject(frame.bounds)},
                             {"imageWidth", frame.width},
                             {"imageHeight", frame.height}};
    if (!image) {
        if (!viewer) {
            accessibility_ = std::move(first.service);
        }
        result.emplace("elements", JSONValue::Array(std::move(first.map.elements)));
        co_return Observation{std::move(frame), JSONValue(std::move(result))};
    }

    std::vector<std::uint32_t> excluded = excludedWindowIDs_();
    platform::ImageRef picture =
        co_await capture_.capture(window, size.width, size.height, std::move(excluded));
    // A second read after the picture: a secure field that moved while the
    // picture was taken is blacked out where it was and where it is.
    TreeRead second = co_await readAccessibility(frame);
    std::vector<Rect> secure = first.map.secureBounds;
    secure.insert(secure.end(), second.map.secureBounds.begin(), second.map.secureBounds.end());
    std::string png = capture_.encode(*picture, window, size.width, size.height, secure);
    if (!viewer) {
        accessibility_ = std::move(second.service);
    }
    result.emplace("elements", JSONValue::Array(std::move(second.map.elements)));
    result.emplace("imageBase64", std::move(png));
    result.emplace("mimeType", "image/png");
    co_return Observation{std::move(frame), JSONValue(std::move(result))};
}

asio::awaitable<JSONValue> NativeComputerDriver::windows(std::string bundleId) {
    ActionValidator::validateBundle(bundleId);
    std::vector<platform::ShareableWindow> found = co_await capture_.windows(bundleId);
    JSONValue::Array list;
    for (const platform::ShareableWindow& window : found) {
        std::int64_t pid = window.owningApplication ? window.owningApplication->processID : 0;
        list.emplace_back(JSONValue::Object{
            {"windowId", static_cast<std::int64_t>(window.windowID)},
            {"pid", pid},
            {"bundleId", bundleId},
            {"title", TextLimits::prefix(window.title.value_or(""), maxWindowTitleCharacters)},
            {"bounds", boundsObject(window.frame)}});
    }
    co_return JSONValue::Object{{"windows", std::move(list)}};
}

void NativeComputerDriver::validate(const Frame& frame, bool requireFrontmost) {
    capture_.validate(frame, requireFrontmost);
}

bool NativeComputerDriver::insideSecureRegion(Point point) const {
    const std::vector<Rect>& regions = accessibility_->secureRegions();
    return std::any_of(regions.begin(), regions.end(), [&](const Rect& region) {
        return ObservationGeometry::insideGrown(point, region,
                                                ObservationGeometry::secureMarginPoints);
    });
}

void NativeComputerDriver::clickAction(const Frame& frame, const JSONValue::Object& params) {
    const std::string* buttonParam = stringParam(params, "button");
    const std::string button = buttonParam ? *buttonParam : "left";
    if (const std::string* ref = stringParam(params, "ref")) {
        if (button == "left" && accessibility_->click(*ref, frame)) {
            return;
        }
        // A right click, or an element without a press action: the pointer
        // clicks its centre, if it is still inside the window.
        platform::AXElement element = accessibility_->resolve(*ref, frame);
        std::optional<Rect> rect = accessibility_->bounds(element);
        if (!rect || !ObservationGeometry::containsRect(frame.bounds, *rect)) {
            throw failure::elementOutsideApproved;
        }
        input_->click(ObservationGeometry::centre(*rect), button);
        return;
    }
    double x = requireNumber(params, "x");
    double y = requireNumber(params, "y");
    Point point = frame.point(x, y);
    if (insideSecureRegion(point)) {
        throw failure::ownerSecureField;
    }
    input_->click(point, button);
}

asio::awaitable<void> NativeComputerDriver::typeText(const Frame& frame,
                                                     const JSONValue::Object& params,
                                                     const std::function<bool()>& stepCheck) {
    std::string text = requireString(params, "text", maxTypedBytes);
    ActionValidator::validateText(text);
    if (const std::string* ref = stringParam(params, "ref")) {
        accessibility_->focus(*ref, frame);
    }
    // Checked again for the field that will receive the text.
    accessibility_->assertSafeFocus(frame.pid);
    platform::Events& events = input_->events();
    for (const std::u16string& chunk : InputPlanning::textChunks(text, typingChunkUnits)) {
        if (!stepCheck()) {
            throw failure::humanDuringTyping;
        }
        // Both events exist before either is posted, so a failure never
        // leaves a key down.
        std::optional<platform::Event> down =
            events.createKeyboardEvent(input_->eventSource(), 0, true);
        std::optional<platform::Event> up =
            events.createKeyboardEvent(input_->eventSource(), 0, false);
        if (!down || !up) {
            throw failure::inputKeyboardEvent;
        }
        down->setUnicodeString(chunk);
        down->flags = 0;
        up->setUnicodeString(chunk);
        up->flags = 0;
        input_->post(std::move(*down));
        input_->post(std::move(*up));
        co_await pause(typingPauseMs);
    }
}

asio::awaitable<JSONValue> NativeComputerDriver::openApp(const Session& session,
                                                         std::function<bool()> isCurrent) {
    platform::Workspace& workspace = desktop_.workspace();
    std::optional<std::string> path = workspace.urlForApplication(session.bundleId);
    if (!path) {
        throw failure::appMissing;
    }
    platform::OpenConfiguration configuration;
    configuration.activates = false;
    configuration.createsNewInstance = false;
    // Only pointers are captured (see ScreenCaptureService::capture).
    const std::string* pathRef = &*path;
    const platform::OpenConfiguration* configurationRef = &configuration;
    platform::OpenResult opened = co_await platform::awaitCompletion<platform::OpenResult>(
        [&workspace, pathRef, configurationRef](std::function<void(platform::OpenResult)> done) {
            workspace.openApplication(*pathRef, *configurationRef, std::move(done));
        });
    if (opened.error) {
        throw *opened.error;
    }
    if (!isCurrent()) {
        throw failure::focusChangedOpening;
    }
    // Neither an app nor an error: nothing is known to be open, so nothing
    // can be focused.
    if (!opened.application) {
        throw failure::appFocus;
    }
    const platform::RunningApplication& app = *opened.application;
    if (!app.bundleIdentifier || *app.bundleIdentifier != session.bundleId) {
        throw failure::focusChangedOpening;
    }
    if (!workspace.activate(app.processIdentifier)) {
        throw failure::appFocus;
    }
    co_return JSONValue::Object{{"pid", static_cast<std::int64_t>(app.processIdentifier)},
                                {"bundleId", session.bundleId}};
}

asio::awaitable<JSONValue> NativeComputerDriver::perform(std::string method, Session session,
                                                         std::optional<Frame> frame,
                                                         JSONValue::Object params,
                                                         std::function<bool()> isCurrent) {
    if (capture_.isLocked()) {
        throw failure::ownerUnlock;
    }
    if (!isCurrent()) {
        throw failure::humanHasControl;
    }
    if (method == "open_app") {
        co_return co_await openApp(session, isCurrent);
    }
    if (!frame) {
        throw failure::observeFirst;
    }
    capture_.validate(*frame, true);
    accessibility_->assertSafeFocus(frame->pid);
    std::weak_ptr<int> alive = alive_;
    std::function<bool()> stepCheck = [this, alive, isCurrent, checked = *frame]() {
        if (alive.expired() || !isCurrent()) {
            return false;
        }
        try {
            capture_.validate(checked, true);
            accessibility_->assertSafeFocus(checked.pid);
        } catch (...) {
            return false;
        }
        return true;
    };

    if (method == "click") {
        clickAction(*frame, params);
    } else if (method == "type") {
        co_await typeText(*frame, params, stepCheck);
    } else if (method == "key") {
        input_->key(requireString(params, "key", maxKeyBytes));
    } else if (method == "scroll") {
        double x = finiteNumber(params, "x").value_or(static_cast<double>(frame->width) / 2);
        double y = finiteNumber(params, "y").value_or(static_cast<double>(frame->height) / 2);
        Point point = frame->point(x, y);
        double deltaX = finiteNumber(params, "deltaX").value_or(0);
        double deltaY = requireNumber(params, "deltaY");
        input_->scroll(deltaX, deltaY, point);
    } else if (method == "drag") {
        Point from = frame->point(requireNumber(params, "fromX"), requireNumber(params, "fromY"));
        Point to = frame->point(requireNumber(params, "toX"), requireNumber(params, "toY"));
        if (insideSecureRegion(from) || insideSecureRegion(to)) {
            throw failure::ownerSecureField;
        }
        co_await input_->drag(from, to, stepCheck);
    } else {
        throw failure::unknownInput;
    }

    if (!isCurrent()) {
        throw failure::inputInterrupted;
    }
    co_return JSONValue::Object{{"performed", true}};
}

void NativeComputerDriver::releaseInput() {
    input_->releaseInput();
}

void NativeComputerDriver::ownerHandedBack() {
    input_->suppressMotionUntilMs =
        desktop_.clock().uptimeMs() + OwnerInputPolicy::handBackMotionGraceMs;
}

void NativeComputerDriver::invalidateReferences() {
    accessibility_->invalidate();
}

std::string NativeComputerDriver::appName(const std::string& bundleId) {
    std::optional<std::string> path = desktop_.workspace().urlForApplication(bundleId);
    if (!path) {
        return bundleId;
    }
    std::string name = desktop_.workspace().displayName(*path);
    const std::string suffix = ".app";
    for (std::size_t at = name.find(suffix); at != std::string::npos; at = name.find(suffix, at)) {
        name.erase(at, suffix.size());
    }
    return name;
}

}  // namespace mirl
