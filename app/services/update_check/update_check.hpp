// The update check: the maker's signed answer fetched through the network helper, verified, and the
// authorised update recorded. Run by the update commands and by container creation.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/update/envelopes.hpp"
#include "vk/walletnet/exchange.hpp"

namespace vk::app {

// The release channel the check and the download ask for.
inline constexpr std::string_view kUpdateChannel = "stable";

struct UpdateUpToDate {};
struct UpdateAvailable {
  std::string version;
  std::string current_fingerprint;
  std::string new_fingerprint;
};
struct UpdateCheckError {
  std::string message;
};
using UpdateCheckResult = std::variant<UpdateUpToDate, UpdateAvailable, UpdateCheckError>;

// {"status":...} with the keys in the documented order.
[[nodiscard]] nlohmann::ordered_json update_check_result_json(const UpdateCheckResult& result);

// One check_update exchange (the caller holds the helper client's lock).
[[nodiscard]] std::expected<update::CheckUpdateResponse, std::string> check_update_call(
    walletnet::HelperExchange& helper, const walletnet::Request& request);

// The update check; also run by container creation while no v14 grant was received. Blocks for
// up to the helper's request deadline: call it on the blocking pool.
[[nodiscard]] std::expected<UpdateCheckResult, AppError> run_update_check(AppState& state);

}  // namespace vk::app
