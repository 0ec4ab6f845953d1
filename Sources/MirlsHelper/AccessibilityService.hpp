#pragma once

// Reads the accessibility tree of the one approved window into a bounded
// list of element records, hands out references later actions can name,
// and keeps secure fields (password fields and everything inside them) out
// of reach: their text is never read, their references never resolve, and
// their rectangles go to the screenshot encoder to be blacked out.
//
// Threading: `read` runs on a worker, on a fresh instance no other code can
// see yet; every other operation runs on the main thread on the instance the
// driver holds. No instance is used from two threads at once, so there are
// no locks. Accessibility calls block; the messaging time-out and the read
// budget bound how long.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Accessibility.hpp"
#include "Clock.hpp"
#include "ControlLease.hpp"
#include "Geometry.hpp"
#include "Protocol.hpp"

namespace mirl {

// The result of one read: the element records in walk order, and the
// rectangles (global points) of every secure element.
struct ElementMap {
    std::vector<JSONValue> elements;
    std::vector<Rect> secureBounds;
};

class AccessibilityService {
  public:
    static constexpr std::size_t maxElements = 511;
    static constexpr int maxDepth = 10;
    static constexpr double readBudgetSeconds = 2;
    static constexpr double messagingTimeoutSeconds = 0.25;
    static constexpr double windowMatchPoints = 2;
    static constexpr int upwardCheckElements = 12;
    static constexpr std::size_t maxLabelCharacters = 256;
    static constexpr std::size_t maxValueCharacters = 512;

    AccessibilityService(platform::Accessibility& accessibility, const platform::Clock& clock);

    // Reads the frame's window; on success the references belong to `frame.id`.
    ElementMap read(const Frame& frame);
    // The element a reference of this frame names, if it is not secure and
    // nothing above it is.
    platform::AXElement resolve(const std::string& ref, const Frame& frame);
    // Presses the element. False when it has no press action.
    bool click(const std::string& ref, const Frame& frame);
    // Gives the element keyboard focus.
    void focus(const std::string& ref, const Frame& frame);
    // Fails unless the app's focused element is readable and not secure.
    void assertSafeFocus(pid_t pid);
    // Forgets every reference and secure region.
    void invalidate();

    const std::vector<Rect>& secureRegions() const { return secureRegions_; }
    const std::string& generation() const { return generation_; }
    // The element's rectangle when its position and a positive size read.
    std::optional<Rect> bounds(const platform::AXElement& element);

  private:
    struct SecurityInfo {
        std::string role;
        bool secure = false;
    };
    struct Walk {
        const Frame* frame = nullptr;
        double start = 0;
        std::vector<platform::AXElement> visited;
        ElementMap map;
    };

    // Whether a role and subrole mark a secure element.
    static bool isSecure(const std::string& role, const std::string& subrole);
    // What a read's walk asks of every element, for the bulk read ahead.
    static platform::AXTreeRequest treeRequest();
    SecurityInfo securityInfo(const platform::AXElement& element);
    std::optional<std::string> string(const platform::AXElement& element,
                                      std::string_view attribute);
    void walk(Walk& state, const platform::AXElement& element, int depth, bool secureAncestor);
    // Walks up from `element` through at most 12 elements and throws
    // `refusal` at the first secure one.
    void checkUpwards(const platform::AXElement& element, const HelperFailure& refusal);

    platform::Accessibility& accessibility_;
    const platform::Clock& clock_;
    std::map<std::string, platform::AXElement, std::less<>> refs_;
    std::set<std::string, std::less<>> secureRefs_;
    std::vector<Rect> secureRegions_;
    std::string generation_;
};

}  // namespace mirl
