/*
 * Tests the desktop's line-based JSON control socket end to end. Each test makes a private
 * temporary directory and starts the listener at a path inside it, then talks to it from a client
 * thread while the test thread keeps the desktop's main loop running, because answers are produced
 * on that loop. exchange pairs each sent line with the next newline-terminated answer.
 * decodeBase64 turns a snapshot's PNG payload back into bytes. Other tests check that unsafe
 * socket paths are refused with a stated reason, and that the factory opens the socket only when
 * the environment names a path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "DesktopFactory.hpp"
#include "PlatformTestSupport.hpp"

namespace mirl::platform::testing {
namespace {

// mkdtemp replaces the trailing six X characters in place, so the returned string names the
// created directory; on failure the expectation fails and the unchanged pattern is returned.
std::string privateDirectory() {
    std::string pattern = "/tmp/mirl-control-XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return pattern;
}

int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address{} zeroes sun_path, so the copied bytes stay NUL-terminated as long as the path is
    // shorter than that field.
    std::memcpy(address.sun_path, path.data(), path.size());
    // A failed connect returns -1, which makes exchange return an empty answer list.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends each line and reads one answer line for each, on a client thread,
// while the test's thread runs the desktop's main loop.
std::vector<std::string> exchange(DesktopFixture& fixture, const std::string& path,
                                  std::vector<std::string> lines) {
    // path is captured by reference, which holds because exchange does not return before get() has
    // collected the task's result; lines is copied into the task.
    auto answers = std::async(std::launch::async, [&path, lines] {
        std::vector<std::string> out;
        int fd = connectTo(path);
        if (fd < 0) {
            return out;
        }
        std::string buffer;
        for (const auto& line : lines) {
            std::string sent = line + "\n";
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test process.
            if (::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(sent.size())) {
                break;
            }
            std::size_t newline;
            // An answer can arrive split over several reads or together with the next one, so
            // bytes after the first newline stay in buffer for the following line.
            while ((newline = buffer.find('\n')) == std::string::npos) {
                char chunk[65536];
                ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
                // On end of stream or error the answers gathered so far are returned, so a server
                // that drops the connection shows up as a short vector.
                if (count <= 0) {
                    ::close(fd);
                    return out;
                }
                buffer.append(chunk, static_cast<std::size_t>(count));
            }
            out.push_back(buffer.substr(0, newline));
            buffer.erase(0, newline + 1);
        }
        ::close(fd);
        return out;
    });
    // The server answers only while the main loop runs, so the test thread pumps it until the
    // future is ready, for at most ten seconds; wait_for with zero never blocks the loop.
    fixture.runUntil(
        [&] { return answers.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::milliseconds(10000));
    return answers.get();
}

std::string decodeBase64(const std::string& text) {
    // Three output bytes per four input characters, plus slack. EVP_DecodeBlock counts padding as
    // zero bytes, so trailing '=' characters are subtracted: eight characters ending in "=="
    // decode to 6 bytes, trimmed to 4.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<int>(text.size()));
    std::size_t padding =
        text.size() >= 2 ? (text[text.size() - 1] == '=') + (text[text.size() - 2] == '=') : 0;
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

TEST(ControlSocket, AnswersEveryLineKeepsTheShapesAndSurvivesBadLines) {
    std::string directory = privateDirectory();
    std::string path = directory + "/control";
    DesktopFixture fixture;
    fixture.desktop->startControl(path);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Only the permission bits are compared: the socket must be readable and writable by its owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto answers = exchange(
        fixture, path,
        {R"({"op":"state"})", "this is not JSON", "[1,2]", R"({"nop":1})", R"({"op":"teleport"})",
         R"({"op":"mouse","action":"fly","x":1,"y":1})", R"({"op":"key","keyCode":999})",
         R"({"op":"mouse","action":"click","x":200,"y":220})", R"({"op":"key","text":"ok"})",
         R"({"op":"snapshot","display":1})", R"({"op":"snapshot","display":5})", R"({"op":"lock"})",
         R"({"op":"unlock"})", R"({"op":"switchUser"})", R"({"op":"state"})"});
    // One answer for each of the 15 lines, including the malformed ones, shows that bad input does
    // not close the connection.
    ASSERT_EQ(answers.size(), 15u);
    JSONValue state = JSONValue::parse(answers[0]);
    EXPECT_EQ(*state.find("ok"), true);
    ASSERT_EQ(state.find("displays")->array()->size(), 2u);
    ASSERT_EQ(state.find("apps")->array()->size(), 3u);
    const auto& windows = *state.find("windows")->array();
    ASSERT_EQ(windows.size(), 2u);
    for (const char* key : {"windowId", "pid", "bundleId", "title", "bounds"}) {
        EXPECT_TRUE(windows[0].find(key)) << key;
    }
    EXPECT_EQ(
        *windows[0].find("bounds"),
        JSONValue(JSONValue::Object{{"x", 160}, {"y", 120}, {"width", 640}, {"height", 400}}));
    EXPECT_EQ(*state.find("elements")->find("save"), "Save (0)");
    EXPECT_EQ(*state.find("elements")->find("heading"), "Weekly plan");

    // Answers 1 to 6 cover text that is not JSON, a JSON array, an object without op, an unknown
    // op, an unknown mouse action and key code 999; each must report ok false with a string error.
    for (std::size_t i = 1; i <= 6; ++i) {
        JSONValue bad = JSONValue::parse(answers[i]);
        EXPECT_EQ(*bad.find("ok"), false) << answers[i];
        EXPECT_TRUE(bad.find("error")->string()) << answers[i];
    }
    EXPECT_EQ(*JSONValue::parse(answers[7]).find("ok"), true);
    JSONValue snapshot = JSONValue::parse(answers[9]);
    ASSERT_EQ(*snapshot.find("ok"), true);
    // The snapshot of display 1 carries its image as base64 text under "png".
    auto png = decodePNG(decodeBase64(*snapshot.find("png")->string()));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 1280u);
    EXPECT_EQ(png->height, 800u);
    EXPECT_EQ(*JSONValue::parse(answers[10]).find("ok"), false);
    JSONValue last = JSONValue::parse(answers[14]);
    // lock followed by unlock leaves the session unlocked, and switchUser takes it off the
    // console.
    EXPECT_EQ(*last.find("locked"), false);
    EXPECT_EQ(*last.find("onConsole"), false);
    EXPECT_EQ(*last.find("elements")->find("title-field"),
              "ok");  // the click focused the title field

    fixture.desktop->stopControl();
    // stopControl removes the socket file as well as closing the listener.
    EXPECT_NE(::lstat(path.c_str(), &info), 0);  // the socket file is gone
    ::rmdir(directory.c_str());
}

// Each case builds a fresh fixture and expects startControl to throw DesktopSetupError whose
// message contains the case's reason.
TEST(ControlSocket, UnsafePathsAreRefused) {
    std::string directory = privateDirectory();
    std::string open = directory + "/open";
    ::mkdir(open.c_str(), 0755);
    ::chmod(open.c_str(), 0755);
    std::string taken = directory + "/taken";
    ::close(::open(taken.c_str(), O_CREAT | O_WRONLY, 0600));
    struct {
        std::string path;
        const char* reason;
    } kCases[] = {
        {open + "/control", "parent directory"},
        {taken, "already exists"},
        {directory + "/" + std::string(120, 'x'), "too long"},
        {directory + "/missing/control", "parent directory"},
        {"", "empty"},
    };
    for (const auto& c : kCases) {
        DesktopFixture fixture;
        try {
            fixture.desktop->startControl(c.path);
            // Reached only when startControl accepted the path without throwing.
            ADD_FAILURE() << "accepted " << c.path;
        } catch (const DesktopSetupError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
    ::unlink(taken.c_str());
    ::rmdir(open.c_str());
    ::rmdir(directory.c_str());
}

// The control socket exists only while MIRL_DESKTOP_CONTROL names a path.
TEST(ControlSocket, TheFactoryCreatesItOnlyWhenAsked) {
    std::string directory = privateDirectory();
    std::string path = directory + "/control";
    // Named, so that an X display in the environment does not choose the X11 desktop.
    ::setenv("MIRL_DESKTOP", "virtual", 1);
    ::unsetenv("MIRL_DESKTOP_SCENE");
    ::unsetenv("MIRL_DESKTOP_CONTROL");
    MainRunLoop loop;
    {
        // The inner scope destroys each desktop before the next step.
        auto desktop = makeDesktop(loop);
        struct stat info {};
        EXPECT_NE(::lstat(path.c_str(), &info), 0);
    }
    ::setenv("MIRL_DESKTOP_CONTROL", path.c_str(), 1);
    {
        auto desktop = makeDesktop(loop);
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    }
    ::unsetenv("MIRL_DESKTOP_CONTROL");
    ::unsetenv("MIRL_DESKTOP");
    ::rmdir(directory.c_str());
}

}  // namespace
}  // namespace mirl::platform::testing
