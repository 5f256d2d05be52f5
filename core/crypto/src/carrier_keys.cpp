#include "vk/crypto/carrier_keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::crypto {

namespace {

using vk::memory::secure_zero;
using vk::memory::SecureBytes;

constexpr std::string_view kRebindProofLabel = "vornakite.stegoseal.rebind-proof.v1";
constexpr std::string_view kShareWrapLabel = "vornakite.stegoseal.generation-share.wrap.v1";
constexpr std::string_view kShareAadLabel = "vornakite.stegoseal.generation-share.aad.v1";
constexpr std::string_view kSplitMaster = "vornakite.split-key.master.v1";
constexpr std::string_view kSplitVault = "vornakite.split-key.vault.v1";
constexpr std::string_view kSplitEntry = "vornakite.split-key.entry.v1";
constexpr std::string_view kSplitStego = "vornakite.split-key.stego.v1";
constexpr std::string_view kCarrierMoveLabel = "vornakite.carrier-move.key.v1";

template <class Container>
void append(Container& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

template <class Container>
void append_u64_le(Container& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Result<std::array<std::uint8_t, 32>> unwrap_stegoseal_generation_share(Key32View secret_key,
                                                                       Key32View binding,
                                                                       std::uint64_t generation,
                                                                       ByteView envelope) {
  if (envelope.size() != kGenerationShareEnvelopeSize || envelope[0] != 1) {
    return std::unexpected(CryptoError::invalid_ciphertext("generation-share envelope invalid"));
  }
  if (sodium_init() < 0) {
    return std::unexpected(CryptoError::unsupported_algorithm("X25519 unavailable"));
  }
  const ByteView peer_public = envelope.subspan(1, 32);
  std::array<std::uint8_t, 32> own_public{};
  crypto_scalarmult_curve25519_base(own_public.data(), secret_key.data());

  // libsodium refuses an all-zero result itself; both cases are the same low-order peer key.
  std::array<std::uint8_t, 32> shared{};
  const int rc = crypto_scalarmult_curve25519(shared.data(), secret_key.data(), peer_public.data());
  const bool all_zero = std::all_of(shared.begin(), shared.end(), [](auto b) { return b == 0; });
  if (rc != 0 || all_zero) {
    secure_zero(shared.data(), shared.size());
    return std::unexpected(CryptoError::invalid_data("X25519 all-zero shared secret"));
  }

  Bytes salt(binding.begin(), binding.end());
  append_u64_le(salt, generation);
  Bytes info;
  append(info, as_bytes(kShareWrapLabel));
  append(info, peer_public);
  append(info, own_public);
  auto key = hkdf_sha512_32(shared, ByteView(salt), info);
  secure_zero(shared.data(), shared.size());
  if (!key) return std::unexpected(key.error());

  Bytes aad;
  append(aad, as_bytes(kShareAadLabel));
  append(aad, binding);
  append_u64_le(aad, generation);
  append(aad, peer_public);
  auto share = xchacha20poly1305_open(key->bytes(), envelope.subspan(33), aad);
  if (!share) return std::unexpected(share.error());
  if (share->size() != 32) {
    return std::unexpected(CryptoError::invalid_ciphertext("generation-share length invalid"));
  }
  std::array<std::uint8_t, 32> out{};
  std::copy_n(share->data(), 32, out.begin());
  return out;
}

std::array<std::uint8_t, 32> compute_stegoseal_rebind_proof(Key32View share, Key32View binding,
                                                            ByteView a, ByteView b) {
  // A 32-byte key always makes a keyed hasher.
  auto hasher = Blake3Hasher::keyed(share).value();
  hasher.update(as_bytes(kRebindProofLabel));
  hasher.update(binding);
  Bytes length;
  append_u64_le(length, a.size());
  hasher.update(length);
  hasher.update(a);
  length.clear();
  append_u64_le(length, b.size());
  hasher.update(length);
  hasher.update(b);
  return hasher.finalize();
}

Result<SecretBuffer> unwrap_fido2_seal_secret(ByteView wrapped, ByteView kek) {
  auto secret = chacha20poly1305_open(kek, wrapped, as_bytes(kFido2SealWrapAad));
  if (!secret) return std::unexpected(secret.error());
  if (secret->size() != 32) {
    return std::unexpected(
        CryptoError::invalid_ciphertext("unwrapped seal secret has unexpected length"));
  }
  return std::move(*secret);
}

Result<SplitKeys> derive_split_keys(ByteView secret, Key32View context, Key32View salt1,
                                    Key32View salt2) {
  SecureBytes ikm;
  ikm.reserve(secret.size() + context.size());
  append(ikm, secret);
  append(ikm, context);
  SecureBytes salt;
  salt.reserve(64);
  append(salt, salt1);
  append(salt, salt2);
  // HKDF extract: PRK = HMAC-SHA512(salt, input key material).
  auto prk = hmac_sha512(ByteView(salt.data(), salt.size()), ByteView(ikm.data(), ikm.size()));
  secure_zero(ikm.data(), ikm.capacity());
  secure_zero(salt.data(), salt.capacity());

  SplitKeys keys;
  SecretBuffer* slots[] = {&keys.master, &keys.vault, &keys.entry, &keys.stego};
  const std::string_view labels[] = {kSplitMaster, kSplitVault, kSplitEntry, kSplitStego};
  for (std::size_t i = 0; i < 4; ++i) {
    auto key = hkdf_sha512_expand_32(prk, as_bytes(labels[i]));
    if (!key) {
      secure_zero(prk.data(), prk.size());
      return std::unexpected(key.error());  // keys derived so far are wiped with `keys`
    }
    *slots[i] = std::move(*key);
  }
  secure_zero(prk.data(), prk.size());
  return keys;
}

Result<SecretBuffer> derive_carrier_move_key(std::span<const std::uint8_t, 16> seed,
                                             Key32View factor, Key32View binding) {
  SecureBytes password;
  password.reserve(48);
  append(password, seed);
  append(password, factor);
  Bytes salt;
  append(salt, as_bytes(kCarrierMoveLabel));
  append(salt, binding);
  const Argon2idParams params{
      .output_length = 32, .memory_kib = 262144, .iterations = 8, .parallelism = 4};
  auto key = argon2id_derive(ByteView(password.data(), password.size()), salt, params);
  secure_zero(password.data(), password.capacity());
  return key;
}

}  // namespace vk::crypto
