// The picture half of the login picture codec: embedding the two envelopes into a picture file and
// extracting one of them again, through the steganography library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "vk/auth/login_picture.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/stego/picture.hpp"
#include "vk/stego/region.hpp"
#include "vk/stego/stego.hpp"

namespace vk::auth {
namespace {

using vk::memory::SecretBuffer;

AuthError extraction_failed() {
  return AuthError::authentication_failed(AuthFailureReason::StegoExtractionFailed);
}

// The picture as 8-bit RGBA, moving the pixels when they already are.
std::expected<vk::stego::Bytes, vk::stego::StegoError> take_rgba8(vk::stego::Picture&& picture) {
  if (picture.format == vk::stego::PixelFormat::Rgba8) return std::move(picture.pixels);
  return vk::stego::to_rgba8(picture);
}

std::string errno_text(int err) {
  return std::strerror(err);
}

// Writes the file next to its final path and renames it into place. The temporary is named like
// every carrier temporary (dot, stem, ".vktmp-", 16 hex digits, extension) so the start-up sweep
// recognises a leftover.
std::expected<void, AuthError> write_replacing(const std::filesystem::path& target,
                                               std::span<const std::uint8_t> bytes, mode_t mode) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  auto random = vk::crypto::random_bytes(8);
  if (!random) return std::unexpected(AuthError::internal(random.error().message()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "." + target.stem().string() + ".vktmp-";
  for (std::uint8_t b : *random) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  name += target.extension().string();
  const std::filesystem::path temp = dir / name;

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(AuthError::internal(errno_text(errno)));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(AuthError::internal(errno_text(err)));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(errno);
    done += static_cast<std::size_t>(w);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(AuthError::internal(errno_text(err)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(AuthError::internal(errno_text(err)));
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

std::expected<SecretBuffer, AuthError> extract_login_envelope_from_png(
    bool carrier_is_not_picture, const std::filesystem::path& picture_path,
    std::span<const std::uint8_t> region_key, int region) {
  if (carrier_is_not_picture || (region != 0 && region != 1)) {
    return std::unexpected(extraction_failed());
  }
  try {
    auto picture = vk::stego::decode_picture_file(picture_path);
    if (!picture) return std::unexpected(extraction_failed());
    const std::uint64_t slots = vk::stego::slot_count(picture->width, picture->height);
    auto rgba = take_rgba8(std::move(*picture));
    if (!rgba) return std::unexpected(extraction_failed());
    const auto half = vk::stego::picture_half(slots, region);
    auto envelope = vk::stego::extract_f5_region_frame(*rgba, region_key, half.start, half.count);
    if (!envelope) return std::unexpected(extraction_failed());
    return std::move(*envelope);
  } catch (const std::bad_alloc&) {
    return std::unexpected(extraction_failed());
  }
}

std::expected<void, AuthError> embed_login_envelopes_into_png(
    bool carrier_is_not_picture, const std::filesystem::path& source_path,
    const std::filesystem::path& output_path, std::span<const std::uint8_t> real_envelope,
    std::span<const std::uint8_t> decoy_envelope, std::span<const std::uint8_t> region0_key,
    std::span<const std::uint8_t> region1_key) {
  if (carrier_is_not_picture || real_envelope.size() != decoy_envelope.size()) {
    return std::unexpected(extraction_failed());
  }
  try {
    auto picture = vk::stego::decode_picture_file(source_path);
    if (!picture) return std::unexpected(AuthError::internal(picture.error().message()));
    const std::uint32_t width = picture->width;
    const std::uint32_t height = picture->height;
    const std::uint64_t slots = vk::stego::slot_count(width, height);
    auto rgba = take_rgba8(std::move(*picture));
    if (!rgba) return std::unexpected(AuthError::internal(rgba.error().message()));

    const auto r0 = vk::stego::picture_half(slots, 0);
    const auto r1 = vk::stego::picture_half(slots, 1);
    // Both capacity checks run before any pixel changes, so a refusal leaves nothing half done.
    const std::uint64_t needed = std::uint64_t{real_envelope.size()} + 8;
    if (needed > vk::stego::matrix_capacity_bytes(r0.count) ||
        needed > vk::stego::matrix_capacity_bytes(r1.count)) {
      return std::unexpected(extraction_failed());
    }
    if (!vk::stego::embed_f5_region(*rgba, real_envelope, region0_key, r0.start, r0.count)) {
      return std::unexpected(extraction_failed());
    }
    if (!vk::stego::embed_f5_region(*rgba, decoy_envelope, region1_key, r1.start, r1.count)) {
      return std::unexpected(extraction_failed());
    }
    if (rgba->size() < std::uint64_t{width} * height * 4) {
      return std::unexpected(extraction_failed());
    }
    vk::stego::Picture out{width, height, vk::stego::PixelFormat::Rgba8, std::move(*rgba)};
    auto png = vk::stego::encode_png(out, {1, true});
    if (!png) return std::unexpected(AuthError::internal(png.error().message()));

    // The new picture keeps the source's permission bits, never its set-id or sticky bits.
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(source_path.c_str(), &st) == 0) mode = st.st_mode & 0777;
    return write_replacing(output_path, *png, mode);
  } catch (const std::bad_alloc&) {
    return std::unexpected(AuthError::internal("out of memory"));
  }
}

}  // namespace vk::auth

