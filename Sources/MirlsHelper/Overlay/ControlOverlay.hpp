#pragma once

// The helper's on-screen indicator: a glowing frame on every display and the
// control pill. It turns the helper service's indicator calls into one
// visual and applies it to its panels, keeps the pill where the owner left
// it, follows display changes, occlusion and the reduce-motion setting, and
// relays the pill's buttons to the owner callbacks.
//
// Threading: main thread only, timers, observers and animation completions
// included; OverlayIndicatorAdapter brings calls from other threads here.
// Everything that outlives a call (button actions, timers, observers,
// completions) holds the controller weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ControlIndicator.hpp"
#include "ControlOverlayVisual.hpp"
#include "FrameView.hpp"
#include "MirlBotColor.hpp"
#include "Notifications.hpp"
#include "OverlayPanel.hpp"
#include "OverlayScheduler.hpp"
#include "Panels.hpp"
#include "PillView.hpp"
#include "Workspace.hpp"

namespace mirl::overlay {

// The owner's three callbacks, handed in at creation.
struct CallbackBox {
    std::function<void()> takeOver;
    std::function<void()> handBack;
    std::function<void()> stop;
};

// The answers of one approval prompt.
struct OwnerApprovalCallbacks {
    std::function<void()> approve;
    std::function<void()> deny;
};

// The parts of the desktop the overlay uses; they outlive the overlay.
struct OverlayDesktop {
    platform::Panels& panels;
    platform::NotificationCenter& notifications;
    platform::Workspace& workspace;
    platform::UserDefaults& defaults;
    std::shared_ptr<OverlayScheduler> scheduler;
    // The owner's stop shortcut as this desktop writes it (the pill's hint).
    std::string stopHint = PillView::macStopHint;
};

class ControlOverlay : public ControlIndicator,
                       public std::enable_shared_from_this<ControlOverlay> {
  public:
    static constexpr int frameLevel = 1000;
    static constexpr int pillLevel = 1001;
    static constexpr double doneDelay = 2.0;
    static constexpr const char* defaultBotName = "Your Mirl";
    // The user-defaults key of the pill's position.
    static std::string anchorKey();

    static std::shared_ptr<ControlOverlay> create(OverlayDesktop desktop, CallbackBox callbacks);
    // Points OverlayBridge::make at a factory that creates an overlay on the
    // main thread (through `hop`) and hands it out behind the thread hop.
    static void registerOverlay(OverlayDesktop desktop,
                                std::function<void(const std::function<void()>&)> hop);
    ~ControlOverlay() override;

    // ControlIndicator, on the main thread.
    bool isVisible() override { return visiblyPresented(); }
    void show(const Session& session) override;
    void update(ControlState state, const std::optional<Frame>& frame) override;
    void hide() override { apply(ControlOverlayVisual::hidden()); }
    std::vector<std::uint32_t> excludedWindowIDs() override;
    void presentActivity(const std::optional<std::string>& text) override;
    void presentBotColor(const std::string& color) override;
    void presentApproval(const std::string& summary, std::function<void()> approve,
                         std::function<void()> deny) override;
    void finish() override { apply(ControlOverlayVisual::done(botName_)); }

    // The display name of the installed app with this bundle identifier.
    std::optional<std::string> appDisplayName(const std::string& bundleId);
    std::string actingText() const;

    void apply(const ControlOverlayVisual& visual);
    bool visiblyPresented() const;
    Rect initialPillFrame(double width);
    static Rect clamp(const Rect& frame, const std::optional<platform::Screen>& screen);
    void saveAnchor();
    void screensChanged();
    void occlusionChanged(const platform::NotificationInfo& info);
    void motionPreferenceChanged();

    const ControlOverlayVisual& visual() const { return visual_; }
    const std::string& botName() const { return botName_; }
    const std::optional<std::string>& appName() const { return appName_; }
    const std::optional<std::string>& activity() const { return activity_; }
    const MirlBotColor& botColor() const { return botColor_; }
    bool presented() const { return presented_; }
    std::int64_t generation() const { return generation_; }
    const std::vector<std::shared_ptr<OverlayPanel>>& framePanels() const { return framePanels_; }
    const std::vector<std::shared_ptr<FrameView>>& frameViews() const { return frameViews_; }
    const std::shared_ptr<OverlayPanel>& pillPanel() const { return pillPanel_; }
    const std::shared_ptr<PillView>& pillView() const { return pillView_; }
    const std::set<std::uint32_t>& occludedWindows() const { return occludedWindows_; }
    bool doneTimerPending() const { return doneTimer_ && doneTimer_->isValid(); }

  private:
    ControlOverlay(OverlayDesktop desktop, CallbackBox callbacks);
    void observe();
    bool reduceMotion();
    void dismiss();
    void finishDismiss(std::int64_t generation,
                       const std::vector<std::shared_ptr<OverlayPanel>>& faded);
    void ensureWindows();
    void rebuildFrames();
    void styleFrames(const ControlOverlayVisual& visual, bool animated);
    void refreshBreathing(bool breathes);
    void animateEntrance();
    bool breathes(const ControlOverlayVisual& visual, bool reduce) const;
    std::optional<platform::Screen> mainOrFirstScreen();
    void cancelDoneTimer();

    OverlayDesktop desktop_;
    ControlOverlayVisual visual_;
    std::string botName_ = defaultBotName;
    std::optional<std::string> appName_;
    std::optional<std::string> activity_;
    MirlBotColor botColor_ = MirlBotColor::violet();
    std::function<void()> onApprove_;
    std::function<void()> onDeny_;
    CallbackBox callbacks_;
    std::vector<std::shared_ptr<OverlayPanel>> framePanels_;
    std::vector<std::shared_ptr<FrameView>> frameViews_;
    std::shared_ptr<OverlayPanel> pillPanel_;
    std::shared_ptr<PillView> pillView_;
    bool presented_ = false;
    std::set<std::uint32_t> occludedWindows_;
    std::int64_t generation_ = 0;
    std::shared_ptr<OverlayTimer> doneTimer_;
    std::vector<platform::ObserverToken> observers_;
};

}  // namespace mirl::overlay
