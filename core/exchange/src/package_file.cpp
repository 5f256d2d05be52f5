#include "vk/exchange/package_file.hpp"

#include "vk/codec/base64.hpp"
#include "vk/codec/utf8.hpp"
#include "vk/crypto/recovery_words.hpp"

namespace vk::exchange {

std::optional<std::vector<std::uint8_t>> decode_package_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxPackageText) return std::nullopt;
  auto bytes = vk::codec::base64_decode_strict(text);
  if (!bytes || bytes->size() > kMaxPackageBytes) return std::nullopt;
  return bytes;
}

bool looks_like_package_file(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2 || bytes.size() > kMaxPackageBytes) return false;
  const std::size_t header = std::size_t{bytes[0]} | std::size_t{bytes[1]} << 8;
  if (header + 2 > bytes.size()) return false;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data() + 2), header);
  if (!vk::codec::is_valid_utf8(text)) return false;
  // The key bytes are not needed yet and are dropped (wiped) at once.
  if (!vk::crypto::parse_embedded_recovery_key(text)) return false;
  return header + 2 < bytes.size();
}

}  // namespace vk::exchange
