// The security keys registered with the login picture, merged with the key that is plugged in,
// and the removal of a registered key.
#include <algorithm>
#include <optional>

#include "hardware/hardware_commands.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/hardware/fido_counters.hpp"

namespace vk::app {
namespace {

using vk::auth::StoredCredential;
using Aaguid = std::array<std::uint8_t, 16>;

constexpr std::size_t kMaxKeyIdBytes = 512;

struct ListItem {
  std::string id;
  std::string name;
  bool registered = false;
  bool connected = false;
  bool sealed = false;
};

struct ConnectedKeyProbe {
  Aaguid aaguid{};
  std::string name;
};

bool all_zero(const Aaguid& aaguid) {
  return std::all_of(aaguid.begin(), aaguid.end(), [](std::uint8_t b) { return b == 0; });
}

// The plugged-in key: its model identifier from getInfo and its name from the FIDO device's
// product text. None when no single key answers, or when the HID enumeration cannot start.
std::optional<ConnectedKeyProbe> probe_connected_key(const SecurityKeyAccess& access) {
  auto devices = access.enumerate();
  if (!devices) return std::nullopt;
  auto key = access.open();
  if (!key) return std::nullopt;
  auto info = (*key)->get_info();
  if (!info) return std::nullopt;
  ConnectedKeyProbe probe;
  if (info->aaguid.size() >= probe.aaguid.size()) {
    std::copy_n(info->aaguid.begin(), probe.aaguid.size(), probe.aaguid.begin());
  }
  // The name of the security key itself, not of whichever other HID device comes first.
  probe.name = std::string(kDefaultSecurityKeyName);
  for (const auto& device : *devices) {
    if (device.usage_page == vk::hardware::kFidoUsagePage && device.product &&
        !device.product->empty()) {
      probe.name = *device.product;
      break;
    }
  }
  return probe;
}

nlohmann::ordered_json item_json(const ListItem& item) {
  nlohmann::ordered_json out;
  out["id"] = item.id;
  out["name"] = item.name;
  out["keyType"] = "FIDO2";
  out["registered"] = item.registered;
  out["connected"] = item.connected;
  out["sealed"] = item.sealed;
  return out;
}

std::expected<nlohmann::ordered_json, AppError> list_hardware_keys(AppState& state) {
  VK_TRY(require_unlocked(state));
  bool decoy = false;
  {
    auto flag = state.is_decoy_session.lock();
    if (!flag) return std::unexpected(std::move(flag.error()));
    decoy = **flag;
  }
  std::vector<StoredCredential> registered;
  if (!decoy) {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (**payload) registered = (**payload)->fido2_credentials;
  }

  // The device talk waits on the key, so it runs on the blocking pool with no state lock held.
  const SecurityKeyAccess access = security_key_access();
  std::optional<ConnectedKeyProbe> probe;
  try {
    probe = shared_runtime().spawn_blocking([&access] { return probe_connected_key(access); }).get();
  } catch (const std::exception&) {
    probe.reset();  // a failed probe is no connected key
  }

  std::vector<ListItem> items;
  if (probe) {
    ListItem item;
    item.name = probe->name;
    item.connected = true;
    // An all-zero identifier names no model: it matches nothing.
    if (!all_zero(probe->aaguid)) {
      const auto match = std::find_if(registered.begin(), registered.end(),
                                      [&](const auto& c) { return c.aaguid == probe->aaguid; });
      if (match != registered.end()) {
        item.id = vk::hardware::fido_counter_key(match->credential_id);
        item.registered = true;
        item.sealed = match->sealed;
      }
    }
    items.push_back(std::move(item));
  }
  for (const auto& credential : registered) {
    const std::string id = vk::hardware::fido_counter_key(credential.credential_id);
    if (std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.id == id; })) {
      continue;
    }
    items.push_back({id, credential.display_name, true, false, credential.sealed});
  }

  const std::size_t attached = access.registry_state().devices.size();
  const bool any_connected =
      std::any_of(items.begin(), items.end(), [](const auto& i) { return i.connected; });
  if (attached >= 1 && !any_connected) {
    std::vector<ListItem*> candidates;
    for (auto& item : items) {
      if (item.registered && !item.connected) candidates.push_back(&item);
    }
    if (candidates.size() == attached || candidates.size() == 1) {
      for (auto* item : candidates) item->connected = true;
    }
  }

  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(item_json(item));
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::vector<std::uint8_t>, AppError> decode_key_id(std::string_view id) {
  if (id.size() > kMaxKeyIdBytes) {
    return std::unexpected(AppError::validation("Key-ID too long (max 512 chars, got " +
                                                std::to_string(id.size()) + ")"));
  }
  if (id.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::validation("Key-ID contains invalid characters (null byte)"));
  }
  if (std::any_of(id.begin(), id.end(), [](char c) { return hex_digit(c) < 0; })) {
    return std::unexpected(AppError::validation("Key-ID must be hexadecimal"));
  }
  if (id.size() % 2 != 0) return std::unexpected(AppError::validation("Invalid key ID format"));
  std::vector<std::uint8_t> out(id.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hex_digit(id[2 * i]) * 16 + hex_digit(id[2 * i + 1]));
  }
  return out;
}

PayloadChange remove_credential_change(std::vector<std::uint8_t> id) {
  return [id = std::move(id)](vk::auth::LoginStegoPayloadV1& payload)
             -> std::expected<void, AppError> {
    auto& credentials = payload.fido2_credentials;
    const auto found = std::find_if(credentials.begin(), credentials.end(),
                                    [&](const auto& c) { return c.credential_id == id; });
    if (found == credentials.end()) {
      return std::unexpected(AppError::validation("Hardware key not found"));
    }
    const auto sealed_count =
        std::count_if(credentials.begin(), credentials.end(), [](const auto& c) { return c.sealed; });
    if (payload.login_stego_sealed && found->sealed && sealed_count < 2) {
      return std::unexpected(AppError::validation(
          "This is the only hardware key that can open this sealed login. Activate a replacement "
          "key first, then remove this one."));
    }
    std::erase_if(credentials, [&](const auto& c) { return c.credential_id == id; });
    return {};
  };
}

}  // namespace

void list_hardware_keys_command(CommandContext& ctx) {
  ctx.answer(list_hardware_keys(*ctx.state));
}

void remove_hardware_key_command(CommandContext& ctx) {
  auto key_id = ctx.args.required<std::string>("keyId");
  if (!key_id) {
    ctx.answer_args_error(std::move(key_id.error()));
    return;
  }
  if (auto guard = require_unlocked(*ctx.state); !guard) {
    ctx.answer(std::unexpected(std::move(guard.error())));
    return;
  }
  auto id = decode_key_id(*key_id);
  if (!id) {
    ctx.answer(std::unexpected(std::move(id.error())));
    return;
  }
  // The save path checks the write guard, takes the carrier-operation lock, refuses a decoy
  // session, and runs the change in its rollback frame; a failed write leaves the key listed.
  auto saved = save_login_payload(*ctx.state, remove_credential_change(std::move(*id)));
  if (!saved) {
    ctx.answer(std::unexpected(std::move(saved.error())));
    return;
  }
  ctx.answer(nlohmann::ordered_json(nullptr));
}

}  // namespace vk::app
