#include "vk/walletnet/wallet_balances.hpp"

#include <set>
#include <string_view>

namespace vk::walletnet {

namespace {

using codec::json::Kind;
using codec::json::Value;

std::unexpected<std::string> unreadable(std::string what) { return std::unexpected(std::move(what)); }

// Every key of an object at most once.
bool keys_unique(const Value& object) {
  std::set<std::string_view> seen;
  for (const auto& m : object.object) {
    if (!seen.insert(m.key).second) return false;
  }
  return true;
}

std::expected<WalletBalanceEntry, std::string> read_entry(const Value& v) {
  if (!v.is_object()) return unreadable("balance entry is not an object");
  if (!keys_unique(v)) return unreadable("balance entry repeats a key");
  WalletBalanceEntry entry;
  bool has_address = false;
  for (const auto& [key, value] : v.object) {
    if (key == "address") {
      if (!value.is_string()) return unreadable("address is not a string");
      entry.address = value.string;
      has_address = true;
    } else if (key == "wei") {
      if (value.is_string()) {
        entry.wei = value.string;
      } else if (!value.is_null()) {
        return unreadable("wei is neither a string nor null");
      }
    } else if (key == "status") {
      if (!value.is_string()) return unreadable("status is not a string");
      if (value.string == "confirmed") {
        entry.status = WalletBalanceStatus::Confirmed;
      } else if (value.string == "unconfirmed") {
        entry.status = WalletBalanceStatus::Unconfirmed;
      } else {
        return unreadable("unknown balance status");
      }
    } else if (key == "block_number") {
      if (value.kind == Kind::Unsigned) {
        entry.block_number = value.unsigned_value;
      } else if (!value.is_null()) {
        return unreadable("block_number is not an unsigned integer or null");
      }
    } else if (key == "agreeing_sources") {
      if (value.kind != Kind::Unsigned || value.unsigned_value > 255) {
        return unreadable("agreeing_sources is not an integer from 0 to 255");
      }
      entry.agreeing_sources = static_cast<std::uint8_t>(value.unsigned_value);
    }
    // Other keys are the helper's own business.
  }
  if (!has_address) return unreadable("balance entry has no address");
  return entry;
}

}  // namespace

std::expected<WalletBalancesResponse, std::string> read_wallet_balances_response(const Value& data) {
  if (!data.is_object()) return unreadable("balances data is not an object");
  if (!keys_unique(data)) return unreadable("balances data repeats a key");
  const Value* balances = data.find_last("balances");
  if (!balances) return unreadable("balances data has no balances");
  if (!balances->is_array()) return unreadable("balances is not an array");
  WalletBalancesResponse out;
  out.balances.reserve(balances->array.size());
  for (const auto& element : balances->array) {
    auto entry = read_entry(element);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.balances.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace vk::walletnet
