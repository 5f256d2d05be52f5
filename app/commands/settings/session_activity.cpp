// The page tells the back end that the user is active, and which screens that must not be cut
// short by the idle lock are open. None of these fails; while the vault is not unlocked they
// change nothing, so a locked program keeps no trace of what the page reports.
#include "settings/settings_commands.hpp"
#include "vk/app/session_guards.hpp"

namespace vk::app {

namespace {

// A boolean argument, decoded before the body runs: a wrong one is the shell's argument error.
template <typename Body>
void with_flag(CommandContext& ctx, std::string_view key, Body body) {
  auto flag = ctx.args.required<bool>(key);
  if (!flag) {
    ctx.answer_args_error(std::move(flag.error()));
    return;
  }
  if (require_unlocked(*ctx.state)) body(*flag);
  ctx.answer(nlohmann::ordered_json(nullptr));
}

void step_counter(StateMember<std::uint32_t>& counter, bool up) {
  if (up) {
    increment_counter(counter);
  } else {
    decrement_counter(counter);
  }
}

}  // namespace

void report_user_activity_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  if (require_unlocked(state)) {
    auto guard = state.last_activity.lock_ignoring_poison();
    if (!state.last_activity.poisoned()) *guard = state.clock.monotonic();
  }
  ctx.answer(nlohmann::ordered_json(nullptr));
}

void set_setup_screen_open_command(CommandContext& ctx) {
  with_flag(ctx, "open", [&](bool open) { step_counter(ctx.state->setup_screen_open, open); });
}

void set_creation_in_progress_command(CommandContext& ctx) {
  with_flag(ctx, "active",
            [&](bool active) { step_counter(ctx.state->creation_in_progress, active); });
}

}  // namespace vk::app
