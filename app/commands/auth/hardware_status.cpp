// What the dashboard shows of the security chip and of the session's key material, and the
// post-quantum key pairs made on request.
#include <chrono>

#include "auth/auth_commands.hpp"
#include "services/sign_in/session_keys.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/tpm_context.hpp"

namespace vk::app {
namespace {

constexpr std::string_view kChipRequired = "Hardware security module required";

// The chip's counter, or nothing when the chip cannot be opened. The context is released before
// the answer is built; a counter that cannot be read is a missing value, not a failure.
std::optional<std::optional<std::uint64_t>> probe_chip() {
  auto context = vk::hardware::open_tpm_context();
  if (!context) return std::nullopt;
  auto counter = vk::hardware::read_hardware_counter();
  return counter ? std::optional<std::uint64_t>(*counter) : std::nullopt;
}

nlohmann::ordered_json counter_json(const std::optional<std::uint64_t>& counter) {
  return counter ? nlohmann::ordered_json(*counter) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void get_hardware_security_status_command(CommandContext& ctx) {
  nlohmann::ordered_json answer;
  if (auto chip = probe_chip()) {
    answer["available"] = true;
    answer["providerName"] = "TPM 2.0 (Linux)";
    answer["counterValue"] = counter_json(*chip);
    answer["reason"] = nullptr;
  } else {
    answer["available"] = false;
    answer["providerName"] = nullptr;
    answer["counterValue"] = nullptr;
    answer["reason"] = kChipRequired;
  }
  ctx.answer(std::move(answer));
}

void check_hardware_security_command(CommandContext& ctx) {
  auto chip = probe_chip();
  if (!chip) {
    ctx.answer(std::unexpected(AppError::internal(std::string(kChipRequired))));
    return;
  }
  nlohmann::ordered_json answer;
  answer["providerName"] = "TPM 2.0";
  answer["counterValue"] = counter_json(*chip);
  ctx.answer(std::move(answer));
}

void get_crypto_status_command(CommandContext& ctx) {
  auto crypto = ctx.state->crypto.lock();
  if (!crypto) {
    ctx.answer(std::unexpected(std::move(crypto.error())));
    return;
  }
  const SessionKeyMaterial& keys = **crypto;
  nlohmann::ordered_json answer;
  answer["hydraInitialized"] = keys.hydra_initialized;
  answer["hasClassicalKey"] = keys.classical_key.has_value();
  answer["hasKemKeys"] = !keys.kem_public_key.empty() && keys.kem_secret_key.has_value();
  answer["hasDsaKeys"] = !keys.dsa_public_key.empty() && keys.dsa_secret_key.has_value();
  ctx.answer(std::move(answer));
}

void initialize_hydra_command(CommandContext& ctx) {
  const auto started = std::chrono::steady_clock::now();
  {
    auto crypto = ctx.state->crypto.lock();
    if (!crypto) {
      ctx.answer(std::unexpected(std::move(crypto.error())));
      return;
    }
    if (!(*crypto)->classical_key) {
      ctx.answer(std::unexpected(AppError::vault_locked()));
      return;
    }
  }
  // The key pairs are made on the blocking pool with no state lock held.
  if (auto made = ensure_hydra_keys(*ctx.state); !made) {
    ctx.answer(std::unexpected(std::move(made.error())));
    return;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::uint64_t duration_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  std::size_t kem_size = 0;
  std::size_t dsa_size = 0;
  {
    auto crypto = ctx.state->crypto.lock();
    if (!crypto) {
      ctx.answer(std::unexpected(std::move(crypto.error())));
      return;
    }
    kem_size = (*crypto)->kem_public_key.size();
    dsa_size = (*crypto)->dsa_public_key.size();
  }
  nlohmann::ordered_json answer;
  answer["success"] = true;
  answer["durationMs"] = duration_ms;
  answer["kemPublicKeySize"] = kem_size;
  answer["dsaPublicKeySize"] = dsa_size;
  ctx.answer(std::move(answer));
}

}  // namespace vk::app
