#include "MigrationLock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirl::audit {
namespace {

// Neither group nor others may reach into the directory, so no other local
// user can swap the lock file while it is checked.
bool isPrivateDirectory(const struct stat& status) {
    return S_ISDIR(status.st_mode) && status.st_uid == getuid() && (status.st_mode & 077) == 0;
}

bool isSameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isUntouchedLockFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_uid == getuid() && status.st_nlink == 1 &&
           (status.st_mode & 07777) == 0600 && status.st_size == 0;
}

// Opens the lock file, creating it when it is missing; `created` tells
// whether this call made it. A file this call makes gets exactly mode 0600
// whatever the umask: the umask can only take bits away, and a file left
// with fewer bits would fail the check below on every later run.
int openLockFile(int directoryFd, bool& created) {
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    created = false;
    int fd = openat(directoryFd, kLockFileName, flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        created = true;
        if (fchmod(fd, 0600) != 0) {
            // Checked below: the mode stays too narrow and the file is removed.
        }
        return fd;
    }
    if (errno != EEXIST) {
        return -1;
    }
    return openat(directoryFd, kLockFileName, flags);
}

// Steps after the directory is open and checked; returns the lock
// descriptor or -1, closing it on failure.
int lockInside(int directoryFd, const struct stat& directoryStatus, const char* directory) {
    bool created = false;
    const int fd = openLockFile(directoryFd, created);
    if (fd < 0) {
        return -1;
    }
    struct stat opened {};
    struct stat named {};
    struct stat again {};
    const bool statted = fstat(fd, &opened) == 0;
    const bool untouched = statted && isUntouchedLockFile(opened);
    // A file found in place that fails the check is never locked, not even
    // for a moment; one this call made is locked so that it can be removed.
    const bool locked = (untouched || (created && statted)) && flock(fd, LOCK_EX | LOCK_NB) == 0;
    const bool ours = locked &&
                      fstatat(directoryFd, kLockFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      isSameFile(named, opened);
    const bool held = ours && untouched && named.st_nlink == 1 && lstat(directory, &again) == 0 &&
                      isSameFile(again, directoryStatus) && isPrivateDirectory(again);
    if (held) {
        return fd;
    }
    // A file this call made must not stay behind to fail every later run.
    // It is removed only while this call holds its lock and the name still
    // refers to it: a file another process has locked is in use, and a name
    // that now refers to another file is not this call's to remove.
    if (created && ours) {
        unlinkat(directoryFd, kLockFileName, 0);
    }
    close(fd);
    return -1;
}

}  // namespace

int MirlMigrationLock(const char* directory) {
    if (directory == nullptr) {
        return -1;
    }
    const int directoryFd =
        open(directory, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0) {
        return -1;
    }
    struct stat status {};
    int fd = -1;
    if (fstat(directoryFd, &status) == 0 && isPrivateDirectory(status)) {
        fd = lockInside(directoryFd, status, directory);
    }
    close(directoryFd);
    return fd;
}

}  // namespace mirl::audit
