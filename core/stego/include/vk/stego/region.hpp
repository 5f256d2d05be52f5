// Keyed slot orders and the 3-bits-in-7 matrix code.
//
// An order is a permutation of the slots start .. start+count-1, produced by a backward
// Fisher-Yates shuffle whose draws come from a ChaCha20 keystream seeded by BLAKE3. The order is a
// stored format: a picture written today must open in every later version, so the seed, the
// generator, the draw and the shuffle must never change.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "vk/crypto/stream.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "vk/stego/error.hpp"
#include "vk/stego/picture.hpp"

namespace vk::stego {

using vk::memory::SecretBuffer;

// Slot numbers of an order. 32-bit entries: every picture within the pixel limit has fewer than
// 2^32 slots, and half the memory of 64-bit entries matters for the largest pictures.
using SlotOrder = std::vector<std::uint32_t>;

inline constexpr const char* kRegionPermutationContext = "vornakite.stego.region-permutation.v1";

// A region of slots: `count` slots from `start`.
struct SlotRegion {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};
// The two halves of a picture of `slots` slots: [0, floor(S/2)) and [floor(S/2), S).
[[nodiscard]] SlotRegion picture_half(std::uint64_t slots, int half) noexcept;

// Words of the ChaCha20 keystream of a 32-byte seed (64-bit block counter and nonce both from 0),
// read as consecutive little-endian 32-bit words.
class KeystreamWords {
 public:
  [[nodiscard]] static std::expected<KeystreamWords, StegoError> create(ByteView seed);
  // Words of a stream already positioned (its next block is the next one read).
  [[nodiscard]] static KeystreamWords continuing(vk::crypto::ChaCha20Keystream stream) {
    return KeystreamWords(std::move(stream));
  }
  KeystreamWords(KeystreamWords&&) noexcept = default;
  KeystreamWords& operator=(KeystreamWords&&) noexcept = default;
  ~KeystreamWords();

  std::uint32_t next32() noexcept {
    if (pos_ == kWords) refill();
    return words_[pos_++];
  }
  // True once the keystream could not be produced; the words drawn since are worthless.
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  // Two words, the first as the low half.
  std::uint64_t next64() noexcept {
    const std::uint64_t lo = next32();
    return lo | (std::uint64_t{next32()} << 32);
  }

 private:
  // Any multiple of the 16-word block gives the same word sequence.
  static constexpr std::size_t kWords = 1024;
  explicit KeystreamWords(vk::crypto::ChaCha20Keystream stream) : stream_(std::move(stream)) {}
  void refill() noexcept;

  vk::crypto::ChaCha20Keystream stream_;
  std::array<std::uint32_t, kWords> words_{};
  std::size_t pos_ = kWords;
  bool failed_ = false;
};

// A uniform index in 0..=i (the draw the orders use; 32-bit words below 2^32, 64-bit above).
[[nodiscard]] std::uint64_t uniform_index(KeystreamWords& words, std::uint64_t i) noexcept;

// Seeds: BLAKE3 of the key (whole picture); BLAKE3 derive_key(context, key | start LE64 |
// count LE64) (region).
[[nodiscard]] std::expected<SecretBuffer, StegoError> full_picture_seed(ByteView key);
[[nodiscard]] std::expected<SecretBuffer, StegoError> region_seed(ByteView key, std::uint64_t start,
                                                                  std::uint64_t count);
// The order of start .. start+count-1 for a seed. Fails when a slot number needs more than
// 32 bits or the memory cannot be had.
[[nodiscard]] std::expected<SlotOrder, StegoError> build_slot_order(ByteView seed,
                                                                    std::uint64_t start,
                                                                    std::uint64_t count);
// The first `length` entries (at most `count`) of build_slot_order(seed, start, count), the same
// entries in the same order, without building the rest: a payload uses only the start of its
// order, and tracing that part costs a fraction of the whole shuffle.
[[nodiscard]] std::expected<SlotOrder, StegoError> build_slot_order_prefix(ByteView seed,
                                                                           std::uint64_t start,
                                                                           std::uint64_t count,
                                                                           std::uint64_t length);
[[nodiscard]] std::expected<SlotOrder, StegoError> region_permutation_prefix(ByteView key,
                                                                             std::uint64_t start,
                                                                             std::uint64_t count,
                                                                             std::uint64_t length);
// Order entries a frame of `frame_bytes` bytes occupies: seven per three bits, rounded up.
[[nodiscard]] std::uint64_t matrix_order_length(std::uint64_t frame_bytes) noexcept;
[[nodiscard]] std::expected<SlotOrder, StegoError> region_permutation(ByteView key,
                                                                      std::uint64_t start,
                                                                      std::uint64_t count);
[[nodiscard]] std::expected<SlotOrder, StegoError> full_slot_permutation(ByteView key,
                                                                         std::uint64_t count);

// Writes frame bits (MSB first, padded with zero bits to a multiple of three) into the groups of
// seven order entries of an 8-bit RGBA buffer, flipping at most one carried bit per group.
// Groups end at floor(order.size() / 7); bits beyond the last group are not written.
void matrix_embed(std::span<std::uint8_t> rgba, const SlotOrder& order, ByteView frame);

// Builds the frame (n LE32 | data | FNV-1a LE32) and embeds it along region_permutation(key,
// start, count); InsufficientCapacity (n + 8 against the region's capacity) leaves the buffer
// untouched.
[[nodiscard]] std::expected<void, StegoError> embed_f5_region(std::span<std::uint8_t> rgba,
                                                              ByteView data, ByteView key,
                                                              std::uint64_t start,
                                                              std::uint64_t count);
// Syndrome bits of the groups of `order` (three per group, bit 2 first), at most bit_count; one
// byte (0 or 1) per bit. Shorter when the groups run out.
[[nodiscard]] Bytes extract_f5_region(const SlotOrder& order, std::span<const std::uint8_t> rgba,
                                      std::uint64_t bit_count);
[[nodiscard]] inline Bytes extract_matrix_bits(std::uint64_t bit_count, const SlotOrder& order,
                                               std::span<const std::uint8_t> rgba) {
  return extract_f5_region(order, rgba, bit_count);
}
// Each run of eight bits becomes a byte, first bit as bit 7; a trailing partial run is dropped.
[[nodiscard]] Bytes pack_bits_msb_first(const Bytes& bits);

// A keyed region's order, prepared once from the key and the region: any prefix of it can then be
// read (the frame's head, then the frame; or the frame to embed), and the longest prefix read so
// far is kept for the next read. It depends only on the key and the region, never on pixels, so
// it can be prepared while the picture is still being decoded. Everything it holds tells where a
// payload sits and is wiped when it goes away.
class RegionOrder {
 public:
  // Fails when a slot number needs more than 32 bits or the memory cannot be had.
  [[nodiscard]] static std::expected<RegionOrder, StegoError> prepare(ByteView key,
                                                                      std::uint64_t start,
                                                                      std::uint64_t count);
  // The order of all `count` slots of a picture, seeded like full_slot_permutation.
  [[nodiscard]] static std::expected<RegionOrder, StegoError> prepare_whole_picture(
      ByteView key, std::uint64_t count);
  RegionOrder(RegionOrder&&) noexcept;
  RegionOrder& operator=(RegionOrder&&) noexcept;
  ~RegionOrder();

  [[nodiscard]] std::uint64_t start() const noexcept;
  [[nodiscard]] std::uint64_t count() const noexcept;
  // The first `length` entries (at most count()) of region_permutation(key, start, count).
  [[nodiscard]] std::expected<SlotOrder, StegoError> prefix(std::uint64_t length);

  struct State;  // opaque

 private:
  explicit RegionOrder(std::unique_ptr<State> state);
  static std::expected<RegionOrder, StegoError> from_seed(ByteView seed, std::uint64_t start,
                                                          std::uint64_t count);
  friend std::expected<SlotOrder, StegoError> build_slot_order_prefix(ByteView, std::uint64_t,
                                                                      std::uint64_t, std::uint64_t);
  std::unique_ptr<State> state_;
};

// The pixel-level forms of embed_f5_region and extract_f5_region_frame: the same frame, written
// into or read from decoded 8-bit RGBA pixels along a prepared order, so that a command decodes a
// picture once and builds each order once, however many reads and writes it makes.
[[nodiscard]] std::expected<void, StegoError> embed_f5_region(std::span<std::uint8_t> rgba,
                                                              ByteView data, RegionOrder& order);
[[nodiscard]] std::expected<SecretBuffer, StegoError> extract_f5_region_frame(
    std::span<const std::uint8_t> rgba, RegionOrder& order);

// An order wanted with a picture: the keyed order of one half of it (picture_half), with its first
// `length` entries traced ahead (0: none; a later longer prefix is traced when asked for).
struct RegionOrderRequest {
  ByteView key;
  int half = 0;
  std::uint64_t length = 0;
};
struct PictureWithOrders {
  Picture picture;
  std::vector<std::expected<RegionOrder, StegoError>> orders;  // one per request, in order
};
// Decodes a picture file and, side by side with the decoding, prepares the requested orders from
// the dimensions in the file's header (within the limits; otherwise after decoding). Decoding
// errors are the decoder's; an order that cannot be built is reported in its own place.
[[nodiscard]] PictureResult<PictureWithOrders> decode_picture_file_with_orders(
    const std::filesystem::path& path, std::span<const RegionOrderRequest> requests,
    const DecodeLimits& limits = {});

// Reads a Stealth frame along an order over a region of `count` slots: the 64-bit head, the
// length check 1 <= n <= capacity(count), the frame and its checksum.
[[nodiscard]] std::expected<SecretBuffer, StegoError> extract_matrix_frame(
    const SlotOrder& order, std::span<const std::uint8_t> rgba, std::uint64_t count);
// extract_matrix_frame along region_permutation(key, start, count).
[[nodiscard]] std::expected<SecretBuffer, StegoError> extract_f5_region_frame(
    std::span<const std::uint8_t> rgba, ByteView key, std::uint64_t start, std::uint64_t count);

}  // namespace vk::stego
