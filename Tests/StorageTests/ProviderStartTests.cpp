// The provider's start in a real app bundle: a real Node.js executable in
// Contents/MacOS that links the provider from Contents/Frameworks, a real
// bootstrap.mjs run by a real child, and a host script that reaches the
// keychain through an add-on, as the host app's code would. Refusals are
// checked by exit status, the exact standard-error line and the alerts the
// stand-in recorded.

#include "MirlPlatformKeychain.h"
#include "MirlStorageProvider.hpp"
#include "MirlStorageSelftest.hpp"
#include "StorageTestSupport.hpp"

#include <Security/Security.h>
#include <dlfcn.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace storage_test;

namespace {

constexpr char kRefusalPrefix[] = "Mirl encrypted storage initialization refused: ";

// Runs every keychain call the checks below look at and prints one
// "name=value" line for each.
constexpr char kProbeBody[] = R"(
const line = (name, r) => out.push(name + '=' + r.status + (r.hex ? ':' + r.hex : ''));
line('mirl', probe.read('Mirl Safe Storage', 'Mirl'));
line('mirlKey', probe.read('Mirl Safe Storage', 'Mirl Key'));
line('add', probe.add('Mirl Safe Storage', 'Mirl', '00'));
line('update', probe.update('Mirl Safe Storage', 'Mirl', '00'));
line('remove', probe.remove('Mirl Safe Storage', 'Mirl'));
line('otherAdd', probe.add('Other Service', 'someone', '0102'));
line('otherRead', probe.read('Other Service', 'someone'));
line('otherRemove', probe.remove('Other Service', 'someone'));
const s = probe.state();
out.push('state=' + [s.ready, s.pending, s.ownedReads, s.delegations, s.preinitReads,
                     s.account0, s.account1, s.account2].join(','));
out.push('residue=' + probe.packetResidue());
probe.plantPacket();
out.push('planted=' + probe.packetResidue());
)";

std::map<std::string, std::string> parseLines(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return values;
}

std::string fromHex(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

class ProviderStart : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = root_.path() + "/home";
        makeDirectories(home_);
        hostScript_ = root_.path() + "/host.mjs";
        writeFile(hostScript_, hostScript(kProbeBody));
    }

    std::string alerts() const { return root_.path() + "/alerts"; }

    ProcessResult runHost(const std::string& executable,
                          const std::vector<std::string>& extra = {}) {
        std::error_code ignored;
        fs::remove(alerts(), ignored);
        return runProcess({executable, hostScript_}, hostEnvironment(home_, alerts(), extra));
    }

    AppBundle bundle(const std::string& script, bool faultySelftest = false,
                     const std::string& name = "Mirl.app") {
        return AppBundle::create(root_.path(), name, script, faultySelftest);
    }

    TempDir root_;
    std::string home_;
    std::string hostScript_;
};

}  // namespace

TEST_F(ProviderStart, ReadyServesTheKeysOnlyToReads) {
    const Bytes k32 = filledKey(32, 1);
    const Bytes kMax0 = filledKey(1024, 2);
    const Bytes kMax1 = filledKey(1024, 3);
    struct {
        const char* name;
        std::vector<PacketEntry> entries;
        std::string mirl;
        std::string mirlKey;
        std::string state;
    } const kCases[] = {
        {"one key", {{0, k32}}, "0:" + hex(k32), "-25291", "1,0,2,3,0,1,1,0"},
        {"two keys in a 2063-byte packet",
         {{1, kMax1}, {0, kMax0}},
         "0:" + hex(kMax0),
         "0:" + hex(kMax1),
         "1,0,3,3,0,1,1,0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const AppBundle app = bundle(scriptWriting(keyPacket(c.entries)), false,
                                     std::string("Ready ") + c.name + ".app");
        const ProcessResult run = runHost(app.executable);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
        auto v = parseLines(run.out);
        EXPECT_EQ(v["mirl"], c.mirl);
        EXPECT_EQ(v["mirlKey"], c.mirlKey);
        EXPECT_EQ(v["add"], "-50");
        EXPECT_EQ(v["update"], "-50");
        EXPECT_EQ(v["remove"], "-50");
        EXPECT_EQ(v["otherAdd"], "0");
        EXPECT_EQ(v["otherRead"], "0:0102");
        EXPECT_EQ(v["otherRemove"], "0");
        // ready, pending, owned reads (self-test included), delegations,
        // preinit reads, and the reads per account (index 2 is always 0).
        EXPECT_EQ(v["state"], c.state);
        // The packet buffer was wiped: no packet is left in writable memory,
        // though the scan finds one where it exists.
        EXPECT_EQ(v["residue"], "false");
        EXPECT_EQ(v["planted"], "true");
    }
}

TEST_F(ProviderStart, PendingPacketServesNoKeys) {
    const AppBundle app = bundle(scriptWriting(pendingPacket()));
    const ProcessResult run = runHost(app.executable);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    auto v = parseLines(run.out);
    EXPECT_EQ(v["mirl"], "-25291");
    EXPECT_EQ(v["mirlKey"], "-25291");
    EXPECT_EQ(v["add"], "-50");
    EXPECT_EQ(v["otherRead"], "0:0102");
    EXPECT_EQ(v["state"], "0,1,1,3,0,0,0,0");
    EXPECT_EQ(v["residue"], "false");
}

TEST_F(ProviderStart, NodeModeRunLeavesTheProviderNotStarted) {
    // No bootstrap script at all: a Node-mode run checks nothing.
    const AppBundle app = bundle("");
    fs::remove(app.script);
    const ProcessResult run = runHost(app.executable, {"ELECTRON_RUN_AS_NODE=1"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    auto v = parseLines(run.out);
    EXPECT_EQ(v["mirl"], "-25291");
    EXPECT_EQ(v["otherRead"], "0:0102");
    EXPECT_EQ(v["state"], "0,0,0,3,2,0,0,0");

    // Set but empty counts as unset: the full start runs.
    writeFile(app.script, scriptWriting(pendingPacket()));
    const ProcessResult full = runHost(app.executable, {"ELECTRON_RUN_AS_NODE="});
    ASSERT_EQ(full.exitStatus, 0) << full.err;
    EXPECT_EQ(parseLines(full.out)["state"], "0,1,1,3,0,0,0,0");
}

TEST_F(ProviderStart, BootstrapChildGetsOnlyItsOwnEnvironment) {
    const std::string reporter = R"(import fs from 'node:fs';
const link = (fd) => fs.readlinkSync('/proc/self/fd/' + fd);
const report = Object.entries(process.env).map(([k, v]) => k + '=' + v)
  .concat(['argv=' + process.argv.slice(1).join(' '), 'stdio=' + [0, 1, 2].map(link).join(' ')])
  .join('\n');
const key = Buffer.from(report);
const header = Buffer.from([0x4d, 0x49, 0x52, 0x4c, 0x4d, 0x4b, 0x31, 0, 1, 0, key.length >> 8, key.length & 255]);
fs.writeSync(3, Buffer.concat([header, key]));
)";
    const AppBundle app = bundle(reporter);
    const std::string script = fs::canonical(app.script).string();
    const std::string expectedBase = "HOME=" + home_ + "\nCFFIXED_USER_HOME=" + home_ +
                                     "\nELECTRON_RUN_AS_NODE=1\nPATH=/usr/bin:/bin\nLANG=C\n";
    // An instrumented provider hands the sanitizer settings on as well.
    const std::string expectedTail =
        std::string(sanitizedBuild() ? "ASAN_OPTIONS=detect_leaks=0\n" : "") + "argv=" + script +
        "\nstdio=/dev/null /dev/null /dev/null";
    struct {
        const char* name;
        std::vector<std::string> parentExtra;
        std::string expected;
    } const kCases[] = {
        {"without MIRLS_HOME", {"UNRELATED=1", "LANG=de_DE.UTF-8"}, expectedBase + expectedTail},
        {"with an empty MIRLS_HOME", {"MIRLS_HOME="}, expectedBase + expectedTail},
        {"with MIRLS_HOME", {"MIRLS_HOME=/srv/mirls", "UNRELATED=1"},
         expectedBase + "MIRLS_HOME=/srv/mirls\n" + expectedTail},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const ProcessResult run = runHost(app.executable, c.parentExtra);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        const std::string mirl = parseLines(run.out)["mirl"];
        ASSERT_EQ(mirl.substr(0, 2), "0:");
        EXPECT_EQ(fromHex(mirl.substr(2)), c.expected);
    }
}

namespace {

// How one refusal case turns a good bundle into a bad start: it may change
// the bundle, and returns the executable to run and extra environment.
struct Prepared {
    std::string executable;
    std::vector<std::string> environment;
};
using Preparation = std::function<Prepared(const AppBundle&, const std::string& root)>;

Prepared asIs(const AppBundle& app) { return {app.executable, {}}; }

// A user account other than the one the tests run as.
uid_t otherUser() {
    const passwd* nobody = getpwnam("nobody");
    return nobody != nullptr ? nobody->pw_uid : 65534;
}

void giveTo(const std::string& path, uid_t user) {
    if (chown(path.c_str(), user, static_cast<gid_t>(-1)) != 0) {
        throw std::runtime_error("cannot chown " + path);
    }
}

// The folder that holds the bootstrap script, and the bundle's Resources.
std::string scriptFolder(const AppBundle& app) {
    return fs::path(app.script).parent_path().string();
}
std::string resourcesFolder(const AppBundle& app) { return app.root + "/Contents/Resources"; }

Preparation withScript(std::string source) {
    return [source](const AppBundle& app, const std::string&) {
        writeFile(app.script, source);
        return asIs(app);
    };
}

Preparation withSelftest(std::string mode) {
    return [mode](const AppBundle& app, const std::string&) {
        return Prepared{app.executable, {"MIRL_TEST_SELFTEST=" + mode}};
    };
}

// Plain node at path with the bundle's (or another) provider preloaded.
Prepared preloadedAt(const std::string& path, const std::string& provider) {
    makeDirectories(fs::path(path).parent_path().string());
    AppBundle::placeNode(path, Loading::Preloaded);
    return {path, {preloadEntry(provider)}};
}

}  // namespace

TEST_F(ProviderStart, EveryUnsafeStartIsRefused) {
    const Bytes packet = keyPacket({{0, filledKey(32, 1)}});
    Bytes trailing = packet;
    trailing.push_back(0);
    Bytes pendingPlus = pendingPacket();
    pendingPlus.push_back(0);
    struct {
        const char* name;
        const char* tag;
        bool faultySelftest;
        Preparation prepare;
    } const kCases[] = {
        {"an owned read before the start", "provider-state", true, withSelftest("early-read")},
        {"the loader cannot name the provider", "provider-image", false,
         [](const AppBundle& app, const std::string&) {
             return Prepared{app.executable, {preloadEntry(MIRL_LOADER_FAULT_PATH)}};
         }},
        {"missing script", "path", false,
         [](const AppBundle& app, const std::string&) {
             fs::remove(app.script);
             return asIs(app);
         }},
        {"provider outside Contents/Frameworks", "provider-location", false,
         [](const AppBundle& app, const std::string&) {
             return preloadedAt(app.root + "/Contents/MacOS/Plain", MIRL_PROVIDER_PATH);
         }},
        {"executable path longer than 1024 bytes", "executable", false,
         [](const AppBundle& app, const std::string& root) {
             std::string deep = root;
             while (deep.size() < 1100) {
                 deep += "/" + std::string(100, 'd');
             }
             return preloadedAt(deep + "/Mirl", app.provider);
         }},
        {"executable in a subfolder of Contents/MacOS", "executable-location", false,
         [](const AppBundle& app, const std::string&) {
             return preloadedAt(app.root + "/Contents/MacOS/sub/Mirl", app.provider);
         }},
        {"executable in a bundle that only shares a prefix", "executable-location", false,
         [](const AppBundle& app, const std::string&) {
             return preloadedAt(app.root + "2/Contents/MacOS/Mirl", app.provider);
         }},
        {"script is a symbolic link", "bootstrap-script", false,
         [](const AppBundle& app, const std::string&) {
             const std::string real = app.root + "/Contents/Resources/real.mjs";
             fs::rename(app.script, real);
             fs::create_symlink(real, app.script);
             return asIs(app);
         }},
        {"symbolically linked folder inside the bundle", "bootstrap-script", false,
         [](const AppBundle& app, const std::string&) {
             const std::string folder = app.root + "/Contents/Resources/mirls-mac-storage";
             fs::rename(folder, folder + "-real");
             fs::create_directory_symlink(folder + "-real", folder);
             return asIs(app);
         }},
        {"script with a second hard link", "bootstrap-script-mode", false,
         [](const AppBundle& app, const std::string& root) {
             fs::create_hard_link(app.script, root + "/second-link.mjs");
             return asIs(app);
         }},
        {"group-writable script", "bootstrap-script-mode", false,
         [](const AppBundle& app, const std::string&) {
             chmod(app.script.c_str(), 0664);
             return asIs(app);
         }},
        {"other-writable script", "bootstrap-script-mode", false,
         [](const AppBundle& app, const std::string&) {
             chmod(app.script.c_str(), 0646);
             return asIs(app);
         }},
        {"script folder writable by everyone, script of another user", "bootstrap-script-mode",
         false,
         [](const AppBundle& app, const std::string&) {
             chmod(scriptFolder(app).c_str(), 0777);
             giveTo(app.script, otherUser());
             return asIs(app);
         }},
        {"script folder writable by everyone", "bootstrap-script-mode", false,
         [](const AppBundle& app, const std::string&) {
             chmod(scriptFolder(app).c_str(), 0777);
             return asIs(app);
         }},
        {"script of another user", "bootstrap-script-mode", false,
         [](const AppBundle& app, const std::string&) {
             giveTo(app.script, otherUser());
             return asIs(app);
         }},
        {"Resources folder of another user", "bootstrap-script-mode", false,
         [](const AppBundle& app, const std::string&) {
             giveTo(resourcesFolder(app), otherUser());
             return asIs(app);
         }},
        {"Contents folder writable by its group", "bootstrap-script-mode", false,
         [](const AppBundle& app, const std::string&) {
             chmod((app.root + "/Contents").c_str(), 0775);
             return asIs(app);
         }},
        {"bundle root of another user", "bootstrap-script-mode", false,
         [](const AppBundle& app, const std::string&) {
             giveTo(app.root, otherUser());
             return asIs(app);
         }},
        // The same text in a new file: the start checks which file runs.
        {"script replaced while it runs", "bootstrap-script-mode", false,
         withScript("import fs from 'node:fs';\n"
                    "import { fileURLToPath } from 'node:url';\n"
                    "const self = fileURLToPath(import.meta.url);\n"
                    "const source = fs.readFileSync(self);\n"
                    "fs.renameSync(self, self + '.old');\n"
                    "fs.writeFileSync(self, source, { mode: 0o644 });\n" +
                    scriptWriting(packet).substr(std::string("import fs from 'node:fs';\n").size()))},
        {"directory as script", "bootstrap-script-mode", false,
         [](const AppBundle& app, const std::string&) {
             fs::remove(app.script);
             fs::create_directory(app.script);
             return asIs(app);
         }},
        {"relative HOME", "home", false,
         [](const AppBundle& app, const std::string&) {
             return Prepared{app.executable, {"HOME=relative/home"}};
         }},
        {"packet with a trailing byte", "bootstrap", false, withScript(scriptWriting(trailing))},
        {"pending packet with a trailing byte", "bootstrap", false,
         withScript(scriptWriting(pendingPlus))},
        {"no packet", "bootstrap", false, withScript("process.exit(0);\n")},
        {"status 1 after a valid packet", "bootstrap", false,
         withScript(scriptWriting(packet, 1))},
        {"2064 bytes", "bootstrap", false, withScript(scriptWriting(Bytes(2064, 1)))},
        {"self-test fails", "selftest", true, withSelftest("fail")},
        {"self-test reads twice", "selftest", true, withSelftest("twice")},
        {"another library took the keychain routing first", "selftest", true,
         withSelftest("take-routing")},
        {"exception during start", "exception", true, withSelftest("throw")},
    };
    int index = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string folder = root_.path() + "/case" + std::to_string(index++);
        makeDirectories(folder);
        const AppBundle app = AppBundle::create(folder, "Mirl.app", scriptWriting(packet),
                                                c.faultySelftest);
        const Prepared prepared = c.prepare(app, folder);
        const std::string expectedLine = std::string(kRefusalPrefix) + c.tag + "\n";

        std::vector<std::string> quiet = prepared.environment;
        quiet.push_back("MIRL_STARTUP_ALERT=0");
        const ProcessResult silent = runHost(prepared.executable, quiet);
        EXPECT_EQ(silent.exitStatus, 78);
        EXPECT_EQ(silent.err, expectedLine);
        EXPECT_EQ(silent.out, "") << "the host's own code never ran";
        EXPECT_FALSE(fs::exists(alerts())) << "no alert with MIRL_STARTUP_ALERT=0";

        std::vector<std::string> shown = prepared.environment;
        shown.push_back("MIRL_ALERT_ANSWERS=alternate");
        const ProcessResult loud = runHost(prepared.executable, shown);
        EXPECT_EQ(loud.exitStatus, 78);
        EXPECT_EQ(loud.err, expectedLine) << "the alert never reaches standard error";
        const std::string recorded = readFile(alerts());
        EXPECT_NE(recorded.find(std::string("message=Secure storage start refused at: ") +
                                c.tag + " (exit 78).\n"),
                  std::string::npos)
            << recorded;
    }
}

TEST_F(ProviderStart, RefusalAlertFollowsTheSettingAndTheAnswer) {
    const AppBundle app = bundle(scriptWriting(pendingPacket()));
    const std::string firstAlert =
        std::string("alert\ntimeout=0.000000\nflags=0\nheader=") + MirlRefusalTitle() +
        "\nmessage=Mirl keeps your sign-ins and keys locked in the Keychain. This start "
        "couldn't open them, so Mirl closed to keep them safe.\\n\\nOpen Mirl again. If this "
        "keeps happening, download Mirl again from " MIRL_DOWNLOAD_URL
        " and replace the app. Your agents and data stay on this Mac.\n"
        "default=Quit\nalternate=Details\nother@\nresponse=wanted\n";
    const std::string detailsAnswer = "answer=1\nend\n";
    const std::string detailsAlert =
        std::string("alert\ntimeout=0.000000\nflags=0\nheader=") + MirlRefusalTitle() +
        "\nmessage=Secure storage start refused at: home (exit 78).\n"
        "default=Quit\nalternate@\nother@\nresponse=none\nanswer=0\nend\n";
    struct {
        const char* name;
        std::vector<std::string> environment;
        std::string expectedRecord;
    } const kCases[] = {
        {"setting unset, Quit pressed", {}, firstAlert + "answer=0\nend\n"},
        {"setting 00, Details pressed",
         {"MIRL_STARTUP_ALERT=00", "MIRL_ALERT_ANSWERS=alternate"},
         firstAlert + detailsAnswer + detailsAlert},
        {"setting false, Details pressed",
         {"MIRL_STARTUP_ALERT=false", "MIRL_ALERT_ANSWERS=alternate"},
         firstAlert + detailsAnswer + detailsAlert},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> environment = c.environment;
        environment.push_back("HOME=relative");
        const ProcessResult run = runHost(app.executable, environment);
        EXPECT_EQ(run.exitStatus, 78);
        EXPECT_EQ(run.err, std::string(kRefusalPrefix) + "home\n");
        EXPECT_EQ(readFile(alerts()), c.expectedRecord);
    }
}

TEST_F(ProviderStart, ProviderAtTheFilesystemRootLeavesNoBundleAndIsRefused) {
    // The provider must sit at exactly /Contents/Frameworks/ in a root of its
    // own: a private mount namespace and chroot give the test one without
    // touching the machine's real root.
    const std::string namespaces = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    if (runProcess({"/usr/bin/unshare", "--mount", "--fork", "/bin/true"}, {namespaces})
            .exitStatus != 0) {
        GTEST_SKIP() << "mount namespaces are not available here";
    }
    const std::string newRoot = root_.path() + "/root";
    const AppBundle app = bundle(scriptWriting(pendingPacket()));
    makeDirectories(newRoot + "/usr");
    makeDirectories(newRoot + "/proc");  // the loader finds $ORIGIN through /proc
    fs::create_directory_symlink("usr/lib", newRoot + "/lib");
    fs::create_directory_symlink("usr/lib64", newRoot + "/lib64");
    fs::rename(app.root + "/Contents", newRoot + "/Contents");

    std::vector<std::string> environment = {namespaces, "MIRL_STARTUP_ALERT=0"};
    if (sanitizedBuild()) {
        environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    const ProcessResult run = runProcess(
        {"/usr/bin/unshare", "--mount", "--fork", "/bin/sh", "-c",
         "mount --rbind /usr \"$0/usr\" && mount --rbind /proc \"$0/proc\" && "
         "exec chroot \"$0\" /Contents/MacOS/Mirl",
         newRoot},
        environment);
    EXPECT_EQ(run.exitStatus, 78);
    EXPECT_EQ(run.err, std::string(kRefusalPrefix) + "provider-location\n");
}

namespace {

// Puts an item straight into the keychain store under home, past this test
// program's own interposed item functions.
void storeItem(const std::string& home, const char* service, const char* account,
               const Bytes& data) {
    using Add = OSStatus (*)(CFDictionaryRef, CFTypeRef*);
    auto realAdd = reinterpret_cast<Add>(dlsym(RTLD_NEXT, "SecItemAdd"));
    ASSERT_NE(realAdd, nullptr);
    ASSERT_EQ(MirlKeychainSetStorePath(
                  (home + "/Library/Keychains/mirl-keychain.sqlite").c_str()),
              1);
    CFStringRef serviceText = CFStringCreateWithCString(nullptr, service, kCFStringEncodingUTF8);
    CFStringRef accountText = CFStringCreateWithCString(nullptr, account, kCFStringEncodingUTF8);
    CFDataRef value = CFDataCreate(nullptr, data.data(), static_cast<CFIndex>(data.size()));
    const void* keys[] = {kSecClass, kSecAttrService, kSecAttrAccount, kSecValueData};
    const void* values[] = {kSecClassGenericPassword, serviceText, accountText, value};
    CFDictionaryRef item = CFDictionaryCreate(nullptr, keys, values, 4,
                                              &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
    EXPECT_EQ(realAdd(item, nullptr), errSecSuccess);
    for (CFTypeRef o : {static_cast<CFTypeRef>(item), static_cast<CFTypeRef>(serviceText),
                        static_cast<CFTypeRef>(accountText), static_cast<CFTypeRef>(value)}) {
        CFRelease(o);
    }
    MirlKeychainSetStorePath(nullptr);
}

// The marker cut or padded with '1' to `length` bytes.
Bytes markerOf(size_t length) {
    Bytes marker(length, '1');
    std::copy_n(mirl::storage::kSelftestMarkerText,
                std::min(length, mirl::storage::kSelftestMarkerLength), marker.begin());
    return marker;
}

}  // namespace

TEST_F(ProviderStart, SelftestFailsWithoutTheInterposition) {
    // With the keychain library preloaded ahead of the provider, the
    // self-test's read reaches the real keychain instead.
    writeFile(hostScript_, hostScript("out.push('selftest=' + probe.selftest());"));
    Bytes wrongContent = markerOf(23);
    wrongContent[0] ^= 1;
    struct {
        const char* name;
        std::optional<Bytes> stored;
        const char* selftest;
    } const kCases[] = {
        {"no such item", std::nullopt, "0"},
        {"the marker itself", markerOf(23), "1"},
        {"22 bytes of it", markerOf(22), "0"},
        {"24 bytes", markerOf(24), "0"},
        {"23 other bytes", wrongContent, "0"},
    };
    int index = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        home_ = root_.path() + "/home" + std::to_string(index++);
        makeDirectories(home_);
        if (c.stored) {
            storeItem(home_, mirl::storage::kSelftestService, mirl::storage::kSelftestAccount,
                      *c.stored);
        }
        const AppBundle app = bundle(scriptWriting(pendingPacket()), false,
                                     "Mirl" + std::to_string(index) + ".app");
        const std::string keychainFirst = preloadEntry(app.frameworks + "/libmirl-keychain.so");
        const ProcessResult nodeMode =
            runHost(app.executable, {keychainFirst, "ELECTRON_RUN_AS_NODE=1"});
        ASSERT_EQ(nodeMode.exitStatus, 0) << nodeMode.err;
        EXPECT_EQ(parseLines(nodeMode.out)["selftest"], c.selftest);

        // A full start notices that its own counter did not move, even when
        // the real keychain happens to hold the marker.
        const ProcessResult start =
            runHost(app.executable, {keychainFirst, "MIRL_STARTUP_ALERT=0"});
        EXPECT_EQ(start.exitStatus, 78);
        EXPECT_EQ(start.err, std::string(kRefusalPrefix) + "selftest\n");
    }
}

TEST_F(ProviderStart, ScriptChainOwnedByTheUserOrRootIsAccepted) {
    // The host runs as an unprivileged user here, so that folders and a
    // script owned by root and ones owned by that user are both in play.
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "no unprivileged user to run as";
    }
    const uid_t user = nobody->pw_uid;
    const uid_t someoneElse = 1;  // daemon
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    giveTo(home_, user);
    const std::string plainHost = root_.path() + "/plain-host.mjs";
    writeFile(plainHost, "console.log('started');\n");
    struct {
        const char* name;
        std::function<void(const AppBundle&)> change;
        bool starts;
    } const kCases[] = {
        {"everything owned by root", [](const AppBundle&) {}, true},
        {"script owned by the user", [&](const AppBundle& app) { giveTo(app.script, user); },
         true},
        {"script folder owned by the user",
         [&](const AppBundle& app) { giveTo(scriptFolder(app), user); }, true},
        {"script of a third user", [&](const AppBundle& app) { giveTo(app.script, someoneElse); },
         false},
        {"Resources folder of a third user",
         [&](const AppBundle& app) { giveTo(resourcesFolder(app), someoneElse); }, false},
    };
    int index = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const AppBundle app = bundle(scriptWriting(pendingPacket()), false,
                                     "Owned" + std::to_string(index++) + ".app");
        c.change(app);
        const ProcessResult run = runProcess(
            {"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
             "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", app.executable,
             plainHost},
            hostEnvironment(home_, alerts(), {"MIRL_STARTUP_ALERT=0"}));
        if (c.starts) {
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            EXPECT_EQ(run.out, "started\n");
        } else {
            EXPECT_EQ(run.exitStatus, 78);
            EXPECT_EQ(run.err, std::string(kRefusalPrefix) + "bootstrap-script-mode\n");
        }
    }
}

TEST_F(ProviderStart, PreloadedImpostorNeverStandsInForTheProvidersOwnCalls) {
    // A library loaded ahead of the provider defines the provider's exported
    // names. The provider's own calls must not reach it: it would be handed
    // the keys.
    const Bytes key = filledKey(32, 7);
    writeFile(hostScript_, hostScript("out.push('mirl=' + probe.read('Mirl Safe Storage', "
                                      "'Mirl').status);"));
    const std::string record = root_.path() + "/impostor-record";
    struct {
        const char* name;
        const char* impostor;
        Bytes packet;
        std::string mirl;
    } const kCases[] = {
        {"key packet", MIRL_IMPOSTOR_PATH, keyPacket({{0, key}}), "0"},
        {"pending packet", MIRL_IMPOSTOR_PATH, pendingPacket(), "-25291"},
        {"also the function the start names its own file by", MIRL_IMAGE_IMPOSTOR_PATH,
         keyPacket({{0, key}}), "0"},
    };
    int index = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(record, ignored);
        const AppBundle app =
            bundle(scriptWriting(c.packet), false, "Impostor" + std::to_string(index++) + ".app");
        const ProcessResult run = runHost(
            app.executable, {preloadEntry(c.impostor), "MIRL_IMPOSTOR_RECORD=" + record});
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(parseLines(run.out)["mirl"], c.mirl);
        EXPECT_FALSE(fs::exists(record)) << readFile(record);
    }
}

TEST_F(ProviderStart, ImagesBoundStraightToTheKeychainStillReachTheProvider) {
    // Images that bind to the keychain library itself rather than through the
    // global lookup order still meet the provider: reads are served, writes
    // of the storage item refused, and the counters move.
    const Bytes key = filledKey(32, 1);
    const std::string deepBound = std::string("import os from 'node:os';\n") +
                                  "const module = { exports: {} };\n"
                                  "process.dlopen(module, process.env.MIRL_PROBE,\n"
                                  "  os.constants.dlopen.RTLD_NOW | os.constants.dlopen.RTLD_DEEPBIND);\n"
                                  "const probe = module.exports;\n"
                                  "const out = [];\n" +
                                  kProbeBody + "\nconsole.log(out.join('\\n'));\n";
    struct {
        const char* name;
        std::string script;
        bool needsPlainLoader;  // a sanitizer runtime refuses RTLD_DEEPBIND
    } const kCases[] = {
        {"functions looked up in the keychain library by handle",
         hostScript(std::string("if (!probe.bindToKeychain()) throw new Error('unbound');\n") +
                    kProbeBody),
         false},
        {"add-on loaded with RTLD_DEEPBIND", deepBound, true},
    };
    const AppBundle app = bundle(scriptWriting(keyPacket({{0, key}})));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.needsPlainLoader && sanitizedBuild()) {
            continue;
        }
        writeFile(hostScript_, c.script);
        const ProcessResult run = runHost(app.executable);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        auto v = parseLines(run.out);
        EXPECT_EQ(v["mirl"], "0:" + hex(key));
        EXPECT_EQ(v["mirlKey"], "-25291");
        EXPECT_EQ(v["add"], "-50");
        EXPECT_EQ(v["update"], "-50");
        EXPECT_EQ(v["remove"], "-50");
        EXPECT_EQ(v["otherAdd"], "0");
        EXPECT_EQ(v["otherRead"], "0:0102");
        EXPECT_EQ(v["otherRemove"], "0");
        EXPECT_EQ(v["state"], "1,0,2,3,0,1,1,0");
    }
}
