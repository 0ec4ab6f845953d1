#pragma once

// A host-side connection to a running helper, and the launcher that starts a
// helper the way the host app does. Synchronous and single-threaded: one
// HelperConnection belongs to one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "HelperChannel.hpp"
#include "Protocol.hpp"

namespace mirl::host {

class HelperConnection {
public:
    // Connects to the socket at `path`; throws std::system_error on failure.
    static HelperConnection connect(const std::string& path);
    HelperConnection(HelperConnection&& other) noexcept;
    HelperConnection& operator=(HelperConnection&&) = delete;
    ~HelperConnection();

    // Performs the hello handshake; throws HelperFailure("auth") when the
    // helper does not prove the capability, std::runtime_error when the
    // connection closes.
    void hello(const std::string& token);
    bool authenticated() const { return channel_.has_value(); }

    // Sends a request (sealed once authenticated) and returns its request ID.
    std::string send(const std::string& method, JSONValue::Object params = {});
    // Reads frames until the response to `requestId` arrives; events read on
    // the way are kept for nextEvent().
    // Throws std::runtime_error when the connection closes or `timeout` passes.
    Response awaitResponse(const std::string& requestId,
                           std::chrono::milliseconds timeout = std::chrono::minutes(10));
    Response request(const std::string& method, JSONValue::Object params = {});
    // The next event, waiting up to `timeout` for one to arrive.
    std::optional<JSONValue> nextEvent(std::chrono::milliseconds timeout);

    // Raw access for tests of the transport itself.
    void writeRaw(std::string_view bytes);
    // The payload of the next frame, opened when authenticated; nothing when
    // the helper closed the connection or `timeout` passed. A partial frame
    // stays buffered for the next call.
    std::optional<std::string> readFrame(std::chrono::milliseconds timeout);
    // Whether the helper closed the connection within `timeout` without
    // sending another byte.
    bool closedWithoutData(std::chrono::milliseconds timeout);
    int descriptor() const { return fd_; }

private:
    explicit HelperConnection(int fd) : fd_(fd) {}
    // Reads until the buffer holds at least `count` bytes; false on a
    // time-out or a closed connection, keeping what arrived.
    bool fill(std::size_t count, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::optional<HelperChannel> channel_;
    // Received bytes not yet returned as a frame.
    std::string inbox_;
    std::deque<JSONValue> events_;
    std::uint64_t nextRequest_ = 1;
};

// Starts a helper executable as the host app does: a private 0700 directory
// for the socket, a pipe on descriptor 3 that carries the capability, then
// the pipe closed.
class HelperProcess {
public:
    struct Options {
        std::string executable;
        std::string token;
        // Run the helper as this user and group (only when started as root).
        std::optional<uid_t> uid;
        std::optional<gid_t> gid;
        // Where the private directory is made; /tmp when empty.
        std::string runtimeBase;
        // Socket path to pass instead of "<private dir>/helper.sock".
        std::string socketPathOverride;
        // Standard error of the helper goes to this file when set.
        std::string stderrPath;
        // Ask the kernel to send SIGTERM to the helper when the launching
        // thread ends, so a crashed test leaves no helper behind.
        bool dieWithParent = false;
        // Entries "NAME=value" added to the helper's environment.
        std::vector<std::string> environment;
    };

    static HelperProcess launch(const Options& options);
    HelperProcess(HelperProcess&& other) noexcept;
    HelperProcess& operator=(HelperProcess&&) = delete;
    ~HelperProcess();

    const std::string& socketPath() const { return socketPath_; }
    const std::string& directory() const { return directory_; }
    pid_t pid() const { return pid_; }

    // Waits until the socket accepts connections; false if the helper exited first.
    bool waitUntilListening(std::chrono::milliseconds timeout);
    // Sends SIGTERM and reaps; returns the wait status.
    int terminate();
    // Reaps the helper, waiting up to `timeout`; returns the wait status, or
    // nothing if it is still running.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    HelperProcess() = default;

    pid_t pid_ = -1;
    std::string directory_;
    std::string socketPath_;
};

}  // namespace mirl::host
