#include <gtest/gtest.h>

#include <set>

#include "fixtures.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/stego/region.hpp"
#include "vk/stego/stego.hpp"

namespace vk::stego {
namespace {

using vk::crypto::as_bytes;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

unsigned syndrome_of(const SlotOrder& order, std::uint64_t g, const Bytes& rgba) {
  unsigned s = 0;
  for (unsigned t = 0; t < 7; ++t) {
    const std::uint64_t k = order[7 * g + t];
    if (rgba[k + k / 3] & 1u) s ^= t + 1;
  }
  return s;
}

// Orders recorded from this implementation (and checked once against an independent model of the
// keystream, draw and shuffle). A picture written today must open in every later version: if one
// of these changes, every existing login picture is lost.
TEST(SlotOrder, RecordedOrdersNeverChange) {
  const auto key = as_bytes("vornakite test key");
  struct Case {
    const char* name;
    std::expected<SlotOrder, StegoError> order;
    SlotOrder expected;
  };
  const std::vector<Case> cases = {
      {"region 0+20", region_permutation(key, 0, 20), {11, 14, 2,  5, 16, 4, 6,  9, 15, 7,
                                                       17, 10, 13, 0, 19, 8, 12, 3, 18, 1}},
      {"region 1000+16",
       region_permutation(key, 1000, 16),
       {1015, 1014, 1008, 1004, 1006, 1011, 1007, 1005, 1003, 1013, 1001, 1002, 1000, 1012, 1009,
        1010}},
      {"full 24", full_slot_permutation(key, 24), {23, 10, 8,  17, 13, 12, 21, 9, 18, 3, 19, 22,
                                                   16, 5,  11, 1,  20, 4,  6,  7, 0,  2, 15, 14}},
      {"empty", region_permutation(key, 77, 0), {}},
      {"single", region_permutation(key, 77, 1), {77}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.order.has_value());
    EXPECT_EQ(*c.order, c.expected);
  }
  auto big = region_permutation(key, 5, 100000);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(SlotOrder(big->begin(), big->begin() + 8),
            (SlotOrder{56934, 81596, 47642, 36571, 94959, 1196, 62433, 1512}));
  EXPECT_EQ(big->back(), 86442u);
  std::set<std::uint32_t> seen(big->begin(), big->end());
  EXPECT_EQ(seen.size(), 100000u);
  EXPECT_EQ(*seen.begin(), 5u);
  EXPECT_EQ(*seen.rbegin(), 100004u);
}

// Whole embeddings (seed, order, frame, syndrome positions and bit order together) against offsets
// computed by a separate model written from the published BLAKE3 and ChaCha20 algorithms: the
// bytes that change are exactly these, in both halves of a login picture and in Stealth mode.
TEST(MatrixEmbedding, ChangedBytesMatchAnIndependentModel) {
  const std::uint32_t w = 16, h = 12;
  const std::uint64_t slots = 3ull * w * h;
  const auto key = as_bytes("vornakite kat key");
  auto pattern = [](std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 151 + 7);
    return out;
  };
  auto changed = [](const Bytes& before, const Bytes& after) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i] != after[i]) at.push_back(i);
    }
    return at;
  };

  Bytes rgba = pattern(w * h * 4);
  const Bytes cover = rgba;
  const auto r0 = picture_half(slots, 0);
  const auto r1 = picture_half(slots, 1);
  ASSERT_TRUE(embed_f5_region(rgba, bytes_of("abc"), key, r0.start, r0.count).has_value());
  EXPECT_EQ(
      changed(cover, rgba),
      (std::vector<std::size_t>{9,   13,  25,  54,  65,  72,  89,  101, 105, 117, 128, 150, 156,
                                162, 202, 209, 220, 230, 232, 257, 273, 292, 300, 309, 316, 365}));
  const Bytes after_first = rgba;
  ASSERT_TRUE(embed_f5_region(rgba, bytes_of("xyz"), key, r1.start, r1.count).has_value());
  EXPECT_EQ(changed(after_first, rgba),
            (std::vector<std::size_t>{386, 426, 444, 449, 465, 470, 506, 508, 560, 565,
                                      584, 589, 592, 593, 596, 606, 620, 636, 649, 681,
                                      682, 684, 700, 712, 718, 734, 752, 761}));

  Picture picture{w, h, PixelFormat::Rgb8, pattern(w * h * 3)};
  const Bytes opaque = *to_rgba8(picture);
  ASSERT_TRUE(stego_embed(StegoMode::Stealth, picture, bytes_of("stealth!"), key).has_value());
  EXPECT_EQ(changed(opaque, picture.pixels),
            (std::vector<std::size_t>{10,  52,  73,  106, 116, 121, 128, 160, 180, 196, 197, 198,
                                      209, 234, 281, 341, 352, 384, 445, 509, 512, 525, 605, 618,
                                      648, 656, 658, 662, 705, 716, 722, 729, 734, 745, 749, 752}));
}

TEST(SlotOrder, EveryInputChangesTheOrder) {
  const auto base = *region_permutation(as_bytes("key-a"), 0, 64);
  EXPECT_EQ(*region_permutation(as_bytes("key-a"), 0, 64), base);
  EXPECT_NE(*region_permutation(as_bytes("key-b"), 0, 64), base);
  // Same slots, different declared start or count: unrelated orders.
  auto shifted = *region_permutation(as_bytes("key-a"), 1, 64);
  for (auto& v : shifted) --v;
  EXPECT_NE(shifted, base);
  auto longer = *region_permutation(as_bytes("key-a"), 0, 65);
  EXPECT_NE(SlotOrder(longer.begin(), longer.begin() + 64), base);
  // The whole-picture seed differs from the region seed.
  EXPECT_NE(*full_slot_permutation(as_bytes("key-a"), 64), base);
  // Slot numbers must fit the 32-bit entries.
  EXPECT_FALSE(region_permutation(as_bytes("k"), 0xffffffffull, 2).has_value());
}

TEST(SlotOrder, UniformDrawIsRecordedOnBothWidths) {
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  auto words = KeystreamWords::create(seed);
  ASSERT_TRUE(words.has_value());
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> draws = {
      {6, 3},
      {0xffffffffull, 1780073945},  // range wraps to 0: the next word as it is
      {1ull << 32, 1229642936},     // 64-bit draws from here
      {(1ull << 40) + 7, 877966310518},
      {~0ull, 10530800043416210610ull},
      {1000000, 905459},
  };
  for (auto [i, expected] : draws) EXPECT_EQ(uniform_index(*words, i), expected) << i;
}

TEST(MatrixEmbedding, ChangesAtMostOneSlotPerGroupAndOnlyItsLowBit) {
  for (std::uint8_t fill : {std::uint8_t{0}, std::uint8_t{255}, std::uint8_t{0x5a}}) {
    SCOPED_TRACE(int{fill});
    const std::uint32_t w = 40, h = 20;
    Bytes rgba = fill == 0x5a ? testing::noise(w * h * 4, 9) : Bytes(w * h * 4, fill);
    const Bytes before = rgba;
    const Bytes data = bytes_of("seven slots carry three bits");
    ASSERT_TRUE(embed_f5_region(rgba, data, as_bytes("k"), 0, 3 * w * h).has_value());
    const auto order = *region_permutation(as_bytes("k"), 0, 3 * w * h);
    const std::uint64_t groups_used = (8 * (data.size() + 8) + 2) / 3;
    for (std::uint64_t g = 0; g < order.size() / 7; ++g) {
      int changed = 0;
      for (unsigned t = 0; t < 7; ++t) {
        const std::uint64_t off = order[7 * g + t] + order[7 * g + t] / 3;
        if (rgba[off] != before[off]) {
          ++changed;
          EXPECT_EQ(rgba[off] ^ before[off], 1);
          if (before[off] == 255) {
            EXPECT_EQ(rgba[off], 254);
          }
          if (before[off] == 0) {
            EXPECT_EQ(rgba[off], 1);
          }
        }
      }
      EXPECT_LE(changed, g < groups_used ? 1 : 0) << "group " << g;
    }
    for (std::size_t a = 3; a < rgba.size(); a += 4) EXPECT_EQ(rgba[a], before[a]);
    auto out = extract_f5_region_frame(rgba, as_bytes("k"), 0, 3 * w * h);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(Bytes(out->bytes().begin(), out->bytes().end()), data);

    // A second embedding of the same frame finds every syndrome already right.
    const Bytes once = rgba;
    ASSERT_TRUE(embed_f5_region(rgba, data, as_bytes("k"), 0, 3 * w * h).has_value());
    EXPECT_EQ(rgba, once);
  }
}

TEST(MatrixEmbedding, FrameUsesExactlyItsGroups) {
  // n = 1: 9 frame bytes, 72 bits, 24 groups of three; n = 2: 80 bits, 27 groups, the last one
  // carrying two frame bits and a zero.
  for (std::size_t n : {1u, 2u, 3u}) {
    const std::uint64_t groups = (8 * (n + 8) + 2) / 3;
    Bytes rgba(400 * 4, 0);
    const Bytes data(n, 0xff);
    ASSERT_TRUE(embed_f5_region(rgba, data, as_bytes("g"), 0, 1200).has_value());
    const auto order = *region_permutation(as_bytes("g"), 0, 1200);
    auto frame = *build_stealth_frame(data);
    frame.push_back(0);  // padding bits read as zero
    for (std::uint64_t g = 0; g < order.size() / 7; ++g) {
      unsigned expected = 0;
      if (g < groups) {
        for (int b = 0; b < 3; ++b) {
          const std::uint64_t i = 3 * g + b;
          const unsigned bit = i < 8 * (n + 8) ? (frame[i / 8] >> (7 - i % 8)) & 1u : 0u;
          expected = expected << 1 | bit;
        }
      }
      EXPECT_EQ(syndrome_of(order, g, rgba), expected) << "n " << n << " group " << g;
    }
  }
}

TEST(MatrixEmbedding, HalvesNeverTouchEachOther) {
  const std::uint32_t w = 64, h = 48;
  const std::uint64_t slots = 3ull * w * h;
  const auto r0 = picture_half(slots, 0);
  const auto r1 = picture_half(slots, 1);
  EXPECT_EQ(r0.start, 0u);
  EXPECT_EQ(r0.count + r1.count, slots);
  EXPECT_EQ(r1.start, r0.count);

  Bytes rgba = testing::noise(w * h * 4, 4);
  const Bytes original = rgba;
  const Bytes real(200, 0x11), decoy(200, 0x22);
  ASSERT_TRUE(embed_f5_region(rgba, real, as_bytes("key"), r0.start, r0.count).has_value());
  for (std::uint64_t k = r1.start; k < slots; ++k) {
    ASSERT_EQ(rgba[k + k / 3], original[k + k / 3]) << "slot " << k;
  }
  const Bytes after_first = rgba;
  ASSERT_TRUE(embed_f5_region(rgba, decoy, as_bytes("key"), r1.start, r1.count).has_value());
  for (std::uint64_t k = 0; k < r0.count; ++k) ASSERT_EQ(rgba[k + k / 3], after_first[k + k / 3]);
  for (std::size_t a = 3; a < rgba.size(); a += 4) ASSERT_EQ(rgba[a], original[a]);

  auto got0 = extract_f5_region_frame(rgba, as_bytes("key"), r0.start, r0.count);
  auto got1 = extract_f5_region_frame(rgba, as_bytes("key"), r1.start, r1.count);
  ASSERT_TRUE(got0.has_value());
  ASSERT_TRUE(got1.has_value());
  EXPECT_EQ(Bytes(got0->bytes().begin(), got0->bytes().end()), real);
  EXPECT_EQ(Bytes(got1->bytes().begin(), got1->bytes().end()), decoy);
}

TEST(MatrixEmbedding, CapacityEdgeAndFailures) {
  // 700 slots: 100 groups, 300 bits, 37 bytes of capacity; 29 data bytes fit exactly.
  Bytes rgba = testing::noise(234 * 4, 2);
  const std::uint64_t count = 700;
  EXPECT_EQ(matrix_capacity_bytes(count), 37u);
  const Bytes before = rgba;
  auto too_big = embed_f5_region(rgba, Bytes(30, 1), as_bytes("k"), 0, count);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind, StegoErrorKind::InsufficientCapacity);
  EXPECT_EQ(too_big.error().needed, 38u);
  EXPECT_EQ(too_big.error().available, 37u);
  EXPECT_EQ(too_big.error().message(), "Data size (38 bytes) exceeds carrier capacity (37 bytes)");
  EXPECT_EQ(rgba, before);
  ASSERT_TRUE(embed_f5_region(rgba, Bytes(29, 7), as_bytes("k"), 0, count).has_value());
  ASSERT_EQ(extract_f5_region_frame(rgba, as_bytes("k"), 0, count)->size(), 29u);

  // Another key: garbage length or a checksum that does not match.
  for (std::string_view other : {"k2", "k3", "k4", "k5"}) {
    auto wrong = extract_f5_region_frame(rgba, as_bytes(other), 0, count);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().kind == StegoErrorKind::ExtractionFailed ||
                wrong.error().kind == StegoErrorKind::ChecksumMismatch);
  }
  // One flipped carried bit inside the data groups breaks the checksum.
  const auto order = *region_permutation(as_bytes("k"), 0, count);
  Bytes tampered = rgba;
  const std::uint64_t k = order[7 * 40];
  tampered[k + k / 3] ^= 1;
  EXPECT_EQ(extract_f5_region_frame(tampered, as_bytes("k"), 0, count).error().kind,
            StegoErrorKind::ChecksumMismatch);
  // An untouched buffer has no frame (zero length, or one beyond the capacity).
  Bytes blank(234 * 4, 0);
  EXPECT_EQ(extract_f5_region_frame(blank, as_bytes("k"), 0, count).error().kind,
            StegoErrorKind::ExtractionFailed);
}

TEST(MatrixEmbedding, PacksBitsMostSignificantFirst) {
  Bytes bits(66, 0);
  bits[0] = 1;   // 0x80 of byte 0
  bits[15] = 1;  // 0x01 of byte 1
  bits[64] = 1;  // dropped with the partial run
  const Bytes packed = pack_bits_msb_first(bits);
  ASSERT_EQ(packed.size(), 8u);
  EXPECT_EQ(packed[0], 0x80);
  EXPECT_EQ(packed[1], 0x01);
  EXPECT_EQ(pack_bits_msb_first(Bytes(64, 1)), Bytes(8, 0xff));
  EXPECT_TRUE(pack_bits_msb_first(Bytes(7, 1)).empty());
  // Extraction stops where the groups run out.
  SlotOrder order(20);
  for (std::uint32_t i = 0; i < 20; ++i) order[i] = i;
  EXPECT_EQ(extract_f5_region(order, Bytes(28, 0), 100).size(), 6u);
}

}  // namespace
}  // namespace vk::stego

namespace vk::stego {
namespace {

// The traced prefix must be exactly the start of the whole shuffle, for prefixes that take the
// tracing path and the ones that fall back to the whole order, at region starts other than zero.
TEST(SlotOrder, PrefixIsTheStartOfTheWholeOrder) {
  const auto key = vk::crypto::as_bytes("prefix key");
  struct Case {
    std::uint64_t start, count, length;
  };
  const std::vector<Case> cases = {
      {0, 200000, 1},      {0, 200000, 154},
      {0, 200000, 7000},   {12345, 300001, 99999},
      {0, 200000, 100001}, {500, 70000, 70000},
      {9, 1000, 300},      {0, 65536, 65535},
      {3, 131072, 2},      {0, 400000, 400000 / 2 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << "+" << c.count << " first " << c.length);
    auto whole = region_permutation(key, c.start, c.count);
    auto prefix = region_permutation_prefix(key, c.start, c.count, c.length);
    ASSERT_TRUE(whole.has_value() && prefix.has_value());
    ASSERT_EQ(prefix->size(), c.length);
    EXPECT_TRUE(std::equal(prefix->begin(), prefix->end(), whole->begin()));
  }
  auto beyond = region_permutation_prefix(key, 0, 10, 50);
  ASSERT_TRUE(beyond.has_value());
  EXPECT_EQ(*beyond, *region_permutation(key, 0, 10));
  EXPECT_FALSE(region_permutation_prefix(key, std::uint64_t{1} << 32, 2, 1).has_value());
}

// Embedding and extraction read only the prefix; what they write and find must be what the whole
// order gives, on a region large enough for the traced path.
TEST(MatrixEmbedding, PrefixPathsMatchTheWholeOrder) {
  const auto key = vk::crypto::as_bytes("region key");
  const std::uint32_t w = 300, h = 300;
  const std::uint64_t slots = 3ull * w * h;
  const auto half = picture_half(slots, 1);
  Bytes rgba = vk::stego::testing::noise(std::size_t{w} * h * 4, 11);
  Bytes expected = rgba;
  const Bytes data = vk::stego::testing::noise(2000, 12);

  ASSERT_TRUE(embed_f5_region(rgba, data, key, half.start, half.count).has_value());
  auto frame = build_stealth_frame(data);
  auto whole = region_permutation(key, half.start, half.count);
  ASSERT_TRUE(frame.has_value() && whole.has_value());
  matrix_embed(expected, *whole, *frame);
  EXPECT_EQ(rgba, expected);

  auto found = extract_f5_region_frame(rgba, key, half.start, half.count);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(std::equal(found->bytes().begin(), found->bytes().end(), data.begin(), data.end()));
  // A wrong key reads a wrong head and is refused like before.
  auto wrong =
      extract_f5_region_frame(rgba, vk::crypto::as_bytes("other key"), half.start, half.count);
  ASSERT_FALSE(wrong.has_value());
  auto wrong_whole = region_permutation(vk::crypto::as_bytes("other key"), half.start, half.count);
  EXPECT_EQ(wrong.error().kind, extract_matrix_frame(*wrong_whole, rgba, half.count).error().kind);
}

}  // namespace
}  // namespace vk::stego

namespace vk::stego {
namespace {

// A very large region lets its draws go once a prefix is traced; a longer prefix then draws them
// again and must continue the same order.
TEST(SlotOrder, LargeRegionDrawsAgainForALongerPrefix) {
  const auto key = vk::crypto::as_bytes("large region");
  const std::uint64_t count = (std::uint64_t{64} << 20) + 3;
  auto order = RegionOrder::prepare(key, 11, count);
  ASSERT_TRUE(order.has_value());
  auto head = order->prefix(154);
  auto longer = order->prefix(4000);
  ASSERT_TRUE(head.has_value() && longer.has_value());
  ASSERT_EQ(longer->size(), 4000u);
  EXPECT_TRUE(std::equal(head->begin(), head->end(), longer->begin()));
  auto fresh = RegionOrder::prepare(key, 11, count);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh->prefix(4000), *longer);
  std::set<std::uint32_t> distinct(longer->begin(), longer->end());
  EXPECT_EQ(distinct.size(), longer->size());
  EXPECT_GE(*std::min_element(longer->begin(), longer->end()), 11u);
}

}  // namespace
}  // namespace vk::stego
