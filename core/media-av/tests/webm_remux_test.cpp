/*
 * Checks remux_to_webm and encode_ebml_size against whole outputs and exact error texts. Inputs
 * are put together byte by byte: small element helpers fill an MkvParts, mkv wraps those parts
 * into a complete file, and expected_output builds the WebM bytes that must come back. Refusal
 * cases feed broken or unsupported variants and compare the error kind and text. Large generated
 * inputs are compared by hash instead of stored bytes. The last group encodes real files with
 * ffmpeg, remuxes them and reads the results back with ffprobe and mkvinfo, so it depends on those
 * programs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "media_fixtures.hpp"
#include "vk/media/webm_remux.hpp"

namespace vk::media {
namespace {

using test::Bytes;
using test::cat;
using test::el;
using test::el_unknown;
using test::simple_block;
using test::str_el;
using test::track_entry;
using test::uint_el;

// The IDs include their own length marker bits, so they go into the file as they stand: 0x18538067
// is written as the bytes 18 53 80 67.
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kCluster = 0x1F43B675;

// Big-endian double 1000.0. The tests compare these raw bytes and never a parsed number, so a
// remuxer that decoded the value and wrote it back in another width would fail.
const Bytes kDuration8 = {0x40, 0x8F, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00};

// An empty `duration` leaves the Duration element out altogether; it does not write one with an
// empty body. The muxer, writer and title strings differ from anything in expected_info_body, so
// an Info copied through unchanged cannot pass.
Bytes info(bool with_scale = true, const Bytes& duration = kDuration8) {
  // The scale equals the one in expected_info_body. That lets the case without a scale expect the
  // same output, which pins 1,000,000 as the value written when the input has none.
  Bytes body = with_scale ? uint_el(0x2AD7B1, 1'000'000) : Bytes{};
  if (!duration.empty()) body = cat({body, el(0x4489, duration)});
  return el(kInfo, cat({body, str_el(0x4D80, "other muxer"), str_el(0x5741, "other writer"),
                        str_el(0x7BA9, "a title")}));
}

// Tracks 1 and 2 are expected in the output; track 3, of type 17, must vanish from Tracks and its
// blocks from the clusters.
Bytes standard_tracks() {
  return el(kTracks, cat({track_entry(1, 1, "V_VP9"), track_entry(2, 2, "A_OPUS"),
                          track_entry(3, 17, "S_TEXT/UTF8")}));
}

// The track number is a one-byte vint, so `track` must be 126 or less: 127 would give 0xFF, the
// reserved all-ones pattern. Two timestamp bytes, a flags byte and one payload byte follow it.
Bytes block_group(std::uint64_t track) {
  return el(0xA0, cat({el(0xA1, {static_cast<std::uint8_t>(0x80 | track), 0, 0, 0, 0x44}),
                       uint_el(0x9B, 5)}));
}

// The block of track 3 sits between two kept ones, so the Cluster has to be rebuilt with a new
// size and cannot just be cut short. The kept blocks must stay in the order 1, 2, then the group.
Bytes cluster_with_media() {
  return el(kCluster, cat({uint_el(0xE7, 0), simple_block(1, 0x11), simple_block(3, 0x33),
                           simple_block(2, 0x22), block_group(1)}));
}
// It has a Timestamp, so it is well formed and must disappear just because no block is left in it.
// Without the Timestamp the same Cluster is a refusal case further down.
Bytes cluster_only_subtitles() {
  return el(kCluster, cat({uint_el(0xE7, 40), simple_block(3, 0x55)}));
}

// The defaults describe an input that remuxes without error. A test names the fields it wants to
// vary in a designated initializer, which must keep the declaration order.
struct MkvParts {
  std::string doc_type = "matroska";
  Bytes before_segment;
  // The qualified name is needed because the member `info` hides the function of the same name
  // inside this struct.
  Bytes info = vk::media::info();
  Bytes tracks = standard_tracks();
  Bytes clusters = cat({cluster_with_media(), cluster_only_subtitles()});
  bool unknown_size_segment = false;
};

// SeekHead, Cues and Tags are present in whatever file this builds, so each accepted case also
// proves that they are dropped. Setting `info`, `tracks` or `clusters` to empty bytes leaves that
// element out of the Segment.
Bytes mkv(const MkvParts& p) {
  const Bytes seek_head =
      el(0x114D9B74, el(0x4DBB, cat({el(0x53AB, {0x15, 0x49, 0xA9, 0x66}), uint_el(0x53AC, 0)})));
  const Bytes cues = el(0x1C53BB6B, el(0xBB, cat({uint_el(0xB3, 0), el(0xB7, uint_el(0xF7, 1))})));
  const Bytes tags = el(0x1254C367, el(0x7373, str_el(0x45A3, "x")));
  const Bytes body = cat({seek_head, p.info, p.tracks, p.clusters, cues, tags});
  // The Segment is the last element of the file, so with an unknown size it can run to the end of
  // the input and still hold the same children.
  return cat({test::ebml_header(p.doc_type), p.before_segment,
              p.unknown_size_segment ? el_unknown(kSegment, body) : el(kSegment, body)});
}

// An element as the remuxer writes it: a 4-byte ID and a one-byte size (bodies here are short).
Bytes el4(std::uint32_t id, const Bytes& body) {
  Bytes out = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
               static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  // A size of 127 would be encoded as 0xFF, which means "unknown size", so 126 is the largest body
  // this helper can describe. EXPECT is used because the ASSERT macros need a function returning
  // void.
  EXPECT_LT(body.size(), 127u);
  out.push_back(static_cast<std::uint8_t>(0x80 | body.size()));
  return cat({out, body});
}

// The 48 bytes that begin each expected output. The EBML header takes 36: a 4-byte ID, the size
// byte 0x9F for 31 bytes, and those 31 bytes with DocType "webm". The Segment ID and an 8-byte
// size with all value bits set take the other 12, so the Segment has an unknown size and no total
// has to be filled in.
const Bytes kFixedStart = {0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0xF7, 0x81,
                           0x01, 0x42, 0xF2, 0x81, 0x04, 0x42, 0xF3, 0x81, 0x08, 0x42, 0x82, 0x84,
                           'w',  'e',  'b',  'm',  0x42, 0x87, 0x81, 0x04, 0x42, 0x85, 0x81, 0x02,
                           0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The order is fixed: scale, Duration if the input had one, muxing application, writing
// application. The scale is 0F 42 40, which is 1,000,000 in three bytes.
Bytes expected_info_body(const Bytes& duration) {
  // 0x89 is the size byte for the nine letters that follow, so changing the name means changing
  // this byte too.
  const Bytes app = {0x89, 'V', 'o', 'r', 'n', 'a', 'K', 'i', 't', 'e'};
  Bytes body = {0x2A, 0xD7, 0xB1, 0x83, 0x0F, 0x42, 0x40};
  if (!duration.empty()) {
    // The size byte follows the length of the raw value: 0x88 for eight bytes, 0x84 for four.
    body = cat({body, {0x44, 0x89, static_cast<std::uint8_t>(0x80 | duration.size())}, duration});
  }
  return cat({body, {0x4D, 0x80}, app, {0x57, 0x41}, app});
}

// Only `duration` varies, because the accepted variants differ in nothing else that may reach the
// output. The track entries and blocks come from the same helpers as the input, which is what
// makes the comparison a byte-for-byte copy check.
Bytes expected_output(const Bytes& duration) {
  return cat({kFixedStart, el4(kInfo, expected_info_body(duration)),
              el4(kTracks, cat({track_entry(1, 1, "V_VP9"), track_entry(2, 2, "A_OPUS")})),
              el4(kCluster, cat({uint_el(0xE7, 0), simple_block(1, 0x11), simple_block(2, 0x22),
                                 block_group(1)}))});
}

// On failure this records the error text and returns empty bytes, so the caller's own comparison
// fails as well and the test goes on to its next case.
Bytes remux_ok(const Bytes& input) {
  auto out = remux_to_webm(input);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
  return out ? Bytes(out->begin(), out->end()) : Bytes{};
}

TEST(WebmRemux, KeepsMediaTracksAndBlocksByteForByte) {
  // Subtitle blocks disappear, the subtitle-only Cluster is left out, SeekHead, Cues and Tags are
  // dropped, and Info is rebuilt around the input's raw 8-byte Duration.
  EXPECT_EQ(remux_ok(mkv({})), expected_output(kDuration8));
}

// Each variant must give the standard output, changed at most in its Duration. The doc type is one
// such difference that must not show: "matroska" and "webm" inputs both come out as "webm".
TEST(WebmRemux, AcceptedStructuralVariants) {
  struct Case {
    const char* name;
    MkvParts parts;
    Bytes duration;
  };
  // Big-endian float 2500.0. The four bytes must come out as four bytes, not widened to a double.
  const Bytes duration4 = {0x45, 0x1C, 0x40, 0x00};
  // The NUL case passes an explicit length of 6, since a std::string built from the bare literal
  // would stop at the first NUL and test plain "webm". CRC-32 and Void are the elements tried
  // ahead of the Segment here; Tags in that place is refused in the next test.
  const Case cases[] = {
      {"webm doc type", {.doc_type = "webm"}, kDuration8},
      {"doc type with trailing NULs", {.doc_type = std::string("webm\0\0", 6)}, kDuration8},
      {"CRC-32 and Void before the Segment",
       {.before_segment = cat({el(0xBF, {1, 2, 3, 4}), el(0xEC, Bytes(10, 0))})},
       kDuration8},
      {"unknown-size Segment", {.unknown_size_segment = true}, kDuration8},
      {"no TimestampScale", {.info = info(false)}, kDuration8},
      {"4-byte Duration", {.info = info(true, duration4)}, duration4},
      {"no Duration", {.info = info(true, {})}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remux_ok(mkv(c.parts)), expected_output(c.duration));
  }
}

TEST(WebmRemux, TimestampScaleIsWrittenInFewestBytes) {
  // The replaced Info holds nothing but a scale of 1, so a fixed three-byte integer would show up
  // at once.
  const Bytes in = mkv({.info = el(kInfo, uint_el(0x2AD7B1, 1))});
  const Bytes out = remux_ok(in);
  // 0x9D gives a body of 29 bytes: 5 for the scale (three ID bytes, 0x81, 0x01) and 12 for each of
  // the two application strings.
  const Bytes expected_info = {0x15, 0x49, 0xA9, 0x66, 0x9D, 0x2A, 0xD7, 0xB1, 0x81, 0x01};
  // 48 bytes of fixed start plus the 10 compared below. The check must stop the test, because
  // std::equal would otherwise read past the end of a short output.
  ASSERT_GE(out.size(), 58u);
  EXPECT_TRUE(std::equal(expected_info.begin(), expected_info.end(), out.begin() + 48));
}

// The texts are compared whole, so rewording an error in the remuxer means changing it here as
// well.
TEST(WebmRemux, RefusalsCarryTheirTexts) {
  const Bytes good = mkv({});
  Bytes bad_magic = good;
  bad_magic[0] = 0x1B;
  // The first track is acceptable audio, yet the file is refused: a video or audio codec outside
  // the list is not quietly dropped the way a subtitle track is. The error names the track by its
  // number, 2.
  const Bytes h264_tracks =
      el(kTracks, cat({track_entry(1, 2, "A_OPUS"), track_entry(2, 1, "V_MPEG4/ISO/AVC")}));
  // Its one block belongs to a dropped track, so the Cluster would never reach the output. The
  // case using it shows that structure is checked before a Cluster is left out.
  const Bytes cluster_without_timestamp = el(kCluster, simple_block(3, 0x55));
  struct Case {
    const char* name;
    Bytes input;
    std::string text;
  };
  // `t` starts the errors for input that ends too early, `m` those for input that breaks the
  // structure rules.
  const std::string t = "unsupported format: truncated Matroska input: ";
  const std::string m = "unsupported format: malformed Matroska structure: ";
  // The two vint cases at the end turn on leading zero bits. An ID starting with 0x08 has four,
  // which makes it five bytes wide, one too many. A size starting with 0x00 has no marker bit in
  // its first byte, so it would need at least nine. In the case with track types 17 and 33 the
  // codec "X" brings no codec error, as neither track is video or audio.
  const Case cases[] = {
      {"3 bytes of magic",
       {0x1A, 0x45, 0xDF},
       "unsupported format: not a Matroska/EBML file (missing EBML magic)"},
      {"no magic", bad_magic, "unsupported format: not a Matroska/EBML file (missing EBML magic)"},
      {"only the magic", {0x1A, 0x45, 0xDF, 0xA3}, t + "element size"},
      {"DocType Matroska", mkv({.doc_type = "Matroska"}),
       "unsupported format: EBML document type Matroska is not Matroska/WebM"},
      {"read version 2", cat({el(0x1A45DFA3, cat({uint_el(0x42F7, 2), str_el(0x4282, "webm")}))}),
       "unsupported format: EBML read version 2 is not supported"},
      {"id width 5", el(0x1A45DFA3, cat({uint_el(0x42F2, 5), str_el(0x4282, "webm")})),
       "unsupported format: EBML id width above 4 bytes is not supported"},
      {"size width 9", el(0x1A45DFA3, cat({uint_el(0x42F3, 9), str_el(0x4282, "webm")})),
       "unsupported format: EBML size width above 8 bytes is not supported"},
      {"no DocType", el(0x1A45DFA3, uint_el(0x4286, 1)), m + "EBML header has no DocType"},
      {"DocType not UTF-8", el(0x1A45DFA3, el(0x4282, {0xFF, 0xFE})),
       m + "DocType is not valid UTF-8"},
      {"unknown-size header", el_unknown(0x1A45DFA3, str_el(0x4282, "webm")),
       m + "EBML header must have a known size"},
      {"Tags before the Segment", mkv({.before_segment = el(0x1254C367, {})}),
       "unsupported format: unexpected top-level element 0x1254C367 before Segment"},
      {"no Segment", test::ebml_header("webm"), m + "no Segment element found"},
      {"unknown-size Cluster",
       mkv({.clusters = el_unknown(kCluster, cat({uint_el(0xE7, 0), simple_block(1, 1)}))}),
       m + "only the Segment element may use the unknown-size marker"},
      {"Cluster without Timestamp holding only dropped blocks",
       mkv({.clusters = cat({cluster_with_media(), cluster_without_timestamp})}),
       m + "Cluster has no Timestamp"},
      {"empty Cluster", mkv({.clusters = el(kCluster, {})}), m + "Cluster has no Timestamp"},
      {"H.264 track", mkv({.tracks = h264_tracks}),
       "unsupported format: track 2 (type 1) uses codec V_MPEG4/ISO/AVC, which is not in the "
       "royalty-free WebM allowlist — remux refused"},
      {"audio codec outside the list", mkv({.tracks = el(kTracks, track_entry(4, 2, "A_AAC"))}),
       "unsupported format: track 4 (type 2) uses codec A_AAC, which is not in the royalty-free "
       "WebM allowlist — remux refused"},
      {"subtitles only",
       mkv({.tracks =
                el(kTracks, cat({track_entry(3, 17, "S_TEXT/UTF8"), track_entry(4, 33, "X")}))}),
       "unsupported format: no playable WebM-compatible tracks found"},
      {"no Info", mkv({.info = {}}), m + "Segment has no Info element"},
      {"no Tracks", mkv({.tracks = {}}), m + "Segment has no Tracks element"},
      {"TrackEntry without number",
       mkv({.tracks = el(kTracks, el(0xAE, cat({uint_el(0x83, 1), str_el(0x86, "V_VP8")})))}),
       m + "TrackEntry has no TrackNumber"},
      {"TrackNumber 0", mkv({.tracks = el(kTracks, track_entry(0, 1, "V_VP8"))}),
       m + "TrackNumber must be at least 1"},
      {"TrackType 256", mkv({.tracks = el(kTracks, track_entry(1, 256, "V_VP8"))}),
       m + "TrackType out of range"},
      {"TimestampScale 0", mkv({.info = el(kInfo, uint_el(0x2AD7B1, 0))}),
       m + "TimestampScale must not be zero"},
      {"TimestampScale of 9 bytes", mkv({.info = el(kInfo, el(0x2AD7B1, Bytes(9, 1)))}),
       m + "TimestampScale integer is wider than 8 bytes"},
      {"3-byte Duration", mkv({.info = info(true, {1, 2, 3})}),
       m + "Duration is not a valid EBML float"},
      {"BlockGroup without Block",
       mkv({.clusters = el(kCluster, cat({uint_el(0xE7, 0), el(0xA0, uint_el(0x9B, 1))}))}),
       m + "BlockGroup has no Block"},
      {"declared size past the end", Bytes(good.begin(), good.end() - 1),
       t + "declared element size exceeds the available input"},
      {"element id wider than 4 bytes", mkv({.clusters = Bytes{0x08, 0x81, 0x00}}),
       m + "element id wider than 4 bytes"},
      {"size vint of 9 bytes", mkv({.clusters = Bytes{0xE7, 0x00, 0x00}}),
       m + "element size: vint wider than 8 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = remux_to_webm(c.input);
    // Stops the test at the first input that is wrongly accepted, since error() may not be read on
    // a result that holds a value.
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, MediaErrorKind::UnsupportedFormat);
    EXPECT_EQ(out.error().display(), c.text);
  }
}

// A block of `track` (a vint of the width the number needs) in a SimpleBlock or a BlockGroup.
Bytes track_vint(std::uint64_t track) {
  // A vint of `width` bytes carries 7 * width value bits, and all ones is reserved, so the largest
  // number is 2^(7 * width) - 2. Thus 126 stays at one byte while 127 moves to two. Callers must
  // stay within 2^56 - 2, the limit for eight bytes.
  std::size_t width = 1;
  while (width < 8 && track > (std::uint64_t{1} << (7 * width)) - 2) ++width;
  Bytes out;
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(track >> (8 * i)));
  // Sets the marker bit that tells the width. For 127 the width is 2, the bytes are 00 7F, and
  // 0x80 >> 1 turns them into 40 7F.
  out[0] |= static_cast<std::uint8_t>(0x80u >> (width - 1));
  return out;
}
Bytes wide_block(std::uint64_t track, std::uint8_t payload, bool grouped) {
  // After the track number come a two-byte timestamp of 16, a flags byte and the payload byte
  // twice.
  const Bytes block = cat({track_vint(track), {0x00, 0x10, 0x80, payload, payload}});
  return grouped ? el(0xA0, cat({el(0xA1, block), uint_el(0x9B, 3)})) : el(0xA3, block);
}

// Many tracks, playable and not, with numbers of every vint width, and clusters whose blocks go
// round all of them.
Bytes many_track_input(const std::vector<std::uint64_t>& numbers, int clusters, int blocks) {
  Bytes entries;
  // The codec and type tables run in step, six entries long, and the third is a subtitle. So
  // tracks at index 2, 8, 14 and so on are dropped and the others kept.
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const char* codecs[] = {"V_VP9", "A_OPUS", "S_TEXT/UTF8", "V_AV1", "A_VORBIS", "V_VP8"};
    const std::uint64_t types[] = {1, 2, 17, 1, 2, 1};
    entries = cat({entries, track_entry(numbers[i], types[i % 6], codecs[i % 6])});
  }
  Bytes body;
  // Not reset for a new Cluster, so the rotation through tracks carries on where the last Cluster
  // stopped and the payload bytes keep changing.
  std::uint64_t n = 0;
  for (int c = 0; c < clusters; ++c) {
    Bytes cluster = uint_el(0xE7, static_cast<std::uint64_t>(c) * 1000);
    for (int b = 0; b < blocks; ++b, ++n) {
      // Numbers no track has are dropped like those of dropped tracks.
      const std::uint64_t track = n % 7 == 6 ? 100'000 + n : numbers[n % numbers.size()];
      // Groups and SimpleBlocks are mixed: n = 0, 3, 6 and so on make a BlockGroup. The payload is
      // the low byte of `n`, so a lost or swapped block changes the digest.
      cluster = cat({cluster, wide_block(track, static_cast<std::uint8_t>(n), n % 3 == 0)});
    }
    body = cat({body, el(kCluster, cluster)});
  }
  return mkv({.tracks = el(kTracks, entries), .clusters = body});
}

// FNV-1a over the output: the digests below were taken from the remuxer before its track lookup
// became an index, and the output must not change by a byte.
std::uint64_t digest(const Bytes& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // FNV-1a does the XOR before the multiplication; the other order is a different hash. Unsigned
  // overflow wraps modulo 2^64, as the algorithm expects.
  for (const auto b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

TEST(WebmRemux, ManyTracksKeepTheirExactOutput) {
  std::vector<std::uint64_t> two_hundred;
  for (std::uint64_t i = 1; i <= 200; ++i) two_hundred.push_back(i * 37);
  // Values on both sides of a width change: 126 and 127 go from one byte to two, 16,382 and 16,383
  // from two to three. The last is the largest number an eight-byte vint can carry.
  std::vector<std::uint64_t> wide = {1, 126, 127, 16'382, 16'383, 1ULL << 30, (1ULL << 56) - 2};
  // Tracks sharing a number. Here 9 belongs to a subtitle entry and then to a video entry, so the
  // digest also fixes what happens to blocks whose number is both dropped and kept.
  std::vector<std::uint64_t> repeated = {5, 5, 9, 9, 2, 2};
  struct Case {
    const char* name;
    Bytes input;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {"200 tracks", many_track_input(two_hundred, 6, 400), 0xb5cc8a04aab4690aULL},
      {"every vint width", many_track_input(wide, 3, 50), 0xef5121f04a6d0705ULL},
      {"repeated numbers", many_track_input(repeated, 2, 30), 0x1452f5812656447fULL},
  };
  for (const auto& c : cases) {
    const Bytes out = remux_ok(c.input);
    ASSERT_FALSE(out.empty()) << c.name;
    // The actual digest is printed in hex, in the form used in the table above.
    EXPECT_EQ(digest(out), c.digest) << c.name << " 0x" << std::hex << digest(out);
  }
}

// The track count is bounded, so that what one block costs is bounded too.
TEST(WebmRemux, TrackCountIsBounded) {
  std::vector<std::uint64_t> at_bound;
  for (std::uint64_t i = 1; i <= kWebmTrackLimit; ++i) at_bound.push_back(i);
  EXPECT_TRUE(remux_to_webm(many_track_input(at_bound, 1, 10)));
  // One track more than the limit is refused although fewer would be kept. With the 256 named in
  // the message there are 257 entries, 43 of them subtitles, leaving 214 playable; the bound
  // therefore counts entries, not kept tracks.
  at_bound.push_back(kWebmTrackLimit + 1);
  const auto over = remux_to_webm(many_track_input(at_bound, 1, 10));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "unsupported format: Matroska input has more than 256 tracks");
}

// The largest size for a width of n bytes is 2^(7n) - 2, because all value bits set means
// "unknown". So 126 is FE, 127 needs two bytes as 40 7F, and 16,383 needs three.
TEST(WebmRemux, EncodeEbmlSizeBoundaries) {
  struct Case {
    std::uint64_t n;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x80}},
      {126, {0xFE}},
      {127, {0x40, 0x7F}},
      {16'382, {0x7F, 0xFE}},
      {16'383, {0x20, 0x3F, 0xFF}},
      {268'435'454, {0x1F, 0xFF, 0xFF, 0xFE}},
      {72'057'594'037'927'934ULL, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto got = encode_ebml_size(c.n);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.bytes);
  }
  // 2^56 - 1 would be the all-ones pattern in eight bytes, and no wider size exists, so this is
  // the smallest value that must be refused.
  auto too_big = encode_ebml_size(72'057'594'037'927'935ULL);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().display(), "unsupported format: element size exceeds the EBML limit");
}

// ---- Files made by ffmpeg, read back with ffprobe and mkvinfo ---------------------------------

const std::string kFfmpeg = "ffmpeg -nostdin -v error -y ";

// Written once and then reused, so a change to the text below takes effect only after the old file
// is removed. Both cues end before 0.9 s, inside the one second of generated video and audio.
std::filesystem::path subtitle_file() {
  const auto path = test::fixture_dir() / "subs.srt";
  if (!std::filesystem::exists(path)) {
    const std::string srt =
        "1\n00:00:00,000 --> 00:00:00,500\nhello\n\n2\n00:00:00,500 --> 00:00:00,900\nworld\n";
    test::write_bytes(path, Bytes(srt.begin(), srt.end()));
  }
  return path;
}

// The trailing space matters, because callers join these pieces straight into a command line. At
// the default rate one second gives 10 frames; a rate of 5 gives 5.
std::string video_source(const char* rate = "10") {
  return std::string("-f lavfi -i testsrc=size=64x48:rate=") + rate + ":duration=1 ";
}
std::string audio_source() {
  return "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 ";
}

// The -map options take all three inputs in turn, which puts video first, audio second and the
// subtitles last.
std::filesystem::path vp9_opus_subs() {
  return test::make_fixture("vp9_opus_subs.mkv",
                            kFfmpeg + video_source() + audio_source() + "-i '" +
                                subtitle_file().string() +
                                "' -map 0 -map 1 -map 2 -c:v libvpx-vp9 -deadline realtime "
                                "-cpu-used 8 -b:v 100k -c:a libopus -c:s srt {out}");
}

// "codec,packets" per stream of a file, subtitles left out.
std::vector<std::string> media_packet_counts(const std::filesystem::path& file) {
  const std::string out = test::run_output(
      "ffprobe -v error -count_packets -show_entries stream=codec_type,codec_name,nb_read_packets "
      "-of csv=p=0 '" +
      file.string() + "'");
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // Handles a last line without a newline: `end` becomes the text's length, `start` then lands
    // one past it and the loop ends.
    if (end == std::string::npos) end = out.size();
    std::string row = out.substr(start, end - start);
    if (!row.empty() && row.find("subtitle") == std::string::npos) rows.push_back(row);
    start = end + 1;
  }
  return rows;
}

// If the remux fails, an empty file is written in place of one left by an earlier run, so later
// checks cannot pass on old output.
std::filesystem::path remux_file(const std::filesystem::path& in, const std::string& name) {
  auto out = remux_to_webm(test::read_bytes(in));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
  const auto path = test::fixture_dir() / name;
  test::write_bytes(path, out ? Bytes(out->begin(), out->end()) : Bytes{});
  return path;
}

TEST(WebmRemuxFiles, PlayableCodecsKeepEveryPacket) {
  struct Case {
    const char* name;
    std::filesystem::path input;
    std::size_t kept_tracks;
  };
  const Case cases[] = {
      {"vp9 opus subtitles", vp9_opus_subs(), 2},
      {"vp8 vorbis",
       test::make_fixture("vp8_vorbis.mkv", kFfmpeg + video_source() + audio_source() +
                                                "-c:v libvpx -deadline realtime -cpu-used 8 "
                                                "-c:a libvorbis {out}"),
       2},
      {"av1",
       test::make_fixture("av1.mkv", kFfmpeg + video_source("5") +
                                         "-c:v libaom-av1 -cpu-used 8 -usage realtime {out}"),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file name, spaces included, which is why the shell commands put
    // paths in quotes.
    const auto out = remux_file(c.input, std::string(c.name) + ".webm");
    const Bytes bytes = test::read_bytes(out);
    ASSERT_GE(bytes.size(), kFixedStart.size());
    EXPECT_TRUE(std::equal(kFixedStart.begin(), kFixedStart.end(), bytes.begin()));
    const auto counts = media_packet_counts(out);
    // Needed beside the comparison below: if ffprobe printed nothing for both files, two empty
    // lists would be equal.
    EXPECT_EQ(counts.size(), c.kept_tracks);
    EXPECT_EQ(counts, media_packet_counts(c.input));
    const std::string info = test::run_output("mkvinfo '" + out.string() + "' 2>&1");
    EXPECT_NE(info.find("Multiplexing application: VornaKite"), std::string::npos) << info;
    EXPECT_NE(info.find("Writing application: VornaKite"), std::string::npos);
    // These are the names mkvinfo prints for elements that the output must not hold. The search
    // covers its whole text, so they must not turn up there for another reason either.
    for (const char* absent : {"Cues", "Seek head", "Tags", "Chapters", "Attachments"}) {
      EXPECT_EQ(info.find(absent), std::string::npos) << absent;
    }
  }
}

// Repeats two refusals with files from a real encoder and muxer, to show that the synthetic inputs
// match what such programs write.
TEST(WebmRemuxFiles, RefusedInputs) {
  const auto h264 = test::make_fixture(
      "h264.mkv", kFfmpeg + video_source() + "-c:v libx264 -preset ultrafast {out}");
  const auto subs_only = test::make_fixture(
      "subs_only.mkv", kFfmpeg + "-i '" + subtitle_file().string() + "' -c:s srt {out}");
  auto a = remux_to_webm(test::read_bytes(h264));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().display(),
            "unsupported format: track 1 (type 1) uses codec V_MPEG4/ISO/AVC, which is not in the "
            "royalty-free WebM allowlist — remux refused");
  auto b = remux_to_webm(test::read_bytes(subs_only));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().display(), "unsupported format: no playable WebM-compatible tracks found");
}

// Marks the size of the first element with `id` as unknown (all value bits set, same width).
Bytes with_unknown_size(Bytes bytes, const Bytes& id) {
  auto at = std::search(bytes.begin(), bytes.end(), id.begin(), id.end());
  EXPECT_NE(at, bytes.end());
  const std::size_t pos = static_cast<std::size_t>(at - bytes.begin()) + id.size();
  // The count of leading zero bits gives the width. A first byte of 0x01 has seven, so the size is
  // 8 bytes wide and becomes 01 followed by seven FF. Keeping the width leaves all later bytes at
  // their offsets.
  const int width = std::countl_zero(bytes[pos]) + 1;
  bytes[pos] = static_cast<std::uint8_t>(0xFF >> (width - 1));
  for (int i = 1; i < width; ++i) bytes[pos + static_cast<std::size_t>(i)] = 0xFF;
  return bytes;
}

TEST(WebmRemuxFiles, UnknownSizes) {
  const auto vp8 = test::make_fixture(
      "vp8.mkv", kFfmpeg + video_source() + "-c:v libvpx -deadline realtime -cpu-used 8 {out}");
  const Bytes bytes = test::read_bytes(vp8);
  // A Segment of unknown size runs to the end of the input.
  const auto segment = test::fixture_dir() / "unknown_segment.mkv";
  test::write_bytes(segment, with_unknown_size(bytes, {0x18, 0x53, 0x80, 0x67}));
  const auto out = remux_file(segment, "unknown_segment.webm");
  EXPECT_EQ(media_packet_counts(out), media_packet_counts(vp8));
  // A Cluster of unknown size, as live recorders write them, is refused.
  auto cluster = remux_to_webm(with_unknown_size(bytes, {0x1F, 0x43, 0xB6, 0x75}));
  ASSERT_FALSE(cluster.has_value());
  EXPECT_EQ(cluster.error().display(),
            "unsupported format: malformed Matroska structure: only the Segment element may use "
            "the unknown-size marker");
}

}  // namespace
}  // namespace vk::media
