// A program state with a hand-moved monotonic clock, a recording application handle and an
// in-memory clipboard, driven through the real dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vk/app/clipboard_service.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/lock_monitors.hpp"
#include "vk/app/registry.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/auth/login_payload.hpp"

namespace vk::app::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Keeps emitted events in arrival order. The mutex lets other threads emit while the test reads,
// and events() hands out a copy, so a result already taken does not change afterwards.
class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, json payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  void request_exit(int) override {}
  // The signature forbids returning, so a restart ends the whole test process instead of being
  // recorded.
  [[noreturn]] void restart() override { std::abort(); }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits until `count` events arrived (bus threads deliver on their own time).
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (events().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline catches an event that came during the final sleep; with a
    // limit of zero it is the only look. More events than `count` also pass.
    return events().size() >= count;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

// The text lives in the shared string, not in the object, so it outlasts each clipboard and the
// test can read or set it directly.
class BoardClipboard : public SystemClipboard {
 public:
  explicit BoardClipboard(std::shared_ptr<std::string> board) : board_(std::move(board)) {}
  std::expected<void, std::string> set_text(std::string_view text, bool) override {
    board_->assign(text);
    return {};
  }
  std::expected<vk::memory::SecureString, std::string> read_text() override {
    return vk::memory::SecureString(board_->begin(), board_->end());
  }
  void close() override {}

 private:
  std::shared_ptr<std::string> board_;
};

class WaitingResponder : public CommandResponder {
 public:
  // Called here because deliver() of this class can no longer be reached once the base destructor
  // runs.
  ~WaitingResponder() override { answer_if_unanswered(); }
  std::pair<bool, json> wait() {
    std::unique_lock lock(mutex_);
    // The result is not checked: after 30 s without an answer the caller gets the initial values,
    // false and a null json.
    cv_.wait_for(lock, 30s, [this] { return done_; });
    return {ok_, value_};
  }

 protected:
  void deliver(bool ok, nlohmann::ordered_json value) override {
    std::lock_guard lock(mutex_);
    ok_ = ok;
    // Going through text turns the ordered json into the plain kind, which sorts object keys, so
    // the order in which a command wrote its fields is lost.
    value_ = json::parse(value.dump());
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ok_ = false;
  json value_;
  bool done_ = false;
};

// Throws from inside the member's own access call and swallows that one exception type here. The
// closure names int as its return type because a body that only throws would deduce void.
template <typename T>
void poison(StateMember<T>& member) {
  try {
    (void)member.with([](T&) -> int { throw std::runtime_error("poison"); });
  } catch (const std::runtime_error&) {
  }
}

// Members are built in the order they are declared, whatever the initializer list says: the clock
// count before the state that reads it, the board before the clipboard service, the runtime before
// the dispatcher. Keep that order when adding one.
struct Program {
  Program()
      : state(std::make_shared<AppState>(nullptr, clock())),
        app(std::make_shared<RecordingApp>()),
        board(std::make_shared<std::string>()),
        clipboard(std::make_shared<ClipboardService>(
            [b = board]() -> std::expected<std::unique_ptr<SystemClipboard>, std::string> {
              return std::make_unique<BoardClipboard>(b);
            })),
        dispatcher(state, app, runtime, clipboard) {}

  StateClock clock() {
    StateClock c;
    // Captures this Program, so the state's clock must not be read after the Program is gone.
    c.monotonic = [this] { return MonotonicInstant{} + std::chrono::nanoseconds(mono_ns.load()); };
    return c;
  }
  void pass(std::chrono::nanoseconds d) { mono_ns += d.count(); }
  [[nodiscard]] MonotonicInstant now() const {
    return MonotonicInstant{} + std::chrono::nanoseconds(mono_ns.load());
  }

  // A real unlock as far as the guards see it: the key stored (which stamps the activity) and
  // the flag set.
  void unlock() {
    store_unlocked_ark(*state, vk::memory::alloc_secret_buffer(32));
    (void)state->is_unlocked.with([](bool& v) { v = true; });
  }
  [[nodiscard]] bool unlocked() {
    return state->is_unlocked.with([](bool& v) { return v; }).value_or(false);
  }
  void set_payload_minutes(std::uint32_t minutes) {
    (void)state->login_stego_payload.with([&](std::optional<vk::auth::LoginStegoPayloadV1>& p) {
      // Starts from a fresh payload, so whatever an earlier call or a login stored is dropped, not
      // merged.
      p.emplace();
      p->auto_lock_minutes = minutes;
    });
  }
  void set_decoy(std::uint32_t minutes) {
    (void)state->is_decoy_session.with([](bool& v) { v = true; });
    (void)state->decoy_settings.with([&](DecoySettings& d) { d.auto_lock_minutes = minutes; });
  }
  std::uint32_t counter(StateMember<std::uint32_t>& member) {
    // The odd fallback keeps a counter that cannot be read from passing for zero.
    return member.with([](std::uint32_t& v) { return v; }).value_or(0xdeadbeef);
  }

  std::pair<bool, json> call(const std::string& name, json args = json::object()) {
    auto responder = std::make_shared<WaitingResponder>();
    install_commands();
    if (!dispatcher.invoke(CommandCall{name, std::move(args), false, responder})) {
      ADD_FAILURE() << "unknown command " << name;
      return {};
    }
    return responder->wait();
  }

  ShellRefs refs() { return ShellRefs{state, clipboard, app}; }

  // Starts at 5000 s, not at zero; after pass(2s) both now() and the state's clock read 5002 s.
  std::atomic<std::int64_t> mono_ns{5'000'000'000'000};
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingApp> app;
  std::shared_ptr<std::string> board;
  std::shared_ptr<ClipboardService> clipboard;
  TaskRuntime runtime{2, 1};
  Dispatcher dispatcher;
};

}  // namespace vk::app::test
