// What an import would add: record fingerprints, the comparison with the vault's records, the
// usability rules of TOTP and wallet records and the section caps.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/exchange/payload.hpp"

namespace vk::exchange {

// The vault's records in package form, and the names of the entries a package cannot carry.
struct ExchangeSnapshot {
  ExchangePayload payload;
  std::vector<std::string> left_behind;
};

enum class SkipReason : std::uint8_t {
  AlreadyHere = 0,
  DuplicateInBatch = 1,
  MissingField = 2,
  UnusableTotp = 3,
  UnusableWallet = 4,
  LimitExceeded = 5,
};

[[nodiscard]] std::string_view skip_reason_text(SkipReason reason);

struct SkippedRecord {
  std::string label;
  std::string_view family;
  SkipReason reason;
};

struct ExchangeImportPlan {
  WipingList<PasswordRecord> passwords;
  WipingList<TotpRecord> totp;
  WipingList<NoteRecord> notes;
  WipingList<ChecklistRecord> checklists;
  WipingList<WalletRecord> wallets;
  WipingList<ContactRecord> contacts;
  std::vector<SkippedRecord> skipped;

  [[nodiscard]] std::uint64_t accepted_total() const;
};

// Trimmed; a hyphenated 36-character UUID also lower-cased (ASCII).
[[nodiscard]] std::string normalize_record_id(std::string_view id);

[[nodiscard]] Text password_record_fingerprint(const PasswordRecord& r);
[[nodiscard]] Text totp_record_fingerprint(const TotpRecord& r);
[[nodiscard]] Text note_record_fingerprint(const NoteRecord& r);
[[nodiscard]] Text checklist_record_fingerprint(const ChecklistRecord& r);
[[nodiscard]] Text wallet_record_fingerprint(const WalletRecord& r);
[[nodiscard]] Text contact_record_fingerprint(const ContactRecord& r);

[[nodiscard]] std::string record_label(const PasswordRecord& r);
[[nodiscard]] std::string record_label(const TotpRecord& r);
[[nodiscard]] std::string record_label(const NoteRecord& r);
[[nodiscard]] std::string record_label(const ChecklistRecord& r);
[[nodiscard]] std::string record_label(const WalletRecord& r);
[[nodiscard]] std::string record_label(const ContactRecord& r);

// True when the record can make codes (algorithm, digits, period and a base32 secret of at least
// ten bytes).
[[nodiscard]] bool totp_record_usable(const TotpRecord& r);

inline constexpr std::string_view kUnusableWallet = "EXCHANGE_UNUSABLE_WALLET";
// The wallet usability check: empty when usable, else kUnusableWallet.
[[nodiscard]] std::expected<void, std::string_view> check_wallet_record_usable(
    const WalletRecord& r);

[[nodiscard]] ExchangeImportPlan analyze_exchange_payload(const ExchangePayload& snapshot,
                                                          const ExchangePayload& incoming);
// The analysis, then every accepted wallet checked once more (those that fail come last in the
// skipped list).
[[nodiscard]] ExchangeImportPlan plan_exchange_import(const ExchangePayload& snapshot,
                                                      const ExchangePayload& incoming);

// Lower-case hexadecimal of bytes, and its strict inverse (even length, digits of either case).
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace vk::exchange
