// The copy command with its timed clear on the real clipboard of an Xvfb display
// (tests/display/rig.sh), read and written by xclip as an independent client: the secret is
// readable and marked for clipboard managers, gone after its delay, text another client copied
// later stays, with the clear switched off a lock leaves the text, and after the exit step a copy
// fails. GTK serves the selection from the main loop, so the loop turns whenever xclip runs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "clipboard_gtk.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/registry.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/auth/login_payload.hpp"

namespace vk::app {
namespace {

using namespace std::chrono_literals;

// How long a wait for a client or a command may last: only a hung one runs into it.
constexpr std::chrono::milliseconds kPatience = 240s;

// Turns the main loop until `done` or the time is up.
void turn_loop_until(const std::atomic<bool>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
}

void turn_loop_for(std::chrono::milliseconds span) {
  std::atomic<bool> never{false};
  turn_loop_until(never, span);
}

// Runs a shell command (xclip) on a worker while the main loop turns; its standard output.
std::string run_client(const std::string& command) {
  std::atomic<bool> done{false};
  std::string out;
  std::thread worker([&] {
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
      ::pclose(pipe);
    }
    done = true;
  });
  turn_loop_until(done, kPatience);
  worker.join();
  return out;
}

std::string clipboard_by_xclip() { return run_client("xclip -selection clipboard -o 2>/dev/null"); }

class ResultResponder : public CommandResponder {
 public:
  ~ResultResponder() override { answer_if_unanswered(); }
  std::atomic<bool> done{false};
  bool ok = false;
  nlohmann::ordered_json value;

 protected:
  void deliver(bool success, nlohmann::ordered_json v) override {
    ok = success;
    value = std::move(v);
    done = true;
  }
};

class ClipboardXclipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void SetUp() override {
    store_unlocked_ark(*state_, vk::memory::alloc_secret_buffer(32));
    (void)state_->is_unlocked.with([](bool& v) { v = true; });
    set_clear(true, 2);
  }

  void set_clear(bool on, std::uint32_t seconds) {
    (void)state_->login_stego_payload.with([&](std::optional<vk::auth::LoginStegoPayloadV1>& p) {
      if (!p) p.emplace();
      p->clear_clipboard = on;
      p->clipboard_clear_seconds = seconds;
    });
  }

  // The command body on a worker, as the dispatcher runs it, with the main loop turning.
  std::pair<bool, nlohmann::ordered_json> copy(const std::string& text) {
    auto responder = std::make_shared<ResultResponder>();
    install_commands();
    const CommandSpec* command = find_command("copy_sensitive_text");
    EXPECT_NE(command, nullptr);
    std::thread worker([&] {
      CommandContext ctx{"copy_sensitive_text", Args("copy_sensitive_text", {{"text", text}}),
                         state_, nullptr, responder, service_};
      run_command_body(command->body, ctx);
    });
    turn_loop_until(responder->done, kPatience);
    worker.join();
    return {responder->ok, responder->value};
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<ClipboardService> service_ = make_gtk_clipboard_service();
};

TEST_F(ClipboardXclipTest, SecretIsReadableMarkedAndGoneAfterItsDelay) {
  const auto started = std::chrono::steady_clock::now();
  auto answer = copy("hunter2-timed");
  ASSERT_TRUE(answer.first) << answer.second.dump();
  EXPECT_EQ(clipboard_by_xclip(), "hunter2-timed");
  const std::string targets = run_client("xclip -selection clipboard -t TARGETS -o 2>/dev/null");
  EXPECT_NE(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
  // Still there shortly before the delay ends, gone shortly after.
  turn_loop_for(std::chrono::duration_cast<std::chrono::milliseconds>(
      1500ms - (std::chrono::steady_clock::now() - started)));
  EXPECT_EQ(clipboard_by_xclip(), "hunter2-timed");
  turn_loop_for(2000ms);
  EXPECT_EQ(clipboard_by_xclip(), "");
  EXPECT_FALSE(service_->remembers_secret());
}

TEST_F(ClipboardXclipTest, AnotherClientsLaterTextStays) {
  ASSERT_TRUE(copy("hunter2-replaced").first);
  // xclip keeps serving its text from a background process until another client takes over.
  run_client("printf 'the user text' | xclip -selection clipboard -i >/dev/null 2>&1; sleep 0.2");
  EXPECT_EQ(clipboard_by_xclip(), "the user text");
  turn_loop_for(3000ms);
  EXPECT_EQ(clipboard_by_xclip(), "the user text");
  // Done with the background xclip: another owner takes the selection, and it ends.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "", -1);
  turn_loop_for(200ms);
}

TEST_F(ClipboardXclipTest, WithoutATimedClearALockLeavesTheText) {
  for (const auto& [on, seconds] : {std::pair{false, 30u}, std::pair{true, 0u}}) {
    set_clear(on, seconds);
    ASSERT_TRUE(copy("hunter2-kept").first);
    EXPECT_FALSE(service_->remembers_secret());
    // What a lock does to the clipboard.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      clear_clipboard_serialized(*service_);
      done = true;
    });
    turn_loop_until(done, kPatience);
    worker.join();
    EXPECT_EQ(clipboard_by_xclip(), "hunter2-kept");
    turn_loop_for(1200ms);
    EXPECT_EQ(clipboard_by_xclip(), "hunter2-kept");
  }
}

TEST_F(ClipboardXclipTest, CopyAfterTheExitStepFails) {
  shut_down_clipboard_at_exit(*service_);
  auto answer = copy("hunter2-late");
  EXPECT_FALSE(answer.first);
  EXPECT_EQ(answer.second.value("code", ""), "INTERNAL_ERROR");
  EXPECT_NE(clipboard_by_xclip(), "hunter2-late");
}

}  // namespace
}  // namespace vk::app
