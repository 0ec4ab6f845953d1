#include "SocketServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "Failures.hpp"

namespace mirl {

namespace {

// A serial queue: jobs run one after another, in submission order, on a
// thread of the queue's own.
//
// `close()` refuses new jobs, lets the queued ones finish and joins the
// thread; the owner calls it from a thread of its own before letting the
// queue go. The thread keeps the queue's state alive by itself, so even a
// queue destroyed from inside one of its jobs leaves the thread nothing
// freed to touch.
class SerialQueue {
public:
    SerialQueue() : state_(std::make_shared<State>()) {
        worker_ = std::thread([state = state_] { drain(*state); });
    }
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    ~SerialQueue() { close(); }

    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closing) {
                return;
            }
            state_->jobs.push_back(std::move(job));
        }
        state_->ready.notify_one();
    }

    void close() {
        {
            std::lock_guard lock(state_->mutex);
            state_->closing = true;
        }
        state_->ready.notify_one();
        if (!worker_.joinable()) {
            return;
        }
        if (worker_.get_id() == std::this_thread::get_id()) {
            worker_.detach();
            return;
        }
        worker_.join();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> jobs;
        bool closing = false;
    };

    static void drain(State& state) {
        std::unique_lock lock(state.mutex);
        while (true) {
            state.ready.wait(lock, [&] { return state.closing || !state.jobs.empty(); });
            if (state.jobs.empty()) {
                return;
            }
            auto job = std::move(state.jobs.front());
            state.jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::shared_ptr<State> state_;
    std::thread worker_;
};

std::string randomUUID() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("secure random source failed");
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

void setTimeout(int fd, int option, int seconds) {
    timeval value{};
    value.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

std::string readExactly(int fd, std::size_t count) {
    std::string buffer(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, buffer.data() + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        throw failure::disconnected;
    }
    return buffer;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

class SocketServer::Connection {
public:
    Connection(int fd, std::string id) : fd(fd), id(std::move(id)) {}

    // Shuts the descriptor down for both directions unless it is already
    // closed. Never waits for a write in progress: the write fails instead.
    void shutDown() {
        std::lock_guard lock(descriptorLock);
        if (!closed) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Closes the descriptor once no write can be using it any more.
    void closeDescriptor() {
        std::lock_guard writer(writerLock);
        std::lock_guard lock(descriptorLock);
        if (!closed) {
            ::close(fd);
            closed = true;
        }
    }

    const int fd;
    const std::string id;
    // Held for every seal and write; a slow peer can keep it for long.
    std::mutex writerLock;
    // Guards `closed` and the shutdown and close of `fd`; never held during
    // I/O, so stop() can always take it. Taken after `writerLock` when both
    // are held.
    std::mutex descriptorLock;
    SerialQueue events;
    // Set once under the state lock before `authenticated` turns true.
    std::optional<HelperChannel> channel;
    bool authenticated = false;
    // Set when the descriptor is closed, so that a late stop() never shuts
    // down a reused descriptor number.
    bool closed = false;
};

// One request's hold on the operation gate, released on every way out.
class SocketServer::GatePermit {
public:
    GatePermit() = default;
    GatePermit(const GatePermit&) = delete;
    GatePermit& operator=(const GatePermit&) = delete;
    ~GatePermit() {
        if (gate_ != nullptr) {
            gate_->release();
        }
    }

    // Waits for the gate while `stillWanted` holds; false when it stopped holding.
    bool acquire(std::counting_semaphore<1>& gate, const std::function<bool()>& stillWanted) {
        while (!gate.try_acquire_for(peerCheckInterval)) {
            if (!stillWanted()) {
                return false;
            }
        }
        gate_ = &gate;
        return true;
    }

private:
    std::counting_semaphore<1>* gate_ = nullptr;
};

bool SocketServer::isGateExempt(std::string_view method) {
    for (auto exempt : gateExemptMethods) {
        if (exempt == method) {
            return true;
        }
    }
    return false;
}

std::string SocketServer::inheritedToken() { return inheritedToken(capabilityDescriptor); }

std::string SocketServer::inheritedToken(int descriptor) {
    // One fixed buffer, one byte longer than a capability so that a longer
    // one is seen: the capability is never copied as it arrives in pieces,
    // and every path, refusals included, wipes the buffer.
    std::array<char, capabilityBytes + 1> bytes{};
    struct Wipe {
        std::array<char, capabilityBytes + 1>& bytes;
        ~Wipe() { HelperChannel::wipe(bytes.data(), bytes.size()); }
    } wipe{bytes};
    std::size_t have = 0;
    while (true) {
        ssize_t n = ::read(descriptor, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw failure::bootstrapMissing;
        }
        if (n == 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
        if (have > capabilityBytes) {
            throw failure::bootstrapInvalid;
        }
    }
    ::close(descriptor);
    std::string_view text(bytes.data(), have);
    bool lowercaseHex = have == capabilityBytes &&
                        text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (!lowercaseHex) {
        throw failure::bootstrapInvalid;
    }
    return std::string(text);
}

std::shared_ptr<SocketServer> SocketServer::create(std::string path, std::string token,
                                                   Handler handler,
                                                   std::function<void()> disconnected,
                                                   MainRunLoop& loop) {
    return std::shared_ptr<SocketServer>(new SocketServer(
        std::move(path), std::move(token), std::move(handler), std::move(disconnected), loop));
}

SocketServer::SocketServer(std::string path, std::string token, Handler handler,
                           std::function<void()> disconnected, MainRunLoop& loop)
    : path_(std::move(path)),
      token_(std::move(token)),
      handler_(std::move(handler)),
      disconnected_(std::move(disconnected)),
      loop_(loop) {}

SocketServer::~SocketServer() { stop(); }

void SocketServer::fault(std::string_view point) const {
    if (faultHook_) {
        faultHook_(point);
    }
}

void SocketServer::start() {
    if (geteuid() == 0 || path_.size() > maxPathBytes) {
        throw failure::socketPath;
    }
    // The path without its last component: "." for a bare name, "/" for a
    // name at the root.
    std::size_t slash = path_.rfind('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path_.substr(0, slash);
    struct stat parentInfo {};
    bool privateParent = ::lstat(parent.c_str(), &parentInfo) == 0 &&
                         S_ISDIR(parentInfo.st_mode) && parentInfo.st_uid == geteuid() &&
                         (parentInfo.st_mode & 07777) == 0700;
    if (!privateParent) {
        throw failure::socketParent;
    }
    struct stat existing {};
    if (::lstat(path_.c_str(), &existing) == 0 || errno != ENOENT) {
        throw failure::socketExists;
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw failure::socketCreate;
    }
    {
        std::lock_guard lock(stateLock_);
        listener_ = fd;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        std::lock_guard lock(stateLock_);
        listener_ = -1;
        throw failure::socketBind;
    }
    {
        std::lock_guard lock(stateLock_);
        ownsSocketFile_ = true;
    }
    if (::chmod(path_.c_str(), 0600) != 0 || ::listen(fd, listenBacklog) != 0) {
        stop();
        throw failure::socketSecure;
    }
    {
        std::lock_guard lock(stateLock_);
        acceptLoopRunning_ = true;
        acceptListener_ = fd;
        ++threads_;
    }
    std::weak_ptr<SocketServer> weak = weak_from_this();
    try {
        std::thread([weak, fd] {
            auto server = weak.lock();
            if (!server) {
                ::close(fd);
                return;
            }
            server->acceptLoop();
            server->threadEnded();
        }).detach();
    } catch (const std::exception&) {
        {
            std::lock_guard lock(stateLock_);
            acceptLoopRunning_ = false;
            acceptListener_ = -1;
            --threads_;
        }
        stop();
        throw failure::socketCreate;
    }
}

void SocketServer::threadEnded() {
    // The thread's own OpenSSL state (random generator, caches) goes now:
    // once the count reaches zero the process may exit before the thread
    // has finished unwinding.
    OPENSSL_thread_stop();
    {
        std::lock_guard lock(stateLock_);
        --threads_;
    }
    stateChanged_.notify_all();
}

bool SocketServer::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(stateLock_);
    return stateChanged_.wait_for(lock, timeout, [this] { return threads_ == 0; });
}

void SocketServer::acceptLoop() {
    // Closes the listener on the way out. stop() only shuts it down (under
    // the state lock), so accept is never called on a reused number.
    struct CloseOnExit {
        SocketServer& server;
        ~CloseOnExit() {
            int fd;
            {
                std::lock_guard lock(server.stateLock_);
                server.acceptLoopRunning_ = false;
                fd = std::exchange(server.acceptListener_, -1);
                server.listener_ = -1;
            }
            ::close(fd);
        }
    } closeOnExit{*this};
    // Waits out a shortage before the next accept; false once stop() began.
    auto pause = [this] {
        std::unique_lock lock(stateLock_);
        return !stateChanged_.wait_for(lock, acceptRetryDelay, [this] { return listener_ < 0; });
    };
    while (true) {
        int listener;
        {
            std::lock_guard lock(stateLock_);
            listener = listener_;
        }
        if (listener < 0) {
            return;
        }
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            switch (errno) {
            case EINTR:
            case ECONNABORTED:
                continue;
            // The pending peer stays in the backlog until descriptors,
            // buffers or memory are free again.
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                if (pause()) {
                    continue;
                }
                return;
            default:
                // What stop() causes by shutting the listener down.
                return;
            }
        }
        try {
            admit(fd);
        } catch (const std::exception&) {
            // admit() has closed the descriptor; the next peer may fare better.
            if (!pause()) {
                return;
            }
        }
    }
}

void SocketServer::admit(int fd) {
    // Owns the descriptor until a serving thread has taken it over.
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } owned{fd};
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
        peer.uid != geteuid()) {
        return;
    }
    // Only this thread adds connections, so a slot free now is still free
    // below; a refused peer costs no connection, queue or thread.
    {
        std::lock_guard lock(stateLock_);
        if (listener_ < 0 || connections_.size() >= maxConnections) {
            return;
        }
    }
    fault("connection");
    auto connection = std::make_shared<Connection>(fd, randomUUID());
    owned.fd = -1;
    bool stopped;
    {
        std::lock_guard lock(stateLock_);
        stopped = listener_ < 0;
        if (!stopped) {
            connections_.emplace(connection->id, connection);
            ++threads_;
        }
    }
    if (stopped) {
        connection->closeDescriptor();
        return;
    }
    try {
        fault("thread");
        std::thread([server = shared_from_this(), connection]() mutable {
            server->serve(connection);
            // The connection goes first: its teardown happens here, on a
            // thread it does not own.
            connection.reset();
            server->threadEnded();
        }).detach();
    } catch (const std::exception&) {
        {
            std::lock_guard lock(stateLock_);
            connections_.erase(connection->id);
            --threads_;
        }
        stateChanged_.notify_all();
        connection->events.close();
        connection->closeDescriptor();
        throw;
    }
}

Request SocketServer::readRequest(int fd, HelperChannel* channel) {
    std::string header = readExactly(fd, Framing::headerBytes);
    std::string body = readExactly(fd, Framing::length(header));
    if (channel != nullptr) {
        body = channel->open(body);
    }
    return Framing::decodeRequest(body);
}

bool SocketServer::peerStillThere(const Connection& connection) const {
    if (stopping_.load()) {
        return false;
    }
    // A peer that closed (or a descriptor stop() shut down) reports a
    // hang-up; data it sent before closing does not hide that.
    pollfd watch{connection.fd, POLLRDHUP, 0};
    int ready;
    do {
        ready = ::poll(&watch, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

void SocketServer::serve(const std::shared_ptr<Connection>& connection) {
    const int fd = connection->fd;
    setTimeout(fd, SO_RCVTIMEO, helloReceiveTimeoutSeconds);
    setTimeout(fd, SO_SNDTIMEO, sendTimeoutSeconds);
    try {
        Request hello = readRequest(fd, nullptr);
        if (hello.method != "hello") {
            cleanup(connection);
            return;
        }
        auto accepted = HelperChannel::accept(token_, hello.params);
        // The only unsealed frame: the connection has no channel yet.
        if (!write(Framing::encode(Response(hello.requestId, accepted.result)), connection)) {
            cleanup(connection);
            return;
        }
        {
            std::lock_guard lock(stateLock_);
            connection->channel.emplace(std::move(accepted.channel));
            connection->authenticated = true;
        }
        setTimeout(fd, SO_RCVTIMEO, 0);
        HelperChannel& channel = *connection->channel;
        // A request whose peer has gone, or that the server stops for, is
        // dropped while it still waits: it must neither run for nobody nor
        // keep its slot and a late disconnect pending.
        std::function<bool()> stillWanted = [this, &connection] {
            return peerStillThere(*connection);
        };
        while (true) {
            Request request = readRequest(fd, &channel);
            std::optional<Response> response;
            {
                GatePermit permit;
                if (!isGateExempt(request.method)) {
                    if (!permit.acquire(operation_, stillWanted)) {
                        break;
                    }
                    fault("gate");
                }
                response = loop_.runAndWait<Response>(
                    [this, request]() -> asio::awaitable<Response> { return handler_(request); },
                    stillWanted, peerCheckInterval);
            }
            if (!response) {
                break;
            }
            std::string frame;
            try {
                frame = Framing::encode(*response);
            } catch (const std::exception&) {
                break;
            }
            if (!write(std::move(frame), connection)) {
                break;
            }
        }
    } catch (const std::exception&) {
        // Transport failures are never answered: the connection just ends.
    }
    cleanup(connection);
}

void SocketServer::cleanup(const std::shared_ptr<Connection>& connection) {
    bool wasAuthenticated = false;
    {
        std::lock_guard lock(stateLock_);
        wasAuthenticated = connection->authenticated;
        connection->authenticated = false;
        auto it = connections_.find(connection->id);
        if (it != connections_.end() && it->second == connection) {
            connections_.erase(it);
        }
    }
    // Wakes an event write that waits on a slow peer, so the queue can end.
    connection->shutDown();
    // Every event job has run (or was dropped) once this returns, and none
    // holds the connection any more: this thread, not the queue's, lets it go.
    connection->events.close();
    connection->closeDescriptor();
    if (wasAuthenticated && disconnected_) {
        loop_.post(disconnected_);
    }
}

bool SocketServer::write(std::string frame, const std::shared_ptr<Connection>& client) {
    std::lock_guard writer(client->writerLock);
    {
        std::lock_guard state(stateLock_);
        auto it = connections_.find(client->id);
        if (it == connections_.end() || it->second != client) {
            return false;
        }
    }
    if (client->channel) {
        try {
            frame = client->channel->seal(std::string_view(frame).substr(Framing::headerBytes));
        } catch (const std::exception&) {
            // The channel has used up this sequence number: every later
            // frame would be refused, so the connection ends here.
            client->shutDown();
            return false;
        }
    }
    if (!writeAll(client->fd, frame)) {
        client->shutDown();
        return false;
    }
    return true;
}

void SocketServer::sendEvent(const JSONValue& event) {
    std::shared_ptr<const std::string> frame;
    try {
        frame = std::make_shared<const std::string>(Framing::encode(event));
    } catch (const std::exception&) {
        return;
    }
    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard lock(stateLock_);
        for (const auto& [id, connection] : connections_) {
            if (connection->authenticated) {
                targets.push_back(connection);
            }
        }
    }
    std::weak_ptr<SocketServer> weak = weak_from_this();
    for (const auto& connection : targets) {
        // The job holds the connection weakly: the connection owns the queue.
        std::weak_ptr<Connection> weakConnection = connection;
        try {
            connection->events.submit([weak, weakConnection, frame] {
                auto server = weak.lock();
                auto client = weakConnection.lock();
                if (server && client) {
                    server->write(*frame, client);
                }
            });
        } catch (const std::exception&) {
            // Out of memory for the job: this connection misses the event.
        }
    }
}

void SocketServer::stop() {
    stopping_.store(true);
    std::vector<std::shared_ptr<Connection>> snapshot;
    bool closeListener = false;
    int listener;
    bool removeFile;
    {
        std::lock_guard lock(stateLock_);
        listener = std::exchange(listener_, -1);
        if (listener >= 0) {
            // Under the lock: the accept loop closes the descriptor only
            // after it saw `listener_` turn negative here.
            ::shutdown(listener, SHUT_RDWR);
            closeListener = !acceptLoopRunning_;
        }
        removeFile = std::exchange(ownsSocketFile_, false);
        for (const auto& [id, connection] : connections_) {
            snapshot.push_back(connection);
        }
    }
    stateChanged_.notify_all();
    // Each serving thread wakes from its read and closes its own descriptor.
    for (const auto& connection : snapshot) {
        connection->shutDown();
    }
    if (closeListener) {
        ::close(listener);
    }
    if (removeFile) {
        ::unlink(path_.c_str());
    }
}

}  // namespace mirl
