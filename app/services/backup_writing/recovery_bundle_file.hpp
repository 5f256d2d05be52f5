// The recovery bundle file: a small wrapper ("VKRB", version, flag, length) around one login
// backup bundle, the form a recovery picture carries and a ".vornakite-recovery" file holds; and
// the fixed key and capacity rule of the recovery pictures that carry it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vk/app/app_error.hpp"

namespace vk::app {

inline constexpr std::uint32_t kRecoveryBundleMaxSection = 8388608;  // 8 MiB
inline constexpr std::size_t kRecoveryBundleHeader = 10;

struct RecoveryBundleFile {
  std::vector<std::uint8_t> bundle;
  std::optional<std::vector<std::uint8_t>> extra;  // read, never used
};

// Validation "RECOVERY_BUNDLE_INVALID" for any broken rule: wrong magic, version or flag, a
// length above 8 MiB, missing or trailing bytes.
[[nodiscard]] std::expected<RecoveryBundleFile, AppError> read_recovery_bundle_file(
    std::span<const std::uint8_t> bytes);
// The writer's form: "VKRB", version 1, flag 0, the bundle length and the bundle.
[[nodiscard]] std::vector<std::uint8_t> write_recovery_bundle_file(
    std::span<const std::uint8_t> bundle);

// The key that places the frame in every recovery picture: BLAKE3 of a fixed 32-character label.
// It hides nothing (the bundle's own seal protects the vault); it must never change, or pictures
// written before could no longer be read.
[[nodiscard]] const std::array<std::uint8_t, 32>& recovery_picture_key();

// Bytes a w x h cover can carry in the keyed matrix mode: floor(floor(3wh/7) * 3/8).
[[nodiscard]] std::uint64_t recovery_picture_capacity(std::uint32_t width, std::uint32_t height);
// A recovery bundle file of n bytes fits when n + 9 <= capacity (one byte stricter than the frame
// writer itself), computed without wrapping for tiny covers.
[[nodiscard]] bool recovery_bundle_fits(std::uint64_t n, std::uint32_t width, std::uint32_t height);

}  // namespace vk::app
