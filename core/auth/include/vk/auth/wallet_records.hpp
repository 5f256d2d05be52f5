// Watch-only wallet accounts and backup locations, as the login payload and the backup payload
// carry them, and the two operations on the login payload's list of backup locations.
//
// These records hold no secrets: they are plain values, copied and freed like any other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/codec/msgpack.hpp"

namespace vk::auth {

struct LoginStegoPayloadV1;

// Kind of storage a backup folder lies on; the in-memory value is the index.
enum class BackupSyncKindV1 : std::uint8_t {
  cloudSynced = 0,  // inside a folder that a cloud-sync client replicates
  deviceOnly = 1,
};

// Mode of automatic backups.
enum class BackupModeV1 : std::uint8_t {
  localOnly = 0,
  cloud = 1,
};

[[nodiscard]] std::string_view backup_sync_kind_text(BackupSyncKindV1 kind) noexcept;
[[nodiscard]] std::string_view backup_mode_text(BackupModeV1 mode) noexcept;

struct WalletLinkAccountV1 {
  std::string id;                        // version 4 UUID, hyphenated lower case
  std::string label;                     // display name
  std::vector<std::uint8_t> hdkey_cbor;  // the account's crypto-hdkey map, exactly as imported
  bool officially_supported = false;
  std::string created_at;  // RFC 3339, UTC
  std::optional<std::string> vendor;

  friend bool operator==(const WalletLinkAccountV1&, const WalletLinkAccountV1&) = default;
};

// One folder that receives file backups. The field names are the stored keys (camelCase, unlike
// the enclosing payload). A location whose carrierPath is empty is inert.
struct BackupLocationV1 {
  std::string coverPath;    // cover picture whose copy carries the backup; empty for a plain file
  std::string carrierPath;  // the backup file; its parent folder is the location's folder
  BackupSyncKindV1 syncKind = BackupSyncKindV1::deviceOnly;

  friend bool operator==(const BackupLocationV1&, const BackupLocationV1&) = default;
};

// At most this many backup locations are collected or kept after migration.
inline constexpr std::size_t kMaxBackupLocations = 4;

// Writers append the record's map (always every field; an absent vendor as nil).
void write_walletlink_account(vk::codec::Writer& writer, const WalletLinkAccountV1& account);
void write_backup_location(vk::codec::Writer& writer, const BackupLocationV1& location);

// Readers take the reader at the value (map or array form).
[[nodiscard]] vk::codec::Result<void> read_walletlink_account(vk::codec::Reader& reader,
                                                              WalletLinkAccountV1& out);
[[nodiscard]] vk::codec::Result<std::vector<WalletLinkAccountV1>> read_walletlink_accounts(
    vk::codec::Reader& reader);
[[nodiscard]] vk::codec::Result<BackupLocationV1> read_backup_location(vk::codec::Reader& reader);
[[nodiscard]] vk::codec::Result<void> read_backup_location(vk::codec::Reader& reader,
                                                           BackupLocationV1& out);

// The two enumerations: value text, bin holding it, index, or a one-entry map with a nil value.
[[nodiscard]] vk::codec::Result<BackupSyncKindV1> read_backup_sync_kind(vk::codec::Reader& reader);
[[nodiscard]] vk::codec::Result<BackupModeV1> read_backup_mode(vk::codec::Reader& reader);

// The locations to show, check and write to: the legacy location first, then the list, skipping
// inert ones and folders already listed; at most four copies. The payload is not changed.
[[nodiscard]] std::vector<BackupLocationV1> collect_backup_locations(
    const LoginStegoPayloadV1& payload);

// Folds the legacy single location into the list (front), unless it is inert or its folder is
// already listed, then keeps at most four. The legacy field is absent afterwards in every case.
void migrate_legacy_backup_location(LoginStegoPayloadV1& payload);

}  // namespace vk::auth
