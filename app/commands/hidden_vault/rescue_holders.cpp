#include "hidden_vault/rescue_holders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "services/rescue_entries/rescue_slots.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/rescue_slots.hpp"

namespace vk::app {

namespace {

std::expected<nlohmann::ordered_json, AppError> holder_list(AppState& state) {
  VK_TRY(require_unlocked(state));
  std::uint16_t committed = 0;
  std::vector<vk::auth::VaultRescueHolderV1> holders;
  bool decoy = false;
  {
    auto d = state.is_decoy_session.lock();
    if (!d) return std::unexpected(std::move(d.error()));
    decoy = **d;
  }
  if (!decoy) {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (**payload) {
      committed = (**payload)->vault_rescue_slots_committed.value_or(0);
      holders = (**payload)->vault_rescue_holders;
    }
  }
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < vk::crypto::kRescueSlotCount; ++i) {
    if (((committed >> i) & 1U) == 0) continue;
    nlohmann::ordered_json row;
    row["slot"] = i;
    const auto it = std::find_if(holders.begin(), holders.end(),
                                 [i](const auto& h) { return h.slot == i; });
    if (it == holders.end()) {
      row["path"] = nullptr;
      row["lastUsed"] = nullptr;
      row["found"] = false;
    } else {
      struct stat st {};
      row["path"] = it->path;
      row["lastUsed"] = it->last_used;
      row["found"] = ::stat(it->path.c_str(), &st) == 0;
    }
    rows.push_back(std::move(row));
  }
  nlohmann::ordered_json out;
  out["slotCount"] = vk::crypto::kRescueSlotCount;
  out["inUse"] = rows.size();
  out["holders"] = std::move(rows);
  return out;
}

}  // namespace

void list_vault_rescue_holders_command(CommandContext& ctx) { ctx.answer(holder_list(*ctx.state)); }

void free_vault_rescue_slot_command(CommandContext& ctx) {
  auto slot = ctx.args.required<std::uint32_t>("slot");
  if (!slot) return ctx.answer_args_error(std::move(slot.error()));
  AppState& state = *ctx.state;
  auto run = [&]() -> std::expected<nlohmann::ordered_json, AppError> {
    VK_TRY(require_unlocked(state));
    VK_TRY(free_vault_rescue_slot(state, *slot));
    return holder_list(state);
  };
  ctx.answer(run());
}

}  // namespace vk::app
