#pragma once

// Many method calls to one peer over one D-Bus connection, sent without
// waiting for each answer and collected together: a walk over an app's
// accessibility tree then costs about one round trip instead of one per
// call. Used with the accessibility lock held, on libatspi's own connection
// to the app, so that the calls are ordered with libatspi's.

#include <dbus/dbus.h>

#include <cstddef>
#include <vector>

namespace mirl::platform::x11 {

class DBusPipeline {
  public:
    // `timeoutMs` bounds each call, counted from when it is sent; at most
    // `window` calls are unanswered at once.
    DBusPipeline(DBusConnection* connection, int timeoutMs, std::size_t window = 128);
    ~DBusPipeline();
    DBusPipeline(const DBusPipeline&) = delete;
    DBusPipeline& operator=(const DBusPipeline&) = delete;

    // Queues a call (the pipeline takes the message); its index for `reply`.
    std::size_t add(DBusMessage* call);
    // Sends the queued calls and waits for their answers. Once one call goes
    // unanswered no more are sent, so that an app that hangs costs one
    // time-out, not one per window of calls.
    void run();
    // The peer's answer to call `index` (a reply or an error it sent), or
    // null when none came: a time-out, a lost connection, a call not sent.
    DBusMessage* reply(std::size_t index) const;
    // Whether some call went unanswered (timed out, lost, or not sent).
    bool incomplete() const { return incomplete_; }

  private:
    DBusConnection* connection_;
    int timeoutMs_;
    std::size_t window_;
    std::vector<DBusMessage*> calls_;
    std::vector<DBusMessage*> replies_;
    bool incomplete_ = false;
};

}  // namespace mirl::platform::x11
