/*
 * Runs a GLib main loop on a thread of its own that listens for screen-saver and login1 lock or
 * session signals and reports each one through the stored callback as a source and a state. The
 * constructor builds the context and the loop, then starts the thread. run() connects to both
 * buses, subscribes, and spins the loop until the destructor queues a quit on that same context.
 * It then unsubscribes, closes the connections and drains pending callbacks before the thread
 * ends.
 */
#include "LockWatcher.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace mirl::platform::x11 {

namespace {

// Opens a private connection to the given address, authenticating as a client and registering with
// the bus. A missing or empty address gives null, and so does any failure, whose error detail is
// dropped.
GDBusConnection* connect(const char* address) {
    if (!address || !*address) {
        return nullptr;
    }
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) {
        g_error_free(error);
    }
    return connection;
}

// Our own login session's object path, when the environment names it; signals
// of other sessions are not ours to act on.
std::string ownSessionPath() {
    // Escapes every byte that is not a letter or digit as an underscore and two hex digits, so an
    // id "c2" gives ".../session/c2" and "a-1" gives ".../session/a_2d1". An unset or empty id
    // gives an empty path, which the login1 handler treats as accepting every session.
    const char* id = std::getenv("XDG_SESSION_ID");
    if (!id || !*id) {
        return {};
    }
    std::string path = "/org/freedesktop/login1/session/";
    for (const char* c = id; *c; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        if (std::isalnum(byte)) {
            path += *c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "_%02x", byte);
            path += escaped;
        }
    }
    return path;
}

}  // namespace

// The context and loop are created before the thread starts, because run() uses both from its
// first step.
LockWatcher::LockWatcher(std::function<void(Source, bool)> changed) : changed_(std::move(changed)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { run(); });
}

LockWatcher::~LockWatcher() {
    // The quit runs on the watcher's own loop; `stopping_` covers a loop that
    // has not started yet.
    stopping_ = true;
    // An idle source is ready on the next iteration, so the quit is dispatched by the loop's own
    // thread rather than called across threads.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // Joining before the unrefs keeps the loop and context alive as long as run() can still touch
    // them.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void LockWatcher::run() {
    // Making the context thread-default here routes the GDBus signal callbacks subscribed below to
    // this thread's loop, not to the global default context.
    g_main_context_push_thread_default(context_);
    GDBusConnection* session = connect(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    const char* systemAddress = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The system bus falls back to the conventional socket path when the environment names no
    // address.
    GDBusConnection* system =
        connect(systemAddress ? systemAddress : "unix:path=/run/dbus/system_bus_socket");
    std::string sessionPath = ownSessionPath();

    auto onScreenSaver = [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, gpointer self) {
        // Only a single boolean argument is accepted; any other shape is ignored rather than
        // reported.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            return;
        }
        gboolean active = FALSE;
        g_variant_get(parameters, "(b)", &active);
        static_cast<LockWatcher*>(self)->changed_(Source::screenSaverService, active);
    };
    struct Login1Context {
        LockWatcher* self;
        std::string path;
    };
    // Both login1 subscriptions share this context as user data. It is freed only after the
    // unsubscriptions' pending callbacks have drained.
    auto* login1 = new Login1Context{this, sessionPath};
    auto onLogin1 = [](GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                       const gchar* signal, GVariant* parameters, gpointer data) {
        auto* context = static_cast<Login1Context*>(data);
        // An empty own path means the session is unknown, so signals from every session pass.
        if (!context->path.empty() && context->path != path) {
            return;
        }
        if (std::strcmp(signal, "Lock") == 0 || std::strcmp(signal, "Unlock") == 0) {
            // Lock reports true and Unlock reports false, both under the same source.
            context->self->changed_(Source::login1Lock, std::strcmp(signal, "Lock") == 0);
            return;
        }
        if (std::strcmp(signal, "PropertiesChanged") != 0 ||
            !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
            return;
        }
        const gchar* interface = nullptr;
        GVariant* changed = nullptr;
        // The interface string is borrowed from the variant. The changed-properties dictionary is
        // a new reference, released below. The invalidated list is skipped by passing null.
        g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
        if (interface && std::strcmp(interface, "org.freedesktop.login1.Session") == 0) {
            gboolean value = FALSE;
            // One PropertiesChanged can carry both keys, which gives two callbacks, with the lock
            // state first.
            if (g_variant_lookup(changed, "LockedHint", "b", &value)) {
                context->self->changed_(Source::login1Lock, value);
            }
            if (g_variant_lookup(changed, "Active", "b", &value)) {
                context->self->changed_(Source::sessionActive, value);
            }
        }
        g_variant_unref(changed);
    };

    // Only the owners of the services' names are heard: any client on a bus
    // can send a signal with these interface and member names, and a forged
    // unlock must not count. The bus matches the sender against the name's
    // current owner.
    guint screenSaverId = 0, lockId = 0, propertiesId = 0;
    if (session) {
        screenSaverId = g_dbus_connection_signal_subscribe(
            session, "org.freedesktop.ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
            nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onScreenSaver, this, nullptr);
    }
    if (system) {
        // The member is left open so that Lock and Unlock both arrive. Other Session signals also
        // reach the handler and are dropped there.
        lockId = g_dbus_connection_signal_subscribe(
            system, "org.freedesktop.login1", "org.freedesktop.login1.Session", nullptr, nullptr,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onLogin1, login1, nullptr);
        // Arg0 is matched against the Session interface, so the bus filters out property changes
        // of other login1 interfaces.
        propertiesId = g_dbus_connection_signal_subscribe(
            system, "org.freedesktop.login1", "org.freedesktop.DBus.Properties",
            "PropertiesChanged", nullptr, "org.freedesktop.login1.Session",
            G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, onLogin1, login1, nullptr);
    }
    if (!stopping_.load()) {
        g_main_loop_run(loop_);
    }
    if (session) {
        g_dbus_connection_signal_unsubscribe(session, screenSaverId);
        g_dbus_connection_close_sync(session, nullptr, nullptr);
        g_object_unref(session);
    }
    if (system) {
        g_dbus_connection_signal_unsubscribe(system, lockId);
        g_dbus_connection_signal_unsubscribe(system, propertiesId);
        g_dbus_connection_close_sync(system, nullptr, nullptr);
        g_object_unref(system);
    }
    // Let the unsubscriptions' pending callbacks run before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    // Only now is it safe to free, since no callback can still reach it.
    delete login1;
    g_main_context_pop_thread_default(context_);
}

}  // namespace mirl::platform::x11
