// The server's signed replies to the carrier-seal requests and their three verifiers. A reply is
// the payload text exactly as the server signed it and an Ed25519 signature over a 30-byte domain
// prefix followed by that text. A verifier tries the pinned keys in order, checks the signature,
// reads the payload record strictly, compares it with what the request sent and reduces it to a
// verdict; any failure with one key moves on to the next, and a reply no key accepts yields
// nothing. Verifiers keep no state and report no reasons.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/stegoseal/attempt_key.hpp"
#include "vk/stegoseal/pinned_keys.hpp"
#include "vk/walletnet/responses.hpp"

namespace vk::stegoseal {

using walletnet::StegoSealSignedResponse;

inline constexpr std::string_view kRebindSignaturePrefix = "vornakite-stegoseal-rebind-v2:";
inline constexpr std::string_view kUnlockSignaturePrefix = "vornakite-stegoseal-unlock-v3:";
inline constexpr std::string_view kEnrollSignaturePrefix = "vornakite-stegoseal-enroll-v2:";
inline constexpr std::string_view kRebindPurpose = "vornakite_stegoseal_rebind_v2";
inline constexpr std::string_view kUnlockPurpose = "vornakite_stegoseal_unlock_v3";
inline constexpr std::string_view kEnrollPurpose = "vornakite_stegoseal_enroll_v2";

// Wrapped shares and challenges are 1 to 4096 bytes.
inline constexpr std::size_t kMaxWrappedSize = 4096;
inline constexpr std::size_t kMaxAttemptIdSize = 128;
// Nesting levels a payload may open.
inline constexpr unsigned kPayloadMaxDepth = 128;

struct StegoSealRebindVerdict {
  enum class Kind : std::uint8_t { Challenge, Rebound, Refused };
  Kind kind = Kind::Refused;
  std::vector<std::uint8_t> wrapped_challenge;  // Challenge only
};

struct StegoSealUnlockVerdict {
  enum class Kind : std::uint8_t { Active, Revoked, Stale };
  Kind kind = Kind::Stale;
  std::vector<std::uint8_t> wrapped_share;  // Active only
  std::string attempt_id;                   // Active only
};

// True only when the text (not trimmed) is canonical standard base64 of exactly these 32 bytes.
[[nodiscard]] bool carrier_handle_matches(std::string_view carrier_handle_b64, Key32View handle);
// The bytes of canonical standard base64 of 1 to 4096 bytes; nothing otherwise.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_wrapped_b64(std::string_view text);

// The 64 signature bytes of `signature_b64` after Unicode White_Space is trimmed from both ends.
[[nodiscard]] std::optional<std::array<std::uint8_t, 64>> decode_reply_signature(
    std::string_view signature_b64);

// Under the pinned keys (load_pinned_server_keys).
[[nodiscard]] std::optional<StegoSealRebindVerdict> verify_stegoseal_rebind_reply(
    const StegoSealSignedResponse& reply, std::string_view client_nonce,
    std::string_view binding_id, Key32View carrier_handle);
[[nodiscard]] std::optional<StegoSealUnlockVerdict> verify_stegoseal_unlock_v3_reply(
    const StegoSealSignedResponse& reply, std::string_view client_nonce,
    std::string_view binding_id, Key32View carrier_handle, std::uint64_t generation);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> verify_stegoseal_enroll_reply(
    const StegoSealSignedResponse& reply, std::string_view client_nonce,
    std::string_view binding_id, Key32View carrier_handle);

// The same under given keys, in the order given.
[[nodiscard]] std::optional<StegoSealRebindVerdict> verify_stegoseal_rebind_reply(
    std::span<const ServerKey> keys, const StegoSealSignedResponse& reply,
    std::string_view client_nonce, std::string_view binding_id, Key32View carrier_handle);
[[nodiscard]] std::optional<StegoSealUnlockVerdict> verify_stegoseal_unlock_v3_reply(
    std::span<const ServerKey> keys, const StegoSealSignedResponse& reply,
    std::string_view client_nonce, std::string_view binding_id, Key32View carrier_handle,
    std::uint64_t generation);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> verify_stegoseal_enroll_reply(
    std::span<const ServerKey> keys, const StegoSealSignedResponse& reply,
    std::string_view client_nonce, std::string_view binding_id, Key32View carrier_handle);

}  // namespace vk::stegoseal
