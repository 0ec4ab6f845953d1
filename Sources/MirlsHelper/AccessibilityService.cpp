#include "AccessibilityService.hpp"

#include <algorithm>

#include "Failures.hpp"
#include "ObservationGeometry.hpp"
#include "TextLimits.hpp"
#include "Unicode.hpp"

namespace mirl {

namespace {

constexpr std::string_view secureLabel = "Secure field (owner only)";

bool isAnswered(platform::AXError error) {
    return error == platform::AXError::success || error == platform::AXError::noValue ||
           error == platform::AXError::attributeUnsupported;
}

}  // namespace

AccessibilityService::AccessibilityService(platform::Accessibility& accessibility,
                                           const platform::Clock& clock)
    : accessibility_(accessibility), clock_(clock) {}

std::optional<std::string> AccessibilityService::string(const platform::AXElement& element,
                                                        std::string_view attribute) {
    platform::AXResult result = accessibility_.copyAttributeValue(element, attribute);
    if (const std::string* text = result.string()) {
        return *text;
    }
    return std::nullopt;
}

std::optional<Rect> AccessibilityService::bounds(const platform::AXElement& element) {
    platform::AXResult position =
        accessibility_.copyAttributeValue(element, platform::ax::position);
    platform::AXResult size = accessibility_.copyAttributeValue(element, platform::ax::size);
    const Point* origin = position.point();
    const platform::AXSize* extent = size.size();
    if (!origin || !extent || !(extent->width > 0) || !(extent->height > 0)) {
        return std::nullopt;
    }
    return Rect{origin->x, origin->y, extent->width, extent->height};
}

AccessibilityService::SecurityInfo AccessibilityService::securityInfo(
    const platform::AXElement& element) {
    platform::AXResult role = accessibility_.copyAttributeValue(element, platform::ax::role);
    if (!role.string()) {
        throw failure::axRoleUnverified;
    }
    platform::AXResult subroleResult =
        accessibility_.copyAttributeValue(element, platform::ax::subrole);
    if (!isAnswered(subroleResult.error)) {
        throw failure::axSubroleUnverified;
    }
    std::string subrole = subroleResult.string() ? *subroleResult.string() : std::string();
    return {*role.string(), isSecure(*role.string(), subrole)};
}

bool AccessibilityService::isSecure(const std::string& role, const std::string& subrole) {
    return role == platform::ax::secureTextFieldRole ||
           subrole == platform::ax::secureTextFieldRole ||
           unicode::lowercased(subrole).find("password") != std::string::npos;
}

platform::AXTreeRequest AccessibilityService::treeRequest() {
    platform::AXTreeRequest request;
    request.attributes = {platform::ax::role,  platform::ax::subrole, platform::ax::position,
                          platform::ax::size,  platform::ax::title,   platform::ax::description,
                          platform::ax::value, platform::ax::children};
    // The walk reads no text of a secure element or of anything inside one,
    // so neither may the read ahead. An element whose role or subrole cannot
    // be read counts as secure here; the walk refuses it anyway.
    request.secretAttributes = {platform::ax::title, platform::ax::description,
                                platform::ax::value};
    request.isSecret = [](const platform::AXResult& role, const platform::AXResult& subrole) {
        if (!role.string() || !isAnswered(subrole.error)) {
            return true;
        }
        return isSecure(*role.string(), subrole.string() ? *subrole.string() : std::string());
    };
    request.maxDepth = maxDepth;
    request.maxElements = maxElements + 1;
    request.budgetSeconds = readBudgetSeconds;
    return request;
}

ElementMap AccessibilityService::read(const Frame& frame) {
    invalidate();
    generation_ = frame.id;
    platform::AXElement app = accessibility_.applicationElement(frame.pid);
    accessibility_.setMessagingTimeout(app, messagingTimeoutSeconds);
    platform::AXResult windows = accessibility_.copyAttributeValue(app, platform::ax::windows);
    if (!windows.elements()) {
        throw failure::axNoTree;
    }
    std::vector<platform::AXElement> matches;
    for (const platform::AXElement& window : *windows.elements()) {
        std::optional<Rect> rect = bounds(window);
        if (rect && ObservationGeometry::sameFrame(*rect, frame.bounds, windowMatchPoints, false)) {
            matches.push_back(window);
        }
    }
    if (matches.size() != 1) {
        throw failure::windowAmbiguous;
    }
    Walk state;
    state.frame = &frame;
    state.start = clock_.uptimeSeconds();
    // The window's tree is read in bulk first and the walk takes its answers
    // from that read; the read ahead counts against the walk's budget and is
    // dropped when this read ends, so no later read sees its answers.
    std::unique_ptr<platform::AXTreeSnapshot> snapshot =
        accessibility_.prefetchTree(matches.front(), treeRequest());
    walk(state, matches.front(), 0, false);
    snapshot.reset();
    if (state.map.elements.size() > maxElements) {
        invalidate();
        throw failure::axWindowLimit;
    }
    secureRegions_ = state.map.secureBounds;
    return std::move(state.map);
}

void AccessibilityService::walk(Walk& state, const platform::AXElement& element, int depth,
                                bool secureAncestor) {
    if (depth > maxDepth || state.map.elements.size() > maxElements) {
        throw failure::axTreeLimit;
    }
    if (clock_.uptimeSeconds() - state.start >= readBudgetSeconds) {
        throw failure::axTimeout;
    }
    // An element that shows up twice (a cycle, or a shared child) is listed once.
    if (std::find(state.visited.begin(), state.visited.end(), element) != state.visited.end()) {
        return;
    }
    state.visited.push_back(element);

    SecurityInfo info = securityInfo(element);
    std::optional<Rect> rect = bounds(element);
    const bool secure = secureAncestor || info.secure;
    std::string label;
    if (secure) {
        if (!rect) {
            throw failure::axSecureNotFound;
        }
        state.map.secureBounds.push_back(*rect);
        label = secureLabel;
    } else if (auto title = string(element, platform::ax::title)) {
        label = std::move(*title);
    } else if (auto description = string(element, platform::ax::description)) {
        label = std::move(*description);
    }

    std::string ref = generation_ + ":" + std::to_string(state.map.elements.size() + 1);
    JSONValue::Object record{{"ref", ref},
                             {"role", TextLimits::prefix(info.role, std::string::npos)},
                             {"label", TextLimits::prefix(label, maxLabelCharacters)}};
    if (rect) {
        Rect pixels = ObservationGeometry::imagePixels(*rect, state.frame->bounds,
                                                       {state.frame->width, state.frame->height});
        record.emplace("bounds", JSONValue::Object{{"x", pixels.x},
                                                   {"y", pixels.y},
                                                   {"width", pixels.width},
                                                   {"height", pixels.height}});
    }
    if (secure) {
        secureRefs_.insert(ref);
    } else {
        refs_.emplace(ref, element);
        if (auto value = string(element, platform::ax::value)) {
            record.emplace("value", TextLimits::prefix(*value, maxValueCharacters));
        }
    }
    state.map.elements.emplace_back(std::move(record));

    platform::AXResult children =
        accessibility_.copyAttributeValue(element, platform::ax::children);
    if (!isAnswered(children.error)) {
        throw failure::axIncomplete;
    }
    if (const std::vector<platform::AXElement>* list = children.elements()) {
        for (const platform::AXElement& child : *list) {
            walk(state, child, depth + 1, secure);
        }
    }
}

void AccessibilityService::checkUpwards(const platform::AXElement& start,
                                        const HelperFailure& refusal) {
    platform::AXElement element = start;
    for (int checked = 0; checked < upwardCheckElements; ++checked) {
        if (securityInfo(element).secure) {
            throw refusal;
        }
        platform::AXResult parent =
            accessibility_.copyAttributeValue(element, platform::ax::parent);
        const platform::AXElement* next = parent.element();
        if (!next || next->isNull()) {
            return;
        }
        element = *next;
    }
}

platform::AXElement AccessibilityService::resolve(const std::string& ref, const Frame& frame) {
    const std::string prefix = frame.id + ":";
    if (generation_ != frame.id || ref.compare(0, prefix.size(), prefix) != 0) {
        throw failure::staleRefReadAgain;
    }
    if (secureRefs_.contains(ref)) {
        throw failure::ownerSecureField;
    }
    auto found = refs_.find(ref);
    if (found == refs_.end()) {
        throw failure::staleRef;
    }
    platform::AXElement element = found->second;
    std::optional<pid_t> pid = accessibility_.processIdentifier(element);
    if (!pid || *pid != frame.pid) {
        throw failure::elementAppChanged;
    }
    checkUpwards(element, failure::ownerSecureField);
    return element;
}

bool AccessibilityService::click(const std::string& ref, const Frame& frame) {
    platform::AXElement element = resolve(ref, frame);
    std::optional<Rect> rect = bounds(element);
    if (!rect || !ObservationGeometry::containsRect(frame.bounds, *rect)) {
        throw failure::elementOutsideObserved;
    }
    platform::AXError error = accessibility_.performAction(element, platform::ax::press);
    if (error == platform::AXError::success) {
        return true;
    }
    if (error == platform::AXError::actionUnsupported) {
        return false;
    }
    throw failure::axClickFailed;
}

void AccessibilityService::focus(const std::string& ref, const Frame& frame) {
    platform::AXElement element = resolve(ref, frame);
    if (accessibility_.setAttributeValue(element, platform::ax::focused, platform::AXValue(true)) !=
        platform::AXError::success) {
        throw failure::axFocusFailed;
    }
}

void AccessibilityService::assertSafeFocus(pid_t pid) {
    platform::AXElement app = accessibility_.applicationElement(pid);
    platform::AXResult focused =
        accessibility_.copyAttributeValue(app, platform::ax::focusedUIElement);
    const platform::AXElement* element = focused.element();
    if (!element || element->isNull()) {
        throw failure::ownerFocusUnverified;
    }
    checkUpwards(*element, failure::ownerPasswordField);
}

void AccessibilityService::invalidate() {
    refs_.clear();
    secureRefs_.clear();
    secureRegions_.clear();
    generation_.clear();
}

}  // namespace mirl
