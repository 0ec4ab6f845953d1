#pragma once

// Running applications, installed applications and app activation.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PlatformError.hpp"

namespace mirl::platform {

enum class ActivationPolicy { regular, accessory, prohibited };

// A snapshot of one running application; reading it again gives fresh values.
struct RunningApplication {
    pid_t processIdentifier = 0;
    // Absent for processes without a bundle (command-line tools, helpers).
    std::optional<std::string> bundleIdentifier;
    // The localized name, when the app has one.
    std::optional<std::string> localizedName;
    // The path of the application bundle, when known.
    std::optional<std::string> bundlePath;
    bool terminated = false;
    bool active = false;
    ActivationPolicy activationPolicy = ActivationPolicy::regular;

    bool operator==(const RunningApplication&) const = default;
};

// How to open an application.
struct OpenConfiguration {
    // Bring the app to the front once it runs.
    bool activates = true;
    // Start a second copy even when one is running.
    bool createsNewInstance = false;
};

// What an open request completes with. Either field, both, or neither may be
// present: callers must decide what an empty completion means.
struct OpenResult {
    std::optional<RunningApplication> application;
    std::optional<PlatformError> error;
};

// Threading: main thread. Completions run on the main run loop, always after
// the call that started them has returned.
class Workspace {
  public:
    virtual ~Workspace() = default;

    // Every running application the user could see, in launch order.
    virtual std::vector<RunningApplication> runningApplications() = 0;
    // The running application with this process identifier, if any.
    virtual std::optional<RunningApplication> runningApplication(pid_t pid) = 0;
    // The app that receives key events, if any.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // The path of the installed application with this bundle identifier
    // (exact comparison), or nothing when it is not installed.
    virtual std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) = 0;
    // The name the file manager shows for a path (for an app, its bundle's
    // file name, which may still end in ".app").
    virtual std::string displayName(const std::string& path) = 0;
    // Opens (launches, or finds running) the application at `path`.
    virtual void openApplication(const std::string& path, const OpenConfiguration& configuration,
                                 std::function<void(OpenResult)> completion) = 0;
    // Brings the app's windows to the front. False when the system refused
    // (for example the app has terminated).
    virtual bool activate(pid_t pid) = 0;

    // The user's reduce-motion preference (accessibility display options).
    virtual bool accessibilityDisplayShouldReduceMotion() = 0;
};

// The helper's own application object.
class Application {
  public:
    virtual ~Application() = default;

    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    virtual ActivationPolicy activationPolicy() const = 0;
    // The helper's own process identifier, as it appears in event field 41 of
    // the events it posts and as the owner of its panels.
    virtual pid_t processIdentifier() const = 0;
};

}  // namespace mirl::platform
