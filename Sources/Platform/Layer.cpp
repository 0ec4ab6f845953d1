/*
 * Implements a retained layer tree drawn with Cairo, plus timed animation records that complete on
 * the main asio loop. Each layer caches its drawn content in an image surface at device scale. It
 * redraws only when the size, draw callback, scale or needsDisplay_ changes. render composites the
 * cache and then each sublayer, clipped and with group opacity. Animations live in running_, each
 * with its own timer, and are mirrored in log_, where finish and removeAnimation mark the newest
 * open entry. Timer handlers hold only a weak reference and the destructor cancels every timer, so
 * no timer finishes an animation on a destroyed layer.
 */
#include "Layer.hpp"

#include <cairo.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cmath>

namespace mirl::platform {

// Mass is floored at 1e-9 to avoid dividing by zero. For stiffness 100, mass 1 and damping 10:
// omega = 10, zeta = 0.5, decay = 5, giving ln(1000)/5 ≈ 1.38 s.
double LayerAnimation::springSettlingDuration() const {
    // The time until the envelope of a damped spring falls below 0.1% of its
    // start: exp(-zeta * omega * t) = 0.001.
    double omega = std::sqrt(stiffness / std::max(mass, 1e-9));
    double zeta = damping / (2 * std::sqrt(stiffness * std::max(mass, 1e-9)));
    // zeta is capped at 1, so an overdamped spring uses omega as its decay rate.
    double decay = std::min(zeta, 1.0) * omega;
    // The negated test returns 0 for zero stiffness or damping and for NaN.
    if (!(decay > 0)) {
        return 0;
    }
    return std::log(1000.0) / decay;
}

double LayerAnimation::totalDuration() const {
    if (std::isinf(repeatCount)) {
        return repeatCount;
    }
    // With duration 0.3, autoreverse and repeatCount 2 the total is 0.6 * 2 = 1.2 s. A repeatCount
    // below 1 counts as a single pass.
    double once = duration * (autoreverses ? 2 : 1);
    return once * std::max(repeatCount, 1.0);
}

// One live animation: the serial tells this run apart from earlier runs under the same key, and
// the timer is owned here so it can be cancelled.
struct Layer::Running {
    Running(asio::io_context& loop, std::string key, Completion completion, std::uint64_t serial,
            LayerAnimation animation)
        : key(std::move(key)),
          completion(std::move(completion)),
          serial(serial),
          animation(std::move(animation)),
          timer(loop) {}

    std::string key;
    Completion completion;
    std::uint64_t serial;
    LayerAnimation animation;
    asio::steady_timer timer;
};

// Layers must be owned by a shared_ptr for weak_from_this in addAnimation to work, which this
// factory guarantees.
std::shared_ptr<Layer> Layer::create(asio::io_context& mainLoop) {
    return std::shared_ptr<Layer>(new Layer(mainLoop));
}

Layer::Layer(asio::io_context& mainLoop) : loop_(mainLoop) {}

Layer::~Layer() {
    for (auto& running : running_) {
        running->timer.cancel();
    }
    for (auto& sublayer : sublayers_) {
        // Sublayers point back through a raw pointer, so it is cleared to stop them reaching a
        // dead parent.
        sublayer->superlayer_ = nullptr;
    }
    if (cache_) {
        cairo_surface_destroy(cache_);
    }
}

void Layer::setFrame(const Rect& frame) {
    // Only a size change forces a redraw; moving keeps the cache, because the cache is in the
    // layer's own coordinates.
    if (frame.width != frame_.width || frame.height != frame_.height) {
        needsDisplay_ = true;
    }
    frame_ = frame;
}

void Layer::setDrawCallback(DrawCallback draw) {
    draw_ = std::move(draw);
    needsDisplay_ = true;
}

void Layer::addSublayer(std::shared_ptr<Layer> layer) {
    if (!layer || layer.get() == this) {
        return;
    }
    // Detaching first keeps a layer in at most one sublayers_ list; re-adding to the same parent
    // moves it to the end, drawn on top.
    layer->removeFromSuperlayer();
    layer->superlayer_ = this;
    sublayers_.push_back(std::move(layer));
}

void Layer::removeFromSuperlayer() {
    Layer* parent = std::exchange(superlayer_, nullptr);
    if (!parent) {
        return;
    }
    auto& siblings = parent->sublayers_;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [this](const auto& layer) { return layer.get() == this; }),
                   siblings.end());
}

void Layer::addAnimation(const LayerAnimation& animation, const std::string& key,
                         Completion completion) {
    // A key holds one animation: adding replaces it, and the replaced one reports not finished.
    removeAnimation(key);
    // A handler already queued when its timer is cancelled still runs with no error, so finish
    // also matches the serial to ignore stale runs.
    std::uint64_t serial = ++serial_;
    auto running = std::make_shared<Running>(loop_, key, std::move(completion), serial, animation);
    running_.push_back(running);
    // log_ keeps every added animation after it ends, marked finished or removed.
    log_.push_back(RecordedAnimation{key, animation});
    double total = animation.totalDuration();
    // An infinite animation gets no timer and ends only through removeAnimation.
    if (std::isinf(total)) {
        return;
    }
    // A negative total is clamped to zero, so the timer fires on the next loop turn.
    running->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(total, 0.0))));
    running->timer.async_wait([weak = weak_from_this(), key, serial](const std::error_code& error) {
        auto self = weak.lock();
        // Cancellation arrives as an error, and a failed lock means the layer is gone; neither
        // finishes anything.
        if (error || !self) {
            return;
        }
        self->finish(key, serial, true);
    });
}

void Layer::finish(const std::string& key, std::uint64_t serial, bool finished) {
    auto found = std::find_if(running_.begin(), running_.end(), [&](const auto& running) {
        return running->key == key && running->serial == serial;
    });
    if (found == running_.end()) {
        return;
    }
    // Holding a copy keeps the Running alive after the erase. Erasing before the callback lets a
    // completion add or remove animations against a consistent list.
    auto running = *found;
    running_.erase(found);
    // The newest unmarked entry with this key is the one belonging to the run that just ended.
    for (auto entry = log_.rbegin(); entry != log_.rend(); ++entry) {
        if (entry->key == key && !entry->removed && !entry->finished) {
            (finished ? entry->finished : entry->removed) = true;
            break;
        }
    }
    if (running->completion) {
        running->completion(finished);
    }
}

void Layer::removeAnimation(const std::string& key) {
    auto found = std::find_if(running_.begin(), running_.end(),
                              [&](const auto& running) { return running->key == key; });
    if (found == running_.end()) {
        return;
    }
    auto running = *found;
    // Cancelling makes the pending wait complete with an error, so its handler returns without
    // finishing.
    running->timer.cancel();
    running_.erase(found);
    for (auto entry = log_.rbegin(); entry != log_.rend(); ++entry) {
        if (entry->key == key && !entry->removed && !entry->finished) {
            entry->removed = true;
            break;
        }
    }
    if (running->completion) {
        // A removed animation still reports, later and on the main run loop, as not finished.
        asio::post(loop_, [completion = std::move(running->completion)] { completion(false); });
    }
}

void Layer::removeAllAnimations() {
    // The keys are copied first because removeAnimation erases from running_.
    for (const auto& key : animationKeys()) {
        removeAnimation(key);
    }
}

const LayerAnimation* Layer::animation(const std::string& key) const {
    for (const auto& running : running_) {
        if (running->key == key) {
            // The pointer stays valid only until that animation is finished or removed.
            return &running->animation;
        }
    }
    return nullptr;
}

std::vector<std::string> Layer::animationKeys() const {
    std::vector<std::string> keys;
    for (const auto& running : running_) {
        keys.push_back(running->key);
    }
    return keys;
}

void Layer::render(cairo_t* cairo) {
    if (hidden_ || opacity_ <= 0) {
        return;
    }
    // Content is drawn at the device's resolution, so a 2x snapshot stays sharp.
    double scaleX = 1, scaleY = 0;
    cairo_user_to_device_distance(cairo, &scaleX, &scaleY);
    // The unit x vector's device length is the scale: under a 2x transform it maps to (2, 0),
    // giving 2. The flip (1, -1) gives 1. The result is floored at 1.
    double scale = std::max(1.0, std::hypot(scaleX, scaleY));
    // Rounding up keeps partial pixels: a 10.5-unit frame at scale 2 gives 21 pixels.
    int width = static_cast<int>(std::ceil(frame_.width * scale));
    int height = static_cast<int>(std::ceil(frame_.height * scale));
    if (draw_ && width > 0 && height > 0) {
        bool sizeChanged = cache_ && (cairo_image_surface_get_width(cache_) != width ||
                                      cairo_image_surface_get_height(cache_) != height);
        if (!cache_ || sizeChanged || needsDisplay_ || cacheScale_ != scale) {
            if (cache_) {
                cairo_surface_destroy(cache_);
            }
            cache_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
            cairo_t* context = cairo_create(cache_);
            // The callback draws in layer units while the cache holds scale pixels per unit.
            cairo_scale(context, scale, scale);
            cacheScale_ = scale;
            draw_(context, size());
            cairo_destroy(context);
            cairo_surface_flush(cache_);
            ++drawCount_;
            needsDisplay_ = false;
        }
    }
    cairo_save(cairo);
    cairo_translate(cairo, frame_.x, frame_.y + translationY_);
    if (masksToBounds_) {
        // The radius is capped at half the shorter side: 20 on a 30x100 frame becomes 15.
        double r = std::min({cornerRadius_, frame_.width / 2, frame_.height / 2});
        if (r > 0) {
            cairo_new_sub_path(cairo);
            cairo_arc(cairo, frame_.width - r, r, r, -M_PI / 2, 0);
            cairo_arc(cairo, frame_.width - r, frame_.height - r, r, 0, M_PI / 2);
            cairo_arc(cairo, r, frame_.height - r, r, M_PI / 2, M_PI);
            cairo_arc(cairo, r, r, r, M_PI, 3 * M_PI / 2);
            cairo_close_path(cairo);
        } else {
            cairo_rectangle(cairo, 0, 0, frame_.width, frame_.height);
        }
        cairo_clip(cairo);
    }
    // Below full opacity, the content and sublayers are composited as one group and then faded
    // once, so overlapping children do not show through each other.
    bool group = opacity_ < 1;
    if (group) {
        cairo_push_group(cairo);
    }
    if (cache_ && draw_) {
        cairo_save(cairo);
        // The cache is scaled back from pixels to layer units.
        cairo_scale(cairo, 1 / cacheScale_, 1 / cacheScale_);
        cairo_set_source_surface(cairo, cache_, 0, 0);
        cairo_paint(cairo);
        cairo_restore(cairo);
    }
    // Sublayers draw after this layer's content and in list order, each positioned relative to
    // this layer's origin.
    for (const auto& sublayer : sublayers_) {
        sublayer->render(cairo);
    }
    if (group) {
        cairo_pop_group_to_source(cairo);
        cairo_paint_with_alpha(cairo, opacity_);
    }
    // Restoring undoes this layer's translation and clip before siblings draw.
    cairo_restore(cairo);
}

}  // namespace mirl::platform
