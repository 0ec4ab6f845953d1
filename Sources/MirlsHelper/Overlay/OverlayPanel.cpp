/*
 * Wraps a desktop panel as a view window. create routes the panel's mouse events to deliver, which
 * maps each event kind onto the window's mouse methods. setContent makes the panel's content layer
 * render the content view. Frame changes go to the panel first and then to the window's own
 * record.
 */
#include "OverlayPanel.hpp"

namespace mirl::overlay {

std::shared_ptr<OverlayPanel> OverlayPanel::create(std::shared_ptr<platform::Panel> panel) {
    std::shared_ptr<OverlayPanel> made(new OverlayPanel(std::move(panel)));
    // The handler holds the window weakly so the panel does not keep its owner alive. Events that
    // arrive after the window is gone are dropped.
    std::weak_ptr<OverlayPanel> weak = made;
    made->panel_->setMouseHandler([weak](const platform::PanelMouseEvent& event) {
        if (auto self = weak.lock()) {
            self->deliver(event);
        }
    });
    return made;
}

OverlayPanel::OverlayPanel(std::shared_ptr<platform::Panel> panel)
    : ViewWindow(panel->frame()), panel_(std::move(panel)) {}

void OverlayPanel::setFrame(const Rect& frame, std::optional<platform::AnimationTiming> animation) {
    panel_->setFrame(frame, animation);
    ViewWindow::setFrame(frame);
}

void OverlayPanel::setContent(std::shared_ptr<View> view) {
    // The draw callback holds the view weakly. Once nothing else holds the view, the layer draws
    // nothing.
    std::weak_ptr<View> weak = view;
    setContentView(std::move(view));
    panel_->contentLayer()->setDrawCallback([weak](cairo_t* cr, platform::Size) {
        if (auto content = weak.lock()) {
            content->render(cr);
        }
    });
    panel_->contentLayer()->setNeedsDisplay();
}

void OverlayPanel::viewNeedsDisplay() {
    panel_->contentLayer()->setNeedsDisplay();
}

void OverlayPanel::deliver(const platform::PanelMouseEvent& event) {
    // Only the primary button presses the pill's buttons or drags it.
    using Kind = platform::PanelMouseEvent::Kind;
    // A right-button press, drag or release is dropped entirely. Enter, move and exit events still
    // reach mouseMoved.
    if (event.rightButton &&
        (event.kind == Kind::down || event.kind == Kind::dragged || event.kind == Kind::up)) {
        return;
    }
    switch (event.kind) {
        case Kind::down:
            mouseDown(event.screenLocation);
            break;
        case Kind::dragged:
            mouseDragged(event.screenLocation);
            break;
        case Kind::up:
            mouseUp(event.screenLocation);
            break;
        case Kind::entered:
        case Kind::moved:
        case Kind::exited:
            mouseMoved(event.screenLocation);
            break;
    }
}

}  // namespace mirl::overlay
