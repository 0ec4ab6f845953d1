#pragma once

// The helper's one object through which the control core touches the
// desktop. Observations become a frame record plus a description of one
// approved window (screenshot and element list); actions become synthetic
// input, refused whenever the Mac is locked, the owner has control, the
// observed window changed, or a secure field is involved.
//
// Threading: every operation runs on the main thread, and the asynchronous
// ones resume there. Only the accessibility walk leaves it: each observation
// reads the tree on a worker into a fresh AccessibilityService, which
// replaces the driver's on the main thread only when the read succeeded.
//
// Ownership: the driver owns its four services for its whole life.

#include <asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AccessibilityService.hpp"
#include "ComputerDriver.hpp"
#include "Desktop.hpp"
#include "InputService.hpp"
#include "PermissionController.hpp"
#include "ScreenCaptureService.hpp"

namespace mirl {

class NativeComputerDriver : public ComputerDriver {
  public:
    static constexpr int typingChunkUnits = 32;
    static constexpr int typingPauseMs = 1;
    static constexpr std::size_t maxTypedBytes = 65'536;
    static constexpr std::size_t maxKeyBytes = 512;
    static constexpr std::size_t maxWindowTitleCharacters = 256;

    // The desktop must outlive the driver.
    explicit NativeComputerDriver(platform::Desktop& desktop);
    ~NativeComputerDriver() override;

    Permissions permissions() override;
    bool screenLocked() override;
    std::optional<double> idleMs() override;
    void requestPermission(const std::string& kind) override;
    asio::awaitable<Observation> observe(Session session, JSONValue::Object params, bool image,
                                         bool viewer) override;
    asio::awaitable<JSONValue> windows(std::string bundleId) override;
    void validate(const Frame& frame, bool requireFrontmost) override;
    asio::awaitable<JSONValue> perform(std::string method, Session session,
                                       std::optional<Frame> frame, JSONValue::Object params,
                                       std::function<bool()> isCurrent) override;
    void releaseInput() override;
    void ownerHandedBack() override;
    void invalidateReferences() override;
    std::string appName(const std::string& bundleId) override;

    InputService& input() { return *input_; }
    ScreenCaptureService& capture() { return capture_; }
    PermissionController& permission() { return permission_; }
    // The references of the latest agent observation.
    const AccessibilityService& accessibility() const { return *accessibility_; }

    // The overlay's own windows, never captured; set once at start-up.
    void setExcludedWindowIDs(std::function<std::vector<std::uint32_t>()> provider) {
        excludedWindowIDs_ = std::move(provider);
    }

  private:
    struct TreeRead {
        std::shared_ptr<AccessibilityService> service;
        ElementMap map;
    };

    asio::awaitable<TreeRead> readAccessibility(Frame frame);
    asio::awaitable<JSONValue> openApp(const Session& session, std::function<bool()> isCurrent);
    asio::awaitable<void> typeText(const Frame& frame, const JSONValue::Object& params,
                                   const std::function<bool()>& stepCheck);
    void clickAction(const Frame& frame, const JSONValue::Object& params);
    bool insideSecureRegion(Point point) const;

    platform::Desktop& desktop_;
    std::unique_ptr<InputService> input_;
    PermissionController permission_;
    ScreenCaptureService capture_;
    std::shared_ptr<AccessibilityService> accessibility_;
    std::function<std::vector<std::uint32_t>()> excludedWindowIDs_;
    // Lets a step check tell that the driver is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // The accessibility tree is walked here, never on the main thread.
    asio::thread_pool worker_{1};
};

}  // namespace mirl
