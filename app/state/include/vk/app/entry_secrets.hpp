// The secret half of a vault entry: its password, notes, custom fields and password history.
//
// The session entry store encodes this record before sealing it and decodes it after opening it;
// the record never leaves the process in this form. Every text is a wiped text, so a record (also
// the pieces a failed decode had built) wipes everything it holds when it is released.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vk/auth/entry_records.hpp"
#include "vk/codec/msgpack.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {

struct EntrySecretsV1 {
  vk::auth::SecretText password;
  std::optional<vk::auth::SecretText> notes;
  vk::auth::CustomFieldList custom_fields;
  vk::auth::PasswordHistoryList password_history;

  EntrySecretsV1() = default;
  EntrySecretsV1(const EntrySecretsV1&) = default;
  EntrySecretsV1(EntrySecretsV1&&) = default;
  EntrySecretsV1& operator=(const EntrySecretsV1&) = default;
  EntrySecretsV1& operator=(EntrySecretsV1&&) = default;
  ~EntrySecretsV1() { wipe(); }

  // Every text zero-filled over its capacity, notes set to none, both lists wiped and emptied.
  void wipe() noexcept;

  friend bool operator==(const EntrySecretsV1&, const EntrySecretsV1&) = default;
};

// The named-field map form: {password, notes (nil when none), custom_fields, password_history},
// every value in its smallest form. The bytes come back in a SecretBuffer.
[[nodiscard]] vk::codec::Result<vk::memory::SecretBuffer> encode_entry_secrets(
    const EntrySecretsV1& secrets);

// Reads one record (map or array form) from the start of `bytes`; bytes after it are ignored. A
// failure leaves nothing behind: what was decoded wipes itself.
[[nodiscard]] vk::codec::Result<EntrySecretsV1> decode_entry_secrets(
    std::span<const std::uint8_t> bytes);

}  // namespace vk::app
