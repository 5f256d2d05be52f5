// The conversion of legacy containers to format 14: what a converted file holds and how it opens,
// the refusals before the first write, the roll-back, and the cut of power or of the process at
// every durable operation of the conversion and of a journal batch.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "upgrade_fixture.hpp"

namespace vk::hidden_vault {
namespace {

using namespace upgrade_fixture;
using vk::test::CrashDisk;
using vk::test::CrashModel;
using vk::test::Image;
using Kind = ConversionOutcome::Kind;
using RKind = ConversionResumeOutcome::Kind;

class UpgradeConvertTest : public UpgradeTest {
 protected:
  // Opens what a cut left behind, finishes any interrupted stage the way the open pipeline does
  // (resume, then open again), and checks that the vault is whole. Gives the final image.
  Image recover_and_check(const Image& recovered, const std::string& where) {
    Image image = recovered;
    for (int round = 0; round < 4; ++round) {
      CrashDisk disk(image);
      auto c = open_disk(disk);
      EXPECT_TRUE(c) << where << " round " << round << ": " << (c ? "" : c.error().message());
      if (!c) return image;
      expect_files_intact(*c, where);
      if (!c->v14) return disk.current();
      const UpgradePhase phase = upgrade_phase(*c->volume);
      EXPECT_NE(phase, UpgradePhase::Inconsistent) << where;
      EXPECT_FALSE(c->volume->upgrade && c->volume->upgrade->wal) << where;
      if (phase != UpgradePhase::HeaderWipe && phase != UpgradePhase::HeaderConversion)
        return disk.current();
      auto resumed =
          resume_container_conversion(std::move(*c), password(), disk.open(), opener_of(disk));
      EXPECT_TRUE(resumed) << where;
      if (!resumed) return image;
      EXPECT_NE(resumed->kind, RKind::ResumeFailed) << where;
      resumed->container.reset();
      image = disk.current();
    }
    ADD_FAILURE() << where << ": the conversion never settled";
    return image;
  }
};

TEST_F(UpgradeConvertTest, ConvertsLegacyContainersOfEveryCamouflage) {
  for (std::uint8_t camouflage : {kNoCamouflage, std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2},
                                  std::uint8_t{3}, std::uint8_t{4}}) {
    SCOPED_TRACE(static_cast<int>(camouflage));
    const Image legacy = legacy_image(camouflage);
    CrashDisk disk(legacy);
    {
      // The creator's camouflage is the one the conversion recognises.
      auto file = disk.open();
      const auto kind = detect_camouflage(*file, legacy.size());
      EXPECT_EQ(kind, camouflage == kNoCamouflage ? std::nullopt : std::optional(camouflage));
    }
    auto converted = convert_disk(disk);
    ASSERT_TRUE(converted) << converted.error().message();
    ASSERT_EQ(converted->kind, Kind::Converted);
    EXPECT_FALSE(converted->camouflage_changed);
    ASSERT_TRUE(converted->container && converted->container->v14);
    expect_files_intact(*converted->container, "converted handle");
    const UpgradeState& u = *converted->container->volume->upgrade;
    EXPECT_TRUE(u.headers_wiped);
    EXPECT_FALSE(u.cleanup);
    EXPECT_TRUE(u.legacy_storage_key);
    EXPECT_FALSE(u.wal);
    converted->container.reset();

    const Image after = disk.current();
    // The camouflage head and trailer are byte for byte what they were.
    if (camouflage != kNoCamouflage) {
      const auto sig = camouflage_signature(camouflage);
      EXPECT_TRUE(std::equal(sig.begin(), sig.end(), after.begin()));
      const std::uint64_t t = camouflage_trailer_len(camouflage);
      EXPECT_TRUE(std::equal(after.end() - static_cast<std::ptrdiff_t>(t), after.end(),
                             legacy.end() - static_cast<std::ptrdiff_t>(t)));
    }
    // The password opens it through the format 14 path; the legacy structures are gone.
    CrashDisk reopened_disk(after);
    auto reopened = open_disk(reopened_disk);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_TRUE(reopened->v14);
    EXPECT_EQ(upgrade_phase(*reopened->volume), UpgradePhase::Reseal);
    expect_files_intact(*reopened, "reopened");
    EXPECT_FALSE(legacy_headers_present(after));
    // Both locator copies open and agree with the handle.
    auto keys = derive_v14_keys(reopened->content_key.bytes());
    ASSERT_TRUE(keys);
    const std::uint64_t w = key_zone_start(after.size());
    for (std::uint64_t rel : {kLocatorOffsets[0], kLocatorOffsets[1]}) {
      const ByteView sealed(after.data() + w + rel, kSealedLocatorLen);
      auto loc = open_v14_locator(sealed, keys->locator_key.bytes(), after.size());
      ASSERT_TRUE(loc && *loc);
      EXPECT_EQ(**loc, reopened->v14->locator);
    }
    // The new key blob sits at the first locator place and opens under the blob key.
    const V14Locator& loc = reopened->v14->locator;
    ASSERT_NE(loc.blob_len, 0u);
    const ByteView blob(after.data() + loc.blob_a, loc.blob_len);
    EXPECT_TRUE(vk::crypto::chacha20poly1305_open(keys->blob_key.bytes(), blob,
                                                  hydra_key_enc_v14_label(kOuterVolume)));
  }
}

TEST_F(UpgradeConvertTest, RealFileConvertsAndTheLockIsReleased) {
  const Image legacy = legacy_image();
  const std::string p = path("real.iso");
  vk::test::write_file(p, legacy);
  auto c = open_container(p, fixture::bytes_of(fixture::kPassword), fixture::test_ark().bytes());
  ASSERT_TRUE(c);
  auto lock = PosixFileIo::open_read_write(p);
  ASSERT_TRUE(lock);
  ASSERT_TRUE((*lock)->lock_exclusive());
  auto converted = convert_container_to_v14(std::move(*c), password(), std::move(*lock));
  ASSERT_TRUE(converted) << converted.error().message();
  EXPECT_EQ(converted->kind, Kind::Converted);
  converted->container.reset();
  // The upgrade lock is free again.
  auto other = PosixFileIo::open_read_write(p);
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->lock_exclusive());
  auto reopened =
      open_container(p, fixture::bytes_of(fixture::kPassword), fixture::test_ark().bytes());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->v14);
  expect_files_intact(*reopened, "real file");
}

TEST_F(UpgradeConvertTest, EligibilityByFileLength) {
  // A zip file is region end + 22 bytes long; one byte more and it is not a container to convert.
  // (The legacy places depend on the file length, so the longer file is the handle's view.)
  const Image legacy = legacy_image(0);
  for (std::uint64_t extra : {0u, 1u}) {
    CrashDisk disk(legacy);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->file_len, c->placement->base_offset + c->placement->length + 22);
    c->file_len += extra;
    auto converted = convert_container_to_v14(std::move(*c), password(), nullptr, opener_of(disk));
    ASSERT_TRUE(converted) << converted.error().message();
    EXPECT_EQ(converted->kind, extra == 0 ? Kind::Converted : Kind::NotEligible) << extra;
    if (extra == 1) {
      ASSERT_TRUE(converted->container);
      EXPECT_FALSE(converted->container->v14);
      converted->container.reset();
      EXPECT_EQ(disk.current(), legacy);
    }
  }
}

TEST_F(UpgradeConvertTest, AlreadyConvertedOrHiddenIsNotEligible) {
  // A format 14 container.
  CrashDisk v14(fixture::make_image(fixture::v14_options(path("n"), kSize)));
  auto c = open_disk(v14);
  ASSERT_TRUE(c && c->v14);
  auto r = convert_container_to_v14(std::move(*c), password(), nullptr, opener_of(v14));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Kind::NotEligible);
  // The hidden volume of a legacy container.
  auto options = fixture::legacy_options(path("h"), 8 * kMiB);
  options.hidden_password(fixture::kHiddenPassword);
  const Image image = fixture::make_image(std::move(options));
  CrashDisk disk(image);
  auto hidden =
      open_container_file("image", opener_of(disk), fixture::bytes_of(fixture::kHiddenPassword),
                          fixture::test_ark().bytes());
  ASSERT_TRUE(hidden);
  ASSERT_EQ(hidden->volume_byte, kHiddenVolume);
  auto h = convert_container_to_v14(std::move(*hidden),
                                    vk::memory::copy_secret_from_slice(fixture::kHiddenPassword),
                                    nullptr, opener_of(disk));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, Kind::NotEligible);
  EXPECT_EQ(disk.current(), image);
}

TEST_F(UpgradeConvertTest, RefusalsBeforeAnyWrite) {
  const Image legacy = legacy_image();
  struct Case {
    const char* what;
    std::function<void(OpenContainer&)> change;
    PrecheckCode code;
  };
  const auto add_run = [](ChunkRun run) {
    return [run](OpenContainer& c) {
      c.volume->file_table.push_back(fixture::file_entry(c.volume->root_id, "bad", 0x77, {run}));
    };
  };
  // A free place near the end of the data area.
  const auto data_start = [](const OpenContainer& c) {
    return (c.placement->length - 65536) & ~std::uint64_t{4095};
  };
  const std::vector<Case> cases = {
      {"region start not page aligned",
       [](OpenContainer& c) {
         c.placement->base_offset += 100;
         c.placement->length -= 100;
       },
       PrecheckCode::TooSmall},
      {"region of 65536 bytes",
       [](OpenContainer& c) {
         c.placement->base_offset = c.file_len - 65536;
         c.placement->length = 65536;
       },
       PrecheckCode::TooSmall},
      {"run of count 0",
       [&](OpenContainer& c) {
         add_run({0, 1, data_start(c), 4096, 0, 0})(c);
       },
       PrecheckCode::InconsistentTable},
      {"piece of 27 bytes",
       [&](OpenContainer& c) {
         add_run({0, 1, data_start(c), 27, 1, 0})(c);
       },
       PrecheckCode::InconsistentTable},
      {"piece of 64 MiB + 1",
       [&](OpenContainer& c) {
         add_run({0, 1, data_start(c), 67108865, 1, 0})(c);
       },
       PrecheckCode::InconsistentTable},
      {"runs overlapping by one byte",
       [&](OpenContainer& c) {
         add_run({0, 1, data_start(c), 4096, 1, 0})(c);
         add_run({0, 1, data_start(c) + 4095, 4096, 1, 0})(c);
       },
       PrecheckCode::InconsistentTable},
      {"file list beyond one metadata copy",
       [](OpenContainer& c) {
         // 700 entries of long names: the legacy half still holds them, one format 14 copy
         // with the worst-case upgrade record does not.
         for (int i = 0; i < 700; ++i) {
           auto e =
               fixture::file_entry(c.volume->root_id, std::string(100, 'n') + std::to_string(i),
                                   static_cast<std::uint8_t>(i));
           e.id[0] = static_cast<std::uint8_t>(i >> 8);
           c.volume->file_table.push_back(std::move(e));
         }
       },
       PrecheckCode::FileListTooLong},
      {"no accepted header slot", [](OpenContainer& c) { c.legacy.header_slots.clear(); },
       PrecheckCode::InconsistentTable},
      {"a header slot inside the key area",
       [](OpenContainer& c) { c.legacy.header_slots.push_back(key_zone_start(c.file_len) + 10); },
       PrecheckCode::InconsistentTable},
  };
  for (const auto& tc : cases) {
    CrashDisk disk(legacy);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    tc.change(*c);
    c->dirty = false;  // the change is the test's view of the handle, not a pending flush
    const Image before = disk.current();
    auto r = convert_container_to_v14(std::move(*c), password(), nullptr, opener_of(disk));
    ASSERT_TRUE(r) << tc.what << ": " << r.error().message();
    EXPECT_EQ(r->kind, Kind::PrecheckFailed) << tc.what;
    EXPECT_EQ(r->code, tc.code) << tc.what;
    EXPECT_EQ(r->amount != 0, tc.code == PrecheckCode::FileListTooLong) << tc.what;
    ASSERT_TRUE(r->container) << tc.what;
    r->container->dirty = false;
    r->container.reset();
    EXPECT_EQ(disk.current(), before) << tc.what;
  }
}

TEST_F(UpgradeConvertTest, LegacyStructuresUnderTheIsoHeadAreRefused) {
  // The iso head is the whole first 32775 bytes; a header copy or key blob below it is refused.
  const Image iso = legacy_image(1);
  for (std::uint64_t at : {std::uint64_t{100}, std::uint64_t{32774 - 284}, std::uint64_t{32774}}) {
    CrashDisk disk(iso);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    c->legacy.header_slots.push_back(at);
    auto r = convert_container_to_v14(std::move(*c), password(), nullptr, opener_of(disk));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, Kind::PrecheckFailed) << at;
    EXPECT_EQ(r->code, PrecheckCode::InconsistentTable) << at;
    r->container.reset();
    EXPECT_EQ(disk.current(), iso);
  }
}

TEST_F(UpgradeConvertTest, NoStagingGapInAFullVolume) {
  // Fill the data area so that no gap of the largest piece plus 8192 bytes is left.
  const Image legacy = legacy_image();
  CrashDisk disk(legacy);
  auto c = open_disk(disk);
  ASSERT_TRUE(c);
  const std::uint64_t band = metadata_band_len(c->placement->length);
  const std::uint64_t end = c->placement->length;
  auto used = collect_file_extents(c->volume->file_table, band, end);
  ASSERT_TRUE(used);
  std::uint64_t at = 0;
  for (const auto& x : *used) at = std::max(at, x.offset + std::uint64_t{x.len} * x.count);
  // One run from the end of the files to 4096 bytes before the region end.
  const std::uint64_t len = 262172;
  const auto count = static_cast<std::uint32_t>((end - 4096 - at) / len);
  c->volume->file_table.push_back(
      fixture::file_entry(c->volume->root_id, "filler", 0x55, {{0, 1, at, len, count, 0}}));
  auto r = convert_container_to_v14(std::move(*c), password(), nullptr, opener_of(disk));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->kind, Kind::PrecheckFailed);
  EXPECT_EQ(r->code, PrecheckCode::NoStagingSpace);
  EXPECT_GT(r->amount, 0u);
  r->container->dirty = false;
}

TEST_F(UpgradeConvertTest, UnverifiedHeaderSetIsRolledBack) {
  const Image legacy = legacy_image();
  CrashDisk disk(legacy);
  testing::set_fail_point_handler([](std::string_view name) -> std::optional<HiddenVaultError> {
    if (name == "convert:verify") return HiddenVaultError::corrupted("test");
    return std::nullopt;
  });
  auto r = convert_disk(disk);
  testing::set_fail_point_handler(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->kind, Kind::RolledBack);
  ASSERT_TRUE(r->container);
  EXPECT_FALSE(r->container->v14);
  expect_files_intact(*r->container, "legacy handle");
  r->container.reset();
  // The locator copies are random again: the file opens through the legacy path.
  auto reopened = open_disk(disk);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->v14);
  expect_files_intact(*reopened, "reopened legacy");
  EXPECT_TRUE(legacy_headers_present(disk.current()));
}

TEST_F(UpgradeConvertTest, UpgradePowerCutAtEveryDurableOperation) {
  const Image legacy = legacy_image(0);
  std::size_t n = 0;
  {
    CrashDisk disk(legacy);
    auto r = convert_disk(disk);
    ASSERT_TRUE(r && r->kind == Kind::Converted);
    n = disk.ops();
  }
  ASSERT_GT(n, 10u);
  for (auto model : {CrashModel::PowerCut, CrashModel::ProcessCrash}) {
    std::size_t legacy_after = 0;
    std::size_t v14_after = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::string where = std::string(model == CrashModel::PowerCut ? "power cut" : "crash") +
                                " at op " + std::to_string(k);
      CrashDisk disk(legacy);
      disk.fail_at_op(k);
      {
        auto r = convert_disk(disk);
        if (r && r->container) r->container->dirty = false;  // the process is gone
      }
      ASSERT_TRUE(disk.crashed()) << where;
      const Image settled = recover_and_check(disk.recover(model, 29 * 1000 + k), where);
      CrashDisk final_disk(settled);
      auto c = open_disk(final_disk);
      ASSERT_TRUE(c) << where;
      (c->v14 ? v14_after : legacy_after) += 1;
      if (c->v14) {
        EXPECT_EQ(upgrade_phase(*c->volume), UpgradePhase::Reseal) << where;
        EXPECT_FALSE(legacy_headers_present(settled)) << where;
      }
    }
    // Early cuts leave the legacy container, late ones the converted one.
    EXPECT_GT(legacy_after, 0u);
    EXPECT_GT(v14_after, 0u);
  }
}

TEST_F(UpgradeConvertTest, UpgradePowerCutDuringResume) {
  // A conversion stopped between its stages, then a cut at every operation of the resumption.
  const Image legacy = legacy_image();
  for (const char* stop : {"convert:locator-b-synced", "finish:migrate-start"}) {
    Image stopped;
    {
      CrashDisk disk(legacy);
      disk.fail_at_named(stop);
      auto r = convert_disk(disk);
      if (r && r->container) r->container->dirty = false;
      CrashDisk::clear_named_fail_point();
      stopped = disk.current();
    }
    std::size_t n = 0;
    {
      CrashDisk disk(stopped);
      auto c = open_disk(disk);
      ASSERT_TRUE(c);
      auto r = resume_container_conversion(std::move(*c), password(), nullptr, opener_of(disk));
      ASSERT_TRUE(r && r->kind != RKind::ResumeFailed) << stop;
      n = disk.ops();
    }
    ASSERT_GT(n, 0u) << stop;
    for (auto model : {CrashModel::PowerCut, CrashModel::ProcessCrash}) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::string where = std::string(stop) + " resume cut at " + std::to_string(k);
        CrashDisk disk(stopped);
        auto c = open_disk(disk);
        ASSERT_TRUE(c) << where;
        disk.fail_at_op(k);
        {
          auto r = resume_container_conversion(std::move(*c), password(), nullptr, opener_of(disk));
          if (r && r->container) r->container->dirty = false;
        }
        recover_and_check(disk.recover(model, 4000 + k), where);
      }
    }
  }
}

TEST_F(UpgradeConvertTest, WriteErrorAtEveryOperationLeavesAnOpenableContainer) {
  const Image legacy = legacy_image();
  std::size_t n = 0;
  {
    CrashDisk disk(legacy);
    ASSERT_TRUE(convert_disk(disk));
    n = disk.ops();
  }
  for (std::size_t k = 0; k < n; ++k) {
    const std::string where = "EIO at op " + std::to_string(k);
    CrashDisk disk(legacy);
    disk.fail_at_op(k, vk::test::Fault::Eio);
    auto r = convert_disk(disk);
    if (r) {
      // The first operation is the sync before anything is written: a drive that cannot sync
      // is refused.
      const bool refused = r->kind == Kind::PrecheckFailed && r->code == PrecheckCode::UnsafeDrive;
      EXPECT_TRUE(r->kind == Kind::Failed || r->kind == Kind::Converted || (k == 0 && refused))
          << where;
      r->container.reset();
    }
    recover_and_check(disk.current(), where);
  }
}

TEST_F(UpgradeConvertTest, UpgradeSigkillOfARealConversion) {
  const Image legacy = legacy_image();
  std::size_t n = 0;
  {
    CrashDisk disk(legacy);
    ASSERT_TRUE(convert_disk(disk));
    n = disk.ops();
  }
  // Early (metadata image), between the locator copies' region and the finishing writes, late.
  for (std::size_t k : {std::size_t{1}, n / 3, n / 2, n - 2}) {
    const std::string p = path("killed-" + std::to_string(k));
    vk::test::write_file(p, legacy);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto counter = std::make_shared<std::size_t>(0);
      const FileOpener opener = [&p, counter, k]() -> HvResult<std::unique_ptr<FileIo>> {
        auto f = PosixFileIo::open_read_write(p);
        if (!f) ::_exit(3);
        // Writes and syncs over every descriptor the conversion opens count together.
        return vk::test::exit_at_op(std::move(*f), counter, k, true);
      };
      auto c = open_container_file(p, opener, fixture::bytes_of(fixture::kPassword),
                                   fixture::test_ark().bytes());
      if (!c) ::_exit(4);
      (void)convert_container_to_v14(std::move(*c), password(), nullptr, opener);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "op " << k;
    recover_and_check(vk::test::read_file(p), "SIGKILL at op " + std::to_string(k));
  }
}

// ---- Journal batches on a converted container ---------------------------------------------------

class WalBatchTest : public UpgradeConvertTest {
 protected:
  void SetUp() override {
    CrashDisk disk(legacy_image());
    auto r = convert_disk(disk);
    ASSERT_TRUE(r && r->kind == Kind::Converted);
    r->container.reset();
    converted_ = disk.current();
  }

  // A batch that reseals the first piece of the first file under the format 14 key, through the
  // page-aligned range around it.
  struct Batch {
    Wal journal;
    std::vector<PreparedRange> ranges;
  };
  Batch reseal_first_piece(OpenContainer& c) {
    Batch b;
    const FileTableEntry* e = find_vault_entry(*c.volume, "/photo.jpg");
    EXPECT_TRUE(e);
    const ChunkRun& run = e->chunks.front();
    const std::uint64_t base = c.placement->base_offset;
    auto sealed = pread_exact_vec(*c.file, base + run.cipher_offset, run.cipher_len);
    const SecretBuffer legacy_key =
        vk::memory::copy_secret_from_slice(ByteView(c.volume->upgrade->legacy_storage_key->bytes));
    const Bytes aad = chunk_aad(kOuterVolume, e->id, run.first_chunk_index);
    auto plain = vk::crypto::chacha20poly1305_open(legacy_key.bytes(), *sealed, aad);
    EXPECT_TRUE(plain);
    auto storage = derive_volume_storage_key_v2(c.volume_key->bytes(), kOuterVolume);
    auto resealed = vk::crypto::chacha20poly1305_seal(storage->bytes(), plain->bytes(), aad);
    const std::uint64_t s = run.cipher_offset & ~std::uint64_t{4095};
    const std::uint64_t t = (run.cipher_offset + run.cipher_len + 4095) & ~std::uint64_t{4095};
    PreparedRange range;
    range.start = s;
    range.bytes = *pread_exact_vec(*c.file, base + s, t - s);
    std::copy(resealed->begin(), resealed->end(),
              range.bytes.begin() + static_cast<std::ptrdiff_t>(run.cipher_offset - s));
    range.pieces = *collect_wal_pieces(c.volume->file_table, s, t);
    b.ranges.push_back(range);
    auto extents =
        collect_file_extents(c.volume->file_table, c.v14->layout.band, c.placement->length);
    const FreeGap gap =
        largest_free_gap(*extents, (c.v14->layout.band + 4095) & ~std::uint64_t{4095},
                         c.placement->length & ~std::uint64_t{4095});
    b.journal.scratch_offset = gap.start;
    b.journal.scratch_len = (range.bytes.size() + 4095) & ~std::uint64_t{4095};
    b.journal.extents = build_wal_extents(b.ranges);
    return b;
  }

  Image converted_;
};

TEST_F(WalBatchTest, BatchReplacesTheTargetsAndLeavesNoJournal) {
  CrashDisk disk(converted_);
  auto c = open_disk(disk);
  ASSERT_TRUE(c);
  Batch b = reseal_first_piece(*c);
  ASSERT_TRUE(commit_wal_batch(*c, b.journal, b.ranges, {}));
  EXPECT_FALSE(c->volume->upgrade->wal);
  expect_files_intact(*c, "after the batch");
  drop_container(std::move(*c));
  auto reopened = open_disk(disk);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->volume->upgrade->wal);
  expect_files_intact(*reopened, "reopened");
}

TEST_F(WalBatchTest, NewlyDamagedPiecesJoinWithTheJournal) {
  // A process that dies right after the journal commit: the next open finds the damaged piece
  // recorded together with the journal, and finishes the journal.
  CrashDisk disk(converted_);
  DamagedPiece damaged;
  {
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    Batch b = reseal_first_piece(*c);
    damaged.file_id = find_vault_entry(*c->volume, "/docs/report.pdf")->id;
    damaged.chunk_index = 2;
    disk.fail_at_named("wal:journal-committed");
    EXPECT_FALSE(commit_wal_batch(*c, b.journal, b.ranges, {damaged}));
    CrashDisk::clear_named_fail_point();
    c->dirty = false;
  }
  CrashDisk after(disk.current());
  auto c = open_disk(after);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->volume->upgrade->wal);
  ASSERT_EQ(c->volume->damaged.size(), 1u);
  EXPECT_EQ(c->volume->damaged[0], damaged);
  auto photo = read_vault_file(*c, "/photo.jpg", 0, UINT64_MAX);
  ASSERT_TRUE(photo);
  EXPECT_TRUE(std::equal(photo->bytes().begin(), photo->bytes().end(),
                         mixed_files().at("/photo.jpg").begin()));
}

TEST_F(WalBatchTest, BatchRefusesEmptyAndMissingPieces) {
  CrashDisk disk(converted_);
  auto c = open_disk(disk);
  ASSERT_TRUE(c);
  Batch b = reseal_first_piece(*c);
  Wal empty = b.journal;
  empty.scratch_len = 0;
  auto r = commit_wal_batch(*c, empty, b.ranges, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "write_set_empty");
  Wal overflow = b.journal;
  overflow.extents[0].target_offset = UINT64_MAX - 10;
  r = commit_wal_batch(*c, overflow, b.ranges, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "write_set_overflow");
  c->placement.reset();
  r = commit_wal_batch(*c, b.journal, b.ranges, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HiddenVaultErrorKind::Locked);
}

TEST_F(WalBatchTest, UpgradePowerCutInsideABatch) {
  std::size_t n = 0;
  {
    CrashDisk disk(converted_);
    auto c = open_disk(disk);
    Batch b = reseal_first_piece(*c);
    disk.clear_log();
    const std::size_t before = disk.ops();
    ASSERT_TRUE(commit_wal_batch(*c, b.journal, b.ranges, {}));
    n = disk.ops() - before;
  }
  for (auto model : {CrashModel::PowerCut, CrashModel::ProcessCrash}) {
    for (std::size_t k = 0; k <= n; ++k) {
      const std::string where = "batch cut at " + std::to_string(k);
      CrashDisk disk(converted_);
      {
        auto c = open_disk(disk);
        ASSERT_TRUE(c);
        Batch b = reseal_first_piece(*c);
        disk.fail_at_op(disk.ops() + k);
        (void)commit_wal_batch(*c, b.journal, b.ranges, {});
        c->dirty = false;
      }
      const Image recovered = disk.recover(model, 77 + k);
      CrashDisk after(recovered);
      auto c = open_disk(after);
      ASSERT_TRUE(c) << where << ": " << c.error().message();
      EXPECT_FALSE(c->volume->upgrade->wal) << where;
      expect_files_intact(*c, where);
      drop_container(std::move(*c));
      // A second open finds no journal either and writes nothing.
      const Image once = after.current();
      auto again = open_disk(after);
      ASSERT_TRUE(again) << where;
      drop_container(std::move(*again));
      EXPECT_EQ(after.current(), once) << where;
    }
  }
}

}  // namespace
}  // namespace vk::hidden_vault
