// Reads arbitrary plaintext as a login payload, the way the login flow reads an opened envelope.
// Nothing may crash, hang or allocate from a declared length; whatever reads successfully must
// write back to bytes that read to the same payload, and writing that again must give the same
// bytes (the stored form is canonical).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vk/auth/login_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto payload = vk::auth::read_login_stego_payload(std::span<const std::uint8_t>(data, size));
  if (!payload) return 0;

  auto encoded = vk::auth::encode_login_stego_payload(*payload);
  if (!encoded) std::abort();
  auto again = vk::auth::read_login_stego_payload(encoded->bytes());
  if (!again || !(*again == *payload)) std::abort();
  auto re_encoded = vk::auth::encode_login_stego_payload(*again);
  if (!re_encoded || re_encoded->size() != encoded->size()) std::abort();
  for (std::size_t i = 0; i < encoded->size(); ++i) {
    if ((*re_encoded)[i] != (*encoded)[i]) std::abort();
  }

  // The backup-location rules work on whatever the payload holds.
  (void)vk::auth::collect_backup_locations(*payload);
  vk::auth::migrate_legacy_backup_location(*payload);
  return 0;
}
