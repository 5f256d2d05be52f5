#include "services/sign_in/session_keys.hpp"

#include <exception>
#include <utility>

#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/hydra.hpp"
#include "vk/memory/memory_error.hpp"

namespace vk::app {
namespace {

std::expected<SecretBuffer, AppError> copy_root(const SecretBuffer& root_key) {
  auto copy = vk::memory::copy_secret_from_slice_strict(root_key.bytes());
  if (!copy) {
    return std::unexpected(AppError::internal("Master key clone failed: " +
                                              vk::memory::format_memory_error(copy.error())));
  }
  return std::move(*copy);
}

struct HydraPairs {
  vk::crypto::MlKem1024KeyPair kem;
  vk::crypto::MlDsa87KeyPair dsa;
};

std::expected<HydraPairs, std::string> run_hydra_keygen() {
  auto kem = vk::crypto::generate_ml_kem_1024();
  if (!kem) {
    return std::unexpected("ML-KEM-1024 key generation failed: " +
                           vk::crypto::format_crypto_error(kem.error()));
  }
  auto dsa = vk::crypto::generate_ml_dsa_87();
  if (!dsa) {
    // The KEM pair is released (wiped) on the way out.
    return std::unexpected("ML-DSA-87 key generation failed: " +
                           vk::crypto::format_crypto_error(dsa.error()));
  }
  return HydraPairs{std::move(*kem), std::move(*dsa)};
}

}  // namespace

std::expected<SecretBuffer, AppError> derive_classical_session_key(
    const SecretBuffer& root_key, bool decoy, bool login_sealed, bool credential_sealed,
    const std::optional<SecretBuffer>& seal_secret) {
  if (decoy || !(login_sealed && credential_sealed)) return copy_root(root_key);
  if (!seal_secret) {
    return std::unexpected(AppError::internal("FIDO2 sealing active but seal secret unavailable"));
  }
  const std::string_view info = kSealFoldInfo;
  auto folded = vk::crypto::hkdf_sha256(
      root_key.bytes(), seal_secret->bytes(),
      {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()}, 32);
  if (!folded) {
    return std::unexpected(AppError::internal("FIDO2 master-key fold failed: " +
                                              vk::crypto::format_crypto_error(folded.error())));
  }
  return std::move(*folded);
}

std::expected<bool, AppError> ensure_hydra_keys(AppState& state) {
  {
    auto crypto = state.crypto.lock();
    if (!crypto) return std::unexpected(std::move(crypto.error()));
    if ((*crypto)->hydra_initialized) return true;
  }
  std::expected<HydraPairs, std::string> made = std::unexpected(std::string());
  try {
    made = shared_runtime().spawn_blocking(run_hydra_keygen).get();
  } catch (const std::exception& e) {
    return std::unexpected(
        AppError::internal(std::string("Key generation task failed: ") + e.what()));
  }
  if (!made) return std::unexpected(AppError::internal(made.error()));
  auto kem_secret =
      attach_secret_error_context(std::move(made->kem.decapsulation_key), "ML-KEM private key");
  if (!kem_secret) return std::unexpected(std::move(kem_secret.error()));
  auto dsa_secret =
      attach_secret_error_context(std::move(made->dsa.secret_key), "ML-DSA private key");
  if (!dsa_secret) return std::unexpected(std::move(dsa_secret.error()));
  auto crypto = state.crypto.lock();
  if (!crypto) return std::unexpected(std::move(crypto.error()));
  SessionKeyMaterial& keys = **crypto;
  keys.kem_public_key = std::move(made->kem.encapsulation_key);
  keys.kem_secret_key.reset();
  keys.kem_secret_key = std::move(*kem_secret);
  keys.dsa_public_key = std::move(made->dsa.public_key);
  keys.dsa_secret_key.reset();
  keys.dsa_secret_key = std::move(*dsa_secret);
  keys.hydra_initialized = true;
  return true;
}

void relock_app_root_key(AppState& state) {
  {
    auto manager = state.ark_manager.lock_ignoring_poison();
    if (!state.ark_manager.poisoned() && *manager) (*manager)->lock();
  }
  auto ark = state.unlocked_ark.lock_ignoring_poison();
  if (!state.unlocked_ark.poisoned()) ark->reset();
}

}  // namespace vk::app
