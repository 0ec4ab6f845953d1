#pragma once

// A small retained view tree drawn with Cairo: what the overlay's panels
// show. It keeps the habits of the desktop toolkit the overlay was designed
// for, because its layout rules are written in them: a view's frame lies in
// its superview's coordinates, y grows upwards unless the view is flipped,
// hit testing picks the deepest view under a point, and the view that took a
// mouse-down gets the drags and the mouse-up. Layer animations are recorded
// rather than played: they change no model value, so a drawn picture is
// always the settled state.

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Geometry.hpp"

namespace mirl::overlay {

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static Color hex(std::uint32_t rgb, double alpha = 1.0);
    static Color white(double alpha) { return {1, 1, 1, alpha}; }
    static Color black(double alpha) { return {0, 0, 0, alpha}; }
    Color withAlpha(double newAlpha) const { return {red, green, blue, newAlpha}; }
    Color multipliedAlpha(double factor) const { return {red, green, blue, alpha * factor}; }

    bool operator==(const Color&) const = default;
};

void setSourceColor(cairo_t* cr, const Color& color);
// Adds a rounded rectangle with circular corners to the current path.
void addRoundedRect(cairo_t* cr, const Rect& rect, double radius);
// Adds an ellipse inscribed in the rectangle to the current path.
void addEllipse(cairo_t* cr, const Rect& rect);

enum class Timing { linear, easeIn, easeOut, easeInEaseOut };

// One layer animation as the layer would be given it. A group has no key
// path and lists its members; a spring has a mass, stiffness, damping and an
// initial velocity and lasts its settling duration.
struct LayerAnimation {
    std::string keyPath;  // "opacity", "transform.translation.y", "transform.rotation.z"
    double from = 0;
    double to = 0;
    double duration = 0;
    Timing timing = Timing::linear;
    bool autoreverses = false;
    bool repeatsForever = false;
    bool additive = false;
    bool isTransition = false;  // a fade between two drawn states
    bool isSpring = false;
    double mass = 1;
    double stiffness = 0;
    double damping = 0;
    double initialVelocity = 0;
    std::vector<LayerAnimation> group;

    // How long a spring takes until its motion has died down to a thousandth
    // of its start.
    static double springSettlingDuration(double mass, double stiffness, double damping,
                                         double initialVelocity);
};

struct Layer {
    double cornerRadius = 0;
    bool continuousCorners = false;
    bool masksToBounds = false;
    std::map<std::string, LayerAnimation> animations;
    // Every animation ever added, in order, with its key, for tests and logs.
    std::vector<std::pair<std::string, LayerAnimation>> history;

    void add(const std::string& key, LayerAnimation animation);
    void remove(const std::string& key) { animations.erase(key); }
    const LayerAnimation* animation(const std::string& key) const;
};

class ViewWindow;

struct MouseEvent {
    Point locationInWindow;  // window coordinates, y up
    Point locationOnScreen;  // global coordinates of the desktop, y up
};

enum Autoresizing : unsigned {
    keepsFrame = 0,
    widthSizable = 1u << 0,
    heightSizable = 1u << 1,
};

class View : public std::enable_shared_from_this<View> {
  public:
    explicit View(Rect frame = {});
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    Rect frame() const { return frame_; }
    Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }
    void setFrame(const Rect& frame);
    void setFrameOrigin(const Point& origin) {
        setFrame({origin.x, origin.y, frame_.width, frame_.height});
    }
    virtual bool isFlipped() const { return false; }
    unsigned autoresizing = keepsFrame;

    void addSubview(std::shared_ptr<View> view);
    void removeFromSuperview();
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    View* superview() const { return superview_; }
    ViewWindow* window() const;

    double alpha = 1.0;
    bool hidden = false;

    // A layer exists once the view is made layer-backed.
    Layer* layer() { return layer_ ? &*layer_ : nullptr; }
    const Layer* layer() const { return layer_ ? &*layer_ : nullptr; }
    Layer& ensureLayer();

    bool needsDisplay() const { return needsDisplay_; }
    void setNeedsDisplay();
    // How many times the view was marked for redrawing, and drawn.
    int displayRequests() const { return displayRequests_; }
    int drawCount() const { return drawCount_; }

    // Draws the view itself, in its own coordinates (y down when flipped,
    // up otherwise).
    virtual void draw(cairo_t*) {}
    // Draws the view and its subviews into a context whose origin is the
    // view's top-left corner, y down.
    void render(cairo_t* cr);

    // The deepest view under a point given in the superview's coordinates,
    // or none.
    virtual View* hitTest(const Point& pointInSuperview);
    Point convertFromSuperview(const Point& point) const;
    Point convertFromWindow(const Point& windowPoint) const;
    Point convertToWindow(const Point& localPoint) const;
    // The part of the bounds not clipped away by a superview, in the view's
    // own coordinates.
    Rect visibleRect() const;

    // A view that does not handle a mouse event passes it up to its
    // superview, as along a responder chain.
    virtual void mouseDown(const MouseEvent& event);
    virtual void mouseDragged(const MouseEvent& event);
    virtual void mouseUp(const MouseEvent& event);
    virtual void mouseEntered(const MouseEvent&) {}
    virtual void mouseExited(const MouseEvent&) {}
    // Whether the view tracks the pointer entering and leaving its visible rect.
    virtual bool tracksPointer() const { return false; }
    virtual bool acceptsFirstMouse() const { return false; }
    virtual bool mouseDownCanMoveWindow() const { return true; }

    // Accessibility.
    virtual std::string accessibilityRole() const { return {}; }
    virtual std::string accessibilityLabel() const { return {}; }
    virtual bool accessibilityPerformPress() { return false; }

  protected:
    virtual void viewDidMoveToWindow() {}

  private:
    friend class ViewWindow;
    void resizeSubviews(double oldWidth, double oldHeight);
    void setWindow(ViewWindow* window);

    Rect frame_;
    View* superview_ = nullptr;
    ViewWindow* window_ = nullptr;
    std::vector<std::shared_ptr<View>> subviews_;
    std::optional<Layer> layer_;
    bool needsDisplay_ = true;
    int displayRequests_ = 0;
    int drawCount_ = 0;
};

// Hosts a root view and routes mouse events to it. Its frame is in global
// desktop coordinates with y up. Subclasses mirror the frame onto a real
// panel.
class ViewWindow {
  public:
    explicit ViewWindow(Rect frame);
    virtual ~ViewWindow();
    ViewWindow(const ViewWindow&) = delete;
    ViewWindow& operator=(const ViewWindow&) = delete;

    virtual Rect frame() const { return frame_; }
    virtual void setFrame(const Rect& frame);
    void setFrameOrigin(const Point& origin) {
        Rect current = frame();
        setFrame({origin.x, origin.y, current.width, current.height});
    }

    void setContentView(std::shared_ptr<View> view);
    View* contentView() const { return content_.get(); }

    // Mouse events at a point in global desktop coordinates (y up), as the
    // pointer is seen on screen: the window may move between two of them.
    void mouseDown(const Point& screenPoint);
    void mouseDragged(const Point& screenPoint);
    void mouseUp(const Point& screenPoint);
    void mouseMoved(const Point& screenPoint);
    // The screen point of a point in a view of this window.
    Point screenPoint(const View& view, const Point& localPoint) const;
    // Re-evaluates which tracking views hold the pointer, as after the
    // tracking areas were rebuilt.
    void updateTracking();

    // Draws the content at a scale into a new ARGB image of the window's size.
    cairo_surface_t* snapshot(double scale) const;

    // Called when some view was marked for redrawing.
    virtual void viewNeedsDisplay() {}

  private:
    MouseEvent eventAt(const Point& screenPoint) const;
    void trackPointer(const Point& screenPoint);

    Rect frame_;
    std::shared_ptr<View> content_;
    std::weak_ptr<View> mouseTarget_;
    std::optional<Point> lastPointer_;
    std::vector<std::weak_ptr<View>> inside_;
};

}  // namespace mirl::overlay
