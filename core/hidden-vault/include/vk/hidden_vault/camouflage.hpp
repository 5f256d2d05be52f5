// Camouflage: the head bytes and trailers that make a container look like a ZIP archive, an ISO
// image or a VMDK, VHD or DMG disk image, and the sizing of a container for a requested capacity.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vk/hidden_vault/error.hpp"

namespace vk::hidden_vault {

enum class CamouflageKind : std::uint8_t { Zip = 0, Iso = 1, Vmdk = 2, Vhd = 3, Dmg = 4 };
inline constexpr std::uint8_t kNoCamouflage = 255;

// The text after any leading dots, lower-cased: "zip" 0, "vmdk" 2, "vhd" 3, "dmg" 4, else 1 (iso).
[[nodiscard]] std::uint8_t camouflage_kind_from_extension(std::string_view extension);

// The head bytes written at offset 0 (empty for an unknown kind).
[[nodiscard]] std::vector<std::uint8_t> camouflage_head(std::uint8_t kind);
[[nodiscard]] std::uint64_t camouflage_head_len(std::uint8_t kind);

// The trailer for a container of `size` bytes: zip 22 bytes, vhd and dmg 512 bytes; none for the
// other kinds. vhd and dmg carry 16 bytes from the OS random source (Crypto on its failure).
[[nodiscard]] HvResult<std::optional<std::vector<std::uint8_t>>> build_camouflage_trailer(
    std::uint8_t kind, std::uint64_t size);
[[nodiscard]] std::uint64_t camouflage_trailer_len(std::uint8_t kind);

// The smallest multiple of 1 MiB whose outer region holds `requested` bytes; none beyond 1 TiB.
[[nodiscard]] std::optional<std::uint64_t> min_container_size(std::uint64_t requested,
                                                              std::uint64_t trailer_len);

}  // namespace vk::hidden_vault
