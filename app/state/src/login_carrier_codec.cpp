// The login picture codec as the write path uses it: the record model's envelope pair, decoy
// record and keyed picture regions, with their errors turned into display texts.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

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
    {
      std::lock_guard lock(mutex_);
      if (holding_) {
        held_.reset();
        auto identity = file_identity(picture);
        // The orders are traced ahead as far as the last envelope written needed: a vault keeps
        // its size from one save to the next.
        auto decoded = vk::auth::DecodedLoginPicture::open(
            picture, key, key, std::max(last_frame_bytes_, kSmallestFrameBytes));
        // The file must be the one its identity was taken from, before and after decoding.
        if (decoded && identity && identity == file_identity(picture)) {
          auto out = decoded->extract(key, region);
          if (!out) return std::unexpected(out.error().diagnostic());
          held_.emplace(Held{picture, *identity, std::move(*decoded)});
          return std::move(*out);
        }
      }
    }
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
    std::optional<Held> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    const bool reuse = held && held->path == picture && file_identity(picture) == held->identity;
    auto out =
        reuse ? held->picture.embed_and_write(picture, staging, real_envelope, decoy_envelope,
                                              key_region0, key_region1)
              : vk::auth::embed_login_envelopes_into_png(false, picture, staging, real_envelope,
                                                         decoy_envelope, key_region0, key_region1);
    if (out) {
      std::lock_guard lock(mutex_);
      last_frame_bytes_ = real_envelope.size() + 8;
    }
    if (!out) {
      // The decoder's and the file system's texts travel as the error's own text.
      const auto& error = out.error();
      return std::unexpected(error.kind == vk::auth::AuthErrorKind::Internal ? error.detail
                                                                             : error.diagnostic());
    }
    return {};
  }

  void hold_decoded_picture() override {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }

  void release_decoded_picture() override {
    std::lock_guard lock(mutex_);
    holding_ = false;
    held_.reset();
  }

 private:
  // What identifies the file's content without reading it: a rewrite or a replacement changes
  // the inode, the size or one of the times.
  struct Identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    std::int64_t mtime_ns;
    std::int64_t ctime_ns;
    bool operator==(const Identity&) const = default;
  };
  static std::optional<Identity> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, st.st_size,
                    std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                    std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
  }

  struct Held {
    std::filesystem::path path;
    Identity identity;
    vk::auth::DecodedLoginPicture picture;
  };

  static constexpr std::size_t kSmallestFrameBytes = vk::auth::kLoginEnvelopeMinLength + 8;

  std::mutex mutex_;
  bool holding_ = false;
  std::size_t last_frame_bytes_ = 0;
  std::optional<Held> held_;
};

}  // namespace

std::shared_ptr<LoginCarrierCodec> make_login_carrier_codec() {
  return std::make_shared<AuthLoginCarrierCodec>();
}

}  // namespace vk::app
