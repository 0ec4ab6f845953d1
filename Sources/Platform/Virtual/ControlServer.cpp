/*
 * Runs the desktop's control socket. The constructor checks the path and its parent, binds and
 * listens, and then starts one accept thread. That thread admits same-user peers up to
 * maxConnections and gives each one its own serve thread. A serve thread splits its input on
 * newlines and passes each line to runOnMain, which posts the line to the main run loop and blocks
 * until the answer arrives. All threads share the atomic stopping_ flag and the connection list
 * guarded by lock_. stop() sets the flag and shuts the sockets down so that blocked accept and
 * recv calls return, then joins every thread before closing and unlinking the socket.
 */
#include "ControlServer.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include "DesktopFactory.hpp"
#include "MainRunLoop.hpp"
#include "VirtualDesktop.hpp"

namespace mirl::platform::virtualdesktop {

ControlServer::ControlServer(VirtualDesktop& desktop, MainRunLoop& loop, std::string path)
    : desktop_(desktop), loop_(loop), path_(std::move(path)) {
    // maxPathBytes keeps the copy below well inside sun_path. The address is zero-initialised, so
    // the byte after the path ends it without an explicit write.
    if (path_.empty() || path_.size() > maxPathBytes) {
        throw DesktopSetupError("MIRL_DESKTOP_CONTROL: the path is empty or too long");
    }
    // Example: "/run/x/ctl" gives the parent "/run/x", "/ctl" gives "/", and a bare "ctl" gives
    // ".", the working directory.
    std::size_t slash = path_.rfind('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path_.substr(0, slash);
    struct stat info {};
    // lstat is used rather than stat, so a symlinked parent fails S_ISDIR. The 07777 mask keeps
    // the setuid, setgid and sticky bits, so any of them, or any group or other permission, fails
    // the exact 0700 comparison.
    bool privateParent = ::lstat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                         info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
    if (!privateParent) {
        throw DesktopSetupError(
            "MIRL_DESKTOP_CONTROL: the parent directory must belong to this user with mode 0700");
    }
    struct stat existing {};
    // Any lstat success means something is there. A failure other than ENOENT, such as EACCES, is
    // refused as well, so only a path confirmed absent goes ahead.
    if (::lstat(path_.c_str(), &existing) == 0 || errno != ENOENT) {
        throw DesktopSetupError("MIRL_DESKTOP_CONTROL: something already exists at the path");
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw DesktopSetupError("MIRL_DESKTOP_CONTROL: cannot create a socket");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw DesktopSetupError("MIRL_DESKTOP_CONTROL: cannot bind the socket");
    }
    // chmod runs after bind, which creates the file with the process umask. By this point the file
    // exists, so a failure here unlinks it as well as closing the descriptor.
    if (::chmod(path_.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        ::unlink(path_.c_str());
        throw DesktopSetupError("MIRL_DESKTOP_CONTROL: cannot secure or listen on the socket");
    }
    listener_ = fd;
    // The thread starts only after every check has passed, so a constructor that throws never
    // leaves a joinable thread behind.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ControlServer::~ControlServer() {
    stop();
}

void ControlServer::stop() {
    // exchange makes stop idempotent: the destructor calls it again after an explicit stop, and
    // only the first call does the work.
    if (stopping_.exchange(true)) {
        return;
    }
    ::shutdown(listener_, SHUT_RDWR);
    {
        // Each connection is shut down rather than closed. This wakes its serve thread out of recv
        // while the descriptor number stays reserved, and serve closes it itself.
        std::lock_guard guard(lock_);
        for (int fd : connections_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // The accept thread is joined first so that no new serve thread is added to threads_ while
    // they are being collected.
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(lock_);
        // The threads are swapped out under the lock and joined outside it. Each serve thread
        // takes lock_ as it ends, so joining while holding the lock would deadlock.
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ::close(listener_);
    ::unlink(path_.c_str());
}

void ControlServer::acceptLoop() {
    while (!stopping_) {
        // Once stop() shuts the listener down, accept4 fails and the loop returns. EINTR just
        // retries.
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) {
            continue;
        }
        if (fd < 0) {
            return;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        // SO_PEERCRED reports the connecting process's credentials. A failed query counts as a
        // different user.
        bool sameUser = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                        peer.uid == ::geteuid();
        std::lock_guard guard(lock_);
        // stopping_ is checked again under lock_. Otherwise a connection added after stop() had
        // shut down the list would block in recv forever and its join would hang. Peers beyond the
        // eighth are closed without an answer.
        if (!sameUser || stopping_ || connections_.size() >= maxConnections) {
            ::close(fd);
            continue;
        }
        connections_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

std::string ControlServer::runOnMain(const std::string& line) {
    // The promise is shared, not held by this frame, so a task that runs after the wait below has
    // given up can still set its value.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    loop_.post([this, line, promise] { promise->set_value(desktop_.handleControlLine(line)); });
    // Waits for the main run loop, giving up when the server stops so that
    // stop() on the main thread can never wait for this thread in turn.
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (stopping_) {
            return {};
        }
    }
    return answer.get();
}

void ControlServer::serve(int fd) {
    std::string buffer;
    char chunk[4096];
    bool open = true;
    while (open && !stopping_) {
        ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(count));
        std::size_t newline;
        // Several lines in one chunk are answered in order, and a partial line stays buffered.
        // Example: "a\nb\nc" answers a and b and keeps "c" for the next recv.
        while (open && (newline = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            std::string answer = runOnMain(line);
            // An empty answer, as runOnMain returns when the server stops, ends the connection
            // without a reply.
            if (answer.empty()) {
                open = false;
                break;
            }
            answer += '\n';
            // send may write less than asked, so it loops until everything is sent. MSG_NOSIGNAL
            // turns a closed peer into an error return instead of SIGPIPE.
            for (std::size_t sent = 0; sent < answer.size();) {
                ssize_t written =
                    ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (written < 0 && errno == EINTR) {
                    continue;
                }
                if (written <= 0) {
                    open = false;
                    break;
                }
                sent += static_cast<std::size_t>(written);
            }
        }
        // An endless line is answered once and the connection closed; the
        // desktop itself carries on.
        if (open && buffer.size() > maxLineBytes) {
            static const std::string tooLong = "{\"error\":\"line too long\",\"ok\":false}\n";
            (void)!::send(fd, tooLong.data(), tooLong.size(), MSG_NOSIGNAL);
            open = false;
        }
    }
    // The descriptor leaves connections_ under lock_ before it is closed, so stop() never shuts
    // down a number that was closed and then reused.
    std::lock_guard guard(lock_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (*it == fd) {
            connections_.erase(it);
            break;
        }
    }
    ::close(fd);
}

}  // namespace mirl::platform::virtualdesktop
