// providerState inside the host app: a real app bundle whose Node.js
// executable links the storage provider, whose start runs a real bootstrap
// child, and a host script that loads the add-on into that process and asks.

#include "StorageTestSupport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace storage_test;

namespace {

// Prints providerState's answer, or the message it threw.
constexpr char kHostScript[] = R"(import { createRequire } from 'node:module';
const require = createRequire(import.meta.url);
const audit = require(process.env.MIRL_KEYCHAIN_AUDIT);
try {
  console.log(audit.providerState());
} catch (error) {
  console.log('threw: ' + error.message);
}
)";

}  // namespace

TEST(ProviderState, AnswersFromTheProviderLinkedIntoTheHost) {
    TempDir root;
    const std::string home = root.path() + "/home";
    makeDirectories(home);
    const std::string host = root.path() + "/host.mjs";
    writeFile(host, kHostScript);
    const std::string addon = std::string("MIRL_KEYCHAIN_AUDIT=") + MIRL_KEYCHAIN_AUDIT_PATH;
    struct {
        const char* name;
        Bytes packet;
        std::vector<std::string> environment;
        std::string answer;
    } const kCases[] = {
        {"keys delivered", keyPacket({{0, filledKey(32, 9)}}), {}, "ready"},
        {"pending packet", pendingPacket(), {}, "pending"},
        // A Node-mode run of the host executable leaves the provider loaded
        // but not started: neither ready nor pending.
        {"not started", pendingPacket(), {"ELECTRON_RUN_AS_NODE=1"},
         "threw: Mirl legacy credential access refused"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const AppBundle app =
            AppBundle::create(root.path(), std::string(c.name) + ".app", scriptWriting(c.packet));
        std::vector<std::string> extra = c.environment;
        extra.push_back(addon);
        const ProcessResult run = runProcess({app.executable, host},
                                             hostEnvironment(home, root.path() + "/alerts", extra));
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.out, c.answer + "\n");
        EXPECT_EQ(run.err, "");
    }
}
