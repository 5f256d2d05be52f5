// Creation and reopening at the shipped Argon2id costs (512 MiB and more per derivation): the only
// tests that run the real parameters of every container derivation.
#include <gtest/gtest.h>

#include "../container_fixture.hpp"

namespace vk::hidden_vault {
namespace {

TEST(RealCost, V14AndLegacyCreateAndReopen) {
  ASSERT_FALSE(testing::argon2_override());
  vk::test::TempDir dir;
  {
    auto created =
        create_container_v14(fixture::v14_options((dir / "v14.zip").string(), 3 * kMiB, 0));
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->v14->locator.params.memory_kib, 524288u);
    EXPECT_EQ(created->v14->locator.params.iterations, 12u);
    EXPECT_EQ(created->v14->locator.params.parallelism, 4u);
    auto file = PosixFileIo::open_read_write((dir / "v14.zip").string());
    auto reopened = fixture::open_v14(std::move(*file));
    ASSERT_TRUE(reopened && *reopened);
    EXPECT_EQ(*(*reopened)->volume, *created->volume);
  }
  {
    auto o = fixture::legacy_options((dir / "legacy.iso").string(), 4 * kMiB);
    o.kdf_level = 1;
    o.camouflage = 1;
    o.hidden_password(fixture::kHiddenPassword);
    auto created = create_container_v14(std::move(o));
    ASSERT_TRUE(created) << created.error().message();
    auto file = PosixFileIo::open_read_write((dir / "legacy.iso").string());
    auto outer = fixture::open_legacy(**file);
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->volume, *created->volume);
    auto hidden = fixture::open_legacy(**file, fixture::kHiddenPassword, kHiddenVolume);
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->volume.info.volume_type, VolumeType::Hidden);
  }
}

}  // namespace
}  // namespace vk::hidden_vault
