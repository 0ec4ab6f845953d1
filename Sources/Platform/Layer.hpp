#pragma once

// A drawn layer of an overlay panel: a tree of rectangles, each painted by
// its own Cairo callback, with opacity, a vertical translation and recorded
// animations. The same class serves every backend: a backend only walks the
// tree (render()) to get the panel's pixels.
//
// Coordinates: a layer's frame is in its parent's coordinates with the origin
// at the parent's TOP LEFT and y growing downwards (Cairo's convention); the
// root layer of a panel fills the panel's content. Draw callbacks get a
// Cairo context whose origin is the layer's top-left corner.
//
// Animations are recorded, not played: the layer always renders its model
// values, so the same calls give the same pixels. An animation's completion
// runs on the main run loop when its total time has passed on the run loop's
// timers, or with `finished` false when it is removed or replaced first.
//
// Threading: main thread only.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Geometry.hpp"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace asio {
class io_context;
}

namespace mirl::platform {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

enum class TimingFunction { linear, easeIn, easeOut, easeInEaseOut, systemDefault };

// One animation, as Core Animation-like layers describe it.
struct LayerAnimation {
    enum class Kind { basic, spring, group, transition };

    Kind kind = Kind::basic;
    // The animated property: "opacity", "transform.translation.y", ...
    // (empty for groups and transitions).
    std::string keyPath;
    // From and to (basic, spring); or keyframes when more than two.
    std::vector<double> values;
    // Seconds; for a spring, set it to springSettlingDuration().
    double duration = 0;
    TimingFunction timing = TimingFunction::systemDefault;
    // Number of repetitions; infinity repeats forever.
    double repeatCount = 0;
    bool autoreverses = false;
    bool additive = false;
    // Spring parameters.
    double mass = 1;
    double stiffness = 100;
    double damping = 10;
    double initialVelocity = 0;
    // Group members (kind group).
    std::vector<LayerAnimation> animations;
    // Transition type, "fade" (kind transition).
    std::string transitionType;

    static constexpr double forever = std::numeric_limits<double>::infinity();

    // Time until it ends on its own, or infinity when it repeats forever.
    double totalDuration() const;
    // How long a spring with these parameters takes to come to rest.
    double springSettlingDuration() const;
};

// A record of one addAnimation call, kept for tests and the control socket.
struct RecordedAnimation {
    std::string key;
    LayerAnimation animation;
    bool removed = false;
    bool finished = false;
};

class Layer : public std::enable_shared_from_this<Layer> {
  public:
    using DrawCallback = std::function<void(cairo_t*, Size)>;
    using Completion = std::function<void(bool finished)>;

    static std::shared_ptr<Layer> create(asio::io_context& mainLoop);
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    Rect frame() const { return frame_; }
    void setFrame(const Rect& frame);
    Size size() const { return {frame_.width, frame_.height}; }
    double opacity() const { return opacity_; }
    void setOpacity(double opacity) { opacity_ = opacity; }
    bool hidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    double translationY() const { return translationY_; }
    void setTranslationY(double points) { translationY_ = points; }
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius) { cornerRadius_ = radius; }
    bool masksToBounds() const { return masksToBounds_; }
    void setMasksToBounds(bool masks) { masksToBounds_ = masks; }
    // A name for tests and for debugging ("pill", "frame", "mascot").
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

    // Paints the layer's own content; called only when the layer needs display.
    void setDrawCallback(DrawCallback draw);
    void setNeedsDisplay() { needsDisplay_ = true; }
    bool needsDisplay() const { return needsDisplay_; }
    // How many times the draw callback has run.
    std::uint64_t drawCount() const { return drawCount_; }

    void addSublayer(std::shared_ptr<Layer> layer);
    void removeFromSuperlayer();
    const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
    Layer* superlayer() const { return superlayer_; }

    // Adds an animation under `key`, replacing (and completing as not
    // finished) any animation under the same key.
    void addAnimation(const LayerAnimation& animation, const std::string& key,
                      Completion completion = {});
    void removeAnimation(const std::string& key);
    void removeAllAnimations();
    // The animation running under `key`, if any.
    const LayerAnimation* animation(const std::string& key) const;
    std::vector<std::string> animationKeys() const;
    // Every animation ever added, in order.
    const std::vector<RecordedAnimation>& animationLog() const { return log_; }

    // Paints this layer and its sublayers into `cairo` at the current origin,
    // redrawing cached content where needed. Hidden layers are skipped.
    void render(cairo_t* cairo);

  private:
    explicit Layer(asio::io_context& mainLoop);
    struct Running;
    void finish(const std::string& key, std::uint64_t serial, bool finished);

    asio::io_context& loop_;
    Rect frame_;
    double opacity_ = 1;
    bool hidden_ = false;
    double translationY_ = 0;
    double cornerRadius_ = 0;
    bool masksToBounds_ = false;
    std::string name_;
    DrawCallback draw_;
    bool needsDisplay_ = true;
    std::uint64_t drawCount_ = 0;
    cairo_surface_t* cache_ = nullptr;
    double cacheScale_ = 1;
    std::vector<std::shared_ptr<Layer>> sublayers_;
    Layer* superlayer_ = nullptr;
    std::vector<std::shared_ptr<Running>> running_;
    std::vector<RecordedAnimation> log_;
    std::uint64_t serial_ = 0;
};

}  // namespace mirl::platform
