/*
 * Brings up and tears down a private X test session by spawning each tool with posix_spawn under
 * setpriv. Each child gets this process's environment with the display and bus variables replaced
 * by the session's own. The constructor checks the tools, becomes a child subreaper and makes a
 * temporary directory. It then starts Xvfb, sets the RandR monitors, and starts the session bus,
 * jwm, the GTK app with an xterm, and Xephyr in that order, returning with `failure` set at the
 * first checked failure. Servers and the bus report their display number or address over a pipe at
 * descriptor 3, read with a timeout. Every spawned identifier goes into started_, which the
 * destructor ends last first, after first ending unlisted descendants found in /proc.
 */
#include "X11Session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

// The process environment, walked by environment() as the base of every child's environment.
extern char** environ;

namespace mirl::x11test {

namespace {

// Starts `args` with `env` and the descriptor set-up `actions`; 0 when it cannot start.
pid_t spawnWith(std::vector<std::string> args, std::vector<std::string> env,
                const posix_spawn_file_actions_t* actions) {
    // posix_spawn needs writable, null-terminated char* arrays; the pointers into the by-value
    // copies stay valid because `args` and `env` outlive the call.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& item : env) {
        envp.push_back(item.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    // argv[0] is used as a path as given, with no PATH search, so every command here is absolute;
    // on a nonzero return no child exists and 0 serves as the failure value.
    if (::posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0) {
        return 0;
    }
    return pid;
}

bool executable(const char* path) {
    return ::access(path, X_OK) == 0;
}

// Reads a nonblocking descriptor until a newline, end of file or `seconds` pass, and returns the
// text before the first newline, or everything read when none came; a read error such as no data
// yet sleeps 20 ms and retries.
std::string readLine(int fd, double seconds) {
    std::string text;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        char buffer[256];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            if (text.find('\n') != std::string::npos) {
                break;
            }
            continue;
        }
        // Zero means every write end is closed, for example the server exited before reporting, so
        // waiting longer cannot help.
        if (got == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto newline = text.find('\n');
    return newline == std::string::npos ? text : text.substr(0, newline);
}

// Every descendant of `pid`, children before their parents' parents.
void collectDescendants(pid_t pid, std::vector<pid_t>& out) {
    // Maps each parent identifier to its children from a single scan of /proc.
    std::map<pid_t, std::vector<pid_t>> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return;
    }
    while (dirent* entry = ::readdir(proc)) {
        // Non-numeric entries give 0 from atoi and are skipped.
        pid_t child = static_cast<pid_t>(std::atoi(entry->d_name));
        if (child <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name in parentheses may hold spaces or ')', so fields are parsed after the
        // last ')': close + 2 skips the ')' and the space, leaving the state letter and then the
        // parent identifier.
        auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        children[parent].push_back(child);
    }
    ::closedir(proc);
    // Depth-first walk from `pid`; each child is pushed to `out` before its own children, so
    // reversing `out` puts every process ahead of its ancestors.
    std::vector<pid_t> stack{pid};
    while (!stack.empty()) {
        pid_t next = stack.back();
        stack.pop_back();
        for (pid_t child : children[next]) {
            out.push_back(child);
            stack.push_back(child);
        }
    }
}

// A process that has ended but that its parent has not reaped yet.
bool zombie(pid_t pid) {
    // The state letter sits two characters after the last ')'; a vanished process reads as an
    // empty line and so as not a zombie.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Sends SIGTERM, polls every 20 ms for up to 100 rounds (about 2 seconds), then sends SIGKILL. For
// this process's own children (`ours`) waitpid both detects and reaps the exit; for others a
// failing kill(pid, 0) or a zombie state counts as ended.
void endProcess(pid_t pid, bool ours) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (ours) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                return;
            }
        } else if (::kill(pid, 0) != 0 || zombie(pid)) {
            // Reaped here when it was handed to this process as a subreaper.
            int status = 0;
            ::waitpid(pid, &status, WNOHANG);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    // Only own children get a blocking wait after SIGKILL, since waitpid cannot wait on any other
    // identifier.
    if (ours) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace

X11Session::X11Session(std::optional<User> user) : user_(user) {
    // Every tool is checked before anything starts, so a missing package leaves only skipReason
    // set, with no directory or process behind.
    for (const char* tool :
         {"/usr/bin/setpriv", "/usr/bin/Xvfb", "/usr/bin/Xephyr", "/usr/bin/jwm", "/usr/bin/xrandr",
          "/usr/bin/xterm", "/usr/bin/xdotool", "/usr/bin/xset", "/usr/bin/dbus-daemon",
          "/usr/bin/dbus-send", "/usr/bin/python3"}) {
        if (!executable(tool)) {
            skipReason = std::string("X session tools are not installed (") + tool +
                         "); run scripts/deps to install them";
            return;
        }
    }
    // D-Bus activation detaches what it starts (the accessibility bus and its
    // registry); as a subreaper this process gets them back as children, so
    // they are found and ended by their own identifiers like the rest.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // mkdtemp replaces the six X characters in place, so `pattern` holds the created path
    // afterwards.
    char pattern[] = "/tmp/mirl-x11-XXXXXX";
    if (!::mkdtemp(pattern)) {
        failure = "mkdtemp failed";
        return;
    }
    directory = pattern;
    // With another user the directory is handed over, since environment() makes it that user's
    // HOME and XDG directories and appLog lives inside it.
    if (user_ && ::chown(pattern, user_->uid, user_->gid) != 0) {
        failure = "chown of the session directory failed";
        return;
    }
    appLog = directory + "/app.log";

    // The screen is 2304 pixels wide so the two monitors set below, 1280 and 1024 wide, fit side
    // by side.
    pid_t xvfb = 0;
    auto number = startServer({"/usr/bin/Xvfb", "-displayfd", "@FD@", "-screen", "0", "2304x800x24",
                               "-nolisten", "tcp", "-noreset"},
                              xvfb);
    if (!number) {
        failure = "Xvfb did not start";
        return;
    }
    // `display` must be set before the xrandr runs, because environment() takes it as their
    // DISPLAY.
    display = ":" + *number;
    // Two monitors side by side on the one screen; giving the first the
    // "screen" output retires the automatic monitor that covers the root.
    if (!run({"/usr/bin/xrandr", "--setmonitor", "*left", "1280/338x800/211+0+0", "screen"}) ||
        !run({"/usr/bin/xrandr", "--setmonitor", "right", "1024/270x768/203+1280+0", "none"})) {
        failure = "xrandr --setmonitor failed";
        return;
    }

    // The bus prints its address to descriptor 3 (--print-address=3), which the child gets as this
    // pipe's write end.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        failure = "pipe failed";
        return;
    }
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The read end may be descriptor 3 itself: close it before the dup.
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
        // environment(display) is built while busAddress is still empty, so the bus itself gets no
        // DBUS_SESSION_BUS_ADDRESS.
        pid_t bus =
            spawnWith(asUser({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=3"}),
                      environment(display), &actions);
        // No return yet: the actions are destroyed and the pipe closed below, and the still-empty
        // busAddress then ends the constructor.
        if (!bus) {
            failure = "dbus-daemon did not start";
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (bus) {
            // Recorded before the read so the destructor ends the bus even when its address never
            // comes.
            started_.push_back(bus);
            ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
            // This process's write end is already closed, so a bus that exits gives end of file
            // instead of the full 30-second wait.
            busAddress = readLine(pipeFds[0], 30);
        }
        ::close(pipeFds[0]);
        if (busAddress.empty()) {
            failure = "the session bus did not start";
            return;
        }
    }

    std::string jwmrc = directory + "/jwmrc";
    std::ofstream(jwmrc) << "<?xml version=\"1.0\"?>\n<JWM><Desktops width=\"1\" height=\"1\"/>"
                            "<FocusModel>click</FocusModel></JWM>\n";
    // jwm is not checked here; the app's ready line below is the only readiness wait before
    // Xephyr.
    start({"/usr/bin/jwm", "-f", jwmrc});

    // The helper scripts are found beside this source file through __FILE__.
    std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
    appPid = start({"/usr/bin/python3", (here / "gtk_test_app.py").string(), appLog, "60", "60"});
    // Foreground and background share one colour, so the xterm shows as a solid block, and `cat`
    // keeps it open.
    xtermPid = start({"/usr/bin/xterm", "-geometry", "40x10+380+120", "-bg", "#ff00ff", "-fg",
                      "#ff00ff", "-e", "cat"});
    // Polls the log for a line that is exactly "ready", up to the default 30 seconds.
    if (!waitUntil([&] {
            auto lines = appLines();
            return std::find(lines.begin(), lines.end(), "ready") != lines.end();
        })) {
        failure = "the GTK test app did not show its window";
        return;
    }

    pid_t nested = 0;
    // startServer passes environment(display), so the Xephyr window opens on the Xvfb display.
    auto nestedNumber = startServer({"/usr/bin/Xephyr", "-displayfd", "@FD@", "-no-host-grab",
                                     "-screen", "640x480", "-nolisten", "tcp", "-noreset"},
                                    nested);
    if (!nestedNumber) {
        failure = "Xephyr did not start";
        return;
    }
    nestedDisplay = ":" + *nestedNumber;
    xephyrPid = nested;
}

X11Session::~X11Session() {
    // Children of what we started first (the accessibility bus and its
    // registry were started by the session bus), then what we started, last
    // first, so that the X server outlives its clients.
    std::vector<pid_t> descendants;
    // Collected before anything is ended, so the reaping wait below still knows every identifier
    // after the tree changes.
    collectDescendants(::getpid(), descendants);
    std::reverse(descendants.begin(), descendants.end());
    for (pid_t pid : descendants) {
        // Own children are skipped here and ended below with a blocking reap.
        if (std::find(started_.begin(), started_.end(), pid) == started_.end()) {
            endProcess(pid, false);
        }
    }
    // Reverse start order, so Xvfb, started first, ends after its clients.
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
        endProcess(*it, true);
    }
    // A process that ended while its parent still ran was handed to this
    // subreaper only when that parent ended: reap it now.
    waitUntil(
        [&] {
            // An identifier is still pending while waitpid reports a running child, or while it
            // exists and is not a zombie; waitpid on a non-child returns -1 and leaves the
            // decision to kill.
            bool allGone = true;
            for (pid_t pid : descendants) {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == 0 ||
                    (::kill(pid, 0) == 0 && !zombie(pid))) {
                    allGone = false;
                }
            }
            return allGone;
        },
        5);
    // `directory` stays empty when tools were missing or mkdtemp failed; the error_code overload
    // keeps a failed removal from throwing out of a destructor.
    if (!directory.empty()) {
        std::error_code code;
        std::filesystem::remove_all(directory, code);
    }
}

std::vector<std::string> X11Session::environment(const std::string& onDisplay) const {
    std::vector<std::string> env;
    // Inherited display and bus variables are dropped so a child never reaches the caller's own
    // session; rfind(prefix, 0) == 0 is a prefix test.
    for (char** item = environ; *item; ++item) {
        std::string entry = *item;
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 ||
            entry.rfind("AT_SPI_BUS_ADDRESS=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0) {
            continue;
        }
        env.push_back(entry);
    }
    // An empty onDisplay means the Xvfb display; before `display` is set no DISPLAY is added at
    // all.
    std::string target = onDisplay.empty() ? display : onDisplay;
    if (!target.empty()) {
        env.push_back("DISPLAY=" + target);
    }
    if (!busAddress.empty()) {
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
    }
    if (user_) {
        // The other user cannot write root's home.
        env.push_back("HOME=" + directory);
        env.push_back("XDG_CONFIG_HOME=" + directory);
        env.push_back("XDG_CACHE_HOME=" + directory);
    }
    env.push_back("GTK_THEME=Adwaita");
    env.push_back("NO_AT_BRIDGE=0");
    return env;
}

std::vector<std::string> X11Session::asUser(const std::vector<std::string>& argv) const {
    // setpriv replaces itself with the command, so the identifier stays the
    // command's. Every process dies with the thread that started it, so a
    // test process that crashes does not leave its session running.
    std::vector<std::string> args{"/usr/bin/setpriv", "--pdeathsig", "KILL"};
    // --clear-groups also drops the supplementary groups inherited from root.
    if (user_) {
        args.insert(args.end(), {"--reuid=" + std::to_string(user_->uid),
                                 "--regid=" + std::to_string(user_->gid), "--clear-groups"});
    }
    // "--" ends setpriv's options, so a command whose arguments start with a dash is passed
    // through untouched.
    args.push_back("--");
    args.insert(args.end(), argv.begin(), argv.end());
    return args;
}

std::optional<std::string> X11Session::startServer(const std::vector<std::string>& argv,
                                                   pid_t& pid) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> args = asUser(argv);
    for (auto& arg : args) {
        // Each "@FD@" becomes 3, the descriptor the pipe's write end is duplicated to in the
        // child; "-displayfd @FD@" thus writes the display number into the pipe.
        if (arg == "@FD@") {
            arg = "3";
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end may be descriptor 3 itself: close it before the dup.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // Standard error goes to /dev/null; O_CLOEXEC keeps this descriptor itself from being
    // inherited, while its dup2 onto 2 still is.
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    pid = spawnWith(std::move(args), environment(display), &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(devnull);
    ::close(fds[1]);
    if (pid == 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    // `pid` reaches the caller and started_ even when no number arrives, so the destructor still
    // ends the server.
    started_.push_back(pid);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // Waits up to 60 seconds; readLine stops at the newline after the number.
    std::string number = readLine(fds[0], 60);
    ::close(fds[0]);
    if (number.empty()) {
        return std::nullopt;
    }
    return number;
}

pid_t X11Session::start(const std::vector<std::string>& argv, const std::string& onDisplay) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error go to /dev/null; standard input is inherited.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = spawnWith(asUser(argv), environment(onDisplay), &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid == 0) {
        return 0;
    }
    started_.push_back(pid);
    return pid;
}

bool X11Session::run(const std::vector<std::string>& argv, const std::string& onDisplay) {
    pid_t pid = start(argv, onDisplay);
    if (pid == 0) {
        return false;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Once reaped, the identifier leaves started_, so the destructor never signals a number that
    // may have been reused.
    started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
    // A death by signal counts as failure, as does any nonzero exit.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> X11Session::busSignal(const std::string& name, const std::string& path,
                                               const std::string& interface,
                                               const std::string& member,
                                               const std::string& signature,
                                               const std::string& arguments) {
    // Only builds the command line; run() wraps it with setpriv and the session environment.
    std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
    return {"/usr/bin/python3", (here / "bus_signal.py").string(), name, path, interface, member,
            signature, arguments};
}

// Rereads the whole log on every call; a missing file gives an empty list.
std::vector<std::string> X11Session::appLines() const {
    std::vector<std::string> lines;
    std::ifstream in(appLog);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace mirl::x11test
