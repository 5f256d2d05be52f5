// The login picture codec: the real and the decoy payload sealed into two envelopes of one padded
// length, embedded into the two halves of a PNG picture, and each extracted again.
//
// The picture's red, green and blue channels (alpha excluded) are split into two regions: channels
// [0, C/2) carry the real envelope, [C/2, C) the decoy one. Each region is visited in its own keyed
// order and carries a frame (length, envelope, FNV-1a checksum) three bits per seven channels.
// Embedding changes only least significant bits of colour channels, at most one per seven, and
// writes an 8-bit RGBA PNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vk/auth/auth_error.hpp"
#include "vk/auth/entry_records.hpp"
#include "vk/auth/seal_envelope.hpp"
#include "vk/codec/msgpack.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::auth {

inline constexpr const char* kSealedEntriesInfo = "vornakite.fido2-seal.entries.v1";
inline constexpr const char* kSealedEntriesAad = "vornakite.login-stego.sealed-entries.v1";
inline constexpr std::size_t kMaxSealedEntries = 100000;
inline constexpr std::size_t kLoginEnvelopeMinLength = 20623;  // overhead + 16384
inline constexpr std::size_t kLoginPaddingStep = 2048;
inline constexpr std::size_t kLoginMinPaddedLength = 16384;

// The entry list as one MessagePack array of entry maps.
[[nodiscard]] vk::codec::Result<vk::memory::SecretBuffer> encode_entry_list(
    std::span<const StegoEntryV1> entries);

// ChaCha20-Poly1305 blob (plaintext + 28 bytes) of the entry list under a key derived from the
// seal secret.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AuthError> seal_sealed_entries(
    std::span<const StegoEntryV1> entries, std::span<const std::uint8_t> seal_secret);
[[nodiscard]] std::expected<StegoEntryList, AuthError> open_sealed_entries(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t> seal_secret);

// The padded length for the longer of two payloads: the larger of 16384 and the next multiple of
// 2048 that holds it plus its 4-byte length prefix, never below `current` (a picture never
// shrinks).
[[nodiscard]] std::size_t choose_padded_length(std::size_t real_length, std::size_t decoy_length,
                                               std::size_t current = 0) noexcept;

struct LoginEnvelopePair {
  std::vector<std::uint8_t> real;
  std::vector<std::uint8_t> decoy;
};
// Real envelope with role 0, decoy with role 1, same secrets, header and P (a multiple of 2048).
[[nodiscard]] std::expected<LoginEnvelopePair, AuthError> seal_login_envelope_pair(
    std::span<const std::uint8_t> real_payload, std::span<const std::uint8_t> decoy_payload,
    SealSecret secret_a, SealSecret secret_b, const StegoSealHeaderV2& header,
    std::size_t padded_length);

struct ParsedLoginEnvelope {
  StegoSealHeaderV2 header;
  std::size_t padded_length = 0;
};
// The clear header and P; refuses envelopes that break the size rule (at least 20623 bytes,
// length - 4239 a multiple of 2048).
[[nodiscard]] std::expected<ParsedLoginEnvelope, AuthError> parse_login_seal_envelope(
    std::span<const std::uint8_t> envelope);

// The envelope of region 0 or 1 of a picture file. Every failure is
// AuthenticationFailed(StegoExtractionFailed).
[[nodiscard]] std::expected<vk::memory::SecretBuffer, AuthError> extract_login_envelope_from_png(
    bool carrier_is_not_picture, const std::filesystem::path& picture_path,
    std::span<const std::uint8_t> region_key, int region);

// Decodes the source picture, embeds the real envelope into region 0 and the decoy into region 1,
// and writes the result as an 8-bit RGBA PNG to `output_path`. The output is written to a fresh
// temporary beside it (exclusive, never following a link, mode 0600), flushed, given the source
// picture's permission bits and renamed into place, so a failure leaves every file as it was.
// An empty `decoy_envelope` leaves the decoy half's channels exactly as the source holds them (a
// decoy half that could not be read is kept rather than replaced).
[[nodiscard]] std::expected<void, AuthError> embed_login_envelopes_into_png(
    bool carrier_is_not_picture, const std::filesystem::path& source_path,
    const std::filesystem::path& output_path, std::span<const std::uint8_t> real_envelope,
    std::span<const std::uint8_t> decoy_envelope, std::span<const std::uint8_t> region0_key,
    std::span<const std::uint8_t> region1_key);

// A login picture decoded once, for a command that reads and rewrites it: its pixels as 8-bit
// RGBA, and the keyed orders of both halves under one key, prepared while the picture decodes.
// Reads and the one write then use these, so the file is never decoded twice.
class DecodedLoginPicture {
 public:
  // Decodes the picture file; the orders of both halves under `key` are prepared meanwhile. A
  // failure carries the decoder's text (AuthError Internal).
  [[nodiscard]] static std::expected<DecodedLoginPicture, AuthError> open(
      const std::filesystem::path& picture_path, std::span<const std::uint8_t> key);
  // The same with each half's order under its own key, traced ahead for frames of `frame_bytes`
  // (an envelope and its 8 frame bytes) rather than for the smallest login envelope.
  [[nodiscard]] static std::expected<DecodedLoginPicture, AuthError> open(
      const std::filesystem::path& picture_path, std::span<const std::uint8_t> region0_key,
      std::span<const std::uint8_t> region1_key, std::size_t frame_bytes);
  DecodedLoginPicture(DecodedLoginPicture&&) noexcept;
  DecodedLoginPicture& operator=(DecodedLoginPicture&&) noexcept;
  ~DecodedLoginPicture();

  // The envelope of region 0 or 1, as extract_login_envelope_from_png reads it (every failure is
  // AuthenticationFailed(StegoExtractionFailed)). Another key than the prepared one gets an order
  // of its own.
  [[nodiscard]] std::expected<vk::memory::SecretBuffer, AuthError> extract(
      std::span<const std::uint8_t> region_key, int region);
  // Embeds both envelopes and writes the picture to `output_path` exactly as
  // embed_login_envelopes_into_png does (same checks, errors, temporary, flush and rename; the
  // permission bits of `source_path`). The pixels are spent: a second write is refused.
  [[nodiscard]] std::expected<void, AuthError> embed_and_write(
      const std::filesystem::path& source_path, const std::filesystem::path& output_path,
      std::span<const std::uint8_t> real_envelope, std::span<const std::uint8_t> decoy_envelope,
      std::span<const std::uint8_t> region0_key, std::span<const std::uint8_t> region1_key);

  struct State;  // opaque

 private:
  explicit DecodedLoginPicture(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vk::auth
