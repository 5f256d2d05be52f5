// Opening a backup file with the twelve recovery words: the master seed they decode to first, then
// the key of the phrase itself.
#include "services/backup_writing/login_backup.hpp"
#include "services/recovery/recovery.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/recovery_words.hpp"

namespace vk::app {

std::optional<vk::auth::BackupPayloadV1> open_backup_payload_with_recovery_words(
    std::span<const std::uint8_t> file_bytes, std::string_view phrase) {
  auto bundle = unwrap_recovery_bundle(file_bytes);
  if (!bundle) return std::nullopt;
  if (auto seed = vk::crypto::decode_recovery_words(phrase)) {
    auto payload = vk::auth::open_backup_payload_with_master_phrase(*bundle, seed->seed);
    vk::crypto::wipe_16_byte_secret(*seed);
    if (payload) return std::move(*payload);
  }
  auto plain = vk::auth::open_login_backup_with_phrase(*bundle, phrase);
  if (!plain) return std::nullopt;
  auto payload = vk::auth::decode_backup_payload(plain->bytes());
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

}  // namespace vk::app
