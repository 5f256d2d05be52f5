// A small stand-in for the login manager on a private system bus, for tests only.
//
//   vk-fake-logind <bus address>
//
// Owns "org.freedesktop.login1" and serves what the program asks of it: GetSessionByPID (one
// session path), Inhibit (one end of a pipe; the other end is watched so the test can see the
// release) and the session's LockedHint. A control interface on the same connection lets the
// test emit signals as the login manager, change LockedHint, refuse Inhibit and read what was
// seen. Prints "ready" once the name is owned; ends when the bus goes away.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";
constexpr const char* kControlPath = "/org/vornakite/FakeLogind";

const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <property name="LockedHint" type="b" access="read"/>
  </interface>
  <interface name="org.vornakite.FakeLogind">
    <method name="EmitPrepareForSleep"><arg type="b" direction="in"/></method>
    <method name="SetLockedHint"><arg type="b" direction="in"/></method>
    <method name="SetRefuseInhibit"><arg type="b" direction="in"/></method>
    <method name="EmitSignal">
      <arg type="s" direction="in" name="path"/><arg type="s" direction="in" name="interface"/>
      <arg type="s" direction="in" name="member"/><arg type="v" direction="in" name="body"/>
    </method>
    <!-- inhibitors taken, still open now, open when the latest was taken; the last texts -->
    <method name="Inhibitors">
      <arg type="u" direction="out"/><arg type="u" direction="out"/><arg type="u" direction="out"/>
      <arg type="as" direction="out"/>
    </method>
    <method name="Callers"><arg type="as" direction="out"/></method>
  </interface>
</node>)XML";

struct Fake {
  GDBusConnection* connection = nullptr;
  GMainLoop* loop = nullptr;
  bool locked_hint = false;
  bool refuse_inhibit = false;
  std::vector<int> inhibitor_ends;  // our ends of the handed-out pipes
  unsigned taken = 0;
  unsigned open_at_last_take = 0;
  std::vector<std::string> last_texts;
  std::set<std::string> callers;
};

Fake g_fake;

// Counts handed-out inhibitors whose other end is still open, right now.
unsigned open_inhibitors() {
  unsigned open = 0;
  for (int fd : g_fake.inhibitor_ends) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0) continue;
    ++open;
  }
  return open;
}

void emit(const char* path, const char* interface, const char* member, GVariant* body) {
  g_dbus_connection_emit_signal(g_fake.connection, nullptr, path, interface, member, body, nullptr);
  g_dbus_connection_flush_sync(g_fake.connection, nullptr, nullptr);
}

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer) {
  const std::string name = method;
  if (g_strcmp0(interface, "org.freedesktop.login1.Manager") == 0) {
    g_fake.callers.insert(sender);
    if (name == "GetSessionByPID") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
      return;
    }
    if (name == "Inhibit") {
      const gchar* texts[4];
      g_variant_get(parameters, "(&s&s&s&s)", &texts[0], &texts[1], &texts[2], &texts[3]);
      g_fake.last_texts.assign(texts, texts + 4);
      if (g_fake.refuse_inhibit) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.AccessDenied", "Inhibit refused");
        return;
      }
      g_fake.open_at_last_take = open_inhibitors();
      ++g_fake.taken;
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "pipe");
        return;
      }
      g_fake.inhibitor_ends.push_back(ends[0]);
      GUnixFDList* list = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the descriptor
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                              list);
      g_object_unref(list);
      return;
    }
  }
  if (name == "EmitPrepareForSleep") {
    gboolean value = FALSE;
    g_variant_get(parameters, "(b)", &value);
    emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
         g_variant_new("(b)", value));
  } else if (name == "SetLockedHint") {
    gboolean value = FALSE;
    g_variant_get(parameters, "(b)", &value);
    g_fake.locked_hint = value != FALSE;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(value));
    emit(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  } else if (name == "SetRefuseInhibit") {
    gboolean value = FALSE;
    g_variant_get(parameters, "(b)", &value);
    g_fake.refuse_inhibit = value != FALSE;
  } else if (name == "EmitSignal") {
    const gchar* path = nullptr;
    const gchar* iface = nullptr;
    const gchar* member = nullptr;
    GVariant* body = nullptr;
    g_variant_get(parameters, "(&s&s&sv)", &path, &iface, &member, &body);
    // A body that is not a tuple is sent as the single value it is.
    GVariant* tuple = g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE)
                          ? g_variant_ref(body)
                          : g_variant_new_tuple(&body, 1);
    emit(path, iface, member, tuple);
    g_variant_unref(tuple);
    g_variant_unref(body);
  } else if (name == "Inhibitors") {
    GVariantBuilder texts;
    g_variant_builder_init(&texts, G_VARIANT_TYPE("as"));
    for (const auto& t : g_fake.last_texts) g_variant_builder_add(&texts, "s", t.c_str());
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(uuuas)", g_fake.taken, open_inhibitors(),
                                                        g_fake.open_at_last_take, &texts));
    return;
  } else if (name == "Callers") {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    for (const auto& c : g_fake.callers) g_variant_builder_add(&names, "s", c.c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &names));
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer) {
  g_fake.callers.insert(sender);
  if (g_strcmp0(property, "LockedHint") == 0) return g_variant_new_boolean(g_fake.locked_hint);
  return nullptr;
}

const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {nullptr}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vk-fake-logind <bus address>\n", stderr);
    return 2;
  }
  GError* error = nullptr;
  g_fake.connection = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (g_fake.connection == nullptr) {
    std::fprintf(stderr, "vk-fake-logind: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_set_exit_on_close(g_fake.connection, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (node == nullptr) {
    std::fprintf(stderr, "vk-fake-logind: %s\n", error->message);
    return 1;
  }
  const auto reg = [&](const char* path, const char* interface) {
    return g_dbus_connection_register_object(g_fake.connection, path,
                                             g_dbus_node_info_lookup_interface(node, interface),
                                             &kVTable, nullptr, nullptr, &error) != 0;
  };
  if (!reg("/org/freedesktop/login1", "org.freedesktop.login1.Manager") ||
      !reg(kSessionPath, "org.freedesktop.login1.Session") ||
      !reg(kControlPath, "org.vornakite.FakeLogind")) {
    std::fprintf(stderr, "vk-fake-logind: %s\n", error->message);
    return 1;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      g_fake.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 result = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  if (result != 1) {
    std::fputs("vk-fake-logind: cannot own org.freedesktop.login1\n", stderr);
    return 1;
  }
  g_fake.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(g_fake.connection, "closed",
                   G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) {
                     g_main_loop_quit(g_fake.loop);
                   }),
                   nullptr);
  std::puts("ready");
  std::fflush(stdout);
  g_main_loop_run(g_fake.loop);
  g_dbus_node_info_unref(node);
  return 0;
}
