#include <fmt/format.h>

#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "walletlink_commands.hpp"

namespace vk::app {

namespace wl = vk::walletlink;

namespace {

constexpr std::uint32_t kMaxAddressCount = 50;
constexpr std::uint64_t kAddressIndexEnd = 1'000'000;

AppError no_login_payload() { return AppError::internal("No login payload available"); }

std::expected<bool, AppError> decoy_session(AppState& state) {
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


}  // namespace

std::string normalize_account_label(std::string_view label) {
  std::string t = wl::trim_and_cut_label(label, wl::kMaxLabelScalars);
  return t.empty() ? std::string("Account") : t;
}

void walletlink_list_accounts_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  auto run = [&]() -> std::expected<nlohmann::ordered_json, AppError> {
    VK_TRY(require_unlocked(state));
    auto decoy = decoy_session(state);
    if (!decoy) return std::unexpected(std::move(decoy.error()));
    if (*decoy) return nlohmann::ordered_json::array();
    auto payload = lock_login_stego_payload(state);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload) return std::unexpected(no_login_payload());
    return build_account_summaries((**payload)->walletlink_accounts);
  };
  ctx.answer(run());
}

void walletlink_get_addresses_command(CommandContext& ctx) {
  // The arguments are read before anything else: a wrong one answers the same, locked or not.
  auto id = ctx.args.required<std::string>("accountId");
  if (!id) return ctx.answer_args_error(std::move(id.error()));
  auto start = ctx.args.required<std::uint32_t>("start");
  if (!start) return ctx.answer_args_error(std::move(start.error()));
  auto count = ctx.args.required<std::uint32_t>("count");
  if (!count) return ctx.answer_args_error(std::move(count.error()));
  AppState& state = *ctx.state;
  auto run = [&]() -> std::expected<nlohmann::ordered_json, AppError> {
    VK_TRY(require_unlocked(state));
    if (*count == 0 || *count > kMaxAddressCount) {
      return std::unexpected(AppError::validation(fmt::format("Address count must be 1..={}", kMaxAddressCount)));
    }
    if (std::uint64_t{*start} + *count > kAddressIndexEnd) {
      return std::unexpected(AppError::validation("Address index out of range"));
    }
    auto decoy = decoy_session(state);
    if (!decoy) return std::unexpected(std::move(decoy.error()));
    if (*decoy) return std::unexpected(AppError::entry_not_found(*id));

    std::optional<wl::WatchAccount> account;
    {
      auto payload = lock_login_stego_payload(state);
      if (!payload) return std::unexpected(std::move(payload.error()));
      if (!**payload) return std::unexpected(no_login_payload());
      const auto& records = (**payload)->walletlink_accounts;
      auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == *id; });
      if (it == records.end()) return std::unexpected(AppError::entry_not_found(*id));
      auto loaded = load_watch_account(it->hdkey_cbor);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      account = std::move(*loaded);
    }

    auto rows = nlohmann::ordered_json::array();
    auto row = [](std::uint32_t index, const wl::EthAddress& a) {
      nlohmann::ordered_json r;
      r["index"] = index;
      r["address"] = wl::format_eip55_address(a);
      return r;
    };
    if (!account->derivation_key) {
      if (*start > 0) return rows;
      auto a = wl::compute_key_address(*account);
      if (!a) return std::unexpected(AppError::validation(wl::command_error_text(a.error())));
      rows.push_back(row(0, *a));
      return rows;
    }
    for (std::uint32_t i = *start; i < *start + *count; ++i) {
      auto a = wl::derive_watch_address(*account, i);
      if (!a) return std::unexpected(AppError::validation(wl::command_error_text(a.error())));
      rows.push_back(row(i, *a));
    }
    return rows;
  };
  ctx.answer(run());
}

void walletlink_rename_account_command(CommandContext& ctx) {
  auto id = ctx.args.required<std::string>("accountId");
  if (!id) return ctx.answer_args_error(std::move(id.error()));
  auto label = ctx.args.required<std::string>("label");
  if (!label) return ctx.answer_args_error(std::move(label.error()));
  AppState& state = *ctx.state;
  auto run = [&]() -> std::expected<void, AppError> {
    VK_TRY(require_primary_session(state));
    const std::string normalized = normalize_account_label(*label);
    auto saved = save_login_payload(state, [&](vk::auth::LoginStegoPayloadV1& p) -> std::expected<void, AppError> {
      for (auto& r : p.walletlink_accounts) {
        if (r.id == *id) {
          r.label = normalized;
          return {};
        }
      }
      return std::unexpected(AppError::entry_not_found(*id));
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return {};
  };
  answer_null(ctx, run());
}

void walletlink_remove_account_command(CommandContext& ctx) {
  auto id = ctx.args.required<std::string>("accountId");
  if (!id) return ctx.answer_args_error(std::move(id.error()));
  AppState& state = *ctx.state;
  auto run = [&]() -> std::expected<void, AppError> {
    VK_TRY(require_primary_session(state));
    auto saved = save_login_payload(state, [&](vk::auth::LoginStegoPayloadV1& p) -> std::expected<void, AppError> {
      const auto removed = std::erase_if(p.walletlink_accounts, [&](const auto& r) { return r.id == *id; });
      if (removed == 0) return std::unexpected(AppError::entry_not_found(*id));
      return {};
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return {};
  };
  answer_null(ctx, run());
}

}  // namespace vk::app
