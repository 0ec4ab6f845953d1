// The host client's frame reader over a real Unix socket: a time-out in the
// middle of a frame must not cost the stream its frame alignment.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "HelperConnection.hpp"
#include "Protocol.hpp"

namespace mirl::host {
namespace {

using namespace std::chrono_literals;

// A listening socket in a fresh directory and the helper's end of one
// accepted connection.
class PeerSocket {
  public:
    PeerSocket() {
        char pattern[] = "/tmp/mirl-conn-XXXXXX";
        directory_ = mkdtemp(pattern);
        path_ = directory_ + "/s.sock";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0) {
            ADD_FAILURE() << "could not listen: " << std::strerror(errno);
        }
    }
    ~PeerSocket() {
        if (peer_ >= 0) {
            ::close(peer_);
        }
        ::close(listener_);
        std::filesystem::remove_all(directory_);
    }

    HelperConnection connect() {
        HelperConnection connection = HelperConnection::connect(path_);
        peer_ = ::accept(listener_, nullptr, nullptr);
        EXPECT_GE(peer_, 0);
        return connection;
    }
    void write(std::string_view bytes) {
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void close() {
        ::close(peer_);
        peer_ = -1;
    }

  private:
    std::string directory_;
    std::string path_;
    int listener_ = -1;
    int peer_ = -1;
};

TEST(HelperConnectionTest, TimeOutInsideAFrameKeepsTheStreamAligned) {
    const std::string first = Framing::encode(JSONValue(JSONValue::Object{{"event", "one"}}));
    const std::string second = Framing::encode(JSONValue(JSONValue::Object{{"event", "two"}}));
    const struct {
        const char* name;
        // Where the first frame is cut before the reader times out.
        std::size_t cut;
    } kCases[] = {
        {"inside the header", 2},
        {"right after the header", Framing::headerBytes},
        {"inside the body", Framing::headerBytes + 5},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        PeerSocket peer;
        HelperConnection connection = peer.connect();
        peer.write(std::string_view(first).substr(0, c.cut));
        EXPECT_EQ(connection.readFrame(50ms), std::nullopt);
        // The rest of the first frame arrives together with the second.
        peer.write(first.substr(c.cut) + second);
        EXPECT_EQ(connection.readFrame(2s), first.substr(Framing::headerBytes));
        EXPECT_FALSE(connection.closedWithoutData(0ms));
        EXPECT_EQ(connection.readFrame(2s), second.substr(Framing::headerBytes));
        peer.close();
        EXPECT_EQ(connection.readFrame(2s), std::nullopt);
    }
}

}  // namespace
}  // namespace mirl::host
