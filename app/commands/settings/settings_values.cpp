// The vault's own settings: idle lock, clipboard clearing, strict host matching and automatic
// backup. They are fields of the login payload and travel inside the login picture; a change
// re-seals the payload through the save path. In a decoy session they live in the decoy settings
// record instead, which is never written anywhere, so the holder of the duress password cannot
// leave a trace in the real picture.
#include <algorithm>
#include <optional>

#include "settings/settings_commands.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/auth/wallet_records.hpp"
#include "vk/base/try.hpp"

namespace vk::app {

namespace {

using json = nlohmann::ordered_json;
using vk::auth::BackupModeV1;
using vk::auth::LoginStegoPayloadV1;

constexpr std::uint32_t kMaxAutoLockMinutes = 1440;
constexpr std::uint32_t kMaxBackupIntervalHours = 8760;
constexpr std::uint32_t kMaxClipboardDelaySeconds = 300;
constexpr std::uint32_t kDefaultClipboardDelaySeconds = 30;

AppError no_login_payload() { return AppError::internal("No login payload available"); }

// The seven settings, read from either place.
struct SettingsView {
  std::uint32_t auto_lock_minutes = 0;
  bool clear_clipboard = false;
  std::uint32_t clipboard_clear_seconds = 0;
  bool strict_host_matching = false;
  bool backup_enabled = false;
  BackupModeV1 backup_mode = BackupModeV1::localOnly;
  std::uint32_t backup_interval_hours = 0;
  // Only from a real payload; false in a decoy session.
  bool has_mobile_paired = false;
  bool require_hardware_key = false;
  bool has_hardware_key = false;
};

SettingsView view_of(const DecoySettings& d) {
  SettingsView v;
  v.auto_lock_minutes = d.auto_lock_minutes;
  v.clear_clipboard = d.clear_clipboard;
  v.clipboard_clear_seconds = d.clipboard_clear_seconds;
  v.strict_host_matching = d.strict_host_matching;
  v.backup_enabled = d.backup_enabled;
  v.backup_mode = d.backup_mode == 1 ? BackupModeV1::cloud : BackupModeV1::localOnly;
  v.backup_interval_hours = d.backup_interval_hours;
  return v;
}

SettingsView view_of(const LoginStegoPayloadV1& p) {
  SettingsView v;
  v.auto_lock_minutes = p.auto_lock_minutes;
  v.clear_clipboard = p.clear_clipboard;
  v.clipboard_clear_seconds = p.clipboard_clear_seconds;
  v.strict_host_matching = p.strict_host_matching;
  v.backup_enabled = p.backup_enabled;
  v.backup_mode = p.backup_mode;
  v.backup_interval_hours = p.backup_interval_hours;
  v.has_mobile_paired = p.recovery_mobile_pubkey.has_value();
  v.has_hardware_key = std::any_of(p.fido2_credentials.begin(), p.fido2_credentials.end(),
                                   [](const auto& c) { return c.sealed; });
  v.require_hardware_key = p.login_stego_sealed && v.has_hardware_key;
  return v;
}

std::expected<bool, AppError> read_decoy_flag(AppState& state) {
  auto flag = lock_bool_member(state.is_decoy_session);
  if (!flag) return std::unexpected(std::move(flag.error()));
  return **flag;
}

// The getters' shared road; `none` is what a real session without a payload answers (nothing:
// the internal error).
std::expected<SettingsView, AppError> read_settings(AppState& state) {
  VK_TRY(require_unlocked(state));
  auto decoy = read_decoy_flag(state);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  if (*decoy) {
    auto settings = lock_decoy_settings(state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    return view_of(**settings);
  }
  auto payload = lock_login_stego_payload(state);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!**payload) return std::unexpected(no_login_payload());
  return view_of(***payload);
}

// The setters' shared road after the value check: the decoy record, or the save path with a
// change step that writes the same fields into the payload.
using DecoyWrite = std::function<void(DecoySettings&)>;
using PayloadWrite = std::function<void(LoginStegoPayloadV1&)>;

std::expected<json, AppError> store_setting(AppState& state, const DecoyWrite& decoy_write,
                                            const PayloadWrite& payload_write) {
  auto decoy = read_decoy_flag(state);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  if (*decoy) {
    auto settings = lock_decoy_settings(state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    decoy_write(**settings);
    return json(nullptr);
  }
  // The save path's frame moves `state_generation` on once per save.
  auto saved = save_login_payload(
      state, [&](LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
        payload_write(payload);
        return {};
      });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return json(nullptr);
}

template <typename Body>
void answer_setter(CommandContext& ctx, Body body) {
  if (auto ok = require_unlocked(*ctx.state); !ok) {
    ctx.answer(std::unexpected(std::move(ok.error())));
    return;
  }
  ctx.answer(body(*ctx.state));
}

}  // namespace

std::string_view backup_mode_wire_text(vk::auth::BackupModeV1 mode) {
  return mode == BackupModeV1::cloud ? "cloud" : "localOnly";
}

std::expected<vk::auth::BackupModeV1, std::string> decode_backup_mode(const nlohmann::json& value) {
  auto from_name = [](const std::string& name) -> std::optional<BackupModeV1> {
    if (name == "localOnly") return BackupModeV1::localOnly;
    if (name == "cloud") return BackupModeV1::cloud;
    return std::nullopt;
  };
  if (value.is_string()) {
    if (auto mode = from_name(value.get<std::string>())) return *mode;
    return std::unexpected("unknown variant `" + value.get<std::string>() +
                           "`, expected `localOnly` or `cloud`");
  }
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(std::string("expected an object of one key"));
    const auto first = value.begin();
    const std::string key = first.key();
    const nlohmann::json& inner = first.value();
    if (!inner.is_null()) return std::unexpected("variant `" + key + "` takes no value");
    if (auto mode = from_name(key)) return *mode;
    return std::unexpected("unknown variant `" + key + "`, expected `localOnly` or `cloud`");
  }
  return std::unexpected("invalid type: " + std::string(value.type_name()) +
                         ", expected a backup mode");
}

void get_settings_command(CommandContext& ctx) {
  auto view = read_settings(*ctx.state);
  if (!view) {
    ctx.answer(std::unexpected(std::move(view.error())));
    return;
  }
  json out = json::object();
  out["autoLockMinutes"] = view->auto_lock_minutes;
  out["clearClipboard"] = view->clear_clipboard;
  out["clipboardClearSeconds"] = view->clipboard_clear_seconds;
  out["hasMobilePaired"] = view->has_mobile_paired;
  out["requireHardwareKeyForLogin"] = view->require_hardware_key;
  out["hasHardwareKeyRegistered"] = view->has_hardware_key;
  out["strictHostMatching"] = view->strict_host_matching;
  out["backupEnabled"] = view->backup_enabled;
  out["backupMode"] = backup_mode_wire_text(view->backup_mode);
  out["backupIntervalHours"] = view->backup_interval_hours;
  ctx.answer(std::move(out));
}

void is_mobile_paired_command(CommandContext& ctx) {
  auto view = read_settings(*ctx.state);
  if (!view) {
    // Without a payload the answer is a plain no; every other refusal stays an error.
    if (view.error().kind() == AppError::Kind::Internal &&
        view.error().text() == "No login payload available") {
      ctx.answer(json(false));
    } else {
      ctx.answer(std::unexpected(std::move(view.error())));
    }
    return;
  }
  ctx.answer(json(view->has_mobile_paired));
}

void get_auto_lock_timeout_command(CommandContext& ctx) {
  auto view = read_settings(*ctx.state);
  if (!view) {
    ctx.answer(std::unexpected(std::move(view.error())));
    return;
  }
  ctx.answer(json(view->auto_lock_minutes));
}

void get_clipboard_clear_command(CommandContext& ctx) {
  auto view = read_settings(*ctx.state);
  if (!view) {
    ctx.answer(std::unexpected(std::move(view.error())));
    return;
  }
  ctx.answer(json::array({view->clear_clipboard, view->clipboard_clear_seconds}));
}

void get_backup_settings_command(CommandContext& ctx) {
  auto view = read_settings(*ctx.state);
  if (!view) {
    ctx.answer(std::unexpected(std::move(view.error())));
    return;
  }
  json out = json::object();
  out["backupEnabled"] = view->backup_enabled;
  out["backupMode"] = backup_mode_wire_text(view->backup_mode);
  out["backupIntervalHours"] = view->backup_interval_hours;
  ctx.answer(std::move(out));
}

void set_auto_lock_timeout_command(CommandContext& ctx) {
  auto minutes = ctx.args.required<std::uint32_t>("minutes");
  if (!minutes) {
    ctx.answer_args_error(std::move(minutes.error()));
    return;
  }
  answer_setter(ctx, [m = *minutes](AppState& state) -> std::expected<json, AppError> {
    if (m > kMaxAutoLockMinutes) {
      return std::unexpected(AppError::validation("Auto-lock timeout max 1440 minutes (24h)"));
    }
    return store_setting(
        state, [m](DecoySettings& d) { d.auto_lock_minutes = m; },
        [m](LoginStegoPayloadV1& p) { p.auto_lock_minutes = m; });
  });
}

void set_clipboard_clear_command(CommandContext& ctx) {
  auto enabled = ctx.args.required<bool>("enabled");
  if (!enabled) {
    ctx.answer_args_error(std::move(enabled.error()));
    return;
  }
  auto delay = ctx.args.optional<std::uint32_t>("delaySeconds");
  if (!delay) {
    ctx.answer_args_error(std::move(delay.error()));
    return;
  }
  // Absent or null: the default; above the limit: cut to it without an error.
  const std::uint32_t seconds =
      delay->has_value() ? std::min(**delay, kMaxClipboardDelaySeconds)
                         : kDefaultClipboardDelaySeconds;
  answer_setter(ctx, [on = *enabled, seconds](AppState& state) {
    return store_setting(
        state,
        [&](DecoySettings& d) {
          d.clear_clipboard = on;
          d.clipboard_clear_seconds = seconds;
        },
        [&](LoginStegoPayloadV1& p) {
          p.clear_clipboard = on;
          p.clipboard_clear_seconds = seconds;
        });
  });
}

void set_strict_host_matching_command(CommandContext& ctx) {
  auto enabled = ctx.args.required<bool>("enabled");
  if (!enabled) {
    ctx.answer_args_error(std::move(enabled.error()));
    return;
  }
  answer_setter(ctx, [on = *enabled](AppState& state) {
    return store_setting(
        state, [on](DecoySettings& d) { d.strict_host_matching = on; },
        [on](LoginStegoPayloadV1& p) { p.strict_host_matching = on; });
  });
}

void set_backup_settings_command(CommandContext& ctx) {
  auto enabled = ctx.args.required<bool>("enabled");
  if (!enabled) {
    ctx.answer_args_error(std::move(enabled.error()));
    return;
  }
  auto raw_mode = ctx.args.required<nlohmann::json>("mode");
  if (!raw_mode) {
    ctx.answer_args_error(std::move(raw_mode.error()));
    return;
  }
  auto mode = decode_backup_mode(*raw_mode);
  if (!mode) {
    ctx.answer_args_error(ctx.args.invalid_text("mode", mode.error()));
    return;
  }
  auto hours = ctx.args.required<std::uint32_t>("intervalHours");
  if (!hours) {
    ctx.answer_args_error(std::move(hours.error()));
    return;
  }
  answer_setter(ctx, [on = *enabled, m = *mode,
                      h = *hours](AppState& state) -> std::expected<json, AppError> {
    if (h > kMaxBackupIntervalHours) {
      return std::unexpected(AppError::validation("Backup interval max 8760 hours (1 year)"));
    }
    return store_setting(
        state,
        [&](DecoySettings& d) {
          d.backup_enabled = on;
          d.backup_mode = static_cast<std::uint8_t>(m);
          d.backup_interval_hours = h;
        },
        [&](LoginStegoPayloadV1& p) {
          p.backup_enabled = on;
          p.backup_mode = m;
          p.backup_interval_hours = h;
        });
  });
}

}  // namespace vk::app
