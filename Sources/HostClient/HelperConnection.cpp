/*
 * Host-side client and launcher for the helper. HelperConnection connects to a Unix stream socket,
 * runs the hello handshake and then exchanges length-prefixed frames; once hello has set
 * `channel_`, sent bodies are sealed and received ones opened. Every read goes through fill(),
 * which gathers bytes in `inbox_` until a whole frame is there, so readFrame, awaitResponse and
 * nextEvent share one buffer; events that arrive ahead of a response wait in `events_` for
 * nextEvent. HelperProcess makes a private directory, forks and execs the helper with the
 * capability pipe on descriptor 3, writes the token and closes the pipe; its destructor
 * terminates, reaps and removes the directory.
 */
#include "HelperConnection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Failures.hpp"
#include "HostClient.hpp"

namespace mirl::host {

namespace {

// Builds the error from the current errno, so a caller must keep errno intact until this runs, as
// connect does around its close().
[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Turns a deadline into a poll timeout. A deadline already passed gives 0, so poll returns at once
// instead of getting a negative value, which would block without limit.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A message is an event only when it has "event" and lacks "ok"; every other message is taken as a
// response.
bool isEvent(const JSONValue& message) {
    return message.find("event") != nullptr && message.find("ok") == nullptr;
}

// Writes the capability into the pipe. A helper that died before reading
// it leaves the pipe without a reader; the write then fails with EPIPE
// instead of raising SIGPIPE, which would end the host. SIGPIPE is blocked
// for this thread only, and a SIGPIPE the write raised is taken off the
// thread's pending set before the mask is restored.
void writeCapability(int fd, std::string_view token) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t previous;
    // When the mask cannot be changed, no token is written; launch still closes the pipe, so the
    // helper reads end of file.
    if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) != 0) {
        return;
    }
    // Records whether a SIGPIPE was already pending, so the code below consumes only one that this
    // write raised.
    sigset_t pending;
    sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    bool broken = false;
    while (!token.empty()) {
        ssize_t n = ::write(fd, token.data(), token.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes or any error other than EINTR stops the loop; only EPIPE counts as
        // a broken pipe.
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
        token.remove_prefix(static_cast<std::size_t>(n));
    }
    // A zero timespec makes sigtimedwait a non-blocking check that takes the pending SIGPIPE off;
    // it retries only on EINTR.
    if (broken && !alreadyPending) {
        timespec none{};
        while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

HelperConnection HelperConnection::connect(const std::string& path) {
    // SOCK_CLOEXEC keeps this descriptor out of any helper that launch later execs.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throwErrno("socket");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must keep one byte for the terminating zero, which `address{}` has already set; a
    // path that fills the whole field is refused.
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        throw std::invalid_argument("socket path too long");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close() may overwrite errno, so the connect error is saved and restored before it is
        // thrown.
        int saved = errno;
        ::close(fd);
        errno = saved;
        throwErrno("connect");
    }
    return HelperConnection(fd);
}

// The source is left with descriptor -1, so its destructor closes nothing.
HelperConnection::HelperConnection(HelperConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      channel_(std::move(other.channel_)),
      inbox_(std::move(other.inbox_)),
      events_(std::move(other.events_)),
      nextRequest_(other.nextRequest_) {}

HelperConnection::~HelperConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void HelperConnection::writeRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. Partial sends
        // loop; an error or a send of zero bytes throws.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throwErrno("send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool HelperConnection::fill(std::size_t count, std::chrono::steady_clock::time_point deadline) {
    // Bytes stay in the buffer until a whole frame is there, so a time-out
    // in the middle of a frame leaves the next read where this one stopped.
    constexpr std::size_t chunkBytes = 64 * 1024;
    while (inbox_.size() < count) {
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, remainingMs(deadline));
        // After EINTR the loop polls again with the time left recomputed from the same deadline.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        // Grows the buffer by at least 64 KiB, or by the rest of the frame if that is larger, then
        // shrinks it to what read returned. With 0 bytes buffered and count 4, it asks for 65536
        // bytes; bytes beyond the frame stay in `inbox_` for later frames.
        const std::size_t have = inbox_.size();
        const std::size_t want = std::max(count - have, chunkBytes);
        inbox_.resize(have + want);
        ssize_t n = ::read(fd_, inbox_.data() + have, want);
        inbox_.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> HelperConnection::readFrame(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!fill(Framing::headerBytes, deadline)) {
        return std::nullopt;
    }
    // The header gives the body length; the second fill waits for header plus body under the same
    // deadline, so one timeout covers the whole frame.
    std::uint32_t length =
        Framing::length(std::string_view(inbox_).substr(0, Framing::headerBytes));
    if (!fill(Framing::headerBytes + length, deadline)) {
        return std::nullopt;
    }
    // Header and body leave the buffer only after both have arrived; any bytes of the next frame
    // stay behind.
    std::string body(inbox_, Framing::headerBytes, length);
    inbox_.erase(0, Framing::headerBytes + length);
    if (channel_) {
        return channel_->open(body);
    }
    return body;
}

bool HelperConnection::closedWithoutData(std::chrono::milliseconds timeout) {
    // Bytes already buffered mean the helper sent data, so the answer is false without reading.
    if (!inbox_.empty()) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char byte;
        // A byte read here is consumed and not kept in `inbox_`.
        ssize_t n = ::recv(fd_, &byte, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file or a reset both mean closed; a byte means it answered.
        return n <= 0;
    }
}

std::string HelperConnection::send(const std::string& method, JSONValue::Object params) {
    Request request;
    // IDs run "req-1", "req-2" and so on, from the counter that hello also advances, so no two
    // requests on one connection share an ID.
    request.requestId = "req-" + std::to_string(nextRequest_++);
    request.method = method;
    request.params = std::move(params);
    std::string frame = Framing::encode(request);
    // Only the body after the header is passed to seal, and its result is written in place of the
    // plain frame.
    if (channel_) {
        frame = channel_->seal(std::string_view(frame).substr(Framing::headerBytes));
    }
    writeRaw(frame);
    return request.requestId;
}

Response HelperConnection::awaitResponse(const std::string& requestId,
                                         std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Once the time is spent, readFrame still gets a zero timeout, so bytes already buffered
        // or ready on the socket can still complete a frame.
        auto payload = readFrame(left.count() > 0 ? left : std::chrono::milliseconds(0));
        if (!payload) {
            throw std::runtime_error("no response: the helper closed the connection or timed out");
        }
        JSONValue message = JSONValue::parse(*payload);
        if (isEvent(message)) {
            events_.push_back(std::move(message));
            continue;
        }
        Response response = Response::fromJSON(message);
        // Responses that carry any other request ID are dropped.
        if (response.requestId == requestId) {
            return response;
        }
    }
}

Response HelperConnection::request(const std::string& method, JSONValue::Object params) {
    return awaitResponse(send(method, std::move(params)));
}

std::optional<JSONValue> HelperConnection::nextEvent(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (events_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The check comes before any read, so queued events are returned even when `timeout` is
        // zero. Responses read while waiting here are discarded.
        if (left.count() <= 0) {
            return std::nullopt;
        }
        auto payload = readFrame(left);
        if (!payload) {
            return std::nullopt;
        }
        JSONValue message = JSONValue::parse(*payload);
        if (isEvent(message)) {
            events_.push_back(std::move(message));
        }
    }
    JSONValue event = std::move(events_.front());
    events_.pop_front();
    return event;
}

void HelperConnection::hello(const std::string& token) {
    ClientHandshake handshake(token);
    // The hello goes out unsealed and its reply is read unopened, because `channel_` is unset
    // until complete() returns the channel used for every later frame.
    Request request = handshake.helloRequest("hello-" + std::to_string(nextRequest_++));
    writeRaw(Framing::encode(request));
    auto payload = readFrame(std::chrono::seconds(10));
    if (!payload) {
        throw std::runtime_error("helper closed the connection during hello");
    }
    channel_.emplace(handshake.complete(Response::fromJSON(JSONValue::parse(*payload))));
}

// ---------------------------------------------------------------------------

HelperProcess HelperProcess::launch(const Options& options) {
    // mkdtemp replaces the XXXXXX in `pattern` in place, so afterwards `pattern` holds the created
    // directory's name.
    std::string base = options.runtimeBase.empty() ? "/tmp" : options.runtimeBase;
    std::string pattern = base + "/mirl-helper-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throwErrno("mkdtemp");
    }
    HelperProcess process;
    // `directory_` is set before any later step can throw, so a throw from here on lets the
    // destructor remove the directory.
    process.directory_ = pattern;
    process.socketPath_ =
        options.socketPathOverride.empty() ? pattern + "/helper.sock" : options.socketPathOverride;
    if (::chmod(pattern.c_str(), 0700) != 0) {
        throwErrno("chmod");
    }
    // Passing -1 as the group leaves it unchanged when only a uid is given.
    if (options.uid && ::chown(pattern.c_str(), *options.uid, options.gid.value_or(-1)) != 0) {
        throwErrno("chown");
    }

    int pipeFds[2];
    // O_CLOEXEC on both ends keeps the pipe out of other execs; the child puts the read end on
    // descriptor 3 itself.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throwErrno("pipe");
    }
    int errorFd = -1;
    if (!options.stderrPath.empty()) {
        // If the file cannot be opened, `errorFd` stays -1 and the helper keeps the host's
        // standard error.
        errorFd = ::open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    std::string socketPath = process.socketPath_;
    // Built before the fork: the child may only make async-signal-safe calls.
    // The added entries come first, so they win over inherited ones.
    std::vector<const char*> environment;
    for (const std::string& entry : options.environment) {
        environment.push_back(entry.c_str());
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.push_back(*entry);
    }
    environment.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        throwErrno("fork");
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls from here to exec.
        // dup2 onto itself keeps close-on-exec, so clear it explicitly then.
        if (pipeFds[0] == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(pipeFds[0], 3) < 0) {
            ::_exit(127);
        }
        if (errorFd >= 0) {
            ::dup2(errorFd, 2);
        }
        // Groups are dropped and the gid set before the uid changes, because the process can no
        // longer change them once it has given up root.
        if (options.gid && (::setgroups(0, nullptr) != 0 || ::setresgid(*options.gid, *options.gid, *options.gid) != 0)) {
            ::_exit(126);
        }
        if (options.uid && ::setresuid(*options.uid, *options.uid, *options.uid) != 0) {
            ::_exit(126);
        }
        // Set after the credential change, which would clear it.
        if (options.dieWithParent && ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
            ::_exit(126);
        }
        // Standard input and output go to /dev/null; if it cannot be opened, the host's are kept.
        int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
        }
        // The socket path is the helper's only argument; a failed execve ends the child with 127.
        const char* argv[] = {options.executable.c_str(), "--socket", socketPath.c_str(), nullptr};
        ::execve(options.executable.c_str(), const_cast<char* const*>(argv),
                 const_cast<char* const*>(environment.data()));
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    if (errorFd >= 0) {
        ::close(errorFd);
    }
    process.pid_ = pid;
    // Closing the write end right after the token gives the helper end of file once it has read
    // the token.
    writeCapability(pipeFds[1], options.token);
    ::close(pipeFds[1]);
    return process;
}

HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      directory_(std::move(other.directory_)),
      socketPath_(std::move(other.socketPath_)) {}

// terminate() can block here for up to 25 seconds before the directory is removed.
HelperProcess::~HelperProcess() {
    if (pid_ > 0) {
        terminate();
    }
    if (!directory_.empty()) {
        // Only a socket left in our own private directory is ours to remove.
        if (socketPath_.rfind(directory_ + "/", 0) == 0) {
            ::unlink(socketPath_.c_str());
        }
        ::rmdir(directory_.c_str());
    }
}

// Polls without blocking every 5 ms until the deadline. An error other than EINTR, such as ECHILD
// for a child reaped elsewhere, forgets the pid.
std::optional<int> HelperProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return status;
        }
        if (done < 0 && errno != EINTR) {
            pid_ = -1;
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Sends SIGTERM and allows 20 seconds, then SIGKILL and 5 more; -1 means the helper was never
// reaped.
int HelperProcess::terminate() {
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    if (auto status = wait(std::chrono::seconds(20))) {
        return *status;
    }
    ::kill(pid_, SIGKILL);
    return wait(std::chrono::seconds(5)).value_or(-1);
}

bool HelperProcess::waitUntilListening(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Only a connection proves the helper listens: the socket file exists
        // (with its final mode still unset) a moment before that.
        try {
            // The probe's destructor closes it at once. Only std::system_error is caught, so a
            // path that is too long throws out of this method.
            HelperConnection probe = HelperConnection::connect(socketPath_);
            return true;
        } catch (const std::system_error&) {
        }
        int status = 0;
        // A helper that has exited is reaped here and its pid cleared, so the destructor will not
        // signal it; the status is discarded.
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace mirl::host
