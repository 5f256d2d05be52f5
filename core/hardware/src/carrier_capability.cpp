#include "vk/hardware/carrier_capability.hpp"

#include <cpuid.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "vk/base/try.hpp"
#include "vk/crypto/x25519.hpp"
#include "vk/hardware/sealed_blob.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::hardware {
namespace {

using vk::crypto::as_bytes;
using vk::memory::secure_zero;
using vk::memory::SecureBytes;

constexpr std::string_view kIntegrityLabel = "VK-CARRIER-CAP-V1";
constexpr std::string_view kPhraseAadLabel = "VK-CARRIER-CAP-PHRASE-V1";
constexpr std::string_view kCommitLabel = "CASCADE_COMMIT_V1";
constexpr std::string_view kAesLayer = "CASCADE_L1_AES_V1";
constexpr std::string_view kChachaLayer = "CASCADE_L2_CHACHA_V1";

constexpr char kInvalid[] = "carrier capability invalid";
constexpr char kContextInvalid[] = "carrier capability context invalid";
constexpr char kWrappedInvalid[] = "phrase-wrapped carrier capability invalid";
constexpr char kWrappedSize[] = "phrase-wrapped carrier capability has invalid size";
constexpr char kWrapFailed[] = "capability wrap failed: ";

std::array<std::uint8_t, 32> integrity_of(std::span<const std::uint8_t> first_129) {
  vk::crypto::Blake3Hasher hasher;
  hasher.update(as_bytes(kIntegrityLabel));
  hasher.update(first_129);
  return hasher.finalize();
}

std::vector<std::uint8_t> phrase_aad(CarrierHandle handle) {
  std::vector<std::uint8_t> aad(kPhraseAadLabel.begin(), kPhraseAadLabel.end());
  aad.insert(aad.end(), handle.begin(), handle.end());
  return aad;
}

std::array<std::uint8_t, 32> key_commitment(std::span<const std::uint8_t> key) {
  vk::crypto::Blake3Hasher hasher;
  hasher.update(key);
  hasher.update(as_bytes(kCommitLabel));
  return hasher.finalize();
}

// The record for the given secrets, the public key always recomputed from the secret.
SecureBytes record_for(CarrierHandle handle, const CapabilitySecrets& secrets) {
  auto x25519_public = vk::crypto::x25519_public_key(secrets.x25519_secret);
  auto record = derive_carrier_capability(handle, secrets.capability_secret, secrets.x25519_secret,
                                          x25519_public);
  SecureBytes out(record.begin(), record.end());
  wipe_and_free_bytes(std::move(record));
  return out;
}

HwResult<std::vector<std::uint8_t>> seal_record(TpmBackend& backend, CarrierHandle handle,
                                                const CapabilitySecrets& secrets) {
  if (!backend.usable()) return std::unexpected(HardwareError::unavailable());
  const SecureBytes record = record_for(handle, secrets);
  auto sealed = backend.seal(record);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->empty() || sealed->size() > kMaxSealedCapabilitySize) {
    return std::unexpected(
        HardwareError::security_module("wrapped carrier capability has invalid size"));
  }
  return std::move(*sealed);
}

HwResult<void> fill_random(std::span<std::uint8_t> out) {
  if (const int err = vk::crypto::fill_os_random(out); err != 0) {
    return std::unexpected(HardwareError::crypto(
        "RNG failed: " + std::error_code(err, std::generic_category()).message()));
  }
  return {};
}

}  // namespace

CapabilitySecrets::~CapabilitySecrets() {
  secure_zero(capability_secret.data(), capability_secret.size());
  secure_zero(x25519_secret.data(), x25519_secret.size());
  secure_zero(x25519_public.data(), x25519_public.size());
}

std::vector<std::uint8_t> derive_carrier_capability(
    CarrierHandle carrier_handle, std::span<const std::uint8_t, 32> capability_secret,
    std::span<const std::uint8_t, 32> x25519_secret,
    std::span<const std::uint8_t, 32> x25519_public) {
  std::vector<std::uint8_t> record;
  record.reserve(kCarrierCapabilitySize);
  record.push_back(1);
  for (const auto part : {carrier_handle, capability_secret, x25519_secret, x25519_public}) {
    record.insert(record.end(), part.begin(), part.end());
  }
  const auto digest = integrity_of(record);
  record.insert(record.end(), digest.begin(), digest.end());
  return record;
}

HwResult<CreatedCarrierCapability> create_carrier_capability_with(TpmBackend& backend,
                                                                  CarrierHandle carrier_handle) {
  CreatedCarrierCapability created;
  VK_TRY(fill_random(created.secrets.capability_secret));
  VK_TRY(fill_random(created.secrets.x25519_secret));
  created.secrets.x25519_public = vk::crypto::x25519_public_key(created.secrets.x25519_secret);
  auto sealed = seal_record(backend, carrier_handle, created.secrets);
  if (!sealed) return std::unexpected(sealed.error());
  created.sealed = std::move(*sealed);
  return created;
}

HwResult<std::vector<std::uint8_t>> seal_carrier_capability_with(TpmBackend& backend,
                                                                 CarrierHandle carrier_handle,
                                                                 const CapabilitySecrets& secrets) {
  return seal_record(backend, carrier_handle, secrets);
}

HwResult<CreatedCarrierCapability> create_carrier_capability(CarrierHandle carrier_handle) {
  auto backend = open_tpm_backend();
  if (!backend) return std::unexpected(backend.error());
  return create_carrier_capability_with(**backend, carrier_handle);
}

HwResult<std::vector<std::uint8_t>> seal_carrier_capability(CarrierHandle carrier_handle,
                                                            const CapabilitySecrets& secrets) {
  auto backend = open_tpm_backend();
  if (!backend) return std::unexpected(backend.error());
  return seal_carrier_capability_with(**backend, carrier_handle, secrets);
}

HwResult<CapabilitySecrets> verify_carrier_capability(CarrierHandle carrier_handle,
                                                      std::span<const std::uint8_t> record) {
  if (record.size() != kCarrierCapabilitySize || record[0] != 1) {
    return std::unexpected(HardwareError::security_module(kInvalid));
  }
  // A capability of another picture is told apart from a damaged one.
  if (!vk::crypto::constant_time_eq(record.subspan(1, 32), carrier_handle)) {
    return std::unexpected(HardwareError::security_module(kContextInvalid));
  }
  CapabilitySecrets secrets;
  std::copy_n(record.begin() + 33, 32, secrets.capability_secret.begin());
  std::copy_n(record.begin() + 65, 32, secrets.x25519_secret.begin());
  std::copy_n(record.begin() + 97, 32, secrets.x25519_public.begin());
  const auto digest = integrity_of(record.first(129));
  const auto computed_public = vk::crypto::x25519_public_key(secrets.x25519_secret);
  const bool digest_ok = vk::crypto::constant_time_eq(digest, record.subspan(129, 32));
  const bool public_ok = vk::crypto::constant_time_eq(computed_public, secrets.x25519_public);
  if (!digest_ok || !public_ok) {
    return std::unexpected(HardwareError::security_module(kInvalid));  // secrets wiped on return
  }
  return secrets;
}

HwResult<std::vector<std::uint8_t>> cascade_seal(CarrierHandle carrier_handle,
                                                 const CapabilitySecrets& secrets,
                                                 std::span<const std::uint8_t> wrapping_key) {
  const SecureBytes record = record_for(carrier_handle, secrets);
  const auto aad = phrase_aad(carrier_handle);
  if (wrapping_key.size() != vk::crypto::kKeySize) {
    return std::unexpected(
        HardwareError::crypto(kWrapFailed + vk::crypto::CryptoError::invalid_key_length(
                                                vk::crypto::kKeySize, wrapping_key.size())
                                                .message()));
  }
  auto aes_key = vk::crypto::blake3_derive_key(wrapping_key, kAesLayer);
  if (!aes_key)
    return std::unexpected(HardwareError::crypto(kWrapFailed + aes_key.error().message()));
  auto inner = vk::crypto::aes256gcm_seal(aes_key->bytes(), record, aad);
  if (!inner) return std::unexpected(HardwareError::crypto(kWrapFailed + inner.error().message()));
  auto chacha_key = vk::crypto::blake3_derive_key(wrapping_key, kChachaLayer);
  if (!chacha_key) {
    return std::unexpected(HardwareError::crypto(kWrapFailed + chacha_key.error().message()));
  }
  auto outer = vk::crypto::chacha20poly1305_seal(chacha_key->bytes(), *inner, aad);
  if (!outer) return std::unexpected(HardwareError::crypto(kWrapFailed + outer.error().message()));
  const auto commitment = key_commitment(wrapping_key);
  std::vector<std::uint8_t> wrapped(commitment.begin(), commitment.end());
  wrapped.insert(wrapped.end(), outer->begin(), outer->end());
  return wrapped;
}

HwResult<CapabilitySecrets> cascade_open(CarrierHandle carrier_handle,
                                         std::span<const std::uint8_t> wrapped,
                                         std::span<const std::uint8_t> wrapping_key) {
  if (wrapped.empty() || wrapped.size() > kMaxPhraseWrappedSize) {
    return std::unexpected(HardwareError::security_module(kWrappedSize));
  }
  const auto aad = phrase_aad(carrier_handle);
  const auto invalid = [] {
    return std::unexpected(HardwareError::security_module(kWrappedInvalid));
  };
  // The causes (short input, commitment mismatch, failed layer) are not told apart to the caller.
  if (wrapping_key.size() != vk::crypto::kKeySize || wrapped.size() < 32) return invalid();
  if (!vk::crypto::constant_time_eq(key_commitment(wrapping_key), wrapped.first(32))) {
    return invalid();
  }
  auto chacha_key = vk::crypto::blake3_derive_key(wrapping_key, kChachaLayer);
  auto aes_key = vk::crypto::blake3_derive_key(wrapping_key, kAesLayer);
  if (!chacha_key || !aes_key) return invalid();
  auto inner = vk::crypto::chacha20poly1305_open(chacha_key->bytes(), wrapped.subspan(32), aad);
  if (!inner) return invalid();
  auto record = vk::crypto::aes256gcm_open(aes_key->bytes(), inner->bytes(), aad);
  if (!record) return invalid();
  return verify_carrier_capability(carrier_handle, record->bytes());
}

CpuCryptoFeatures detect_cpu_crypto_features() {
  static const CpuCryptoFeatures features = [] {
    CpuCryptoFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d)) f.aes = (c & (1u << 25)) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
      f.avx2 = (b & (1u << 5)) != 0;
      f.sha = (b & (1u << 29)) != 0;
    }
    return f;
  }();
  return features;
}

std::uint8_t rate_cpu_crypto_support(const CpuCryptoFeatures& features) {
  return features.aes && features.avx2 && features.sha ? 5 : 4;
}
std::uint8_t rate_cpu_crypto_support() {
  return rate_cpu_crypto_support(detect_cpu_crypto_features());
}

vk::crypto::Argon2idParams pick_argon2_params(const CpuCryptoFeatures& features) {
  vk::crypto::Argon2idParams params;
  params.memory_kib = features.aes && features.avx2 && features.sha ? 2097152 : 1048576;
  params.iterations = 8;
  params.parallelism = 4;
  params.output_length = 32;
  return params;
}
vk::crypto::Argon2idParams pick_argon2_params() {
  return pick_argon2_params(detect_cpu_crypto_features());
}

HwResult<std::vector<std::uint8_t>> PlatformHsmBackend::seal_with_tpm_context(
    std::span<const std::uint8_t> data) {
  auto sealed = seal_vkse_envelope(context_, data);
  if (!sealed) discard_cached_tpm_context();
  return sealed;
}

HwResult<vk::memory::SecretBuffer> PlatformHsmBackend::unseal_with_tpm_context(
    std::span<const std::uint8_t> blob) {
  auto opened = open_vkse_envelope(context_, blob);
  if (!opened) discard_cached_tpm_context();
  return opened;
}

HwResult<std::unique_ptr<PlatformHsmBackend>> open_checked_tpm_backend() {
  auto context = open_tpm_context();
  if (!context) return std::unexpected(context.error());
  if (!is_tpm_context_usable(*context)) {
    drop_tpm_context_handle(*context);
    return std::unexpected(HardwareError::unavailable());
  }
  return std::make_unique<PlatformHsmBackend>(std::move(*context));
}

void wipe_and_free_bytes(std::vector<std::uint8_t> bytes) noexcept {
  // The storage may be larger than the contents: wipe up to the capacity.
  bytes.resize(bytes.capacity());
  secure_zero(bytes.data(), bytes.size());
  bytes.clear();
  bytes.shrink_to_fit();
}

}  // namespace vk::hardware
