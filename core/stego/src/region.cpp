#include "vk/stego/region.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <optional>

#include "vk/base/byte_order.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/memory/zeroizing_allocator.hpp"
#include "vk/stego/stego.hpp"
#include "work_pool.hpp"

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

// Wipes a large working buffer at memory speed (the byte-wise wipe costs tens of milliseconds on
// the orders of a large picture).
void wipe(void* p, std::size_t n) noexcept {
  if (n != 0) ::explicit_bzero(p, n);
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
    for (std::size_t w = 0; w < kWords; ++w) words_[w] = std::byteswap(words_[w]);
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
// then the whole frame). The draw of step i sits at index count - 1 - i, in the order the shuffle
// takes them. The draws say where a payload sits, so they are wiped when the object goes away.
class OrderDraws {
 public:
  static std::expected<OrderDraws, StegoError> create(ByteView seed, std::uint64_t start,
                                                      std::uint64_t count) {
    OrderDraws d;
    d.start_ = start;
    d.count_ = count;
    // The keystream is produced side by side into one buffer (its blocks are independent), and
    // the draws then overwrite it from the front: draw k never needs a word before word k. A draw
    // takes a second word only rarely, so a small margin nearly always suffices; past it the
    // stream simply continues.
    const std::uint64_t steps = count - 1;
    // A step i takes a second word with probability about i / 2^32.
    const auto expected_extra = static_cast<std::uint64_t>(
        static_cast<double>(count) * static_cast<double>(count) / 8589934592.0 * 1.25);
    const std::uint64_t blocks = (steps + expected_extra + steps / 256 + 256 + 15) / 16;
    d.words_ = blocks * 16;
    try {
      d.buffer_.reset(new std::uint32_t[d.words_]);
    } catch (const std::bad_alloc&) {
      return std::unexpected(StegoError::memory("out of memory building the slot order"));
    }
    advise_huge_pages(d.buffer_.get(), d.words_ * sizeof(std::uint32_t));
    std::uint32_t* words = d.buffer_.get();
    const unsigned threads = detail::pool_threads();
    const std::uint64_t pieces = std::min<std::uint64_t>(threads * 2, blocks);
    std::atomic<bool> failed{false};
    detail::parallel_for(pieces, threads, [&](std::size_t p) {
      const std::uint64_t first = blocks * p / pieces, last = blocks * (p + 1) / pieces;
      auto stream = vk::crypto::ChaCha20Keystream::create(seed, {}, first);
      auto* bytes = reinterpret_cast<std::uint8_t*>(words + first * 16);
      if (!stream ||
          !stream->generate_blocks(std::span<std::uint8_t>(bytes, (last - first) * 64))) {
        failed = true;
      }
    });
    if (failed) return std::unexpected(StegoError::random("keystream generation failed"));
    if constexpr (std::endian::native != std::endian::little) {
      for (std::uint64_t w = 0; w < d.words_; ++w) words[w] = std::byteswap(words[w]);
    }
    std::optional<KeystreamWords> rest;
    std::uint64_t next = 0;
    bool rest_failed = false;
    auto word = [&]() -> std::uint32_t {
      if (next < d.words_) return words[next++];
      if (!rest) {
        // Only reached when the margin ran out: the stream goes on from the buffer's end.
        auto stream = vk::crypto::ChaCha20Keystream::create(seed, {}, blocks);
        if (!stream) {
          rest_failed = true;
          return 0;
        }
        rest.emplace(KeystreamWords::continuing(std::move(*stream)));
      }
      return rest->next32();
    };
    // Exactly the draws of the shuffle, in its order: i from count - 1 down to 1.
    for (std::uint64_t k = 0; k < steps; ++k) {
      const std::uint64_t i = count - 1 - k;
      const auto range = static_cast<std::uint32_t>(i + 1);
      if (range == 0) {
        words[k] = word();
        continue;
      }
      const std::uint64_t prod = std::uint64_t{word()} * range;
      const auto lo = static_cast<std::uint32_t>(prod);
      auto hi = static_cast<std::uint32_t>(prod >> 32);
      if (std::uint64_t{lo} + i >= kTwo32) {
        const std::uint64_t q = (std::uint64_t{word()} * range) >> 32;
        if (std::uint64_t{lo} + q >= kTwo32) ++hi;
      }
      words[k] = hi;
    }
    if (rest_failed || (rest && rest->failed())) {
      return std::unexpected(StegoError::random("keystream generation failed"));
    }
    return d;
  }

  OrderDraws(OrderDraws&&) noexcept = default;
  OrderDraws& operator=(OrderDraws&&) noexcept = default;
  ~OrderDraws() {
    if (buffer_) wipe(buffer_.get(), words_ * sizeof(std::uint32_t));
  }

  [[nodiscard]] std::uint64_t start() const noexcept { return start_; }
  [[nodiscard]] std::uint64_t count() const noexcept { return count_; }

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
  std::expected<SlotOrder, StegoError> prefix(std::uint64_t length) {
    length = std::min(length, count_);
    try {
      SlotOrder out(length);
      if (length == 0) return out;
      std::vector<std::uint64_t> traced((count_ + 63) / 64, 0);
      std::vector<std::uint32_t> position(length);
      for (std::uint64_t p = 0; p < length; ++p) {
        traced[p / 64] |= std::uint64_t{1} << (p % 64);
        position[p] = static_cast<std::uint32_t>(p);
      }
      // Which traced value sits at a position: below `length` the position's own (nothing ever
      // moves back there); above it the draw cell of that position, which the trace no longer
      // reads once past it and borrows until the end, when the draws are put back. A borrowed
      // cell is noted as (step << 32 | draw).
      std::size_t borrowed_cap = static_cast<std::size_t>(
          static_cast<double>(length) *
              (1.5 + std::log(static_cast<double>(count_) / static_cast<double>(length))) +
          1024);
      std::unique_ptr<std::uint64_t[]> borrowed(new std::uint64_t[borrowed_cap]);
      std::size_t borrowed_count = 0;
      // draw(i) is at top - i. Everything the loop touches is held in locals, so that nothing
      // is reloaded through memory on every step.
      std::uint32_t* const top = buffer_.get() + (count_ - 1);
      std::uint64_t* const bits = traced.data();
      std::uint32_t* const where = position.data();
      const std::uint64_t n = count_;
      const std::uint64_t len = length;
      // The draws are known ahead, so the bitmap word a later step tests, and the cell a later
      // hit reads, are fetched early: the loop then runs at memory throughput rather than at one
      // cache miss per step.
      constexpr std::uint64_t kBitsAhead = 256, kOwnerAhead = 128;
      const std::uint64_t plain_end = n > kBitsAhead ? n - kBitsAhead : 0;
      for (std::uint64_t i = len; i < n; ++i) {
        if (i < plain_end) {
          __builtin_prefetch(bits + *(top - (i + kBitsAhead)) / 64);
          const std::uint32_t later = *(top - (i + kOwnerAhead));
          if (later >= len && (bits[later / 64] >> (later % 64) & 1u)) {
            __builtin_prefetch(top - later);
          }
        }
        const std::uint32_t j = *(top - i);
        std::uint64_t& word = bits[j / 64];
        if (!(word >> (j % 64) & 1u)) continue;
        word &= ~(std::uint64_t{1} << (j % 64));
        bits[i / 64] |= std::uint64_t{1} << (i % 64);
        const std::uint32_t t = j < len ? j : *(top - j);
        if (borrowed_count == borrowed_cap) {
          std::unique_ptr<std::uint64_t[]> grown(new std::uint64_t[borrowed_cap * 2]);
          std::memcpy(grown.get(), borrowed.get(), borrowed_cap * sizeof(std::uint64_t));
          wipe(borrowed.get(), borrowed_cap * sizeof(std::uint64_t));
          borrowed = std::move(grown);
          borrowed_cap *= 2;
        }
        borrowed[borrowed_count++] = i << 32 | *(top - i);
        *(top - i) = t;
        where[t] = static_cast<std::uint32_t>(i);
      }
      for (std::size_t b = 0; b < borrowed_count; ++b) {
        *(top - (borrowed[b] >> 32)) = static_cast<std::uint32_t>(borrowed[b]);
      }
      wipe(borrowed.get(), borrowed_count * sizeof(std::uint64_t));
      for (std::uint64_t p = 0; p < length; ++p) {
        out[p] = static_cast<std::uint32_t>(start_ + position[p]);
      }
      wipe(position.data(), position.size() * sizeof(std::uint32_t));
      wipe(traced.data(), traced.size() * sizeof(std::uint64_t));
      for (std::uint64_t i = length - 1; i >= 1; --i) std::swap(out[i], out[*(top - i)]);
      return out;
    } catch (const std::bad_alloc&) {
      return std::unexpected(StegoError::memory("out of memory building the slot order"));
    }
  }

 private:
  OrderDraws() = default;
  std::uint64_t start_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t words_ = 0;
  std::unique_ptr<std::uint32_t[]> buffer_;
};

// Below this many slots, or when most of the order is wanted, the whole shuffle is as quick.
constexpr std::uint64_t kPrefixMinSlots = 1u << 16;

// Regions up to this many slots keep their draws between prefixes (a 12-megapixel picture's
// halves have 18 million).
constexpr std::uint64_t kKeptDrawsSlots = 64u << 20;

bool whole_order_is_cheaper(std::uint64_t count, std::uint64_t length) noexcept {
  return count < kPrefixMinSlots || length >= count / 2;
}

}  // namespace

struct RegionOrder::State {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  SecretBuffer seed;                // to draw again once the draws were let go
  std::optional<OrderDraws> draws;  // absent for small regions, whose whole order is `known`
  SlotOrder known;                  // the longest prefix traced so far
  ~State() { wipe(known.data(), known.size() * sizeof(std::uint32_t)); }
};

RegionOrder::RegionOrder(std::unique_ptr<State> state) : state_(std::move(state)) {}
RegionOrder::RegionOrder(RegionOrder&&) noexcept = default;
RegionOrder& RegionOrder::operator=(RegionOrder&&) noexcept = default;
RegionOrder::~RegionOrder() = default;

std::uint64_t RegionOrder::start() const noexcept {
  return state_->start;
}
std::uint64_t RegionOrder::count() const noexcept {
  return state_->count;
}

namespace {

std::expected<RegionOrder::State*, StegoError> prepare_state(RegionOrder::State& state,
                                                             ByteView seed) {
  if (state.count < kPrefixMinSlots) {
    auto whole = build_slot_order(seed, state.start, state.count);
    if (!whole) return std::unexpected(whole.error());
    state.known = std::move(*whole);
    return &state;
  }
  state.seed = vk::memory::copy_secret_from_slice(seed);
  auto draws = OrderDraws::create(seed, state.start, state.count);
  if (!draws) return std::unexpected(draws.error());
  state.draws.emplace(std::move(*draws));
  return &state;
}

}  // namespace

std::expected<RegionOrder, StegoError> RegionOrder::prepare(ByteView key, std::uint64_t start,
                                                            std::uint64_t count) {
  auto seed = region_seed(key, start, count);
  if (!seed) return std::unexpected(seed.error());
  return from_seed(seed->bytes(), start, count);
}

std::expected<RegionOrder, StegoError> RegionOrder::prepare_whole_picture(ByteView key,
                                                                          std::uint64_t count) {
  auto seed = full_picture_seed(key);
  if (!seed) return std::unexpected(seed.error());
  return from_seed(seed->bytes(), 0, count);
}

std::expected<RegionOrder, StegoError> RegionOrder::from_seed(ByteView seed, std::uint64_t start,
                                                              std::uint64_t count) {
  if (start > kTwo32 || count > kTwo32 - start) {
    return std::unexpected(StegoError::invalid_image("picture too large for a slot order"));
  }
  try {
    auto state = std::make_unique<RegionOrder::State>();
    state->start = start;
    state->count = count;
    VK_TRY(prepare_state(*state, seed));
    return RegionOrder(std::move(state));
  } catch (const std::bad_alloc&) {
    return std::unexpected(StegoError::memory("out of memory building the slot order"));
  }
}

std::expected<SlotOrder, StegoError> RegionOrder::prefix(std::uint64_t length) {
  State& s = *state_;
  length = std::min(length, s.count);
  try {
    if (length > s.known.size() && s.count >= kPrefixMinSlots) {
      if (!s.draws) {
        auto draws = OrderDraws::create(s.seed.bytes(), s.start, s.count);
        if (!draws) return std::unexpected(draws.error());
        s.draws.emplace(std::move(*draws));
      }
      auto traced = s.draws->prefix(length);
      if (!traced) return std::unexpected(traced.error());
      wipe(s.known.data(), s.known.size() * sizeof(std::uint32_t));
      s.known = std::move(*traced);
      // The draws of a very large region are let go once traced (four bytes per slot); a longer
      // prefix, rarely wanted, draws them again.
      if (s.count > kKeptDrawsSlots) s.draws.reset();
    }
    return SlotOrder(s.known.begin(),
                     s.known.begin() + static_cast<std::ptrdiff_t>(
                                           std::min<std::uint64_t>(length, s.known.size())));
  } catch (const std::bad_alloc&) {
    return std::unexpected(StegoError::memory("out of memory building the slot order"));
  }
}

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
  auto order = RegionOrder::from_seed(seed, start, count);
  if (!order) return std::unexpected(order.error());
  return order->prefix(length);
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
                                                RegionOrder& order) {
  const std::uint64_t capacity = matrix_capacity_bytes(order.count());
  const std::uint64_t needed = std::uint64_t{data.size()} + kStealthFrameOverhead;
  if (needed > capacity)
    return std::unexpected(StegoError::insufficient_capacity(needed, capacity));
  auto frame = build_stealth_frame(data);
  if (!frame) return std::unexpected(frame.error());
  vk::base::ScopeExit wipe_frame([&b = *frame] { vk::memory::secure_zero(b.data(), b.size()); });
  auto used = order.prefix(matrix_order_length(frame->size()));
  if (!used) return std::unexpected(used.error());
  matrix_embed(rgba, *used, *frame);
  wipe(used->data(), used->size() * sizeof(std::uint32_t));
  return {};
}

std::expected<void, StegoError> embed_f5_region(std::span<std::uint8_t> rgba, ByteView data,
                                                ByteView key, std::uint64_t start,
                                                std::uint64_t count) {
  // The capacity is checked before any order exists, as it always was.
  const std::uint64_t capacity = matrix_capacity_bytes(count);
  const std::uint64_t needed = std::uint64_t{data.size()} + kStealthFrameOverhead;
  if (needed > capacity)
    return std::unexpected(StegoError::insufficient_capacity(needed, capacity));
  auto order = RegionOrder::prepare(key, start, count);
  if (!order) return std::unexpected(order.error());
  return embed_f5_region(rgba, data, *order);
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
  std::uint32_t length = 0;
  if (!vk::base::ByteReader(head).read_le32(length)) {
    return std::unexpected(StegoError::extraction_failed());
  }
  const std::uint64_t n = length;
  if (n < 1 || n > matrix_capacity_bytes(count)) {
    return std::unexpected(StegoError::extraction_failed());
  }
  const std::uint64_t bit_count = 3 * ((8 * (n + 8) + 2) / 3);
  Bytes bits = extract_f5_region(order, rgba, bit_count);
  Bytes frame = pack_bits_msb_first(bits);
  vk::memory::secure_zero(bits.data(), bits.size());
  vk::base::ScopeExit wipe([&b = frame] { vk::memory::secure_zero(b.data(), b.size()); });
  vk::base::ByteReader in_frame(frame);
  std::optional<std::span<const std::uint8_t>> payload;
  std::uint32_t stored = 0;
  if (!in_frame.skip(4) || !(payload = in_frame.read_bytes(n)) || !in_frame.read_le32(stored)) {
    return std::unexpected(StegoError::extraction_failed());
  }
  if (fnv1a32(*payload) != stored) return std::unexpected(StegoError::checksum_mismatch());
  return vk::memory::copy_secret_from_slice(*payload);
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
                                                                RegionOrder& order) {
  constexpr std::uint64_t kHeadLength = 7 * ((64 + 2) / 3);
  try {
    // The head gives the frame length, which says how much of the order the whole frame needs.
    auto head_order = order.prefix(kHeadLength);
    if (!head_order) return std::unexpected(head_order.error());
    const Bytes head = pack_bits_msb_first(extract_f5_region(*head_order, rgba, 64));
    std::uint32_t length = 0;
    if (!vk::base::ByteReader(head).read_le32(length)) {
      return std::unexpected(StegoError::extraction_failed());
    }
    const std::uint64_t n = length;
    if (n < 1 || n > matrix_capacity_bytes(order.count())) {
      return std::unexpected(StegoError::extraction_failed());
    }
    auto used = order.prefix(matrix_order_length(n + 8));
    if (!used) return std::unexpected(used.error());
    auto frame = extract_matrix_frame(*used, rgba, order.count());
    wipe(used->data(), used->size() * sizeof(std::uint32_t));
    return frame;
  } catch (const std::bad_alloc&) {
    return std::unexpected(StegoError::memory("out of memory extracting the payload"));
  }
}

std::expected<SecretBuffer, StegoError> extract_f5_region_frame(std::span<const std::uint8_t> rgba,
                                                                ByteView key, std::uint64_t start,
                                                                std::uint64_t count) {
  auto order = RegionOrder::prepare(key, start, count);
  if (!order) return std::unexpected(order.error());
  return extract_f5_region_frame(rgba, *order);
}

namespace {

// Width and height from a PNG file's header, without reading further.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_dimensions(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  if (struct stat st {}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::array<std::uint8_t, 24> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t r = ::read(fd, head.data() + got, head.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  static constexpr std::uint8_t kHead[16] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a,
                                             0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  if (got != head.size() || std::memcmp(head.data(), kHead, sizeof(kHead)) != 0)
    return std::nullopt;
  const auto be = [&](std::size_t at) {
    return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 |
           std::uint32_t{head[at + 2]} << 8 | std::uint32_t{head[at + 3]};
  };
  return std::pair{be(16), be(20)};
}

std::expected<RegionOrder, StegoError> build_request(const RegionOrderRequest& request,
                                                     std::uint32_t width, std::uint32_t height) {
  if (request.half != 0 && request.half != 1) {
    return std::unexpected(StegoError::invalid_image("no such picture half"));
  }
  const auto region = picture_half(slot_count(width, height), request.half);
  auto order = RegionOrder::prepare(request.key, region.start, region.count);
  if (!order) return order;
  if (request.length > 0) {
    if (auto traced = order->prefix(request.length); !traced) {
      return std::unexpected(traced.error());
    } else {
      wipe(traced->data(), traced->size() * sizeof(std::uint32_t));
    }
  }
  return order;
}

}  // namespace

PictureResult<PictureWithOrders> decode_picture_file_with_orders(
    const std::filesystem::path& path, std::span<const RegionOrderRequest> requests,
    const DecodeLimits& limits) {
  using OrderResult = std::expected<RegionOrder, StegoError>;
  const auto dims = png_dimensions(path);
  // Orders are built ahead only for a picture the decoder will accept by its size, so that a
  // refused picture never costs the memory of its orders.
  bool ahead = false;
  if (dims && dims->first > 0 && dims->second > 0) {
    const std::uint64_t pixels = std::uint64_t{dims->first} * dims->second;
    // Several large orders at once would hold several times the draws; those are built one
    // after the other instead.
    ahead = pixels <= limits.max_pixels && pixels <= limits.max_bytes / 4 + 1 &&
            3 * pixels <= kTwo32 && (requests.size() <= 1 || 3 * pixels / 2 <= kKeptDrawsSlots);
  }
  std::optional<PictureResult<Picture>> decoded;
  std::vector<std::optional<OrderResult>> built(requests.size());
  const auto build = [&](std::size_t r, std::uint32_t w, std::uint32_t h) {
    try {
      built[r] = build_request(requests[r], w, h);
    } catch (const std::bad_alloc&) {
      built[r] = std::unexpected(StegoError::memory("out of memory building the slot order"));
    }
  };
  const auto decode = [&] {
    try {
      decoded = decode_picture_file(path, limits);
    } catch (const std::bad_alloc&) {
      decoded = std::unexpected(PictureError{PictureErrorKind::MemoryLimit, "out of memory"});
    }
  };
  if (ahead && !requests.empty()) {
    detail::parallel_for(requests.size() + 1, static_cast<unsigned>(requests.size() + 1),
                         [&](std::size_t task) {
                           if (task == 0) {
                             decode();
                           } else {
                             build(task - 1, dims->first, dims->second);
                           }
                         });
  } else {
    decode();
  }
  if (!*decoded) return std::unexpected(decoded->error());
  PictureWithOrders out;
  out.picture = std::move(**decoded);
  const bool same = ahead && out.picture.width == dims->first && out.picture.height == dims->second;
  out.orders.reserve(requests.size());
  for (std::size_t r = 0; r < requests.size(); ++r) {
    if (!same) build(r, out.picture.width, out.picture.height);
    out.orders.push_back(std::move(*built[r]));
  }
  return out;
}

}  // namespace vk::stego
