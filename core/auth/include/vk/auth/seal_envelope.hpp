// The login envelope: how the real and the decoy payload are sealed inside the login picture.
//
// Layout (integers little-endian), P = padded plaintext length chosen by the caller:
//   0     1      version (2)
//   1     32     envelope_id
//   33    8      envelope_number
//   41    2      L1, wrapped capability length (1..=4096)
//   43    L1     wrapped capability
//   43+L1 2      L2, phrase capability length (0 = none)
//   45+L1 L2     phrase capability, then random fill up to offset 4139
//   4139  32     salt (random per seal)
//   4171  24     outer nonce (XChaCha20-Poly1305)
//   4195  P+28   outer ciphertext of the inner AES-256-GCM blob (nonce, P bytes, tag)
//   4223+P 16    outer tag
// The plaintext is n (u32) ‖ payload ‖ random fill, P bytes in all, so the envelope length
// (4239 + P) says nothing about the payload. Both layers authenticate the whole clear header and
// the role byte (0 real, 1 decoy), so a header change or the other role fails to open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vk/crypto/crypto.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::auth {

inline constexpr std::size_t kStegoSealHeaderSize = 4171;
inline constexpr std::size_t kStegoSealOverhead = 4239;  // envelope length = overhead + P
inline constexpr std::size_t kStegoSealSaltOffset = 4139;
inline constexpr std::size_t kStegoSealCapabilityArea = 4096;
// The longest phrase capability the parser hands back; the sealer refuses anything longer.
inline constexpr std::size_t kStegoSealMaxPhraseCapability = 1024;

using SealSecret = std::span<const std::uint8_t, 32>;

// The clear header: what parsing returns and what sealing writes.
struct StegoSealHeaderV2 {
  std::vector<std::uint8_t> wrapped_capability;
  std::optional<std::vector<std::uint8_t>> phrase_capability;
  std::array<std::uint8_t, 32> envelope_id{};
  std::uint64_t envelope_number = 0;

  bool operator==(const StegoSealHeaderV2&) const = default;
};

struct StegoSealLayerKeys {
  vk::memory::SecretBuffer layer1;            // AES-256-GCM, inner layer
  vk::memory::SecretBuffer layer2;            // XChaCha20-Poly1305, outer layer
  std::vector<std::uint8_t> associated_data;  // label ‖ role ‖ 4171 header bytes
};

// Seals `payload` into an envelope of exactly kStegoSealOverhead + padded_length bytes.
[[nodiscard]] vk::crypto::Result<std::vector<std::uint8_t>> seal_stego_seal_v2(
    SealSecret secret_a, SealSecret secret_b, const StegoSealHeaderV2& header, std::uint8_t role,
    std::span<const std::uint8_t> payload, std::size_t padded_length);

// Reads the clear header only; needs no secret.
[[nodiscard]] vk::crypto::Result<StegoSealHeaderV2> parse_stego_seal_v2(
    std::span<const std::uint8_t> envelope);

// Opens both layers and returns exactly the sealed payload.
[[nodiscard]] vk::crypto::Result<vk::memory::SecretBuffer> open_stego_seal_v2(
    SealSecret secret_a, SealSecret secret_b, std::uint8_t role,
    std::span<const std::uint8_t> envelope);

[[nodiscard]] vk::crypto::Result<StegoSealLayerKeys> derive_stego_seal_v2_keys(
    SealSecret secret_a, SealSecret secret_b, const StegoSealHeaderV2& header, std::uint8_t role,
    std::span<const std::uint8_t, 32> salt, std::span<const std::uint8_t> header_bytes);

}  // namespace vk::auth
