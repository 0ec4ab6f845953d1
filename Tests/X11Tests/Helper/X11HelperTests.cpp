// The real MirlsHelper on a private X session (MIRL_DESKTOP=x11), driven over
// its socket by the C++ host client while it observes and operates the GTK
// test app: clicks, typing, keys, scrolling and drags that the app reports,
// the lock and session signals, the owner's stop hot key, and (on the nested
// Xephyr server, whose input is physical) the owner's own mouse taking control.
// The helper refuses root, so when the tests run as root the whole session
// runs as the helper's user: its buses admit only their own user.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Accessibility.hpp"
#include "E2ESupport.hpp"
#include "Failures.hpp"
#include "PNGDecoding.hpp"
#include "X11Session.hpp"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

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

// What the owner sees on `displayName`: the whole screen, red, green and blue.
struct OwnerView {
    int width = 0;
    int height = 0;
    std::vector<std::array<int, 3>> pixels;

    const std::array<int, 3>& at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
    // Kept as a PPM file for a person to look at.
    void keep(const std::string& path) const {
        std::ofstream kept(path, std::ios::binary);
        kept << "P6\n" << width << " " << height << "\n255\n";
        for (const auto& pixel : pixels) {
            for (int channel : pixel) {
                kept.put(static_cast<char>(channel));
            }
        }
    }
};

std::optional<OwnerView> ownerView(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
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
    OwnerView view;
    view.width = image->width;
    view.height = image->height;
    view.pixels.reserve(static_cast<std::size_t>(view.width) *
                        static_cast<std::size_t>(view.height));
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            view.pixels.push_back({static_cast<int>((pixel >> 16) & 0xFF),
                                   static_cast<int>((pixel >> 8) & 0xFF),
                                   static_cast<int>(pixel & 0xFF)});
        }
    }
    XDestroyImage(image);
    return view;
}

// The overlay's colour on the owner's screen: the brightest pixel where the
// ring lines the first monitor's left edge, or nothing while no ring shows.
// The picture of the whole screen goes to `keepAs` (a PPM file).
std::optional<std::array<int, 3>> ringColour(const std::string& keepAs,
                                             const std::string& displayName = session->display) {
    auto view = ownerView(displayName);
    if (!view) {
        return std::nullopt;
    }
    view->keep(keepAs);
    std::optional<std::array<int, 3>> brightest;
    for (int x = 0; x < 8; ++x) {
        auto p = view->at(x, view->height / 2);
        if (p[0] + p[1] + p[2] > 200 &&
            (!brightest ||
             p[0] + p[1] + p[2] > (*brightest)[0] + (*brightest)[1] + (*brightest)[2])) {
            brightest = p;
        }
    }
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

// The title of the window the window manager calls active on `displayName`
// (or of the focus window without one), to tell what took the front when an
// action is refused for it.
std::string frontWindow(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) {
        return "(no display)";
    }
    Window window = 0;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display),
                           XInternAtom(display, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && count == 1) {
        window = *reinterpret_cast<Window*>(data);
    }
    if (data) {
        XFree(data);
    }
    if (!window) {
        int revert = 0;
        XGetInputFocus(display, &window, &revert);
    }
    std::string title = "window " + std::to_string(window);
    char* name = nullptr;
    if (window > 1 && XFetchName(display, window, &name) && name) {
        title += " \"" + std::string(name) + "\"";
        XFree(name);
    }
    XCloseDisplay(display);
    return title;
}

// The login session the helper believes it runs in; login1 signals for any
// other session are not its business.
constexpr const char* kLoginSession = "c7";
constexpr const char* kLoginSessionPath = "/org/freedesktop/login1/session/c7";

class X11HelperTest : public ::testing::Test {
  public:
    void SetUp() override {
        if (!session->skipReason.empty()) {
            GTEST_SKIP() << session->skipReason;
        }
        ASSERT_TRUE(session->failure.empty()) << session->failure;
        prepare();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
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
        // The private session bus stands in for the system bus too, so that
        // the tests can speak for login1.
        launch.environment = {"MIRL_DESKTOP=x11",
                              "DISPLAY=" + helperDisplay(),
                              "DBUS_SESSION_BUS_ADDRESS=" + session->busAddress,
                              "DBUS_SYSTEM_BUS_ADDRESS=" + session->busAddress,
                              std::string("XDG_SESSION_ID=") + kLoginSession,
                              "HOME=" + home_->path(),
                              "XDG_CONFIG_HOME=" + home_->path()};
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

  protected:
    // The X display the helper runs on.
    virtual std::string helperDisplay() const { return session->display; }
    // What must be in place before the helper starts.
    virtual void prepare() {}

  public:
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
        // Not value_or: GCC 12 at -O2 with the sanitizers takes the moved
        // temporary for uninitialised.
        if (!response.result) {
            return JSONValue();
        }
        return *response.result;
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

    struct Element {
        std::string ref;
        double x = 0, y = 0, width = 0, height = 0;
    };
    static std::optional<Element> element(const JSONValue& seen, const std::string& role,
                                          const std::string& label = {}) {
        // A failed observation has no elements: nothing is found, and the
        // caller's assertion says so.
        const JSONValue* elements = seen.find("elements");
        if (!elements || !elements->array()) {
            return std::nullopt;
        }
        for (const JSONValue& item : *elements->array()) {
            const JSONValue* itemLabel = item.find("label");
            const JSONValue* bounds = item.find("bounds");
            if (text(item, "role") != role || !bounds ||
                (!label.empty() &&
                 (!itemLabel || !itemLabel->string() || *itemLabel->string() != label))) {
                continue;
            }
            return Element{text(item, "ref"), number(*bounds, "x"), number(*bounds, "y"),
                           number(*bounds, "width"), number(*bounds, "height")};
        }
        return std::nullopt;
    }

    // Begins the session for the GTK app, the bot shown in teal.
    static JSONValue begin(host::HelperConnection& host) {
        return ok(host, "session.begin",
                  withSession({{"botId", "bot-x11"},
                               {"botName", "Scout"},
                               {"botColor", "teal"},
                               {"runId", "run-x11"},
                               {"grantRevision", "grant-x11"},
                               {"expiresAt", leaseEnd()}}));
    }
    // A fresh observation without a picture: enough for references and coordinates.
    static JSONValue readUi(host::HelperConnection& host) {
        ok(host, "session.heartbeat", withSession({{"expiresAt", leaseEnd()}}));
        return ok(host, "read_ui", withSession());
    }
    static std::string stateOf(const JSONValue& result) {
        const JSONValue* state = result.find("state");
        return state && state->string() ? *state->string() : "(no state)";
    }
    static bool screenLocked(const JSONValue& status) {
        const JSONValue* locked = status.find("screenLocked");
        return locked && locked->boolPayload();
    }
    static std::string status(host::HelperConnection& host) { return stateOf(ok(host, "status")); }
    // An input action on the frame of `seen`, under an action identifier of its own.
    Response act(host::HelperConnection& host, const std::string& method, const JSONValue& seen,
                 JSONValue::Object params = {}) {
        params.emplace("actionId", method + "-" + std::to_string(++actions_));
        if (const JSONValue* frame = seen.find("frameId")) {
            params.emplace("frameId", *frame);
        }
        return host.request(method, withSession(std::move(params)));
    }
    static std::string describe(const Response& response) {
        if (response.error) {
            return response.error->code + " " + response.error->message;
        }
        return response.result ? response.result->encode() : "(no result)";
    }
    void expectPerformed(const Response& response) const {
        EXPECT_TRUE(response.ok && response.result &&
                    *response.result == JSONValue(JSONValue::Object{{"performed", true}}))
            << describe(response) << " (the window in front: " << frontWindow(helperDisplay())
            << ")";
    }
    static void expectFailure(const Response& response, const HelperFailure& expected) {
        ASSERT_FALSE(response.ok) << describe(response);
        ASSERT_TRUE(response.error);
        EXPECT_EQ(*response.error, expected) << describe(response);
    }

    // The next event that is not a heartbeat, waiting up to `timeout`.
    static std::optional<JSONValue> nextChange(host::HelperConnection& host,
                                               std::chrono::milliseconds timeout = 20s) {
        return e2e::nextEventWhere(host, timeout, [](const JSONValue& event) {
            return text(event, "event") != "heartbeat";
        });
    }
    // Every change event until none has come for `quiet`.
    static std::vector<JSONValue> changesUntilQuiet(host::HelperConnection& host,
                                                    std::chrono::milliseconds quiet = 400ms) {
        std::vector<JSONValue> events;
        while (auto event = nextChange(host, quiet)) {
            events.push_back(*event);
        }
        return events;
    }
    static std::string text(const JSONValue& value, const std::string& key) {
        const JSONValue* member = value.find(key);
        return member && member->string() ? *member->string() : std::string();
    }
    static double number(const JSONValue& value, const std::string& key) {
        const JSONValue* member = value.find(key);
        return member && member->number() ? *member->number() : -1;
    }

    // What the owner's own input does before it stops computer use: each
    // key of the chord claims control (or counts as further activity) first.
    static std::optional<JSONValue> stopAfterOwnerActivity(host::HelperConnection& host) {
        while (auto event = nextChange(host)) {
            if (text(*event, "event") == "stopped") {
                return event;
            }
            EXPECT_TRUE(text(*event, "event") == "human" ||
                        text(*event, "event") == "owner_activity")
                << event->encode();
            EXPECT_EQ(text(*event, "reason"), "physical_input") << event->encode();
        }
        return std::nullopt;
    }

    static void bringAppToFront() {
        ASSERT_TRUE(session->run(
            {"/usr/bin/xdotool", "search", "--name", "Mirl X11 Test", "windowactivate", "--sync"}));
    }

    std::optional<e2e::PrivateDirectory> home_;
    std::string stderrPath_;
    std::optional<host::HelperProcess> process_;
    int actions_ = 0;
};

// The lines an app logged after a mark, so that a repeated test never takes an
// earlier run's line for the effect it waits for.
class AppLog {
  public:
    explicit AppLog(std::string path) : path_(std::move(path)) { mark(); }

    void mark() { mark_ = all().size(); }
    std::vector<std::string> fresh() const {
        auto lines = all();
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, lines.size())),
                lines.end()};
    }
    // The first fresh line that `wanted` accepts, waiting generously for it.
    std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& wanted,
                                       double seconds = 30) const {
        std::optional<std::string> found;
        waitUntil(
            [&] {
                for (const auto& line : fresh()) {
                    if (wanted(line)) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            seconds);
        return found;
    }
    bool waitForLine(const std::string& line, double seconds = 30) const {
        return waitFor([&](const std::string& fresh) { return fresh == line; }, seconds)
            .has_value();
    }
    std::vector<std::string> all() const {
        std::vector<std::string> lines;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

  private:
    std::string path_;
    std::size_t mark_ = 0;
};

std::function<bool(const std::string&)> startsWith(std::string prefix) {
    return [prefix = std::move(prefix)](const std::string& line) {
        return line.rfind(prefix, 0) == 0;
    };
}

JSONValue::Object centreOf(const X11HelperTest::Element& element) {
    return {{"x", element.x + element.width / 2}, {"y", element.y + element.height / 2}};
}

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
    AppLog log(session->appLog);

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
    EXPECT_TRUE(log.waitFor(startsWith("clicked "))) << "the button did not receive the click";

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
    EXPECT_TRUE(log.waitForLine(R"(entry "Hello, W\u00f6rld \u2713 \u65e5\u672c")"))
        << "the entry did not receive the text exactly: " << ::testing::PrintToString(log.fresh());
    auto lines = log.fresh();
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

    // The entry is left empty, as the next test (or the next run) expects.
    for (const char* key : {"ctrl+a", "backspace"}) {
        seen = observe(host);
        ok(host, "key",
           withSession({{"actionId", std::string("clear-") + key},
                        {"frameId", *seen.find("frameId")},
                        {"key", key}}));
    }
    EXPECT_TRUE(log.waitForLine(R"(entry "")"));
    ok(host, "session.end", withSession());
}

TEST_F(X11HelperTest, CoordinateClicksKeysScrollAndDragReachTheApp) {
    bringAppToFront();
    auto host = connect();
    ASSERT_EQ(stateOf(begin(host)), "controlling");
    AppLog log(session->appLog);

    // A click by coordinates: the button's centre in the picture's pixels.
    JSONValue seen = readUi(host);
    auto button = element(seen, "AXButton", "Press me");
    ASSERT_TRUE(button) << seen.encode();
    expectPerformed(act(host, "click", seen, centreOf(*button)));
    EXPECT_TRUE(log.waitFor(startsWith("clicked "))) << "the button did not receive the click";

    // A click puts the focus into the entry; from then on each key shows in
    // what the entry holds. Keys whose effect cannot be seen on their own
    // (select all, caret left) show in the step after them.
    seen = readUi(host);
    auto name = element(seen, "AXTextField", "Name");
    ASSERT_TRUE(name) << seen.encode();
    expectPerformed(act(host, "click", seen, centreOf(*name)));
    const struct {
        const char* method;
        const char* value;
        std::function<bool(const std::string&)> logged;
    } kSteps[] = {
        {"type", "zz",
         [](const std::string& line) {
             return line.rfind("entry ", 0) == 0 && line.size() > 9 &&
                    line.compare(line.size() - 3, 3, "zz\"") == 0;
         }},
        {"key", "ctrl+a", nullptr},
        {"type", "ab", [](const std::string& line) { return line == R"(entry "ab")"; }},
        {"key", "shift+c", [](const std::string& line) { return line == R"(entry "abC")"; }},
        {"key", "left", nullptr},
        {"key", "backspace", [](const std::string& line) { return line == R"(entry "aC")"; }},
        {"key", "Enter", [](const std::string& line) { return line == "activate"; }},
        // Empty again, as the next run expects to find it.
        {"key", "ctrl+a", nullptr},
        {"key", "delete", [](const std::string& line) { return line == R"(entry "")"; }},
    };
    for (const auto& step : kSteps) {
        SCOPED_TRACE(std::string(step.method) + " " + step.value);
        seen = readUi(host);
        log.mark();
        expectPerformed(act(host, step.method, seen,
                            {{step.method == std::string("type") ? "text" : "key", step.value}}));
        if (step.logged) {
            // Every later step builds on this one.
            ASSERT_TRUE(log.waitFor(step.logged))
                << "the app logged: " << ::testing::PrintToString(log.fresh());
        }
    }

    // Scrolling down the list moves it, and scrolling up brings it back to the top.
    seen = readUi(host);
    auto list = element(seen, "AXScrollArea");
    ASSERT_TRUE(list) << seen.encode();
    log.mark();
    JSONValue::Object down = centreOf(*list);
    down.emplace("deltaY", -400);
    expectPerformed(act(host, "scroll", seen, down));
    auto scrolled = log.waitFor(startsWith("scroll "));
    ASSERT_TRUE(scrolled) << "the list did not scroll";
    EXPECT_GT(std::stoi(scrolled->substr(7)), 0) << *scrolled;
    seen = readUi(host);
    log.mark();
    JSONValue::Object up = centreOf(*list);
    up.emplace("deltaY", 2000);
    expectPerformed(act(host, "scroll", seen, up));
    EXPECT_TRUE(log.waitForLine("scroll 0")) << ::testing::PrintToString(log.fresh());

    // A drag across the drawing area: the app reports where the button went
    // down and up in screen pixels, which the frame maps the picture's onto.
    seen = readUi(host);
    auto area = element(seen, "AXDrawingArea");
    ASSERT_TRUE(area) << seen.encode();
    const JSONValue& bounds = *seen.find("bounds");
    double scale = number(bounds, "width") / number(seen, "imageWidth");
    struct Point2 {
        double x, y;
    };
    Point2 from{area->x + 20, area->y + area->height / 3};
    Point2 to{area->x + area->width - 30, area->y + area->height * 2 / 3};
    log.mark();
    expectPerformed(act(host, "drag", seen,
                        {{"fromX", from.x}, {"fromY", from.y}, {"toX", to.x}, {"toY", to.y}}));
    auto dragged = log.waitFor(startsWith("drag "));
    ASSERT_TRUE(dragged) << "the drawing area saw no drag";
    std::istringstream words(dragged->substr(5));
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0, moves = 0;
    words >> x0 >> y0 >> x1 >> y1 >> moves;
    auto screenX = [&](double x) { return number(bounds, "x") + x * scale; };
    auto screenY = [&](double y) { return number(bounds, "y") + y * scale; };
    EXPECT_NEAR(x0, screenX(from.x), 1) << *dragged;
    EXPECT_NEAR(y0, screenY(from.y), 1) << *dragged;
    EXPECT_NEAR(x1, screenX(to.x), 1) << *dragged;
    EXPECT_NEAR(y1, screenY(to.y), 1) << *dragged;
    EXPECT_GE(moves, 6) << "the drag went in one jump: " << *dragged;

    // The bot's own input never looked like the owner's.
    auto changes = changesUntilQuiet(host, 300ms);
    EXPECT_TRUE(changes.empty()) << changes.front().encode();
    EXPECT_EQ(status(host), "controlling");
    ok(host, "session.end", withSession());
}

TEST_F(X11HelperTest, RefusedInputNeverReachesTheApp) {
    bringAppToFront();
    auto host = connect();
    ASSERT_EQ(stateOf(begin(host)), "controlling");
    AppLog log(session->appLog);
    // The focus sits in the name entry, where the last step types.
    JSONValue seen = readUi(host);
    auto name = element(seen, "AXTextField", "Name");
    ASSERT_TRUE(name) << seen.encode();
    expectPerformed(act(host, "click", seen, centreOf(*name)));

    using Params = std::function<JSONValue::Object(const JSONValue& seen)>;
    auto secureCentre = [](const JSONValue& seen) {
        auto password = element(seen, std::string(platform::ax::secureTextFieldRole));
        return password ? centreOf(*password) : JSONValue::Object{};
    };
    const struct {
        const char* name;
        const char* method;
        Params params;
        HelperFailure expected;
    } kRefusals[] = {
        {"a click on the password field", "click", secureCentre, failure::ownerSecureField},
        {"a drag out of the password field", "drag",
         [&](const JSONValue& seen) {
             auto at = secureCentre(seen);
             return JSONValue::Object{{"fromX", at["x"]},
                                      {"fromY", at["y"]},
                                      {"toX", *at["x"].number() + 60},
                                      {"toY", *at["y"].number() - 60}};
         },
         failure::ownerSecureField},
        {"a click just outside the picture", "click",
         [](const JSONValue& seen) {
             return JSONValue::Object{{"x", number(seen, "imageWidth")}, {"y", 10}};
         },
         failure::invalidCoordinates},
        {"a scroll beyond the limit", "scroll",
         [](const JSONValue&) {
             return JSONValue::Object{{"deltaY", -2001}};
         },
         failure::invalidScroll},
        {"the owner's stop chord", "key",
         [](const JSONValue&) {
             return JSONValue::Object{{"key", "ctrl+alt+cmd+."}};
         },
         failure::protectedKey},
        {"an unknown modifier", "key",
         [](const JSONValue&) {
             return JSONValue::Object{{"key", "hyper+a"}};
         },
         failure::unknownModifier},
        {"a shell payload", "type",
         [](const JSONValue&) {
             return JSONValue::Object{{"text", "rm -rf ~"}};
         },
         failure::protectedText},
    };
    for (const auto& refusal : kRefusals) {
        SCOPED_TRACE(refusal.name);
        seen = readUi(host);
        JSONValue::Object params = refusal.params(seen);
        ASSERT_FALSE(params.empty()) << seen.encode();
        expectFailure(act(host, refusal.method, seen, params), refusal.expected);
    }
    EXPECT_EQ(status(host), "controlling");

    // Nothing reached the app: the focus is still in the entry (typing into
    // the password field would be refused), and the entry changed only now.
    seen = readUi(host);
    expectPerformed(act(host, "type", seen, {{"text", "ok"}}));
    ASSERT_TRUE(log.waitFor(startsWith("entry ")));
    auto fresh = log.fresh();
    ASSERT_FALSE(fresh.empty());
    EXPECT_TRUE(fresh.front().rfind("entry ", 0) == 0) << ::testing::PrintToString(fresh);
    EXPECT_TRUE(log.waitFor([](const std::string& line) {
        return line.rfind("entry ", 0) == 0 && line.compare(line.size() - 3, 3, "ok\"") == 0;
    })) << ::testing::PrintToString(log.fresh());
    // Leave the entry empty for whoever comes next.
    for (const char* key : {"ctrl+a", "backspace"}) {
        seen = readUi(host);
        expectPerformed(act(host, "key", seen, {{"key", key}}));
    }
    EXPECT_TRUE(log.waitForLine(R"(entry "")"));
    ok(host, "session.end", withSession());
}

// login1's signals for a session, sent by the owner of login1's name (the
// helper's system bus is the private session bus here).
std::vector<std::string> login1(const std::string& path, const char* member) {
    return X11Session::busSignal("org.freedesktop.login1", path, "org.freedesktop.login1.Session",
                                 member, "()", "[]");
}
std::vector<std::string> screenSaver(bool active) {
    return X11Session::busSignal("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                 "org.freedesktop.ScreenSaver", "ActiveChanged", "(b)",
                                 active ? "[true]" : "[false]");
}
std::vector<std::string> sessionActive(bool active) {
    return X11Session::busSignal(
        "org.freedesktop.login1", kLoginSessionPath, "org.freedesktop.DBus.Properties",
        "PropertiesChanged", "(sa{sv}as)",
        std::string(R"(["org.freedesktop.login1.Session", {"Active": )") +
            (active ? "true" : "false") + "}, []]");
}

TEST_F(X11HelperTest, LockSignalsHandControlToTheOwnerUntilTheyHandItBack) {
    bringAppToFront();
    auto host = connect();
    ASSERT_EQ(stateOf(begin(host)), "controlling");
    // Another login session locking is not this session's lock: had it
    // counted, the screen would stay locked after the first unlock below.
    ASSERT_TRUE(session->run(login1("/org/freedesktop/login1/session/c9", "Lock")));

    const struct {
        const char* name;
        std::vector<std::string> lock;
        std::vector<std::string> unlock;
    } kSources[] = {
        {"the X screen saver", {"/usr/bin/xset", "s", "activate"}, {"/usr/bin/xset", "s", "reset"}},
        {"org.freedesktop.ScreenSaver", screenSaver(true), screenSaver(false)},
        {"login1", login1(kLoginSessionPath, "Lock"), login1(kLoginSessionPath, "Unlock")},
    };
    for (const auto& source : kSources) {
        SCOPED_TRACE(source.name);
        JSONValue seen = readUi(host);
        auto button = element(seen, "AXButton", "Press me");
        ASSERT_TRUE(button) << seen.encode();

        ASSERT_TRUE(session->run(source.lock));
        auto event = nextChange(host);
        ASSERT_TRUE(event) << "no event for the lock";
        EXPECT_EQ(text(*event, "event"), "human") << event->encode();
        EXPECT_EQ(text(*event, "reason"), "screen_locked") << event->encode();
        EXPECT_EQ(text(*event, "sessionId"), "x11-session") << event->encode();
        double revision = number(*event, "ownerRevision");
        JSONValue locked = ok(host, "status");
        EXPECT_EQ(stateOf(locked), "human");
        EXPECT_TRUE(screenLocked(locked)) << locked.encode();

        // The bot can neither act on what it saw before nor look while the screen is locked.
        expectFailure(act(host, "click", seen, {{"ref", button->ref}}), failure::humanControl);
        expectFailure(host.request("view_frame", withSession()), failure::ownerUnlock);

        // Unlocking gives nothing back by itself: the owner hands back.
        ASSERT_TRUE(session->run(source.unlock));
        EXPECT_TRUE(waitUntil([&] { return !screenLocked(ok(host, "status")); }))
            << "the screen stayed locked";
        EXPECT_EQ(status(host), "human");
        JSONValue resumed =
            ok(host, "session.resume", withSession({{"expectedOwnerRevision", revision}}));
        EXPECT_EQ(stateOf(resumed), "controlling");
        event = nextChange(host);
        ASSERT_TRUE(event);
        EXPECT_EQ(text(*event, "event"), "resumed") << event->encode();
        EXPECT_EQ(text(*event, "reason"), "owner_hand_back") << event->encode();
        // And the bot works again.
        seen = readUi(host);
        button = element(seen, "AXButton", "Press me");
        ASSERT_TRUE(button) << seen.encode();
        expectPerformed(act(host, "click", seen, {{"ref", button->ref}}));
    }

    // The login session turning inactive (another user's session in front) stops computer use.
    ASSERT_TRUE(session->run(sessionActive(false)));
    auto stopped = nextChange(host);
    ASSERT_TRUE(stopped) << "no event for the inactive session";
    EXPECT_EQ(text(*stopped, "event"), "stopped") << stopped->encode();
    EXPECT_EQ(text(*stopped, "reason"), "session_inactive") << stopped->encode();
    EXPECT_EQ(text(*stopped, "sessionId"), "x11-session") << stopped->encode();
    ASSERT_TRUE(session->run(sessionActive(true)));
    expectFailure(host.request("read_ui", withSession()), failure::stoppedByOwner);
    EXPECT_EQ(stateOf(ok(host, "rearm")), "idle");
}

TEST_F(X11HelperTest, TheStopHotKeyFromAnotherInputClientEndsComputerUse) {
    bringAppToFront();
    auto host = connect();
    ASSERT_EQ(stateOf(begin(host)), "controlling");
    JSONValue seen = readUi(host);
    auto button = element(seen, "AXButton", "Press me");
    ASSERT_TRUE(button) << seen.encode();
    // xdotool is another XTest client (a remote desktop server would be one
    // too): its keys are the owner's, Super standing for Command and Alt for Option.
    ASSERT_TRUE(session->run({"/usr/bin/xdotool", "key", "ctrl+alt+super+period"}));
    auto stopped = stopAfterOwnerActivity(host);
    ASSERT_TRUE(stopped) << "the hot key did not stop computer use";
    EXPECT_EQ(text(*stopped, "reason"), "owner_stop") << stopped->encode();
    EXPECT_EQ(text(*stopped, "sessionId"), "x11-session") << stopped->encode();
    EXPECT_EQ(status(host), "stopped");
    expectFailure(act(host, "click", seen, {{"ref", button->ref}}), failure::stoppedByOwner);
    expectFailure(host.request("session.begin", withSession({{"botId", "bot-x11"},
                                                             {"botName", "Scout"},
                                                             {"runId", "run-x11"},
                                                             {"grantRevision", "grant-x11"},
                                                             {"expiresAt", leaseEnd()}})),
                  failure::stoppedRearm);
    // The owner re-arms, and a new session may begin.
    EXPECT_EQ(stateOf(ok(host, "rearm")), "idle");
    EXPECT_EQ(stateOf(begin(host)), "controlling");
    ok(host, "session.end", withSession());
}

// The GTK app on the nested server, started once for the whole run; the
// session ends it with everything else it started.
struct NestedApp {
    pid_t pid = 0;
    std::string log;
    std::string failure;
};

const NestedApp& nestedApp() {
    static const NestedApp app = [] {
        NestedApp started;
        started.log = session->directory + "/nested-app.log";
        auto script =
            std::filesystem::path(__FILE__).parent_path().parent_path() / "gtk_test_app.py";
        started.pid = session->start({"/usr/bin/python3", script.string(), started.log, "20", "20"},
                                     session->nestedDisplay);
        AppLog log(started.log);
        if (started.pid == 0 || !log.waitForLine("ready", 60)) {
            started.failure = "the GTK test app did not show its window on the nested server";
        }
        return started;
    }();
    return app;
}

// The owner's own hands: input on the outer display that reaches the nested
// server through Xephyr's window, where it comes from Xephyr's own mouse and
// keyboard devices, as a real mouse and keyboard's would.
class OwnerHands {
  public:
    OwnerHands() : display_(XOpenDisplay(session->display.c_str())) {}
    ~OwnerHands() {
        if (display_) {
            XCloseDisplay(display_);
        }
    }
    OwnerHands(const OwnerHands&) = delete;
    OwnerHands& operator=(const OwnerHands&) = delete;

    // Brings Xephyr's window to the front and gives it the keyboard; false
    // when it cannot be found.
    bool reachNested() {
        if (!display_ || !session->run({"/usr/bin/xdotool", "search", "--class", "Xephyr",
                                        "windowactivate", "--sync"})) {
            return false;
        }
        Window window = find(DefaultRootWindow(display_), 0);
        if (!window) {
            return false;
        }
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        Window child = 0;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x_, &y_,
                              &child);
        width_ = attributes.width;
        height_ = attributes.height;
        return width_ > 100 && height_ > 100;
    }

    // Moves the mouse a little inside Xephyr's window until the helper tells
    // the host of a change; that event.
    std::optional<JSONValue> moveUntilChange(host::HelperConnection& host) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            ++moves_;
            XTestFakeMotionEvent(display_, -1, x_ + width_ / 2 + (moves_ % 7) * 9,
                                 y_ + height_ / 2 + (moves_ % 5) * 7, CurrentTime);
            XFlush(display_);
            if (auto event = X11HelperTest::nextChange(host, 2s)) {
                return event;
            }
        }
        return std::nullopt;
    }

  private:
    Window find(Window parent, int depth) {
        if (depth > 3) {
            return 0;
        }
        Window root = 0, up = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, parent, &root, &up, &children, &count)) {
            return 0;
        }
        Window found = 0;
        for (unsigned int i = 0; i < count && !found; ++i) {
            XClassHint hint{};
            if (XGetClassHint(display_, children[i], &hint)) {
                found = hint.res_class && std::string(hint.res_class) == "Xephyr" ? children[i] : 0;
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
            if (!found) {
                found = find(children[i], depth + 1);
            }
        }
        if (children) {
            XFree(children);
        }
        return found;
    }

    Display* display_;
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
    int moves_ = 0;
};

// The helper on the nested Xephyr server, observing a GTK app there, while
// the owner uses the nested server's own input devices.
class X11NestedHelperTest : public X11HelperTest {
  protected:
    std::string helperDisplay() const override { return session->nestedDisplay; }
    void prepare() override {
        const NestedApp& app = nestedApp();
        ASSERT_TRUE(app.failure.empty()) << app.failure;
        // No window manager runs there: the keyboard focus is wherever it is put.
        ASSERT_TRUE(session->run(
            {"/usr/bin/xdotool", "search", "--sync", "--name", "Mirl X11 Test", "windowfocus"},
            session->nestedDisplay));
    }
};

TEST_F(X11NestedHelperTest, TheOwnersOwnMouseTakesControlAndTheirHotKeyStops) {
    auto host = connect();
    ASSERT_EQ(stateOf(begin(host)), "controlling");
    AppLog log(nestedApp().log);

    // On the owner's screen the overlay's pill lies over the app's window;
    // in the bot's picture it does not.
    const std::string artifacts = MIRL_X11_ARTIFACTS;
    std::optional<std::array<int, 3>> ring;
    ASSERT_TRUE(waitUntil(
        [&] {
            ok(host, "session.heartbeat", withSession({{"expiresAt", leaseEnd()}}));
            ring = ringColour(artifacts + "/helper-nested-screen.ppm", session->nestedDisplay);
            return ring.has_value();
        },
        60))
        << "no overlay on the nested screen";
    JSONValue seen = observe(host);
    ASSERT_TRUE(seen.find("imageBase64")) << seen.encode();
    testing::keepPNG(testing::fromBase64(*seen.find("imageBase64")->string()),
                     artifacts + "/helper-nested-shot.png");
    auto owner = ownerView(session->nestedDisplay);
    ASSERT_TRUE(owner);
    owner->keep(artifacts + "/helper-nested-owner.ppm");
    const JSONValue& bounds = *seen.find("bounds");
    int overlayOverWindow = 0;
    for (int y = static_cast<int>(number(bounds, "y"));
         y < static_cast<int>(number(bounds, "y") + number(bounds, "height")) && y < owner->height;
         ++y) {
        for (int x = static_cast<int>(number(bounds, "x"));
             x < static_cast<int>(number(bounds, "x") + number(bounds, "width")) &&
             x < owner->width;
             ++x) {
            auto p = owner->at(x, y);
            overlayOverWindow += isTeal(p[0], p[1], p[2]) ? 1 : 0;
        }
    }
    EXPECT_GT(overlayOverWindow, 20)
        << "the pill does not cover the window: the check proves nothing";
    EXPECT_EQ(overlayPixels(screenshotImage(seen), *ring), 0) << "overlay pixels in the screenshot";

    // The owner touches their mouse: control is theirs at once.
    auto button = element(seen, "AXButton", "Press me");
    ASSERT_TRUE(button) << seen.encode();
    OwnerHands hands;
    ASSERT_TRUE(hands.reachNested()) << "Xephyr's window was not found";
    auto human = hands.moveUntilChange(host);
    ASSERT_TRUE(human) << "the owner's mouse did not take control";
    EXPECT_EQ(text(*human, "event"), "human") << human->encode();
    EXPECT_EQ(text(*human, "reason"), "physical_input") << human->encode();
    EXPECT_EQ(text(*human, "sessionId"), "x11-session") << human->encode();
    EXPECT_EQ(number(*human, "ownerRevision"), 1) << human->encode();
    // What the bot saw before is no longer its to act on, nor may it look.
    expectFailure(act(host, "click", seen, {{"ref", button->ref}}), failure::humanControl);
    expectFailure(host.request("screenshot", withSession()), failure::humanControl);
    EXPECT_EQ(status(host), "human");

    // More movement is more owner activity; a hand-back that names an older
    // revision than the host has seen last is refused.
    auto activity = hands.moveUntilChange(host);
    ASSERT_TRUE(activity);
    EXPECT_EQ(text(*activity, "event"), "owner_activity") << activity->encode();
    EXPECT_EQ(text(*activity, "reason"), "physical_input") << activity->encode();
    auto more = changesUntilQuiet(host);
    double revision = number(more.empty() ? *activity : more.back(), "ownerRevision");
    EXPECT_GE(revision, 2);
    expectFailure(host.request("session.resume", withSession({{"expectedOwnerRevision", 1}})),
                  failure::ownerActivityHandBack);
    JSONValue resumed =
        ok(host, "session.resume",
           withSession({{"expectedOwnerRevision", revision}, {"resumeToken", "t-1"}}));
    EXPECT_EQ(stateOf(resumed), "controlling");
    auto back = nextChange(host);
    ASSERT_TRUE(back);
    EXPECT_EQ(text(*back, "event"), "resumed") << back->encode();
    EXPECT_EQ(text(*back, "reason"), "owner_hand_back:request:t-1") << back->encode();

    // The bot's own pointer click reaches the app and is never taken for the owner's.
    seen = readUi(host);
    button = element(seen, "AXButton", "Press me");
    ASSERT_TRUE(button) << seen.encode();
    log.mark();
    expectPerformed(act(host, "click", seen, centreOf(*button)));
    EXPECT_TRUE(log.waitFor(startsWith("clicked "))) << "the button did not receive the click";
    auto after = changesUntilQuiet(host, 500ms);
    EXPECT_TRUE(after.empty()) << after.front().encode();
    EXPECT_EQ(status(host), "controlling");

    // The owner's stop hot key on their own keyboard ends computer use.
    ASSERT_TRUE(session->run({"/usr/bin/xdotool", "key", "ctrl+alt+super+period"}));
    auto stopped = stopAfterOwnerActivity(host);
    ASSERT_TRUE(stopped) << "the hot key did not stop computer use";
    EXPECT_EQ(text(*stopped, "reason"), "owner_stop") << stopped->encode();
    EXPECT_EQ(text(*stopped, "sessionId"), "x11-session") << stopped->encode();
    seen = JSONValue(JSONValue::Object{{"frameId", "any"}});
    expectFailure(act(host, "click", seen, {{"x", 10}, {"y", 10}}), failure::stoppedByOwner);
    EXPECT_EQ(stateOf(ok(host, "rearm")), "idle");
}

}  // namespace
}  // namespace mirl::x11test
