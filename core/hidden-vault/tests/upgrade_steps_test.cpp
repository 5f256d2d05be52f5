// The background steps after a conversion: resealing legacy pieces, the damage limit, wiping the
// free space of the data area under its budgets, the end state, and a cut of power or of the
// process at every durable operation of the steps.
#include <array>
#include <set>

#include "upgrade_fixture.hpp"

namespace vk::hidden_vault {
namespace {

using namespace upgrade_fixture;
using vk::test::CrashModel;
using RKind = ResealStepOutcome::Kind;

constexpr std::uint64_t kPage = 4096;

// The legacy structures the creator left, remembered before the conversion so the end state can
// be checked against them.
struct LegacyFacts {
  SecretBuffer password_key;
  std::vector<std::uint64_t> blob_places;
  std::vector<std::uint64_t> header_slots;
};

class UpgradeStepsTest : public UpgradeTest {
 protected:
  // A legacy container of mixed files converted on a crash disk.
  Image converted_image(LegacyFacts* facts = nullptr) {
    const Image legacy = legacy_image();
    if (facts) {
      CrashDisk disk(legacy);
      auto file = disk.open();
      auto view = fixture::open_legacy(*file);
      EXPECT_TRUE(view);
      facts->password_key = vk::memory::duplicate(view->password_key);
      facts->blob_places = view->blob_places;
      facts->header_slots = view->accepted_slots;
    }
    CrashDisk disk(legacy);
    auto r = convert_disk(disk);
    EXPECT_TRUE(r && r->kind == ConversionOutcome::Kind::Converted);
    if (r) r->container.reset();
    return disk.current();
  }

  // Runs reseal steps from cursor 0 until the reseal phase ends, then wipe steps of `budget`
  // until the record is gone; stops early at the first failure. Gives whether it reached the end.
  static bool run_to_the_end(OpenContainer& c, std::uint64_t budget, int* reseal_steps = nullptr,
                             int* wipe_steps = nullptr) {
    std::uint64_t cursor = 0;
    for (int i = 0;; ++i) {
      if (i > 10000) return false;
      auto r = run_upgrade_reseal_step(c, cursor);
      if (!r) return false;
      if (r->kind == RKind::ResealDone) break;
      if (r->kind != RKind::Advanced) return false;
      if (r->next_cursor <= cursor && i > 0) return false;
      cursor = r->next_cursor;
      if (reseal_steps) ++*reseal_steps;
    }
    for (int i = 0;; ++i) {
      if (i > 100000) return false;
      auto r = run_upgrade_wipe_step(c, budget);
      if (!r) return false;
      if (*r == WipeStepOutcome::Finished) return true;
      if (*r != WipeStepOutcome::Advanced) return false;
      if (wipe_steps) ++*wipe_steps;
    }
  }

  // Reseal steps from cursor 0 until the reseal phase ends; gives the number of batches.
  static int reseal_to_the_end(OpenContainer& c, bool check_files = true) {
    std::uint64_t cursor = 0;
    for (int steps = 0; steps < 10000; ++steps) {
      auto r = run_upgrade_reseal_step(c, cursor);
      EXPECT_TRUE(r) << r.error().message();
      if (!r) return steps;
      if (check_files) expect_files_intact(c, "during the reseal");
      if (r->kind == RKind::ResealDone) return steps;
      EXPECT_EQ(r->kind, RKind::Advanced);
      EXPECT_GT(r->next_cursor, cursor);
      if (r->kind != RKind::Advanced || r->next_cursor <= cursor) return steps;
      cursor = r->next_cursor;
    }
    ADD_FAILURE() << "the reseal never ended";
    return 0;
  }

  // A converted container whose reseal phase is over.
  Image wipe_phase_image() {
    CrashDisk disk(converted_image());
    auto c = open_disk(disk);
    EXPECT_TRUE(c);
    if (!c) return {};
    reseal_to_the_end(*c);
    EXPECT_EQ(upgrade_phase(*c->volume), UpgradePhase::Wipe);
    drop_container(std::move(*c));
    return disk.current();
  }

  // Every piece of the table opens under the format 14 storage key.
  static void expect_all_resealed(OpenContainer& c) {
    auto key = derive_volume_storage_key_v2(c.volume_key->bytes(), c.volume_byte);
    ASSERT_TRUE(key);
    for (const auto& e : c.volume->file_table) {
      for (const auto& run : e.chunks) {
        for (std::uint32_t i = 0; i < run.count; ++i) {
          const std::uint64_t at =
              c.placement->base_offset + run.cipher_offset + std::uint64_t{run.cipher_len} * i;
          auto sealed = pread_exact_vec(*c.file, at, run.cipher_len);
          ASSERT_TRUE(sealed);
          EXPECT_TRUE(vk::crypto::chacha20poly1305_open(
              key->bytes(), *sealed, chunk_aad(kOuterVolume, e.id, run.first_chunk_index + i)))
              << e.name << " piece " << i;
        }
      }
    }
  }

  // A 32 MiB legacy container holding the mixed files and files of mixed sizes up to nine tenths
  // of its size, converted and resealed: the files fill the volume from the front and leave one
  // free tail. `files` receives every path with its content. Empty on a failure.
  Image well_filled_resealed_image(std::map<std::string, Bytes>& files) {
    constexpr std::uint64_t kSize32 = 32 * kMiB;
    files = mixed_files();
    {
      auto created = create_container_v14(fixture::legacy_options(path("full"), kSize32));
      EXPECT_TRUE(created) << created.error().message();
      if (!created) return {};
      write_mixed_files(*created);
      static constexpr std::array<std::uint64_t, 5> kSizes = {3 * kMiB, 700 * 1024, 64 * 1024,
                                                              4096, kVaultChunkLen + 1};
      std::uint64_t stored = 0;
      for (const auto& [p, content] : files) stored += content.size();
      const std::uint64_t target = kSize32 / 10 * 9;
      for (std::size_t i = 0; stored < target; ++i) {
        const std::uint64_t n = std::min(kSizes[i % kSizes.size()], target - stored);
        const std::string p = "/fill" + std::to_string(i);
        files[p] = pattern(n, static_cast<std::uint8_t>(i + 7));
        auto r = overwrite_vault_file(*created, p, files[p]);
        EXPECT_TRUE(r) << p << ": " << r.error().message();
        if (!r) return {};
        stored += n;
      }
      EXPECT_TRUE(flush_container(*created));
    }
    const Image legacy = vk::test::read_file(path("full"));
    std::filesystem::remove(path("full"));
    CrashDisk disk(legacy);
    {
      auto r = convert_disk(disk);
      EXPECT_TRUE(r && r->kind == ConversionOutcome::Kind::Converted);
      if (!r || r->kind != ConversionOutcome::Kind::Converted) return {};
      r->container.reset();
    }
    auto c = open_disk(disk);
    EXPECT_TRUE(c);
    if (!c) return {};
    reseal_to_the_end(*c, false);
    EXPECT_EQ(upgrade_phase(*c->volume), UpgradePhase::Wipe);
    expect_files_equal(*c, files, "resealed");
    drop_container(std::move(*c));
    return disk.current();
  }

  static void expect_files_equal(OpenContainer& c, const std::map<std::string, Bytes>& files,
                                 const std::string& where) {
    for (const auto& [p, content] : files) {
      auto got = read_vault_file(c, p, 0, UINT64_MAX);
      ASSERT_TRUE(got) << where << " " << p << ": " << got.error().message();
      ASSERT_TRUE(
          std::equal(got->bytes().begin(), got->bytes().end(), content.begin(), content.end()))
          << where << " " << p;
    }
  }

  // Which bytes of the data area the pieces of the table use, to compare two images by.
  struct LiveMap {
    std::uint64_t band_end = 0;
    std::uint64_t region_end = 0;
    std::vector<bool> live;

    explicit LiveMap(const OpenContainer& c) {
      const std::uint64_t base = c.placement->base_offset;
      band_end = c.v14->layout.band_end;
      region_end = base + c.placement->length;
      auto extents =
          collect_file_extents(c.volume->file_table, c.v14->layout.band, c.placement->length);
      EXPECT_TRUE(extents);
      live.assign(region_end - band_end, false);
      if (!extents) return;
      for (const auto& x : *extents) {
        for (std::uint64_t i = 0; i < std::uint64_t{x.len} * x.count; ++i)
          live[base + x.offset + i - band_end] = true;
      }
    }

    // Every byte of the data area that no piece uses was renewed; every live byte is the one
    // `before` held. A renewed byte equals its old value with chance 1/256.
    void expect_free_bytes_renewed(const Image& before, const Image& after,
                                   const std::string& where) const {
      std::uint64_t free_bytes = 0;
      std::uint64_t unchanged = 0;
      for (std::uint64_t at = band_end; at < region_end; ++at) {
        if (live[at - band_end]) {
          ASSERT_EQ(after[at], before[at]) << where << ": live byte at " << at;
        } else {
          ++free_bytes;
          unchanged += after[at] == before[at];
        }
      }
      ASSERT_GT(free_bytes, 100000u) << where;
      EXPECT_LT(unchanged, free_bytes / 100) << where;
    }
  };

  // The end state: no record, no legacy header copy or key blob opens any more.
  static void expect_end_state(const Image& image, const LegacyFacts& facts,
                               const std::string& where) {
    CrashDisk disk(image);
    auto c = open_disk(disk);
    ASSERT_TRUE(c) << where << ": " << c.error().message();
    EXPECT_FALSE(c->volume->upgrade) << where;
    expect_files_intact(*c, where);
    auto file = disk.open();
    auto scan =
        scan_v13_header_slots(*file, image.size(), facts.password_key.bytes(), kOuterHeaderAadV13);
    EXPECT_FALSE(scan) << where;
    auto slots =
        header_slot_candidates(facts.password_key.bytes(), kOuterHeaderAadV13, image.size());
    ASSERT_TRUE(slots);
    std::set<std::uint64_t> places(slots->begin(), slots->end());
    places.insert(facts.header_slots.begin(), facts.header_slots.end());
    for (auto at : places) {
      if (at + kSealedHeaderLen > image.size()) continue;
      const ByteView sealed(image.data() + at, kSealedHeaderLen);
      EXPECT_FALSE(open_v13_header(sealed, facts.password_key.bytes(), kOuterHeaderAadV13))
          << where << " slot " << at;
    }
    const SecretBuffer cek = *fixture::unwrap_cek(*file, image.size(), fixture::kPassword,
                                                  fixture::test_ark(), kOuterVolume);
    for (auto at : facts.blob_places) {
      const std::uint32_t n = image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) |
                              (static_cast<std::uint32_t>(image[at + 3]) << 24);
      if (n == 0 || n > 16384 || at + 4 + n > image.size()) continue;
      const ByteView sealed(image.data() + at + 4, n);
      EXPECT_FALSE(vk::crypto::chacha20poly1305_open(cek.bytes(), sealed,
                                                     vk::crypto::as_bytes(kHydraKeyEncV3Aad)))
          << where << " blob " << at;
    }
    EXPECT_FALSE(fixture::open_legacy(*file)) << where;
  }
};

// ---- The whole road ----------------------------------------------------------------------------

TEST_F(UpgradeStepsTest, ResealThenWipeToTheEnd) {
  LegacyFacts facts;
  const Image converted = converted_image(&facts);
  CrashDisk disk(converted);
  auto c = open_disk(disk);
  ASSERT_TRUE(c);
  const std::uint64_t band_end = c->v14->layout.band_end;

  // Batches are bounded by the journal room the conversion reserved: several steps.
  EXPECT_GT(reseal_to_the_end(*c), 1);
  EXPECT_EQ(upgrade_phase(*c->volume), UpgradePhase::Wipe);
  EXPECT_FALSE(c->volume->upgrade->legacy_storage_key);
  EXPECT_EQ(c->volume->upgrade->wipe_cursor, band_end);
  EXPECT_TRUE(c->volume->damaged.empty());
  expect_all_resealed(*c);
  const Image resealed = disk.current();

  int steps = 0;
  for (;;) {
    auto r = run_upgrade_wipe_step(*c, 131072);
    ASSERT_TRUE(r) << r.error().message();
    expect_files_intact(*c, "during the wipe");
    if (*r == WipeStepOutcome::Finished) break;
    ASSERT_EQ(*r, WipeStepOutcome::Advanced);
    ++steps;
  }
  EXPECT_GT(steps, 2);
  EXPECT_FALSE(c->volume->upgrade);
  expect_all_resealed(*c);
  const LiveMap live(*c);
  drop_container(std::move(*c));
  const Image done = disk.current();
  expect_end_state(done, facts, "after the steps");
  live.expect_free_bytes_renewed(resealed, done, "after the steps");
}

TEST_F(UpgradeStepsTest, AVolumeWithoutARecordNeedsNoStep) {
  const Image fresh = fixture::make_image(fixture::v14_options(path("fresh"), kSize));
  CrashDisk disk(fresh);
  auto c = open_disk(disk);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->volume->upgrade);
  const std::size_t before = disk.ops();
  auto reseal = run_upgrade_reseal_step(*c, 0);
  ASSERT_TRUE(reseal);
  EXPECT_EQ(reseal->kind, RKind::ResealDone);
  auto wipe = run_upgrade_wipe_step(*c, 4096);
  ASSERT_TRUE(wipe);
  EXPECT_EQ(*wipe, WipeStepOutcome::Finished);
  EXPECT_EQ(disk.ops(), before);
}

TEST_F(UpgradeStepsTest, ResealSkipsWhatIsDoneAndWhatIsDamaged) {
  CrashDisk disk(converted_image());
  auto c = open_disk(disk);
  ASSERT_TRUE(c);
  const std::uint64_t base = c->placement->base_offset;
  // One piece of the report is recorded as damaged: it is never read, so it stays as it was.
  const FileTableEntry* report = find_vault_entry(*c->volume, "/docs/report.pdf");
  ASSERT_TRUE(report);
  const ChunkRun& run = report->chunks.front();
  c->volume->damaged.push_back({report->id, run.first_chunk_index + 1});
  c->dirty = true;
  ASSERT_TRUE(commit_v14_metadata(*c));
  const std::uint64_t damaged_at = base + run.cipher_offset + run.cipher_len;
  const Bytes damaged_before = *pread_exact_vec(*c->file, damaged_at, run.cipher_len);

  // A cursor beyond every piece finds nothing: the reseal phase ends in one commit.
  {
    CrashDisk other(disk.current());
    auto o = open_disk(other);
    ASSERT_TRUE(o);
    auto r = run_upgrade_reseal_step(*o, UINT64_MAX);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, RKind::ResealDone);
    EXPECT_FALSE(o->volume->upgrade->legacy_storage_key);
    EXPECT_EQ(o->volume->upgrade->wipe_cursor, o->v14->layout.band_end);
    drop_container(std::move(*o));
    CrashDisk reread(other.current());
    auto again = open_disk(reread);
    ASSERT_TRUE(again);
    EXPECT_EQ(upgrade_phase(*again->volume), UpgradePhase::Wipe);
  }

  auto first = run_upgrade_reseal_step(*c, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, RKind::Advanced);
  EXPECT_EQ(*pread_exact_vec(*c->file, damaged_at, run.cipher_len), damaged_before);

  // Starting again from 0 (a new job) skips the pieces the first batch resealed: they keep their
  // bytes (a second seal would draw a new nonce), and the batch goes on where the first stopped.
  std::vector<std::pair<std::uint64_t, Bytes>> resealed;
  for (const auto& e : c->volume->file_table) {
    for (const auto& r : e.chunks) {
      for (std::uint32_t i = 0; i < r.count; ++i) {
        const std::uint64_t off = r.cipher_offset + std::uint64_t{r.cipher_len} * i;
        if (off + r.cipher_len > first->next_cursor) continue;
        resealed.emplace_back(base + off, *pread_exact_vec(*c->file, base + off, r.cipher_len));
      }
    }
  }
  ASSERT_FALSE(resealed.empty());
  std::optional<ResealStepOutcome> from_cursor;
  {
    CrashDisk other(disk.current());
    auto o = open_disk(other);
    ASSERT_TRUE(o);
    auto r = run_upgrade_reseal_step(*o, first->next_cursor);
    ASSERT_TRUE(r);
    from_cursor = *r;
  }
  auto second = run_upgrade_reseal_step(*c, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *from_cursor);
  for (const auto& [at, bytes] : resealed)
    EXPECT_EQ(*pread_exact_vec(*c->file, at, bytes.size()), bytes) << "piece at " << at;
  reseal_to_the_end(*c, false);
  EXPECT_EQ(upgrade_phase(*c->volume), UpgradePhase::Wipe);
  EXPECT_EQ(*pread_exact_vec(*c->file, damaged_at, run.cipher_len), damaged_before);
  // The damaged piece reads as damaged; every other file is whole.
  auto read = read_vault_file(*c, "/docs/report.pdf", 0, UINT64_MAX);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, HiddenVaultErrorKind::Damaged);
  for (const std::string p : {"/note.txt", "/photo.jpg"}) {
    auto got = read_vault_file(*c, p, 0, UINT64_MAX);
    ASSERT_TRUE(got) << p;
    EXPECT_TRUE(std::equal(got->bytes().begin(), got->bytes().end(), mixed_files().at(p).begin(),
                           mixed_files().at(p).end()));
  }
}

TEST_F(UpgradeStepsTest, GatesAndMissingState) {
  const Image converted = converted_image();
  struct Case {
    std::string name;
    std::function<void(OpenContainer&)> change;
    bool reseal;  // which step is run
    HiddenVaultErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"headers not wiped", [](OpenContainer& c) { c.volume->upgrade->headers_wiped = false; },
       true, HiddenVaultErrorKind::Config, "upgrade_not_ready_for_pieces"},
      {"cleanup left", [](OpenContainer& c) { c.volume->upgrade->cleanup = Cleanup{}; }, true,
       HiddenVaultErrorKind::Config, "upgrade_not_ready_for_pieces"},
      {"wipe in the reseal phase", [](OpenContainer&) {}, false, HiddenVaultErrorKind::Config,
       "upgrade_not_ready_for_wipe"},
      {"wipe without a cursor",
       [](OpenContainer& c) { c.volume->upgrade->legacy_storage_key.reset(); }, false,
       HiddenVaultErrorKind::Config, "wipe_cursor_missing"},
      {"wipe cursor below the region",
       [](OpenContainer& c) {
         c.volume->upgrade->legacy_storage_key.reset();
         c.volume->upgrade->wipe_cursor = c.placement->base_offset - 1;
       },
       false, HiddenVaultErrorKind::Corrupted, "wipe_cursor"},
      {"reseal without a volume key", [](OpenContainer& c) { c.volume_key.reset(); }, true,
       HiddenVaultErrorKind::Locked, ""},
      {"reseal without a layout", [](OpenContainer& c) { c.v14.reset(); }, true,
       HiddenVaultErrorKind::Locked, ""},
      {"reseal without a region", [](OpenContainer& c) { c.placement.reset(); }, true,
       HiddenVaultErrorKind::Locked, ""},
      {"reseal on a closed file", [](OpenContainer& c) { c.file->close(); }, true,
       HiddenVaultErrorKind::Locked, ""},
      {"wipe without a layout",
       [](OpenContainer& c) {
         c.volume->upgrade->legacy_storage_key.reset();
         c.volume->upgrade->wipe_cursor = c.v14->layout.band_end;
         c.v14.reset();
       },
       false, HiddenVaultErrorKind::Locked, ""},
      {"wipe on a closed file",
       [](OpenContainer& c) {
         c.volume->upgrade->legacy_storage_key.reset();
         c.volume->upgrade->wipe_cursor = c.v14->layout.band_end;
         c.file->close();
       },
       false, HiddenVaultErrorKind::Locked, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CrashDisk disk(converted);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    tc.change(*c);
    const std::size_t before = disk.ops();
    HiddenVaultError error{};
    if (tc.reseal) {
      auto r = run_upgrade_reseal_step(*c, 0);
      ASSERT_FALSE(r);
      error = r.error();
    } else {
      auto r = run_upgrade_wipe_step(*c, 4096);
      ASSERT_FALSE(r);
      error = r.error();
    }
    EXPECT_EQ(error.kind, tc.kind);
    EXPECT_EQ(error.text, tc.text);
    EXPECT_EQ(disk.ops(), before);
    c->dirty = false;
  }
}

TEST_F(UpgradeStepsTest, StagingGapAndRunLayout) {
  // Filler files of whole pieces (already sealed under the new key, so the reseal skips them)
  // shrink every free gap to at most `gap_len`; the need is the largest piece + 8192.
  const Image converted = converted_image();
  const auto shrink_gaps = [](OpenContainer& c, std::uint64_t gap_len) {
    constexpr std::uint32_t kFillerLen = 262144;
    auto key = derive_volume_storage_key_v2(c.volume_key->bytes(), kOuterVolume);
    ASSERT_TRUE(key);
    const std::uint64_t base = c.placement->base_offset;
    for (std::uint8_t id = 0x70;; ++id) {
      auto extents =
          collect_file_extents(c.volume->file_table, c.v14->layout.band, c.placement->length);
      ASSERT_TRUE(extents);
      const FreeGap gap =
          largest_free_gap(*extents, (c.v14->layout.band + kPage - 1) & ~(kPage - 1),
                           c.placement->length & ~(kPage - 1));
      if (gap.len <= gap_len) return;
      const std::uint64_t at = gap.start + gap_len;
      const auto count = static_cast<std::uint32_t>((gap.len - gap_len) / kFillerLen);
      ASSERT_GT(count, 0u);
      FileTableEntry filler = fixture::file_entry(c.volume->root_id, "filler" + std::to_string(id),
                                                  id, {{0, 0, at, kFillerLen, count, 0}});
      WriteSet set;
      ASSERT_TRUE(add_write_range(set, base + at, std::uint64_t{kFillerLen} * count));
      const Bytes plain(kFillerLen - 28, 0);
      for (std::uint32_t i = 0; i < count; ++i) {
        auto sealed = vk::crypto::chacha20poly1305_seal(key->bytes(), plain,
                                                        chunk_aad(kOuterVolume, filler.id, i));
        ASSERT_TRUE(
            pwrite_within_ranges(*c.file, base + at + std::uint64_t{kFillerLen} * i, *sealed, set));
      }
      c.volume->file_table.push_back(std::move(filler));
    }
  };
  std::uint64_t need = 0;
  {
    CrashDisk disk(converted);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    for (const auto& e : c->volume->file_table) {
      for (const auto& r : e.chunks) need = std::max<std::uint64_t>(need, r.cipher_len);
    }
    need += 8192;
  }
  const std::uint64_t enough = (need + kPage - 1) & ~(kPage - 1);
  struct Case {
    std::string name;
    std::function<void(OpenContainer&)> change;
    RKind reseal;
    WipeStepOutcome wipe;
  };
  const std::vector<Case> cases = {
      {"gap of the need rounded up to a page", [&](OpenContainer& c) { shrink_gaps(c, enough); },
       RKind::Advanced, WipeStepOutcome::Advanced},
      {"gap a page short of the need", [&](OpenContainer& c) { shrink_gaps(c, enough - kPage); },
       RKind::NoRoom, WipeStepOutcome::Advanced},
      {"overlapping runs",
       [](OpenContainer& c) {
         const FileTableEntry* photo = find_vault_entry(*c.volume, "/photo.jpg");
         ChunkRun run = photo->chunks.front();
         run.count = 1;
         run.cipher_offset += 100;
         c.volume->file_table.push_back(
             fixture::file_entry(c.volume->root_id, "overlap", 0x55, {run}));
       },
       RKind::NoRoom, WipeStepOutcome::Stopped},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CrashDisk disk(converted);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    tc.change(*c);
    c->dirty = true;
    ASSERT_TRUE(commit_v14_metadata(*c));
    const Image before = disk.current();
    auto r = run_upgrade_reseal_step(*c, 0);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, tc.reseal);
    if (r->kind == RKind::NoRoom) {
      EXPECT_EQ(disk.current(), before);
    }
    // The wipe step on the same table (the reseal phase closed by hand).
    c->volume->upgrade->legacy_storage_key.reset();
    c->volume->upgrade->wipe_cursor = c->v14->layout.band_end;
    WipeStopReason why = WipeStopReason::NoFreePage;
    auto w = run_upgrade_wipe_step(*c, 65536, &why);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w, tc.wipe);
    if (*w == WipeStepOutcome::Stopped) {
      EXPECT_EQ(why, WipeStopReason::InconsistentRuns);
    }
    c->dirty = false;
  }
}

// ---- Quarantine and the damage limit -----------------------------------------------------------

TEST_F(UpgradeStepsTest, DamageLimitByPieceCount) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 8},     {7, 8},     {500, 8},   {899, 8},     {900, 9},
      {1000, 10}, {6499, 64}, {6500, 64}, {100000, 64}, {UINT64_MAX, 64},
  };
  for (const auto& [pieces, limit] : cases)
    EXPECT_EQ(upgrade_damage_limit(pieces), limit) << pieces;
}

TEST_F(UpgradeStepsTest, QuarantineMaskIsPerPieceAndUndoesItself) {
  const Bytes key(32, 0x42);
  const Bytes original = pattern(1000, 5);
  WalPiece p{};
  p.file_id.fill(7);
  p.chunk_index = 3;
  Bytes masked = original;
  ASSERT_TRUE(quarantine_piece(key, p, masked));
  EXPECT_NE(masked, original);
  // The mask is the keyed BLAKE3 output over the file id and the little-endian chunk index.
  Bytes input(p.file_id.begin(), p.file_id.end());
  for (std::uint8_t b : {3, 0, 0, 0}) input.push_back(b);
  const Bytes stream = *vk::crypto::blake3_keyed_hash_xof(key, input, original.size());
  for (std::size_t i = 0; i < original.size(); ++i)
    ASSERT_EQ(masked[i], original[i] ^ stream[i]) << i;
  Bytes again = masked;
  ASSERT_TRUE(quarantine_piece(key, p, again));
  EXPECT_EQ(again, original);
  WalPiece next = p;
  next.chunk_index = 4;
  Bytes other = original;
  ASSERT_TRUE(quarantine_piece(key, next, other));
  EXPECT_NE(other, masked);
  for (std::size_t len : {0u, 16u, 31u, 33u}) {
    Bytes b = original;
    auto r = quarantine_piece(Bytes(len, 1), p, b);
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().kind, HiddenVaultErrorKind::Crypto);
    EXPECT_EQ(r.error().text, "quarantine key length");
    EXPECT_EQ(b, original);
  }
  // The quarantine keys of two volume keys differ; one volume key always gives the same one.
  auto k1 = derive_quarantine_key(Bytes(32, 1));
  auto k2 = derive_quarantine_key(Bytes(32, 2));
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(k1->size(), 32u);
  EXPECT_FALSE(std::equal(k1->bytes().begin(), k1->bytes().end(), k2->bytes().begin()));
  EXPECT_TRUE(std::equal(k1->bytes().begin(), k1->bytes().end(),
                         derive_quarantine_key(Bytes(32, 1))->bytes().begin()));
}

TEST_F(UpgradeStepsTest, DamageLimitStopsTheResealBeforeAnyWrite) {
  // A filler file of many tiny pieces brings the piece count to where the limit lies: the pieces
  // already open under the new key, a few are listed as damaged and a few open under no key.
  struct Case {
    std::uint32_t filler;   // pieces of the filler file
    std::uint32_t listed;   // of them already recorded as damaged
    std::uint32_t garbage;  // of them opening under no key
    bool stops;
  };
  const std::vector<Case> cases = {
      {995, 9, 1, false},  // 1,002 pieces: limit 10, 9 + 1 goes on
      {995, 9, 2, true},   // 9 + 2 stops
      {495, 7, 1, false},  // ~500 pieces: limit 8
      {495, 7, 2, true},  {495, 0, 9, true},
  };
  const Image converted = converted_image();
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.filler) + " pieces, " + std::to_string(tc.listed) + " listed, " +
                 std::to_string(tc.garbage) + " garbage");
    CrashDisk disk(converted);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    const std::uint64_t base = c->placement->base_offset;
    auto extents =
        collect_file_extents(c->volume->file_table, c->v14->layout.band, c->placement->length);
    ASSERT_TRUE(extents);
    const FreeGap gap = largest_free_gap(*extents, (c->v14->layout.band + kPage - 1) & ~(kPage - 1),
                                         c->placement->length & ~(kPage - 1));
    FileTableEntry filler = fixture::file_entry(c->volume->root_id, "filler", 0x66,
                                                {{0, 0, gap.start, 28, tc.filler, 0}});
    filler.size = 0;
    auto key = derive_volume_storage_key_v2(c->volume_key->bytes(), kOuterVolume);
    Bytes pieces;
    for (std::uint32_t i = 0; i < tc.filler; ++i) {
      Bytes piece;
      if (i < tc.garbage) {
        piece = pattern(28, static_cast<std::uint8_t>(i));
      } else {
        piece = *vk::crypto::chacha20poly1305_seal(key->bytes(), {},
                                                   chunk_aad(kOuterVolume, filler.id, i));
      }
      pieces.insert(pieces.end(), piece.begin(), piece.end());
    }
    WriteSet set;
    ASSERT_TRUE(add_write_range(set, base + gap.start, pieces.size()));
    ASSERT_TRUE(pwrite_within_ranges(*c->file, base + gap.start, pieces, set));
    for (std::uint32_t i = 0; i < tc.listed; ++i)
      c->volume->damaged.push_back({filler.id, tc.filler - 1 - i});
    c->volume->file_table.push_back(filler);
    c->dirty = true;
    ASSERT_TRUE(commit_v14_metadata(*c));

    std::uint64_t cursor = 0;
    bool stopped = false;
    for (int i = 0; i < 100; ++i) {
      const Image step_before = disk.current();
      auto r = run_upgrade_reseal_step(*c, cursor);
      ASSERT_TRUE(r) << r.error().message();
      if (r->kind == RKind::TooManyDamaged) {
        EXPECT_EQ(disk.current(), step_before);
        stopped = true;
        break;
      }
      if (r->kind == RKind::ResealDone) break;
      ASSERT_EQ(r->kind, RKind::Advanced);
      cursor = r->next_cursor;
    }
    EXPECT_EQ(stopped, tc.stops);
    if (tc.stops) continue;
    // The garbage pieces are recorded and masked; the mixed files are whole.
    EXPECT_EQ(c->volume->damaged.size(), tc.listed + tc.garbage);
    auto qkey = derive_quarantine_key(c->volume_key->bytes());
    for (std::uint32_t i = 0; i < tc.garbage; ++i) {
      EXPECT_NE(std::find(c->volume->damaged.begin(), c->volume->damaged.end(),
                          DamagedPiece{filler.id, i}),
                c->volume->damaged.end());
      Bytes stored = *pread_exact_vec(*c->file, base + gap.start + 28ULL * i, 28);
      ASSERT_TRUE(
          quarantine_piece(qkey->bytes(), {filler.id, i, gap.start + 28ULL * i, 28}, stored));
      EXPECT_EQ(stored, pattern(28, static_cast<std::uint8_t>(i)));
    }
    expect_files_intact(*c, "after the reseal");
  }
}

// ---- Wipe --------------------------------------------------------------------------------------

TEST_F(UpgradeStepsTest, WipeBudgets) {
  const Image wipe_phase = wipe_phase_image();
  std::uint64_t region_len = 0;
  std::uint64_t to_largest_gap = 0;  // from the first wipe position to the largest free gap
  {
    CrashDisk disk(wipe_phase);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    region_len = c->placement->length;
    auto extents = collect_file_extents(c->volume->file_table, c->v14->layout.band, region_len);
    ASSERT_TRUE(extents);
    const FreeGap largest = largest_free_gap(
        *extents, (c->v14->layout.band + kPage - 1) & ~(kPage - 1), region_len & ~(kPage - 1));
    ASSERT_GT(largest.len, 0u);
    to_largest_gap = c->placement->base_offset + largest.start - c->v14->layout.band_end;
  }
  // The worker's budget for a region: half of it, page-aligned, between 4096 and 64 MiB.
  const std::uint64_t half = (region_len / 2) & ~(kPage - 1);
  struct Case {
    std::uint64_t budget;
    WipeStepOutcome outcome;
    std::uint64_t covered;
  };
  const std::vector<Case> cases = {
      {0, WipeStepOutcome::Advanced, 4096},
      {100, WipeStepOutcome::Advanced, 4096},
      {4096, WipeStepOutcome::Advanced, 4096},
      {4097, WipeStepOutcome::Advanced, 4096},
      {10000, WipeStepOutcome::Advanced, 8192},
      {131072, WipeStepOutcome::Advanced, 131072},
      {half, WipeStepOutcome::Advanced, half},
      // A window over the whole data area leaves no gap outside to stage the mixed blocks in:
      // the step ends where the largest gap begins.
      {67108864, WipeStepOutcome::Advanced, to_largest_gap},
      {UINT64_MAX, WipeStepOutcome::Advanced, to_largest_gap},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.budget);
    CrashDisk disk(wipe_phase);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    const std::uint64_t start = *c->volume->upgrade->wipe_cursor;
    auto r = run_upgrade_wipe_step(*c, tc.budget);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, tc.outcome);
    EXPECT_FALSE(c->volume->upgrade->wal);
    expect_files_intact(*c, "after one step");
    drop_container(std::move(*c));
    CrashDisk reread(disk.current());
    auto again = open_disk(reread);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->volume->upgrade);
    EXPECT_EQ(again->volume->upgrade->wipe_cursor, start + tc.covered);
    expect_files_intact(*again, "reopened");
    if (tc.budget == half) {
      // The second half of the data area ends the wipe.
      auto last = run_upgrade_wipe_step(*again, half);
      ASSERT_TRUE(last);
      EXPECT_EQ(*last, WipeStepOutcome::Finished);
      EXPECT_FALSE(again->volume->upgrade);
    }
  }
}

TEST_F(UpgradeStepsTest, WipeBlocksFreeAndMixed) {
  CrashDisk disk(wipe_phase_image());
  auto c = open_disk(disk);
  ASSERT_TRUE(c);
  const std::uint64_t base = c->placement->base_offset;
  // A page holding the tail of a run, free bytes after it, and a free page after that.
  auto extents =
      collect_file_extents(c->volume->file_table, c->v14->layout.band, c->placement->length);
  ASSERT_TRUE(extents);
  std::uint64_t piece_end = 0;
  for (std::size_t i = 0; i < extents->size(); ++i) {
    const auto& x = (*extents)[i];
    const std::uint64_t end = x.offset + std::uint64_t{x.len} * x.count;
    const std::uint64_t next =
        i + 1 < extents->size() ? (*extents)[i + 1].offset : c->placement->length;
    if (end % kPage != 0 && next >= (end & ~(kPage - 1)) + 2 * kPage) {
      piece_end = end;
      break;
    }
  }
  ASSERT_NE(piece_end, 0u);
  const std::uint64_t page = piece_end & ~(kPage - 1);

  // Mixed page: the piece keeps every byte, the rest of the page changes.
  c->volume->upgrade->wipe_cursor = base + page;
  c->dirty = true;
  const Bytes before = *pread_exact_vec(*c->file, base + page, kPage);
  auto r = run_upgrade_wipe_step(*c, kPage);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, WipeStepOutcome::Advanced);
  EXPECT_FALSE(c->volume->upgrade->wal);
  const Bytes after = *pread_exact_vec(*c->file, base + page, kPage);
  const std::size_t live = piece_end - page;
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + live, after.begin()));
  std::size_t same = 0;
  for (std::size_t i = live; i < kPage; ++i) same += before[i] == after[i];
  EXPECT_LT(same, (kPage - live) / 20);
  expect_files_intact(*c, "after the mixed page");

  // A free page straight after: written directly, no journal commit (one write, one sync, the
  // cursor commit).
  const std::uint64_t free_page = page + kPage;
  const Bytes free_before = *pread_exact_vec(*c->file, base + free_page, kPage);
  disk.clear_log();
  r = run_upgrade_wipe_step(*c, kPage);
  ASSERT_TRUE(r);
  const auto log = disk.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].offset, base + free_page);
  EXPECT_EQ(log[0].len, kPage);
  EXPECT_TRUE(log[1].sync);
  for (std::size_t i = 2; i < log.size(); ++i) {
    if (!log[i].sync) {
      EXPECT_LT(log[i].offset, c->v14->layout.band_end) << "op " << i;
    }
  }
  EXPECT_NE(*pread_exact_vec(*c->file, base + free_page, kPage), free_before);

  // A cursor at or past the end of the data area removes the record.
  for (std::uint64_t at : {base + c->placement->length, UINT64_MAX}) {
    CrashDisk other(disk.current());
    auto o = open_disk(other);
    ASSERT_TRUE(o);
    o->volume->upgrade->wipe_cursor = at;
    auto fin = run_upgrade_wipe_step(*o, kPage);
    ASSERT_TRUE(fin);
    EXPECT_EQ(*fin, WipeStepOutcome::Finished);
    EXPECT_FALSE(o->volume->upgrade);
  }
}

TEST_F(UpgradeStepsTest, WriteErrorAtEveryStepOperationIsAnInterruption) {
  // An I/O error at any write or sync of a step ends it as Interrupted (never as success or as a
  // plain error), and the next open finds the vault whole.
  struct Case {
    std::string name;
    Image image;
    bool reseal;
  };
  const std::vector<Case> cases = {
      {"reseal", converted_image(), true},
      {"wipe", wipe_phase_image(), false},
  };
  for (const auto& tc : cases) {
    const auto run_step = [&](OpenContainer& c) -> std::optional<bool> {
      if (tc.reseal) {
        auto r = run_upgrade_reseal_step(c, 0);
        if (!r) return std::nullopt;
        return r->kind == RKind::Interrupted;
      }
      auto r = run_upgrade_wipe_step(c, 1048576);
      if (!r) return std::nullopt;
      return *r == WipeStepOutcome::Interrupted;
    };
    std::size_t n = 0;
    {
      CrashDisk disk(tc.image);
      auto c = open_disk(disk);
      ASSERT_TRUE(c);
      const std::size_t before = disk.ops();
      ASSERT_EQ(run_step(*c), std::optional<bool>(false));
      n = disk.ops() - before;
    }
    ASSERT_GT(n, 3u) << tc.name;
    for (std::size_t k = 0; k < n; ++k) {
      const std::string where = tc.name + ": error at op " + std::to_string(k);
      CrashDisk disk(tc.image);
      {
        auto c = open_disk(disk);
        ASSERT_TRUE(c) << where;
        disk.fail_at_op(disk.ops() + k, vk::test::Fault::Eio);
        EXPECT_EQ(run_step(*c), std::optional<bool>(true)) << where;
        c->dirty = false;
      }
      CrashDisk after(disk.current());
      auto c = open_disk(after);
      ASSERT_TRUE(c) << where << ": " << c.error().message();
      EXPECT_FALSE(c->volume->upgrade && c->volume->upgrade->wal) << where;
      expect_files_intact(*c, where);
    }
  }
}

TEST_F(UpgradeStepsTest, CrashBetweenTheTwoCommitsOfAResealBatch) {
  // The process dies right after the journal commit: the next open replays the journal, and the
  // reseal then finds those pieces done.
  const Image converted = converted_image();
  std::uint64_t cursor = 0;
  {
    CrashDisk disk(converted);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    auto r = run_upgrade_reseal_step(*c, 0);
    ASSERT_TRUE(r && r->kind == RKind::Advanced);
    cursor = r->next_cursor;
  }
  CrashDisk disk(converted);
  {
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    disk.fail_at_named("wal:journal-committed");
    auto r = run_upgrade_reseal_step(*c, 0);
    CrashDisk::clear_named_fail_point();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, RKind::Interrupted);
    c->dirty = false;
  }
  CrashDisk after(disk.recover(CrashModel::PowerCut, 4711));
  auto c = open_disk(after);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->volume->upgrade->wal);
  expect_files_intact(*c, "after the replay");
  // Every piece below the first batch's cursor already opens under the new key.
  auto key = derive_volume_storage_key_v2(c->volume_key->bytes(), kOuterVolume);
  ASSERT_TRUE(key);
  std::size_t done = 0;
  for (const auto& e : c->volume->file_table) {
    for (const auto& run : e.chunks) {
      for (std::uint32_t i = 0; i < run.count; ++i) {
        const std::uint64_t off = run.cipher_offset + std::uint64_t{run.cipher_len} * i;
        if (off + run.cipher_len > cursor) continue;
        auto sealed = pread_exact_vec(*c->file, c->placement->base_offset + off, run.cipher_len);
        ASSERT_TRUE(sealed);
        EXPECT_TRUE(vk::crypto::chacha20poly1305_open(
            key->bytes(), *sealed, chunk_aad(kOuterVolume, e.id, run.first_chunk_index + i)));
        ++done;
      }
    }
  }
  EXPECT_GT(done, 0u);
  EXPECT_GT(reseal_to_the_end(*c), 0);
  expect_all_resealed(*c);
}

// ---- A well-filled volume ----------------------------------------------------------------------

TEST_F(UpgradeStepsTest, WellFilledVolumeIsWipedToTheEnd) {
  // Files fill the volume from the front, so its free space is one tail. A step that reaches the
  // tail together with the mixed page before it finds no free gap outside its window; the wipe
  // still goes on to the end under budgets that reach the tail that way.
  struct Case {
    std::string name;
    std::uint64_t parts;  // the budget covers the data area in this many steps; 0: one step
  };
  const std::vector<Case> cases = {
      {"the worker's budget of half the data area", 2},
      {"a quarter of the data area", 4},
      {"one step over the whole area", 0},
  };
  std::map<std::string, Bytes> files;
  const Image resealed = well_filled_resealed_image(files);
  ASSERT_FALSE(resealed.empty());
  const auto expect_files = [&](OpenContainer& c, const std::string& where) {
    expect_files_equal(c, files, where);
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CrashDisk disk(resealed);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    const std::uint64_t budget =
        tc.parts == 0 ? UINT64_MAX
                      : std::clamp<std::uint64_t>((c->placement->length / tc.parts) & ~(kPage - 1),
                                                  kPage, 67108864);
    for (int steps = 0;; ++steps) {
      ASSERT_LT(steps, 100) << "the wipe never ended";
      const std::uint64_t cursor = *c->volume->upgrade->wipe_cursor;
      auto r = run_upgrade_wipe_step(*c, budget);
      ASSERT_TRUE(r) << r.error().message();
      if (*r == WipeStepOutcome::Finished) break;
      ASSERT_EQ(*r, WipeStepOutcome::Advanced) << "step " << steps;
      EXPECT_GT(*c->volume->upgrade->wipe_cursor, cursor);
    }
    EXPECT_FALSE(c->volume->upgrade);
    const LiveMap live(*c);
    drop_container(std::move(*c));
    const Image done = disk.current();
    live.expect_free_bytes_renewed(resealed, done, tc.name);

    CrashDisk reread(done);
    auto again = open_disk(reread);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->volume->upgrade);
    expect_files(*again, "reopened");
  }
}

// ---- A cut at every durable operation ----------------------------------------------------------

TEST_F(UpgradeStepsTest, UpgradePowerCutAtEveryOperationOfAShortenedWipeStep) {
  // The step of a well-filled volume that reaches its free tail ends where the tail begins. A cut
  // of power or of the process at any of its durable operations leaves a volume that opens with
  // every file whole, and the wipe then goes on to the end.
  std::map<std::string, Bytes> files;
  const Image resealed = well_filled_resealed_image(files);
  ASSERT_FALSE(resealed.empty());
  Image before_step;  // the image in front of the shortened step
  std::uint64_t budget = 0;
  std::size_t n = 0;
  {
    CrashDisk disk(resealed);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    budget = (c->placement->length / 2) & ~(kPage - 1);
    const std::uint64_t base = c->placement->base_offset;
    for (int steps = 0;; ++steps) {
      ASSERT_LT(steps, 10) << "no step ended at the free tail";
      auto extents =
          collect_file_extents(c->volume->file_table, c->v14->layout.band, c->placement->length);
      ASSERT_TRUE(extents);
      const FreeGap tail = largest_free_gap(
          *extents, (c->v14->layout.band + kPage - 1) & ~(kPage - 1),
          c->placement->length & ~(kPage - 1));
      const Image image = disk.current();
      const std::size_t ops = disk.ops();
      auto r = run_upgrade_wipe_step(*c, budget);
      ASSERT_TRUE(r && *r == WipeStepOutcome::Advanced);
      if (*c->volume->upgrade->wipe_cursor == base + tail.start) {
        before_step = image;
        n = disk.ops() - ops;
        break;
      }
    }
  }
  ASSERT_GT(n, 10u);
  for (auto model : {CrashModel::PowerCut, CrashModel::ProcessCrash}) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::string where = std::string(model == CrashModel::PowerCut ? "power cut" : "crash") +
                                " at op " + std::to_string(k);
      CrashDisk disk(before_step);
      {
        auto c = open_disk(disk);
        ASSERT_TRUE(c) << where;
        disk.fail_at_op(disk.ops() + k);
        auto r = run_upgrade_wipe_step(*c, budget);
        EXPECT_TRUE(!r || *r == WipeStepOutcome::Interrupted) << where;
        c->dirty = false;  // the process is gone
      }
      ASSERT_TRUE(disk.crashed()) << where;
      CrashDisk after(disk.recover(model, 29 * 104729 + k));
      auto c = open_disk(after);
      ASSERT_TRUE(c) << where << ": " << c.error().message();
      EXPECT_EQ(upgrade_phase(*c->volume), UpgradePhase::Wipe) << where;
      EXPECT_FALSE(c->volume->upgrade->wal) << where;
      expect_files_equal(*c, files, where);
      for (int steps = 0;; ++steps) {
        ASSERT_LT(steps, 10) << where << ": the wipe never ended";
        auto r = run_upgrade_wipe_step(*c, budget);
        ASSERT_TRUE(r) << where << ": " << r.error().message();
        if (*r == WipeStepOutcome::Finished) break;
        ASSERT_EQ(*r, WipeStepOutcome::Advanced) << where;
      }
      expect_files_equal(*c, files, where + ", continued");
    }
  }
}


// One case per crash model and half of the operations, so that the cuts of this long walk run
// side by side when the suite is split.
struct CutRange {
  CrashModel model;
  int half;  // 0: the first half of the operations, 1: the second
};

class UpgradeStepsCutTest : public UpgradeStepsTest, public ::testing::WithParamInterface<CutRange> {};

INSTANTIATE_TEST_SUITE_P(
    EveryOperation, UpgradeStepsCutTest,
    ::testing::Values(CutRange{CrashModel::PowerCut, 0}, CutRange{CrashModel::PowerCut, 1},
                      CutRange{CrashModel::ProcessCrash, 0}, CutRange{CrashModel::ProcessCrash, 1}),
    [](const ::testing::TestParamInfo<CutRange>& info) {
      return std::string(info.param.model == CrashModel::PowerCut ? "PowerCut" : "Crash") +
             (info.param.half == 0 ? "FirstHalf" : "SecondHalf");
    });

TEST_P(UpgradeStepsCutTest, UpgradePowerCutAtEveryStepOperation) {
  LegacyFacts facts;
  const Image converted = converted_image(&facts);
  // A quarter of the region per wipe step: a few steps, each with free and mixed blocks and a
  // cursor commit.
  constexpr std::uint64_t kBudget = 1048576;
  std::size_t n = 0;
  {
    CrashDisk disk(converted);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    const std::size_t before = disk.ops();
    ASSERT_TRUE(run_to_the_end(*c, kBudget));
    n = disk.ops() - before;
  }
  ASSERT_GT(n, 20u);
  const CrashModel model = GetParam().model;
  const std::size_t first = GetParam().half == 0 ? 0 : n / 2;
  const std::size_t end = GetParam().half == 0 ? n / 2 : n;
  for (std::size_t k = first; k < end; ++k) {
    const std::string where = std::string(model == CrashModel::PowerCut ? "power cut" : "crash") +
                              " at op " + std::to_string(k);
    CrashDisk disk(converted);
    {
      auto c = open_disk(disk);
      ASSERT_TRUE(c) << where;
      disk.fail_at_op(disk.ops() + k);
      EXPECT_FALSE(run_to_the_end(*c, kBudget)) << where;
      c->dirty = false;  // the process is gone
    }
    ASSERT_TRUE(disk.crashed()) << where;
    // The next session opens the file, finds a settled phase and goes on to the end.
    const std::string p = path("cut.img");
    vk::test::write_file(p, disk.recover(model, 29 * 7919 + k));
    {
      auto c =
          open_container(p, fixture::bytes_of(fixture::kPassword), fixture::test_ark().bytes());
      ASSERT_TRUE(c) << where << ": " << c.error().message();
      expect_files_intact(*c, where);
      const UpgradePhase phase = upgrade_phase(*c->volume);
      EXPECT_TRUE(phase == UpgradePhase::Reseal || phase == UpgradePhase::Wipe ||
                  phase == UpgradePhase::None)
          << where;
      EXPECT_FALSE(c->volume->upgrade && c->volume->upgrade->wal) << where;
    }
    // The steps go on from there (on the crash disk again, which is much faster than fsync).
    CrashDisk rest(vk::test::read_file(p));
    {
      auto c = open_disk(rest);
      ASSERT_TRUE(c) << where;
      ASSERT_TRUE(run_to_the_end(*c, kBudget)) << where;
      expect_files_intact(*c, where + ", continued");
    }
    expect_end_state(rest.current(), facts, where);
  }
}

}  // namespace
}  // namespace vk::hidden_vault
