// Every lock-down that arrives while a backup holds the opened entries copied for its bundle waits
// until that copy is wiped, and only then locks.
#include "backup_fixture.hpp"
#include "vk/app/lock_monitors.hpp"
#include "vk/app/login_throttle.hpp"

#include <functional>
#include <thread>

namespace vk::app::test {
namespace {

using namespace std::chrono_literals;

// The machine seed, stopping its first caller until the test lets it go on. The backup asks for
// it while its copy of the entries lives (for the carrier-move material), so it stands still there.
struct PausedSeed {
  std::promise<void> entered;
  std::shared_future<void> go;
  std::atomic<bool> first{true};
};

bool is_unlocked(AppState& state) {
  return state.is_unlocked.with_even_if_poisoned([](bool& v) { return v; });
}

TEST_F(BackupSessionTest, EveryLockDownWaitsForTheBackupsCopyOfTheEntriesThenWipes) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<AppState>&)> lock;
  };
  const Case cases[] = {
      {"idle lock",
       [](const std::shared_ptr<AppState>& s) {
         (void)s->last_activity.with(
             [](MonotonicInstant& t) { t = std::chrono::steady_clock::now() - 24h; });
         EXPECT_TRUE(AutoLock(ShellRefs{s, nullptr, nullptr}).tick());
       }},
      {"screen lock",
       [](const std::shared_ptr<AppState>& s) {
         lock_for_system_event(ShellRefs{s, nullptr, nullptr}, kSleepReasonSessionLock);
       }},
      {"lock command", [](const std::shared_ptr<AppState>& s) {
         EXPECT_TRUE(run_command(s, "lock_app", nlohmann::json::object()).ok);
       }},
      {"failed sign-in",
       [](const std::shared_ptr<AppState>& s) { (void)record_failed_login_attempt(*s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_session(entries(3));
    const std::string words = enrol();
    auto pause = std::make_shared<PausedSeed>();
    std::promise<void> go;
    pause->go = go.get_future().share();
    auto services = vk::test::test_carrier_services();
    services.hardware_seed = [pause]() -> std::expected<vk::memory::SecretBuffer, std::string> {
      if (pause->first.exchange(false)) {
        pause->entered.set_value();
        pause->go.wait();
      }
      auto s = hardware::get_hardware_binding_seed();
      if (!s) return std::unexpected(s.error().debug());
      return std::move(*s);
    };
    install_carrier_services(std::move(services));

    const auto state = state_;
    Answer backup_answer;
    std::thread backup([&] { backup_answer = call("create_login_backup", {{"phrase", words}}); });
    ASSERT_EQ(pause->entered.get_future().wait_for(120s), std::future_status::ready);
    ASSERT_EQ(state->backup_snapshots.snapshots_held(), 1u) << "paused outside the copy's life";

    std::atomic<bool> returned{false};
    std::size_t copies_at_return = 99;
    std::thread locker([&] {
      c.lock(state);
      copies_at_return = state->backup_snapshots.snapshots_held();
      returned = true;
    });
    const bool settled =
        eventually([&] { return state->backup_snapshots.closers_waiting() == 1 || returned; });
    EXPECT_TRUE(settled);
    EXPECT_FALSE(returned.load()) << "the lock did not wait for the backup's copy";
    EXPECT_TRUE(is_unlocked(*state)) << "wiped under the backup's copy";

    go.set_value();
    backup.join();
    locker.join();
    EXPECT_TRUE(backup_answer.ok) << backup_answer.wire;
    EXPECT_EQ(copies_at_return, 0u);
    EXPECT_FALSE(is_unlocked(*state));
    state->login_stego_payload.with_even_if_poisoned([](auto& p) { EXPECT_FALSE(p.has_value()); });
    state->session_entry_store.with_even_if_poisoned([](auto& s) { EXPECT_FALSE(s.has_value()); });

    // A backup after the lock takes no copy: the session is gone.
    EXPECT_FALSE(call("create_login_backup", {{"phrase", words}}).ok);
    EXPECT_EQ(state->backup_snapshots.snapshots_held(), 0u);
  }
}

}  // namespace
}  // namespace vk::app::test
