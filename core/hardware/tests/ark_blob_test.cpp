/*
 * Checks that an ArkBlob survives its MessagePack encoding and its storage on disk. The encoding
 * tests compare exact bytes first, then feed the reader hand-made records: fields_of lists the
 * fields as named writer callbacks, a test swaps, drops or adds entries, and as_map or as_array
 * turns the list into bytes. decode_error folds the result into one string, so a refusal can be
 * compared directly. The file tests work in a fresh TempDir and look at modes, leftover
 * temporaries and load status, while EnvOverride changes the process environment for the path
 * test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "vk/codec/msgpack.hpp"
#include "vk/hardware/ark_blob.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::hardware {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The values are picked for their encoded size: key_id runs from 0xa0 to 0xaf, so every byte needs
// a 0xcc marker, while pin_salt runs from 0 to 15 and takes one byte per entry. Fields not set
// here keep the defaults of ArkBlob, and fields_of repeats the default provider and policy as
// constants, so a changed default has to be changed there too.
ArkBlob sample_blob() {
  ArkBlob blob;
  for (std::size_t i = 0; i < 16; ++i) blob.key_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  blob.wrapped_ark = {1, 200, 3};
  for (std::size_t i = 0; i < 16; ++i) blob.pin_salt[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < 32; ++i) blob.pin_verifier[i] = static_cast<std::uint8_t>(255 - i);
  blob.created_at = 1765000000;
  blob.last_validated = 1765000000;
  blob.pin_argon2_iterations = 24;
  return blob;
}

void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// The record written field by field with a free choice of forms, to feed the reader.
struct Field {
  std::string name;
  // Writes the value alone; as_map adds the key in front of it and as_array leaves the key out.
  std::function<void(vk::codec::Writer&)> value;
};

// The callbacks hold references into b, so the list must not outlive the blob, and a temporary
// must not be passed. The order is that of the array form, and tests address entries by position:
// 1 is provider, 2 key_id, 5 pin_salt, 9 rotation_counter, 10 failed_attempts. Provider and policy
// are written as constants and do not follow b.
std::vector<Field> fields_of(const ArkBlob& b) {
  return {
      {"version", [&](auto& w) { w.u64(b.version); }},
      {"provider", [](auto& w) { w.text("Tpm2Linux"); }},
      {"key_id", [&](auto& w) { w.bytes(b.key_id); }},
      {"policy",
       [](auto& w) {
         // A MessagePack map states its entry count up front and has no end mark, so this number
         // must equal the key and value pairs written below, or the following fields would be read
         // as part of the policy.
         w.map_header(6);
         w.key("pcr_binding");
         w.array_header(0);
         w.key("pin_required");
         w.boolean(true);
         w.key("min_pin_length");
         w.u64(6);
         w.key("max_pin_length");
         w.u64(8);
         w.key("lockout_threshold");
         w.u64(5);
         w.key("lockout_duration_secs");
         w.u64(300);
       }},
      {"wrapped_ark", [&](auto& w) { w.bytes(b.wrapped_ark); }},
      {"pin_salt", [&](auto& w) { w.bytes(b.pin_salt); }},
      {"pin_verifier", [&](auto& w) { w.bytes(b.pin_verifier); }},
      {"created_at", [&](auto& w) { w.u64(b.created_at); }},
      {"last_validated", [&](auto& w) { w.u64(b.last_validated); }},
      {"rotation_counter", [&](auto& w) { w.u64(b.rotation_counter); }},
      {"failed_attempts", [&](auto& w) { w.u64(b.failed_attempts); }},
      {"last_failed_at", [&](auto& w) { w.u64(b.last_failed_at); }},
      {"pin_argon2_iterations", [&](auto& w) { w.u64(b.pin_argon2_iterations); }},
  };
}

// The header takes its count from the list, so a list with an added, dropped or repeated entry
// still gives a well-formed map, and the reader's complaint is about the fields and not about
// broken framing.
Bytes as_map(const std::vector<Field>& fields) {
  vk::codec::Writer w;
  w.map_header(fields.size());
  for (const auto& f : fields) {
    w.key(f.name);
    f.value(w);
  }
  return w.finish().value();
}

// Names are dropped here, so the position in the list is all that tells the reader which field a
// value belongs to.
Bytes as_array(const std::vector<Field>& fields) {
  vk::codec::Writer w;
  w.array_header(fields.size());
  for (const auto& f : fields) f.value(w);
  return w.finish().value();
}

// The marker "<decoded>" stands for success, which lets a test demand a refusal with EXPECT_NE
// without fixing the wording of the message.
std::string decode_error(const Bytes& bytes) {
  auto decoded = decode_ark_blob(bytes);
  return decoded ? std::string("<decoded>") : decoded.error();
}

TEST(ArkBlobEncoding, NewRecordStartsWithTheDocumentedBytes) {
  const ArkBlob blob = sample_blob();
  const Bytes encoded = encode_ark_blob(blob).value();
  // 0x8d is a map of 13 entries (0x80 + 13) and 0xa7 a string of 7 bytes (0xa0 + 7), the length of
  // "version". The later 0xa8, 0xa9 and 0xa6 follow the same rule.
  Bytes expected = {0x8d, 0xa7};
  append(expected, "version");
  expected.push_back(0x01);
  expected.push_back(0xa8);
  append(expected, "provider");
  expected.push_back(0xa9);
  append(expected, "Tpm2Linux");
  expected.push_back(0xa6);
  append(expected, "key_id");
  // The short array form ends at 15 elements, so the 16 bytes of key_id need 0xdc with a two-byte
  // length, 0x0010.
  expected.insert(expected.end(), {0xdc, 0x00, 0x10});
  // Must stop the test when it fails, because the next line forms an iterator that far into
  // encoded.
  ASSERT_GE(encoded.size(), expected.size());
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + static_cast<long>(expected.size())), expected);

  // key_id: 16 integers, 0xa0.. as 0xcc xx pairs.
  std::size_t at = expected.size();
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(encoded[at], 0xcc);
    EXPECT_EQ(encoded[at + 1], 0xa0 + i);
    at += 2;
  }
  Bytes policy = {0xa6};
  append(policy, "policy");
  // 0x86 opens the six policy entries and 0xab announces the 11 letters of "pcr_binding". In the
  // pairs below, the first byte is the value just named and the second the length mark of the next
  // key: 0x90 is an empty array, 0xc3 is true.
  policy.insert(policy.end(), {0x86, 0xab});
  append(policy, "pcr_binding");
  policy.insert(policy.end(), {0x90, 0xac});
  append(policy, "pin_required");
  policy.insert(policy.end(), {0xc3, 0xae});
  append(policy, "min_pin_length");
  policy.insert(policy.end(), {0x06, 0xae});
  append(policy, "max_pin_length");
  policy.insert(policy.end(), {0x08, 0xb1});
  append(policy, "lockout_threshold");
  policy.insert(policy.end(), {0x05, 0xb5});
  append(policy, "lockout_duration_secs");
  // 300 does not fit in one byte, so it is written as 0xcd with two bytes, high byte first: 0x012c
  // = 256 + 44.
  policy.insert(policy.end(), {0xcd, 0x01, 0x2c});
  EXPECT_EQ(Bytes(encoded.begin() + static_cast<long>(at),
                  encoded.begin() + static_cast<long>(at + policy.size())),
            policy);
  at += policy.size();
  // wrapped_ark {1, 200, 3}: fixarray of three, 200 as 0xcc 0xc8; no bin anywhere.
  Bytes wrapped = {0xab};
  append(wrapped, "wrapped_ark");
  wrapped.insert(wrapped.end(), {0x93, 0x01, 0xcc, 0xc8, 0x03, 0xa8});
  append(wrapped, "pin_salt");
  // The last 0x00 is the first salt byte, which shows that small values stand alone without a 0xcc
  // marker.
  wrapped.insert(wrapped.end(), {0xdc, 0x00, 0x10, 0x00});
  EXPECT_EQ(Bytes(encoded.begin() + static_cast<long>(at),
                  encoded.begin() + static_cast<long>(at + wrapped.size())),
            wrapped);
  // This counts plain byte values, data included, so it holds only while the sample has no such
  // byte. The timestamp 1765000000 is 0x6933c340, for example, and contains none of the three.
  // Check this when changing sample_blob.
  for (const std::uint8_t bin_marker : {0xc4, 0xc5, 0xc6}) {
    EXPECT_EQ(std::count(encoded.begin(), encoded.end(), bin_marker), 0) << int(bin_marker);
  }
  EXPECT_EQ(decode_ark_blob(encoded).value(), blob);
}

TEST(ArkBlobEncoding, MapAndArrayFormsAndTheirFailures) {
  const ArkBlob blob = sample_blob();
  const auto fields = fields_of(blob);
  EXPECT_EQ(decode_ark_blob(as_map(fields)).value(), blob);
  EXPECT_EQ(decode_ark_blob(as_array(fields)).value(), blob);

  auto twelve = fields;
  twelve.pop_back();
  EXPECT_EQ(decode_error(as_array(twelve)),
            "invalid length 12, expected struct ArkBlob with 13 elements");
  auto fourteen = fields;
  // For a surplus element only the refusal is required; the wording is left open, unlike the case
  // with 12.
  fourteen.push_back({"extra", [](auto& w) { w.u64(1); }});
  EXPECT_NE(decode_error(as_array(fourteen)), "<decoded>");

  // A map: an unknown key is skipped; a missing or repeated field fails by name.
  auto extra = fields;
  // The unknown entry sits between key_id and policy and holds a nested array. The reader has to
  // step over the whole value, as stopping after the array header would make it take "a" for the
  // next key.
  extra.insert(extra.begin() + 3, {"future_field", [](auto& w) {
                                     w.array_header(2);
                                     w.text("a");
                                     w.u64(7);
                                   }});
  EXPECT_EQ(decode_ark_blob(as_map(extra)).value(), blob);
  auto missing = fields;
  missing.erase(missing.begin() + 5);
  EXPECT_EQ(decode_error(as_map(missing)), "missing field `pin_salt`");
  auto twice = fields;
  // The repeated entry carries the same value as the first, so the repetition alone must cause the
  // refusal.
  twice.push_back(fields[0]);
  EXPECT_EQ(decode_error(as_map(twice)), "duplicate field `version`");
}

TEST(ArkBlobEncoding, FieldFormsTheReaderAcceptsAndRefuses) {
  const ArkBlob blob = sample_blob();
  // Builds a whole record in which just the value at one position of fields_of is replaced; the
  // other 12 stay valid, so a refusal comes from that value.
  const auto with = [&](std::size_t index, std::function<void(vk::codec::Writer&)> value) {
    auto fields = fields_of(blob);
    fields[index].value = std::move(value);
    return as_map(fields);
  };
  ArkBlob deterministic = blob;
  deterministic.provider = ArkProvider::Deterministic;
  EXPECT_EQ(decode_ark_blob(with(1, [](auto& w) { w.text("Deterministic"); })).value(),
            deterministic);
  // A variant may also be given by its index. Index 3 is Deterministic, and 4, the first index
  // past the end, is refused below.
  EXPECT_EQ(decode_ark_blob(with(1, [](auto& w) { w.u64(3); })).value(), deterministic);
  // The reader names the kind of value, never decoded content, and lists the variants.
  const std::string unknown = decode_error(with(1, [](auto& w) { w.text("Tpm2"); }));
  EXPECT_TRUE(unknown.starts_with("unknown variant")) << unknown;
  EXPECT_NE(unknown.find("`Tpm2Windows`, `Tpm2Linux`, `SecureEnclave`"), std::string::npos)
      << unknown;
  EXPECT_NE(decode_error(with(1, [](auto& w) { w.u64(4); })).find("variant index 0 <= i < 4"),
            std::string::npos);

  // Byte fields as bin of the right length.
  const Bytes bin_salt = [] {
    Bytes out = {0xc4, 16};
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(i));
    return out;
  }();
  auto fields = fields_of(blob);
  // Splices a record from three pieces: five fields, pin_salt as bin, and the remaining seven, 5 +
  // 1 + 7 = 13. Maps of up to 15 entries have a one-byte header, so the first header can be
  // overwritten in place and the one of the tail skipped with begin() + 1.
  Bytes with_bin = as_map({fields.begin(), fields.begin() + 5});
  with_bin[0] = 0x8d;  // the map holds all 13 entries; the rest follow below
  vk::codec::Writer rest;
  rest.key("pin_salt");
  with_bin.insert(with_bin.end(), rest.view().begin(), rest.view().end());
  with_bin.insert(with_bin.end(), bin_salt.begin(), bin_salt.end());
  const Bytes tail = as_map({fields.begin() + 6, fields.end()});
  with_bin.insert(with_bin.end(), tail.begin() + 1, tail.end());
  EXPECT_EQ(decode_ark_blob(with_bin).value(), blob);

  const Bytes short_id(15, 1);
  EXPECT_NE(decode_error(with(2, [&](auto& w) { w.bytes(short_id); })), "<decoded>");
  // 256 and, below, 2^32 lie one past the 8-bit and 32-bit ranges. They must be refused, because
  // cutting them down to the field would turn both counters into 0.
  EXPECT_NE(decode_error(with(10, [](auto& w) { w.u64(256); })), "<decoded>");  // failed_attempts
  EXPECT_NE(decode_error(with(9, [](auto& w) { w.u64(1ull << 32); })), "<decoded>");

  // Truncated anywhere fails; bytes after the record are ignored.
  const Bytes encoded = encode_ark_blob(blob).value();
  // The cuts leave nothing, the map header alone, half of the record, and all but its last byte.
  for (const std::size_t cut :
       {std::size_t{0}, std::size_t{1}, encoded.size() / 2, encoded.size() - 1}) {
    EXPECT_NE(decode_error(Bytes(encoded.begin(), encoded.begin() + static_cast<long>(cut))),
              "<decoded>")
        << cut;
  }
  Bytes longer = encoded;
  longer.insert(longer.end(), {0xc0, 0x01, 0x02});
  EXPECT_EQ(decode_ark_blob(longer).value(), blob);

  // Deep nesting under an unknown key is refused, not recursed into without bound.
  Bytes deep = {0x81, 0xa1, 'x'};
  deep.insert(deep.end(), 2000, 0x91);
  deep.push_back(0x00);
  EXPECT_NE(decode_error(deep), "<decoded>");
}

// Sets or clears environment variables for one scope.
class EnvOverride {
 public:
  // The old value is copied before the change, since setenv may invalidate the pointer from
  // getenv. A null value removes the variable, while "" leaves it set but empty; the path test
  // needs both.
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // An empty previous_ means the variable did not exist, so it is removed again and not set to an
  // empty string.
  ~EnvOverride() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive the object, which string literals do.
  const char* name_;
  std::optional<std::string> previous_;
};

// XDG_DATA_HOME counts only as an absolute path. Unset, empty or relative, it gives way to
// .local/share under HOME, and HOME must be absolute as well, otherwise there is no path at all.
TEST(ArkBlobFile, LocationIsAlwaysAbsolute) {
  const struct {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/data", "/home/u", "/data/vornakite/ark.blob"},
      {nullptr, "/home/u", "/home/u/.local/share/vornakite/ark.blob"},
      {"", "/home/u", "/home/u/.local/share/vornakite/ark.blob"},
      {"relative/data", "/home/u", "/home/u/.local/share/vornakite/ark.blob"},
      {nullptr, nullptr, std::nullopt},
      {"", "home/u", std::nullopt},
      {nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that both variables are restored before the next case sets its
    // own.
    EnvOverride xdg("XDG_DATA_HOME", c.xdg);
    EnvOverride home("HOME", c.home);
    const auto path = ark_blob_path();
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.expected)
        << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. If
// stat fails, the zeroed struct makes the result 0 and the failure is recorded.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Looks at the direct entries only and throws if the folder does not exist.
bool has_temporaries(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".vktmp-")) return true;
  }
  return false;
}

TEST(ArkBlobFile, WriteCreatesPrivateFolderAndFileAndLeavesNoTemporary) {
  vk::test::TempDir dir;
  // Neither "data" nor "vornakite" exists yet, so the write has to create both levels.
  const auto path = dir / "data" / "vornakite" / "ark.blob";
  const ArkBlob blob = sample_blob();
  ASSERT_TRUE(write_ark_blob_atomically(path, blob));
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(vk::test::read_file(path), encode_ark_blob(blob).value());
  EXPECT_FALSE(has_temporaries(path.parent_path()));

  // An existing folder keeps its mode; a second write replaces the record.
  std::filesystem::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  ArkBlob changed = blob;
  changed.failed_attempts = 3;
  ASSERT_TRUE(write_ark_blob_atomically(dir / "shared" / "ark.blob", blob));
  ASSERT_TRUE(write_ark_blob_atomically(dir / "shared" / "ark.blob", changed));
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
  EXPECT_EQ(load_ark_blob(dir / "shared" / "ark.blob").blob.value(), changed);
}

TEST(ArkBlobFile, FailedRenameKeepsTheOldEntryAndRemovesTheTemporary) {
  vk::test::TempDir dir;
  // A non-empty folder where the file should be: the rename over it must fail.
  const auto path = dir / "ark.blob";
  std::filesystem::create_directories(path);
  vk::test::write_file(path / "keep", {1, 2, 3});
  auto written = write_ark_blob_atomically(path, sample_blob());
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("ARK blob rename failed: ")) << written.error();
  EXPECT_EQ(vk::test::read_file(path / "keep"), (Bytes{1, 2, 3}));
  EXPECT_FALSE(has_temporaries(dir.path()));
}

TEST(ArkBlobFile, LoadTellsMissingFromUnreadableAndDamaged) {
  vk::test::TempDir dir;
  EXPECT_EQ(load_ark_blob(dir / "absent").status, ArkBlobLoad::Status::Missing);

  const Bytes encoded = encode_ark_blob(sample_blob()).value();
  // The cut record loses its last four bytes, and the oversized one is a single byte above the
  // limit.
  const struct {
    const char* what;
    Bytes content;
    ArkBlobLoad::Status status;
  } cases[] = {
      {"whole record", encoded, ArkBlobLoad::Status::Loaded},
      {"empty file", {}, ArkBlobLoad::Status::Undecodable},
      {"ends inside the map", Bytes(encoded.begin(), encoded.end() - 4),
       ArkBlobLoad::Status::Undecodable},
      {"larger than any record", Bytes(kMaxArkBlobFileSize + 1, 0x8d),
       ArkBlobLoad::Status::Undecodable},
  };
  for (const auto& c : cases) {
    vk::test::write_file(dir / "ark.blob", c.content);
    const auto load = load_ark_blob(dir / "ark.blob");
    EXPECT_EQ(load.status, c.status) << c.what;
    if (c.status != ArkBlobLoad::Status::Loaded) {
      EXPECT_FALSE(load.detail.empty()) << c.what;
    }
  }
  // A folder exists but cannot be read as a file, which gives a read error even when the tests run
  // as root, where removed permissions would not.
  std::filesystem::create_directories(dir / "folder.blob");
  const auto unreadable = load_ark_blob(dir / "folder.blob");
  EXPECT_EQ(unreadable.status, ArkBlobLoad::Status::Unreadable);
  EXPECT_TRUE(unreadable.io);
}

}  // namespace
}  // namespace vk::hardware
