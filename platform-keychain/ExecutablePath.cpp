// The loader's executable-path query over the kernel's /proc/self/exe link.

#include <mach-o/dyld.h>

#include <limits.h>
#include <unistd.h>

#include <cstring>

extern "C" int _NSGetExecutablePath(char* buffer, uint32_t* bufferSize) {
    if (bufferSize == nullptr) {
        return -1;
    }
    // The link can name a path of up to PATH_MAX bytes; one byte more tells a
    // complete read from a truncated one.
    char path[PATH_MAX + 1];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) {
        return -1;
    }
    const uint32_t needed = static_cast<uint32_t>(length) + 1;
    if (buffer == nullptr || *bufferSize < needed) {
        *bufferSize = needed;
        return -1;
    }
    std::memcpy(buffer, path, static_cast<size_t>(length));
    buffer[length] = '\0';
    return 0;
}
