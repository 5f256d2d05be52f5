#include "vk/vault/records.hpp"

#include <chrono>
#include <cstdio>

#include "msgpack_writer.hpp"
#include "vk/codec/text_formats.hpp"

namespace vk::vault {
namespace {

using detail::PackWriter;

void write_instant(PackWriter& w, const Instant& i) {
  w.text(format_instant(i));
}
void write_uuid(PackWriter& w, const Uuid& id) {
  w.bin(id);
}

template <class T, class F>
void write_optional(PackWriter& w, const std::optional<T>& v, F&& write) {
  if (v) {
    write(*v);
  } else {
    w.nil();
  }
}

void write_entry(PackWriter& w, const VaultEntry& e) {
  w.map_header(13);
  w.key("id");
  write_uuid(w, e.id);
  w.key("entry_type");
  w.text(entry_type_text(e.entry_type));
  w.key("name");
  w.text(e.name);
  w.key("category_id");
  write_optional(w, e.category_id, [&](const Uuid& id) { write_uuid(w, id); });
  w.key("fields");
  w.array_header(e.fields.size());
  for (const auto& f : e.fields) {
    w.map_header(4);
    w.key("name");
    w.text(f.name);
    w.key("value");
    w.text(f.value.view());
    w.key("sensitive");
    w.boolean(f.sensitive);
    w.key("field_type");
    w.text(field_type_text(f.field_type));
  }
  w.key("tags");
  w.array_header(e.tags.size());
  for (const auto& t : e.tags) w.text(t);
  w.key("notes");
  write_optional(w, e.notes, [&](const std::string& s) { w.text(s); });
  w.key("favorite");
  w.boolean(e.favorite);
  w.key("created_at");
  write_instant(w, e.created_at);
  w.key("modified_at");
  write_instant(w, e.modified_at);
  w.key("accessed_at");
  write_optional(w, e.accessed_at, [&](const Instant& i) { write_instant(w, i); });
  w.key("icon");
  write_optional(w, e.icon, [&](const std::string& s) { w.text(s); });
  w.key("attachments");
  w.array_header(e.attachments.size());
  for (const auto& a : e.attachments) write_uuid(w, a);
}

void write_category(PackWriter& w, const VaultCategory& c) {
  w.map_header(7);
  w.key("id");
  write_uuid(w, c.id);
  w.key("name");
  w.text(c.name);
  w.key("parent_id");
  write_optional(w, c.parent_id, [&](const Uuid& id) { write_uuid(w, id); });
  w.key("icon");
  write_optional(w, c.icon, [&](const std::string& s) { w.text(s); });
  w.key("color");
  write_optional(w, c.color, [&](const std::string& s) { w.text(s); });
  w.key("sort_order");
  w.i64(c.sort_order);
  w.key("created_at");
  write_instant(w, c.created_at);
}

void write_history(PackWriter& w, const HistoryRecord& h) {
  w.map_header(4);
  w.key("id");
  write_uuid(w, h.id);
  w.key("timestamp");
  write_instant(w, h.timestamp);
  w.key("change_type");
  w.text(change_type_text(h.change_type));
  w.key("previous_state");
  w.array_header(h.previous_state.size());
  for (std::uint8_t b : h.previous_state) w.u64(b);
}

void write_totp(PackWriter& w, const TotpAccount& t) {
  w.map_header(13);
  w.key("id");
  write_uuid(w, t.id);
  w.key("name");
  w.text(t.name);
  w.key("issuer");
  write_optional(w, t.issuer, [&](const std::string& s) { w.text(s); });
  w.key("secret");
  w.text(t.secret.view());
  w.key("digits");
  w.u64(t.digits);
  w.key("period");
  w.u64(t.period);
  w.key("kind");
  w.text(t.kind);
  w.key("counter");
  w.u64(t.counter);
  w.key("algorithm");
  write_optional(w, t.algorithm, [&](const std::string& s) { w.text(s); });
  w.key("domain");
  w.text(t.domain);
  w.key("domain_auto_detected");
  w.boolean(t.domain_auto_detected);
  w.key("is_favorite");
  w.boolean(t.is_favorite);
  w.key("created_at");
  w.text(t.created_at);
}

void write_settings(PackWriter& w, const VaultSettings& s) {
  w.map_header(8);
  w.key("default_password_length");
  w.u64(s.default_password_length);
  w.key("password_uppercase");
  w.boolean(s.password_uppercase);
  w.key("password_lowercase");
  w.boolean(s.password_lowercase);
  w.key("password_numbers");
  w.boolean(s.password_numbers);
  w.key("password_symbols");
  w.boolean(s.password_symbols);
  w.key("clipboard_timeout");
  w.u64(s.clipboard_timeout);
  w.key("ui_language");
  write_optional(w, s.ui_language, [&](const std::string& v) { w.text(v); });
  w.key("totp_accounts");
  w.array_header(s.totp_accounts.size());
  for (const auto& t : s.totp_accounts) write_totp(w, t);
}

}  // namespace

std::string format_instant(const Instant& instant) {
  // The vault's own document keeps the "Z" designator.
  return vk::codec::format_rfc3339_utc(instant.unix_seconds, instant.nanos,
                                       vk::codec::UtcDesignator::Z);
}

std::optional<Instant> parse_instant(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&](std::size_t n, int& out) -> bool {
    if (i + n > t.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = t[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  const auto expect = [&](char c) -> bool {
    if (i >= t.size() || t[i] != c) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day)) {
    return std::nullopt;
  }
  if (i >= t.size() || (t[i] != 'T' && t[i] != 't' && t[i] != ' ')) return std::nullopt;
  ++i;
  if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second)) {
    return std::nullopt;
  }
  std::uint32_t nanos = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(t[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    const int sign = t[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap_year = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > kDays[month - 1] + (month == 2 && leap_year ? 1 : 0)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Days from civil (proleptic Gregorian), the inverse of the formatter's conversion.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  Instant out;
  if (second == 60) {
    out.unix_seconds = days * 86400 + hour * 3600 + minute * 60 + 59 - offset;
    out.nanos = nanos + 1'000'000'000u;
  } else {
    out.unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    out.nanos = nanos;
  }
  return out;
}

Instant utc_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rem)};
}

const char* entry_type_text(EntryType type) noexcept {
  static constexpr const char* kTexts[] = {"login",    "secure_note",   "card",    "bank_account",
                                           "identity", "crypto_wallet", "ssh_key", "api_key",
                                           "license",  "wi_fi",         "custom"};
  return kTexts[static_cast<int>(type)];
}

const char* field_type_text(FieldType type) noexcept {
  static constexpr const char* kTexts[] = {"text",  "password",   "email", "url",
                                           "phone", "number",     "date",  "text_area",
                                           "totp",  "credit_card"};
  return kTexts[static_cast<int>(type)];
}

const char* change_type_text(ChangeType type) noexcept {
  static constexpr const char* kTexts[] = {"Created", "Modified", "PasswordChanged", "Restored"};
  return kTexts[static_cast<int>(type)];
}

std::expected<vk::memory::SecureBytes, VaultError> write_vault_record(const VaultRecord& record) {
  PackWriter w;
  w.map_header(2);
  w.key("header");
  const auto& h = record.header;
  w.map_header(7);
  w.key("version");
  w.u64(h.version);
  w.key("vault_id");
  write_uuid(w, h.vault_id);
  w.key("salt");
  w.bin(h.salt);
  w.key("argon2");
  w.map_header(3);
  w.key("memory_kib");
  w.u64(h.argon2.memory_kib);
  w.key("iterations");
  w.u64(h.argon2.iterations);
  w.key("parallelism");
  w.u64(h.argon2.parallelism);
  w.key("created_at");
  write_instant(w, h.created_at);
  w.key("modified_at");
  write_instant(w, h.modified_at);
  w.key("entry_count");
  w.u64(h.entry_count);

  w.key("payload");
  const auto& p = record.payload;
  w.map_header(4);
  w.key("entries");
  w.array_header(p.entries.size());
  for (const auto& e : p.entries) write_entry(w, e);
  w.key("categories");
  w.array_header(p.categories.size());
  for (const auto& c : p.categories) write_category(w, c);
  w.key("history");
  w.map_header(p.history.size());
  for (const auto& [id, list] : p.history) {
    write_uuid(w, id);
    w.array_header(list.size());
    for (const auto& rec : list) write_history(w, rec);
  }
  w.key("settings");
  write_settings(w, p.settings);
  if (w.failed()) return std::unexpected(VaultError::serialization("out of memory"));
  return std::move(w.buffer());
}

}  // namespace vk::vault
