#include <string_view>

#include "services/backup_writing/recovery_bundle_file.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app {

namespace {

// Fixed forever: recovery pictures are found only under the key hashed from this label.
constexpr std::string_view kRecoveryPictureLabel = "VornaKite-recovery-picture-key-1";
static_assert(kRecoveryPictureLabel.size() == 32);

AppError bundle_file_invalid() { return AppError::validation("RECOVERY_BUNDLE_INVALID"); }

std::uint32_t read_u32le(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

}  // namespace

std::expected<RecoveryBundleFile, AppError> read_recovery_bundle_file(
    std::span<const std::uint8_t> bytes) {
  const std::uint64_t total = bytes.size();
  if (total < kRecoveryBundleHeader || bytes[0] != 'V' || bytes[1] != 'K' || bytes[2] != 'R' ||
      bytes[3] != 'B' || bytes[4] != 1 || bytes[5] > 1) {
    return std::unexpected(bundle_file_invalid());
  }
  const std::uint64_t length = read_u32le(bytes, 6);
  if (length > kRecoveryBundleMaxSection || total < length + kRecoveryBundleHeader) {
    return std::unexpected(bundle_file_invalid());
  }
  RecoveryBundleFile out;
  const auto bundle = bytes.subspan(kRecoveryBundleHeader, static_cast<std::size_t>(length));
  if (bytes[5] == 0) {
    if (total != length + kRecoveryBundleHeader) return std::unexpected(bundle_file_invalid());
    out.bundle.assign(bundle.begin(), bundle.end());
    return out;
  }
  if (total < length + kRecoveryBundleHeader + 4) return std::unexpected(bundle_file_invalid());
  const std::uint64_t extra = read_u32le(bytes, kRecoveryBundleHeader + length);
  if (extra > kRecoveryBundleMaxSection || total != length + kRecoveryBundleHeader + 4 + extra) {
    return std::unexpected(bundle_file_invalid());
  }
  out.bundle.assign(bundle.begin(), bundle.end());
  const auto section = bytes.subspan(kRecoveryBundleHeader + 4 + static_cast<std::size_t>(length));
  out.extra.emplace(section.begin(), section.end());
  return out;
}

std::vector<std::uint8_t> write_recovery_bundle_file(std::span<const std::uint8_t> bundle) {
  std::vector<std::uint8_t> out{'V', 'K', 'R', 'B', 1, 0};
  const auto n = static_cast<std::uint32_t>(bundle.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), bundle.begin(), bundle.end());
  return out;
}

const std::array<std::uint8_t, 32>& recovery_picture_key() {
  static const std::array<std::uint8_t, 32> key =
      vk::crypto::blake3_hash(vk::crypto::as_bytes(kRecoveryPictureLabel));
  return key;
}

std::uint64_t recovery_picture_capacity(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t groups = 3 * std::uint64_t{width} * height / 7;
  return groups * 3 / 8;
}

bool recovery_bundle_fits(std::uint64_t n, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t cap = recovery_picture_capacity(width, height);
  return n <= UINT64_MAX - 9 && n + 9 <= cap;
}

}  // namespace vk::app
