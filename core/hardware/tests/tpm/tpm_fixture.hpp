// Every TPM test runs against a fresh software TPM (the process's rig with a new chip state),
// reached through the broker transport exactly as the program reaches a machine without a
// device node.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "vk/hardware/tpm_context.hpp"
#include "vk/test/tpm_rig.hpp"

namespace vk::hardware {

// The rig's chip as a virtual machine would see it: CPUID reports a hypervisor.
class HypervisorPolicy final : public TpmTransportPolicy {
 public:
  [[nodiscard]] bool hypervisor_present() const override { return true; }
  [[nodiscard]] std::string tcti() const override { return vk::test::TpmRig::tcti(); }
};

class TpmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      rig_ = &vk::test::TpmRig::shared();
      rig_->replace_chip();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    testing::set_transport_policy(testing::fixed_transport_policy(vk::test::TpmRig::tcti()));
    discard_cached_tpm_context();
  }
  void TearDown() override {
    discard_cached_tpm_context();
    testing::set_transport_policy(nullptr);
  }

  TpmContextHandle open() {
    auto handle = open_tpm_context();
    EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error().message());
    return handle ? *handle : TpmContextHandle{};
  }

  vk::test::TpmRig* rig_ = nullptr;
};

}  // namespace vk::hardware
