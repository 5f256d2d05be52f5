// The stego vault's content: one VaultRecord, written as one MessagePack document.
//
// Every record is a map keyed by its field names in declaration order, every field written every
// time; lengths and integers take their shortest forms; identifiers and byte strings are bin;
// the previous state of a history record is an array of integers. Entry field values and TOTP
// secrets are held in wiping strings.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/memory/zeroizing_allocator.hpp"
#include "vk/vault/error.hpp"

namespace vk::vault {

using Bytes = std::vector<std::uint8_t>;
using Uuid = std::array<std::uint8_t, 16>;  // canonical byte order of its hexadecimal text
using vk::memory::SecretString;

// A UTC instant with nanosecond resolution. `nanos` may reach 1,999,999,999 for a leap second.
struct Instant {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Instant&) const = default;
};
// RFC 3339 with a Z: no fraction, or 3, 6 or 9 digits as the nanoseconds need; years outside
// 0..9999 with a sign and at least four digits.
[[nodiscard]] std::string format_instant(const Instant& instant);
// Reads an RFC 3339 date-time ("T"/"t"/space between date and time, 1 to 9 fraction digits, "Z"/"z"
// or a numeric offset, second 60 as a leap second) as the UTC instant. nullopt when it is not one.
[[nodiscard]] std::optional<Instant> parse_instant(std::string_view text);
[[nodiscard]] Instant utc_now();

struct VaultArgon2Params {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
};

struct VaultRecordHeader {
  std::uint32_t version = 0;
  Uuid vault_id{};
  Bytes salt;
  VaultArgon2Params argon2;
  Instant created_at;
  Instant modified_at;
  std::uint64_t entry_count = 0;
};

enum class EntryType {
  Login,
  SecureNote,
  Card,
  BankAccount,
  Identity,
  CryptoWallet,
  SshKey,
  ApiKey,
  License,
  WiFi,
  Custom,
};
enum class FieldType {
  Text,
  Password,
  Email,
  Url,
  Phone,
  Number,
  Date,
  TextArea,
  Totp,
  CreditCard,
};
enum class ChangeType { Created, Modified, PasswordChanged, Restored };

[[nodiscard]] const char* entry_type_text(EntryType type) noexcept;
[[nodiscard]] const char* field_type_text(FieldType type) noexcept;
[[nodiscard]] const char* change_type_text(ChangeType type) noexcept;

// The value is secret: its storage, spare capacity included, is zeroed when released.
struct EntryField {
  std::string name;
  SecretString value;
  bool sensitive = false;
  FieldType field_type = FieldType::Text;
};

struct VaultEntry {
  Uuid id{};
  EntryType entry_type = EntryType::Login;
  std::string name;
  std::optional<Uuid> category_id;
  std::vector<EntryField> fields;
  std::vector<std::string> tags;
  std::optional<std::string> notes;
  bool favorite = false;
  Instant created_at;
  Instant modified_at;
  std::optional<Instant> accessed_at;
  std::optional<std::string> icon;
  std::vector<Uuid> attachments;
};

struct VaultCategory {
  Uuid id{};
  std::string name;
  std::optional<Uuid> parent_id;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::int32_t sort_order = 0;
  Instant created_at;
};

struct HistoryRecord {
  Uuid id{};
  Instant timestamp;
  ChangeType change_type = ChangeType::Created;
  Bytes previous_state;
};

struct TotpAccount {
  Uuid id{};
  std::string name;
  std::optional<std::string> issuer;
  SecretString secret;  // base32 text
  std::uint32_t digits = 6;
  std::uint64_t period = 30;
  std::string kind = "totp";
  std::uint64_t counter = 0;
  std::optional<std::string> algorithm;
  std::string domain;
  bool domain_auto_detected = false;
  bool is_favorite = false;
  std::string created_at;  // stored text, written unchanged
};

struct VaultSettings {
  std::uint8_t default_password_length = 0;
  bool password_uppercase = false;
  bool password_lowercase = false;
  bool password_numbers = false;
  bool password_symbols = false;
  std::uint32_t clipboard_timeout = 0;
  std::optional<std::string> ui_language;
  std::vector<TotpAccount> totp_accounts;
};

struct VaultPayload {
  std::vector<VaultEntry> entries;
  std::vector<VaultCategory> categories;
  // History lists by identifier. The document writes the pairs in this map's order.
  std::map<Uuid, std::vector<HistoryRecord>> history;
  VaultSettings settings;
};

struct VaultRecord {
  VaultRecordHeader header;
  VaultPayload payload;
};

// The complete document, in a buffer that wipes itself (it holds every secret of the vault).
// Fails only when memory runs out (SerializationError).
[[nodiscard]] std::expected<vk::memory::SecureBytes, VaultError> write_vault_record(
    const VaultRecord& record);

}  // namespace vk::vault
