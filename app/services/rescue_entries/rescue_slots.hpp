// Vault-rescue entries: the sixteen sealed slots of the login payload that let a hidden vault open
// with its password on a new machine, their keys and owner marks, storing the entry of a container
// that just opened, the record of the vault that holds a slot, and freeing a slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/crypto/rescue_slots.hpp"
#include "vk/hidden_vault/container.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {

namespace hv = vk::hidden_vault;

[[nodiscard]] std::expected<std::vector<std::uint8_t>, AppError> decode_backup_bundle_base64(
    std::string_view text);
[[nodiscard]] std::expected<SecretBuffer, AppError> derive_vault_rescue_entry_key(
    std::string_view password);
// The login payload's slots unsealed, or sixteen fresh ones when it holds none.
[[nodiscard]] std::expected<vk::crypto::VaultRescueSlotSet, AppError> load_vault_rescue_slots(
    AppState& state);
// Bit i of `committed` marks slot i as in use by a proven rescue: it is never chosen, unless it is
// in `own` (the container's own slots, whose entries it no longer depends on), which come first.
// Among the other slots one that opens with the key is taken, else any; Validation "all rescue
// slots are in use" when all sixteen are marked and none is the container's own.
[[nodiscard]] std::expected<std::size_t, AppError> choose_vault_rescue_slot(
    const vk::crypto::VaultRescueSlotSet& slots, std::span<const std::uint8_t> entry_key,
    std::uint16_t committed = 0, std::uint16_t own = 0);
// A slot's entry is sealed under a nonce whose last eight bytes are a keyed digest, under the
// entry key, of the sealing container's content key and the nonce's random first sixteen bytes:
// to anyone without the password it is random like any nonce, and with it a container tells its
// own entries from those of other containers that share the password.
[[nodiscard]] std::expected<vk::crypto::SealedRescueSlot, AppError> seal_owned_rescue_entry(
    const vk::crypto::VaultRescueEntry& entry, std::span<const std::uint8_t> entry_key,
    std::span<const std::uint8_t> content_key);
// The slots that open with `entry_key` and carry the owner mark of `content_key`.
[[nodiscard]] std::uint16_t own_rescue_slots(const vk::crypto::VaultRescueSlotSet& slots,
                                             std::span<const std::uint8_t> entry_key,
                                             std::span<const std::uint8_t> content_key);
[[nodiscard]] std::expected<void, AppError> seal_vault_rescue_slots(
    AppState& state, const vk::crypto::VaultRescueSlotSet& slots);
[[nodiscard]] AppError make_rescue_slot_replace_error(std::string_view error);
// Puts `entry` (the one that just opened the container whose content key is `content_key`) into
// the login's slots unless a slot holds it already; its slot is then marked in use, and the
// container's other own slots, whose entries no longer open it, are freed in the same save.
// Errors: the slot loading's, "rescue seal failed: ", the chooser's, the save's.
[[nodiscard]] std::expected<void, AppError> copy_rescue_entry_into_login_slots(
    AppState& state, std::span<const std::uint8_t> entry_key,
    const vk::crypto::VaultRescueEntry& entry, std::span<const std::uint8_t> content_key);
// The backup's sixteen slots, or none (never an error).
[[nodiscard]] std::optional<vk::crypto::VaultRescueSlotSet> read_vault_rescue_slots_from_backup(
    std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> entropy);

struct RescueEntryReport {
  std::optional<std::string> blocked_reason;
  bool rescue_proven = false;
  bool migrated_from_password = false;
};
[[nodiscard]] std::expected<RescueEntryReport, AppError> store_vault_rescue_entry(
    AppState& state, hv::OpenContainer& container, std::string_view password);

// Notes that `slot` holds the rescue of the container at `path`, as of now. Saves only when the
// record kept for the slot names another path or another day, so that opening a vault again does
// not rewrite the login picture each time.
[[nodiscard]] std::expected<void, AppError> note_vault_rescue_holder(AppState& state,
                                                                     std::size_t slot,
                                                                     const std::string& path);

// Frees `slot` (fresh random bytes, no longer marked in use, its record dropped) and saves; the
// backups are refreshed so that they carry the freed set too. Validation "Unknown rescue slot"
// for a slot that is not in use.
[[nodiscard]] std::expected<void, AppError> free_vault_rescue_slot(AppState& state,
                                                                   std::size_t slot);

}  // namespace vk::app
