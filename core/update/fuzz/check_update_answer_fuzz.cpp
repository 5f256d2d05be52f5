// The check-update answer as the helper passes it on: the answer record, its check-update
// envelope and the manifest seal it carries, each read and verified under fixed keys.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vk/update/envelopes.hpp"
#include "vk/update/versions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::vector<vk::update::ServerKey> keys{vk::update::ServerKey{
      0x3d, 0x40, 0x17, 0xc3, 0xe8, 0x43, 0x89, 0x5a, 0x92, 0xb7, 0x0a, 0xa7, 0x4d, 0x1b, 0x7e, 0xbc,
      0x9c, 0x98, 0x2c, 0xcf, 0x2e, 0xc4, 0x96, 0x8c, 0xc0, 0xcd, 0x55, 0xf1, 0x2a, 0xf4, 0x66, 0x0c}};
  auto response = vk::update::read_check_update_response_text(text);
  if (response) {
    (void)vk::update::verify_check_update_envelope(keys, *response, "nonce");
    if (response->pending_manifest_seal) {
      (void)vk::update::verify_update_manifest(keys[0], *response->pending_manifest_seal, "nonce",
                                               1, std::nullopt);
    }
    if (response->update_manifest) {
      (void)vk::update::read_manifest_version(*response->update_manifest);
      (void)vk::update::manifest_fingerprint(*response->update_manifest);
    }
  }
  (void)vk::update::verify_update_manifest(keys[0], text, "nonce", 1, 5);
  (void)vk::update::parse_release_version(text);
  return 0;
}
