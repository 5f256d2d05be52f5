#include "vk/auth/wallet_records.hpp"

#include <algorithm>
#include <utility>

#include "vk/auth/login_payload.hpp"
#include "vk/auth/storage_path.hpp"
#include "vk/base/try.hpp"

namespace vk::auth {
namespace {

using vk::codec::FieldSpec;
using vk::codec::Presence;
using vk::codec::Reader;
using vk::codec::RecordSpec;
using vk::codec::Result;
using vk::codec::Writer;

constexpr std::string_view kSyncKinds[] = {"cloudSynced", "deviceOnly"};
constexpr std::string_view kBackupModes[] = {"localOnly", "cloud"};

// vendor may be missing in either form; an array of five elements leaves it absent.
constexpr FieldSpec kAccountFields[] = {
    {"id", Presence::Required},         {"label", Presence::Required},
    {"hdkey_cbor", Presence::Required}, {"officially_supported", Presence::Required},
    {"created_at", Presence::Required}, {"vendor", Presence::Defaulted},
};
constexpr RecordSpec kAccountSpec{"WalletLinkAccountV1", kAccountFields};

constexpr FieldSpec kLocationFields[] = {
    {"coverPath", Presence::Required},
    {"carrierPath", Presence::Required},
    {"syncKind", Presence::Required},
};
constexpr RecordSpec kLocationSpec{"BackupLocationV1", kLocationFields};

// True when `path` lies in the same folder as one of the listed locations.
bool folder_listed(const std::vector<BackupLocationV1>& listed, const std::string& path) {
  return std::any_of(listed.begin(), listed.end(), [&](const BackupLocationV1& location) {
    return is_same_parent_dir(location.carrierPath, path);
  });
}

}  // namespace

std::string_view backup_sync_kind_text(BackupSyncKindV1 kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kSyncKinds) ? kSyncKinds[i] : std::string_view{};
}

std::string_view backup_mode_text(BackupModeV1 mode) noexcept {
  const auto i = static_cast<std::size_t>(mode);
  return i < std::size(kBackupModes) ? kBackupModes[i] : std::string_view{};
}

void write_walletlink_account(Writer& w, const WalletLinkAccountV1& a) {
  w.map_header(6);
  w.key("id");
  w.text(a.id);
  w.key("label");
  w.text(a.label);
  w.key("hdkey_cbor");
  w.bytes(a.hdkey_cbor);
  w.key("officially_supported");
  w.boolean(a.officially_supported);
  w.key("created_at");
  w.text(a.created_at);
  w.key("vendor");
  a.vendor ? w.text(*a.vendor) : w.nil();
}

void write_backup_location(Writer& w, const BackupLocationV1& l) {
  w.map_header(3);
  w.key("coverPath");
  w.text(l.coverPath);
  w.key("carrierPath");
  w.text(l.carrierPath);
  w.key("syncKind");
  w.text(backup_sync_kind_text(l.syncKind));
}

Result<BackupSyncKindV1> read_backup_sync_kind(Reader& reader) {
  auto v = reader.read_variant("BackupSyncKindV1", kSyncKinds);
  if (!v) return std::unexpected(v.error());
  return static_cast<BackupSyncKindV1>(*v);
}

Result<BackupModeV1> read_backup_mode(Reader& reader) {
  auto v = reader.read_variant("BackupModeV1", kBackupModes);
  if (!v) return std::unexpected(v.error());
  return static_cast<BackupModeV1>(*v);
}

Result<void> read_walletlink_account(Reader& reader, WalletLinkAccountV1& a) {
  return reader.read_record(kAccountSpec, [&](Reader& r, std::size_t index) -> Result<void> {
    switch (index) {
      case 0:
        return r.read_text(a.id);
      case 1:
        return r.read_text(a.label);
      case 2:
        return r.read_bytes(a.hdkey_cbor);
      case 3: {
        auto v = r.read_bool();
        if (!v) return std::unexpected(v.error());
        a.officially_supported = *v;
        return {};
      }
      case 4:
        return r.read_text(a.created_at);
      case 5: {
        auto nil = r.take_nil();
        if (!nil) return std::unexpected(nil.error());
        if (*nil) {
          a.vendor.reset();
          return {};
        }
        a.vendor.emplace();
        return r.read_text(*a.vendor);
      }
      default:
        return {};
    }
  });
}

Result<std::vector<WalletLinkAccountV1>> read_walletlink_accounts(Reader& reader) {
  std::vector<WalletLinkAccountV1> out;
  VK_TRY(vk::codec::read_list(reader, out, read_walletlink_account));
  return out;
}

Result<void> read_backup_location(Reader& reader, BackupLocationV1& l) {
  return reader.read_record(kLocationSpec, [&](Reader& r, std::size_t index) -> Result<void> {
    switch (index) {
      case 0:
        return r.read_text(l.coverPath);
      case 1:
        return r.read_text(l.carrierPath);
      case 2: {
        auto v = read_backup_sync_kind(r);
        if (!v) return std::unexpected(v.error());
        l.syncKind = *v;
        return {};
      }
      default:
        return {};
    }
  });
}

Result<BackupLocationV1> read_backup_location(Reader& reader) {
  BackupLocationV1 out;
  VK_TRY(read_backup_location(reader, out));
  return out;
}

std::vector<BackupLocationV1> collect_backup_locations(const LoginStegoPayloadV1& payload) {
  std::vector<BackupLocationV1> out;
  if (payload.backup_location && !payload.backup_location->carrierPath.empty()) {
    out.push_back(*payload.backup_location);
  }
  for (const auto& location : payload.backup_locations) {
    if (out.size() >= kMaxBackupLocations) break;
    if (location.carrierPath.empty()) continue;
    if (folder_listed(out, location.carrierPath)) continue;
    out.push_back(location);
  }
  return out;
}

void migrate_legacy_backup_location(LoginStegoPayloadV1& payload) {
  std::optional<BackupLocationV1> legacy = std::move(payload.backup_location);
  payload.backup_location.reset();
  if (!legacy || legacy->carrierPath.empty()) return;
  auto& list = payload.backup_locations;
  if (!folder_listed(list, legacy->carrierPath)) {
    list.insert(list.begin(), std::move(*legacy));
  }
  if (list.size() > kMaxBackupLocations) list.resize(kMaxBackupLocations);
}

}  // namespace vk::auth
