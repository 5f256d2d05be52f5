// Cover and recovery pictures: PNG through the PNG codec, JPEG through the shared JPEG decoder, both as
// 8-bit RGBA within the decode limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <memory>
#include <new>

#include "vk/base/unique_fd.hpp"
#include "vk/stego/jpeg.hpp"
#include "vk/stego/picture.hpp"

namespace vk::stego {

namespace {

constexpr std::uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

PictureError io_error(int err) { return PictureError{PictureErrorKind::Io, std::strerror(err)}; }

PictureResult<Picture> decode_jpeg_rgba(ByteView bytes, const DecodeLimits& limits) {
  Picture picture;
  picture.format = PixelFormat::Rgba8;
  const JpegReserve reserve = [](void* context, const JpegShape& shape) noexcept -> std::uint8_t* {
    auto* pixels = static_cast<Bytes*>(context);
    try {
      pixels->assign(static_cast<std::size_t>(shape.byte_count()), 0);
    } catch (const std::bad_alloc&) {
      return nullptr;
    } catch (const std::length_error&) {
      return nullptr;
    }
    return pixels->data();
  };
  auto shape = decode_jpeg_into(bytes, JpegOutput::Rgba8, limits, reserve, &picture.pixels);
  if (!shape) return std::unexpected(std::move(shape.error()));
  picture.width = shape->width;
  picture.height = shape->height;
  return picture;
}

}  // namespace

PictureResult<Picture> decode_picture_rgba(ByteView bytes, const DecodeLimits& limits) {
  if (bytes.size() >= sizeof kPngMagic && std::memcmp(bytes.data(), kPngMagic, sizeof kPngMagic) == 0) {
    auto picture = decode_png(bytes, limits);
    if (!picture) return std::unexpected(picture.error());
    if (picture->format == PixelFormat::Rgba8) return std::move(*picture);
    auto rgba = as_rgba8_picture(*picture);
    if (!rgba) return std::unexpected(PictureError{PictureErrorKind::Decode, rgba.error().message()});
    return std::move(*rgba);
  }
  if (looks_like_jpeg(bytes)) return decode_jpeg_rgba(bytes, limits);
  return std::unexpected(
      PictureError{PictureErrorKind::NotPicture, "the picture format could not be determined"});
}

PictureResult<Picture> load_picture_rgba(const std::filesystem::path& path,
                                         const DecodeLimits& limits) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_error(errno));
  const vk::base::UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(PictureError{PictureErrorKind::Io, "not a regular file"});
  }
  const std::uint64_t cap = limits.max_bytes;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > cap) {
    return std::unexpected(
        PictureError{PictureErrorKind::MemoryLimit, "picture file exceeds the memory limit"});
  }
  // Read to the end rather than to the size seen by fstat: a file that grows while it is read is
  // refused once it passes the limit.
  Bytes bytes;
  try {
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
      if (done == bytes.size()) {
        if (bytes.size() > cap) {
          return std::unexpected(
              PictureError{PictureErrorKind::MemoryLimit, "picture file exceeds the memory limit"});
        }
        bytes.resize(std::min<std::uint64_t>(cap + 1, bytes.size() * 2));
      }
      const ssize_t r = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(io_error(errno));
      if (r == 0) break;
      done += static_cast<std::size_t>(r);
    }
    bytes.resize(done);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PictureError{PictureErrorKind::MemoryLimit, "out of memory"});
  }
  return decode_picture_rgba(bytes, limits);
}

}  // namespace vk::stego
