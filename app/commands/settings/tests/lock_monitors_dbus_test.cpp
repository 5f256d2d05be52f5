// The sleep guard and the session-lock monitor against a private system bus with a fake login
// manager: the lock, the event, the inhibitor's life, signals that must be ignored, and the end
// of the stream handing over to the fallback.
#include <cstdlib>
#include <thread>

#include "bus_rig.hpp"
#include "tests/rigs/lock_fixture.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app::test {
namespace {

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::vector<std::string> reasons(Program& p) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : p.app->events()) {
    EXPECT_EQ(name, "system-sleep");
    out.push_back(payload.is_string() ? payload.get<std::string>() : payload.dump());
  }
  return out;
}

GVariant* properties_changed(const char* interface, const char* key, GVariant* value) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  if (key != nullptr) g_variant_builder_add(&changed, "{sv}", key, value);
  return g_variant_new("(sa{sv}as)", interface, &changed, nullptr);
}

constexpr const char* kSession = "/org/freedesktop/login1/session/_31";
constexpr const char* kManagerPath = "/org/freedesktop/login1";

class LogindMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sleep_signal_active() = false;
    session_lock_signal_active() = false;
    bus_ = std::make_unique<vk::test::PrivateSystemBus>(dir_.path(), VK_FAKE_LOGIND);
    ASSERT_TRUE(bus_->ok());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    p_.unlock();
  }
  void TearDown() override {
    bus_->stop();
    for (auto& t : threads_) t.join();
    EXPECT_FALSE(sleep_signal_active().load());
    EXPECT_FALSE(session_lock_signal_active().load());
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  void start_sleep_guard() {
    threads_.emplace_back([refs = p_.refs()] { logind_sleep_guard(refs); });
    ASSERT_TRUE(eventually([] { return sleep_signal_active().load(); }));
  }
  void start_session_monitor() {
    threads_.emplace_back([refs = p_.refs()] { logind_session_monitor(refs); });
    ASSERT_TRUE(eventually([] { return session_lock_signal_active().load(); }));
  }
  // A signal that is not ours to act on reaches the thread before the sentinel that follows it
  // on the same connection; waiting for the sentinel's effect shows that it was handled.
  void emit_stranger_everywhere(const char* path, const char* interface, const char* member,
                                GVariant* body) {
    g_variant_ref_sink(body);
    bus_->emit_from_stranger(nullptr, path, interface, member, body);
    for (const auto& name : bus_->callers()) {
      bus_->emit_from_stranger(name.c_str(), path, interface, member, body);
    }
    g_variant_unref(body);
  }

  vk::test::TempDir dir_;
  std::unique_ptr<vk::test::PrivateSystemBus> bus_;
  Program p_;
  std::vector<std::thread> threads_;
};

TEST_F(LogindMonitorTest, SleepWipesThenReleasesAndWakeTakesANewInhibitorFirst) {
  start_sleep_guard();
  auto inhibitors = bus_->inhibitors();
  EXPECT_EQ(inhibitors.taken, 1u);
  EXPECT_EQ(inhibitors.open_now, 1u);
  EXPECT_EQ(inhibitors.texts,
            (std::vector<std::string>{"sleep", "VornaKite",
                                      "Closing the vault before the machine suspends", "delay"}));

  // Waking while an inhibitor is held: the new one is taken before the old one goes.
  bus_->prepare_for_sleep(false);
  ASSERT_TRUE(eventually([&] { return bus_->inhibitors().taken == 2; }));
  EXPECT_EQ(bus_->inhibitors().open_at_last_take, 1u);
  ASSERT_TRUE(eventually([&] { return bus_->inhibitors().open_now == 1; }));
  EXPECT_TRUE(p_.app->events().empty());
  EXPECT_TRUE(p_.unlocked());

  // Going to sleep: wipe, clipboard, event, then the delay ends.
  ASSERT_TRUE(p_.clipboard->copy_secret("hunter2"));
  bus_->prepare_for_sleep(true);
  ASSERT_TRUE(p_.app->wait_for(1));
  EXPECT_EQ(reasons(p_), std::vector<std::string>{"suspend"});
  EXPECT_FALSE(p_.unlocked());
  EXPECT_EQ(*p_.board, "");
  EXPECT_TRUE(eventually([&] { return bus_->inhibitors().open_now == 0; }));

  // Again while locked: nothing left to wipe, the page is still told.
  bus_->prepare_for_sleep(true);
  ASSERT_TRUE(p_.app->wait_for(2));
  EXPECT_EQ(reasons(p_), (std::vector<std::string>{"suspend", "suspend"}));

  // Waking with none held takes one.
  bus_->prepare_for_sleep(false);
  ASSERT_TRUE(eventually([&] { return bus_->inhibitors().taken == 3; }));
  EXPECT_EQ(bus_->inhibitors().open_at_last_take, 0u);
  EXPECT_TRUE(eventually([&] { return bus_->inhibitors().open_now == 1; }));
  EXPECT_EQ(p_.app->events().size(), 2u);
}

TEST_F(LogindMonitorTest, SleepSignalsOfTheWrongShapeOrFromStrangersAreIgnored) {
  start_sleep_guard();
  const char* manager = "org.freedesktop.login1.Manager";
  bus_->emit_as_login_manager(kManagerPath, manager, "PrepareForSleep",
                              g_variant_new("(s)", "true"));
  bus_->emit_as_login_manager(kManagerPath, manager, "PrepareForSleep",
                              g_variant_new("(bb)", TRUE, TRUE));
  bus_->emit_as_login_manager(kManagerPath, manager, "PrepareForSleep", g_variant_new("(i)", 1));
  bus_->emit_as_login_manager(kManagerPath, manager, "PrepareForSleep", g_variant_new("()"));
  bus_->emit_as_login_manager(kManagerPath, "org.example.Other", "PrepareForSleep",
                              g_variant_new("(b)", TRUE));
  bus_->emit_as_login_manager("/org/example", manager, "PrepareForSleep",
                              g_variant_new("(b)", TRUE));
  // The right signal from a connection that does not own the name: broadcast and sent straight
  // to the guard's connection.
  emit_stranger_everywhere(kManagerPath, manager, "PrepareForSleep", g_variant_new("(b)", TRUE));
  // Sentinel: a wake takes a second inhibitor, after everything above was handled.
  bus_->prepare_for_sleep(false);
  ASSERT_TRUE(eventually([&] { return bus_->inhibitors().taken == 2; }));
  EXPECT_TRUE(p_.app->events().empty());
  EXPECT_TRUE(p_.unlocked());
}

TEST_F(LogindMonitorTest, RefusedInhibitorStillLocksOnSleep) {
  bus_->refuse_inhibit(true);
  start_sleep_guard();
  EXPECT_EQ(bus_->inhibitors().taken, 0u);
  bus_->prepare_for_sleep(true);
  ASSERT_TRUE(p_.app->wait_for(1));
  EXPECT_EQ(reasons(p_), std::vector<std::string>{"suspend"});
  EXPECT_FALSE(p_.unlocked());
}

TEST_F(LogindMonitorTest, SessionLockLocksOnEveryTrueHint) {
  start_session_monitor();
  // The monitor has read the hint (false) and subscribed; nothing happened.
  bus_->set_locked_hint(false);
  bus_->set_locked_hint(true);
  ASSERT_TRUE(p_.app->wait_for(1));
  EXPECT_EQ(reasons(p_), std::vector<std::string>{"session_lock"});
  EXPECT_FALSE(p_.unlocked());

  p_.unlock();
  bus_->set_locked_hint(false);
  bus_->set_locked_hint(true);
  ASSERT_TRUE(p_.app->wait_for(2));
  EXPECT_EQ(reasons(p_), (std::vector<std::string>{"session_lock", "session_lock"}));
}

TEST_F(LogindMonitorTest, SessionSignalsThatSayNothingOfALockAreIgnored) {
  start_session_monitor();
  const char* props = "org.freedesktop.DBus.Properties";
  const char* session = "org.freedesktop.login1.Session";
  struct Bad {
    GVariant* body;
  };
  for (GVariant* body : {
           properties_changed(session, "LockedHint", g_variant_new_boolean(FALSE)),
           properties_changed(session, "LockedHint", g_variant_new_string("yes")),
           properties_changed(session, "LockedHint", g_variant_new_int32(1)),
           properties_changed(session, "IdleHint", g_variant_new_boolean(TRUE)),
           properties_changed(session, nullptr, nullptr),
           properties_changed("org.example.Other", "LockedHint", g_variant_new_boolean(TRUE)),
           g_variant_new("(s)", session),
           g_variant_new("(sa{ss}as)", session, nullptr, nullptr),
       }) {
    bus_->emit_as_login_manager(kSession, props, "PropertiesChanged", body);
  }
  // Another path of the login manager is not our session.
  bus_->emit_as_login_manager(
      "/org/freedesktop/login1/session/_32", props, "PropertiesChanged",
      properties_changed(session, "LockedHint", g_variant_new_boolean(TRUE)));
  // The true hint from a connection that does not own the name.
  emit_stranger_everywhere(kSession, props, "PropertiesChanged",
                           properties_changed(session, "LockedHint", g_variant_new_boolean(TRUE)));
  EXPECT_TRUE(p_.unlocked());
  // Sentinel: the real change locks exactly once.
  bus_->set_locked_hint(true);
  ASSERT_TRUE(p_.app->wait_for(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reasons(p_), std::vector<std::string>{"session_lock"});
}

TEST_F(LogindMonitorTest, SessionLockedAtStartLocksOnceRightAway) {
  bus_->set_locked_hint(true);
  start_session_monitor();
  ASSERT_TRUE(p_.app->wait_for(1));
  EXPECT_EQ(reasons(p_), std::vector<std::string>{"session_lock"});
  EXPECT_FALSE(p_.unlocked());
}

TEST_F(LogindMonitorTest, BusGoingAwayClearsBothFlagsAndTheFallbackTakesOver) {
  start_sleep_guard();
  start_session_monitor();
  bus_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  EXPECT_FALSE(sleep_signal_active().load());
  EXPECT_FALSE(session_lock_signal_active().load());

  // The fallback now looks at the uptime gap and asks loginctl.
  std::chrono::nanoseconds mono{std::chrono::hours(1)};
  double uptime = 500.0;
  int loginctl_runs = 0;
  int rescans = 0;
  SleepLockMonitorDeps deps;
  deps.monotonic = [&] { return MonotonicInstant{} + mono; };
  deps.read_uptime = [&] { return std::optional<double>(uptime); };
  deps.run_loginctl = [&] {
    ++loginctl_runs;
    return std::optional<std::string>("LockedHint=no\n");
  };
  deps.rescan_hardware_keys = [&] { ++rescans; };
  SleepLockMonitor fallback(p_.refs(), deps);
  mono += 5s;
  uptime += 7.1;
  fallback.tick();
  EXPECT_EQ(reasons(p_), std::vector<std::string>{"resumed_from_suspend"});
  EXPECT_EQ(rescans, 1);
  EXPECT_EQ(loginctl_runs, 1);
  EXPECT_FALSE(p_.unlocked());
}

TEST(LogindMonitorStartTest, NoBusEndsBothThreadsWithTheFlagsClear) {
  vk::test::TempDir dir;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "none").string()).c_str(), 1);
  Program p;
  logind_sleep_guard(p.refs());
  logind_session_monitor(p.refs());
  EXPECT_FALSE(sleep_signal_active().load());
  EXPECT_FALSE(session_lock_signal_active().load());
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace vk::app::test
