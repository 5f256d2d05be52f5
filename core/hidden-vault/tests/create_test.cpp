#include <sys/stat.h>

#include <filesystem>

#include "container_fixture.hpp"

namespace vk::hidden_vault {
namespace {

using fixture::ContainerTest;
namespace fs = std::filesystem;

class CreateTest : public ContainerTest {};

TEST_F(CreateTest, V14ContainerOfEveryCamouflageReopens) {
  const std::uint64_t size = 3 * kMiB;
  for (std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3},
                            std::uint8_t{4}, kNoCamouflage}) {
    const std::string p = path("v14-" + std::to_string(kind));
    auto created = create_container_v14(fixture::v14_options(p, size, kind));
    ASSERT_TRUE(created) << int(kind) << " " << created.error().message();
    EXPECT_TRUE(created->v14);
    EXPECT_EQ(created->v14->generation, 0u);
    EXPECT_FALSE(created->dirty);
    EXPECT_EQ(created->v14->stale, (std::array<bool, 3>{false, false, false}));
    const std::uint64_t region = size - kMiB - camouflage_trailer_len(kind);
    EXPECT_EQ(created->volume->info.capacity, region - metadata_band_len(region));
    EXPECT_EQ(created->volume->file_table.size(), 1u);

    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
    const auto bytes = vk::test::read_file(p);
    const auto head = camouflage_head(kind);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin())) << int(kind);
    if (kind == 3) {
      EXPECT_EQ(std::string(bytes.end() - 512, bytes.end() - 504), "conectix");
    }
    if (kind == 4) {
      EXPECT_EQ(std::string(bytes.end() - 512, bytes.end() - 508), "koly");
    }

    auto file = PosixFileIo::open_read_write(p);
    ASSERT_TRUE(file);
    auto reopened = fixture::open_v14(std::move(*file));
    ASSERT_TRUE(reopened) << reopened.error().message();
    ASSERT_TRUE(*reopened);
    EXPECT_EQ(*(*reopened)->volume, *created->volume);
    EXPECT_EQ((*reopened)->v14->locator, created->v14->locator);
    // A wrong password or another machine's key unwraps no content key.
    auto other = PosixFileIo::open_read_write(p);
    EXPECT_FALSE(fixture::open_v14(std::move(*other), "wrong"));
  }
}

TEST_F(CreateTest, V14RefusalsBeforeAnyFileExists) {
  struct Case {
    const char* name;
    void (*change)(ContainerCreateOptions&);
    const char* text;
  };
  const Case cases[] = {
      {"no password", [](ContainerCreateOptions& o) { o.outer_password.reset(); },
       "password_required"},
      {"hidden password", [](ContainerCreateOptions& o) { o.hidden_password("h"); },
       "v14_outer_only"},
      {"explicit lengths", [](ContainerCreateOptions& o) { o.explicit_lengths = true; },
       "v14_outer_only"},
      {"no key",
       [](ContainerCreateOptions& o) {
         o.app_root_key.reset();
         o.with_platform_key_fallback();
       },
       "v14_needs_hardware_key"},
      {"area", [](ContainerCreateOptions& o) { o.size = kMiB + 524287; }, "v14_area_too_small"},
      {"area with trailer",
       [](ContainerCreateOptions& o) {
         o.size = kMiB + 524288;
         o.camouflage = 3;
       },
       "v14_area_too_small"},
  };
  for (const auto& c : cases) {
    const std::string p = path(c.name);
    auto o = fixture::v14_options(p, 2 * kMiB);
    c.change(o);
    auto r = create_container_v14(std::move(o));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, HiddenVaultErrorKind::Config) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    EXPECT_FALSE(fs::exists(p)) << c.name;
  }
  EXPECT_TRUE(create_container_v14(fixture::v14_options(path("smallest"), kMiB + 524288)));
}

TEST_F(CreateTest, ExistingFileStaysUntouchedAndFailedCreationLeavesNoFile) {
  const std::string p = path("taken.zip");
  vk::test::write_file(p, {1, 2, 3});
  for (bool v14 : {true, false}) {
    auto o = v14 ? fixture::v14_options(p, 2 * kMiB) : fixture::legacy_options(p, 2 * kMiB);
    auto r = create_container_v14(std::move(o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), HiddenVaultError::already_exists(p));
    EXPECT_EQ(vk::test::read_file(p), (std::vector<std::uint8_t>{1, 2, 3}));
  }
  for (const char* point : {"create:file-created", "create:written"}) {
    for (bool v14 : {true, false}) {
      const std::string q = path(std::string("failing-") + point + (v14 ? "14" : "13"));
      testing::set_fail_point_handler(
          [&](std::string_view name) -> std::optional<HiddenVaultError> {
            if (name == point) return HiddenVaultError::from_errno(ENOSPC);
            return std::nullopt;
          });
      auto o = v14 ? fixture::v14_options(q, 2 * kMiB) : fixture::legacy_options(q, 2 * kMiB);
      auto r = create_container_v14(std::move(o));
      testing::set_fail_point_handler(nullptr);
      ASSERT_FALSE(r) << point;
      EXPECT_EQ(r.error().io.code, ENOSPC);
      EXPECT_FALSE(fs::exists(q)) << point;
    }
  }
  // Not enough room on the file system: refused before the file exists.
  auto huge = create_container_v14(fixture::v14_options(path("huge"), std::uint64_t{1} << 50));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, HiddenVaultErrorKind::InsufficientDiskSpace);
  EXPECT_FALSE(fs::exists(path("huge")));
}

TEST_F(CreateTest, LegacyRefusals) {
  const std::uint64_t t = 512;  // vhd
  struct Case {
    const char* name;
    void (*change)(ContainerCreateOptions&);
    HiddenVaultError error;
  };
  const Case cases[] = {
      {"no password", [](ContainerCreateOptions& o) { o.outer_password.reset(); },
       HiddenVaultError::config("password_required")},
      {"same password", [](ContainerCreateOptions& o) { o.hidden_password(fixture::kPassword); },
       HiddenVaultError::config(
           "hidden_password_equals_outer: the two volumes must not share a password")},
      {"hidden password without region",
       [](ContainerCreateOptions& o) {
         o.hidden_password("h");
         o.explicit_lengths = true;
         o.outer_region_len = 5000;
       },
       HiddenVaultError::config(
           "hidden_password_without_hidden_region: hidden_password() needs a hidden region; "
           "omit the password for Option AUS")},
      {"hidden region without password",
       [](ContainerCreateOptions& o) {
         o.explicit_lengths = true;
         o.outer_region_len = 5000;
         o.hidden_region_len = 5000;
       },
       HiddenVaultError::config(
           "hidden_password_required: a hidden region needs its password via "
           "hidden_password() (work in it) or discarded_hidden_password() (shape only); "
           "omit the hidden region for Option AUS")},
      {"no key", [](ContainerCreateOptions& o) { o.app_root_key.reset(); },
       HiddenVaultError::config(
           "ark_required: refusing to create a container without an App Root Key; call "
           "with_ark() (production) or with_platform_key_fallback() (legacy/test only)")},
      {"too small", [](ContainerCreateOptions& o) { o.size = kMiB - 1; },
       HiddenVaultError::size_too_small(kMiB - 1, kMiB)},
      {"too large", [](ContainerCreateOptions& o) { o.size = (std::uint64_t{1} << 40) + 1; },
       HiddenVaultError::size_too_large((std::uint64_t{1} << 40) + 1, std::uint64_t{1} << 40)},
      {"band", [](ContainerCreateOptions& o) { o.size = 1048576 + 284 + 512; },
       HiddenVaultError::config("container_too_small_for_metadata_band")},
      {"outer zero", [](ContainerCreateOptions& o) { o.explicit_lengths = true; },
       HiddenVaultError::config("outer_region_len_zero")},
      {"too large volumes",
       [](ContainerCreateOptions& o) {
         o.explicit_lengths = true;
         o.outer_region_len = kMiB;
         o.hidden_password("h");
         o.hidden_region_len = 1;
       },
       HiddenVaultError::config(
           "volumes_too_large: outer(1048576) + hidden(1) = 1048577 exceeds max 1048064")},
      {"outer small",
       [](ContainerCreateOptions& o) {
         o.explicit_lengths = true;
         o.outer_region_len = 284;
       },
       HiddenVaultError::config("outer_region_too_small")},
      {"hidden small",
       [](ContainerCreateOptions& o) {
         o.explicit_lengths = true;
         o.outer_region_len = 285;
         o.hidden_password("h");
         o.hidden_region_len = 284;
       },
       HiddenVaultError::config("hidden_region_too_small")},
      {"hidden primary", [](ContainerCreateOptions& o) { o.hidden_is_primary = true; },
       HiddenVaultError::config("hidden_is_primary_without_hidden_region")},
  };
  for (const auto& c : cases) {
    const std::string p = path(c.name);
    auto o = fixture::legacy_options(p, 2 * kMiB);
    o.camouflage = 3;
    c.change(o);
    auto r = create_container_v14(std::move(o));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().message();
    EXPECT_FALSE(fs::exists(p)) << c.name;
  }
  // One byte above the band limit passes that check.
  auto o = fixture::legacy_options(path("band+1"), 1048576 + 284 + t + 1);
  o.camouflage = 3;
  auto r = create_container_v14(std::move(o));
  if (!r) {
    EXPECT_NE(r.error().text, "container_too_small_for_metadata_band");
  }
}

TEST_F(CreateTest, LegacyHundredMebibytesWithHiddenVolumeOpensAtDerivedPlaces) {
  const std::string p = path("legacy.zip");
  const std::uint64_t size = 100 * kMiB;
  auto o = fixture::legacy_options(p, size);
  o.hidden_password(fixture::kHiddenPassword);
  auto created = create_container_v14(std::move(o));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(created->v14);
  EXPECT_EQ(created->placement->base_offset, kMiB);
  EXPECT_EQ(created->placement->length, 78852915u);
  EXPECT_EQ(created->volume_byte, kOuterVolume);
  EXPECT_EQ(created->legacy.header_slots.size(), 3u);

  auto file = PosixFileIo::open_read_write(p);
  ASSERT_TRUE(file);
  auto outer = fixture::open_legacy(**file);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->header.region_start, kMiB);
  EXPECT_EQ(outer->header.region_len, 78852915u);
  EXPECT_EQ(outer->header.generation, 0);
  EXPECT_EQ(outer->header.capacity, 78852915u - metadata_band_len(78852915));
  EXPECT_EQ(outer->accepted_slots, created->legacy.header_slots);
  EXPECT_EQ(outer->blob_places.size(), 2u);
  EXPECT_EQ(outer->volume, *created->volume);
  EXPECT_EQ(outer->header.hw_digest, vk::crypto::blake3_hash(fixture::test_ark().bytes()));

  auto hidden = fixture::open_legacy(**file, fixture::kHiddenPassword, kHiddenVolume);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->header.region_len, 19713229u);
  EXPECT_GE(hidden->header.region_start, kMiB + 78852915u);
  EXPECT_LE(hidden->header.region_start + 19713229u, size);
  EXPECT_EQ(hidden->volume.info.volume_type, VolumeType::Hidden);
  EXPECT_EQ(hidden->accepted_slots.size(), 3u);
  EXPECT_EQ(hidden->blob_places.size(), 2u);
  for (auto s : hidden->accepted_slots) {
    for (auto t : outer->accepted_slots) EXPECT_TRUE(s + 284 <= t || t + 284 <= s);
  }
  EXPECT_FALSE(fixture::open_legacy(**file, "nobody's password"));

  // The hidden volume as the primary one.
  auto h = fixture::legacy_options(path("hidden-primary"), 20 * kMiB);
  h.discarded_hidden_password();
  h.hidden_is_primary = true;
  auto primary = create_container_v14(std::move(h));
  ASSERT_TRUE(primary) << primary.error().message();
  EXPECT_EQ(primary->volume_byte, kHiddenVolume);
  EXPECT_EQ(primary->volume->info.volume_type, VolumeType::Hidden);
}

}  // namespace
}  // namespace vk::hidden_vault
