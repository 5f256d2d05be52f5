// The machine-bound files of the hardware layer on a real (software) TPM: the binding seed, the
// carrier position keys and the carrier capability, sealed and opened by the chip, and lost when
// the chip is replaced.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tpm_fixture.hpp"
#include "vk/hardware/binding_seed.hpp"
#include "vk/hardware/carrier_capability.hpp"
#include "vk/hardware/position_keys.hpp"
#include "vk/hardware/sealed_blob.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::hardware {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const vk::memory::SecretBuffer& b) {
  return {b.bytes().begin(), b.bytes().end()};
}

class MachineFilesTest : public TpmTest {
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
  std::string old_home_;
};

TEST_F(MachineFilesTest, SeedSurvivesReloadsButNotAnotherChip) {
  auto first = get_hardware_binding_seed();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->size(), 32u);
  const fs::path folder = home_.path() / ".vornakite";
  const Bytes slot_a = vk::test::read_file(folder / std::string(kBindingSeedSlotA));
  EXPECT_EQ(Bytes(slot_a.begin(), slot_a.begin() + 6), Bytes({'V', 'K', 'S', 'E', 'v', '1'}));

  auto again = get_hardware_binding_seed();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(bytes_of(*again), bytes_of(*first));

  // A cleared or replaced chip cannot open the slots; no new seed silently takes their place.
  rig_->replace_chip();
  discard_cached_tpm_context();
  auto foreign = get_hardware_binding_seed();
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text, "existing hardware binding blob is unreadable or invalid");
}

TEST_F(MachineFilesTest, PositionKeysSealedByTheChip) {
  auto one = create_carrier_position_key();
  auto two = create_carrier_position_key();
  ASSERT_TRUE(one.has_value() && two.has_value());
  ASSERT_TRUE(one->commit().has_value());
  ASSERT_TRUE(two->commit().has_value());
  auto list = load_carrier_position_keys();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(bytes_of((*list)[0]), bytes_of(two->key()));
  EXPECT_EQ(bytes_of((*list)[1]), bytes_of(one->key()));

  rig_->replace_chip();
  discard_cached_tpm_context();
  auto lost = load_carrier_position_keys();
  ASSERT_TRUE(lost.has_value()) << lost.error().message();
  EXPECT_TRUE(lost->empty());
}

TEST_F(MachineFilesTest, CapabilitySealedByTheChipOpensAndVerifies) {
  std::array<std::uint8_t, 32> handle{};
  handle.fill(0x3C);
  auto created = create_carrier_capability(handle);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto backend = open_checked_tpm_backend();
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  auto record = (*backend)->unseal_with_tpm_context(created->sealed);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  auto secrets = verify_carrier_capability(handle, record->bytes());
  ASSERT_TRUE(secrets.has_value()) << secrets.error().message();
  EXPECT_EQ(secrets->capability_secret, created->secrets.capability_secret);
  EXPECT_EQ(secrets->x25519_public, created->secrets.x25519_public);

  auto resealed = seal_carrier_capability(handle, *secrets);
  ASSERT_TRUE(resealed.has_value()) << resealed.error().message();
  auto reopened = unseal_with_hardware(*resealed);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(bytes_of(*reopened), bytes_of(*record));
}

}  // namespace
}  // namespace vk::hardware
