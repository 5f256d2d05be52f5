// The picture half of the login picture codec: embedding the two envelopes into a picture file and
// extracting one of them again, through the steganography library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "vk/auth/login_picture.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/stego/picture.hpp"
#include "vk/stego/region.hpp"
#include "vk/stego/stego.hpp"

namespace vk::auth {
namespace {

using vk::memory::SecretBuffer;

// Extraction returns this one error for a wrong region, an unreadable picture or a missing frame
// alike, so the caller cannot tell the causes apart.
AuthError extraction_failed() {
  return AuthError::authentication_failed(AuthFailureReason::StegoExtractionFailed);
}

// The picture as 8-bit RGBA, moving the pixels when they already are.
std::expected<vk::stego::Bytes, vk::stego::StegoError> take_rgba8(vk::stego::Picture&& picture) {
  // Only the pixels are moved out; a picture in another format goes through a conversion that can
  // fail.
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
  // A bare file name has no parent path, so the current directory is used. The temporary must
  // share the target's directory, because rename cannot cross file systems.
  if (dir.empty()) dir = ".";
  auto random = vk::crypto::random_bytes(8);
  if (!random) return std::unexpected(AuthError::internal(random.error().message()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "." + target.stem().string() + ".vktmp-";
  for (std::uint8_t b : *random) {
    // High half first: the byte 0xa7 becomes "a7", and 8 bytes give the 16 digits.
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  name += target.extension().string();
  const std::filesystem::path temp = dir / name;

  // O_EXCL makes an existing name an error instead of overwriting it, and 0600 keeps the file
  // private to its owner until the final mode is set.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(AuthError::internal(errno_text(errno)));
  // The error number comes in as an argument because close and unlink may change errno before the
  // text is made.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(AuthError::internal(errno_text(err)));
  };
  std::size_t done = 0;
  // A write may take only part of the data: if 600 of 1000 bytes go out, the next call starts at
  // offset 600. An interrupted call is simply repeated.
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(errno);
    done += static_cast<std::size_t>(w);
  }
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  // Set on the descriptor before the rename, so the target appears with its final mode; unlike the
  // mode given to open, this one is not cut down by the umask.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  // The fail helper is not used from here on, since it would close the descriptor a second time.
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
  // Syncing the directory makes the rename itself durable. It is best effort: the new file is
  // already in place, so a failure here is not reported.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The order length traced ahead for an extraction: a frame holding the smallest login envelope.
// A longer envelope traces further once its length is read.
constexpr std::uint64_t kExpectedFrameBytes = kLoginEnvelopeMinLength + 8;

// Lengths are compared first, and only keys of equal length reach the constant-time comparison.
bool same_key(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && vk::crypto::constant_time_eq(a, b);
}

}  // namespace

// The decoded pixels with the orders prepared for their two halves. Index 0 or 1 selects the same
// half in keys and orders, and an empty order means none was prepared ahead.
struct DecodedLoginPicture::State {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  vk::stego::Bytes rgba;
  std::array<SecretBuffer, 2> keys;  // the key each order below was prepared under
  std::array<std::optional<vk::stego::RegionOrder>, 2> orders;
  // Set once embedding starts to change the pixels; afterwards both extract and embed_and_write
  // refuse.
  bool spent = false;

  // The prepared order of a half for this key, or a new one.
  std::expected<vk::stego::RegionOrder*, vk::stego::StegoError> order(
      std::span<const std::uint8_t> region_key, int region,
      std::optional<vk::stego::RegionOrder>& scratch) {
    // A prepared order is reused only under the key it was made for. The returned pointer refers
    // either to this state or to the caller's scratch, so scratch must outlive its use. The region
    // indexes the arrays unchecked and must be 0 or 1.
    if (orders[region] && same_key(keys[region].bytes(), region_key)) return &*orders[region];
    const auto half = vk::stego::picture_half(vk::stego::slot_count(width, height), region);
    auto fresh = vk::stego::RegionOrder::prepare(region_key, half.start, half.count);
    if (!fresh) return std::unexpected(fresh.error());
    // The new order goes to scratch and not into orders, which keeps each stored order paired with
    // its stored key.
    scratch.emplace(std::move(*fresh));
    return &*scratch;
  }
};

DecodedLoginPicture::DecodedLoginPicture(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here, where State is complete, as unique_ptr needs to
// delete it. A moved-from object holds no state and must not be used for extracting or embedding.
DecodedLoginPicture::DecodedLoginPicture(DecodedLoginPicture&&) noexcept = default;
DecodedLoginPicture& DecodedLoginPicture::operator=(DecodedLoginPicture&&) noexcept = default;
DecodedLoginPicture::~DecodedLoginPicture() = default;

// Uses one key for both halves and traces only as far as the smallest envelope needs, for callers
// that do not yet know the envelope's length.
std::expected<DecodedLoginPicture, AuthError> DecodedLoginPicture::open(
    const std::filesystem::path& picture_path, std::span<const std::uint8_t> key) {
  return open(picture_path, key, key, kExpectedFrameBytes);
}

std::expected<DecodedLoginPicture, AuthError> DecodedLoginPicture::open(
    const std::filesystem::path& picture_path, std::span<const std::uint8_t> region0_key,
    std::span<const std::uint8_t> region1_key, std::size_t frame_bytes) {
  try {
    // frame_bytes decides how far both orders are traced during decoding; it does not limit what
    // can be extracted later.
    const std::uint64_t length = vk::stego::matrix_order_length(frame_bytes);
    const vk::stego::RegionOrderRequest requests[] = {{region0_key, 0, length},
                                                      {region1_key, 1, length}};
    auto decoded = vk::stego::decode_picture_file_with_orders(picture_path, requests);
    if (!decoded) return std::unexpected(AuthError::internal(decoded.error().message()));
    auto state = std::make_unique<State>();
    state->width = decoded->picture.width;
    state->height = decoded->picture.height;
    auto rgba = take_rgba8(std::move(decoded->picture));
    if (!rgba) return std::unexpected(AuthError::internal(rgba.error().message()));
    state->rgba = std::move(*rgba);
    // The keys are only borrowed from the caller, so copies are kept for order() to compare with
    // the keys of later calls.
    state->keys[0] = vk::memory::copy_secret_from_slice(region0_key);
    state->keys[1] = vk::memory::copy_secret_from_slice(region1_key);
    // An order that could not be prepared ahead is prepared again when it is needed, and reports
    // its failure there.
    for (int r = 0; r < 2; ++r) {
      if (decoded->orders[r]) state->orders[r].emplace(std::move(*decoded->orders[r]));
    }
    return DecodedLoginPicture(std::move(state));
  } catch (const std::bad_alloc&) {
    return std::unexpected(AuthError::internal("out of memory"));
  }
}

// Reads one half's envelope without marking the picture spent, so it can be called again with
// another key or for the other half. Running out of memory gives the same error as a failed
// extraction.
std::expected<SecretBuffer, AuthError> DecodedLoginPicture::extract(
    std::span<const std::uint8_t> region_key, int region) {
  if (region != 0 && region != 1) return std::unexpected(extraction_failed());
  State& s = *state_;
  if (s.spent) return std::unexpected(extraction_failed());
  try {
    std::optional<vk::stego::RegionOrder> scratch;
    auto order = s.order(region_key, region, scratch);
    if (!order) return std::unexpected(extraction_failed());
    auto envelope = vk::stego::extract_f5_region_frame(s.rgba, **order);
    if (!envelope) return std::unexpected(extraction_failed());
    return std::move(*envelope);
  } catch (const std::bad_alloc&) {
    return std::unexpected(extraction_failed());
  }
}

// Puts the real envelope in half 0 and the decoy in half 1, then writes the result as a PNG. An
// empty decoy means half 1 is left as it is and region1_key is not used; otherwise both envelopes
// must have the same size.
std::expected<void, AuthError> DecodedLoginPicture::embed_and_write(
    const std::filesystem::path& source_path, const std::filesystem::path& output_path,
    std::span<const std::uint8_t> real_envelope, std::span<const std::uint8_t> decoy_envelope,
    std::span<const std::uint8_t> region0_key, std::span<const std::uint8_t> region1_key) {
  State& s = *state_;
  const bool keep_decoy = decoy_envelope.empty();
  if (s.spent || (!keep_decoy && real_envelope.size() != decoy_envelope.size())) {
    return std::unexpected(extraction_failed());
  }
  try {
    const std::uint64_t slots = vk::stego::slot_count(s.width, s.height);
    const auto r0 = vk::stego::picture_half(slots, 0);
    const auto r1 = vk::stego::picture_half(slots, 1);
    // Both capacity checks run before any pixel changes, so a refusal leaves nothing half done.
    const std::uint64_t needed = std::uint64_t{real_envelope.size()} + 8;
    // Each half must hold the envelope plus 8 bytes, so a 1000-byte envelope needs room for 1008.
    // Half 1 is checked only when a decoy will be written.
    if (needed > vk::stego::matrix_capacity_bytes(r0.count) ||
        (!keep_decoy && needed > vk::stego::matrix_capacity_bytes(r1.count))) {
      return std::unexpected(extraction_failed());
    }
    // Both scratch orders live to the end of the block because order0 and order1 may point into
    // them. Both orders are obtained before spent is set, so a failure here leaves the object
    // usable.
    std::optional<vk::stego::RegionOrder> scratch0, scratch1;
    auto order0 = s.order(region0_key, 0, scratch0);
    if (!order0) return std::unexpected(extraction_failed());
    vk::stego::RegionOrder* order1 = nullptr;
    if (!keep_decoy) {
      auto prepared = s.order(region1_key, 1, scratch1);
      if (!prepared) return std::unexpected(extraction_failed());
      order1 = *prepared;
    }
    // Set before the first embedding, since a failure from here on may leave changed pixels, and
    // the buffer is moved out further down.
    s.spent = true;
    if (!vk::stego::embed_f5_region(s.rgba, real_envelope, **order0)) {
      return std::unexpected(extraction_failed());
    }
    if (order1 != nullptr && !vk::stego::embed_f5_region(s.rgba, decoy_envelope, *order1)) {
      return std::unexpected(extraction_failed());
    }
    // The encoder is given the dimensions separately, so the buffer must hold 4 bytes per pixel.
    // The product is computed in 64 bits: 40000 by 40000 pixels need 6,400,000,000 bytes, more
    // than 32 bits can hold.
    if (s.rgba.size() < std::uint64_t{s.width} * s.height * 4) {
      return std::unexpected(extraction_failed());
    }
    vk::stego::Picture out{s.width, s.height, vk::stego::PixelFormat::Rgba8, std::move(s.rgba)};
    auto png = vk::stego::encode_png(out);
    if (!png) return std::unexpected(AuthError::internal(png.error().message()));

    // The new picture keeps the source's permission bits, never its set-id or sticky bits.
    mode_t mode = 0600;
    struct stat st {};
    // A source mode of 04755 yields 0755; if stat fails, the private 0600 remains.
    if (::stat(source_path.c_str(), &st) == 0) mode = st.st_mode & 0777;
    // The output may be the source itself, because its pixels and mode have already been read by
    // the time it is replaced.
    return write_replacing(output_path, *png, mode);
  } catch (const std::bad_alloc&) {
    return std::unexpected(AuthError::internal("out of memory"));
  }
}

// One-off extraction that keeps no decoded picture. A carrier flagged as not a picture is refused
// before the file is touched.
std::expected<SecretBuffer, AuthError> extract_login_envelope_from_png(
    bool carrier_is_not_picture, const std::filesystem::path& picture_path,
    std::span<const std::uint8_t> region_key, int region) {
  if (carrier_is_not_picture || (region != 0 && region != 1)) {
    return std::unexpected(extraction_failed());
  }
  try {
    // Only the wanted half's order is prepared beside the decoding.
    const vk::stego::RegionOrderRequest request[] = {
        {region_key, region, vk::stego::matrix_order_length(kExpectedFrameBytes)}};
    auto decoded = vk::stego::decode_picture_file_with_orders(picture_path, request);
    // Unlike in open, a missing order is final here, as there is no later step that would prepare
    // it again.
    if (!decoded || !decoded->orders[0]) return std::unexpected(extraction_failed());
    auto rgba = take_rgba8(std::move(decoded->picture));
    if (!rgba) return std::unexpected(extraction_failed());
    auto envelope = vk::stego::extract_f5_region_frame(*rgba, *decoded->orders[0]);
    if (!envelope) return std::unexpected(extraction_failed());
    return std::move(*envelope);
  } catch (const std::bad_alloc&) {
    return std::unexpected(extraction_failed());
  }
}

// One-off embedding: decodes the source, then hands over to embed_and_write. The size rule is
// tested here as well, so mismatched envelopes are refused before the costly decoding.
std::expected<void, AuthError> embed_login_envelopes_into_png(
    bool carrier_is_not_picture, const std::filesystem::path& source_path,
    const std::filesystem::path& output_path, std::span<const std::uint8_t> real_envelope,
    std::span<const std::uint8_t> decoy_envelope, std::span<const std::uint8_t> region0_key,
    std::span<const std::uint8_t> region1_key) {
  if (carrier_is_not_picture ||
      (!decoy_envelope.empty() && real_envelope.size() != decoy_envelope.size())) {
    return std::unexpected(extraction_failed());
  }
  // The envelope's size is known here, so the orders are requested for the whole frame, for
  // example 1008 bytes for an envelope of 1000, under the same keys that embed_and_write then
  // looks up.
  auto picture =
      DecodedLoginPicture::open(source_path, region0_key, region1_key, real_envelope.size() + 8);
  if (!picture) return std::unexpected(picture.error());
  return picture->embed_and_write(source_path, output_path, real_envelope, decoy_envelope,
                                  region0_key, region1_key);
}

}  // namespace vk::auth
