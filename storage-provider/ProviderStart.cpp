// The provider's start, run by the loader before any of the host app's code.
// It either returns with the provider ready or pending, returns at once in a
// Node-mode run of the host executable, or refuses: one line on standard
// error, an optional alert, and exit status 78 with no exit handlers run.

#include "MirlStorageProvider.hpp"
#include "MirlStorageSelftest.hpp"
#include "ProviderInternal.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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

// A regular file with one link that neither group nor others may write, so
// nothing but its owner can have put or changed what the child will run.
bool isSealedScript(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && (status.st_mode & 022) == 0;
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
    struct stat scriptStatus {};
    if (lstat(script.c_str(), &scriptStatus) != 0 || !isSealedScript(scriptStatus)) {
        refuse("bootstrap-script-mode");
    }

    const std::string home = homeDirectory();
    std::vector<std::string> argumentStrings = {executable, script};
    std::vector<std::string> environmentStrings = childEnvironment(home);
    std::vector<char*> arguments = pointers(argumentStrings);
    std::vector<char*> environment = pointers(environmentStrings);

    mirl::storage::wipe(packet, sizeof packet);
    const MirlBootstrapResult read =
        MirlReadBootstrap(executable.c_str(), arguments.data(), environment.data(), packet,
                          sizeof packet, mirl::storage::kBootstrapTimeLimitMs);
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
}

__attribute__((constructor)) void initialize() {
    try {
        start();
    } catch (...) {
        refuse("exception");
    }
}

}  // namespace
