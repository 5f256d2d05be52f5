#include "vk/auth/seal_envelope.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::auth {
namespace {

using vk::crypto::ByteView;
using vk::crypto::CryptoError;
using vk::crypto::Result;
using vk::memory::SecretBuffer;

constexpr std::uint8_t kVersion = 2;
constexpr std::size_t kIdOffset = 1;
constexpr std::size_t kNumberOffset = 33;
constexpr std::size_t kL1Offset = 41;
constexpr std::size_t kCapabilityOffset = 43;
// The second length field always follows the wrapped capability, so the two packages share
// 4096 - 2 bytes.
constexpr std::size_t kMaxCombinedCapabilities = kStegoSealCapabilityArea - 2;

constexpr std::string_view kRootLabel = "vornakite.login-stego.seal.v2";
constexpr std::string_view kLayer1Label = "vornakite.login-stego.seal.v2.L1";
constexpr std::string_view kLayer2Label = "vornakite.login-stego.seal.v2.L2";
constexpr std::string_view kAadLabel = "vornakite.login-stego.seal.aad.v2";

void put_le(std::uint8_t* out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

std::string random_description(int code) {
  return std::strerror(code);
}

// Wipes a plain byte vector (ciphertexts that held secrets on their way through).
void wipe(std::vector<std::uint8_t>& v) {
  vk::memory::secure_zero(v.data(), v.capacity());
  v.clear();
}

}  // namespace

Result<StegoSealLayerKeys> derive_stego_seal_v2_keys(SealSecret secret_a, SealSecret secret_b,
                                                     const StegoSealHeaderV2& header,
                                                     std::uint8_t role,
                                                     std::span<const std::uint8_t, 32> salt,
                                                     std::span<const std::uint8_t> header_bytes) {
  SecretBuffer ikm = vk::memory::alloc_secret_buffer(64);
  std::memcpy(ikm.data(), secret_a.data(), 32);
  std::memcpy(ikm.data() + 32, secret_b.data(), 32);

  std::array<std::uint8_t, 29 + 32 + 8 + 1> info{};
  std::memcpy(info.data(), kRootLabel.data(), kRootLabel.size());
  std::memcpy(info.data() + 29, header.envelope_id.data(), 32);
  put_le(info.data() + 61, header.envelope_number, 8);
  info[69] = role;

  auto root = vk::crypto::hkdf_sha512_32(ikm.bytes(), ByteView(salt), info);
  if (!root) return std::unexpected(root.error());
  auto l1 =
      vk::crypto::hkdf_sha512_32(root->bytes(), std::nullopt, vk::crypto::as_bytes(kLayer1Label));
  if (!l1) return std::unexpected(l1.error());
  auto l2 =
      vk::crypto::hkdf_sha512_32(root->bytes(), std::nullopt, vk::crypto::as_bytes(kLayer2Label));
  if (!l2) return std::unexpected(l2.error());

  StegoSealLayerKeys keys;
  keys.layer1 = std::move(*l1);
  keys.layer2 = std::move(*l2);
  keys.associated_data.reserve(kAadLabel.size() + 1 + header_bytes.size());
  keys.associated_data.insert(keys.associated_data.end(), kAadLabel.begin(), kAadLabel.end());
  keys.associated_data.push_back(role);
  keys.associated_data.insert(keys.associated_data.end(), header_bytes.begin(), header_bytes.end());
  return keys;
}

Result<std::vector<std::uint8_t>> seal_stego_seal_v2(SealSecret secret_a, SealSecret secret_b,
                                                     const StegoSealHeaderV2& header,
                                                     std::uint8_t role,
                                                     std::span<const std::uint8_t> payload,
                                                     std::size_t padded_length) {
  const std::size_t l1 = header.wrapped_capability.size();
  if (l1 < 1 || l1 > kStegoSealCapabilityArea) {
    return std::unexpected(CryptoError::invalid_data("stego-seal wrapped capability invalid"));
  }
  if (payload.size() > SIZE_MAX - 4 || padded_length < payload.size() + 4) {
    return std::unexpected(
        CryptoError::invalid_data("stego-seal padded_len too small for plaintext"));
  }
  if (payload.size() > 0xffffffffULL) {
    return std::unexpected(CryptoError::invalid_data("stego-seal plaintext too large"));
  }

  std::array<std::uint8_t, 32> salt{};
  if (const int code = vk::crypto::fill_os_random(salt); code != 0) {
    return std::unexpected(
        CryptoError::random_failed("stego-seal salt: " + random_description(code)));
  }

  std::vector<std::uint8_t> out(kStegoSealHeaderSize, 0);
  std::uint8_t* h = out.data();
  h[0] = kVersion;
  std::memcpy(h + kIdOffset, header.envelope_id.data(), 32);
  put_le(h + kNumberOffset, header.envelope_number, 8);
  put_le(h + kL1Offset, l1, 2);
  std::memcpy(h + kCapabilityOffset, header.wrapped_capability.data(), l1);

  const std::size_t l2 = header.phrase_capability ? header.phrase_capability->size() : 0;
  // The parser hands back a phrase capability of at most 1024 bytes and silently drops a longer
  // one, so sealing a longer one would report success and lose it on the next read.
  if (l2 > kStegoSealMaxPhraseCapability) {
    return std::unexpected(CryptoError::invalid_data("stego-seal phrase capability too large"));
  }
  if (l1 + l2 > kMaxCombinedCapabilities) {
    return std::unexpected(
        CryptoError::invalid_data("stego-seal capability slot cannot hold both packages"));
  }
  const std::size_t l2_offset = kCapabilityOffset + l1;
  put_le(h + l2_offset, l2, 2);
  if (l2 != 0) std::memcpy(h + l2_offset + 2, header.phrase_capability->data(), l2);
  const std::size_t fill_offset = l2_offset + 2 + l2;
  if (fill_offset < kStegoSealSaltOffset) {
    if (const int code = vk::crypto::fill_os_random(
            std::span<std::uint8_t>(h + fill_offset, kStegoSealSaltOffset - fill_offset));
        code != 0) {
      return std::unexpected(
          CryptoError::random_failed("stego-seal capability padding: " + random_description(code)));
    }
  }
  std::memcpy(h + kStegoSealSaltOffset, salt.data(), salt.size());

  auto keys = derive_stego_seal_v2_keys(secret_a, secret_b, header, role, salt,
                                        std::span<const std::uint8_t>(h, kStegoSealHeaderSize));
  if (!keys) return std::unexpected(keys.error());

  SecretBuffer padded = vk::memory::alloc_secret_buffer(padded_length);
  put_le(padded.data(), payload.size(), 4);
  if (!payload.empty()) std::memcpy(padded.data() + 4, payload.data(), payload.size());
  const std::size_t used = 4 + payload.size();
  if (used < padded_length) {
    if (const int code = vk::crypto::fill_os_random(
            std::span<std::uint8_t>(padded.data() + used, padded_length - used));
        code != 0) {
      return std::unexpected(
          CryptoError::random_failed("stego-seal padding: " + random_description(code)));
    }
  }

  auto inner =
      vk::crypto::aes256gcm_seal(keys->layer1.bytes(), padded.bytes(), keys->associated_data);
  if (!inner) return std::unexpected(inner.error());
  auto outer =
      vk::crypto::xchacha20poly1305_seal(keys->layer2.bytes(), *inner, keys->associated_data);
  wipe(*inner);
  if (!outer) return std::unexpected(outer.error());

  out.insert(out.end(), outer->begin(), outer->end());
  return out;
}

Result<StegoSealHeaderV2> parse_stego_seal_v2(std::span<const std::uint8_t> envelope) {
  if (envelope.size() < kStegoSealHeaderSize) {
    return std::unexpected(CryptoError::invalid_ciphertext("stego-seal v2 envelope too short"));
  }
  const std::uint8_t* e = envelope.data();
  if (e[0] != kVersion) {
    return std::unexpected(CryptoError::invalid_ciphertext("unsupported stego-seal version"));
  }
  const std::size_t l1 = static_cast<std::size_t>(get_le(e + kL1Offset, 2));
  if (l1 == 0 || l1 > kStegoSealCapabilityArea) {
    return std::unexpected(CryptoError::invalid_ciphertext("stego-seal capability length invalid"));
  }
  StegoSealHeaderV2 header;
  header.wrapped_capability.assign(e + kCapabilityOffset, e + kCapabilityOffset + l1);
  std::memcpy(header.envelope_id.data(), e + kIdOffset, 32);
  header.envelope_number = get_le(e + kNumberOffset, 8);
  // A phrase capability outside these limits is treated as absent, not as an error.
  if (l1 <= kMaxCombinedCapabilities) {
    const std::size_t l2_offset = kCapabilityOffset + l1;
    const std::size_t l2 = static_cast<std::size_t>(get_le(e + l2_offset, 2));
    if (l2 >= 1 && l2 <= kStegoSealMaxPhraseCapability && l1 + 2 + l2 <= kStegoSealCapabilityArea) {
      header.phrase_capability.emplace(e + l2_offset + 2, e + l2_offset + 2 + l2);
    }
  }
  return header;
}

Result<SecretBuffer> open_stego_seal_v2(SealSecret secret_a, SealSecret secret_b, std::uint8_t role,
                                        std::span<const std::uint8_t> envelope) {
  auto header = parse_stego_seal_v2(envelope);
  if (!header) return std::unexpected(header.error());
  std::span<const std::uint8_t, 32> salt(envelope.data() + kStegoSealSaltOffset, 32);
  auto keys = derive_stego_seal_v2_keys(secret_a, secret_b, *header, role, salt,
                                        envelope.first(kStegoSealHeaderSize));
  if (!keys) return std::unexpected(keys.error());

  auto inner = vk::crypto::xchacha20poly1305_open(
      keys->layer2.bytes(), envelope.subspan(kStegoSealHeaderSize), keys->associated_data);
  if (!inner) return std::unexpected(inner.error());
  auto padded =
      vk::crypto::aes256gcm_open(keys->layer1.bytes(), inner->bytes(), keys->associated_data);
  if (!padded) return std::unexpected(padded.error());

  if (padded->size() < 4) {
    return std::unexpected(
        CryptoError::invalid_ciphertext("stego-seal plaintext missing length prefix"));
  }
  const std::uint64_t n = get_le(padded->data(), 4);
  if (n + 4 > padded->size()) {
    return std::unexpected(
        CryptoError::invalid_ciphertext("stego-seal length prefix out of range"));
  }
  SecretBuffer out = vk::memory::alloc_secret_buffer(static_cast<std::size_t>(n));
  if (n != 0) std::memcpy(out.data(), padded->data() + 4, static_cast<std::size_t>(n));
  return out;
}

}  // namespace vk::auth
