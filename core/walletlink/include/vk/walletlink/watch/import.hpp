// From a completed scan to the accounts an import would store: the export read by its type,
// non-Ethereum keys dropped, the device named and recognised, labels made.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vk/walletlink/watch/xpub.hpp"

namespace vk::walletlink {

struct ImportedAccount {
  WatchAccount account;
  Bytes hdkey_cbor;  // the canonical bytes a stored account keeps
};

struct ExportAccounts {
  std::vector<ImportedAccount> accounts;  // Ethereum accounts, export order
  std::uint64_t skipped_non_evm = 0;
};

// Why an export yields no accounts, as the command reports it.
struct ExportRefusal {
  enum class Kind : std::uint8_t {
    UnexpectedType,  // not an account export at all: `text` is the full command text
    WalletLink,      // the export is one but is faulty: `error` holds the walletlink error
    NoEthereum,      // every key belongs to another coin
  };
  Kind kind;
  std::string text;
  std::optional<WalletLinkError> error;
};

// Steps 1 to 4 of an import: read the export by its UR type (bytes unwrapped first), build
// each key's account, drop the accounts of other coins.
[[nodiscard]] std::variant<ExportAccounts, ExportRefusal> read_export_accounts(
    const std::string& ur_type, ByteView message);

// The text for a UR that is no account export, naming its type, length and leading bytes.
// The bytes shown stop where the first string's content would begin, so a secret scanned by
// mistake (a seed, a mnemonic) never reaches the page.
[[nodiscard]] std::string unexpected_export_text(std::string_view ur_type, ByteView message,
                                                 const WalletLinkError& error);
// The leading bytes that text shows, as "A2 01 58 21".
[[nodiscard]] std::string leading_structure_bytes(ByteView message);

// The master fingerprint of the first account that has one (8 hex digits), else the first
// account's compressed key (66 hex digits); empty for no accounts.
[[nodiscard]] std::string compute_device_id(std::span<const WatchAccount> accounts);
[[nodiscard]] std::string compute_device_id(std::span<const ImportedAccount> accounts);

// A name or note that, upper-cased, contains "NGRAVE" or "ZERO".
[[nodiscard]] bool is_officially_supported_device(std::span<const ImportedAccount> accounts);
// "ngrave_zero" for a name or note containing "NGRAVE"; nothing otherwise.
[[nodiscard]] std::optional<std::string> detect_wallet_vendor(std::span<const ImportedAccount> accounts);

inline constexpr std::size_t kMaxLabelScalars = 64;

// The label of the n-th kept account (n from 1): its name trimmed of Unicode white space, or
// "Account n" when it has none left; at most 64 scalar values.
[[nodiscard]] std::string account_label(const std::optional<std::string>& name, std::size_t n);
// Trims Unicode White_Space at both ends and cuts at `max_scalars` scalar values.
[[nodiscard]] std::string trim_and_cut_label(std::string_view text, std::size_t max_scalars);

}  // namespace vk::walletlink
