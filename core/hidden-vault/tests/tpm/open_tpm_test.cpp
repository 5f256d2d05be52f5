// Opening with the machine's binding seed: the chip that sealed the seed opens the container,
// another chip cannot give the seed, and a fresh seed (new home) is simply the wrong material.
#include <cstdlib>

#include "../container_fixture.hpp"
#include "tpm_fixture.hpp"
#include "vk/hardware/binding_seed.hpp"
#include "vk/hidden_vault/open.hpp"

namespace vk::hidden_vault {
namespace {

class OpenWithSeedTest : public vk::hardware::TpmTest {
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
  vk::test::TempDir second_home_;
  vk::test::TempDir dir_;
  std::string old_home_;
  testing::CheapArgon2 cheap_;
};

TEST_F(OpenWithSeedTest, OpensOnItsChipOnly) {
  const std::string p = (dir_ / "seeded.iso").string();
  ContainerCreateOptions o;
  o.path = p;
  o.size = 4 * kMiB;
  o.with_outer_password(fixture::kPassword).with_platform_key_fallback();
  ASSERT_TRUE(create_container_v14(std::move(o)));

  auto opened = open_container_with_hw_seed(p, fixture::bytes_of(fixture::kPassword));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->volume_byte, kOuterVolume);
  drop_container(std::move(*opened));

  // A fresh seed in a new home is another machine's material.
  setenv("HOME", second_home_.path().c_str(), 1);
  auto fresh = open_container_with_hw_seed(p, fixture::bytes_of(fixture::kPassword));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().kind, HiddenVaultErrorKind::AuthenticationFailed);
  setenv("HOME", home_.path().c_str(), 1);

  rig_->replace_chip();
  vk::hardware::discard_cached_tpm_context();
  auto other = open_container_with_hw_seed(p, fixture::bytes_of(fixture::kPassword));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, HiddenVaultErrorKind::HardwareBindingFailed);
}

}  // namespace
}  // namespace vk::hidden_vault
