// Rescue open and rebinding: a container made on machine A opens on machine B through a rescue
// entry, and afterwards opens on B directly. The bytes are checked at their places in the key
// zone and header slots, not only through the readers.
#include "vk/hidden_vault/rebind.hpp"

#include "container_fixture.hpp"
#include "vk/crypto/recovery_words.hpp"

namespace vk::hidden_vault {
namespace {

using fixture::ContainerTest;
using vk::test::CrashDisk;
using vk::test::Image;
using K = HiddenVaultErrorKind;

SecretBuffer machine_a() {
  return fixture::test_ark();
}
SecretBuffer machine_b() {
  return vk::memory::copy_secret_from_slice(std::vector<std::uint8_t>(32, 0x5b));
}

std::array<std::uint8_t, 32> entropy(std::uint8_t seed) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(seed * 29 + i * 3 + 1);
  return out;
}

VaultRescueEntry entry_of(const Bytes& packet, std::uint8_t seed) {
  VaultRescueEntry e;
  e.packet = packet;
  e.secret = entropy(seed);
  return e;
}

HvResult<OpenContainer> open_disk(CrashDisk& disk, std::string_view password,
                                  const SecretBuffer& material) {
  return open_container_file(
      "image", [&disk]() -> HvResult<std::unique_ptr<FileIo>> { return disk.open(); },
      fixture::bytes_of(password), material.bytes());
}

HvResult<OpenContainer> rescue_disk(CrashDisk& disk, std::string_view password,
                                    const SecretBuffer& material, const VaultRescueEntry& entry) {
  return rescue_open_file_with_entry(
      "image", [&disk]() -> HvResult<std::unique_ptr<FileIo>> { return disk.open(); },
      fixture::bytes_of(password), material.bytes(), entry);
}

Bytes slice(const Image& image, std::uint64_t at, std::uint64_t len) {
  return Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
               image.begin() + static_cast<std::ptrdiff_t>(at + len));
}

// Whether every byte where `a` and `b` differ lies inside one of `ranges`.
bool differs_only_within(const Image& a, const Image& b, const std::vector<ByteRange>& ranges) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const bool inside = std::any_of(ranges.begin(), ranges.end(),
                                    [i](const ByteRange& r) { return i >= r.start && i < r.end; });
    if (!inside) return false;
  }
  return true;
}

// The content key behind a 60-byte hardware-wrapped copy, under `material`.
std::optional<SecretBuffer> unwrap_copy(const Bytes& wrapped, std::string_view password,
                                        const SecretBuffer& material, std::uint8_t volume) {
  auto root = derive_hydra_envelope_root(fixture::bytes_of(password));
  const SecretBuffer key = derive_volume_salt(fixture::bytes_of(password), volume);
  auto hw = derive_hw_contribution(material.bytes(), key.bytes());
  if (!root || !hw) return std::nullopt;
  auto cek = unwrap_hardware_cek(wrapped, root->bytes(), hw->bytes(), volume);
  if (!cek) return std::nullopt;
  return std::move(*cek);
}

class RebindTest : public ContainerTest {
 protected:
  // A container made on machine A whose volume of `password` carries a proven words rescue
  // from `seed`; returns the rescue packet.
  Bytes add_rescue(CrashDisk& disk, std::string_view password, std::uint8_t seed) {
    auto c = open_disk(disk, password, machine_a());
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    auto key =
        vk::crypto::validate_recovery_entropy(vk::memory::copy_secret_from_slice(entropy(seed)));
    EXPECT_TRUE(key);
    const auto credential = VaultRecoveryCredential::from_embedded_key(std::move(*key));
    auto m = build_rescue_material(
        *c, credential,
        {.output_length = 32, .memory_kib = 8192, .iterations = 1, .parallelism = 1});
    EXPECT_TRUE(m) << m.error().message();
    Bytes packet = m->rescue_packet;
    EXPECT_TRUE(commit_rescue_slot(*c, std::move(*m)));
    EXPECT_TRUE(mark_rescue_proven(*c));
    return packet;
  }

  Image v14_image() { return fixture::make_image(fixture::v14_options(path("c.vhd"), 4 * kMiB)); }
  Image legacy_image() {
    auto o = fixture::legacy_options(path("l.iso"), 4 * kMiB);
    o.hidden_password(fixture::kHiddenPassword);
    return fixture::make_image(std::move(o));
  }
};

TEST_F(RebindTest, V14ContainerFromMachineAOpensOnMachineB) {
  CrashDisk disk(v14_image());
  const Bytes packet = add_rescue(disk, fixture::kPassword, 1);
  ASSERT_EQ(open_disk(disk, fixture::kPassword, machine_b()).error().kind, K::AuthenticationFailed);
  RescueFields rescue_before;
  {
    auto c = open_disk(disk, fixture::kPassword, machine_a());
    ASSERT_TRUE(c);
    rescue_before = c->rescue;
    ASSERT_EQ(rescue_before.rescue_proven, 1);
  }
  const Image before = disk.current();
  const std::uint64_t zone = key_zone_start(before.size());

  {
    auto c = rescue_disk(disk, fixture::kPassword, machine_b(), entry_of(packet, 1));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(c->v14);
    EXPECT_EQ(c->v14->header.hw_digest, vk::crypto::blake3_hash(machine_b().bytes()));
    EXPECT_EQ(c->rescue.rescue_proven, 0);
    EXPECT_FALSE(c->dirty);
  }
  const Image after = disk.current();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Bytes copy = slice(after, wrapped_cek_offset(zone, kOuterVolume, i), kWrappedCekLen);
    EXPECT_NE(copy, slice(before, wrapped_cek_offset(zone, kOuterVolume, i), kWrappedCekLen));
    EXPECT_TRUE(unwrap_copy(copy, fixture::kPassword, machine_b(), kOuterVolume));
    EXPECT_FALSE(unwrap_copy(copy, fixture::kPassword, machine_a(), kOuterVolume));
    EXPECT_EQ(slice(after, rescue_cek_offset(zone, kOuterVolume, i), kWrappedCekLen),
              slice(before, rescue_cek_offset(zone, kOuterVolume, i), kWrappedCekLen))
        << "the rescue-wrapped copies stay";
  }

  // Machine B now opens it directly; A no longer does. The recovery data is unchanged.
  EXPECT_EQ(open_disk(disk, fixture::kPassword, machine_a()).error().kind, K::AuthenticationFailed);
  auto direct = open_disk(disk, fixture::kPassword, machine_b());
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->v14->header.hw_digest, vk::crypto::blake3_hash(machine_b().bytes()));
  EXPECT_EQ(direct->rescue.rescue_proven, 0);
  EXPECT_EQ(direct->rescue.recovery_mode, rescue_before.recovery_mode);
  EXPECT_EQ(direct->rescue.setup_salt, rescue_before.setup_salt);
  EXPECT_EQ(direct->rescue.recovery_blob, rescue_before.recovery_blob);
  EXPECT_EQ(verify_rescue_secret(*direct, entry_of(packet, 1)), true);
  direct = HvResult<OpenContainer>(std::unexpected(HiddenVaultError::locked()));

  // A second rescue open of the container bound to B already writes nothing.
  disk.clear_log();
  auto again = rescue_disk(disk, fixture::kPassword, machine_b(), entry_of(packet, 1));
  ASSERT_TRUE(again) << again.error().message();
  again = HvResult<OpenContainer>(std::unexpected(HiddenVaultError::locked()));
  EXPECT_TRUE(disk.log().empty());
  EXPECT_EQ(disk.current(), after);
}

TEST_F(RebindTest, LegacyVolumeRewritesItsCopiesAndEveryAcceptedHeaderSlot) {
  struct Case {
    const char* name;
    std::string_view password;
    std::uint8_t volume;
    std::string_view aad;
  };
  const Case cases[] = {
      {"hidden", fixture::kHiddenPassword, kHiddenVolume, kHiddenHeaderAadV13},
      {"outer", fixture::kPassword, kOuterVolume, kOuterHeaderAadV13},
  };
  const Image fresh = legacy_image();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CrashDisk disk(fresh);
    const Bytes packet = add_rescue(disk, tc.password, 2);
    std::optional<fixture::LegacyView> view;
    {
      auto file = disk.open();
      view = fixture::open_legacy(*file, tc.password, tc.volume, machine_a());
    }
    ASSERT_TRUE(view);
    ASSERT_FALSE(view->accepted_slots.empty());
    ASSERT_EQ(view->header.rescue.rescue_proven, 1);
    const Image before = disk.current();
    const std::uint64_t zone = key_zone_start(before.size());

    disk.clear_log();
    {
      auto c = rescue_disk(disk, tc.password, machine_b(), entry_of(packet, 2));
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(c->volume_byte, tc.volume);
      EXPECT_FALSE(c->v14);
      EXPECT_EQ(c->rescue.rescue_proven, 0);
    }
    const Image after = disk.current();

    // The writes: three copies of this volume, then every accepted slot, nothing else.
    std::vector<ByteRange> written;
    for (int i = 0; i < 3; ++i) {
      const std::uint64_t at = zone + 8192ULL * tc.volume + 64ULL * i;
      EXPECT_EQ(at, wrapped_cek_offset(zone, tc.volume, i));
      written.push_back({at, at + kWrappedCekLen});
    }
    for (const std::uint64_t slot : view->accepted_slots)
      written.push_back({slot, slot + kSealedHeaderLen});
    std::vector<ByteRange> logged;
    for (const auto& op : disk.log()) {
      if (!op.sync) logged.push_back({op.offset, op.offset + op.len});
    }
    EXPECT_EQ(logged, written);
    EXPECT_TRUE(differs_only_within(before, after, written));

    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const Bytes copy = slice(after, wrapped_cek_offset(zone, tc.volume, i), kWrappedCekLen);
      EXPECT_NE(copy, slice(before, wrapped_cek_offset(zone, tc.volume, i), kWrappedCekLen));
      EXPECT_TRUE(unwrap_copy(copy, tc.password, machine_b(), tc.volume));
    }
    for (const std::uint64_t slot : view->accepted_slots) {
      SCOPED_TRACE(slot);
      const Bytes sealed = slice(after, slot, kSealedHeaderLen);
      EXPECT_NE(sealed, slice(before, slot, kSealedHeaderLen));
      auto header = open_v13_header(sealed, view->password_key.bytes(), tc.aad);
      ASSERT_TRUE(header) << "sealed with the volume's own header associated data";
      EXPECT_EQ(header->hw_digest, vk::crypto::blake3_hash(machine_b().bytes()));
      EXPECT_EQ(header->rescue.rescue_proven, 0);
      EXPECT_EQ(header->rescue.recovery_blob, view->header.rescue.recovery_blob);
      EXPECT_EQ(header->generation, view->header.generation);
      EXPECT_EQ(header->region_start, view->header.region_start);
      EXPECT_EQ(header->sealed_len, view->header.sealed_len);
    }

    // B opens the volume directly; the other volume still belongs to A.
    auto direct = open_disk(disk, tc.password, machine_b());
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(direct->volume_byte, tc.volume);
    EXPECT_EQ(verify_rescue_secret(*direct, entry_of(packet, 2)), true);
    const std::string_view other =
        tc.volume == kHiddenVolume ? fixture::kPassword : fixture::kHiddenPassword;
    EXPECT_TRUE(open_disk(disk, other, machine_a()));
  }
}

TEST_F(RebindTest, EntriesThatDoNotRescueThisContainerAreDroppedWithoutWriting) {
  // Entries: this container's own rescue (when it has one), one made for another container
  // with the same password, and a packet with a key that does not belong to it.
  enum class Entry { Own, OtherContainer, Mismatched };
  struct Case {
    const char* name;
    bool rescue;     // the container carries a rescue
    bool made_on_b;  // the container is bound to B already
    Entry entry;
    std::string_view password;
    K kind;
  };
  const Case cases[] = {
      // Its recovery key opens none of the rescue-wrapped copies.
      {"entry of another container", true, false, Entry::OtherContainer, fixture::kPassword,
       K::AuthenticationFailed},
      {"wrong password", true, false, Entry::Own, "not the password", K::AuthenticationFailed},
      {"packet and key apart", true, false, Entry::Mismatched, fixture::kPassword, K::Crypto},
      // The copies open under B, but the container has no recovery data to prove the entry.
      {"no recovery data", false, true, Entry::OtherContainer, fixture::kPassword,
       K::RecoveryFailed},
      // The copies open under B, but the entry does not open this container's recovery blob.
      {"bound here, entry of another container", true, true, Entry::OtherContainer,
       fixture::kPassword, K::RecoveryFailed},
  };
  CrashDisk elsewhere(v14_image());
  const Bytes other_packet = add_rescue(elsewhere, fixture::kPassword, 4);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = fixture::v14_options(path("d.vhd"), 4 * kMiB);
    if (tc.made_on_b) o.with_ark(machine_b());
    CrashDisk disk(fixture::make_image(std::move(o)));
    Bytes own_packet;
    if (tc.rescue) {
      auto c = open_disk(disk, fixture::kPassword, tc.made_on_b ? machine_b() : machine_a());
      ASSERT_TRUE(c);
      auto key =
          vk::crypto::validate_recovery_entropy(vk::memory::copy_secret_from_slice(entropy(3)));
      ASSERT_TRUE(key);
      auto m = build_rescue_material(
          *c, VaultRecoveryCredential::from_embedded_key(std::move(*key)),
          {.output_length = 32, .memory_kib = 8192, .iterations = 1, .parallelism = 1});
      ASSERT_TRUE(m);
      own_packet = m->rescue_packet;
      ASSERT_TRUE(commit_rescue_slot(*c, std::move(*m)));
    }
    const VaultRescueEntry entry = tc.entry == Entry::Own              ? entry_of(own_packet, 3)
                                   : tc.entry == Entry::OtherContainer ? entry_of(other_packet, 4)
                                                                       : entry_of(own_packet, 4);
    const Image before = disk.current();
    disk.clear_log();
    auto r = rescue_disk(disk, tc.password, machine_b(), entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tc.kind) << r.error().message();
    EXPECT_TRUE(disk.log().empty());
    EXPECT_EQ(disk.current(), before);
  }
}

TEST_F(RebindTest, InterruptedRebindLeavesAContainerTheNextRescueOpenFinishes) {
  // The rebind is cut at every one of its writes and syncs; whatever survives, the rescue open
  // on B succeeds again afterwards and B then opens the volume directly.
  struct Case {
    const char* name;
    bool v14;
    std::string_view password;
    vk::test::CrashModel model;
  };
  const Case cases[] = {
      {"v14, power cut", true, fixture::kPassword, vk::test::CrashModel::PowerCut},
      {"v14, process crash", true, fixture::kPassword, vk::test::CrashModel::ProcessCrash},
      {"legacy hidden, power cut", false, fixture::kHiddenPassword, vk::test::CrashModel::PowerCut},
      {"legacy hidden, process crash", false, fixture::kHiddenPassword,
       vk::test::CrashModel::ProcessCrash},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CrashDisk prepared(tc.v14 ? v14_image() : legacy_image());
    const Bytes packet = add_rescue(prepared, tc.password, 6);
    const Image image = prepared.current();
    std::size_t total = 0;
    {
      CrashDisk disk(image);
      ASSERT_TRUE(rescue_disk(disk, tc.password, machine_b(), entry_of(packet, 6)));
      total = disk.ops();
    }
    ASSERT_GT(total, 4u);
    for (std::size_t k = 0; k < total; ++k) {
      SCOPED_TRACE(k);
      CrashDisk disk(image);
      disk.fail_at_op(k);
      EXPECT_FALSE(rescue_disk(disk, tc.password, machine_b(), entry_of(packet, 6)));
      CrashDisk after(disk.recover(tc.model, k));
      auto again = rescue_disk(after, tc.password, machine_b(), entry_of(packet, 6));
      ASSERT_TRUE(again) << again.error().message();
      again = HvResult<OpenContainer>(std::unexpected(HiddenVaultError::locked()));
      auto direct = open_disk(after, tc.password, machine_b());
      ASSERT_TRUE(direct) << direct.error().message();
      EXPECT_EQ(direct->rescue.rescue_proven, 0);
      EXPECT_EQ(verify_rescue_secret(*direct, entry_of(packet, 6)), true);
    }
  }
}

TEST_F(RebindTest, ShortFileKeepsItsKeyZoneAtTheStart) {
  // A file under 16 KiB has its key zone at 0: the copies go to v * 8192 + 64 * i.
  for (const std::uint8_t volume : {kOuterVolume, kHiddenVolume}) {
    SCOPED_TRACE(static_cast<int>(volume));
    const Image image(12288, 0xcc);
    CrashDisk disk(image);
    OpenContainer c;
    c.file = disk.open();
    c.file_len = image.size();
    c.content_key = vk::memory::copy_secret_from_slice(entropy(7));
    c.volume_key = vk::memory::copy_secret_from_slice(entropy(8));
    c.volume_byte = volume;
    const SecretBuffer password_key = derive_volume_salt(fixture::bytes_of("short"), volume);
    auto root = derive_hydra_envelope_root(fixture::bytes_of("short"));
    ASSERT_TRUE(root);
    ASSERT_TRUE(
        rebind_container(c, root->bytes(), password_key.bytes(), machine_b().bytes(), false));
    std::vector<ByteRange> logged;
    for (const auto& op : disk.log()) {
      if (!op.sync) logged.push_back({op.offset, op.offset + op.len});
    }
    const std::uint64_t base = 8192ULL * volume;
    EXPECT_EQ(logged, (std::vector<ByteRange>{
                          {base, base + 60}, {base + 64, base + 124}, {base + 128, base + 188}}));
    auto file = disk.open();
    auto cek = derive_hw_header_key(*file, image.size(), root->bytes(), password_key.bytes(),
                                    machine_b().bytes(), volume);
    ASSERT_TRUE(cek);
    EXPECT_TRUE(vk::crypto::constant_time_eq(cek->bytes(), entropy(7)));
    EXPECT_EQ(c.legacy.header.hw_digest, vk::crypto::blake3_hash(machine_b().bytes()));
  }
}

}  // namespace
}  // namespace vk::hidden_vault
