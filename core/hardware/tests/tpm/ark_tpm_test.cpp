#include <memory>
#include <string>

#include "tpm_fixture.hpp"
#include "vk/hardware/ark_backend.hpp"
#include "vk/hardware/sealed_blob.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::hardware {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> pin(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
Bytes bytes_of(const SecretBuffer& b) {
  return Bytes(b.bytes().begin(), b.bytes().end());
}

class ArkTpmTest : public TpmTest {
 protected:
  void SetUp() override {
    TpmTest::SetUp();
    testing::set_pin_kdf_test_cost(64, 2);
    path_ = ark_blob_path().value();
    std::filesystem::remove(path_);
  }
  void TearDown() override {
    testing::set_pin_kdf_test_cost(0, 0);
    TpmTest::TearDown();
  }
  std::unique_ptr<ArkBackend> open_backend() {
    return open_ark_backend([clock = now_] { return *clock; });
  }

  std::filesystem::path path_;
  std::shared_ptr<std::uint64_t> now_ = std::make_shared<std::uint64_t>(1'700'000'000);
};

TEST_F(ArkTpmTest, SetUpUnlockLockoutAndPinChangeOnTheChip) {
  auto ark = open_backend();
  ASSERT_TRUE(ark->is_hardware_backed());
  EXPECT_EQ(ark->provider_name(), "TPM 2.0 (Linux)");
  auto created = ark->initialize(pin("102030"));
  ASSERT_TRUE(created) << created.error().message() << " " << created.error().text;
  const Bytes key = bytes_of(*ark->session_ark().value());
  ASSERT_EQ(key.size(), 32u);

  // The new file: the documented first bytes, and the key sealed by the chip.
  const Bytes file = vk::test::read_file(path_);
  Bytes prefix = {0x8d, 0xa7, 'v', 'e',  'r', 's', 'i',  'o', 'n', 0x01, 0xa8, 'p',  'r',
                  'o',  'v',  'i', 'd',  'e', 'r', 0xa9, 'T', 'p', 'm',  '2',  'L',  'i',
                  'n',  'u',  'x', 0xa6, 'k', 'e', 'y',  '_', 'i', 'd',  0xdc, 0x00, 0x10};
  ASSERT_GT(file.size(), prefix.size());
  EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<long>(prefix.size())), prefix);
  const ArkBlob record = decode_ark_blob(file).value();
  EXPECT_EQ(std::string(record.wrapped_ark.begin(), record.wrapped_ark.begin() + 6), "VKSEv1");
  EXPECT_EQ(record.created_at, *now_);
  EXPECT_EQ(record.last_validated, *now_);

  // A restart reads the file and unlocks with the PIN.
  ark = open_backend();
  ASSERT_TRUE(ark->is_initialized());
  auto unlocked = ark->unlock(pin("102030"));
  ASSERT_TRUE(unlocked) << unlocked.error().message() << " " << unlocked.error().text;
  EXPECT_EQ(bytes_of(*unlocked), key);
  ark->lock();

  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ark->unlock(pin("999000")).error().message(), "Invalid PIN");
  }
  *now_ += 10;
  EXPECT_EQ(ark->unlock(pin("102030")).error().message(), "Locked out for 290 seconds");
  *now_ += 290;
  ASSERT_TRUE(ark->unlock(pin("102030")));

  ASSERT_TRUE(ark->change_ark_pin(pin("102030"), pin("246813")));
  EXPECT_EQ(ark->unlock(pin("102030")).error().message(), "Invalid PIN");
  auto after_change = open_backend()->unlock(pin("246813"));
  ASSERT_TRUE(after_change);
  EXPECT_EQ(bytes_of(*after_change), key);
}

TEST_F(ArkTpmTest, RecordFromAnotherChipIsRefusedWithoutCountingOrRewriting) {
  auto ark = open_backend();
  ASSERT_TRUE(ark->initialize(pin("102030")));
  const Bytes file = vk::test::read_file(path_);

  rig_->replace_chip();
  discard_cached_tpm_context();
  ark = open_backend();
  auto refused = ark->unlock(pin("102030"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ArkErrorKind::Hardware);
  EXPECT_EQ(refused.error().message(), "ARK operation failed");
  EXPECT_TRUE(refused.error().text.starts_with("SecurityModuleError: load failed: "))
      << refused.error().text;
  EXPECT_EQ(vk::test::read_file(path_), file);
  EXPECT_EQ(ark->current_blob().value()->failed_attempts, 0);
}

// A virtual machine, and a chip that cannot be reached: both leave only the fallback, which
// writes nothing.
TEST_F(ArkTpmTest, ConstructionFallsBackWhenTheContextDoesNotOpen) {
  const std::shared_ptr<const TpmTransportPolicy> policies[] = {
      std::make_shared<HypervisorPolicy>(),
      testing::fixed_transport_policy("device:/nonexistent/tpm"),
  };
  for (const auto& policy : policies) {
    testing::set_transport_policy(policy);
    auto ark = open_backend();
    EXPECT_FALSE(ark->is_hardware_backed());
    EXPECT_EQ(ark->provider_name(), "None");
    EXPECT_EQ(ark->initialize(pin("102030")).error().message(), "Hardware security unavailable");
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

TEST_F(ArkTpmTest, ConstructionFallsBackWhenTheChipCannotBeOpened) {
  if (!cpuid_reports_hypervisor()) GTEST_SKIP() << "not running under a hypervisor";
  testing::set_transport_policy(nullptr);  // the shipped policy refuses a virtual machine
  auto ark = open_backend();
  EXPECT_FALSE(ark->is_hardware_backed());
  EXPECT_EQ(ark->provider_name(), "None");
  EXPECT_EQ(ark->initialize(pin("102030")).error().message(), "Hardware security unavailable");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace vk::hardware
