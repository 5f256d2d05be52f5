// The maker's server keys that every signed reply must verify under, and the tagged digest used
// for request challenges.
//
// Shipped builds carry the keys as build configuration (VORNAKITE_SERVER_KEY_PRIMARY_HEX and
// VORNAKITE_SERVER_KEY_SECONDARY_HEX, 64 hexadecimal digits each, unset by default: loading then
// fails and no reply verifies). Test-hooks builds take them from the test configuration net.json
// (`server_public_keys_b64`, primary first) when it names any.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::stegoseal {

using ServerKey = std::array<std::uint8_t, 32>;

// 64 hexadecimal digits of either case, white space around them ignored; nothing otherwise.
[[nodiscard]] std::optional<ServerKey> parse_pinned_key_hex(std::string_view text);

// The primary key, then the secondary when it is configured and differs from the primary; a
// failure (no text) when the primary does not decode.
[[nodiscard]] std::expected<std::vector<ServerKey>, std::monostate> load_pinned_server_keys();
// The secondary key when it decodes to exactly 32 bytes.
[[nodiscard]] std::optional<ServerKey> load_secondary_server_key();

// 64 lower-case hexadecimal digits of BLAKE3("vornakite:" + label + ":" + value).
[[nodiscard]] std::string tagged_blake3_hex(std::string_view label, std::string_view value);

// Lower-case hexadecimal of bytes.
[[nodiscard]] std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace vk::stegoseal
