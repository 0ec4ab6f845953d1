/*
 * Helpers for the storage tests. TempDir makes and removes a scratch folder, and runProcess spawns
 * a program with an exact environment, collecting its standard output, standard error and how it
 * ended. keyPacket, pendingPacket, filledKey, hex and scriptWriting build the bytes a bootstrap
 * script writes to descriptor 3. AppBundle::create lays out Contents/MacOS, Frameworks and
 * Resources, copies in the provider, self-test and keychain libraries, and puts node in as the
 * executable. hostEnvironment and preloadEntry add sanitizer settings only when MIRL_ASAN_RUNTIME
 * is non-empty.
 */
#include "StorageTestSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace storage_test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "mirl-storage-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer must be writable
    // and afterwards holds the created path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ignored);
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment) {
    // args and env point into the caller's strings, so those must outlive the spawn; both arrays
    // end in nullptr, as posix_spawn requires.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) {
        env.push_back(const_cast<char*>(e.c_str()));
    }
    env.push_back(nullptr);

    int out[2];
    int err[2];
    // O_CLOEXEC keeps the pipe ends out of the child; the dup2 actions still give it descriptors 1
    // and 2, since dup2 targets do not inherit close-on-exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so the child never reads the test runner's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends; otherwise read never sees end of file and the loop
    // below never finishes.
    close(out[1]);
    close(err[1]);
    ProcessResult result;
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(spawned)));
    }
    // Both pipes are drained together, so a child that fills one pipe while the other is unread
    // cannot stall.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A finished stream is marked -1, which poll skips.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // exitStatus stays -1 when the child did not exit normally; signal then records what killed
    // it.
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Layout: "MIRLMK1", a zero byte, a one-byte entry count, then for each entry its slot, a
// big-endian 16-bit key length and the key. One entry with a 32-byte key gives 9 + 3 + 32 = 44
// bytes.
Bytes keyPacket(const std::vector<PacketEntry>& entries) {
    Bytes packet = {'M', 'I', 'R', 'L', 'M', 'K', '1', 0, static_cast<uint8_t>(entries.size())};
    for (const auto& entry : entries) {
        packet.push_back(entry.slot);
        packet.push_back(static_cast<uint8_t>(entry.key.size() >> 8));
        packet.push_back(static_cast<uint8_t>(entry.key.size() & 0xff));
        packet.insert(packet.end(), entry.key.begin(), entry.key.end());
    }
    return packet;
}

// The same 9-byte header with the "MIRLMP1" tag, a count of 1 and no entries.
Bytes pendingPacket() { return {'M', 'I', 'R', 'L', 'M', 'P', '1', 0, 1}; }

Bytes filledKey(size_t length, uint8_t seed) {
    Bytes key(length);
    for (size_t i = 0; i < length; ++i) {
        // Bytes rise by 7 per position, wrapping at 256: seed 1, length 3 gives 1, 8, 15.
        key[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return key;
}

// Two lowercase digits per byte, high nibble first: 0xA5 becomes "a5".
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string scriptWriting(const Bytes& bytes, int exitCode) {
    // The bytes travel as hex text, so any byte value survives inside the JavaScript string
    // literal.
    return "import fs from 'node:fs';\n"
           "fs.writeSync(3, Buffer.from('" +
           hex(bytes) +
           "', 'hex'));\n"
           "fs.closeSync(3);\n"
           "process.exit(" +
           std::to_string(exitCode) + ");\n";
}

void writeFile(const std::string& path, const std::string& contents, unsigned mode) {
    {
        // The inner scope closes the file before chmod touches it.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << contents;
        if (!file) {
            throw std::runtime_error("cannot write " + path);
        }
    }
    // chmod sets the mode exactly, whatever the umask left at creation.
    if (chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot chmod " + path);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    // A missing file yields an empty string, not an exception.
    contents << file.rdbuf();
    return contents.str();
}

void makeDirectories(const std::string& path) { fs::create_directories(path); }

namespace {

void linkOrCopy(const std::string& from, const std::string& to) {
    // A hard link fails across file systems or when the target exists; the copy then overwrites it
    // and is made executable.
    if (link(from.c_str(), to.c_str()) == 0) {
        return;
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

}  // namespace

AppBundle AppBundle::create(const std::string& parent, const std::string& name,
                            const std::string& scriptSource, bool faultySelftest) {
    AppBundle bundle;
    bundle.root = parent + "/" + name;
    bundle.frameworks = bundle.root + "/Contents/Frameworks";
    bundle.executable = bundle.root + "/Contents/MacOS/Mirl";
    bundle.provider = bundle.frameworks + "/libmirl-storage-provider.so";
    bundle.script = bundle.root + "/Contents/Resources/mirls-mac-storage/bootstrap.mjs";
    makeDirectories(bundle.root + "/Contents/MacOS");
    makeDirectories(bundle.frameworks);
    makeDirectories(bundle.root + "/Contents/Resources/mirls-mac-storage");
    const auto copy = [&](const char* from) {
        // copy_file without options throws if the target exists, so each bundle needs a fresh
        // parent/name.
        fs::copy_file(from, bundle.frameworks + "/" + fs::path(from).filename().string());
    };
    copy(MIRL_PROVIDER_PATH);
    copy(faultySelftest ? MIRL_FAULTY_SELFTEST_PATH : MIRL_SELFTEST_PATH);
    copy(MIRL_KEYCHAIN_PATH);
    writeFile(bundle.script, scriptSource, 0644);
    // The linked node names the provider itself, so the bundle needs no LD_PRELOAD.
    placeNode(bundle.executable, Loading::Linked);
    return bundle;
}

void AppBundle::placeNode(const std::string& path, Loading loading) {
    linkOrCopy(loading == Loading::Linked ? MIRL_LINKED_NODE_PATH : MIRL_NODE_PATH, path);
}

std::vector<std::string> hostEnvironment(const std::string& home, const std::string& alertRecord,
                                         const std::vector<std::string>& extra) {
    std::vector<std::string> environment = {
        "HOME=" + home,
        "PATH=/usr/bin:/bin",
        "MIRL_ALERT_RECORD=" + alertRecord,
        std::string("MIRL_PROBE=") + MIRL_PROBE_PATH,
    };
    if (sanitizedBuild()) {
        environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    // An extra entry replaces a default of the same name.
    for (const std::string& entry : extra) {
        // The name keeps its '=', so "HOME=/x" replaces only the HOME entry and not, say, HOMEDIR.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
        environment.push_back(entry);
    }
    return environment;
}

std::string hostScript(const std::string& body) {
    // createRequire gives the ES module a require, which loads the probe add-on named by
    // MIRL_PROBE.
    return "import { createRequire } from 'node:module';\n"
           "const require = createRequire(import.meta.url);\n"
           "const probe = require(process.env.MIRL_PROBE);\n"
           "const out = [];\n" +
           body +
           "\nconsole.log(out.join('\\n'));\n";
}

bool sanitizedBuild() { return std::string(MIRL_ASAN_RUNTIME).size() > 0; }

std::string preloadEntry(const std::string& libraries) {
    // The sanitizer runtime goes first, separated by a space: "LD_PRELOAD=<runtime> <libraries>".
    return "LD_PRELOAD=" + (sanitizedBuild() ? std::string(MIRL_ASAN_RUNTIME) + " " : "") +
           libraries;
}

}  // namespace storage_test
