#pragma once

// The virtual desktop's control socket: a Unix stream socket that takes one
// JSON object per line and answers one line each. Every line runs on the
// main run loop (the desktop is single-threaded there); the socket's own
// threads only read, wait and write.
//
// The socket is created like the helper's own: the path must fit a socket
// address, its parent directory must belong to this user with mode 0700,
// nothing may exist at the path, and the socket gets mode 0600. Only peers of
// the same user are served.
//
// Operations (one JSON object per line; each answer is {"ok":true,...} or
// {"ok":false,"error":"..."}; coordinates are global display points, top-left
// origin; a bad line gets an error answer and never ends the desktop):
//   {"op":"state"}  -> "displays", "apps", "windows" (each "windowId", "pid",
//       "bundleId", "title", "bounds", "layer", "alpha", "onScreen"), "elements"
//       (test id -> current value, or title; secure fields as bullets),
//       "focused", "panels", "locked", "onConsole", "reduceMotion",
//       "permissions", "prompts", "taps", "tapsEnabled", "hotKeys",
//       "hotKeyPresses", "pointer", "defaults"
//   {"op":"mouse","action":"move"|"down"|"up"|"click"|"drag","x":X,"y":Y,
//    "button":"left"|"right", "toX","toY","steps" for drag}   owner input
//   {"op":"key","keyCode":N,"flags":F} or {"op":"key","text":"..."}  owner input
//   {"op":"scroll","x":X,"y":Y,"deltaY":N,"deltaX":N}                owner input
//   {"op":"lock"}, {"op":"unlock"}, {"op":"switchUser"} ({"back":true} returns)
//   {"op":"permission","name":"accessibility"|"screenRecording"|"inputMonitoring","granted":B}
//   {"op":"disableTap","reason":"timeout"|"userInput"}
//   {"op":"addDisplay","frame":[x,y,w,h],"id":N,"scale":S} -> "id"; {"op":"removeDisplay","id":N}
//   {"op":"moveWindow","windowId":N,"x":X,"y":Y}, {"op":"resizeWindow","windowId":N,
//    "width":W,"height":H}, {"op":"closeWindow","windowId":N}, {"op":"raiseWindow","windowId":N}
//   {"op":"launchApp"|"quitApp"|"activateApp","bundleId":"..."} -> "pid"
//   {"op":"reduceMotion","on":B}, {"op":"occlude","windowId":N,"occluded":B}
//   {"op":"fault","name":"...","value":...}   the scene's fault names; null clears
//   {"op":"hotKeyEvent","signature":N,"id":N}  a raw hot-key event (no signature: unreadable id)
//   {"op":"snapshot","display":I,"scale":S} -> "png" (Base64), "width", "height":
//       what the owner sees on display I, overlay panels included
//   {"op":"events"} -> "events": every event the helper posted since the last
//       call: "type", "x", "y", "keyCode", "flags", "button", "field41",
//       "field42", "unicode", "wheel1", "wheel2", "dropped"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirl {
class MainRunLoop;
}

namespace mirl::platform::virtualdesktop {

class VirtualDesktop;

class ControlServer {
  public:
    static constexpr std::size_t maxPathBytes = 102;
    static constexpr std::size_t maxLineBytes = 1 << 20;
    static constexpr std::size_t maxConnections = 8;

    // Throws DesktopSetupError when the path is unsafe or the socket fails.
    ControlServer(VirtualDesktop& desktop, MainRunLoop& loop, std::string path);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Closes the socket and every connection, removes the socket file and
    // waits for the threads. Call on the main thread.
    void stop();

  private:
    void acceptLoop();
    void serve(int fd);
    std::string runOnMain(const std::string& line);

    VirtualDesktop& desktop_;
    MainRunLoop& loop_;
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

}  // namespace mirl::platform::virtualdesktop
