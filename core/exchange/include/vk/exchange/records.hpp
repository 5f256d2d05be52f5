// The records that exchange packages carry, their one reader and their one writer.
//
// Every text of a record lives in a SecretString and every list in wiping storage, so releasing a
// record (or a whole payload) overwrites what it held.
//
// One reader serves two kinds of input, chosen by ReadMode:
//   Tree: a package document already parsed into a value tree. A key given twice in one object is
//         read with its last value; records must be objects.
//   Text: a structured entry text or a legacy TOTP document. A key given twice fails the read,
//         and records may also be written positionally as an array of their values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/codec/json.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::exchange {

using Text = vk::memory::SecretString;
using OptionalText = std::optional<Text>;
template <class T>
using WipingList = std::vector<T, vk::memory::ZeroizingAllocator<T>>;
using TextList = WipingList<Text>;
using Buffer = vk::memory::SecureString;  // the writers' output

struct CustomFieldRecord {
  Text label;
  Text value;
  bool sensitive = false;
  std::optional<std::string> kind;
};
using CustomFieldRecords = WipingList<CustomFieldRecord>;

struct PasswordRecord {
  OptionalText id;
  Text name;
  Text username;
  Text password;
  OptionalText url;
  OptionalText notes;
  Text category;
  OptionalText folder;
  TextList tags;
  CustomFieldRecords custom_fields;
  bool favorite = false;
  Text created_at;
  Text updated_at;
};

struct TotpRecord {
  OptionalText id;
  Text issuer;
  Text account;
  Text secret;
  Text algorithm;
  std::uint32_t digits = 0;
  std::uint32_t period = 0;
  bool favorite = false;
  std::optional<std::string> domain;
  OptionalText created_at;
};

struct LegacyTotpRecord {
  OptionalText id;
  Text issuer;
  Text account;
  Text secret;
  Text algorithm;
  std::uint32_t digits = 0;
  std::uint32_t period = 0;
  bool is_favorite = false;
};

struct NoteRecord {
  OptionalText id;
  Text title;
  Text body;
  Text category;
  TextList tags;
  CustomFieldRecords custom_fields;
  bool favorite = false;
  Text created_at;
  Text updated_at;
};

struct ChecklistItem {
  OptionalText id;
  Text text;
  bool done = false;
};

struct ChecklistRecord {
  OptionalText id;
  Text title;
  WipingList<ChecklistItem> items;
  bool favorite = false;
  Text created_at;
  Text updated_at;
};

struct WalletRecord {
  OptionalText id;
  Text label;
  OptionalText hdkey_cbor_hex;
  TextList addresses;
  Text network;
  bool favorite = false;
  OptionalText vendor;
  std::optional<bool> officially_supported;
  std::optional<std::string> kind;
  OptionalText password;
  OptionalText notes;
  TextList tags;
  CustomFieldRecords custom_fields;
  Text created_at;
  OptionalText updated_at;
};

struct ContactRecord {
  OptionalText id;
  Text name;
  Text group;
  CustomFieldRecords fields;
  OptionalText notes;
  TextList tags;
  bool favorite = false;
  Text created_at;
  Text updated_at;
};

bool operator==(const CustomFieldRecord& a, const CustomFieldRecord& b);
bool operator==(const PasswordRecord& a, const PasswordRecord& b);
bool operator==(const TotpRecord& a, const TotpRecord& b);
bool operator==(const NoteRecord& a, const NoteRecord& b);
bool operator==(const ChecklistItem& a, const ChecklistItem& b);
bool operator==(const ChecklistRecord& a, const ChecklistRecord& b);
bool operator==(const WalletRecord& a, const WalletRecord& b);
bool operator==(const ContactRecord& a, const ContactRecord& b);

// ---- Reading -----------------------------------------------------------------------------------

enum class ReadMode { Tree, Text };

// Why a read failed (the wording is for diagnosis; callers map failures to their own outcomes).
using ReadResult = std::expected<void, std::string>;

template <class R>
using RecordRead = std::expected<R, std::string>;

[[nodiscard]] RecordRead<CustomFieldRecord> read_custom_field_record(const codec::json::Value& v,
                                                                     ReadMode mode);
[[nodiscard]] RecordRead<PasswordRecord> read_password_record(const codec::json::Value& v,
                                                              ReadMode mode);
[[nodiscard]] RecordRead<TotpRecord> read_totp_record(const codec::json::Value& v, ReadMode mode);
[[nodiscard]] RecordRead<LegacyTotpRecord> read_legacy_totp_record(const codec::json::Value& v);
[[nodiscard]] RecordRead<NoteRecord> read_note_record(const codec::json::Value& v, ReadMode mode);
[[nodiscard]] RecordRead<ChecklistItem> read_checklist_item(const codec::json::Value& v,
                                                            ReadMode mode);
[[nodiscard]] RecordRead<ChecklistRecord> read_checklist_record(const codec::json::Value& v,
                                                                ReadMode mode);
[[nodiscard]] RecordRead<WalletRecord> read_wallet_record(const codec::json::Value& v,
                                                          ReadMode mode);
[[nodiscard]] RecordRead<ContactRecord> read_contact_record(const codec::json::Value& v,
                                                            ReadMode mode);
// The kind of a document object: other keys are skipped, a second `kind` fails, null is none.
[[nodiscard]] RecordRead<std::optional<std::string>> read_kind_probe(const codec::json::Value& v);

// A section: an array of records, one failure failing the whole list.
template <class R>
[[nodiscard]] RecordRead<WipingList<R>> read_record_list(const codec::json::Value& v,
                                                         ReadMode mode);

[[nodiscard]] TotpRecord totp_from_legacy(LegacyTotpRecord legacy);

// ---- Limits ------------------------------------------------------------------------------------
// Byte lengths of UTF-8 text, as the record forms bound them.

[[nodiscard]] bool custom_field_records_within_limits(const CustomFieldRecords& fields);
[[nodiscard]] bool password_record_within_limits(const PasswordRecord& r);
[[nodiscard]] bool totp_record_within_limits(const TotpRecord& r);
[[nodiscard]] bool note_record_within_limits(const NoteRecord& r);
[[nodiscard]] bool checklist_record_within_limits(const ChecklistRecord& r);  // items included
[[nodiscard]] bool wallet_record_within_limits(const WalletRecord& r);  // addresses included
[[nodiscard]] bool contact_record_within_limits(const ContactRecord& r);

inline constexpr std::size_t kMaxChecklistItems = 200;
inline constexpr std::size_t kMaxWalletAddresses = 50;

// ---- Writing -----------------------------------------------------------------------------------
// Compact JSON: keys in declared order, absent optional members and empty optional lists left out.

void write_custom_field_list(Buffer& out, std::string_view key, const CustomFieldRecords& fields,
                             bool first);
void write_password_record(Buffer& out, const PasswordRecord& r);
void write_totp_record(Buffer& out, const TotpRecord& r);
void write_note_record(Buffer& out, const NoteRecord& r);
void write_checklist_record(Buffer& out, const ChecklistRecord& r);
void write_wallet_record(Buffer& out, const WalletRecord& r);
void write_contact_record(Buffer& out, const ContactRecord& r);

}  // namespace vk::exchange
