// Two programs with real login picture sessions (real PNG, the test machine seed) driven through
// the real dispatcher, for the exchange command tests.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "exchange/exchange_commands.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/registry.hpp"
#include "vk/app/runtime.hpp"
#include "vk/crypto/exchange_seal.hpp"
#include "vk/test/login_session.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app::test {

using json = nlohmann::json;

// Runs exchange commands through a real dispatcher and hands their answers back to the test as
// plain values. A test opens a vault on a Program, then uses Program::call, which blocks on a
// WaitingResponder until the command's answer has been copied into a Reply. open_vault must come
// before an export, because it stores the hash of the master password that export_vault sends.
struct Reply {
  bool ok = false;
  json value;
  // A value that is not an object comes back as JSON text, so a string keeps its quotes and null
  // reads "null".
  [[nodiscard]] std::string message() const {
    return value.is_object() ? value.value("message", "") : value.dump();
  }
};

class WaitingResponder : public CommandResponder {
 public:
  // Called from this destructor because a virtual call made in a base destructor would no longer
  // reach deliver() below.
  ~WaitingResponder() override { answer_if_unanswered(); }
  Reply wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers an answer that arrives before the wait begins as well as spurious
    // wakeups. After 300 seconds the test is marked failed and the default Reply is returned: ok
    // false, value null.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(300), [this] { return done_; }));
    return reply_;
  }

 protected:
  void deliver(bool ok, nlohmann::ordered_json value) override {
    std::lock_guard lock(mutex_);
    reply_.ok = ok;
    // Going through text turns the ordered value into a plain json, whose object keys are sorted.
    reply_.value = json::parse(value.dump());
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Reply reply_;
  bool done_ = false;
};

class NullApp : public AppHandle {
 public:
  void emit(std::string_view, nlohmann::json) override {}
  void request_exit(int) override {}
  // Must not return, so it ends the process.
  [[noreturn]] void restart() override { std::abort(); }
};

class Program {
 public:
  Program() : state(std::make_shared<AppState>()), dispatcher(state, std::make_shared<NullApp>(), runtime) {}
  Reply call(const std::string& name, json args) {
    auto responder = std::make_shared<WaitingResponder>();
    install_commands();
    EXPECT_TRUE(dispatcher.invoke(CommandCall{name, std::move(args), false, responder})) << name;
    return responder->wait();
  }
  // Declaration order matters: the dispatcher is built from state and runtime, so both must come
  // before it, and it is destroyed first.
  std::shared_ptr<AppState> state;
  TaskRuntime runtime{2, 1};
  Dispatcher dispatcher;
};

inline std::string read_text(const std::filesystem::path& p) {
  // A file that cannot be opened yields an empty string, on which json::parse in the callers
  // throws.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::uint8_t> fixture_hdkey() {
  const auto doc = json::parse(read_text(std::string(VK_SOURCE_DIR) + "/tests/vectors/walletlink/exports.json"));
  auto bytes = vk::exchange::hex_decode(doc["hdkey"]["cbor"].get<std::string>());
  // Failed decoding marks the test failed but lets it go on with an empty vector.
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

inline std::string fixture_first_address() {
  const auto doc = json::parse(read_text(std::string(VK_SOURCE_DIR) + "/tests/vectors/walletlink/exports.json"));
  return doc["hdkey"]["first_address"].get<std::string>();
}

inline vk::auth::StegoEntryV1 make_entry(std::string id, std::string type, std::string name) {
  vk::auth::StegoEntryV1 e;
  e.id = vk::auth::SecretText(id);
  e.entry_type = vk::auth::SecretText(type);
  e.name = vk::auth::SecretText(name);
  e.created_at = vk::auth::SecretText("2026-01-01T00:00:00+00:00");
  e.updated_at = vk::auth::SecretText("2026-01-02T00:00:00+00:00");
  return e;
}

inline constexpr std::string_view kMasterPassword = "correct horse battery";
inline constexpr std::string_view kPassphrase = "exchange passphrase";

// A vault of its own login picture, unlocked, with the master password's hash in its payload.
inline void open_vault(Program& program, const std::filesystem::path& picture,
                       const vk::auth::StegoEntryList& entries) {
  vk::test::create_login_picture(picture, entries, {});
  vk::test::open_login_session(*program.state, picture, entries, {});
  (void)program.state->login_stego_payload.with([](auto& p) {
    // These three numbers repeat the last three of params below; change them together, or the
    // payload no longer describes how its hash was made.
    p->argon2 = {8, 1, 1};
    // The salt has to be filled before the derivation, which reads it.
    p->real_salt.fill(3);
    vk::crypto::Argon2idParams params{32, 8, 1, 1};
    auto hash = vk::crypto::argon2id_derive(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kMasterPassword.data()),
                                      kMasterPassword.size()),
        p->real_salt, params);
    // On failure this returns from the lambda only, leaving real_hash unwritten.
    ASSERT_TRUE(hash);
    std::copy(hash->bytes().begin(), hash->bytes().end(), p->real_hash.begin());
  });
}

class ExchangeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_carrier_services(vk::test::test_carrier_services());
    vk::crypto::testing::set_exchange_seal_cost(vk::crypto::Argon2idParams{32, 8192, 1, 1});
  }
  void TearDown() override {
    // Installed again so that services a test put in their place do not carry over into the next
    // one.
    install_carrier_services(vk::test::test_carrier_services());
    vk::crypto::testing::set_exchange_seal_cost(std::nullopt);
  }

  Reply export_vault(Program& p, std::string_view passphrase = kPassphrase) {
    return p.call("exchange_export_create",
                  {{"passphrase", passphrase}, {"currentPassword", kMasterPassword}});
  }

  // The package of a vault holding one login, "Mail".
  Reply export_one_login(Program& p) {
    vk::auth::StegoEntryList entries;
    auto login = make_entry("c1111111-1111-4111-8111-111111111111", "login", "Mail");
    login.password = vk::auth::SecretText("pw");
    entries.push_back(login);
    open_vault(p, dir_ / "a.png", entries);
    return export_vault(p);
  }

  // GoogleTest builds a new fixture object for each test, so a fixed name such as a.png does not
  // clash between tests.
  vk::test::TempDir dir_;
};

}  // namespace vk::app::test
