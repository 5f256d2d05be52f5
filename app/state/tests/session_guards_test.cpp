/*
 * Drives the checks that run before a session operation: unlocked and not locked out, not a decoy,
 * container writable, hidden vault still fresh, root key at hand. The tests build an AppState, set
 * its members directly or leave one with a poisoned lock, call a guard and compare the error's
 * kind, text or JSON. Where time matters it comes from ManualClock, so limits are hit to the
 * nanosecond without sleeping. FakeArkBackend stands in for the key manager; its counter and flag
 * show whether a call reached it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "vk/app/session_guards.hpp"

namespace vk::app {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  // Both clocks start far from zero, so a test can subtract minutes and still have a valid
  // instant. They are separate members because the lockout deadline is set on wall time while idle
  // time and activity use the monotonic clock.
  WallInstant wall = WallInstant{} + std::chrono::hours(24 * 365 * 50);
  MonotonicInstant monotonic = MonotonicInstant{} + 1000h;
  StateClock state_clock() {
    // The callbacks read through this, so the ManualClock must outlive the AppState that uses
    // them. Declaring the clock first in a test ensures that.
    return {[this] { return wall; }, [this] { return monotonic; }};
  }
};

// An App Root Key backend that holds a key after a PIN check and counts the questions.
class FakeArkBackend final : public vk::hardware::ArkBackend {
 public:
  explicit FakeArkBackend(bool holds_key) {
    // Without this copy key_ stays empty, which session_ark reports as NotUnlocked.
    if (holds_key) key_ = vk::memory::copy_secret_from_slice("0123456789abcdef0123456789abcdef");
  }
  // Public so that a test can read it through a raw pointer after the state has taken ownership of
  // the backend.
  int session_questions = 0;
  bool locked_called = false;

  bool is_initialized() const override { return true; }
  vk::hardware::ArkResult<vk::hardware::ArkBlob> initialize(
      std::span<const std::uint8_t>) override {
    return std::unexpected(vk::hardware::ArkBackendError{});
  }
  vk::hardware::ArkResult<SecretBuffer> unlock(std::span<const std::uint8_t>) override {
    return std::unexpected(vk::hardware::ArkBackendError{});
  }
  void lock() override {
    locked_called = true;
    key_ = SecretBuffer{};
  }
  bool waives_pin_format() const override { return false; }
  vk::hardware::ArkResult<const SecretBuffer*> session_ark() const override {
    // The interface makes this method const, but the question must still be counted. The cast is
    // valid because the tests create their fakes as non-const objects.
    ++const_cast<FakeArkBackend*>(this)->session_questions;
    if (key_.empty()) {
      return std::unexpected(
          vk::hardware::ArkBackendError{vk::hardware::ArkErrorKind::NotUnlocked});
    }
    // Points into this object: lock() empties the buffer behind it, so a caller that needs the key
    // for longer has to copy it.
    return &key_;
  }
  vk::hardware::ArkResult<void> change_ark_pin(std::span<const std::uint8_t>,
                                               std::span<const std::uint8_t>) override {
    return {};
  }
  vk::hardware::ArkResult<vk::hardware::ArkBlob> rotate_ark(
      std::span<const std::uint8_t>) override {
    return std::unexpected(vk::hardware::ArkBackendError{});
  }
  vk::hardware::ArkResult<const vk::hardware::ArkBlob*> current_blob() const override {
    return std::unexpected(vk::hardware::ArkBackendError{});
  }
  vk::hardware::ArkResult<void> touch_validated() override { return {}; }
  bool is_hardware_backed() const override { return false; }
  std::string provider_name() const override { return "fake"; }
  vk::hardware::ArkResult<void> import_blob(vk::hardware::ArkBlob) override { return {}; }

 private:
  SecretBuffer key_;
};

// Leaves the member's lock poisoned by letting an exception escape from a body that runs under it.
// The exception is caught here so the test can go on; afterwards with() reports the poisoning, and
// only with_even_if_poisoned still reaches the value.
template <typename T>
void poison(StateMember<T>& member) {
  try {
    (void)member.with([](T&) -> int { throw std::runtime_error("body failed"); });
  } catch (const std::runtime_error&) {
  }
}

struct GuardCase {
  const char* name;
  bool tampered = false;
  // Offset of the deadline from the current wall time, negative for the past; nullopt leaves the
  // lockout untouched.
  std::optional<std::chrono::nanoseconds> lockout_ahead;
  bool unlocked = true;
  bool has_ark = true;
  AppError::Kind kind = AppError::Kind::Internal;
  std::string text;  // empty: passes
};

TEST(SessionGuardsTest, RequireUnlockedTable) {
  // The rows fix the order of the checks: tampering, lockout, unlocked flag, then key. The first
  // failing row breaks all four conditions and must report tampering, and the 29.6 s row is also
  // not unlocked yet must report the lockout. Seconds are cut, not rounded: 29.6 s reads 29 and
  // 0.4 s reads 0 while still refusing. A deadline equal to now has ended, so that row falls
  // through to the login error.
  const std::vector<GuardCase> cases = {
      {"passes", false, std::nullopt, true, true, {}, ""},
      {"tamper wins over everything", true, 10s, false, false, AppError::Kind::Internal,
       "Security alert: tampering detected. Recovery required."},
      {"lockout 29.6 s ahead", false, 29600ms, false, true, AppError::Kind::Validation,
       "Locked for 29 more seconds."},
      {"lockout 0.4 s ahead", false, 400ms, true, true, AppError::Kind::Validation,
       "Locked for 0 more seconds."},
      {"deadline now is no lockout", false, 0ns, false, true, AppError::Kind::Validation,
       "Not authenticated. Please log in first."},
      {"deadline past", false, -5s, true, true, {}, ""},
      {"unlocked without key", false, std::nullopt, true, false, AppError::Kind::Internal,
       "Inconsistent state: app appears unlocked but ARK is missing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    AppState state(nullptr, clock.state_clock());
    (void)state.manipulation_permanent.with([&](bool& v) { v = c.tampered; });
    (void)state.lockout.with([&](LockoutState& l) {
      if (c.lockout_ahead) {
        // The cast is needed because the wall clock's own tick may be coarser than a nanosecond,
        // and such a conversion is not implicit.
        l.until = clock.wall + std::chrono::duration_cast<WallInstant::duration>(*c.lockout_ahead);
      }
    });
    (void)state.is_unlocked.with([&](bool& v) { v = c.unlocked; });
    if (c.has_ark) store_unlocked_ark(state, vk::memory::alloc_secret_buffer(32));
    auto result = require_unlocked(state);
    if (c.text.empty()) {
      EXPECT_TRUE(result) << result.error().debug();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), c.kind);
      EXPECT_EQ(result.error().text(), c.text);
    }
  }
}

TEST(SessionGuardsTest, PoisonedMemberNamesItself) {
  AppState state;
  poison(state.is_unlocked);
  auto result = require_unlocked(state);
  ASSERT_FALSE(result);
  // The error's own text names the member, while the JSON form checked further down replaces the
  // details of an internal error with a general message.
  EXPECT_EQ(result.error().text(), "State lock poisoned: is_unlocked");

  poison(state.is_decoy_session);
  auto decoy = require_not_decoy(state);
  ASSERT_FALSE(decoy);
  EXPECT_EQ(app_error_to_json(decoy.error())["message"], "An internal error occurred");
}

TEST(SessionGuardsTest, DecoyRefusals) {
  AppState state;
  EXPECT_TRUE(require_not_decoy(state));
  (void)state.is_decoy_session.with([](bool& v) { v = true; });
  auto refused = require_not_decoy(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(app_error_to_json(refused.error())["message"],
            "Validation error: Operation unavailable.");

  (void)state.is_unlocked.with([](bool& v) { v = true; });
  // Unlocked and with a key in place, the session passes the other guard, so the refusal below can
  // come only from the decoy flag.
  store_unlocked_ark(state, vk::memory::alloc_secret_buffer(32));
  auto primary = require_writable_primary_session(state);
  ASSERT_FALSE(primary);
  EXPECT_EQ(primary.error().text(), "Operation unavailable.");
}

TEST(SessionGuardsTest, WriteAllowedOnlyWithoutBlockedOpenContainer) {
  AppState state;
  // The flag alone refuses nothing; it counts only together with an open hidden vault session.
  state.container_writes_blocked = true;
  EXPECT_TRUE(ensure_write_allowed(state)) << "no hidden vault is open";
  (void)state.hidden_vault_session.with([](auto& v) { v.emplace(); });
  auto refused = ensure_write_allowed(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(app_error_to_json(refused.error())["message"],
            "Validation error: CONTAINER_UPGRADE_PENDING");
  state.container_writes_blocked = false;
  EXPECT_TRUE(ensure_write_allowed(state));

  // The blocked flag is false by now, yet a session that cannot be read is treated as blocked: the
  // guard refuses when it cannot tell.
  poison(state.hidden_vault_session);
  auto poisoned = ensure_write_allowed(state);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().kind(), AppError::Kind::Validation);
  EXPECT_EQ(poisoned.error().text(), "CONTAINER_UPGRADE_PENDING");
}

TEST(SessionGuardsTest, HiddenVaultSessionExpiresAfterThirtyIdleMinutes) {
  ManualClock clock;
  AppState state(nullptr, clock.state_clock());
  (void)state.is_unlocked.with([](bool& v) { v = true; });
  store_unlocked_ark(state, vk::memory::alloc_secret_buffer(32));
  // Replaces any earlier session with a fresh one, so each part of the test starts from its own
  // last use and password.
  const auto open_session = [&](MonotonicInstant last_used, std::string_view password) {
    (void)state.hidden_vault_session.with([&](auto& v) {
      v.emplace();
      v->container_path = {'/', 'c'};
      v->password = vk::memory::copy_secret_from_slice(password);
      v->last_used = last_used;
      v->opened_at_secs = 9;
      v->opened_at_nanos = 2;
    });
  };

  // Exactly 1,800 s idle: still open, and the access counts as use.
  open_session(clock.monotonic - 1800s, "pässword");
  auto access = refresh_hidden_vault_session(state);
  ASSERT_TRUE(access) << access.error().debug();
  EXPECT_EQ(access->password.view(), "pässword");
  EXPECT_EQ(access->opened_at_secs, 9u);
  EXPECT_EQ(access->opened_at_nanos, 2u);
  state.hidden_vault_session.with_even_if_poisoned(
      [&](auto& v) { EXPECT_EQ(v->last_used, clock.monotonic); });

  // 1,800 s and 1 ns: expired, and the pending upgrade no longer refuses writes.
  open_session(clock.monotonic - 1800s - 1ns, "pw");
  state.container_writes_blocked = true;
  // Read before the call, because expiry must raise the generation by exactly one.
  const auto generation = state.hidden_vault_generation.load();
  auto expired = refresh_hidden_vault_session(state);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "Hidden vault session expired. Please re-open.");
  EXPECT_EQ(state.hidden_vault_generation.load(), generation + 1);
  EXPECT_FALSE(state.container_writes_blocked.load());
  EXPECT_TRUE(ensure_write_allowed(state));
  // The expired session was removed by the call before, so the second try finds none and gets the
  // locked code instead of the expiry text.
  auto gone = refresh_hidden_vault_session(state);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "VAULT_LOCKED");

  // A last use in the future counts as no idle time; a password that is not UTF-8 is refused
  // and the session stays open.
  open_session(clock.monotonic + 1h, std::string_view("\xff\xfe", 2));
  auto bad = refresh_hidden_vault_session(state);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid password encoding");
  state.hidden_vault_session.with_even_if_poisoned([](auto& v) { EXPECT_TRUE(v.has_value()); });
}

TEST(SessionGuardsTest, EnsureArkUnlockedTakesTheManagersKeyOnlyWhenNeeded) {
  {
    auto backend = std::make_unique<FakeArkBackend>(true);
    // Taken before the move; the pointer stays good because the state then owns the same object.
    auto* fake = backend.get();
    AppState state(std::move(backend));
    store_unlocked_ark(state, vk::memory::copy_secret_from_slice("existing"));
    ASSERT_TRUE(ensure_ark_unlocked(state));
    // A key already in the state ends the call early: the manager is not asked and the stored key
    // is not replaced.
    EXPECT_EQ(fake->session_questions, 0);
    EXPECT_EQ(copy_unlocked_ark(state)->view(), "existing");
  }
  {
    auto backend = std::make_unique<FakeArkBackend>(true);
    AppState state(std::move(backend));
    // Nothing was stored in this state, so the key copied out below must have come from the
    // manager.
    ASSERT_TRUE(ensure_ark_unlocked(state));
    EXPECT_EQ(copy_unlocked_ark(state)->view(), "0123456789abcdef0123456789abcdef");
  }
  {
    AppState state(std::make_unique<FakeArkBackend>(false));
    auto refused = ensure_ark_unlocked(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "PIN verification required before this operation.");
    EXPECT_FALSE(copy_unlocked_ark(state));
  }
}

TEST(SessionGuardsTest, StoreUnlockedArkStampsActivityAndDropsTheKeyOnAPoisonedLock) {
  ManualClock clock;
  AppState state(nullptr, clock.state_clock());
  // Moved after the state was built, so the activity stamp checked below cannot be one left from
  // construction.
  clock.monotonic += 5min;
  poison(state.unlocked_ark);
  // The poisoned lock keeps the key from being stored, but the call still records activity and
  // returns normally. A later copy then fails rather than handing out a key.
  store_unlocked_ark(state, vk::memory::alloc_secret_buffer(32));
  state.unlocked_ark.with_even_if_poisoned([](auto& v) { EXPECT_FALSE(v); });
  state.last_activity.with_even_if_poisoned([&](auto& t) { EXPECT_EQ(t, clock.monotonic); });
  EXPECT_FALSE(copy_unlocked_ark(state));
}

TEST(SessionGuardsTest, LockAndWipeForgetsTheManagersKey) {
  auto backend = std::make_unique<FakeArkBackend>(true);
  auto* fake = backend.get();
  AppState state(std::move(backend));
  // Wiping the state's own copy is not enough: ensure_ark_unlocked could fetch the key again from
  // a manager that still held it.
  lock_and_wipe(state);
  EXPECT_TRUE(fake->locked_called);
}

}  // namespace
}  // namespace vk::app
