// The sealed records that find and describe a volume: the v14 locator and header, the legacy
// (tag 13) header, and the key-derived and random places of the legacy structures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vk/hidden_vault/file_io.hpp"
#include "vk/hidden_vault/keys.hpp"

namespace vk::hidden_vault {

// ---- v14 locator -------------------------------------------------------------------------------

struct V14Locator {
  std::uint8_t volume_byte = 0;
  Argon2idParams params;
  std::array<std::uint8_t, 32> salt{};
  std::uint64_t region_start = 0;
  std::uint64_t region_len = 0;
  std::uint64_t blob_a = 0;
  std::uint64_t blob_b = 0;
  std::uint32_t blob_len = 0;
  // Explicit filler up to the alignment: libc++ 16's std::expected keeps its flag in the tail
  // padding of a trivially copyable value, and copying the value then overwrote the flag (the
  // fuzz build returned errors that were never constructed).
  std::array<std::uint8_t, 4> reserved_{};
  bool operator==(const V14Locator& o) const {
    return volume_byte == o.volume_byte && params.memory_kib == o.params.memory_kib &&
           params.iterations == o.params.iterations && params.parallelism == o.params.parallelism &&
           params.output_length == o.params.output_length && salt == o.salt &&
           region_start == o.region_start && region_len == o.region_len && blob_a == o.blob_a &&
           blob_b == o.blob_b && blob_len == o.blob_len;
  }
};

[[nodiscard]] Bytes locator_aad(std::uint8_t volume_byte);  // "VORNAKITE_LOCATOR_V14" + v + 01
[[nodiscard]] HvResult<Bytes> seal_v14_locator(const V14Locator& record, ByteView locator_key);
// nullopt: not a locator of an outer volume (wrong length or does not authenticate). A locator
// that opens but fails a check is Corrupted with its "locator_" text.
[[nodiscard]] HvResult<std::optional<V14Locator>> open_v14_locator(ByteView sealed,
                                                                   ByteView locator_key,
                                                                   std::uint64_t file_size);
// The acceptance rules on an opened 128-byte plain text (for the open above and for fuzzing).
[[nodiscard]] HvResult<V14Locator> parse_v14_locator_plain(ByteView plain, std::uint64_t file_size);
// The first of the three key-zone copies that opens; nullopt when none does.
[[nodiscard]] HvResult<std::optional<V14Locator>> find_v14_locator(FileIo& file,
                                                                   std::uint64_t file_size,
                                                                   ByteView cek);

// ---- Header fields shared by both formats -------------------------------------------------------

// The rescue fields of a volume: header bytes 2, 152, 153-184 and the recovery blob.
struct RescueFields {
  std::uint8_t rescue_proven = 0;  // header byte 2 as stored
  std::uint8_t recovery_mode = 0;  // 0 none, 1 recovery password, 2 recovery words
  std::array<std::uint8_t, 32> setup_salt{};
  Bytes recovery_blob;  // 1 to 69 bytes when recovery_mode is not 0
  bool operator==(const RescueFields&) const = default;
};

inline constexpr std::size_t kMaxRecoveryBlob = 69;

// ---- v14 header --------------------------------------------------------------------------------

struct V14Header {
  std::uint8_t volume_byte = 0;
  std::uint64_t region_start = 0;
  std::uint64_t region_len = 0;
  std::uint64_t sealed_len = 0;
  std::uint64_t capacity = 0;
  Digest hw_digest{};
  std::uint64_t generation = 0;
  Digest metadata_digest{};
  RescueFields rescue;
  bool operator==(const V14Header&) const = default;
};

// A 4096-byte slot image: the 284-byte sealed header, then random filler.
[[nodiscard]] HvResult<Bytes> seal_v14_header(const V14Header& header, ByteView volume_key);
// The same, with the filler drawn from a generator the caller already has (a commit seals three
// slots and its metadata area from one); each call still draws bytes no other slot gets.
[[nodiscard]] HvResult<Bytes> seal_v14_header(const V14Header& header, ByteView volume_key,
                                              RandomFiller& filler);
// The checks on an opened 256-byte plain text; nullopt when one fails.
[[nodiscard]] std::optional<V14Header> parse_v14_header_plain(ByteView plain);
// Opens the first 284 bytes of a slot; nullopt when it does not authenticate or fails a check.
[[nodiscard]] std::optional<V14Header> open_v14_header(ByteView slot, ByteView volume_key);

// ---- Legacy (tag 13) header ---------------------------------------------------------------------

struct V13Header {
  std::uint8_t volume_byte = 0;
  std::uint8_t generation = 0;  // the 8-bit metadata counter
  std::uint64_t region_start = 0;
  std::uint64_t region_len = 0;
  std::uint64_t sealed_len = 0;
  std::uint64_t capacity = 0;
  Digest hw_digest{};
  std::array<std::uint8_t, 80> opaque{};  // bytes 72 to 151, kept as read
  RescueFields rescue;
  bool operator==(const V13Header&) const = default;
};

// 284 bytes under the legacy password key with the volume's header associated data.
[[nodiscard]] HvResult<Bytes> seal_v13_header(const V13Header& header, ByteView key,
                                              std::string_view aad);
[[nodiscard]] std::optional<V13Header> parse_v13_header_plain(ByteView plain);
[[nodiscard]] std::optional<V13Header> open_v13_header(ByteView sealed, ByteView key,
                                                       std::string_view aad);

// ---- Legacy places -----------------------------------------------------------------------------

[[nodiscard]] HvResult<std::vector<std::uint64_t>> header_slot_candidates(ByteView password_key,
                                                                          std::string_view label,
                                                                          std::uint64_t file_size);
[[nodiscard]] HvResult<std::vector<std::uint64_t>> hydra_blob_candidates(ByteView envelope_root,
                                                                         std::uint64_t file_size);
// Takes candidates in order whose [x, x + length) overlaps nothing in `taken`; each taken place is
// added to `taken`. "insufficient_non_overlapping_markers" when fewer than `count` fit.
[[nodiscard]] HvResult<std::vector<std::uint64_t>> choose_non_overlapping(
    const std::vector<std::uint64_t>& candidates, std::uint64_t length, std::size_t count,
    std::vector<ByteRange>& taken);
// The gaps between the merged `used` ranges within [0, total), longest first (ties by address).
[[nodiscard]] std::vector<ByteRange> free_gaps(std::vector<ByteRange> used, std::uint64_t total);
[[nodiscard]] HvResult<std::uint64_t> best_fit_place(std::uint64_t total, std::uint64_t need,
                                                     const std::vector<ByteRange>& used);
[[nodiscard]] HvResult<std::uint64_t> random_hidden_place(std::uint64_t total, std::uint64_t need,
                                                          const std::vector<ByteRange>& used);

}  // namespace vk::hidden_vault
