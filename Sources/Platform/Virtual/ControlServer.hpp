#pragma once

// The virtual desktop's control socket: a Unix stream socket that takes one
// JSON object per line and answers one line each. Every line runs on the
// main run loop (the desktop is single-threaded there); the socket's own
// threads only read, wait and write.
//
// The socket is created like the helper's own: the path must fit a socket
// address, its parent directory must belong to this user with mode 0700,
// nothing may exist at the path, and the socket gets mode 0600. Only peers of
// the same user are served.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirl {
class MainRunLoop;
}

namespace mirl::platform::virtualdesktop {

class VirtualDesktop;

class ControlServer {
  public:
    static constexpr std::size_t maxPathBytes = 102;
    static constexpr std::size_t maxLineBytes = 1 << 20;
    static constexpr std::size_t maxConnections = 8;

    // Throws DesktopSetupError when the path is unsafe or the socket fails.
    ControlServer(VirtualDesktop& desktop, MainRunLoop& loop, std::string path);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Closes the socket and every connection, removes the socket file and
    // waits for the threads. Call on the main thread.
    void stop();

  private:
    void acceptLoop();
    void serve(int fd);
    std::string runOnMain(const std::string& line);

    VirtualDesktop& desktop_;
    MainRunLoop& loop_;
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

}  // namespace mirl::platform::virtualdesktop
