// The document inside a package: its reader (current and older form), its size check and its
// writer, and the structured entry text that checklist and watch-only wallet entries keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vk/exchange/records.hpp"

namespace vk::exchange {

inline constexpr std::string_view kPayloadKind = "vornakite-exchange";
inline constexpr std::size_t kMaxPayloadText = 196608;
inline constexpr unsigned kPayloadNesting = 128;

struct ExchangePayload {
  std::uint32_t schema = 1;
  std::string kind = std::string(kPayloadKind);
  OptionalText exported_at;
  WipingList<PasswordRecord> passwords;
  WipingList<TotpRecord> totp;
  WipingList<NoteRecord> notes;
  WipingList<ChecklistRecord> checklists;
  WipingList<WalletRecord> wallets;
  WipingList<ContactRecord> contacts;

  // The six section lengths summed.
  [[nodiscard]] std::uint64_t record_total() const;
};

enum class PayloadOutcome { Payload, LegacyTotp, NotExchange, NewerVersionRequired };

struct ParsedPayload {
  PayloadOutcome outcome = PayloadOutcome::NotExchange;
  ExchangePayload payload;          // Payload
  WipingList<TotpRecord> legacy;    // LegacyTotp
};

[[nodiscard]] ParsedPayload parse_exchange_payload(std::string_view text);

// The payload a package holds: the older form becomes a payload with only TOTP records.
[[nodiscard]] ExchangePayload payload_from_legacy(WipingList<TotpRecord> records);

enum class LimitOutcome { Fits, SectionCap, RecordLimit, TooManyItems };

struct LimitCheck {
  LimitOutcome outcome = LimitOutcome::Fits;
  std::string_view section;  // where it failed
};

[[nodiscard]] LimitCheck check_exchange_limits(const ExchangePayload& payload);

// Section caps in section order.
inline constexpr std::size_t kMaxPasswords = 500;
inline constexpr std::size_t kMaxTotp = 512;
inline constexpr std::size_t kMaxNotes = 200;
inline constexpr std::size_t kMaxChecklists = 50;
inline constexpr std::size_t kMaxWallets = 50;
inline constexpr std::size_t kMaxContacts = 500;

// The compact document: schema, kind, exported_at when present, the five first sections always,
// contacts only when there are any.
void write_exchange_payload(Buffer& out, const ExchangePayload& payload);

// ---- Structured entry text ---------------------------------------------------------------------

inline constexpr std::string_view kStructuredEntryKind = "vornakite-exchange-entry";
inline constexpr std::string_view kChecklistFamily = "checklist";
inline constexpr std::string_view kWalletFamily = "watch-only-wallet";

enum class StructuredOutcome { Accepted, Unreadable, NotAccepted };

template <class R>
struct StructuredRead {
  StructuredOutcome outcome = StructuredOutcome::Unreadable;
  R record;  // Accepted only
};

[[nodiscard]] StructuredRead<ChecklistRecord> read_checklist_structured_entry(std::string_view text);
[[nodiscard]] StructuredRead<WalletRecord> read_wallet_structured_entry(std::string_view text);

void write_structured_entry(Buffer& out, const ChecklistRecord& record);
void write_structured_entry(Buffer& out, const WalletRecord& record);

}  // namespace vk::exchange
