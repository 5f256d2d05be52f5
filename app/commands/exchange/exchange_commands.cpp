// Export, preview and import of exchange packages.
#include "exchange/exchange_commands.hpp"

#include <limits>

#include "vk/app/kdf_check.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/base64.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/crypto/exchange_seal.hpp"

namespace vk::app {
namespace {

namespace ex = vk::exchange;
using json = nlohmann::ordered_json;

AppError validation(std::string_view text) { return AppError::validation(std::string(text)); }

std::string_view view_of(const vk::memory::SecretBuffer& buffer) {
  const auto b = buffer.bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Unicode code points of valid UTF-8 text.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

template <class R>
void leave_out(const ex::WipingList<R>& all, const ex::WipingList<R>& kept,
               std::vector<std::string>& left_behind) {
  // `kept` is an ordered subsequence of `all`.
  std::size_t k = 0;
  for (const auto& r : all) {
    if (k < kept.size() && kept[k] == r) {
      ++k;
    } else {
      left_behind.push_back(ex::record_label(r));
    }
  }
}

json counts_and_skipped(const ex::ExchangeImportPlan& plan, json out) {
  out["passwords"] = plan.passwords.size();
  out["totp"] = plan.totp.size();
  out["notes"] = plan.notes.size();
  out["checklists"] = plan.checklists.size();
  out["wallets"] = plan.wallets.size();
  out["contacts"] = plan.contacts.size();
  json skipped = json::array();
  for (const auto& s : plan.skipped) {
    json item = json::object();
    item["family"] = std::string(s.family);
    item["label"] = s.label;
    item["reason"] = std::string(ex::skip_reason_text(s.reason));
    skipped.push_back(std::move(item));
  }
  out["skipped"] = std::move(skipped);
  return out;
}

bool package_id_matches(std::string_view expected, std::string_view actual) {
  if (expected.size() != 64 || actual.size() != 64) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    char c = expected[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (c != actual[i]) return false;
  }
  return true;
}

struct ImportResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::array<std::uint64_t, 6> sections{};
};

std::expected<void, AppError> import_into(vk::auth::LoginStegoPayloadV1& payload,
                                          const ex::ExchangePayload& incoming,
                                          std::string_view now, ImportResult& result) {
  auto snapshot = map_exchange_record(payload.entries, payload.walletlink_accounts);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const ex::ExchangeImportPlan plan = ex::plan_exchange_import(snapshot->payload, incoming);
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t total = plan.accepted_total();
  if (total > kU32) return std::unexpected(AppError::internal("Import count overflow"));
  if (plan.skipped.size() > kU32) return std::unexpected(AppError::internal("Skip count overflow"));
  result.skipped = plan.skipped.size();
  if (total == 0) return {};

  TakenIds taken;
  for (const auto& e : payload.entries) taken.add(e.id.view());
  vk::auth::StegoEntryList added;
  added.reserve(total);
  auto add_all = [&](const auto& records, auto build) -> std::expected<void, AppError> {
    for (const auto& r : records) {
      auto entry = build(r, taken, now);
      if (!entry) return std::unexpected(std::move(entry.error()));
      added.push_back(std::move(*entry));
    }
    return {};
  };
  VK_TRY(add_all(plan.passwords, build_password_entry));
  VK_TRY(add_all(plan.totp, build_totp_entry));
  VK_TRY(add_all(plan.notes, build_note_entry));
  VK_TRY(add_all(plan.checklists, build_checklist_entry));
  VK_TRY(add_all(plan.wallets, build_wallet_entry));
  VK_TRY(add_all(plan.contacts, build_contact_entry));
  for (auto& e : added) payload.entries.push_back(std::move(e));
  if (payload.changes_since_backup != std::numeric_limits<std::uint32_t>::max()) {
    ++payload.changes_since_backup;
  }
  result.imported = total;
  result.sections = {plan.passwords.size(), plan.totp.size(),    plan.notes.size(),
                     plan.checklists.size(), plan.wallets.size(), plan.contacts.size()};
  return {};
}

}  // namespace

void exchange_export_create_command(CommandContext& ctx) {
  auto passphrase = ctx.args.take_secret_text("passphrase");
  if (!passphrase) return ctx.answer_args_error(passphrase.error());
  auto current = ctx.args.take_secret_text("currentPassword");
  if (!current) return ctx.answer_args_error(current.error());
  ctx.answer([&]() -> std::expected<json, AppError> {
    AppState& state = *ctx.state;
    VK_TRY(require_writable_primary_session(state));
    vk::auth::Bytes32 hash{};
    vk::auth::Bytes32 salt{};
    vk::crypto::Argon2idParams params;
    {
      auto payload = lock_login_stego_payload(state);
      if (!payload) return std::unexpected(std::move(payload.error()));
      if (!**payload) return std::unexpected(AppError::internal("No login payload available"));
      hash = (**payload)->real_hash;
      salt = (**payload)->real_salt;
      params.memory_kib = (**payload)->argon2.memory_kib;
      params.iterations = (**payload)->argon2.iterations;
      params.parallelism = (**payload)->argon2.parallelism;
    }
    auto confirmed = shared_runtime()
                         .spawn_blocking([&] {
                           return kdf_hash_equals(params, salt, hash, view_of(*current));
                         })
                         .get();
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    if (!*confirmed) return std::unexpected(validation("EXCHANGE_CURRENT_PASSWORD_INVALID"));
    if (code_points(view_of(*passphrase)) < vk::crypto::kMinExchangePassphraseChars) {
      return std::unexpected(validation("EXCHANGE_PASSPHRASE_TOO_SHORT"));
    }
    auto snapshot = snapshot_vault_for_exchange(state);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    if (snapshot->payload.record_total() == 0) {
      return std::unexpected(validation("EXCHANGE_NOTHING_TO_EXPORT"));
    }
    if (ex::check_exchange_limits(snapshot->payload).outcome != ex::LimitOutcome::Fits) {
      return std::unexpected(validation("EXCHANGE_TOO_MANY_ENTRIES"));
    }
    // Only what an empty vault would take in is exported, so that every package saves; the rest
    // stays behind by name.
    ex::ExchangeImportPlan plan = ex::plan_exchange_import(ex::ExchangePayload{}, snapshot->payload);
    std::vector<std::string> left_behind = std::move(snapshot->left_behind);
    leave_out(snapshot->payload.passwords, plan.passwords, left_behind);
    leave_out(snapshot->payload.totp, plan.totp, left_behind);
    leave_out(snapshot->payload.notes, plan.notes, left_behind);
    leave_out(snapshot->payload.checklists, plan.checklists, left_behind);
    leave_out(snapshot->payload.wallets, plan.wallets, left_behind);
    leave_out(snapshot->payload.contacts, plan.contacts, left_behind);
    ex::ExchangePayload exported;
    exported.passwords = std::move(plan.passwords);
    exported.totp = std::move(plan.totp);
    exported.notes = std::move(plan.notes);
    exported.checklists = std::move(plan.checklists);
    exported.wallets = std::move(plan.wallets);
    exported.contacts = std::move(plan.contacts);
    const std::uint64_t count = exported.record_total();
    if (count == 0) return std::unexpected(validation("EXCHANGE_NOTHING_TO_EXPORT"));

    ex::Buffer text;
    ex::write_exchange_payload(text, exported);
    if (text.size() > ex::kMaxPayloadText) return std::unexpected(validation("EXCHANGE_TOO_LARGE"));
    auto sealed = shared_runtime()
                      .spawn_blocking([&] {
                        return vk::crypto::seal_exchange_package(
                            std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                            static_cast<std::uint32_t>(count), view_of(*passphrase));
                      })
                      .get();
    vk::memory::secure_zero(text.data(), text.capacity());
    if (!sealed) return std::unexpected(validation("Export failed: sealing failed"));
    json out = json::object();
    out["envelope"] = vk::codec::base64_encode(*sealed);
    out["count"] = count;
    out["leftBehind"] = left_behind;
    return out;
  }());
}

void exchange_import_preview_command(CommandContext& ctx) {
  auto envelope = ctx.args.required<std::string>("envelopeBase64");
  if (!envelope) return ctx.answer_args_error(envelope.error());
  auto passphrase = ctx.args.take_secret_text("passphrase");
  if (!passphrase) return ctx.answer_args_error(passphrase.error());
  ctx.answer([&]() -> std::expected<json, AppError> {
    VK_TRY(require_writable_primary_session(*ctx.state));
    auto opened = open_exchange_envelope(*envelope, view_of(*passphrase));
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto snapshot = snapshot_vault_for_exchange(*ctx.state);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    const auto plan = ex::plan_exchange_import(snapshot->payload, opened->payload);
    json out = json::object();
    out["packageId"] = opened->package_id;
    return counts_and_skipped(plan, std::move(out));
  }());
}

void exchange_import_apply_command(CommandContext& ctx) {
  auto envelope = ctx.args.required<std::string>("envelopeBase64");
  if (!envelope) return ctx.answer_args_error(envelope.error());
  auto passphrase = ctx.args.take_secret_text("passphrase");
  if (!passphrase) return ctx.answer_args_error(passphrase.error());
  auto expected_id = ctx.args.required<std::string>("expectedPackageId");
  if (!expected_id) return ctx.answer_args_error(expected_id.error());
  ctx.answer([&]() -> std::expected<json, AppError> {
    AppState& state = *ctx.state;
    VK_TRY(require_writable_primary_session(state));
    auto opened = open_exchange_envelope(*envelope, view_of(*passphrase));
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!package_id_matches(*expected_id, opened->package_id)) {
      return std::unexpected(validation("EXCHANGE_PREVIEW_PACKAGE_MISMATCH"));
    }
    const std::string now = vk::codec::rfc3339_utc_now();
    ImportResult result;
    auto saved = save_login_payload(
        state, [&](vk::auth::LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
          result = ImportResult{};
          return import_into(payload, opened->payload, now, result);
        });
    if (!saved) return std::unexpected(std::move(saved.error()));
    json out = json::object();
    out["imported"] = result.imported;
    out["skipped"] = result.skipped;
    out["passwords"] = result.sections[0];
    out["totp"] = result.sections[1];
    out["notes"] = result.sections[2];
    out["checklists"] = result.sections[3];
    out["wallets"] = result.sections[4];
    out["contacts"] = result.sections[5];
    return out;
  }());
}

}  // namespace vk::app
