// The byte reader's bounds (every read width at the exact end, one byte short, on an empty span,
// with cursors and counts near SIZE_MAX), that a failed read leaves the cursor alone, the byte
// orders themselves, and that the writers append what the reader reads back.
#include "vk/base/byte_order.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <string>
#include <vector>

namespace vk::base {
namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// Bytes 0x01, 0x02, ... so that every value read shows where it came from.
std::vector<std::uint8_t> counting(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}

// One read of `width` bytes from the cursor, whichever kind: true when it succeeded.
bool read_one(ByteReader& in, std::size_t width) {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  switch (width) {
    case 1:
      return in.read_u8(u8);
    case 2:
      return in.read_le16(u16);
    case 4:
      return in.read_le32(u32);
    case 8:
      return in.read_le64(u64);
    default:
      return in.read_bytes(width).has_value();
  }
}

TEST(ByteReader, ReadsSucceedUpToTheEndAndFailOnePastItWithTheCursorLeftAlone) {
  struct Case {
    std::size_t size;   // of the span
    std::size_t start;  // the cursor before the read
    std::size_t width;  // of the read (3: a byte run)
    bool fits;
  };
  const Case cases[] = {
      {0, 0, 1, false},   {0, 0, 2, false},   {0, 0, 4, false},   {0, 0, 8, false},
      {0, 0, 3, false},   {1, 0, 1, true},    {1, 1, 1, false},   {2, 0, 2, true},
      {2, 1, 2, false},   {3, 0, 4, false},   {4, 0, 4, true},    {5, 1, 4, true},
      {5, 2, 4, false},   {7, 0, 8, false},   {8, 0, 8, true},    {9, 1, 8, true},
      {9, 2, 8, false},   {3, 0, 3, true},    {3, 1, 3, false},   {16, 12, 4, true},
      {16, 13, 4, false}, {16, 16, 1, false}, {16, 15, 2, false}, {16, 9, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "size " << c.size << ", at " << c.start << ", width " << c.width);
    const auto bytes = counting(c.size);
    ByteReader in(bytes);
    ASSERT_TRUE(in.seek(c.start));
    EXPECT_EQ(read_one(in, c.width), c.fits);
    EXPECT_EQ(in.offset(), c.fits ? c.start + c.width : c.start);
    EXPECT_EQ(in.remaining(), c.size - in.offset());
  }
}

TEST(ByteReader, SeekAndSkipRefuseEveryPositionPastTheEndWithoutWrapping) {
  const auto bytes = counting(8);
  struct Case {
    std::size_t start;
    bool seek;  // seek(amount) rather than skip(amount) from `start`
    std::size_t amount;
    bool fits;
  };
  const Case cases[] = {
      {0, true, 8, true},         {0, true, 9, false},         {0, true, kMax, false},
      {0, false, 8, true},        {1, false, 8, false},        {1, false, kMax, false},
      {8, false, 0, true},        {8, false, 1, false},        {3, false, kMax - 2, false},
      {4, true, kMax - 3, false}, {8, false, kMax - 7, false}, {5, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.seek ? "seek " : "skip ") << c.amount << " from " << c.start);
    ByteReader in(bytes);
    ASSERT_TRUE(in.seek(c.start));
    EXPECT_EQ(c.seek ? in.seek(c.amount) : in.skip(c.amount), c.fits);
    const std::size_t expected = !c.fits ? c.start : c.seek ? c.amount : c.start + c.amount;
    EXPECT_EQ(in.offset(), expected);
  }
}

TEST(ByteReader, AByteRunNearSizeMaxIsRefusedAndTheCursorStays) {
  const auto bytes = counting(8);
  for (std::size_t count : {kMax, kMax - 1, kMax - 7, std::size_t{9}}) {
    ByteReader in(bytes);
    ASSERT_TRUE(in.skip(1));
    EXPECT_FALSE(in.read_bytes(count).has_value()) << count;
    EXPECT_EQ(in.offset(), 1u);
  }
}

TEST(ByteReader, ReadsEachWidthInItsByteOrderAndViewsRunsInPlace) {
  const std::array<std::uint8_t, 20> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
                                              0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xff};
  ByteReader in(bytes);
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  ASSERT_TRUE(in.read_u8(u8));
  EXPECT_EQ(u8, 0x01);
  ASSERT_TRUE(in.read_le16(u16));
  EXPECT_EQ(u16, 0x0302);
  ASSERT_TRUE(in.read_le32(u32));
  EXPECT_EQ(u32, 0x07060504u);
  ASSERT_TRUE(in.read_le64(u64));
  EXPECT_EQ(u64, 0xf00e0d0c0b0a0908ull);  // the top byte's high bit kept
  ASSERT_TRUE(in.read_be32(u32));
  EXPECT_EQ(u32, 0xf1f2f3f4u);
  const auto run = in.read_bytes(1);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->data(), bytes.data() + 19);
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_TRUE(in.read_bytes(0).has_value());  // an empty run at the end is there
  EXPECT_FALSE(in.read_u8(u8));
  EXPECT_EQ(u8, 0x01);  // a failed read leaves its output alone
}

TEST(ByteWriter, AppendsBehindWhatIsThereInEachByteOrderAndTheReaderReadsItBack) {
  std::vector<std::uint8_t> out = {0xaa};
  append_le16(out, 0x0102);
  append_le32(out, 0x03040506u);
  append_le64(out, 0x8090a0b0c0d0e0f0ull);
  append_be32(out, 0x11223344u);
  const std::vector<std::uint8_t> expected = {0xaa, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03,
                                              0xf0, 0xe0, 0xd0, 0xc0, 0xb0, 0xa0, 0x90,
                                              0x80, 0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(out, expected);

  ByteReader in(out);
  std::uint16_t u16 = 0;
  std::uint32_t le = 0;
  std::uint64_t u64 = 0;
  std::uint32_t be = 0;
  ASSERT_TRUE(in.skip(1));
  ASSERT_TRUE(in.read_le16(u16) && in.read_le32(le) && in.read_le64(u64) && in.read_be32(be));
  EXPECT_EQ(u16, 0x0102);
  EXPECT_EQ(le, 0x03040506u);
  EXPECT_EQ(u64, 0x8090a0b0c0d0e0f0ull);
  EXPECT_EQ(be, 0x11223344u);

  // A vector with an allocator of its own (as the zeroizing one is) takes the same writers.
  std::pmr::vector<std::uint8_t> other;
  append_le32(other, 0xdeadbeefu);
  EXPECT_EQ(std::vector<std::uint8_t>(other.begin(), other.end()),
            (std::vector<std::uint8_t>{0xef, 0xbe, 0xad, 0xde}));
}

}  // namespace
}  // namespace vk::base
