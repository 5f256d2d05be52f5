#include "auth/route.hpp"

#include <initializer_list>

namespace vk::app {
namespace {

enum Family : unsigned {
  kSetup = 1u << 0,
  kRoot = 1u << 1,
  kUnlock = 1u << 2,
  kUnlocking = 1u << 3,
  kDashboard = 1u << 4,
  kSettings = 1u << 5,
  kTresore = 1u << 6,
  kFiles = 1u << 7,
};

constexpr std::string_view kRecoveryPhrasePath = "/unlock/recovery-phrase";

bool prefix_match(std::string_view path, std::string_view base) {
  return path == base ||
         (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

unsigned families_of(std::string_view path) {
  unsigned out = 0;
  if (path == "/setup") out |= kSetup;
  if (path == "/") out |= kRoot;
  if (prefix_match(path, "/unlock")) out |= kUnlock;
  if (path == "/unlocking") out |= kUnlocking;
  if (prefix_match(path, "/dashboard")) out |= kDashboard;
  if (prefix_match(path, "/settings")) out |= kSettings;
  if (prefix_match(path, "/dashboard/tresore")) out |= kTresore;
  if (prefix_match(path, "/dashboard/files")) out |= kFiles;
  return out;
}

}  // namespace

RouteDecision decide_route(std::string_view path, const RouteFlags& f) {
  if (path.empty()) path = "/";
  const unsigned families = families_of(path);
  const auto decide = [&](unsigned allowed, std::string_view target, std::string_view reason) {
    return RouteDecision{(families & allowed) != 0, std::string(target), std::string(reason)};
  };
  if (!f.pin_configured) return decide(kSetup, "/setup", "pin_not_configured");
  if (f.setup_pending) return decide(kSetup | kRoot, "/", "pending_login_stego_setup");
  if (!f.pin_verified) return decide(kUnlock | kUnlocking, "/unlock", "pin_not_verified");
  if (!f.vault_unlocked) {
    // The twelve words stand in for the security key only once the picture and the master
    // password have opened a sign-in, which happens after the PIN: the words page is allowed here
    // as well as beside the PIN pad.
    RouteDecision d = decide(kRoot | kUnlocking, "/", "pin_verified_vault_locked");
    if (path == kRecoveryPhrasePath) d.allow_current = true;
    return d;
  }
  if (!f.entry_plane) {
    return decide(kTresore | kFiles, "/dashboard/tresore", "vault_unlocked_without_entry_plane");
  }
  return decide(kDashboard | kSettings, "/dashboard", "vault_unlocked");
}

}  // namespace vk::app
