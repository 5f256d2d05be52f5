#include "vk/stego/stego.hpp"

#include <cstring>
#include <new>

#include "vk/base/byte_order.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/stego/region.hpp"

namespace vk::stego {
namespace {

__extension__ using u128 = unsigned __int128;

u128 exact_slots(std::uint32_t width, std::uint32_t height) noexcept {
  return u128{3} * width * height;
}

constexpr std::array<std::uint8_t, 4> kDefaultMagic = {'K', 'V', 'L', 'T'};

std::uint64_t default_raw_bytes(std::uint32_t width, std::uint32_t height) noexcept {
  return static_cast<std::uint64_t>(exact_slots(width, height) / 8);
}

std::uint64_t stealth_raw_bytes(std::uint32_t width, std::uint32_t height) noexcept {
  return static_cast<std::uint64_t>(exact_slots(width, height) / 7 * 3 / 8);
}

std::expected<Bytes, StegoError> frame_with(ByteView prefix, ByteView data) {
  if (data.size() > 0xffffffffu) {
    return std::unexpected(StegoError::insufficient_capacity(data.size(), 0xffffffffu));
  }
  Bytes frame;
  try {
    frame.reserve(prefix.size() + 8 + data.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(StegoError::memory("out of memory building the frame"));
  }
  frame.insert(frame.end(), prefix.begin(), prefix.end());
  vk::base::append_le32(frame, static_cast<std::uint32_t>(data.size()));
  frame.insert(frame.end(), data.begin(), data.end());
  vk::base::append_le32(frame, fnv1a32(data));
  return frame;
}

// A grey picture gets the colour layout of the same depth: its three carried bits per pixel need
// three independent values.
std::expected<Picture, StegoError> grey_as_colour(const Picture& picture) {
  const bool alpha = has_alpha(picture.format);
  const std::size_t bpc = bytes_per_channel(picture.format);
  Picture out;
  out.width = picture.width;
  out.height = picture.height;
  out.format = bpc == 2 ? (alpha ? PixelFormat::Rgba16 : PixelFormat::Rgb16)
                        : (alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8);
  const std::uint64_t n = picture.pixel_count();
  try {
    out.pixels.resize(n * bytes_per_pixel(out.format));
  } catch (const std::bad_alloc&) {
    return std::unexpected(StegoError::memory("out of memory converting the picture"));
  }
  const std::size_t in_px = bytes_per_pixel(picture.format);
  const std::size_t out_px = bytes_per_pixel(out.format);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* src = picture.pixels.data() + i * in_px;
    std::uint8_t* dst = out.pixels.data() + i * out_px;
    for (int c = 0; c < 3; ++c) std::memcpy(dst + c * bpc, src, bpc);
    if (alpha) std::memcpy(dst + 3 * bpc, src + bpc, bpc);
  }
  return out;
}

bool is_grey(PixelFormat format) noexcept {
  return channel_count(format) <= 2;
}

// Sequential embedding: frame bit i goes to slot i; a touched pixel is written back in the
// picture's own format (16-bit channels, alpha included, as their 8-bit value times 257).
void embed_sequential(Picture& picture, ByteView frame) {
  const std::uint64_t total = std::uint64_t{frame.size()} * 8;
  auto bit = [&](std::uint64_t i) -> std::uint8_t {
    return static_cast<std::uint8_t>((frame[i / 8] >> (7 - i % 8)) & 1u);
  };
  const std::size_t channels = channel_count(picture.format);
  const bool deep = bytes_per_channel(picture.format) == 2;
  const std::size_t px_bytes = bytes_per_pixel(picture.format);
  for (std::uint64_t p = 0, i = 0; i < total; ++p, i += 3) {
    std::uint8_t* px = picture.pixels.data() + p * px_bytes;
    if (!deep) {
      for (std::uint64_t c = 0; c < 3 && i + c < total; ++c) {
        px[c] = static_cast<std::uint8_t>((px[c] & 0xfeu) | bit(i + c));
      }
      continue;
    }
    auto rgba = read_rgba8(picture, p);
    for (std::uint64_t c = 0; c < 3 && i + c < total; ++c) {
      rgba[c] = static_cast<std::uint8_t>((rgba[c] & 0xfeu) | bit(i + c));
    }
    for (std::size_t c = 0; c < channels; ++c) {
      const std::uint16_t v = static_cast<std::uint16_t>(rgba[c] * 257u);
      std::memcpy(px + 2 * c, &v, 2);
    }
  }
}

std::expected<SecretBuffer, StegoError> extract_default(const Picture& picture) {
  const Bytes header = lsb_read_bits(picture, 0, 8);
  vk::base::ByteReader head(header);
  const auto magic = head.read_bytes(4);
  std::uint32_t length = 0;
  if (!magic || std::memcmp(magic->data(), kDefaultMagic.data(), 4) != 0 ||
      !head.read_le32(length)) {
    return std::unexpected(StegoError::invalid_magic());
  }
  const std::uint64_t n = length;
  if (n > default_raw_bytes(picture.width, picture.height)) {
    return std::unexpected(StegoError::extraction_failed());
  }
  Bytes data = lsb_read_bits(picture, 64, n);
  const Bytes stored = lsb_read_bits(picture, 64 + 8 * n, 4);
  std::uint32_t sum = 0;
  const bool ok = vk::base::ByteReader(stored).read_le32(sum) && fnv1a32(data) == sum;
  auto result = vk::memory::copy_secret_from_slice(data);
  vk::memory::secure_zero(data.data(), data.size());
  if (!ok) return std::unexpected(StegoError::checksum_mismatch());
  return result;
}

std::expected<void, StegoError> embed_stealth(Picture& picture, ByteView data, ByteView key) {
  const std::uint64_t capacity = stealth_raw_bytes(picture.width, picture.height);
  const std::uint64_t needed = std::uint64_t{data.size()} + kStealthFrameOverhead;
  if (needed > capacity)
    return std::unexpected(StegoError::insufficient_capacity(needed, capacity));
  const u128 slots = exact_slots(picture.width, picture.height);
  if (slots > 0xffffffffu) {
    return std::unexpected(StegoError::invalid_image("picture too large for a slot order"));
  }
  auto frame = build_stealth_frame(data);
  if (!frame) return std::unexpected(frame.error());
  vk::base::ScopeExit wipe([&b = *frame] { vk::memory::secure_zero(b.data(), b.size()); });
  // Only the start of the order that the frame occupies is built.
  auto order = RegionOrder::prepare_whole_picture(key, static_cast<std::uint64_t>(slots));
  if (!order) return std::unexpected(order.error());
  auto used = order->prefix(matrix_order_length(frame->size()));
  if (!used) return std::unexpected(used.error());
  auto rgba = to_rgba8(picture);
  if (!rgba) return std::unexpected(rgba.error());
  if (rgba->size() < picture.pixel_count() * 4) {
    return std::unexpected(StegoError::invalid_image("Failed to reconstruct image"));
  }
  matrix_embed(*rgba, *used, *frame);
  picture.format = PixelFormat::Rgba8;
  picture.pixels = std::move(*rgba);
  return {};
}

std::expected<SecretBuffer, StegoError> extract_stealth(const Picture& picture, ByteView key) {
  const u128 slots = exact_slots(picture.width, picture.height);
  if (slots > 0xffffffffu) {
    return std::unexpected(StegoError::invalid_image("picture too large for a slot order"));
  }
  auto order = RegionOrder::prepare_whole_picture(key, static_cast<std::uint64_t>(slots));
  if (!order) return std::unexpected(order.error());
  if (picture.format == PixelFormat::Rgba8) return extract_f5_region_frame(picture.pixels, *order);
  auto rgba = to_rgba8(picture);
  if (!rgba) return std::unexpected(rgba.error());
  return extract_f5_region_frame(*rgba, *order);
}

}  // namespace

const char* stego_mode_name(StegoMode mode) noexcept {
  return mode == StegoMode::Stealth ? "Stealth" : "Default";
}

std::uint32_t fnv1a32(ByteView data) noexcept {
  std::uint32_t hash = kFnvOffsetBasis;
  for (std::uint8_t byte : data) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
  return hash;
}

std::uint64_t slot_count(std::uint32_t width, std::uint32_t height) noexcept {
  const u128 slots = exact_slots(width, height);
  return slots > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(slots);
}

std::uint64_t matrix_capacity_bytes(std::uint64_t count) noexcept {
  return count / 7 * 3 / 8;
}

StegoCapacity stego_capacity(StegoMode mode, std::uint32_t width, std::uint32_t height) noexcept {
  StegoCapacity c;
  if (mode == StegoMode::Default) {
    c.raw_bytes = default_raw_bytes(width, height);
    c.max_payload_bytes =
        c.raw_bytes < kDefaultFrameOverhead ? 0 : c.raw_bytes - kDefaultFrameOverhead;
    c.recommended_bytes = static_cast<std::uint64_t>(u128{c.max_payload_bytes} * 80 / 100);
    c.stealth = false;
  } else {
    c.raw_bytes = stealth_raw_bytes(width, height);
    c.max_payload_bytes =
        c.raw_bytes < kStealthFrameOverhead ? 0 : c.raw_bytes - kStealthFrameOverhead;
    c.recommended_bytes = c.max_payload_bytes / 2;
    c.stealth = true;
  }
  return c;
}

std::expected<Bytes, StegoError> build_default_frame(ByteView data) {
  return frame_with(kDefaultMagic, data);
}

std::expected<Bytes, StegoError> build_stealth_frame(ByteView data) {
  return frame_with({}, data);
}

std::expected<void, StegoError> stego_embed(StegoMode mode, Picture& picture, ByteView data,
                                            ByteView key) {
  const std::uint64_t expected_size = picture.pixel_count() * bytes_per_pixel(picture.format);
  if (picture.pixels.size() != expected_size) {
    return std::unexpected(StegoError::invalid_image("picture buffer size mismatch"));
  }
  if (mode == StegoMode::Stealth) return embed_stealth(picture, data, key);

  const std::uint64_t capacity = default_raw_bytes(picture.width, picture.height);
  const std::uint64_t needed = std::uint64_t{data.size()} + kDefaultFrameOverhead;
  if (needed > capacity)
    return std::unexpected(StegoError::insufficient_capacity(needed, capacity));
  auto frame = build_default_frame(data);
  if (!frame) return std::unexpected(frame.error());
  vk::base::ScopeExit wipe([&b = *frame] { vk::memory::secure_zero(b.data(), b.size()); });
  if (is_grey(picture.format)) {
    auto colour = grey_as_colour(picture);
    if (!colour) return std::unexpected(colour.error());
    embed_sequential(*colour, *frame);
    picture = std::move(*colour);
    return {};
  }
  embed_sequential(picture, *frame);
  return {};
}

std::expected<SecretBuffer, StegoError> stego_extract(StegoMode mode, const Picture& picture,
                                                      ByteView key) {
  const std::uint64_t expected_size = picture.pixel_count() * bytes_per_pixel(picture.format);
  if (picture.pixels.size() != expected_size) {
    return std::unexpected(StegoError::invalid_image("picture buffer size mismatch"));
  }
  try {
    if (mode == StegoMode::Stealth) return extract_stealth(picture, key);
    return extract_default(picture);
  } catch (const std::bad_alloc&) {
    return std::unexpected(StegoError::memory("out of memory extracting the payload"));
  }
}

Bytes lsb_read_bits(const Picture& picture, std::uint64_t first_slot, std::uint64_t byte_count) {
  Bytes out(byte_count, 0);
  const std::uint64_t slots = slot_count(picture.width, picture.height);
  const std::uint64_t want = byte_count * 8;
  if (first_slot >= slots) return out;
  const std::uint64_t available = std::min(want, slots - first_slot);
  const std::size_t px_bytes = bytes_per_pixel(picture.format);
  const bool fast = picture.format == PixelFormat::Rgb8 || picture.format == PixelFormat::Rgba8;
  for (std::uint64_t j = 0; j < available; ++j) {
    const std::uint64_t slot = first_slot + j;
    std::uint8_t value;
    if (fast) {
      value = picture.pixels[(slot / 3) * px_bytes + slot % 3];
    } else {
      value = read_rgba8(picture, slot / 3)[slot % 3];
    }
    out[j / 8] = static_cast<std::uint8_t>(out[j / 8] | (value & 1u) << (7 - j % 8));
  }
  return out;
}

}  // namespace vk::stego
