// Loaded by the web engine into every web process of the program, before any page: makes the
// process non-dumpable (no core files, no reading of its memory or attaching by other processes
// of the same user) and adds a Landlock layer of its own, narrower than the program's: the
// renderer parses content taken from vault files, so it is the part most exposed to crafted
// input and gets only what the engine needs.
//
// The rules come from the program (initialization data, an array of (path, rights)). The layer
// confines the thread running this and every thread started afterwards; a kernel that supports
// Landlock but refuses the layer ends the web process rather than leaving it unconfined.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "landlock_layer.hpp"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, const GVariant* user_data) {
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
