#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vk/hardware/overrides.hpp"
#include "vk/hardware/sealed_blob.hpp"
#include "vk/hardware/tpm_context.hpp"

namespace vk::hardware {
namespace {

TEST(Transport, FirstExistingNodeWinsAndNothingElseIsTried) {
  const struct {
    std::set<std::string> nodes;
    std::string expected;
  } cases[] = {
      {{"/dev/tpmrm0", "/dev/tpm0"}, "device:/dev/tpmrm0"},
      {{"/dev/tpmrm0"}, "device:/dev/tpmrm0"},
      {{"/dev/tpm0"}, "device:/dev/tpm0"},
      {{}, "tabrmd:"},
  };
  for (const auto& c : cases) {
    std::set<std::string> asked;
    const auto tcti = choose_tcti([&](const char* node) {
      asked.insert(node);
      return c.nodes.count(node) > 0;
    });
    EXPECT_EQ(tcti, c.expected);
    if (c.nodes.count("/dev/tpmrm0")) {
      EXPECT_EQ(asked, std::set<std::string>{"/dev/tpmrm0"});
    }
  }
}

TEST(Transport, ShippedPolicyFollowsCpuidAndTheNodesOfThisMachine) {
  const auto& policy = shipped_transport_policy();
  EXPECT_EQ(policy.hypervisor_present(), cpuid_reports_hypervisor());
  EXPECT_FALSE(policy.tcti().empty());
}

#if defined(VORNAKITE_TEST_HOOKS)
// Stands in for the sealing slot: reverses the bytes.
class ReversingSealer final : public SealingBackend {
 public:
  [[nodiscard]] TpmProvider provider() const override { return TpmProvider::SecureEnclave; }
  [[nodiscard]] HwResult<std::vector<std::uint8_t>> seal_with_tpm_context(
      std::span<const std::uint8_t> data) override {
    return std::vector<std::uint8_t>(data.rbegin(), data.rend());
  }
  [[nodiscard]] HwResult<vk::memory::SecretBuffer> unseal_with_tpm_context(
      std::span<const std::uint8_t> blob) override {
    const std::vector<std::uint8_t> plain(blob.rbegin(), blob.rend());
    return vk::memory::copy_secret_from_slice(plain);
  }
};

TEST(OverrideSlots, SealingGoesToTheInstalledBackendUntilReset) {
  EXPECT_EQ(get_seal_backend_override(), nullptr);
  reset_hardware_globals();  // slots never used before: created empty
  EXPECT_EQ(get_seal_backend_override(), nullptr);

  testing::install_seal_backend_override(std::make_shared<ReversingSealer>());
  const std::vector<std::uint8_t> data = {1, 2, 3};
  EXPECT_EQ(seal_with_hardware(data).value(), (std::vector<std::uint8_t>{3, 2, 1}));
  EXPECT_EQ(unseal_with_hardware(std::vector<std::uint8_t>{3, 2, 1}).value().size(), 3u);
  EXPECT_EQ(detect_seal_provider().value(), TpmProvider::SecureEnclave);

  auto held = get_seal_backend_override();
  reset_hardware_globals();
  EXPECT_EQ(get_seal_backend_override(), nullptr);
  EXPECT_EQ(held->seal_with_tpm_context(data).value().front(), 3);  // the holder is unaffected
}

#endif  // VORNAKITE_TEST_HOOKS

}  // namespace
}  // namespace vk::hardware
