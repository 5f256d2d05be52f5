#include "vk/update/installer_input.hpp"

#include <algorithm>

namespace vk::update {

std::vector<std::uint8_t> installer_header(std::string_view manifest) {
  std::vector<std::uint8_t> out(kInstallerMagic.begin(), kInstallerMagic.end());
  const auto n = static_cast<std::uint32_t>(manifest.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), manifest.begin(), manifest.end());
  return out;
}

std::optional<InstallerInput> read_installer_input(std::span<const std::uint8_t> in) {
  if (in.size() < kInstallerMagic.size() + 4) return std::nullopt;
  if (!std::equal(kInstallerMagic.begin(), kInstallerMagic.end(), in.begin())) return std::nullopt;
  const auto* p = in.data() + kInstallerMagic.size();
  const std::uint32_t n = static_cast<std::uint32_t>(p[0]) << 24 |
                          static_cast<std::uint32_t>(p[1]) << 16 |
                          static_cast<std::uint32_t>(p[2]) << 8 | p[3];
  const std::size_t head = kInstallerMagic.size() + 4;
  if (n > kInstallerManifestCap || in.size() - head < n) return std::nullopt;
  const auto program = in.subspan(head + n);
  if (program.size() > kInstallerProgramCap) return std::nullopt;
  return InstallerInput{std::string(reinterpret_cast<const char*>(in.data() + head), n), program};
}

}  // namespace vk::update
