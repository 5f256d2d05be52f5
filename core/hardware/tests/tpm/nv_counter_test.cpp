#include <string>

#include "tpm_fixture.hpp"
#include "vk/hardware/nv_counter.hpp"
#include "vk/hardware/overrides.hpp"

namespace vk::hardware {
namespace {

template <class T>
std::string error_of(const HwResult<T>& result) {
  return result ? std::string("<ok>") : result.error().message();
}

using NvCounterTest = TpmTest;

TEST_F(NvCounterTest, FreshChipHasNoCounterUntilEnsured) {
  const auto read = read_hardware_counter();
  EXPECT_TRUE(
      error_of(read).starts_with("SecurityModuleError: NV index handle resolution failed: "))
      << error_of(read);
  EXPECT_TRUE(error_of(advance_hardware_counter())
                  .starts_with("SecurityModuleError: NV index handle resolution failed: "));

  ASSERT_TRUE(ensure_hardware_counter()) << error_of(ensure_hardware_counter());
  const auto first = read_hardware_counter();
  ASSERT_TRUE(first) << error_of(first);

  // Advancing answers exactly one more; ensuring a written counter leaves it alone.
  const auto advanced = advance_hardware_counter();
  ASSERT_TRUE(advanced);
  EXPECT_EQ(*advanced, *first + 1);
  ASSERT_TRUE(ensure_hardware_counter());
  EXPECT_EQ(read_hardware_counter().value(), *advanced);
}

TEST_F(NvCounterTest, DefinedButNeverWrittenIndexIsIncrementedOnce) {
  ASSERT_EQ(rig_->run_tool({"tpm2_nvdefine", "0x01500001", "-C", "o", "-s", "8", "-a",
                            "ownerread|ownerwrite|no_da|nt=counter"}),
            0);
  discard_cached_tpm_context();
  EXPECT_TRUE(
      error_of(read_hardware_counter()).starts_with("SecurityModuleError: nv_read failed: "))
      << error_of(read_hardware_counter());
  ASSERT_TRUE(ensure_hardware_counter()) << error_of(ensure_hardware_counter());
  const auto value = read_hardware_counter();
  ASSERT_TRUE(value);
  // A second ensure finds it written and does not increment again.
  ASSERT_TRUE(ensure_hardware_counter());
  EXPECT_EQ(read_hardware_counter().value(), *value);
}

TEST_F(NvCounterTest, AfterOwnerClearTheNewCounterIsNotLower) {
  ASSERT_TRUE(ensure_hardware_counter());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(advance_hardware_counter());
  const auto before = read_hardware_counter();
  ASSERT_TRUE(before);

  discard_cached_tpm_context();
  ASSERT_EQ(rig_->run_tool({"tpm2_clear"}), 0);
  EXPECT_TRUE(error_of(read_hardware_counter())
                  .starts_with("SecurityModuleError: NV index handle resolution failed: "));
  ASSERT_TRUE(ensure_hardware_counter()) << error_of(ensure_hardware_counter());
  const auto after = read_hardware_counter();
  ASSERT_TRUE(after);
  EXPECT_GE(*after, *before);
}

TEST_F(NvCounterTest, FailedCounterOperationDiscardsTheCachedContext) {
  auto handle = open_tpm_context();
  ASSERT_TRUE(handle);
  ASSERT_FALSE(read_hardware_counter());  // no index yet
  auto next = open_tpm_context();
  ASSERT_TRUE(next);
  EXPECT_NE(handle->get(), next->get());
}

// A stand-in for the counter slot: answers fixed values and counts calls.
class FixedCounter final : public TpmBackend {
 public:
  [[nodiscard]] TpmProvider provider() const override { return TpmProvider::Tpm2Linux; }
  [[nodiscard]] HwResult<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t>) override {
    return std::unexpected(HardwareError::unavailable());
  }
  [[nodiscard]] HwResult<vk::memory::SecretBuffer> unseal(std::span<const std::uint8_t>) override {
    return std::unexpected(HardwareError::unavailable());
  }
  [[nodiscard]] bool usable() const override { return true; }
  [[nodiscard]] HwResult<std::uint64_t> read_counter() override { return 41; }
  [[nodiscard]] HwResult<std::uint64_t> advance_counter() override { return 42; }
  [[nodiscard]] HwResult<void> ensure_counter() override {
    ++ensured;
    return {};
  }
  int ensured = 0;
};

TEST_F(NvCounterTest, InstalledCounterBackendAnswersUntilTheSlotsAreReset) {
  auto fixed = std::make_shared<FixedCounter>();
  testing::install_counter_backend_override(fixed);
  EXPECT_EQ(read_hardware_counter().value(), 41u);
  EXPECT_EQ(advance_hardware_counter().value(), 42u);
  EXPECT_TRUE(ensure_hardware_counter());
  EXPECT_EQ(fixed->ensured, 1);

  // A reference taken before the reset keeps working for its holder.
  auto held = get_counter_backend_override();
  reset_hardware_globals();
  EXPECT_EQ(get_counter_backend_override(), nullptr);
  EXPECT_EQ(held->read_counter().value(), 41u);
  EXPECT_FALSE(read_hardware_counter());  // the chip's own counter is not defined yet
}

}  // namespace
}  // namespace vk::hardware
