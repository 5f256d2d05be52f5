#include "container_fixture.hpp"

namespace vk::hidden_vault {
namespace {

using fixture::ContainerTest;
using vk::test::CrashDisk;
using vk::test::Image;

constexpr std::uint64_t kSize = 4 * kMiB + 904;  // the region ends 904 bytes past a 4 KiB boundary

// A container whose file "f" has four 4 KiB chunks at the start of the data area, and a journal
// that replaces chunks 0 and 2 with staged copies.
class ReplayTest : public ContainerTest {
 protected:
  void SetUp() override {
    base_image_ = fixture::make_image(fixture::v14_options(path("r.dmg"), kSize));
    CrashDisk disk(base_image_);
    auto c = fixture::open_disk_v14(disk);
    ASSERT_TRUE(c);
    layout_ = c->v14->layout;
    base_ = c->placement->base_offset;
    region_len_ = c->placement->length;
    d_ = layout_.band & ~std::uint64_t{4095};
    scratch_ = d_ + 64 * 4096;
    file_ = fixture::file_entry(c->volume->root_id, "f", 0x44, {{0, 4096, d_, 4096, 4, 0}});
    c->volume->file_table.push_back(file_);
    c->dirty = true;
    ASSERT_TRUE(commit_v14_metadata(*c));
    plain_image_ = disk.current();
  }

  std::vector<std::uint8_t> staged(int k) const {
    return std::vector<std::uint8_t>(4096, static_cast<std::uint8_t>(0x10 * (k + 1)));
  }

  Wal journal() const {
    Wal w;
    w.scratch_offset = scratch_;
    w.scratch_len = 8192;
    for (int k = 0; k < 2; ++k) {
      WalExtent x;
      x.target_offset = d_ + 8192 * static_cast<std::uint64_t>(k);
      x.target_len = 4096;
      x.content_hash = vk::crypto::blake3_hash(staged(k));
      x.pieces = *collect_wal_pieces({file_}, x.target_offset, x.target_offset + 4096);
      w.extents.push_back(x);
    }
    return w;
  }

  // The image with the staged copies written and the journal committed.
  Image journaled(const Wal& wal, const std::vector<FileTableEntry>& extra = {}) {
    CrashDisk disk(plain_image_);
    auto c = fixture::open_disk_v14(disk);
    EXPECT_TRUE(c);
    Image image = disk.current();
    for (int k = 0; k < 2; ++k) {
      const auto bytes = staged(k);
      std::copy(bytes.begin(), bytes.end(),
                image.begin() + static_cast<std::ptrdiff_t>(base_ + scratch_ + 4096 * k));
    }
    CrashDisk with_stage(image);
    auto c2 = fixture::open_disk_v14(with_stage);
    UpgradeState u;
    u.headers_wiped = true;
    u.wal = wal;
    c2->volume->upgrade = u;
    for (const auto& e : extra) c2->volume->file_table.push_back(e);
    c2->dirty = true;
    EXPECT_TRUE(commit_v14_metadata(*c2));
    return with_stage.current();
  }

  std::vector<std::uint8_t> target(const Image& image, int k) const {
    const auto at = static_cast<std::ptrdiff_t>(base_ + d_ + 8192 * static_cast<std::uint64_t>(k));
    return {image.begin() + at, image.begin() + at + 4096};
  }

  Image base_image_;
  Image plain_image_;
  V14Layout layout_;
  std::uint64_t base_ = 0;
  std::uint64_t region_len_ = 0;
  std::uint64_t d_ = 0;
  std::uint64_t scratch_ = 0;
  FileTableEntry file_;
};

TEST_F(ReplayTest, OpenFinishesTheJournalOnce) {
  const Image image = journaled(journal());
  const auto before = target(image, 0);
  CrashDisk disk(image);
  auto c = fixture::open_disk_v14(disk);
  ASSERT_TRUE(c);
  EXPECT_EQ(target(disk.current(), 0), staged(0));
  EXPECT_EQ(target(disk.current(), 1), staged(1));
  EXPECT_NE(before, staged(0));
  ASSERT_TRUE(c->volume->upgrade);
  EXPECT_FALSE(c->volume->upgrade->wal);
  EXPECT_FALSE(c->dirty);
  EXPECT_EQ(c->v14->generation, 3u);

  CrashDisk again(disk.current());
  auto second = fixture::open_disk_v14(again);
  ASSERT_TRUE(second);
  EXPECT_EQ(again.ops(), 0u);  // no journal left: the second open writes nothing
  EXPECT_EQ(second->v14->generation, 3u);
}

TEST_F(ReplayTest, UpgradeWithoutJournalWritesNothing) {
  CrashDisk disk(plain_image_);
  auto c = fixture::open_disk_v14(disk);
  c->volume->upgrade = UpgradeState{};
  EXPECT_TRUE(replay_wal(*c));
  EXPECT_EQ(disk.ops(), 0u);
  c->v14.reset();
  c->volume->upgrade->wal = journal();
  EXPECT_EQ(replay_wal(*c).error().kind, HiddenVaultErrorKind::Locked);
}

TEST_F(ReplayTest, PiecesThatNoLongerMatchArePassedOver) {
  // Extent 0's staged copy no longer matches its digest; extent 1's chunk list changed.
  Wal wal = journal();
  wal.extents[1].pieces[0].chunk_index = 9;
  Image image = journaled(wal);
  image[base_ + scratch_ + 5] ^= 1;
  const auto old0 = target(image, 0);
  const auto old1 = target(image, 1);
  CrashDisk disk(image);
  auto c = fixture::open_disk_v14(disk);
  ASSERT_TRUE(c);
  EXPECT_EQ(target(disk.current(), 0), old0);
  EXPECT_EQ(target(disk.current(), 1), old1);
  EXPECT_FALSE(c->volume->upgrade->wal);

  // Only the digest mismatch: the other extent is still copied.
  Image one_bad = journaled(journal());
  one_bad[base_ + scratch_ + 5] ^= 1;
  CrashDisk disk2(one_bad);
  ASSERT_TRUE(fixture::open_disk_v14(disk2));
  EXPECT_EQ(target(disk2.current(), 1), staged(1));
  EXPECT_NE(target(disk2.current(), 0), staged(0));
}

TEST_F(ReplayTest, StagingAreaHeldByAFileDropsTheJournal) {
  const FileTableEntry squatter = fixture::file_entry(file_.parent_id.value(), "g", 0x55,
                                                      {{0, 4096, scratch_ + 4096, 4096, 1, 0}});
  const Image image = journaled(journal(), {squatter});
  const auto old0 = target(image, 0);
  CrashDisk disk(image);
  auto c = fixture::open_disk_v14(disk);
  ASSERT_TRUE(c);
  EXPECT_EQ(target(disk.current(), 0), old0);
  EXPECT_FALSE(c->volume->upgrade->wal);
  for (const auto& op : disk.log()) {
    if (!op.sync) {
      EXPECT_TRUE(op.offset < base_ + d_) << "wrote outside the metadata band";
    }
  }
}

TEST_F(ReplayTest, JournalChecks) {
  struct Case {
    const char* name;
    void (*change)(Wal&, std::uint64_t d, std::uint64_t region_len);
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"plain", [](Wal&, std::uint64_t, std::uint64_t) {}, nullptr},
      {"staging unaligned", [](Wal& w, std::uint64_t, std::uint64_t) { w.scratch_offset += 1; },
       "wal_g"},
      {"staging empty", [](Wal& w, std::uint64_t, std::uint64_t) { w.scratch_len = 0; }, "wal_g"},
      {"staging in band",
       [](Wal& w, std::uint64_t d, std::uint64_t) { w.scratch_offset = d - 4096; }, "wal_g"},
      {"staging past region",
       [](Wal& w, std::uint64_t, std::uint64_t r) { w.scratch_offset = r & ~4095ULL; }, "wal_g"},
      {"no pieces", [](Wal& w, std::uint64_t, std::uint64_t) { w.extents.clear(); }, "wal_count"},
      {"1025 pieces",
       [](Wal& w, std::uint64_t, std::uint64_t) { w.extents.resize(1025, w.extents[0]); },
       "wal_count"},
      {"length 0", [](Wal& w, std::uint64_t, std::uint64_t) { w.extents[0].target_len = 0; },
       "wal_extent"},
      {"too long", [](Wal& w, std::uint64_t, std::uint64_t) { w.extents[0].target_len = 67117057; },
       "wal_extent"},
      {"in the band",
       [](Wal& w, std::uint64_t d, std::uint64_t) { w.extents[0].target_offset = d - 4096; },
       "wal_extent"},
      {"5000 mid-file",
       [](Wal& w, std::uint64_t, std::uint64_t) { w.extents[0].target_len = 5000; }, "wal_extent"},
      {"5000 at the end",
       [](Wal& w, std::uint64_t, std::uint64_t r) {
         w.extents.resize(1);
         w.extents[0].target_offset = r - 5000;
         w.extents[0].target_len = 5000;
       },
       nullptr},
      {"past the end",
       [](Wal& w, std::uint64_t, std::uint64_t r) { w.extents[0].target_offset = (r & ~4095ULL); },
       "wal_extent"},
      {"onto staging",
       [](Wal& w, std::uint64_t, std::uint64_t) { w.extents[0].target_offset = w.scratch_offset; },
       "wal_extent"},
      {"touching",
       [](Wal& w, std::uint64_t d, std::uint64_t) { w.extents[1].target_offset = d + 4096; },
       nullptr},
      {"overlapping",
       [](Wal& w, std::uint64_t d, std::uint64_t) {
         w.extents[0].target_len = 8192;
         w.extents[1].target_offset = d + 4096;
         w.scratch_len = 16384;
       },
       "wal_overlap"},
      {"more than staged", [](Wal& w, std::uint64_t, std::uint64_t) { w.scratch_len = 4096; },
       "wal_overlap"},
  };
  for (const auto& c : cases) {
    CrashDisk disk(plain_image_);
    auto container = fixture::open_disk_v14(disk);
    ASSERT_TRUE(container);
    Wal wal = journal();
    c.change(wal, d_, region_len_);
    UpgradeState u;
    u.wal = wal;
    container->volume->upgrade = u;
    auto r = replay_wal(*container);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
      EXPECT_EQ(disk.ops(), 0u) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_FALSE(container->volume->upgrade->wal) << c.name;
    }
  }
  // A file shorter than the region start.
  CrashDisk disk(plain_image_);
  auto container = fixture::open_disk_v14(disk);
  UpgradeState u;
  u.wal = journal();
  container->volume->upgrade = u;
  container->file_len = kMiB - 1;
  EXPECT_EQ(replay_wal(*container).error().text, "wal_size");
}

}  // namespace
}  // namespace vk::hidden_vault

namespace vk::hidden_vault {
namespace {

TEST_F(ReplayTest, ReplayCutAnywhereIsFinishedByTheNextOpenPowerCut) {
  const Image image = journaled(journal());
  for (auto model : {vk::test::CrashModel::PowerCut, vk::test::CrashModel::ProcessCrash}) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      const auto n = vk::test::crash_sweep(
          image, model, seed * 1000,
          [&](std::unique_ptr<FileIo> file) { (void)fixture::open_v14(std::move(file)); },
          [&](const Image& recovered, std::size_t k) {
            CrashDisk disk(recovered);
            auto c = fixture::open_disk_v14(disk);
            ASSERT_TRUE(c) << "cut " << k;
            EXPECT_FALSE(c->volume->upgrade->wal) << "cut " << k;
            EXPECT_EQ(target(disk.current(), 0), staged(0)) << "cut " << k;
            EXPECT_EQ(target(disk.current(), 1), staged(1)) << "cut " << k;
          });
      EXPECT_EQ(n, 2u + 1u + 7u);  // two targets, their sync, one commit
    }
  }
}

}  // namespace
}  // namespace vk::hidden_vault
