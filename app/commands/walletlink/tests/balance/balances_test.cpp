// Balance consent and balance lookups on a real login picture session: the consent stored in the
// picture, the checks before the helper is asked, the real helper against JSON-RPC stand-ins,
// a misbehaving stand-in helper, and lookups that wait on a slow helper without holding the
// command workers.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/rigs/lock_fixture.hpp"
#include "tests/rigs/command_rig.hpp"
#include "walletlink/tests/wallet_session.hpp"
#include "vk/app/helper_placement.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/net_helper_client.hpp"
#include "vk/app/registry.hpp"
#include "vk/app/runtime.hpp"
#include "vk/build_info.hpp"
#include "vk/test/login_session.hpp"
#include "vk/test/rpc_standins.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::Answer;
using test::error_message;
using test::run_command;

// The launcher must be forked while the process still has one thread; a write to a dead helper
// must fail instead of ending the process.
const bool g_launcher = [] {
  const bool started = launcher::start();
  signal(SIGPIPE, SIG_IGN);
  return started;
}();

const std::string kA = "0x9858EfFD232B4033E47d90003D41EC34EcaEda94";
const std::string kB = "0x6Fac4D18c912343BF86fa7049364Dd4E424Ab9C0";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Waits for an answer given on another thread and keeps it in its wire order.
class WireResponder : public CommandResponder {
 public:
  ~WireResponder() override { answer_if_unanswered(); }
  std::pair<bool, nlohmann::ordered_json> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; });
    return {ok_, value_};
  }

 protected:
  void deliver(bool ok, nlohmann::ordered_json value) override {
    std::lock_guard lock(mutex_);
    ok_ = ok;
    value_ = std::move(value);
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ok_ = false;
  nlohmann::ordered_json value_;
  bool done_ = false;
};

json args_for(std::vector<std::string> addresses, std::uint64_t chain = 1) {
  return {{"chainId", chain}, {"addresses", std::move(addresses)}};
}

class BalanceTest : public test::WalletSessionTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_launcher);
    WalletSessionTest::SetUp();
  }

  // A private copy of a helper program with its mode file, and the options that pin it.
  fs::path install(const char* program, const std::string& mode = "", const std::string& reply = "") {
    const fs::path target = dir_ / "vornakite-net-helper";
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(target.string() + ".mode") << mode << "\n";
    std::ofstream(target.string() + ".reply", std::ios::binary) << reply;
    const auto bytes = vk::test::read_file(target);
    const auto digest =
        helper_digest({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    options_.build_id = std::string(vk::build::kBuildId);
    options_.pinned_digest_hex = vk::test::to_hex(std::vector<std::uint8_t>(digest.begin(), digest.end()));
    options_.shutdown_grace = std::chrono::milliseconds(100);
    return target;
  }
  // Starts the helper and hands its client to the state; the raw pointer stays for inspection.
  NetHelperProcessClient* start_helper(const fs::path& path) {
    auto started = NetHelperProcessClient::start(path.string(), options_);
    EXPECT_TRUE(started) << started.error();
    if (!started) return nullptr;
    NetHelperProcessClient* raw = started->get();
    (void)state_->net_helper_client.with(
        [&](std::unique_ptr<NetHelperClient>& slot) { slot = std::move(*started); });
    return raw;
  }
  void give_consent() {
    (void)state_->login_stego_payload.with([](auto& p) { p->crypto_balance_consent = true; });
  }
  void set_decoy(bool on) {
    (void)state_->is_decoy_session.with([&](bool& v) { v = on; });
  }
  vk::auth::LoginStegoPayloadV1 disk() {
    auto read = vk::test::read_login_disk(picture_);
    EXPECT_TRUE(read) << read.error();
    return read ? std::move(read->payload) : vk::auth::LoginStegoPayloadV1{};
  }
  // get_wallet_balances answers from the balance queue's thread: wait for that answer.
  std::pair<bool, nlohmann::ordered_json> balances(json args) {
    auto responder = std::make_shared<WireResponder>();
    CommandContext ctx{"get_wallet_balances", Args("get_wallet_balances", std::move(args)), state_,
                       nullptr, responder};
    install_commands();
    run_command_body(find_command("get_wallet_balances")->body, ctx);
    return responder->wait();
  }
  static std::string message(const std::pair<bool, nlohmann::ordered_json>& a) {
    return a.first ? "" : a.second.is_object() ? a.second.value("message", "") : a.second.dump();
  }

  NetHelperClientOptions options_;
};

TEST_F(BalanceTest, ConsentIsStoredInThePictureAndEachGrantRewritesIt) {
  auto get = [&] { return run_command(state_, "get_wallet_balance_consent", json::object()); };
  EXPECT_EQ(get().wire, "false");
  const auto before = disk().state_generation;
  for (int i = 0; i < 2; ++i) {
    auto set = run_command(state_, "set_wallet_balance_consent", json::object());
    ASSERT_TRUE(set.ok) << set.wire;
    EXPECT_EQ(set.wire, "null");
  }
  EXPECT_EQ(get().wire, "true");
  const auto on_disk = disk();
  EXPECT_TRUE(on_disk.crypto_balance_consent);
  EXPECT_EQ(on_disk.state_generation, before + 2);

  // A failed write leaves the payload in memory as it was.
  (void)state_->login_stego_payload.with([](auto& p) { p->crypto_balance_consent = false; });
  const auto generation = vk::test::copy_memory_payload(*state_).state_generation;
  auto failing = vk::test::test_carrier_services();
  failing.rename_file = [](const fs::path&, const fs::path&) { return EIO; };
  install_carrier_services(failing);
  auto refused = run_command(state_, "set_wallet_balance_consent", json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(get().wire, "false");
  EXPECT_EQ(vk::test::copy_memory_payload(*state_).state_generation, generation);
}

TEST_F(BalanceTest, ConsentInDecoyAndLockedSessionsAndWithoutPayload) {
  give_consent();
  set_decoy(true);
  EXPECT_EQ(run_command(state_, "get_wallet_balance_consent", json::object()).wire, "false");
  const auto generation = disk().state_generation;
  auto set = run_command(state_, "set_wallet_balance_consent", json::object());
  EXPECT_EQ(error_message(set), "Validation error: Operation unavailable.");
  EXPECT_EQ(disk().state_generation, generation);
  set_decoy(false);

  (void)state_->login_stego_payload.with([](auto& p) { p.reset(); });
  EXPECT_EQ(run_command(state_, "get_wallet_balance_consent", json::object()).wire, "false");

  (void)state_->is_unlocked.with([](bool& v) { v = false; });
  for (const char* name : {"get_wallet_balance_consent", "set_wallet_balance_consent"}) {
    EXPECT_EQ(error_message(run_command(state_, name, json::object())),
              "Validation error: Not authenticated. Please log in first.")
        << name;
  }
  EXPECT_EQ(message(balances(args_for({kA}))),
            "Validation error: Not authenticated. Please log in first.");
}

TEST_F(BalanceTest, ChecksBeforeTheHelperIsAsked) {
  const std::vector<std::string> ten(10, kA);
  std::vector<std::string> eleven(11, kA);
  struct Case {
    const char* what;
    bool decoy;
    bool consent;
    json args;
    std::string message;  // empty: the fixed decoy rows
  } cases[] = {
      {"no address", false, true, args_for({}), "Validation error: Invalid address list."},
      {"eleven", false, true, args_for(eleven), "Validation error: Invalid address list."},
      {"decoy, no address", true, true, args_for({}), "Validation error: Invalid address list."},
      {"decoy, eleven", true, true, args_for(eleven), "Validation error: Invalid address list."},
      {"no consent", false, false, args_for({kA}), "Validation error: BALANCE_CONSENT_REQUIRED"},
      {"consent, no helper", false, true, args_for(ten), "Validation error: Network helper unavailable."},
      {"decoy, no helper, no consent", true, false, args_for({"not an address", kA}, 99), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_decoy(c.decoy);
    (void)state_->login_stego_payload.with([&](auto& p) { p->crypto_balance_consent = c.consent; });
    auto answer = balances(c.args);
    if (!c.message.empty()) {
      EXPECT_EQ(message(answer), c.message);
      continue;
    }
    ASSERT_TRUE(answer.first) << answer.second;
    EXPECT_EQ(answer.second.dump(),
              R"([{"address":"not an address","wei":null,"status":"unconfirmed","block_number":null,"agreeing_sources":0},)"
              R"({"address":")" + kA + R"(","wei":null,"status":"unconfirmed","block_number":null,"agreeing_sources":0}])");
  }
  set_decoy(false);
  (void)state_->login_stego_payload.with([](auto& p) { p.reset(); });
  EXPECT_EQ(message(balances(args_for({kA}))), "Validation error: BALANCE_CONSENT_REQUIRED");

  // Arguments of the wrong type are refused before the body looks at anything.
  for (const json& args : {json{{"chainId", -1}, {"addresses", {kA}}},
                           json{{"chainId", 1.5}, {"addresses", {kA}}},
                           json{{"chainId", 1}, {"addresses", {1}}},
                           json{{"chainId", 1}, {"addresses", kA}}, json{{"chainId", 1}}}) {
    auto answer = run_command(state_, "get_wallet_balances", args);
    EXPECT_TRUE(answer.args_error) << args.dump() << " " << answer.wire;
  }
}

TEST_F(BalanceTest, TheRealHelperAsksTheQuorumStandins) {
  vk::test::RpcStandins standins(json::array({
      json{{"tls", false}, {"balances", {{lower(kA), "0x14d1120d7b160000"}}}},
      json{{"tls", false}, {"balances", {{lower(kA), "0x14d1120d7b160000"}}}},
      json{{"tls", false}, {"balances", {{lower(kA), "0x14d1120d7b160000"}}}},
  }));
  const fs::path config = fs::path(std::getenv("XDG_CONFIG_HOME")) / "vornakite-test";
  fs::create_directories(config);
  std::ofstream(config / "net.json")
      << json{{"time_scale", 0.2}, {"chains", json::array({{{"chain_id", 1}, {"endpoints", standins.urls()}}})}}
             .dump();
  ASSERT_NE(start_helper(install(VK_NET_HELPER)), nullptr);

  EXPECT_EQ(message(balances(args_for({kA}))), "Validation error: BALANCE_CONSENT_REQUIRED");
  EXPECT_TRUE(standins.log().empty()) << "no address leaves the program without consent";

  ASSERT_TRUE(run_command(state_, "set_wallet_balance_consent", json::object()).ok);
  auto answer = balances(args_for({kA}));
  ASSERT_TRUE(answer.first) << answer.second;
  EXPECT_EQ(answer.second.dump(),
            R"([{"address":")" + kA +
                R"(","wei":"1500000000000000000","status":"confirmed","block_number":100,"agreeing_sources":3}])");
  // A chain the helper does not serve is sent as it is and fails there.
  EXPECT_EQ(message(balances(args_for({kA}, 56))), "Validation error: Balance lookup failed.");
  fs::remove(config / "net.json");
}

std::string entry(const std::string& address, const char* rest = R"("wei":"5","status":"confirmed","block_number":7,"agreeing_sources":2)") {
  return R"({"address":")" + address + R"(",)" + rest + "}";
}
std::string reply_of(const std::vector<std::string>& entries) {
  std::string out = R"({"success":true,"data":{"balances":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}}";
}

TEST_F(BalanceTest, RepliesOfAScriptedHelper) {
  give_consent();
  const std::string confirmed = R"({"address":")" + kA +
                                R"(","wei":"5","status":"confirmed","block_number":7,"agreeing_sources":2})";
  struct Case {
    const char* what;
    std::vector<std::string> addresses;
    std::string reply;
    std::string rows;  // empty: the lookup fails
  } cases[] = {
      {"confirmed", {kA}, reply_of({entry(kA)}) + " \r\n\t", "[" + confirmed + "]"},
      {"repeated addresses, repeated entries", {kA, kA}, reply_of({entry(kA), entry(kA)}),
       "[" + confirmed + "," + confirmed + "]"},
      {"no status", {kA}, reply_of({entry(kA, R"("wei":"5")")}),
       R"([{"address":")" + kA + R"(","wei":null,"status":"unconfirmed","block_number":null,"agreeing_sources":0}])"},
      {"unconfirmed with wei", {kA},
       reply_of({entry(kA, R"("wei":"5","status":"unconfirmed","block_number":7,"agreeing_sources":1,"extra":[1])")}),
       R"([{"address":")" + kA + R"(","wei":null,"status":"unconfirmed","block_number":7,"agreeing_sources":1}])"},
      {"confirmed without wei", {kA},
       reply_of({entry(kA, R"("wei":null,"status":"confirmed","block_number":null,"agreeing_sources":255)")}),
       R"([{"address":")" + kA + R"(","wei":null,"status":"confirmed","block_number":null,"agreeing_sources":255}])"},
      {"another order", {kA, kB}, reply_of({entry(kB), entry(kA)}), ""},
      {"lower case", {kA}, reply_of({entry(lower(kA))}), ""},
      {"fewer entries", {kA, kB}, reply_of({entry(kA)}), ""},
      {"more entries", {kA}, reply_of({entry(kA), entry(kA)}), ""},
      {"256 sources", {kA}, reply_of({entry(kA, R"("agreeing_sources":256)")}), ""},
      {"unknown status", {kA}, reply_of({entry(kA, R"("status":"pending")")}), ""},
      {"repeated key", {kA}, reply_of({entry(kA, R"("wei":"5","wei":"6")")}), ""},
      {"negative block", {kA}, reply_of({entry(kA, R"("block_number":-1)")}), ""},
      {"failure without error", {kA}, R"({"success":false})", ""},
      {"failure with error", {kA}, R"({"success":false,"error":"unsupported chain id: 56"})", ""},
      {"success without data", {kA}, R"({"success":true,"data":null})", ""},
      {"no balances", {kA}, R"({"success":true,"data":{}})", ""},
      {"trailing bytes", {kA}, reply_of({entry(kA)}) + " x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto* client = start_helper(install(VK_FAKE_NET_HELPER, "reply", c.reply));
    ASSERT_NE(client, nullptr);
    auto answer = balances(args_for(c.addresses));
    if (c.rows.empty()) {
      EXPECT_EQ(message(answer), "Validation error: Balance lookup failed.");
    } else {
      ASSERT_TRUE(answer.first) << answer.second;
      EXPECT_EQ(answer.second.dump(), c.rows);
    }
    EXPECT_FALSE(client->helper_exited()) << "an answer under the right id leaves the helper running";
  }
}

TEST_F(BalanceTest, AnotherIdOrSilenceStopsTheHelperAndTheNextLookupRestartsIt) {
  give_consent();
  // The deadline also bounds the restarted helper's greeting and answer, which a loaded machine
  // may take seconds to give; the silent helper misses any deadline, so a long one costs only time.
  options_.request_deadline = std::chrono::seconds(10);
  for (const char* mode : {"wrong-id", "silent"}) {
    SCOPED_TRACE(mode);
    const auto path = install(VK_FAKE_NET_HELPER, mode);
    auto* client = start_helper(path);
    ASSERT_NE(client, nullptr);
    const pid_t first = client->pid();
    EXPECT_EQ(message(balances(args_for({kA}))), "Validation error: Balance lookup failed.");
    EXPECT_TRUE(client->helper_exited());
    // The next helper started from the same file answers properly.
    std::ofstream(path.string() + ".mode") << "reply\n";
    std::ofstream(path.string() + ".reply") << reply_of({entry(kA)});
    auto answer = balances(args_for({kA}));
    ASSERT_TRUE(answer.first) << answer.second;
    EXPECT_NE(client->pid(), first);
    EXPECT_EQ(client->respawn_budget(), kRespawnBudget - 1);
  }
}

TEST_F(BalanceTest, LookupsWaitingOnASlowHelperHoldNoCommandWorker) {
  give_consent();
  options_.request_deadline = std::chrono::milliseconds(3'000);
  ASSERT_NE(start_helper(install(VK_FAKE_NET_HELPER, "silent")), nullptr);
  TaskRuntime runtime{4, 1};
  Dispatcher dispatcher(state_, std::make_shared<test::RecordingApp>(), runtime);
  auto call = [&](const std::string& name, json args) {
    auto responder = std::make_shared<test::WaitingResponder>();
    install_commands();
    EXPECT_TRUE(dispatcher.invoke(CommandCall{name, std::move(args), false, responder}));
    return responder;
  };
  std::vector<std::shared_ptr<test::WaitingResponder>> lookups;
  for (int i = 0; i < 8; ++i) lookups.push_back(call("get_wallet_balances", args_for({kA})));
  auto list = call("walletlink_list_accounts", json::object());
  auto consent = call("get_wallet_balance_consent", json::object());
  EXPECT_TRUE(list->wait().first);
  EXPECT_EQ(consent->wait().second, true);
  // Both answered while the first exchange was still waiting for its deadline.
  int waiting = 0;
  for (const auto& l : lookups) waiting += l->answered() ? 0 : 1;
  EXPECT_EQ(waiting, 8);
  // Each lookup fails in turn: at the deadline, then after restarts, then with the budget spent.
  for (const auto& l : lookups) {
    const auto [ok, value] = l->wait();
    EXPECT_FALSE(ok);
    EXPECT_EQ(value.value("message", ""), "Validation error: Balance lookup failed.");
  }
}

}  // namespace
}  // namespace vk::app
