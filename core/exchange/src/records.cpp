#include "vk/exchange/records.hpp"

#include <array>
#include <span>

#include "vk/base/try.hpp"
#include "vk/totp/parameter_text.hpp"

namespace vk::exchange {
namespace {

using codec::json::Kind;
using codec::json::Value;

struct Shape {
  std::string_view name;  // "struct PasswordRecord"
  std::span<const std::string_view> keys;
  bool skip_unknown = false;
};

std::string key_list(std::span<const std::string_view> keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out += ", ";
    out += "`";
    out += keys[i];
    out += "`";
  }
  return out;
}

// The members of one record, by field position.
class Fields {
 public:
  static RecordRead<Fields> collect(const Value& v, const Shape& shape, ReadMode mode) {
    Fields f(shape);
    if (v.kind == Kind::Object) {
      for (const auto& member : v.object) {
        std::size_t index = shape.keys.size();
        for (std::size_t i = 0; i < shape.keys.size(); ++i) {
          if (shape.keys[i] == member.key) {
            index = i;
            break;
          }
        }
        if (index == shape.keys.size()) {
          if (shape.skip_unknown) continue;
          return std::unexpected("unknown field `" + member.key + "`, expected one of " +
                                 key_list(shape.keys));
        }
        if (f.slots_[index] != nullptr && mode == ReadMode::Text) {
          return std::unexpected(codec::json::duplicate_field(member.key));
        }
        f.slots_[index] = &member.value;
      }
      return f;
    }
    if (v.kind == Kind::Array && mode == ReadMode::Text) {
      const std::string expected =
          std::string(shape.name) + " with " + std::to_string(shape.keys.size()) + " elements";
      if (v.array.size() > shape.keys.size()) {
        return std::unexpected("invalid length " + std::to_string(v.array.size()) +
                               ", expected " + expected);
      }
      for (std::size_t i = 0; i < v.array.size(); ++i) f.slots_[i] = &v.array[i];
      f.positional_ = true;
      f.count_ = v.array.size();
      return f;
    }
    return std::unexpected(codec::json::invalid_type(v, shape.name));
  }

  [[nodiscard]] const Value* at(std::size_t i) const { return slots_[i]; }

  [[nodiscard]] std::string missing(std::size_t i) const {
    if (positional_) {
      return "invalid length " + std::to_string(count_) + ", expected " +
             std::string(shape_.name) + " with " + std::to_string(shape_.keys.size()) +
             " elements";
    }
    return codec::json::missing_field(shape_.keys[i]);
  }

  ReadResult text(std::size_t i, Text& out, bool required) const {
    const Value* v = slots_[i];
    if (v == nullptr) return required ? ReadResult(std::unexpected(missing(i))) : ReadResult{};
    if (v->kind != Kind::String) return std::unexpected(codec::json::invalid_type(*v, "a string"));
    out = Text(v->string);
    return {};
  }
  ReadResult optional_text(std::size_t i, OptionalText& out) const {
    const Value* v = slots_[i];
    if (v == nullptr || v->kind == Kind::Null) return {};
    if (v->kind != Kind::String) return std::unexpected(codec::json::invalid_type(*v, "a string"));
    out.emplace(v->string);
    return {};
  }
  ReadResult optional_plain(std::size_t i, std::optional<std::string>& out) const {
    OptionalText t;
    VK_TRY(optional_text(i, t));
    if (t) out = std::string(t->view());
    return {};
  }
  ReadResult flag(std::size_t i, bool& out) const {
    const Value* v = slots_[i];
    if (v == nullptr) return {};
    if (v->kind != Kind::Bool) return std::unexpected(codec::json::invalid_type(*v, "a boolean"));
    out = v->boolean;
    return {};
  }
  ReadResult optional_flag(std::size_t i, std::optional<bool>& out) const {
    const Value* v = slots_[i];
    if (v == nullptr || v->kind == Kind::Null) return {};
    if (v->kind != Kind::Bool) return std::unexpected(codec::json::invalid_type(*v, "a boolean"));
    out = v->boolean;
    return {};
  }
  // A whole number without fraction or exponent in 0..4294967295.
  ReadResult u32(std::size_t i, std::uint32_t& out) const {
    const Value* v = slots_[i];
    if (v == nullptr) return std::unexpected(missing(i));
    if (v->kind == Kind::Unsigned) {
      if (v->unsigned_value > 0xFFFFFFFFu) {
        return std::unexpected(codec::json::invalid_value(*v, "u32"));
      }
      out = static_cast<std::uint32_t>(v->unsigned_value);
      return {};
    }
    if (v->kind == Kind::Negative) return std::unexpected(codec::json::invalid_value(*v, "u32"));
    return std::unexpected(codec::json::invalid_type(*v, "u32"));
  }
  ReadResult text_list(std::size_t i, TextList& out) const {
    const Value* v = slots_[i];
    if (v == nullptr) return {};
    if (v->kind != Kind::Array) return std::unexpected(codec::json::invalid_type(*v, "a sequence"));
    for (const auto& e : v->array) {
      if (e.kind != Kind::String) {
        out.clear();
        return std::unexpected(codec::json::invalid_type(e, "a string"));
      }
      out.emplace_back(e.string);
    }
    return {};
  }
  template <class R>
  ReadResult list(std::size_t i, WipingList<R>& out, ReadMode mode) const {
    const Value* v = slots_[i];
    if (v == nullptr) return {};
    auto list = read_record_list<R>(*v, mode);
    if (!list) return std::unexpected(std::move(list.error()));
    out = std::move(*list);
    return {};
  }

 private:
  explicit Fields(const Shape& shape) : shape_(shape), slots_(shape.keys.size(), nullptr) {}
  Shape shape_;
  std::vector<const Value*> slots_;
  bool positional_ = false;
  std::size_t count_ = 0;
};

constexpr std::array<std::string_view, 4> kCustomFieldKeys = {"label", "value", "sensitive",
                                                              "kind"};
constexpr std::array<std::string_view, 13> kPasswordKeys = {
    "id",   "name", "username", "password",      "url",      "notes",      "category",
    "folder", "tags", "custom_fields", "favorite", "created_at", "updated_at"};
constexpr std::array<std::string_view, 10> kTotpKeys = {
    "id", "issuer", "account", "secret", "algorithm", "digits", "period", "favorite", "domain",
    "created_at"};
constexpr std::array<std::string_view, 8> kLegacyTotpKeys = {
    "id", "issuer", "account", "secret", "algorithm", "digits", "period", "isFavorite"};
constexpr std::array<std::string_view, 9> kNoteKeys = {"id",           "title",    "body",
                                                       "category",     "tags",     "custom_fields",
                                                       "favorite",     "created_at", "updated_at"};
constexpr std::array<std::string_view, 3> kItemKeys = {"id", "text", "done"};
constexpr std::array<std::string_view, 6> kChecklistKeys = {"id",       "title",      "items",
                                                            "favorite", "created_at", "updated_at"};
constexpr std::array<std::string_view, 15> kWalletKeys = {
    "id",       "label", "hdkey_cbor_hex", "addresses", "network",       "favorite",
    "vendor",   "officially_supported",    "kind",      "password",      "notes",
    "tags",     "custom_fields",           "created_at", "updated_at"};
constexpr std::array<std::string_view, 9> kContactKeys = {
    "id", "name", "group", "fields", "notes", "tags", "favorite", "created_at", "updated_at"};
constexpr std::array<std::string_view, 1> kProbeKeys = {"kind"};

bool texts_equal(const TextList& a, const TextList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].view() != b[i].view()) return false;
  }
  return true;
}
bool opt_equal(const OptionalText& a, const OptionalText& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->view() == b->view();
}
template <class R>
bool lists_equal(const WipingList<R>& a, const WipingList<R>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace

// Lists of the records above, as read_record_list reads them.
template <class R>
RecordRead<WipingList<R>> read_record_list(const Value& v, ReadMode mode) {
  if (v.kind != Kind::Array) return std::unexpected(codec::json::invalid_type(v, "a sequence"));
  WipingList<R> out;
  out.reserve(v.array.size());
  for (const auto& e : v.array) {
    RecordRead<R> r;
    if constexpr (std::is_same_v<R, CustomFieldRecord>) r = read_custom_field_record(e, mode);
    else if constexpr (std::is_same_v<R, PasswordRecord>) r = read_password_record(e, mode);
    else if constexpr (std::is_same_v<R, TotpRecord>) r = read_totp_record(e, mode);
    else if constexpr (std::is_same_v<R, LegacyTotpRecord>) r = read_legacy_totp_record(e);
    else if constexpr (std::is_same_v<R, NoteRecord>) r = read_note_record(e, mode);
    else if constexpr (std::is_same_v<R, ChecklistItem>) r = read_checklist_item(e, mode);
    else if constexpr (std::is_same_v<R, ChecklistRecord>) r = read_checklist_record(e, mode);
    else if constexpr (std::is_same_v<R, WalletRecord>) r = read_wallet_record(e, mode);
    else r = read_contact_record(e, mode);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

template RecordRead<WipingList<CustomFieldRecord>> read_record_list(const Value&, ReadMode);
template RecordRead<WipingList<PasswordRecord>> read_record_list(const Value&, ReadMode);
template RecordRead<WipingList<TotpRecord>> read_record_list(const Value&, ReadMode);
template RecordRead<WipingList<LegacyTotpRecord>> read_record_list(const Value&, ReadMode);
template RecordRead<WipingList<NoteRecord>> read_record_list(const Value&, ReadMode);
template RecordRead<WipingList<ChecklistItem>> read_record_list(const Value&, ReadMode);
template RecordRead<WipingList<ChecklistRecord>> read_record_list(const Value&, ReadMode);
template RecordRead<WipingList<WalletRecord>> read_record_list(const Value&, ReadMode);
template RecordRead<WipingList<ContactRecord>> read_record_list(const Value&, ReadMode);

RecordRead<CustomFieldRecord> read_custom_field_record(const Value& v, ReadMode mode) {
  auto f = Fields::collect(v, {"struct CustomFieldRecord", kCustomFieldKeys}, mode);
  if (!f) return std::unexpected(std::move(f.error()));
  CustomFieldRecord r;
  VK_TRY(f->text(0, r.label, true));
  VK_TRY(f->text(1, r.value, false));
  VK_TRY(f->flag(2, r.sensitive));
  VK_TRY(f->optional_plain(3, r.kind));
  return r;
}

RecordRead<PasswordRecord> read_password_record(const Value& v, ReadMode mode) {
  auto f = Fields::collect(v, {"struct PasswordRecord", kPasswordKeys}, mode);
  if (!f) return std::unexpected(std::move(f.error()));
  PasswordRecord r;
  VK_TRY(f->optional_text(0, r.id));
  VK_TRY(f->text(1, r.name, true));
  VK_TRY(f->text(2, r.username, false));
  VK_TRY(f->text(3, r.password, true));
  VK_TRY(f->optional_text(4, r.url));
  VK_TRY(f->optional_text(5, r.notes));
  VK_TRY(f->text(6, r.category, false));
  VK_TRY(f->optional_text(7, r.folder));
  VK_TRY(f->text_list(8, r.tags));
  VK_TRY(f->list(9, r.custom_fields, mode));
  VK_TRY(f->flag(10, r.favorite));
  VK_TRY(f->text(11, r.created_at, true));
  VK_TRY(f->text(12, r.updated_at, true));
  return r;
}

RecordRead<TotpRecord> read_totp_record(const Value& v, ReadMode mode) {
  auto f = Fields::collect(v, {"struct TotpRecord", kTotpKeys}, mode);
  if (!f) return std::unexpected(std::move(f.error()));
  TotpRecord r;
  VK_TRY(f->optional_text(0, r.id));
  VK_TRY(f->text(1, r.issuer, true));
  VK_TRY(f->text(2, r.account, true));
  VK_TRY(f->text(3, r.secret, true));
  VK_TRY(f->text(4, r.algorithm, true));
  VK_TRY(f->u32(5, r.digits));
  VK_TRY(f->u32(6, r.period));
  VK_TRY(f->flag(7, r.favorite));
  VK_TRY(f->optional_plain(8, r.domain));
  VK_TRY(f->optional_text(9, r.created_at));
  return r;
}

RecordRead<LegacyTotpRecord> read_legacy_totp_record(const Value& v) {
  auto f = Fields::collect(v, {"struct LegacyTotpRecord", kLegacyTotpKeys, true}, ReadMode::Text);
  if (!f) return std::unexpected(std::move(f.error()));
  LegacyTotpRecord r;
  VK_TRY(f->optional_text(0, r.id));
  VK_TRY(f->text(1, r.issuer, true));
  VK_TRY(f->text(2, r.account, true));
  VK_TRY(f->text(3, r.secret, true));
  VK_TRY(f->text(4, r.algorithm, true));
  VK_TRY(f->u32(5, r.digits));
  VK_TRY(f->u32(6, r.period));
  VK_TRY(f->flag(7, r.is_favorite));
  return r;
}

RecordRead<NoteRecord> read_note_record(const Value& v, ReadMode mode) {
  auto f = Fields::collect(v, {"struct NoteRecord", kNoteKeys}, mode);
  if (!f) return std::unexpected(std::move(f.error()));
  NoteRecord r;
  VK_TRY(f->optional_text(0, r.id));
  VK_TRY(f->text(1, r.title, true));
  VK_TRY(f->text(2, r.body, true));
  VK_TRY(f->text(3, r.category, false));
  VK_TRY(f->text_list(4, r.tags));
  VK_TRY(f->list(5, r.custom_fields, mode));
  VK_TRY(f->flag(6, r.favorite));
  VK_TRY(f->text(7, r.created_at, true));
  VK_TRY(f->text(8, r.updated_at, true));
  return r;
}

RecordRead<ChecklistItem> read_checklist_item(const Value& v, ReadMode mode) {
  auto f = Fields::collect(v, {"struct ChecklistItem", kItemKeys}, mode);
  if (!f) return std::unexpected(std::move(f.error()));
  ChecklistItem r;
  VK_TRY(f->optional_text(0, r.id));
  VK_TRY(f->text(1, r.text, true));
  VK_TRY(f->flag(2, r.done));
  return r;
}

RecordRead<ChecklistRecord> read_checklist_record(const Value& v, ReadMode mode) {
  auto f = Fields::collect(v, {"struct ChecklistRecord", kChecklistKeys}, mode);
  if (!f) return std::unexpected(std::move(f.error()));
  ChecklistRecord r;
  VK_TRY(f->optional_text(0, r.id));
  VK_TRY(f->text(1, r.title, true));
  VK_TRY(f->list(2, r.items, mode));
  VK_TRY(f->flag(3, r.favorite));
  VK_TRY(f->text(4, r.created_at, true));
  VK_TRY(f->text(5, r.updated_at, true));
  return r;
}

RecordRead<WalletRecord> read_wallet_record(const Value& v, ReadMode mode) {
  auto f = Fields::collect(v, {"struct WalletRecord", kWalletKeys}, mode);
  if (!f) return std::unexpected(std::move(f.error()));
  WalletRecord r;
  VK_TRY(f->optional_text(0, r.id));
  VK_TRY(f->text(1, r.label, true));
  VK_TRY(f->optional_text(2, r.hdkey_cbor_hex));
  VK_TRY(f->text_list(3, r.addresses));
  VK_TRY(f->text(4, r.network, false));
  VK_TRY(f->flag(5, r.favorite));
  VK_TRY(f->optional_text(6, r.vendor));
  VK_TRY(f->optional_flag(7, r.officially_supported));
  VK_TRY(f->optional_plain(8, r.kind));
  VK_TRY(f->optional_text(9, r.password));
  VK_TRY(f->optional_text(10, r.notes));
  VK_TRY(f->text_list(11, r.tags));
  VK_TRY(f->list(12, r.custom_fields, mode));
  VK_TRY(f->text(13, r.created_at, true));
  VK_TRY(f->optional_text(14, r.updated_at));
  return r;
}

RecordRead<ContactRecord> read_contact_record(const Value& v, ReadMode mode) {
  auto f = Fields::collect(v, {"struct ContactRecord", kContactKeys}, mode);
  if (!f) return std::unexpected(std::move(f.error()));
  ContactRecord r;
  VK_TRY(f->optional_text(0, r.id));
  VK_TRY(f->text(1, r.name, true));
  VK_TRY(f->text(2, r.group, false));
  VK_TRY(f->list(3, r.fields, mode));
  VK_TRY(f->optional_text(4, r.notes));
  VK_TRY(f->text_list(5, r.tags));
  VK_TRY(f->flag(6, r.favorite));
  VK_TRY(f->text(7, r.created_at, true));
  VK_TRY(f->text(8, r.updated_at, true));
  return r;
}

RecordRead<std::optional<std::string>> read_kind_probe(const Value& v) {
  if (v.kind != Kind::Object) return std::unexpected(codec::json::invalid_type(v, "struct KindProbe"));
  auto f = Fields::collect(v, {"struct KindProbe", kProbeKeys, true}, ReadMode::Text);
  if (!f) return std::unexpected(std::move(f.error()));
  std::optional<std::string> kind;
  VK_TRY(f->optional_plain(0, kind));
  return kind;
}

TotpRecord totp_from_legacy(LegacyTotpRecord legacy) {
  TotpRecord r;
  r.id = std::move(legacy.id);
  r.issuer = std::move(legacy.issuer);
  r.account = std::move(legacy.account);
  r.secret = std::move(legacy.secret);
  r.algorithm = std::move(legacy.algorithm);
  r.digits = legacy.digits;
  r.period = legacy.period;
  r.favorite = legacy.is_favorite;
  return r;
}

// ---- Equality ------------------------------------------------------------------------------------

bool operator==(const CustomFieldRecord& a, const CustomFieldRecord& b) {
  return a.label.view() == b.label.view() && a.value.view() == b.value.view() &&
         a.sensitive == b.sensitive && a.kind == b.kind;
}
bool operator==(const PasswordRecord& a, const PasswordRecord& b) {
  return opt_equal(a.id, b.id) && a.name.view() == b.name.view() &&
         a.username.view() == b.username.view() && a.password.view() == b.password.view() &&
         opt_equal(a.url, b.url) && opt_equal(a.notes, b.notes) &&
         a.category.view() == b.category.view() && opt_equal(a.folder, b.folder) &&
         texts_equal(a.tags, b.tags) && lists_equal(a.custom_fields, b.custom_fields) &&
         a.favorite == b.favorite && a.created_at.view() == b.created_at.view() &&
         a.updated_at.view() == b.updated_at.view();
}
bool operator==(const TotpRecord& a, const TotpRecord& b) {
  return opt_equal(a.id, b.id) && a.issuer.view() == b.issuer.view() &&
         a.account.view() == b.account.view() && a.secret.view() == b.secret.view() &&
         a.algorithm.view() == b.algorithm.view() && a.digits == b.digits &&
         a.period == b.period && a.favorite == b.favorite && a.domain == b.domain &&
         opt_equal(a.created_at, b.created_at);
}
bool operator==(const NoteRecord& a, const NoteRecord& b) {
  return opt_equal(a.id, b.id) && a.title.view() == b.title.view() &&
         a.body.view() == b.body.view() && a.category.view() == b.category.view() &&
         texts_equal(a.tags, b.tags) && lists_equal(a.custom_fields, b.custom_fields) &&
         a.favorite == b.favorite && a.created_at.view() == b.created_at.view() &&
         a.updated_at.view() == b.updated_at.view();
}
bool operator==(const ChecklistItem& a, const ChecklistItem& b) {
  return opt_equal(a.id, b.id) && a.text.view() == b.text.view() && a.done == b.done;
}
bool operator==(const ChecklistRecord& a, const ChecklistRecord& b) {
  return opt_equal(a.id, b.id) && a.title.view() == b.title.view() &&
         lists_equal(a.items, b.items) && a.favorite == b.favorite &&
         a.created_at.view() == b.created_at.view() && a.updated_at.view() == b.updated_at.view();
}
bool operator==(const WalletRecord& a, const WalletRecord& b) {
  return opt_equal(a.id, b.id) && a.label.view() == b.label.view() &&
         opt_equal(a.hdkey_cbor_hex, b.hdkey_cbor_hex) && texts_equal(a.addresses, b.addresses) &&
         a.network.view() == b.network.view() && a.favorite == b.favorite &&
         opt_equal(a.vendor, b.vendor) && a.officially_supported == b.officially_supported &&
         a.kind == b.kind && opt_equal(a.password, b.password) && opt_equal(a.notes, b.notes) &&
         texts_equal(a.tags, b.tags) && lists_equal(a.custom_fields, b.custom_fields) &&
         a.created_at.view() == b.created_at.view() && opt_equal(a.updated_at, b.updated_at);
}
bool operator==(const ContactRecord& a, const ContactRecord& b) {
  return opt_equal(a.id, b.id) && a.name.view() == b.name.view() &&
         a.group.view() == b.group.view() && lists_equal(a.fields, b.fields) &&
         opt_equal(a.notes, b.notes) && texts_equal(a.tags, b.tags) && a.favorite == b.favorite &&
         a.created_at.view() == b.created_at.view() && a.updated_at.view() == b.updated_at.view();
}

// ---- Limits --------------------------------------------------------------------------------------

namespace {

bool fits(const Text& t, std::size_t max) { return t.size() <= max; }
bool fits(const OptionalText& t, std::size_t max) { return !t || t->size() <= max; }
bool tags_fit(const TextList& tags) {
  if (tags.size() > 20) return false;
  for (const auto& t : tags) {
    if (t.size() > 160) return false;
  }
  return true;
}
bool is_field_kind(std::string_view k) {
  return k == "text" || k == "password" || k == "url" || k == "email" || k == "phone" ||
         k == "date" || k == "address";
}

}  // namespace

bool custom_field_records_within_limits(const CustomFieldRecords& fields) {
  if (fields.size() > 10) return false;
  for (const auto& f : fields) {
    if (f.label.size() > 160 || f.value.size() > 2000) return false;
    if (f.kind && !is_field_kind(*f.kind)) return false;
  }
  return true;
}

bool password_record_within_limits(const PasswordRecord& r) {
  return fits(r.id, 128) && fits(r.name, 256) && fits(r.username, 512) &&
         fits(r.password, 16000) && fits(r.url, 4096) && fits(r.notes, 16000) &&
         fits(r.category, 256) && fits(r.folder, 160) && tags_fit(r.tags) &&
         custom_field_records_within_limits(r.custom_fields) && fits(r.created_at, 64) &&
         fits(r.updated_at, 64);
}

bool totp_record_within_limits(const TotpRecord& r) {
  return fits(r.id, 128) && fits(r.issuer, 256) && fits(r.account, 512) && fits(r.secret, 512) &&
         fits(r.algorithm, 16) && (!r.domain || vk::totp::is_parameter_text_domain(*r.domain)) &&
         fits(r.created_at, 64);
}

bool note_record_within_limits(const NoteRecord& r) {
  return fits(r.id, 128) && fits(r.title, 256) && fits(r.body, 16000) && fits(r.category, 256) &&
         tags_fit(r.tags) && custom_field_records_within_limits(r.custom_fields) &&
         fits(r.created_at, 64) && fits(r.updated_at, 64);
}

bool checklist_record_within_limits(const ChecklistRecord& r) {
  if (r.items.size() > kMaxChecklistItems) return false;
  for (const auto& item : r.items) {
    if (!fits(item.id, 128) || !fits(item.text, 512)) return false;
  }
  return fits(r.id, 128) && fits(r.title, 256) && fits(r.created_at, 64) &&
         fits(r.updated_at, 64);
}

bool wallet_record_within_limits(const WalletRecord& r) {
  if (r.addresses.size() > kMaxWalletAddresses) return false;
  for (const auto& a : r.addresses) {
    if (a.size() > 512) return false;
  }
  if (r.kind && *r.kind != "bank" && *r.kind != "crypto") return false;
  return fits(r.id, 128) && fits(r.label, 256) && fits(r.hdkey_cbor_hex, 8192) &&
         fits(r.network, 128) && fits(r.vendor, 128) && fits(r.password, 16000) &&
         fits(r.notes, 16000) && tags_fit(r.tags) &&
         custom_field_records_within_limits(r.custom_fields) && fits(r.created_at, 64) &&
         fits(r.updated_at, 64);
}

bool contact_record_within_limits(const ContactRecord& r) {
  return fits(r.id, 128) && fits(r.name, 256) && fits(r.group, 256) &&
         custom_field_records_within_limits(r.fields) && fits(r.notes, 16000) &&
         tags_fit(r.tags) && fits(r.created_at, 64) && fits(r.updated_at, 64);
}

// ---- Writing -------------------------------------------------------------------------------------

namespace {

using codec::json::append_key;
using codec::json::append_string;

class ObjectWriter {
 public:
  explicit ObjectWriter(Buffer& out) : out_(out) { out_.push_back('{'); }
  void text(std::string_view key, std::string_view value) {
    append_key(out_, key, next());
    append_string(out_, value);
  }
  void text(std::string_view key, const Text& value) { text(key, value.view()); }
  void optional(std::string_view key, const OptionalText& value) {
    if (value) text(key, value->view());
  }
  void optional(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  void flag(std::string_view key, bool value) {
    append_key(out_, key, next());
    out_ += value ? "true" : "false";
  }
  void number(std::string_view key, std::uint32_t value) {
    append_key(out_, key, next());
    out_ += std::to_string(value);
  }
  void list(std::string_view key, const TextList& values) {
    append_key(out_, key, next());
    out_.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out_.push_back(',');
      append_string(out_, values[i].view());
    }
    out_.push_back(']');
  }
  void list_if_any(std::string_view key, const TextList& values) {
    if (!values.empty()) list(key, values);
  }
  void fields_if_any(std::string_view key, const CustomFieldRecords& fields) {
    if (!fields.empty()) write_custom_field_list(out_, key, fields, next());
  }
  void close() { out_.push_back('}'); }

 private:
  bool next() {
    const bool first = first_;
    first_ = false;
    return first;
  }
  Buffer& out_;
  bool first_ = true;
};

}  // namespace

void write_custom_field_list(Buffer& out, std::string_view key, const CustomFieldRecords& fields,
                             bool first) {
  append_key(out, key, first);
  out.push_back('[');
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out.push_back(',');
    ObjectWriter w(out);
    w.text("label", fields[i].label);
    w.text("value", fields[i].value);
    w.flag("sensitive", fields[i].sensitive);
    w.optional("kind", fields[i].kind);
    w.close();
  }
  out.push_back(']');
}

void write_password_record(Buffer& out, const PasswordRecord& r) {
  ObjectWriter w(out);
  w.optional("id", r.id);
  w.text("name", r.name);
  w.text("username", r.username);
  w.text("password", r.password);
  w.optional("url", r.url);
  w.optional("notes", r.notes);
  w.text("category", r.category);
  w.optional("folder", r.folder);
  w.list_if_any("tags", r.tags);
  w.fields_if_any("custom_fields", r.custom_fields);
  w.flag("favorite", r.favorite);
  w.text("created_at", r.created_at);
  w.text("updated_at", r.updated_at);
  w.close();
}

void write_totp_record(Buffer& out, const TotpRecord& r) {
  ObjectWriter w(out);
  w.optional("id", r.id);
  w.text("issuer", r.issuer);
  w.text("account", r.account);
  w.text("secret", r.secret);
  w.text("algorithm", r.algorithm);
  w.number("digits", r.digits);
  w.number("period", r.period);
  w.flag("favorite", r.favorite);
  w.optional("domain", r.domain);
  w.optional("created_at", r.created_at);
  w.close();
}

void write_note_record(Buffer& out, const NoteRecord& r) {
  ObjectWriter w(out);
  w.optional("id", r.id);
  w.text("title", r.title);
  w.text("body", r.body);
  w.text("category", r.category);
  w.list_if_any("tags", r.tags);
  w.fields_if_any("custom_fields", r.custom_fields);
  w.flag("favorite", r.favorite);
  w.text("created_at", r.created_at);
  w.text("updated_at", r.updated_at);
  w.close();
}

void write_checklist_record(Buffer& out, const ChecklistRecord& r) {
  ObjectWriter w(out);
  w.optional("id", r.id);
  w.text("title", r.title);
  append_key(out, "items", false);
  out.push_back('[');
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    if (i != 0) out.push_back(',');
    ObjectWriter item(out);
    item.optional("id", r.items[i].id);
    item.text("text", r.items[i].text);
    item.flag("done", r.items[i].done);
    item.close();
  }
  out.push_back(']');
  w.flag("favorite", r.favorite);
  w.text("created_at", r.created_at);
  w.text("updated_at", r.updated_at);
  w.close();
}

void write_wallet_record(Buffer& out, const WalletRecord& r) {
  ObjectWriter w(out);
  w.optional("id", r.id);
  w.text("label", r.label);
  w.optional("hdkey_cbor_hex", r.hdkey_cbor_hex);
  w.list("addresses", r.addresses);
  w.text("network", r.network);
  w.flag("favorite", r.favorite);
  w.optional("vendor", r.vendor);
  if (r.officially_supported) w.flag("officially_supported", *r.officially_supported);
  w.optional("kind", r.kind);
  w.optional("password", r.password);
  w.optional("notes", r.notes);
  w.list_if_any("tags", r.tags);
  w.fields_if_any("custom_fields", r.custom_fields);
  w.text("created_at", r.created_at);
  w.optional("updated_at", r.updated_at);
  w.close();
}

void write_contact_record(Buffer& out, const ContactRecord& r) {
  ObjectWriter w(out);
  w.optional("id", r.id);
  w.text("name", r.name);
  w.text("group", r.group);
  w.fields_if_any("fields", r.fields);
  w.optional("notes", r.notes);
  w.list_if_any("tags", r.tags);
  w.flag("favorite", r.favorite);
  w.text("created_at", r.created_at);
  w.text("updated_at", r.updated_at);
  w.close();
}

}  // namespace vk::exchange
