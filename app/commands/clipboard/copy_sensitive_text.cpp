// Copies a secret to the desktop clipboard and, when the vault settings ask for it, takes it off
// again after the delay, but only while the clipboard still shows exactly that secret.
//
// Under Wayland, GTK 3 may be refused the selection while the window has no keyboard focus (the
// compositor only grants it with a recent input serial): a copy or a clear made then may not
// reach the clipboard. Under X11 both always do; the display tests run on X11.
#include <algorithm>

#include "clipboard/clipboard_commands.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"

namespace vk::app {

namespace {

struct ClearSetting {
  bool on = false;
  std::uint32_t seconds = 0;
};

// Never fails: anything unreadable means no timed clear.
ClearSetting read_clear_setting(AppState& state) {
  if (!require_unlocked(state)) return {};
  bool decoy = false;
  {
    auto flag = lock_bool_member(state.is_decoy_session);
    if (!flag) return {};
    decoy = **flag;
  }
  if (decoy) {
    auto settings = lock_decoy_settings(state);
    if (!settings) return {};
    return {(*settings)->clear_clipboard, (*settings)->clipboard_clear_seconds};
  }
  auto payload = lock_login_stego_payload(state);
  if (!payload || !**payload) return {};
  return {(***payload).clear_clipboard, (***payload).clipboard_clear_seconds};
}

// A timed clear's copy of its secret is kept in the service state under `id`, where a lock or the
// exit wipes it; a clear whose copy is gone has nothing left to do and ends.
struct TimedClear {
  std::uint64_t id = 0;
  std::shared_ptr<ClipboardSharedState> shared;
  StateClock clock;
  MonotonicInstant start;
  WallInstant wall_deadline;
  std::chrono::seconds total;
};

bool still_pending(const TimedClear& clear) {
  auto guard = clear.shared->inner.lock();  // a poisoned lock is used as it is
  return guard->timed_texts.contains(clear.id);
}

void step(std::shared_ptr<TimedClear> clear) {
  using std::chrono::nanoseconds;
  if (!still_pending(*clear)) {
    clear->shared.reset();
    return;
  }
  const auto wall_left =
      std::max(nanoseconds::zero(),
               std::chrono::duration_cast<nanoseconds>(clear->wall_deadline - clear->clock.wall()));
  const auto mono_left = std::max(
      nanoseconds::zero(), std::chrono::duration_cast<nanoseconds>(
                               clear->total - (clear->clock.monotonic() - clear->start)));
  const auto left = std::min(wall_left, mono_left);
  if (left == nanoseconds::zero()) {
    vk::memory::SecretString text;
    bool taken = false;
    {
      auto guard = clear->shared->inner.lock();
      if (auto found = guard->timed_texts.find(clear->id); found != guard->timed_texts.end()) {
        text = std::move(found->second);
        guard->timed_texts.erase(found);
        taken = true;
      }
    }
    if (taken) finish_timed_clear(clear->shared, text.view());
    clear->shared.reset();
    return;  // `text` is wiped as it goes out of scope
  }
  const auto next = clear->clock.monotonic() + std::min<nanoseconds>(left, std::chrono::seconds(1));
  auto clock = clear->clock.monotonic;
  shared_runtime().spawn_at(next, std::move(clock), [clear] { step(clear); });
}

}  // namespace

void schedule_timed_clipboard_clear(std::shared_ptr<ClipboardSharedState> shared,
                                    std::string_view text, std::uint32_t delay_seconds,
                                    const StateClock& clock) {
  if (!shared) return;
  auto clear = std::make_shared<TimedClear>();
  {
    auto guard = shared->inner.lock();
    // Only while the service still remembers this very secret: a lock or the exit that came in
    // between took it off already, and a later copy replaced it on the clipboard.
    if (guard->shut_down || !guard->secret || guard->secret->view() != text) return;
    clear->id = guard->next_timed++;
    guard->timed_texts.emplace(clear->id, vk::memory::SecretString(text));
  }
  clear->shared = std::move(shared);
  clear->clock = clock;
  clear->total = std::chrono::seconds(delay_seconds);
  clear->start = clock.monotonic();
  clear->wall_deadline = clock.wall() + clear->total;
  shared_runtime().spawn([clear] { step(clear); });
}

void copy_sensitive_text_command(CommandContext& ctx) {
  auto text = ctx.args.take_secret_text("text");
  ctx.args.wipe_texts();
  if (!text) {
    ctx.answer_args_error(std::move(text.error()));
    return;
  }
  AppState& state = *ctx.state;
  if (auto ok = require_unlocked(state); !ok) {
    ctx.answer(std::unexpected(std::move(ok.error())));
    return;
  }
  const ClearSetting setting = read_clear_setting(state);
  if (!ctx.clipboard) {
    ctx.answer(std::unexpected(AppError::internal("Clipboard: unavailable")));
    return;
  }
  const bool timed = setting.on && setting.seconds != 0;
  if (auto copied = ctx.clipboard->copy_sensitive(text->view(), timed); !copied) {
    ctx.answer(std::unexpected(AppError::internal(copied.error())));
    return;
  }
  if (timed) {
    schedule_timed_clipboard_clear(ctx.clipboard->shared(), text->view(), setting.seconds,
                                   state.clock);
  }
  ctx.answer(nlohmann::ordered_json(nullptr));
}

}  // namespace vk::app
