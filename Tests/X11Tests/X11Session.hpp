#pragma once

// A private X session for the x11 tests, started the same way everywhere:
// Xvfb with one 2304x800 screen split into two RandR monitors (1280x800 and
// 1024x768), jwm, a private D-Bus session bus (the accessibility bus comes up
// through activation), the GTK test app, an xterm over part of it, and a
// nested Xephyr whose input counts as physical. Every process it starts, and
// every process those start, is ended by its own process identifier.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace mirl::x11test {

class X11Session {
  public:
    // Another user to run every process of the session as (only when the
    // tests run as root), so that a helper running as that user can reach
    // the X server and both buses.
    struct User {
        uid_t uid;
        gid_t gid;
    };

    // Starts everything, or leaves `skipReason` set when the X packages are
    // missing, or `failure` set when something did not come up.
    explicit X11Session(std::optional<User> user = std::nullopt);
    ~X11Session();
    X11Session(const X11Session&) = delete;
    X11Session& operator=(const X11Session&) = delete;

    std::string skipReason;
    std::string failure;

    std::string display;        // ":N"
    std::string nestedDisplay;  // the Xephyr display ":M"
    std::string busAddress;
    std::string directory;  // a private temporary directory
    std::string appLog;     // the GTK app's log
    pid_t appPid = 0;
    pid_t xtermPid = 0;
    pid_t xephyrPid = 0;

    // Runs a command with the session's environment and waits for it; true on status 0.
    bool run(const std::vector<std::string>& argv, const std::string& onDisplay = {});
    // Starts a command in the background with the session's environment.
    pid_t start(const std::vector<std::string>& argv, const std::string& onDisplay = {});
    // The GTK app's log lines so far.
    std::vector<std::string> appLines() const;
    // A command (for `run`) that sends one signal on the session bus from the
    // owner of the well-known `name`, as the real service would; "-" sends it
    // from a client that owns no name, as an impostor would. `arguments` is a
    // JSON array matching `signature`, e.g. "(b)" and "[true]".
    static std::vector<std::string> busSignal(const std::string& name, const std::string& path,
                                              const std::string& interface,
                                              const std::string& member,
                                              const std::string& signature,
                                              const std::string& arguments);

  private:
    std::optional<std::string> startServer(const std::vector<std::string>& argv, pid_t& pid);
    std::vector<std::string> environment(const std::string& onDisplay) const;
    // `argv` run as the session's user, ended by the kernel when this thread ends.
    std::vector<std::string> asUser(const std::vector<std::string>& argv) const;
    std::optional<User> user_;
    std::vector<pid_t> started_;
};

// Waits up to `seconds` for `condition`, polling; true when it held.
template <typename Condition>
bool waitUntil(Condition condition, double seconds = 30);

}  // namespace mirl::x11test

#include <chrono>
#include <thread>

template <typename Condition>
bool mirl::x11test::waitUntil(Condition condition, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}
