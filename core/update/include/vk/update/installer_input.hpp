// What vornakite-app hands the privileged installer on its standard input: the 6 bytes "VKUPD1",
// the release manifest text's length as an unsigned 32-bit big-endian number, that text, then
// the new program's bytes up to the end of the input. The installer believes none of it: it
// hashes the bytes itself and checks the manifest's signatures with the build's own keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::update {

inline constexpr std::string_view kInstallerMagic = "VKUPD1";
inline constexpr std::uint32_t kInstallerManifestCap = 1'048'576;
inline constexpr std::uint64_t kInstallerProgramCap = 268'435'456;

[[nodiscard]] std::vector<std::uint8_t> installer_header(std::string_view manifest);

struct InstallerInput {
  std::string manifest;
  std::span<const std::uint8_t> program;  // into the input
};
// Nothing when the magic, the length or the caps do not hold.
[[nodiscard]] std::optional<InstallerInput> read_installer_input(std::span<const std::uint8_t> in);

}  // namespace vk::update
