#include "vk/auth/login_payload.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "vk/auth/seal_envelope.hpp"

namespace vk::auth {
namespace {

using vk::codec::FieldSpec;
using vk::codec::Presence;
using vk::codec::Reader;
using vk::codec::RecordSpec;
using vk::codec::Result;
using vk::codec::Writer;

// Only version, argon2, stego_key, real_hash and real_salt are required in the map form. In the
// array form an array must also reach duress (position 7); every later position it does not reach
// takes the value of a missing key.
constexpr FieldSpec kPayloadFields[] = {
    {"version", Presence::Required},                            // 0
    {"state_generation", Presence::Defaulted},                  // 1
    {"argon2", Presence::Required},                             // 2
    {"stego_key", Presence::Required},                          // 3
    {"real_hash", Presence::Required},                          // 4
    {"real_salt", Presence::Required},                          // 5
    {"kill_verify_key", Presence::Defaulted},                   // 6
    {"duress", Presence::Optional},                             // 7
    {"registry", Presence::Defaulted},                          // 8
    {"recovery_hash", Presence::Defaulted},                     // 9
    {"recovery_mobile_pubkey", Presence::Defaulted},            // 10
    {"recovery_mobile_hmac_key", Presence::Defaulted},          // 11
    {"mobile_backup_token_hash", Presence::Defaulted},          // 12
    {"hardware_counter_at_success", Presence::Defaulted},       // 13
    {"lockout_until", Presence::Defaulted},                     // 14
    {"total_failed_attempts", Presence::Defaulted},             // 15
    {"mobile_challenge_failed_attempts", Presence::Defaulted},  // 16
    {"mobile_challenge_lockout_until", Presence::Defaulted},    // 17
    {"fido2_credentials", Presence::Defaulted},                 // 18
    {"auto_lock_minutes", Presence::Defaulted},                 // 19
    {"clear_clipboard", Presence::Defaulted},                   // 20
    {"clipboard_clear_seconds", Presence::Defaulted},           // 21
    {"require_mobile_for_login", Presence::Defaulted},          // 22
    {"require_hardware_key_for_login", Presence::Defaulted},    // 23
    {"strict_host_matching", Presence::Defaulted},              // 24
    {"primary_trust_root_kind", Presence::Defaulted},           // 25
    {"primary_trust_root_enforced", Presence::Defaulted},       // 26
    {"primary_trust_root_binding_id", Presence::Defaulted},     // 27
    {"entries", Presence::Defaulted},                           // 28
    {"walletlink_enabled", Presence::Defaulted},                // 29
    {"walletlink_accounts", Presence::Defaulted},               // 30
    {"walletlink_acknowledged_devices", Presence::Defaulted},   // 31
    {"crypto_balance_consent", Presence::Defaulted},            // 32
    {"recovery_wrapped_seal_secret", Presence::Defaulted},      // 33
    {"sealed_entries", Presence::Defaulted},                    // 34
    {"login_stego_sealed", Presence::Defaulted},                // 35
    {"backup_enabled", Presence::Defaulted},                    // 36
    {"backup_mode", Presence::Defaulted},                       // 37
    {"backup_interval_hours", Presence::Defaulted},             // 38
    {"changes_since_backup", Presence::Defaulted},              // 39
    {"last_backup_marker", Presence::Defaulted},                // 40
    {"last_file_backup_digest", Presence::Defaulted},           // 41
    {"login_backup_seed_wrapped", Presence::Defaulted},         // 42
    {"login_move_qr_factor_wrapped", Presence::Defaulted},      // 43
    {"login_recovery_setup_confirmed", Presence::Defaulted},    // 44
    {"backup_location", Presence::Defaulted},                   // 45
    {"backup_locations", Presence::Defaulted},                  // 46
    {"vault_rescue_slots_wrapped", Presence::Defaulted},        // 47
    {"migration_140_done", Presence::Defaulted},                // 48
    {"vault_rescue_slots_committed", Presence::Defaulted},      // 49
    {"vault_rescue_holders", Presence::Defaulted},              // 50
};
constexpr RecordSpec kPayloadSpec{"LoginStegoPayloadV1", kPayloadFields};
static_assert(std::size(kPayloadFields) == 51);

constexpr FieldSpec kHolderFields[] = {
    {"slot", Presence::Required},
    {"path", Presence::Required},
    {"last_used", Presence::Required},
};
constexpr RecordSpec kHolderSpec{"VaultRescueHolderV1", kHolderFields};
// Sixteen slots; anything beyond is no list this program writes.
constexpr std::size_t kMaxRescueHolders = 16;

// The map always holds the first 45 fields; the others are left out when they do not hold.
constexpr std::size_t kAlwaysWrittenFields = 45;

void put_optional_fixed32(Writer& w, const std::optional<Bytes32>& value) {
  value ? w.fixed32(*value) : w.nil();
}
void put_optional_u64(Writer& w, const std::optional<std::uint64_t>& value) {
  value ? w.u64(*value) : w.nil();
}
void put_optional_text(Writer& w, const std::optional<SecretText>& value) {
  value ? w.text(value->view()) : w.nil();
}
void put_optional_bytes(Writer& w, const std::optional<ByteString>& value) {
  value ? w.bytes(*value) : w.nil();
}

void write_payload(Writer& w, const LoginStegoPayloadV1& p) {
  const std::size_t count = kAlwaysWrittenFields + (p.last_file_backup_digest ? 1 : 0) +
                            (p.backup_locations.empty() ? 0 : 1) +
                            (p.vault_rescue_slots_wrapped ? 1 : 0) + (p.migration_140_done ? 1 : 0) +
                            (p.vault_rescue_slots_committed ? 1 : 0) +
                            (p.vault_rescue_holders.empty() ? 0 : 1);
  w.map_header(count);
  w.key("version");
  w.u64(p.version);
  w.key("state_generation");
  w.u64(p.state_generation);
  w.key("argon2");
  write_argon2_params(w, p.argon2);
  w.key("stego_key");
  w.fixed32(p.stego_key);
  w.key("real_hash");
  w.fixed32(p.real_hash);
  w.key("real_salt");
  w.fixed32(p.real_salt);
  w.key("kill_verify_key");
  put_optional_fixed32(w, p.kill_verify_key);
  w.key("duress");
  p.duress ? write_duress_auth(w, *p.duress) : w.nil();
  w.key("registry");
  write_vault_refs(w, p.registry);
  w.key("recovery_hash");
  put_optional_fixed32(w, p.recovery_hash);
  w.key("recovery_mobile_pubkey");
  put_optional_fixed32(w, p.recovery_mobile_pubkey);
  w.key("recovery_mobile_hmac_key");
  put_optional_fixed32(w, p.recovery_mobile_hmac_key);
  w.key("mobile_backup_token_hash");
  put_optional_fixed32(w, p.mobile_backup_token_hash);
  w.key("hardware_counter_at_success");
  put_optional_u64(w, p.hardware_counter_at_success);
  w.key("lockout_until");
  put_optional_u64(w, p.lockout_until);
  w.key("total_failed_attempts");
  w.u64(p.total_failed_attempts);
  w.key("mobile_challenge_failed_attempts");
  w.u64(p.mobile_challenge_failed_attempts);
  w.key("mobile_challenge_lockout_until");
  put_optional_u64(w, p.mobile_challenge_lockout_until);
  w.key("fido2_credentials");
  write_stored_credentials(w, p.fido2_credentials);
  w.key("auto_lock_minutes");
  w.u64(p.auto_lock_minutes);
  w.key("clear_clipboard");
  w.boolean(p.clear_clipboard);
  w.key("clipboard_clear_seconds");
  w.u64(p.clipboard_clear_seconds);
  w.key("require_mobile_for_login");
  w.boolean(p.require_mobile_for_login);
  w.key("require_hardware_key_for_login");
  w.boolean(p.require_hardware_key_for_login);
  w.key("strict_host_matching");
  w.boolean(p.strict_host_matching);
  w.key("primary_trust_root_kind");
  put_optional_text(w, p.primary_trust_root_kind);
  w.key("primary_trust_root_enforced");
  w.boolean(p.primary_trust_root_enforced);
  w.key("primary_trust_root_binding_id");
  put_optional_text(w, p.primary_trust_root_binding_id);
  w.key("entries");
  w.array_header(p.entries.size());
  for (const auto& entry : p.entries) write_stego_entry(w, entry);
  w.key("walletlink_enabled");
  w.boolean(p.walletlink_enabled);
  w.key("walletlink_accounts");
  w.array_header(p.walletlink_accounts.size());
  for (const auto& account : p.walletlink_accounts) write_walletlink_account(w, account);
  w.key("walletlink_acknowledged_devices");
  w.array_header(p.walletlink_acknowledged_devices.size());
  for (const auto& device : p.walletlink_acknowledged_devices) w.text(device.view());
  w.key("crypto_balance_consent");
  w.boolean(p.crypto_balance_consent);
  w.key("recovery_wrapped_seal_secret");
  put_optional_bytes(w, p.recovery_wrapped_seal_secret);
  w.key("sealed_entries");
  put_optional_bytes(w, p.sealed_entries);
  w.key("login_stego_sealed");
  w.boolean(p.login_stego_sealed);
  w.key("backup_enabled");
  w.boolean(p.backup_enabled);
  w.key("backup_mode");
  w.text(backup_mode_text(p.backup_mode));
  w.key("backup_interval_hours");
  w.u64(p.backup_interval_hours);
  w.key("changes_since_backup");
  w.u64(p.changes_since_backup);
  w.key("last_backup_marker");
  put_optional_u64(w, p.last_backup_marker);
  if (p.last_file_backup_digest) {
    w.key("last_file_backup_digest");
    w.fixed32(*p.last_file_backup_digest);
  }
  w.key("login_backup_seed_wrapped");
  put_optional_bytes(w, p.login_backup_seed_wrapped);
  w.key("login_move_qr_factor_wrapped");
  put_optional_bytes(w, p.login_move_qr_factor_wrapped);
  w.key("login_recovery_setup_confirmed");
  w.boolean(p.login_recovery_setup_confirmed);
  w.key("backup_location");
  p.backup_location ? write_backup_location(w, *p.backup_location) : w.nil();
  if (!p.backup_locations.empty()) {
    w.key("backup_locations");
    w.array_header(p.backup_locations.size());
    for (const auto& location : p.backup_locations) write_backup_location(w, location);
  }
  if (p.vault_rescue_slots_wrapped) {
    w.key("vault_rescue_slots_wrapped");
    w.bytes(*p.vault_rescue_slots_wrapped);
  }
  if (p.migration_140_done) {
    w.key("migration_140_done");
    w.boolean(true);
  }
  if (p.vault_rescue_slots_committed) {
    w.key("vault_rescue_slots_committed");
    w.u64(*p.vault_rescue_slots_committed);
  }
  if (!p.vault_rescue_holders.empty()) {
    w.key("vault_rescue_holders");
    w.array_header(p.vault_rescue_holders.size());
    for (const auto& h : p.vault_rescue_holders) {
      w.map_header(3);
      w.key("slot");
      w.u64(h.slot);
      w.key("path");
      w.text(h.path);
      w.key("last_used");
      w.text(h.last_used);
    }
  }
}

// ---- Field readers ----------------------------------------------------------------------------

template <class T>
Result<void> assign(Result<T> value, T& out) {
  if (!value) return std::unexpected(value.error());
  out = *value;
  return {};
}

// Optional values: nil is absent, anything else is the value.
template <class T, class F>
Result<void> optional_value(Reader& r, std::optional<T>& out, F&& read) {
  auto nil = r.take_nil();
  if (!nil) return std::unexpected(nil.error());
  if (*nil) {
    out.reset();
    return {};
  }
  out.emplace();
  auto st = read(r, *out);
  if (!st) out.reset();
  return st;
}

Result<void> fixed32_into(Reader& r, Bytes32& out) {
  return r.read_fixed32(out);
}
Result<void> bytes_into(Reader& r, ByteString& out) {
  return r.read_bytes(out);
}
Result<void> text_into(Reader& r, SecretText& out) {
  return r.read_text(out);
}
Result<void> u64_into(Reader& r, std::uint64_t& out) {
  return assign(r.read_u64(), out);
}
Result<void> u32_into(Reader& r, std::uint32_t& out) {
  return assign(r.read_u32(), out);
}
Result<void> bool_into(Reader& r, bool& out) {
  return assign(r.read_bool(), out);
}

template <class List, class F>
Result<void> list_into(Reader& r, List& out, F&& read_one) {
  out.clear();
  return vk::codec::read_list(r, out, std::forward<F>(read_one));
}

Result<void> read_field(Reader& r, std::size_t index, LoginStegoPayloadV1& p) {
  switch (index) {
    case 0:
      return assign(r.read_u8(), p.version);
    case 1:
      return u64_into(r, p.state_generation);
    case 2:
      return read_argon2_params(r, p.argon2);
    case 3:
      return fixed32_into(r, p.stego_key);
    case 4:
      return fixed32_into(r, p.real_hash);
    case 5:
      return fixed32_into(r, p.real_salt);
    case 6:
      return optional_value(r, p.kill_verify_key, fixed32_into);
    case 7:
      return optional_value(r, p.duress, read_duress_auth);
    case 8:
      return list_into(r, p.registry, read_vault_ref);
    case 9:
      return optional_value(r, p.recovery_hash, fixed32_into);
    case 10:
      return optional_value(r, p.recovery_mobile_pubkey, fixed32_into);
    case 11:
      return optional_value(r, p.recovery_mobile_hmac_key, fixed32_into);
    case 12:
      return optional_value(r, p.mobile_backup_token_hash, fixed32_into);
    case 13:
      return optional_value(r, p.hardware_counter_at_success, u64_into);
    case 14:
      return optional_value(r, p.lockout_until, u64_into);
    case 15:
      return u32_into(r, p.total_failed_attempts);
    case 16:
      return u32_into(r, p.mobile_challenge_failed_attempts);
    case 17:
      return optional_value(r, p.mobile_challenge_lockout_until, u64_into);
    case 18:
      return list_into(r, p.fido2_credentials, read_stored_credential);
    case 19:
      return u32_into(r, p.auto_lock_minutes);
    case 20:
      return bool_into(r, p.clear_clipboard);
    case 21:
      return u32_into(r, p.clipboard_clear_seconds);
    case 22:
      return bool_into(r, p.require_mobile_for_login);
    case 23:
      return bool_into(r, p.require_hardware_key_for_login);
    case 24:
      return bool_into(r, p.strict_host_matching);
    case 25:
      return optional_value(r, p.primary_trust_root_kind, text_into);
    case 26:
      return bool_into(r, p.primary_trust_root_enforced);
    case 27:
      return optional_value(r, p.primary_trust_root_binding_id, text_into);
    case 28:
      return list_into(r, p.entries, read_stego_entry);
    case 29:
      return bool_into(r, p.walletlink_enabled);
    case 30:
      return list_into(r, p.walletlink_accounts, read_walletlink_account);
    case 31:
      return list_into(r, p.walletlink_acknowledged_devices, text_into);
    case 32:
      return bool_into(r, p.crypto_balance_consent);
    case 33:
      return optional_value(r, p.recovery_wrapped_seal_secret, bytes_into);
    case 34:
      return optional_value(r, p.sealed_entries, bytes_into);
    case 35:
      return bool_into(r, p.login_stego_sealed);
    case 36:
      return bool_into(r, p.backup_enabled);
    case 37:
      return assign(read_backup_mode(r), p.backup_mode);
    case 38:
      return u32_into(r, p.backup_interval_hours);
    case 39:
      return u32_into(r, p.changes_since_backup);
    case 40:
      return optional_value(r, p.last_backup_marker, u64_into);
    case 41:
      return optional_value(r, p.last_file_backup_digest, fixed32_into);
    case 42:
      return optional_value(r, p.login_backup_seed_wrapped, bytes_into);
    case 43:
      return optional_value(r, p.login_move_qr_factor_wrapped, bytes_into);
    case 44:
      return bool_into(r, p.login_recovery_setup_confirmed);
    case 45:
      return optional_value(r, p.backup_location, [](Reader& lr, BackupLocationV1& out) {
        return read_backup_location(lr, out);
      });
    case 46:
      return list_into(r, p.backup_locations, [](Reader& lr, BackupLocationV1& out) {
        return read_backup_location(lr, out);
      });
    case 47:
      return optional_value(r, p.vault_rescue_slots_wrapped, bytes_into);
    case 48:
      return bool_into(r, p.migration_140_done);
    case 49:
      return optional_value(r, p.vault_rescue_slots_committed, [](Reader& vr, std::uint16_t& out) {
        return assign(vr.read_u16(), out);
      });
    case 50: {
      auto read = list_into(r, p.vault_rescue_holders, [](Reader& hr, VaultRescueHolderV1& h) {
        return hr.read_record(kHolderSpec, [&](Reader& fr, std::size_t field) -> Result<void> {
          switch (field) {
            case 0:
              return assign(fr.read_u8(), h.slot);
            case 1:
              return fr.read_text(h.path);
            case 2:
              return fr.read_text(h.last_used);
            default:
              return {};
          }
        });
      });
      if (!read) return read;
      if (p.vault_rescue_holders.size() > kMaxRescueHolders) {
        return std::unexpected(vk::codec::CodecError::custom("too many vault rescue holders"));
      }
      return {};
    }
    default:
      return {};
  }
}

std::string count_message(const char* text, std::size_t value) {
  return std::string(text) + std::to_string(value);
}

// The bound checks, in their fixed order; the first failure is reported.
std::optional<std::string> check_bounds(const LoginStegoPayloadV1& p) {
  if (p.version != kLoginStegoPayloadVersion) {
    return count_message("unsupported login-stego version: ", p.version);
  }
  if (p.registry.size() > kMaxRegistryEntries) {
    return count_message("registry entries exceed bound: ", p.registry.size());
  }
  if (p.entries.size() > kMaxPasswordEntries) {
    return count_message("password entries exceed bound: ", p.entries.size());
  }
  if (p.fido2_credentials.size() > kMaxFido2Credentials) {
    return count_message("fido2 credentials exceed bound: ", p.fido2_credentials.size());
  }
  if (p.auto_lock_minutes > kMaxAutoLockMinutes) {
    return count_message("auto_lock_minutes out of range: ", p.auto_lock_minutes);
  }
  if (p.clipboard_clear_seconds > kMaxClipboardClearSeconds) {
    return count_message("clipboard_clear_seconds out of range: ", p.clipboard_clear_seconds);
  }
  if (p.walletlink_accounts.size() > kMaxWalletlinkAccounts) {
    return count_message("walletlink accounts exceed bound: ", p.walletlink_accounts.size());
  }
  for (const auto& account : p.walletlink_accounts) {
    if (account.hdkey_cbor.size() > kMaxWalletlinkHdkeyCborBytes) {
      return std::string("walletlink hdkey cbor exceeds bound");
    }
  }
  if (p.walletlink_acknowledged_devices.size() > kMaxWalletlinkAcknowledgedDevices) {
    return count_message("walletlink acknowledged devices exceed bound: ",
                         p.walletlink_acknowledged_devices.size());
  }
  return std::nullopt;
}

template <class T>
void zero_value(T& value) noexcept {
  vk::memory::secure_zero(&value, sizeof(value));
}

// For keys and counters, which need no destructor: clearing such an optional only lowers its flag
// and leaves the former value's bytes in place (and copies carry them along), so the storage is
// wiped whether or not a value is present now.
template <class T>
void wipe_optional(std::optional<T>& value) noexcept {
  static_assert(std::is_trivially_destructible_v<T>);
  if (!value) value.emplace();
  zero_value(*value);
  value.reset();
}

void wipe_optional_text(std::optional<SecretText>& value) noexcept {
  if (value) value->wipe();
  value.reset();
}

}  // namespace

LoginStegoPayloadV1::~LoginStegoPayloadV1() {
  wipe();
}

void LoginStegoPayloadV1::wipe() noexcept {
  zero_value(version);
  zero_value(state_generation);
  zero_value(stego_key);
  zero_value(real_hash);
  zero_value(real_salt);
  wipe_optional(kill_verify_key);
  wipe_optional(recovery_hash);
  wipe_optional(recovery_mobile_pubkey);
  wipe_optional(recovery_mobile_hmac_key);
  wipe_optional(mobile_backup_token_hash);
  if (duress) duress->wipe();
  duress.reset();
  wipe_optional(hardware_counter_at_success);
  wipe_optional(lockout_until);
  wipe_optional(mobile_challenge_lockout_until);
  zero_value(total_failed_attempts);
  zero_value(mobile_challenge_failed_attempts);
  zero_value(auto_lock_minutes);
  zero_value(clipboard_clear_seconds);
  for (bool* flag : {&clear_clipboard, &require_mobile_for_login, &require_hardware_key_for_login,
                     &strict_host_matching, &primary_trust_root_enforced, &walletlink_enabled,
                     &crypto_balance_consent}) {
    *flag = false;
  }
  wipe_optional_text(primary_trust_root_kind);
  wipe_optional_text(primary_trust_root_binding_id);
  zeroize_stego_entries(entries);
  wipe_spare_capacity(walletlink_acknowledged_devices);
  for (auto& device : walletlink_acknowledged_devices) device.wipe();
  walletlink_acknowledged_devices.clear();
}

std::expected<vk::memory::SecretBuffer, AuthError> encode_login_stego_payload(
    const LoginStegoPayloadV1& payload) {
  Writer w;
  write_payload(w, payload);
  // finish_secret copies into a SecretBuffer of exactly the encoded length and wipes the working
  // buffer over its whole capacity, on failure too.
  auto out = w.finish_secret();
  if (!out) return std::unexpected(AuthError::internal(out.error().message()));
  return std::move(*out);
}

std::expected<LoginStegoPayloadV1, AuthError> read_login_stego_payload(
    std::span<const std::uint8_t> plaintext) {
  LoginStegoPayloadV1 payload;
  Reader reader(plaintext);
  auto status = reader.read_record(
      kPayloadSpec, [&](Reader& r, std::size_t index) { return read_field(r, index, payload); });
  if (!status) return std::unexpected(AuthError::internal(status.error().message()));
  if (auto failure = check_bounds(payload)) {
    return std::unexpected(AuthError::internal(std::move(*failure)));
  }
  return payload;
}

std::expected<LoginStegoPayloadV1, AuthError> decode_login_stego_payload(
    std::span<const std::uint8_t> envelope, std::span<const std::uint8_t, 32> secret_a,
    std::span<const std::uint8_t, 32> secret_b) {
  constexpr std::uint8_t kRealRole = 0;
  // The opener's own error is dropped: whether the envelope was malformed, the secrets wrong or
  // the ciphertext changed, the caller learns only that extraction failed.
  auto plaintext = open_stego_seal_v2(secret_a, secret_b, kRealRole, envelope);
  if (!plaintext) {
    return std::unexpected(
        AuthError::authentication_failed(AuthFailureReason::StegoExtractionFailed));
  }
  // The plaintext buffer wipes itself when it goes out of scope, on every path.
  return read_login_stego_payload(plaintext->bytes());
}

}  // namespace vk::auth
