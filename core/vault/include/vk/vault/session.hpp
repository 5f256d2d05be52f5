// An open stego vault: its record, the carrier it lives in, and the save path that re-seals the
// record and replaces the carrier picture.
//
// Nothing in the program opens a stego vault yet, so nothing fills a session outside tests. The
// caller holds the application's stego-vault lock across every read-change-save sequence.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "vk/memory/secret_buffer.hpp"
#include "vk/stego/picture.hpp"
#include "vk/vault/carrier.hpp"
#include "vk/vault/error.hpp"
#include "vk/vault/records.hpp"

namespace vk::vault {

struct StegoVaultSession {
  std::optional<VaultRecord> record;
  std::uint64_t entry_limit = 0;
  vk::memory::SecretBuffer vault_key;  // ChaCha20-Poly1305 key; also the Stealth order key
  bool hidden_active = false;
  bool stealth = false;
  std::optional<std::filesystem::path> carrier_path;
  std::optional<Bytes> other_region;  // the sealed region this session does not open, verbatim
  std::optional<StegoVaultHeader> header;
  bool dirty = false;
};

using Clock = std::function<Instant()>;

// Seals the record, lays it into the container beside the other region, embeds it into a fresh
// decode of the carrier and replaces the carrier by an atomic rename. Does nothing when the
// session is clean. A failure leaves the carrier as it was and the session dirty.
[[nodiscard]] std::expected<void, VaultError> save_stego_vault(StegoVaultSession& session);

// Reads and decodes the carrier within the picture limits (legacy marker rewritten first).
[[nodiscard]] std::expected<vk::stego::Picture, VaultError> load_carrier(
    const std::filesystem::path& path);
[[nodiscard]] vk::stego::PictureResult<Bytes> encode_carrier_png(const vk::stego::Picture& picture);
// Writes the bytes to a fresh temporary beside the carrier (dot and 24 hex digits, exclusive,
// mode 0600, flushed), gives it the carrier's permission bits, renames it over the carrier and
// flushes the folder.
[[nodiscard]] std::expected<void, VaultError> swap_carrier_into_place(
    const std::filesystem::path& carrier_path, std::span<const std::uint8_t> bytes);

// Appends the entry (wiped when refused) and returns its identifier.
[[nodiscard]] std::expected<Uuid, VaultError> append_vault_entry(StegoVaultSession& session,
                                                                 VaultEntry entry,
                                                                 const Clock& now = utc_now);
// Marks the session changed (whatever the search finds), removes the first entry with this
// identifier (its secrets wiped) and updates the header's count and time. False when nothing was
// removed (no record, or no such entry).
bool remove_stego_vault_entry(StegoVaultSession& session, const Uuid& id,
                              const Clock& now = utc_now);
[[nodiscard]] std::expected<std::vector<TotpAccount>, VaultError> clone_totp_accounts(
    const StegoVaultSession& session);
[[nodiscard]] std::expected<void, VaultError> replace_totp_accounts(
    StegoVaultSession& session, std::vector<TotpAccount> accounts, const Clock& now = utc_now);

}  // namespace vk::vault
