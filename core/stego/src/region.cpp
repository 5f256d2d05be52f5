#include "vk/stego/region.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>

#include "vk/crypto/crypto.hpp"
#include "vk/memory/zeroizing_allocator.hpp"
#include "vk/stego/stego.hpp"

namespace vk::stego {
namespace {

constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

// The 32-bit branch of the draw, kept inline for the shuffle loop (tens of millions of draws).
inline std::uint32_t uniform_below_2_32(KeystreamWords& words, std::uint64_t i) noexcept {
  const auto range = static_cast<std::uint32_t>(i + 1);
  if (range == 0) return words.next32();
  const std::uint64_t p = std::uint64_t{words.next32()} * range;
  const auto lo = static_cast<std::uint32_t>(p);
  const auto hi = static_cast<std::uint32_t>(p >> 32);
  if (std::uint64_t{lo} + i < kTwo32) return hi;
  const std::uint64_t q = (std::uint64_t{words.next32()} * range) >> 32;
  return std::uint64_t{lo} + q >= kTwo32 ? hi + 1 : hi;
}

// Large orders are read and written at random; huge pages spare most of the address-translation
// misses. Only advice: without transparent huge pages nothing changes.
void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 4 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::uint32_t le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline std::uint64_t slot_offset(std::uint64_t slot) noexcept {
  return slot + slot / 3;
}

}  // namespace

SlotRegion picture_half(std::uint64_t slots, int half) noexcept {
  const std::uint64_t m = slots / 2;
  return half == 0 ? SlotRegion{0, m} : SlotRegion{m, slots - m};
}

std::expected<KeystreamWords, StegoError> KeystreamWords::create(ByteView seed) {
  auto stream = vk::crypto::ChaCha20Keystream::create(seed);
  if (!stream) return std::unexpected(StegoError::random(stream.error().message()));
  return KeystreamWords(std::move(*stream));
}

KeystreamWords::~KeystreamWords() {
  vk::memory::secure_zero(words_.data(), sizeof(words_));
}

void KeystreamWords::refill() noexcept {
  // The keystream goes straight into the word buffer; on a little-endian host its bytes already
  // are the little-endian words. The buffer is wiped when the generator goes away.
  auto* bytes = reinterpret_cast<std::uint8_t*>(words_.data());
  if (!stream_.generate_blocks(std::span<std::uint8_t>(bytes, kWords * 4))) failed_ = true;
  if constexpr (std::endian::native != std::endian::little) {
    for (std::size_t w = 0; w < kWords; ++w) {
      std::uint8_t b[4];
      std::memcpy(b, &words_[w], 4);
      words_[w] = le32(b);
    }
  }
  pos_ = 0;
}

std::uint64_t uniform_index(KeystreamWords& words, std::uint64_t i) noexcept {
  if (i < kTwo32) return uniform_below_2_32(words, i);
  __extension__ using u128 = unsigned __int128;
  const std::uint64_t range = i + 1;
  if (range == 0) return words.next64();
  const u128 p = u128{words.next64()} * range;
  const auto lo = static_cast<std::uint64_t>(p);
  const auto hi = static_cast<std::uint64_t>(p >> 64);
  const u128 two64 = u128{1} << 64;
  if (u128{lo} + i < two64) return hi;
  const u128 q = (u128{words.next64()} * range) >> 64;
  return u128{lo} + q >= two64 ? hi + 1 : hi;
}

std::expected<SecretBuffer, StegoError> full_picture_seed(ByteView key) {
  auto digest = vk::crypto::blake3_hash(key);
  auto seed = vk::memory::copy_secret_from_slice(digest);
  vk::memory::secure_zero(digest.data(), digest.size());
  return seed;
}

std::expected<SecretBuffer, StegoError> region_seed(ByteView key, std::uint64_t start,
                                                    std::uint64_t count) {
  vk::memory::SecureBytes material(key.begin(), key.end());
  for (std::uint64_t v : {start, count}) {
    for (int b = 0; b < 8; ++b) material.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  auto seed = vk::crypto::blake3_derive_key(material, kRegionPermutationContext);
  if (!seed) return std::unexpected(StegoError::random(seed.error().message()));
  return std::move(*seed);
}

std::expected<SlotOrder, StegoError> build_slot_order(ByteView seed, std::uint64_t start,
                                                      std::uint64_t count) {
  if (start > kTwo32 || count > kTwo32 - start) {
    return std::unexpected(StegoError::invalid_image("picture too large for a slot order"));
  }
  auto words = KeystreamWords::create(seed);
  if (!words) return std::unexpected(words.error());
  SlotOrder order;
  try {
    order.reserve(count);
    advise_huge_pages(order.data(), count * sizeof(std::uint32_t));
    order.resize(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(StegoError::memory("out of memory building the slot order"));
  }
  std::iota(order.begin(), order.end(), static_cast<std::uint32_t>(start));
  if (count < 2) return order;
  // Backward Fisher-Yates: entry i swaps with a uniform j in 0..=i, for i from count - 1 down to
  // 1. The draws do not depend on the entries, so they are taken kAhead steps early and the entry
  // they will swap is prefetched: the shuffle is bound by random memory reads, not by the draws.
  // The draws still happen in exactly the order of i.
  constexpr std::uint64_t kAhead = 64;
  std::array<std::uint32_t, kAhead> pending{};
  const std::uint64_t first = count - 1;
  const std::uint64_t prefill = std::min<std::uint64_t>(kAhead, first);
  for (std::uint64_t k = 0; k < prefill; ++k) {
    pending[k] = uniform_below_2_32(*words, first - k);
    __builtin_prefetch(order.data() + pending[k], 1);
  }
  std::uint32_t* entries = order.data();
  for (std::uint64_t i = first, step = 0; i >= 1; --i, ++step) {
    const std::uint64_t slot = step % kAhead;
    const std::uint32_t j = pending[slot];
    if (i > kAhead) {
      const std::uint32_t next = uniform_below_2_32(*words, i - kAhead);
      pending[slot] = next;
      __builtin_prefetch(entries + next, 1);
    }
    std::swap(entries[i], entries[j]);
  }
  if (words->failed()) return std::unexpected(StegoError::random("keystream generation failed"));
  return order;
}

namespace {

// The draws of one order, kept so that several prefixes of it can be read (the frame's head first,
// then the whole frame). Entry i is the index entry i swaps with; entry 0 is unused. The draws say
// where a payload sits, so they are wiped when the object goes away.
class OrderDraws {
 public:
  static std::expected<OrderDraws, StegoError> create(ByteView seed, std::uint64_t start,
                                                      std::uint64_t count) {
    auto words = KeystreamWords::create(seed);
    if (!words) return std::unexpected(words.error());
    OrderDraws d;
    d.start_ = start;
    d.count_ = count;
    try {
      d.draws_.reset(new std::uint32_t[std::max<std::uint64_t>(count, 1)]);
    } catch (const std::bad_alloc&) {
      return std::unexpected(StegoError::memory("out of memory building the slot order"));
    }
    advise_huge_pages(d.draws_.get(), count * sizeof(std::uint32_t));
    std::uint32_t* draws = d.draws_.get();
    draws[0] = 0;
    // Exactly the draws of the shuffle, in its order: i from count - 1 down to 1.
    for (std::uint64_t i = count - 1; i >= 1; --i) draws[i] = uniform_below_2_32(*words, i);
    if (words->failed()) return std::unexpected(StegoError::random("keystream generation failed"));
    return d;
  }

  OrderDraws(OrderDraws&&) noexcept = default;
  OrderDraws& operator=(OrderDraws&&) noexcept = default;
  ~OrderDraws() {
    if (draws_) vk::memory::secure_zero(draws_.get(), count_ * sizeof(std::uint32_t));
  }

  // The first `length` entries of the shuffled order.
  //
  // The shuffle runs i from count - 1 down to 1, and from step i on entry i never changes again, so
  // the entries below `length` are settled by two runs of steps: first the steps i >= length, which
  // only ever move a value into them when they draw an index below `length`, then the steps
  // i < length, which shuffle that small prefix among itself. The first run is followed backwards
  // (i ascending): a position below `length` took its value from position i at step i exactly when
  // that step drew it, so each prefix position is traced to the original slot it holds at the end.
  // A bitmap of the traced positions keeps this to one bit test per step, without the random
  // writes over the whole order that make the full shuffle memory-bound.
  std::expected<SlotOrder, StegoError> prefix(std::uint64_t length) const {
    length = std::min(length, count_);
    try {
      SlotOrder out(length);
      if (length == 0) return out;
      const std::uint64_t words = (count_ + 63) / 64;
      std::vector<std::uint64_t> traced(words, 0);
      std::unique_ptr<std::uint32_t[]> owner(new std::uint32_t[count_]);  // read only where traced
      std::vector<std::uint32_t> position(length);
      std::vector<std::uint32_t> moved;
      for (std::uint64_t p = 0; p < length; ++p) {
        traced[p / 64] |= std::uint64_t{1} << (p % 64);
        owner[p] = static_cast<std::uint32_t>(p);
        position[p] = static_cast<std::uint32_t>(p);
      }
      const std::uint32_t* draws = draws_.get();
      std::uint64_t* bits = traced.data();
      for (std::uint64_t i = length; i < count_; ++i) {
        const std::uint32_t j = draws[i];
        const std::uint64_t bit = std::uint64_t{1} << (j % 64);
        if (!(bits[j / 64] & bit)) continue;
        bits[j / 64] &= ~bit;
        bits[i / 64] |= std::uint64_t{1} << (i % 64);
        const std::uint32_t t = owner[j];
        owner[i] = t;
        position[t] = static_cast<std::uint32_t>(i);
        moved.push_back(static_cast<std::uint32_t>(i));
      }
      // Only the written cells of the owner table are wiped; the rest was never touched.
      vk::memory::secure_zero(owner.get(), length * sizeof(std::uint32_t));
      for (std::uint32_t i : moved) vk::memory::secure_zero(owner.get() + i, sizeof(std::uint32_t));
      vk::memory::secure_zero(moved.data(), moved.size() * sizeof(std::uint32_t));
      for (std::uint64_t p = 0; p < length; ++p) {
        out[p] = static_cast<std::uint32_t>(start_ + position[p]);
      }
      vk::memory::secure_zero(position.data(), position.size() * sizeof(std::uint32_t));
      vk::memory::secure_zero(traced.data(), traced.size() * sizeof(std::uint64_t));
      for (std::uint64_t i = length - 1; i >= 1; --i) std::swap(out[i], out[draws[i]]);
      return out;
    } catch (const std::bad_alloc&) {
      return std::unexpected(StegoError::memory("out of memory building the slot order"));
    }
  }

 private:
  OrderDraws() = default;
  std::uint64_t start_ = 0;
  std::uint64_t count_ = 0;
  std::unique_ptr<std::uint32_t[]> draws_;
};

// Below this many slots, or when most of the order is wanted, the whole shuffle is as quick.
constexpr std::uint64_t kPrefixMinSlots = 1u << 16;

bool whole_order_is_cheaper(std::uint64_t count, std::uint64_t length) noexcept {
  return count < kPrefixMinSlots || length >= count / 2;
}

}  // namespace

std::expected<SlotOrder, StegoError> build_slot_order_prefix(ByteView seed, std::uint64_t start,
                                                             std::uint64_t count,
                                                             std::uint64_t length) {
  if (start > kTwo32 || count > kTwo32 - start) {
    return std::unexpected(StegoError::invalid_image("picture too large for a slot order"));
  }
  if (whole_order_is_cheaper(count, length)) {
    auto order = build_slot_order(seed, start, count);
    if (order && order->size() > length) order->resize(length);
    return order;
  }
  auto draws = OrderDraws::create(seed, start, count);
  if (!draws) return std::unexpected(draws.error());
  return draws->prefix(length);
}

std::expected<SlotOrder, StegoError> region_permutation_prefix(ByteView key, std::uint64_t start,
                                                               std::uint64_t count,
                                                               std::uint64_t length) {
  auto seed = region_seed(key, start, count);
  if (!seed) return std::unexpected(seed.error());
  return build_slot_order_prefix(seed->bytes(), start, count, length);
}

std::uint64_t matrix_order_length(std::uint64_t frame_bytes) noexcept {
  return 7 * ((8 * frame_bytes + 2) / 3);
}

std::expected<SlotOrder, StegoError> region_permutation(ByteView key, std::uint64_t start,
                                                        std::uint64_t count) {
  auto seed = region_seed(key, start, count);
  if (!seed) return std::unexpected(seed.error());
  return build_slot_order(seed->bytes(), start, count);
}

std::expected<SlotOrder, StegoError> full_slot_permutation(ByteView key, std::uint64_t count) {
  auto seed = full_picture_seed(key);
  if (!seed) return std::unexpected(seed.error());
  return build_slot_order(seed->bytes(), 0, count);
}

void matrix_embed(std::span<std::uint8_t> rgba, const SlotOrder& order, ByteView frame) {
  const std::uint64_t total_bits = frame.size() * 8;
  const std::uint64_t groups_needed = (total_bits + 2) / 3;
  const std::uint64_t groups_available = order.size() / 7;
  auto frame_bit = [&](std::uint64_t i) -> unsigned {
    if (i >= total_bits) return 0;  // padding to a multiple of three
    return (frame[i / 8] >> (7 - i % 8)) & 1u;
  };
  for (std::uint64_t g = 0; g < groups_needed && g < groups_available; ++g) {
    const std::uint32_t* group = order.data() + 7 * g;
    unsigned syndrome = 0;
    for (unsigned t = 0; t < 7; ++t) {
      const std::uint64_t off = slot_offset(group[t]);
      if (off < rgba.size() && (rgba[off] & 1u)) syndrome ^= t + 1;
    }
    const unsigned message =
        frame_bit(3 * g) << 2 | frame_bit(3 * g + 1) << 1 | frame_bit(3 * g + 2);
    if (syndrome != message) {
      const std::uint64_t off = slot_offset(group[(syndrome ^ message) - 1]);
      if (off < rgba.size()) rgba[off] ^= 1u;
    }
  }
}

std::expected<void, StegoError> embed_f5_region(std::span<std::uint8_t> rgba, ByteView data,
                                                ByteView key, std::uint64_t start,
                                                std::uint64_t count) {
  const std::uint64_t capacity = matrix_capacity_bytes(count);
  const std::uint64_t needed = std::uint64_t{data.size()} + kStealthFrameOverhead;
  if (needed > capacity)
    return std::unexpected(StegoError::insufficient_capacity(needed, capacity));
  auto frame = build_stealth_frame(data);
  if (!frame) return std::unexpected(frame.error());
  auto order = region_permutation_prefix(key, start, count, matrix_order_length(frame->size()));
  if (!order) {
    vk::memory::secure_zero(frame->data(), frame->size());
    return std::unexpected(order.error());
  }
  matrix_embed(rgba, *order, *frame);
  vk::memory::secure_zero(frame->data(), frame->size());
  return {};
}

Bytes extract_f5_region(const SlotOrder& order, std::span<const std::uint8_t> rgba,
                        std::uint64_t bit_count) {
  Bytes bits;
  const std::uint64_t groups = order.size() / 7;
  bits.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bit_count, groups * 3)));
  for (std::uint64_t g = 0; g < groups && bits.size() < bit_count; ++g) {
    const std::uint32_t* group = order.data() + 7 * g;
    unsigned syndrome = 0;
    for (unsigned t = 0; t < 7; ++t) {
      const std::uint64_t off = slot_offset(group[t]);
      if (off < rgba.size() && (rgba[off] & 1u)) syndrome ^= t + 1;
    }
    for (int b = 2; b >= 0 && bits.size() < bit_count; --b) {
      bits.push_back(static_cast<std::uint8_t>((syndrome >> b) & 1u));
    }
  }
  return bits;
}

Bytes pack_bits_msb_first(const Bytes& bits) {
  Bytes out(bits.size() / 8, 0);
  for (std::size_t i = 0; i < out.size() * 8; ++i) {
    out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (bits[i] & 1u) << (7 - i % 8));
  }
  return out;
}

namespace {

std::expected<SecretBuffer, StegoError> read_matrix_frame(const SlotOrder& order,
                                                          std::span<const std::uint8_t> rgba,
                                                          std::uint64_t count) {
  const Bytes head = pack_bits_msb_first(extract_f5_region(order, rgba, 64));
  if (head.size() < 4) return std::unexpected(StegoError::extraction_failed());
  const std::uint64_t n = le32(head.data());
  if (n < 1 || n > matrix_capacity_bytes(count)) {
    return std::unexpected(StegoError::extraction_failed());
  }
  const std::uint64_t bit_count = 3 * ((8 * (n + 8) + 2) / 3);
  Bytes bits = extract_f5_region(order, rgba, bit_count);
  Bytes frame = pack_bits_msb_first(bits);
  vk::memory::secure_zero(bits.data(), bits.size());
  struct Wipe {
    Bytes& b;
    ~Wipe() { vk::memory::secure_zero(b.data(), b.size()); }
  } wipe{frame};
  if (frame.size() < n + 8) return std::unexpected(StegoError::extraction_failed());
  const std::uint32_t stored = le32(frame.data() + 4 + n);
  if (fnv1a32(ByteView(frame.data() + 4, n)) != stored) {
    return std::unexpected(StegoError::checksum_mismatch());
  }
  return vk::memory::copy_secret_from_slice(ByteView(frame.data() + 4, n));
}

}  // namespace

std::expected<SecretBuffer, StegoError> extract_matrix_frame(const SlotOrder& order,
                                                             std::span<const std::uint8_t> rgba,
                                                             std::uint64_t count) {
  try {
    return read_matrix_frame(order, rgba, count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(StegoError::memory("out of memory extracting the payload"));
  }
}

std::expected<SecretBuffer, StegoError> extract_f5_region_frame(std::span<const std::uint8_t> rgba,
                                                                ByteView key, std::uint64_t start,
                                                                std::uint64_t count) {
  constexpr std::uint64_t kHeadLength = 7 * ((64 + 2) / 3);
  if (start > kTwo32 || count > kTwo32 - start || whole_order_is_cheaper(count, kHeadLength)) {
    auto order = region_permutation(key, start, count);
    if (!order) return std::unexpected(order.error());
    return extract_matrix_frame(*order, rgba, count);
  }
  try {
    auto seed = region_seed(key, start, count);
    if (!seed) return std::unexpected(seed.error());
    // One set of draws serves both reads: the head gives the frame length, which says how much of
    // the order the whole frame needs.
    auto draws = OrderDraws::create(seed->bytes(), start, count);
    if (!draws) return std::unexpected(draws.error());
    auto head_order = draws->prefix(kHeadLength);
    if (!head_order) return std::unexpected(head_order.error());
    const Bytes head = pack_bits_msb_first(extract_f5_region(*head_order, rgba, 64));
    if (head.size() < 4) return std::unexpected(StegoError::extraction_failed());
    const std::uint64_t n = le32(head.data());
    if (n < 1 || n > matrix_capacity_bytes(count)) {
      return std::unexpected(StegoError::extraction_failed());
    }
    auto order = draws->prefix(matrix_order_length(n + 8));
    if (!order) return std::unexpected(order.error());
    return extract_matrix_frame(*order, rgba, count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(StegoError::memory("out of memory extracting the payload"));
  }
}

}  // namespace vk::stego
