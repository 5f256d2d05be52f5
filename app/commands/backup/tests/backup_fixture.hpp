// A login picture session for the backup commands: the machine seed and the carrier position keys
// on a software TPM, the picture written with that seed, three entries in the store, the master
// password's hash in the payload, and the backup and move-key derivations at a lowered cost.
#pragma once

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/rigs/command_rig.hpp"
#include "backup/backup_commands.hpp"
#include "services/recovery/recovery.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/registry.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/recovery_words.hpp"
#include "vk/hardware/app_home.hpp"
#include "vk/hardware/binding_seed.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/test/login_session.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/test/tpm_chip.hpp"

namespace vk::app::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kBackupMasterPassword = "correct horse battery";
inline const vk::crypto::Argon2idParams kLowCost{32, 1024, 1, 1};
// The bundle reader's smallest memory cost.
inline const vk::crypto::Argon2idParams kLowBundleCost{32, 8192, 1, 1};

inline Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Spins until `done` holds; false after a deadline far beyond any real wait (a hang).
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

inline std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Names someone else could have put where the user saves a file (a shared or download folder):
// a link to a file elsewhere, and links naming a file not there yet, elsewhere or beside it.
struct PlantedLink {
  const char* what;
  fs::path target;
};
inline std::vector<PlantedLink> planted_links(const fs::path& elsewhere, const std::string& name) {
  return {{"to a file elsewhere", elsewhere / "kept.vornakite-backup"},
          {"to nothing elsewhere", elsewhere / name},
          {"to nothing beside it", "planted-" + name}};
}

inline std::string validation(std::string_view text) {
  return "Validation error: " + std::string(text);
}

// Twelve valid words that belong to no picture of these tests.
inline std::string other_phrase() {
  vk::crypto::BackupMasterSeed seed;
  seed.seed.fill(0x5a);
  return std::string(vk::crypto::encode_recovery_words(seed).view());
}

// The same words with the last one swapped for its neighbour in the list: the checksum breaks.
inline std::string with_wrong_checksum(const std::string& words) {
  const auto cut = words.rfind('-');
  const auto decoded = vk::crypto::decode_recovery_words(words);
  const auto language = decoded ? decoded->language : vk::crypto::WordlistLanguage::English;
  std::string lower = words.substr(cut + 1);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto index = vk::crypto::find_recovery_word(language, lower);
  if (!index) return words + "-x";
  const auto other = vk::crypto::recovery_wordlist(language)[*index ^ 1u];
  return words.substr(0, cut + 1) + vk::crypto::capitalize_first_letter(other);
}

// Bodies of this family answer from the blocking pool: wait for the one answer.
class AwaitedResponder : public CommandResponder {
 public:
  std::promise<Answer> promise;
  std::atomic<int> count{0};

 protected:
  void deliver(bool ok, nlohmann::ordered_json value) override {
    if (++count != 1) return;
    Answer a;
    a.ok = ok;
    a.wire = value.dump();
    a.value = std::move(value);
    promise.set_value(std::move(a));
  }
};

// The answer, or none when it has not come within `limit` (a body that hangs).
inline std::optional<Answer> run_awaited_within(const std::shared_ptr<AppState>& state,
                                                const std::string& name, nlohmann::json args,
                                                std::chrono::seconds limit) {
  install_commands();
  const CommandSpec* command = find_command(name);
  EXPECT_NE(command, nullptr) << name;
  if (command == nullptr) return Answer{};
  auto responder = std::make_shared<AwaitedResponder>();
  auto future = responder->promise.get_future();
  CommandContext ctx{name, Args(name, std::move(args)), state, nullptr, responder};
  run_command_body(command->body, ctx);
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  auto a = future.get();
  EXPECT_EQ(responder->count.load(), 1) << name;
  return a;
}

inline Answer run_awaited(const std::shared_ptr<AppState>& state, const std::string& name,
                          nlohmann::json args = nlohmann::json::object()) {
  auto a = run_awaited_within(state, name, std::move(args), std::chrono::seconds(300));
  EXPECT_TRUE(a) << name << ": no answer";
  return a ? std::move(*a) : Answer{};
}

class BackupSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vk::test::use_fresh_tpm_chip());
    // A new chip: the binding blob and position keys of the last test belong to the old one.
    if (auto home = hardware::hardware_binding_dir_path()) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(*home, ec)) fs::remove_all(entry.path(), ec);
    }
    auto seed = hardware::get_hardware_binding_seed();
    ASSERT_TRUE(seed) << seed.error().debug();
    seed_.assign(seed->data(), seed->data() + seed->size());
    auto services = vk::test::test_carrier_services();
    services.hardware_seed = []() -> std::expected<vk::memory::SecretBuffer, std::string> {
      auto s = hardware::get_hardware_binding_seed();
      if (!s) return std::unexpected(s.error().debug());
      return std::move(*s);
    };
    install_carrier_services(std::move(services));
    vk::auth::testing::set_backup_seal_cost(kLowBundleCost);
    vk::app::testing::set_move_key_cost(kLowCost);
    picture_ = dir_ / "login.png";
    open_session(entries(3));
  }

  void TearDown() override {
    vk::auth::testing::set_backup_seal_cost(std::nullopt);
    vk::app::testing::set_move_key_cost(std::nullopt);
    install_carrier_services(vk::test::test_carrier_services());
    hardware::discard_cached_tpm_context();
    hardware::testing::set_transport_policy(nullptr);
  }

  static vk::auth::StegoEntryList entries(int n) {
    vk::auth::StegoEntryList out;
    for (int i = 0; i < n; ++i) {
      out.push_back(vk::test::make_entry("entry-" + std::to_string(i), "pw-" + std::to_string(i)));
    }
    return out;
  }

  // A fresh state on a picture that holds `list`, as a sign-in leaves it, with the master
  // password's hash (at a low cost) in the payload.
  void open_session(const vk::auth::StegoEntryList& list, const fs::path& picture = {}) {
    const fs::path path = picture.empty() ? picture_ : picture;
    vk::test::create_login_picture(path, list, {}, 16384, 512, seed_);
    state_ = std::make_shared<AppState>();
    vk::test::open_login_session(*state_, path, list, {});
    ASSERT_TRUE(cache_login_stego_key(*state_, seed_));
    (void)state_->login_stego_v2_session.with([](auto& v) {
      v->x25519_secret = vk::memory::copy_secret_from_slice(vk::test::kLoginShare);
    });
    (void)state_->login_stego_payload.with([](auto& p) {
      p->argon2 = {1024, 1, 1};
      p->real_salt.fill(3);
      auto hash = vk::crypto::argon2id_derive(vk::crypto::as_bytes(kBackupMasterPassword),
                                              p->real_salt, kLowCost);
      ASSERT_TRUE(hash);
      std::copy(hash->bytes().begin(), hash->bytes().end(), p->real_hash.begin());
    });
  }

  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return run_command(state_, name, std::move(args));
  }

  // Enrols recovery words through the command and answers them.
  std::string enrol(const std::string& locale = "en") {
    auto a = call("enroll_login_recovery_phrase", {{"locale", locale}});
    EXPECT_TRUE(a.ok) << a.wire;
    return a.ok ? a.value["phrase"].get<std::string>() : std::string();
  }

  vk::auth::LoginStegoPayloadV1 payload() { return vk::test::copy_memory_payload(*state_); }

  vk::auth::LoginStegoPayloadV1 disk_payload() {
    auto key = get_cached_login_stego_key(*state_);
    Bytes k = key ? Bytes(key->begin(), key->end()) : seed_;
    auto read = vk::test::read_login_disk(picture_, k);
    EXPECT_TRUE(read) << read.error();
    return read ? std::move(read->payload) : vk::auth::LoginStegoPayloadV1{};
  }

  void set_decoy(bool on) {
    (void)state_->is_decoy_session.with([on](bool& v) { v = on; });
  }

  std::uint32_t pending_export() {
    std::uint32_t v = 0;
    (void)state_->pending_backup_export_changes.with([&](std::uint32_t& p) { v = p; });
    return v;
  }

  Bytes seed_;
  vk::test::TempDir dir_;
  fs::path picture_;
  std::shared_ptr<AppState> state_;
};

}  // namespace vk::app::test
