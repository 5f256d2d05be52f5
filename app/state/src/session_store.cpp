#include "vk/app/session_store.hpp"

#include <string>

#include "vk/crypto/crypto.hpp"

namespace vk::app {
namespace {

using vk::auth::SecretText;
using vk::auth::StegoEntryList;
using vk::auth::StegoEntryV1;

// The blob opens only together with the identifier it was sealed for.
std::vector<std::uint8_t> entry_aad(std::string_view entry_id) {
  std::vector<std::uint8_t> aad;
  aad.reserve(kSessionStoreEntryAadPrefix.size() + entry_id.size());
  aad.insert(aad.end(), kSessionStoreEntryAadPrefix.begin(), kSessionStoreEntryAadPrefix.end());
  aad.insert(aad.end(), entry_id.begin(), entry_id.end());
  return aad;
}

void wipe_entries(StegoEntryList& entries) noexcept {
  vk::auth::zeroize_stego_entries(entries);
}

}  // namespace

void SealedStoreEntry::wipe_public_fields() noexcept {
  id.wipe();
  name.wipe();
  entry_type.wipe();
  username.wipe();
  if (url) url->wipe();
  url.reset();
  category.wipe();
  created_at.wipe();
  updated_at.wipe();
  vk::auth::wipe_spare_capacity(tags);
  for (auto& tag : tags) tag.wipe();
  tags.clear();
  favorite = false;
}

const SealedStoreEntry* SessionEntryStore::find(std::string_view id) const {
  for (const auto& entry : entries) {
    if (entry.id.view() == id) return &entry;
  }
  return nullptr;
}

std::pair<SealedStoreEntry, EntrySecretsV1> split_stego_entry(const StegoEntryV1& entry) {
  SealedStoreEntry pub;
  pub.id = entry.id;
  pub.name = entry.name;
  pub.entry_type = entry.entry_type;
  pub.username = entry.username;
  pub.url = entry.url;
  pub.category = entry.category;
  pub.created_at = entry.created_at;
  pub.updated_at = entry.updated_at;
  pub.tags = entry.tags;
  pub.favorite = entry.favorite;
  EntrySecretsV1 secrets;
  secrets.password = entry.password;
  secrets.notes = entry.notes;
  secrets.custom_fields = entry.custom_fields;
  secrets.password_history = entry.password_history;
  return {std::move(pub), std::move(secrets)};
}

StegoEntryV1 join_entry_with_secrets(const SealedStoreEntry& entry, const EntrySecretsV1& secrets) {
  StegoEntryV1 full;
  full.id = entry.id;
  full.name = entry.name;
  full.entry_type = entry.entry_type;
  full.username = entry.username;
  full.password = secrets.password;
  full.url = entry.url;
  full.notes = secrets.notes;
  full.category = entry.category;
  full.tags = entry.tags;
  full.custom_fields = secrets.custom_fields;
  full.password_history = secrets.password_history;
  full.favorite = entry.favorite;
  full.created_at = entry.created_at;
  full.updated_at = entry.updated_at;
  return full;
}

StegoEntryList clone_stego_entries(const StegoEntryList& entries) {
  StegoEntryList copy;
  copy.reserve(entries.size());
  for (const auto& entry : entries) copy.push_back(entry);
  return copy;
}

std::expected<std::vector<std::uint8_t>, AppError> seal_entry_secrets(
    std::span<const std::uint8_t> key, std::string_view entry_id, const EntrySecretsV1& secrets) {
  // The encoding lives in a SecretBuffer, which zero-fills its whole block on release.
  auto encoded = encode_entry_secrets(secrets);
  if (!encoded) {
    return std::unexpected(AppError::crypto("session-store serialize: " + encoded.error().text));
  }
  const auto aad = entry_aad(entry_id);
  auto sealed = vk::crypto::xchacha20poly1305_seal(key, encoded->bytes(), aad);
  if (!sealed) {
    return std::unexpected(AppError::crypto("session-store encrypt: " +
                                            vk::crypto::format_crypto_error(sealed.error())));
  }
  return std::move(*sealed);
}

std::expected<EntrySecretsV1, AppError> unseal_entry_secrets(
    std::span<const std::uint8_t> key, std::string_view entry_id,
    std::span<const std::uint8_t> sealed_secrets) {
  const auto aad = entry_aad(entry_id);
  auto plain = vk::crypto::xchacha20poly1305_open(key, sealed_secrets, aad);
  if (!plain) {
    return std::unexpected(AppError::crypto("session-store decrypt: " +
                                            vk::crypto::format_crypto_error(plain.error())));
  }
  auto secrets = decode_entry_secrets(plain->bytes());
  if (!secrets) {
    return std::unexpected(AppError::crypto("session-store decode: " + secrets.error().text));
  }
  return std::move(*secrets);
}

std::expected<SealedStoreEntryList, AppError> seal_store_entries(std::span<const std::uint8_t> key,
                                                                 const StegoEntryList& entries) {
  SealedStoreEntryList sealed;
  sealed.reserve(entries.size());
  for (const auto& entry : entries) {
    auto [pub, secrets] = split_stego_entry(entry);
    auto blob = seal_entry_secrets(key, entry.id.view(), secrets);
    if (!blob) return std::unexpected(std::move(blob.error()));
    pub.sealed_secrets = std::move(*blob);
    sealed.push_back(std::move(pub));
  }
  return sealed;
}

std::expected<StegoEntryList, AppError> open_all_store_entries(const SessionEntryStore& store) {
  StegoEntryList joined;
  joined.reserve(store.entries.size());
  for (const auto& entry : store.entries) {
    auto secrets = unseal_entry_secrets(store.key.bytes(), entry.id.view(), entry.sealed_secrets);
    if (!secrets) {
      wipe_entries(joined);
      return std::unexpected(std::move(secrets.error()));
    }
    joined.push_back(join_entry_with_secrets(entry, *secrets));
  }
  return joined;
}

std::expected<SessionEntryStore, AppError> build_session_entry_store(
    std::span<const std::uint8_t> key_material, StegoEntryList entries) {
  auto key =
      vk::crypto::hkdf_sha256(key_material, {}, vk::crypto::as_bytes(kSessionStoreKeyInfo), 32);
  if (!key) {
    wipe_entries(entries);
    return std::unexpected(AppError::crypto("session-store key derive: " +
                                            vk::crypto::format_crypto_error(key.error())));
  }
  if (!key->locked()) {
    wipe_entries(entries);
    return std::unexpected(AppError::crypto("session-store key: memory lock unavailable"));
  }
  SessionEntryStore store;
  store.key = std::move(*key);
  auto sealed = seal_store_entries(store.key.bytes(), entries);
  wipe_entries(entries);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  store.entries = std::move(*sealed);
  return store;
}

}  // namespace vk::app
