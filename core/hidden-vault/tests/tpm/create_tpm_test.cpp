// Legacy creation with the platform-key fallback: the hardware material is the machine's binding
// seed, sealed by a (software) TPM.
#include <cstdlib>
#include <filesystem>

#include "../container_fixture.hpp"
#include "tpm_fixture.hpp"
#include "vk/hardware/binding_seed.hpp"

namespace vk::hidden_vault {
namespace {

class PlatformKeyTest : public vk::hardware::TpmTest {
 protected:
  void SetUp() override {
    TpmTest::SetUp();
    old_home_ = std::getenv("HOME");
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    TpmTest::TearDown();
  }
  vk::test::TempDir home_;
  vk::test::TempDir dir_;
  std::string old_home_;
  testing::CheapArgon2 cheap_;
};

TEST_F(PlatformKeyTest, LegacyCreationTakesTheSeedFromTheChip) {
  const std::string p = (dir_ / "fallback.vmdk").string();
  ContainerCreateOptions o;
  o.path = p;
  o.size = 4 * kMiB;
  o.camouflage = 2;
  o.with_outer_password(fixture::kPassword).with_platform_key_fallback();
  auto created = create_container_v14(std::move(o));
  ASSERT_TRUE(created) << created.error().message();

  auto seed = load_container_hw_seed();
  ASSERT_TRUE(seed);
  auto file = PosixFileIo::open_read_write(p);
  auto view = fixture::open_legacy(**file, fixture::kPassword, kOuterVolume, *seed);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->header.hw_digest, vk::crypto::blake3_hash(seed->bytes()));
  EXPECT_FALSE(fixture::open_legacy(**file, fixture::kPassword, kOuterVolume, fixture::test_ark()));

  // Another chip: no seed, so the fallback cannot create and leaves nothing behind.
  rig_->replace_chip();
  vk::hardware::discard_cached_tpm_context();
  EXPECT_EQ(load_container_hw_seed().error().kind, HiddenVaultErrorKind::HardwareBindingFailed);
  const std::string q = (dir_ / "second.vmdk").string();
  ContainerCreateOptions again;
  again.path = q;
  again.size = 4 * kMiB;
  again.with_outer_password(fixture::kPassword).with_platform_key_fallback();
  auto refused = create_container_v14(std::move(again));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HiddenVaultErrorKind::HardwareBindingFailed);
  EXPECT_FALSE(std::filesystem::exists(q));
}

}  // namespace
}  // namespace vk::hidden_vault
