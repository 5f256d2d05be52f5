#include "sealed_channel.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app {

namespace {

constexpr std::size_t kPublicSize = 65;  // 0x04 ‖ x ‖ y
// The key of each direction is derived under its label, which is also each text's associated data.
constexpr std::string_view kLabels[3] = {"vornakite.page-channel.calls.v2",
                                         "vornakite.page-channel.answers.v2",
                                         "vornakite.page-channel.events.v2"};

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The nonce of text number n: four zero bytes, then n big-endian.
std::array<std::uint8_t, 12> nonce_of(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

Pkey page_key(std::span<const std::uint8_t> point) {
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  char group[] = "P-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("group", group, 0),
      OSSL_PARAM_construct_octet_string("pub", const_cast<std::uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) return nullptr;
  // A point off the curve never derives.
  Pkey held(key);
  Ctx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return held;
}

}  // namespace

std::optional<SealedChannel::Accepted> SealedChannel::accept(std::string_view page_public_base64) {
  std::array<std::uint8_t, kPublicSize> page_public{};
  if (!vk::codec::base64_decode_exact(page_public_base64, page_public)) return std::nullopt;
  Pkey peer = page_key(page_public);
  if (!peer) return std::nullopt;
  // The program's half is used for this one agreement; the library clears it when it is freed.
  Pkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!own) return std::nullopt;
  std::array<std::uint8_t, kPublicSize> own_public{};
  std::size_t own_size = 0;
  if (EVP_PKEY_get_octet_string_param(own.get(), "encoded-pub-key", own_public.data(),
                                      own_public.size(), &own_size) != 1 ||
      own_size != kPublicSize) {
    return std::nullopt;
  }
  Ctx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  std::size_t shared_size = 32;
  vk::memory::SecretBuffer shared = vk::memory::alloc_secret_buffer(32);
  if (!derive || EVP_PKEY_derive_init(derive.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(derive.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(derive.get(), shared.data(), &shared_size) <= 0 || shared_size != 32) {
    return std::nullopt;
  }
  derive.reset();
  own.reset();
  auto channel = from_agreement(shared.bytes(), page_public, own_public);
  if (!channel) return std::nullopt;
  return Accepted{std::move(*channel), vk::codec::base64_encode(own_public)};
}

std::optional<SealedChannel> SealedChannel::from_agreement(
    std::span<const std::uint8_t> shared, std::span<const std::uint8_t> page_public,
    std::span<const std::uint8_t> program_public) {
  std::vector<std::uint8_t> salt(page_public.begin(), page_public.end());
  salt.insert(salt.end(), program_public.begin(), program_public.end());
  SealedChannel channel;
  for (std::size_t i = 0; i < 3; ++i) {
    auto key = vk::crypto::hkdf_sha256(shared, salt, vk::crypto::as_bytes(kLabels[i]), 32);
    if (!key) return std::nullopt;
    channel.keys_[i] = std::move(*key);
  }
  return channel;
}

std::optional<vk::memory::SecureString> SealedChannel::open_call(std::string_view sealed) {
  const auto index = static_cast<std::size_t>(ChannelDirection::Calls);
  if (keys_[index].size() == 0) return std::nullopt;
  auto bytes = vk::codec::base64_decode_strict(sealed);
  if (!bytes || bytes->size() < vk::crypto::kTagSize) return std::nullopt;
  const auto nonce = nonce_of(counters_[index]);
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), bytes->begin(), bytes->end());
  auto opened = vk::crypto::chacha20poly1305_open(keys_[index].bytes(), blob,
                                                  vk::crypto::as_bytes(kLabels[index]));
  if (!opened) return std::nullopt;
  ++counters_[index];
  return vk::memory::SecureString(opened->view());
}

std::string SealedChannel::seal(ChannelDirection direction, std::string_view text) {
  const auto index = static_cast<std::size_t>(direction);
  if (keys_[index].size() == 0) return {};
  const auto nonce = nonce_of(counters_[index]++);
  auto sealed = vk::crypto::chacha20poly1305_seal_with_nonce(
      keys_[index].bytes(), nonce, vk::crypto::as_bytes(text), vk::crypto::as_bytes(kLabels[index]));
  if (!sealed) return {};
  // The text without its nonce, which the page counts for itself.
  return vk::codec::base64_encode(
      std::span<const std::uint8_t>(*sealed).subspan(nonce.size()));
}

}  // namespace vk::app
