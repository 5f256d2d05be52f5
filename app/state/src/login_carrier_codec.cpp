// The login picture codec as the write path uses it: the record model's envelope pair, decoy
// record and keyed picture regions, with their errors turned into display texts.
#include "vk/app/login_carrier.hpp"
#include "vk/auth/decoy_payload.hpp"
#include "vk/auth/login_picture.hpp"

namespace vk::app {
namespace {

// The decoy record every save writes: version 1 with the Argon2id cost kept with the decoy vault.
constexpr std::uint32_t kDecoyArgonMemoryKib = 262144;
constexpr std::uint32_t kDecoyArgonIterations = 8;
constexpr std::uint32_t kDecoyArgonParallelism = 4;

class AuthLoginCarrierCodec final : public LoginCarrierCodec {
 public:
  std::expected<vk::memory::SecretBuffer, std::string> encode_decoy_payload(
      const vk::auth::StegoEntryList& entries) override {
    vk::auth::DecoyPayloadV1 decoy;
    decoy.version = 1;
    decoy.argon2.memory_kib = kDecoyArgonMemoryKib;
    decoy.argon2.iterations = kDecoyArgonIterations;
    decoy.argon2.parallelism = kDecoyArgonParallelism;
    decoy.entries = entries;  // wiped with the record
    auto out = vk::auth::encode_decoy_payload(decoy);
    if (!out) return std::unexpected(out.error().text);
    return std::move(*out);
  }

  std::expected<std::vector<std::uint8_t>, std::string> seal_sealed_entries(
      const vk::auth::StegoEntryList& entries, ByteView seal_secret) override {
    auto out = vk::auth::seal_sealed_entries(entries, seal_secret);
    if (!out) return std::unexpected(out.error().diagnostic());
    return std::move(*out);
  }

  std::expected<vk::memory::SecretBuffer, std::string> extract_login_envelope(
      CarrierKind, const std::filesystem::path& picture, ByteView key, int region) override {
    auto out = vk::auth::extract_login_envelope_from_png(false, picture, key, region);
    if (!out) return std::unexpected(out.error().diagnostic());
    return std::move(*out);
  }

  std::expected<std::pair<vk::auth::StegoSealHeaderV2, std::size_t>, std::string>
  parse_login_seal_envelope(ByteView envelope) override {
    auto out = vk::auth::parse_login_seal_envelope(envelope);
    if (!out) return std::unexpected(out.error().diagnostic());
    return std::pair{std::move(out->header), out->padded_length};
  }

  std::expected<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>, std::string>
  seal_login_envelope_pair(ByteView real_payload, ByteView decoy_payload, ByteView capability,
                           ByteView share, const vk::auth::StegoSealHeaderV2& header,
                           std::size_t padded_size) override {
    if (capability.size() != 32 || share.size() != 32) {
      return std::unexpected(std::string("StegoSeal secrets must be 32 bytes"));
    }
    auto out = vk::auth::seal_login_envelope_pair(
        real_payload, decoy_payload, vk::auth::SealSecret(capability.data(), 32),
        vk::auth::SealSecret(share.data(), 32), header, padded_size);
    if (!out) return std::unexpected(out.error().diagnostic());
    return std::pair{std::move(out->real), std::move(out->decoy)};
  }

  std::expected<void, std::string> embed_login_envelopes_into_png(
      CarrierKind, const std::filesystem::path& picture, const std::filesystem::path& staging,
      ByteView real_envelope, ByteView decoy_envelope, ByteView key_region0,
      ByteView key_region1) override {
    auto out = vk::auth::embed_login_envelopes_into_png(false, picture, staging, real_envelope,
                                                        decoy_envelope, key_region0, key_region1);
    if (!out) {
      // The decoder's and the file system's texts travel as the error's own text.
      const auto& error = out.error();
      return std::unexpected(error.kind == vk::auth::AuthErrorKind::Internal ? error.detail
                                                                             : error.diagnostic());
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<LoginCarrierCodec> make_login_carrier_codec() {
  return std::make_shared<AuthLoginCarrierCodec>();
}

}  // namespace vk::app
