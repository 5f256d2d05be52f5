// The login payload: its exact stored form, the accepted input forms, the bounds and the wipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vk/auth/login_payload.hpp"

namespace {

using vk::auth::AuthErrorKind;
using vk::auth::BackupLocationV1;
using vk::auth::BackupModeV1;
using vk::auth::BackupSyncKindV1;
using vk::auth::Bytes32;
using vk::auth::CustomFieldKind;
using vk::auth::DuressAuthV1;
using vk::auth::LoginStegoPayloadV1;
using vk::auth::SecretText;
using vk::auth::StegoEntryV1;
using vk::auth::StoredCredential;
using vk::auth::VaultKindV1;
using vk::auth::VaultRefV1;
using vk::auth::WalletLinkAccountV1;
using vk::codec::Writer;
using Bytes = std::vector<std::uint8_t>;

// Gives 32 consecutive byte values starting at `first`, so two fields filled from different starts
// never compare equal and a swap of them shows up. The start also picks the stored width, since
// MessagePack needs two bytes for an integer from 128 up: filled(100) runs from 100 to 131 and
// mixes 28 one-byte elements with 4 two-byte ones.
Bytes32 filled(std::uint8_t first) {
  Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Copies the encoder's buffer into a plain vector that can be compared, sliced and extended.
// ASSERT_TRUE cannot be used in a function that returns a value, so a failed encode is recorded
// with EXPECT_TRUE and yields an empty vector.
Bytes encode(const LoginStegoPayloadV1& p) {
  auto out = vk::auth::encode_login_stego_payload(p);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  return Bytes(out->bytes().begin(), out->bytes().end());
}

// Hands back the raw result, so a test can look at either the payload or the error; `failure`
// builds on it to reduce the result to one string.
std::expected<LoginStegoPayloadV1, vk::auth::AuthError> decode(const Bytes& bytes) {
  return vk::auth::read_login_stego_payload(bytes);
}

// The message of an Internal failure, or a marker for anything else.
std::string failure(const Bytes& bytes) {
  auto r = decode(bytes);
  if (r) return "<ok>";
  // The marker differs from every expected text, so an error of another kind fails the comparison
  // in the calling test instead of passing unnoticed.
  if (r.error().kind != AuthErrorKind::Internal) return "<not Internal>";
  EXPECT_EQ(r.error().message(), "Operation failed");  // the display never shows the text
  return r.error().detail;
}

StegoEntryV1 sample_entry(const std::string& id) {
  StegoEntryV1 e;
  e.id = SecretText(id);
  e.name = SecretText("Mail");
  e.entry_type = SecretText("login");
  e.username = SecretText("me");
  e.password = SecretText("hunter2-but-longer-than-fifteen");
  e.url = SecretText("https://mail.example");
  e.category = SecretText("personal");
  e.tags.emplace_back("folder:Web");
  e.custom_fields.push_back({SecretText("Q"), SecretText("A"), true, CustomFieldKind::password});
  e.password_history.push_back({SecretText("old"), SecretText("2025-01-01T00:00:00+00:00")});
  e.favorite = true;
  e.created_at = SecretText("2025-01-01T00:00:00+00:00");
  e.updated_at = SecretText("2025-02-01T00:00:00.5+00:00");
  return e;
}

// Every field set to a value other than its missing-key default.
LoginStegoPayloadV1 full_payload() {
  LoginStegoPayloadV1 p;
  // Above 32 bits: narrowing it to 32 bits anywhere on the way would turn it into 1 and break the
  // round trip.
  p.state_generation = 0x1'0000'0001ull;
  p.argon2 = {262144, 8, 4};
  p.stego_key = filled(1);
  p.real_hash = filled(100);
  p.real_salt = filled(200);
  p.kill_verify_key = filled(7);
  p.duress = DuressAuthV1(filled(30), filled(60));
  // The two entries cover both cases of the optional first member, present and absent, and two
  // different vault kinds.
  p.registry = {{"Work", "/home/u/work.png", VaultKindV1::StegoVault},
                {std::nullopt, "/home/u/box.img", VaultKindV1::Container}};
  p.recovery_hash = filled(9);
  p.recovery_mobile_pubkey = filled(10);
  p.recovery_mobile_hmac_key = filled(11);
  p.mobile_backup_token_hash = filled(12);
  p.hardware_counter_at_success = 77;
  p.lockout_until = 1767225600;
  p.total_failed_attempts = 3;
  p.mobile_challenge_failed_attempts = 2;
  p.mobile_challenge_lockout_until = 1767229200;
  StoredCredential c;
  c.credential_id = {1, 2, 3, 250};
  c.aaguid[0] = 0xee;
  c.last_sign_count = 9;
  c.public_key_der = {0x30, 0x81};
  c.public_key_type = vk::auth::StoredPublicKeyType::unknown;
  c.display_name = "YubiKey";
  c.registered_at = 1700000000;
  c.last_used_at = 1700000500;
  c.prf_salt = filled(40);
  c.uv_policy = 1;
  c.wrapped_seal_secret = Bytes{9, 8, 7};
  c.sealed = true;
  p.fido2_credentials = {c};
  p.auto_lock_minutes = 1440;
  p.clear_clipboard = false;
  p.clipboard_clear_seconds = 3600;
  p.require_mobile_for_login = true;
  p.require_hardware_key_for_login = true;
  p.strict_host_matching = true;
  p.primary_trust_root_kind = SecretText("platform_hsm");
  p.primary_trust_root_enforced = true;
  p.primary_trust_root_binding_id = SecretText("binding-0123456789abcdef");
  p.entries.push_back(sample_entry("a"));
  p.entries.push_back(sample_entry("b"));
  p.walletlink_enabled = true;
  WalletLinkAccountV1 account;
  account.id = "4f1c2a9e-0b7d-4c3e-9a51-2d8f6e7b1c00";
  account.label = "Cold";
  account.hdkey_cbor = {0xa5, 0x01, 0xf4};
  account.officially_supported = true;
  account.created_at = "2026-01-01T00:00:00+00:00";
  account.vendor = "keystone";
  p.walletlink_accounts = {account};
  p.walletlink_acknowledged_devices.emplace_back("keystone");
  p.crypto_balance_consent = true;
  p.recovery_wrapped_seal_secret = Bytes{1, 200};
  // 300 elements do not fit a one-byte length, so this value exercises the two-byte length form.
  p.sealed_entries = Bytes(300, 0x99);
  p.login_stego_sealed = true;
  p.backup_enabled = true;
  p.backup_mode = BackupModeV1::cloud;
  p.backup_interval_hours = 24;
  // 70000 is above 65535, so it needs the 32-bit integer form and would not survive a 16-bit
  // field.
  p.changes_since_backup = 70000;
  p.last_backup_marker = 5;
  p.last_file_backup_digest = filled(50);
  p.login_backup_seed_wrapped = Bytes{4};
  // Present but empty. It must come back as an empty byte list and not as an absent value, which
  // the default payload stores as nil.
  p.login_move_qr_factor_wrapped = Bytes{};
  p.login_recovery_setup_confirmed = true;
  p.backup_location = BackupLocationV1{"", "/old/b.bak", BackupSyncKindV1::deviceOnly};
  p.backup_locations = {BackupLocationV1{"/p/c.png", "/n/c.png", BackupSyncKindV1::cloudSynced}};
  p.vault_rescue_slots_wrapped = Bytes{0, 0x80};
  p.migration_140_done = true;
  // The committed-slot mask and the list of rescue holders are left unset here, so the encoding
  // holds 49 entries: the 45 that are written every time plus backup_locations,
  // last_file_backup_digest, vault_rescue_slots_wrapped and migration_140_done. Several tests
  // below count on that number.
  return p;
}

// Hand-rolled MessagePack pieces for the expected bytes.
struct Mp {
  // The bytes collected so far, in call order. Each method appends and returns the same object so
  // that calls chain. Nothing here uses the Writer, so the expected bytes do not depend on the
  // code they are compared with.
  Bytes b;
  // Takes ints so that literals such as 0xde need no cast; each one is cut down to its low byte.
  Mp& raw(std::initializer_list<int> bytes) {
    for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  // Up to 31 bytes the length sits in the marker itself: "version" has 7, giving 0xa7. From 32 on,
  // the marker 0xd9 is followed by one length byte, so this helper is right only for texts of at
  // most 255 bytes.
  Mp& str(std::string_view s) {
    if (s.size() < 32) {
      raw({0xa0 | static_cast<int>(s.size())});
    } else {
      raw({0xd9, static_cast<int>(s.size())});
    }
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // A 32-byte value is stored as an array of integers, not as a binary blob. 32 elements are too
  // many for the short array marker, which ends at 15, hence 0xdc with a two-byte count of 0x0020.
  // Each zero takes one byte, making 35 bytes in all.
  Mp& zeros32() {
    raw({0xdc, 0x00, 0x20});
    for (int i = 0; i < 32; ++i) raw({0});
    return *this;
  }
};

// Pins the stored form byte by byte: key names, key order, integer widths and the value of every
// default. A renamed, moved or retyped field fails here even if encoder and decoder still agree
// with each other, which a round trip alone would not reveal.
TEST(LoginPayloadEncoder, DefaultPayloadGoldenBytes) {
  LoginStegoPayloadV1 p;
  Mp m;
  // 0xde is a map with a two-byte count, here 0x002d = 45 entries. The conditional fields are not
  // among them: in a default payload their keys are missing altogether, while the ordinary
  // optionals below are written as nil (0xc0).
  m.raw({0xde, 0x00, 0x2d}).str("version").raw({0x01}).str("state_generation").raw({0x00});
  m.str("argon2").raw({0x83}).str("memory_kib").raw({0}).str("iterations").raw({0});
  m.str("parallelism").raw({0});
  m.str("stego_key").zeros32().str("real_hash").zeros32().str("real_salt").zeros32();
  m.str("kill_verify_key").raw({0xc0}).str("duress").raw({0xc0}).str("registry").raw({0x90});
  for (const char* k :
       {"recovery_hash", "recovery_mobile_pubkey", "recovery_mobile_hmac_key",
        "mobile_backup_token_hash", "hardware_counter_at_success", "lockout_until"}) {
    m.str(k).raw({0xc0});
  }
  m.str("total_failed_attempts").raw({0});
  m.str("mobile_challenge_failed_attempts").raw({0});
  m.str("mobile_challenge_lockout_until").raw({0xc0});
  m.str("fido2_credentials").raw({0x90});
  // These defaults are not zero: 5 minutes, true (0xc3) and, on the next line, 30 seconds.
  m.str("auto_lock_minutes").raw({5}).str("clear_clipboard").raw({0xc3});
  m.str("clipboard_clear_seconds").raw({30});
  m.str("require_mobile_for_login").raw({0xc2}).str("require_hardware_key_for_login").raw({0xc2});
  m.str("strict_host_matching").raw({0xc2}).str("primary_trust_root_kind").raw({0xc0});
  m.str("primary_trust_root_enforced").raw({0xc2}).str("primary_trust_root_binding_id").raw({0xc0});
  m.str("entries").raw({0x90}).str("walletlink_enabled").raw({0xc2});
  m.str("walletlink_accounts").raw({0x90}).str("walletlink_acknowledged_devices").raw({0x90});
  m.str("crypto_balance_consent").raw({0xc2}).str("recovery_wrapped_seal_secret").raw({0xc0});
  m.str("sealed_entries").raw({0xc0}).str("login_stego_sealed").raw({0xc2});
  // Enumerations are stored by name, so the spelling of a variant is part of the stored form.
  m.str("backup_enabled").raw({0xc2}).str("backup_mode").str("localOnly");
  m.str("backup_interval_hours").raw({0}).str("changes_since_backup").raw({0});
  m.str("last_backup_marker").raw({0xc0}).str("login_backup_seed_wrapped").raw({0xc0});
  m.str("login_move_qr_factor_wrapped").raw({0xc0});
  m.str("login_recovery_setup_confirmed").raw({0xc2}).str("backup_location").raw({0xc0});
  const Bytes bytes = encode(p);
  EXPECT_EQ(bytes, m.b);
  // The only 32-byte key is written as str8.
  const Bytes key = Mp().str("mobile_challenge_failed_attempts").b;
  ASSERT_EQ(key[0], 0xd9);
  ASSERT_EQ(key[1], 0x20);
}

// Starts from the 45-entry default and adds the conditional fields step by step, checking the
// entry count in the header, the place of the new bytes and that they read back. Each field
// present raises the count by exactly one.
TEST(LoginPayloadEncoder, ConditionalFieldsRaiseTheCountAndComeAtTheirPlace) {
  LoginStegoPayloadV1 p;
  const Bytes base = encode(p);
  p.migration_140_done = true;
  const Bytes migrated = encode(p);
  // Byte 2 is the low byte of the map's count, and 0x2e is 46. The high byte stays 0 for every
  // payload here.
  EXPECT_EQ(migrated[2], 0x2e);
  Bytes tail = Mp().str("migration_140_done").raw({0xc3}).b;
  ASSERT_GE(migrated.size(), tail.size());
  // The flag's entry has to be the very end of the encoding. The size assertion before it keeps
  // the iterator subtraction from going before the start of the buffer.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), migrated.end() - tail.size()));
  EXPECT_EQ(migrated.size(), base.size() + tail.size());

  // One backup location adds one entry: its key and a one-element array of the location's map,
  // right after the legacy location's nil.
  LoginStegoPayloadV1 one_location;
  one_location.backup_locations.push_back({"", "/b/x.bak", BackupSyncKindV1::deviceOnly});
  const Bytes with_location = encode(one_location);
  EXPECT_EQ(with_location[2], 0x2e);
  const Bytes location_entry = Mp().str("backup_location")
                                   .raw({0xc0})
                                   .str("backup_locations")
                                   .raw({0x91, 0x83})
                                   .str("coverPath")
                                   .str("")
                                   .str("carrierPath")
                                   .str("/b/x.bak")
                                   .str("syncKind")
                                   .str("deviceOnly")
                                   .b;
  ASSERT_GE(with_location.size(), location_entry.size());
  EXPECT_TRUE(std::equal(location_entry.begin(), location_entry.end(),
                         with_location.end() - location_entry.size()));
  // The expected bytes above begin with the legacy location's key and nil, which the default
  // encoding already contains. Those are 1 + 15 + 1 = 17 bytes, taken out here so that they are
  // not counted twice.
  const std::size_t legacy_nil = Mp().str("backup_location").raw({0xc0}).b.size();
  EXPECT_EQ(with_location.size(), base.size() - legacy_nil + location_entry.size());

  p.backup_locations.push_back({"", "/b/x.bak", BackupSyncKindV1::deviceOnly});
  p.last_file_backup_digest = Bytes32{};
  // Presence decides whether a conditional entry is written, not content: an empty byte list and a
  // digest of zeros both count. With the location and the migration flag already set, the total is
  // 46 + 3 = 49, or 0x31.
  p.vault_rescue_slots_wrapped = Bytes{};
  const Bytes all = encode(p);
  EXPECT_EQ(all[0], 0xde);
  EXPECT_EQ(all[2], 0x31);
  auto back = decode(all);
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(*back, p);

  // The mask of committed rescue slots comes last, after the migration flag.
  p.vault_rescue_slots_committed = 0x8001;
  const Bytes masked = encode(p);
  EXPECT_EQ(masked[2], 0x32);
  // 0x8001 is 32769, too large for the one-byte integer forms, so it is written as 0xcd and two
  // bytes, high byte first. The value sets the lowest and the highest of the 16 bits, so losing
  // either end would show.
  const Bytes mask_tail = Mp().str("vault_rescue_slots_committed").raw({0xcd, 0x80, 0x01}).b;
  ASSERT_GE(masked.size(), mask_tail.size());
  EXPECT_TRUE(std::equal(mask_tail.begin(), mask_tail.end(), masked.end() - mask_tail.size()));
  auto masked_back = decode(masked);
  ASSERT_TRUE(masked_back) << masked_back.error().detail;
  EXPECT_EQ(masked_back->vault_rescue_slots_committed, std::optional<std::uint16_t>(0x8001));
  // `back` was decoded from bytes written before the mask was set, so a missing mask reads as
  // absent and not as a mask of zero.
  EXPECT_FALSE(back->vault_rescue_slots_committed);

  // The vaults holding rescue slots come after the mask, only when there are any.
  p.vault_rescue_holders.push_back({15, "/m/v.iso", "2026-12-27T09:00:00Z"});
  const Bytes held = encode(p);
  EXPECT_EQ(held[2], 0x33);
  // One holder is a one-element array (0x91) around a map of three entries (0x83). Slot 15 fits in
  // a single byte.
  const Bytes held_tail = Mp()
                              .str("vault_rescue_holders")
                              .raw({0x91, 0x83})
                              .str("slot")
                              .raw({0x0f})
                              .str("path")
                              .str("/m/v.iso")
                              .str("last_used")
                              .str("2026-12-27T09:00:00Z")
                              .b;
  ASSERT_GE(held.size(), held_tail.size());
  EXPECT_TRUE(std::equal(held_tail.begin(), held_tail.end(), held.end() - held_tail.size()));
  auto held_back = decode(held);
  ASSERT_TRUE(held_back) << held_back.error().detail;
  EXPECT_EQ(*held_back, p);
  EXPECT_TRUE(masked_back->vault_rescue_holders.empty());
  // More holders than there are slots is no list this program writes.
  for (std::uint8_t i = 0; i < 16; ++i) p.vault_rescue_holders.push_back({i, "/x", "t"});
  // The holder added earlier is still in the list, so 1 + 16 = 17 are written. The encoder lets
  // them through, and it is the decoder that has to refuse.
  EXPECT_FALSE(decode(encode(p)));

  // Absent and present 32-byte values; a byte of 200 takes two bytes, a byte of 5 one.
  LoginStegoPayloadV1 k;
  Bytes32 key{};
  key[0] = 200;
  key[1] = 5;
  k.kill_verify_key = key;
  const Bytes with_key = encode(k);
  Mp expected_key;
  expected_key.str("kill_verify_key").raw({0xdc, 0x00, 0x20, 0xcc, 0xc8, 0x05});
  // Only the array header and the first two elements are searched for; the size check at the end
  // accounts for the other 30 elements, one byte each.
  EXPECT_NE(
      std::search(with_key.begin(), with_key.end(), expected_key.b.begin(), expected_key.b.end()),
      with_key.end());
  const Bytes absent = Mp().str("kill_verify_key").raw({0xc0}).b;
  EXPECT_NE(std::search(base.begin(), base.end(), absent.begin(), absent.end()), base.end());
  // The nil (one byte) becomes the header (three) and 32 elements, one of them two bytes long.
  EXPECT_EQ(with_key.size(), base.size() - 1 + 3 + 33);
}

TEST(LoginPayloadEncoder, FullPayloadRoundTripsAndReEncodesIdentically) {
  const LoginStegoPayloadV1 p = full_payload();
  auto buffer = vk::auth::encode_login_stego_payload(p);
  ASSERT_TRUE(buffer);
  const Bytes bytes(buffer->bytes().begin(), buffer->bytes().end());
  EXPECT_EQ(bytes[2], 0x31);
  auto back = decode(bytes);
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(*back, p);
  // Comparing the bytes as well as the payload catches a difference that the equality operator
  // might not look at, and shows that decoding does not alter what is stored next.
  EXPECT_EQ(encode(*back), bytes);

  // A copy shares nothing: changing it leaves the original as it was.
  LoginStegoPayloadV1 copy = p;
  copy.entries[0].password = SecretText("changed");
  copy.registry[0].path = "/elsewhere";
  EXPECT_EQ(p.entries[0].password.view(), "hunter2-but-longer-than-fifteen");
  EXPECT_EQ(p.registry[0].path, "/home/u/work.png");

  // Bytes after the record are ignored.
  Bytes trailing = bytes;
  // 0xc1 is a marker that MessagePack reserves and never uses, so a decoder that tried to read a
  // further value here would fail.
  trailing.insert(trailing.end(), {0xc1, 0xff, 0x00});
  auto with_tail = decode(trailing);
  ASSERT_TRUE(with_tail) << with_tail.error().detail;
  EXPECT_EQ(*with_tail, p);
}

// Splits a named-map encoding into its key/value pairs (as byte ranges) by reading it back.
struct Pair {
  Bytes key;
  Bytes value;
};
// Works only on an encoding that starts with the three-byte map header, as the encoder's output
// does. It notes the offset before the key, between key and value, and after the value, then
// copies the two slices, so the pieces keep their exact bytes and can be put together in another
// order.
std::vector<Pair> pairs_of(const Bytes& bytes) {
  std::vector<Pair> out;
  // Skip the map16 header.
  std::size_t pos = 3;
  // The reader counts its offsets from the start of this subspan, which is why `pos` is added back
  // when slicing `bytes`. The span does not own the data, so `bytes` has to outlive the reader.
  vk::codec::Reader body(std::span<const std::uint8_t>(bytes).subspan(pos));
  // The count is stored high byte first: 0x00 0x31 gives 49.
  const std::size_t count = (std::size_t{bytes[1]} << 8) | bytes[2];
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t k0 = body.offset();
    EXPECT_TRUE(body.skip_value());
    const std::size_t v0 = body.offset();
    EXPECT_TRUE(body.skip_value());
    const std::size_t v1 = body.offset();
    out.push_back({Bytes(bytes.begin() + pos + k0, bytes.begin() + pos + v0),
                   Bytes(bytes.begin() + pos + v0, bytes.begin() + pos + v1)});
  }
  return out;
}

// The decoder accepts a map with its keys in another order, a map with field numbers as keys, and
// a plain array of values. All three must give the same payload, and encoding it again must give
// the named map, so old forms turn into the current one at the next save.
TEST(LoginPayloadDecoder, OtherKeyOrderIntegerKeysAndArrayFormReEncodeAsTheNamedMap) {
  const LoginStegoPayloadV1 p = full_payload();
  const Bytes named = encode(p);
  const std::vector<Pair> pairs = pairs_of(named);
  // Beyond guarding the hand-written headers below, 49 means that no field before the last two was
  // left out. Only then does a pair's position equal its field number; one skipped conditional
  // field would shift all that follow it.
  ASSERT_EQ(pairs.size(), 49u);

  Bytes reversed = {0xde, 0x00, 49};
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    reversed.insert(reversed.end(), it->key.begin(), it->key.end());
    reversed.insert(reversed.end(), it->value.begin(), it->value.end());
  }
  Bytes integer_keys = {0xde, 0x00, 49};
  Bytes array_form = {0xdc, 0x00, 49};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Field numbers 0 to 48 are below 128, so each is its own one-byte integer encoding. The array
    // form carries no keys at all and relies on position alone.
    integer_keys.push_back(static_cast<std::uint8_t>(i));
    integer_keys.insert(integer_keys.end(), pairs[i].value.begin(), pairs[i].value.end());
    array_form.insert(array_form.end(), pairs[i].value.begin(), pairs[i].value.end());
  }
  for (const Bytes* input : {&reversed, &integer_keys, &array_form}) {
    auto back = decode(*input);
    ASSERT_TRUE(back) << back.error().detail;
    EXPECT_EQ(*back, p);
    EXPECT_EQ(encode(*back), named);
  }
}

// A map with the five required fields followed by `extra` key/value pairs written by the caller.
Bytes with_required(std::size_t extra, const std::function<void(Writer&)>& more,
                    std::uint64_t version = 1) {
  Writer w;
  // The count has to match what `more` writes: a caller that passes `extra` must write exactly
  // that many key/value pairs, unless it wants a malformed map. Extra pairs come after the
  // required ones.
  w.map_header(5 + extra);
  w.key("version");
  w.u64(version);
  w.key("argon2");
  vk::auth::write_argon2_params(w, {64, 1, 1});
  w.key("stego_key");
  w.fixed32(filled(1));
  w.key("real_hash");
  w.fixed32(filled(2));
  w.key("real_salt");
  w.fixed32(filled(3));
  more(w);
  return w.finish().value();
}

TEST(LoginPayloadDecoder, MissingKeysTakeTheirDefaults) {
  auto p = decode(with_required(0, [](Writer&) {}));
  ASSERT_TRUE(p) << p.error().detail;
  // These three defaults are not zero or false, so simply zero-initialising missing fields would
  // not pass.
  EXPECT_TRUE(p->clear_clipboard);
  EXPECT_EQ(p->auto_lock_minutes, 5u);
  EXPECT_EQ(p->clipboard_clear_seconds, 30u);
  EXPECT_EQ(p->backup_interval_hours, 0u);
  EXPECT_EQ(p->backup_mode, BackupModeV1::localOnly);
  EXPECT_EQ(p->state_generation, 0u);
  EXPECT_FALSE(p->duress || p->kill_verify_key || p->backup_location);
  EXPECT_TRUE(p->entries.empty() && p->registry.empty());
}

TEST(LoginPayloadDecoder, StructuralErrors) {
  struct Case {
    const char* what;
    Bytes input;
    std::string expected;
  };
  auto map_of = [](const std::function<void(Writer&)>& write) {
    Writer w;
    write(w);
    return w.finish().value();
  };
  // Each `expected` text is searched for within the message, so a case may give only the telling
  // part. The binary blob at the top is read like the array form, one byte per field: 1 becomes
  // the version, 2 the state generation, and 3 arrives where argon2 belongs, which is why that
  // message names the argon2 struct.
  const std::vector<Case> cases = {
      {"no version, no argon2", map_of([](Writer& w) {
         // Other required fields are missing too, but the message names version, the first in
         // record order.
         w.map_header(1);
         w.key("stego_key");
         w.fixed32(filled(0));
       }),
       "missing field `version`"},
      {"no argon2", map_of([](Writer& w) {
         w.map_header(1);
         w.key("version");
         w.u64(1);
       }),
       "missing field `argon2`"},
      {"registry twice",
       with_required(2,
                     [](Writer& w) {
                       // Both lists are empty and therefore equal, yet the repeated key alone is
                       // an error: neither the first nor the last one wins.
                       w.key("registry");
                       w.array_header(0);
                       w.key("registry");
                       w.array_header(0);
                     }),
       "duplicate field `registry`"},
      {"version by name and index",
       with_required(1,
                     [](Writer& w) {
                       // Key 0 is the field number of version, which was already given by name.
                       // Duplicates are detected per field, not per spelling of the key.
                       w.u64(0);
                       w.u64(1);
                     }),
       "duplicate field `version`"},
      {"nil key",
       with_required(1,
                     [](Writer& w) {
                       w.nil();
                       w.u64(1);
                     }),
       "invalid type: unit value, expected field identifier"},
      {"truncated unknown value",
       [] {
         // An unknown key is skipped, but its value must still be complete. The array announces
         // three elements and holds one, and as it comes last, the reader runs out of input while
         // skipping.
         Bytes b = with_required(1, [](Writer& w) {
           w.key("future_field");
           w.array_header(3);
           w.u64(1);
         });
         return b;
       }(),
       "IO error while reading marker: failed to fill whole buffer"},
      {"version 256",
       with_required(
           0, [](Writer&) {}, 256),
       "invalid value: integer in field `version`, expected u8"},
      {"empty", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"string at top", {0xa1, 0x41}, "invalid type: string, expected struct LoginStegoPayloadV1"},
      {"bin at top",
       {0xc4, 0x03, 0x01, 0x02, 0x03},
       "invalid type: integer, expected struct Argon2ParamsV1"},
      {"reserved marker", {0xc1}, "wrong msgpack marker"},
      {"duress hash only",
       with_required(1,
                     [](Writer& w) {
                       // A nested record checks its own fields: duress may be left out as a whole,
                       // but once present it needs both hash and salt.
                       w.key("duress");
                       w.map_header(1);
                       w.key("hash");
                       w.fixed32(filled(0));
                     }),
       "missing field `salt`"},
      {"backup mode of the other enumeration",
       with_required(1,
                     [](Writer& w) {
                       // "deviceOnly" is a valid name for a backup location's sync kind, so this
                       // shows that the two enumerations are not mixed up.
                       w.key("backup_mode");
                       w.text("deviceOnly");
                     }),
       "unknown variant (string in field `backup_mode`), expected `localOnly` or `cloud`"},
      {"vault kind in lower case",
       with_required(1,
                     [](Writer& w) {
                       w.key("registry");
                       w.array_header(1);
                       w.map_header(2);
                       w.key("path");
                       w.text("/v");
                       w.key("kind");
                       w.text("container");
                     }),
       "unknown variant"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(failure(c.input).find(c.expected), std::string::npos)
        << c.what << ": " << failure(c.input);
  }
  // Unknown text keys and the integer key 51 are skipped with their (well-formed) values.
  auto skipped = decode(with_required(2, [](Writer& w) {
    // The skipped value is nested, a map holding an array. If skipping stopped too early or too
    // late, the next key would be read from the wrong place.
    w.key("future_field");
    w.map_header(1);
    w.key("x");
    w.array_header(2);
    w.nil();
    w.text("y");
    // The record has 51 fields numbered 0 to 50, so 51 is the first number that belongs to no
    // field.
    w.u64(51);
    w.u64(12345);
  }));
  EXPECT_TRUE(skipped) << skipped.error().detail;
}

TEST(LoginPayloadDecoder, ArrayFormLengths) {
  // Positions 0 to 7 of a valid payload, duress nil.
  auto array_of = [](std::size_t n) {
    Writer w;
    w.array_header(n);
    for (std::size_t i = 0; i < n; ++i) {
      switch (i) {
        case 0:
          w.u64(1);
          break;
        case 1:
          w.u64(9);
          break;
        case 2:
          vk::auth::write_argon2_params(w, {8, 1, 1});
          break;
        case 3:
        case 4:
        case 5:
          w.fixed32(filled(static_cast<std::uint8_t>(i)));
          break;
        case 6:
        case 7:
          w.nil();
          break;
        default:
          w.nil();  // only reached for the over-long array
      }
    }
    return w.finish().value();
  };
  // Eight is the shortest array that is accepted. Everything from position 8 on then takes its
  // default, including those that are not zero.
  auto eight = decode(array_of(8));
  ASSERT_TRUE(eight) << eight.error().detail;
  EXPECT_EQ(eight->state_generation, 9u);
  EXPECT_EQ(eight->auto_lock_minutes, 5u);
  EXPECT_TRUE(eight->clear_clipboard);
  EXPECT_FALSE(eight->duress.has_value());

  const std::string kExpected = ", expected struct LoginStegoPayloadV1 with 51 elements";
  // The number in the message is the position of the first missing field that has no default, not
  // the length given. With one element, state_generation may be missing and argon2 at position 2
  // may not, so it says 2. With six, kill_verify_key may be missing but duress at position 7 may
  // not, so it says 7, although the map form accepts a missing duress.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "invalid length 0" + kExpected}, {1, "invalid length 2" + kExpected},
      {2, "invalid length 2" + kExpected}, {3, "invalid length 3" + kExpected},
      {6, "invalid length 7" + kExpected}, {7, "invalid length 7" + kExpected},
  };
  for (const auto& [n, expected] : cases) EXPECT_EQ(failure(array_of(n)), expected) << n;

  // 51 elements are the whole record (the committed-slot mask nil, then the vaults holding slots,
  // an empty list); 52 are one too many. The 50 of the record before the last field was added
  // still read.
  const std::vector<Pair> pairs = pairs_of(encode(full_payload()));
  ASSERT_EQ(pairs.size(), 49u);
  Bytes full = {0xdc, 0x00, 50};
  for (const auto& pair : pairs) full.insert(full.end(), pair.value.begin(), pair.value.end());
  full.push_back(0xc0);
  EXPECT_EQ(failure(full), "<ok>");
  // The low byte of the count is patched and one value appended, so the header and the contents
  // stay in step and only the length is under test.
  full[2] = 51;
  full.push_back(0x90);
  EXPECT_EQ(failure(full), "<ok>");
  full[2] = 52;
  full.push_back(0xc0);
  EXPECT_EQ(failure(full), "array had incorrect length, expected 51");
}

TEST(LoginPayloadDecoder, VersionIsCheckedFirst) {
  // Version 2 fits the one-byte field, so it is read and then refused by value. That differs from
  // 256 above, which already fails as an integer that does not fit.
  EXPECT_EQ(failure(with_required(
                0, [](Writer&) {}, 2)),
            "unsupported login-stego version: 2");
  // 5000 registry entries are well over the limit of 1024, yet the version is what gets reported:
  // limits of this format mean nothing for a record of another version.
  const Bytes both = with_required(
      1,
      [](Writer& w) {
        w.key("registry");
        w.array_header(5000);
        for (int i = 0; i < 5000; ++i) vk::auth::write_vault_ref(w, {std::nullopt, "/v", {}});
      },
      2);
  EXPECT_EQ(failure(both), "unsupported login-stego version: 2");
  EXPECT_EQ(failure(with_required(
                0, [](Writer&) {}, 0)),
            "unsupported login-stego version: 0");
}

// One list or value at `count` (passes) and one above (fails with `message`).
struct Bound {
  const char* key;
  // The largest value that is still accepted; the test also tries limit + 1, which must fail.
  std::size_t limit;
  // Writes the value for `key`. The number is an element count, a plain setting or a byte length,
  // depending on the case.
  std::function<void(Writer&, std::size_t)> write;
  std::string message;  // empty count: the message has no number
  // False when the message ends without the offending number, so that none is appended to the
  // expected text.
  bool shows_value = true;
};

TEST(LoginPayloadDecoder, EveryBoundAtItsLimitAndOneAbove) {
  StegoEntryV1 entry;
  entry.id = SecretText("i");
  entry.name = SecretText("n");
  entry.entry_type = SecretText("t");
  entry.created_at = SecretText("c");
  entry.updated_at = SecretText("u");
  WalletLinkAccountV1 account;
  account.id = "i";
  const std::vector<Bound> bounds = {
      {"registry", 1024,
       [](Writer& w, std::size_t n) {
         w.array_header(n);
         for (std::size_t i = 0; i < n; ++i) vk::auth::write_vault_ref(w, {std::nullopt, "/", {}});
       },
       "registry entries exceed bound: "},
      {"entries", 100000,
       [&](Writer& w, std::size_t n) {
         w.array_header(n);
         for (std::size_t i = 0; i < n; ++i) vk::auth::write_stego_entry(w, entry);
       },
       "password entries exceed bound: "},
      {"fido2_credentials", 16,
       [](Writer& w, std::size_t n) {
         w.array_header(n);
         StoredCredential c;
         for (std::size_t i = 0; i < n; ++i) vk::auth::write_stored_credential(w, c);
       },
       "fido2 credentials exceed bound: "},
      {"auto_lock_minutes", 1440, [](Writer& w, std::size_t n) { w.u64(n); },
       "auto_lock_minutes out of range: "},
      {"clipboard_clear_seconds", 3600, [](Writer& w, std::size_t n) { w.u64(n); },
       "clipboard_clear_seconds out of range: "},
      {"walletlink_accounts", 64,
       [&](Writer& w, std::size_t n) {
         w.array_header(n);
         for (std::size_t i = 0; i < n; ++i) vk::auth::write_walletlink_account(w, account);
       },
       "walletlink accounts exceed bound: "},
      {"walletlink_accounts", 4096,
       [&](Writer& w, std::size_t n) {
         // Here the number is the byte length of one account's CBOR, not a count of accounts. The
         // oversized account comes second, behind a small one, so checking only the first would
         // not be enough.
         WalletLinkAccountV1 big = account;
         big.hdkey_cbor.assign(n, 0xa1);
         w.array_header(2);
         vk::auth::write_walletlink_account(w, account);
         vk::auth::write_walletlink_account(w, big);
       },
       "walletlink hdkey cbor exceeds bound", false},
      {"walletlink_acknowledged_devices", 256,
       [](Writer& w, std::size_t n) {
         w.array_header(n);
         for (std::size_t i = 0; i < n; ++i) w.text("device");
       },
       "walletlink acknowledged devices exceed bound: "},
  };
  for (const auto& bound : bounds) {
    for (std::size_t n : {bound.limit, bound.limit + 1}) {
      const Bytes input = with_required(1, [&](Writer& w) {
        w.key(bound.key);
        bound.write(w, n);
      });
      // At the limit decoding succeeds; one above, the whole text must match, for example
      // "registry entries exceed bound: 1025".
      const std::string expected =
          n == bound.limit ? "<ok>" : bound.message + (bound.shows_value ? std::to_string(n) : "");
      EXPECT_EQ(failure(input), expected) << bound.key << " " << n;
    }
  }
  // Lower values pass: no lower bound is checked.
  EXPECT_EQ(failure(with_required(2,
                                  [](Writer& w) {
                                    w.key("auto_lock_minutes");
                                    w.u64(0);
                                    w.key("clipboard_clear_seconds");
                                    w.u64(0);
                                  })),
            "<ok>");
}

TEST(LoginPayloadDecoder, BoundsAreCheckedInOrder) {
  // Both lists are one over their limit and entries comes first in the input, but the registry is
  // reported. The order of the checks is fixed and does not follow the order of the keys.
  const Bytes input = with_required(2, [](Writer& w) {
    w.key("entries");
    w.array_header(100001);
    StegoEntryV1 e;
    for (int i = 0; i < 100001; ++i) vk::auth::write_stego_entry(w, e);
    w.key("registry");
    w.array_header(1025);
    for (int i = 0; i < 1025; ++i) vk::auth::write_vault_ref(w, {std::nullopt, "/", {}});
  });
  EXPECT_EQ(failure(input), "registry entries exceed bound: 1025");
}

TEST(LoginPayloadDecoder, EveryTruncationFails) {
  const Bytes bytes = encode(full_payload());
  // Every proper prefix is tried, from no bytes to all but the last. The header promises 49
  // entries, so each cut leaves something unread and must surface as a read error, never as a
  // missing field or a shorter payload.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string text = failure(cut);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. What follows the prefix depends on where the cut falls.
    ASSERT_EQ(text.rfind("IO error while reading ", 0), 0u) << n << ": " << text;
  }
}

TEST(LoginPayloadWipe, ClearsSecretsAndLeavesOptionalsAbsent) {
  // Starting from a payload with values in nearly all fields means that the zeros checked below
  // come from the wipe and were not there before.
  LoginStegoPayloadV1 p = full_payload();
  p.wipe();
  EXPECT_EQ(p.version, 0);
  EXPECT_EQ(p.state_generation, 0u);
  EXPECT_EQ(p.stego_key, Bytes32{});
  EXPECT_EQ(p.real_hash, Bytes32{});
  EXPECT_EQ(p.real_salt, Bytes32{});
  EXPECT_FALSE(p.kill_verify_key || p.recovery_hash || p.recovery_mobile_pubkey ||
               p.recovery_mobile_hmac_key || p.mobile_backup_token_hash || p.duress);
  EXPECT_FALSE(p.hardware_counter_at_success || p.lockout_until ||
               p.mobile_challenge_lockout_until);
  // One sum covers four counters, which full_payload sets to 3, 2, 1440 and 3600. A wiped payload
  // is not a default one: the lock and clipboard times go to 0, not back to 5 and 30.
  EXPECT_EQ(p.total_failed_attempts + p.mobile_challenge_failed_attempts + p.auto_lock_minutes +
                p.clipboard_clear_seconds,
            0u);
  EXPECT_FALSE(p.clear_clipboard || p.require_mobile_for_login ||
               p.require_hardware_key_for_login || p.strict_host_matching ||
               p.primary_trust_root_enforced || p.walletlink_enabled || p.crypto_balance_consent);
  EXPECT_FALSE(p.primary_trust_root_kind || p.primary_trust_root_binding_id);
  EXPECT_TRUE(p.entries.empty());
  EXPECT_TRUE(p.walletlink_acknowledged_devices.empty());
  // Non-secret bookkeeping is released without a wipe, so it is still there until destruction.
  EXPECT_EQ(p.registry.size(), 2u);
}

// Clearing an optional key (removing the kill code, unpairing the phone) only lowers the optional's
// flag: the key's bytes stay where they were, and a copy or move of the payload carries them
// along. The wipe must reach them all the same, or they outlive the payload.
TEST(LoginPayloadWipe, KeysOfOptionalsClearedEarlierAreZeroed) {
  // Reads the optional's own memory, because an empty optional offers no other way to see what is
  // left in it. This relies on the standard library placing the value at the start of the object,
  // before the flag. The dereference inside sizeof is not evaluated, so an empty optional is fine
  // here.
  auto storage_is_zero = [](const auto& optional_value) {
    const auto* raw = reinterpret_cast<const unsigned char*>(&optional_value);
    return std::all_of(raw, raw + sizeof(*optional_value), [](unsigned char c) { return c == 0; });
  };
  // Path 0 wipes the payload whose keys were reset, path 1 one that it was copied over, and path 2
  // one that it was moved over.
  for (int path = 0; path < 3; ++path) {
    LoginStegoPayloadV1 changed = full_payload();
    changed.kill_verify_key.reset();
    changed.recovery_hash.reset();
    changed.recovery_mobile_pubkey.reset();
    changed.recovery_mobile_hmac_key.reset();
    changed.mobile_backup_token_hash.reset();
    changed.hardware_counter_at_success.reset();
    changed.lockout_until.reset();
    changed.mobile_challenge_lockout_until.reset();
    // The wiped payload: the changed copy itself, or the open payload it replaces.
    LoginStegoPayloadV1 open = full_payload();
    // `open` holds keys of its own before the assignment. Assigning empty optionals over them
    // makes them absent without promising to clear the bytes underneath.
    if (path == 1) open = changed;
    if (path == 2) open = std::move(changed);
    LoginStegoPayloadV1& p = path == 0 ? changed : open;
    p.wipe();
    EXPECT_TRUE(storage_is_zero(p.kill_verify_key)) << path;
    EXPECT_TRUE(storage_is_zero(p.recovery_hash)) << path;
    EXPECT_TRUE(storage_is_zero(p.recovery_mobile_pubkey)) << path;
    EXPECT_TRUE(storage_is_zero(p.recovery_mobile_hmac_key)) << path;
    EXPECT_TRUE(storage_is_zero(p.mobile_backup_token_hash)) << path;
    EXPECT_TRUE(storage_is_zero(p.hardware_counter_at_success)) << path;
    EXPECT_TRUE(storage_is_zero(p.lockout_until)) << path;
    EXPECT_TRUE(storage_is_zero(p.mobile_challenge_lockout_until)) << path;
    // Zeroing the memory must not turn the optionals back on: a key of 32 zeros that counts as
    // present would be a different state from having no key.
    EXPECT_FALSE(p.kill_verify_key || p.recovery_hash || p.lockout_until) << path;
  }
}

}  // namespace
