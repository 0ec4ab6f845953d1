#pragma once

// A stand-in for the on-screen indicator: it is on screen between show and
// hide (or finish) while `available` holds, records every call, and lets the
// test press the prompt's Allow or Deny.

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ControlIndicator.hpp"

namespace mirl::testing {

class FakeIndicator : public ControlIndicator {
  public:
    // False models an indicator the window server will not show.
    bool available = true;
    bool onScreen = false;
    // When not negative: how many more visibility checks answer as usual
    // before the indicator disappears, as when the window server takes it
    // away between two looks.
    int visibleFor = -1;
    // Models an indicator whose hide throws.
    bool hideFails = false;
    std::vector<std::string> calls;

    bool isVisible() override {
        if (visibleFor == 0) {
            onScreen = false;
        } else if (visibleFor > 0) {
            --visibleFor;
        }
        return available && onScreen;
    }
    void show(const Session& session) override {
        calls.push_back("show:" + session.sessionId);
        onScreen = true;
    }
    void update(ControlState state, const std::optional<Frame>& frame) override {
        calls.push_back("update:" + std::string(rawValue(state)) + (frame ? ":" + frame->id : ""));
    }
    void hide() override {
        calls.push_back("hide");
        if (hideFails) {
            throw std::runtime_error("the window server refused");
        }
        onScreen = false;
    }
    std::vector<std::uint32_t> excludedWindowIDs() override { return {900}; }
    void presentActivity(const std::optional<std::string>& text) override {
        calls.push_back("activity:" + text.value_or(""));
    }
    void presentBotColor(const std::string& color) override { calls.push_back("color:" + color); }
    void presentApproval(const std::string& summary, std::function<void()> approve,
                         std::function<void()> deny) override {
        calls.push_back("approval:" + summary);
        approve_ = std::move(approve);
        deny_ = std::move(deny);
    }
    void finish() override {
        calls.push_back("finish");
        onScreen = false;
    }

    // The owner's buttons on the last prompt shown; nothing without one.
    void approve() {
        if (auto answer = approve_) {
            answer();
        }
    }
    void deny() {
        if (auto answer = deny_) {
            answer();
        }
    }

    std::size_t count(std::string_view call) const {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    std::string last() const { return calls.empty() ? std::string() : calls.back(); }

  private:
    std::function<void()> approve_;
    std::function<void()> deny_;
};

}  // namespace mirl::testing
