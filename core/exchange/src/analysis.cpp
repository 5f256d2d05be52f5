#include "vk/exchange/analysis.hpp"

#include <cstring>

#include "vk/crypto/crypto.hpp"
#include "vk/totp/totp.hpp"
#include "vk/walletlink/cbor_item.hpp"
#include "vk/walletlink/registry.hpp"
#include "vk/walletlink/watch/xpub.hpp"

namespace vk::exchange {
namespace {

using vk::totp::trim_white_space;
using vk::totp::unicode_lower;

std::string lower_trim(std::string_view text) { return unicode_lower(trim_white_space(text)); }
bool blank(std::string_view text) { return trim_white_space(text).empty(); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class FingerprintHash {
 public:
  explicit FingerprintHash(std::string_view domain) { feed(domain); }
  void feed(std::string_view text) { hasher_.update(bytes_of(text)); }
  void byte(std::uint8_t b) { hasher_.update(std::span<const std::uint8_t>(&b, 1)); }
  void u64_le(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    hasher_.update(b);
  }
  Text finish() const {
    const auto digest = hasher_.finalize();
    Text out("hash:");
    out.str() += hex_lower(digest);
    return out;
  }

 private:
  vk::crypto::Blake3Hasher hasher_;
};

// The id form of a record, when the record has an id that is not blank.
std::optional<Text> id_form(const OptionalText& id) {
  if (!id || blank(id->view())) return std::nullopt;
  Text out("id:");
  out.str() += normalize_record_id(id->view());
  return out;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::AlreadyHere: return "already_here";
    case SkipReason::DuplicateInBatch: return "duplicate_in_batch";
    case SkipReason::MissingField: return "missing_field";
    case SkipReason::UnusableTotp: return "unusable_totp";
    case SkipReason::UnusableWallet: return "unusable_wallet";
    case SkipReason::LimitExceeded: return "limit_exceeded";
  }
  return "limit_exceeded";
}

std::uint64_t ExchangeImportPlan::accepted_total() const {
  return std::uint64_t{passwords.size()} + totp.size() + notes.size() + checklists.size() +
         wallets.size() + contacts.size();
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string normalize_record_id(std::string_view id) {
  const std::string_view t = trim_white_space(id);
  if (t.size() != 36) return std::string(t);
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? t[i] != '-' : !is_hex(t[i])) return std::string(t);
  }
  return vk::totp::ascii_lower(t);
}

Text password_record_fingerprint(const PasswordRecord& r) {
  if (auto id = id_form(r.id)) return std::move(*id);
  const std::string_view site = (r.url && !r.url->empty()) ? r.url->view() : r.name.view();
  Text out("site:");
  out.str() += lower_trim(site);
  out.str() += "|user:";
  out.str() += lower_trim(r.username.view());
  return out;
}

Text totp_record_fingerprint(const TotpRecord& r) {
  Text out(lower_trim(r.issuer.view()));
  out.str() += "|";
  out.str() += lower_trim(r.account.view());
  out.str() += "|";
  // The form a secret is stored in, so that a padded or lower-case copy of a secret already here
  // is recognised.
  out.str() += vk::totp::normalize_totp_secret(r.secret.view()).view();
  return out;
}

Text note_record_fingerprint(const NoteRecord& r) {
  if (auto id = id_form(r.id)) return std::move(*id);
  FingerprintHash h("note-v1");
  h.feed(lower_trim(r.title.view()));
  h.byte(0);
  h.feed(r.body.view());
  return h.finish();
}

Text checklist_record_fingerprint(const ChecklistRecord& r) {
  if (auto id = id_form(r.id)) return std::move(*id);
  FingerprintHash h("checklist-v1");
  h.feed(lower_trim(r.title.view()));
  for (const auto& item : r.items) {
    h.byte(0);
    h.feed(item.text.view());
    h.byte(item.done ? 1 : 0);
  }
  return h.finish();
}

Text wallet_record_fingerprint(const WalletRecord& r) {
  if (auto id = id_form(r.id)) return std::move(*id);
  FingerprintHash h("watch-wallet-v1");
  auto feed_addresses = [&] {
    for (std::size_t i = 0; i < r.addresses.size(); ++i) {
      h.u64_le(i);
      h.feed(vk::totp::ascii_lower(trim_white_space(r.addresses[i].view())));
    }
  };
  if (r.hdkey_cbor_hex) {
    h.feed(vk::totp::ascii_lower(trim_white_space(r.hdkey_cbor_hex->view())));
    feed_addresses();
  } else if (!r.addresses.empty()) {
    feed_addresses();
  } else {
    h.feed("label:");
    h.feed(lower_trim(r.label.view()));
  }
  return h.finish();
}

Text contact_record_fingerprint(const ContactRecord& r) {
  if (auto id = id_form(r.id)) return std::move(*id);
  FingerprintHash h("contact-v1");
  h.feed(lower_trim(r.name.view()));
  h.byte(0);
  h.feed(lower_trim(r.group.view()));
  return h.finish();
}

std::string record_label(const PasswordRecord& r) { return std::string(r.name.view()); }
std::string record_label(const TotpRecord& r) {
  if (r.issuer.empty()) return std::string(r.account.view());
  return std::string(r.issuer.view()) + " (" + std::string(r.account.view()) + ")";
}
std::string record_label(const NoteRecord& r) { return std::string(r.title.view()); }
std::string record_label(const ChecklistRecord& r) { return std::string(r.title.view()); }
std::string record_label(const WalletRecord& r) { return std::string(r.label.view()); }
std::string record_label(const ContactRecord& r) { return std::string(r.name.view()); }

bool totp_record_usable(const TotpRecord& r) {
  if (r.algorithm.empty()) return false;
  const std::string algorithm = vk::totp::ascii_upper(r.algorithm.view());
  vk::totp::TotpAlgorithm alg;
  if (algorithm == "SHA1") alg = vk::totp::TotpAlgorithm::Sha1;
  else if (algorithm == "SHA256") alg = vk::totp::TotpAlgorithm::Sha256;
  else if (algorithm == "SHA512") alg = vk::totp::TotpAlgorithm::Sha512;
  else return false;
  // The record's secret is stored as it comes, so it counts as usable only when the code
  // generator takes it as it stands: padding only where it is exactly right, as everywhere else.
  auto generator = vk::totp::totp_from_base32(r.secret.view(), {r.period, r.digits, alg});
  return generator.has_value();  // the generator's key is wiped when it is released
}

std::expected<void, std::string_view> check_wallet_record_usable(const WalletRecord& r) {
  for (const auto& a : r.addresses) {
    if (blank(a.view())) return std::unexpected(kUnusableWallet);
  }
  if (r.hdkey_cbor_hex) {
    auto bytes = hex_decode(trim_white_space(r.hdkey_cbor_hex->view()));
    if (!bytes) return std::unexpected(kUnusableWallet);
    auto item = vk::walletlink::decode_cbor_item(*bytes);
    if (!item) return std::unexpected(kUnusableWallet);
    auto key = vk::walletlink::parse_crypto_hdkey(*item);
    if (!key) return std::unexpected(kUnusableWallet);
    auto account = vk::walletlink::build_watch_account(*key, std::nullopt);
    if (!account) return std::unexpected(kUnusableWallet);
    return {};
  }
  if (r.addresses.empty() && (!r.password || r.password->empty())) {
    return std::unexpected(kUnusableWallet);
  }
  return {};
}

namespace {

bool missing_required(const PasswordRecord& r) { return blank(r.name.view()); }
bool missing_required(const TotpRecord& r) { return r.secret.empty(); }
bool missing_required(const NoteRecord& r) { return blank(r.title.view()) || blank(r.body.view()); }
bool missing_required(const ChecklistRecord& r) {
  if (blank(r.title.view())) return true;
  for (const auto& item : r.items) {
    if (blank(item.text.view())) return true;
  }
  return false;
}
bool missing_required(const WalletRecord& r) { return blank(r.label.view()); }
bool missing_required(const ContactRecord& r) { return blank(r.name.view()); }

bool within_limits(const PasswordRecord& r) { return password_record_within_limits(r); }
bool within_limits(const TotpRecord& r) { return totp_record_within_limits(r); }
bool within_limits(const NoteRecord& r) { return note_record_within_limits(r); }
bool within_limits(const ChecklistRecord& r) { return checklist_record_within_limits(r); }
bool within_limits(const WalletRecord& r) { return wallet_record_within_limits(r); }
bool within_limits(const ContactRecord& r) { return contact_record_within_limits(r); }

std::optional<SkipReason> section_rule(const PasswordRecord&) { return std::nullopt; }
std::optional<SkipReason> section_rule(const TotpRecord& r) {
  if (!totp_record_usable(r)) return SkipReason::UnusableTotp;
  return std::nullopt;
}
std::optional<SkipReason> section_rule(const NoteRecord&) { return std::nullopt; }
std::optional<SkipReason> section_rule(const ChecklistRecord&) { return std::nullopt; }
std::optional<SkipReason> section_rule(const WalletRecord& r) {
  if (!check_wallet_record_usable(r)) return SkipReason::UnusableWallet;
  return std::nullopt;
}
std::optional<SkipReason> section_rule(const ContactRecord&) { return std::nullopt; }

Text fingerprint(const PasswordRecord& r) { return password_record_fingerprint(r); }
Text fingerprint(const TotpRecord& r) { return totp_record_fingerprint(r); }
Text fingerprint(const NoteRecord& r) { return note_record_fingerprint(r); }
Text fingerprint(const ChecklistRecord& r) { return checklist_record_fingerprint(r); }
Text fingerprint(const WalletRecord& r) { return wallet_record_fingerprint(r); }
Text fingerprint(const ContactRecord& r) { return contact_record_fingerprint(r); }

template <class R>
void analyze_section(const WipingList<R>& vault, const WipingList<R>& incoming,
                     std::string_view family, std::size_t cap, WipingList<R>& accepted,
                     std::vector<SkippedRecord>& skipped) {
  std::vector<Text> seen;
  seen.reserve(vault.size() + incoming.size());
  for (const auto& r : vault) seen.push_back(fingerprint(r));
  const std::size_t vault_count = seen.size();
  for (const auto& r : incoming) {
    auto skip = [&](SkipReason reason) { skipped.push_back({record_label(r), family, reason}); };
    if (!within_limits(r)) {
      skip(SkipReason::LimitExceeded);
      continue;
    }
    if (missing_required(r)) {
      skip(SkipReason::MissingField);
      continue;
    }
    if (auto rule = section_rule(r)) {
      skip(*rule);
      continue;
    }
    Text fp = fingerprint(r);
    bool duplicate = false;
    bool in_vault = false;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].view() == fp.view()) {
        duplicate = true;
        in_vault = i < vault_count;
        if (in_vault) break;
      }
    }
    if (duplicate) {
      skip(in_vault ? SkipReason::AlreadyHere : SkipReason::DuplicateInBatch);
      continue;
    }
    if (vault_count + accepted.size() >= cap) {
      skip(SkipReason::LimitExceeded);
      continue;
    }
    seen.push_back(std::move(fp));
    accepted.push_back(r);
  }
}

}  // namespace

ExchangeImportPlan analyze_exchange_payload(const ExchangePayload& snapshot,
                                            const ExchangePayload& incoming) {
  ExchangeImportPlan plan;
  analyze_section(snapshot.passwords, incoming.passwords, "passwords", kMaxPasswords,
                  plan.passwords, plan.skipped);
  analyze_section(snapshot.totp, incoming.totp, "totp", kMaxTotp, plan.totp, plan.skipped);
  analyze_section(snapshot.notes, incoming.notes, "notes", kMaxNotes, plan.notes, plan.skipped);
  analyze_section(snapshot.checklists, incoming.checklists, "checklists", kMaxChecklists,
                  plan.checklists, plan.skipped);
  analyze_section(snapshot.wallets, incoming.wallets, "wallets", kMaxWallets, plan.wallets,
                  plan.skipped);
  analyze_section(snapshot.contacts, incoming.contacts, "contacts", kMaxContacts, plan.contacts,
                  plan.skipped);
  return plan;
}

ExchangeImportPlan plan_exchange_import(const ExchangePayload& snapshot,
                                        const ExchangePayload& incoming) {
  ExchangeImportPlan plan = analyze_exchange_payload(snapshot, incoming);
  WipingList<WalletRecord> kept;
  kept.reserve(plan.wallets.size());
  for (auto& w : plan.wallets) {
    if (check_wallet_record_usable(w)) {
      kept.push_back(std::move(w));
    } else {
      plan.skipped.push_back({record_label(w), "wallets", SkipReason::UnusableWallet});
    }
  }
  plan.wallets = std::move(kept);
  return plan;
}

}  // namespace vk::exchange
