// mirl-host-demo: plays the host app against a helper executable. It starts
// the helper the way the host does (private directory, capability on
// descriptor 3), authenticates, and prints every request, response and event
// of a short scripted exchange.
//
//   mirl-host-demo HELPER [METHOD [PARAMS-JSON]]...
//
// Without methods it asks for "status". When started as root it runs the
// helper as "nobody", since the helper refuses root, and talks to it as that
// user too.
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "HelperConnection.hpp"

namespace {

using namespace std::chrono_literals;

void show(const char* direction, const mirl::JSONValue& message) {
    std::cout << direction << " " << message.encode() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: mirl-host-demo HELPER [METHOD [PARAMS-JSON]]...\n";
        return 2;
    }
    std::vector<std::pair<std::string, mirl::JSONValue::Object>> script;
    for (int i = 2; i < argc; ++i) {
        mirl::JSONValue::Object params;
        if (i + 1 < argc && argv[i + 1][0] == '{') {
            params = *mirl::JSONValue::parse(argv[i + 1]).object();
            script.emplace_back(argv[i], params);
            ++i;
            continue;
        }
        script.emplace_back(argv[i], params);
    }
    if (script.empty()) {
        script.emplace_back("status", mirl::JSONValue::Object{});
    }

    mirl::host::HelperProcess::Options options;
    options.executable = argv[1];
    options.token = mirl::HelperChannel::nonce();
    options.dieWithParent = true;
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        uid = nobody ? nobody->pw_uid : 65534;
        gid = nobody ? nobody->pw_gid : 65534;
        options.uid = uid;
        options.gid = gid;
    }
    auto helper = mirl::host::HelperProcess::launch(options);
    std::cout << "started helper pid " << helper.pid() << " on " << helper.socketPath() << "\n";
    if (!helper.waitUntilListening(10s)) {
        std::cerr << "the helper did not start listening\n";
        return 1;
    }
    // Talk as the helper's user: it admits only peers of its own user.
    if (::geteuid() == 0 && (::syscall(SYS_setresgid, -1, gid, -1) != 0 ||
                             ::syscall(SYS_setresuid, -1, uid, -1) != 0)) {
        std::perror("setresuid");
        return 1;
    }
    try {
        auto connection = mirl::host::HelperConnection::connect(helper.socketPath());
        connection.hello(options.token);
        std::cout << "authenticated; every later frame is sealed\n";
        for (const auto& [method, params] : script) {
            std::string id = connection.send(method, params);
            show(">>", mirl::Request{1, id, method, params}.toJSON());
            show("<<", connection.awaitResponse(id, 30s).toJSON());
            while (auto event = connection.nextEvent(100ms)) {
                show("<< event", *event);
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "host demo failed: " << error.what() << "\n";
        return 1;
    }
    ::syscall(SYS_setresuid, -1, 0, -1);
    int status = helper.terminate();
    std::cout << "helper exited with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1)
              << "\n";
    return 0;
}
