// vornakite-app entry point. The order matters: the launcher is forked and the sandbox and
// hardening applied before anything else runs, while the process still has a single thread, so
// that every thread the program (and GTK and WebKit) starts later is confined too.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hardware/hardware_commands.hpp"
#include "preview/preview_commands.hpp"
#include "shell.hpp"
#include "vk/app/assets.hpp"
#include "vk/app/image_pages.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/sandbox.hpp"
#include "vk/app/startup.hpp"

namespace {

// Shown only after the main window, if there was one, is gone: the refusal never stands beside it.
[[noreturn]] void refuse_start(const vk::app::ChipText& text) {
  std::fprintf(stderr, "%.*s\n%s\n", static_cast<int>(text.title.size()), text.title.data(),
               text.body.c_str());
  std::fflush(stderr);
  if (gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL, text.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_ERROR,
        GTK_BUTTONS_OK, "%s", text.body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(text.title).c_str());
#if defined(VORNAKITE_TEST_HOOKS)
    // Tests dismiss the refusal a second after it appeared.
    if (const char* answer = std::getenv("VORNAKITE_TEST_DIALOG_ANSWER"); answer && *answer) {
      g_timeout_add(
          1000,
          [](gpointer shown) -> gboolean {
            gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_OK);
            return G_SOURCE_REMOVE;
          },
          dialog);
    }
#endif
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  std::exit(1);
}

[[noreturn]] void refuse_start(vk::app::ChipStatus status) {
  refuse_start(vk::app::chip_refusal_text(status));
}

}  // namespace

int main(int argc, char** argv) {
  vk::app::trace_startup_step("main entered");
  vk::app::launcher::start();
  vk::app::trace_startup_step("launcher started");
  // A write to a helper whose input has closed, or a backup written past the user's file-size
  // limit, must fail with an error, not end the program.
  vk::app::ignore_write_signals();
  // A program whose interface reads QR codes from the camera also reaches the video devices.
  vk::app::apply_landlock_sandbox(vk::app::embedded_interface_has_crypto_wallets());
  vk::app::trace_startup_step("sandbox applied");
  // Before the hardening: the page map cannot be opened after it.
  vk::app::keep_page_map_open();
  vk::app::harden_process();
  vk::app::trace_startup_step("process hardened");
  // The sandbox keeps the program away from HID devices: security keys come through the launcher.
  if (vk::app::launcher::running()) vk::app::use_launcher_for_security_keys();
  // So are programs: the PDF page renderer is started by the launcher too.
  if (vk::app::launcher::running()) vk::app::use_launcher_for_pdf_pages();

  // Remote inspection would list the page on a loopback port; it is never offered.
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  // The TPM library would print its own diagnostics for every absent transport.
  setenv("TSS2_LOG", "all+NONE", 0);

  std::vector<std::string> args(argv, argv + argc);
  if (auto pid = vk::app::relaunch_wait_target(args, getpid())) {
    vk::app::wait_for_process_exit(*pid);
  }

#if !defined(VORNAKITE_TEST_HOOKS)
  // Every web process confines itself through the program's extension before its first page;
  // a shipped program without it would show the page unconfined, so it does not start.
  if (const auto program = vk::app::program_folder();
      vk::app::web_extension_folder(program).empty()) {
    refuse_start(
        vk::app::missing_web_extension_text(vk::app::installed_web_extension_folder(program)));
  }
#endif

  // Without a session message bus there is no single-instance guard: refuse rather than risk a
  // second window over the same vault.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "VornaKite: no session message bus, so the program cannot start: %s\n",
                 error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return 1;
  }
  // Kept for the program's life: the bus connection is a process-wide one that the instance
  // registration then takes over instead of connecting and authenticating a second time.
  static GDBusConnection* const session_bus = bus;
  (void)session_bus;
  vk::app::trace_startup_step("session bus checked");

  // The chip is opened beside the window's start: the shell loads the page in a hidden window
  // and shows it only once the chip answered usable, else it ends with the refusal.
  vk::app::ShellOptions options;
  options.chip = vk::app::ChipCheck::start(vk::app::prepare_security_chip_check());
  vk::app::trace_startup_step("chip check started");
  options.refuse = &refuse_start;
  options.refuse_with = &refuse_start;
  options.args = args;
#if defined(VORNAKITE_TEST_HOOKS)
  if (const char* automation = std::getenv("VORNAKITE_TEST_AUTOMATION");
      automation && *automation == '1') {
    options.automation = true;
    std::fputs("VornaKite: test build; the page is driven through standard input.\n", stderr);
  }
#endif
  return vk::app::run_shell(options);
}
