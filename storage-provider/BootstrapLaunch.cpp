// Starts the bootstrap child and collects its packet from descriptor 3 within
// a time limit. Every failure looks the same to the caller: not ok, length 0,
// buffer zeroed. The child is always reaped or killed before this returns.

#include "MirlStorageProvider.hpp"
#include "ProviderInternal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kPollSliceMs = 20;
constexpr int kTermGraceMs = 150;
constexpr int kTermCheckMs = 5;
constexpr int kLowestPipeDescriptor = 4;

int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int msLeft(int64_t deadline) {
    const int64_t left = deadline - monotonicMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// A descriptor that becomes readable when the child exits, so the read loop
// wakes at once instead of at the end of a poll slice. -1 when the kernel has
// none; the loop then simply polls in slices.
int openProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

struct Child {
    pid_t pid = -1;
    bool exited = false;
    bool lost = false;
    int status = 0;
};

// Non-blocking check of the child. False when waitpid failed for a reason
// other than an interruption, which loses the child.
bool checkChild(Child& child, bool& reaped) {
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            child.exited = true;
            child.status = status;
            reaped = true;
            return true;
        }
        if (done == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        child.lost = true;
        return false;
    }
}

void sleepOn(int processFd, int ms) {
    if (processFd >= 0) {
        pollfd wake{processFd, POLLIN, 0};
        poll(&wake, 1, ms);
        return;
    }
    timespec pause{0, static_cast<long>(ms) * 1000000};
    nanosleep(&pause, nullptr);
}

// SIGTERM, a short grace period, then SIGKILL and a blocking wait. A child
// that needed SIGKILL is reaped but never counts as exited.
void stopChild(Child& child, bool& reaped, int processFd) {
    kill(child.pid, SIGTERM);
    const int64_t graceEnd = monotonicMs() + kTermGraceMs;
    for (;;) {
        if (!checkChild(child, reaped) || child.exited) {
            return;
        }
        const int left = msLeft(graceEnd);
        if (left == 0) {
            break;
        }
        sleepOn(processFd, left < kTermCheckMs ? left : kTermCheckMs);
    }
    kill(child.pid, SIGKILL);
    int status = 0;
    pid_t done = -1;
    do {
        done = waitpid(child.pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    reaped = done == child.pid;
}

// Prepares descriptors 0 to 3 of the child and nothing else: /dev/null for
// the standard streams and the pipe's write end as descriptor 3.
bool prepareActions(posix_spawn_file_actions_t& actions, int readEnd, int writeEnd) {
    return posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&actions, writeEnd, 3) == 0 &&
           posix_spawn_file_actions_addclose(&actions, readEnd) == 0 &&
           posix_spawn_file_actions_addclose(&actions, writeEnd) == 0 &&
           // Nothing else the parent holds open may reach the child.
           posix_spawn_file_actions_addclosefrom_np(&actions, kLowestPipeDescriptor) == 0;
}

}  // namespace

MirlBootstrapResult MirlReadBootstrap(const char* program, char* const* arguments,
                                      char* const* environment, unsigned char* buffer,
                                      size_t capacity, int32_t timeLimitMs) {
    MirlBootstrapResult result{false, false, false, 0};
    if (program == nullptr || arguments == nullptr || environment == nullptr ||
        buffer == nullptr || capacity == 0 || timeLimitMs <= 0) {
        return result;
    }
    const int64_t deadline = monotonicMs() + timeLimitMs;
    auto fail = [&] {
        mirl::storage::wipe(buffer, capacity);
        result.ok = false;
        result.length = 0;
        return result;
    };

    // Keep both pipe ends off descriptors 0 to 3, which the child's actions
    // rewrite.
    int ends[2] = {-1, -1};
    if (pipe(ends) != 0) {
        return fail();
    }
    int readEnd = fcntl(ends[0], F_DUPFD_CLOEXEC, kLowestPipeDescriptor);
    int writeEnd = fcntl(ends[1], F_DUPFD_CLOEXEC, kLowestPipeDescriptor);
    close(ends[0]);
    close(ends[1]);
    if (readEnd < 0 || writeEnd < 0) {
        closeIfOpen(readEnd);
        closeIfOpen(writeEnd);
        return fail();
    }
    const int flags = fcntl(readEnd, F_GETFL);
    if (flags < 0 || fcntl(readEnd, F_SETFL, flags | O_NONBLOCK) != 0) {
        closeIfOpen(readEnd);
        closeIfOpen(writeEnd);
        return fail();
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    const bool actionsMade = posix_spawn_file_actions_init(&actions) == 0;
    const bool attributesMade = actionsMade && posix_spawnattr_init(&attributes) == 0;
    if (!attributesMade || !prepareActions(actions, readEnd, writeEnd)) {
        if (actionsMade) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attributesMade) {
            posix_spawnattr_destroy(&attributes);
        }
        closeIfOpen(readEnd);
        closeIfOpen(writeEnd);
        return fail();
    }
    Child child;
    const int spawnError = posix_spawn(&child.pid, program, &actions, &attributes, arguments,
                                       environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    closeIfOpen(writeEnd);
    if (spawnError != 0) {
        closeIfOpen(readEnd);
        return fail();
    }
    result.spawned = true;
    int processFd = openProcessDescriptor(child.pid);

    bool error = false;
    bool endOfFile = false;
    size_t length = 0;
    while (!error && msLeft(deadline) > 0 && !(endOfFile && child.exited)) {
        const int left = msLeft(deadline);
        pollfd watched[2] = {{endOfFile ? -1 : readEnd, POLLIN, 0},
                             {child.exited ? -1 : processFd, POLLIN, 0}};
        const int ready = poll(watched, 2, left < kPollSliceMs ? left : kPollSliceMs);
        if (ready < 0 && errno != EINTR) {
            error = true;
            break;
        }
        const short events = ready > 0 ? watched[0].revents : 0;
        if ((events & (POLLIN | POLLHUP)) != 0) {
            if (length == capacity) {
                unsigned char extra = 0;
                const ssize_t got = read(readEnd, &extra, 1);
                // The byte is child output like the packet, so it is wiped
                // like the packet rather than left in this dead stack slot.
                mirl::storage::wipe(&extra, sizeof extra);
                if (got > 0) {
                    error = true;  // The packet is longer than the buffer.
                } else if (got == 0) {
                    endOfFile = true;
                } else if (errno != EAGAIN && errno != EINTR) {
                    error = true;
                }
            } else {
                const ssize_t got = read(readEnd, buffer + length, capacity - length);
                if (got > 0) {
                    length += static_cast<size_t>(got);
                } else if (got == 0) {
                    endOfFile = true;
                } else if (errno != EAGAIN && errno != EINTR) {
                    error = true;
                }
            }
        }
        if ((events & (POLLERR | POLLNVAL)) != 0) {
            error = true;
        }
        if (!child.exited && !checkChild(child, result.reaped)) {
            error = true;
        }
    }
    closeIfOpen(readEnd);

    if (!child.exited && !child.lost) {
        stopChild(child, result.reaped, processFd);
    }
    closeIfOpen(processFd);

    const bool cleanExit =
        child.exited && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
    if (error || !endOfFile || !result.reaped || !cleanExit || length == 0) {
        return fail();
    }
    result.ok = true;
    result.length = length;
    return result;
}
