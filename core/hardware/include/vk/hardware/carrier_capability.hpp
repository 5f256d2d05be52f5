// The carrier capability of a login picture: a 161-byte record binding the picture's carrier
// handle to a capability secret and an X25519 key pair. It never lies anywhere in the clear: it is
// either sealed by this machine's TPM or wrapped by the cascade cipher (AES-256-GCM inside
// ChaCha20-Poly1305) under a key derived from the picture's recovery material, so that the picture
// can move to another computer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vk/crypto/crypto.hpp"
#include "vk/hardware/hardware_error.hpp"
#include "vk/hardware/overrides.hpp"
#include "vk/hardware/tpm_context.hpp"

namespace vk::hardware {

using CarrierHandle = std::span<const std::uint8_t, 32>;

inline constexpr std::size_t kCarrierCapabilitySize = 161;
inline constexpr std::size_t kPhraseWrappedCapabilitySize = 249;
inline constexpr std::size_t kMaxPhraseWrappedSize = 417;
inline constexpr std::size_t kMaxSealedCapabilitySize = 4096;

// What opening a capability yields. The caller owns the values; they are wiped on release.
struct CapabilitySecrets {
  std::array<std::uint8_t, 32> capability_secret{};
  std::array<std::uint8_t, 32> x25519_secret{};
  std::array<std::uint8_t, 32> x25519_public{};

  CapabilitySecrets() = default;
  CapabilitySecrets(const CapabilitySecrets&) = default;
  CapabilitySecrets(CapabilitySecrets&&) = default;
  CapabilitySecrets& operator=(const CapabilitySecrets&) = default;
  CapabilitySecrets& operator=(CapabilitySecrets&&) = default;
  ~CapabilitySecrets();
};

struct CreatedCarrierCapability {
  std::vector<std::uint8_t> sealed;  // TPM sealed blob of the 161-byte record
  CapabilitySecrets secrets;
};

// version 1 | handle | capability secret | X25519 secret | X25519 public | BLAKE3 integrity.
[[nodiscard]] std::vector<std::uint8_t> derive_carrier_capability(
    CarrierHandle carrier_handle, std::span<const std::uint8_t, 32> capability_secret,
    std::span<const std::uint8_t, 32> x25519_secret,
    std::span<const std::uint8_t, 32> x25519_public);

// New random secrets, sealed by the shared TPM context.
[[nodiscard]] HwResult<CreatedCarrierCapability> create_carrier_capability(
    CarrierHandle carrier_handle);
// Seals given secrets for this machine (after a picture was adopted with cascade_open).
[[nodiscard]] HwResult<std::vector<std::uint8_t>> seal_carrier_capability(
    CarrierHandle carrier_handle, const CapabilitySecrets& secrets);
// The same two against a given backend (usable and seal are used).
[[nodiscard]] HwResult<CreatedCarrierCapability> create_carrier_capability_with(
    TpmBackend& backend, CarrierHandle carrier_handle);
[[nodiscard]] HwResult<std::vector<std::uint8_t>> seal_carrier_capability_with(
    TpmBackend& backend, CarrierHandle carrier_handle, const CapabilitySecrets& secrets);

// Checks an opened record against the handle of the picture it is meant for.
[[nodiscard]] HwResult<CapabilitySecrets> verify_carrier_capability(
    CarrierHandle carrier_handle, std::span<const std::uint8_t> record);

// commitment (32) | ChaCha20-Poly1305 blob of the AES-256-GCM blob of the record.
[[nodiscard]] HwResult<std::vector<std::uint8_t>> cascade_seal(
    CarrierHandle carrier_handle, const CapabilitySecrets& secrets,
    std::span<const std::uint8_t> wrapping_key);
[[nodiscard]] HwResult<CapabilitySecrets> cascade_open(CarrierHandle carrier_handle,
                                                       std::span<const std::uint8_t> wrapped,
                                                       std::span<const std::uint8_t> wrapping_key);

// The CPU's crypto extensions, read once per process.
struct CpuCryptoFeatures {
  bool aes = false;
  bool avx2 = false;
  bool sha = false;
};
[[nodiscard]] CpuCryptoFeatures detect_cpu_crypto_features();
// 5 when AES, AVX2 and SHA are all present, else 4.
[[nodiscard]] std::uint8_t rate_cpu_crypto_support();
[[nodiscard]] std::uint8_t rate_cpu_crypto_support(const CpuCryptoFeatures& features);
// 2 GiB with all three extensions, else 1 GiB; 8 passes, 4 lanes, 32 bytes.
[[nodiscard]] vk::crypto::Argon2idParams pick_argon2_params();
[[nodiscard]] vk::crypto::Argon2idParams pick_argon2_params(const CpuCryptoFeatures& features);

// The TPM as login-picture creation sees it: it shares the TPM context, and a failed seal or
// unseal discards the cached context so that the next use opens it afresh.
class PlatformHsmBackend final : public SealingBackend {
 public:
  explicit PlatformHsmBackend(TpmContextHandle context) : context_(std::move(context)) {}
  [[nodiscard]] TpmProvider provider() const override { return TpmProvider::Tpm2Linux; }
  [[nodiscard]] bool usable() const { return is_tpm_context_usable(context_); }
  [[nodiscard]] std::uint8_t cpu_crypto_tier() const { return rate_cpu_crypto_support(); }
  [[nodiscard]] vk::crypto::Argon2idParams argon2_params() const { return pick_argon2_params(); }
  [[nodiscard]] HwResult<std::vector<std::uint8_t>> seal_with_tpm_context(
      std::span<const std::uint8_t> data) override;
  [[nodiscard]] HwResult<vk::memory::SecretBuffer> unseal_with_tpm_context(
      std::span<const std::uint8_t> blob) override;

 private:
  TpmContextHandle context_;
};

// The shared TPM context as a platform backend, refused when it is not usable.
[[nodiscard]] HwResult<std::unique_ptr<PlatformHsmBackend>> open_checked_tpm_backend();

// Zeroes a secret byte vector's whole storage (spare capacity included) and frees it.
void wipe_and_free_bytes(std::vector<std::uint8_t> bytes) noexcept;

// A hardware error as users see it: no detail of the TPM or the file system.
struct OpaqueHardwareError {
  const HardwareError* error = nullptr;
  [[nodiscard]] static const char* text() { return "operation failed"; }
};

}  // namespace vk::hardware
