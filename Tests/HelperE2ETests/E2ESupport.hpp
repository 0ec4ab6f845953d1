#pragma once

// Runs the real MirlsHelper on the virtual desktop as an unprivileged user,
// and reaches it the two ways the world does: as the host app over the
// helper's socket, and as the owner at the Mac over the desktop's control
// socket (physical input, lock, user switch, what the displays show).
//
// The helper refuses root and admits only peers of its own user, so when the
// tests run as root the helper runs as "nobody" from a copy in a directory
// that user can reach, and every connection is made as "nobody" from the
// connecting thread alone.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "HelperConnection.hpp"
#include "Protocol.hpp"

namespace mirl::e2e {

using namespace std::chrono_literals;

inline const std::string kCapability =
    "5e1f0c2a9b7d4e3f8a6c1b2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f";

inline bool runningAsRoot() { return ::geteuid() == 0; }

struct HelperUser {
    uid_t uid;
    gid_t gid;
};

inline HelperUser helperUser() {
    // Looked up once: getpwnam is not safe to call from several threads.
    static const HelperUser user = []() -> HelperUser {
        if (!runningAsRoot()) {
            return {::geteuid(), ::getegid()};
        }
        const passwd* nobody = ::getpwnam("nobody");
        return {nobody ? nobody->pw_uid : 65534, nobody ? nobody->pw_gid : 65534};
    }();
    return user;
}

// Switches the effective user of the calling thread only (the raw system
// calls, unlike the libc wrappers, leave other threads alone).
class AsHelperUser {
  public:
    AsHelperUser() : active_(runningAsRoot()) {
        if (!active_) {
            return;
        }
        HelperUser user = helperUser();
        if (::syscall(SYS_setresgid, -1, user.gid, -1) != 0 ||
            ::syscall(SYS_setresuid, -1, user.uid, -1) != 0) {
            throw std::system_error(errno, std::generic_category(), "setresuid");
        }
    }
    ~AsHelperUser() {
        if (active_) {
            ::syscall(SYS_setresuid, -1, 0, -1);
            ::syscall(SYS_setresgid, -1, 0, -1);
        }
    }
    AsHelperUser(const AsHelperUser&) = delete;
    AsHelperUser& operator=(const AsHelperUser&) = delete;

  private:
    bool active_;
};

// A fresh directory (mode 0700) that belongs to the helper's user; removed
// with everything in it when the object goes.
class PrivateDirectory {
  public:
    explicit PrivateDirectory(std::string base = "/tmp") {
        path_ = base + "/mirl-e2e-XXXXXX";
        if (::mkdtemp(path_.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        ::chmod(path_.c_str(), 0700);
        if (runningAsRoot()) {
            HelperUser user = helperUser();
            if (::chown(path_.c_str(), user.uid, user.gid) != 0) {
                throw std::system_error(errno, std::generic_category(), "chown");
            }
        }
    }
    ~PrivateDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The helper, copied once per test process into a directory every user can
// reach: the build tree may sit under one only root can enter.
struct HelperCopy {
    std::string dir;
    std::string path;
    // What the sanitizer builds must not report about the font libraries:
    // their process-lifetime caches (leaks) and their start-up thread
    // (races). The helper's user may not reach the checkout's own files.
    std::string leakSuppressions;
    std::string raceSuppressions;

    HelperCopy() {
        dir = "/tmp/mirl-e2e-bin-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        ::chmod(dir.c_str(), 0755);
        path = dir + "/MirlsHelper";
        std::filesystem::copy_file(MIRL_HELPER, path);
        ::chmod(path.c_str(), 0755);
        leakSuppressions = dir + "/lsan.supp";
        std::filesystem::copy_file(MIRL_LSAN_SUPPRESSIONS, leakSuppressions);
        ::chmod(leakSuppressions.c_str(), 0644);
        raceSuppressions = dir + "/tsan.supp";
        std::filesystem::copy_file(MIRL_TSAN_SUPPRESSIONS, raceSuppressions);
        ::chmod(raceSuppressions.c_str(), 0644);
    }
    ~HelperCopy() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

inline const HelperCopy& helperCopy() {
    static const HelperCopy copy;
    return copy;
}

inline const std::string& helperExecutable() { return helperCopy().path; }

// Environment entries every helper the tests start gets: the sanitizers'
// options of the tests themselves, plus the suppressions.
inline std::vector<std::string> helperEnvironment() {
    auto with = [](const char* name, const std::string& suppressions) {
        const char* inherited = std::getenv(name);
        std::string options = inherited && *inherited ? std::string(inherited) + ":" : "";
        return std::string(name) + "=" + options + "suppressions=" + suppressions +
               ":print_suppressions=0";
    };
    return {with("LSAN_OPTIONS", helperCopy().leakSuppressions),
            with("TSAN_OPTIONS", helperCopy().raceSuppressions)};
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Reaps `pid`, waiting up to `timeout`; the wait status, or nothing if it
// still runs.
inline std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
}

inline std::string exitText(int status) {
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

enum class SpawnAs { helperUser, root };

// Starts the helper with exactly `arguments` after the program name, as the
// helper's user (or as root, when the tests run as root and ask for it),
// standard error into `stderrPath`. Descriptor 3 carries `capability`
// through a pipe, or is closed when there is none.
inline pid_t spawnHelper(const std::vector<std::string>& arguments,
                         const std::optional<std::string>& capability,
                         const std::vector<std::string>& environment,
                         const std::string& stderrPath, SpawnAs as = SpawnAs::helperUser) {
    const std::string& program = helperExecutable();
    std::vector<const char*> argv{program.c_str()};
    for (const auto& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);
    std::vector<std::string> entries = environment;
    for (auto& entry : helperEnvironment()) {
        entries.push_back(entry);
    }
    std::vector<const char*> envp;
    for (const auto& entry : entries) {
        envp.push_back(entry.c_str());
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (capability && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    int errorFd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    HelperUser user = helperUser();
    bool changeUser = runningAsRoot() && as == SpawnAs::helperUser;
    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (capability) {
            if (pipeFds[0] == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(pipeFds[0], 3) < 0) {
                ::_exit(127);
            }
        } else {
            ::close(3);
        }
        ::dup2(errorFd, 2);
        if (changeUser && (::setgroups(0, nullptr) != 0 ||
                           ::setresgid(user.gid, user.gid, user.gid) != 0 ||
                           ::setresuid(user.uid, user.uid, user.uid) != 0)) {
            ::_exit(126);
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::execve(program.c_str(), const_cast<char* const*>(argv.data()),
                 const_cast<char* const*>(envp.data()));
        ::_exit(127);
    }
    ::close(errorFd);
    if (capability) {
        ::close(pipeFds[0]);
        std::size_t written = 0;
        while (written < capability->size()) {
            ssize_t count = ::write(pipeFds[1], capability->data() + written,
                                    capability->size() - written);
            if (count <= 0) {
                break;
            }
            written += static_cast<std::size_t>(count);
        }
        ::close(pipeFds[1]);
    }
    return pid;
}

// The virtual desktop's control socket: one JSON object per line each way.
class DesktopControl {
  public:
    explicit DesktopControl(const std::string& path) {
        AsHelperUser as;
        for (int attempt = 0;; ++attempt) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                return;
            }
            int error = errno;
            ::close(fd_);
            fd_ = -1;
            if (attempt > 400) {
                throw std::system_error(error, std::generic_category(), "connect " + path);
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    DesktopControl(DesktopControl&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DesktopControl& operator=(DesktopControl&&) = delete;
    ~DesktopControl() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // Sends one operation and returns the answer; throws when the desktop
    // refused it ("ok": false) or the socket closed.
    JSONValue call(JSONValue::Object request) {
        JSONValue answer = tryCall(std::move(request));
        const JSONValue* ok = answer.find("ok");
        if (!ok || !ok->isBool() || !ok->boolPayload()) {
            throw std::runtime_error("desktop control refused: " + answer.encode());
        }
        return answer;
    }
    JSONValue tryCall(JSONValue::Object request) {
        std::string line = JSONValue(std::move(request)).encode() + "\n";
        std::size_t sent = 0;
        while (sent < line.size()) {
            ssize_t count = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) {
                throw std::runtime_error("desktop control socket closed");
            }
            sent += static_cast<std::size_t>(count);
        }
        return JSONValue::parse(readLine());
    }

  private:
    std::string readLine() {
        while (true) {
            std::size_t end = inbox_.find('\n');
            if (end != std::string::npos) {
                std::string line = inbox_.substr(0, end);
                inbox_.erase(0, end + 1);
                return line;
            }
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 30'000) <= 0) {
                throw std::runtime_error("desktop control did not answer");
            }
            char buffer[65536];
            ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
            if (count <= 0) {
                throw std::runtime_error("desktop control socket closed");
            }
            inbox_.append(buffer, static_cast<std::size_t>(count));
        }
    }

    int fd_ = -1;
    std::string inbox_;
};

// The real helper on the virtual desktop (the built-in demo scene unless a
// scene file is named), with its control socket open as the owner.
class RunningHelper {
  public:
    struct Options {
        std::string sceneFile;
        std::vector<std::string> environment;
    };

    explicit RunningHelper(Options options = {}) {
        stderrPath_ = home_ / "stderr.txt";
        host::HelperProcess::Options launch;
        launch.executable = helperExecutable();
        launch.token = kCapability;
        if (runningAsRoot()) {
            launch.uid = helperUser().uid;
            launch.gid = helperUser().gid;
        }
        launch.stderrPath = stderrPath_;
        launch.dieWithParent = true;
        launch.environment = {"MIRL_DESKTOP=virtual", "MIRL_DESKTOP_SCENE=" + options.sceneFile,
                              "MIRL_DESKTOP_CONTROL=" + (home_ / "desktop.sock")};
        for (auto& entry : options.environment) {
            launch.environment.push_back(entry);
        }
        for (auto& entry : helperEnvironment()) {
            launch.environment.push_back(entry);
        }
        process_.emplace(host::HelperProcess::launch(launch));
        if (!process_->waitUntilListening(20s)) {
            throw std::runtime_error("the helper did not start: " + readFile(stderrPath_));
        }
        desktop_.emplace(home_ / "desktop.sock");
    }

    // A new authenticated connection, made as the helper's user.
    host::HelperConnection connect() {
        AsHelperUser as;
        host::HelperConnection connection = host::HelperConnection::connect(socketPath());
        connection.hello(kCapability);
        return connection;
    }
    DesktopControl& desktop() { return *desktop_; }
    const std::string& socketPath() const { return process_->socketPath(); }
    pid_t pid() const { return process_->pid(); }
    std::string standardError() const { return readFile(stderrPath_); }

    // Sends `signal` and reaps the helper; the wait status.
    std::optional<int> stop(int signal, std::chrono::milliseconds timeout = 20s) {
        ::kill(process_->pid(), signal);
        return process_->wait(timeout);
    }

  private:
    PrivateDirectory home_;
    std::string stderrPath_;
    std::optional<host::HelperProcess> process_;
    std::optional<DesktopControl> desktop_;
};

// The first event `wanted` accepts, waiting up to `timeout` in all; nothing
// when none came.
template <typename Wanted>
std::optional<JSONValue> nextEventWhere(host::HelperConnection& connection,
                                        std::chrono::milliseconds timeout, Wanted wanted) {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return std::nullopt;
        }
        std::optional<JSONValue> event = connection.nextEvent(left);
        if (!event) {
            return std::nullopt;
        }
        if (wanted(*event)) {
            return event;
        }
    }
}

}  // namespace mirl::e2e
