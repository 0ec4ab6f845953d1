#pragma once

// The entry point of MirlsHelper: checks the command line, takes the
// capability the host app handed over on descriptor 3, builds the object
// graph (desktop, native driver, lease, helper service, indicator, socket
// server), wires every owner-side trigger to the service and runs the main
// loop until SIGTERM or SIGINT. Then it shuts down in order and returns 0.
//
// A failed start writes exactly one line, "Mirl Helper: <code>", to standard
// error and ends the process with status 1 at once: nothing is cleaned up,
// and the socket server leaves no socket file behind.
//
// Threads: the calling thread becomes the main thread, the single executor
// of the service, lease, driver, indicator, timer, notifications, signal
// handling and owner callbacks. The socket server's threads only read, write
// and wait, handing every request to the main thread.

#include <optional>
#include <span>
#include <string>

namespace mirl {

class HelperMain {
  public:
    // The socket path from "MirlsHelper --socket <path>": exactly three
    // arguments, "--socket" right before the path. Nothing for any other form.
    static std::optional<std::string> socketPath(std::span<char* const> arguments);

    // Runs the helper; returns 0 after a stop signal. Start-up failures never
    // return: they end the process with status 1.
    static int run(int argc, char** argv);
};

}  // namespace mirl
