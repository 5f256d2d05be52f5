// JPEG through libjpeg-turbo. libjpeg reports every error by calling error_exit, which must not
// return: it jumps back to the setjmp in run_decoder. Everything the decoder and the jump touch
// lives in a heap-held Job, so no object with a destructor is skipped by the jump and no local
// changed after setjmp is read after it.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "vk/memory/secret_buffer.hpp"
#include "vk/stego/jpeg.hpp"

namespace vk::stego {

namespace {

struct Failure {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
  bool refuse_damage = false;
};

void on_error(j_common_ptr info) {
  auto* failure = reinterpret_cast<Failure*>(info->err);
  (*info->err->format_message)(info, failure->text);
  std::longjmp(failure->jump, 1);
}

// The warnings that mean the picture's data is damaged: it ends early, or the entropy-coded data
// holds bytes that do not belong there. Other warnings (an unknown JFIF revision, an Adobe
// transform flag) say nothing about the pixels.
bool is_damage_warning(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_NOT_SEQUENTIAL:
      return true;
    default:
      return false;
  }
}

// Warnings (level -1) are not failures unless the caller refuses damage; trace messages (level 0
// and up) never are.
void on_message(j_common_ptr info, int level) {
  auto* failure = reinterpret_cast<Failure*>(info->err);
  if (level >= 0 || !failure->refuse_damage || !is_damage_warning(info->err->msg_code)) return;
  (*info->err->format_message)(info, failure->text);
  std::longjmp(failure->jump, 1);
}

struct Job {
  jpeg_decompress_struct info;
  Failure failure;
  ByteView bytes;
  JpegOutput output = JpegOutput::Rgba8;
  JpegDamage damage = JpegDamage::Tolerate;
  DecodeLimits limits;
  bool header_only = false;
  JpegReserve reserve = nullptr;
  void* context = nullptr;

  JpegShape shape;
  std::uint8_t* out = nullptr;      // the caller's memory, once reserved
  JSAMPARRAY cmyk_row = nullptr;    // libjpeg's pool memory for one CMYK row
  std::size_t cmyk_row_bytes = 0;
  PictureError error{PictureErrorKind::Decode, ""};
};

void wipe_partial(Job* job) noexcept {
  if (job->cmyk_row != nullptr) vk::memory::secure_zero(job->cmyk_row[0], job->cmyk_row_bytes);
  job->cmyk_row = nullptr;
  if (job->out != nullptr) vk::memory::secure_zero(job->out, static_cast<std::size_t>(job->shape.byte_count()));
}

void fail(Job* job, PictureError error) {
  wipe_partial(job);
  jpeg_destroy_decompress(&job->info);
  job->error = std::move(error);
}

// Adobe's inverted CMYK (what nearly every CMYK JPEG carries): each stored sample is 255 minus the
// ink, so the colour is the sample scaled by the stored K.
void cmyk_to_output(const std::uint8_t* cmyk, std::uint8_t* out, std::uint32_t width, int channels) {
  for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, out += channels) {
    const unsigned k = cmyk[3];
    out[0] = static_cast<std::uint8_t>(cmyk[0] * k / 255);
    out[1] = static_cast<std::uint8_t>(cmyk[1] * k / 255);
    out[2] = static_cast<std::uint8_t>(cmyk[2] * k / 255);
    if (channels == 4) out[3] = 255;
  }
}

bool run_decoder(Job* job) {
  auto& info = job->info;
  std::memset(&info, 0, sizeof info);
  info.err = jpeg_std_error(&job->failure.base);
  job->failure.base.error_exit = &on_error;
  job->failure.base.emit_message = &on_message;
  job->failure.text[0] = '\0';
  job->failure.refuse_damage = job->damage == JpegDamage::Refuse;
  if (setjmp(job->failure.jump) != 0) {
    fail(job, PictureError{PictureErrorKind::Decode, job->failure.text});
    return false;
  }
  jpeg_create_decompress(&info);
  // libjpeg's own working memory stays under the same limit as the pixels.
  info.mem->max_memory_to_use = static_cast<long>(
      std::min<std::uint64_t>(job->limits.max_bytes, std::numeric_limits<long>::max()));
  jpeg_mem_src(&info, job->bytes.data(), static_cast<unsigned long>(job->bytes.size()));
  jpeg_read_header(&info, TRUE);

  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  const bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
  const bool rgba = job->output == JpegOutput::Rgba8;
  job->shape = JpegShape{info.image_width, info.image_height, rgba ? 4 : grey ? 1 : 3};
  if (job->header_only) {
    jpeg_destroy_decompress(&info);
    return true;
  }

  const std::uint64_t pixels = std::uint64_t{info.image_width} * info.image_height;
  if (pixels > job->limits.max_pixels) {
    fail(job, PictureError{PictureErrorKind::TooLarge, "", info.image_width, info.image_height});
    return false;
  }
  if (job->shape.byte_count() > job->limits.max_bytes) {
    fail(job, PictureError{PictureErrorKind::MemoryLimit, "decoded picture exceeds the memory limit"});
    return false;
  }

  info.out_color_space = cmyk ? JCS_CMYK : rgba ? JCS_EXT_RGBA : grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info);
  const int decoded_channels = cmyk ? 4 : job->shape.channels;
  if (info.output_width != job->shape.width || info.output_height != job->shape.height ||
      info.output_components != decoded_channels) {
    fail(job, PictureError{PictureErrorKind::Decode, "unexpected JPEG output layout"});
    return false;
  }
  std::uint8_t* out = job->reserve(job->context, job->shape);
  if (out == nullptr) {
    fail(job, PictureError{PictureErrorKind::MemoryLimit, "out of memory"});
    return false;
  }
  job->out = out;
  const std::size_t stride = std::size_t{job->shape.width} * static_cast<std::size_t>(job->shape.channels);
  if (cmyk) {
    job->cmyk_row_bytes = std::size_t{job->shape.width} * 4;
    job->cmyk_row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                              static_cast<JDIMENSION>(job->cmyk_row_bytes), 1);
  }
  while (info.output_scanline < info.output_height) {
    const std::size_t y = info.output_scanline;
    JSAMPROW row = cmyk ? job->cmyk_row[0] : out + stride * y;
    // The memory source never suspends, so every call yields a row or jumps out.
    if (jpeg_read_scanlines(&info, &row, 1) != 1) {
      fail(job, PictureError{PictureErrorKind::Decode, "JPEG decoder stopped early"});
      return false;
    }
    if (cmyk) cmyk_to_output(job->cmyk_row[0], out + stride * y, job->shape.width, job->shape.channels);
  }
  // The row lives in the image pool, which finishing the decompression frees.
  if (job->cmyk_row != nullptr) vk::memory::secure_zero(job->cmyk_row[0], job->cmyk_row_bytes);
  job->cmyk_row = nullptr;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

PictureResult<JpegShape> run(ByteView jpeg, JpegOutput output, const DecodeLimits& limits,
                             bool header_only, JpegReserve reserve, void* context,
                             JpegDamage damage = JpegDamage::Tolerate) {
  std::unique_ptr<Job> job;
  try {
    job = std::make_unique<Job>();
  } catch (const std::bad_alloc&) {
    return std::unexpected(PictureError{PictureErrorKind::MemoryLimit, "out of memory"});
  }
  job->bytes = jpeg;
  job->output = output;
  job->damage = damage;
  job->limits = limits;
  job->header_only = header_only;
  job->reserve = reserve;
  job->context = context;
  if (!run_decoder(job.get())) return std::unexpected(std::move(job->error));
  return job->shape;
}

}  // namespace

bool looks_like_jpeg(ByteView bytes) noexcept {
  return bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff;
}

PictureResult<JpegShape> read_jpeg_shape(ByteView jpeg, JpegOutput output) {
  return run(jpeg, output, DecodeLimits{}, true, nullptr, nullptr);
}

PictureResult<JpegShape> decode_jpeg_into(ByteView jpeg, JpegOutput output,
                                          const DecodeLimits& limits, JpegReserve reserve,
                                          void* context, JpegDamage damage) {
  return run(jpeg, output, limits, false, reserve, context, damage);
}

PictureResult<JpegPixels> decode_jpeg(ByteView jpeg, JpegOutput output, const DecodeLimits& limits,
                                      JpegDamage damage) {
  vk::memory::SecureBytes pixels;
  const JpegReserve reserve = [](void* context, const JpegShape& shape) noexcept -> std::uint8_t* {
    auto* buffer = static_cast<vk::memory::SecureBytes*>(context);
    try {
      buffer->assign(static_cast<std::size_t>(shape.byte_count()), 0);
    } catch (const std::bad_alloc&) {
      return nullptr;
    } catch (const std::length_error&) {
      return nullptr;
    }
    return buffer->data();
  };
  auto shape = decode_jpeg_into(jpeg, output, limits, reserve, &pixels, damage);
  if (!shape) return std::unexpected(std::move(shape.error()));
  return JpegPixels{*shape, std::move(pixels)};
}

}  // namespace vk::stego
