#include "vk/app/test_costs.hpp"

#if defined(VORNAKITE_TEST_HOOKS)

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "login_stego/login_creation.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/hardware/ark_backend.hpp"
#include "vk/hidden_vault/testing.hpp"

namespace vk::app::testing {

namespace {

std::optional<vk::crypto::Argon2idParams> argon2_cost(const char* variable) {
  const char* cost = std::getenv(variable);
  if (cost == nullptr || *cost == '\0') return std::nullopt;
  unsigned kib = 0;
  unsigned iterations = 0;
  unsigned lanes = 0;
  if (std::sscanf(cost, "%u,%u,%u", &kib, &iterations, &lanes) != 3) return std::nullopt;
  return vk::crypto::Argon2idParams{32, kib, iterations, lanes};
}

}  // namespace

void apply_test_costs_from_environment() {
  if (auto cost = argon2_cost("VORNAKITE_TEST_CREATION_ARGON2")) set_creation_argon2_params(*cost);
  if (auto cost = argon2_cost("VORNAKITE_TEST_CONTAINER_ARGON2")) {
    vk::hidden_vault::testing::set_argon2_override(*cost);
  }
  if (auto cost = argon2_cost("VORNAKITE_TEST_BACKUP_ARGON2")) {
    vk::auth::testing::set_backup_seal_cost(*cost);
  }
  if (const char* cost = std::getenv("VORNAKITE_TEST_PIN_KDF"); cost && *cost) {
    unsigned kib = 0;
    unsigned passes = 0;
    if (std::sscanf(cost, "%u,%u", &kib, &passes) == 2) {
      vk::hardware::testing::set_pin_kdf_test_cost(kib, passes);
    }
  }
}

}  // namespace vk::app::testing

#endif
