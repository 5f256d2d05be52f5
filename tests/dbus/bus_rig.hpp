// A private system bus for one test: a dbus-daemon of the system type on a Unix socket in the
// test's folder (descriptors pass over it), EXTERNAL authentication and a policy that allows
// everything, and the fake login manager on it. The test talks to the fake over a connection of
// its own, which is also the "second connection" that does not own the login manager's name.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vk::test {

class PrivateSystemBus {
 public:
  // `folder` holds the configuration and the socket; `fake` is the fake login manager program.
  PrivateSystemBus(const std::filesystem::path& folder, const std::string& fake) {
    const auto socket = folder / "system_bus_socket";
    const auto config = folder / "system-bus.conf";
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)"
        << socket.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";
    address_ = "unix:path=" + socket.string();
    daemon_ = start({"dbus-daemon", "--nofork", "--config-file=" + config.string()}, false);
    // The daemon listens once its socket exists.
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(socket)) return;
    fake_ = start({fake, address_}, true);
    if (fake_ <= 0) return;
    GError* error = nullptr;
    control_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (control_ == nullptr) {
      g_clear_error(&error);
      return;
    }
    g_dbus_connection_set_exit_on_close(control_, FALSE);
    ok_ = true;
  }

  ~PrivateSystemBus() {
    stop();
    if (control_ != nullptr) g_object_unref(control_);
  }
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& address() const { return address_; }

  // Ends the stream of everyone on the bus.
  void stop() {
    for (pid_t* pid : {&daemon_, &fake_}) {
      if (*pid > 0) {
        kill(*pid, SIGTERM);
        waitpid(*pid, nullptr, 0);
        *pid = -1;
      }
    }
  }

  // A call to the fake's control interface; none when it failed.
  std::optional<GVariant*> control(const char* method, GVariant* parameters = nullptr,
                                   const char* reply_type = nullptr) {
    GVariant* reply = g_dbus_connection_call_sync(
        control_, "org.freedesktop.login1", "/org/vornakite/FakeLogind", "org.vornakite.FakeLogind",
        method, parameters, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    return reply;
  }
  void call_void(const char* method, GVariant* parameters) {
    if (auto r = control(method, parameters)) g_variant_unref(*r);
  }
  void prepare_for_sleep(bool sleeping) {
    call_void("EmitPrepareForSleep", g_variant_new("(b)", sleeping));
  }
  void set_locked_hint(bool locked) { call_void("SetLockedHint", g_variant_new("(b)", locked)); }
  void refuse_inhibit(bool refuse) { call_void("SetRefuseInhibit", g_variant_new("(b)", refuse)); }
  // Emits a signal as the login manager, with any body.
  void emit_as_login_manager(const char* path, const char* interface, const char* member,
                             GVariant* body) {
    call_void("EmitSignal",
              g_variant_new("(sssv)", path, interface, member, g_variant_ref_sink(body)));
    g_variant_unref(body);
  }

  struct Inhibitors {
    unsigned taken = 0;
    unsigned open_now = 0;
    unsigned open_at_last_take = 0;
    std::vector<std::string> texts;
  };
  Inhibitors inhibitors() {
    Inhibitors out;
    auto reply = control("Inhibitors", nullptr, "(uuuas)");
    if (!reply) return out;
    GVariantIter* texts = nullptr;
    g_variant_get(*reply, "(uuuas)", &out.taken, &out.open_now, &out.open_at_last_take, &texts);
    const gchar* text = nullptr;
    while (g_variant_iter_loop(texts, "&s", &text)) out.texts.emplace_back(text);
    g_variant_iter_free(texts);
    g_variant_unref(*reply);
    return out;
  }
  // Unique names of the connections that called the login manager.
  std::vector<std::string> callers() {
    std::vector<std::string> out;
    auto reply = control("Callers", nullptr, "(as)");
    if (!reply) return out;
    GVariantIter* names = nullptr;
    g_variant_get(*reply, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(names, "&s", &name)) out.emplace_back(name);
    g_variant_iter_free(names);
    g_variant_unref(*reply);
    return out;
  }

  // Sends a signal from the test's own connection, which does not own the login manager's name:
  // broadcast when `destination` is null, else straight to that connection.
  void emit_from_stranger(const char* destination, const char* path, const char* interface,
                          const char* member, GVariant* body) {
    g_dbus_connection_emit_signal(control_, destination, path, interface, member, body, nullptr);
    g_dbus_connection_flush_sync(control_, nullptr, nullptr);
  }

 private:
  // Starts a program; with `wait_ready`, waits for its "ready" line.
  static pid_t start(const std::vector<std::string>& argv, bool wait_ready) {
    int out[2] = {-1, -1};
    if (wait_ready && pipe(out) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      if (wait_ready) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (!wait_ready) return pid;
    close(out[1]);
    std::string seen;
    char c;
    while (seen.find("ready\n") == std::string::npos && read(out[0], &c, 1) == 1) seen += c;
    close(out[0]);
    if (seen.find("ready\n") == std::string::npos) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    return pid;
  }

  std::string address_;
  pid_t daemon_ = -1;
  pid_t fake_ = -1;
  GDBusConnection* control_ = nullptr;
  bool ok_ = false;
};

}  // namespace vk::test
