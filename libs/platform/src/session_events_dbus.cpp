// Session notices over GDBus: logind's PrepareForSleep, Lock and Active on the system bus, the
// screen savers' ActiveChanged on the session bus. The desktop module's side of session events.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop_module_abi.hpp"
#include "platform/session_events.hpp"

namespace kz::platform::desktop_module {
namespace {

// Each successful start() owns one worker thread, which opens the connections, subscribes, runs
// the main loop and tears everything down again in run(). The loop has a GMainContext of its own,
// so signals are dispatched on that thread whether or not the host runs a GLib loop.
class DbusSessionEvents final : public SessionEvents {
 public:
  explicit DbusSessionEvents(SessionBusOptions options) : options_(std::move(options)) {}
  ~DbusSessionEvents() override { stop(); }

  std::expected<void, std::string> start(SessionNoticeHandler handler) override {
    // Ends an earlier watch first: assigning to a thread_ that is still joinable would terminate
    // the process, and the old worker could still be reading handler_.
    stop();
    handler_ = std::move(handler);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::unique_lock lock(mutex_);
    ready_ = false;
    watched_ = 0;
    thread_ = std::thread([this] { run(); });
    cv_.wait(lock, [this] { return ready_; });
    // One connected bus is enough. With none, run() skips the loop and ends by itself, so stop()
    // only has to join it and free the loop and context.
    if (watched_ == 0) {
      lock.unlock();
      stop();
      return std::unexpected(std::string("no session bus or system bus to watch"));
    }
    return {};
  }

  void stop() override {
    if (thread_.joinable()) {
      // The quit is queued on the worker's context instead of being called from here. A direct
      // g_main_loop_quit() that came before g_main_loop_run() would be lost and join() would hang;
      // a queued source waits until the loop runs.
      g_main_context_invoke(
          context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
    }
    // Freed only after the join, since the worker uses both until its last line. The nulls below
    // make a repeated stop() do nothing.
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
  }

 private:
  struct Subscription {
    // Borrowed: run() holds the reference and unsubscribes before it gives that up.
    GDBusConnection* connection;
    guint id;
  };

  void deliver(SessionNotice notice) {
    // The names of to_string(SessionNotice), which lives in the host.
    const char* name = notice == SessionNotice::Sleep             ? "sleep"
                       : notice == SessionNotice::SessionInactive ? "session-inactive"
                                                                   : "screen-locked";
    host().log(LogLevel::Debug, std::string("[session] notice: ") + name);
    // Runs on the worker thread, so a handler must not call start() or stop(), which would join
    // the thread they are called on.
    if (handler_) handler_(notice);
  }

  // Returns a connection the caller must unref, or null when there is no address or connecting
  // fails. Either case is only logged, as the other bus may still do. `type` just picks the word
  // for the log; the address decides where to connect.
  static GDBusConnection* open_bus(GBusType type, const std::optional<std::string>& given) {
    const char* name = type == G_BUS_TYPE_SYSTEM ? "system" : "session";
    const auto& address = given;
    if (!address) {
      host().log(LogLevel::Debug, std::string("[session] no ") + name + " bus");
      return nullptr;
    }
    GError* error = nullptr;
    const std::string addr = *address;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    // A private connection, not GIO's shared one, so run() can close it without cutting off other
    // users in the process.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(addr.c_str(), flags, nullptr, nullptr, &error);
    if (!conn) {
      host().log(LogLevel::Debug, std::string("[session] cannot connect to the ") + name +
                                      " bus: " + (error && error->message ? error->message : "unknown error"));
      if (error) g_error_free(error);
      return nullptr;
    }
    // With exit-on-close set, losing the bus would end the whole process.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    return conn;
  }

  void subscribe(GDBusConnection* conn, const char* interface, const char* member, const char* path,
                 const char* arg0, GDBusSignalCallback callback) {
    // The null sender matches any sender, and a null path or arg0 matches any value. GDBus calls
    // back in the context that is the thread default at this moment, so this must run on the
    // worker after run() has pushed context_.
    guint id = g_dbus_connection_signal_subscribe(conn, nullptr, interface, member, path, arg0,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
    subscriptions_.push_back({conn, id});
  }

  // A signal whose first argument is a boolean: true starts the state.
  static bool first_bool(GVariant* params) {
    // g_variant_get() requires a matching type, so a signal of another shape is read as false and
    // gives no notice.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return false;
    gboolean value = FALSE;
    g_variant_get(params, "(b)", &value);
    return value;
  }

  static void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* params, gpointer self) {
    if (first_bool(params)) static_cast<DbusSessionEvents*>(self)->deliver(SessionNotice::Sleep);
  }
  static void on_session_lock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                              gpointer self) {
    static_cast<DbusSessionEvents*>(self)->deliver(SessionNotice::ScreenLocked);
  }
  static void on_screensaver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* params, gpointer self) {
    if (first_bool(params)) static_cast<DbusSessionEvents*>(self)->deliver(SessionNotice::ScreenLocked);
  }
  static void on_session_properties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* params, gpointer self) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* changed = g_variant_get_child_value(params, 1);
    // Starts as TRUE so that only an explicit false counts: {'Active': <false>} gives a notice,
    // while a change that leaves Active out gives none.
    gboolean active = TRUE;
    if (g_variant_lookup(changed, "Active", "b", &active) && !active) {
      static_cast<DbusSessionEvents*>(self)->deliver(SessionNotice::SessionInactive);
    }
    g_variant_unref(changed);
  }

  void run() {
    // Must precede the connections and subscriptions, which tie their callbacks to the thread's
    // default context.
    g_main_context_push_thread_default(context_);
    GDBusConnection* system = open_bus(G_BUS_TYPE_SYSTEM, options_.system_bus_address);
    GDBusConnection* session = open_bus(G_BUS_TYPE_SESSION, options_.session_bus_address);
    const char* session_path = options_.logind_session_path ? options_.logind_session_path->c_str() : nullptr;
    int watched = 0;
    if (system) {
      subscribe(system, "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                on_prepare_for_sleep);
      // Without a session path this matches the Lock of every session. The property watch below is
      // left out in that case, since other sessions turning inactive would be reported as ours.
      subscribe(system, "org.freedesktop.login1.Session", "Lock", session_path, nullptr, on_session_lock);
      if (session_path) {
        subscribe(system, "org.freedesktop.DBus.Properties", "PropertiesChanged", session_path,
                  "org.freedesktop.login1.Session", on_session_properties);
      }
      ++watched;
    }
    if (session) {
      subscribe(session, "org.freedesktop.ScreenSaver", "ActiveChanged", nullptr, nullptr, on_screensaver);
      subscribe(session, "org.gnome.ScreenSaver", "ActiveChanged", nullptr, nullptr, on_screensaver);
      ++watched;
    }
    // Make sure the bus daemons have the match rules before start() returns.
    for (GDBusConnection* conn : {system, session}) {
      if (conn) g_dbus_connection_flush_sync(conn, nullptr, nullptr);
      if (conn) {
        // A round trip whose answer is not used: the bus handles a connection's messages in order,
        // so a reply to GetId means the match rules sent before it are in place. It waits at most
        // 2000 ms per bus, and start() waits with it.
        GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (r) g_variant_unref(r);
      }
    }
    {
      std::lock_guard lock(mutex_);
      watched_ = watched;
      ready_ = true;
    }
    cv_.notify_all();
    if (watched > 0) g_main_loop_run(loop_);
    // Unsubscribing comes before the unref below, because the entries hold borrowed connection
    // pointers.
    for (const auto& s : subscriptions_) g_dbus_connection_signal_unsubscribe(s.connection, s.id);
    subscriptions_.clear();
    for (GDBusConnection* conn : {system, session}) {
      if (!conn) continue;
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(context_);
  }

  SessionBusOptions options_;
  SessionNoticeHandler handler_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  int watched_ = 0;
  // Touched by the worker thread alone, hence not under mutex_.
  std::vector<Subscription> subscriptions_;
};

}  // namespace

// Expects the addresses already settled: a bus without one is skipped, and the environment is not
// consulted here.
std::unique_ptr<SessionEvents> make_dbus_session_events(SessionBusOptions resolved) {
  return std::make_unique<DbusSessionEvents>(std::move(resolved));
}

}  // namespace kz::platform::desktop_module
