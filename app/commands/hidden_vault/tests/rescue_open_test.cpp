// The rescue open through the dispatcher: a container made on machine A (another App Root Key)
// opens in this session (machine B, the session's App Root Key) through a vault-rescue entry of
// its password, from the login's slots or from a login backup file, and is bound to B.
#include "tests/rigs/hv_rig.hpp"
#include "services/rescue_entries/rescue_slots.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/recovery_words.hpp"
#include "vk/hidden_vault/rescue.hpp"

namespace vk::app::test {
namespace {

using vk::crypto::VaultRescueEntry;
using vk::crypto::VaultRescueSlotSet;
using Bytes = std::vector<std::uint8_t>;

// Machine B is the session's App Root Key (vk::test::kLoginArk).
const Bytes kMachineA(32, 0x17);

std::array<std::uint8_t, 32> entropy(std::uint8_t seed) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(seed * 13 + i * 5 + 2);
  return out;
}

Bytes slice(const Bytes& image, std::uint64_t at, std::uint64_t len) {
  return Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
               image.begin() + static_cast<std::ptrdiff_t>(at + len));
}

// Whether every byte where `a` and `b` differ lies inside one of `ranges` ([start, end)).
bool differs_only_within(const Bytes& a, const Bytes& b,
                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (std::none_of(ranges.begin(), ranges.end(),
                     [i](const auto& r) { return i >= r.first && i < r.second; }))
      return false;
  }
  return true;
}

class RescueOpenTest : public HvTest {
 protected:
  // A container made on machine A; `hidden` adds a hidden volume.
  std::string make_on_a(const std::string& name, bool v14, bool hidden) {
    const std::string p = (dir / name).string();
    hv::ContainerCreateOptions o;
    o.path = p;
    o.size = 8 * hv::kMiB;
    o.v14 = v14;
    o.with_outer_password(kPassword);
    if (hidden) o.hidden_password(kHiddenPassword);
    o.with_ark(vk::memory::copy_secret_from_slice(kMachineA));
    auto created = hv::create_container_v14(std::move(o));
    EXPECT_TRUE(created) << (created ? "" : created.error().diagnostic());
    return p;
  }

  // Gives the volume of `password` (opened on machine A) a words rescue from `seed` and a file
  // "/note.txt"; returns the rescue entry as the backup keeps it.
  VaultRescueEntry add_rescue(const std::string& path, std::string_view password,
                              std::uint8_t seed) {
    VaultRescueEntry entry;
    auto c = hv::open_container(path, bytes_of(password), kMachineA);
    EXPECT_TRUE(c) << (c ? "" : c.error().diagnostic());
    if (!c) return entry;
    EXPECT_TRUE(hv::overwrite_vault_file(*c, "/note.txt", bytes_of("made on A")));
    auto key =
        vk::crypto::validate_recovery_entropy(vk::memory::copy_secret_from_slice(entropy(seed)));
    EXPECT_TRUE(key);
    const auto credential = vk::crypto::VaultRecoveryCredential::from_embedded_key(std::move(*key));
    auto m = hv::build_rescue_material(
        *c, credential,
        {.output_length = 32, .memory_kib = 8192, .iterations = 1, .parallelism = 1});
    EXPECT_TRUE(m) << (m ? "" : m.error().diagnostic());
    if (!m) return entry;
    entry.packet = m->rescue_packet;
    entry.secret = entropy(seed);
    EXPECT_TRUE(hv::commit_rescue_slot(*c, std::move(*m)));
    hv::drop_container(std::move(*c));
    return entry;
  }

  // Fresh random slots with `entries` sealed at their indices, each under the entry key of its
  // password.
  static VaultRescueSlotSet slots_with(
      const std::vector<std::tuple<std::size_t, std::string_view, const VaultRescueEntry*>>&
          entries) {
    auto slots = vk::crypto::generate_vault_rescue_slots();
    EXPECT_TRUE(slots);
    for (const auto& [index, password, entry] : entries) {
      auto key = derive_vault_rescue_entry_key(password);
      EXPECT_TRUE(key);
      auto sealed = vk::crypto::seal_vault_rescue_entry(*entry, key->bytes());
      EXPECT_TRUE(sealed);
      EXPECT_TRUE(vk::crypto::store_vault_rescue_slot(*slots, index, *sealed));
    }
    return *slots;
  }

  // Whether a slot of the login's set opens under the password's entry key to `entry`.
  bool login_slots_hold(std::string_view password, const VaultRescueEntry& entry) {
    auto slots = load_vault_rescue_slots(*state);
    auto key = derive_vault_rescue_entry_key(password);
    EXPECT_TRUE(slots && key);
    for (std::size_t i = 0; slots && key && i < vk::crypto::kRescueSlotCount; ++i) {
      const std::span<const std::uint8_t> slot(slots->data() + i * vk::crypto::kRescueSlotSize,
                                               vk::crypto::kRescueSlotSize);
      auto opened = vk::crypto::open_vault_rescue_entry(slot, key->bytes());
      if (opened && opened->secret == entry.secret && opened->packet == entry.packet) return true;
    }
    return false;
  }

  HvAnswer close() { return call(state, "close_hidden_vault"); }

  Bytes login_bytes() { return vk::test::read_file(dir / "login.png"); }
};

TEST_F(RescueOpenTest, ContainerFromMachineAOpensOnMachineBThroughTheSlotsThenDirectly) {
  const auto p = make_on_a("c.vhd", true, false);
  const VaultRescueEntry entry = add_rescue(p, kPassword, 1);
  ASSERT_TRUE(seal_vault_rescue_slots(*state, slots_with({{3, kPassword, &entry}})));
  hv::RescueFields rescue_before;
  {
    auto c = hv::open_container(p, bytes_of(kPassword), kMachineA);
    ASSERT_TRUE(c);
    ASSERT_TRUE(hv::mark_rescue_proven(*c));
    rescue_before = c->rescue;
  }
  ASSERT_EQ(hv::open_container(p, bytes_of(kPassword), vk::test::kLoginArk).error().kind,
            hv::HiddenVaultErrorKind::AuthenticationFailed);
  const Bytes before = vk::test::read_file(p);

  const auto rescued = open(p);
  ASSERT_TRUE(rescued.ok) << rescued.value.dump();
  EXPECT_EQ(rescued.value["rebound"], true);
  EXPECT_EQ(rescued.value["volumeType"], "outer");
  EXPECT_EQ(rescued.value["rescueProven"], false);
  ASSERT_EQ(rescued.value["rootFiles"].size(), 1u);
  EXPECT_EQ(rescued.value["rootFiles"][0]["path"], "/note.txt");
  ASSERT_TRUE(close().ok);

  // The hardware-wrapped copies changed, the rescue-wrapped ones did not.
  const Bytes after = vk::test::read_file(p);
  const std::uint64_t zone = hv::key_zone_start(after.size());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto hw = hv::wrapped_cek_offset(zone, hv::kOuterVolume, i);
    const auto rescue = hv::rescue_cek_offset(zone, hv::kOuterVolume, i);
    EXPECT_NE(slice(after, hw, hv::kWrappedCekLen), slice(before, hw, hv::kWrappedCekLen));
    EXPECT_EQ(slice(after, rescue, hv::kWrappedCekLen), slice(before, rescue, hv::kWrappedCekLen));
  }
  EXPECT_EQ(hv::open_container(p, bytes_of(kPassword), kMachineA).error().kind,
            hv::HiddenVaultErrorKind::AuthenticationFailed);
  {
    auto c = open_direct(p);
    ASSERT_TRUE(c.v14);
    EXPECT_EQ(c.v14->header.hw_digest, vk::crypto::blake3_hash(vk::test::kLoginArk));
    EXPECT_EQ(c.rescue.rescue_proven, 0);
    EXPECT_EQ(c.rescue.recovery_mode, rescue_before.recovery_mode);
    EXPECT_EQ(c.rescue.setup_salt, rescue_before.setup_salt);
    EXPECT_EQ(c.rescue.recovery_blob, rescue_before.recovery_blob);
    hv::drop_container(std::move(c));
  }
  EXPECT_EQ(read_vault_file(p, "/note.txt"), "made on A");

  // Machine B now opens it without the slots.
  const auto direct = open(p);
  ASSERT_TRUE(direct.ok) << direct.value.dump();
  EXPECT_EQ(direct.value["rebound"], false);
}

TEST_F(RescueOpenTest, SlotsAreTriedInOrderAndOnlyThePasswordsEntriesCount) {
  const auto original = make_on_a("template.vhd", true, false);
  const VaultRescueEntry own = add_rescue(original, kPassword, 1);
  // A second container with the same password and a rescue of its own.
  const auto elsewhere = make_on_a("elsewhere.vhd", true, false);
  const VaultRescueEntry other = add_rescue(elsewhere, kPassword, 2);
  const Bytes image = vk::test::read_file(original);

  using SlotList = std::vector<std::tuple<std::size_t, std::string_view, const VaultRescueEntry*>>;
  struct Case {
    const char* name;
    SlotList slots;
    bool opens;
  };
  const Case cases[] = {
      {"its own entry", {{5, kPassword, &own}}, true},
      {"no entry at all", {}, false},
      {"entries of other passwords only",
       {{0, kHiddenPassword, &own}, {1, "a third password", &own}},
       false},
      {"another container's entry alone", {{4, kPassword, &other}}, false},
      {"another container's entry first, its own second",
       {{2, kPassword, &other}, {9, kPassword, &own}},
       true},
      {"its own entry in the last slot", {{15, kPassword, &own}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string p = (dir / "c.vhd").string();
    vk::test::write_file(p, image);
    ASSERT_TRUE(seal_vault_rescue_slots(*state, slots_with(tc.slots)));
    const Bytes login = login_bytes();

    const auto a = open(p);
    if (tc.opens) {
      ASSERT_TRUE(a.ok) << a.value.dump();
      EXPECT_EQ(a.value["rebound"], true);
      ASSERT_TRUE(close().ok);
      EXPECT_TRUE(open(p).ok) << "bound to this machine";
      ASSERT_TRUE(close().ok);
    } else {
      EXPECT_EQ(a.code(), "INVALID_PASSWORD");
      EXPECT_TRUE(vk::test::read_file(p) == image) << "nothing written to the container";
      EXPECT_TRUE(login_bytes() == login) << "nothing written to the login picture";
    }
  }
}

TEST_F(RescueOpenTest, LegacyHiddenVolumeGetsItsCopiesAndHeaderSlotsRewritten) {
  const auto p = make_on_a("l.iso", false, true);
  const VaultRescueEntry entry = add_rescue(p, kHiddenPassword, 3);
  ASSERT_TRUE(seal_vault_rescue_slots(*state, slots_with({{0, kHiddenPassword, &entry}})));
  const Bytes before = vk::test::read_file(p);

  const auto rescued = open(p, kHiddenPassword);
  ASSERT_TRUE(rescued.ok) << rescued.value.dump();
  EXPECT_EQ(rescued.value["volumeType"], "hidden");
  EXPECT_EQ(rescued.value["rebound"], true);
  ASSERT_TRUE(close().ok);
  const Bytes after = vk::test::read_file(p);

  auto c = hv::open_container(p, bytes_of(kHiddenPassword), vk::test::kLoginArk);
  ASSERT_TRUE(c) << c.error().diagnostic();
  ASSERT_EQ(c->volume_byte, hv::kHiddenVolume);
  ASSERT_FALSE(c->legacy.header_slots.empty());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rewritten;
  // The hidden volume's copies: key zone start + 8192 + 64 * i.
  const std::uint64_t zone = std::min<std::uint64_t>(after.size(), hv::kMiB) - 16384;
  for (std::uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t at = zone + 8192 + 64 * i;
    EXPECT_NE(slice(after, at, 60), slice(before, at, 60));
    EXPECT_EQ(slice(after, zone + 64 * i, 60), slice(before, zone + 64 * i, 60))
        << "the outer volume's copies stay";
    rewritten.emplace_back(at, at + 60);
  }
  for (const std::uint64_t slot : c->legacy.header_slots) {
    SCOPED_TRACE(slot);
    const Bytes sealed = slice(after, slot, hv::kSealedHeaderLen);
    EXPECT_NE(sealed, slice(before, slot, hv::kSealedHeaderLen));
    auto header = hv::open_v13_header(sealed, c->volume_key->bytes(), "VK_CONTAINER_HIDDEN_HDR_V2");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->hw_digest, vk::crypto::blake3_hash(vk::test::kLoginArk));
    EXPECT_EQ(header->rescue.rescue_proven, 0);
    EXPECT_FALSE(hv::open_v13_header(sealed, c->volume_key->bytes(), "VK_CONTAINER_OUTER_HDR_V2"));
    rewritten.emplace_back(slot, slot + hv::kSealedHeaderLen);
  }
  EXPECT_TRUE(differs_only_within(before, after, rewritten));
  hv::drop_container(std::move(*c));

  // The outer volume still belongs to A; the hidden one now opens on B directly.
  EXPECT_TRUE(hv::open_container(p, bytes_of(kPassword), kMachineA));
  EXPECT_EQ(read_vault_file(p, "/note.txt", kHiddenPassword), "made on A");
  const auto direct = open(p, kHiddenPassword);
  ASSERT_TRUE(direct.ok) << direct.value.dump();
  EXPECT_EQ(direct.value["rebound"], false);
}

// A real login backup whose payload carries `slots`, sealed under the words of `seed`.
std::string backup_with(const vk::crypto::BackupMasterSeed& seed, const VaultRescueSlotSet& slots) {
  vk::auth::BackupPayloadV1 payload;
  payload.vault_rescues.emplace();
  payload.vault_rescues->slots.assign(slots.begin(), slots.end());
  return sealed_backup(seed, payload);
}

TEST_F(RescueOpenTest, BackupFileRescuesStoresTheEntryAndASecondRunWritesNothing) {
  vk::crypto::BackupMasterSeed seed;
  for (std::size_t i = 0; i < seed.seed.size(); ++i)
    seed.seed[i] = static_cast<std::uint8_t>(i * 11 + 3);
  const std::string words(vk::crypto::encode_recovery_words(seed).view());
  const auto by_backup = [&](const std::string& path, const std::string& bundle) {
    return call(state, "open_hidden_vault_with_backup_file",
                {{"path", path},
                 {"password", std::string(kPassword)},
                 {"backupBytesBase64", bundle},
                 {"phrase", words}});
  };

  const auto p = make_on_a("c.vhd", true, false);
  const VaultRescueEntry entry = add_rescue(p, kPassword, 4);
  const std::string bundle = backup_with(seed, slots_with({{7, kPassword, &entry}}));
  ASSERT_FALSE(login_slots_hold(kPassword, entry));

  const auto first = by_backup(p, bundle);
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["rebound"], true);
  EXPECT_EQ(first.value["rootFiles"][0]["path"], "/note.txt");
  ASSERT_TRUE(close().ok);
  EXPECT_TRUE(login_slots_hold(kPassword, entry)) << "the entry that worked is kept";
  EXPECT_TRUE(hv::open_container(p, bytes_of(kPassword), vk::test::kLoginArk));

  // Bound here and stored already: the second run changes neither file.
  const Bytes container = vk::test::read_file(p);
  const Bytes login = login_bytes();
  const auto second = by_backup(p, bundle);
  ASSERT_TRUE(second.ok) << second.value.dump();
  ASSERT_TRUE(close().ok);
  EXPECT_TRUE(vk::test::read_file(p) == container);
  EXPECT_TRUE(login_bytes() == login);

  // A container of this machine without recovery data: the bundle's entry proves nothing.
  const auto plain = make_container("plain.vhd");
  const Bytes plain_bytes = vk::test::read_file(plain);
  const auto refused = by_backup(plain, bundle);
  EXPECT_EQ(refused.code(), "INVALID_PASSWORD");
  EXPECT_TRUE(vk::test::read_file(plain) == plain_bytes);
}

}  // namespace
}  // namespace vk::app::test
