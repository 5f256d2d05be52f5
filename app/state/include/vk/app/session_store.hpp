// The session entry store: while the vault is unlocked, every entry's public fields are held
// readable and its secrets (EntrySecretsV1) only sealed, under XChaCha20-Poly1305 with a key
// derived from the App Root Key and the entry's identifier as associated data. A command that
// needs a secret opens that one entry, uses it and releases it again (wiped).
//
// The store has no lock of its own: it lives in the state member `session_entry_store` and every
// access happens under that member's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/app/app_error.hpp"
#include "vk/app/entry_secrets.hpp"
#include "vk/auth/entry_records.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {

inline constexpr std::string_view kSessionStoreKeyInfo = "vornakite.session-store.entries-key.v1";
inline constexpr std::string_view kSessionStoreEntryAadPrefix = "vornakite.session-store.entry.v1:";

// One entry of the store: the public fields and the sealed secrets (nonce, ciphertext, tag).
struct SealedStoreEntry {
  vk::auth::SecretText id;
  vk::auth::SecretText name;
  vk::auth::SecretText entry_type;
  vk::auth::SecretText username;
  std::optional<vk::auth::SecretText> url;
  vk::auth::SecretText category;
  vk::auth::SecretText created_at;
  vk::auth::SecretText updated_at;
  vk::auth::SecureVector<vk::auth::SecretText> tags;
  bool favorite = false;
  std::vector<std::uint8_t> sealed_secrets;  // ciphertext only: freed without a wipe

  SealedStoreEntry() = default;
  SealedStoreEntry(SealedStoreEntry&&) = default;
  SealedStoreEntry& operator=(SealedStoreEntry&&) = default;
  SealedStoreEntry(const SealedStoreEntry&) = default;
  SealedStoreEntry& operator=(const SealedStoreEntry&) = default;
  ~SealedStoreEntry() { wipe_public_fields(); }

  void wipe_public_fields() noexcept;
};

using SealedStoreEntryList = std::vector<SealedStoreEntry>;

struct SessionEntryStore {
  vk::memory::SecretBuffer key;  // 32 bytes, locked in memory
  SealedStoreEntryList entries;

  // The first entry whose identifier equals `id` byte for byte, or nullptr.
  [[nodiscard]] const SealedStoreEntry* find(std::string_view id) const;
};

// Derives the store key from the App Root Key bytes, seals every given entry's secrets and wipes
// the given entries (on failure too).
[[nodiscard]] std::expected<SessionEntryStore, AppError> build_session_entry_store(
    std::span<const std::uint8_t> key_material, vk::auth::StegoEntryList entries);

// Copies of an entry's public fields (sealed_secrets left empty) and of its secrets.
[[nodiscard]] std::pair<SealedStoreEntry, EntrySecretsV1> split_stego_entry(
    const vk::auth::StegoEntryV1& entry);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, AppError> seal_entry_secrets(
    std::span<const std::uint8_t> key, std::string_view entry_id, const EntrySecretsV1& secrets);

[[nodiscard]] std::expected<EntrySecretsV1, AppError> unseal_entry_secrets(
    std::span<const std::uint8_t> key, std::string_view entry_id,
    std::span<const std::uint8_t> sealed_secrets);

[[nodiscard]] vk::auth::StegoEntryV1 join_entry_with_secrets(const SealedStoreEntry& entry,
                                                             const EntrySecretsV1& secrets);

[[nodiscard]] vk::auth::StegoEntryList clone_stego_entries(const vk::auth::StegoEntryList& entries);

// Opens and joins every entry in order; the first failure ends the read and wipes what was
// joined so far.
[[nodiscard]] std::expected<vk::auth::StegoEntryList, AppError> open_all_store_entries(
    const SessionEntryStore& store);

// Splits each entry and seals its secrets under `key`, in the list's order.
[[nodiscard]] std::expected<SealedStoreEntryList, AppError> seal_store_entries(
    std::span<const std::uint8_t> key, const vk::auth::StegoEntryList& entries);

}  // namespace vk::app
