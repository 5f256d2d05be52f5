#include <chrono>

#include "vk/app/login_carrier.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/crypto/crypto.hpp"
#include "walletlink_commands.hpp"

namespace vk::app {

namespace wl = vk::walletlink;

namespace {

// The most device identifiers the payload reader accepts.
constexpr std::size_t kMaxAcknowledgedDevices = 256;
constexpr std::size_t kMaxStoredAccounts = 64;

bool holds_device(const vk::auth::LoginStegoPayloadV1& p, const std::string& device) {
  for (const auto& d : p.walletlink_acknowledged_devices) {
    if (d.view() == device) return true;
  }
  return false;
}

std::expected<std::string, AppError> new_account_id() {
  auto random = vk::crypto::random_bytes(16);
  if (!random) return std::unexpected(AppError::crypto("random source unavailable"));
  std::array<std::uint8_t, 16> r{};
  std::copy(random->begin(), random->end(), r.begin());
  return vk::codec::format_uuid(vk::codec::make_uuid_v4(r));
}

}  // namespace

std::expected<wl::WatchAccount, AppError> load_watch_account(const std::vector<std::uint8_t>& hdkey_cbor) {
  auto item = wl::decode_cbor_item(hdkey_cbor);
  if (!item) return std::unexpected(AppError::validation(wl::command_error_text(item.error())));
  auto key = wl::parse_crypto_hdkey(*item);
  if (!key) return std::unexpected(AppError::validation(wl::command_error_text(key.error())));
  auto account = wl::build_watch_account(*key, std::nullopt);
  if (!account) return std::unexpected(AppError::validation(wl::command_error_text(account.error())));
  return std::move(*account);
}

std::expected<nlohmann::ordered_json, AppError> build_account_summaries(
    const std::vector<vk::auth::WalletLinkAccountV1>& records) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : records) {
    auto account = load_watch_account(r.hdkey_cbor);
    if (!account) return std::unexpected(std::move(account.error()));
    auto first = first_account_address(*account);
    if (!first) return std::unexpected(std::move(first.error()));
    nlohmann::ordered_json s;
    s["id"] = r.id;
    s["label"] = r.label;
    s["officiallySupported"] = r.officially_supported;
    s["vendor"] = r.vendor ? nlohmann::ordered_json(*r.vendor) : nlohmann::ordered_json(nullptr);
    s["canDerive"] = account->derivation_key.has_value();
    s["firstAddress"] = std::move(*first);
    s["createdAt"] = r.created_at;
    out.push_back(std::move(s));
  }
  return out;
}

std::expected<void, AppError> apply_wallet_import(vk::auth::LoginStegoPayloadV1& p,
                                                  const std::vector<vk::auth::WalletLinkAccountV1>& records,
                                                  const std::string& device, bool record_device,
                                                  std::vector<vk::auth::WalletLinkAccountV1>& kept) {
  static constexpr const char* kAllStored = "All accounts of this export are already imported";
  kept.clear();
  if (records.empty()) return std::unexpected(AppError::validation(kAllStored));
  for (const auto& r : records) {
    const bool stored = std::any_of(p.walletlink_accounts.begin(), p.walletlink_accounts.end(),
                                    [&](const auto& s) { return s.hdkey_cbor == r.hdkey_cbor; });
    if (!stored) kept.push_back(r);
  }
  if (kept.empty()) return std::unexpected(AppError::validation(kAllStored));
  if (p.walletlink_accounts.size() + kept.size() > kMaxStoredAccounts) {
    kept.clear();
    return std::unexpected(AppError::validation("Account limit reached \u2014 remove an account first"));
  }
  p.walletlink_accounts.insert(p.walletlink_accounts.end(), kept.begin(), kept.end());
  // Recorded once, however many confirmations of the device ran side by side, and never past
  // what the payload reader accepts: with the list full the accounts are stored all the same.
  if (record_device && !holds_device(p, device) &&
      p.walletlink_acknowledged_devices.size() < kMaxAcknowledgedDevices) {
    p.walletlink_acknowledged_devices.push_back(vk::auth::SecretText(device));
  }
  return {};
}

void walletlink_confirm_import_command(CommandContext& ctx) {
  auto acknowledged = ctx.args.required<bool>("acknowledged");
  if (!acknowledged) return ctx.answer_args_error(std::move(acknowledged.error()));
  AppState& state = *ctx.state;
  auto run = [&]() -> std::expected<nlohmann::ordered_json, AppError> {
    VK_TRY(require_primary_session(state));

    std::optional<PendingImport> pending;
    {
      auto slot = state.walletlink_pending_import.lock();
      if (!slot) return std::unexpected(std::move(slot.error()));
      pending = std::move(**slot);
      (*slot)->reset();
    }
    if (!pending) return std::unexpected(AppError::validation("No import awaiting confirmation"));

    bool known_device = false;
    {
      auto payload = lock_login_stego_payload(state);
      if (!payload) return std::unexpected(std::move(payload.error()));
      if (const auto& p = **payload) known_device = holds_device(*p, pending->device_id);
    }
    if (!*acknowledged && !pending->officially_supported && !known_device) {
      return std::unexpected(AppError::validation("This device requires an explicit confirmation"));
    }

    const std::string created_at = vk::codec::rfc3339_utc_now();
    std::vector<vk::auth::WalletLinkAccountV1> records;
    for (const auto& a : pending->accounts) {
      auto id = new_account_id();
      if (!id) return std::unexpected(std::move(id.error()));
      records.push_back({std::move(*id), a.label, a.hdkey_cbor, pending->officially_supported, created_at,
                         pending->vendor});
    }
    const bool record_device = !pending->officially_supported && !known_device;

    auto kept = std::make_shared<std::vector<vk::auth::WalletLinkAccountV1>>();
    auto saved = save_login_payload(
        state, [&, kept](vk::auth::LoginStegoPayloadV1& p) -> std::expected<void, AppError> {
          return apply_wallet_import(p, records, pending->device_id, record_device, *kept);
        });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return build_account_summaries(*kept);
  };
  ctx.answer(run());
}

}  // namespace vk::app
