// Credential, duress, vault reference and Argon2id parameter records: bytes, forms, errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vk/auth/credential_records.hpp"

namespace {

using vk::auth::Argon2ParamsV1;
using vk::auth::Bytes32;
using vk::auth::DuressAuthV1;
using vk::auth::StoredCredential;
using vk::auth::StoredPublicKeyType;
using vk::auth::VaultKindV1;
using vk::auth::VaultRefV1;
using vk::codec::Reader;
using vk::codec::Result;
using vk::codec::Writer;
using Bytes = std::vector<std::uint8_t>;

// Hand-rolled MessagePack input builder, independent of the writer under test.
struct Mp {
  // The bytes built so far. Each method appends here and returns the same object, so calls can be
  // chained. A chain started on a temporary must be copied or used before the full expression
  // ends.
  Bytes b;
  Mp& raw(std::initializer_list<int> bytes) {
    for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  // Holds up to 15 pairs, because the count shares the header byte with 0x80. The caller must then
  // append exactly that many keys and values; nothing checks it.
  Mp& map(std::size_t n) { return raw({0x80 | static_cast<int>(n)}); }
  // From 16 elements on, the header is 0xdc and a big-endian 16-bit count, so 32 gives dc 00 20.
  // Counts above 65535 do not fit.
  Mp& arr(std::size_t n) {
    return n < 16 ? raw({0x90 | static_cast<int>(n)})
                  : raw({0xdc, static_cast<int>(n >> 8), static_cast<int>(n & 0xff)});
  }
  // Uses the one-byte string header, so the text must be shorter than 32 bytes.
  Mp& str(std::string_view s) {
    raw({0xa0 | static_cast<int>(s.size())});
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The length is a single byte, so at most 255 bytes can be given.
  Mp& bin(const Bytes& bytes) {
    raw({0xc4, static_cast<int>(bytes.size())});
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Values from 128 up take the nine-byte form even where a shorter one exists: 128 becomes cf
  // followed by seven zero bytes and 80. That suits reader input, but expected writer output above
  // 127 has to be spelled out with raw().
  Mp& u(std::uint64_t v) {
    if (v < 128) return raw({static_cast<int>(v)});
    raw({0xcf});
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A byte string in the form of an array with one integer per byte, as opposed to bin(). A value
  // of 128 or more costs nine bytes per element here.
  Mp& bytes(std::size_t n, int value) {
    arr(n);
    for (std::size_t i = 0; i < n; ++i) u(static_cast<std::uint64_t>(value));
    return *this;
  }
  Mp& nil() { return raw({0xc0}); }
  Mp& boolean(bool v) { return raw({v ? 0xc3 : 0xc2}); }
  // Splices in a value or a key and value pair built elsewhere. It does not adjust a map or array
  // count, so the header must already allow for it.
  Mp& append(const Mp& other) {
    b.insert(b.end(), other.b.begin(), other.b.end());
    return *this;
  }
};

// Runs one record writer on a fresh Writer. value() throws if finishing failed, so a writer error
// ends the test instead of giving empty bytes.
template <class T>
Bytes written(void (*write)(Writer&, const T&), const T& value) {
  Writer w;
  write(w, value);
  return w.finish().value();
}

// Runs one record reader over the bytes, starting from a default-constructed record, and passes on
// its error unchanged. It does not check whether bytes remain after the record.
template <class T>
Result<T> read(Result<void> (*reader)(Reader&, T&), const Bytes& bytes) {
  Reader r(bytes);
  T out;
  auto st = reader(r, out);
  if (!st) return std::unexpected(st.error());
  return out;
}

// Gives success a text of its own, so that a record accepted by mistake shows up as a plain string
// mismatch.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "<ok>" : r.error().message();
}

Result<StoredCredential> read_credential(const Bytes& b) {
  return read(vk::auth::read_stored_credential, b);
}

StoredCredential full_credential() {
  StoredCredential c;
  c.credential_id = Bytes(64, 0x9a);
  c.aaguid.fill(0);
  c.aaguid[15] = 0xff;
  // Above 2147483647, the largest signed 32-bit value, but within the unsigned range, so a signed
  // counter would not survive the round trip.
  c.last_sign_count = 4000000000u;
  c.public_key_der = {0x30, 0x59, 0x30, 0x13};
  c.public_key_type = StoredPublicKeyType::ed25519;
  c.display_name = "Blue key";
  c.registered_at = 1767225600;
  c.last_used_at = 1767225700;
  Bytes32 salt{};
  // The salt runs from 200 to 231. All of these are above 127, so each takes a marker byte and a
  // value byte when written as an integer.
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(200 + i);
  c.prf_salt = salt;
  c.uv_policy = 1;
  c.wrapped_seal_secret = Bytes{1, 2, 200};
  c.sealed = true;
  return c;
}

// The map of a credential with only the required fields.
Mp required_credential_map(std::size_t extra) {
  // The header already counts the extra pairs, so the caller must append exactly that many or the
  // reader will run out of input. With five required fields, extra can be at most 10 before the
  // one-byte header is full.
  Mp m;
  m.map(5 + extra)
      .str("credential_id")
      .bytes(3, 7)
      .str("aaguid")
      .bytes(16, 0)
      .str("last_sign_count")
      .u(0)
      .str("display_name")
      .str("k")
      .str("registered_at")
      .u(5);
  return m;
}

TEST(StoredCredentialWriter, EveryFieldIsWrittenAbsentOnesAsNil) {
  StoredCredential c;
  c.credential_id = {1};
  c.display_name = "k";
  c.aaguid[3] = 0xff;
  Mp expected;
  // 0x8c announces 12 pairs, which is the whole record: absent optional fields are still written,
  // with nil as their value. In the aaguid, just the element at index 3 is 0xff and needs the
  // two-byte form cc ff, while the 15 zeros take one byte each.
  expected.raw({0x8c})
      .str("credential_id")
      .raw({0x91, 0x01})
      .str("aaguid")
      .raw({0xdc, 0x00, 0x10, 0, 0, 0, 0xcc, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
      .str("last_sign_count")
      .u(0)
      .str("public_key_der")
      .raw({0x90})
      .str("public_key_type")
      .str("ecdsa256")
      .str("display_name")
      .str("k")
      .str("registered_at")
      .u(0)
      .str("last_used_at")
      .nil()
      .str("prf_salt")
      .nil()
      .str("uv_policy")
      .u(0)
      .str("wrapped_seal_secret")
      .nil()
      .str("sealed")
      .boolean(false);
  const Bytes bytes = written(vk::auth::write_stored_credential, c);
  EXPECT_EQ(bytes, expected.b);
  auto back = read_credential(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
  // The nils must come back as absent values, not as zero timestamps or empty byte lists.
  EXPECT_FALSE(back->last_used_at || back->prf_salt || back->wrapped_seal_secret);
}

TEST(StoredCredentialWriter, FullRecordRoundTrips) {
  const StoredCredential c = full_credential();
  const Bytes bytes = written(vk::auth::write_stored_credential, c);
  auto back = read_credential(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
  // The list writer and reader keep order.
  Writer w;
  StoredCredential second = c;
  // The records differ in the display name alone, which is enough for the comparison to notice if
  // the list came back in another order.
  second.display_name = "Red key";
  vk::auth::write_stored_credentials(w, {c, second});
  const Bytes list_bytes = w.finish().value();
  Reader r(list_bytes);
  auto list = vk::auth::read_stored_credentials(r);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, (std::vector<StoredCredential>{c, second}));
}

TEST(StoredCredentialReader, DefaultsOfMissingKeys) {
  // Supplies the five required fields and nothing else, so the checks below show which values the
  // reader gives to fields that are missing from a map.
  auto c = read_credential(required_credential_map(0).b);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->public_key_type, StoredPublicKeyType::ecdsa256);
  EXPECT_EQ(c->uv_policy, 0);
  EXPECT_FALSE(c->sealed);
  EXPECT_TRUE(c->public_key_der.empty());
  EXPECT_FALSE(c->last_used_at || c->prf_salt || c->wrapped_seal_secret);

  // Integer keys name fields by position; 12 and above, and unknown names, are skipped with
  // their nested values.
  Mp by_index;
  // Eight pairs in all: five required fields by position, sealed at position 11, and two that must
  // be skipped.
  by_index.map(8).u(0).bytes(1, 3).u(1).bytes(16, 4).u(2).u(9).u(5).str("n").u(6).u(10);
  // Key 12 holds a map that contains an array within an array. The skip has to consume all of it,
  // because otherwise the next key would be looked for in the middle of the value.
  by_index.u(11).boolean(true).u(12).map(1).str("x").arr(2).nil().bytes(2, 1);
  by_index.str("attestation").arr(1).map(0);
  auto indexed = read_credential(by_index.b);
  ASSERT_TRUE(indexed) << indexed.error().message();
  EXPECT_EQ(indexed->last_sign_count, 9u);
  EXPECT_EQ(indexed->display_name, "n");
  EXPECT_EQ(indexed->registered_at, 10u);
  EXPECT_TRUE(indexed->sealed);
}

TEST(StoredCredentialReader, FieldValues) {
  // One optional field per case. A case with a check must decode and satisfy it; a case with
  // nullptr must fail with a message that contains the error text.
  struct Case {
    const char* what;
    Mp field;  // key and value appended to the required map
    std::function<bool(const StoredCredential&)> check;
    std::string error;
  };
  std::vector<Case> cases;
  auto ok = [](std::function<bool(const StoredCredential&)> f) { return f; };
  // The key type can be given as a name or as its index. The names are case-sensitive and the
  // indexes run from 0 to 2, as the refused cases after this one show.
  cases.push_back(
      {"type index 1", Mp().str("public_key_type").u(1),
       ok([](const auto& c) { return c.public_key_type == StoredPublicKeyType::ed25519; }), ""});
  cases.push_back(
      {"type unknown", Mp().str("public_key_type").str("unknown"),
       ok([](const auto& c) { return c.public_key_type == StoredPublicKeyType::unknown; }), ""});
  cases.push_back(
      {"type capital", Mp().str("public_key_type").str("Ed25519"), nullptr, "unknown variant"});
  cases.push_back({"type other", Mp().str("public_key_type").str("rsa2048"), nullptr,
                   "expected one of `ecdsa256`, `ed25519`, `unknown`"});
  cases.push_back(
      {"type index 3", Mp().str("public_key_type").u(3), nullptr, "variant index 0 <= i < 3"});
  // The policy is kept as a plain number: 7 passes unchanged, and the limit is the width of the
  // field, so 256 in the next case is refused.
  cases.push_back(
      {"uv 7", Mp().str("uv_policy").u(7), ok([](const auto& c) { return c.uv_policy == 7; }), ""});
  // cd 01 00 is 256 in MessagePack's 16-bit form, written raw because u() would use the nine-byte
  // form.
  cases.push_back({"uv 256", Mp().str("uv_policy").raw({0xcd, 0x01, 0x00}), nullptr,
                   "invalid value: integer in field `uv_policy`, expected u8"});
  // 0xff on its own is the integer -1, which an unsigned field must refuse and not turn into 255.
  cases.push_back({"negative", Mp().str("uv_policy").raw({0xff}), nullptr, "invalid"});
  // 4294967296 is 2^32, the first value that 32 bits cannot hold, so this fails if the time is
  // narrowed on the way.
  cases.push_back({"last_used_at above 32 bits", Mp().str("last_used_at").u(4294967296ull),
                   ok([](const auto& c) { return c.last_used_at == 4294967296ull; }), ""});
  cases.push_back({"salt 31", Mp().str("prf_salt").bytes(31, 1), nullptr, "invalid length 31"});
  // The salt is read from a bin value as well as from an array of integers, but the length must be
  // 32 in both forms.
  cases.push_back({"salt 32 bin", Mp().str("prf_salt").bin(Bytes(32, 0xee)),
                   ok([](const auto& c) { return c.prf_salt && (*c.prf_salt)[31] == 0xee; }), ""});
  cases.push_back({"wrapped nil", Mp().str("wrapped_seal_secret").nil(),
                   ok([](const auto& c) { return !c.wrapped_seal_secret; }), ""});
  // An empty array means a value that is present with no bytes, unlike nil in the case before it,
  // which means no value. Code that reads the record has to keep the two apart.
  cases.push_back(
      {"wrapped empty", Mp().str("wrapped_seal_secret").raw({0x90}),
       ok([](const auto& c) { return c.wrapped_seal_secret && c.wrapped_seal_secret->empty(); }),
       ""});
  cases.push_back({"wrapped element 256", Mp().str("wrapped_seal_secret").arr(1).raw({0xcd, 1, 0}),
                   nullptr, "invalid value"});
  cases.push_back({"last used nil", Mp().str("last_used_at").nil(),
                   ok([](const auto& c) { return !c.last_used_at; }), ""});
  // Integers do not convert to booleans, so 1 is refused and not taken as true.
  cases.push_back({"sealed int", Mp().str("sealed").u(1), nullptr,
                   "invalid type: integer, expected a boolean"});
  cases.push_back({"der as map", Mp().str("public_key_der").map(0), nullptr, "invalid type: map"});
  for (auto& c : cases) {
    // Reserves one extra pair in the header, which the field appended on the next line fills.
    Mp m = required_credential_map(1);
    m.append(c.field);
    auto read = read_credential(m.b);
    // An empty std::function converts to false, so the nullptr given in the table selects the
    // branch for expected failures.
    if (c.check) {
      ASSERT_TRUE(read) << c.what << ": " << read.error().message();
      EXPECT_TRUE(c.check(*read)) << c.what;
    } else {
      EXPECT_NE(error_of(read).find(c.error), std::string::npos)
          << c.what << ": " << error_of(read);
    }
  }
}

TEST(StoredCredentialReader, IdentifierAndAaguidForms) {
  // credential_id as a bin of 64 bytes reads as the same bytes.
  Mp m;
  m.map(5).str("credential_id").bin(Bytes(64, 0x80)).str("aaguid").bin(Bytes(16, 0xff));
  m.str("last_sign_count").u(1).str("display_name").str("k").str("registered_at").u(1);
  auto c = read_credential(m.b);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->credential_id, Bytes(64, 0x80));
  EXPECT_EQ(c->aaguid[0], 0xff);

  // The length must be exactly 16, and a text is refused even when it has 16 characters. These
  // messages are compared in full, including the different wording for nil.
  const std::vector<std::pair<Mp, std::string>> bad_aaguid = {
      {Mp().bytes(15, 0), "invalid length 15, expected an array of length 16"},
      {Mp().bytes(17, 0), "invalid length 17, expected an array of length 16"},
      {Mp().str("0123456789abcdef"), "invalid type: string, expected an array of length 16"},
      {Mp().nil(), "invalid type: unit value, expected a sequence"},
  };
  for (const auto& [value, expected] : bad_aaguid) {
    Mp bad;
    bad.map(5).str("credential_id").bytes(1, 1).str("aaguid").append(value);
    bad.str("last_sign_count").u(1).str("display_name").str("k").str("registered_at").u(1);
    EXPECT_EQ(error_of(read_credential(bad.b)), expected);
  }
}

TEST(StoredCredentialReader, MissingFieldsAndArrayLengths) {
  Mp no_name;
  no_name.map(4).str("credential_id").bytes(1, 1).str("aaguid").bytes(16, 0);
  no_name.str("last_sign_count").u(0).str("registered_at").u(0);
  EXPECT_EQ(error_of(read_credential(no_name.b)), "missing field `display_name`");
  Mp two_missing;
  // Leaves out both aaguid and registered_at. The message names aaguid, the one declared first, so
  // the order of the fields decides which gap is reported.
  two_missing.map(3).str("credential_id").bytes(1, 1).str("last_sign_count").u(0);
  two_missing.str("display_name").str("k");
  EXPECT_EQ(error_of(read_credential(two_missing.b)), "missing field `aaguid`");

  // Array form: elements in declaration order.
  auto array_of = [](std::size_t n) {
    Mp m;
    m.arr(n);
    // One writer for each of the 12 fields in order, and a thirteenth that supplies a surplus
    // element. The argument must therefore not exceed 13.
    const std::function<void(Mp&)> elements[] = {
        [](Mp& x) { x.bytes(2, 9); },    [](Mp& x) { x.bytes(16, 1); },
        [](Mp& x) { x.u(3); },           [](Mp& x) { x.bytes(0, 0); },
        [](Mp& x) { x.str("ed25519"); }, [](Mp& x) { x.str("k"); },
        [](Mp& x) { x.u(4); },           [](Mp& x) { x.nil(); },
        [](Mp& x) { x.bytes(32, 2); },   [](Mp& x) { x.u(1); },
        [](Mp& x) { x.bytes(1, 5); },    [](Mp& x) { x.boolean(true); },
        [](Mp& x) { x.nil(); },
    };
    for (std::size_t i = 0; i < n; ++i) elements[i](m);
    return m;
  };
  // Eight elements, up to and including last_used_at, are the shortest array accepted. The four
  // fields after it then take the same defaults as in a map.
  auto eight = read_credential(array_of(8).b);
  ASSERT_TRUE(eight) << eight.error().message();
  EXPECT_FALSE(eight->prf_salt || eight->wrapped_seal_secret || eight->sealed);
  EXPECT_EQ(eight->uv_policy, 0);
  EXPECT_EQ(eight->public_key_type, StoredPublicKeyType::ed25519);
  auto twelve = read_credential(array_of(12).b);
  ASSERT_TRUE(twelve) << twelve.error().message();
  EXPECT_TRUE(twelve->sealed && twelve->prf_salt && twelve->wrapped_seal_secret);

  // The reported length is the position of the first missing element that has no default. Arrays
  // of 3 and 4 both report 5, because positions 3 and 4 (public_key_der and public_key_type) may
  // be missing and display_name at 5 may not. Seven elements fail for want of last_used_at,
  // although a map may leave that field out.
  const std::vector<std::pair<std::size_t, std::string>> short_arrays = {
      {0, "invalid length 0, expected struct StoredCredential with 12 elements"},
      {2, "invalid length 2, expected struct StoredCredential with 12 elements"},
      {3, "invalid length 5, expected struct StoredCredential with 12 elements"},
      {4, "invalid length 5, expected struct StoredCredential with 12 elements"},
      {6, "invalid length 6, expected struct StoredCredential with 12 elements"},
      {7, "invalid length 7, expected struct StoredCredential with 12 elements"},
      {13, "array had incorrect length, expected 12"},
  };
  for (const auto& [n, expected] : short_arrays) {
    EXPECT_EQ(error_of(read_credential(array_of(n).b)), expected) << n;
  }
  EXPECT_EQ(error_of(read_credential(Mp().str("x").b)),
            "invalid type: string, expected struct StoredCredential");
}

TEST(VaultRef, GoldenBytesAndForms) {
  const VaultRefV1 v{std::nullopt, "/a", VaultKindV1::Container};
  Mp expected;
  expected.raw({0x83}).str("label").nil().str("path").str("/a").str("kind").str("Container");
  const Bytes bytes = written(vk::auth::write_vault_ref, v);
  // The 31 bytes are 1 for the map header, 6 + 1 for the label and its nil, 5 + 3 for the path and
  // 5 + 10 for the kind.
  EXPECT_EQ(bytes.size(), 31u);
  EXPECT_EQ(bytes, expected.b);
  auto back = read(vk::auth::read_vault_ref, bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);

  // A missing label reads the same as a nil one, and index 0 stands for StegoVault.
  auto no_label =
      read(vk::auth::read_vault_ref, Mp().map(2).str("path").str("/p").str("kind").u(0).b);
  ASSERT_TRUE(no_label) << no_label.error().message();
  EXPECT_EQ(*no_label, (VaultRefV1{std::nullopt, "/p", VaultKindV1::StegoVault}));

  // A map may leave out the label, but an array must have exactly three elements, because values
  // there are known by position alone. Kind names are case-sensitive, and index 2 is one past the
  // last kind.
  const std::vector<std::pair<Mp, std::string>> bad = {
      {Mp().map(2).str("path").str("/p").str("kind").str("container"), "unknown variant"},
      {Mp().map(2).str("path").str("/p").str("kind").u(2), "variant index 0 <= i < 2"},
      {Mp().map(2).str("label").str("L").str("path").str("/p"), "missing field `kind`"},
      {Mp().arr(2).nil().str("/p"), "invalid length 2, expected struct VaultRefV1 with 3 elements"},
      {Mp().arr(4).nil().str("/p").str("StegoVault").nil(),
       "array had incorrect length, expected 3"},
  };
  for (const auto& [input, expected_error] : bad) {
    EXPECT_NE(error_of(read(vk::auth::read_vault_ref, input.b)).find(expected_error),
              std::string::npos)
        << error_of(read(vk::auth::read_vault_ref, input.b));
  }
  auto array_form = read(vk::auth::read_vault_ref, Mp().arr(3).nil().str("/a").str("Container").b);
  ASSERT_TRUE(array_form);
  EXPECT_EQ(*array_form, v);
}

TEST(Argon2Params, GoldenBytesAndRanges) {
  const Argon2ParamsV1 p{262144, 8, 4};
  Mp expected;
  // 262144 is 0x00040000, which the writer must store in the five-byte 32-bit form. It is given
  // raw because u() would produce nine bytes.
  expected.raw({0x83}).str("memory_kib").raw({0xce, 0x00, 0x04, 0x00, 0x00});
  expected.str("iterations").u(8).str("parallelism").u(4);
  const Bytes bytes = written(vk::auth::write_argon2_params, p);
  // The 42 bytes are 1 for the map header, 11 + 5 for memory_kib, 11 + 1 for iterations and 12 + 1
  // for parallelism.
  EXPECT_EQ(bytes.size(), 42u);
  EXPECT_EQ(bytes, expected.b);
  auto back = read(vk::auth::read_argon2_params, bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);

  // The reader checks types and widths, not whether the costs make sense, so 0 KiB decodes. A
  // caller cannot assume that Argon2 will run with the parameters it gets.
  auto zero =
      read(vk::auth::read_argon2_params,
           Mp().map(3).str("memory_kib").u(0).str("iterations").u(1).str("parallelism").u(1).b);
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->memory_kib, 0u);
  auto max = read(vk::auth::read_argon2_params,
                  Mp().arr(3).raw({0xce, 0xff, 0xff, 0xff, 0xff}).u(1).u(1).b);
  ASSERT_TRUE(max) << max.error().message();
  EXPECT_EQ(max->memory_kib, 4294967295u);
  // 4294967296 is one above the maximum accepted just before. It has to be refused, since cutting
  // it to 32 bits would silently give 0.
  EXPECT_EQ(error_of(read(vk::auth::read_argon2_params, Mp().arr(3).u(4294967296ull).u(1).u(1).b)),
            "invalid value: integer in field `memory_kib`, expected u32");
  EXPECT_EQ(error_of(read(vk::auth::read_argon2_params, Mp().arr(2).u(1).u(1).b)),
            "invalid length 2, expected struct Argon2ParamsV1 with 3 elements");
  // Memory and parallelism are both missing, and the message names memory_kib, which comes first
  // in the record.
  EXPECT_EQ(error_of(read(vk::auth::read_argon2_params, Mp().map(1).str("iterations").u(1).b)),
            "missing field `memory_kib`");
}

TEST(DuressAuth, FormsAndWipe) {
  DuressAuthV1 d;
  d.hash.fill(0xaa);
  d.salt.fill(0x05);
  const Bytes bytes = written(vk::auth::write_duress_auth, d);
  Mp expected;
  expected.raw({0x82}).str("hash").raw({0xdc, 0x00, 0x20});
  // 0xaa is above 127, so each hash byte takes two bytes, while the salt's 0x05 takes one. Between
  // them the two fills cover both integer forms.
  for (int i = 0; i < 32; ++i) expected.raw({0xcc, 0xaa});
  expected.str("salt").raw({0xdc, 0x00, 0x20});
  for (int i = 0; i < 32; ++i) expected.raw({0x05});
  EXPECT_EQ(bytes, expected.b);
  auto back = read(vk::auth::read_duress_auth, bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);

  // Neither field has a default: a map without the salt and an array of one element are both
  // refused.
  EXPECT_EQ(error_of(read(vk::auth::read_duress_auth, Mp().map(1).str("hash").bytes(32, 1).b)),
            "missing field `salt`");
  EXPECT_EQ(error_of(read(vk::auth::read_duress_auth, Mp().arr(1).bytes(32, 1).b)),
            "invalid length 1, expected struct DuressAuthV1 with 2 elements");

  // Comes last because it changes the record that the comparisons above rely on. Both the hash and
  // the salt must be all zeros afterwards.
  d.wipe();
  EXPECT_EQ(d.hash, Bytes32{});
  EXPECT_EQ(d.salt, Bytes32{});
}

}  // namespace
