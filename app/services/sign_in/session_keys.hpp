// The session's key material: the classical key derived from the App Root Key at PIN unlock and
// the post-quantum key pairs made once per session.
#pragma once

#include <expected>
#include <optional>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"

namespace vk::app {

// HKDF info of the key fold for a login sealed with a security key.
inline constexpr std::string_view kSealFoldInfo = "vornakite.fido2-seal.master.v1";

// A decoy session, or a login not sealed with a security key: a copy of the root key. A sealed
// login: HKDF-SHA256 of the root key salted with the seal secret.
[[nodiscard]] std::expected<SecretBuffer, AppError> derive_classical_session_key(
    const SecretBuffer& root_key, bool decoy, bool login_sealed, bool credential_sealed,
    const std::optional<SecretBuffer>& seal_secret);

// Makes the ML-KEM-1024 and ML-DSA-87 key pairs once per session, on the blocking pool, with no
// state lock held while they are made. Answers true.
[[nodiscard]] std::expected<bool, AppError> ensure_hydra_keys(AppState& state);

// Drops the backend's cached App Root Key and the session's copy (after a half-way failure).
void relock_app_root_key(AppState& state);

}  // namespace vk::app
