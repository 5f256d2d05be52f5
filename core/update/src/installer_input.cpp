#include "vk/update/installer_input.hpp"

#include <algorithm>

#include "vk/base/byte_order.hpp"

namespace vk::update {

std::vector<std::uint8_t> installer_header(std::string_view manifest) {
  std::vector<std::uint8_t> out(kInstallerMagic.begin(), kInstallerMagic.end());
  vk::base::append_be32(out, static_cast<std::uint32_t>(manifest.size()));
  out.insert(out.end(), manifest.begin(), manifest.end());
  return out;
}

std::optional<InstallerInput> read_installer_input(std::span<const std::uint8_t> in) {
  vk::base::ByteReader reader(in);
  const auto magic = reader.read_bytes(kInstallerMagic.size());
  std::uint32_t n = 0;
  if (!magic || !std::equal(kInstallerMagic.begin(), kInstallerMagic.end(), magic->begin()) ||
      !reader.read_be32(n) || n > kInstallerManifestCap) {
    return std::nullopt;
  }
  const auto manifest = reader.read_bytes(n);
  if (!manifest) return std::nullopt;
  const auto program = in.subspan(reader.offset());
  if (program.size() > kInstallerProgramCap) return std::nullopt;
  return InstallerInput{std::string(reinterpret_cast<const char*>(manifest->data()), n), program};
}

}  // namespace vk::update
