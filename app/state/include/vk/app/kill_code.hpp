// The kill code's stored form and its one comparison. The state keeps only a keyed BLAKE3 digest
// of the code under a key drawn once per process, so a copy of the digest (a memory dump, a
// swapped page) cannot be tested offline against guessed codes. The kill-code setting stores
// with `kill_code_digest`; the sign-in compares with `kill_code_matches`.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"

namespace vk::app {

// The digest of a kill code under this process's key; Internal "Secure random generation
// failed." when the key cannot be drawn.
[[nodiscard]] std::expected<Digest32, AppError> kill_code_digest(
    std::span<const std::uint8_t> code);

// Stores the digest of `code` in `kill_code_hash` (none: clears it).
[[nodiscard]] std::expected<void, AppError> store_kill_code(
    AppState& state, std::optional<std::span<const std::uint8_t>> code);

// True when a kill code is held and `typed` is it. Every byte of the digests is compared; with
// no kill code held the typed text is still digested, so both cases cost the same.
[[nodiscard]] std::expected<bool, AppError> kill_code_matches(AppState& state,
                                                              std::span<const std::uint8_t> typed);

}  // namespace vk::app
