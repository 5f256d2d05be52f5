// The maker's signed answer to an update check: the answer record the helper passes on, the
// check-update envelope (signed by a server key, echoing the client's nonce and binding the update
// manifest and the manifest seal by their SHA-256) and the manifest seal (signed by the
// update-manifest key, authorising one artifact for this request). Verification is pure: no disk,
// no network, no state, and no reason for a failure.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vk/codec/json.hpp"
#include "vk/stegoseal/pinned_keys.hpp"

namespace vk::update {

using stegoseal::ServerKey;
using Digest32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kCheckUpdateSignaturePrefix = "vornakite-check-update-envelope-v2:";
inline constexpr std::string_view kManifestSignaturePrefix = "vornakite-update-manifest-v2:";
inline constexpr std::string_view kCheckUpdatePurpose = "vornakite_check_update_v2";
inline constexpr std::string_view kManifestPurpose = "vornakite_update_manifest_v2";
inline constexpr std::uint64_t kMonotonicWindow = 10'000;

struct SignedEnvelope {
  std::string signed_payload;
  std::string signature_b64;
};

struct CheckUpdateResponse {
  bool update_available = false;
  std::optional<std::string> update_manifest;
  std::optional<std::string> pending_manifest_seal;
  std::optional<SignedEnvelope> signed_v2;
};

// The answer record from a JSON value: an object; unknown members skipped, a repeated member, a
// wrong type or a missing `update_available` refused; null counts as absent for the optional
// members.
[[nodiscard]] std::expected<CheckUpdateResponse, std::string> read_check_update_response(
    const codec::json::Value& value);
// The same from a whole text (white space only around the value).
[[nodiscard]] std::expected<CheckUpdateResponse, std::string> read_check_update_response_text(
    std::string_view text);
// An envelope object {signed_payload, signature_b64}.
[[nodiscard]] std::expected<SignedEnvelope, std::string> read_signed_envelope(
    const codec::json::Value& value);

// Both absent: a match; one absent: a mismatch; else the stated text must be exactly the padded
// standard base64 of SHA-256 of the data.
[[nodiscard]] bool digest_b64_matches(std::optional<std::string_view> stated,
                                      std::optional<std::string_view> data);

struct VerifiedCheckUpdate {
  std::optional<std::string> update_manifest;
  std::optional<std::string> pending_manifest_seal;
  bool update_available = false;
  bool v14_create = false;
  bool v14_migrate = false;
};

struct AuthorizedManifest {
  std::optional<std::uint64_t> artifact_size_bytes;
  Digest32 authorized_binary_hash{};
};

// Under the given server keys, tried in order.
[[nodiscard]] std::optional<VerifiedCheckUpdate> verify_check_update_envelope(
    std::span<const ServerKey> keys, const CheckUpdateResponse& response,
    std::string_view expected_nonce);
// Under the pinned server keys.
[[nodiscard]] std::optional<VerifiedCheckUpdate> verify_check_update_envelope(
    const CheckUpdateResponse& response, std::string_view expected_nonce);

// Under the given update-manifest key (nothing: no manifest verifies).
[[nodiscard]] std::optional<AuthorizedManifest> verify_update_manifest(
    const std::optional<ServerKey>& key, std::string_view envelope_text,
    std::string_view expected_nonce, std::uint64_t now, std::optional<std::uint64_t> floor);
// Under the pinned update-manifest key.
[[nodiscard]] std::optional<AuthorizedManifest> verify_update_manifest(
    std::string_view envelope_text, std::string_view expected_nonce, std::uint64_t now,
    std::optional<std::uint64_t> floor);

// The pinned update-manifest key: build configuration, or in test-hooks builds the test
// configuration's `update_manifest_public_key_b64` when it names one.
[[nodiscard]] std::optional<ServerKey> load_update_manifest_key();

// "" "|" "" "|" counter "|" version "|" platform "|" channel, then "|" and the trimmed nonce when
// that is not empty.
[[nodiscard]] std::string build_update_challenge_text(std::uint64_t counter,
                                                      std::string_view app_version,
                                                      std::string_view platform,
                                                      std::string_view channel,
                                                      std::string_view nonce);

// The first 8 Unicode scalar values of the manifest's "sha256_blake3" string; empty when the text
// is not an object or the member is missing or not a string.
[[nodiscard]] std::string manifest_fingerprint(std::string_view manifest);

}  // namespace vk::update
