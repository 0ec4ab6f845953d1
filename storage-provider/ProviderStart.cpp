// The provider's start, run by the loader before any of the host app's code.
// It either returns with the provider ready or pending, returns at once in a
// Node-mode run of the host executable, or refuses: one line on standard
// error, an optional alert, and exit status 78 with no exit handlers run.

#include "MirlStorageProvider.hpp"
#include "MirlStorageSelftest.hpp"
#include "ProviderInternal.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr char kRefusalPrefix[] = "Mirl encrypted storage initialization refused: ";
static_assert(sizeof kRefusalPrefix - 1 == 47);
constexpr char kProviderTail[] = "/Contents/Frameworks/libmirl-storage-provider.so";
constexpr char kExecutableFolder[] = "/Contents/MacOS/";
constexpr char kBootstrapScript[] = "/Contents/Resources/mirls-mac-storage/bootstrap.mjs";
constexpr size_t kPathBufferSize = 1024;
constexpr size_t kUserRecordBufferSize = 16384;
constexpr size_t kDetailsBufferSize = 256;

// The packet lives in static storage rather than on the stack so that it has
// one fixed place for its whole life, which the wipe after every start clears.
unsigned char packet[mirl::storage::kPacketCapacity];

CFStringRef text(const char* utf8) {
    if (utf8 == nullptr) {
        return nullptr;
    }
    return CFStringCreateWithCString(kCFAllocatorDefault, utf8, kCFStringEncodingUTF8);
}

void release(CFStringRef string) {
    if (string != nullptr) {
        CFRelease(string);
    }
}

void explain(const char* tag) {
    if (!MirlRefusalShowsAlert(std::getenv("MIRL_STARTUP_ALERT"))) {
        return;
    }
    CFStringRef title = text(MirlRefusalTitle());
    CFStringRef message = text(MirlRefusalMessage());
    CFStringRef quit = text(MirlRefusalQuitButton());
    CFStringRef details = text(MirlRefusalDetailsButton());
    CFOptionFlags response = kCFUserNotificationDefaultResponse;
    CFUserNotificationDisplayAlert(0, kCFUserNotificationStopAlertLevel, nullptr, nullptr, nullptr,
                                   title, message, quit, details, nullptr, &response);
    if ((response & 0x3) == kCFUserNotificationAlternateResponse) {
        char buffer[kDetailsBufferSize];
        MirlRefusalDetails(tag, buffer, sizeof buffer);
        CFStringRef detailsText = text(buffer);
        CFUserNotificationDisplayAlert(0, kCFUserNotificationStopAlertLevel, nullptr, nullptr,
                                       nullptr, title, detailsText, quit, nullptr, nullptr,
                                       nullptr);
        release(detailsText);
    }
    release(title);
    release(message);
    release(quit);
    release(details);
}

[[noreturn]] void refuse(const char* tag) {
    // Three unbuffered writes; nothing can be done about a failed one.
    ssize_t ignored = write(STDERR_FILENO, kRefusalPrefix, sizeof kRefusalPrefix - 1);
    ignored = write(STDERR_FILENO, tag, std::strlen(tag));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    explain(tag);
    _exit(mirl::storage::kRefusalExitStatus);
}

// The canonical absolute path, which must fit the same 1024 bytes a Mac path
// buffer holds. realpath allocates here because a caller's buffer would have
// to be PATH_MAX (4096) bytes on Linux.
std::string canonical(const char* path) {
    if (path == nullptr) {
        refuse("path");
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path, nullptr), &std::free);
    if (resolved == nullptr || std::strlen(resolved.get()) >= kPathBufferSize) {
        refuse("path");
    }
    return resolved.get();
}

bool suffix(const std::string& value, const char* tail) {
    const size_t tailLength = std::strlen(tail);
    return value.size() > tailLength &&
           value.compare(value.size() - tailLength, tailLength, tail) == 0;
}

// True when path names an entry directly inside folder (which ends in "/"),
// not one in a subfolder of it.
bool directlyInside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path.find('/', folder.size()) == std::string::npos;
}

// Owned by the user the child runs as, or by root, and writable by neither
// group nor others: nobody else can have put or changed it.
bool isTrustedEntry(const struct stat& status) {
    return (status.st_uid == geteuid() || status.st_uid == 0) && (status.st_mode & 022) == 0;
}

// A trusted regular file with one link, so nothing but its owner can have put
// or changed what the child will run.
bool isSealedScript(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && isTrustedEntry(status);
}

// Closes the descriptor it holds when it goes away.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The script as it was checked. The child opens it again by path, so the
// start compares the path's file with this one just before the launch and
// again once the child is done.
struct SealedScript {
    dev_t device;
    ino_t inode;
};

bool trustedFolder(int fd) {
    struct stat status {};
    return fd >= 0 && fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) &&
           isTrustedEntry(status);
}

// Walks from the bundle root down to the script one entry at a time, each
// opened relative to the last without following links, and checks what was
// opened rather than a path that could be changed meanwhile. Every folder on
// the way must be trusted, since whoever may write one can replace what lies
// below it. Refuses with "bootstrap-script-mode" otherwise.
SealedScript sealedScript(const std::string& bundle) {
    Descriptor folder(open(bundle.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!trustedFolder(folder.get())) {
        refuse("bootstrap-script-mode");
    }
    const std::string relative = kBootstrapScript + 1;
    size_t begin = 0;
    for (size_t slash = relative.find('/'); slash != std::string::npos;
         begin = slash + 1, slash = relative.find('/', begin)) {
        const std::string name = relative.substr(begin, slash - begin);
        folder = Descriptor(openat(folder.get(), name.c_str(),
                                   O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!trustedFolder(folder.get())) {
            refuse("bootstrap-script-mode");
        }
    }
    const Descriptor script(
        openat(folder.get(), relative.c_str() + begin, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (script.get() < 0 || fstat(script.get(), &status) != 0 || !isSealedScript(status)) {
        refuse("bootstrap-script-mode");
    }
    return {status.st_dev, status.st_ino};
}

// True when path still names the checked script, and it is still sealed.
bool stillSealed(const std::string& path, const SealedScript& sealed) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && status.st_dev == sealed.device &&
           status.st_ino == sealed.inode && isSealedScript(status);
}

bool isNodeModeRun() {
    const char* value = std::getenv("ELECTRON_RUN_AS_NODE");
    return value != nullptr && value[0] != '\0';
}

std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    std::string found;
    if (home != nullptr && home[0] != '\0') {
        found = home;
    } else {
        std::vector<char> buffer(kUserRecordBufferSize);
        struct passwd entry {};
        struct passwd* record = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &record) != 0 ||
            record == nullptr || record->pw_dir == nullptr) {
            refuse("home");
        }
        found = record->pw_dir;
    }
    if (found.empty() || found[0] != '/') {
        refuse("home");
    }
    return found;
}

std::vector<std::string> childEnvironment(const std::string& home) {
    std::vector<std::string> environment = {
        "HOME=" + home, "CFFIXED_USER_HOME=" + home, "ELECTRON_RUN_AS_NODE=1",
        "PATH=/usr/bin:/bin", "LANG=C"};
    const char* mirlsHome = std::getenv("MIRLS_HOME");
    if (mirlsHome != nullptr && mirlsHome[0] != '\0') {
        environment.push_back(std::string("MIRLS_HOME=") + mirlsHome);
    }
#ifdef MIRL_SANITIZER_CHILD_ENVIRONMENT
    // Instrumented builds only: the child loads this library too, and the
    // sanitizer runtime there needs the same settings as here.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
#endif
    return environment;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (std::string& s : strings) {
        list.push_back(s.data());
    }
    list.push_back(nullptr);
    return list;
}

// Decides the bootstrap's outcome from a completed read. The caller wipes the
// packet afterwards, whatever this returns.
bool takePacket(const MirlBootstrapResult& read) {
    if (!read.ok || !read.reaped) {
        return false;
    }
    const auto length = static_cast<size_t>(read.length);
    if (MirlStoragePendingPacket(packet, length)) {
        return MirlStorageProviderMarkPending() == 1;
    }
    MirlStoragePassword entries[2] = {};
    size_t count = 0;
    return MirlStorageDecodePacket(packet, length, entries, &count) &&
           MirlStorageProviderInitialize(entries, count) == 1;
}

void start() {
    if (isNodeModeRun()) {
        return;
    }
    if (MirlStorageProviderPreinitReads() != 0 || MirlStorageProviderReady() != 0) {
        refuse("provider-state");
    }

    Dl_info image{};
    if (dladdr(reinterpret_cast<void*>(&MirlStorageProviderReady), &image) == 0 ||
        image.dli_fname == nullptr) {
        refuse("provider-image");
    }
    const std::string library = canonical(image.dli_fname);
    if (!suffix(library, kProviderTail)) {
        refuse("provider-location");
    }
    const std::string bundle = library.substr(0, library.size() - std::strlen(kProviderTail));

    char executablePath[kPathBufferSize];
    uint32_t executableSize = sizeof executablePath;
    if (_NSGetExecutablePath(executablePath, &executableSize) != 0) {
        refuse("executable");
    }
    const std::string executable = canonical(executablePath);
    if (!directlyInside(executable, bundle + kExecutableFolder)) {
        refuse("executable-location");
    }

    const std::string expectedScript = bundle + kBootstrapScript;
    const std::string script = canonical(expectedScript.c_str());
    if (script != expectedScript) {
        refuse("bootstrap-script");
    }
    const SealedScript sealed = sealedScript(bundle);

    const std::string home = homeDirectory();
    std::vector<std::string> argumentStrings = {executable, script};
    std::vector<std::string> environmentStrings = childEnvironment(home);
    std::vector<char*> arguments = pointers(argumentStrings);
    std::vector<char*> environment = pointers(environmentStrings);

    mirl::storage::wipe(packet, sizeof packet);
    if (!stillSealed(script, sealed)) {
        refuse("bootstrap-script-mode");
    }
    const MirlBootstrapResult read =
        MirlReadBootstrap(executable.c_str(), arguments.data(), environment.data(), packet,
                          sizeof packet, mirl::storage::kBootstrapTimeLimitMs);
    // Keys from a script other than the one checked are not taken.
    if (!stillSealed(script, sealed)) {
        mirl::storage::wipe(packet, sizeof packet);
        refuse("bootstrap-script-mode");
    }
    const bool taken = takePacket(read);
    mirl::storage::wipe(packet, sizeof packet);
    if (!taken || MirlStorageProviderPreinitReads() != 0) {
        refuse("bootstrap");
    }

    const uint64_t ownedReadsBefore = MirlStorageProviderOwnedReads();
    if (MirlStorageExternalSelftest() != 1 ||
        MirlStorageProviderOwnedReads() != ownedReadsBefore + 1 ||
        MirlStorageProviderPreinitReads() != 0) {
        refuse("selftest");
    }
    // The self-test proved the replacement for images bound in the usual
    // order. Images bound to the keychain library directly reach it only
    // through that library's routing, which must be the provider's.
    if (!mirl::storage::routeEveryImage()) {
        refuse("selftest");
    }
}

__attribute__((constructor)) void initialize() {
    try {
        start();
    } catch (...) {
        refuse("exception");
    }
}

}  // namespace
