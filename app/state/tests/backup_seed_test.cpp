#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "vk/app/backup_seed.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kMachineSeed(32, 0x5a);
const Bytes kBackupSeed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Bytes wrap(const Bytes& machine_seed, const Bytes& plain, std::string_view aad) {
  auto kek =
      vk::crypto::hkdf_sha256(machine_seed, {}, vk::crypto::as_bytes(kBackupSeedKekInfo), 32);
  EXPECT_TRUE(kek);
  auto blob = vk::crypto::chacha20poly1305_seal(kek->bytes(), plain, vk::crypto::as_bytes(aad));
  EXPECT_TRUE(blob);
  return *blob;
}

void install_machine_seed(std::optional<Bytes> seed) {
  CarrierServices services;
  services.hardware_seed = [seed]() -> std::expected<SecretBuffer, std::string> {
    if (!seed) return std::unexpected(std::string("no TPM"));
    return vk::memory::copy_secret_from_slice(*seed);
  };
  install_carrier_services(std::move(services));
}

void set_wrapped(AppState& state, std::optional<Bytes> wrapped) {
  (void)state.login_stego_payload.with([&](auto& p) {
    p.emplace();
    p->login_backup_seed_wrapped = std::move(wrapped);
  });
}

TEST(BackupSeedTest, UnwrapsTheSeedWrappedToThisMachine) {
  install_machine_seed(kMachineSeed);
  AppState state;
  set_wrapped(state, wrap(kMachineSeed, kBackupSeed, kBackupSeedWrapAad));
  auto seed = unwrap_login_backup_seed(state, vk::crypto::WordlistLanguage::English);
  ASSERT_TRUE(seed) << seed.error().debug();
  EXPECT_EQ(Bytes(seed->seed.begin(), seed->seed.end()), kBackupSeed);
  EXPECT_EQ(seed->language, vk::crypto::WordlistLanguage::English);
}

TEST(BackupSeedTest, RefusalTable) {
  struct Case {
    const char* name;
    std::optional<Bytes> machine_seed;
    bool has_payload;
    std::optional<Bytes> wrapped;
    AppError::Kind kind;
    std::string text;  // start of the text
  };
  const Bytes other_machine(32, 0x77);
  const std::vector<Case> cases = {
      {"no payload", kMachineSeed, false, std::nullopt, AppError::Kind::Validation,
       "Open your Login-Stego file first."},
      {"nothing wrapped", kMachineSeed, true, std::nullopt, AppError::Kind::Validation,
       "No recovery phrase is set up for this login yet."},
      {"no machine seed", std::nullopt, true, wrap(kMachineSeed, kBackupSeed, kBackupSeedWrapAad),
       AppError::Kind::Crypto, "Device anchor unavailable: no TPM"},
      {"wrapped on another machine", kMachineSeed, true,
       wrap(other_machine, kBackupSeed, kBackupSeedWrapAad), AppError::Kind::Crypto,
       "Seed unwrap failed: "},
      {"other associated data", kMachineSeed, true,
       wrap(kMachineSeed, kBackupSeed, "vornakite.login-backup-seed.wrap.v2"),
       AppError::Kind::Crypto, "Seed unwrap failed: "},
      {"15 bytes", kMachineSeed, true,
       wrap(kMachineSeed, Bytes(kBackupSeed.begin(), kBackupSeed.end() - 1), kBackupSeedWrapAad),
       AppError::Kind::Crypto, "Seed unwrap failed: unwrapped backup seed has unexpected length"},
      {"17 bytes", kMachineSeed, true, wrap(kMachineSeed, Bytes(17, 1), kBackupSeedWrapAad),
       AppError::Kind::Crypto, "Seed unwrap failed: unwrapped backup seed has unexpected length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_machine_seed(c.machine_seed);
    AppState state;
    if (c.has_payload) set_wrapped(state, c.wrapped);
    auto seed = unwrap_login_backup_seed(state, vk::crypto::WordlistLanguage::English);
    ASSERT_FALSE(seed);
    EXPECT_EQ(seed.error().kind(), c.kind);
    EXPECT_EQ(seed.error().text().rfind(c.text, 0), 0u) << seed.error().text();
    // Nothing in the state changes.
    state.login_stego_payload.with_even_if_poisoned([&](auto& p) {
      EXPECT_EQ(p.has_value(), c.has_payload);
      if (p) {
        EXPECT_EQ(p->login_backup_seed_wrapped, c.wrapped);
      }
    });
  }
  install_machine_seed(kMachineSeed);
}

TEST(BackupSeedTest, PoisonedPayloadIsNamed) {
  AppState state;
  try {
    (void)state.login_stego_payload.with([](auto&) -> int { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  auto seed = unwrap_login_backup_seed(state, vk::crypto::WordlistLanguage::English);
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error().text(), "State lock poisoned: login_stego_payload");
}

}  // namespace
}  // namespace vk::app
