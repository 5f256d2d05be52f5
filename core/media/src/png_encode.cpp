// The PNG encoder of the renditions and of the PDF pages. It encodes pixels this side holds and
// decodes nothing, so the vault side keeps it: PDF pages arrive from their render program as
// RGBA pixels and are encoded here.
#include <spng.h>

#include <cstdlib>
#include <string>

#include "vk/media/pdf_engine.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::media {

namespace {

struct Encoder {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() {
    if (ctx) spng_ctx_free(ctx);
  }
};

PreviewError internal(std::string text) {
  return PreviewError{PreviewError::Kind::Internal, std::move(text)};
}

}  // namespace

std::expected<vk::memory::SecureBytes, PreviewError> encode_png_rgba(const std::uint8_t* rgba,
                                                                     std::uint32_t w,
                                                                     std::uint32_t h,
                                                                     std::string_view label) {
  Encoder c;
  const auto fail = [&](int e) {
    return std::unexpected(internal(std::string(label) + spng_strerror(e)));
  };
  if (!c.ctx) return std::unexpected(internal(std::string(label) + "out of memory"));
  spng_set_option(c.ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int e = spng_set_ihdr(c.ctx, &ihdr); e != 0) return fail(e);
  const std::size_t len = static_cast<std::size_t>(w) * h * 4;
  if (int e = spng_encode_image(c.ctx, rgba, len, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE); e != 0)
    return fail(e);
  std::size_t out_len = 0;
  int error = 0;
  auto* out = static_cast<std::uint8_t*>(spng_get_png_buffer(c.ctx, &out_len, &error));
  if (!out) return fail(error);
  vk::memory::SecureBytes png(out, out + out_len);
  vk::memory::secure_zero(out, out_len);
  std::free(out);
  return png;
}

}  // namespace vk::media
