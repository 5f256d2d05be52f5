/*
 * Checks how hardware errors are turned into text and how the application folder is derived from
 * HOME. Errors run through a table that pairs each one with its plain message and its debug form.
 * The folder test changes HOME through a scope guard and then asks for both paths, expecting
 * either a path or a refusal. HOME belongs to the whole process, so no other thread may use the
 * environment meanwhile.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "vk/hardware/app_home.hpp"
#include "vk/hardware/hardware_error.hpp"

namespace vk::hardware {
namespace {

TEST(HardwareError, TextAndDebugForms) {
  // The message carries quotes, backslashes and newlines raw, while the debug form escapes them
  // inside quotes. For the I/O error, both the code 2 and the wording come from the platform's
  // ENOENT.
  const struct {
    HardwareError error;
    std::string text;
    std::string debug;
  } cases[] = {
      {HardwareError::security_module("context lock failed"),
       "SecurityModuleError: context lock failed", R"(SecurityModuleError("context lock failed"))"},
      {HardwareError::security_module("say \"hi\" \\ now\n"),
       "SecurityModuleError: say \"hi\" \\ now\n", R"(SecurityModuleError("say \"hi\" \\ now\n"))"},
      {HardwareError::unavailable(), "SecurityModuleUnavailable", "SecurityModuleUnavailable"},
      {HardwareError::crypto("random source failed"), "CryptoError: random source failed",
       R"(CryptoError("random source failed"))"},
      {HardwareError::read_failed("machine-id", "missing"), "ReadFailed(machine-id): missing",
       R"(ReadFailed { id_type: "machine-id", reason: "missing" })"},
      {HardwareError{HardwareErrorKind::NoIdentifiers, {}, {}, {}}, "NoIdentifiers",
       "NoIdentifiers"},
      {HardwareError::io_error(std::error_code(ENOENT, std::generic_category())),
       "IoError: No such file or directory",
       R"(IoError(Os { code: 2, message: "No such file or directory" }))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Sets HOME for one test and puts the previous value back.
class HomeOverride {
 public:
  explicit HomeOverride(const char* value) {
    // Copied into a string before HOME is changed, because the pointer from getenv may no longer
    // be valid after setenv or unsetenv.
    if (const char* old = std::getenv("HOME")) previous_ = old;
    if (value != nullptr) {
      setenv("HOME", value, 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~HomeOverride() {
    // No saved value means HOME was not set before, so it is removed again instead of being left
    // as an empty string.
    if (previous_) {
      setenv("HOME", previous_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(AppHome, FolderUnderAbsoluteHomeOnly) {
  {
    HomeOverride home("/home/u");
    EXPECT_EQ(data_dir_path().value(), "/home/u/.vornakite");
    EXPECT_EQ(hardware_binding_dir_path().value(), "/home/u/.vornakite");
    // Asking for the path must not create the folder.
    EXPECT_FALSE(std::filesystem::exists("/home/u/.vornakite"));
  }
  // Unset, empty or relative: never a folder relative to wherever the program was started.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    // Built inside the loop body, so each value is undone before the next one is set.
    HomeOverride home(value);
    // The two functions word their refusals differently, so each text is compared in full.
    EXPECT_EQ(data_dir_path().error().message(), "SecurityModuleError: No writable home directory");
    EXPECT_EQ(hardware_binding_dir_path().error().message(),
              "SecurityModuleError: No writable home directory for hardware binding");
  }
}

}  // namespace
}  // namespace vk::hardware
