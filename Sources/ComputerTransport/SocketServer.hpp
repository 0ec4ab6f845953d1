#pragma once

// The helper's only door to the outside: a private Unix-domain stream socket
// that admits up to four peers of the same user, authenticates each with the
// hello handshake and then serves sealed requests.
//
// Threads: the accept loop runs on a thread of its own; every admitted
// connection is served on its own thread, which only reads, writes and
// waits; every connection has a serial event queue. The handler and the
// disconnect callback run on the main run loop. `stop()` and `sendEvent()`
// may be called from any thread and never wait on a peer.
//
// Lifetimes: a connection's thread ends the connection's event queue (and
// joins its thread) before it lets the connection go, so no queue thread ever
// drops the last reference to the connection that owns it.

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

#include "HelperChannel.hpp"
#include "MainRunLoop.hpp"
#include "Protocol.hpp"

namespace mirl {

class SocketServer : public std::enable_shared_from_this<SocketServer> {
public:
    using Handler = std::function<asio::awaitable<Response>(Request)>;

    static constexpr std::size_t maxPathBytes = 102;
    static constexpr int listenBacklog = 4;
    static constexpr std::size_t maxConnections = 4;
    static constexpr int helloReceiveTimeoutSeconds = 5;
    static constexpr int sendTimeoutSeconds = 1;
    // Pause before accepting again after the system ran short of
    // descriptors, buffers or memory.
    static constexpr std::chrono::milliseconds acceptRetryDelay{100};
    // How often a connection whose request waits (for the gate or for the
    // main loop to begin it) checks that its peer is still there.
    static constexpr std::chrono::milliseconds peerCheckInterval{50};
    static constexpr int capabilityDescriptor = 3;
    static constexpr std::size_t capabilityBytes = 64;
    // Methods that bypass the operation gate, so that the owner and the host
    // can always stop, pause, end, renew, ask for status or dismiss.
    static constexpr std::array<std::string_view, 6> gateExemptMethods = {
        "stop", "session.pause", "session.end", "session.heartbeat", "status", "indicator.dismiss"};

    static bool isGateExempt(std::string_view method);

    // Reads the bootstrap capability from descriptor 3 and closes it.
    static std::string inheritedToken();
    static std::string inheritedToken(int descriptor);

    // The server must be owned by a shared_ptr: the accept loop holds it
    // weakly and connection threads hold it strongly.
    static std::shared_ptr<SocketServer> create(std::string path, std::string token, Handler handler,
                                                std::function<void()> disconnected,
                                                MainRunLoop& loop);
    ~SocketServer();

    void start();
    void stop();
    void sendEvent(const JSONValue& event);
    // Waits up to `timeout` until the accept loop and every connection thread
    // have ended, as they do soon after stop(); true when they have. After
    // that no thread of the server touches the main run loop any more.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

    // For tests: called with the name of each point where only a shortage of
    // memory or threads can make the server fail ("connection" before a
    // connection is built, "thread" before its thread is started, "gate"
    // right after a request took the operation gate). The hook may throw to
    // stand in for that failure. Set it before start().
    using FaultHook = std::function<void(std::string_view point)>;
    void setFaultHook(FaultHook hook) { faultHook_ = std::move(hook); }

    const std::string& path() const { return path_; }

private:
    class Connection;

    SocketServer(std::string path, std::string token, Handler handler,
                 std::function<void()> disconnected, MainRunLoop& loop);

    class GatePermit;

    void acceptLoop();
    void admit(int fd);
    void serve(const std::shared_ptr<Connection>& connection);
    bool peerStillThere(const Connection& connection) const;
    void cleanup(const std::shared_ptr<Connection>& connection);
    bool write(std::string frame, const std::shared_ptr<Connection>& client);
    Request readRequest(int fd, HelperChannel* channel);
    void fault(std::string_view point) const;
    void threadEnded();

    std::string path_;
    std::string token_;
    Handler handler_;
    std::function<void()> disconnected_;
    MainRunLoop& loop_;

    std::mutex stateLock_;
    int listener_ = -1;
    // The descriptor the accept loop owns and closes when it ends.
    int acceptListener_ = -1;
    bool acceptLoopRunning_ = false;
    // Whether the socket file at `path_` is this server's to remove.
    bool ownsSocketFile_ = false;
    // Threads of this server still running (the accept loop and one per
    // connection), and the signal that the count changed or stop() began.
    std::size_t threads_ = 0;
    std::condition_variable stateChanged_;
    std::atomic<bool> stopping_{false};
    std::map<std::string, std::shared_ptr<Connection>> connections_;
    std::counting_semaphore<1> operation_{1};
    FaultHook faultHook_;
};

}  // namespace mirl
