// The backup master seed that the login payload keeps wrapped to this machine.
#pragma once

#include <expected>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/crypto/recovery_words.hpp"

namespace vk::app {

inline constexpr std::string_view kBackupSeedKekInfo = "vornakite.login-backup-seed.atrest-kek.v1";
inline constexpr std::string_view kBackupSeedWrapAad = "vornakite.login-backup-seed.wrap.v1";

// Opens `login_backup_seed_wrapped` with the key derived from the hardware-binding seed. The
// language travels through to the seed record unchanged. Changes nothing in the state.
[[nodiscard]] std::expected<vk::crypto::BackupMasterSeed, AppError> unwrap_login_backup_seed(
    AppState& state, vk::crypto::WordlistLanguage language);

}  // namespace vk::app
