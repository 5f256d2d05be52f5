// The three activity commands and the idle lock that reads what they record, one tick at a time
// on a hand-moved monotonic clock.
#include "tests/rigs/lock_fixture.hpp"

namespace vk::app::test {
namespace {

// Drives the three activity commands and the AutoLock tick on a Program whose clock is moved with
// pass(), so idle times are exact and no test has to wait. The commands write two counters and an
// activity stamp in the shared state; tick() reads them together with the minute limit from the
// payload or the decoy settings and decides whether to lock. The order matters: unlock stamps the
// activity, then come the limits, then the passing of time, then the tick. poison() makes a state
// member unreadable by the normal path, which shows the value used in its place.
TEST(SessionActivityCommandsTest, CountersStepAndSaturateAndAnswerNull) {
  Program p;
  p.unlock();
  for (const auto& [command, key] : {std::pair{"set_setup_screen_open", "open"},
                                     std::pair{"set_creation_in_progress", "active"}}) {
    // The conversion to std::string is needed: command is a const char*, and == on two of those
    // compares addresses, not text.
    auto& member = std::string(command) == "set_setup_screen_open" ? p.state->setup_screen_open
                                                                   : p.state->creation_in_progress;
    SCOPED_TRACE(command);
    // A decrement at 0 leaves 0.
    EXPECT_EQ(p.call(command, {{key, false}}), std::make_pair(true, json(nullptr)));
    EXPECT_EQ(p.counter(member), 0u);
    EXPECT_EQ(p.call(command, {{key, true}}), std::make_pair(true, json(nullptr)));
    EXPECT_EQ(p.call(command, {{key, true}}), std::make_pair(true, json(nullptr)));
    EXPECT_EQ(p.call(command, {{key, false}}), std::make_pair(true, json(nullptr)));
    // From 0 the steps are one up, one up, one down, so 1 is left: two opened screens need two
    // closings.
    EXPECT_EQ(p.counter(member), 1u);
    // The top stays the top.
    (void)member.with([](std::uint32_t& v) { v = 4294967295u; });
    // 4294967295 is the largest uint32 value. A plain increment would wrap to 0 and make the open
    // screens look closed.
    EXPECT_TRUE(p.call(command, {{key, true}}).first);
    EXPECT_EQ(p.counter(member), 4294967295u);
    // A poisoned counter is left as it is, and the command still answers null.
    poison(member);
    EXPECT_EQ(p.call(command, {{key, false}}), std::make_pair(true, json(nullptr)));
    // with_even_if_poisoned reads past the poison, and the value is still the one from before the
    // decrement.
    EXPECT_EQ(member.with_even_if_poisoned([](std::uint32_t& v) { return v; }), 4294967295u);
  }
}

TEST(SessionActivityCommandsTest, ArgumentsAreCheckedBeforeTheBody) {
  Program p;
  p.unlock();
  // A missing, a mistyped and a null argument are all answered with a plain string instead of an
  // object with a code, and the counters checked below stay at 0.
  for (const auto& args : {json::object(), json{{"open", "yes"}}, json{{"open", nullptr}}}) {
    const auto [ok, value] = p.call("set_setup_screen_open", args);
    EXPECT_FALSE(ok) << args;
    EXPECT_TRUE(value.is_string()) << value;
  }
  EXPECT_FALSE(p.call("set_creation_in_progress", {{"active", 1}}).first);
  EXPECT_EQ(p.counter(p.state->setup_screen_open), 0u);
  EXPECT_EQ(p.counter(p.state->creation_in_progress), 0u);
}

TEST(SessionActivityCommandsTest, ReportStampsTheMonotonicClock) {
  Program p;
  p.unlock();
  p.pass(123s);
  EXPECT_EQ(p.call("report_user_activity"), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(*p.state->last_activity.with([](MonotonicInstant& t) { return t; }), p.now());
}

TEST(SessionActivityCommandsTest, NothingChangesWhileLocked) {
  Program p;
  p.unlock();
  ASSERT_TRUE(p.call("set_setup_screen_open", {{"open", true}}).first);
  ASSERT_TRUE(p.call("set_creation_in_progress", {{"active", true}}).first);
  lock_and_wipe_serialized(*p.state);
  // Read after the wipe, so the comparison at the end covers only the calls made while locked.
  const MonotonicInstant stamp =
      *p.state->last_activity.with([](MonotonicInstant& t) { return t; });
  // The clock has to move here; otherwise a report that did stamp would store the same instant and
  // go unnoticed.
  p.pass(50s);
  for (const auto& [command, args] :
       {std::pair{"report_user_activity", json::object()},
        std::pair{"set_setup_screen_open", json{{"open", true}}},
        std::pair{"set_setup_screen_open", json{{"open", false}}},
        std::pair{"set_creation_in_progress", json{{"active", true}}}}) {
    EXPECT_EQ(p.call(command, args), std::make_pair(true, json(nullptr))) << command;
  }
  EXPECT_EQ(*p.state->last_activity.with([](MonotonicInstant& t) { return t; }), stamp);
  // The wipe ended the creation; the set-up screen count stays for the next unlock.
  EXPECT_EQ(p.counter(p.state->creation_in_progress), 0u);
  EXPECT_EQ(p.counter(p.state->setup_screen_open), 1u);
  EXPECT_TRUE(p.app->events().empty());
}

// ---- Idle lock ------------------------------------------------------------------------------

std::size_t auto_lock_events(Program& p) {
  // Counts the events and also checks each one, so an event with another name or payload fails the
  // calling test.
  std::size_t n = 0;
  for (const auto& [name, payload] : p.app->events()) {
    EXPECT_EQ(name, "app-locked");
    EXPECT_EQ(payload, json("auto_lock"));
    ++n;
  }
  return n;
}

TEST(AutoLockTest, OneMinuteLocksBetweenSixtyAndSeventyFiveSecondsWithOneEvent) {
  // Ticks fall anywhere after the last report; the lock always lands in the same window.
  for (const auto phase : {0ms, 1ms, 7000ms, 14999ms}) {
    SCOPED_TRACE(phase.count());
    Program p;
    p.unlock();
    p.set_payload_minutes(1);
    ASSERT_TRUE(p.board->empty());
    ASSERT_TRUE(p.clipboard->copy_secret("hunter2"));
    // These 40 s lie before the report. If the report did not restart the idle time, the lock
    // would come too early and locked_after would be under 60 s.
    p.pass(40s);
    ASSERT_TRUE(p.call("report_user_activity").first);
    const MonotonicInstant reported = p.now();
    AutoLock lock(p.refs());
    p.pass(phase);
    std::optional<std::chrono::nanoseconds> locked_after;
    for (int i = 0; i < 12; ++i) {
      // Ticks fall at phase + n * 15 s after the report. With phase 0 the tick at exactly 60 s
      // locks; with 14999 ms the tick at 59.999 s is too early and the one at 74.999 s locks,
      // still under 75 s. The loop goes on after the lock to show that no second event follows.
      if (lock.tick() && !locked_after) locked_after = p.now() - reported;
      p.pass(kAutoLockTick);
    }
    ASSERT_TRUE(locked_after);
    EXPECT_GE(*locked_after, 60s);
    EXPECT_LT(*locked_after, 75s);
    EXPECT_EQ(auto_lock_events(p), 1u);
    EXPECT_FALSE(p.unlocked());
    EXPECT_EQ(*p.board, "");  // the program's secret left the clipboard
    EXPECT_FALSE(p.clipboard->remembers_secret());
  }
}

// One row of the limit table: arrange prepares an unlocked program, idle is the time that then
// passes, and locks is the answer expected from a single tick. Rows in pairs, such as 299 s and
// 300 s, show that reaching the limit exactly is enough.
struct LimitCase {
  const char* name;
  std::function<void(Program&)> arrange;
  std::chrono::seconds idle;
  bool locks;
};

TEST(AutoLockTest, LimitRules) {
  const auto payload = [](std::uint32_t m) {
    return [m](Program& p) { p.set_payload_minutes(m); };
  };
  // Two openings and one closing leave the count at 1, so the longer limit has to hold until the
  // last screen is closed.
  const auto with_setup_screen = [](std::uint32_t m) {
    return [m](Program& p) {
      p.set_payload_minutes(m);
      ASSERT_TRUE(p.call("set_setup_screen_open", {{"open", true}}).first);
      ASSERT_TRUE(p.call("set_setup_screen_open", {{"open", true}}).first);
      ASSERT_TRUE(p.call("set_setup_screen_open", {{"open", false}}).first);
    };
  };
  // The decoy limit applies in a decoy session, otherwise the payload's, and 5 minutes where
  // neither can be read. An open set-up screen raises a shorter limit to 30 minutes: 5 becomes
  // 1800 s, while 45 stays at 2700 s. A limit of 0 means off and is not raised.
  const std::vector<LimitCase> cases = {
      {"limit 0 never locks", payload(0), 240h, false},
      {"decoy limit 0 never locks",
       [](Program& p) {
         p.set_payload_minutes(1);
         p.set_decoy(0);
       },
       240h, false},
      {"decoy limit wins over the payload's",
       [](Program& p) {
         // The payload's 0 would switch the lock off, so a lock at 120 s can only come from the
         // decoy's 2 minutes.
         p.set_payload_minutes(0);
         p.set_decoy(2);
       },
       120s, true},
      {"decoy default after a lock is 5 minutes, before",
       [](Program& p) { p.set_decoy(DecoySettings{}.auto_lock_minutes); }, 299s, false},
      {"decoy default after a lock is 5 minutes, at", [](Program& p) { p.set_decoy(5); }, 300s,
       true},
      {"no payload: 5 minutes, before", [](Program&) {}, 299s, false},
      {"no payload: 5 minutes, at", [](Program&) {}, 300s, true},
      {"creation running never locks",
       [](Program& p) {
         p.set_payload_minutes(1);
         ASSERT_TRUE(p.call("set_creation_in_progress", {{"active", true}}).first);
       },
       240h, false},
      {"creation ended at 0 stays 0",
       [](Program& p) {
         // A decrement that wrapped would leave a huge count of running creations, and the vault
         // would not lock at 60 s.
         p.set_payload_minutes(1);
         ASSERT_TRUE(p.call("set_creation_in_progress", {{"active", false}}).first);
       },
       60s, true},
      {"set-up screen lifts 5 to 30, before", with_setup_screen(5), 1799s, false},
      {"set-up screen lifts 5 to 30, at", with_setup_screen(5), 1800s, true},
      {"set-up screen leaves 30 at 30", with_setup_screen(30), 1800s, true},
      {"set-up screen leaves 45 at 45, before", with_setup_screen(45), 2699s, false},
      {"set-up screen leaves 45 at 45, at", with_setup_screen(45), 2700s, true},
      {"set-up screen leaves 0 off", with_setup_screen(0), 240h, false},
      {"large minutes do not overflow", payload(4294967295u), 240h, false},
      {"poisoned creation counter reads 0",
       [](Program& p) {
         p.set_payload_minutes(1);
         (void)p.state->creation_in_progress.with([](std::uint32_t& v) { v = 3; });
         // The stored 3 would hold off the lock if it were still used, so the lock at 60 s shows
         // that it is ignored.
         poison(p.state->creation_in_progress);
       },
       60s, true},
      {"poisoned decoy flag reads not decoy",
       [](Program& p) {
         p.set_payload_minutes(1);
         p.set_decoy(0);
         // Were the flag still believed, the decoy limit of 0 would apply and nothing would lock;
         // the payload's 1 minute is used instead.
         poison(p.state->is_decoy_session);
       },
       60s, true},
      {"poisoned decoy settings read 5 minutes",
       [](Program& p) {
         p.set_decoy(1);
         // The stored limit of 1 minute would have locked long before 299 s.
         poison(p.state->decoy_settings);
       },
       299s, false},
      {"poisoned payload reads 5 minutes",
       [](Program& p) {
         p.set_payload_minutes(1);
         poison(p.state->login_stego_payload);
       },
       300s, true},
      {"poisoned set-up count adds no floor",
       [](Program& p) {
         p.set_payload_minutes(5);
         (void)p.state->setup_screen_open.with([](std::uint32_t& v) { v = 1; });
         // A count of 1 would raise the limit to 30 minutes; the lock at 300 s shows that the
         // unreadable count is left out.
         poison(p.state->setup_screen_open);
       },
       300s, true},
      {"poisoned activity stamp is idle beyond every limit",
       [](Program& p) {
         p.set_payload_minutes(4294967295u);
         // Even with the largest possible limit and no time passed the tick locks, so an
         // unreadable stamp ends in a locked vault and not in an open one.
         poison(p.state->last_activity);
       },
       0s, true},
      {"activity stamped after now is no idle time",
       [](Program& p) {
         p.set_payload_minutes(1);
         (void)p.state->last_activity.with([&](MonotonicInstant& t) { t = p.now() + 1h; });
       },
       0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    p.unlock();
    c.arrange(p);
    p.pass(c.idle);
    EXPECT_EQ(AutoLock(p.refs()).tick(), c.locks);
    EXPECT_EQ(auto_lock_events(p), c.locks ? 1u : 0u);
    EXPECT_EQ(p.unlocked(), !c.locks);
  }
}

TEST(AutoLockTest, LockedVaultOrMissingStateIsLeftAlone) {
  Program p;
  // The program was not unlocked, so although 240 h is far over this limit, the tick has nothing
  // to lock.
  p.set_payload_minutes(1);
  ASSERT_TRUE(p.clipboard->copy_secret("hunter2"));
  p.pass(240h);
  EXPECT_FALSE(AutoLock(p.refs()).tick());
  EXPECT_TRUE(p.app->events().empty());
  EXPECT_EQ(*p.board, "hunter2");  // nothing was wiped or cleared
  // Before the shell holds a state there is nothing to check.
  EXPECT_FALSE(AutoLock(ShellRefs{nullptr, p.clipboard, p.app}).tick());
}

TEST(AutoLockTest, CreationEndingLocksAtTheNextTickAndOnlyOnce) {
  Program p;
  p.unlock();
  p.set_payload_minutes(1);
  AutoLock lock(p.refs());
  ASSERT_TRUE(p.call("set_creation_in_progress", {{"active", true}}).first);
  p.pass(10min);
  EXPECT_FALSE(lock.tick());
  ASSERT_TRUE(p.call("set_creation_in_progress", {{"active", false}}).first);
  // Ending the creation does not stamp the activity. The idle time is 10 minutes and 15 s by now,
  // over the 1 minute limit, so the next tick locks.
  p.pass(kAutoLockTick);
  EXPECT_TRUE(lock.tick());
  for (int i = 0; i < 5; ++i) {
    p.pass(kAutoLockTick);
    EXPECT_FALSE(lock.tick());
  }
  EXPECT_EQ(auto_lock_events(p), 1u);
  // A new unlock stamps the activity: the idle time starts anew.
  p.unlock();
  p.set_payload_minutes(1);  // the wipe dropped the payload
  // The same AutoLock object serves the second session, and its earlier lock must not keep it from
  // locking again at 60 s.
  p.pass(59s);
  EXPECT_FALSE(lock.tick());
  p.pass(1s);
  EXPECT_TRUE(lock.tick());
}

TEST(AutoLockTest, RunSleepsATickBeforeEachCheck) {
  Program p;
  p.unlock();
  p.set_payload_minutes(1);
  std::vector<std::chrono::nanoseconds> sleeps;
  // Thrown from the sleep function as the way out of the loop in run().
  struct Stop {};
  try {
    AutoLock(p.refs()).run([&](std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      if (sleeps.size() > 6) throw Stop{};
      p.pass(d);
    });
  } catch (const Stop&) {
  }
  // Six sleeps move the clock by 15 s each and the seventh is recorded before it throws. The
  // fourth check comes at 60 s and locks; the fifth and sixth find the vault locked, so one event
  // remains.
  ASSERT_EQ(sleeps.size(), 7u);
  for (const auto d : sleeps) EXPECT_EQ(d, std::chrono::nanoseconds(15s));
  EXPECT_EQ(auto_lock_events(p), 1u);
}

}  // namespace
}  // namespace vk::app::test
