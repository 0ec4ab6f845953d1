#include "MigrationLock.hpp"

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

// Steps after the directory is open and checked; returns the lock
// descriptor or -1, closing it on failure.
int lockInside(int directoryFd, const struct stat& directoryStatus, const char* directory) {
    const int fd = openat(directoryFd, kLockFileName,
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat opened {};
    struct stat named {};
    struct stat again {};
    const bool held = fstat(fd, &opened) == 0 && isUntouchedLockFile(opened) &&
                      flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                      fstatat(directoryFd, kLockFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      isSameFile(named, opened) && named.st_nlink == 1 &&
                      lstat(directory, &again) == 0 && isSameFile(again, directoryStatus) &&
                      isPrivateDirectory(again);
    if (!held) {
        close(fd);
        return -1;
    }
    return fd;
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
