// The finishing stages of a conversion and the resumption of a conversion left between them: what
// the record says after each stop, which stage the resumption completes, the roll-back, the
// locator repair, and the finishing step's handling of key blob places and camouflage bytes.
#include "container_fixture.hpp"
#include "vk/hidden_vault/open.hpp"
#include "vk/hidden_vault/upgrade.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace vk::hidden_vault {
namespace {

using fixture::ContainerTest;
using vk::test::CrashDisk;
using vk::test::Image;
using RKind = ConversionResumeOutcome::Kind;

// Size of the legacy container that SetUp creates. It is small because the tests copy whole images
// and compare them byte by byte.
constexpr std::uint64_t kSize = 4 * kMiB;

// The lambda holds the disk by reference, so the disk must outlive the opener and whatever keeps
// it. Each call returns another handle on the same simulated image.
FileOpener opener_of(CrashDisk& disk) {
  return [&disk]() -> HvResult<std::unique_ptr<FileIo>> { return disk.open(); };
}

// The opener supplies the bytes, from the simulated disk. A handle opened here should be declared
// after its disk, so that it is destroyed first.
HvResult<OpenContainer> open_disk(CrashDisk& disk, std::string_view password = fixture::kPassword) {
  return open_container_file("image", opener_of(disk), fixture::bytes_of(password),
                             fixture::test_ark().bytes());
}

// Conversion and resumption take over the password buffer they are given, so each call gets a new
// one.
SecretBuffer password_copy(std::string_view password = fixture::kPassword) {
  return vk::memory::copy_secret_from_slice(password);
}

// Copies the half-open range from at to at + len. Nothing checks the bounds: the range must lie
// inside the image.
Bytes slice(const Image& image, std::uint64_t at, std::uint64_t len) {
  return Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
               image.begin() + static_cast<std::ptrdiff_t>(at + len));
}

// SetUp builds one legacy image per test. The helpers put copies of it on crash disks, so one test
// can stop, damage and resume several containers that all start from the same bytes.
class UpgradeResumeTest : public ContainerTest {
 protected:
  void SetUp() override {
    auto options = fixture::legacy_options(path("legacy"), kSize);
    options.camouflage = 0;
    {
      // The inner scope destroys the container handle before the file is read back, so legacy_
      // holds what is in the file once the handle is closed.
      auto c = create_container_v14(std::move(options));
      ASSERT_TRUE(c);
      ASSERT_TRUE(create_vault_directory(*c, "/docs"));
      // Paths, lengths and fill bytes must match expect_files, which rebuilds the same contents to
      // compare against.
      ASSERT_TRUE(overwrite_vault_file(*c, "/docs/a.txt", Bytes(5000, 0x61)));
      ASSERT_TRUE(overwrite_vault_file(*c, "/b.bin", Bytes(300000, 0x62)));
      ASSERT_TRUE(flush_container(*c));
    }
    legacy_ = vk::test::read_file(path("legacy"));
  }

  // The image a conversion leaves when the process dies at the named step.
  Image stopped_at(const std::string& name) {
    // The returned image is only useful if the named step was really reached. The crashed() check
    // below catches a misspelled or removed step name, which would otherwise give back a fully
    // converted image.
    CrashDisk disk(legacy_);
    disk.fail_at_named(name);
    {
      auto c = open_disk(disk);
      EXPECT_TRUE(c);
      auto r = convert_container_to_v14(std::move(*c), password_copy(), nullptr, opener_of(disk));
      // A dead process commits nothing more, so the handle is marked as having no pending change
      // before the scope drops it.
      if (r && r->container) r->container->dirty = false;
    }
    // The named fail point is cleared through a static call, not through this disk. Left armed, it
    // could stop the later opens and resumptions of the same test.
    CrashDisk::clear_named_fail_point();
    EXPECT_TRUE(disk.crashed()) << name;
    return disk.current();
  }

  Image converted() {
    CrashDisk disk(legacy_);
    auto c = open_disk(disk);
    EXPECT_TRUE(c);
    auto r = convert_container_to_v14(std::move(*c), password_copy(), nullptr, opener_of(disk));
    EXPECT_TRUE(r && r->kind == ConversionOutcome::Kind::Converted);
    // The snapshot is taken while the handles are still open. Locals are destroyed in reverse
    // order, so the container goes before the disk it uses.
    return disk.current();
  }

  // Takes the container by value: after the call, the caller's object is moved from and the one to
  // use is in the outcome. The password matters for a roll-back, which has to open the legacy
  // volume again.
  HvResult<ConversionResumeOutcome> resume_on(CrashDisk& disk, OpenContainer c,
                                              std::string_view password = fixture::kPassword) {
    return resume_container_conversion(std::move(c), password_copy(password), disk.open(),
                                       opener_of(disk));
  }

  void expect_files(OpenContainer& c) {
    // UINT64_MAX as the length reads to the end of the file, so comparing whole buffers catches a
    // wrong length as well as wrong bytes. A failed ASSERT leaves only this helper; the calling
    // test carries on.
    auto a = read_vault_file(c, "/docs/a.txt", 0, UINT64_MAX);
    ASSERT_TRUE(a);
    EXPECT_EQ(Bytes(a->bytes().begin(), a->bytes().end()), Bytes(5000, 0x61));
    auto b = read_vault_file(c, "/b.bin", 0, UINT64_MAX);
    ASSERT_TRUE(b);
    EXPECT_EQ(Bytes(b->bytes().begin(), b->bytes().end()), Bytes(300000, 0x62));
  }

  Image legacy_;
};

TEST_F(UpgradeResumeTest, RecordWrittenByTheConversionDescribesTheLegacyStructures) {
  std::optional<fixture::LegacyView> view;
  {
    // The legacy facts are read from a disk of their own, before any conversion, so the record is
    // checked against an independent source.
    CrashDisk disk(legacy_);
    auto file = disk.open();
    view = fixture::open_legacy(*file);
  }
  ASSERT_TRUE(view);
  // At this stop the format 14 structures can be opened and the legacy ones are not wiped yet, so
  // the record must still describe all that a roll-back or a wipe needs.
  CrashDisk disk(stopped_at("convert:locator-b-synced"));
  auto c = open_disk(disk);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->v14);
  const UpgradeState& u = *c->volume->upgrade;
  EXPECT_EQ(u.version, 1);
  EXPECT_FALSE(u.headers_wiped);
  // The legacy half is the parity of the legacy generation, and the conversion starts at the
  // opposite parity. Legacy generation 6 gives half 0 and conversion generation 1; generation 7
  // gives half 1 and conversion generation 0.
  EXPECT_EQ(u.legacy_index_half, view->header.generation & 1);
  EXPECT_EQ(u.conversion_generation, 1u - (view->header.generation & 1));
  EXPECT_EQ(c->v14->generation, u.conversion_generation);
  EXPECT_EQ(u.legacy_index_len, view->header.sealed_len);
  auto legacy_storage = derive_volume_storage_key_v1(view->password_key.bytes(), kOuterVolume);
  ASSERT_TRUE(u.legacy_storage_key);
  EXPECT_TRUE(std::equal(legacy_storage->bytes().begin(), legacy_storage->bytes().end(),
                         u.legacy_storage_key->bytes.begin()));
  ASSERT_TRUE(u.cleanup);
  EXPECT_EQ(u.cleanup->header_slots, view->accepted_slots);
  EXPECT_TRUE(u.cleanup->candidate_slots.empty());  // every legacy place holds a copy
  // An ASSERT, because the loop below indexes both lists with the same counter.
  ASSERT_EQ(u.cleanup->key_blobs.size(), view->blob_places.size());
  for (std::size_t i = 0; i < view->blob_places.size(); ++i)
    EXPECT_EQ(u.cleanup->key_blobs[i].first, view->blob_places[i]);
  EXPECT_EQ(u.cleanup->camouflage_code, 1);  // zip
  // A legacy place starts with a 4-byte length, and the locator points past it at the sealed
  // bytes. A place at offset P gives blob_a = P + 4.
  EXPECT_EQ(c->v14->locator.blob_a, view->blob_places[0] + 4);
  EXPECT_EQ(c->v14->locator.blob_b, view->blob_places[1] + 4);
  // No journal and no wipe cursor: the steps that work on the pieces have not begun.
  EXPECT_FALSE(u.wal);
  EXPECT_FALSE(u.wipe_cursor);
  // Both paths still open the container at this point.
  EXPECT_TRUE(open_container_for_upgrade("image", fixture::bytes_of(fixture::kPassword),
                                         vk::memory::duplicate(c->content_key), opener_of(disk)));
}

// Each resumption completes one stage and uses up its container, so the inner loop opens the disk
// again for each expected outcome. It goes on until the record stands at the reseal phase, where
// one more resumption must change nothing.
TEST_F(UpgradeResumeTest, ResumeCompletesEachStopInTurn) {
  struct Case {
    const char* stop;
    std::vector<RKind> outcomes;  // one resumption per open until nothing is left
  };
  // The first three stops need two resumptions. At "finish:headers-wiped" the first outcome is
  // again ResumeHeadersWiped, so that stage is repeated there. From "finish:migrate-start" on,
  // only the finishing step is left.
  const std::vector<Case> cases = {
      {"convert:locator-a-synced", {RKind::ResumeHeadersWiped, RKind::ResumeFinished}},
      {"convert:locator-b-synced", {RKind::ResumeHeadersWiped, RKind::ResumeFinished}},
      {"finish:headers-wiped", {RKind::ResumeHeadersWiped, RKind::ResumeFinished}},
      {"finish:migrate-start", {RKind::ResumeFinished}},
      {"finish:blobs-written", {RKind::ResumeFinished}},
  };
  for (const auto& tc : cases) {
    CrashDisk disk(stopped_at(tc.stop));
    for (RKind want : tc.outcomes) {
      auto c = open_disk(disk);
      ASSERT_TRUE(c) << tc.stop;
      ASSERT_TRUE(c->v14) << tc.stop;
      expect_files(*c);
      auto r = resume_on(disk, std::move(*c));
      ASSERT_TRUE(r) << tc.stop;
      EXPECT_EQ(r->kind, want) << tc.stop;
    }
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    EXPECT_EQ(upgrade_phase(*c->volume), UpgradePhase::Reseal) << tc.stop;
    expect_files(*c);
    // The new key blob is in its place whichever stop the conversion had.
    auto keys = derive_v14_keys(c->content_key.bytes());
    const Image now = disk.current();
    // A reference into the container, valid only until the container is moved into the last
    // resumption below.
    const V14Locator& loc = c->v14->locator;
    EXPECT_TRUE(vk::crypto::chacha20poly1305_open(keys->blob_key.bytes(),
                                                  slice(now, loc.blob_a, loc.blob_len),
                                                  hydra_key_enc_v14_label(kOuterVolume)))
        << tc.stop;
    auto r = resume_on(disk, std::move(*c));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, RKind::ResumeUnchanged) << tc.stop;
    // The container is dropped before the images are compared, so a write made while closing it
    // would show up too.
    r->container.reset();
    EXPECT_EQ(disk.current(), now) << tc.stop << ": a settled container is not written";
  }
}

TEST_F(UpgradeResumeTest, LegacyContainerIsLeftAlone) {
  CrashDisk disk(legacy_);
  auto c = open_disk(disk);
  ASSERT_TRUE(c && !c->v14);
  auto r = resume_on(disk, std::move(*c));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, RKind::ResumeUnchanged);
  r->container.reset();
  EXPECT_EQ(disk.current(), legacy_);
}

TEST_F(UpgradeResumeTest, LocatorRepair) {
  const Image done = converted();
  // Both locator copies sit at fixed offsets from the start of the key zone, which is computed
  // from the file length alone.
  const std::uint64_t w = key_zone_start(done.size());
  const std::uint64_t a = w + kLocatorOffsets[0];
  const std::uint64_t b = w + kLocatorOffsets[1];
  std::optional<V14Locator> record;
  Bytes other_salt_copy;
  {
    CrashDisk disk(done);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    record = c->v14->locator;
    V14Locator other = *record;
    // One flipped salt bit, sealed again under the right key, gives a copy that authenticates but
    // disagrees with copy A. A check of the seal alone would accept it; it has to be compared with
    // the locator in use.
    other.salt[0] ^= 1;
    auto keys = derive_v14_keys(c->content_key.bytes());
    other_salt_copy = *seal_v14_locator(other, keys->locator_key.bytes());
  }
  struct Case {
    const char* what;
    std::function<void(Image&)> damage;
    bool a_rewritten;
    bool b_rewritten;
  };
  const std::vector<Case> cases = {
      {"both right", [](Image&) {}, false, false},
      {"copy A zeroed",
       [&](Image& i) { std::fill_n(i.begin() + static_cast<std::ptrdiff_t>(a), 156, 0); }, true,
       false},
      {"copy B with another salt",
       [&](Image& i) {
         std::copy(other_salt_copy.begin(), other_salt_copy.end(),
                   i.begin() + static_cast<std::ptrdiff_t>(b));
       },
       false, true},
  };
  for (const auto& tc : cases) {
    Image image = done;
    tc.damage(image);
    CrashDisk disk(image);
    auto c = open_disk(disk);
    ASSERT_TRUE(c) << tc.what;
    auto r = resume_on(disk, std::move(*c));
    ASSERT_TRUE(r) << tc.what;
    // A repaired locator is still reported as ResumeUnchanged, so a caller cannot conclude from
    // this kind that nothing was written.
    EXPECT_EQ(r->kind, RKind::ResumeUnchanged) << tc.what;
    // The keys are derived before the container is dropped, because its content key goes with it.
    auto keys = derive_v14_keys(r->container->content_key.bytes());
    r->container.reset();
    const Image after = disk.current();
    EXPECT_EQ(slice(after, a, 156) != slice(image, a, 156), tc.a_rewritten) << tc.what;
    EXPECT_EQ(slice(after, b, 156) != slice(image, b, 156), tc.b_rewritten) << tc.what;
    // With neither copy rewritten this falls to b, which does no harm: the masking below then
    // copies bytes that the check above has already found equal.
    const std::uint64_t fixed = tc.a_rewritten ? a : b;
    if (tc.a_rewritten || tc.b_rewritten) {
      auto opened =
          open_v14_locator(slice(after, fixed, 156), keys->locator_key.bytes(), after.size());
      // Two levels: the outer result says whether the call worked, the inner optional whether a
      // locator was opened.
      ASSERT_TRUE(opened && *opened) << tc.what;
      EXPECT_EQ(**opened, *record) << tc.what;
    }
    // Only the locator copy changed.
    Image masked = after;
    // Puts the old bytes back over the repaired copy. If the images are then equal, the repair
    // touched nothing outside those 156 bytes.
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(fixed), 156,
                masked.begin() + static_cast<std::ptrdiff_t>(fixed));
    EXPECT_EQ(masked, image) << tc.what;
  }
}

TEST_F(UpgradeResumeTest, DecisionBetweenCommitAndRollBack) {
  // All four blocks start from this image and differ only in what is changed in memory, or in the
  // password, before the resumption.
  const Image stopped = stopped_at("convert:locator-b-synced");
  // Same generation, same tree: the conversion is committed.
  {
    CrashDisk disk(stopped);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    auto r = resume_on(disk, std::move(*c));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, RKind::ResumeHeadersWiped);
    EXPECT_TRUE(r->container->volume->upgrade->headers_wiped);
  }
  // Same generation, one file name differs: back to the legacy format.
  {
    CrashDisk disk(stopped);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    // The rename exists only in memory. It makes the open table differ from the legacy index while
    // the generation still equals the conversion's, which is the combination that leads to a
    // roll-back.
    c->volume->file_table.back().name += "x";
    auto r = resume_on(disk, std::move(*c));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->kind, RKind::ResumeRolledBack);
    ASSERT_TRUE(r->container);
    EXPECT_FALSE(r->container->v14);
    // Both files are found under their original names, so the rename was not carried back into the
    // legacy volume.
    expect_files(*r->container);
    r->container.reset();
    // Opening the disk again shows that the roll-back is in the image and not just in the returned
    // handle.
    auto reopened = open_disk(disk);
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(reopened->v14);
    expect_files(*reopened);
  }
  // A later generation was committed: the legacy index is not compared, the conversion stands.
  {
    CrashDisk disk(stopped);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    c->volume->file_table.back().name += "x";
    // Adding 2 keeps the parity and so moves only the number: 1 becomes 3, no longer the
    // conversion generation. The same rename as above then no longer causes a roll-back.
    c->v14->generation += 2;
    auto r = resume_on(disk, std::move(*c));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, RKind::ResumeHeadersWiped);
  }
  // A roll-back that cannot open the legacy volume gives the format 14 handle back untouched.
  {
    CrashDisk disk(stopped);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    c->volume->file_table.back().name += "x";
    // The container is already open, so the wrong password only comes into play when the roll-back
    // tries to open the legacy volume.
    auto r = resume_on(disk, std::move(*c), "not the password");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, RKind::ResumeRollbackFailed);
    ASSERT_TRUE(r->container && r->container->v14);
    // The renamed entry is still in memory; the flag is cleared so that dropping the handle does
    // not count it as a pending change.
    r->container->dirty = false;
    r->container.reset();
    EXPECT_EQ(disk.current(), stopped);
  }
}

TEST_F(UpgradeResumeTest, FinishingStepEdges) {
  // No cleanup left: nothing to do, nothing written; a second call likewise.
  {
    CrashDisk disk(converted());
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    const Image before = disk.current();
    for (int i = 0; i < 2; ++i) {
      auto r = migrate_headers_to_v14(*c, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    }
    EXPECT_EQ(disk.current(), before);
  }
  // Headers are wiped and the cleanup is still recorded, so one call of the finishing step has
  // work to do.
  const Image due = stopped_at("finish:migrate-start");
  // Camouflage codes: 0 and 6 skip the check; 4 writes "connectix" at the start.
  struct Code {
    std::uint8_t code;
    bool changed;
    Bytes head;
  };
  // Code 1 expects the signature that the image already carries, because the creator's camouflage
  // option 0 is recorded as code 1. Only code 4 asks for different bytes at the start.
  const std::vector<Code> codes = {
      {0, false, camouflage_signature(0)},
      {6, false, camouflage_signature(0)},
      {4, true, {'c', 'o', 'n', 'n', 'e', 'c', 't', 'i', 'x'}},
      {1, false, camouflage_signature(0)},
  };
  for (const auto& tc : codes) {
    CrashDisk disk(due);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    c->volume->upgrade->cleanup->camouflage_code = tc.code;
    auto r = migrate_headers_to_v14(*c, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << int(tc.code);
    // The returned flag tells whether the camouflage bytes were changed, not whether the step did
    // anything: for codes 0, 6 and 1 it is false although the cleanup was completed and removed.
    EXPECT_EQ(*r, tc.changed) << int(tc.code);
    const Image after = disk.current();
    EXPECT_TRUE(std::equal(tc.head.begin(), tc.head.end(), after.begin())) << int(tc.code);
    EXPECT_FALSE(c->volume->upgrade->cleanup);
  }
  // A legacy blob shorter than the new blob at place A gets random bytes only.
  {
    CrashDisk disk(due);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    auto& blobs = c->volume->upgrade->cleanup->key_blobs;
    // The pair is place and length. One byte less is enough to keep the new blob out of place A,
    // while the entry for place B stays as it was.
    blobs[0].second -= 1;
    // With the password the step rebuilds the new blob from a legacy one; it fits place B only.
    const Bytes password(fixture::kPassword.begin(), fixture::kPassword.end());
    ASSERT_TRUE(
        migrate_headers_to_v14(*c, std::nullopt, ByteView(password), std::nullopt, std::nullopt));
    auto keys = derive_v14_keys(c->content_key.bytes());
    const V14Locator& loc = c->v14->locator;
    const Image after = disk.current();
    EXPECT_FALSE(vk::crypto::chacha20poly1305_open(keys->blob_key.bytes(),
                                                   slice(after, loc.blob_a, loc.blob_len),
                                                   hydra_key_enc_v14_label(kOuterVolume)));
    EXPECT_TRUE(vk::crypto::chacha20poly1305_open(keys->blob_key.bytes(),
                                                  slice(after, loc.blob_b, loc.blob_len),
                                                  hydra_key_enc_v14_label(kOuterVolume)));
  }
  // A run that failed after the key blobs: the second run leaves both blob places as they are and
  // writes fresh random bytes over the spare areas.
  {
    CrashDisk disk(due);
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    // The password lets the step rebuild the new blob from a legacy blob.
    const Bytes password(fixture::kPassword.begin(), fixture::kPassword.end());
    // Unlike a named stop of the crash disk, this makes the step return an error while the process
    // and the container live on, so the second run can use the same handle. Other step names pass
    // through.
    testing::set_fail_point_handler([](std::string_view name) -> std::optional<HiddenVaultError> {
      if (name == "finish:blobs-written") return HiddenVaultError::from_errno(5);
      return std::nullopt;
    });
    EXPECT_FALSE(
        migrate_headers_to_v14(*c, std::nullopt, ByteView(password), std::nullopt, std::nullopt));
    // The handler is not tied to this container, so it must be removed before the second run,
    // which would otherwise fail at the same step.
    testing::set_fail_point_handler(nullptr);
    // The failed run must keep the cleanup in the record; without it the second run would find
    // nothing to do.
    ASSERT_TRUE(c->volume->upgrade->cleanup);
    const Image first = disk.current();
    const V14Locator loc = c->v14->locator;
    auto keys = derive_v14_keys(c->content_key.bytes());
    for (std::uint64_t place : {loc.blob_a, loc.blob_b}) {
      EXPECT_TRUE(vk::crypto::chacha20poly1305_open(keys->blob_key.bytes(),
                                                    slice(first, place, loc.blob_len),
                                                    hydra_key_enc_v14_label(kOuterVolume)));
    }
    // No password this time: both places already hold the new blob, so none has to be rebuilt from
    // a legacy one.
    auto r = migrate_headers_to_v14(*c, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    const Image second = disk.current();
    for (const auto& [p, n] : std::vector<std::pair<std::uint64_t, std::uint32_t>>{
             {loc.blob_a - 4, loc.blob_len}, {loc.blob_b - 4, loc.blob_len}}) {
      // The compared range starts 4 bytes before the blob, so the length prefix must also be
      // unchanged.
      EXPECT_EQ(slice(second, p, n + 4), slice(first, p, n + 4));
    }
    for (const auto& spare : v14_spare_ranges(c->v14->layout)) {
      EXPECT_NE(slice(second, spare.start, spare.end - spare.start),
                slice(first, spare.start, spare.end - spare.start));
    }
  }
}

// Each bad entry is appended after the genuine ones. A step that checked entries one by one while
// overwriting them would already have changed the genuine places, so the comparison of whole
// images demands that the full list is checked first.
TEST_F(UpgradeResumeTest, CraftedCleanupPlacesAreRefusedBeforeAnyWrite) {
  const Image stopped = stopped_at("convert:locator-b-synced");
  struct Case {
    const char* what;
    std::function<void(Cleanup&, std::uint64_t w)> craft;
  };
  // Here w is the start of the key area. The overflow case sits 10 below the largest value, so
  // adding a header's length wraps to a small number that a plain comparison of the end with the
  // file length would accept. The last case runs from w - 100 to w + 100, crossing the border from
  // outside.
  const std::vector<Case> cases = {
      {"header slot in the key area",
       [](Cleanup& c, std::uint64_t w) { c.header_slots.push_back(w); }},
      {"header slot past the file end",
       [](Cleanup& c, std::uint64_t) { c.header_slots.push_back(std::uint64_t{1} << 40); }},
      {"header slot end overflows",
       [](Cleanup& c, std::uint64_t) { c.header_slots.push_back(UINT64_MAX - 10); }},
      {"candidate slot in the metadata band",
       [](Cleanup& c, std::uint64_t) { c.candidate_slots.push_back(kMiB + 8192); }},
      {"key blob reaching into the key area",
       [](Cleanup& c, std::uint64_t w) { c.key_blobs.emplace_back(w - 100, 200); }},
  };
  for (const auto& tc : cases) {
    // The header wipe and the finishing step can each be called on their own, so both must refuse
    // the record themselves.
    for (bool finishing : {false, true}) {
      CrashDisk disk(stopped);
      auto c = open_disk(disk);
      ASSERT_TRUE(c);
      tc.craft(*c->volume->upgrade->cleanup, key_zone_start(c->file_len));
      std::optional<HiddenVaultError> error;
      if (finishing) {
        auto r = migrate_headers_to_v14(*c, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        if (!r) error = r.error();
      } else {
        auto r = wipe_header_slots(*c);
        if (!r) error = r.error();
      }
      ASSERT_TRUE(error) << tc.what;
      EXPECT_EQ(error->text, "cleanup_range") << tc.what;
      c->dirty = false;
      EXPECT_EQ(disk.current(), stopped) << tc.what;
    }
  }
}

TEST_F(UpgradeResumeTest, ConversionStartedAgainReusesTheLocatorOnDisk) {
  // Stopped after the first locator copy, then opened through the legacy structures and
  // converted again: the salt, parameters and blob places already on disk are used.
  const Image stopped = stopped_at("convert:locator-a-synced");
  CrashDisk disk(stopped);
  std::optional<V14Locator> before;
  SecretBuffer cek;
  {
    // The ordinary open already chooses format 14 here, so this block only takes the locator and a
    // copy of the content key. The legacy structures are then opened through
    // open_container_for_upgrade, which is given that key.
    auto c = open_disk(disk);
    ASSERT_TRUE(c && c->v14);
    before = c->v14->locator;
    cek = vk::memory::duplicate(c->content_key);
    c->dirty = false;
  }
  auto legacy = open_container_for_upgrade("image", fixture::bytes_of(fixture::kPassword),
                                           std::move(cek), opener_of(disk));
  ASSERT_TRUE(legacy) << legacy.error().message();
  ASSERT_FALSE(legacy->v14);
  auto r = convert_container_to_v14(std::move(*legacy), password_copy(), nullptr, opener_of(disk));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->kind, ConversionOutcome::Kind::Converted);
  // A new salt would give a locator different from the copy already on disk; equality covers the
  // salt, the parameters and the blob places together.
  EXPECT_EQ(r->container->v14->locator, *before);
  expect_files(*r->container);
}

TEST_F(UpgradeResumeTest, SingleLegacyKeyBlobGivesOneBlobPlace) {
  // A copy, so that zeroing the prefix leaves legacy_ as it was. The places are looked up first,
  // while both blobs can still be found.
  Image image = legacy_;
  std::vector<std::uint64_t> places;
  {
    CrashDisk disk(image);
    auto file = disk.open();
    auto view = fixture::open_legacy(*file);
    ASSERT_TRUE(view);
    places = view->blob_places;
  }
  ASSERT_EQ(places.size(), 2u);
  // The second blob's length prefix no longer reads as a blob.
  std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(places[1]), 4, 0);
  CrashDisk disk(image);
  auto c = open_disk(disk);
  ASSERT_TRUE(c);
  auto r = convert_container_to_v14(std::move(*c), password_copy(), nullptr, opener_of(disk));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->kind, ConversionOutcome::Kind::Converted);
  EXPECT_EQ(r->container->v14->locator.blob_a, places[0] + 4);
  // Zero stands for no second place, so code that reads blob_b has to test for it before using it
  // as an offset.
  EXPECT_EQ(r->container->v14->locator.blob_b, 0u);
  expect_files(*r->container);
}

// Works on plain bytes without a container: the saved content is put back where the image differs
// from it, except inside the guarded ranges.
TEST(RestoreOutsideRanges, OnlyUnprotectedDifferencesAreWritten) {
  Image image(4096, 0x11);
  const Bytes saved(image.begin(), image.end());
  // Bytes 10..19 and 100..109 changed since the image was saved.
  std::fill_n(image.begin() + 10, 10, 0x22);
  std::fill_n(image.begin() + 100, 10, 0x22);
  struct Case {
    const char* what;
    std::vector<ByteRange> guard;
    bool wrote;
    std::vector<std::pair<std::size_t, std::uint8_t>> expect;  // position, byte after
  };
  // Ranges are half-open. The guard from 15 to 17 keeps bytes 15 and 16 at 0x22, while 14 and 17
  // return to 0x11, so a single run of differences has to be written in two parts. The guard from
  // 100 to 110 covers exactly the changed bytes 100 to 109.
  const std::vector<Case> cases = {
      {"nothing protected", {}, true, {{10, 0x11}, {19, 0x11}, {100, 0x11}}},
      {"every difference protected", {{0, 50}, {100, 110}}, false, {{10, 0x22}, {100, 0x22}}},
      {"part of a run protected",
       {{15, 17}},
       true,
       {{14, 0x11}, {15, 0x22}, {16, 0x22}, {17, 0x11}}},
  };
  for (const auto& tc : cases) {
    CrashDisk disk(image);
    auto file = disk.open();
    auto r = restore_outside_ranges(*file, 0, saved, tc.guard);
    ASSERT_TRUE(r) << tc.what;
    EXPECT_EQ(*r, tc.wrote) << tc.what;
    const Image after = disk.current();
    for (auto [at, byte] : tc.expect) EXPECT_EQ(after[at], byte) << tc.what << " @" << at;
    if (!tc.wrote) {
      // With nothing to restore, the call must not even reach the disk: no operation is counted.
      EXPECT_EQ(disk.ops(), 0u) << tc.what;
    }
  }
}

}  // namespace
}  // namespace vk::hidden_vault
