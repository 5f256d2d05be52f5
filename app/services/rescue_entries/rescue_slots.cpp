// The vault-rescue slots of the login payload as the hidden-vault opens use them: the entry key
// of a container password, loading and re-sealing the slot set, choosing a slot, storing the entry
// of a container that just opened, freeing a slot, and reading the slots a login backup file
// carries.
#include "services/rescue_entries/rescue_slots.hpp"
#include "services/backup_writing/backup_targets.hpp"
#include "services/backup_writing/file_backup_run.hpp"
#include "services/backup_writing/login_backup.hpp"
#include "services/backup_writing/recovery_bundle_file.hpp"
#include "vk/app/backup_seed.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/keys.hpp"
#include "vk/hidden_vault/rescue.hpp"

#include <bit>
#include <filesystem>
#include <limits>

namespace vk::app {

namespace {

constexpr std::string_view kAllRescueSlotsInUse = "all rescue slots are in use";
constexpr std::size_t kMaxBundleText = 16785408;
constexpr std::size_t kMaxBundleBytes = 8388608;
constexpr std::size_t kMinBundleBytes = 110;

AppError bundle_invalid() {
  return AppError::validation("BACKUP_BUNDLE_INVALID");
}

std::expected<SecretBuffer, AppError> slots_at_rest_key() {
  auto seed = carrier_services().hardware_seed();
  if (!seed) return std::unexpected(AppError::crypto("Device anchor unavailable: " + seed.error()));
  auto key = vk::crypto::hkdf_sha256(
      seed->bytes(), {}, vk::crypto::as_bytes(vk::crypto::kRescueSlotsAtRestKekLabel), 32);
  if (!key) {
    return std::unexpected(AppError::crypto("Seed wrap key derivation failed: " +
                                            vk::crypto::format_crypto_error(key.error())));
  }
  return std::move(*key);
}

// The login backup bundle inside a backup file's bytes: a recovery bundle file ("VKRB") or a
// bare bundle, at least 110 bytes beginning with the version byte 1.
std::optional<std::vector<std::uint8_t>> unwrap_recovery_bundle(
    std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> bundle;
  if (bytes.size() >= 4 && bytes[0] == 'V' && bytes[1] == 'K' && bytes[2] == 'R' &&
      bytes[3] == 'B') {
    auto file = read_recovery_bundle_file(bytes);
    if (!file) return std::nullopt;
    bundle = std::move(file->bundle);
  } else {
    bundle.assign(bytes.begin(), bytes.end());
  }
  if (bundle.size() < kMinBundleBytes || bundle[0] != 1) return std::nullopt;
  return bundle;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, AppError> decode_backup_bundle_base64(
    std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (t.empty() || t.size() > kMaxBundleText) return std::unexpected(bundle_invalid());
  auto bytes = vk::codec::base64_decode_strict(t);
  if (!bytes || bytes->size() > kMaxBundleBytes) return std::unexpected(bundle_invalid());
  return std::move(*bytes);
}

std::expected<SecretBuffer, AppError> derive_vault_rescue_entry_key(std::string_view password) {
  auto root = hv::derive_hydra_envelope_root(vk::crypto::as_bytes(password));
  if (!root) return std::unexpected(AppError::crypto(root.error().message()));
  auto key = vk::crypto::hkdf_sha256(root->bytes(), {},
                                     vk::crypto::as_bytes(vk::crypto::kRescueEntryLabel), 32);
  if (!key) return std::unexpected(AppError::crypto(vk::crypto::format_crypto_error(key.error())));
  return std::move(*key);
}

std::expected<vk::crypto::VaultRescueSlotSet, AppError> load_vault_rescue_slots(AppState& state) {
  const auto fresh_slots = []() -> std::expected<vk::crypto::VaultRescueSlotSet, AppError> {
    auto fresh = vk::crypto::generate_vault_rescue_slots();
    if (!fresh) {
      return std::unexpected(AppError::crypto("Vault rescue slot list failed: " +
                                              vk::crypto::format_crypto_error(fresh.error())));
    }
    return *fresh;
  };
  {
    // A decoy session never touches the real slots.
    auto decoy = state.is_decoy_session.lock();
    if (!decoy) return std::unexpected(std::move(decoy.error()));
    if (**decoy) return fresh_slots();
  }
  std::optional<std::vector<std::uint8_t>> wrapped;
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload) return std::unexpected(make_login_stego_not_open_error());
    wrapped = (**payload)->vault_rescue_slots_wrapped;  // sealed bytes only
  }
  if (!wrapped) return fresh_slots();
  auto key = derive_rescue_slots_wrap_key(state);
  if (!key) return std::unexpected(std::move(key.error()));
  auto plain = vk::crypto::unwrap_vault_rescue_slots(*wrapped, key->bytes());
  if (!plain) {
    return std::unexpected(AppError::crypto("Vault rescue slots unwrap failed: " +
                                            vk::crypto::format_crypto_error(plain.error())));
  }
  auto set = vk::crypto::parse_vault_rescue_slots(plain->bytes());
  if (!set) {
    return std::unexpected(AppError::crypto("Vault rescue slots are malformed: " +
                                            vk::crypto::format_crypto_error(set.error())));
  }
  return *set;
}

std::expected<std::size_t, AppError> choose_vault_rescue_slot(
    const vk::crypto::VaultRescueSlotSet& slots, std::span<const std::uint8_t> entry_key,
    std::uint16_t committed, std::uint16_t own) {
  // The container's own slots come first: it no longer depends on their entries. Otherwise an
  // unmarked slot this password already opens is reused, else any unmarked slot may be drawn.
  // Marked slots hold entries that containers depend on.
  std::array<std::size_t, vk::crypto::kRescueSlotCount> candidates{};
  std::size_t count = 0;
  const auto marked = [committed](std::size_t i) { return ((committed >> i) & 1U) != 0; };
  for (std::size_t i = 0; i < vk::crypto::kRescueSlotCount; ++i) {
    if (((own >> i) & 1U) != 0) candidates[count++] = i;
  }
  for (std::size_t i = 0; i < vk::crypto::kRescueSlotCount && count == 0; ++i) {
    if (marked(i)) continue;
    const std::span<const std::uint8_t> slot(slots.data() + i * vk::crypto::kRescueSlotSize,
                                             vk::crypto::kRescueSlotSize);
    if (vk::crypto::open_vault_rescue_entry(slot, entry_key)) candidates[count++] = i;
  }
  if (count == 0) {
    for (std::size_t i = 0; i < vk::crypto::kRescueSlotCount; ++i) {
      if (!marked(i)) candidates[count++] = i;
    }
  }
  if (count == 0) return std::unexpected(AppError::validation(std::string(kAllRescueSlotsInUse)));
  std::array<std::uint8_t, 8> pick{};
  if (const int err = vk::crypto::fill_os_random(pick); err != 0) {
    return std::unexpected(AppError::crypto("slot index RNG failed: os error " +
                                            std::to_string(err)));
  }
  std::uint64_t r = 0;
  for (std::size_t i = 0; i < pick.size(); ++i) r |= std::uint64_t{pick[i]} << (8 * i);
  return candidates[r % count];
}

std::expected<void, AppError> seal_vault_rescue_slots(AppState& state,
                                                      const vk::crypto::VaultRescueSlotSet& slots) {
  VK_TRY(ensure_write_allowed(state));
  VK_TRY(require_not_decoy(state));
  auto key = slots_at_rest_key();
  if (!key) return std::unexpected(std::move(key.error()));
  auto wrapped = vk::crypto::wrap_vault_rescue_slots(slots, key->bytes());
  if (!wrapped) {
    return std::unexpected(AppError::crypto("Vault rescue slots wrap failed: " +
                                            vk::crypto::format_crypto_error(wrapped.error())));
  }
  auto saved = save_login_payload(
      state,
      [bytes = std::move(*wrapped)](
          vk::auth::LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
        payload.vault_rescue_slots_wrapped = bytes;
        if (payload.changes_since_backup != std::numeric_limits<std::uint32_t>::max()) {
          ++payload.changes_since_backup;
        }
        return {};
      });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

AppError make_rescue_slot_replace_error(std::string_view error) {
  return AppError::crypto("rescue slot replace: " + std::string(error));
}

namespace {

constexpr std::string_view kRescueOwnerLabel = "vornakite.vault-rescue-owner.v1";
constexpr std::size_t kNonceSize = 24;
constexpr std::size_t kNonceRandom = 16;

// The last eight nonce bytes of an entry that `content_key`'s container sealed.
std::optional<std::array<std::uint8_t, kNonceSize - kNonceRandom>> owner_mark(
    std::span<const std::uint8_t> entry_key, std::span<const std::uint8_t> content_key,
    std::span<const std::uint8_t> random) {
  std::vector<std::uint8_t> message;
  message.reserve(kRescueOwnerLabel.size() + content_key.size() + random.size());
  message.insert(message.end(), kRescueOwnerLabel.begin(), kRescueOwnerLabel.end());
  message.insert(message.end(), content_key.begin(), content_key.end());
  message.insert(message.end(), random.begin(), random.end());
  auto digest = vk::crypto::blake3_keyed_hash(entry_key, message);
  vk::memory::secure_zero(message.data(), message.size());
  if (!digest) return std::nullopt;
  std::array<std::uint8_t, kNonceSize - kNonceRandom> mark{};
  std::copy_n(digest->begin(), mark.size(), mark.begin());
  vk::memory::secure_zero(digest->data(), digest->size());
  return mark;
}

}  // namespace

std::expected<vk::crypto::SealedRescueSlot, AppError> seal_owned_rescue_entry(
    const vk::crypto::VaultRescueEntry& entry, std::span<const std::uint8_t> entry_key,
    std::span<const std::uint8_t> content_key) {
  if (entry.packet.size() != vk::crypto::kRescuePacketSize) {
    return std::unexpected(AppError::crypto("rescue seal failed: rescue packet must be " +
                                            std::to_string(vk::crypto::kRescuePacketSize) +
                                            " bytes"));
  }
  std::array<std::uint8_t, kNonceSize> nonce{};
  if (const int err = vk::crypto::fill_os_random(std::span(nonce).first(kNonceRandom)); err != 0) {
    return std::unexpected(
        AppError::crypto("rescue seal failed: os error " + std::to_string(err)));
  }
  const auto mark = owner_mark(entry_key, content_key, std::span(nonce).first(kNonceRandom));
  if (!mark) return std::unexpected(AppError::crypto("rescue seal failed: owner mark"));
  std::copy(mark->begin(), mark->end(), nonce.begin() + kNonceRandom);
  std::array<std::uint8_t, vk::crypto::kRescueSecretSize + vk::crypto::kRescuePacketSize>
      plaintext{};
  std::copy(entry.secret.begin(), entry.secret.end(), plaintext.begin());
  std::copy(entry.packet.begin(), entry.packet.end(),
            plaintext.begin() + vk::crypto::kRescueSecretSize);
  auto sealed = vk::crypto::xchacha20poly1305_seal_with_nonce(
      entry_key, nonce, plaintext, vk::crypto::as_bytes(vk::crypto::kRescueEntryLabel));
  vk::memory::secure_zero(plaintext.data(), plaintext.size());
  if (!sealed) {
    return std::unexpected(
        AppError::crypto("rescue seal failed: " + vk::crypto::format_crypto_error(sealed.error())));
  }
  if (sealed->size() != vk::crypto::kRescueSlotSize) {
    return std::unexpected(AppError::crypto("rescue seal failed: sealed entry of " +
                                            std::to_string(sealed->size()) + " bytes"));
  }
  vk::crypto::SealedRescueSlot slot{};
  std::copy(sealed->begin(), sealed->end(), slot.begin());
  return slot;
}

std::uint16_t own_rescue_slots(const vk::crypto::VaultRescueSlotSet& slots,
                               std::span<const std::uint8_t> entry_key,
                               std::span<const std::uint8_t> content_key) {
  std::uint16_t own = 0;
  for (std::size_t i = 0; i < vk::crypto::kRescueSlotCount; ++i) {
    const std::span<const std::uint8_t> slot(slots.data() + i * vk::crypto::kRescueSlotSize,
                                             vk::crypto::kRescueSlotSize);
    if (!vk::crypto::open_vault_rescue_entry(slot, entry_key)) continue;  // wipes itself
    const auto mark = owner_mark(entry_key, content_key, slot.first(kNonceRandom));
    if (mark && vk::crypto::constant_time_eq(*mark, slot.subspan(kNonceRandom, mark->size()))) {
      own = static_cast<std::uint16_t>(own | (1U << i));
    }
  }
  return own;
}

std::optional<vk::crypto::VaultRescueSlotSet> read_vault_rescue_slots_from_backup(
    std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> entropy) {
  const auto bundle = unwrap_recovery_bundle(bytes);
  if (!bundle) return std::nullopt;
  auto payload = vk::auth::open_backup_payload_with_master_phrase(*bundle, entropy);
  if (!payload || !payload->vault_rescues) return std::nullopt;
  const auto& slots = payload->vault_rescues->slots;
  if (slots.size() != vk::crypto::kRescueSlotSetSize) return std::nullopt;
  vk::crypto::VaultRescueSlotSet set{};
  std::copy(slots.begin(), slots.end(), set.begin());
  return set;
}

namespace {

using vk::crypto::kRescueSlotCount;
using vk::crypto::kRescueSlotSize;
using vk::crypto::VaultRescueSlotSet;

std::span<const std::uint8_t> slot_at(const VaultRescueSlotSet& slots, std::size_t i) {
  return {slots.data() + i * kRescueSlotSize, kRescueSlotSize};
}

// "backup_not_configured" without a location that names a file; "backup_unreachable" when no
// target file or its folder exists; none when some target can be reached.
std::expected<std::optional<std::string>, AppError> backup_targets_status(AppState& state) {
  auto payload = state.login_stego_payload.lock();
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!**payload) return std::optional<std::string>("backup_not_configured");
  const auto locations = vk::auth::collect_backup_locations(***payload);
  bool any_path = false;
  for (const auto& l : locations) {
    if (l.carrierPath.empty()) continue;
    any_path = true;
    std::error_code ec;
    const std::filesystem::path path(l.carrierPath);
    if (std::filesystem::exists(path, ec)) return std::optional<std::string>();
    if (std::filesystem::is_directory(path.parent_path(), ec)) return std::optional<std::string>();
  }
  if (!any_path) return std::optional<std::string>("backup_not_configured");
  return std::optional<std::string>("backup_unreachable");
}


// True at the first backup target whose payload carries exactly `slots`.
bool backup_holds_rescue_slots(AppState& state, const vk::crypto::BackupMasterSeed& seed,
                               const VaultRescueSlotSet& slots) {
  std::vector<vk::auth::BackupLocationV1> locations;
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload || !**payload) return false;
    locations = vk::auth::collect_backup_locations(***payload);
  }
  for (const auto& l : locations) {
    if (l.carrierPath.empty()) continue;
    const auto bundle = read_target_bundle(state, l);
    if (!bundle) continue;
    auto opened = vk::auth::open_backup_payload_with_master_phrase(*bundle, seed.seed);
    if (!opened || !opened->vault_rescues) continue;
    const auto& held = opened->vault_rescues->slots;
    if (held.size() == slots.size() && vk::crypto::constant_time_eq(held, slots)) return true;
  }
  return false;
}

// Probes with a blob and secret that can never be a rescue: only a container without a rescue
// wrap answers RecoveryFailed.
std::expected<bool, AppError> container_has_rescue_wrap(const hv::OpenContainer& container) {
  const std::array<std::uint8_t, 1> blob{0};
  const std::array<std::uint8_t, 1> secret{'x'};
  const auto credential = vk::crypto::VaultRecoveryCredential::from_password(secret);
  auto probed = hv::verify_rescue_slot(container, blob, credential);
  if (!probed && probed.error().kind == hv::HiddenVaultErrorKind::RecoveryFailed) return false;
  if (!probed && probed.error().kind == hv::HiddenVaultErrorKind::Locked) {
    return std::unexpected(AppError::internal("Vault rescue probed a locked container"));
  }
  return true;
}

RescueEntryReport blocked(std::string reason) {
  return RescueEntryReport{std::move(reason), false, false};
}

// The slots the payload holds (unsealed with `key`), or sixteen fresh ones when it holds none.
std::expected<VaultRescueSlotSet, AppError> payload_rescue_slots(
    const vk::auth::LoginStegoPayloadV1& payload, std::span<const std::uint8_t> key) {
  if (!payload.vault_rescue_slots_wrapped) {
    auto fresh = vk::crypto::generate_vault_rescue_slots();
    if (!fresh) {
      return std::unexpected(AppError::crypto("Vault rescue slot list failed: " +
                                              vk::crypto::format_crypto_error(fresh.error())));
    }
    const VaultRescueSlotSet out = *fresh;
    vk::crypto::wipe_vault_rescue_slots(*fresh);
    return out;
  }
  auto plain = vk::crypto::unwrap_vault_rescue_slots(*payload.vault_rescue_slots_wrapped, key);
  if (!plain) {
    return std::unexpected(AppError::crypto("Vault rescue slots unwrap failed: " +
                                            vk::crypto::format_crypto_error(plain.error())));
  }
  auto set = vk::crypto::parse_vault_rescue_slots(plain->bytes());
  if (!set) {
    return std::unexpected(AppError::crypto("Vault rescue slots are malformed: " +
                                            vk::crypto::format_crypto_error(set.error())));
  }
  const VaultRescueSlotSet out = *set;
  vk::crypto::wipe_vault_rescue_slots(*set);
  return out;
}

// Whether some slot opens with `entry_key` to exactly `entry`.
bool slots_hold_entry(const VaultRescueSlotSet& slots, std::span<const std::uint8_t> entry_key,
                      const vk::crypto::VaultRescueEntry& entry) {
  bool found = false;
  for (std::size_t i = 0; i < kRescueSlotCount; ++i) {
    auto opened = vk::crypto::open_vault_rescue_entry(slot_at(slots, i), entry_key);
    if (!opened) continue;
    const bool same = vk::crypto::constant_time_eq(opened->secret, entry.secret) &&
                      opened->packet.size() == entry.packet.size() &&
                      vk::crypto::constant_time_eq(opened->packet, entry.packet);
    found = found || same;  // the opened entry wipes itself here
  }
  return found;
}

// Fills the slots of `which` with fresh random bytes, so that they look like every unused slot.
std::expected<void, AppError> free_rescue_slots(VaultRescueSlotSet& slots, std::uint16_t which) {
  for (std::size_t i = 0; i < kRescueSlotCount; ++i) {
    if (((which >> i) & 1U) == 0) continue;
    if (const int err = vk::crypto::fill_os_random(
            std::span(slots.data() + i * kRescueSlotSize, kRescueSlotSize));
        err != 0) {
      return std::unexpected(
          AppError::crypto("rescue slot free: os error " + std::to_string(err)));
    }
  }
  return {};
}

// Writes `sealed` into the container's slot among `slots` and frees the container's other own
// slots: the container depends on none of them any more (its rescue is the one that `sealed`
// carries, or about to be), so no two-phase step needs them. The chosen slot is marked at once,
// so that the backups written next carry the mark with the slot: a login restored from one of
// them keeps other containers off it. Should the container never take the new rescue, its next
// store finds the slot as its own and writes into it again. `committed` is updated in place.
std::expected<std::size_t, AppError> place_own_rescue_entry(
    VaultRescueSlotSet& slots, std::uint16_t& committed, const vk::crypto::SealedRescueSlot& sealed,
    std::span<const std::uint8_t> entry_key, std::span<const std::uint8_t> content_key) {
  const std::uint16_t own = own_rescue_slots(slots, entry_key, content_key);
  auto index = choose_vault_rescue_slot(slots, entry_key, committed, own);
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index >= kRescueSlotCount) {
    return std::unexpected(make_rescue_slot_replace_error(
        "vault rescue slot index " + std::to_string(*index) + " is out of range (0.." +
        std::to_string(kRescueSlotCount) + ")"));
  }
  if (auto stored = vk::crypto::store_vault_rescue_slot(slots, *index, sealed); !stored) {
    return std::unexpected(
        make_rescue_slot_replace_error(vk::crypto::format_crypto_error(stored.error())));
  }
  const auto chosen = static_cast<std::uint16_t>(1U << *index);
  const auto freed = static_cast<std::uint16_t>(own & ~chosen);
  VK_TRY(free_rescue_slots(slots, freed));
  committed = static_cast<std::uint16_t>((committed & ~freed) | chosen);
  return *index;
}

// One counted login save that changes the rescue slots as the payload holds them at the moment
// of the save (not as an earlier read saw them), so that two stores running one after the other
// each keep the other's entry. `edit(slots, committed)` changes the slots and the in-use mask, or
// answers an error that leaves the payload as it was; the slots are sealed again, and the copy in
// memory is wiped either way.
template <class Edit>
std::expected<void, AppError> edit_rescue_slots(AppState& state, Edit&& edit) {
  VK_TRY(ensure_write_allowed(state));
  VK_TRY(require_not_decoy(state));
  auto key = derive_rescue_slots_wrap_key(state);
  if (!key) return std::unexpected(std::move(key.error()));
  auto saved = save_login_payload(
      state, [&](vk::auth::LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
        auto current = payload_rescue_slots(payload, key->bytes());
        if (!current) return std::unexpected(std::move(current.error()));
        VaultRescueSlotSet slots = *current;
        vk::crypto::wipe_vault_rescue_slots(*current);
        vk::base::ScopeExit wipe_slots([&s = slots] { vk::crypto::wipe_vault_rescue_slots(s); });
        std::uint16_t committed = payload.vault_rescue_slots_committed.value_or(0);
        if (auto ok = edit(payload, slots, committed); !ok) return ok;
        auto wrapped = vk::crypto::wrap_vault_rescue_slots(slots, key->bytes());
        if (!wrapped) {
          return std::unexpected(
              AppError::crypto("Vault rescue slots wrap failed: " +
                               vk::crypto::format_crypto_error(wrapped.error())));
        }
        payload.vault_rescue_slots_wrapped = std::move(*wrapped);
        if (payload.vault_rescue_slots_committed || committed != 0) {
          payload.vault_rescue_slots_committed = committed;
        }
        // A freed slot is held by no vault any more.
        std::erase_if(payload.vault_rescue_holders,
                      [committed](const auto& h) { return ((committed >> h.slot) & 1U) == 0; });
        if (payload.changes_since_backup != std::numeric_limits<std::uint32_t>::max()) {
          ++payload.changes_since_backup;
        }
        return {};
      });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

// Path A's tidy-up, for a container whose rescue `keep` holds (`verifying`: every slot whose entry
// verifies against it, `keep` among them). An entry sealed before entries carried their owner's
// mark is known as the container's only by verifying against it, and only until its rescue is
// replaced: it is sealed again under the mark, in place, so that the replacement frees it. The
// container's other own slots (marked as its own, or holding the same rescue) are freed. The
// entry in the slot kept is the same before and after, so every backup that rescues the container
// still does. Nothing is written when there is nothing to change, or when a store changed these
// slots meanwhile. Answers the slot kept and whether the slots were saved.
std::expected<std::pair<std::size_t, bool>, AppError> settle_own_rescue_slots(
    AppState& state, const VaultRescueSlotSet& noted, std::span<const std::uint8_t> entry_key,
    std::span<const std::uint8_t> content_key, std::uint16_t verifying, std::size_t keep) {
  const std::uint16_t marked_own = own_rescue_slots(noted, entry_key, content_key);
  if (const std::uint16_t both = verifying & marked_own; both != 0) {
    keep = static_cast<std::size_t>(std::countr_zero(both));
  }
  const auto kept = static_cast<std::uint16_t>(1U << keep);
  const auto freed = static_cast<std::uint16_t>((marked_own | verifying) & ~kept);
  const bool reseal = (marked_own & kept) == 0;
  if (!reseal && freed == 0) return std::pair{keep, false};

  std::optional<vk::crypto::SealedRescueSlot> resealed;
  if (reseal) {
    auto entry = vk::crypto::open_vault_rescue_entry(slot_at(noted, keep), entry_key);
    if (!entry) return std::unexpected(AppError::internal("rescue entry no longer opens"));
    auto sealed = seal_owned_rescue_entry(*entry, entry_key, content_key);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    resealed = *sealed;
  }
  bool changed_meanwhile = false;
  auto saved = edit_rescue_slots(
      state,
      [&](vk::auth::LoginStegoPayloadV1&, VaultRescueSlotSet& slots,
          std::uint16_t& committed) -> std::expected<void, AppError> {
        for (std::size_t i = 0; i < kRescueSlotCount; ++i) {
          if ((((kept | freed) >> i) & 1U) == 0) continue;
          if (!vk::crypto::constant_time_eq(slot_at(slots, i), slot_at(noted, i))) {
            changed_meanwhile = true;
            return std::unexpected(AppError::internal("rescue slots changed meanwhile"));
          }
        }
        if (resealed) {
          if (auto stored = vk::crypto::store_vault_rescue_slot(slots, keep, *resealed); !stored) {
            return std::unexpected(
                make_rescue_slot_replace_error(vk::crypto::format_crypto_error(stored.error())));
          }
        }
        VK_TRY(free_rescue_slots(slots, freed));
        committed = static_cast<std::uint16_t>((committed & ~freed) | kept);
        return {};
      });
  if (!saved) {
    if (changed_meanwhile) return std::pair{keep, false};
    return std::unexpected(std::move(saved.error()));
  }
  return std::pair{keep, true};
}

// Path B's write: the slot is chosen and written on the slots the payload holds at the moment of
// the save (not on an earlier read), so two stores running one after the other each keep the
// other's entry. `written` receives the set that was sealed, for the proof.
std::expected<void, AppError> write_rescue_entry_slot(AppState& state,
                                                      const vk::crypto::SealedRescueSlot& sealed,
                                                      std::span<const std::uint8_t> entry_key,
                                                      std::span<const std::uint8_t> content_key,
                                                      VaultRescueSlotSet& written,
                                                      std::size_t& written_index) {
  return edit_rescue_slots(
      state,
      [&](vk::auth::LoginStegoPayloadV1&, VaultRescueSlotSet& slots,
          std::uint16_t& committed) -> std::expected<void, AppError> {
        auto index = place_own_rescue_entry(slots, committed, sealed, entry_key, content_key);
        if (!index) return std::unexpected(std::move(index.error()));
        written = slots;
        written_index = *index;
        return {};
      });
}

// One more counted save that marks slot `index` as in use, so no later store replaces it.
std::expected<void, AppError> mark_rescue_slot_committed(AppState& state, std::size_t index) {
  const auto bit = static_cast<std::uint16_t>(1U << index);
  auto saved = save_login_payload(
      state, [bit](vk::auth::LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
        payload.vault_rescue_slots_committed =
            static_cast<std::uint16_t>(payload.vault_rescue_slots_committed.value_or(0) | bit);
        if (payload.changes_since_backup != std::numeric_limits<std::uint32_t>::max()) {
          ++payload.changes_since_backup;
        }
        return {};
      });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

std::expected<std::uint16_t, AppError> committed_rescue_slots(AppState& state) {
  auto payload = state.login_stego_payload.lock();
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!**payload) return std::uint16_t{0};
  return (**payload)->vault_rescue_slots_committed.value_or(0);
}

}  // namespace

std::expected<void, AppError> copy_rescue_entry_into_login_slots(
    AppState& state, std::span<const std::uint8_t> entry_key,
    const vk::crypto::VaultRescueEntry& entry, std::span<const std::uint8_t> content_key) {
  {
    auto own = load_vault_rescue_slots(state);
    if (!own) return std::unexpected(std::move(own.error()));
    const bool present = slots_hold_entry(*own, entry_key, entry);
    vk::crypto::wipe_vault_rescue_slots(*own);
    if (present) return {};
  }
  auto sealed = seal_owned_rescue_entry(entry, entry_key, content_key);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // Chosen and written on the slots of the moment of the save, so a store running meanwhile
  // keeps its entry; the slot is marked in use in the same save, since the container already
  // depends on this entry. A copy that another call made meanwhile is left as it is.
  bool already_there = false;
  auto saved = edit_rescue_slots(
      state,
      [&](vk::auth::LoginStegoPayloadV1& payload, VaultRescueSlotSet& slots,
          std::uint16_t& committed) -> std::expected<void, AppError> {
        if (payload.vault_rescue_slots_wrapped && slots_hold_entry(slots, entry_key, entry)) {
          already_there = true;
          return std::unexpected(AppError::internal("rescue entry already stored"));
        }
        auto index = place_own_rescue_entry(slots, committed, *sealed, entry_key, content_key);
        if (!index) return std::unexpected(std::move(index.error()));
        committed = static_cast<std::uint16_t>(committed | (1U << *index));
        return {};
      });
  if (!saved && !already_there) return std::unexpected(std::move(saved.error()));
  return {};
}

std::expected<void, AppError> free_vault_rescue_slot(AppState& state, std::size_t slot) {
  if (slot >= kRescueSlotCount) return std::unexpected(AppError::validation("Unknown rescue slot"));
  const auto bit = static_cast<std::uint16_t>(1U << slot);
  auto saved = edit_rescue_slots(
      state,
      [&](vk::auth::LoginStegoPayloadV1&, VaultRescueSlotSet& slots,
          std::uint16_t& committed) -> std::expected<void, AppError> {
        if ((committed & bit) == 0) return std::unexpected(AppError::validation("Unknown rescue slot"));
        VK_TRY(free_rescue_slots(slots, bit));
        committed = static_cast<std::uint16_t>(committed & ~bit);
        return {};
      });
  if (!saved) return saved;
  // The backups then carry the freed set; should none be reachable, the next run writes it.
  (void)run_file_backups_blocking(std::nullopt, state);
  return {};
}

std::expected<RescueEntryReport, AppError> store_vault_rescue_entry(AppState& state,
                                                                    hv::OpenContainer& container,
                                                                    std::string_view password) {
  VK_TRY(require_not_decoy(state));
  auto entry_key = derive_vault_rescue_entry_key(password);
  if (!entry_key) return std::unexpected(std::move(entry_key.error()));
  auto loaded = load_vault_rescue_slots(state);
  if (!loaded) {
    if (loaded.error().kind() == AppError::Kind::Validation) return blocked("backup_not_configured");
    return std::unexpected(std::move(loaded.error()));
  }
  VaultRescueSlotSet slots = *loaded;
  vk::crypto::wipe_vault_rescue_slots(*loaded);
  vk::base::ScopeExit wipe_slots([&s = slots] { vk::crypto::wipe_vault_rescue_slots(s); });

  // Path A: a slot this password opens already rescues the container. Every such slot is noted:
  // they all hold the container's own rescue.
  bool verified = false;
  std::size_t verified_index = 0;
  std::uint16_t verifying = 0;
  for (std::size_t i = 0; i < kRescueSlotCount; ++i) {
    auto entry = vk::crypto::open_vault_rescue_entry(slot_at(slots, i), entry_key->bytes());
    if (!entry) continue;
    auto credential = hv::copy_key_into_secret_buffer(*entry);
    if (!credential) continue;
    auto ok = hv::verify_rescue_slot(container, entry->packet, *credential);
    vk::crypto::drop_vault_recovery_secrets(*credential);
    if (ok) {
      if (!*ok) continue;
      if (!verified) verified_index = i;
      verified = true;
      verifying = static_cast<std::uint16_t>(verifying | (1U << i));
    } else if (ok.error().kind != hv::HiddenVaultErrorKind::RecoveryFailed) {
      return std::unexpected(
          AppError::internal("Vault rescue verify failed: " + ok.error().message()));
    }
  }

  auto status = backup_targets_status(state);
  if (!status) return std::unexpected(std::move(status.error()));
  if (*status) return blocked(std::move(**status));
  auto seed = unwrap_login_backup_seed(state, vk::crypto::WordlistLanguage::German);
  if (!seed) return blocked("backup_not_configured");

  if (verified) {
    if (!backup_holds_rescue_slots(state, *seed, slots)) return blocked("backup_proof_failed");
    auto settled = settle_own_rescue_slots(
        state, slots, entry_key->bytes(), container.content_key.bytes(), verifying, verified_index);
    if (!settled) return std::unexpected(std::move(settled.error()));
    const auto [kept, saved] = *settled;
    // The backups just proven hold the kept entry already; a run now lets them hold these very
    // slots, which the next proof asks for. Its failure is left to the next backup.
    if (saved) (void)run_file_backups_blocking(std::nullopt, state);
    auto committed = committed_rescue_slots(state);
    if (!committed) return std::unexpected(std::move(committed.error()));
    if (((*committed >> kept) & 1U) == 0) {
      VK_TRY(mark_rescue_slot_committed(state, kept));
    }
    if (auto marked = hv::mark_rescue_proven(container); !marked) {
      return std::unexpected(
          AppError::internal("Failed to persist recovery proof: " + marked.error().message()));
    }
    // Only what the page shows: the rescue stands without it.
    (void)note_vault_rescue_holder(state, kept, container.path);
    return RescueEntryReport{std::nullopt, true, false};
  }

  // Path B: a new rescue, proven in a backup before the container depends on it.
  auto had = container_has_rescue_wrap(container);
  if (!had) return std::unexpected(std::move(had.error()));
  std::array<std::uint8_t, 32> raw{};
  if (const int err = vk::crypto::fill_os_random(raw); err != 0) {
    return std::unexpected(AppError::crypto("rescue factor RNG failed: os error " +
                                            std::to_string(err)));
  }
  auto secret_copy = vk::memory::copy_secret_from_slice_strict(raw);
  vk::memory::secure_zero(raw.data(), raw.size());
  if (!secret_copy) {
    return std::unexpected(AppError::internal("rescue factor buffer: " +
                                              vk::memory::format_memory_error(secret_copy.error())));
  }
  auto recovery_key = vk::crypto::validate_recovery_entropy(std::move(*secret_copy));
  if (!recovery_key) {
    return std::unexpected(AppError::crypto("rescue factor: " +
                                            vk::crypto::format_crypto_error(recovery_key.error())));
  }
  std::array<std::uint8_t, vk::crypto::kRescueSecretSize> secret{};
  std::copy_n(recovery_key->secret.bytes().begin(), secret.size(), secret.begin());
  const auto credential =
      vk::crypto::VaultRecoveryCredential::from_embedded_key(std::move(*recovery_key));
  vk::crypto::Argon2idParams params;
  params.output_length = 32;
  params.memory_kib = 19456;
  params.iterations = 8;
  params.parallelism = 2;
  auto material = hv::build_rescue_material(container, credential, params);
  if (!material) {
    vk::memory::secure_zero(secret.data(), secret.size());
    return std::unexpected(
        AppError::crypto("rescue prepare failed: " + material.error().message()));
  }
  auto entry = vk::crypto::build_vault_rescue_entry(secret, vk::crypto::Bytes(material->rescue_packet));
  vk::memory::secure_zero(secret.data(), secret.size());
  if (!entry) {
    return std::unexpected(
        AppError::crypto("rescue entry: " + vk::crypto::format_crypto_error(entry.error())));
  }
  auto sealed = seal_owned_rescue_entry(*entry, entry_key->bytes(), container.content_key.bytes());
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  std::size_t slot_index = 0;
  if (auto written = write_rescue_entry_slot(state, *sealed, entry_key->bytes(),
                                             container.content_key.bytes(), slots, slot_index);
      !written) {
    // Every slot is held by a vault that may still need it: the user frees those of vaults
    // that are gone, the program cannot tell them from vaults on a drive not plugged in.
    if (written.error().kind() == AppError::Kind::Validation &&
        written.error().text() == kAllRescueSlotsInUse) {
      return blocked("rescue_slots_full");
    }
    if (written.error().kind() == AppError::Kind::Validation &&
        written.error().text() != "Operation unavailable.") {
      return blocked("backup_unreachable|store: " + written.error().text());
    }
    return std::unexpected(std::move(written.error()));
  }
  auto report = run_file_backups_blocking(std::nullopt, state);
  if (!report) {
    if (report.error().kind() == AppError::Kind::Validation) {
      if (report.error().text() == "BACKUP_NOT_CONFIGURED") return blocked("backup_not_configured");
      return blocked("backup_unreachable|refresh: " + report.error().text());
    }
    return std::unexpected(std::move(report.error()));
  }
  if (!report->healthy) {
    return blocked("backup_unreachable|write: " + describe_backup_targets(report->targets));
  }
  if (!backup_holds_rescue_slots(state, *seed, slots)) return blocked("backup_proof_failed");
  if (auto committed = hv::commit_rescue_slot(container, std::move(*material)); !committed) {
    return std::unexpected(
        AppError::internal("rescue commit failed: " + committed.error().message()));
  }
  auto proof = hv::verify_rescue_secret(container, *entry);
  if (!proof) {
    return std::unexpected(
        AppError::internal("rescue proof after commit: " + proof.error().message()));
  }
  if (!*proof) {
    return std::unexpected(
        AppError::internal("Rescue commit did not verify against the container"));
  }
  // Marked with the write already; a mark lost meanwhile (a login restored from an older
  // backup) is set again.
  auto committed = committed_rescue_slots(state);
  if (!committed) return std::unexpected(std::move(committed.error()));
  if (((*committed >> slot_index) & 1U) == 0) {
    VK_TRY(mark_rescue_slot_committed(state, slot_index));
  }
  if (auto marked = hv::mark_rescue_proven(container); !marked) {
    return std::unexpected(
        AppError::internal("Failed to persist recovery proof: " + marked.error().message()));
  }
  (void)note_vault_rescue_holder(state, slot_index, container.path);
  return RescueEntryReport{std::nullopt, true, *had};
}

}  // namespace vk::app
