/*
 * Pins the MessagePack form of a volume's table and the rules for reading it back. The tests
 * encode a small sample volume and look for exact byte runs, then decode through three readers: a
 * lenient one, a strict one and a v14 one that tells newer data from broken data. Hand-built
 * documents show which input each reader takes. One test carries an encoding cache through a row
 * of changes and holds it against fresh encodings, and the last covers new volumes, chunk counts
 * and the order of journal pieces. Everything stays in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "vk/hidden_vault/volume_data.hpp"

namespace vk::hidden_vault {
namespace {

using vk::codec::Writer;
using Bytes = std::vector<std::uint8_t>;

// Copies the buffer into a plain vector, so the result can be indexed and compared after the
// encoder's temporary result is gone.
Bytes vec(const SecretBuffer& b) {
  return {b.bytes().begin(), b.bytes().end()};
}

// Says only that the run occurs somewhere in the bytes, so a needle that must pin one field starts
// with that field's key.
bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}
Bytes str(std::string_view s) {
  // MessagePack packs the length of a short string into its first byte: "info" gives 0xa4, and the
  // 30-character timestamp with nanoseconds gives 0xbe. This holds up to 31 bytes; a longer text
  // would need another header.
  Bytes out{static_cast<std::uint8_t>(0xa0 + s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

VolumeData sample() {
  VolumeData v;
  v.info.id.fill(1);
  // 127 is the largest integer that MessagePack writes as a single byte; GoldenForms raises it to
  // reach the wider forms.
  v.info.capacity = 127;
  // The four timestamps differ in their nanoseconds so that each width of the printed fraction
  // turns up once: none, three, six and nine digits.
  v.info.created_at = {1714557600, 0};
  v.info.modified_at = {1714557600, 1500000};
  v.info.dir_count = 1;
  FileTableEntry root;
  root.id.fill(2);
  root.name = "/";
  root.is_directory = true;
  root.created_at = {1714557600, 123};
  root.modified_at = {1714557600, 1000000};
  v.root_id = root.id;
  v.file_table.push_back(root);
  return v;
}

TEST(VolumeDataCodec, GoldenForms) {
  VolumeData v = sample();
  auto bytes = vec(*encode_volume_data(v));
  // 0x83 is a map of three: info, file_table and root_id. An unset upgrade record and an empty
  // damaged list are left out, not written as nil.
  EXPECT_EQ(bytes[0], 0x83);
  // The key takes bytes 1 to 5, the header 0xa4 and four letters, so byte 6 opens the info map,
  // and 0x88 gives it eight fields.
  EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.begin() + 6), str("info"));
  EXPECT_EQ(bytes[6], 0x88);
  EXPECT_TRUE(contains(bytes, {0xc4, 0x10, 1, 1, 1}));  // UUIDs are bin 16
  EXPECT_TRUE(contains(bytes, str("Outer")));
  EXPECT_TRUE(contains(bytes, Bytes{0xa8, 'c', 'a', 'p', 'a', 'c', 'i', 't', 'y', 0x7f}));
  // The fraction has the fewest groups of three digits that lose nothing: 1,500,000 ns becomes
  // .001500, 123 ns needs all nine digits, and zero prints no fraction.
  EXPECT_TRUE(contains(bytes, str("2024-05-01T10:00:00Z")));
  EXPECT_TRUE(contains(bytes, str("2024-05-01T10:00:00.001500Z")));
  EXPECT_TRUE(contains(bytes, str("2024-05-01T10:00:00.000000123Z")));
  EXPECT_TRUE(contains(bytes, str("2024-05-01T10:00:00.001Z")));
  // Inside an entry an unset optional field is still written, as nil (0xc0), unlike the optional
  // keys at the top level.
  Bytes parent = str("parent_id");
  parent.push_back(0xc0);
  EXPECT_TRUE(contains(bytes, parent));
  Bytes meta = str("metadata");
  meta.push_back(0xc0);
  EXPECT_TRUE(contains(bytes, meta));
  EXPECT_TRUE(contains(
      bytes, Bytes{0xac, 'i', 's', '_', 'd', 'i', 'r', 'e', 'c', 't', 'o', 'r', 'y', 0xc3}));

  // Integers take the shortest form that fits: 128 is the first to need the 0xcc prefix, and 65536
  // the first to need 0xce with four big-endian bytes.
  for (const auto& [capacity, form] : std::vector<std::pair<std::uint64_t, Bytes>>{
           {128, {0xcc, 0x80}}, {65536, {0xce, 0x00, 0x01, 0x00, 0x00}}}) {
    v.info.capacity = capacity;
    Bytes key = str("capacity");
    key.insert(key.end(), form.begin(), form.end());
    EXPECT_TRUE(contains(vec(*encode_volume_data(v)), key)) << capacity;
  }

  // Upgrade state and damaged pieces: 0x85, upgrade before damaged, 0x99, raw ids as 0xdc 00 10.
  UpgradeState u;
  std::array<std::uint8_t, 32> key{};
  // 0x80 is the smallest byte value that takes two bytes as an integer, so the search below shows
  // that the key is written as an array of 32 integers and not as a binary block.
  key.fill(0x80);
  u.legacy_storage_key = WipedKey32(key);
  v.upgrade = u;
  DamagedPiece d;
  d.file_id.fill(0x90);
  d.chunk_index = 3;
  v.damaged.push_back(d);
  bytes = vec(*encode_volume_data(v));
  EXPECT_EQ(bytes[0], 0x85);
  Bytes up = str("upgrade");
  // Nine slots (0x99), version 1, then the key as an array of 0x20 elements, the first being 0xcc
  // 0x80.
  up.insert(up.end(), {0x99, 0x01, 0xdc, 0x00, 0x20, 0xcc, 0x80});
  EXPECT_TRUE(contains(bytes, up));
  Bytes dam = str("damaged");
  // A list of one (0x91) holding a pair (0x92): the file id as sixteen integers, then the chunk
  // index.
  dam.insert(dam.end(), {0x91, 0x92, 0xdc, 0x00, 0x10, 0xcc, 0x90});
  EXPECT_TRUE(contains(bytes, dam));
  const auto up_at = std::search(bytes.begin(), bytes.end(), up.begin(), up.end());
  const auto dam_at = std::search(bytes.begin(), bytes.end(), dam.begin(), dam.end());
  EXPECT_LT(up_at, dam_at);

  // Chunk lists: 15 runs 0x9f, 16 runs 0xdc 0x00 0x10.
  VolumeData w = sample();
  FileTableEntry f;
  f.name = "f";
  // Fifteen is the longest list whose length fits in the one-byte array header; the sixteenth run
  // forces the three-byte form.
  f.chunks.resize(15);
  w.file_table.push_back(f);
  Bytes chunks15 = str("chunks");
  chunks15.push_back(0x9f);
  EXPECT_TRUE(contains(vec(*encode_volume_data(w)), chunks15));
  w.file_table.back().chunks.resize(16);
  Bytes chunks16 = str("chunks");
  chunks16.insert(chunks16.end(), {0xdc, 0x00, 0x10});
  EXPECT_TRUE(contains(vec(*encode_volume_data(w)), chunks16));
}

TEST(VolumeDataCodec, RoundTripsThroughBothReadings) {
  VolumeData v = sample();
  FileTableEntry f;
  f.id.fill(3);
  f.parent_id = v.root_id;
  f.name = "notes.txt";
  f.size = 5000;
  f.metadata = "{\"vornakite.favorite\":true}";
  // Two chunks of 4,096 bytes stand beside a file size of 5,000, and all three readers are
  // expected to take it: decoding does not hold the runs against the size. That check belongs to
  // the read plan.
  f.chunks.push_back({0, 4096, 1 << 20, 4124, 2, 0});
  v.file_table.push_back(f);
  UpgradeState u;
  u.cleanup = Cleanup{{1, 2}, {3}, {{4, 5}}, 3};
  u.wal = Wal{8192, 4096, {{40960, 4096, {}, {{f.id, 1, 40960, 4124}}}}};
  u.wipe_cursor = 77;
  v.upgrade = u;
  v.damaged.push_back({f.id, 1});
  auto bytes = vec(*encode_volume_data(v));
  EXPECT_EQ(*decode_volume_data(bytes), v);
  EXPECT_EQ(*decode_strict_volume_data(bytes), v);
  // The v14 reader accepts this because a fresh UpgradeState carries version 1; another version
  // would be refused as newer.
  EXPECT_EQ(*decode_v14_volume_data(bytes), v);
}

TEST(VolumeDataCodec, CachedHeadGivesTheSameBytesAfterEveryChange) {
  // One cache follows a volume through a row of changes, each kept for the rows after it; after
  // every change the cached encoding and the length alone equal a fresh encoding, including a
  // change of a timestamp by one nanosecond and a change back to bytes encoded before.
  VolumeData v = sample();
  FileTableEntry f;
  f.id.fill(3);
  f.parent_id = v.root_id;
  f.name = "notes.txt";
  f.size = 5000;
  f.chunks.push_back({0, 4096, 1 << 20, 4124, 2, 0});
  v.file_table.push_back(f);
  struct Change {
    std::string name;
    // Changes the volume in place, so every row starts from what the rows before it left behind.
    std::function<void(VolumeData&)> apply;
  };
  // The order matters. The journal rows dereference the upgrade record added before them, and the
  // entry rows use file_table[1], so the table may be emptied only at the end.
  const std::vector<Change> changes = {
      {"none", [](VolumeData&) {}},
      {"upgrade record added", [](VolumeData& x) { x.upgrade = UpgradeState{}; }},
      {"journal set",
       [](VolumeData& x) { x.upgrade->wal = Wal{8192, 4096, {{40960, 4096, {}, {}}}}; }},
      {"damaged piece added", [](VolumeData& x) { x.damaged.push_back({x.file_table[1].id, 1}); }},
      {"journal removed", [](VolumeData& x) { x.upgrade->wal.reset(); }},
      {"entry renamed", [](VolumeData& x) { x.file_table[1].name = "notes2.txt"; }},
      {"modification time one nanosecond later",
       [](VolumeData& x) { x.file_table[1].modified_at.nanos += 1; }},
      {"run moved", [](VolumeData& x) { x.file_table[1].chunks[0].cipher_offset += 4096; }},
      {"metadata set", [](VolumeData& x) { x.file_table[1].metadata = "{}"; }},
      {"entry added", [](VolumeData& x) {
         // The copy shares the run and metadata of entry 1 and differs in id and name. Popping it
         // in the next row brings back bytes that were encoded earlier, which a cache must also
         // get right.
         FileTableEntry g = x.file_table[1];
         g.id.fill(4);
         g.name = "more.txt";
         x.file_table.push_back(g);
       }},
      {"entry removed", [](VolumeData& x) { x.file_table.pop_back(); }},
      {"info used", [](VolumeData& x) { x.info.used = 9999; }},
      {"root id", [](VolumeData& x) { x.root_id.fill(9); }},
      {"upgrade record removed", [](VolumeData& x) { x.upgrade.reset(); }},
      {"damaged list emptied", [](VolumeData& x) { x.damaged.clear(); }},
      {"table emptied", [](VolumeData& x) { x.file_table.clear(); }},
  };
  // Lives outside the loop on purpose: a part that the cache failed to refresh after one change
  // would show up as a difference in that row or a later one.
  VolumeEncodingCache cache;
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply(v);
    const Bytes fresh = vec(*encode_volume_data(v));
    for (int round = 0; round < 2; ++round) {  // the first fills the cache, the second reuses it
      auto cached = encode_volume_data(v, cache);
      ASSERT_TRUE(cached);
      EXPECT_EQ(vec(*cached), fresh);
      // The upgrade record and the damaged list are arguments of their own, so a length can be
      // asked for a state the volume does not hold. Here they are the volume's own, with null for
      // no record.
      auto len = encoded_volume_data_len(v, v.upgrade ? &*v.upgrade : nullptr, v.damaged, cache);
      ASSERT_TRUE(len);
      EXPECT_EQ(*len, fresh.size());
    }
  }

  // The length with another record and damaged list in place of the volume's own.
  VolumeData other = sample();
  UpgradeState state;
  state.wipe_cursor = 1 << 20;
  // The volume has neither a record nor damaged pieces, so a call that measured the volume and
  // ignored its arguments would give a shorter length and fail.
  const std::vector<DamagedPiece> damaged = {{other.root_id, 7}, {other.root_id, 8}};
  VolumeData expected = other;
  expected.upgrade = state;
  expected.damaged = damaged;
  VolumeEncodingCache fresh_cache;
  auto len = encoded_volume_data_len(other, &state, damaged, fresh_cache);
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, encode_volume_data(expected)->size());
}

// The entries of a VolumeData map, built by hand so a test can add, drop or change one.
struct Doc {
  bool extra_top = false;
  bool extra_entry = false;
  bool drop_root = false;
  // Adds a pair whose key is the integer 7. Known fields may be named by index, and only 0 to 4
  // exist at the top level.
  bool integer_key_beyond = false;
  std::string volume_type = "Outer";
  // Left unset, the upgrade key is not written at all.
  std::optional<std::uint64_t> upgrade_version;
  std::size_t upgrade_len = 9;
  // Wider than the field it is written to, so that a count of 2^32 can be put into a document.
  std::uint64_t run_count = 1;

  Bytes build() const {
    Writer w;
    // The header must announce exactly as many pairs as are written below, so each flag that adds
    // or drops a pair has its term here. A plain document has 2 + 1 = 3.
    w.map_header(2 + (drop_root ? 0 : 1) + (extra_top ? 1 : 0) + (upgrade_version ? 1 : 0) +
                 (integer_key_beyond ? 1 : 0));
    w.key("info");
    w.map_header(8);
    w.key("id");
    w.bin(std::vector<std::uint8_t>(16, 1));
    w.key("volume_type");
    w.text(volume_type);
    w.key("capacity");
    w.u64(1);
    w.key("used");
    w.u64(0);
    w.key("created_at");
    w.text("2024-05-01T10:00:00Z");
    w.key("modified_at");
    // The offset makes this 08:00 UTC, two hours before created_at; the version table test checks
    // that the reader converts it.
    w.text("2024-05-01T10:00:00+02:00");
    w.key("file_count");
    w.u64(0);
    w.key("dir_count");
    w.u64(1);
    w.key("file_table");
    w.array_header(1);
    w.map_header(extra_entry ? 8 : 7);  // parent_id and metadata may be left out
    w.key("id");
    w.bin(std::vector<std::uint8_t>(16, 2));
    w.key("name");
    w.text("/");
    w.key("is_directory");
    w.boolean(true);
    w.key("size");
    w.u64(0);
    w.key("chunks");
    w.array_header(1);
    w.array_header(6);  // a run in the array form
    // Four zeros stand for the plain and cipher offsets and lengths; the chunk count and the first
    // chunk index follow.
    for (int i = 0; i < 4; ++i) w.u64(0);
    w.u64(run_count);
    w.u64(0);
    w.key("created_at");
    w.text("2024-05-01T10:00:00Z");
    w.key("modified_at");
    w.text("2024-05-01T10:00:00Z");
    if (extra_entry) {
      w.key("colour");
      // The unknown value is itself an array, so a lenient reader has to step over a whole nested
      // value and not just one token.
      w.array_header(2);
      w.u64(1);
      w.text("x");
    }
    if (!drop_root) {
      w.key("root_id");
      w.bin(std::vector<std::uint8_t>(16, 2));
    }
    if (extra_top) {
      w.key("future");
      w.boolean(true);
    }
    if (integer_key_beyond) {
      w.u64(7);
      w.nil();
    }
    if (upgrade_version) {
      w.key("upgrade");
      w.array_header(upgrade_len);
      w.u64(*upgrade_version);
      w.nil();
      // Slots 0 and 1 are already written, so upgrade_len must be at least 2. With nine slots, 2
      // to 4 are zero, 5 is false and 6 to 8 are nil.
      for (std::size_t i = 2; i < upgrade_len; ++i) {
        if (i == 5) {
          w.boolean(false);
        } else if (i >= 6) {
          w.nil();
        } else {
          w.u64(0);
        }
      }
    }
    return *w.finish();
  }
};

TEST(VolumeDataCodec, StrictLenientAndNewerVersionTable) {
  // The expected answer of the v14 reader: Newer stands for UpgradeNeedsNewerApp, Rejected for a
  // Serialization error.
  enum Outcome { Read, Newer, Rejected };
  struct Case {
    const char* name;
    Doc doc;
    bool lenient_ok;
    bool strict_ok;
    Outcome v14;
  };
  // Starts from a plain document and applies the change, so a case differs from "plain" only in
  // what it names.
  const auto with = [](auto change) {
    Doc d;
    change(d);
    return d;
  };
  // The lenient reader skips unknown keys, the strict one refuses them, and the v14 one takes them
  // as a sign of a newer format. The first two do not judge the upgrade version, while v14 accepts
  // 1 and calls 0 and 2 newer. A wrong slot count, an unknown type name, an absent root id or a
  // count of 2^32 fails in all three.
  const Case cases[] = {
      {"plain", Doc{}, true, true, Read},
      {"extra top-level key", with([](Doc& d) { d.extra_top = true; }), true, false, Newer},
      {"extra entry key", with([](Doc& d) { d.extra_entry = true; }), true, false, Newer},
      {"integer key beyond", with([](Doc& d) { d.integer_key_beyond = true; }), true, false, Newer},
      {"upgrade version 1", with([](Doc& d) { d.upgrade_version = 1; }), true, true, Read},
      {"upgrade version 2", with([](Doc& d) { d.upgrade_version = 2; }), true, true, Newer},
      {"upgrade version 0", with([](Doc& d) { d.upgrade_version = 0; }), true, true, Newer},
      {"upgrade of 8", with([](Doc& d) {
         d.upgrade_version = 1;
         d.upgrade_len = 8;
       }),
       false, false, Rejected},
      {"upgrade of 10", with([](Doc& d) {
         d.upgrade_version = 1;
         d.upgrade_len = 10;
       }),
       false, false, Rejected},
      {"lower-case type", with([](Doc& d) { d.volume_type = "outer"; }), false, false, Rejected},
      {"unknown type", with([](Doc& d) { d.volume_type = "Middle"; }), false, false, Rejected},
      {"no root id", with([](Doc& d) { d.drop_root = true; }), false, false, Rejected},
      {"count too wide", with([](Doc& d) { d.run_count = 4294967296ULL; }), false, false, Rejected},
  };
  for (const auto& c : cases) {
    const Bytes bytes = c.doc.build();
    auto lenient = decode_volume_data(bytes);
    EXPECT_EQ(lenient.has_value(), c.lenient_ok) << c.name << (lenient ? "" : lenient.error().text);
    EXPECT_EQ(decode_strict_volume_data(bytes).has_value(), c.strict_ok) << c.name;
    auto v14 = decode_v14_volume_data(bytes);
    switch (c.v14) {
      case Read:
        EXPECT_TRUE(v14) << c.name;
        break;
      case Newer:
        // Must be an ASSERT: the next line reads the error, which exists only when decoding
        // failed.
        ASSERT_FALSE(v14) << c.name;
        EXPECT_EQ(v14.error().kind, HiddenVaultErrorKind::UpgradeNeedsNewerApp) << c.name;
        break;
      case Rejected:
        ASSERT_FALSE(v14) << c.name;
        EXPECT_EQ(v14.error().kind, HiddenVaultErrorKind::Serialization) << c.name;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(v14.error().text.rfind("Failed to deserialize volume: ", 0), 0u) << c.name;
        break;
    }
  }
  auto missing = decode_volume_data(with([](Doc& d) { d.drop_root = true; }).build());
  EXPECT_EQ(missing.error().text, "Failed to deserialize volume: missing field `root_id`");
  auto strict = decode_strict_volume_data(with([](Doc& d) { d.extra_top = true; }).build());
  // The strict reader's text comes without the "Failed to deserialize volume" prefix and lists the
  // known fields in order.
  EXPECT_EQ(strict.error().text,
            "unknown field `future`, expected one of `info`, `file_table`, `root_id`, `upgrade`, "
            "`damaged`");
  auto strict_index =
      decode_strict_volume_data(with([](Doc& d) { d.integer_key_beyond = true; }).build());
  EXPECT_NE(strict_index.error().text.find("field index 0 <= i < 5"), std::string::npos);
  auto plain = decode_volume_data(Doc{}.build());
  ASSERT_TRUE(plain);
  // The optional parts that were left out of the document are read as unset or empty, not as
  // errors.
  EXPECT_FALSE(plain->upgrade);
  EXPECT_TRUE(plain->damaged.empty());
  EXPECT_FALSE(plain->file_table[0].parent_id);
  EXPECT_EQ(plain->info.modified_at.unix_seconds, 1714557600 - 7200);
}

TEST(VolumeDataCodec, ShortArrayFormsAndVariantForms) {
  // VolumeData as an array that ends after root_id; volume_type as index and as a one-entry map.
  for (int form = 0; form < 2; ++form) {
    Writer w;
    w.array_header(3);
    w.array_header(8);
    w.bin(std::vector<std::uint8_t>(16, 1));
    if (form == 0) {
      // Index 1 selects Hidden; the other branch gives the same variant by name, with nil as its
      // payload.
      w.u64(1);
    } else {
      w.map_header(1);
      w.text("Hidden");
      w.nil();
    }
    w.u64(1);
    w.u64(0);
    w.text("2024-05-01T10:00:00Z");
    w.text("2024-05-01T10:00:00Z");
    w.u64(0);
    w.u64(1);
    // An empty table beside a root_id that names no entry still decodes; the reader does not look
    // the root up.
    w.array_header(0);
    w.bin(std::vector<std::uint8_t>(16, 2));
    auto v = decode_volume_data(*w.finish());
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(v->info.volume_type, VolumeType::Hidden);
  }
  Writer bad;
  // Two elements end the array before root_id, which is required.
  bad.array_header(2);
  bad.nil();
  bad.nil();
  EXPECT_FALSE(decode_volume_data(*bad.finish()));
  // Deep nesting is refused, not followed.
  Bytes deep(5000, 0x91);
  deep.push_back(0xc0);
  EXPECT_FALSE(decode_volume_data(deep));
}

TEST(VolumeDataCodec, NewVolumeAndChunkHelpers) {
  auto v = new_volume_data(VolumeType::Hidden, 1000);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->file_table.size(), 1u);
  EXPECT_EQ(v->file_table[0].name, "/");
  EXPECT_EQ(v->root_id, v->file_table[0].id);
  // The root counts itself as a directory.
  EXPECT_EQ(v->info.dir_count, 1u);
  // The high half of byte 6 in a UUID holds its version; 4 is the random kind.
  EXPECT_EQ(v->info.id[6] >> 4, 4);
  EXPECT_EQ(v->info.created_at, v->info.modified_at);
  EXPECT_EQ(vec(*encode_volume_data(*v))[0], 0x83);

  // Only the counts are added, 3 + 4; the first chunk index of a run plays no part.
  EXPECT_EQ(*total_chunk_count({{0, 0, 0, 0, 3, 0}, {0, 0, 0, 0, 4, 3}}), 7u);
  // The sum would be 2^32, which must come back as an error and not wrap to zero.
  EXPECT_EQ(total_chunk_count({{0, 0, 0, 0, UINT32_MAX, 0}, {0, 0, 0, 0, 1, 0}}).error().text,
            "chunk_index_overflow");

  FileTableEntry a;
  a.id.fill(0xa);
  a.chunks = {{0, 0, 1000, 100, 5, 0}, {0, 0, 0, 0, 9, 5}};  // the second covers nothing
  FileTableEntry b;
  b.id.fill(0xb);
  b.chunks = {{0, 0, 1150, 50, 2, 7}};
  // The second number is an end, not a length. Chunk 0 of a ends at 1100, before the range, and
  // chunk 3 begins at 1300, just past it, which leaves chunks 1 and 2 of a and both chunks of b,
  // sorted by cipher offset.
  auto pieces = collect_wal_pieces({a, b}, 1150, 1300);
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 4u);
  // This chunk begins before the range and is reported whole, not cut to the range.
  EXPECT_EQ((*pieces)[0], (WalPiece{a.id, 1, 1100, 100}));
  EXPECT_EQ((*pieces)[1], (WalPiece{b.id, 7, 1150, 50}));
  EXPECT_EQ((*pieces)[2], (WalPiece{a.id, 2, 1200, 100}));  // equal offsets keep table order
  EXPECT_EQ((*pieces)[3], (WalPiece{b.id, 8, 1200, 50}));
  FileTableEntry huge;
  // The run lies far from the range asked for, yet the overflow of its end is still reported.
  huge.chunks = {{0, 0, UINT64_MAX - 10, 100, 1, 0}};
  EXPECT_EQ(collect_wal_pieces({huge}, 0, 10).error().text, "run_cipher_end_overflow");
  FileTableEntry index;
  // The first two chunks have indices UINT32_MAX - 1 and UINT32_MAX; the third has no index left.
  index.chunks = {{0, 0, 0, 10, 3, UINT32_MAX - 1}};
  EXPECT_EQ(collect_wal_pieces({index}, 0, 30).error().text, "chunk_index_overflow");
}

}  // namespace
}  // namespace vk::hidden_vault
