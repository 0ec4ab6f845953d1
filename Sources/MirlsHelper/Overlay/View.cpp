/*
 * Implements the view tree's geometry, drawing and event routing. Views own their subviews by
 * shared_ptr and keep raw pointers to their superview and window, which destructors and setWindow
 * clear. setNeedsDisplay only counts and forwards to the window. render walks the tree top-down in
 * a y-down Cairo context, flipping for unflipped views, and ViewWindow::snapshot drives it into an
 * image. ViewWindow turns screen points into window events and keeps the view hit by a mouse-down
 * as a weak target for the drags and the mouse-up. It also recomputes which pointer-tracking views
 * contain the pointer so it can send enter and exit.
 */
#include "View.hpp"

#include <algorithm>
#include <cmath>

namespace mirl::overlay {

// Unpacks 0xRRGGBB, ignoring higher bits: 0xFF8000 gives red 1, green 128/255 ≈ 0.502, blue 0.
Color Color::hex(std::uint32_t rgb, double alpha) {
    return {static_cast<double>((rgb >> 16) & 0xFF) / 255.0,
            static_cast<double>((rgb >> 8) & 0xFF) / 255.0, static_cast<double>(rgb & 0xFF) / 255.0,
            alpha};
}

void setSourceColor(cairo_t* cr, const Color& color) {
    cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
}

void addRoundedRect(cairo_t* cr, const Rect& rect, double radius) {
    // The radius is capped at half the shorter side and floored at 0: a 100 x 20 rect with radius
    // 16 gets r = 10, a full capsule.
    double r = std::max(0.0, std::min({radius, rect.width / 2, rect.height / 2}));
    double left = rect.minX();
    double top = rect.minY();
    double right = rect.maxX();
    double bottom = rect.maxY();
    // A new sub-path keeps the shape from being joined to an existing current point. Each arc is
    // joined to the one before by a straight edge.
    cairo_new_sub_path(cr);
    cairo_arc(cr, right - r, top + r, r, -M_PI / 2, 0);
    cairo_arc(cr, right - r, bottom - r, r, 0, M_PI / 2);
    cairo_arc(cr, left + r, bottom - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, left + r, top + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void addEllipse(cairo_t* cr, const Rect& rect) {
    if (rect.width <= 0 || rect.height <= 0) {
        return;
    }
    cairo_save(cr);
    // The circle is built in unit space under a scaled matrix. Cairo stores path points in device
    // space, so the ellipse shape survives the restore.
    cairo_translate(cr, rect.x + rect.width / 2, rect.y + rect.height / 2);
    cairo_scale(cr, rect.width / 2, rect.height / 2);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_close_path(cr);
    cairo_restore(cr);
}

double LayerAnimation::springSettlingDuration(double mass, double stiffness, double damping,
                                              double initialVelocity) {
    // The envelope of a damped spring decays as exp(-damping / (2 mass) t);
    // an overdamped one is bounded by its slower root. The initial velocity
    // only shifts the phase, so it does not change the decay rate.
    (void)initialVelocity;
    // With no positive mass, stiffness and damping there is no decaying spring, so the duration is
    // 0.
    if (mass <= 0 || stiffness <= 0 || damping <= 0) {
        return 0;
    }
    double omega = std::sqrt(stiffness / mass);
    double zeta = damping / (2 * std::sqrt(stiffness * mass));
    // Underdamped springs decay at zeta*omega, and others at the slower root. Example: mass 1,
    // stiffness 100, damping 10 give omega 10, zeta 0.5 and rate 5, so ln(1000)/5 ≈ 1.38 s.
    double rate = zeta < 1 ? zeta * omega : omega * (zeta - std::sqrt(zeta * zeta - 1));
    return std::log(1000.0) / rate;
}

void Layer::add(const std::string& key, LayerAnimation animation) {
    // The animation is copied into history before it is moved into the map. A second add under the
    // same key replaces the map entry but leaves both in history.
    history.emplace_back(key, animation);
    animations[key] = std::move(animation);
}

const LayerAnimation* Layer::animation(const std::string& key) const {
    auto found = animations.find(key);
    return found == animations.end() ? nullptr : &found->second;
}

View::View(Rect frame) : frame_(frame) {}

View::~View() {
    for (auto& child : subviews_) {
        child->superview_ = nullptr;
    }
}

void View::setFrame(const Rect& frame) {
    double oldWidth = frame_.width;
    double oldHeight = frame_.height;
    frame_ = frame;
    // Only a size change resizes subviews and calls setNeedsDisplay. A pure move does neither.
    if (oldWidth != frame.width || oldHeight != frame.height) {
        resizeSubviews(oldWidth, oldHeight);
        setNeedsDisplay();
    }
}

// Sizable children change by the same delta as this view, never below 0, and keep their origin.
// Example: a parent going from 200 to 260 wide takes a 150-wide widthSizable child to 210.
// setFrame then recurses into the child's own subviews.
void View::resizeSubviews(double oldWidth, double oldHeight) {
    double dw = frame_.width - oldWidth;
    double dh = frame_.height - oldHeight;
    for (auto& child : subviews_) {
        Rect f = child->frame_;
        if (child->autoresizing & widthSizable) {
            f.width = std::max(0.0, f.width + dw);
        }
        if (child->autoresizing & heightSizable) {
            f.height = std::max(0.0, f.height + dh);
        }
        child->setFrame(f);
    }
}

void View::addSubview(std::shared_ptr<View> view) {
    if (!view) {
        return;
    }
    // Detaching first keeps a view in only one subviews_ list. Adding it again to the same parent
    // moves it to the end, the frontmost place.
    view->removeFromSuperview();
    view->superview_ = this;
    subviews_.push_back(view);
    view->setWindow(window_);
    setNeedsDisplay();
}

void View::removeFromSuperview() {
    View* parent = superview_;
    if (!parent) {
        return;
    }
    // The parent's vector may hold the last reference, so one is kept while erasing.
    // shared_from_this requires the view to be owned by a shared_ptr.
    std::shared_ptr<View> keep = shared_from_this();
    auto& siblings = parent->subviews_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), keep), siblings.end());
    superview_ = nullptr;
    setWindow(nullptr);
    parent->setNeedsDisplay();
}

void View::setWindow(ViewWindow* window) {
    // The whole subtree gets the new window. viewDidMoveToWindow runs only where the window
    // actually changed, and after the children were updated.
    bool changed = window_ != window;
    window_ = window;
    for (auto& child : subviews_) {
        child->setWindow(window);
    }
    if (changed) {
        viewDidMoveToWindow();
    }
}

ViewWindow* View::window() const {
    return window_;
}

Layer& View::ensureLayer() {
    if (!layer_) {
        layer_.emplace();
    }
    return *layer_;
}

void View::setNeedsDisplay() {
    needsDisplay_ = true;
    ++displayRequests_;
    // The flag and counter change even without a window. Only an attached view notifies its
    // window.
    if (window_) {
        window_->viewNeedsDisplay();
    }
}

void View::render(cairo_t* cr) {
    if (hidden || alpha <= 0) {
        return;
    }
    cairo_save(cr);
    // With partial alpha the subtree is drawn into a group and painted once at that alpha.
    // Overlapping children then fade as one picture.
    bool grouped = alpha < 1;
    if (grouped) {
        cairo_push_group(cr);
    }
    // The rounded clip is set in y-down space before any flip, and it stays in force for the
    // children.
    if (layer_ && layer_->masksToBounds) {
        addRoundedRect(cr, bounds(), layer_->cornerRadius);
        cairo_clip(cr);
    }
    cairo_save(cr);
    // An unflipped view gets y up: translate by the height, then mirror, so draw's y = 0 is the
    // bottom edge. The inner save and restore limit the flip to draw.
    if (!isFlipped()) {
        cairo_translate(cr, 0, frame_.height);
        cairo_scale(cr, 1, -1);
    }
    draw(cr);
    ++drawCount_;
    needsDisplay_ = false;
    cairo_restore(cr);
    for (auto& child : subviews_) {
        const Rect& f = child->frame_;
        // Children are placed by their top-left corner in y-down space. In an unflipped parent 100
        // high, a child 20 high at y 10 sits at top 100 - 30 = 70.
        double top = isFlipped() ? f.y : frame_.height - f.maxY();
        cairo_save(cr);
        cairo_translate(cr, f.x, top);
        child->render(cr);
        cairo_restore(cr);
    }
    if (grouped) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, alpha);
    }
    cairo_restore(cr);
}

Point View::convertFromSuperview(const Point& point) const {
    // Having no superview counts as unflipped, matching y-up window coordinates. A flip that
    // differs from the parent's mirrors y across this view's height.
    bool parentFlipped = superview_ ? superview_->isFlipped() : false;
    Point local{point.x - frame_.x, point.y - frame_.y};
    if (parentFlipped != isFlipped()) {
        local.y = frame_.height - local.y;
    }
    return local;
}

Point View::convertFromWindow(const Point& windowPoint) const {
    Point inParent = superview_ ? superview_->convertFromWindow(windowPoint) : windowPoint;
    return convertFromSuperview(inParent);
}

Point View::convertToWindow(const Point& localPoint) const {
    bool parentFlipped = superview_ ? superview_->isFlipped() : false;
    // The inverse of convertFromSuperview: mirror first if needed, then add the origin, and repeat
    // up to the window.
    Point inParent{localPoint.x + frame_.x, localPoint.y};
    if (parentFlipped != isFlipped()) {
        inParent.y = frame_.height - localPoint.y;
    }
    inParent.y += frame_.y;
    return superview_ ? superview_->convertToWindow(inParent) : inParent;
}

Rect View::visibleRect() const {
    Rect visible = bounds();
    // Each ancestor's bounds are mapped into this view through window space by two opposite
    // corners. min and abs are used because a flip swaps the corners. An empty intersection ends
    // with an empty rect.
    for (const View* view = this; view->superview_; view = view->superview_) {
        // Clip against each ancestor's bounds, expressed in this view's space.
        const View* parent = view->superview_;
        Point a = convertFromWindow(parent->convertToWindow({0, 0}));
        Point b = convertFromWindow(
            parent->convertToWindow({parent->frame_.width, parent->frame_.height}));
        Rect parentRect{std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x),
                        std::abs(b.y - a.y)};
        auto overlap = visible.intersection(parentRect);
        if (!overlap) {
            return {};
        }
        visible = *overlap;
    }
    return visible;
}

View* View::hitTest(const Point& pointInSuperview) {
    if (hidden) {
        return nullptr;
    }
    Point local = convertFromSuperview(pointInSuperview);
    // A half-open test, so x equal to the width is outside. Children are tried last-added first,
    // and a hidden child and its subtree are skipped.
    if (local.x < 0 || local.y < 0 || local.x >= frame_.width || local.y >= frame_.height) {
        return nullptr;
    }
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
        if (View* hit = (*it)->hitTest(local)) {
            return hit;
        }
    }
    return this;
}

void View::mouseDown(const MouseEvent& event) {
    // Unhandled events bubble upward and are dropped at the root.
    if (superview_) {
        superview_->mouseDown(event);
    }
}

void View::mouseDragged(const MouseEvent& event) {
    if (superview_) {
        superview_->mouseDragged(event);
    }
}

void View::mouseUp(const MouseEvent& event) {
    if (superview_) {
        superview_->mouseUp(event);
    }
}

ViewWindow::ViewWindow(Rect frame) : frame_(frame) {}

ViewWindow::~ViewWindow() {
    if (content_) {
        content_->setWindow(nullptr);
    }
}

void ViewWindow::setFrame(const Rect& frame) {
    frame_ = frame;
    if (content_) {
        content_->setFrame({0, 0, frame.width, frame.height});
    }
}

void ViewWindow::setContentView(std::shared_ptr<View> view) {
    if (content_) {
        content_->setWindow(nullptr);
    }
    content_ = std::move(view);
    if (content_) {
        Rect current = frame();
        content_->setFrame({0, 0, current.width, current.height});
        content_->setWindow(this);
    }
}

MouseEvent ViewWindow::eventAt(const Point& screenPoint) const {
    Rect current = frame();
    // Window coordinates are the screen point minus the window's current origin, both y up. Each
    // event is therefore correct even if the window moved since the last one.
    return {{screenPoint.x - current.x, screenPoint.y - current.y}, screenPoint};
}

Point ViewWindow::screenPoint(const View& view, const Point& localPoint) const {
    Point inWindow = view.convertToWindow(localPoint);
    Rect current = frame();
    return {current.x + inWindow.x, current.y + inWindow.y};
}

void ViewWindow::mouseDown(const Point& screenPoint) {
    // A new press drops any old target. If the press misses, no target is set, and later drags
    // reach no view.
    mouseTarget_.reset();
    if (!content_) {
        return;
    }
    MouseEvent event = eventAt(screenPoint);
    View* hit = content_->hitTest(event.locationInWindow);
    if (!hit) {
        return;
    }
    // The target is held weakly, so a view freed during the press simply stops getting events.
    std::shared_ptr<View> target = hit->shared_from_this();
    mouseTarget_ = target;
    target->mouseDown(event);
}

void ViewWindow::mouseDragged(const Point& screenPoint) {
    lastPointer_ = screenPoint;
    if (auto target = mouseTarget_.lock()) {
        target->mouseDragged(eventAt(screenPoint));
    }
}

void ViewWindow::mouseUp(const Point& screenPoint) {
    auto target = mouseTarget_.lock();
    // The target is cleared before mouseUp runs. The trackPointer call that follows then sees no
    // held button and sends any pending enter or exit.
    mouseTarget_.reset();
    if (target) {
        target->mouseUp(eventAt(screenPoint));
    }
    trackPointer(screenPoint);
}

void ViewWindow::mouseMoved(const Point& screenPoint) {
    if (!mouseTarget_.expired()) {
        // While a button is held the view that took the mouse-down gets
        // the drags; enter and exit wait until it is released.
        lastPointer_ = screenPoint;
        return;
    }
    trackPointer(screenPoint);
}

void ViewWindow::updateTracking() {
    if (lastPointer_) {
        trackPointer(*lastPointer_);
    }
}

void ViewWindow::trackPointer(const Point& screenPoint) {
    lastPointer_ = screenPoint;
    if (!content_) {
        return;
    }
    // Collects tracking views depth-first in drawing order, skipping hidden subtrees. A view with
    // alpha 0 is still collected.
    std::vector<std::shared_ptr<View>> tracking;
    std::function<void(const std::shared_ptr<View>&)> collect =
        [&](const std::shared_ptr<View>& v) {
            if (v->hidden) {
                return;
            }
            if (v->tracksPointer()) {
                tracking.push_back(v);
            }
            for (auto& child : v->subviews()) {
                collect(child);
            }
        };
    collect(content_);
    MouseEvent event = eventAt(screenPoint);
    std::vector<std::weak_ptr<View>> nowInside;
    // Entries are compared through lock, so an expired entry matches no view.
    auto wasInside = [&](const std::shared_ptr<View>& view) {
        return std::any_of(inside_.begin(), inside_.end(),
                           [&](const std::weak_ptr<View>& w) { return w.lock() == view; });
    };
    for (auto& view : tracking) {
        Rect visible = view->visibleRect();
        Point local = view->convertFromWindow(event.locationInWindow);
        bool inside = local.x >= visible.minX() && local.x < visible.maxX() &&
                      local.y >= visible.minY() && local.y < visible.maxY();
        if (inside) {
            nowInside.push_back(view);
        }
        // A view that stays inside gets no event. A view no longer collected, because it is hidden
        // or removed, leaves inside_ without mouseExited.
        if (inside && !wasInside(view)) {
            view->mouseEntered(event);
        } else if (!inside && wasInside(view)) {
            view->mouseExited(event);
        }
    }
    inside_ = std::move(nowInside);
}

cairo_surface_t* ViewWindow::snapshot(double scale) const {
    Rect current = frame();
    // The image size rounds up: a window 300.4 wide at scale 2 gives 601 pixels. The scale lets
    // the content draw in points.
    int width = static_cast<int>(std::ceil(current.width * scale));
    int height = static_cast<int>(std::ceil(current.height * scale));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    if (content_) {
        content_->render(cr);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    // The caller owns the returned surface and must destroy it.
    return surface;
}

}  // namespace mirl::overlay
