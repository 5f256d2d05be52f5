// A real login picture session driven through the dispatcher, with a monotonic clock moved by
// hand and a master password (and optionally a duress password) at low Argon2id costs.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/rigs/lock_fixture.hpp"
#include "settings/settings_commands.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/registry.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/test/login_session.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app::test {

// Creates a login picture in a temporary folder and opens it as a session in a Program, so that
// tests can run commands and compare the state in memory with the file. The constructor puts low
// Argon2id costs, a fixed salt and the hash of kMaster into the payload; add_duress and
// become_decoy change that payload further. with_payload edits the copy in memory, while
// disk_payload reads the picture afresh, so the two can differ.
inline constexpr std::string_view kMaster = "correct horse battery";
inline constexpr std::string_view kDuress = "decoy staple window";

// Little memory and a single pass keep the hashing quick. The output length has to fit Digest32,
// because low_hash copies the whole result into one.
inline vk::crypto::Argon2idParams low_params() {
  vk::crypto::Argon2idParams p;
  p.output_length = 32;
  p.memory_kib = 64;
  p.iterations = 1;
  p.parallelism = 1;
  return p;
}

inline Digest32 salt_bytes() {
  Digest32 s{};
  s.fill(0x33);
  return s;
}

inline Digest32 low_hash(std::string_view secret) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(secret.data()),
                                            secret.size());
  auto derived = vk::crypto::argon2id_derive(bytes, salt_bytes(), low_params());
  EXPECT_TRUE(derived);
  Digest32 out{};
  // A failed derivation is reported by the EXPECT above and gives an all-zero digest, so the
  // missing result is not read.
  if (derived) std::copy(derived->bytes().begin(), derived->bytes().end(), out.begin());
  return out;
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Counts in nanoseconds, so that a rewrite within the same second shows as well.
inline std::int64_t mtime_ns(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

struct SettingsSession : Program {
  SettingsSession() {
    install_carrier_services(vk::test::test_carrier_services());
    picture = dir.path() / "login.png";
    vk::test::create_login_picture(picture, {}, {});
    vk::test::open_login_session(*state, picture, {}, {});
    // The costs and the salt stored here must be the ones low_hash uses, or kMaster would not
    // derive the stored hash.
    with_payload([](vk::auth::LoginStegoPayloadV1& p) {
      const auto params = low_params();
      p.argon2.memory_kib = params.memory_kib;
      p.argon2.iterations = params.iterations;
      p.argon2.parallelism = params.parallelism;
      const auto salt = salt_bytes();
      std::copy(salt.begin(), salt.end(), p.real_salt.begin());
      const auto hash = low_hash(kMaster);
      std::copy(hash.begin(), hash.end(), p.real_hash.begin());
    });
  }
  // The carrier services are shared by the whole process. Installing the usual ones again keeps a
  // test that swapped them and stopped early from affecting the next.
  ~SettingsSession() { install_carrier_services(vk::test::test_carrier_services()); }

  template <typename F>
  void with_payload(F&& f) {
    (void)state->login_stego_payload.with([&](std::optional<vk::auth::LoginStegoPayloadV1>& p) {
      // ASSERT_TRUE leaves only this lambda: without a payload f is skipped and the caller carries
      // on.
      ASSERT_TRUE(p.has_value());
      f(*p);
    });
  }

  void add_duress() {
    with_payload([](vk::auth::LoginStegoPayloadV1& p) {
      vk::auth::DuressAuthV1 d;
      const auto hash = low_hash(kDuress);
      std::copy(hash.begin(), hash.end(), d.hash.begin());
      // low_hash works with one fixed salt, so the duress record needs the same salt as the master
      // password.
      std::copy(p.real_salt.begin(), p.real_salt.end(), d.salt.begin());
      p.duress = d;
    });
  }

  // The state a duress sign-in leaves: the decoy flag and the payload copy without the master
  // password's hash.
  void become_decoy() {
    (void)state->is_decoy_session.with([](bool& v) { v = true; });
    with_payload([](vk::auth::LoginStegoPayloadV1& p) { p.real_hash.fill(0); });
  }

  vk::auth::LoginStegoPayloadV1 disk_payload() {
    auto read = vk::test::read_login_disk(picture);
    EXPECT_TRUE(read) << (read ? "" : read.error());
    return read ? read->payload : vk::auth::LoginStegoPayloadV1{};
  }

  // Returns the responder and not the answer, so the caller decides when to look at the result.
  std::shared_ptr<WaitingResponder> start(const std::string& name, json args) {
    auto responder = std::make_shared<WaitingResponder>();
    install_commands();
    EXPECT_TRUE(dispatcher.invoke(CommandCall{name, std::move(args), false, responder}));
    return responder;
  }

  vk::test::TempDir dir;
  std::filesystem::path picture;
};

// An error is either an object with a message or a plain string for a bad argument; other values
// are dumped, so that a failed comparison shows them.
inline std::string message_of(const std::pair<bool, json>& answer) {
  if (answer.second.is_object()) return answer.second.value("message", std::string());
  return answer.second.is_string() ? answer.second.get<std::string>() : answer.second.dump();
}

}  // namespace vk::app::test
