// The cryptographic suite report: the live facts by table, and the command through the
// dispatcher against the software TPM and against a transport that reaches no TPM.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/rigs/command_rig.hpp"
#include "tests/rigs/lock_fixture.hpp"
#include "crypto_transparency/crypto_transparency_commands.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/test/tpm_rig.hpp"

namespace vk::app::test {
namespace {

using vk::hardware::CpuCryptoFeatures;

constexpr const char* kFixedTexts =
    R"j("aeadCurrent":"XChaCha20-Poly1305 (192-bit nonce; libsodium)",)j"
    R"j("aeadLegacySupported":["ChaCha20-Poly1305 (96-bit nonce; OpenSSL 3)","AES-256-GCM (OpenSSL 3)"],)j"
    R"j("kdfSecondary":"HKDF-SHA-512 (RFC 5869)",)j"
    R"j("pqKeyEncapsulation":"ML-KEM-1024 (NIST FIPS 203; VornaKite's own implementation)",)j"
    R"j("pqSignatures":"ML-DSA-87 (NIST FIPS 204; VornaKite's own implementation)",)j";

TEST(CryptoSuiteReport, LiveFactsByTable) {
  struct Case {
    CryptoSuiteFacts facts;
    std::string wire;
  };
  const Case cases[] = {
      {{true, CpuCryptoFeatures{true, true, false}, std::nullopt, 0, std::nullopt},
       std::string(R"j({"trustRoot":"Linux TPM 2.0","hardwareClass":"TPM 2.0 (baseline)",)j"
                   R"j("argon2id":{"memoryMib":1024,"iterations":8,"parallelism":4,"outputLengthBytes":32},)j") +
           kFixedTexts +
           R"j("aesHardwareAccelerated":true,"attestationAvailable":true,"primaryTrustRootKind":null,)j"
           R"j("phoneStorageClass":null,"phoneBiometricStrength":null,"stateRecoveries":0,"lastRecoveredSlot":null})j"},
      {{true, CpuCryptoFeatures{true, true, true}, std::string("tpm"), 3, std::string("session")},
       std::string(R"j({"trustRoot":"Linux TPM 2.0","hardwareClass":"TPM 2.0 + modern CPU extensions",)j"
                   R"j("argon2id":{"memoryMib":2048,"iterations":8,"parallelism":4,"outputLengthBytes":32},)j") +
           kFixedTexts +
           R"j("aesHardwareAccelerated":true,"attestationAvailable":true,"primaryTrustRootKind":"tpm",)j"
           R"j("phoneStorageClass":null,"phoneBiometricStrength":null,"stateRecoveries":3,"lastRecoveredSlot":"session"})j"},
      {{false, CpuCryptoFeatures{true, true, true}, std::string("fido2"), 0xffffffffu, std::nullopt},
       std::string(R"j({"trustRoot":"Unavailable","hardwareClass":"Unknown",)j"
                   R"j("argon2id":{"memoryMib":0,"iterations":0,"parallelism":0,"outputLengthBytes":0},)j") +
           kFixedTexts +
           R"j("aesHardwareAccelerated":true,"attestationAvailable":false,"primaryTrustRootKind":"fido2",)j"
           R"j("phoneStorageClass":null,"phoneBiometricStrength":null,"stateRecoveries":4294967295,"lastRecoveredSlot":null})j"},
      {{false, CpuCryptoFeatures{false, false, false}, std::nullopt, 0, std::nullopt},
       std::string(R"j({"trustRoot":"Unavailable","hardwareClass":"Unknown",)j"
                   R"j("argon2id":{"memoryMib":0,"iterations":0,"parallelism":0,"outputLengthBytes":0},)j") +
           kFixedTexts +
           R"j("aesHardwareAccelerated":false,"attestationAvailable":false,"primaryTrustRootKind":null,)j"
           R"j("phoneStorageClass":null,"phoneBiometricStrength":null,"stateRecoveries":0,"lastRecoveredSlot":null})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto_suite_report(c.facts).dump(), c.wire);
}

class CryptoReportCommand : public ::testing::Test {
 protected:
  void use_transport(const std::string& tcti) {
    vk::hardware::testing::set_transport_policy(vk::hardware::testing::fixed_transport_policy(tcti));
    vk::hardware::discard_cached_tpm_context();
  }
  void TearDown() override {
    vk::hardware::testing::set_transport_policy(nullptr);
    vk::hardware::discard_cached_tpm_context();
  }
  nlohmann::ordered_json report() {
    auto a = run_command(p.state, "get_crypto_transparency_status", json::object());
    EXPECT_TRUE(a.ok) << a.wire;
    return a.value;
  }
  Program p;
};

TEST_F(CryptoReportCommand, WithTheSoftwareTpm) {
  try {
    vk::test::TpmRig::shared().replace_chip();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  use_transport(vk::test::TpmRig::tcti());
  // Locked: the guard's error.
  auto locked = run_command(p.state, "get_crypto_transparency_status", json::object());
  EXPECT_EQ(error_message(locked), "Validation error: Not authenticated. Please log in first.");
  p.unlock();
  const auto cpu = vk::hardware::detect_cpu_crypto_features();
  auto r = report();
  EXPECT_EQ(r["trustRoot"], "Linux TPM 2.0");
  EXPECT_EQ(r["hardwareClass"], cpu.aes && cpu.avx2 && cpu.sha ? "TPM 2.0 + modern CPU extensions"
                                                               : "TPM 2.0 (baseline)");
  EXPECT_EQ(r["argon2id"]["memoryMib"], cpu.aes && cpu.avx2 && cpu.sha ? 2048 : 1024);
  EXPECT_EQ(r["argon2id"]["iterations"], 8);
  EXPECT_EQ(r["attestationAvailable"], true);
  EXPECT_EQ(r["aesHardwareAccelerated"], cpu.aes);
  EXPECT_TRUE(r["primaryTrustRootKind"].is_null());  // no payload loaded
  (void)p.state->login_stego_payload.with([](std::optional<vk::auth::LoginStegoPayloadV1>& payload) {
    payload.emplace();
  });
  EXPECT_TRUE(report()["primaryTrustRootKind"].is_null());  // payload without the field
  (void)p.state->login_stego_payload.with([](std::optional<vk::auth::LoginStegoPayloadV1>& payload) {
    payload->primary_trust_root_kind.emplace("tpm2");
  });
  EXPECT_EQ(report()["primaryTrustRootKind"], "tpm2");
}

TEST_F(CryptoReportCommand, WithATransportThatReachesNoTpm) {
  use_transport("swtpm:host=127.0.0.1,port=1");
  p.unlock();
  auto r = report();
  EXPECT_EQ(r["trustRoot"], "Unavailable");
  EXPECT_EQ(r["hardwareClass"], "Unknown");
  EXPECT_EQ(r["argon2id"].dump(),
            R"j({"memoryMib":0,"iterations":0,"parallelism":0,"outputLengthBytes":0})j");
  EXPECT_EQ(r["attestationAvailable"], false);
  EXPECT_EQ(r["kdfSecondary"], "HKDF-SHA-512 (RFC 5869)");
  EXPECT_EQ(r["aesHardwareAccelerated"], vk::hardware::detect_cpu_crypto_features().aes);
}

TEST_F(CryptoReportCommand, RecoveredAndPoisonedLocks) {
  use_transport("swtpm:host=127.0.0.1,port=1");
  p.unlock();
  const auto before = report()["stateRecoveries"].get<std::uint32_t>();
  // A poisoned member taken over by the recovering lock is counted and named.
  poison(p.state->decoy_settings);
  { auto guard = p.state->decoy_settings.lock_recovering_poison(); }
  auto r = report();
  EXPECT_EQ(r["stateRecoveries"].get<std::uint32_t>(), before + 1);
  EXPECT_EQ(r["lastRecoveredSlot"], "decoy_settings");
  // The payload's own lock poisoned: the command fails (an internal error towards the page).
  poison(p.state->login_stego_payload);
  auto failed = run_command(p.state, "get_crypto_transparency_status", json::object());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value.value("code", ""), "INTERNAL_ERROR");
}

}  // namespace
}  // namespace vk::app::test
