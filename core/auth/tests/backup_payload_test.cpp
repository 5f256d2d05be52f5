/*
 * Pins down the encoding of backup payloads: the exact bytes written, the forms accepted when
 * reading, and the messages given on refusal. Most inputs start from example_login_payload, which
 * goes through build_backup_payload and the encoder, or from example_fields, a list of name and
 * writer pairs that helpers edit before as_map or as_array turns it into bytes. The first test
 * ties the two routes together by requiring the same bytes from both, so the edited lists differ
 * from a known good payload just where a test changes them. Later tests cover the wiping of key
 * bytes on destruction and the decoding of damaged input.
 */
#include "vk/auth/backup_payload.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vk::auth {
namespace {

using namespace std::string_literals;

using vk::codec::Writer;
using Bytes = std::vector<std::uint8_t>;
using FieldWriter = std::function<void(Writer&)>;
using Fields = std::vector<std::pair<std::string, FieldWriter>>;

// Copies the buffer into a plain vector so that it can be compared, indexed and altered with
// ordinary container operations.
Bytes bytes_of(const vk::memory::SecretBuffer& b) {
  return Bytes(b.data(), b.data() + b.size());
}

// Writes the one-byte MessagePack string header by hand, independently of Writer. The length has
// to stay below 32, since it shares the byte with the 0xa0 marker: 31, the length of
// "walletlink_acknowledged_devices", gives 0xbf, while 32 would set a bit that is already set and
// read as length 0.
void put_text(Bytes& out, std::string_view s) {
  out.push_back(static_cast<std::uint8_t>(0xa0 | s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// The values match example_fields one for one. Changing a number here means changing it there and
// in the expected bytes of the first test.
LoginStegoPayloadV1 example_login_payload() {
  LoginStegoPayloadV1 p;
  p.auto_lock_minutes = 5;
  p.clear_clipboard = true;
  p.clipboard_clear_seconds = 30;
  p.strict_host_matching = true;
  p.walletlink_enabled = false;
  p.crypto_balance_consent = false;
  p.backup_enabled = false;
  p.backup_mode = BackupModeV1::localOnly;
  p.backup_interval_hours = 24;
  // Fields a backup never carries.
  p.stego_key.fill(0x11);
  p.real_hash.fill(0x22);
  p.changes_since_backup = 9;
  return p;
}

// Fills the texts with distinct values and gives each list one element, so that a round trip also
// passes through the nested custom field and password history records. The id is a parameter so
// that tests can tell entries apart and check their order.
StegoEntryV1 sample_entry(std::string_view id) {
  StegoEntryV1 e;
  e.id = SecretText(id);
  e.name = SecretText("Mail");
  e.entry_type = SecretText("login");
  e.username = SecretText("ada");
  e.password = SecretText("correct horse");
  e.url = SecretText("https://mail.example");
  e.category = SecretText("work");
  e.tags.emplace_back("a");
  e.custom_fields.push_back(
      CustomFieldV1{SecretText("pin"), SecretText("1234"), true, CustomFieldKind::password});
  e.password_history.push_back(
      PasswordHistoryV1{SecretText("old"), SecretText("2024-01-01T00:00:00Z")});
  e.favorite = true;
  e.created_at = SecretText("2024-01-01T00:00:00Z");
  e.updated_at = SecretText("2024-02-01T00:00:00Z");
  return e;
}

// The map of the example vault, field by field, so that tests can drop, repeat or replace one.
Fields example_fields() {
  // The order is part of the data: as_array drops the names, so each value is then identified by
  // its place in this list alone.
  return {
      {"schema_version", [](Writer& w) { w.u64(1); }},
      {"entries", [](Writer& w) { w.array_header(0); }},
      {"auto_lock_minutes", [](Writer& w) { w.u64(5); }},
      {"clear_clipboard", [](Writer& w) { w.boolean(true); }},
      {"clipboard_clear_seconds", [](Writer& w) { w.u64(30); }},
      {"strict_host_matching", [](Writer& w) { w.boolean(true); }},
      {"walletlink_enabled", [](Writer& w) { w.boolean(false); }},
      {"walletlink_accounts", [](Writer& w) { w.array_header(0); }},
      {"walletlink_acknowledged_devices", [](Writer& w) { w.array_header(0); }},
      {"crypto_balance_consent", [](Writer& w) { w.boolean(false); }},
      {"backup_enabled", [](Writer& w) { w.boolean(false); }},
      {"backup_mode", [](Writer& w) { w.text("localOnly"); }},
      {"backup_interval_hours", [](Writer& w) { w.u64(24); }},
  };
}

// The header counts the list as it stands, without looking for repeated names. A name added twice
// therefore gives a well-formed map with a duplicate key, which is what the duplicate field case
// needs.
Bytes as_map(const Fields& fields) {
  Writer w;
  w.map_header(fields.size());
  for (const auto& [name, write] : fields) {
    w.key(name);
    write(w);
  }
  return *w.finish();
}

// Writes the values without their names, so a field added by with() lands at the next free
// position whatever it is called.
Bytes as_array(const Fields& fields) {
  Writer w;
  w.array_header(fields.size());
  for (const auto& field : fields) field.second(w);
  return *w.finish();
}

// Takes the list by value, so the caller's copy keeps the field. A name that is not in the list
// leaves the result unchanged without any signal.
Fields without(Fields fields, std::string_view name) {
  std::erase_if(fields, [&](const auto& f) { return f.first == name; });
  return fields;
}

// The writer is moved into the matching field, so the name must occur at most once: a second match
// would receive a moved-from function.
Fields replaced(Fields fields, std::string_view name, FieldWriter write) {
  for (auto& f : fields) {
    if (f.first == name) f.second = std::move(write);
  }
  return fields;
}

// Appends without checking for an existing field of that name, so it serves both to add optional
// fields and to repeat one.
Fields with(Fields fields, std::string name, FieldWriter write) {
  fields.emplace_back(std::move(name), std::move(write));
  return fields;
}

// An entry in its shortest accepted form: the five required texts, empty, under integer keys.
void write_minimal_entries(Writer& w, std::size_t count) {
  // Each entry takes 11 bytes: one for the map header and five pairs of a one-byte key and a
  // one-byte empty text. This keeps the input of 100001 entries at about 1.1 MB.
  w.array_header(count);
  for (std::size_t i = 0; i < count; ++i) {
    w.map_header(5);
    for (std::uint64_t key : {0, 1, 2, 12, 13}) {
      w.u64(key);
      w.text("");
    }
  }
}

// Returns a marker text on success, so a payload that should have been refused shows up as a
// mismatch instead of a read of a missing error. The error kind is checked here, which covers each
// caller that compares just the message.
std::string decode_error(const Bytes& bytes) {
  auto decoded = decode_backup_payload(bytes);
  if (decoded) return "(decoded)";
  EXPECT_EQ(decoded.error().kind, AuthErrorKind::CryptoError);
  return decoded.error().detail;
}

// The two values use different fill bytes, so a reader or writer that swapped them would fail the
// comparison.
CarrierMoveMaterialV1 sample_move() {
  CarrierMoveMaterialV1 m;
  m.position_key.fill(0xA1);
  m.qr_factor.fill(0xB2);
  return m;
}

// The cast wraps modulo 256, so i = 20 gives 260 and is stored as 4. Neighbouring bytes differ,
// which makes a shifted or dropped slot byte visible. Passing another length builds a record that
// the decoder must refuse.
VaultRescueSlotsV1 sample_slots(std::size_t n = kVaultRescueSlotsBytes) {
  VaultRescueSlotsV1 s;
  for (std::size_t i = 0; i < n; ++i) s.slots.push_back(static_cast<std::uint8_t>(i * 13));
  return s;
}

TEST(BackupPayloadTest, ExampleVaultEncodesToTheKnownBytes) {
  const auto login = example_login_payload();
  const auto backup = build_backup_payload(login);
  auto encoded = encode_backup_payload(backup);
  ASSERT_TRUE(encoded);

  // 0x8d is a map header for 13 pairs (0x80 | 13). The three optional fields are unset and add no
  // pair, not even a nil one.
  Bytes expected = {0x8d};
  const auto pair = [&](std::string_view name, std::initializer_list<std::uint8_t> value) {
    put_text(expected, name);
    expected.insert(expected.end(), value);
  };
  pair("schema_version", {0x01});
  pair("entries", {0x90});
  pair("auto_lock_minutes", {0x05});
  pair("clear_clipboard", {0xc3});
  pair("clipboard_clear_seconds", {0x1e});
  pair("strict_host_matching", {0xc3});
  pair("walletlink_enabled", {0xc2});
  pair("walletlink_accounts", {0x90});
  pair("walletlink_acknowledged_devices", {0x90});
  pair("crypto_balance_consent", {0xc2});
  pair("backup_enabled", {0xc2});
  // The value is itself a text with a header, so it goes through put_text and not through pair,
  // which appends raw value bytes.
  put_text(expected, "backup_mode");
  put_text(expected, "localOnly");
  pair("backup_interval_hours", {0x18});
  EXPECT_EQ(bytes_of(*encoded), expected);
  EXPECT_EQ(as_map(example_fields()), expected);  // the test's own builder agrees
}

TEST(BackupPayloadTest, OptionalFieldsChangeTheHeaderAndComeLastInOrder) {
  auto backup = build_backup_payload(example_login_payload());
  backup.carrier_move = sample_move();
  auto with_move = encode_backup_payload(backup);
  ASSERT_TRUE(with_move);
  // One optional field raises the count from 13 to 14, and the second one below to 15, the most
  // that a one-byte map header can hold.
  EXPECT_EQ((*with_move)[0], 0x8e);

  backup.vault_rescues = sample_slots();
  auto with_both = encode_backup_payload(backup);
  ASSERT_TRUE(with_both);
  const Bytes bytes = bytes_of(*with_both);
  EXPECT_EQ(bytes[0], 0x8f);
  const std::string text(bytes.begin(), bytes.end());
  // The marker byte is part of the search, so the match is the key and not the same letters inside
  // a value. The literal is split because a hex escape takes as many hex digits as follow, and the
  // "c" of the name would be read as one. The offsets used below skip the key: 13 is one marker
  // byte plus 12 letters, and 14 is one plus 13.
  const auto move_at = text.find(
      "\xac"
      "carrier_move");
  const auto slots_at = text.find(
      "\xad"
      "vault_rescues");
  ASSERT_NE(move_at, std::string::npos);
  ASSERT_NE(slots_at, std::string::npos);
  EXPECT_LT(move_at, slots_at);
  // carrier_move: a map of two 32-byte values, each 0xdc 0x00 0x20 and 32 integers.
  EXPECT_EQ(text.substr(move_at + 13, 1 + 13 + 3), "\x82\xacposition_key\xdc\x00\x20"s);
  // slots: an array of 3376 integers.
  EXPECT_EQ(text.substr(slots_at + 14, 1 + 6 + 3), "\x81\xa5slots\xdc\x0d\x30"s);

  auto decoded = decode_backup_payload(bytes);
  ASSERT_TRUE(decoded) << decoded.error().diagnostic();
  EXPECT_EQ(*decoded, backup);
}

// Sets all three optional fields as well, which makes 16 pairs and so goes past the 15 that fit a
// one-byte map header.
TEST(BackupPayloadTest, EveryFieldRoundTrips) {
  auto login = example_login_payload();
  login.entries.push_back(sample_entry("one"));
  login.entries.push_back(sample_entry("two"));
  WalletLinkAccountV1 account{"0b0f3a5e-1c2d-4e5f-8a9b-0c1d2e3f4a5b",
                              "Cold",
                              {0xa2, 0x01, 0x02},
                              true,
                              "2024-03-01T00:00:00Z",
                              std::string("vendor")};
  login.walletlink_accounts.push_back(account);
  login.walletlink_acknowledged_devices.emplace_back("device-1");
  login.walletlink_enabled = true;
  login.crypto_balance_consent = true;
  login.backup_enabled = true;
  login.backup_mode = BackupModeV1::cloud;
  auto backup = build_backup_payload(login);
  backup.carrier_move = sample_move();
  backup.vault_rescues = sample_slots();
  // Sets the lowest and the highest bit of the 16-bit value, so cutting it to 8 bits or swapping
  // its bytes would change it.
  backup.vault_rescues_committed = 0x8001;

  auto encoded = encode_backup_payload(backup);
  ASSERT_TRUE(encoded);
  auto decoded = decode_backup_payload(encoded->bytes());
  ASSERT_TRUE(decoded) << decoded.error().diagnostic();
  EXPECT_EQ(*decoded, backup);
  // Checking some fields one by one backs up the whole-record comparison, which could not reveal a
  // loss in a field that operator== left out.
  EXPECT_EQ(decoded->vault_rescues_committed, std::optional<std::uint16_t>(0x8001));
  EXPECT_EQ(decoded->entries.size(), 2u);
  EXPECT_EQ(decoded->entries[1].id.view(), "two");
  EXPECT_EQ(decoded->walletlink_accounts, login.walletlink_accounts);
  EXPECT_EQ(decoded->backup_mode, BackupModeV1::cloud);
}

TEST(BackupPayloadTest, BuildCopiesOnlyCarriedFieldsAndSharesNothing) {
  auto login = example_login_payload();
  login.entries.push_back(sample_entry("one"));
  login.walletlink_acknowledged_devices.emplace_back("device-1");
  // The snapshot is compared twice: after building, to show that the source is left as it was, and
  // again after the copy has been altered and wiped.
  const LoginStegoPayloadV1 before = login;
  auto backup = build_backup_payload(login);
  EXPECT_EQ(login, before);
  EXPECT_FALSE(backup.carrier_move);
  EXPECT_FALSE(backup.vault_rescues);
  EXPECT_EQ(backup.entries, login.entries);
  EXPECT_NE(backup.entries[0].password.view().data(), login.entries[0].password.view().data());

  // Writes through the copy at three depths: an entry text, a text in a nested custom field and a
  // device text. If one of them shared storage with the login payload, the comparison with the
  // snapshot below would fail.
  backup.entries[0].password.str()[0] = 'X';
  backup.entries[0].custom_fields[0].value.str()[0] = 'X';
  backup.walletlink_acknowledged_devices[0].str()[0] = 'X';
  zeroize_stego_entries(backup.entries);
  EXPECT_EQ(login, before);

  const auto clone = clone_stego_entry(before.entries[0]);
  EXPECT_EQ(clone, before.entries[0]);
}

TEST(BackupPayloadTest, ReadsOtherFormsAndSkipsUnknownKeys) {
  // Unknown keys are skipped; integer keys name fields by position; 16 and above are unknown.
  Fields fields = without(example_fields(), "entries");
  fields = with(fields, "categories", [](Writer& w) { w.array_header(1), w.text("x"); });
  fields = with(fields, "history", [](Writer& w) { w.map_header(0); });
  Writer w;
  // The two extra pairs are the integer keys 1 and 16 written after the loop. The named entries
  // field was taken out first, so key 1 is the sole source of entries.
  w.map_header(fields.size() + 2);
  for (const auto& [name, write] : fields) {
    w.key(name);
    write(w);
  }
  w.u64(1);  // entries
  write_minimal_entries(w, 2);
  // The record has 16 fields at positions 0 to 15, so 16 is the first integer key that names none
  // of them.
  w.u64(16);
  w.text("ignored");
  auto decoded = decode_backup_payload(*w.finish());
  ASSERT_TRUE(decoded) << decoded.error().diagnostic();
  EXPECT_EQ(decoded->entries.size(), 2u);

  // nil or absent optional fields are absent.
  for (const auto& bytes :
       {as_map(example_fields()),
        as_map(with(with(example_fields(), "carrier_move", [](Writer& w) { w.nil(); }),
                    "vault_rescues", [](Writer& w) { w.nil(); }))}) {
    auto d = decode_backup_payload(bytes);
    ASSERT_TRUE(d) << d.error().diagnostic();
    EXPECT_FALSE(d->carrier_move);
    EXPECT_FALSE(d->vault_rescues);
  }

  // Array form: 13 elements (both optional fields absent) or 14; bytes after the value ignored.
  Bytes thirteen = as_array(example_fields());
  // 0xc1 is the one byte that MessagePack never assigns, so decoding would fail if the reader went
  // on past the end of the array.
  thirteen.push_back(0xc1);
  auto from_array = decode_backup_payload(thirteen);
  ASSERT_TRUE(from_array) << from_array.error().diagnostic();
  EXPECT_EQ(from_array->backup_interval_hours, 24u);
  EXPECT_FALSE(from_array->carrier_move);
  // The fourteenth element is read as carrier_move because of its position. Its own value is in
  // array form too, with position_key before qr_factor.
  auto fourteen =
      decode_backup_payload(as_array(with(example_fields(), "carrier_move", [](Writer& w) {
        w.array_header(2);
        w.fixed32(sample_move().position_key);
        w.fixed32(sample_move().qr_factor);
      })));
  ASSERT_TRUE(fourteen) << fourteen.error().diagnostic();
  EXPECT_EQ(fourteen->carrier_move, sample_move());

  // The nested records also accept integer keys and the array form.
  auto nested = decode_backup_payload(as_map(with(example_fields(), "vault_rescues", [](Writer& w) {
    w.map_header(1);
    w.u64(0);
    w.bytes(sample_slots().slots);
  })));
  ASSERT_TRUE(nested) << nested.error().diagnostic();
  EXPECT_EQ(nested->vault_rescues, sample_slots());
}

TEST(BackupPayloadTest, RefusedInputs) {
  const auto missing_qr = with(example_fields(), "carrier_move", [](Writer& w) {
    w.map_header(1);
    w.key("position_key");
    w.fixed32(sample_move().position_key);
  });
  const auto short_slots = with(example_fields(), "vault_rescues", [](Writer& w) {
    w.map_header(1);
    w.key("slots");
    w.bytes(sample_slots(3375).slots);
  });
  const auto empty_slots_array =
      with(example_fields(), "vault_rescues", [](Writer& w) { w.array_header(0); });
  // The 13 base fields and four nils make 17 elements, one more than the 16 the record has, so the
  // array form is refused for its surplus.
  auto sixteen = example_fields();
  sixteen = with(sixteen, "carrier_move", [](Writer& w) { w.nil(); });
  sixteen = with(sixteen, "vault_rescues", [](Writer& w) { w.nil(); });
  sixteen = with(sixteen, "vault_rescues_committed", [](Writer& w) { w.nil(); });
  sixteen = with(sixteen, "extra", [](Writer& w) { w.nil(); });
  // Drops backup_interval_hours, the last field that the array form must contain. Thirteen
  // elements are accepted elsewhere, so this is the nearest length that fails.
  auto twelve = example_fields();
  twelve.pop_back();
  // A map with one pair whose key is nil, which is neither a field name nor a field position.
  Writer nil_key;
  nil_key.map_header(1);
  nil_key.nil();
  nil_key.u64(1);

  // These messages are compared in full, so rewording one in the decoder means changing it here.
  // The schema case lacks the "backup payload decode" prefix because the bytes were read without
  // error and the version was refused afterwards.
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"empty input",
       {},
       "backup payload decode: IO error while reading marker: failed to fill whole buffer"},
      {"empty map", {0x80}, "backup payload decode: missing field `schema_version`"},
      {"no backup_mode", as_map(without(example_fields(), "backup_mode")),
       "backup payload decode: missing field `backup_mode`"},
      {"entries twice",
       as_map(with(example_fields(), "entries", [](Writer& w) { w.array_header(0); })),
       "backup payload decode: duplicate field `entries`"},
      {"carrier_move without qr_factor", as_map(missing_qr),
       "backup payload decode: missing field `qr_factor`"},
      {"3375 slot bytes", as_map(short_slots),
       "backup payload decode: vault rescue slots must be 3376 bytes, got 3375"},
      {"slots record as empty array", as_map(empty_slots_array),
       "backup payload decode: invalid length 0, expected struct VaultRescueSlotsV1 with 1 "
       "element"},
      {"12 elements", as_array(twelve),
       "backup payload decode: invalid length 12, expected struct BackupPayloadV1 with 16 "
       "elements"},
      {"schema 2",
       as_map(replaced(example_fields(), "schema_version", [](Writer& w) { w.u64(2); })),
       "unsupported backup payload schema version: 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.bytes), c.message) << c.name;
  }
  // Shapes that fail in the reader, whatever its exact words.
  for (const auto& bytes :
       {as_array(sixteen), *nil_key.finish(), Bytes{0x05}, Bytes{0xc4, 0x01, 0x01},
        as_map(replaced(example_fields(), "schema_version", [](Writer& w) { w.u64(256); })),
        as_map(replaced(example_fields(), "clear_clipboard", [](Writer& w) { w.u64(1); }))}) {
    // rfind with start position 0 can match just at the beginning, so this is a prefix test.
    // Schema version 256 belongs here while 2 does not: 256 is refused as the field is read,
    // whereas 2 is read and then rejected by the version check.
    EXPECT_EQ(decode_error(bytes).rfind("backup payload decode: ", 0), 0u);
  }
  EXPECT_NE(decode_error(Bytes{0x05}).find("struct BackupPayloadV1"), std::string::npos);
}

TEST(BackupPayloadTest, EntryBoundAndItsOrderAfterTheSchemaCheck) {
  // The count is captured by value because the returned writer runs later, when as_map calls it,
  // after this lambda has returned.
  const auto entries = [](std::size_t n) {
    return [n](Writer& w) { write_minimal_entries(w, n); };
  };
  auto at_bound =
      decode_backup_payload(as_map(replaced(example_fields(), "entries", entries(100000))));
  ASSERT_TRUE(at_bound) << at_bound.error().diagnostic();
  EXPECT_EQ(at_bound->entries.size(), 100000u);
  EXPECT_EQ(decode_error(as_map(replaced(example_fields(), "entries", entries(100001)))),
            "backup entries exceed bound: 100001");
  // Breaks both rules at once to fix the order of the checks: the version is reported, not the
  // entry count.
  auto both = replaced(example_fields(), "entries", entries(100001));
  both = replaced(both, "schema_version", [](Writer& w) { w.u64(2); });
  EXPECT_EQ(decode_error(as_map(both)), "unsupported backup payload schema version: 2");
}

TEST(BackupPayloadTest, DestructionWipesCarrierMoveBytes) {
  // Destroy a payload in storage we own and look at what it leaves behind in place.
  alignas(BackupPayloadV1) unsigned char storage[sizeof(BackupPayloadV1)];
  // Placement new puts the payload in a local array that outlives it, so the bytes can still be
  // inspected after the destructor has run. std::optional keeps its value inside itself, hence the
  // key bytes lie within this array.
  auto* payload = new (storage) BackupPayloadV1();
  payload->carrier_move = sample_move();
  const auto* key = payload->carrier_move->position_key.data();
  // The offset is worked out while the object is alive, since the optional must not be accessed
  // once the payload is destroyed.
  const std::size_t offset = static_cast<std::size_t>(key - storage);
  payload->~BackupPayloadV1();
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(storage[offset + i], 0) << i;

  // The same for a payload as the reader hands it out: both 32-byte values are gone.
  BackupPayloadV1 source;
  source.carrier_move = sample_move();
  auto encoded = encode_backup_payload(source);
  ASSERT_TRUE(encoded);
  auto decoded = decode_backup_payload(encoded->bytes());
  ASSERT_TRUE(decoded);
  // The array can be used again because the first payload was destroyed explicitly. Moving the
  // decoded payload in places its two 32-byte values inside the array, and their offsets are taken
  // anew.
  payload = new (storage) BackupPayloadV1(std::move(*decoded));
  const std::size_t position =
      static_cast<std::size_t>(payload->carrier_move->position_key.data() - storage);
  const std::size_t factor =
      static_cast<std::size_t>(payload->carrier_move->qr_factor.data() - storage);
  payload->~BackupPayloadV1();
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(storage[position + i], 0) << i;
    EXPECT_EQ(storage[factor + i], 0) << i;
  }

  std::optional<CarrierMoveMaterialV1> move = sample_move();
  // Besides wiping, the function has to leave the optional empty, so that no zeroed key can pass
  // for a present one.
  zeroize_carrier_move_material(move);
  EXPECT_FALSE(move);
  std::optional<VaultRescueSlotsV1> slots = sample_slots();
  zeroize_vault_rescue_slots(slots);
  EXPECT_FALSE(slots);
}

}  // namespace
}  // namespace vk::auth

namespace vk::auth {
namespace {

// Damaged payloads must fail cleanly (or decode), never read out of bounds: flip, cut and splice
// bytes of a full encoding and decode each result under the sanitizers.
TEST(BackupPayloadTest, DamagedEncodingsFailCleanly) {
  auto login = example_login_payload();
  login.entries.push_back(sample_entry("one"));
  login.walletlink_acknowledged_devices.emplace_back("device-1");
  auto backup = build_backup_payload(login);
  backup.carrier_move = sample_move();
  backup.vault_rescues = sample_slots();
  auto encoded = encode_backup_payload(backup);
  ASSERT_TRUE(encoded);
  const Bytes good = bytes_of(*encoded);
  // Positions before the slot array, where the structure is dense.
  const std::size_t dense = good.size() - kVaultRescueSlotsBytes;
  // The fixed seed gives the same damage in each run, so a failing round can be reproduced. The
  // arithmetic is unsigned and wraps modulo 2^32 by definition.
  std::uint32_t state = 12345;
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = good;
    switch (round % 3) {
      case 0:
        // Since C++17 the right side of an assignment is evaluated first, so the first draw gives
        // the new byte and the second its position. The new byte can equal the old one, which
        // leaves that round's payload intact.
        damaged[next() % dense] = static_cast<std::uint8_t>(next());
        break;
      case 1:
        // The remainder lies between 0 and size - 1, so the result is always shorter than the
        // original and may be empty.
        damaged.resize(next() % good.size());
        break;
      case 2: {
        const std::size_t at = next() % dense;
        // Removes 1 to 8 bytes. The start lies before dense and at least 3376 bytes follow that
        // point, so the end of the range cannot pass the end of the vector.
        damaged.erase(damaged.begin() + at, damaged.begin() + at + 1 + next() % 8);
        break;
      }
    }
    auto decoded = decode_backup_payload(damaged);
    // Success is allowed, since a changed letter inside a text still gives a valid payload. What
    // matters is that a refusal carries the usual error kind.
    if (!decoded) {
      EXPECT_EQ(decoded.error().kind, AuthErrorKind::CryptoError);
    }
  }
}

}  // namespace
}  // namespace vk::auth
