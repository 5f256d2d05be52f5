// A small stand-in for the desktop file manager on a private session bus, for tests only.
//
//   vk-fake-file-manager <bus address> <record file>
//
// Owns "org.freedesktop.FileManager1" and answers ShowItems, appending each item it was given
// and then the startup id, one per line, to the record file. Prints "ready" once the name is
// owned; ends when the bus goes away.
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)XML";

std::string g_record;
GMainLoop* g_loop = nullptr;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) != "ShowItems") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
    return;
  }
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup);
  std::ofstream out(g_record, std::ios::app);
  const gchar* uri = nullptr;
  while (g_variant_iter_loop(uris, "&s", &uri)) out << "item " << uri << "\n";
  g_variant_iter_free(uris);
  out << "startup [" << startup << "]\n";
  out.close();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vk-fake-file-manager <bus address> <record file>\n", stderr);
    return 2;
  }
  g_record = argv[2];
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::fprintf(stderr, "vk-fake-file-manager: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (node == nullptr ||
      g_dbus_connection_register_object(
          connection, "/org/freedesktop/FileManager1",
          g_dbus_node_info_lookup_interface(node, "org.freedesktop.FileManager1"), &kVTable,
          nullptr, nullptr, &error) == 0) {
    std::fprintf(stderr, "vk-fake-file-manager: %s\n", error != nullptr ? error->message : "");
    return 1;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 result = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  if (result != 1) {
    std::fputs("vk-fake-file-manager: cannot own org.freedesktop.FileManager1\n", stderr);
    return 1;
  }
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(connection, "closed",
                   G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) {
                     g_main_loop_quit(g_loop);
                   }),
                   nullptr);
  std::puts("ready");
  std::fflush(stdout);
  g_main_loop_run(g_loop);
  g_dbus_node_info_unref(node);
  return 0;
}
