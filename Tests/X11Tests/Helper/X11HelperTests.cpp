// The real MirlsHelper on a private X session (MIRL_DESKTOP=x11), driven over
// its socket by the C++ host client while it observes and operates the GTK
// test app. The helper refuses root, so when the tests run as root the whole
// session runs as the helper's user: its buses admit only their own user.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Accessibility.hpp"
#include "E2ESupport.hpp"
#include "Failures.hpp"
#include "PNGDecoding.hpp"
#include "X11Session.hpp"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mirl::x11test {
namespace {

using namespace std::chrono_literals;

X11Session* session = nullptr;

class SessionEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        std::optional<X11Session::User> user;
        if (e2e::runningAsRoot()) {
            user = X11Session::User{e2e::helperUser().uid, e2e::helperUser().gid};
        }
        session = new X11Session(user);
    }
    void TearDown() override {
        delete session;
        session = nullptr;
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

// The overlay's colours for the "teal" bot: glow, ring and pill.
constexpr std::uint32_t kTeal[] = {0xB3F0E8, 0x2DD4BF, 0x0D9488};

bool isTeal(int r, int g, int b) {
    return std::any_of(std::begin(kTeal), std::end(kTeal), [&](std::uint32_t c) {
        int cr = static_cast<int>((c >> 16) & 0xFF), cg = static_cast<int>((c >> 8) & 0xFF),
            cb = static_cast<int>(c & 0xFF);
        return std::abs(r - cr) + std::abs(g - cg) + std::abs(b - cb) <= 24;
    });
}

// The overlay's colour on the owner's screen: the brightest pixel where the
// ring lines the first monitor's left edge, or nothing while no ring shows.
// The picture of the whole screen goes to `keepAs` (a PPM file).
std::optional<std::array<int, 3>> ringColour(const std::string& keepAs) {
    Display* display = XOpenDisplay(session->display.c_str());
    if (!display) {
        return std::nullopt;
    }
    Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    XCloseDisplay(display);
    if (!image) {
        return std::nullopt;
    }
    auto rgb = [&](int x, int y) {
        unsigned long pixel = XGetPixel(image, x, y);
        return std::array<int, 3>{static_cast<int>((pixel >> 16) & 0xFF),
                                  static_cast<int>((pixel >> 8) & 0xFF),
                                  static_cast<int>(pixel & 0xFF)};
    };
    std::ofstream kept(keepAs, std::ios::binary);
    kept << "P6\n" << image->width << " " << image->height << "\n255\n";
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            for (int channel : rgb(x, y)) {
                kept.put(static_cast<char>(channel));
            }
        }
    }
    std::optional<std::array<int, 3>> brightest;
    for (int x = 0; x < 8; ++x) {
        auto p = rgb(x, image->height / 2);
        if (p[0] + p[1] + p[2] > 200 &&
            (!brightest ||
             p[0] + p[1] + p[2] > (*brightest)[0] + (*brightest)[1] + (*brightest)[2])) {
            brightest = p;
        }
    }
    XDestroyImage(image);
    return brightest;
}

// Pixels of the screenshot in the overlay's colours: its ring or the bot's teal.
int overlayPixels(const testing::DecodedImage& image, const std::array<int, 3>& ring) {
    int count = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            auto p = image.at(x, y);
            bool likeRing =
                std::abs(p[0] - ring[0]) + std::abs(p[1] - ring[1]) + std::abs(p[2] - ring[2]) <=
                30;
            count += likeRing || isTeal(p[0], p[1], p[2]) ? 1 : 0;
        }
    }
    return count;
}

class X11HelperTest : public ::testing::Test {
  public:
    void SetUp() override {
        if (!session->skipReason.empty()) {
            GTEST_SKIP() << session->skipReason;
        }
        ASSERT_TRUE(session->failure.empty()) << session->failure;
        home_.emplace();
        stderrPath_ = *home_ / "stderr.txt";
        host::HelperProcess::Options launch;
        launch.executable = e2e::helperExecutable();
        launch.token = e2e::kCapability;
        if (e2e::runningAsRoot()) {
            launch.uid = e2e::helperUser().uid;
            launch.gid = e2e::helperUser().gid;
        }
        launch.stderrPath = stderrPath_;
        launch.dieWithParent = true;
        launch.environment = {"MIRL_DESKTOP=x11", "DISPLAY=" + session->display,
                              "DBUS_SESSION_BUS_ADDRESS=" + session->busAddress,
                              "HOME=" + home_->path(), "XDG_CONFIG_HOME=" + home_->path()};
        for (auto& entry : e2e::helperEnvironment()) {
            launch.environment.push_back(entry);
        }
        process_.emplace(host::HelperProcess::launch(launch));
        ASSERT_TRUE(process_->waitUntilListening(60s))
            << "the helper did not start: " << e2e::readFile(stderrPath_);
    }
    void TearDown() override {
        if (!process_) {
            return;
        }
        std::optional<int> status;
        ::kill(process_->pid(), SIGTERM);
        status = process_->wait(60s);
        if (!status) {
            ::kill(process_->pid(), SIGKILL);
            process_->wait(10s);
        }
        EXPECT_TRUE(status) << "the helper did not end";
        if (status) {
            EXPECT_EQ(e2e::exitText(*status), "exit 0");
        }
        if (HasFailure()) {
            std::fprintf(stderr, "helper's standard error:\n%s\n",
                         e2e::readFile(stderrPath_).c_str());
        }
    }

    host::HelperConnection connect() {
        e2e::AsHelperUser as;
        host::HelperConnection connection = host::HelperConnection::connect(process_->socketPath());
        connection.hello(e2e::kCapability);
        return connection;
    }

    static JSONValue ok(host::HelperConnection& connection, const std::string& method,
                        JSONValue::Object params = {}) {
        Response response = connection.request(method, std::move(params));
        EXPECT_TRUE(response.ok) << method << ": "
                                 << (response.error
                                         ? response.error->code + " " + response.error->message
                                         : "");
        return response.result.value_or(JSONValue());
    }

    // The latest end a lease may have: half a minute from now.
    static double leaseEnd() {
        return std::chrono::duration<double, std::milli>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               29'000;
    }
    // The host keeps the lease alive before each step, as a running bot does.
    static JSONValue observe(host::HelperConnection& host) {
        ok(host, "session.heartbeat", withSession({{"expiresAt", leaseEnd()}}));
        return ok(host, "screenshot", withSession());
    }

    static JSONValue::Object withSession(JSONValue::Object extra = {}) {
        extra.emplace("sessionId", "x11-session");
        extra.emplace("bundleId", "mirl-x11-test");
        return extra;
    }

    // Whether the app logged `line` (waiting generously for it).
    static bool appLogged(const std::string& line, double seconds = 60) {
        return waitUntil(
            [&] {
                auto lines = session->appLines();
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            seconds);
    }

    struct Element {
        std::string ref;
        double x = 0, y = 0, width = 0, height = 0;
    };
    static std::optional<Element> element(const JSONValue& seen, const std::string& role,
                                          const std::string& label = {}) {
        for (const JSONValue& item : *seen.find("elements")->array()) {
            const JSONValue* itemLabel = item.find("label");
            if (*item.find("role") != JSONValue(role) ||
                (!label.empty() &&
                 (!itemLabel || !itemLabel->string() || *itemLabel->string() != label))) {
                continue;
            }
            const JSONValue& bounds = *item.find("bounds");
            return Element{*item.find("ref")->string(), *bounds.find("x")->number(),
                           *bounds.find("y")->number(), *bounds.find("width")->number(),
                           *bounds.find("height")->number()};
        }
        return std::nullopt;
    }

    std::optional<e2e::PrivateDirectory> home_;
    std::string stderrPath_;
    std::optional<host::HelperProcess> process_;
};

// Dark pixels (text) inside `box`, shrunk by `inset` image pixels.
int darkPixels(const testing::DecodedImage& image, const X11HelperTest::Element& box, int inset) {
    int count = 0;
    for (int y = static_cast<int>(box.y) + inset; y < static_cast<int>(box.y + box.height) - inset;
         ++y) {
        for (int x = static_cast<int>(box.x) + inset;
             x < static_cast<int>(box.x + box.width) - inset; ++x) {
            auto p = image.at(x, y);
            count += p[0] + p[1] + p[2] < 200 ? 1 : 0;
        }
    }
    return count;
}

testing::DecodedImage screenshotImage(const JSONValue& seen) {
    const JSONValue* encoded = seen.find("imageBase64");
    if (!encoded || !encoded->string()) {
        throw std::runtime_error("no image in the observation");
    }
    auto image = testing::decodePNG(testing::fromBase64(*encoded->string()));
    if (!image) {
        throw std::runtime_error("the screenshot is no PNG");
    }
    return *image;
}

TEST_F(X11HelperTest, ObservesClicksAndTypesIntoTheGtkAppWithoutShowingItsOverlay) {
    // The owner brings the app to the front (a window manager request, not input).
    ASSERT_TRUE(
        session->run({"/usr/bin/xdotool", "search", "--name", "Mirl X11 Test", "windowactivate"}));
    auto host = connect();
    // Nothing on this desktop prompts the owner for a permission.
    Response refused = host.request("permissions.request", {{"kind", "screenRecording"}});
    ASSERT_FALSE(refused.ok);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, failure::nothingToGrant.code);
    EXPECT_EQ(refused.error->message, failure::nothingToGrant.message);

    JSONValue begun = ok(host, "session.begin",
                         withSession({{"botId", "bot-x11"},
                                      {"botName", "Scout"},
                                      {"botColor", "teal"},
                                      {"runId", "run-x11"},
                                      {"grantRevision", "grant-x11"},
                                      {"expiresAt", leaseEnd()}}));
    ASSERT_TRUE(begun.find("state")) << begun.encode();
    ASSERT_EQ(*begun.find("state"), JSONValue("controlling")) << begun.encode();

    // The owner sees the bot's overlay on the screen.
    const std::string screenPath = std::string(MIRL_X11_ARTIFACTS) + "/helper-x11-screen.ppm";
    std::optional<std::array<int, 3>> ring;
    ASSERT_TRUE(waitUntil(
        [&] {
            ok(host, "session.heartbeat", withSession({{"expiresAt", leaseEnd()}}));
            ring = ringColour(screenPath);
            return ring.has_value();
        },
        60))
        << "no overlay on the screen";

    // A click by reference presses the button.
    JSONValue seen = observe(host);
    auto name = element(seen, "AXTextField", "Name");
    auto password = element(seen, std::string(platform::ax::secureTextFieldRole));
    auto button = element(seen, "AXButton", "Press me");
    ASSERT_TRUE(name && password && button) << seen.encode();
    EXPECT_EQ(ok(host, "click",
                 withSession({{"actionId", "click-1"},
                              {"frameId", *seen.find("frameId")},
                              {"ref", button->ref}})),
              JSONValue(JSONValue::Object{{"performed", true}}));
    EXPECT_TRUE(appLogged("clicked 1")) << "the button did not receive the click";

    ASSERT_TRUE(seen.find("imageBase64")) << seen.encode();
    testing::keepPNG(testing::fromBase64(*seen.find("imageBase64")->string()),
                     std::string(MIRL_X11_ARTIFACTS) + "/helper-x11-before.png");
    testing::DecodedImage before = screenshotImage(seen);
    // The password field is a black box, however the toolkit drew it.
    int lit = 0;
    for (int y = static_cast<int>(password->y) + 1;
         y < static_cast<int>(password->y + password->height) - 1; ++y) {
        for (int x = static_cast<int>(password->x) + 1;
             x < static_cast<int>(password->x + password->width) - 1; ++x) {
            auto p = before.at(x, y);
            lit += p[0] + p[1] + p[2] > 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(lit, 0) << "the password field is not blacked out";
    // The overlay stays out of the bot's picture.
    EXPECT_EQ(overlayPixels(before, *ring), 0) << "overlay pixels in the screenshot";

    // Typed text, ASCII and not, arrives exactly.
    seen = observe(host);
    name = element(seen, "AXTextField", "Name");
    ASSERT_TRUE(name) << seen.encode();
    const std::string text = "Hello, W\xC3\xB6rld \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC";
    EXPECT_EQ(ok(host, "type",
                 withSession({{"actionId", "type-1"},
                              {"frameId", *seen.find("frameId")},
                              {"ref", name->ref},
                              {"text", text}})),
              JSONValue(JSONValue::Object{{"performed", true}}));
    EXPECT_TRUE(appLogged(R"(entry "Hello, W\u00f6rld \u2713 \u65e5\u672c")"))
        << "the entry did not receive the text exactly";
    auto lines = session->appLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("clicked", 0) == 0; }),
              1);

    // The next picture shows the text in the entry, and still no overlay.
    seen = observe(host);
    ASSERT_TRUE(seen.find("imageBase64")) << seen.encode();
    testing::keepPNG(testing::fromBase64(*seen.find("imageBase64")->string()),
                     std::string(MIRL_X11_ARTIFACTS) + "/helper-x11-after.png");
    testing::DecodedImage after = screenshotImage(seen);
    auto typed = element(seen, "AXTextField", "Name");
    ASSERT_TRUE(typed);
    EXPECT_GT(darkPixels(after, *typed, 3), darkPixels(before, *name, 3) + 40)
        << "no text in the entry's picture";
    EXPECT_EQ(overlayPixels(after, *ring), 0) << "overlay pixels in the screenshot";
    EXPECT_TRUE(ringColour(screenPath)) << "the overlay left the screen";

    ok(host, "session.end", withSession());
}

}  // namespace
}  // namespace mirl::x11test
