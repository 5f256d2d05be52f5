// The package as bytes and as text, before any passphrase is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vk::exchange {

inline constexpr std::size_t kMaxPackageBytes = 327680;
inline constexpr std::size_t kMaxPackageText = 436908;

// The package bytes of a package text: 1 to 436,908 characters of canonical padded base64 that
// decode to at most 327,680 bytes; nothing otherwise.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_package_text(std::string_view text);

// What a picked file must look like: 2 to 327,680 bytes, a header length that fits, a UTF-8
// header of twenty recovery words with their digits, and at least one body byte after it.
[[nodiscard]] bool looks_like_package_file(std::span<const std::uint8_t> bytes);

}  // namespace vk::exchange
