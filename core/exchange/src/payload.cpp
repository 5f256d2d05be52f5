#include "vk/exchange/payload.hpp"

#include <array>

#include "vk/base/scope_exit.hpp"

namespace vk::exchange {
namespace {

using codec::json::Kind;
using codec::json::Value;

constexpr std::array<std::string_view, 9> kTopKeys = {
    "schema", "kind", "exported_at", "passwords", "totp", "notes", "checklists", "wallets",
    "contacts"};

constexpr std::array<std::string_view, 4> kCustomFieldKeys = {"label", "value", "sensitive", "kind"};
constexpr std::array<std::string_view, 3> kItemKeys = {"id", "text", "done"};
constexpr std::array<std::string_view, 13> kPasswordKeys = {
    "id",     "name", "username",      "password", "url",        "notes",     "category",
    "folder", "tags", "custom_fields", "favorite", "created_at", "updated_at"};
constexpr std::array<std::string_view, 10> kTotpKeys = {
    "id", "issuer", "account", "secret", "algorithm", "digits", "period", "favorite", "domain",
    "created_at"};
constexpr std::array<std::string_view, 9> kNoteKeys = {
    "id", "title", "body", "category", "tags", "custom_fields", "favorite", "created_at",
    "updated_at"};
constexpr std::array<std::string_view, 6> kChecklistKeys = {"id",       "title",      "items",
                                                            "favorite", "created_at", "updated_at"};
constexpr std::array<std::string_view, 15> kWalletKeys = {
    "id",     "label",                "hdkey_cbor_hex", "addresses", "network",
    "favorite", "vendor",             "officially_supported", "kind", "password",
    "notes",  "tags",                 "custom_fields",  "created_at", "updated_at"};
constexpr std::array<std::string_view, 9> kContactKeys = {
    "id", "name", "group", "fields", "notes", "tags", "favorite", "created_at", "updated_at"};

struct SectionShape {
  std::string_view key;
  std::span<const std::string_view> record_keys;
  std::string_view nested_key;  // empty when none
  std::span<const std::string_view> nested_keys;
};

const std::array<SectionShape, 6> kSections = {{
    {"passwords", kPasswordKeys, "custom_fields", kCustomFieldKeys},
    {"totp", kTotpKeys, "", {}},
    {"notes", kNoteKeys, "custom_fields", kCustomFieldKeys},
    {"checklists", kChecklistKeys, "items", kItemKeys},
    {"wallets", kWalletKeys, "custom_fields", kCustomFieldKeys},
    {"contacts", kContactKeys, "fields", kCustomFieldKeys},
}};

bool listed(std::span<const std::string_view> keys, std::string_view key) {
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Screening of the generic tree before any typed reading.
PayloadOutcome screen(const Value& doc) {
  for (const auto& m : doc.object) {
    if (!listed(kTopKeys, m.key)) return PayloadOutcome::NewerVersionRequired;
  }
  const Value* schema = doc.find_last("schema");
  if (schema == nullptr || schema->kind != Kind::Unsigned) return PayloadOutcome::NotExchange;
  if (schema->unsigned_value != 1) return PayloadOutcome::NewerVersionRequired;
  for (const auto& section : kSections) {
    const Value* list = doc.find_last(section.key);
    if (list == nullptr) continue;
    if (list->kind != Kind::Array) return PayloadOutcome::NotExchange;
    for (const auto& record : list->array) {
      if (record.kind != Kind::Object) return PayloadOutcome::NotExchange;
      for (const auto& m : record.object) {
        if (!listed(section.record_keys, m.key)) return PayloadOutcome::NewerVersionRequired;
      }
      if (section.nested_key.empty()) continue;
      const Value* nested = record.find_last(section.nested_key);
      if (nested == nullptr) continue;
      if (nested->kind != Kind::Array) return PayloadOutcome::NotExchange;
      for (const auto& item : nested->array) {
        if (item.kind != Kind::Object) return PayloadOutcome::NotExchange;
        for (const auto& m : item.object) {
          if (!listed(section.nested_keys, m.key)) return PayloadOutcome::NewerVersionRequired;
        }
      }
    }
  }
  return PayloadOutcome::Payload;
}

template <class R>
bool read_section(const Value& doc, std::string_view key, WipingList<R>& out) {
  const Value* list = doc.find_last(key);
  if (list == nullptr) return true;
  auto read = read_record_list<R>(*list, ReadMode::Tree);
  if (!read) return false;
  out = std::move(*read);
  return true;
}

// Overwrites every text of a parsed tree (it held record secrets).
void wipe_tree(Value& value) {
  vk::memory::secure_zero(value.string.data(), value.string.capacity());
  for (auto& e : value.array) wipe_tree(e);
  for (auto& m : value.object) {
    vk::memory::secure_zero(m.key.data(), m.key.capacity());
    wipe_tree(m.value);
  }
}

}  // namespace

std::uint64_t ExchangePayload::record_total() const {
  return std::uint64_t{passwords.size()} + totp.size() + notes.size() + checklists.size() +
         wallets.size() + contacts.size();
}

ExchangePayload payload_from_legacy(WipingList<TotpRecord> records) {
  ExchangePayload p;
  p.totp = std::move(records);
  return p;
}

ParsedPayload parse_exchange_payload(std::string_view text) {
  ParsedPayload result;
  if (text.size() > kMaxPayloadText) return result;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                 text[start] == '\f' || text[start] == '\r')) {
    ++start;
  }
  if (start == text.size()) return result;
  const char first = text[start];
  if (first != '[' && first != '{') return result;

  auto parsed = codec::json::parse(text.substr(start), {kPayloadNesting});
  if (!parsed) return result;
  vk::base::ScopeExit wipe_parsed([&value = *parsed] { wipe_tree(value); });

  if (first == '[') {
    auto legacy = read_record_list<LegacyTotpRecord>(*parsed, ReadMode::Text);
    if (!legacy) return result;
    WipingList<TotpRecord> records;
    records.reserve(legacy->size());
    for (auto& r : *legacy) records.push_back(totp_from_legacy(std::move(r)));
    ExchangePayload check = payload_from_legacy(std::move(records));
    if (check_exchange_limits(check).outcome != LimitOutcome::Fits) return result;
    result.legacy = std::move(check.totp);
    result.outcome = PayloadOutcome::LegacyTotp;
    return result;
  }

  // The kind probe: only a document of our kind is read further.
  auto kind = read_kind_probe(*parsed);
  if (!kind || !*kind || **kind != kPayloadKind) return result;

  const PayloadOutcome screened = screen(*parsed);
  if (screened != PayloadOutcome::Payload) {
    result.outcome = screened;
    return result;
  }

  // The tree reader takes the last member of a repeated key.
  const Value& tree = *parsed;
  ExchangePayload payload;
  payload.schema = 1;
  const Value* kind_value = tree.find_last("kind");
  if (kind_value == nullptr || kind_value->kind != Kind::String) return result;
  payload.kind = kind_value->string;
  if (const Value* at = tree.find_last("exported_at"); at != nullptr && !at->is_null()) {
    if (at->kind != Kind::String) return result;
    payload.exported_at.emplace(at->string);
  }
  if (!read_section(tree, "passwords", payload.passwords) ||
      !read_section(tree, "totp", payload.totp) || !read_section(tree, "notes", payload.notes) ||
      !read_section(tree, "checklists", payload.checklists) ||
      !read_section(tree, "wallets", payload.wallets) ||
      !read_section(tree, "contacts", payload.contacts)) {
    return result;
  }
  if (check_exchange_limits(payload).outcome != LimitOutcome::Fits) return result;
  result.payload = std::move(payload);
  result.outcome = PayloadOutcome::Payload;
  return result;
}

LimitCheck check_exchange_limits(const ExchangePayload& p) {
  if (p.exported_at && p.exported_at->size() > 64) return {LimitOutcome::RecordLimit, "exported_at"};
  if (p.passwords.size() > kMaxPasswords) return {LimitOutcome::SectionCap, "passwords"};
  if (p.totp.size() > kMaxTotp) return {LimitOutcome::SectionCap, "totp"};
  if (p.notes.size() > kMaxNotes) return {LimitOutcome::SectionCap, "notes"};
  if (p.checklists.size() > kMaxChecklists) return {LimitOutcome::SectionCap, "checklists"};
  if (p.wallets.size() > kMaxWallets) return {LimitOutcome::SectionCap, "wallets"};
  if (p.contacts.size() > kMaxContacts) return {LimitOutcome::SectionCap, "contacts"};
  for (const auto& r : p.passwords) {
    if (!password_record_within_limits(r)) return {LimitOutcome::RecordLimit, "passwords"};
  }
  for (const auto& r : p.totp) {
    if (!totp_record_within_limits(r)) return {LimitOutcome::RecordLimit, "totp"};
  }
  for (const auto& r : p.notes) {
    if (!note_record_within_limits(r)) return {LimitOutcome::RecordLimit, "notes"};
  }
  for (const auto& r : p.contacts) {
    if (!contact_record_within_limits(r)) return {LimitOutcome::RecordLimit, "contacts"};
  }
  for (const auto& r : p.checklists) {
    if (r.items.size() > kMaxChecklistItems) return {LimitOutcome::TooManyItems, "checklists"};
    if (!checklist_record_within_limits(r)) return {LimitOutcome::RecordLimit, "checklists"};
  }
  for (const auto& r : p.wallets) {
    if (r.addresses.size() > kMaxWalletAddresses) return {LimitOutcome::TooManyItems, "wallets"};
    if (!wallet_record_within_limits(r)) return {LimitOutcome::RecordLimit, "wallets"};
  }
  return {};
}

namespace {

template <class R, class Write>
void write_section(Buffer& out, std::string_view key, const WipingList<R>& list, Write write) {
  codec::json::append_key(out, key, false);
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(',');
    write(out, list[i]);
  }
  out.push_back(']');
}

}  // namespace

void write_exchange_payload(Buffer& out, const ExchangePayload& p) {
  out.push_back('{');
  codec::json::append_key(out, "schema", true);
  out += std::to_string(p.schema);
  codec::json::append_key(out, "kind", false);
  codec::json::append_string(out, p.kind);
  if (p.exported_at) {
    codec::json::append_key(out, "exported_at", false);
    codec::json::append_string(out, p.exported_at->view());
  }
  write_section(out, "passwords", p.passwords, write_password_record);
  write_section(out, "totp", p.totp, write_totp_record);
  write_section(out, "notes", p.notes, write_note_record);
  write_section(out, "checklists", p.checklists, write_checklist_record);
  write_section(out, "wallets", p.wallets, write_wallet_record);
  if (!p.contacts.empty()) write_section(out, "contacts", p.contacts, write_contact_record);
  out.push_back('}');
}

// ---- Structured entry text ---------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 4> kEnvelopeKeys = {"kind", "version", "family", "record"};

template <class R, class ReadRecord>
StructuredRead<R> read_structured(std::string_view text, std::string_view family,
                                  ReadRecord read_record) {
  StructuredRead<R> out;
  // JSON white space only: a byte-order mark or a form feed is not skipped.
  auto parsed = codec::json::parse(text, {kPayloadNesting});
  if (!parsed) return out;
  vk::base::ScopeExit wipe_parsed([&value = *parsed] { wipe_tree(value); });
  const Value* slots[4] = {nullptr, nullptr, nullptr, nullptr};
  if (parsed->kind == Kind::Object) {
    for (const auto& m : parsed->object) {
      std::size_t i = 0;
      while (i < 4 && kEnvelopeKeys[i] != m.key) ++i;
      if (i == 4 || slots[i] != nullptr) return out;
      slots[i] = &m.value;
    }
  } else if (parsed->kind == Kind::Array) {
    if (parsed->array.size() != 4) return out;
    for (std::size_t i = 0; i < 4; ++i) slots[i] = &parsed->array[i];
  } else {
    return out;
  }
  for (const Value* s : slots) {
    if (s == nullptr) return out;
  }
  if (slots[0]->kind != Kind::String || slots[2]->kind != Kind::String) return out;
  if (slots[1]->kind != Kind::Unsigned || slots[1]->unsigned_value > 0xFFFFFFFFu) return out;
  auto record = read_record(*slots[3], ReadMode::Text);
  if (!record) return out;
  if (slots[0]->string != kStructuredEntryKind || slots[1]->unsigned_value != 1 ||
      slots[2]->string != family) {
    out.outcome = StructuredOutcome::NotAccepted;
    return out;
  }
  out.outcome = StructuredOutcome::Accepted;
  out.record = std::move(*record);
  return out;
}

void write_envelope_head(Buffer& out, std::string_view family) {
  out.push_back('{');
  codec::json::append_key(out, "kind", true);
  codec::json::append_string(out, kStructuredEntryKind);
  codec::json::append_key(out, "version", false);
  out.push_back('1');
  codec::json::append_key(out, "family", false);
  codec::json::append_string(out, family);
  codec::json::append_key(out, "record", false);
}

}  // namespace

StructuredRead<ChecklistRecord> read_checklist_structured_entry(std::string_view text) {
  return read_structured<ChecklistRecord>(text, kChecklistFamily, read_checklist_record);
}

StructuredRead<WalletRecord> read_wallet_structured_entry(std::string_view text) {
  return read_structured<WalletRecord>(text, kWalletFamily, read_wallet_record);
}

void write_structured_entry(Buffer& out, const ChecklistRecord& record) {
  write_envelope_head(out, kChecklistFamily);
  write_checklist_record(out, record);
  out.push_back('}');
}

void write_structured_entry(Buffer& out, const WalletRecord& record) {
  write_envelope_head(out, kWalletFamily);
  write_wallet_record(out, record);
  out.push_back('}');
}

}  // namespace vk::exchange
