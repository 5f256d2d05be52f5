// Cover and recovery pictures: PNG through the PNG codec, JPEG through libjpeg-turbo, both as
// 8-bit RGBA within the decode limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "vk/stego/picture.hpp"

namespace vk::stego {

namespace {

constexpr std::uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

PictureError io_error(int err) { return PictureError{PictureErrorKind::Io, std::strerror(err)}; }

struct JpegFailure {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->text);
  std::longjmp(failure->jump, 1);
}

void jpeg_quiet(j_common_ptr /*info*/, int /*level*/) {}

// Everything the decoder touches lives here, outside the frame that calls setjmp, so a jump back
// leaves no object half built.
struct JpegJob {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  DecodeLimits limits;
  Picture picture;
  PictureError error{PictureErrorKind::Decode, ""};
  bool too_large = false;
};

// Returns true on success; every libjpeg failure comes back through the jump.
bool run_jpeg(JpegJob* job) {
  jpeg_decompress_struct info;
  JpegFailure failure;
  std::memset(&info, 0, sizeof info);
  info.err = jpeg_std_error(&failure.base);
  failure.base.error_exit = &jpeg_fail;
  failure.base.emit_message = &jpeg_quiet;
  failure.text[0] = '\0';
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&info);
    job->error = PictureError{PictureErrorKind::Decode, failure.text};
    return false;
  }
  jpeg_create_decompress(&info);
  // libjpeg's own working memory stays under the same limit as the pixels.
  info.mem->max_memory_to_use = static_cast<long>(job->limits.max_bytes);
  jpeg_mem_src(&info, job->data, static_cast<unsigned long>(job->size));
  jpeg_read_header(&info, TRUE);
  const std::uint64_t pixels = std::uint64_t{info.image_width} * info.image_height;
  if (pixels > job->limits.max_pixels || pixels * 4 > job->limits.max_bytes) {
    job->too_large = pixels > job->limits.max_pixels;
    job->error = job->too_large
                     ? PictureError{PictureErrorKind::TooLarge, "", info.image_width,
                                    info.image_height}
                     : PictureError{PictureErrorKind::MemoryLimit,
                                    "decoded picture exceeds the memory limit"};
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  if (info.output_components != 4) {
    jpeg_destroy_decompress(&info);
    job->error = PictureError{PictureErrorKind::Decode, "unexpected JPEG output layout"};
    return false;
  }
  job->picture.width = info.output_width;
  job->picture.height = info.output_height;
  job->picture.format = PixelFormat::Rgba8;
  job->picture.pixels.assign(static_cast<std::size_t>(pixels) * 4, 0);
  const std::size_t stride = std::size_t{info.output_width} * 4;
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = job->picture.pixels.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

PictureResult<Picture> decode_jpeg(ByteView bytes, const DecodeLimits& limits) {
  auto job = std::make_unique<JpegJob>();
  job->data = bytes.data();
  job->size = bytes.size();
  job->limits = limits;
  bool ok = false;
  try {
    ok = run_jpeg(job.get());
  } catch (const std::bad_alloc&) {
    return std::unexpected(PictureError{PictureErrorKind::MemoryLimit, "out of memory"});
  }
  if (!ok) return std::unexpected(job->error);
  return std::move(job->picture);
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
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) {
    return decode_jpeg(bytes, limits);
  }
  return std::unexpected(
      PictureError{PictureErrorKind::NotPicture, "the picture format could not be determined"});
}

PictureResult<Picture> load_picture_rgba(const std::filesystem::path& path,
                                         const DecodeLimits& limits) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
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
