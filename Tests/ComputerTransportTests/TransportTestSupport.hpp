#pragma once

// Runs the scripted test server as an unprivileged user and connects to it
// as that same user. The server refuses root, and admits only peers of its
// own effective user; tests run as root in CI.

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "HelperConnection.hpp"

namespace mirl::testing {

inline const std::string kToken =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline bool runningAsRoot() { return ::geteuid() == 0; }

// The unprivileged account the server runs as when the tests run as root.
struct ServerUser {
    uid_t uid;
    gid_t gid;
};

inline ServerUser serverUser() {
    // Looked up once: getpwnam is not safe to call from several threads.
    static const ServerUser user = []() -> ServerUser {
        if (!runningAsRoot()) {
            return {::geteuid(), ::getegid()};
        }
        const passwd* nobody = ::getpwnam("nobody");
        return {nobody ? nobody->pw_uid : 65534, nobody ? nobody->pw_gid : 65534};
    }();
    return user;
}

// Switches the effective user of the calling thread only (the raw system
// calls, unlike the libc wrappers, do not touch other threads), so a test
// thread can connect as the server's user and come back.
class ThreadEffectiveUser {
public:
    explicit ThreadEffectiveUser(ServerUser user) : active_(runningAsRoot() && user.uid != 0) {
        if (!active_) {
            return;
        }
        if (::syscall(SYS_setresgid, -1, user.gid, -1) != 0 ||
            ::syscall(SYS_setresuid, -1, user.uid, -1) != 0) {
            throw std::system_error(errno, std::generic_category(), "setresuid");
        }
    }
    ~ThreadEffectiveUser() {
        if (active_) {
            ::syscall(SYS_setresuid, -1, 0, -1);
            ::syscall(SYS_setresgid, -1, 0, -1);
        }
    }

private:
    bool active_;
};

// The test server, copied into a directory every user can reach: the build
// tree may sit under one only root can enter.
inline const std::string& serverExecutable() {
    // One copy per test process, removed again when the process exits.
    struct Copy {
        std::string dir;
        std::string path;
        Copy() {
            dir = "/tmp/mirl-transport-bin-XXXXXX";
            if (::mkdtemp(dir.data()) == nullptr) {
                throw std::system_error(errno, std::generic_category(), "mkdtemp");
            }
            ::chmod(dir.c_str(), 0755);
            path = dir + "/TestServer";
            std::filesystem::copy_file(MIRL_TEST_SERVER, path);
            ::chmod(path.c_str(), 0755);
        }
        ~Copy() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    };
    static const Copy copy;
    return copy.path;
}

inline host::HelperProcess::Options serverOptions(const std::string& stderrPath) {
    ServerUser user = serverUser();
    host::HelperProcess::Options options;
    options.executable = serverExecutable();
    options.token = kToken;
    if (runningAsRoot()) {
        options.uid = user.uid;
        options.gid = user.gid;
    }
    options.stderrPath = stderrPath;
    options.dieWithParent = true;
    return options;
}

inline std::string freshStderrPath() {
    static int counter = 0;
    return "/tmp/mirl-transport-stderr-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

// Connects as `user`, retrying while the server is between bind and listen.
inline host::HelperConnection connectAs(const std::string& path, ServerUser user) {
    ThreadEffectiveUser as(user);
    for (int attempt = 0;; ++attempt) {
        try {
            return host::HelperConnection::connect(path);
        } catch (const std::system_error& error) {
            if (attempt > 200 || error.code().value() != ECONNREFUSED) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

inline host::HelperConnection connect(const std::string& path) {
    return connectAs(path, serverUser());
}

inline host::HelperConnection authenticated(const std::string& path) {
    host::HelperConnection connection = connect(path);
    connection.hello(kToken);
    return connection;
}

}  // namespace mirl::testing
