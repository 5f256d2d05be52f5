// The login payload through its real envelope: encode, seal, open, decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "vk/auth/login_payload.hpp"
#include "vk/auth/seal_envelope.hpp"

namespace {

using vk::auth::AuthErrorKind;
using vk::auth::AuthFailureReason;
using vk::auth::Bytes32;
using vk::auth::LoginStegoPayloadV1;
using vk::auth::SecretText;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kRealRole = 0;
constexpr std::uint8_t kDecoyRole = 1;

Bytes32 filled(std::uint8_t first) {
  Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + 3 * i);
  return out;
}

// Every field holds a value other than its default, so a field lost on the way shows.
LoginStegoPayloadV1 every_field_set() {
  LoginStegoPayloadV1 p;
  p.state_generation = 41;
  p.argon2 = {262144, 8, 4};
  p.stego_key = filled(1);
  p.real_hash = filled(2);
  p.real_salt = filled(3);
  p.kill_verify_key = filled(4);
  p.duress = vk::auth::DuressAuthV1(filled(5), filled(6));
  p.registry = {{"Box", "/home/u/box.img", vk::auth::VaultKindV1::Container}};
  p.recovery_hash = filled(7);
  p.recovery_mobile_pubkey = filled(8);
  p.recovery_mobile_hmac_key = filled(9);
  p.mobile_backup_token_hash = filled(10);
  p.hardware_counter_at_success = 1234;
  p.lockout_until = 1767225600;
  p.total_failed_attempts = 2;
  p.mobile_challenge_failed_attempts = 1;
  p.mobile_challenge_lockout_until = 1767229200;
  vk::auth::StoredCredential c;
  c.credential_id = Bytes(48, 0xc5);
  c.display_name = "Key";
  c.registered_at = 1700000000;
  c.prf_salt = filled(11);
  c.uv_policy = 1;
  c.wrapped_seal_secret = Bytes(60, 0x17);
  c.sealed = true;
  p.fido2_credentials = {c};
  p.auto_lock_minutes = 15;
  p.clear_clipboard = false;
  p.clipboard_clear_seconds = 45;
  p.require_mobile_for_login = true;
  p.require_hardware_key_for_login = true;
  p.strict_host_matching = true;
  p.primary_trust_root_kind = SecretText("platform_hsm");
  p.primary_trust_root_enforced = true;
  p.primary_trust_root_binding_id = SecretText("tpm-binding-7");
  vk::auth::StegoEntryV1 e;
  e.id = SecretText("0d6f");
  e.name = SecretText("Bank");
  e.entry_type = SecretText("login");
  e.username = SecretText("alice");
  e.password = SecretText("s3cret-passphrase-of-some-length");
  e.url = SecretText("https://bank.example");
  e.notes = SecretText("notes");
  e.category = SecretText("finance");
  e.tags.emplace_back("folder:Money");
  e.custom_fields.push_back(
      {SecretText("PIN"), SecretText("1234"), true, vk::auth::CustomFieldKind::password});
  e.password_history.push_back({SecretText("old"), SecretText("2025-01-01T00:00:00+00:00")});
  e.favorite = true;
  e.created_at = SecretText("2024-01-01T00:00:00+00:00");
  e.updated_at = SecretText("2025-01-01T00:00:00+00:00");
  p.entries.push_back(e);
  p.walletlink_enabled = true;
  vk::auth::WalletLinkAccountV1 a;
  a.id = "4f1c2a9e-0b7d-4c3e-9a51-2d8f6e7b1c00";
  a.label = "Cold";
  a.hdkey_cbor = Bytes(120, 0xa3);
  a.officially_supported = true;
  a.created_at = "2026-01-01T00:00:00+00:00";
  a.vendor = "keystone";
  p.walletlink_accounts = {a};
  p.walletlink_acknowledged_devices.emplace_back("keystone");
  p.crypto_balance_consent = true;
  p.recovery_wrapped_seal_secret = Bytes(72, 0x42);
  p.sealed_entries = Bytes(500, 0x88);
  p.login_stego_sealed = true;
  p.backup_enabled = true;
  p.backup_mode = vk::auth::BackupModeV1::cloud;
  p.backup_interval_hours = 12;
  p.changes_since_backup = 3;
  p.last_backup_marker = 99;
  p.last_file_backup_digest = filled(12);
  p.login_backup_seed_wrapped = Bytes(80, 0x21);
  p.login_move_qr_factor_wrapped = Bytes(40, 0x22);
  p.login_recovery_setup_confirmed = true;
  p.backup_location =
      vk::auth::BackupLocationV1{"", "/old/v.bak", vk::auth::BackupSyncKindV1::deviceOnly};
  p.backup_locations = {vk::auth::BackupLocationV1{"/c/cover.png", "/home/u/Dropbox/v.png",
                                                   vk::auth::BackupSyncKindV1::cloudSynced}};
  p.vault_rescue_slots_wrapped = Bytes(90, 0x33);
  p.migration_140_done = true;
  return p;
}

// The padded length the save path uses: at least 16384, a multiple of 2048, room for the length.
std::size_t padded_length_for(std::size_t payload_size) {
  const std::size_t needed = (payload_size + 4 + 2047) / 2048 * 2048;
  return std::max<std::size_t>(16384, needed);
}

struct Sealed {
  Bytes envelope;
  Bytes32 secret_a = filled(100);
  Bytes32 secret_b = filled(150);
};

Sealed seal(std::span<const std::uint8_t> plaintext, std::uint8_t role) {
  Sealed s;
  vk::auth::StegoSealHeaderV2 header;
  header.wrapped_capability = Bytes(64, 0x5a);
  header.envelope_id = filled(200);
  header.envelope_number = 3;
  auto envelope = vk::auth::seal_stego_seal_v2(s.secret_a, s.secret_b, header, role, plaintext,
                                               padded_length_for(plaintext.size()));
  EXPECT_TRUE(envelope.has_value());
  if (envelope) s.envelope = std::move(*envelope);
  return s;
}

TEST(PayloadEnvelope, FullPayloadSurvivesSealAndOpen) {
  const LoginStegoPayloadV1 payload = every_field_set();
  auto encoded = vk::auth::encode_login_stego_payload(payload);
  ASSERT_TRUE(encoded);
  const Sealed s = seal(encoded->bytes(), kRealRole);
  EXPECT_EQ(s.envelope.size(), vk::auth::kStegoSealOverhead + 16384);

  auto opened = vk::auth::decode_login_stego_payload(s.envelope, s.secret_a, s.secret_b);
  ASSERT_TRUE(opened) << opened.error().diagnostic();
  EXPECT_EQ(*opened, payload);
}

TEST(PayloadEnvelope, WrongSecretRoleOrByteIsAnExtractionFailure) {
  auto encoded = vk::auth::encode_login_stego_payload(every_field_set());
  ASSERT_TRUE(encoded);
  const Sealed real = seal(encoded->bytes(), kRealRole);
  const Sealed decoy = seal(encoded->bytes(), kDecoyRole);

  Bytes32 wrong_a = real.secret_a;
  wrong_a[0] ^= 1;
  Bytes32 wrong_b = real.secret_b;
  wrong_b[31] ^= 0x80;
  Bytes changed = real.envelope;
  changed[50] ^= 1;  // a capability byte in the clear header
  Bytes short_envelope(real.envelope.begin(), real.envelope.begin() + 4170);

  struct Case {
    const char* what;
    const Bytes* envelope;
    const Bytes32* a;
    const Bytes32* b;
  };
  const Case cases[] = {
      {"wrong secret a", &real.envelope, &wrong_a, &real.secret_b},
      {"wrong secret b", &real.envelope, &real.secret_a, &wrong_b},
      {"swapped secrets", &real.envelope, &real.secret_b, &real.secret_a},
      {"decoy role", &decoy.envelope, &decoy.secret_a, &decoy.secret_b},
      {"changed header byte", &changed, &real.secret_a, &real.secret_b},
      {"too short", &short_envelope, &real.secret_a, &real.secret_b},
  };
  for (const auto& c : cases) {
    auto r = vk::auth::decode_login_stego_payload(*c.envelope, *c.a, *c.b);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, AuthErrorKind::AuthenticationFailed) << c.what;
    EXPECT_EQ(r.error().reason, AuthFailureReason::StegoExtractionFailed) << c.what;
    EXPECT_EQ(r.error().diagnostic(), "AuthenticationFailed(StegoExtractionFailed)") << c.what;
  }
}

TEST(PayloadEnvelope, OpenedPlaintextThatIsNoRecordIsInternal) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "IO error while reading marker: failed to fill whole buffer"},
      {{0xa3, 'a', 'b', 'c'}, "invalid type: string, expected struct LoginStegoPayloadV1"},
      {{0xc4, 0x03, 0x01, 0x00, 0x07}, "invalid type: integer, expected struct Argon2ParamsV1"},
  };
  for (const auto& [plaintext, message] : cases) {
    const Sealed s = seal(plaintext, kRealRole);
    auto r = vk::auth::decode_login_stego_payload(s.envelope, s.secret_a, s.secret_b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AuthErrorKind::Internal);
    EXPECT_EQ(r.error().detail, message);
    EXPECT_EQ(r.error().message(), "Operation failed");
  }
}

}  // namespace
