/*
 * Serializes and encrypts lists of login entries, reverses that, and builds and checks the pair of
 * envelopes for a login picture. Entries are encoded, then encrypted under a key derived from the
 * seal secret; opening derives the key again, decrypts, decodes and applies the count limit. For
 * the envelopes, choose_padded_length proposes one length for both payloads,
 * seal_login_envelope_pair seals both at it, and parse_login_seal_envelope tests an envelope's
 * size against the same padding step. The functions share constants but no mutable state.
 */
#include "vk/auth/login_picture.hpp"

#include <algorithm>

#include "vk/crypto/crypto.hpp"

namespace vk::auth {
namespace {

using vk::codec::Reader;
using vk::codec::Writer;
using vk::memory::SecretBuffer;

AuthError extraction_failed() {
  return AuthError::authentication_failed(AuthFailureReason::StegoExtractionFailed);
}

}  // namespace

vk::codec::Result<SecretBuffer> encode_entry_list(std::span<const StegoEntryV1> entries) {
  Writer w;
  w.array_header(entries.size());
  for (const auto& entry : entries) write_stego_entry(w, entry);
  return w.finish_secret();
}

std::expected<std::vector<std::uint8_t>, AuthError> seal_sealed_entries(
    std::span<const StegoEntryV1> entries, std::span<const std::uint8_t> seal_secret) {
  auto plaintext = encode_entry_list(entries);
  if (!plaintext) {
    return std::unexpected(
        AuthError::crypto_error("seal entries serialize: " + plaintext.error().message()));
  }
  // No salt is used, so the key depends on the secret and the info label alone. This label and the
  // associated data below must match those in open_sealed_entries, or existing blobs no longer
  // open.
  auto key = vk::crypto::hkdf_sha512_32(seal_secret, std::nullopt,
                                        vk::crypto::as_bytes(kSealedEntriesInfo));
  if (!key) {
    return std::unexpected(AuthError::crypto_error("seal entries key: " + key.error().message()));
  }
  auto blob = vk::crypto::chacha20poly1305_seal(key->bytes(), plaintext->bytes(),
                                                vk::crypto::as_bytes(kSealedEntriesAad));
  if (!blob) {
    return std::unexpected(
        AuthError::crypto_error("seal entries encrypt: " + blob.error().message()));
  }
  return std::move(*blob);
}

std::expected<StegoEntryList, AuthError> open_sealed_entries(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t> seal_secret) {
  auto key = vk::crypto::hkdf_sha512_32(seal_secret, std::nullopt,
                                        vk::crypto::as_bytes(kSealedEntriesInfo));
  if (!key) {
    return std::unexpected(AuthError::crypto_error("unseal entries key: " + key.error().message()));
  }
  auto plaintext = vk::crypto::chacha20poly1305_open(key->bytes(), blob,
                                                     vk::crypto::as_bytes(kSealedEntriesAad));
  if (!plaintext) {
    return std::unexpected(
        AuthError::crypto_error("unseal entries decrypt: " + plaintext.error().message()));
  }
  Reader reader(plaintext->bytes(), vk::codec::kDepthBudget);
  auto entries = read_stego_entries(reader);
  if (!entries) {
    return std::unexpected(
        AuthError::crypto_error("unseal entries decode: " + entries.error().message()));
  }
  // The count is read before the wipe for use in the message, and the decoded entries are zeroized
  // before the error leaves.
  if (entries->size() > kMaxSealedEntries) {
    const std::size_t count = entries->size();
    zeroize_stego_entries(*entries);
    return std::unexpected(
        AuthError::crypto_error("unsealed entries exceed bound: " + std::to_string(count)));
  }
  return std::move(*entries);
}

// Rounds the longer payload plus 4 up to a whole step, then raises it to the minimum and to
// current, so a length already in use never shrinks. Were the step 256, payloads of 300 and 90
// bytes would give 304, then 559 / 256 * 256 = 512.
std::size_t choose_padded_length(std::size_t real_length, std::size_t decoy_length,
                                 std::size_t current) noexcept {
  const std::size_t longest = std::max(real_length, decoy_length) + 4;
  std::size_t p = (longest + kLoginPaddingStep - 1) / kLoginPaddingStep * kLoginPaddingStep;
  p = std::max(p, kLoginMinPaddedLength);
  return std::max(p, current);
}

std::expected<LoginEnvelopePair, AuthError> seal_login_envelope_pair(
    std::span<const std::uint8_t> real_payload, std::span<const std::uint8_t> decoy_payload,
    SealSecret secret_a, SealSecret secret_b, const StegoSealHeaderV2& header,
    std::size_t padded_length) {
  // The length must be a whole number of steps, the same rule parse_login_seal_envelope applies
  // after taking off the overhead.
  if (padded_length % kLoginPaddingStep != 0) return std::unexpected(extraction_failed());
  auto real = seal_stego_seal_v2(secret_a, secret_b, header, 0, real_payload, padded_length);
  if (!real) return std::unexpected(extraction_failed());
  auto decoy = seal_stego_seal_v2(secret_a, secret_b, header, 1, decoy_payload, padded_length);
  if (!decoy) return std::unexpected(extraction_failed());
  // Embedding both envelopes requires equal sizes, so a mismatch is refused here.
  if (real->size() != decoy->size()) return std::unexpected(extraction_failed());
  return LoginEnvelopePair{std::move(*real), std::move(*decoy)};
}

std::expected<ParsedLoginEnvelope, AuthError> parse_login_seal_envelope(
    std::span<const std::uint8_t> envelope) {
  auto header = parse_stego_seal_v2(envelope);
  if (!header) return std::unexpected(extraction_failed());
  // The minimum is tested first, so the subtraction is reached only by envelopes of at least that
  // length.
  if (envelope.size() < kLoginEnvelopeMinLength ||
      (envelope.size() - kStegoSealOverhead) % kLoginPaddingStep != 0) {
    return std::unexpected(extraction_failed());
  }
  return ParsedLoginEnvelope{std::move(*header), envelope.size() - kStegoSealOverhead};
}

}  // namespace vk::auth
