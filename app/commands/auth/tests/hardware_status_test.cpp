// The chip's status commands against a software TPM (and against a machine where the chip must
// not be used), and the session's post-quantum key pairs made on request.
#include "tests/rigs/auth_fixture.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/test/tpm_chip.hpp"
#include "vk/test/tpm_rig.hpp"

namespace vk::app::test {
namespace {

// A chip seen from inside a virtual machine: opening is refused.
class HypervisorPolicy final : public vk::hardware::TpmTransportPolicy {
 public:
  [[nodiscard]] bool hypervisor_present() const override { return true; }
  [[nodiscard]] std::string tcti() const override { return vk::test::TpmRig::tcti(); }
};

class HardwareStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(vk::test::use_fresh_tpm_chip()); }
  void TearDown() override {
    vk::hardware::discard_cached_tpm_context();
    vk::hardware::testing::set_transport_policy(nullptr);
  }
  ManualClocks clocks_;
};

TEST_F(HardwareStatusTest, ReportsTheChipAndItsCounter) {
  Program p(std::make_unique<ScriptedArkBackend>(), clocks_);
  // A fresh chip has no counter yet: the chip is there, its counter is not.
  EXPECT_EQ(p.call("get_hardware_security_status").wire,
            R"j({"available":true,"providerName":"TPM 2.0 (Linux)","counterValue":null,"reason":null})j");
  EXPECT_EQ(p.call("check_hardware_security").wire,
            R"({"providerName":"TPM 2.0","counterValue":null})");

  ASSERT_TRUE(vk::hardware::ensure_hardware_counter().has_value());
  auto counter = vk::hardware::read_hardware_counter();
  ASSERT_TRUE(counter.has_value());
  const std::string value = std::to_string(*counter);
  EXPECT_EQ(p.call("get_hardware_security_status").wire,
            R"j({"available":true,"providerName":"TPM 2.0 (Linux)","counterValue":)j" + value +
                R"(,"reason":null})");
  EXPECT_EQ(p.call("check_hardware_security").wire,
            R"({"providerName":"TPM 2.0","counterValue":)" + value + "}");
}

TEST_F(HardwareStatusTest, AChipThatMayNotBeUsedIsAnAnswerOrARefusal) {
  vk::hardware::testing::set_transport_policy(std::make_shared<HypervisorPolicy>());
  vk::hardware::discard_cached_tpm_context();
  Program p(std::make_unique<ScriptedArkBackend>(), clocks_);
  const Answer status = p.call("get_hardware_security_status");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.wire,
            R"({"available":false,"providerName":null,"counterValue":null,"reason":"Hardware security module required"})");
  expect_failure(p.call("check_hardware_security"), "INTERNAL_ERROR",
                 "An internal error occurred");
}

TEST_F(HardwareStatusTest, PostQuantumKeysAreMadeOncePerSession) {
  Program p(std::make_unique<ScriptedArkBackend>(), clocks_);
  const std::string none =
      R"({"hydraInitialized":false,"hasClassicalKey":false,"hasKemKeys":false,"hasDsaKeys":false})";
  expect_failure(p.call("initialize_hydra"), "VAULT_LOCKED", "Vault is locked");
  EXPECT_EQ(p.call("get_crypto_status").wire, none);

  (void)p.state->crypto.with([](SessionKeyMaterial& k) {
    k.classical_key = vk::memory::copy_secret_from_slice(std::vector<std::uint8_t>(32, 1));
  });
  EXPECT_EQ(p.call("get_crypto_status").wire,
            R"({"hydraInitialized":false,"hasClassicalKey":true,"hasKemKeys":false,"hasDsaKeys":false})");
  const Answer first = p.call("initialize_hydra");
  ASSERT_TRUE(first.ok) << first.wire;
  EXPECT_TRUE(first.wire.starts_with(R"({"success":true,"durationMs":)")) << first.wire;
  EXPECT_TRUE(first.wire.ends_with(R"(,"kemPublicKeySize":1568,"dsaPublicKeySize":2592})"));
  const auto kem =
      p.state->crypto.with([](SessionKeyMaterial& k) { return k.kem_public_key; }).value();

  const Answer second = p.call("initialize_hydra");
  ASSERT_TRUE(second.ok);
  EXPECT_TRUE(second.wire.ends_with(R"(,"kemPublicKeySize":1568,"dsaPublicKeySize":2592})"));
  EXPECT_EQ(p.state->crypto.with([](SessionKeyMaterial& k) { return k.kem_public_key; }).value(), kem)
      << "the second call made new keys";
  EXPECT_EQ(p.call("get_crypto_status").wire,
            R"({"hydraInitialized":true,"hasClassicalKey":true,"hasKemKeys":true,"hasDsaKeys":true})");

  // The lock empties the key material.
  EXPECT_TRUE(p.call("lock_app").ok);
  EXPECT_EQ(p.call("get_crypto_status").wire, none);
  expect_failure(p.call("initialize_hydra"), "VAULT_LOCKED", "Vault is locked");
}

}  // namespace
}  // namespace vk::app::test
