// The rig of the hidden-vault command tests: the real dispatcher and state, unlocked by a login
// picture session, on a fresh software TPM (creation attests the chip; the binding seed is the
// chip's), with cheap Argon2id and a monotonic clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include "vk/app/container_work.hpp"
#include "tpm_fixture.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/registry.hpp"
#include "vk/app/runtime.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/recovery_words.hpp"
#include "vk/hidden_vault/open.hpp"
#include "vk/hidden_vault/testing.hpp"
#include "vk/hidden_vault/volume_fs.hpp"
#include "vk/test/login_session.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app::test {

namespace fs = std::filesystem;
namespace hv = vk::hidden_vault;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A real login backup carrying `payload`, sealed (at a test cost) under the words of `seed`, as
// the base64 text the backup-file commands take.
inline std::string sealed_backup(const vk::crypto::BackupMasterSeed& seed,
                                 const vk::auth::BackupPayloadV1& payload) {
  auto encoded = vk::auth::encode_backup_payload(payload);
  EXPECT_TRUE(encoded);
  vk::auth::testing::set_backup_seal_cost(vk::crypto::Argon2idParams{
      .output_length = 32, .memory_kib = 8192, .iterations = 1, .parallelism = 1});
  auto sealed = vk::auth::seal_login_backup_with_master_phrase(encoded->bytes(), seed.seed);
  vk::auth::testing::set_backup_seal_cost(std::nullopt);
  EXPECT_TRUE(sealed);
  return vk::codec::base64_encode(sealed ? *sealed : std::vector<std::uint8_t>{});
}

struct HvAnswer {
  bool ok = false;
  ojson value;
  [[nodiscard]] std::string code() const {
    return value.is_object() ? value.value("code", std::string()) : std::string();
  }
  [[nodiscard]] std::string message() const {
    if (value.is_string()) return value.get<std::string>();
    return value.is_object() ? value.value("message", std::string()) : value.dump();
  }
};

class WaitingResponder : public CommandResponder {
 public:
  HvAnswer wait() {
    std::unique_lock lock(mutex_);
    const bool done = ready_.wait_for(lock, std::chrono::minutes(5), [&] { return answered_; });
    EXPECT_TRUE(done) << "no answer";
    return answer_;
  }

 protected:
  void deliver(bool ok, nlohmann::ordered_json value) override {
    std::lock_guard lock(mutex_);
    answer_.ok = ok;
    answer_.value = std::move(value);
    answered_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  HvAnswer answer_;
  bool answered_ = false;
};

// Starts a command through the dispatcher; wait() on the result gives its one answer.
inline std::shared_ptr<WaitingResponder> start(const std::shared_ptr<AppState>& state,
                                               const std::string& name, json args) {
  auto responder = std::make_shared<WaitingResponder>();
  install_commands();
  Dispatcher dispatcher(state, nullptr, shared_runtime());
  EXPECT_TRUE(dispatcher.invoke(CommandCall{name, std::move(args), false, responder})) << name;
  return responder;
}

inline HvAnswer call(const std::shared_ptr<AppState>& state, const std::string& name,
                     json args = json::object()) {
  return start(state, name, std::move(args))->wait();
}

inline constexpr std::string_view kPassword = "outer password 1";
inline constexpr std::string_view kHiddenPassword = "hidden password 2";

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return vk::crypto::as_bytes(text);
}

class HvTest : public vk::hardware::TpmTest {
 protected:
  void SetUp() override {
    TpmTest::SetUp();
    install_carrier_services(vk::test::test_carrier_services());
    state = std::make_shared<AppState>();
    state->clock.monotonic = [this] {
      return MonotonicInstant(std::chrono::nanoseconds(clock_nanos.load()));
    };
    vk::test::create_login_picture(dir / "login.png", {}, {});
    vk::test::open_login_session(*state, dir / "login.png", {}, {});
    state->v14_flags_received.store(true);
  }

  void advance(std::chrono::nanoseconds by) { clock_nanos.fetch_add(by.count()); }

  // A container made with the test session's App Root Key; `hidden` adds a hidden volume.
  std::string make_container(const std::string& name, bool v14 = true, bool hidden = false,
                             std::uint64_t size = 8 * hv::kMiB) {
    const std::string p = (dir / name).string();
    hv::ContainerCreateOptions o;
    o.path = p;
    o.size = size;
    o.v14 = v14;
    o.with_outer_password(kPassword);
    if (hidden) o.hidden_password(kHiddenPassword);
    o.with_ark(vk::memory::copy_secret_from_slice(vk::test::kLoginArk));
    auto created = hv::create_container_v14(std::move(o));
    EXPECT_TRUE(created) << (created ? "" : created.error().diagnostic());
    return p;
  }

  // Opens the container directly (not through a session) for setting up or checking content.
  hv::OpenContainer open_direct(const std::string& path, std::string_view password = kPassword) {
    auto opened = hv::open_container(path, bytes_of(password), vk::test::kLoginArk);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().diagnostic());
    return opened ? std::move(*opened) : hv::OpenContainer{};
  }

  void put_files(const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& files,
                 std::string_view password = kPassword) {
    auto c = open_direct(path, password);
    for (const auto& [vault_path, content] : files) {
      if (content == "/") {
        ASSERT_TRUE(hv::create_vault_directory(c, vault_path));
      } else {
        ASSERT_TRUE(hv::overwrite_vault_file(c, vault_path, bytes_of(content)));
      }
    }
    ASSERT_TRUE(hv::flush_container(c));
    hv::drop_container(std::move(c));
  }

  HvAnswer open(const std::string& path, std::string_view password = kPassword) {
    return call(state, "open_hidden_vault",
                {{"request", {{"path", path}, {"password", std::string(password)}}}});
  }

  std::string read_vault_file(const std::string& container, const std::string& vault_path,
                              std::string_view password = kPassword) {
    auto c = open_direct(container, password);
    auto stat = hv::stat_vault_path(c, vault_path);
    if (!stat) return "<missing>";
    auto bytes = hv::read_vault_file(c, vault_path, 0, stat->size);
    EXPECT_TRUE(bytes);
    std::string out(reinterpret_cast<const char*>(bytes->bytes().data()), bytes->size());
    hv::drop_container(std::move(c));
    return out;
  }

  std::uint64_t opens() { return *state->session_vault_opens.lock_ignoring_poison(); }

  HvAnswer run(const std::string& name, json args) { return call(state, name, std::move(args)); }
  // The paths the open vault lists in `folder`.
  std::vector<std::string> listing(const std::string& folder = "/") {
    const auto a = run("list_hidden_vault_files", {{"vaultPath", folder}});
    std::vector<std::string> out;
    for (const auto& r : a.value) out.push_back(r["path"]);
    return out;
  }
  // `command` (rename_hidden_vault_path or copy_hidden_vault_path) from `from` to `to`.
  HvAnswer move_or_copy(const std::string& command, const std::string& from,
                        const std::string& to) {
    return command == "rename_hidden_vault_path"
               ? run(command, {{"oldPath", from}, {"newPath", to}})
               : run(command, {{"sourcePath", from}, {"targetPath", to}});
  }

  void enter_decoy() {
    (void)state->is_decoy_session.with([](bool& v) { v = true; });
  }

  std::atomic<std::int64_t> clock_nanos{1'000'000'000'000};
  vk::test::TempDir dir;
  hv::testing::CheapArgon2 cheap;
  std::shared_ptr<AppState> state;
};

// Holds every container work of one state at a chosen chunk until its session has ended (the
// hook runs on the work's thread, between two chunks), and tells the test when it got there.
// With `until_released`, it holds the work until release() instead: work that does not get to
// its next chunk, as a write stalled on its device would.
class HoldWorkAt {
 public:
  HoldWorkAt(AppState& state, std::uint64_t at, bool until_released = false)
      : state_(state), at_(at) {
    set_container_work_hook([this, until_released, released = released_.get_future().share()](
                                AppState& s, std::uint64_t chunks) {
      if (&s != &state_) return;
      last_chunks_.store(chunks);
      if (chunks != at_) return;
      const std::uint64_t epoch = s.hidden_vault_session_epoch.load();
      reached_.set_value();
      if (until_released) {
        released.wait();
      } else {
        s.hidden_vault_session_epoch.wait(epoch);
      }
    });
  }
  HoldWorkAt(const HoldWorkAt&) = delete;
  HoldWorkAt& operator=(const HoldWorkAt&) = delete;
  ~HoldWorkAt() {
    release();
    set_container_work_hook(nullptr);
  }
  void wait_until_held() { reached_.get_future().wait(); }
  void release() {
    if (!released_set_.exchange(true)) released_.set_value();
  }
  std::uint64_t last_chunks() const { return last_chunks_.load(); }

 private:
  AppState& state_;
  std::uint64_t at_;
  std::promise<void> reached_;
  std::promise<void> released_;
  std::atomic<bool> released_set_{false};
  std::atomic<std::uint64_t> last_chunks_{0};
};

}  // namespace vk::app::test
