#include <string_view>

#include "services/backup_writing/recovery_bundle_file.hpp"
#include "vk/base/byte_order.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app {

namespace {

// Fixed forever: recovery pictures are found only under the key hashed from this label.
constexpr std::string_view kRecoveryPictureLabel = "VornaKite-recovery-picture-key-1";
static_assert(kRecoveryPictureLabel.size() == 32);

AppError bundle_file_invalid() { return AppError::validation("RECOVERY_BUNDLE_INVALID"); }

}  // namespace

std::expected<RecoveryBundleFile, AppError> read_recovery_bundle_file(
    std::span<const std::uint8_t> bytes) {
  const std::uint64_t total = bytes.size();
  if (total < kRecoveryBundleHeader || bytes[0] != 'V' || bytes[1] != 'K' || bytes[2] != 'R' ||
      bytes[3] != 'B' || bytes[4] != 1 || bytes[5] > 1) {
    return std::unexpected(bundle_file_invalid());
  }
  // The bundle after its length, then (with the flag) the extra section after its own; nothing
  // may follow the last.
  vk::base::ByteReader in(bytes);
  std::uint32_t length = 0;
  if (!in.skip(6) || !in.read_le32(length) || length > kRecoveryBundleMaxSection) {
    return std::unexpected(bundle_file_invalid());
  }
  const auto bundle = in.read_bytes(length);
  if (!bundle) return std::unexpected(bundle_file_invalid());
  RecoveryBundleFile out;
  if (bytes[5] == 0) {
    if (in.remaining() != 0) return std::unexpected(bundle_file_invalid());
    out.bundle.assign(bundle->begin(), bundle->end());
    return out;
  }
  std::uint32_t extra = 0;
  if (!in.read_le32(extra) || extra > kRecoveryBundleMaxSection || in.remaining() != extra) {
    return std::unexpected(bundle_file_invalid());
  }
  out.bundle.assign(bundle->begin(), bundle->end());
  const auto section = in.read_bytes(extra);
  out.extra.emplace(section->begin(), section->end());
  return out;
}

std::vector<std::uint8_t> write_recovery_bundle_file(std::span<const std::uint8_t> bundle) {
  std::vector<std::uint8_t> out{'V', 'K', 'R', 'B', 1, 0};
  vk::base::append_le32(out, static_cast<std::uint32_t>(bundle.size()));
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
