#include <thread>
#include <vector>

#include "tpm_fixture.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/overrides.hpp"
#include "vk/hardware/sealed_blob.hpp"

namespace vk::hardware {
namespace {

using TpmContextTest = TpmTest;

TEST_F(TpmContextTest, ConcurrentOpensShareOneContextAndOnePrimaryKey) {
  const auto primaries_before = testing::primary_keys_created();
  constexpr int kThreads = 4;
  std::vector<TpmContextHandle> handles(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&handles, i] {
      auto handle = open_tpm_context();
      if (handle) handles[static_cast<std::size_t>(i)] = *handle;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& handle : handles) {
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle.get(), handles[0].get());
  }
  EXPECT_EQ(testing::primary_keys_created(), primaries_before + 1);
}

TEST_F(TpmContextTest, DiscardBuildsANewContextWhileOldHoldersFinishTheirWork) {
  TpmContextHandle old_handle = open();
  const std::vector<std::uint8_t> data = {1, 2, 3};
  discard_cached_tpm_context();
  TpmContextHandle new_handle = open();
  ASSERT_TRUE(old_handle && new_handle);
  EXPECT_NE(old_handle.get(), new_handle.get());
  // The old context still works for its holder, and both derive the same primary key.
  auto sealed = seal_vkse_envelope(old_handle, data);
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto opened = open_vkse_envelope(new_handle, *sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(std::vector<std::uint8_t>(opened->bytes().begin(), opened->bytes().end()), data);
}

TEST_F(TpmContextTest, EscapedFailurePoisonsTheContextForEveryOperation) {
  TpmContextHandle handle = open();
  ASSERT_TRUE(handle);
  EXPECT_TRUE(is_tpm_context_usable(handle));
  const std::vector<std::uint8_t> data = {9};
  auto sealed = seal_vkse_envelope(handle, data);
  ASSERT_TRUE(sealed);

  EXPECT_THROW(testing::with_context_lock(handle, [] { throw std::runtime_error("torn"); }),
               std::runtime_error);
  EXPECT_FALSE(is_tpm_context_usable(handle));
  const auto expect_lock_failed = [](const HardwareError& e) {
    EXPECT_EQ(e.message(), "SecurityModuleError: context lock failed");
  };
  expect_lock_failed(seal_vkse_envelope(handle, data).error());
  expect_lock_failed(open_vkse_envelope(handle, *sealed).error());
  expect_lock_failed(read_counter_on(handle).error());
  expect_lock_failed(advance_counter_on(handle).error());
  expect_lock_failed(ensure_counter_on(handle).error());

  // The slot still hands out the poisoned context until someone discards it.
  discard_cached_tpm_context();
  TpmContextHandle fresh = open();
  EXPECT_TRUE(is_tpm_context_usable(fresh));
}

TEST_F(TpmContextTest, BackendAndProviderOnAWorkingChip) {
  auto provider = detect_seal_provider();
  ASSERT_TRUE(provider) << provider.error().message();
  EXPECT_EQ(*provider, TpmProvider::Tpm2Linux);
  auto backend = open_tpm_backend();
  ASSERT_TRUE(backend);
  EXPECT_EQ((*backend)->provider(), TpmProvider::Tpm2Linux);
  EXPECT_TRUE((*backend)->usable());
  const std::vector<std::uint8_t> data = {4, 5};
  auto sealed = (*backend)->seal(data);
  ASSERT_TRUE(sealed);
  auto opened = (*backend)->unseal(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 2u);
  ASSERT_TRUE((*backend)->ensure_counter());
  auto before = (*backend)->read_counter();
  auto after = (*backend)->advance_counter();
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*after, *before + 1);
}

TEST_F(TpmContextTest, TransportFailureIsReportedAndNothingIsCached) {
  // A device node that cannot be opened, and the broker transport with no broker on the bus.
  for (const char* tcti :
       {"device:/nonexistent/tpm", "tabrmd:bus_name=com.example.NoBroker,bus_type=session"}) {
    testing::set_transport_policy(testing::fixed_transport_policy(tcti));
    auto handle = open_tpm_context();
    ASSERT_FALSE(handle) << tcti;
    EXPECT_TRUE(
        handle.error().message().starts_with("SecurityModuleError: context creation failed: "))
        << tcti << ": " << handle.error().message();
    auto provider = detect_seal_provider();
    ASSERT_FALSE(provider) << tcti;
    EXPECT_EQ(provider.error().message(), handle.error().message());
    // The next open tries again from the start.
    testing::set_transport_policy(testing::fixed_transport_policy(vk::test::TpmRig::tcti()));
    EXPECT_TRUE(open_tpm_context()) << tcti;
    discard_cached_tpm_context();
  }
}

// The refusal comes before the cached context; the stand-in policy shows it on any machine.
TEST_F(TpmContextTest, HypervisorRefusesEveryOpenAlsoWithACachedContext) {
  TpmContextHandle cached = open();
  ASSERT_TRUE(cached);
  testing::set_transport_policy(std::make_shared<HypervisorPolicy>());
  const std::string refused =
      "SecurityModuleError: virtualized host: a virtual TPM can be cloned along with the machine";
  for (int i = 0; i < 2; ++i) {
    auto handle = open_tpm_context();
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(), refused);
  }
  EXPECT_EQ(detect_seal_provider().error().message(), refused);
  EXPECT_EQ(open_tpm_backend().error().message(), refused);
  EXPECT_EQ(seal_with_hardware(std::vector<std::uint8_t>{1}).error().message(), refused);
  EXPECT_EQ(read_hardware_counter().error().message(), refused);
  // The holder of the earlier handle is not affected.
  EXPECT_TRUE(is_tpm_context_usable(cached));
}

TEST_F(TpmContextTest, ShippedPolicyOnThisVirtualMachineRefusesEveryOpen) {
  if (!cpuid_reports_hypervisor()) GTEST_SKIP() << "not running under a hypervisor";
  TpmContextHandle cached = open();  // a context already cached does not help
  ASSERT_TRUE(cached);
  testing::set_transport_policy(nullptr);
  for (int i = 0; i < 2; ++i) {
    auto handle = open_tpm_context();
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(),
              "SecurityModuleError: virtualized host: a virtual TPM can be cloned along with the "
              "machine");
  }
  EXPECT_FALSE(seal_with_hardware(std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(read_hardware_counter());
}

}  // namespace
}  // namespace vk::hardware
