// The output and PCM limits at their real sizes (more than 512 MiB held at once).
#include <gtest/gtest.h>

#include "media_fixtures.hpp"
#include "vk/media/audio_wav.hpp"
#include "vk/media/webm_remux.hpp"

namespace vk::media {
namespace {

using test::Bytes;

const std::string kLimitText =
    "unsupported format: remuxed WebM would exceed the 536870912-byte output limit";

TEST(MediaLimits, AppendFunctionsStopAtTheOutputLimit) {
  MediaBytes out(kWebmOutputLimit - 16);
  const Bytes sixteen(16, 7);
  const Bytes seventeen(17, 7);
  auto over = append_webm_bytes(out, seventeen);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), kLimitText);
  ASSERT_TRUE(append_webm_bytes(out, sixteen).has_value());
  EXPECT_EQ(out.size(), kWebmOutputLimit);

  // An element of 4 ID bytes, 1 size byte and an 11-byte body fills the last 16 bytes exactly;
  // a 12-byte body fails at the body, a 5-byte head that does not fit fails before the ID.
  out.resize(kWebmOutputLimit - 16);
  ASSERT_TRUE(append_webm_element(out, 0x1F43B675, Bytes(11, 1)).has_value());
  EXPECT_EQ(out.size(), kWebmOutputLimit);
  out.resize(kWebmOutputLimit - 16);
  auto body_over = append_webm_element(out, 0x1F43B675, Bytes(12, 1));
  ASSERT_FALSE(body_over.has_value());
  EXPECT_EQ(body_over.error().display(), kLimitText);
  out.resize(kWebmOutputLimit - 4);
  auto head_over = append_webm_element(out, 0x1F43B675, Bytes{});
  ASSERT_FALSE(head_over.has_value());
  EXPECT_EQ(out.size(), kWebmOutputLimit - 4);
}

// A Matroska file whose output is `output_size` bytes: one VP8 track and one Cluster holding one
// SimpleBlock sized to fill, built in place (the input is itself about 512 MiB).
Bytes sized_mkv(std::size_t output_size) {
  using test::cat;
  using test::el;
  const Bytes tracks = el(0x1654AE6B, test::track_entry(1, 1, "V_VP8"));
  const Bytes info = el(0x1549A966, test::uint_el(0x2AD7B1, 1'000'000));
  // Output: 48 fixed bytes, the rebuilt Info (36 bytes), Tracks as in the input, the Cluster's
  // 4-byte ID and 5-byte size, its Timestamp (3 bytes) and the block.
  const std::size_t block_total = output_size - (48 + 36 + tracks.size() + 9 + 3);
  const std::size_t block_body = block_total - 9;  // A3 and an 8-byte size
  const std::size_t cluster_body = 3 + block_total;
  Bytes in = cat({test::ebml_header("webm"),
                  test::el_unknown(0x18538067, {}),
                  info,
                  tracks,
                  {0x1F, 0x43, 0xB6, 0x75, 0x01}});
  for (int i = 6; i >= 0; --i) in.push_back(static_cast<std::uint8_t>(cluster_body >> (8 * i)));
  in.insert(in.end(), {0xE7, 0x81, 0x00, 0xA3, 0x01});
  for (int i = 6; i >= 0; --i) in.push_back(static_cast<std::uint8_t>(block_body >> (8 * i)));
  in.insert(in.end(), {0x81, 0x00, 0x00, 0x80});
  in.resize(in.size() + block_body - 4, 0x5A);
  return in;
}

TEST(MediaLimits, RemuxOutputOfExactlyTheLimit) {
  {
    auto out = remux_to_webm(sized_mkv(kWebmOutputLimit));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->size(), kWebmOutputLimit);
  }
  auto over = remux_to_webm(sized_mkv(kWebmOutputLimit + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), kLimitText);
}

TEST(MediaLimits, PcmOfExactlyTheLimitConverts) {
  // Unsigned 8-bit mono: every input byte becomes two PCM bytes.
  {
    auto a =
        decode_audio_to_wav(test::wav_file(1, 1, 48'000, 8, Bytes(kPcmLimitBytes / 2, 128)), "wav");
    ASSERT_TRUE(a.has_value()) << a.error().display();
    EXPECT_EQ(a->wav.size(), 44 + kPcmLimitBytes);
  }
  auto over = decode_audio_to_wav(
      test::wav_file(1, 1, 48'000, 8, Bytes(kPcmLimitBytes / 2 + 1, 128)), "wav");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(),
            "unsupported format: decoded audio exceeds the 256 MiB conversion limit");
}

}  // namespace
}  // namespace vk::media
