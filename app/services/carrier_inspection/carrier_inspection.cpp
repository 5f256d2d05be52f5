#include "services/carrier_inspection/carrier_inspection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "vk/app/login_carrier.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/base/byte_order.hpp"
#include "vk/codec/utf8.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/position_keys.hpp"
#include "vk/stego/stego.hpp"
#include "vk/stego/wav.hpp"

namespace vk::app {

namespace fs = std::filesystem;
using vk::memory::SecretBuffer;
using vk::memory::SecureBytes;

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::string lower_extension(const fs::path& path) {
  // The part after the last dot of the name; a leading dot does not count, ".." has none.
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {};
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool begins_with_vault_magic(std::span<const std::uint8_t> data) {
  return data.size() >= kVaultStegoMagic.size() &&
         std::equal(kVaultStegoMagic.begin(), kVaultStegoMagic.end(), data.begin());
}

std::mutex g_key_source_mutex;
CarrierKeySource& key_source_slot() {
  static CarrierKeySource source{[] { return load_login_stego_hw_seed(); },
                                 []() -> std::optional<std::vector<SecureBytes>> {
                                   auto keys = vk::hardware::load_carrier_position_keys();
                                   if (!keys) return std::nullopt;
                                   std::vector<SecureBytes> out;
                                   out.reserve(keys->size());
                                   for (const auto& key : *keys)
                                     out.emplace_back(key.bytes().begin(), key.bytes().end());
                                   return out;
                                 }};
  return source;
}

// The WAV frame test: "KVLT", length L, L data bytes, FNV-1a checksum, one bit per sample.
ExistingPayloadKind classify_wav(const fs::path& path) {
  auto wav = vk::stego::read_wav_file(path);
  if (!wav) return ExistingPayloadKind::None;
  const auto& samples = wav->samples;
  const std::uint64_t n = samples.size();
  if (n < 64) return ExistingPayloadKind::None;
  const auto head = vk::stego::extract_wav_lsb_bytes(samples, 0, 8);
  vk::base::ByteReader frame(head);
  const auto magic = frame.read_bytes(4);
  std::uint32_t stored_length = 0;
  if (!magic || !std::equal(magic->begin(), magic->end(), "KVLT") ||
      !frame.read_le32(stored_length)) {
    return ExistingPayloadKind::None;
  }
  const std::uint64_t length = stored_length;
  if (n < 8 * length + 96) return ExistingPayloadKind::None;
  try {
    auto data = vk::stego::extract_wav_lsb_bytes(samples, 64, length);
    const auto sum = vk::stego::extract_wav_lsb_bytes(samples, 64 + 8 * length, 4);
    std::uint32_t stored = 0;
    const bool vault = vk::base::ByteReader(sum).read_le32(stored) &&
                       vk::stego::fnv1a32(data) == stored && begins_with_vault_magic(data);
    vk::memory::secure_zero(data.data(), data.size());
    return vault ? ExistingPayloadKind::VaultStego : ExistingPayloadKind::None;
  } catch (const std::bad_alloc&) {
    return ExistingPayloadKind::None;
  }
}

}  // namespace

std::string_view existing_payload_kind_text(ExistingPayloadKind kind) {
  switch (kind) {
    case ExistingPayloadKind::LoginStego:
      return "loginStego";
    case ExistingPayloadKind::VaultStego:
      return "vaultStego";
    case ExistingPayloadKind::None:
      break;
  }
  return "none";
}

bool check_path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, AppError> check_login_picture_pixels(std::uint32_t width,
                                                         std::uint32_t height) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels < kMinLoginPicturePixels) return std::unexpected(AppError::insufficient_capacity());
  if (pixels > kMaxLoginPicturePixels) {
    return std::unexpected(AppError::validation("Picture too large (" + std::to_string(width) +
                                                "x" + std::to_string(height) +
                                                "): a login picture may have at most " +
                                                std::to_string(kMaxLoginPicturePixels / 1'000'000) +
                                                " megapixels. Choose an ordinary photo."));
  }
  return {};
}

std::expected<PictureDimensions, std::string> read_picture_dimensions(
    std::span<const std::uint8_t> head) {
  if (head.size() < kPngSignature.size() ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), head.begin())) {
    return std::unexpected("The image format could not be determined");
  }
  // The first chunk of a PNG is its 13-byte IHDR: width and height lead it.
  vk::base::ByteReader chunk(head);
  std::uint32_t length = 0;
  std::optional<std::span<const std::uint8_t>> type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (!chunk.skip(kPngSignature.size()) || !chunk.read_be32(length) || length != 13 ||
      !(type = chunk.read_bytes(4)) || std::memcmp(type->data(), "IHDR", 4) != 0 ||
      !chunk.read_be32(width) || !chunk.read_be32(height)) {
    return std::unexpected("Format error decoding Png: missing IHDR chunk");
  }
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) {
    return std::unexpected("Format error decoding Png: invalid image dimensions");
  }
  return PictureDimensions{width, height};
}

std::expected<PictureDimensions, std::string> read_picture_dimensions(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::array<std::uint8_t, 24> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return read_picture_dimensions(std::span<const std::uint8_t>(head.data(), got));
}

CarrierKeySource machine_carrier_keys() {
  std::lock_guard lock(g_key_source_mutex);
  return key_source_slot();
}

void install_carrier_key_source(CarrierKeySource source) {
  std::lock_guard lock(g_key_source_mutex);
  auto& slot = key_source_slot();
  if (source.hardware_seed) slot.hardware_seed = std::move(source.hardware_seed);
  if (source.position_keys) slot.position_keys = std::move(source.position_keys);
}

std::uint64_t login_probe_frame_bytes() {
  return vk::auth::kLoginEnvelopeMinLength + 8;
}

// ---- The decoded picture -----------------------------------------------------------------------

struct CarrierPicture::State {
  vk::stego::Picture picture;  // 8-bit RGBA
  struct Prepared {
    SecretBuffer key;
    int half = 0;
    vk::stego::RegionOrder order;
  };
  std::vector<Prepared> orders;

  std::expected<vk::stego::RegionOrder*, vk::stego::StegoError> order(
      std::span<const std::uint8_t> key, int half) {
    for (auto& p : orders) {
      if (p.half == half && p.key.size() == key.size() &&
          vk::crypto::constant_time_eq(p.key.bytes(), key)) {
        return &p.order;
      }
    }
    const auto region =
        vk::stego::picture_half(vk::stego::slot_count(picture.width, picture.height), half);
    auto fresh = vk::stego::RegionOrder::prepare(key, region.start, region.count);
    if (!fresh) return std::unexpected(fresh.error());
    orders.push_back({vk::memory::copy_secret_from_slice(key), half, std::move(*fresh)});
    return &orders.back().order;
  }
};

CarrierPicture::CarrierPicture(std::unique_ptr<State> state) : state_(std::move(state)) {}
CarrierPicture::CarrierPicture(CarrierPicture&&) noexcept = default;
CarrierPicture& CarrierPicture::operator=(CarrierPicture&&) noexcept = default;
CarrierPicture::~CarrierPicture() = default;

vk::stego::PictureResult<CarrierPicture> CarrierPicture::open(const fs::path& path,
                                                              std::span<const OrderWish> wishes) {
  try {
    std::vector<vk::stego::RegionOrderRequest> requests;
    requests.reserve(wishes.size());
    for (const auto& w : wishes) {
      requests.push_back({w.key, w.half, vk::stego::matrix_order_length(w.frame_bytes)});
    }
    auto decoded = vk::stego::decode_picture_file_with_orders(path, requests);
    if (!decoded) return std::unexpected(decoded.error());
    auto state = std::make_unique<State>();
    auto rgba = vk::stego::as_rgba8_picture(decoded->picture);
    if (!rgba) {
      return std::unexpected(
          vk::stego::PictureError{vk::stego::PictureErrorKind::Decode, rgba.error().message()});
    }
    state->picture = std::move(*rgba);
    decoded->picture.pixels = {};
    for (std::size_t i = 0; i < wishes.size(); ++i) {
      // An order that could not be prepared ahead is built again when it is needed.
      if (!decoded->orders[i]) continue;
      state->orders.push_back({vk::memory::copy_secret_from_slice(wishes[i].key), wishes[i].half,
                               std::move(*decoded->orders[i])});
    }
    return CarrierPicture(std::move(state));
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        vk::stego::PictureError{vk::stego::PictureErrorKind::MemoryLimit, "out of memory"});
  }
}

std::uint32_t CarrierPicture::width() const {
  return state_->picture.width;
}
std::uint32_t CarrierPicture::height() const {
  return state_->picture.height;
}
const vk::stego::Picture& CarrierPicture::picture() const {
  return state_->picture;
}

std::expected<SecretBuffer, vk::stego::StegoError> CarrierPicture::extract(
    std::span<const std::uint8_t> key, int half) {
  try {
    auto order = state_->order(key, half);
    if (!order) return std::unexpected(order.error());
    return vk::stego::extract_f5_region_frame(state_->picture.pixels, **order);
  } catch (const std::bad_alloc&) {
    return std::unexpected(vk::stego::StegoError::memory("out of memory"));
  }
}

bool CarrierPicture::holds_login_envelopes(std::span<const std::uint8_t> key) {
  // Either half is enough: a picture whose other half was damaged still carries a vault, and
  // taking it for a fresh photo would let creation write over it. The real half first: a login
  // picture then costs one order, not two.
  for (int half : {0, 1}) {
    auto envelope = extract(key, half);
    if (envelope && vk::auth::parse_login_seal_envelope(envelope->bytes())) return true;
  }
  return false;
}

void CarrierPicture::forget_orders(std::span<const std::uint8_t> key) {
  auto& orders = state_->orders;
  std::erase_if(orders, [&](const State::Prepared& p) {
    return p.key.size() == key.size() && vk::crypto::constant_time_eq(p.key.bytes(), key);
  });
}

bool CarrierPicture::holds_vault_frame() const {
  auto data = vk::stego::stego_extract(vk::stego::StegoMode::Default, state_->picture, {});
  return data && begins_with_vault_magic(data->bytes());
}

std::expected<vk::stego::Bytes, std::string> CarrierPicture::embed_and_encode(
    std::span<const std::uint8_t> real_envelope, std::span<const std::uint8_t> decoy_envelope,
    std::span<const std::uint8_t> key) {
  try {
    auto order0 = state_->order(key, 0);
    if (!order0) return std::unexpected(order0.error().message());
    auto order1 = state_->order(key, 1);
    if (!order1) return std::unexpected(order1.error().message());
    auto& pixels = state_->picture.pixels;
    if (auto ok = vk::stego::embed_f5_region(pixels, real_envelope, **order0); !ok) {
      return std::unexpected(ok.error().message());
    }
    if (auto ok = vk::stego::embed_f5_region(pixels, decoy_envelope, **order1); !ok) {
      return std::unexpected(ok.error().message());
    }
    auto png = vk::stego::encode_png(state_->picture);
    if (!png) return std::unexpected(png.error().message());
    return std::move(*png);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

// ---- The classifier ----------------------------------------------------------------------------

std::expected<ExistingPayloadKind, AppError> classify_carrier_file(const fs::path& path,
                                                                   CarrierPicture* decoded) {
  return classify_carrier_file_with(path, machine_carrier_keys(), decoded);
}

std::expected<ExistingPayloadKind, AppError> classify_carrier_file_with(
    const fs::path& path, const CarrierKeySource& keys, CarrierPicture* decoded) {
  // The machine must be able to give its seed at all; the seed itself is let go at once.
  if (!keys.hardware_seed()) {
    return std::unexpected(AppError::hardware_required(std::string(kHardwareTrustRootUnavailable)));
  }
  const bool png_name = require_png_carrier_path(path.string()).has_value();
  std::optional<CarrierPicture> own;
  CarrierPicture* picture = decoded;
  if (png_name) {
    std::optional<std::vector<SecureBytes>> position_keys = keys.position_keys();
    if (picture == nullptr) {
      // One decoding for every probe and the vault test. The orders are built after it, only for
      // a file that decoded: a header alone must not cost the memory of several orders.
      auto opened = CarrierPicture::open(path);
      if (opened) {
        own.emplace(std::move(*opened));
        picture = &*own;
      }
    }
    if (position_keys && picture != nullptr) {
      for (const auto& key : *position_keys) {
        if (picture->holds_login_envelopes(key)) return ExistingPayloadKind::LoginStego;
        picture->forget_orders(key);
      }
    }
    auto seed = keys.hardware_seed();
    if (!seed) return ExistingPayloadKind::LoginStego;
    if (picture != nullptr) {
      if (picture->holds_login_envelopes(*seed)) return ExistingPayloadKind::LoginStego;
      picture->forget_orders(*seed);
    }
  }
  const std::string ext = lower_extension(path);
  if (ext.empty() || !vk::codec::is_valid_utf8(ext)) return ExistingPayloadKind::None;
  if (ext == "png") {
    if (picture == nullptr) return ExistingPayloadKind::None;
    return picture->holds_vault_frame() ? ExistingPayloadKind::VaultStego
                                        : ExistingPayloadKind::None;
  }
  if (ext == "wav") return classify_wav(path);
  return ExistingPayloadKind::None;
}

}  // namespace vk::app
