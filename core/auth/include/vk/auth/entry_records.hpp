// One vault entry and its two lists of sub-records, as they travel in every payload that carries
// entries (the login payload, the decoy payload, the backup payload).
//
// Every text of these records is held in a SecretText, so a record wipes all it holds when it is
// released: there is no way to drop an entry, a custom field or a history item without the wipe.
// The zeroize_* functions are the explicit first step of that release; callers use them when they
// want the contents gone before the storage is (the vault write path after sealing a list).
//
// The codec neither checks nor bounds the contents: timestamps are not parsed, entry types and
// categories are not looked at, and no text or list length is limited here. The bounds that apply
// belong to the enclosing payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vk/codec/msgpack.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::auth {

// A list whose blocks are wiped as they go back to the heap (also the old block on growth).
template <class T>
using SecureVector = std::vector<T, vk::memory::ZeroizingAllocator<T>>;

// A wiped text with value comparison, so that records holding texts compare by content.
class SecretText : public vk::memory::SecretString {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : SecretString(text) {}
  explicit SecretText(const char* text) : SecretString(std::string_view(text)) {}

  friend bool operator==(const SecretText& a, const SecretText& b) noexcept {
    return a.view() == b.view();
  }
};

// Overwrites n bytes of raw storage (a list's spare capacity, which holds no live objects) with
// zeros through stores the optimiser may not remove.
void zero_raw_storage(void* p, std::size_t n) noexcept;

// Zero-fills the storage of a list behind its last element up to its capacity.
template <class Vec>
void wipe_spare_capacity(Vec& list) noexcept {
  using T = typename Vec::value_type;
  const std::size_t spare = list.capacity() - list.size();
  if (spare != 0) {
    zero_raw_storage(static_cast<void*>(list.data() + list.size()), spare * sizeof(T));
  }
}

// Closed list of kinds; the in-memory value is the index.
enum class CustomFieldKind : std::uint8_t {
  text = 0,
  password = 1,
  url = 2,
  email = 3,
  phone = 4,
  date = 5,
  address = 6,
};

// The lower-case text form of a kind ("text", "password", ...).
[[nodiscard]] std::string_view custom_field_kind_text(CustomFieldKind kind) noexcept;
// Whole-text, case-sensitive match against the seven kind texts; anything else gives none. Callers
// trim the text themselves and treat an empty kind text as `text`.
[[nodiscard]] std::optional<CustomFieldKind> parse_custom_field_kind(
    std::string_view text) noexcept;

struct CustomFieldV1 {
  SecretText label;
  SecretText value;
  bool sensitive = false;
  CustomFieldKind kind = CustomFieldKind::text;

  friend bool operator==(const CustomFieldV1&, const CustomFieldV1&) = default;
};

struct PasswordHistoryV1 {
  SecretText password;
  SecretText replaced_at;

  friend bool operator==(const PasswordHistoryV1&, const PasswordHistoryV1&) = default;
};

struct StegoEntryV1 {
  SecretText id;
  SecretText name;
  SecretText entry_type;
  SecretText username;
  SecretText password;
  std::optional<SecretText> url;
  std::optional<SecretText> notes;
  SecretText category;
  SecureVector<SecretText> tags;
  SecureVector<CustomFieldV1> custom_fields;
  SecureVector<PasswordHistoryV1> password_history;  // newest first
  bool favorite = false;
  SecretText created_at;
  SecretText updated_at;

  friend bool operator==(const StegoEntryV1&, const StegoEntryV1&) = default;
};

using StegoEntryList = SecureVector<StegoEntryV1>;
using CustomFieldList = SecureVector<CustomFieldV1>;
using PasswordHistoryList = SecureVector<PasswordHistoryV1>;

// Writers append one record to the writer's output (the caller has written the list's header).
void write_stego_entry(vk::codec::Writer& writer, const StegoEntryV1& entry);
void write_custom_field(vk::codec::Writer& writer, const CustomFieldV1& field);
void write_password_history_item(vk::codec::Writer& writer, const PasswordHistoryV1& item);

// Readers take the reader positioned at a list value and read one record per element, each in map
// or array form. On failure nothing of the list survives; what was read wipes itself.
[[nodiscard]] vk::codec::Result<StegoEntryList> read_stego_entries(vk::codec::Reader& reader);
[[nodiscard]] vk::codec::Result<CustomFieldList> read_custom_fields(vk::codec::Reader& reader);
[[nodiscard]] vk::codec::Result<PasswordHistoryList> read_password_history(
    vk::codec::Reader& reader);

// One record at the reader's position, into a record pre-set to its defaults.
[[nodiscard]] vk::codec::Result<void> read_stego_entry(vk::codec::Reader& reader,
                                                       StegoEntryV1& out);
[[nodiscard]] vk::codec::Result<void> read_custom_field(vk::codec::Reader& reader,
                                                        CustomFieldV1& out);
[[nodiscard]] vk::codec::Result<void> read_password_history_item(vk::codec::Reader& reader,
                                                                 PasswordHistoryV1& out);

// Wipes: every text is overwritten over its whole capacity and left empty; storage stays
// allocated for the owner to free.
void zeroize_custom_field(CustomFieldV1& field) noexcept;  // kind is kept
void zeroize_password_history(PasswordHistoryV1& item) noexcept;
void zeroize_stego_entry(StegoEntryV1& entry) noexcept;
// Wipes spare capacity and every entry, empties the list and releases the former entries; the
// list's own block stays allocated (and zeroed) for its owner.
void zeroize_stego_entries(StegoEntryList& entries) noexcept;

}  // namespace vk::auth
