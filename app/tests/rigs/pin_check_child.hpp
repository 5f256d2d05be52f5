// One PIN check in a process of its own: the test program started again with only the check, on
// the home, the chip and the clocks of the test that starts it, and ended at the step of the check
// that test names (a kill or a power cut at that moment), or run to its end (a program closed
// right after it).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/rigs/auth_fixture.hpp"
#include "vk/hardware/ark_blob.hpp"
#include "vk/test/tpm_rig.hpp"

extern char** environ;

namespace vk::app::test {

// The steps of a PIN check, in their order.
inline constexpr std::string_view kPinCheckSteps[] = {
    vk::hardware::pin_check::kBackendCounted, vk::hardware::pin_check::kCounterAdvanced,
    vk::hardware::pin_check::kRecordWritten,  vk::hardware::pin_check::kPinKeyDerived,
    vk::hardware::pin_check::kAnswered,
};

namespace pin_check_child {

inline constexpr const char* kChildFlag = "VK_PIN_CHECK_CHILD";

inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Runs in the second start of the test program, with only this test.
class OneCheck : public ::testing::Test {
 public:
  void TestBody() override {
    // The child's own fresh home is never used; with `_exit` nobody would remove it.
    std::filesystem::remove_all(env("HOME"));
    setenv("HOME", env("VK_PIN_CHECK_HOME").c_str(), 1);
    setenv("XDG_DATA_HOME", env("VK_PIN_CHECK_DATA").c_str(), 1);
    vk::hardware::testing::set_transport_policy(
        vk::hardware::testing::fixed_transport_policy(vk::test::TpmRig::tcti()));
    vk::hardware::testing::set_pin_kdf_test_cost(64, 2);
    ManualClocks clocks;
    clocks.wall_secs = std::stoll(env("VK_PIN_CHECK_WALL"));
    clocks.mono_ns = std::stoll(env("VK_PIN_CHECK_MONO"));
    clocks.boot_ns = std::stoll(env("VK_PIN_CHECK_BOOT"));
    clocks.boot_number = std::stoi(env("VK_PIN_CHECK_BOOT_NUMBER"));
    Program p(vk::hardware::make_tpm_ark_backend(vk::hardware::ark_blob_path().value(),
                                                 clocks.ark_clock()),
              clocks);
    vk::hardware::testing::set_pin_check_stop(env("VK_PIN_CHECK_STOP"));
    ASSERT_TRUE(p.call("store_pin_for_derivation", {{"pin", env("VK_PIN_CHECK_PIN")}}).ok);
    (void)p.call("derive_key_with_stored_pin");
  }
};

inline const bool kRegistered = [] {
  if (std::getenv(kChildFlag) == nullptr) return false;
  ::testing::RegisterTest("PinCheckChild", "OneCheck", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new OneCheck(); });
  return true;
}();

}  // namespace pin_check_child

// Starts the test program again for one check of `pin` on this test's home, chip and clocks, ended
// at `stop` (none: the check runs to its end and the program ends after it), and waits for it to
// end: its exit status, or -1 when a signal ended it.
inline int check_pin_in_child(const ManualClocks& clocks, std::string_view pin,
                              std::string_view stop) {
  using pin_check_child::env;
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("GTEST_")) vars.emplace_back(entry);  // no shard may leave it out
  }
  const auto add = [&vars](std::string name, const std::string& value) {
    vars.push_back(std::move(name) + "=" + value);
  };
  add(pin_check_child::kChildFlag, "1");
  add("VK_PIN_CHECK_HOME", env("HOME"));
  add("VK_PIN_CHECK_DATA", env("XDG_DATA_HOME"));
  add("VK_PIN_CHECK_PIN", std::string(pin));
  add("VK_PIN_CHECK_STOP", std::string(stop));
  add("VK_PIN_CHECK_WALL", std::to_string(clocks.wall_secs.load()));
  add("VK_PIN_CHECK_MONO", std::to_string(clocks.mono_ns.load()));
  add("VK_PIN_CHECK_BOOT", std::to_string(clocks.boot_ns.load()));
  add("VK_PIN_CHECK_BOOT_NUMBER", std::to_string(clocks.boot_number.load()));
  std::vector<char*> envp;
  for (auto& e : vars) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=PinCheckChild.OneCheck";
  std::vector<char*> argv{const_cast<char*>(program.c_str()), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vk::app::test
