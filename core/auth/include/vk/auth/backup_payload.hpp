// The plaintext of a login backup: what rebuilds the vault on another computer after the login
// picture is lost. Of the login payload it carries the entries, the wallet accounts and the
// settings that travel with the vault; never key material, hashes, salts, security keys, duress or
// lockout state, the vault registry or backup bookkeeping. The backup subsystem may add the
// carrier-move material and the vault's rescue slots.
//
// A backup payload owns deep copies of everything it holds and wipes its entries, the carrier-move
// bytes and the slot bytes when it is destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vk/auth/auth_error.hpp"
#include "vk/auth/credential_records.hpp"
#include "vk/auth/entry_records.hpp"
#include "vk/auth/login_payload.hpp"
#include "vk/auth/wallet_records.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::auth {

inline constexpr std::uint8_t kBackupPayloadSchemaVersion = 1;
inline constexpr std::size_t kMaxBackupEntries = 100000;
inline constexpr std::size_t kVaultRescueSlotsBytes = 3376;

// Both fields are secret; destruction overwrites the 64 bytes.
struct CarrierMoveMaterialV1 {
  Bytes32 position_key{};
  Bytes32 qr_factor{};

  CarrierMoveMaterialV1() = default;
  CarrierMoveMaterialV1(const CarrierMoveMaterialV1&) = default;
  CarrierMoveMaterialV1(CarrierMoveMaterialV1&&) = default;
  CarrierMoveMaterialV1& operator=(const CarrierMoveMaterialV1&) = default;
  CarrierMoveMaterialV1& operator=(CarrierMoveMaterialV1&&) = default;
  ~CarrierMoveMaterialV1();

  friend bool operator==(const CarrierMoveMaterialV1&, const CarrierMoveMaterialV1&) = default;
};

// The 16 rescue slots of 211 bytes, slot 0 first. The buffer wipes its whole capacity on release.
struct VaultRescueSlotsV1 {
  vk::memory::SecureBytes slots;

  friend bool operator==(const VaultRescueSlotsV1&, const VaultRescueSlotsV1&) = default;
};

// Fields in declaration order: the written order, the array position and the integer key.
struct BackupPayloadV1 {
  std::uint8_t schema_version = kBackupPayloadSchemaVersion;  // 0
  StegoEntryList entries;                                     // 1
  std::uint32_t auto_lock_minutes = 0;                        // 2
  bool clear_clipboard = false;                               // 3
  std::uint32_t clipboard_clear_seconds = 0;                  // 4
  bool strict_host_matching = false;                          // 5
  bool walletlink_enabled = false;                            // 6
  std::vector<WalletLinkAccountV1> walletlink_accounts;       // 7
  SecureVector<SecretText> walletlink_acknowledged_devices;   // 8
  bool crypto_balance_consent = false;                        // 9
  bool backup_enabled = false;                                // 10
  BackupModeV1 backup_mode = BackupModeV1::localOnly;         // 11
  std::uint32_t backup_interval_hours = 0;                    // 12
  std::optional<CarrierMoveMaterialV1> carrier_move;          // 13
  std::optional<VaultRescueSlotsV1> vault_rescues;            // 14
  std::optional<std::uint16_t> vault_rescues_committed;       // 15: bit i, slot i in use

  BackupPayloadV1() = default;
  BackupPayloadV1(const BackupPayloadV1&) = default;
  BackupPayloadV1(BackupPayloadV1&&) = default;
  BackupPayloadV1& operator=(const BackupPayloadV1&) = default;
  BackupPayloadV1& operator=(BackupPayloadV1&&) = default;
  ~BackupPayloadV1();

  friend bool operator==(const BackupPayloadV1&, const BackupPayloadV1&) = default;
};

// Copies the carried fields out of the open login payload, which is not changed.
[[nodiscard]] BackupPayloadV1 build_backup_payload(const LoginStegoPayloadV1& payload);
// A map of 13 pairs, plus one for each optional field present (absent ones are left out).
[[nodiscard]] std::expected<vk::memory::SecretBuffer, AuthError> encode_backup_payload(
    const BackupPayloadV1& payload);
// Reads the record (map, array or bin form; bytes after it are ignored), then checks the schema
// version and the entry bound. Failures are AuthError CryptoError.
[[nodiscard]] std::expected<BackupPayloadV1, AuthError> decode_backup_payload(
    std::span<const std::uint8_t> bytes);

[[nodiscard]] StegoEntryV1 clone_stego_entry(const StegoEntryV1& entry);
[[nodiscard]] WalletLinkAccountV1 clone_walletlink_account(const WalletLinkAccountV1& account);

// Overwrite the value (when present) and leave the optional absent.
void zeroize_carrier_move_material(std::optional<CarrierMoveMaterialV1>& material) noexcept;
void zeroize_vault_rescue_slots(std::optional<VaultRescueSlotsV1>& slots) noexcept;

}  // namespace vk::auth
