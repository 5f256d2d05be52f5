// Arming the hardware seal through the dispatcher, with the software authenticator behind the real
// libfido2 client, the counter store on a software TPM and a real login picture: the first and a
// further key, the recovery-phrase gate (also during the picture's creation), the refusals that
// come before any key contact, and a failed write.
#include <gtest/gtest.h>
#include <fido.h>

#include <cstdlib>

#include "tests/rigs/command_rig.hpp"
#include "hardware/hardware_commands.hpp"
#include "services/recovery/recovery.hpp"
#include "vk/app/backup_seed.hpp"
#include "vk/app/registry.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/crypto/carrier_keys.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/recovery_words.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/test/login_session.hpp"
#include "vk/test/soft_authenticator.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/test/tpm_chip.hpp"

namespace vk::app {
namespace {

using json = nlohmann::json;
using test::Answer;
using test::error_message;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kMismatch =
    "Validation error: Recovery phrase does not match the one enrolled for this login.";

class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, nlohmann::json payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
  }
  void request_exit(int) override {}
  [[noreturn]] void restart() override { std::abort(); }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

vk::crypto::BackupMasterSeed seed_of(std::uint8_t fill) {
  vk::crypto::BackupMasterSeed seed;
  seed.seed.fill(fill);
  seed.seed[0] = 0x01;
  return seed;
}

std::string phrase_of(std::uint8_t fill) {
  return std::string(vk::crypto::encode_recovery_words(seed_of(fill)).view());
}

class ArmSealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vk::test::use_fresh_tpm_chip());
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    install_carrier_services(vk::test::test_carrier_services());
    picture_ = dir_.path() / "login.png";
    entries_.push_back(vk::test::make_entry("a", "password-a"));
    vk::test::create_login_picture(picture_, entries_, {});
    state_ = std::make_shared<AppState>();
    vk::test::open_login_session(*state_, picture_, entries_, {});
    const auto hash = vk::crypto::blake3_hash(seed_of(0x33).seed);
    (void)state_->login_stego_payload.with([&](auto& p) { p->recovery_hash = hash; });
    use_key(soft_);
  }
  void TearDown() override {
    install_security_key_access({});
    setenv("HOME", old_home_.c_str(), 1);
    vk::hardware::discard_cached_tpm_context();
    vk::hardware::testing::set_transport_policy(nullptr);
  }

  void use_key(vk::test::SoftAuthenticator& key) {
    SecurityKeyAccess access;
    access.open = [this, &key]()
        -> vk::hardware::ClientResult<std::unique_ptr<vk::hardware::SecurityKey>> {
      ++opens_;
      fido_dev* dev = key.open_device();
      if (dev == nullptr) return std::unexpected(std::string("failed to open device: soft"));
      return vk::hardware::adopt_libfido2_device(dev);
    };
    install_security_key_access(std::move(access));
  }
  static vk::hardware::SecurityKeyOpener opener(vk::test::SoftAuthenticator& key) {
    return [&key]() -> vk::hardware::ClientResult<std::unique_ptr<vk::hardware::SecurityKey>> {
      return vk::hardware::adopt_libfido2_device(key.open_device());
    };
  }

  Answer arm(json args) {
    install_commands();
    const CommandSpec* command = find_command("arm_login_stego_hardware_seal");
    EXPECT_NE(command, nullptr);
    if (command == nullptr) return {};
    auto responder = std::make_shared<test::RecordingResponder>();
    CommandContext ctx{"arm_login_stego_hardware_seal",
                       Args("arm_login_stego_hardware_seal", std::move(args)), state_, app_,
                       responder};
    run_command_body(command->body, ctx);
    EXPECT_EQ(responder->count, 1);
    return responder->answer;
  }
  static json args(const std::string& name, const std::string& pin, json phrase) {
    json a = {{"keyName", name}, {"fido2Pin", pin}};
    if (!phrase.is_discarded()) a["recoveryPhrase"] = std::move(phrase);
    return a;
  }
  Answer arm_with_phrase(const std::string& name = "Key", const std::string& pin = "") {
    return arm(args(name, pin, phrase_of(0x33)));
  }

  vk::auth::LoginStegoPayloadV1 payload() { return vk::test::copy_memory_payload(*state_); }
  std::optional<Bytes> seal_secret() {
    return state_->login_stego_seal_secret.with([](auto& s) -> std::optional<Bytes> {
      if (!s) return std::nullopt;
      return Bytes(s->bytes().begin(), s->bytes().end());
    }).value();
  }
  // What the credential's wrap opens to under `key`'s hmac-secret output.
  std::optional<Bytes> open_wrap(vk::test::SoftAuthenticator& key,
                                 const vk::auth::StoredCredential& c) {
    auto h = vk::hardware::fido2_derive_seal_secret(c.credential_id, *c.prf_salt, std::nullopt,
                                                    opener(key));
    if (!h) return std::nullopt;
    auto kek = vk::crypto::hkdf_sha256(
        h->secret.bytes(), {}, vk::crypto::as_bytes("vornakite.fido2-seal.kek.hmac-secret.v1"), 32);
    auto s = vk::crypto::unwrap_fido2_seal_secret(*c.wrapped_seal_secret, kek->bytes());
    if (!s) return std::nullopt;
    return Bytes(s->bytes().begin(), s->bytes().end());
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app_->events) {
      out.push_back(name + ":" + payload.dump());
    }
    return out;
  }

  vk::test::TempDir home_;
  vk::test::TempDir dir_;
  std::string old_home_;
  std::filesystem::path picture_;
  vk::auth::StegoEntryList entries_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  vk::test::SoftAuthenticator soft_;
  int opens_ = 0;
};

TEST_F(ArmSealTest, TheFirstKeySealsTheLoginWithAKeyWrapAndARecoveryWrap) {
  std::array<std::uint8_t, 16> model{};
  model.fill(0xa7);
  soft_.set_aaguid(model);
  const auto before = payload();
  const Answer a = arm_with_phrase("  Desk key  ");
  ASSERT_TRUE(a.ok) << a.wire;

  const auto after = payload();
  ASSERT_EQ(after.fido2_credentials.size(), 1u);
  const auto& c = after.fido2_credentials[0];
  std::string hex;
  for (auto b : c.credential_id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0f];
  }
  EXPECT_EQ(a.wire, R"({"keyId":")" + hex + R"(","keyName":"  Desk key  ","firstKey":true})");
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"hardware-touch-required:null",
                                      "hardware-touch-complete:true",
                                      "hardware-touch-required:null",
                                      "hardware-touch-complete:true"}));

  EXPECT_TRUE(after.login_stego_sealed);
  EXPECT_TRUE(after.require_hardware_key_for_login);
  EXPECT_EQ(after.state_generation, before.state_generation + 1);
  EXPECT_TRUE(c.sealed);
  EXPECT_EQ(c.aaguid, model);
  EXPECT_EQ(c.display_name, "  Desk key  ");
  EXPECT_EQ(c.uv_policy, 0);
  EXPECT_EQ(c.last_sign_count, 0u);
  ASSERT_TRUE(c.wrapped_seal_secret);
  EXPECT_EQ(c.wrapped_seal_secret->size(), 60u);
  ASSERT_TRUE(after.recovery_wrapped_seal_secret);
  EXPECT_EQ(after.recovery_wrapped_seal_secret->size(), 60u);

  // The session holds S; the key's wrap and the phrase's wrap both open to it.
  const auto s = seal_secret();
  ASSERT_TRUE(s);
  EXPECT_EQ(open_wrap(soft_, c), s);
  auto kek = derive_recovery_kek(seed_of(0x33).seed);
  ASSERT_TRUE(kek);
  auto recovered =
      vk::crypto::unwrap_fido2_seal_secret(*after.recovery_wrapped_seal_secret, kek->bytes());
  ASSERT_TRUE(recovered);
  EXPECT_EQ(Bytes(recovered->bytes().begin(), recovered->bytes().end()), s);

  // The picture on disk: sealed, no plain entries, the entries open under S.
  auto disk = vk::test::read_login_disk(picture_);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_TRUE(disk->payload.login_stego_sealed);
  EXPECT_TRUE(disk->payload.require_hardware_key_for_login);
  EXPECT_TRUE(disk->payload.entries.empty());
  ASSERT_EQ(disk->payload.fido2_credentials.size(), 1u);
  EXPECT_EQ(disk->payload.fido2_credentials[0].aaguid, model);
  EXPECT_EQ(disk->payload.recovery_wrapped_seal_secret, after.recovery_wrapped_seal_secret);
  ASSERT_TRUE(disk->payload.sealed_entries);
  auto opened = vk::auth::open_sealed_entries(*disk->payload.sealed_entries, *s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 1u);
}

TEST_F(ArmSealTest, AFurtherKeyWrapsTheSameSealSecretAndDropsUnsealedCredentials) {
  ASSERT_TRUE(arm_with_phrase("First").ok);
  const auto first = payload();
  const auto s = seal_secret();
  // A registration without a wrap (from an older set-up) does not survive the next arming.
  (void)state_->login_stego_payload.with([](auto& p) {
    vk::auth::StoredCredential loose = p->fido2_credentials[0];
    loose.credential_id = {9, 9, 9};
    loose.sealed = false;
    p->fido2_credentials.push_back(loose);
  });

  vk::test::SoftAuthenticator second;
  second.set_pin("2468");
  use_key(second);
  app_->events.clear();
  const std::string longest(256, 'n');  // the longest name that passes
  const Answer a = arm_with_phrase(longest, "2468");
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value["firstKey"], false);
  EXPECT_EQ(a.value["keyName"], longest);

  const auto after = payload();
  ASSERT_EQ(after.fido2_credentials.size(), 2u);
  EXPECT_EQ(after.recovery_wrapped_seal_secret, first.recovery_wrapped_seal_secret);
  EXPECT_EQ(after.fido2_credentials[1].uv_policy, 1);
  EXPECT_EQ(after.fido2_credentials[1].display_name, longest);
  EXPECT_EQ(seal_secret(), s);
  EXPECT_EQ(open_wrap(soft_, after.fido2_credentials[0]), s);
  auto h = vk::hardware::fido2_derive_seal_secret(after.fido2_credentials[1].credential_id,
                                                  *after.fido2_credentials[1].prf_salt,
                                                  std::string_view("2468"), opener(second));
  ASSERT_TRUE(h);
  auto kek = vk::crypto::hkdf_sha256(
      h->secret.bytes(), {}, vk::crypto::as_bytes("vornakite.fido2-seal.kek.hmac-secret.v1"), 32);
  auto opened =
      vk::crypto::unwrap_fido2_seal_secret(*after.fido2_credentials[1].wrapped_seal_secret,
                                           kek->bytes());
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->bytes().begin(), opened->bytes().end()), s);
}

TEST_F(ArmSealTest, ThePhraseGateRefusesBeforeAnyTouch) {
  struct Case {
    const char* what;
    json phrase;  // discarded: the member is left out
    std::uint32_t creating;
    bool newly_created;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no phrase", json(json::value_t::discarded), 0, false, kMismatch},
      {"null phrase", json(nullptr), 0, false, kMismatch},
      {"another phrase", phrase_of(0x44), 0, false, kMismatch},
      {"another phrase during creation", phrase_of(0x44), 1, true, kMismatch},
      {"empty phrase", "", 0, false, "Validation error: Invalid recovery phrase format."},
      {"not words", "one two three", 0, false, "Validation error: Invalid recovery phrase format."},
      // The page raises the creation counter; only the back end's own creation lets the enrolled
      // seed stand in for the phrase.
      {"counter raised, session not from this run's creation", json(nullptr), 1, false, kMismatch},
      {"session from a creation, counter down", json(nullptr), 0, true, kMismatch},
  };
  const auto before = payload();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)state_->creation_in_progress.with([&](std::uint32_t& v) { v = c.creating; });
    (void)state_->login_stego_v2_session.with([&](auto& v) { v->newly_created = c.newly_created; });
    const std::size_t made = soft_.credential_count();
    const int touches = soft_.touches();
    const Answer a = arm(args("Key", "", c.phrase));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.value("code", ""), "VALIDATION_ERROR");
    EXPECT_EQ(error_message(a), c.message);
    EXPECT_EQ(soft_.credential_count(), made);
    EXPECT_EQ(soft_.touches(), touches);
    EXPECT_FALSE(payload().login_stego_sealed);
    EXPECT_EQ(payload().state_generation, before.state_generation);
    EXPECT_FALSE(seal_secret());
  }
}

TEST_F(ArmSealTest, DuringThisRunsCreationTheEnrolledSeedStandsInForThePhrase) {
  // The enrolled seed, wrapped to this machine as the creation leaves it.
  auto kek = vk::crypto::hkdf_sha256(vk::test::kLoginCarrierKey, {},
                                     vk::crypto::as_bytes(kBackupSeedKekInfo), 32);
  ASSERT_TRUE(kek);
  auto wrapped = vk::crypto::chacha20poly1305_seal(kek->bytes(), seed_of(0x33).seed,
                                                   vk::crypto::as_bytes(kBackupSeedWrapAad));
  ASSERT_TRUE(wrapped);
  (void)state_->login_stego_payload.with([&](auto& p) { p->login_backup_seed_wrapped = *wrapped; });
  (void)state_->creation_in_progress.with([](std::uint32_t& v) { v = 1; });
  (void)state_->login_stego_v2_session.with([](auto& v) { v->newly_created = true; });

  const Answer a = arm(args("Key", "", json(nullptr)));
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value["firstKey"], true);
  const auto after = payload();
  auto recovery = derive_recovery_kek(seed_of(0x33).seed);
  ASSERT_TRUE(recovery);
  auto opened =
      vk::crypto::unwrap_fido2_seal_secret(*after.recovery_wrapped_seal_secret, recovery->bytes());
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->bytes().begin(), opened->bytes().end()), seal_secret());
}

TEST_F(ArmSealTest, RefusalsBeforeTheKeyIsOpened) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    json args;
    std::string message;
  };
  const std::string phrase = phrase_of(0x33);
  const std::vector<Case> cases = {
      {"decoy session, also with a bad name",
       [&] { (void)state_->is_decoy_session.with([](bool& v) { v = true; }); },
       args(std::string(300, 'k'), "", phrase), "Validation error: Operation unavailable."},
      {"name of 257 bytes", [] {}, args(std::string(257, 'k'), "", phrase),
       "Validation error: Key name too long (max 256 chars, got 257)"},
      {"name with NUL", [] {}, args(std::string("a\0b", 3), "", phrase),
       "Validation error: Key name contains invalid characters (null byte)"},
      {"name of spaces", [] {}, args("   ", "", phrase),
       "Validation error: Key name must not be empty"},
      {"name of Unicode spaces", [] {}, args("\u3000\u00a0\t", "", phrase),
       "Validation error: Key name must not be empty"},
      {"PIN of 64 bytes", [] {}, args("Key", std::string(64, '1'), phrase),
       "Validation error: FIDO2 PIN too long (max 63 chars, got 64)"},
      {"PIN with NUL", [] {}, args("Key", std::string("12\0" "34", 5), phrase),
       "Validation error: FIDO2 PIN contains invalid characters (null byte)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)state_->is_decoy_session.with([](bool& v) { v = false; });
    c.prepare();
    opens_ = 0;
    const Answer a = arm(c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(error_message(a), c.message);
    EXPECT_EQ(opens_, 0);
    EXPECT_TRUE(app_->events.empty());
  }
}

TEST_F(ArmSealTest, RefusalsFromThePictureAndTheKey) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string code;
    std::string message;
  };
  vk::test::SoftAuthenticator no_hmac({.hmac_secret = false});
  const std::vector<Case> cases = {
      {"no phrase enrolled",
       [&] { (void)state_->login_stego_payload.with([](auto& p) { p->recovery_hash.reset(); }); },
       "VALIDATION_ERROR",
       "Validation error: Enrol a recovery phrase before sealing \u2014 it is the only way back in "
       "if you lose your hardware key."},
      {"sealed login without its seal secret",
       [&] { (void)state_->login_stego_payload.with([](auto& p) { p->login_stego_sealed = true; }); },
       "VALIDATION_ERROR",
       "Validation error: Re-unlock this login with a hardware key (or your recovery phrase) "
       "before adding another sealing key."},
      {"no payload", [&] { (void)state_->login_stego_payload.with([](auto& p) { p.reset(); }); },
       "VALIDATION_ERROR", "Validation error: Open your Login-Stego file first."},
      {"key without hmac-secret", [&] { use_key(no_hmac); }, "HW_HMAC_SECRET_UNSUPPORTED",
       "This hardware key does not support the hmac-secret extension, which VornaKite needs to "
       "seal your login. Use a FIDO2 key that supports it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)state_->login_stego_payload.with([&](auto& p) {
      if (!p) p.emplace();
      p->recovery_hash = vk::crypto::blake3_hash(seed_of(0x33).seed);
      p->login_stego_sealed = false;
    });
    use_key(soft_);
    c.prepare();
    const std::size_t made = soft_.credential_count();
    const Answer a = arm_with_phrase();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.value("code", ""), c.code);
    EXPECT_EQ(error_message(a), c.message);
    EXPECT_EQ(soft_.credential_count(), made);
    EXPECT_FALSE(seal_secret());
  }
}

TEST_F(ArmSealTest, ARefusedTouchIsReportedBetweenItsEvents) {
  soft_.set_touch_denied(true);
  const Answer a = arm_with_phrase();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.value("code", "").substr(0, 3), "HW_") << a.wire;
  EXPECT_EQ(event_names(), (std::vector<std::string>{"hardware-touch-required:null",
                                                     "hardware-touch-complete:false"}));
  EXPECT_FALSE(payload().login_stego_sealed);
  EXPECT_FALSE(seal_secret());
}

TEST_F(ArmSealTest, AFailedWriteLeavesTheLoginUnsealedAndTheSessionWithoutSealSecret) {
  const Bytes disk_before = vk::test::read_file(picture_);
  CarrierServices failing = vk::test::test_carrier_services();
  failing.rename_file = [](const std::filesystem::path&, const std::filesystem::path&) {
    return EIO;
  };
  install_carrier_services(failing);
  const Answer a = arm_with_phrase();
  install_carrier_services(vk::test::test_carrier_services());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.value("code", ""), "INTERNAL_ERROR") << a.wire;
  EXPECT_FALSE(payload().login_stego_sealed);
  EXPECT_TRUE(payload().fido2_credentials.empty());
  EXPECT_FALSE(payload().recovery_wrapped_seal_secret);
  EXPECT_FALSE(seal_secret());
  EXPECT_EQ(vk::test::read_file(picture_), disk_before);
}

// Two first keys armed at once: the one whose write comes second finds the login sealed by the
// other. It is refused, and the other key's S stays what the session holds, the recovery wrap
// opens to and the entries are sealed under, so that key still opens the login.
TEST_F(ArmSealTest, AFirstKeyRefusedWhenAnotherKeySealedTheLoginWhileItWaited) {
  vk::test::SoftAuthenticator other;
  Bytes other_secret;
  std::optional<vk::auth::StoredCredential> other_credential;
  SecurityKeyAccess access;
  access.open = [this, &other, &other_secret, &other_credential]()
      -> vk::hardware::ClientResult<std::unique_ptr<vk::hardware::SecurityKey>> {
    if (++opens_ == 2) {
      // The other arming runs to its end while this one waits for its registration touch.
      const std::array<std::uint8_t, 32> caller{};
      auto reg = vk::hardware::fido2_register_seal_credential(caller, std::nullopt, opener(other));
      EXPECT_TRUE(reg);
      auto h = vk::hardware::fido2_derive_seal_secret(reg->credential_id, reg->prf_salt,
                                                      std::nullopt, opener(other));
      EXPECT_TRUE(h);
      auto s = vk::crypto::generate_random_secret(32);
      other_secret.assign(s->bytes().begin(), s->bytes().end());
      auto kek = vk::crypto::hkdf_sha256(
          h->secret.bytes(), {}, vk::crypto::as_bytes("vornakite.fido2-seal.kek.hmac-secret.v1"),
          32);
      auto wrap = vk::crypto::chacha20poly1305_seal(
          kek->bytes(), s->bytes(), vk::crypto::as_bytes(vk::crypto::kFido2SealWrapAad));
      auto recovery = wrap_recovery_kek(seed_of(0x33), s->bytes());
      EXPECT_TRUE(wrap && recovery);
      other_credential =
          vk::hardware::build_stored_credential(*reg, "Other", reg->prf_salt, 0, *wrap);
      (void)state_->login_stego_seal_secret.with(
          [&](auto& slot) { slot = vk::memory::copy_secret_from_slice(s->bytes()); });
      auto saved = save_login_payload(
          *state_, arm_hardware_seal_change(*other_credential,
                                            std::optional(std::optional(std::move(*recovery)))));
      EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());
    }
    return vk::hardware::adopt_libfido2_device(soft_.open_device());
  };
  install_security_key_access(std::move(access));

  const Answer a = arm_with_phrase("Late key");
  EXPECT_FALSE(a.ok) << a.wire;
  EXPECT_EQ(a.value.value("code", ""), "VALIDATION_ERROR") << a.wire;
  ASSERT_TRUE(other_credential);

  const auto after = payload();
  ASSERT_EQ(after.fido2_credentials.size(), 1u);
  EXPECT_EQ(after.fido2_credentials[0].credential_id, other_credential->credential_id);
  EXPECT_EQ(seal_secret(), other_secret);
  EXPECT_EQ(open_wrap(other, after.fido2_credentials[0]), other_secret);
  auto kek = derive_recovery_kek(seed_of(0x33).seed);
  ASSERT_TRUE(kek);
  ASSERT_TRUE(after.recovery_wrapped_seal_secret);
  auto recovered =
      vk::crypto::unwrap_fido2_seal_secret(*after.recovery_wrapped_seal_secret, kek->bytes());
  ASSERT_TRUE(recovered);
  EXPECT_EQ(Bytes(recovered->bytes().begin(), recovered->bytes().end()), other_secret);
  auto disk = vk::test::read_login_disk(picture_);
  ASSERT_TRUE(disk) << disk.error();
  ASSERT_TRUE(disk->payload.sealed_entries);
  EXPECT_TRUE(vk::auth::open_sealed_entries(*disk->payload.sealed_entries, other_secret));
}

// The recovery phrase changed while the key waited for its touches: the phrase proven before is
// no longer the login's, and a recovery wrap under it would never open again. Nothing is written.
TEST_F(ArmSealTest, APhraseChangedDuringTheTouchesRefusesTheKey) {
  SecurityKeyAccess access;
  access.open = [this]() -> vk::hardware::ClientResult<std::unique_ptr<vk::hardware::SecurityKey>> {
    if (++opens_ == 2) {
      const auto changed = vk::crypto::blake3_hash(seed_of(0x44).seed);
      (void)state_->login_stego_payload.with([&](auto& p) { p->recovery_hash = changed; });
    }
    return vk::hardware::adopt_libfido2_device(soft_.open_device());
  };
  install_security_key_access(std::move(access));
  const Bytes disk_before = vk::test::read_file(picture_);

  const Answer a = arm_with_phrase();
  EXPECT_FALSE(a.ok) << a.wire;
  EXPECT_EQ(error_message(a), kMismatch);
  EXPECT_FALSE(payload().login_stego_sealed);
  EXPECT_TRUE(payload().fido2_credentials.empty());
  EXPECT_FALSE(payload().recovery_wrapped_seal_secret);
  EXPECT_FALSE(seal_secret());
  EXPECT_EQ(vk::test::read_file(picture_), disk_before);
}

}  // namespace
}  // namespace vk::app
