/*
 * Decides whether an observed window may still be looked at, and produces its picture. validate
 * rereads the console session, the running app and the on-screen window list. windows and select
 * narrow the shareable content down to one window. capture asks for that window alone, one
 * screenshot per display it covers, and composes them into a W x H image. encode takes such an
 * image, blacks out the secure rectangles, caps the PNG size and returns Base64. Each call rereads
 * the desktop through the four stored platform references, which must outlive the service.
 */
#include "ScreenCaptureService.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>

#include "BitmapContext.hpp"
#include "CaptureSelection.hpp"
#include "Completion.hpp"
#include "Failures.hpp"
#include "ObservationGeometry.hpp"
#include "PNGEncoder.hpp"

namespace mirl {

namespace {

// Only a JSON boolean true counts; a missing key, a number or a string all read as false.
bool isBooleanTrue(const JSONValue* value) {
    return value && value->isBool() && value->boolPayload();
}

// Layer 0 is where normal app windows live; menus, panels and the overlay
// sit above it and never count as "in front".
bool isNormalLayer(const platform::WindowListEntry& entry) {
    // A missing layer is not layer 0, so such an entry can never be taken as the front window.
    if (!entry.layer) {
        return false;
    }
    std::optional<double> layer = entry.layer->number();
    return layer && *layer == 0;
}

// A window the owner can see: alpha absent, not a number, or above 0.
bool isVisibleAlpha(const platform::WindowListEntry& entry) {
    if (!entry.alpha) {
        return true;
    }
    std::optional<double> alpha = entry.alpha->number();
    // An alpha that is present but not numeric still counts as visible; only a numeric 0 or below
    // hides a window.
    return !alpha || *alpha > 0;
}

// Matches only when the field is a number exactly equal to the pid; an absent or non-numeric owner
// never matches.
bool hasPID(const std::optional<JSONValue>& field, pid_t pid) {
    if (!field) {
        return false;
    }
    std::optional<double> value = field->number();
    return value && *value == static_cast<double>(pid);
}

// A tile's output side: its destination size rounded half away from zero, at least 1.
int outputSide(double destination) {
    // Example: 799.5 becomes 800 and 0.4 becomes 1, so a screenshot request never asks for a zero
    // or negative side.
    return static_cast<int>(std::max(1.0, std::round(destination)));
}

std::string base64(const std::string& bytes) {
    // Every 3 input bytes become 4 characters, the last group padded, plus one byte for the
    // terminator EVP_EncodeBlock writes. Example: 5 bytes reserve 4*((5+2)/3)+1 = 9.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    // The returned count excludes the terminator, so resizing drops the trailing zero; a negative
    // count leaves an empty string.
    out.resize(static_cast<std::size_t>(std::max(written, 0)));
    return out;
}

}  // namespace

ScreenCaptureService::ScreenCaptureService(platform::ConsoleSession& console,
                                           platform::Workspace& workspace,
                                           platform::WindowList& windowList,
                                           platform::ScreenCapture& capture)
    : console_(console),
      workspace_(workspace),
      windowList_(windowList),
      capture_(capture),
      pngEncoder_(
          [](const platform::Image& image) { return platform::PNGEncoder::encode(image); }) {}

bool ScreenCaptureService::isLocked() {
    // An unreadable session dictionary, or one that is not an object, counts as locked, so
    // validate refuses rather than goes on.
    std::optional<JSONValue> dictionary = console_.copyCurrentDictionary();
    if (!dictionary || !dictionary->object()) {
        return true;
    }
    // A session that is not on the console counts as locked whatever its lock flag says.
    if (!isBooleanTrue(dictionary->find(platform::sessionOnConsoleKey))) {
        return true;
    }
    const JSONValue* locked = dictionary->find(platform::sessionScreenIsLockedKey);
    // With the session on the console, a missing or non-boolean lock flag reads as unlocked.
    if (locked && locked->isBool()) {
        return locked->boolPayload();
    }
    return false;
}

void ScreenCaptureService::validate(const Frame& frame, bool frontmost) {
    // Each check throws its own failure, and the order decides which one is reported when several
    // things changed: lock, then app, window, bounds, front status.
    if (isLocked()) {
        throw failure::ownerUnlock;
    }
    std::optional<platform::RunningApplication> app = workspace_.runningApplication(frame.pid);
    // The pid must still name a running app with the frame's bundle identifier; a missing or
    // different identifier, or a terminated app, all count as changed.
    if (!app || !app->bundleIdentifier || *app->bundleIdentifier != frame.bundleId ||
        app->terminated) {
        throw failure::observedAppChanged;
    }
    std::optional<std::vector<platform::WindowListEntry>> list =
        windowList_.copyWindowInfo(validateListOptions, platform::nullWindowID);
    // A window list that cannot be read is reported as the window not being visible.
    if (!list) {
        throw failure::windowNotVisible;
    }
    auto match = std::find_if(list->begin(), list->end(), [&](const platform::WindowListEntry& e) {
        std::optional<std::uint32_t> number = platform::uint32Field(e.number);
        return number && *number == frame.windowId;
    });
    // The window number must be on screen, owned by the frame's pid and carry bounds; any miss
    // counts as not visible.
    if (match == list->end() || !hasPID(match->ownerPID, frame.pid) || !match->bounds) {
        throw failure::windowNotVisible;
    }
    std::optional<Rect> bounds = platform::rectFromDictionary(*match->bounds);
    if (!bounds) {
        throw failure::windowNotVisible;
    }
    if (!ObservationGeometry::sameFrame(*bounds, frame.bounds, 1, true)) {
        throw failure::windowMoved;
    }
    if (!frontmost) {
        return;
    }
    // Front status needs both: the app is the frontmost application, and its window is the first
    // normal visible entry of the list.
    std::optional<platform::RunningApplication> front = workspace_.frontmostApplication();
    if (!front || front->processIdentifier != frame.pid) {
        throw failure::frontmostChanged;
    }
    // Takes the first layer-0 entry with visible alpha as the one in front, so the list's order
    // decides the answer.
    auto inFront = std::find_if(list->begin(), list->end(), [](const platform::WindowListEntry& e) {
        return isNormalLayer(e) && isVisibleAlpha(e);
    });
    if (inFront == list->end()) {
        throw failure::otherWindowInFront;
    }
    std::optional<std::uint32_t> frontNumber = platform::uint32Field(inFront->number);
    if (!frontNumber || *frontNumber != frame.windowId) {
        throw failure::otherWindowInFront;
    }
}

asio::awaitable<platform::ShareableContent> ScreenCaptureService::shareableContent() {
    platform::ShareableContentOptions options;
    // Both callers thus see only on-screen windows, without desktop windows.
    options.excludeDesktopWindows = true;
    options.onScreenWindowsOnly = true;
    platform::ShareableContentResult result =
        co_await platform::awaitCompletion<platform::ShareableContentResult>(
            [this, options](std::function<void(platform::ShareableContentResult)> done) {
                capture_.getShareableContent(options, std::move(done));
            });
    if (result.error) {
        // A platform error is rethrown unchanged to the awaiting caller.
        throw *result.error;
    }
    if (!result.content) {
        // A completion with neither content nor error: nothing can be shown safely.
        throw failure::captureNoResult;
    }
    co_return std::move(*result.content);
}

asio::awaitable<std::vector<platform::ShareableWindow>> ScreenCaptureService::windows(
    std::string bundleId) {
    platform::ShareableContent content = co_await shareableContent();
    std::vector<platform::ShareableWindow> kept;
    for (platform::ShareableWindow& window : content.windows) {
        bool ownedByApp =
            window.owningApplication && window.owningApplication->bundleIdentifier == bundleId;
        // Keeps layer-0 windows wider and taller than 1 point; a window with no owning application
        // never matches a bundle.
        if (ownedByApp && window.windowLayer == 0 && window.frame.width > 1 &&
            window.frame.height > 1) {
            kept.push_back(std::move(window));
        }
    }
    co_return kept;
}

asio::awaitable<platform::ShareableWindow> ScreenCaptureService::select(
    std::string bundleId, std::optional<std::uint32_t> windowId) {
    std::vector<platform::ShareableWindow> found = co_await windows(bundleId);
    // Without a number the choice is only unambiguous for exactly one observable window; none or
    // several fail as windowRequired.
    if (!windowId) {
        if (found.size() != 1) {
            throw failure::windowRequired;
        }
        co_return std::move(found.front());
    }
    for (platform::ShareableWindow& window : found) {
        if (window.windowID == *windowId) {
            co_return std::move(window);
        }
    }
    // A number that names no observable window of this app, including another app's window, fails
    // here.
    throw failure::windowMissing;
}

asio::awaitable<platform::ImageRef> ScreenCaptureService::capture(
    platform::ShareableWindow window, std::int64_t width, std::int64_t height,
    std::vector<std::uint32_t> excludedWindowIDs) {
    // Content is read again rather than taken from select, so the filter is built from the current
    // desktop.
    platform::ShareableContent content = co_await shareableContent();
    if (!window.owningApplication) {
        throw failure::captureNoApp;
    }
    // Windows are grouped by process id, not by bundle, so every window of the owning process goes
    // into the exclusion decision.
    const pid_t pid = window.owningApplication->processID;
    std::vector<std::uint32_t> appWindows;
    for (const platform::ShareableWindow& candidate : content.windows) {
        if (candidate.owningApplication && candidate.owningApplication->processID == pid) {
            appWindows.push_back(candidate.windowID);
        }
    }
    std::set<std::uint32_t> excluded =
        CaptureSelection::exclusions(window.windowID, appWindows, excludedWindowIDs);
    std::vector<std::uint32_t> included;
    for (const platform::ShareableWindow& candidate : content.windows) {
        // Only the target window itself can be included, and only if it is still in the current
        // content and not excluded.
        if (candidate.windowID == window.windowID && !excluded.contains(candidate.windowID)) {
            included.push_back(candidate.windowID);
        }
    }
    // Anything other than exactly one match, whether the window is gone, excluded or listed twice,
    // fails as captureWindowChanged.
    if (included.size() != 1) {
        throw failure::captureWindowChanged;
    }
    std::vector<Rect> displayFrames;
    for (const platform::ShareableDisplay& display : content.displays) {
        displayFrames.push_back(display.frame);
    }
    std::vector<CaptureSelection::Tile> tiles =
        CaptureSelection::tiles(window.frame, displayFrames, width, height);
    if (tiles.empty()) {
        // No tile means the window overlaps no display.
        throw failure::captureOffDisplay;
    }
    // A window on one display whose picture arrives at exactly the output
    // size needs no assembly: drawing it over the transparent bitmap would
    // copy it unchanged.
    const bool wholeTile = tiles.size() == 1 &&
                           tiles.front().destination ==
                               Rect{0, 0, static_cast<double>(width), static_cast<double>(height)};
    std::unique_ptr<platform::BitmapContext> bitmap;
    // The bitmap is made ahead only when assembly is certain; for a single whole tile it waits
    // until the screenshot turns out to have another size.
    if (!wholeTile) {
        bitmap = platform::BitmapContext::create(static_cast<int>(width), static_cast<int>(height));
        if (!bitmap) {
            throw failure::captureOffDisplay;
        }
    }
    // One request per display, each exactly the size of the pixels it
    // fills, strictly one after another.
    for (const CaptureSelection::Tile& tile : tiles) {
        platform::ContentFilter filter;
        // displayIndex counts into content.displays, which is the same order displayFrames was
        // built in.
        filter.displayID = content.displays[tile.displayIndex].displayID;
        filter.includedWindows = included;
        filter.includeMenuBar = false;
        platform::StreamConfiguration configuration;
        configuration.sourceRect = tile.source;
        // Output sides come from the destination, so a destination 640.4 wide asks for a 640-pixel
        // screenshot.
        configuration.width = outputSide(tile.destination.width);
        configuration.height = outputSide(tile.destination.height);
        configuration.showsCursor = false;
        configuration.scalesToFit = true;
        configuration.captureResolution = platform::CaptureResolution::best;
        configuration.includeChildWindows = false;
        // The start function captures only pointers: GCC 12 destroys the
        // by-value captures of a function object in a co_await expression
        // twice. The filter and configuration live in this frame meanwhile.
        const platform::ContentFilter* filterRef = &filter;
        const platform::StreamConfiguration* configurationRef = &configuration;
        platform::ScreenshotResult shot =
            co_await platform::awaitCompletion<platform::ScreenshotResult>(
                [this, filterRef,
                 configurationRef](std::function<void(platform::ScreenshotResult)> done) {
                    capture_.captureImage(*filterRef, *configurationRef, std::move(done));
                });
        if (shot.error) {
            throw *shot.error;
        }
        if (!shot.image) {
            throw failure::captureNoResult;
        }
        // Only a single screenshot at exactly W x H is returned as is; any size mismatch falls
        // through to drawing it into its destination.
        if (wholeTile && shot.image->width == width && shot.image->height == height) {
            co_return shot.image;
        }
        // Reached only for a whole tile whose screenshot came back at another size.
        if (!bitmap) {
            bitmap =
                platform::BitmapContext::create(static_cast<int>(width), static_cast<int>(height));
            if (!bitmap) {
                throw failure::captureOffDisplay;
            }
        }
        bitmap->drawImage(*shot.image, tile.destination);
    }
    // With several tiles the bitmap was made before the loop, so it exists here.
    platform::ImageRef image = bitmap->makeImage();
    if (!image) {
        throw failure::captureAssemble;
    }
    co_return image;
}

std::string ScreenCaptureService::encode(const platform::Image& image,
                                         const platform::ShareableWindow& window,
                                         std::int64_t width, std::int64_t height,
                                         const std::vector<Rect>& secureBounds) {
    const ObservationGeometry::ImageSize size{width, height};
    // A picture already at the output size is copied and blacked out pixel by pixel; any other
    // size is scaled by drawing.
    platform::ImageRef redacted = image.width == width && image.height == height
                                      ? redactedCopy(image, window.frame, size, secureBounds)
                                      : redactedDrawing(image, window.frame, size, secureBounds);
    std::optional<std::string> png = redacted ? pngEncoder_(*redacted) : std::nullopt;
    // A failed encoding and a PNG of maxPNGBytes or more both fail as captureTooLarge; nothing is
    // retried at a smaller size.
    if (!png || png->size() >= maxPNGBytes) {
        throw failure::captureTooLarge;
    }
    // Base64 grows the text by a third: a 3,000,000-byte PNG becomes 4,000,000 characters.
    return base64(*png);
}

platform::ImageRef ScreenCaptureService::redactedDrawing(const platform::Image& image,
                                                         const Rect& windowFrame,
                                                         ObservationGeometry::ImageSize size,
                                                         const std::vector<Rect>& secureBounds) {
    std::unique_ptr<platform::BitmapContext> bitmap = platform::BitmapContext::create(
        static_cast<int>(size.width), static_cast<int>(size.height));
    if (!bitmap) {
        throw failure::captureAllocate;
    }
    // Drawing into the full bitmap rectangle scales a picture of any size to W x H.
    bitmap->drawImage(image,
                      {0, 0, static_cast<double>(size.width), static_cast<double>(size.height)});
    // Opaque black, so each filled box hides everything beneath it.
    bitmap->setFillColor(0, 0, 0, 1);
    for (const Rect& secure : secureBounds) {
        // Each secure rectangle is turned into a box in the output bitmap relative to the window
        // frame.
        bitmap->fillRect(ObservationGeometry::redactionBox(secure, windowFrame, size));
    }
    return bitmap->makeImage();
}

platform::ImageRef ScreenCaptureService::redactedCopy(const platform::Image& image,
                                                      const Rect& windowFrame,
                                                      ObservationGeometry::ImageSize size,
                                                      const std::vector<Rect>& secureBounds) {
    // Drawing a picture of the bitmap's own size into it copies it pixel for
    // pixel, so the copy is made directly. Every pixel a box touches turns
    // opaque black: a box edge inside a pixel blackens the whole pixel
    // instead of blending it, which never shows more of a field.
    auto copy = std::make_shared<platform::Image>();
    // Copying the pixels can need a large allocation; its failure is reported as captureAllocate
    // rather than escaping as bad_alloc.
    try {
        copy->width = image.width;
        copy->height = image.height;
        copy->pixels = image.pixels;
    } catch (const std::bad_alloc&) {
        throw failure::captureAllocate;
    }
    // Called only when the picture has the output size, so rows are size.width pixels long and
    // indexing by size stays inside the copied buffer.
    const double w = static_cast<double>(size.width);
    const double h = static_cast<double>(size.height);
    for (const Rect& secure : secureBounds) {
        Rect box = ObservationGeometry::redactionBox(secure, windowFrame, size);
        // From the bitmap's bottom-left space to rows counted from the top.
        double top = h - box.maxY();
        // Edges round outwards and clamp to the image: a box from x 10.2 to 20.5 blackens columns
        // 10 to 20, and a box reaching outside is cut at the edge.
        double left = std::clamp(std::floor(box.minX()), 0.0, w);
        double right = std::clamp(std::ceil(box.maxX()), 0.0, w);
        double first = std::clamp(std::floor(top), 0.0, h);
        double last = std::clamp(std::ceil(top + box.height), 0.0, h);
        // A box wholly outside, or of zero width or height, clamps to an empty span and is
        // skipped; the negated comparisons also skip NaN edges.
        if (!(left < right) || !(first < last)) {
            continue;
        }
        for (auto row = static_cast<std::size_t>(first); row < static_cast<std::size_t>(last);
             ++row) {
            // Rows are stored top first, one 32-bit value per pixel, so a row starts at row times
            // the width.
            auto begin = copy->pixels.begin() +
                         static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(size.width) +
                                                     static_cast<std::size_t>(left));
            // Each row's span from left up to right, exclusive, gets the opaque-black value.
            std::fill(begin, begin + static_cast<std::ptrdiff_t>(right - left), 0xFF000000u);
        }
    }
    return copy;
}

}  // namespace mirl
