#pragma once

// Shared pieces of the storage tests: temporary folders, running a real
// process and collecting what it printed, building key packets and bootstrap
// scripts, and laying out a throwaway app bundle around a real Node.js
// executable that links the storage provider.

#include <cstdint>
#include <string>
#include <vector>

namespace storage_test {

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct ProcessResult {
    int exitStatus = -1;  // exit status, or -1 when the process did not exit normally
    int signal = 0;       // the terminating signal, if any
    std::string out;
    std::string err;
};

// Runs argv[0] with exactly the given environment and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment);

using Bytes = std::vector<uint8_t>;

struct PacketEntry {
    uint8_t slot;
    Bytes key;
};

Bytes keyPacket(const std::vector<PacketEntry>& entries);
Bytes pendingPacket();
Bytes filledKey(size_t length, uint8_t seed);
std::string hex(const Bytes& bytes);

// A bootstrap script that writes bytes to descriptor 3, closes it and exits
// with exitCode.
std::string scriptWriting(const Bytes& bytes, int exitCode = 0);

void writeFile(const std::string& path, const std::string& contents, unsigned mode = 0644);
std::string readFile(const std::string& path);
void makeDirectories(const std::string& path);

// How the host executable gets the provider into its process.
enum class Loading {
    Linked,     // a copy of node whose dynamic section names the provider
    Preloaded,  // plain node with the provider in LD_PRELOAD
};

// X.app/Contents/{MacOS,Frameworks,Resources/mirls-mac-storage} around node.
struct AppBundle {
    std::string root;        // the .app folder
    std::string executable;  // Contents/MacOS/Mirl
    std::string frameworks;
    std::string provider;
    std::string script;

    // Lays out the bundle at parent/name with the real self-test library, or
    // the faulty stand-in when faultySelftest is set, and the script given.
    static AppBundle create(const std::string& parent, const std::string& name,
                            const std::string& scriptSource, bool faultySelftest = false);
    // Puts node at path (hard link of the plain or provider-linked copy).
    static void placeNode(const std::string& path, Loading loading);
};

// Environment for a host run: HOME, a keychain store inside it, alerts
// recorded to alertRecord, plus extra entries.
std::vector<std::string> hostEnvironment(const std::string& home, const std::string& alertRecord,
                                         const std::vector<std::string>& extra = {});

// The host script: loads the probe add-on, runs the JavaScript body given
// (which fills the array `out`) and prints `out` one entry per line.
std::string hostScript(const std::string& body);

// True in an AddressSanitizer build. The node host then loads the sanitizer
// runtime first and runs with leak detection off (node itself is not
// instrumented and keeps its heap until exit).
bool sanitizedBuild();

// An LD_PRELOAD entry for libraries, with the sanitizer runtime in front in
// an instrumented build.
std::string preloadEntry(const std::string& libraries);

}  // namespace storage_test
