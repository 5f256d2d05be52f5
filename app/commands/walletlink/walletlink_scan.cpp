#include <fmt/format.h>

#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "walletlink_commands.hpp"

namespace vk::app {

namespace wl = vk::walletlink;

namespace {

std::unexpected<AppError> walletlink_failure(const wl::WalletLinkError& e) {
  return std::unexpected(AppError::validation(wl::command_error_text(e)));
}

// A decoy session sees no accounts and may not change any.
std::expected<bool, AppError> is_decoy(AppState& state) {
  auto decoy = lock_bool_member(state.is_decoy_session);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  return **decoy;
}

void answer_null(CommandContext& ctx, std::expected<void, AppError> result) {
  if (!result) {
    ctx.answer(std::unexpected(std::move(result.error())));
    return;
  }
  ctx.answer(nlohmann::ordered_json(nullptr));
}

std::expected<void, AppError> clear_scan_and_pending(AppState& state) {
  {
    auto scan = state.walletlink_scan.lock();
    if (!scan) return std::unexpected(std::move(scan.error()));
    (*scan)->reset();
  }
  auto pending = state.walletlink_pending_import.lock();
  if (!pending) return std::unexpected(std::move(pending.error()));
  (*pending)->reset();
  return {};
}

}  // namespace

std::expected<void, AppError> require_primary_session(AppState& state) {
  VK_TRY(require_unlocked(state));
  auto decoy = is_decoy(state);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  if (*decoy) return std::unexpected(AppError::validation("Operation unavailable."));
  return {};
}

std::expected<std::string, AppError> first_account_address(const wl::WatchAccount& account) {
  auto address = account.derivation_key ? wl::derive_watch_address(account, 0)
                                        : wl::compute_key_address(account);
  if (!address) return walletlink_failure(address.error());
  return wl::format_eip55_address(*address);
}

std::expected<ImportPreview, AppError> decode_ur_account_export(AppState& state,
                                                                const wl::DecodedUr& ur) {
  auto read = wl::read_export_accounts(ur.ur_type, ur.message);
  if (auto* refusal = std::get_if<wl::ExportRefusal>(&read)) {
    return std::unexpected(AppError::validation(refusal->text));
  }
  auto& exported = std::get<wl::ExportAccounts>(read);

  ImportPreview preview;
  preview.device_id = wl::compute_device_id(std::span<const wl::ImportedAccount>(exported.accounts));
  for (const auto& a : exported.accounts) {
    if (a.account.name) {
      preview.device_name = a.account.name;
      break;
    }
  }
  preview.officially_supported = wl::is_officially_supported_device(exported.accounts);
  preview.vendor = wl::detect_wallet_vendor(exported.accounts);
  preview.skipped_non_evm = exported.skipped_non_evm;

  bool acknowledged = false;
  {
    auto payload = lock_login_stego_payload(state);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (const auto& p = **payload) {
      for (const auto& device : p->walletlink_acknowledged_devices) {
        if (device.view() == preview.device_id) {
          acknowledged = true;
          break;
        }
      }
    }
  }
  preview.needs_acknowledgment = !preview.officially_supported && !acknowledged;

  PendingImport pending;
  pending.device_id = preview.device_id;
  pending.vendor = preview.vendor;
  pending.officially_supported = preview.officially_supported;
  std::size_t n = 0;
  for (auto& a : exported.accounts) {
    const std::string label = wl::account_label(a.account.name, ++n);
    auto first = first_account_address(a.account);
    if (!first) return std::unexpected(std::move(first.error()));
    preview.accounts.push_back({label, std::move(*first)});
    pending.accounts.push_back({label, std::move(a.hdkey_cbor)});
  }

  auto slot = state.walletlink_pending_import.lock();
  if (!slot) return std::unexpected(std::move(slot.error()));
  **slot = std::move(pending);
  return preview;
}

void write_import_preview(nlohmann::ordered_json& out, const std::optional<ImportPreview>& preview) {
  if (!preview) {
    out["importPreview"] = nullptr;
    return;
  }
  auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json p;
  p["deviceId"] = preview->device_id;
  p["deviceName"] = text_or_null(preview->device_name);
  p["officiallySupported"] = preview->officially_supported;
  p["vendor"] = text_or_null(preview->vendor);
  p["needsAcknowledgment"] = preview->needs_acknowledgment;
  auto accounts = nlohmann::ordered_json::array();
  for (const auto& a : preview->accounts) {
    nlohmann::ordered_json row;
    row["label"] = a.label;
    row["firstAddress"] = a.first_address;
    accounts.push_back(std::move(row));
  }
  p["accounts"] = std::move(accounts);
  p["skippedNonEvm"] = preview->skipped_non_evm;
  out["importPreview"] = std::move(p);
}

void walletlink_get_status_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  auto run = [&]() -> std::expected<nlohmann::ordered_json, AppError> {
    VK_TRY(require_unlocked(state));
    auto decoy = is_decoy(state);
    if (!decoy) return std::unexpected(std::move(decoy.error()));
    std::size_t count = 0;
    if (!*decoy) {
      auto payload = lock_login_stego_payload(state);
      if (!payload) return std::unexpected(std::move(payload.error()));
      if (const auto& p = **payload) count = p->walletlink_accounts.size();
    }
    nlohmann::ordered_json out;
    out["enabled"] = true;  // the payload's own switch is not consulted
    out["accountCount"] = count;
    return out;
  };
  ctx.answer(run());
}

void walletlink_scan_start_command(CommandContext& ctx) {
  auto purpose = ctx.args.required<std::string>("purpose");
  if (!purpose) return ctx.answer_args_error(std::move(purpose.error()));
  AppState& state = *ctx.state;
  auto run = [&]() -> std::expected<void, AppError> {
    VK_TRY(require_primary_session(state));
    if (*purpose != "import") return std::unexpected(AppError::validation("Scan purpose must be 'import'"));
    {
      auto scan = state.walletlink_scan.lock();
      if (!scan) return std::unexpected(std::move(scan.error()));
      (*scan)->emplace();  // a scan in progress is dropped with every part it had
    }
    auto pending = state.walletlink_pending_import.lock();
    if (!pending) return std::unexpected(std::move(pending.error()));
    (*pending)->reset();
    return {};
  };
  answer_null(ctx, run());
}

void walletlink_scan_cancel_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  auto run = [&]() -> std::expected<void, AppError> {
    VK_TRY(require_unlocked(state));
    return clear_scan_and_pending(state);
  };
  answer_null(ctx, run());
}

void walletlink_scan_part_command(CommandContext& ctx) {
  auto part = ctx.args.required<std::string>("part");
  if (!part) return ctx.answer_args_error(std::move(part.error()));
  AppState& state = *ctx.state;
  auto run = [&]() -> std::expected<nlohmann::ordered_json, AppError> {
    VK_TRY(require_primary_session(state));
    if (part->size() > kMaxScannedTextBytes) {
      return std::unexpected(AppError::validation("Scanned code is too large"));
    }

    bool accepted = false;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> expected;
    std::optional<wl::UrDecoder> finished;
    {
      auto scan = state.walletlink_scan.lock();
      if (!scan) return std::unexpected(std::move(scan.error()));
      auto& decoder = **scan;
      if (!decoder) return std::unexpected(AppError::validation("No scan in progress"));
      // A text that is not a UR or belongs to another export is no failure: it is simply not
      // taken, and why is not shown.
      auto r = decoder->receive_ur_part(*part);
      accepted = r.has_value() && *r;
      received = decoder->received_parts();
      expected = decoder->expected_parts();
      // The finished decoder leaves the member in this same hold, so a scan started meanwhile
      // by another call is never the one taken out.
      if (decoder->is_complete()) {
        finished = std::move(*decoder);
        decoder.reset();
      }
    }

    nlohmann::ordered_json out;
    out["accepted"] = accepted;
    out["receivedParts"] = received;
    out["expectedParts"] = expected ? nlohmann::ordered_json(*expected) : nlohmann::ordered_json(nullptr);
    if (!finished) {
      out["complete"] = false;
      write_import_preview(out, std::nullopt);
      return out;
    }

    auto result = std::move(*finished).take_ur_result();
    if (!result) return std::unexpected(AppError::internal("Decoder finished without result"));
    if (auto* e = std::get_if<wl::WalletLinkError>(&*result)) return walletlink_failure(*e);
    auto preview = decode_ur_account_export(state, std::get<wl::DecodedUr>(*result));
    if (!preview) return std::unexpected(std::move(preview.error()));
    out["complete"] = true;
    write_import_preview(out, *preview);
    return out;
  };
  ctx.answer(run());
}

}  // namespace vk::app
