// The record of the vault that holds a rescue slot, noted when a vault's rescue is stored or
// proven: what the page of rescue holders shows.
#include <algorithm>

#include "services/rescue_entries/rescue_slots.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/codec/text_formats.hpp"

namespace vk::app {

namespace {

// The calendar day of an RFC 3339 time: a record of the same day is not written again.
std::string_view day_of(std::string_view time) { return time.substr(0, std::min<std::size_t>(10, time.size())); }

}  // namespace

std::expected<void, AppError> note_vault_rescue_holder(AppState& state, std::size_t slot,
                                                       const std::string& path) {
  if (slot >= vk::crypto::kRescueSlotCount) return {};
  const std::string now = vk::codec::rfc3339_utc_now();
  {
    auto payload = state.login_stego_payload.lock();
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!**payload) return {};
    for (const auto& h : (**payload)->vault_rescue_holders) {
      if (h.slot == slot && h.path == path && day_of(h.last_used) == day_of(now)) return {};
    }
  }
  auto saved = save_login_payload(
      state, [&](vk::auth::LoginStegoPayloadV1& p) -> std::expected<void, AppError> {
        const std::uint16_t committed = p.vault_rescue_slots_committed.value_or(0);
        // Records of slots no longer in use (freed when a rescue was replaced) go too.
        std::erase_if(p.vault_rescue_holders, [&](const auto& h) {
          return h.slot == slot || ((committed >> h.slot) & 1U) == 0;
        });
        p.vault_rescue_holders.push_back({static_cast<std::uint8_t>(slot), path, now});
        std::sort(p.vault_rescue_holders.begin(), p.vault_rescue_holders.end(),
                  [](const auto& a, const auto& b) { return a.slot < b.slot; });
        return {};
      });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

}  // namespace vk::app
