#include "vk/auth/backup_payload.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "vk/base/try.hpp"

namespace vk::auth {
namespace {

using vk::codec::FieldSpec;
using vk::codec::Presence;
using vk::codec::Reader;
using vk::codec::RecordSpec;
using vk::codec::Result;
using vk::codec::Writer;
using vk::memory::secure_zero;

// Fields 0 to 12 must occur in the map form and be reached by the array form; the two optional
// fields are absent when a map leaves them out or an array stops before them.
constexpr FieldSpec kBackupFields[] = {
    {"schema_version", Presence::Required},                   // 0
    {"entries", Presence::Required},                          // 1
    {"auto_lock_minutes", Presence::Required},                // 2
    {"clear_clipboard", Presence::Required},                  // 3
    {"clipboard_clear_seconds", Presence::Required},          // 4
    {"strict_host_matching", Presence::Required},             // 5
    {"walletlink_enabled", Presence::Required},               // 6
    {"walletlink_accounts", Presence::Required},              // 7
    {"walletlink_acknowledged_devices", Presence::Required},  // 8
    {"crypto_balance_consent", Presence::Required},           // 9
    {"backup_enabled", Presence::Required},                   // 10
    {"backup_mode", Presence::Required},                      // 11
    {"backup_interval_hours", Presence::Required},            // 12
    {"carrier_move", Presence::Defaulted},                    // 13
    {"vault_rescues", Presence::Defaulted},                   // 14
    {"vault_rescues_committed", Presence::Defaulted},         // 15
};
constexpr RecordSpec kBackupSpec{"BackupPayloadV1", kBackupFields};

constexpr FieldSpec kCarrierMoveFields[] = {
    {"position_key", Presence::Required},
    {"qr_factor", Presence::Required},
};
constexpr RecordSpec kCarrierMoveSpec{"CarrierMoveMaterialV1", kCarrierMoveFields};

constexpr FieldSpec kRescueSlotsFields[] = {{"slots", Presence::Required}};
constexpr RecordSpec kRescueSlotsSpec{"VaultRescueSlotsV1", kRescueSlotsFields};

template <class T>
Result<void> assign(Result<T> value, T& out) {
  if (!value) return std::unexpected(value.error());
  out = *value;
  return {};
}

void write_payload(Writer& w, const BackupPayloadV1& p) {
  w.map_header(13 + (p.carrier_move ? 1 : 0) + (p.vault_rescues ? 1 : 0) +
               (p.vault_rescues_committed ? 1 : 0));
  w.key("schema_version");
  w.u64(p.schema_version);
  w.key("entries");
  w.array_header(p.entries.size());
  for (const auto& entry : p.entries) write_stego_entry(w, entry);
  w.key("auto_lock_minutes");
  w.u64(p.auto_lock_minutes);
  w.key("clear_clipboard");
  w.boolean(p.clear_clipboard);
  w.key("clipboard_clear_seconds");
  w.u64(p.clipboard_clear_seconds);
  w.key("strict_host_matching");
  w.boolean(p.strict_host_matching);
  w.key("walletlink_enabled");
  w.boolean(p.walletlink_enabled);
  w.key("walletlink_accounts");
  w.array_header(p.walletlink_accounts.size());
  for (const auto& account : p.walletlink_accounts) write_walletlink_account(w, account);
  w.key("walletlink_acknowledged_devices");
  w.array_header(p.walletlink_acknowledged_devices.size());
  for (const auto& device : p.walletlink_acknowledged_devices) w.text(device.view());
  w.key("crypto_balance_consent");
  w.boolean(p.crypto_balance_consent);
  w.key("backup_enabled");
  w.boolean(p.backup_enabled);
  w.key("backup_mode");
  w.text(backup_mode_text(p.backup_mode));
  w.key("backup_interval_hours");
  w.u64(p.backup_interval_hours);
  if (p.carrier_move) {
    w.key("carrier_move");
    w.map_header(2);
    w.key("position_key");
    w.fixed32(p.carrier_move->position_key);
    w.key("qr_factor");
    w.fixed32(p.carrier_move->qr_factor);
  }
  if (p.vault_rescues) {
    w.key("vault_rescues");
    w.map_header(1);
    w.key("slots");
    w.bytes(p.vault_rescues->slots);
  }
  if (p.vault_rescues_committed) {
    w.key("vault_rescues_committed");
    w.u64(*p.vault_rescues_committed);
  }
}

Result<void> read_carrier_move(Reader& r, std::optional<CarrierMoveMaterialV1>& out) {
  auto nil = r.take_nil();
  if (!nil) return std::unexpected(nil.error());
  if (*nil) {
    zeroize_carrier_move_material(out);
    return {};
  }
  CarrierMoveMaterialV1 material;
  auto status = r.read_record(kCarrierMoveSpec, [&](Reader& fr, std::size_t index) {
    return fr.read_fixed32(index == 0 ? material.position_key : material.qr_factor);
  });
  if (!status) return status;
  out = std::move(material);
  return {};
}

Result<void> read_rescue_slots(Reader& r, std::optional<VaultRescueSlotsV1>& out) {
  auto nil = r.take_nil();
  if (!nil) return std::unexpected(nil.error());
  if (*nil) {
    zeroize_vault_rescue_slots(out);
    return {};
  }
  VaultRescueSlotsV1 value;
  auto status = r.read_record(kRescueSlotsSpec, [&](Reader& fr, std::size_t) -> Result<void> {
    value.slots.clear();
    VK_TRY(fr.read_bytes(value.slots));
    if (value.slots.size() != kVaultRescueSlotsBytes) {
      return std::unexpected(vk::codec::CodecError::custom(
          "vault rescue slots must be " + std::to_string(kVaultRescueSlotsBytes) + " bytes, got " +
          std::to_string(value.slots.size())));
    }
    return {};
  });
  if (!status) {
    // The record has one field: say "1 element", not "1 elements".
    auto error = status.error();
    const std::string plural = "with 1 elements";
    if (const auto at = error.text.rfind(plural); at != std::string::npos) {
      error.text.replace(at, plural.size(), "with 1 element");
    }
    return std::unexpected(std::move(error));
  }
  out = std::move(value);
  return {};
}

Result<void> read_field(Reader& r, std::size_t index, BackupPayloadV1& p) {
  switch (index) {
    case 0:
      return assign(r.read_u8(), p.schema_version);
    case 1: {
      auto entries = read_stego_entries(r);
      if (!entries) return std::unexpected(entries.error());
      zeroize_stego_entries(p.entries);
      p.entries = std::move(*entries);
      return {};
    }
    case 2:
      return assign(r.read_u32(), p.auto_lock_minutes);
    case 3:
      return assign(r.read_bool(), p.clear_clipboard);
    case 4:
      return assign(r.read_u32(), p.clipboard_clear_seconds);
    case 5:
      return assign(r.read_bool(), p.strict_host_matching);
    case 6:
      return assign(r.read_bool(), p.walletlink_enabled);
    case 7: {
      auto accounts = read_walletlink_accounts(r);
      if (!accounts) return std::unexpected(accounts.error());
      p.walletlink_accounts = std::move(*accounts);
      return {};
    }
    case 8:
      p.walletlink_acknowledged_devices.clear();
      return vk::codec::read_list(r, p.walletlink_acknowledged_devices,
                                  [](Reader& er, SecretText& text) { return er.read_text(text); });
    case 9:
      return assign(r.read_bool(), p.crypto_balance_consent);
    case 10:
      return assign(r.read_bool(), p.backup_enabled);
    case 11:
      return assign(read_backup_mode(r), p.backup_mode);
    case 12:
      return assign(r.read_u32(), p.backup_interval_hours);
    case 13:
      return read_carrier_move(r, p.carrier_move);
    case 14:
      return read_rescue_slots(r, p.vault_rescues);
    case 15: {
      auto nil = r.take_nil();
      if (!nil) return std::unexpected(nil.error());
      if (*nil) {
        p.vault_rescues_committed.reset();
        return {};
      }
      auto mask = r.read_u16();
      if (!mask) return std::unexpected(mask.error());
      p.vault_rescues_committed = *mask;
      return {};
    }
    default:
      return r.skip_value();
  }
}

}  // namespace

CarrierMoveMaterialV1::~CarrierMoveMaterialV1() {
  secure_zero(position_key.data(), position_key.size());
  secure_zero(qr_factor.data(), qr_factor.size());
}

BackupPayloadV1::~BackupPayloadV1() {
  zeroize_stego_entries(entries);
  zeroize_carrier_move_material(carrier_move);
  zeroize_vault_rescue_slots(vault_rescues);
}

StegoEntryV1 clone_stego_entry(const StegoEntryV1& entry) {
  // Every member is an owning value (wiped texts and lists of them): a copy shares nothing.
  return StegoEntryV1(entry);
}

WalletLinkAccountV1 clone_walletlink_account(const WalletLinkAccountV1& account) {
  return WalletLinkAccountV1(account);
}

BackupPayloadV1 build_backup_payload(const LoginStegoPayloadV1& source) {
  BackupPayloadV1 p;
  p.schema_version = kBackupPayloadSchemaVersion;
  p.entries.reserve(source.entries.size());
  for (const auto& entry : source.entries) p.entries.push_back(clone_stego_entry(entry));
  p.auto_lock_minutes = source.auto_lock_minutes;
  p.clear_clipboard = source.clear_clipboard;
  p.clipboard_clear_seconds = source.clipboard_clear_seconds;
  p.strict_host_matching = source.strict_host_matching;
  p.walletlink_enabled = source.walletlink_enabled;
  p.walletlink_accounts.reserve(source.walletlink_accounts.size());
  for (const auto& account : source.walletlink_accounts) {
    p.walletlink_accounts.push_back(clone_walletlink_account(account));
  }
  p.walletlink_acknowledged_devices.reserve(source.walletlink_acknowledged_devices.size());
  for (const auto& device : source.walletlink_acknowledged_devices) {
    p.walletlink_acknowledged_devices.emplace_back(device.view());
  }
  p.crypto_balance_consent = source.crypto_balance_consent;
  p.backup_enabled = source.backup_enabled;
  p.backup_mode = source.backup_mode;
  p.backup_interval_hours = source.backup_interval_hours;
  return p;
}

std::expected<vk::memory::SecretBuffer, AuthError> encode_backup_payload(
    const BackupPayloadV1& payload) {
  Writer w;
  write_payload(w, payload);
  auto out = w.finish_secret();
  if (!out) {
    return std::unexpected(
        AuthError::crypto_error("backup payload serialize: " + out.error().message()));
  }
  return std::move(*out);
}

std::expected<BackupPayloadV1, AuthError> decode_backup_payload(
    std::span<const std::uint8_t> bytes) {
  BackupPayloadV1 payload;
  Reader reader(bytes);
  auto status = reader.read_record(
      kBackupSpec, [&](Reader& r, std::size_t index) { return read_field(r, index, payload); });
  // On every failure `payload` is destroyed on return, which wipes what was read.
  if (!status) {
    return std::unexpected(
        AuthError::crypto_error("backup payload decode: " + status.error().message()));
  }
  if (payload.schema_version != kBackupPayloadSchemaVersion) {
    return std::unexpected(AuthError::crypto_error("unsupported backup payload schema version: " +
                                                   std::to_string(payload.schema_version)));
  }
  if (payload.entries.size() > kMaxBackupEntries) {
    return std::unexpected(AuthError::crypto_error("backup entries exceed bound: " +
                                                   std::to_string(payload.entries.size())));
  }
  return payload;
}

void zeroize_carrier_move_material(std::optional<CarrierMoveMaterialV1>& material) noexcept {
  if (material) {
    secure_zero(material->position_key.data(), material->position_key.size());
    secure_zero(material->qr_factor.data(), material->qr_factor.size());
  }
  material.reset();
}

void zeroize_vault_rescue_slots(std::optional<VaultRescueSlotsV1>& slots) noexcept {
  if (slots) {
    // The bytes in use and the spare capacity; the allocator wipes the block again on release.
    secure_zero(slots->slots.data(), slots->slots.capacity());
    slots->slots.clear();
    slots->slots.shrink_to_fit();
  }
  slots.reset();
}

}  // namespace vk::auth
