#include "SocketServer.hpp"

#include <fcntl.h>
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
// thread of the queue's own. Destroying the queue lets queued jobs finish.
class SerialQueue {
public:
    SerialQueue() : worker_([this] { drain(); }) {}
    ~SerialQueue() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        ready_.notify_one();
        // The last owner may be a job on this very queue; then the thread
        // cannot join itself and finishes on its own.
        if (worker_.get_id() == std::this_thread::get_id()) {
            worker_.detach();
        } else {
            worker_.join();
        }
    }

    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    void drain() {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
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

    const int fd;
    const std::string id;
    std::mutex writerLock;
    SerialQueue events;
    // Set once under the state lock before `authenticated` turns true.
    std::optional<HelperChannel> channel;
    bool authenticated = false;
    // Set under the writer lock when the descriptor is closed, so that a
    // late stop() never shuts down a reused descriptor number.
    bool closed = false;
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
    if (::chmod(path_.c_str(), 0600) != 0 || ::listen(fd, listenBacklog) != 0) {
        stop();
        throw failure::socketSecure;
    }
    {
        std::lock_guard lock(stateLock_);
        acceptLoopRunning_ = true;
        acceptListener_ = fd;
    }
    std::weak_ptr<SocketServer> weak = weak_from_this();
    std::thread([weak, fd] {
        if (auto server = weak.lock()) {
            server->acceptLoop();
            return;
        }
        ::close(fd);
    }).detach();
}

void SocketServer::acceptLoop() {
    // Closes the listener on the way out, once stop() has shut it down.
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
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    } closeOnExit{*this};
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
        if (fd < 0 && errno == EINTR) {
            continue;
        }
        if (fd < 0) {
            return;
        }
        ucred peer{};
        socklen_t peerSize = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
            peer.uid != geteuid()) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_shared<Connection>(fd, randomUUID());
        {
            std::lock_guard lock(stateLock_);
            if (listener_ < 0 || connections_.size() >= maxConnections) {
                ::close(fd);
                continue;
            }
            connections_.emplace(connection->id, connection);
        }
        std::thread([server = shared_from_this(), connection] { server->serve(connection); })
            .detach();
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
        while (true) {
            Request request = readRequest(fd, &channel);
            bool gated = !isGateExempt(request.method);
            if (gated) {
                operation_.acquire();
            }
            std::optional<Response> response = loop_.runAndWait<Response>(
                [this, request]() -> asio::awaitable<Response> { return handler_(request); });
            if (gated) {
                operation_.release();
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
    {
        std::lock_guard lock(connection->writerLock);
        ::close(connection->fd);
        connection->closed = true;
    }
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
            return false;
        }
    }
    if (!writeAll(client->fd, frame)) {
        ::shutdown(client->fd, SHUT_RDWR);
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
        // The job holds the connection weakly too: the connection owns the queue.
        std::weak_ptr<Connection> weakConnection = connection;
        connection->events.submit([weak, weakConnection, frame] {
            auto server = weak.lock();
            auto client = weakConnection.lock();
            if (server && client) {
                server->write(*frame, client);
            }
        });
    }
}

void SocketServer::stop() {
    int listener;
    std::vector<std::shared_ptr<Connection>> snapshot;
    {
        std::lock_guard lock(stateLock_);
        listener = std::exchange(listener_, -1);
        for (const auto& [id, connection] : connections_) {
            snapshot.push_back(connection);
        }
    }
    for (const auto& connection : snapshot) {
        std::lock_guard writer(connection->writerLock);
        if (!connection->closed) {
            ::shutdown(connection->fd, SHUT_RDWR);
        }
    }
    if (listener >= 0) {
        ::shutdown(listener, SHUT_RDWR);
        ::unlink(path_.c_str());
        // A running accept loop wakes from the shutdown and closes the
        // descriptor itself, so it never calls accept on a reused number.
        bool closeHere;
        {
            std::lock_guard lock(stateLock_);
            closeHere = !acceptLoopRunning_;
        }
        if (closeHere) {
            ::close(listener);
        }
    }
}

}  // namespace mirl
