#pragma once

// The on-screen indicator that tells the owner which bot is acting, and
// offers the owner's buttons and approval prompts.
//
// Threading: the helper service calls every operation on its serial executor
// (the main thread), and the indicator calls the approval callbacks there
// too. The service holds the indicator as an optional reference that may be
// set or replaced at any time; without one it behaves as if `isVisible` were
// false. Callers may rely on `isVisible` being true only while the owner can
// actually see the indicator: the service refuses to let a bot act otherwise.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ControlLease.hpp"

namespace mirl {

class ControlIndicator {
  public:
    virtual ~ControlIndicator() = default;

    // True only while the indicator is on screen for the owner to see.
    virtual bool isVisible() = 0;
    // Presents the indicator for the session: bot name, colour, app.
    virtual void show(const Session& session) = 0;
    // Shows the new control state; with a frame, also refreshes the app name
    // from the frame's bundle identifier.
    virtual void update(ControlState state, const std::optional<Frame>& frame) = 0;
    // Removes the indicator at once.
    virtual void hide() = 0;
    // The indicator's own windows, which screen capture must leave out.
    virtual std::vector<std::uint32_t> excludedWindowIDs() = 0;
    // Shows what the bot is doing now.
    virtual void presentActivity(const std::optional<std::string>& text) = 0;
    // Switches to one of the twelve bot colours.
    virtual void presentBotColor(const std::string& color) = 0;
    // Shows an approval prompt and calls exactly one of the callbacks when
    // the owner answers.
    virtual void presentApproval(const std::string& summary, std::function<void()> approve,
                                 std::function<void()> deny) = 0;
    // Ends the indicator with a completion state, for a normally ended session.
    virtual void finish() = 0;
};

}  // namespace mirl
