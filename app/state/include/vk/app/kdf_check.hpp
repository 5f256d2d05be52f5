// Confirms a secret against a stored Argon2id hash (the master password before a sensitive
// command). Costly: run it on the blocking pool without any state lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <expected>
#include <span>
#include <string_view>

#include "vk/app/app_error.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app {

// Argon2id of `secret` with `salt` and `params` (32-byte output), compared in constant time with
// `expected_hash`. Internal "KDF failed" when the derivation fails.
[[nodiscard]] std::expected<bool, AppError> kdf_hash_equals(
    const vk::crypto::Argon2idParams& params, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> expected_hash, std::string_view secret);

// One derivation compared with two hashes (the master password's and the duress password's, which
// share salt and parameters): true when either matches. Both comparisons always run in full.
[[nodiscard]] std::expected<bool, AppError> kdf_hash_equals(
    const vk::crypto::Argon2idParams& params, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> expected_hash,
    std::optional<std::span<const std::uint8_t>> second_hash, std::string_view secret);

}  // namespace vk::app
