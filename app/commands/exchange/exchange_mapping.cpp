// Between vault entries and exchange records: the vault's snapshot and the import's entry builders.
#include <array>

#include "exchange/exchange_commands.hpp"
#include "services/entries/entry_model.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/exchange/payload.hpp"
#include "vk/totp/domain.hpp"
#include "vk/totp/parameter_text.hpp"
#include "vk/totp/totp.hpp"
#include "vk/walletlink/cbor_item.hpp"
#include "vk/walletlink/registry.hpp"
#include "vk/walletlink/watch/xpub.hpp"

namespace vk::app {
namespace {

namespace ex = vk::exchange;
using vk::auth::SecretText;
using vk::auth::StegoEntryV1;
using vk::totp::trim_white_space;

constexpr std::string_view kChecklistRequired = "EXCHANGE_STRUCTURED_CHECKLIST_REQUIRED";
constexpr std::string_view kWalletRequired = "EXCHANGE_STRUCTURED_WALLET_REQUIRED";
constexpr std::string_view kNewerVersion = "EXCHANGE_NEWER_VERSION_REQUIRED";
constexpr std::string_view kEntryInvalid = "EXCHANGE_STRUCTURED_ENTRY_INVALID";
constexpr std::string_view kUnusableWallet = "EXCHANGE_UNUSABLE_WALLET";

AppError validation(std::string_view text) { return AppError::validation(std::string(text)); }
bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// The domain a TOTP record carries: the entry's url reduced to its host, else the one in its
// parameter text; none when neither is a domain a record can carry.
std::optional<std::string> totp_entry_domain(const std::optional<SecretText>& url,
                                             const std::optional<std::string>& from_notes) {
  if (url) {
    std::string host = vk::totp::normalize_totp_domain(url->view());
    if (vk::totp::is_parameter_text_domain(host)) return host;
  }
  if (from_notes && vk::totp::is_parameter_text_domain(*from_notes)) return from_notes;
  return std::nullopt;
}

ex::OptionalText optional_text(const std::optional<SecretText>& t) {
  if (!t) return std::nullopt;
  return ex::Text(t->view());
}

ex::TextList text_list(const TagList& tags) {
  ex::TextList out;
  out.reserve(tags.size());
  for (const auto& t : tags) out.emplace_back(t);
  return out;
}

ex::CustomFieldRecords field_records(const vk::auth::CustomFieldList& fields) {
  ex::CustomFieldRecords out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    ex::CustomFieldRecord r;
    r.label = ex::Text(f.label.view());
    r.value = ex::Text(f.value.view());
    r.sensitive = f.sensitive;
    if (f.kind != vk::auth::CustomFieldKind::text) {
      r.kind = std::string(vk::auth::custom_field_kind_text(f.kind));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The folder (empty when none) and the other tags of an entry.
std::pair<std::string, ex::TextList> folder_and_tags(const StegoEntryV1& e) {
  auto [folder, others] = split_folder_tag(tags_of(e.tags));
  return {std::move(folder), text_list(others)};
}

std::string ascii_lower(std::string_view text) { return vk::totp::ascii_lower(text); }

std::expected<ex::WalletRecord, AppError> account_record(
    const vk::auth::WalletLinkAccountV1& account) {
  auto item = vk::walletlink::decode_cbor_item(account.hdkey_cbor);
  if (!item) return std::unexpected(validation(kUnusableWallet));
  auto key = vk::walletlink::parse_crypto_hdkey(*item);
  if (!key) return std::unexpected(validation(kUnusableWallet));
  auto watch = vk::walletlink::build_watch_account(*key, std::nullopt);
  if (!watch) return std::unexpected(validation(kUnusableWallet));
  ex::WalletRecord r;
  if (watch->derivation_key) {
    for (std::uint32_t i = 0; i < 10; ++i) {
      auto address = vk::walletlink::derive_watch_address(*watch, i);
      if (!address) return std::unexpected(validation(kUnusableWallet));
      r.addresses.emplace_back(vk::walletlink::format_eip55_address(*address));
    }
  } else {
    auto address = vk::walletlink::compute_key_address(*watch);
    if (!address) return std::unexpected(validation(kUnusableWallet));
    r.addresses.emplace_back(vk::walletlink::format_eip55_address(*address));
  }
  r.id = ex::Text(account.id);
  r.label = ex::Text(account.label);
  r.created_at = ex::Text(account.created_at);
  if (account.vendor) r.vendor = ex::Text(*account.vendor);
  r.officially_supported = account.officially_supported;
  r.hdkey_cbor_hex = ex::Text(ex::hex_lower(account.hdkey_cbor));
  r.network = ex::Text("Ethereum");
  return r;
}

template <class R>
std::expected<R, AppError> structured_outcome(ex::StructuredRead<R> read) {
  switch (read.outcome) {
    case ex::StructuredOutcome::Accepted: return std::move(read.record);
    case ex::StructuredOutcome::NotAccepted: return std::unexpected(validation(kNewerVersion));
    case ex::StructuredOutcome::Unreadable: break;
  }
  return std::unexpected(validation(kEntryInvalid));
}

}  // namespace

std::string clean_note_category(std::string_view category) {
  const std::string_view trimmed = trim_white_space(category);
  const std::string lower = vk::totp::unicode_lower(trimmed);
  if (lower == "note" || lower == "notes" || lower == "secure-note") return {};
  if (lower.starts_with("notes:")) {
    // "notes:" is ASCII, so the original text holds it in its first six bytes too.
    return std::string(trim_white_space(trimmed.substr(6)));
  }
  return std::string(trimmed);
}

std::expected<ex::ExchangeSnapshot, AppError> map_exchange_record(
    const vk::auth::StegoEntryList& entries,
    const std::vector<vk::auth::WalletLinkAccountV1>& accounts) {
  ex::ExchangeSnapshot snapshot;
  ex::ExchangePayload& out = snapshot.payload;
  std::vector<ex::Text> totp_keys;
  for (const StegoEntryV1& e : entries) {
    const std::string type = vk::totp::unicode_lower(e.entry_type.view());
    auto [folder, tags] = folder_and_tags(e);
    if (type == "login") {
      ex::PasswordRecord r;
      r.id = ex::Text(e.id.view());
      r.name = ex::Text(e.name.view());
      r.username = ex::Text(e.username.view());
      r.password = ex::Text(e.password.view());
      r.url = optional_text(e.url);
      r.notes = optional_text(e.notes);
      r.category = ex::Text(e.category.view());
      if (!folder.empty()) r.folder = ex::Text(folder);
      r.tags = std::move(tags);
      r.custom_fields = field_records(e.custom_fields);
      r.favorite = e.favorite;
      r.created_at = ex::Text(e.created_at.view());
      r.updated_at = ex::Text(e.updated_at.view());
      out.passwords.push_back(std::move(r));
    } else if (type == "2fa" || type == "totp" || type == "authenticator") {
      ex::Text key(vk::totp::unicode_lower(trim_white_space(e.username.view())));
      key.str() += "|";
      key.str() += vk::totp::unicode_lower(trim_white_space(e.name.view()));
      key.str() += "|";
      key.str() += e.password.view();
      bool seen = false;
      for (const auto& k : totp_keys) seen = seen || k.view() == key.view();
      if (seen) continue;  // the same secret twice travels once
      totp_keys.push_back(std::move(key));
      const auto parameters = vk::totp::parse_totp_parameter_text(
          e.notes ? std::optional<std::string_view>(e.notes->view()) : std::nullopt);
      ex::TotpRecord r;
      r.id = ex::Text(e.id.view());
      r.issuer = ex::Text(e.username.view());
      r.account = ex::Text(e.name.view());
      r.secret = ex::Text(e.password.view());
      r.algorithm = ex::Text(parameters.algorithm);
      r.digits = parameters.digits;
      r.period = parameters.period;
      // An entry made here keeps its web domain in `url`, and the code lists match by it;
      // entries imported before kept it only in the parameter text, which still counts.
      r.domain = totp_entry_domain(e.url, parameters.domain);
      r.favorite = e.favorite;
      r.created_at = ex::Text(e.created_at.view());
      out.totp.push_back(std::move(r));
    } else if (type == "note" || type == "notes" || type == "secure-note") {
      ex::NoteRecord r;
      r.id = ex::Text(e.id.view());
      r.title = ex::Text(e.name.view());
      r.body = ex::Text(e.notes ? e.notes->view() : std::string_view());
      r.category = ex::Text(clean_note_category(e.category.view()));
      r.tags = std::move(tags);
      r.custom_fields = field_records(e.custom_fields);
      r.favorite = e.favorite;
      r.created_at = ex::Text(e.created_at.view());
      r.updated_at = ex::Text(e.updated_at.view());
      out.notes.push_back(std::move(r));
    } else if (type == "checklist" || type == "checklists") {
      if (!e.notes) return std::unexpected(validation(kChecklistRequired));
      auto r = structured_outcome(ex::read_checklist_structured_entry(e.notes->view()));
      if (!r) return std::unexpected(std::move(r.error()));
      if (!r->id) r->id = ex::Text(e.id.view());
      r->title = ex::Text(e.name.view());
      r->favorite = e.favorite;
      r->updated_at = ex::Text(e.updated_at.view());
      out.checklists.push_back(std::move(*r));
    } else if (type == "wallet") {
      ex::WalletRecord r;
      r.id = ex::Text(e.id.view());
      r.label = ex::Text(e.name.view());
      const std::string_view address = trim_white_space(e.username.view());
      if (!address.empty()) r.addresses.emplace_back(address);
      r.network = ex::Text(e.url ? e.url->view() : std::string_view());
      const std::string category = vk::totp::unicode_lower(trim_white_space(e.category.view()));
      if (category == "bank" || category == "fiat") r.kind = "bank";
      if (!e.password.empty()) r.password = ex::Text(e.password.view());
      if (e.notes && !e.notes->empty()) r.notes = ex::Text(e.notes->view());
      r.tags = std::move(tags);
      r.custom_fields = field_records(e.custom_fields);
      r.favorite = e.favorite;
      r.created_at = ex::Text(e.created_at.view());
      r.updated_at = ex::Text(e.updated_at.view());
      out.wallets.push_back(std::move(r));
    } else if (type == "watch-wallet") {
      if (!e.notes) return std::unexpected(validation(kWalletRequired));
      auto r = structured_outcome(ex::read_wallet_structured_entry(e.notes->view()));
      if (!r) return std::unexpected(std::move(r.error()));
      if (!r->id) r->id = ex::Text(e.id.view());
      r->label = ex::Text(e.name.view());
      if (!blank(e.username.view())) {
        if (r->addresses.empty()) {
          r->addresses.emplace_back(e.username.view());
        } else {
          r->addresses.front() = ex::Text(e.username.view());
        }
      }
      if (e.url && !blank(e.url->view())) r->network = ex::Text(e.url->view());
      r->favorite = e.favorite;
      r->updated_at = ex::Text(e.updated_at.view());
      if (!e.password.empty()) {
        r->password = ex::Text(e.password.view());
      } else {
        r->password.reset();
      }
      if (!ex::check_wallet_record_usable(*r)) return std::unexpected(validation(kUnusableWallet));
      out.wallets.push_back(std::move(*r));
    } else if (type == "contact") {
      ex::ContactRecord r;
      r.id = ex::Text(e.id.view());
      r.name = ex::Text(e.name.view());
      const std::string_view category = trim_white_space(e.category.view());
      if (category.size() >= 9 && ascii_lower(category.substr(0, 9)) == "contacts:") {
        r.group = ex::Text(trim_white_space(category.substr(9)));
      }
      r.fields = field_records(e.custom_fields);
      if (e.notes && !e.notes->empty()) r.notes = ex::Text(e.notes->view());
      r.tags = std::move(tags);
      r.favorite = e.favorite;
      r.created_at = ex::Text(e.created_at.view());
      r.updated_at = ex::Text(e.updated_at.view());
      out.contacts.push_back(std::move(r));
    } else {
      snapshot.left_behind.emplace_back(e.name.view());
    }
  }
  for (const auto& account : accounts) {
    auto r = account_record(account);
    if (!r) return std::unexpected(std::move(r.error()));
    out.wallets.push_back(std::move(*r));
  }
  return snapshot;
}

std::expected<ex::ExchangeSnapshot, AppError> snapshot_vault_for_exchange(AppState& state) {
  vk::auth::LoginStegoPayloadV1 copy;
  {
    auto payload = lock_login_stego_payload(state);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload) return std::unexpected(validation("Open your Login-Stego file first."));
    copy = clone_login_stego_payload(***payload);
    auto store = lock_session_entry_store(state);
    if (!store) return std::unexpected(std::move(store.error()));
    if (!**store) {
      return std::unexpected(AppError::internal("Export aborted: session entry store missing"));
    }
    VK_TRY(join_store_entries_with_secrets(***store, copy));
  }
  return map_exchange_record(copy.entries, copy.walletlink_accounts);
}

// ---- Import ----------------------------------------------------------------------------------------

void TakenIds::add(std::string_view id) { lowered_.insert(ascii_lower(id)); }
bool TakenIds::contains(std::string_view id) const { return lowered_.contains(ascii_lower(id)); }

std::string assign_import_entry_id(const ex::OptionalText& record_id, TakenIds& taken) {
  if (record_id) {
    if (auto parsed = vk::codec::parse_uuid(trim_white_space(record_id->view()))) {
      std::string id = vk::codec::format_uuid(*parsed);
      if (!taken.contains(id)) {
        taken.add(id);
        return id;
      }
    }
  }
  for (;;) {
    std::array<std::uint8_t, 16> random{};
    if (vk::crypto::fill_os_random(random) != 0) continue;
    std::string id = vk::codec::format_uuid(vk::codec::make_uuid_v4(random));
    if (!taken.contains(id)) {
      taken.add(id);
      return id;
    }
  }
}

namespace {

std::string_view date_or_import_time(std::string_view date, std::string_view now) {
  return blank(date) ? now : date;
}

std::expected<vk::auth::CustomFieldList, AppError> convert_custom_field_records(
    const ex::CustomFieldRecords& records) {
  CustomFieldDtoList dtos;
  dtos.reserve(records.size());
  for (const auto& r : records) {
    CustomFieldDto d;
    d.label = SecretText(r.label.view());
    d.value = SecretText(r.value.view());
    d.sensitive = r.sensitive;
    d.kind = SecretText(r.kind ? std::string_view(*r.kind) : std::string_view());
    dtos.push_back(std::move(d));
  }
  return normalize_custom_fields(dtos);
}

TagList plain_tags(const ex::TextList& tags) {
  TagList out;
  out.reserve(tags.size());
  for (const auto& t : tags) out.emplace_back(t.view());
  return out;
}

StegoEntryV1 new_entry(std::string id, std::string_view type, std::string_view name) {
  StegoEntryV1 e;
  e.id = SecretText(id);
  e.entry_type = SecretText(type);
  e.name = SecretText(name);
  return e;
}

std::optional<SecretText> secret_or_none(const ex::OptionalText& t) {
  if (!t) return std::nullopt;
  return SecretText(t->view());
}

}  // namespace

std::expected<StegoEntryV1, AppError> build_password_entry(const ex::PasswordRecord& r,
                                                           TakenIds& taken, std::string_view now) {
  auto fields = convert_custom_field_records(r.custom_fields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  StegoEntryV1 e = new_entry(assign_import_entry_id(r.id, taken), "login", r.name.view());
  e.username = SecretText(r.username.view());
  e.password = SecretText(r.password.view());
  e.url = secret_or_none(r.url);
  e.notes = secret_or_none(r.notes);
  e.category = SecretText(r.category.view());
  TagList tags = normalize_entry_tags(plain_tags(r.tags));
  set_folder_tag(tags, r.folder ? r.folder->view() : std::string_view());
  e.tags = secret_tags(tags);
  e.custom_fields = std::move(*fields);
  e.favorite = r.favorite;
  e.created_at = SecretText(r.created_at.empty() ? now : r.created_at.view());
  e.updated_at = SecretText(now);
  return e;
}

std::expected<StegoEntryV1, AppError> build_totp_entry(const ex::TotpRecord& r, TakenIds& taken,
                                                       std::string_view now) {
  StegoEntryV1 e = new_entry(assign_import_entry_id(r.id, taken), "totp", r.account.view());
  e.username = SecretText(r.issuer.view());
  // Stored as a secret typed in here is: without white space or padding, upper case.
  e.password = SecretText(vk::totp::normalize_totp_secret(r.secret.view()).view());
  vk::totp::TotpParameterText parameters;
  parameters.algorithm = ascii_lower(r.algorithm.view());
  parameters.digits = r.digits;
  parameters.period = r.period;
  // The domain goes where the code lists look for it, as for an entry added here; the parameter
  // text then carries none, so the two cannot drift apart when the entry is edited.
  if (r.domain) {
    std::string host = vk::totp::normalize_totp_domain(*r.domain);
    if (!host.empty()) e.url = SecretText(host);
  }
  e.notes = SecretText(vk::totp::format_totp_parameter_text(parameters));
  e.category = SecretText("totp");
  e.favorite = r.favorite;
  e.created_at = SecretText(r.created_at ? r.created_at->view() : now);
  e.updated_at = SecretText(now);
  return e;
}

std::expected<StegoEntryV1, AppError> build_note_entry(const ex::NoteRecord& r, TakenIds& taken,
                                                       std::string_view now) {
  auto fields = convert_custom_field_records(r.custom_fields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  StegoEntryV1 e = new_entry(assign_import_entry_id(r.id, taken), "note", r.title.view());
  e.notes = SecretText(r.body.view());
  const std::string cleaned = clean_note_category(r.category.view());
  e.category = SecretText(cleaned.empty() ? std::string("notes") : "notes:" + cleaned);
  e.tags = secret_tags(normalize_entry_tags(plain_tags(r.tags)));
  e.custom_fields = std::move(*fields);
  e.favorite = r.favorite;
  e.created_at = SecretText(date_or_import_time(r.created_at.view(), now));
  e.updated_at = SecretText(date_or_import_time(r.updated_at.view(), now));
  return e;
}

std::expected<StegoEntryV1, AppError> build_checklist_entry(const ex::ChecklistRecord& r,
                                                            TakenIds& taken,
                                                            std::string_view now) {
  StegoEntryV1 e = new_entry(assign_import_entry_id(r.id, taken), "checklist", r.title.view());
  ex::Buffer text;
  ex::write_structured_entry(text, r);
  e.notes = SecretText(std::string_view(text.data(), text.size()));
  e.category = SecretText("checklist");
  e.favorite = r.favorite;
  e.created_at = SecretText(date_or_import_time(r.created_at.view(), now));
  e.updated_at = SecretText(date_or_import_time(r.updated_at.view(), now));
  return e;
}

std::expected<StegoEntryV1, AppError> build_wallet_entry(const ex::WalletRecord& r,
                                                         TakenIds& taken, std::string_view now) {
  std::string id = assign_import_entry_id(r.id, taken);
  if (!ex::check_wallet_record_usable(r)) return std::unexpected(validation(kUnusableWallet));
  const bool has_password = r.password && !r.password->empty();
  const bool is_bank = r.kind && *r.kind == "bank";
  const bool plain = !r.hdkey_cbor_hex && r.addresses.size() < 2 && (has_password || is_bank);
  StegoEntryV1 e = new_entry(std::move(id), plain ? "wallet" : "watch-wallet", r.label.view());
  e.username = SecretText(r.addresses.empty() ? std::string_view() : r.addresses.front().view());
  e.password = SecretText(r.password ? r.password->view() : std::string_view());
  if (!blank(r.network.view())) e.url = SecretText(r.network.view());
  e.favorite = r.favorite;
  e.created_at = SecretText(date_or_import_time(r.created_at.view(), now));
  e.updated_at = SecretText(
      date_or_import_time(r.updated_at ? r.updated_at->view() : std::string_view(), now));
  if (plain) {
    auto fields = convert_custom_field_records(r.custom_fields);
    if (!fields) return std::unexpected(std::move(fields.error()));
    e.notes = secret_or_none(r.notes);
    e.category = SecretText(is_bank ? "bank" : "wallet");
    e.tags = secret_tags(normalize_entry_tags(plain_tags(r.tags)));
    e.custom_fields = std::move(*fields);
  } else {
    ex::Buffer text;
    ex::write_structured_entry(text, r);
    e.notes = SecretText(std::string_view(text.data(), text.size()));
    e.category = SecretText("watch-wallet");
  }
  return e;
}

std::expected<StegoEntryV1, AppError> build_contact_entry(const ex::ContactRecord& r,
                                                          TakenIds& taken, std::string_view now) {
  auto fields = convert_custom_field_records(r.fields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  StegoEntryV1 e = new_entry(assign_import_entry_id(r.id, taken), "contact", r.name.view());
  e.notes = secret_or_none(r.notes);
  e.category = SecretText("contacts:" + std::string(trim_white_space(r.group.view())));
  e.tags = secret_tags(normalize_entry_tags(plain_tags(r.tags)));
  e.custom_fields = std::move(*fields);
  e.favorite = r.favorite;
  e.created_at = SecretText(date_or_import_time(r.created_at.view(), now));
  e.updated_at = SecretText(date_or_import_time(r.updated_at.view(), now));
  return e;
}

}  // namespace vk::app
