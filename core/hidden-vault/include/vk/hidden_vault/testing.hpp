// Seams of the container library for tests only: lowered Argon2id costs and named fail points.
#pragma once

#if defined(VORNAKITE_TEST_HOOKS)

#include <functional>
#include <optional>
#include <string_view>

#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/error.hpp"

namespace vk::hidden_vault::testing {

// Every container derivation runs with these parameters instead of its own while set; the files
// then store them. nullopt restores the real costs.
void set_argon2_override(std::optional<vk::crypto::Argon2idParams> params);
[[nodiscard]] std::optional<vk::crypto::Argon2idParams> argon2_override();

// Cheap parameters for tests (16 KiB, 1 pass, 1 lane).
[[nodiscard]] vk::crypto::Argon2idParams cheap_argon2();

// Lowers the costs for the lifetime of the guard.
class CheapArgon2 {
 public:
  CheapArgon2() : previous_(argon2_override()) { set_argon2_override(cheap_argon2()); }
  ~CheapArgon2() { set_argon2_override(previous_); }
  CheapArgon2(const CheapArgon2&) = delete;
  CheapArgon2& operator=(const CheapArgon2&) = delete;

 private:
  std::optional<vk::crypto::Argon2idParams> previous_;
};

// Named fail points: the library calls the handler at each named step; an error it returns is
// returned by the step as if the step had failed there.
using FailPointHandler = std::function<std::optional<HiddenVaultError>(std::string_view name)>;
void set_fail_point_handler(FailPointHandler handler);
[[nodiscard]] std::optional<HiddenVaultError> hit_fail_point(std::string_view name);

}  // namespace vk::hidden_vault::testing

#define VK_HV_FAIL_POINT(name)                                                         \
  do {                                                                                 \
    if (auto vk_hv_fp = ::vk::hidden_vault::testing::hit_fail_point(name); vk_hv_fp) { \
      return std::unexpected(std::move(*vk_hv_fp));                                    \
    }                                                                                  \
  } while (0)

#else

#define VK_HV_FAIL_POINT(name) \
  do {                         \
  } while (0)

#endif
