// The decoy vault that a duress password opens, and the padding that makes a decoy login cost
// what a real one costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "vk/auth/auth_error.hpp"
#include "vk/auth/credential_records.hpp"
#include "vk/auth/entry_records.hpp"
#include "vk/codec/msgpack.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::auth {

inline constexpr std::size_t kMaxDecoyEntries = 100000;

struct DecoyPayloadV1 {
  std::uint8_t version = 1;
  Argon2ParamsV1 argon2;
  StegoEntryList entries;

  friend bool operator==(const DecoyPayloadV1&, const DecoyPayloadV1&) = default;
};

// The decoy payload a new login picture carries: version 1, Argon2id 262144 KiB, 8 passes,
// 4 lanes, no entries.
[[nodiscard]] DecoyPayloadV1 initial_decoy_payload();

[[nodiscard]] vk::codec::Result<vk::memory::SecretBuffer> encode_decoy_payload(
    const DecoyPayloadV1& payload);
// Opens the decoy envelope (role 1) and reads the record.
[[nodiscard]] std::expected<DecoyPayloadV1, AuthError> decode_decoy_payload(
    std::span<const std::uint8_t> envelope, std::span<const std::uint8_t, 32> secret_a,
    std::span<const std::uint8_t, 32> secret_b);
// Reads the record from an opened plaintext (the second step of decode_decoy_payload).
[[nodiscard]] std::expected<DecoyPayloadV1, AuthError> read_decoy_payload(
    std::span<const std::uint8_t> plaintext);

[[nodiscard]] StegoEntryV1 make_decoy_filler_entry();
// Filler entries whose encoded list is about as long as `target_bytes` less the sealing overhead.
[[nodiscard]] StegoEntryList make_decoy_filler_entries(std::size_t target_bytes);
// Derives a key, seals, opens and decodes a filler list of about `target_bytes`, and discards
// everything. Never fails; its only effect is the time it takes.
void run_decoy_unseal_padding(std::size_t target_bytes) noexcept;

}  // namespace vk::auth
