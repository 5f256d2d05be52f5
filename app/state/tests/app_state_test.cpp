#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/entries.hpp"
#include "vk/app/app_state.hpp"
#include "vk/app/session_store.hpp"

namespace vk::app {
namespace {

// Leaves the member's lock poisoned: the body fails abnormally while it holds the lock.
template <typename T>
void poison(StateMember<T>& member) {
  try {
    (void)member.with([](T&) -> int { throw std::runtime_error("body failed"); });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(member.poisoned());
}

void fill_session(AppState& state) {
  (void)state.is_unlocked.with([](bool& v) { v = true; });
  (void)state.unlocked_ark.with([](auto& v) { v = vk::memory::alloc_secret_buffer(32); });
  (void)state.login_stego_payload.with([](auto& v) { v.emplace(); });
  (void)state.login_stego_seal_secret.with(
      [](auto& v) { v = vk::memory::alloc_secret_buffer(32); });
  (void)state.pending_pin.with([](auto& v) { v = vk::memory::copy_secret_from_slice("123456"); });
  (void)state.decoy_entries.with([](auto& v) {
    v.emplace();
    v->push_back(test::make_entry("d", "decoy"));
  });
  (void)state.hidden_vault_session.with([](auto& v) {
    v.emplace();
    v->password = vk::memory::copy_secret_from_slice("hv");
  });
  (void)state.session.with([](auto& v) {
    v.emplace();
    v->path = vk::memory::SecretString("/tmp/login.png");
  });
  auto store = build_session_entry_store(std::vector<std::uint8_t>(32, 1), {});
  ASSERT_TRUE(store);
  (void)state.session_entry_store.with([&](auto& v) { v = std::move(*store); });
  (void)state.creation_in_progress.with([](std::uint32_t& v) { v = 3; });
}

TEST(AppStateTest, PoisonedMemberFailsItsNamedLockButLockAndWipeStillEmptiesIt) {
  AppState state;
  fill_session(state);
  poison(state.login_stego_payload);

  auto locked = lock_login_stego_payload(state);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), AppError::Kind::Internal);
  EXPECT_EQ(locked.error().text(), "State lock poisoned: login_stego_payload");
  const auto json = app_error_to_json(locked.error());
  EXPECT_EQ(json["code"], "INTERNAL_ERROR");
  EXPECT_EQ(json["message"], "An internal error occurred");

  const auto before = state_recoveries();
  lock_and_wipe(state);
  EXPECT_EQ(state_recoveries(), before + 1);
  EXPECT_EQ(last_recovered_slot(), "login_stego_payload");
  // Still poisoned for the named routines, but empty.
  EXPECT_FALSE(lock_login_stego_payload(state));
  state.login_stego_payload.with_even_if_poisoned(
      [](auto& payload) { EXPECT_FALSE(payload.has_value()); });
}

TEST(AppStateTest, LockAndWipeWipesEverySecretMemberEvenWhenPoisoned) {
  AppState state;
  fill_session(state);
  poison(state.unlocked_ark);
  poison(state.login_stego_seal_secret);
  poison(state.pending_pin);
  poison(state.decoy_entries);
  poison(state.hidden_vault_session);
  poison(state.session_entry_store);

  const auto before = state_recoveries();
  lock_and_wipe(state);
  EXPECT_EQ(state_recoveries(), before + 6);

  state.unlocked_ark.with_even_if_poisoned([](auto& v) { EXPECT_FALSE(v); });
  state.login_stego_seal_secret.with_even_if_poisoned([](auto& v) { EXPECT_FALSE(v); });
  state.pending_pin.with_even_if_poisoned([](auto& v) { EXPECT_FALSE(v); });
  state.decoy_entries.with_even_if_poisoned([](auto& v) { EXPECT_FALSE(v); });
  state.hidden_vault_session.with_even_if_poisoned([](auto& v) { EXPECT_FALSE(v); });
  state.session_entry_store.with_even_if_poisoned([](auto& v) { EXPECT_FALSE(v); });
  EXPECT_EQ(*state.is_unlocked.with([](bool& v) { return v; }), false);
  EXPECT_EQ(*state.creation_in_progress.with([](std::uint32_t& v) { return v; }), 0u);
}

TEST(AppStateTest, PoisonedSessionIsSkippedAndNotCounted) {
  AppState state;
  fill_session(state);
  poison(state.session);
  const auto before = state_recoveries();
  lock_and_wipe(state);
  EXPECT_EQ(state_recoveries(), before);
  state.session.with_even_if_poisoned([](auto& v) { EXPECT_TRUE(v.has_value()); });
  // The members after it were still reset.
  state.login_stego_payload.with_even_if_poisoned([](auto& v) { EXPECT_FALSE(v); });
}

TEST(AppStateTest, LockAndWipeEndsTheHiddenVaultSession) {
  AppState state;
  fill_session(state);
  state.container_writes_blocked = true;
  state.container_upgrade_held = true;
  set_container_upgrade_request(state, {1, 2});
  store_container_upgrade_notice(state, UpgradeNotice{"LOW_DISK_SPACE", 5, std::nullopt});
  const auto generation = state.hidden_vault_generation.load();
  lock_and_wipe(state);
  EXPECT_EQ(state.hidden_vault_generation.load(), generation + 1);
  EXPECT_FALSE(state.container_writes_blocked.load());
  EXPECT_FALSE(state.container_upgrade_held.load());
  EXPECT_TRUE(state.container_upgrade_cancel.load());
  EXPECT_FALSE(take_container_upgrade_request(state));
  EXPECT_FALSE(get_container_upgrade_notice(state));
}

// A container context that signals when its closing starts and finishes it only when told.
struct SlowClosingContext final : SessionContainerContext {
  std::promise<void>* closing = nullptr;
  std::shared_future<void> finish;
  std::atomic<bool>* closed = nullptr;
  ~SlowClosingContext() override {
    closing->set_value();
    finish.wait();
    *closed = true;
  }
};

TEST(AppStateTest, NoOneReachesTheMountedContainerWhileItsContextCloses) {
  AppState state;
  std::promise<void> closing;
  std::promise<void> finish;
  std::atomic<bool> closed{false};
  auto context = std::make_unique<SlowClosingContext>();
  context->closing = &closing;
  context->finish = finish.get_future().share();
  context->closed = &closed;
  (void)state.session_vault.with([&](auto& v) { v = std::move(context); });

  std::thread closer([&] { close_session_vault(state); });
  closing.get_future().wait();
  // Someone who wants to open the container anew takes the member's lock now.
  std::atomic<bool> closed_when_reached{false};
  std::thread opener([&] {
    auto member = lock_session_vault(state);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->get(), nullptr);
    closed_when_reached = closed.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  finish.set_value();
  closer.join();
  opener.join();
  EXPECT_TRUE(closed_when_reached.load());
}

TEST(AppStateTest, CountersSaturateAtBothEnds) {
  AppState state;
  decrement_counter(state.setup_screen_open);
  EXPECT_EQ(*state.setup_screen_open.with([](std::uint32_t& v) { return v; }), 0u);
  (void)state.creation_in_progress.with(
      [](std::uint32_t& v) { v = std::numeric_limits<std::uint32_t>::max(); });
  increment_counter(state.creation_in_progress);
  EXPECT_EQ(*state.creation_in_progress.with([](std::uint32_t& v) { return v; }),
            std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(is_creation_in_progress(state));
  clear_creation_in_progress(state);
  EXPECT_FALSE(is_creation_in_progress(state));

  poison(state.creation_in_progress);
  EXPECT_FALSE(is_creation_in_progress(state));
  clear_creation_in_progress(state);  // skipped, no failure
}

TEST(AppStateTest, LockAndWipeWaitsForARunningSave) {
  AppState state;
  fill_session(state);
  std::mutex events_mutex;
  std::vector<std::string> events;
  const auto note = [&](std::string e) {
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(e));
  };

  auto operation = lock_login_stego_carrier_operation(state);
  ASSERT_TRUE(operation);
  std::atomic<bool> started{false};
  std::thread locker([&] {
    started = true;
    auto held = lock_login_stego_carrier_operation(state);
    ASSERT_TRUE(held);
    note("wipe");
    lock_and_wipe(state);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (void)state.login_stego_payload.with([](auto& v) { v->state_generation = 7; });
  note("save done");
  { auto released = std::move(*operation); }
  locker.join();
  EXPECT_EQ(events, (std::vector<std::string>{"save done", "wipe"}));
  state.login_stego_payload.with_even_if_poisoned([](auto& v) { EXPECT_FALSE(v); });
}

TEST(AppStateTest, ConstantTimeEqual) {
  const auto b = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_FALSE(constant_time_equal(b("abc"), b("abd")));
  EXPECT_FALSE(constant_time_equal(b("abc"), b("ab")));
  EXPECT_FALSE(constant_time_equal(b("xbc"), b("abc")));
  EXPECT_TRUE(constant_time_equal(b(""), b("")));
  EXPECT_TRUE(constant_time_equal(b("abc"), b("abc")));
}

}  // namespace
}  // namespace vk::app
