#include <gtest/gtest.h>
#include <sys/stat.h>

#include <zlib.h>

#include <msgpack.hpp>

#include "vk/crypto/crypto.hpp"
#include "vk/stego/stego.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/vault/session.hpp"

namespace vk::vault {
namespace {

namespace fs = std::filesystem;
using vk::stego::StegoMode;

Bytes noise(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

void write_carrier(const fs::path& path, std::uint32_t w, std::uint32_t h,
                   vk::stego::PixelFormat format = vk::stego::PixelFormat::Rgb8) {
  vk::stego::Picture p{w, h, format,
                       noise(std::size_t{w} * h * vk::stego::bytes_per_pixel(format), w)};
  vk::test::write_file(path, *vk::stego::encode_png(p));
}

StegoVaultSession make_session(const fs::path& carrier, bool stealth = false) {
  StegoVaultSession s;
  VaultRecord r;
  r.header.version = 1;
  r.header.vault_id = Uuid{1, 2, 3};
  r.header.salt = Bytes(16, 9);
  VaultEntry e;
  e.name = "bank";
  e.fields.push_back({"password", vk::memory::SecretString("s3cret"), true, FieldType::Password});
  r.payload.entries.push_back(std::move(e));
  s.record = std::move(r);
  s.entry_limit = 10;
  s.vault_key = vk::memory::copy_secret_from_slice(Bytes(32, 0x42));
  s.stealth = stealth;
  s.carrier_path = carrier;
  s.other_region = noise(100, 5);
  StegoVaultHeader h;
  h.stego_mode = stealth ? StegoMode::Stealth : StegoMode::Default;
  h.salt = Bytes(16, 9);
  h.tpm_provider = TpmProvider::Tpm2Linux;
  h.argon2_memory = 65536;
  s.header = h;
  s.dirty = true;
  return s;
}

struct SavedCarrier {
  vk::stego::Picture picture;
  bool has_marker = false;
  msgpack::object_handle header;
  Bytes outer, hidden;
};

SavedCarrier read_back(const fs::path& path, bool stealth, const Bytes& key) {
  SavedCarrier out;
  const Bytes file = vk::test::read_file(path);
  out.has_marker = file.size() > 49 && std::memcmp(file.data() + 37, "vKNT", 4) == 0;
  out.picture = *vk::stego::decode_png(file);
  auto data =
      vk::stego::stego_extract(stealth ? StegoMode::Stealth : StegoMode::Default, out.picture, key);
  EXPECT_TRUE(data.has_value());
  Bytes c(data->bytes().begin(), data->bytes().end());
  std::size_t pos = 0;
  if (!stealth) {
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 8), (Bytes{'v', 'K', 'N', 'T', 1, 0, 0, 0}));
    pos = 8;
  }
  const std::uint32_t h = c[pos] | c[pos + 1] << 8 | c[pos + 2] << 16 | c[pos + 3] << 24;
  pos += 4;
  out.header = msgpack::unpack(reinterpret_cast<const char*>(c.data() + pos), h);
  pos += h;
  const auto map = out.header.get().as<std::map<std::string, msgpack::object>>();
  const std::uint32_t outer_len =
      map.at("hidden_offset").as<std::uint32_t>() - map.at("outer_offset").as<std::uint32_t>();
  out.outer.assign(c.begin() + static_cast<long>(pos),
                   c.begin() + static_cast<long>(pos + outer_len));
  out.hidden.assign(c.begin() + static_cast<long>(pos + outer_len), c.end());
  return out;
}

TEST(StegoVaultSave, CleanSessionTouchesNothing) {
  StegoVaultSession s;
  EXPECT_TRUE(save_stego_vault(s).has_value());
}

TEST(StegoVaultSave, RefusalsLeaveTheCarrierAlone) {
  vk::test::TempDir dir;
  const fs::path carrier = dir / "c.png";
  write_carrier(carrier, 64, 64);
  const Bytes before = vk::test::read_file(carrier);
  struct Case {
    const char* name;
    std::function<void(StegoVaultSession&)> change;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {"no path", [](auto& s) { s.carrier_path.reset(); },
       "CryptoError(\"Config: No carrier path set\")"},
      {"no path, no record",
       [](auto& s) {
         s.carrier_path.reset();
         s.record.reset();
       },
       "CryptoError(\"Config: No carrier path set\")"},
      {"no record", [](auto& s) { s.record.reset(); }, "OperationFailed(Locked)"},
      {"no header", [](auto& s) { s.header.reset(); },
       "CryptoError(\"Config: No embedded header - cannot save\")"},
      {"no other region", [](auto& s) { s.other_region.reset(); },
       "CryptoError(\"Config: No other volume data - cannot save\")"},
      {"carrier too small", [&](auto&) { write_carrier(carrier, 8, 8); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make_session(carrier);
    c.change(s);
    const Bytes file_before = vk::test::read_file(carrier);
    auto result = save_stego_vault(s);
    ASSERT_FALSE(result.has_value());
    if (!c.debug.empty()) {
      EXPECT_EQ(result.error().debug_string(), c.debug);
    }
    EXPECT_TRUE(s.dirty);
    EXPECT_EQ(vk::test::read_file(carrier), file_before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
  }
}

TEST(StegoVaultSave, DefaultModeWritesMarkedCarrierWithBothRegions) {
  for (bool hidden_active : {false, true}) {
    SCOPED_TRACE(hidden_active);
    vk::test::TempDir dir;
    const fs::path carrier = dir / "vault.png";
    write_carrier(carrier, 96, 80);
    // Set-id bits are dropped; the permission bits survive.
    ASSERT_EQ(::chmod(carrier.c_str(), 02640), 0);
    auto s = make_session(carrier);
    s.hidden_active = hidden_active;
    ASSERT_TRUE(save_stego_vault(s).has_value());
    EXPECT_FALSE(s.dirty);
    struct stat st {};
    ASSERT_EQ(::stat(carrier.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

    auto saved = read_back(carrier, false, {});
    EXPECT_TRUE(saved.has_marker);
    EXPECT_EQ(saved.picture.format, vk::stego::PixelFormat::Rgb8);
    const Bytes& mine = hidden_active ? saved.hidden : saved.outer;
    const Bytes& other = hidden_active ? saved.outer : saved.hidden;
    EXPECT_EQ(other, *s.other_region);
    auto opened = vk::crypto::chacha20poly1305_open(s.vault_key.bytes(), mine, {});
    ASSERT_TRUE(opened.has_value());
    auto plain = write_vault_record(*s.record);
    EXPECT_EQ(Bytes(opened->bytes().begin(), opened->bytes().end()),
              Bytes(plain->begin(), plain->end()));

    const auto map = saved.header.get().as<std::map<std::string, msgpack::object>>();
    EXPECT_EQ(map.at("version").as<int>(), 8);
    EXPECT_EQ(map.at("stego_mode").as<std::string>(), "Default");
    EXPECT_EQ(map.at("tpm_provider").as<std::string>(), "Tpm2Linux");
    EXPECT_EQ(map.at("argon2_memory").as<int>(), 65536);
    EXPECT_EQ(map.at("outer_size").as<std::size_t>(), saved.outer.size() - 28);
    EXPECT_EQ(map.at("hidden_size").as<std::size_t>(), saved.hidden.size() - 28);
    EXPECT_EQ(map.at("hidden_offset").as<std::size_t>(), saved.outer.size());
    const auto outer_digest = vk::crypto::blake3_hash(saved.outer);
    const auto& integrity = map.at("outer_integrity").via.bin;
    EXPECT_EQ(Bytes(integrity.ptr, integrity.ptr + integrity.size),
              Bytes(outer_digest.begin(), outer_digest.end()));
    EXPECT_EQ(s.header->hidden_offset, saved.outer.size());
  }
}

TEST(StegoVaultSave, StealthModeHasNeitherMagicNorMarker) {
  vk::test::TempDir dir;
  const fs::path carrier = dir / "vault.png";
  write_carrier(carrier, 128, 100, vk::stego::PixelFormat::Grey8);
  auto s = make_session(carrier, true);
  ASSERT_TRUE(save_stego_vault(s).has_value());
  const Bytes key(32, 0x42);
  auto saved = read_back(carrier, true, key);
  EXPECT_FALSE(saved.has_marker);
  EXPECT_EQ(saved.picture.format, vk::stego::PixelFormat::Rgba8);
  EXPECT_EQ(vk::stego::stego_extract(StegoMode::Default, saved.picture, {}).error().kind,
            vk::stego::StegoErrorKind::InvalidMagic);
  EXPECT_EQ(saved.hidden, *s.other_region);
  EXPECT_TRUE(vk::crypto::chacha20poly1305_open(key, saved.outer, {}).has_value());
}

TEST(StegoVaultSave, ContainerOfExactlyTheCapacityFits) {
  vk::test::TempDir dir;
  const fs::path carrier = dir / "vault.png";
  write_carrier(carrier, 100, 100);
  const auto capacity = vk::stego::stego_capacity(StegoMode::Default, 100, 100);
  // Size the other region so the container is exactly max_payload_bytes long.
  auto probe = make_session(carrier);
  probe.other_region = Bytes();
  auto plain = write_vault_record(*probe.record);
  StegoVaultHeader h = *probe.header;
  h.outer_integrity.assign(32, 0);
  h.hidden_integrity.assign(32, 0);
  h.outer_size = static_cast<std::uint32_t>(plain->size());
  h.hidden_offset = static_cast<std::uint32_t>(plain->size() + 28);
  h.hidden_size = 1000;  // the same 3-byte form as the real size below
  const std::size_t fixed =
      build_container(StegoMode::Default, h, Bytes(plain->size() + 28, 0), {})->size();
  const std::size_t room = capacity.max_payload_bytes - fixed;

  auto too_big = make_session(carrier);
  too_big.other_region = noise(room + 1, 3);
  const Bytes before = vk::test::read_file(carrier);
  auto refused = save_stego_vault(too_big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Capacity: Payload (" +
                                      std::to_string(capacity.max_payload_bytes + 1) +
                                      " bytes) exceeds carrier capacity (" +
                                      std::to_string(capacity.max_payload_bytes) + " bytes)");
  EXPECT_EQ(vk::test::read_file(carrier), before);

  auto exact = make_session(carrier);
  exact.other_region = noise(room, 3);
  ASSERT_TRUE(save_stego_vault(exact).has_value());
  EXPECT_EQ(read_back(carrier, false, {}).hidden, *exact.other_region);
}

TEST(CarrierLoader, LimitsAndFailures) {
  vk::test::TempDir dir;
  auto header_only = [](std::uint32_t w, std::uint32_t h, std::uint8_t depth) {
    Bytes out = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (std::uint32_t v : {w, h}) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    }
    out.insert(out.end(), {depth, 6, 0, 0, 0});
    const auto crc = crc32(0, out.data() + 12, 17);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
    out.insert(out.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82});
    return out;
  };
  vk::test::write_file(dir / "big.png", header_only(10001, 10000, 8));
  vk::test::write_file(dir / "deep.png", header_only(10000, 10000, 16));
  vk::test::write_file(dir / "text.png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
  EXPECT_EQ(load_carrier(dir / "big.png").error().text,
            "IO: Failed to load carrier: picture too large (10001x10000)");
  EXPECT_EQ(load_carrier(dir / "deep.png")
                .error()
                .text.rfind("IO: Failed to load carrier: memory limit", 0),
            0u);
  EXPECT_EQ(load_carrier(dir / "text.png").error().text.rfind("IO: Failed to load carrier: ", 0),
            0u);
  EXPECT_EQ(load_carrier(dir / "missing.png").error().debug_string(),
            "CryptoError(\"IO: Failed to read carrier: No such file or directory\")");

  // A carrier with the older marker spelling loads, and its next save writes the new spelling.
  write_carrier(dir / "old.png", 96, 80);
  auto s = make_session(dir / "old.png");
  ASSERT_TRUE(save_stego_vault(s).has_value());
  Bytes file = vk::test::read_file(dir / "old.png");
  file[37] = 'V';
  vk::test::write_file(dir / "old.png", file);
  ASSERT_TRUE(load_carrier(dir / "old.png").has_value());
  s.dirty = true;
  ASSERT_TRUE(save_stego_vault(s).has_value());
  EXPECT_EQ(vk::test::read_file(dir / "old.png")[37], 'v');
}

TEST(CarrierSwap, Failures) {
  EXPECT_EQ(swap_carrier_into_place("carrier.png", Bytes{1}).error().text,
            "IO: Carrier path has no parent directory");
  vk::test::TempDir dir;
  EXPECT_EQ(swap_carrier_into_place(dir / "missing" / "c.png", Bytes{1}).error().text,
            "IO: Failed to create temp carrier: No such file or directory");
  // No carrier yet: the new file gets 0644.
  ASSERT_TRUE(swap_carrier_into_place(dir / "new.png", Bytes{1, 2}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(vk::test::read_file(dir / "new.png"), (Bytes{1, 2}));
}

TEST(StegoVaultRecords, AppendAndTotpOperations) {
  StegoVaultSession none;
  EXPECT_EQ(append_vault_entry(none, VaultEntry{}).error().debug_string(),
            "OperationFailed(Locked)");
  EXPECT_EQ(clone_totp_accounts(none).error().debug_string(), "OperationFailed(Locked)");
  EXPECT_EQ(replace_totp_accounts(none, {}).error().debug_string(), "OperationFailed(Locked)");

  auto s = make_session("/nonexistent/c.png");
  s.dirty = false;
  s.entry_limit = 2;
  const Instant t{1700000000, 5};
  VaultEntry e;
  e.id = Uuid{7};
  auto id = append_vault_entry(s, std::move(e), [&] { return t; });
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, Uuid{7});
  EXPECT_TRUE(s.dirty);
  EXPECT_EQ(s.record->header.entry_count, 2u);
  EXPECT_EQ(s.record->header.modified_at, t);
  EXPECT_EQ(append_vault_entry(s, VaultEntry{}).error().debug_string(),
            "OperationFailed(VaultFull)");
  EXPECT_EQ(s.record->payload.entries.size(), 2u);
  EXPECT_EQ(s.record->header.entry_count, 2u);

  TotpAccount a;
  a.name = "mail";
  a.secret = vk::memory::SecretString("JBSWY3DP");
  ASSERT_TRUE(replace_totp_accounts(s, {a}, [] { return Instant{1, 0}; }).has_value());
  auto copy = clone_totp_accounts(s);
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->size(), 1u);
  copy->front().name = "changed";
  EXPECT_EQ(s.record->payload.settings.totp_accounts.front().name, "mail");
  EXPECT_EQ(s.record->header.modified_at, (Instant{1, 0}));
}

TEST(StegoVaultRecords, RemoveTakesTheFirstMatchAndAlwaysMarksTheSessionChanged) {
  StegoVaultSession none;
  EXPECT_FALSE(remove_stego_vault_entry(none, Uuid{7}));
  EXPECT_TRUE(none.dirty);

  auto s = make_session("/nonexistent/c.png");
  s.dirty = false;
  const Instant t{1700000000, 0};
  for (std::uint8_t id : {7, 8, 7}) {
    VaultEntry e;
    e.id = Uuid{id};
    e.name = "e" + std::to_string(id);
    ASSERT_TRUE(append_vault_entry(s, std::move(e), [] { return Instant{1, 0}; }));
  }
  s.dirty = false;
  EXPECT_FALSE(remove_stego_vault_entry(s, Uuid{9}, [&] { return t; }));
  EXPECT_TRUE(s.dirty);
  EXPECT_EQ(s.record->header.entry_count, 4u);
  EXPECT_EQ(s.record->header.modified_at, (Instant{1, 0}));

  ASSERT_TRUE(remove_stego_vault_entry(s, Uuid{7}, [&] { return t; }));
  std::vector<std::string> names;
  for (const auto& e : s.record->payload.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"bank", "e8", "e7"}));
  EXPECT_EQ(s.record->header.entry_count, 3u);
  EXPECT_EQ(s.record->header.modified_at, t);
}

}  // namespace
}  // namespace vk::vault
