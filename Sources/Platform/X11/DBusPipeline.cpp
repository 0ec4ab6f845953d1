#include "DBusPipeline.hpp"

#include <cstring>
#include <deque>
#include <utility>

namespace mirl::platform::x11 {

namespace {

// libdbus answers a call itself with this error when the time-out passes or
// the connection drops: no answer from the peer.
bool isLocalFailure(DBusMessage* reply) {
    if (dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_ERROR) {
        return false;
    }
    const char* name = dbus_message_get_error_name(reply);
    return name && (std::strcmp(name, DBUS_ERROR_NO_REPLY) == 0 ||
                    std::strcmp(name, DBUS_ERROR_LIMITS_EXCEEDED) == 0 ||
                    std::strcmp(name, DBUS_ERROR_DISCONNECTED) == 0);
}

}  // namespace

DBusPipeline::DBusPipeline(DBusConnection* connection, int timeoutMs, std::size_t window)
    : connection_(connection), timeoutMs_(timeoutMs), window_(window ? window : 1) {}

DBusPipeline::~DBusPipeline() {
    for (DBusMessage* message : calls_) {
        if (message) {
            dbus_message_unref(message);
        }
    }
    for (DBusMessage* message : replies_) {
        if (message) {
            dbus_message_unref(message);
        }
    }
}

std::size_t DBusPipeline::add(DBusMessage* call) {
    calls_.push_back(call);
    replies_.push_back(nullptr);
    return calls_.size() - 1;
}

void DBusPipeline::run() {
    std::deque<std::pair<std::size_t, DBusPendingCall*>> waiting;
    std::size_t next = 0;
    bool sending = true;
    while (true) {
        bool sent = false;
        while (sending && next < calls_.size() && waiting.size() < window_) {
            DBusPendingCall* pending = nullptr;
            if (!calls_[next] ||
                !dbus_connection_send_with_reply(connection_, calls_[next], &pending, timeoutMs_) ||
                !pending) {
                // Out of memory or the connection is gone: the rest is read live.
                sending = false;
                break;
            }
            waiting.emplace_back(next++, pending);
            sent = true;
        }
        if (sent) {
            dbus_connection_flush(connection_);
        }
        if (waiting.empty()) {
            incomplete_ = incomplete_ || next < calls_.size();
            return;
        }
        auto [index, pending] = waiting.front();
        waiting.pop_front();
        dbus_pending_call_block(pending);
        DBusMessage* reply = dbus_pending_call_steal_reply(pending);
        dbus_pending_call_unref(pending);
        if (!reply || isLocalFailure(reply)) {
            if (reply) {
                dbus_message_unref(reply);
            }
            sending = false;
            incomplete_ = true;
            continue;
        }
        replies_[index] = reply;
    }
}

DBusMessage* DBusPipeline::reply(std::size_t index) const {
    return index < replies_.size() ? replies_[index] : nullptr;
}

}  // namespace mirl::platform::x11
