#include "container_fixture.hpp"

#include <algorithm>

namespace vk::hidden_vault {
namespace {

using fixture::ContainerTest;
using vk::test::CrashDisk;
using vk::test::Image;

class CommitTest : public ContainerTest {
 protected:
  Image v14_image() { return fixture::make_image(fixture::v14_options(path("c.vhd"), 4 * kMiB)); }
  Image legacy_image() {
    return fixture::make_image(fixture::legacy_options(path("l.zip"), 4 * kMiB));
  }

  static void touch(OpenContainer& c, const std::string& name) {
    // Every entry an id of its own, as the open requires of a table.
    FileTableEntry e = fixture::file_entry(c.volume->root_id, name, 0x33);
    const std::size_t n = c.volume->file_table.size();
    e.id[0] = static_cast<std::uint8_t>(n);
    e.id[1] = static_cast<std::uint8_t>(n >> 8);
    c.volume->file_table.push_back(std::move(e));
    ++c.volume->info.file_count;
    c.dirty = true;
  }
  // The slots written by one commit, in order, from the disk's log.
  static std::vector<std::uint64_t> header_writes(const CrashDisk& disk) {
    std::vector<std::uint64_t> out;
    for (const auto& op : disk.log()) {
      if (!op.sync && op.len == kHeaderSlotLen) out.push_back(op.offset);
    }
    return out;
  }
};

TEST_F(CommitTest, CleanCommitWritesNothing) {
  CrashDisk disk(v14_image());
  auto c = fixture::open_disk_v14(disk);
  ASSERT_TRUE(c);
  EXPECT_TRUE(commit_v14_metadata(*c));
  EXPECT_TRUE(flush_container(*c));
  EXPECT_EQ(disk.ops(), 0u);
}

TEST_F(CommitTest, GenerationsAlternateAreasAndOrderTheirHeaderWrites) {
  CrashDisk disk(v14_image());
  auto c = fixture::open_disk_v14(disk);
  ASSERT_TRUE(c);
  const V14Layout l = c->v14->layout;
  for (int i = 0; i < 4; ++i) {
    touch(*c, "f" + std::to_string(i));
    ASSERT_TRUE(flush_container(*c));
  }
  ASSERT_EQ(c->v14->generation, 4u);

  struct Step {
    std::uint64_t area;
    std::vector<std::uint64_t> headers;
  };
  for (const Step& step : {Step{l.h1, {l.s2, l.s0, l.s1}}, Step{l.h0, {l.s0, l.s1, l.s2}}}) {
    disk.clear_log();
    touch(*c, "next");
    ASSERT_TRUE(commit_v14_metadata(*c));
    const auto log = disk.log();
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0].offset, step.area);
    EXPECT_EQ(log[0].len, l.area_len);
    EXPECT_TRUE(log[1].sync);
    EXPECT_FALSE(log[2].sync);
    EXPECT_TRUE(log[3].sync);  // the first batch is durable before the others are touched
    EXPECT_TRUE(log[6].sync);
    EXPECT_EQ(header_writes(disk), step.headers);
    EXPECT_FALSE(c->dirty);
  }
  EXPECT_EQ(c->v14->generation, 6u);
  auto reopened = fixture::open_image_v14(disk.current());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->v14->generation, 6u);
  EXPECT_EQ(*reopened->volume, *c->volume);
}

// Each slot copy has its own sealing and its own filler, and each commit writes fresh filler: no
// two slot images of three commits share their sealed header or their filler, and no two area
// endings (always filler) repeat or are blank.
TEST_F(CommitTest, EverySlotAndEveryCommitGetsItsOwnSealingAndFiller) {
  CrashDisk disk(v14_image());
  auto c = fixture::open_disk_v14(disk);
  ASSERT_TRUE(c);
  const V14Layout l = c->v14->layout;
  std::vector<Image> headers, fillers, area_ends;
  for (int round = 0; round < 3; ++round) {
    touch(*c, "f" + std::to_string(round));
    ASSERT_TRUE(commit_v14_metadata(*c));
    const Image image = disk.current();
    for (std::uint64_t slot : {l.s0, l.s1, l.s2}) {
      const auto at = image.begin() + static_cast<std::ptrdiff_t>(slot);
      headers.emplace_back(at, at + kSealedHeaderLen);
      fillers.emplace_back(at + kSealedHeaderLen, at + kHeaderSlotLen);
    }
    const auto end =
        image.begin() + static_cast<std::ptrdiff_t>(l.area(c->v14->generation) + l.area_len);
    area_ends.emplace_back(end - 4096, end);
  }
  for (const auto* group : {&headers, &fillers, &area_ends}) {
    for (std::size_t i = 0; i < group->size(); ++i) {
      EXPECT_NE(std::count((*group)[i].begin(), (*group)[i].end(), 0),
                static_cast<std::ptrdiff_t>((*group)[i].size()));
      for (std::size_t j = i + 1; j < group->size(); ++j) EXPECT_NE((*group)[i], (*group)[j]);
    }
  }
}

// A commit whose area was written but not made durable is retried with other filler: the
// image refilled for the next commit is never the one just written.
TEST_F(CommitTest, ARetriedCommitWritesOtherFiller) {
  CrashDisk disk(v14_image());
  auto c = fixture::open_disk_v14(disk);
  ASSERT_TRUE(c);
  const V14Layout l = c->v14->layout;
  const auto area_end = [&](const Image& image) {
    const auto end = image.begin() + static_cast<std::ptrdiff_t>(l.area(1) + l.area_len);
    return Image(end - 4096, end);
  };
  touch(*c, "a");
  disk.fail_at_op(disk.ops() + 1, vk::test::Fault::Eio);  // the area's fsync
  ASSERT_FALSE(commit_v14_metadata(*c));
  const Image attempted = area_end(disk.current());
  ASSERT_TRUE(commit_v14_metadata(*c));
  EXPECT_EQ(c->v14->generation, 1u);
  EXPECT_NE(area_end(disk.current()), attempted);
}

TEST_F(CommitTest, FailedFirstHeaderWriteRetriesTheSameGeneration) {
  CrashDisk disk(v14_image());
  auto c = fixture::open_disk_v14(disk);
  ASSERT_TRUE(c);
  const V14Layout l = c->v14->layout;
  touch(*c, "a");
  disk.fail_at_write(disk.writes() + 1, vk::test::Fault::Eio);  // area ok, first header fails
  auto failed = commit_v14_metadata(*c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, HiddenVaultErrorKind::Io);
  EXPECT_EQ(c->v14->generation, 0u);
  EXPECT_TRUE(c->dirty);
  EXPECT_EQ(c->v14->stale, (std::array<bool, 3>{false, false, true}));
  EXPECT_EQ(fixture::open_image_v14(disk.current())->v14->generation, 0u);

  disk.clear_log();
  ASSERT_TRUE(commit_v14_metadata(*c));
  EXPECT_EQ(c->v14->generation, 1u);
  EXPECT_EQ(header_writes(disk), (std::vector<std::uint64_t>{l.s2, l.s0, l.s1}));
  auto reopened = fixture::open_image_v14(disk.current());
  EXPECT_EQ(reopened->v14->generation, 1u);
  EXPECT_EQ(reopened->v14->stale, (std::array<bool, 3>{false, false, false}));
}

TEST_F(CommitTest, OpenTakesTheNewestIntactGeneration) {
  const Image first = v14_image();
  Image image = first;
  V14Layout l;
  {
    CrashDisk disk(image);
    auto c = fixture::open_disk_v14(disk);
    l = c->v14->layout;
    touch(*c, "a");
    ASSERT_TRUE(commit_v14_metadata(*c));  // generation 1 in H1
    image = disk.current();
  }
  // A cut after the first batch: S2 names generation 1, S0 and S1 still generation 0. When the
  // area of generation 1 no longer matches its digest, generation 0 is taken.
  Image damaged = image;
  std::copy(first.begin() + l.s0, first.begin() + l.s0 + 4096, damaged.begin() + l.s0);
  std::copy(first.begin() + l.s1, first.begin() + l.s1 + 4096, damaged.begin() + l.s1);
  EXPECT_EQ(fixture::open_image_v14(damaged)->v14->generation, 1u);
  damaged[l.h1 + 7] ^= 0xff;
  auto older = fixture::open_image_v14(damaged);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->v14->generation, 0u);
  EXPECT_EQ(older->volume->file_table.size(), 1u);
  EXPECT_EQ(older->v14->stale, (std::array<bool, 3>{false, false, true}));

  // S0 and S1 destroyed: S2 alone still opens, and the two others are marked stale.
  Image two_lost = image;
  std::fill(two_lost.begin() + l.s0, two_lost.begin() + l.s0 + 300, 0);
  std::fill(two_lost.begin() + l.s1, two_lost.begin() + l.s1 + 300, 0);
  auto from_s2 = fixture::open_image_v14(two_lost);
  ASSERT_TRUE(from_s2);
  EXPECT_EQ(from_s2->v14->generation, 1u);
  EXPECT_EQ(from_s2->v14->stale, (std::array<bool, 3>{true, true, false}));

  // A file that stops before the locators: not a v14 file at all.
  vk::test::Image short_file(1032192 + 5275, 0);
  CrashDisk short_disk(short_file);
  auto f = short_disk.open();
  EXPECT_EQ(*find_v14_locator(*f, short_file.size(), fixture::test_ark().bytes()), std::nullopt);
}

TEST_F(CommitTest, MetadataOfANewerVersionStopsTheOpen) {
  CrashDisk disk(v14_image());
  auto c = fixture::open_disk_v14(disk);
  ASSERT_TRUE(c);
  const V14Layout l = c->v14->layout;
  // Generation 1 carries a member this version does not know.
  auto plain = encode_volume_data(*c->volume);
  std::vector<std::uint8_t> doc(plain->bytes().begin(), plain->bytes().end());
  ASSERT_EQ(doc[0], 0x83);
  doc[0] = 0x84;
  const std::string_view extra =
      "\xa6"
      "future";
  doc.insert(doc.end(), extra.begin(), extra.end());
  doc.push_back(0xc3);
  auto storage = derive_volume_storage_key_v2(c->volume_key->bytes(), 0);
  auto sealed = vk::crypto::chacha20poly1305_seal(storage->bytes(), doc, volume_index_label(0));
  V14Header h = c->v14->header;
  h.generation = 1;
  h.sealed_len = sealed->size();
  h.metadata_digest = vk::crypto::blake3_hash(*sealed);
  auto slot = seal_v14_header(h, c->volume_key->bytes());
  Image image = disk.current();
  std::copy(sealed->begin(), sealed->end(), image.begin() + l.h1);
  std::copy(slot->begin(), slot->end(), image.begin() + l.s2);
  CrashDisk newer(image);
  auto r = fixture::open_v14(newer.open());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HiddenVaultErrorKind::UpgradeNeedsNewerApp);
}

TEST_F(CommitTest, CommitRefusals) {
  CrashDisk disk(v14_image());
  auto c = fixture::open_disk_v14(disk);
  ASSERT_TRUE(c);
  touch(*c, "a");
  c->v14->generation = UINT64_MAX;
  EXPECT_EQ(commit_v14_metadata(*c).error().text, "generation_overflow");
  c->v14->generation = 0;
  for (int i = 0; i < 3000; ++i)
    c->volume->file_table.push_back(
        fixture::file_entry(c->volume->root_id, std::string(200, 'x'), 1));
  auto big = commit_v14_metadata(*c);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, HiddenVaultErrorKind::InsufficientSpace);
  EXPECT_EQ(big.error().second, c->v14->layout.area_len);
  EXPECT_EQ(disk.ops(), 0u);
  c->volume->file_table.resize(1);
  c->file->close();
  EXPECT_EQ(commit_v14_metadata(*c).error().kind, HiddenVaultErrorKind::Locked);
}

TEST_F(CommitTest, CloseWipesTheKeyEvenWhenItsFlushFails) {
  CrashDisk disk(v14_image());
  auto c = fixture::open_disk_v14(disk);
  ASSERT_TRUE(c);
  touch(*c, "a");
  disk.fail_at_op(disk.ops(), vk::test::Fault::Crash);
  close_container(*c);
  EXPECT_FALSE(c->volume_key);
  EXPECT_TRUE(c->dirty);
  EXPECT_EQ(flush_container(*c).error().kind, HiddenVaultErrorKind::Locked);
  drop_container(std::move(*c));
}

// Work stopped half-way drops what it changed in memory: nothing is written, the keys and the
// volume are gone, and the file opens again at its last commit.
TEST_F(CommitTest, AbandonWritesNothingAndWipesTheKeys) {
  CrashDisk disk(v14_image());
  auto c = fixture::open_disk_v14(disk);
  ASSERT_TRUE(c);
  touch(*c, "kept");
  ASSERT_TRUE(flush_container(*c));
  const std::uint64_t ops = disk.ops();
  touch(*c, "dropped");
  abandon_container(*c);
  EXPECT_EQ(disk.ops(), ops);
  EXPECT_FALSE(c->volume_key);
  EXPECT_FALSE(c->volume);
  EXPECT_TRUE(c->content_key.empty());
  EXPECT_FALSE(c->file->is_open());
  drop_container(std::move(*c));
  EXPECT_EQ(disk.ops(), ops);
  auto again = fixture::open_image_v14(disk.current());
  ASSERT_TRUE(again);
  std::vector<std::string> names;
  for (const auto& e : again->volume->file_table) names.push_back(e.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "kept"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "dropped"), names.end());
}

TEST_F(CommitTest, LegacyFlushCountsThroughTheHalvesAndWraps) {
  CrashDisk disk(legacy_image());
  auto view = fixture::open_legacy(*disk.open());
  ASSERT_TRUE(view);
  const std::uint64_t start = view->header.region_start;
  const std::uint64_t half = metadata_band_len(view->header.region_len) / 2;
  OpenContainer c = fixture::legacy_container(disk.open(), std::move(*view));
  for (int i = 1; i <= 256; ++i) {
    touch(c, "f");
    disk.clear_log();
    ASSERT_TRUE(flush_container(c)) << i;
    const auto log = disk.log();
    const auto counter = static_cast<std::uint8_t>(i);
    EXPECT_EQ(c.legacy.counter, counter);
    EXPECT_EQ(log.front().offset, start + (counter & 1) * half);
    // Metadata half, sync, then each header copy followed by its own sync.
    std::size_t syncs = 0;
    for (const auto& op : log) syncs += op.sync ? 1 : 0;
    EXPECT_EQ(syncs, 4u);
    EXPECT_TRUE(log.back().sync);
    if (i == 255 || i == 256) {
      auto reread = fixture::open_legacy(*disk.open());
      ASSERT_TRUE(reread);
      EXPECT_EQ(reread->header.generation, counter);
      EXPECT_EQ(reread->volume.file_table.size(), c.volume->file_table.size());
    }
  }
  EXPECT_EQ(c.legacy.counter, 0);  // 255 -> 0, written into the first half
  c.volume.reset();
  EXPECT_EQ(flush_container(c).error().kind, HiddenVaultErrorKind::Locked);
}

}  // namespace
}  // namespace vk::hidden_vault

namespace vk::hidden_vault {
namespace {

// Short, random and damaged files: not v14, no valid header, or a refusal; never a crash.
TEST_F(CommitTest, ShortRandomAndDamagedFilesAreRefusedCleanly) {
  const Image image = v14_image();
  std::vector<Image> bad;
  for (std::size_t len : {std::size_t{0}, std::size_t{284}, std::size_t{1032192 + 5275},
                          std::size_t{kMiB}, std::size_t{kMiB + 8192}, image.size() - 1}) {
    bad.emplace_back(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(len));
  }
  Image random(image.size());
  ASSERT_EQ(vk::crypto::fill_os_random(random), 0);
  bad.push_back(random);
  Image no_headers = image;
  std::fill(no_headers.begin() + kMiB, no_headers.begin() + kMiB + 300, 0);  // S0
  bad.push_back(no_headers);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    CrashDisk disk(bad[i]);
    auto r = fixture::open_v14(disk.open());
    if (r && *r) {
      // Only the copy that lost S0 still opens, from the remaining slots.
      EXPECT_EQ(i, bad.size() - 1);
    }
    EXPECT_EQ(disk.writes(), 0u) << i;
  }
}

}  // namespace
}  // namespace vk::hidden_vault
