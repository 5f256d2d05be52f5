// Reply bodies of "wallet_balances" through the envelope and the balance reader: nothing may
// crash, and every entry read keeps its field bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vk/walletnet/responses.hpp"
#include "vk/walletnet/wallet_balances.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vk::walletnet::DataReader<vk::walletnet::WalletBalancesResponse> reader =
      vk::walletnet::read_wallet_balances_response;
  auto r = vk::walletnet::interpret_ipc_response<vk::walletnet::WalletBalancesResponse>(
      std::span<const std::uint8_t>(data, size), reader);
  if (r) {
    for (const auto& e : r->balances) {
      if (e.status != vk::walletnet::WalletBalanceStatus::Confirmed &&
          e.status != vk::walletnet::WalletBalanceStatus::Unconfirmed) {
        std::abort();
      }
    }
  }
  return 0;
}
