#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "vk/app/close_flow.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/registry.hpp"
#include "vk/app/runtime.hpp"

namespace vk::app {
namespace {

using json = nlohmann::json;

class RecordingResponder : public CommandResponder {
 public:
  ~RecordingResponder() override { answer_if_unanswered(); }
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return count_ > 0; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool ok = false;
  json value;
  std::string wire;  // the answer as the page receives it, members in written order

 protected:
  void deliver(bool success, nlohmann::ordered_json v) override {
    std::lock_guard lock(mutex_);
    ok = success;
    wire = v.dump();
    value = std::move(v);
    ++count_;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, json payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
  }
  void request_exit(int status) override {
    std::lock_guard lock(mutex);
    exits.push_back(status);
  }
  [[noreturn]] void restart() override { std::abort(); }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  std::vector<int> exits;
};

std::vector<std::string> names_file() {
  std::ifstream in(VK_COMMAND_NAMES);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

TEST(CommandTableTest, MatchesTheNamesFileInOrderAndHasNoDuplicates) {
  install_commands();
  const auto names = names_file();
  ASSERT_FALSE(names.empty());
  const auto table = command_table();
  ASSERT_EQ(table.size(), names.size());
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, names[i]);
    EXPECT_TRUE(seen.insert(table[i].name).second) << table[i].name;
    EXPECT_NE(find_command(names[i]), nullptr) << names[i];
  }
}

TEST(CommandTableTest, OnlyTheShortCommandsRunOnTheDeliveringThread) {
  install_commands();
  std::set<std::string_view> direct;
  for (const auto& command : command_table()) {
    if (command.mode == RunMode::Direct) direct.insert(command.name);
  }
  // Nothing that waits on the network or rewrites the login picture holds the event loop.
  EXPECT_EQ(direct, (std::set<std::string_view>{"finish_close", "restart_app",
                                                "get_wallet_balance_consent"}));
}

TEST(CommandTableTest, LookupIsExact) {
  install_commands();
  for (const char* name : {"Lock_app", "lock_app ", "lockapp", "", "lock", "LOCK_APP",
                           "get_screen_capture_protection_status_"}) {
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  }
  EXPECT_NE(find_command("lock_app"), nullptr);
  EXPECT_NE(find_command("get_screen_capture_protection_status"), nullptr);
  EXPECT_EQ(unknown_command_text("lock_app "), "Command lock_app  not found");
}

struct Fixture {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  TaskRuntime runtime{2, 1};
  Dispatcher dispatcher{state, app, runtime};

  std::shared_ptr<RecordingResponder> call(const std::string& name, json args = json::object()) {
    auto responder = std::make_shared<RecordingResponder>();
    CommandCall call{name, std::move(args), false, responder};
    install_commands();
    if (!dispatcher.invoke(std::move(call))) return nullptr;
    return responder;
  }
};

TEST(DispatcherTest, AnswersKeepTheOrderTheBodyWroteTheirMembersIn) {
  auto responder = std::make_shared<RecordingResponder>();
  CommandContext context{"get_entries", Args("get_entries", json::object()), nullptr, nullptr,
                         responder};
  nlohmann::ordered_json answer;
  answer["zeta"] = 1;
  answer["alpha"] = {{"second", 2}, {"first", 1}};
  context.answer(std::move(answer));
  EXPECT_EQ(responder->wire, R"({"zeta":1,"alpha":{"second":2,"first":1}})");

  auto failed = std::make_shared<RecordingResponder>();
  CommandContext failing{"get_entries", Args("get_entries", json::object()), nullptr, nullptr,
                         failed};
  failing.answer(std::unexpected(AppError::internal("boom")));
  EXPECT_EQ(failed->wire.rfind(R"({"code":)", 0), 0u) << failed->wire;
}

TEST(DispatcherTest, UnknownNameIsLeftToTheShell) {
  Fixture f;
  EXPECT_EQ(f.call("no_such_command"), nullptr);
}

TEST(DispatcherTest, TaskCommandsAnswerOnceWithTheirRefusal) {
  Fixture f;
  auto responder = f.call("get_container_upgrade_status");
  ASSERT_NE(responder, nullptr);
  ASSERT_TRUE(responder->wait());
  EXPECT_FALSE(responder->ok);
  EXPECT_EQ(responder->value["code"], "VALIDATION_ERROR");
  EXPECT_EQ(responder->value["message"], "Validation error: Not authenticated. Please log in first.");
  EXPECT_EQ(responder->count(), 1);
}

TEST(DispatcherTest, FinishCloseAnswersNullAndAsksForExit) {
  Fixture f;
  auto responder = f.call("finish_close");
  ASSERT_NE(responder, nullptr);
  // Direct: answered before invoke returned.
  EXPECT_EQ(responder->count(), 1);
  EXPECT_TRUE(responder->ok);
  EXPECT_TRUE(responder->value.is_null());
  EXPECT_EQ(f.app->exits, std::vector<int>{0});
}

TEST(DispatcherTest, ResponderReleasedUnansweredAnswersAnInternalFailure) {
  auto responder = std::make_shared<RecordingResponder>();
  responder.reset();  // destructor answers; nothing to observe but no crash
  RecordingResponder direct;
  direct.resolve(1);
  direct.reject("second answer is dropped");
  EXPECT_EQ(direct.count(), 1);
  EXPECT_TRUE(direct.ok);
}

TEST(DispatcherTest, ABodyThatThrowsAnswersAnInternalFailure) {
  auto responder = std::make_shared<RecordingResponder>();
  CommandContext context{"get_entries", Args("get_entries", json::object()), nullptr, nullptr,
                         responder};
  run_command_body([](CommandContext&) { throw std::runtime_error("disk gone"); }, context);
  ASSERT_EQ(responder->count(), 1);
  EXPECT_FALSE(responder->ok);
  EXPECT_EQ(responder->value,
            json({{"code", "INTERNAL_ERROR"}, {"message", "An internal error occurred"}}));
}

TEST(ArgsTest, DecodingFailuresUseThePageTexts) {
  const Args empty("get_entry", json::object());
  auto missing = empty.required<std::string>("id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `id` for command `get_entry`: command get_entry missing required key id");

  for (const json& not_object : {json(nullptr), json::array({1, 2}), json("text")}) {
    const Args args("get_entry", not_object);
    auto value = args.required<std::string>("id");
    ASSERT_FALSE(value);
    EXPECT_EQ(
        value.error(),
        "invalid args `id` for command `get_entry`: command get_entry missing required key id");
    auto optional = args.optional<std::string>("id");
    ASSERT_TRUE(optional);
    EXPECT_FALSE(optional->has_value());
  }

  const Args bytes("get_entry", json(), true);
  EXPECT_EQ(bytes.required<std::string>("id").error(),
            "invalid args `id` for command `get_entry`: command get_entry expected a value for key "
            "id but the IPC call used a bytes payload");

  const Args wrong("set_auto_lock_timeout", json{{"minutes", "five"}, {"extra", true}});
  auto mismatch = wrong.required<std::uint32_t>("minutes");
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(
      mismatch.error().starts_with("invalid args `minutes` for command `set_auto_lock_timeout`: "));

  const Args nulls("x_command", json{{"limit", nullptr}, {"id", "abc"}});
  EXPECT_FALSE(nulls.optional<int>("limit")->has_value());
  EXPECT_EQ(*nulls.required<std::string>("id"), "abc");
  // A required member sent as null is present with the wrong type, not missing.
  auto null_required = nulls.required<int>("limit");
  ASSERT_FALSE(null_required);
  EXPECT_TRUE(null_required.error().starts_with("invalid args `limit` for command `x_command`: "));
  EXPECT_EQ(null_required.error().find("missing required key"), std::string::npos);
}

TEST(ArgsTest, IntegersDecodeOnlyAsWholeNumbersInRange) {
  const Args args("generate_password",
                  json::parse(R"({"ok":7,"max":4294967295,"zero":0,"neg":-1,"frac":12.5,
                                  "whole_float":5.0,"flag":true,"text":"8","big":4294967296,
                                  "small_neg":-129,"nil":null})"));
  EXPECT_EQ(*args.required<std::uint32_t>("ok"), 7u);
  EXPECT_EQ(*args.required<std::uint32_t>("max"), 4294967295u);
  EXPECT_EQ(*args.required<std::uint32_t>("zero"), 0u);
  EXPECT_EQ(*args.required<std::int8_t>("neg"), -1);
  const std::pair<const char*, const char*> refused[] = {
      {"neg", "invalid value: integer `-1`, expected u32"},
      {"frac", "invalid type: floating point `12.5`, expected u32"},
      {"whole_float", "invalid type: floating point `5.0`, expected u32"},
      {"flag", "invalid type: boolean `true`, expected u32"},
      {"text", "invalid type: string, expected u32"},
      {"big", "invalid value: integer `4294967296`, expected u32"},
      {"nil", "invalid type: null, expected u32"},
  };
  for (const auto& [key, reason] : refused) {
    auto value = args.required<std::uint32_t>(key);
    ASSERT_FALSE(value) << key;
    EXPECT_EQ(value.error(), std::string("invalid args `") + key +
                                 "` for command `generate_password`: " + reason);
  }
  auto narrow = args.required<std::int8_t>("small_neg");
  ASSERT_FALSE(narrow);
  EXPECT_TRUE(narrow.error().ends_with("invalid value: integer `-129`, expected i8"));
  EXPECT_FALSE(args.optional<std::uint64_t>("frac"));
  EXPECT_FALSE(args.optional<std::uint64_t>("nil")->has_value());
  // Nested request members follow the same rules.
  EXPECT_EQ(decode_json_value<std::uint32_t>(json(-1)).error(),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(*decode_json_value<std::uint32_t>(json(128)), 128u);
}

TEST(RuntimeTest, HeavyWorkDoesNotStarveShortTasks) {
  TaskRuntime runtime(1, 1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto heavy = runtime.spawn_blocking([gate] {
    gate.wait();
    return 7;
  });
  std::promise<int> quick;
  runtime.spawn([&quick] { quick.set_value(1); });
  auto quick_result = quick.get_future();
  EXPECT_EQ(quick_result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(heavy.get(), 7);
}

void unlock(AppState& state, bool unlocked) {
  (void)state.unlocked_ark.with([&](std::optional<vk::memory::SecretBuffer>& ark) {
    if (unlocked) ark = vk::memory::alloc_secret_buffer(32);
  });
  (void)state.is_unlocked.with([&](bool& v) { v = unlocked; });
}

struct CloseCase {
  const char* name;
  bool unlocked;
  bool tampered;
  bool lockout;
  bool prevented;
};

TEST(CloseFlowTest, CloseGoesAheadUnlessTheVaultIsOpen) {
  const CloseCase cases[] = {
      {"locked", false, false, false, false},
      {"unlocked", true, false, false, true},
      {"tampered", true, true, false, false},
      {"lockout", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    unlock(state, c.unlocked);
    (void)state.manipulation_permanent.with([&](bool& v) { v = c.tampered; });
    (void)state.lockout.with([&](LockoutState& l) {
      if (c.lockout) l.until = std::chrono::system_clock::now() + std::chrono::minutes(1);
    });
    CloseFlow flow;
    std::vector<std::function<void()>> deadlines;
    flow.set_deadline_starter([&](std::chrono::milliseconds delay, std::function<void()> fn) {
      EXPECT_EQ(delay, kCloseDeadline);
      deadlines.push_back(std::move(fn));
      return true;
    });
    RecordingApp app;
    const auto decision = flow.on_close_requested(true, &state, app);
    EXPECT_EQ(decision == CloseFlow::Decision::Prevent, c.prevented);
    EXPECT_EQ(app.events.size(), c.prevented ? 1u : 0u);
    EXPECT_EQ(deadlines.size(), c.prevented ? 1u : 0u);
  }
}

TEST(CloseFlowTest, OneEventOneDeadlineThenExit) {
  AppState state;
  unlock(state, true);
  CloseFlow flow;
  std::vector<std::function<void()>> deadlines;
  flow.set_deadline_starter([&](std::chrono::milliseconds, std::function<void()> fn) {
    deadlines.push_back(std::move(fn));
    return true;
  });
  RecordingApp app;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(flow.on_close_requested(true, &state, app), CloseFlow::Decision::Prevent);
  }
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "vornakite://closing");
  EXPECT_TRUE(app.events[0].second.is_null());
  ASSERT_EQ(deadlines.size(), 1u);
  // Another window's close is not held back.
  EXPECT_EQ(flow.on_close_requested(false, &state, app), CloseFlow::Decision::GoAhead);
  deadlines[0]();
  EXPECT_EQ(app.exits, std::vector<int>{0});
  EXPECT_EQ(flow.on_close_requested(true, &state, app), CloseFlow::Decision::GoAhead);
}

TEST(CloseFlowTest, VaultLockedMeanwhileLetsTheNextCloseGo) {
  AppState state;
  unlock(state, true);
  CloseFlow flow;
  flow.set_deadline_starter([](std::chrono::milliseconds, std::function<void()>) { return true; });
  RecordingApp app;
  EXPECT_EQ(flow.on_close_requested(true, &state, app), CloseFlow::Decision::Prevent);
  (void)state.is_unlocked.with([](bool& v) { v = false; });
  EXPECT_EQ(flow.on_close_requested(true, &state, app), CloseFlow::Decision::GoAhead);
}

TEST(CloseFlowTest, NoDeadlineThreadMeansExitAtOnce) {
  AppState state;
  unlock(state, true);
  CloseFlow flow;
  flow.set_deadline_starter([](std::chrono::milliseconds, std::function<void()>) { return false; });
  RecordingApp app;
  EXPECT_EQ(flow.on_close_requested(true, &state, app), CloseFlow::Decision::Prevent);
  EXPECT_EQ(app.exits, std::vector<int>{0});
  EXPECT_TRUE(flow.exiting());
  EXPECT_EQ(flow.on_close_requested(true, &state, app), CloseFlow::Decision::GoAhead);
}

TEST(CloseFlowTest, UpdateExitAfterItsDelay) {
  auto app = std::make_shared<RecordingApp>();
  std::function<void()> pending;
  ASSERT_TRUE(
      exit_after_update_delay(app, [&](std::chrono::milliseconds delay, std::function<void()> fn) {
        EXPECT_EQ(delay, std::chrono::milliseconds(400));
        pending = std::move(fn);
        return true;
      }));
  EXPECT_TRUE(app->exits.empty());
  pending();
  EXPECT_EQ(app->exits, std::vector<int>{0});
}

TEST(CloseFlowTest, PoisonedUnlockFlagLetsTheCloseGo) {
  AppState state;
  try {
    (void)state.is_unlocked.with([](bool& v) -> int {
      v = true;
      throw std::runtime_error("boom");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state.is_unlocked.poisoned());
  auto locked = state.is_unlocked.with([](bool& v) { return v; });
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().display(), "Internal error: State lock poisoned: is_unlocked");
  EXPECT_FALSE(vault_unlocked_for_close(state));
}

}  // namespace
}  // namespace vk::app
