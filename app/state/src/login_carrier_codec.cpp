// The login picture codec as the write path uses it: envelopes from the record model, keyed
// regions from the steganography layer. Region 0 is the first half of the picture's R, G and B
// channels, region 1 the second half; each carries one frame in its own keyed order.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vk/app/login_carrier.hpp"
#include "vk/auth/credential_records.hpp"
#include "vk/codec/msgpack.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/stego/picture.hpp"
#include "vk/stego/region.hpp"
#include "vk/stego/stego.hpp"

namespace vk::app {
namespace {

constexpr std::string_view kSealedEntriesInfo = "vornakite.fido2-seal.entries.v1";
constexpr std::string_view kSealedEntriesAad = "vornakite.login-stego.sealed-entries.v1";
constexpr std::size_t kMinLoginEnvelope = kLoginEnvelopeOverhead + kLoginPadMinimum;

std::string errno_text(int err) {
  return std::strerror(err);
}

struct Regions {
  std::uint64_t first_start = 0;
  std::uint64_t first_count = 0;
  std::uint64_t second_start = 0;
  std::uint64_t second_count = 0;
};

Regions picture_regions(const vk::stego::Picture& picture) {
  const std::uint64_t channels = vk::stego::slot_count(picture.width, picture.height);
  const std::uint64_t half = channels / 2;
  return {0, half, half, channels - half};
}

std::expected<void, std::string> write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

class StegoLoginCarrierCodec final : public LoginCarrierCodec {
 public:
  std::expected<vk::memory::SecretBuffer, std::string> encode_decoy_payload(
      const vk::auth::StegoEntryList& entries) override {
    vk::codec::Writer w;
    w.map_header(3);
    w.key("version");
    w.u64(1);
    w.key("argon2");
    vk::auth::Argon2ParamsV1 params;
    params.memory_kib = 262144;
    params.iterations = 8;
    params.parallelism = 4;
    vk::auth::write_argon2_params(w, params);
    w.key("entries");
    w.array_header(entries.size());
    for (const auto& entry : entries) vk::auth::write_stego_entry(w, entry);
    auto out = w.finish_secret();
    if (!out) return std::unexpected(out.error().text);
    return std::move(*out);
  }

  std::expected<std::vector<std::uint8_t>, std::string> seal_sealed_entries(
      const vk::auth::StegoEntryList& entries, ByteView seal_secret) override {
    vk::codec::Writer w;
    w.array_header(entries.size());
    for (const auto& entry : entries) vk::auth::write_stego_entry(w, entry);
    auto plain = w.finish_secret();
    if (!plain) return std::unexpected("seal entries serialize: " + plain.error().text);
    auto key = vk::crypto::hkdf_sha512_32(seal_secret, std::nullopt,
                                          vk::crypto::as_bytes(kSealedEntriesInfo));
    if (!key) return std::unexpected("seal entries key: " + key.error().message());
    auto blob = vk::crypto::chacha20poly1305_seal(key->bytes(), plain->bytes(),
                                                  vk::crypto::as_bytes(kSealedEntriesAad));
    if (!blob) return std::unexpected("seal entries encrypt: " + blob.error().message());
    return std::move(*blob);
  }

  std::expected<vk::memory::SecretBuffer, std::string> extract_login_envelope(
      CarrierKind, const std::filesystem::path& picture_path, ByteView key, int region) override {
    auto picture = vk::stego::decode_picture_file(picture_path);
    if (!picture) return std::unexpected(picture.error().message());
    auto rgba = vk::stego::to_rgba8(*picture);
    if (!rgba) return std::unexpected(rgba.error().message());
    const auto regions = picture_regions(*picture);
    const auto start = region == 0 ? regions.first_start : regions.second_start;
    const auto count = region == 0 ? regions.first_count : regions.second_count;
    auto frame = vk::stego::extract_f5_region_frame(*rgba, key, start, count);
    vk::memory::secure_zero(rgba->data(), rgba->size());
    if (!frame) return std::unexpected(frame.error().message());
    return std::move(*frame);
  }

  std::expected<std::pair<vk::auth::StegoSealHeaderV2, std::size_t>, std::string>
  parse_login_seal_envelope(ByteView envelope) override {
    auto header = vk::auth::parse_stego_seal_v2(envelope);
    if (!header) return std::unexpected(header.error().message());
    if (envelope.size() < kMinLoginEnvelope ||
        (envelope.size() - kLoginEnvelopeOverhead) % kLoginPadStep != 0) {
      return std::unexpected(std::string("login envelope size rule broken"));
    }
    return std::pair{std::move(*header), envelope.size() - kLoginEnvelopeOverhead};
  }

  std::expected<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>, std::string>
  seal_login_envelope_pair(ByteView real_payload, ByteView decoy_payload, ByteView capability,
                           ByteView share, const vk::auth::StegoSealHeaderV2& header,
                           std::size_t padded_size) override {
    if (padded_size % kLoginPadStep != 0 || capability.size() != 32 || share.size() != 32) {
      return std::unexpected(std::string("envelope pair parameters invalid"));
    }
    const vk::auth::SealSecret a(capability.data(), 32);
    const vk::auth::SealSecret b(share.data(), 32);
    auto real = vk::auth::seal_stego_seal_v2(a, b, header, 0, real_payload, padded_size);
    if (!real) return std::unexpected(real.error().message());
    auto decoy = vk::auth::seal_stego_seal_v2(a, b, header, 1, decoy_payload, padded_size);
    if (!decoy) return std::unexpected(decoy.error().message());
    if (real->size() != decoy->size()) {
      return std::unexpected(std::string("envelope lengths differ"));
    }
    return std::pair{std::move(*real), std::move(*decoy)};
  }

  std::expected<void, std::string> embed_login_envelopes_into_png(
      CarrierKind, const std::filesystem::path& picture_path, const std::filesystem::path& staging,
      ByteView real_envelope, ByteView decoy_envelope, ByteView key_region0,
      ByteView key_region1) override {
    if (real_envelope.size() != decoy_envelope.size()) {
      return std::unexpected(std::string("envelope lengths differ"));
    }
    auto picture = vk::stego::decode_picture_file(picture_path);
    if (!picture) return std::unexpected(picture.error().message());
    auto rgba = vk::stego::as_rgba8_picture(*picture);
    if (!rgba) return std::unexpected(rgba.error().message());
    const auto regions = picture_regions(*rgba);
    if (auto st = vk::stego::embed_f5_region(rgba->pixels, real_envelope, key_region0,
                                             regions.first_start, regions.first_count);
        !st) {
      return std::unexpected(st.error().message());
    }
    if (auto st = vk::stego::embed_f5_region(rgba->pixels, decoy_envelope, key_region1,
                                             regions.second_start, regions.second_count);
        !st) {
      return std::unexpected(st.error().message());
    }
    auto png = vk::stego::encode_png(*rgba);
    if (!png) return std::unexpected(png.error().message());
    // The staging file exists (empty, 0600); it is opened without following a link.
    const int fd = ::open(staging.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    auto written = write_all(fd, *png);
    if (::close(fd) != 0 && written) written = std::unexpected(errno_text(errno));
    return written;
  }
};

}  // namespace

std::shared_ptr<LoginCarrierCodec> make_stego_login_carrier_codec() {
  return std::make_shared<StegoLoginCarrierCodec>();
}

}  // namespace vk::app
