// The login manager's sleep announcement and the session's lock state, on the system bus.
//
// Each thread opens a connection of its own rather than the process-wide one: that one ends the
// program when the bus goes away, and these threads instead end quietly and leave the fallback
// to take over. Each runs its own main context (the default context belongs to the toolkit), and
// the connection's "closed" signal ends its stream.
//
// Signals are accepted only from the unique name that currently owns the login manager's name.
// A subscription by well-known name alone lets any peer on the bus send the same signal straight
// to this connection and have it taken as the login manager's (older GLib releases dispatch it).
// The subscriptions therefore name no sender, and this code compares every signal's sender with
// the owner it follows itself, whatever the GLib underneath does.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vk/app/lock_monitors.hpp"
#include "vk/app/startup.hpp"
#include "vk/base/unique_fd.hpp"
#include "vk/hardware/key_registry.hpp"

namespace vk::app {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr int kCallTimeoutMs = 25'000;

std::string str(std::string_view view) {
  return std::string(view);
}

// One thread's private main context, system-bus connection and loop.
class BusThread {
 public:
  BusThread() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~BusThread() {
    if (connection_ != nullptr) {
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
      if (closed_handler_ != 0) g_signal_handler_disconnect(connection_, closed_handler_);
      if (!g_dbus_connection_is_closed(connection_)) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      }
      g_object_unref(connection_);
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    // Let queued callbacks release what they hold before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  // Connects as a message-bus client to the system bus and starts following the owner of the
  // login manager's name.
  bool connect() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
      g_clear_error(&error);
      return false;
    }
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection_ == nullptr) {
      g_clear_error(&error);
      return false;
    }
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    loop_ = g_main_loop_new(context_, FALSE);
    closed_handler_ = g_signal_connect(connection_, "closed", G_CALLBACK(on_closed), loop_);
    follow_login_owner();
    return true;
  }

  GDBusConnection* connection() const { return connection_; }

  void subscribe(const char* sender, const char* interface, const char* member, const char* path,
                 GDBusSignalCallback callback, gpointer data) {
    subscriptions_.push_back(
        g_dbus_connection_signal_subscribe(connection_, sender, interface, member, path, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr));
  }

  // True when `sender` is the unique name that owns the login manager's name right now.
  bool from_login_manager(const gchar* sender) const {
    return sender != nullptr && !login_owner_.empty() && login_owner_ == sender;
  }

  // Runs until the connection closes.
  void run() {
    if (!g_dbus_connection_is_closed(connection_)) g_main_loop_run(loop_);
  }

 private:
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
  }

  static void on_name_owner_changed(GDBusConnection*, const gchar* sender, const gchar*,
                                    const gchar*, const gchar*, GVariant* parameters,
                                    gpointer data) {
    // Only the bus itself speaks for name ownership; nobody else can send as its name.
    if (g_strcmp0(sender, kBusName) != 0) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (str(kLogindName) != name) return;
    static_cast<BusThread*>(data)->login_owner_ = new_owner;
  }

  void follow_login_owner() {
    // Subscribed before the question, so that no change between the answer and the
    // subscription is missed; the changes carry the new owner, so their order settles it.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, kBusName, kBusName, "NameOwnerChanged", kBusPath, str(kLogindName).c_str(),
        G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, this, nullptr));
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kBusName, kBusPath, kBusName, "GetNameOwner",
        g_variant_new("(s)", str(kLogindName).c_str()), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply == nullptr) return;
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    login_owner_ = owner;
    g_variant_unref(reply);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  gulong closed_handler_ = 0;
  std::vector<guint> subscriptions_;
  std::string login_owner_;
};

// Asks the login manager to wait for us before the machine sleeps. None on any failure.
int take_sleep_inhibitor(GDBusConnection* connection) {
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection, str(kLogindName).c_str(), str(kLogindPath).c_str(), str(kLogindManager).c_str(),
      "Inhibit",
      g_variant_new("(ssss)", "sleep", str(kProductName).c_str(),
                    "Closing the vault before the machine suspends", "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr,
      &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    if (fds != nullptr) g_object_unref(fds);
    return -1;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds != nullptr) {
    if (index >= 0 && index < g_unix_fd_list_get_length(fds)) {
      fd = g_unix_fd_list_get(fds, index, nullptr);  // a duplicate; the list closes its own
    }
    g_object_unref(fds);
  }
  return fd;
}

struct SleepGuard {
  ShellRefs refs;
  BusThread* bus = nullptr;
  vk::base::UniqueFd inhibitor;
};

void on_prepare_for_sleep(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar*, GVariant* parameters, gpointer data) {
  auto* guard = static_cast<SleepGuard*>(data);
  if (!guard->bus->from_login_manager(sender)) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = FALSE;
  g_variant_get(parameters, "(b)", &sleeping);
  if (sleeping) {
    // The wipe comes first; only then may the machine sleep.
    lock_for_system_event(guard->refs, kSleepReasonSuspend);
    guard->inhibitor.reset();
    return;
  }
  vk::hardware::rescan_hardware_keys();
  // The new delay is in place before the old one goes, so no sleep slips through between them.
  guard->inhibitor.reset(take_sleep_inhibitor(guard->bus->connection()));
}

struct SessionMonitor {
  ShellRefs refs;
  BusThread* bus = nullptr;
};

void on_properties_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                           const gchar*, GVariant* parameters, gpointer data) {
  auto* monitor = static_cast<SessionMonitor*>(data);
  if (!monitor->bus->from_login_manager(sender)) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  const gchar* interface = nullptr;
  GVariant* changed = nullptr;
  g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
  bool locked = false;
  if (str(kLogindSession) == interface) {
    GVariant* hint = g_variant_lookup_value(changed, "LockedHint", G_VARIANT_TYPE_BOOLEAN);
    if (hint != nullptr) {
      locked = g_variant_get_boolean(hint) != FALSE;
      g_variant_unref(hint);
    }
  }
  g_variant_unref(changed);
  if (locked) lock_on_session_lock(monitor->refs);
}

// The session's lock state now; none when it cannot be read.
std::optional<bool> read_locked_hint(GDBusConnection* connection, const std::string& path) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, str(kLogindName).c_str(), path.c_str(), kPropertiesInterface, "Get",
      g_variant_new("(ss)", str(kLogindSession).c_str(), "LockedHint"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> result;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    result = g_variant_get_boolean(value) != FALSE;
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return result;
}

}  // namespace

void logind_sleep_guard(ShellRefs refs) {
  BusThread bus;
  if (!bus.connect()) return;
  SleepGuard guard{std::move(refs), &bus, {}};
  bus.subscribe(nullptr, str(kLogindManager).c_str(), "PrepareForSleep", str(kLogindPath).c_str(),
                on_prepare_for_sleep, &guard);
  guard.inhibitor.reset(take_sleep_inhibitor(bus.connection()));
  sleep_signal_active().store(true);
  bus.run();
  sleep_signal_active().store(false);
  guard.inhibitor.reset();
}

void logind_session_monitor(ShellRefs refs) {
  BusThread bus;
  if (!bus.connect()) return;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.connection(), str(kLogindName).c_str(), str(kLogindPath).c_str(),
      str(kLogindManager).c_str(), "GetSessionByPID",
      g_variant_new("(u)", static_cast<guint32>(getpid())), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return;
  const gchar* path_text = nullptr;
  g_variant_get(reply, "(&o)", &path_text);
  const std::string session_path = path_text;
  g_variant_unref(reply);

  SessionMonitor monitor{std::move(refs), &bus};
  bus.subscribe(nullptr, kPropertiesInterface, "PropertiesChanged", session_path.c_str(),
                on_properties_changed, &monitor);
  const std::optional<bool> locked = read_locked_hint(bus.connection(), session_path);
  session_lock_signal_active().store(true);
  if (locked.value_or(false)) lock_on_session_lock(monitor.refs);
  bus.run();
  session_lock_signal_active().store(false);
}

}  // namespace vk::app
