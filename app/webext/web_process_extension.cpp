// Loaded by the web engine into every web process of the program, before any page: makes the
// process non-dumpable (no core files, no reading of its memory or attaching by other processes
// of the same user) and adds a Landlock layer of its own, narrower than the program's: the
// renderer parses content taken from vault files, so it is the part most exposed to crafted
// input and gets only what the engine needs.
//
// The rules come from the program (initialization data, an array of (path, rights)). The layer
// confines the thread running this and every thread started afterwards; a kernel that supports
// Landlock but refuses the layer ends the web process rather than leaving it unconfined. Once
// confined, the process reports so to the web view for every page it makes, before the page
// loads: the window serves no page whose process did not report, so an extension file that the
// engine could not load (empty, damaged, another library) stops the program instead of leaving
// the web process unconfined without a word.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "landlock_layer.hpp"
#include "vk/app/sandbox.hpp"

namespace {

// What the report says: set once, before the first page exists.
const char* g_confinement = nullptr;

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  // Sent before the engine asks the window for the page's first byte, on the same channel.
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(std::string(vk::app::kWebProcessConfinedMessage).c_str(),
                              g_variant_new_string(g_confinement)),
      nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit none {
    0, 0
  };
  setrlimit(RLIMIT_CORE, &none);

  std::vector<vk::webext::Rule> rules;
  auto* data = const_cast<GVariant*>(user_data);
  if (data != nullptr && g_variant_is_of_type(data, G_VARIANT_TYPE("a(st)"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, data);
    const gchar* path = nullptr;
    guint64 rights = 0;
    while (g_variant_iter_next(&iter, "(&st)", &path, &rights)) rules.push_back({path, rights});
  }
  const auto result =
      vk::webext::add_layer(rules, vk::webext::kFull, 0, vk::webext::abi_version());
  if (result.outcome == vk::webext::Outcome::Refused) {
    std::fprintf(stderr, "VornaKite: the web process could not confine itself (%s)\n",
                 result.path.c_str());
    std::fflush(stderr);
    _exit(1);
  }
  static const std::string confinement(result.outcome == vk::webext::Outcome::Applied
                                           ? vk::app::kConfinedByLandlock
                                           : vk::app::kConfinedWithoutLandlock);
  g_confinement = confinement.c_str();
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
#if defined(VORNAKITE_TEST_HOOKS)
  // Test builds: report what the confined web process may open below the home folder.
  if (std::getenv("VORNAKITE_TEST_WEBEXT_PROBE") != nullptr) {
    const char* home = std::getenv("HOME");
    auto attempt = [&](const char* relative, int flags) {
      const std::string path = std::string(home != nullptr ? home : "") + relative;
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
      const int error = fd < 0 ? errno : 0;
      if (fd >= 0) ::close(fd);
      return error;
    };
    std::fprintf(stderr, "webext-probe pid=%d ssh=%d bashrc=%d\n", static_cast<int>(getpid()),
                 attempt("/.ssh/id_test", O_RDONLY), attempt("/.bashrc", O_WRONLY | O_APPEND));
    std::fflush(stderr);
  }
#endif
}
