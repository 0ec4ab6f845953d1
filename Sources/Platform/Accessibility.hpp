#pragma once

// The accessibility API: elements of other applications, their attributes
// and actions, and the process trust check.
//
// Threading: every call may be made from any thread (the helper reads whole
// trees on a worker) and blocks until the answer is there or the element's
// messaging time-out passes. Backends serialise internally. An element handle
// may be copied and used from any thread.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Geometry.hpp"

namespace mirl::platform {

// Error codes of accessibility calls, with the platform's numbers.
enum class AXError : int {
    success = 0,
    failure = -25200,
    illegalArgument = -25201,
    invalidUIElement = -25202,
    cannotComplete = -25204,  // the app did not answer within the messaging time-out
    attributeUnsupported = -25205,
    actionUnsupported = -25206,
    notImplemented = -25208,
    apiDisabled = -25211,
    noValue = -25212,
};

// What a backend keeps behind an element; compared with `equals`.
class AXElementRef {
  public:
    virtual ~AXElementRef() = default;
    virtual bool equals(const AXElementRef& other) const = 0;
};

// A handle to one element. Equal handles address the same element.
class AXElement {
  public:
    AXElement() = default;
    explicit AXElement(std::shared_ptr<const AXElementRef> ref) : ref_(std::move(ref)) {}

    bool isNull() const { return !ref_; }
    const AXElementRef* ref() const { return ref_.get(); }
    bool operator==(const AXElement& other) const {
        if (!ref_ || !other.ref_) {
            return ref_ == other.ref_;
        }
        return ref_ == other.ref_ || ref_->equals(*other.ref_);
    }

  private:
    std::shared_ptr<const AXElementRef> ref_;
};

struct AXSize {
    double width = 0;
    double height = 0;
    bool operator==(const AXSize&) const = default;
};

// A value of a type the helper does not interpret (a range, a URL, ...).
struct AXOtherValue {
    std::string typeName;
    bool operator==(const AXOtherValue&) const = default;
};

// An attribute value: points and sizes are in global display points, top-left origin.
using AXValue = std::variant<std::monostate, std::string, AXElement, std::vector<AXElement>, Point,
                             AXSize, bool, double, AXOtherValue>;

struct AXResult {
    AXError error = AXError::success;
    AXValue value;  // monostate unless error is success

    bool ok() const { return error == AXError::success; }
    const std::string* string() const { return ok() ? std::get_if<std::string>(&value) : nullptr; }
    const AXElement* element() const { return ok() ? std::get_if<AXElement>(&value) : nullptr; }
    const std::vector<AXElement>* elements() const {
        return ok() ? std::get_if<std::vector<AXElement>>(&value) : nullptr;
    }
    const Point* point() const { return ok() ? std::get_if<Point>(&value) : nullptr; }
    const AXSize* size() const { return ok() ? std::get_if<AXSize>(&value) : nullptr; }
    const bool* boolean() const { return ok() ? std::get_if<bool>(&value) : nullptr; }
};

// Attribute and action names, as the accessibility API spells them.
namespace ax {
inline constexpr std::string_view windows = "AXWindows";
inline constexpr std::string_view role = "AXRole";
inline constexpr std::string_view subrole = "AXSubrole";
inline constexpr std::string_view title = "AXTitle";
inline constexpr std::string_view description = "AXDescription";
inline constexpr std::string_view value = "AXValue";
inline constexpr std::string_view position = "AXPosition";
inline constexpr std::string_view size = "AXSize";
inline constexpr std::string_view children = "AXChildren";
inline constexpr std::string_view parent = "AXParent";
inline constexpr std::string_view focused = "AXFocused";
inline constexpr std::string_view focusedUIElement = "AXFocusedUIElement";
inline constexpr std::string_view press = "AXPress";
inline constexpr std::string_view secureTextFieldRole = "AXSecureTextField";
}  // namespace ax

// Keeps a bulk read of a subtree alive; see `Accessibility::prefetchTree`.
class AXTreeSnapshot {
  public:
    virtual ~AXTreeSnapshot() = default;
};

// What a walk over a subtree is about to read, element by element.
struct AXTreeRequest {
    // Read of every element of the subtree.
    std::vector<std::string_view> attributes;
    // Never read of an element `isSecret` marks, nor of anything below one.
    std::vector<std::string_view> secretAttributes;
    // Given an element's role and subrole reads; no function marks nothing.
    std::function<bool(const AXResult& role, const AXResult& subrole)> isSecret;
    // The subtree's extent: levels below the root, elements in all, and the
    // time the bulk read may take before it stops with what it has.
    int maxDepth = 0;
    std::size_t maxElements = 0;
    double budgetSeconds = 0;
};

class Accessibility {
  public:
    virtual ~Accessibility() = default;

    // The element of a running application (its windows are "AXWindows").
    // Always returns a handle; calls on it fail when the process is gone.
    virtual AXElement applicationElement(pid_t pid) = 0;
    // Sets how long calls through `element` wait for its app (seconds; 0 restores the default).
    virtual AXError setMessagingTimeout(const AXElement& element, double seconds) = 0;
    virtual AXResult copyAttributeValue(const AXElement& element, std::string_view attribute) = 0;
    virtual AXError setAttributeValue(const AXElement& element, std::string_view attribute,
                                      const AXValue& value) = 0;
    virtual AXError performAction(const AXElement& element, std::string_view action) = 0;
    // The process that owns the element; nothing when it cannot be read.
    virtual std::optional<pid_t> processIdentifier(const AXElement& element) = 0;

    // Reads `request.attributes` of `root` and of the elements below it at
    // once, for a walk that will ask for them one by one. While the returned
    // snapshot lives, `copyAttributeValue` called on the thread that asked
    // answers those reads from it; what it does not hold (a time-out, an
    // element added since) is read live, and every other thread always reads
    // live. The snapshot must not outlive this object. The default reads
    // nothing ahead, for backends whose single reads are cheap.
    virtual std::unique_ptr<AXTreeSnapshot> prefetchTree(const AXElement& root,
                                                         const AXTreeRequest& request) {
        (void)root;
        (void)request;
        return nullptr;
    }

    // Whether this process may use the accessibility API. With `prompt` the
    // system asks the owner to allow it when it may not.
    virtual bool isProcessTrusted(bool prompt) = 0;
    // Whether the system has a prompt for that trust at all; a desktop that
    // grants it by other means answers false.
    virtual bool hasTrustPrompt() const { return true; }
};

}  // namespace mirl::platform
