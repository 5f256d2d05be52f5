#include "vk/net_helper/confinement.hpp"

#include <sys/prctl.h>

#include <string>
#include <string_view>

#include "vk/base/confinement.hpp"
#include "vk/net_helper/call_filter.hpp"
#include "vk/net_helper/test_options.hpp"

namespace vk::net_helper {

namespace {

// Threads the helper may have at once (in its own user namespace, where the kernel counts them
// for it alone): the main thread and libcurl's resolver threads, one per name being looked up
// (a balance query looks up its endpoints together). Far below the machine's process ids.
constexpr unsigned kMaxTasks = 128;

// What the helper still reads once confined, bound read-only into its empty root: the libraries
// and what they load late (name service modules, OpenSSL's providers, the CA store's linked
// certificates), the CA store, the resolver's files, the loader's cache that name service
// modules are found by, and the time zone that TLS and HTTP times are read in.
const vk::base::EmptyRoot& helper_root() {
  static const vk::base::EmptyRoot root = [] {
    vk::base::EmptyRoot r;
    for (const char* path :
         {"/usr", "/lib", "/lib64", "/etc/ssl", "/etc/resolv.conf", "/etc/hosts",
          "/etc/nsswitch.conf", "/etc/host.conf", "/etc/gai.conf", "/etc/ld.so.cache",
          "/etc/localtime"})
      r.binds.push_back({path});
    // The helper is the program's way to the network.
    r.own_network = false;
    r.max_tasks = kMaxTasks;
    return r;
  }();
  return root;
}

// Landlock: the system's files may be read, nothing anywhere written, made or removed; no TCP
// port bound (connections stay allowed: they are what the helper is for); no signal to a process
// outside the helper and no abstract UNIX socket outside it. UDP is left alone: a kernel that
// handles UDP binds refuses the resolver's connect to its name server (the connect binds a port
// of its own), so every name lookup would fail; the call filter refuses bind itself.
vk::base::LandlockRules helper_landlock_rules() {
  using namespace vk::base::landlock;
  vk::base::LandlockRules rules;
  for (const char* path : {"/usr", "/etc", "/lib", "/lib64"}) rules.paths.push_back({path, kReadOnly});
  rules.handled_net = kBindTcp;
  rules.scopes = kScopeAbstractUnixSocket | kScopeSignal;
  return rules;
}

}  // namespace

std::expected<Confinement, std::string> confine_helper(const ConfinementOptions& options) {
  const auto fails = [&](std::string_view layer) { return options.failing_layer == layer; };
  const auto refused = [](std::string_view layer) {
    return std::unexpected(std::string(layer));
  };
  Confinement done;
  // Landlock and the call filter both need it; the namespaces do not mind it.
  if (fails("no-new-privileges") || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return refused("no-new-privileges");
  // First, while the helper is dumpable and may still mount. A kernel or system that lets no
  // user make namespaces leaves Landlock alone; a root begun and not finished ends the helper's
  // service.
#if defined(VORNAKITE_TEST_HOOKS)
  // A test's failing namespaces are the kernel's refusal, so that the module's own way with it
  // (root given up all the same) is what runs.
  if ((fails("namespaces") || fails("user-namespaces")) &&
      !testing::refuse_namespaces(fails("user-namespaces")))
    return refused("namespaces");
#endif
  const auto root = vk::base::enter_empty_root(helper_root());
  if (root.outcome == vk::base::EmptyRootResult::Outcome::kFailed) return refused("namespaces");
  done.empty_root = root.entered();
  if (!options.without_landlock && vk::base::landlock_abi() >= 1) {
    if (fails("landlock") || !vk::base::apply_landlock(helper_landlock_rules()).applied())
      return refused("landlock");
    done.landlock = true;
  }
  if (!done.empty_root && !done.landlock) return refused("namespaces");
  if (prctl(PR_SET_DUMPABLE, 0) != 0) return refused("dumpable");
  if (fails("filter") || !install_call_filter()) return refused("filter");
  return done;
}

}  // namespace vk::net_helper
