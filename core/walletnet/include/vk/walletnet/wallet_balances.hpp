// The reply body of the helper action "wallet_balances": the balances the helper found for each
// address asked about. Read strictly: a repeated key, an unknown status, a negative or fractional
// number or more than 255 agreeing sources makes the whole reply unreadable, so a half-understood
// answer never reaches the page as a balance.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vk/codec/json.hpp"

namespace vk::walletnet {

enum class WalletBalanceStatus : std::uint8_t { Confirmed, Unconfirmed };

struct WalletBalanceEntry {
  std::string address;
  std::optional<std::string> wei;  // decimal digits as the helper wrote them
  WalletBalanceStatus status = WalletBalanceStatus::Unconfirmed;
  std::optional<std::uint64_t> block_number;
  std::uint8_t agreeing_sources = 0;

  friend bool operator==(const WalletBalanceEntry&, const WalletBalanceEntry&) = default;
};

struct WalletBalancesResponse {
  std::vector<WalletBalanceEntry> balances;
};

// Reads the `data` member of a successful reply. The failure text says what was wrong for logs
// and tests; the command never shows it.
[[nodiscard]] std::expected<WalletBalancesResponse, std::string> read_wallet_balances_response(
    const codec::json::Value& data);

}  // namespace vk::walletnet
