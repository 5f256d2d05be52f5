// Which page the interface may show in which phase of the sign-in.
#pragma once

#include <string>
#include <string_view>

#include "vk/app/app_state.hpp"

namespace vk::app {

// A stored App Root Key record exists (false when the manager's lock is poisoned).
[[nodiscard]] bool is_pin_configured(AppState& state);
// The session holds an App Root Key, or the manager still caches one a PIN opened.
[[nodiscard]] bool is_pin_verified(AppState& state);

struct RouteFlags {
  bool pin_configured = false;
  bool pin_verified = false;
  bool vault_unlocked = false;
  bool setup_pending = false;
  bool entry_plane = false;
};

struct RouteDecision {
  bool allow_current = false;
  std::string target_path;
  std::string reason;
};

// Byte-for-byte, case-sensitive; an empty path is "/".
[[nodiscard]] RouteDecision decide_route(std::string_view path, const RouteFlags& flags);

}  // namespace vk::app
