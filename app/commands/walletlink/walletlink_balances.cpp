#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/walletnet/wallet_balances.hpp"
#include "walletlink_commands.hpp"

namespace vk::app {

namespace wn = vk::walletnet;

namespace {

constexpr std::size_t kMaxBalanceAddresses = 10;

AppError lookup_failed() { return AppError::validation("Balance lookup failed."); }

std::expected<bool, AppError> decoy_session(AppState& state) {
  auto decoy = lock_bool_member(state.is_decoy_session);
  if (!decoy) return std::unexpected(std::move(decoy.error()));
  return **decoy;
}

// False as well when no login payload is held.
std::expected<bool, AppError> consent_given(AppState& state) {
  auto payload = lock_login_stego_payload(state);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return **payload ? (**payload)->crypto_balance_consent : false;
}

nlohmann::ordered_json balance_row(const std::string& address, const wn::WalletBalanceEntry* entry) {
  nlohmann::ordered_json row;
  row["address"] = address;
  const bool confirmed = entry != nullptr && entry->status == wn::WalletBalanceStatus::Confirmed;
  // An unconfirmed balance is never shown, even when the helper sent one.
  row["wei"] = confirmed && entry->wei ? nlohmann::ordered_json(*entry->wei) : nullptr;
  row["status"] = confirmed ? "confirmed" : "unconfirmed";
  row["block_number"] = entry != nullptr && entry->block_number
                            ? nlohmann::ordered_json(*entry->block_number)
                            : nullptr;
  row["agreeing_sources"] = entry != nullptr ? entry->agreeing_sources : 0;
  return row;
}

// One wallet_balances exchange with the held client: the reply's entries, or the failure text
// (for tests and logs only; the page sees "Balance lookup failed.").
std::expected<std::vector<wn::WalletBalanceEntry>, std::string> wallet_balances_call(
    NetHelperClient& client, wn::WalletBalancesRequest request) {
  auto data =
      client.helper_request(wn::Request{wn::Action::WalletBalances, std::move(request)});
  if (!data) return std::unexpected(std::move(data.error()));
  auto response = wn::read_wallet_balances_response(*data);
  if (!response) return std::unexpected(std::string("failed to parse net-helper response"));
  return std::move(response->balances);
}

std::expected<nlohmann::ordered_json, AppError> exchange_balances(
    AppState& state, std::uint64_t chain_id, const std::vector<std::string>& addresses) {
  std::expected<std::vector<wn::WalletBalanceEntry>, std::string> entries;
  {
    auto client = lock_net_helper_client(state);
    if (!client) return std::unexpected(std::move(client.error()));
    if (!**client) return std::unexpected(AppError::validation("Network helper unavailable."));
    entries = wallet_balances_call(***client, wn::WalletBalancesRequest{chain_id, addresses});
  }
  if (!entries || entries->size() != addresses.size()) return std::unexpected(lookup_failed());
  auto rows = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // Byte for byte, letter case included: an answer for another text is no answer.
    if ((*entries)[i].address != addresses[i]) return std::unexpected(lookup_failed());
    rows.push_back(balance_row(addresses[i], &(*entries)[i]));
  }
  return rows;
}

// The helper answers one request at a time and may take up to its deadline (plus a restart) for
// each. Waiting for it on a command worker would let a few queued lookups hold every worker, so
// the exchanges run one after another on a thread of their own, which answers each call.
class BalanceExchangeQueue {
 public:
  struct Job {
    std::shared_ptr<AppState> state;
    ResponderPtr responder;
    std::uint64_t chain_id = 0;
    std::vector<std::string> addresses;
  };

  static BalanceExchangeQueue& instance() {
    // Never destroyed: the thread may still be waiting on the helper when the program ends.
    static auto* queue = new BalanceExchangeQueue();
    return *queue;
  }

  void push(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    ready_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      std::expected<nlohmann::ordered_json, AppError> result;
      try {
        result = exchange_balances(*job.state, job.chain_id, job.addresses);
      } catch (...) {
        result = std::unexpected(AppError::internal("wallet balance exchange failed"));
      }
      if (result) {
        job.responder->resolve(std::move(*result));
      } else {
        job.responder->reject(app_error_to_json(std::move(result.error())));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool started_ = false;
};

}  // namespace

void get_wallet_balances_command(CommandContext& ctx) {
  auto chain_id = ctx.args.required<std::uint64_t>("chainId");
  if (!chain_id) return ctx.answer_args_error(std::move(chain_id.error()));
  auto addresses = ctx.args.required<std::vector<std::string>>("addresses");
  if (!addresses) return ctx.answer_args_error(std::move(addresses.error()));

  AppState& state = *ctx.state;
  auto checked = [&]() -> std::expected<std::optional<nlohmann::ordered_json>, AppError> {
    VK_TRY(require_unlocked(state));
    if (addresses->empty() || addresses->size() > kMaxBalanceAddresses) {
      return std::unexpected(AppError::validation("Invalid address list."));
    }
    auto decoy = decoy_session(state);
    if (!decoy) return std::unexpected(std::move(decoy.error()));
    if (*decoy) {
      // Fixed rows, and the helper is never asked.
      auto rows = nlohmann::ordered_json::array();
      for (const auto& a : *addresses) rows.push_back(balance_row(a, nullptr));
      return rows;
    }
    // Without the user's consent no address leaves the program.
    auto consent = consent_given(state);
    if (!consent) return std::unexpected(std::move(consent.error()));
    if (!*consent) return std::unexpected(AppError::validation("BALANCE_CONSENT_REQUIRED"));
    return std::nullopt;
  }();
  if (!checked) return ctx.answer(std::unexpected(std::move(checked.error())));
  if (*checked) return ctx.answer(std::move(**checked));
  BalanceExchangeQueue::instance().push(
      {ctx.state, ctx.responder, *chain_id, std::move(*addresses)});
}

void get_wallet_balance_consent_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  auto run = [&]() -> std::expected<nlohmann::ordered_json, AppError> {
    VK_TRY(require_unlocked(state));
    auto decoy = decoy_session(state);
    if (!decoy) return std::unexpected(std::move(decoy.error()));
    if (*decoy) return false;
    auto consent = consent_given(state);
    if (!consent) return std::unexpected(std::move(consent.error()));
    return *consent;
  };
  ctx.answer(run());
}

void set_wallet_balance_consent_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  auto run = [&]() -> std::expected<nlohmann::ordered_json, AppError> {
    VK_TRY(require_unlocked(state));
    // The save path refuses pending upgrades and decoy sessions before it touches the payload.
    auto saved = save_login_payload(
        state, [](vk::auth::LoginStegoPayloadV1& p) -> std::expected<void, AppError> {
          p.crypto_balance_consent = true;
          return {};
        });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return nullptr;
  };
  ctx.answer(run());
}

}  // namespace vk::app
