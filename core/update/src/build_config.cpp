#include "vk/update/build_config.hpp"

#include "vk/update/release.hpp"
#include "vk/update_build_keys.inc"
#if defined(VORNAKITE_TEST_HOOKS)
#include "vk/walletnet/test_config.hpp"
#endif

namespace vk::update {

namespace {

// Chosen while compiling: the program carries its own format's text and no other, which is how a
// package's contents show the format it records.
consteval std::string_view platform_of(std::string_view format) {
  if (format == "deb") return "linux-deb";
  if (format == "rpm") return "linux-rpm";
  if (format == "appimage") return "linux-appimage";
  return "linux";
}

constexpr std::string_view kPlatform = platform_of(kPackageFormat);

}  // namespace

std::string_view platform_text() {
  return kPlatform;
}

bool packaged_as_appimage() {
  return kPackageFormat == std::string_view("appimage");
}

ReleaseKeys load_release_keys() {
  std::string_view secure_enclave = kReleaseSecureEnclaveKeys;
  std::string_view hardware = kReleaseHardwareKeys;
#if defined(VORNAKITE_TEST_HOOKS)
  // The stand-in maker's release keys replace the build's when the test configuration names them.
  auto config = walletnet::testing::read_test_net_config();
  if (config && *config && ((*config)->release_se_keys || (*config)->release_hw_keys)) {
    return parse_release_keys((*config)->release_se_keys.value_or(""),
                              (*config)->release_hw_keys.value_or(""));
  }
#endif
  return parse_release_keys(secure_enclave, hardware);
}

}  // namespace vk::update
