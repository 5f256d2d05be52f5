// The login payload: everything the vault is, in one record, as the plaintext of the real
// envelope of the login picture. There is no configuration file; the vault settings travel here.
//
// A payload owns deep copies of all it holds; a copy shares nothing with its source. Destroying a
// payload first overwrites its verifier material, keys, counters, settings, trust-root texts,
// entries and acknowledged devices with zeros.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vk/auth/auth_error.hpp"
#include "vk/auth/credential_records.hpp"
#include "vk/auth/entry_records.hpp"
#include "vk/auth/wallet_records.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::auth {

inline constexpr std::uint8_t kLoginStegoPayloadVersion = 1;

// Decode bounds, all inclusive.
inline constexpr std::size_t kMaxRegistryEntries = 1024;
inline constexpr std::size_t kMaxPasswordEntries = 100000;
inline constexpr std::size_t kMaxFido2Credentials = 16;
inline constexpr std::uint32_t kMaxAutoLockMinutes = 1440;
inline constexpr std::uint32_t kMaxClipboardClearSeconds = 3600;
inline constexpr std::size_t kMaxWalletlinkAccounts = 64;
inline constexpr std::size_t kMaxWalletlinkHdkeyCborBytes = 4096;
inline constexpr std::size_t kMaxWalletlinkAcknowledgedDevices = 256;

// Fields in declaration order: the written order, the array-form position and the integer key.
// The defaults below are the values a field takes when its key is missing on read.
// A vault that holds one of the rescue slots, as this computer last saw it: the slot index, the
// container's path when its rescue was last proven here and the time of that (RFC 3339). Only
// shown to the user, who frees the slots of vaults that are gone; nothing is freed on its own.
struct VaultRescueHolderV1 {
  std::uint8_t slot = 0;
  std::string path;
  std::string last_used;
  bool operator==(const VaultRescueHolderV1&) const = default;
};

struct LoginStegoPayloadV1 {
  std::uint8_t version = kLoginStegoPayloadVersion;             // 0
  std::uint64_t state_generation = 0;                           // 1
  Argon2ParamsV1 argon2;                                        // 2
  Bytes32 stego_key{};                                          // 3
  Bytes32 real_hash{};                                          // 4
  Bytes32 real_salt{};                                          // 5
  std::optional<Bytes32> kill_verify_key;                       // 6
  std::optional<DuressAuthV1> duress;                           // 7
  std::vector<VaultRefV1> registry;                             // 8
  std::optional<Bytes32> recovery_hash;                         // 9
  std::optional<Bytes32> recovery_mobile_pubkey;                // 10
  std::optional<Bytes32> recovery_mobile_hmac_key;              // 11
  std::optional<Bytes32> mobile_backup_token_hash;              // 12
  std::optional<std::uint64_t> hardware_counter_at_success;     // 13
  std::optional<std::uint64_t> lockout_until;                   // 14
  std::uint32_t total_failed_attempts = 0;                      // 15
  std::uint32_t mobile_challenge_failed_attempts = 0;           // 16
  std::optional<std::uint64_t> mobile_challenge_lockout_until;  // 17
  std::vector<StoredCredential> fido2_credentials;              // 18
  std::uint32_t auto_lock_minutes = 5;                          // 19
  bool clear_clipboard = true;                                  // 20
  std::uint32_t clipboard_clear_seconds = 30;                   // 21
  bool require_mobile_for_login = false;                        // 22
  bool require_hardware_key_for_login = false;                  // 23
  bool strict_host_matching = false;                            // 24
  std::optional<SecretText> primary_trust_root_kind;            // 25
  bool primary_trust_root_enforced = false;                     // 26
  std::optional<SecretText> primary_trust_root_binding_id;      // 27
  StegoEntryList entries;                                       // 28
  bool walletlink_enabled = false;                              // 29
  std::vector<WalletLinkAccountV1> walletlink_accounts;         // 30
  SecureVector<SecretText> walletlink_acknowledged_devices;     // 31
  bool crypto_balance_consent = false;                          // 32
  std::optional<ByteString> recovery_wrapped_seal_secret;       // 33
  std::optional<ByteString> sealed_entries;                     // 34
  bool login_stego_sealed = false;                              // 35
  bool backup_enabled = false;                                  // 36
  BackupModeV1 backup_mode = BackupModeV1::localOnly;           // 37
  std::uint32_t backup_interval_hours = 0;                      // 38
  std::uint32_t changes_since_backup = 0;                       // 39
  std::optional<std::uint64_t> last_backup_marker;              // 40
  std::optional<Bytes32> last_file_backup_digest;               // 41
  std::optional<ByteString> login_backup_seed_wrapped;          // 42
  std::optional<ByteString> login_move_qr_factor_wrapped;       // 43
  bool login_recovery_setup_confirmed = false;                  // 44
  std::optional<BackupLocationV1> backup_location;              // 45
  std::vector<BackupLocationV1> backup_locations;               // 46
  std::optional<ByteString> vault_rescue_slots_wrapped;         // 47
  bool migration_140_done = false;                              // 48
  // Bit i set: rescue slot i holds an entry that a proven backup carries and a container uses.
  std::optional<std::uint16_t> vault_rescue_slots_committed;    // 49
  std::vector<VaultRescueHolderV1> vault_rescue_holders;        // 50

  LoginStegoPayloadV1() = default;
  LoginStegoPayloadV1(const LoginStegoPayloadV1&) = default;
  LoginStegoPayloadV1(LoginStegoPayloadV1&&) = default;
  LoginStegoPayloadV1& operator=(const LoginStegoPayloadV1&) = default;
  LoginStegoPayloadV1& operator=(LoginStegoPayloadV1&&) = default;
  ~LoginStegoPayloadV1();

  // The wipe that destruction runs first; leaves the wiped optionals absent and lists empty.
  void wipe() noexcept;

  friend bool operator==(const LoginStegoPayloadV1&, const LoginStegoPayloadV1&) = default;
};

// The stored form: a map16 of 45 to 49 entries in declaration order, every value in its shortest
// form. The bytes are returned in a SecretBuffer; the working buffer is wiped.
[[nodiscard]] std::expected<vk::memory::SecretBuffer, AuthError> encode_login_stego_payload(
    const LoginStegoPayloadV1& payload);

// Reads the record from an opened plaintext (map, array or bin form) and applies the version and
// bound checks. Failures are AuthError Internal with the reader's or the check's message. Bytes
// after the record are ignored.
[[nodiscard]] std::expected<LoginStegoPayloadV1, AuthError> read_login_stego_payload(
    std::span<const std::uint8_t> plaintext);

// Opens the real envelope of the login picture (role byte 0) and reads the payload from it. An
// envelope that does not open fails with AuthenticationFailed / StegoExtractionFailed.
[[nodiscard]] std::expected<LoginStegoPayloadV1, AuthError> decode_login_stego_payload(
    std::span<const std::uint8_t> envelope, std::span<const std::uint8_t, 32> secret_a,
    std::span<const std::uint8_t, 32> secret_b);

}  // namespace vk::auth
