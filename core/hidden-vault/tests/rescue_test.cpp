#include "vk/hidden_vault/rescue.hpp"
#include "container_fixture.hpp"
#include "vk/crypto/recovery_words.hpp"
#include "vk/hidden_vault/open.hpp"

namespace vk::hidden_vault {
namespace {

using fixture::ContainerTest;
using vk::test::CrashDisk;
using vk::test::Image;
using K = HiddenVaultErrorKind;

std::array<std::uint8_t, 32> entropy(std::uint8_t seed) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return out;
}

VaultRecoveryCredential words(std::uint8_t seed) {
  const auto e = entropy(seed);
  auto key = vk::crypto::validate_recovery_entropy(vk::memory::copy_secret_from_slice(e));
  EXPECT_TRUE(key);
  return VaultRecoveryCredential::from_embedded_key(std::move(*key));
}

VaultRescueEntry entry_of(const Bytes& packet, std::uint8_t seed) {
  VaultRescueEntry e;
  e.packet = packet;
  e.secret = entropy(seed);
  return e;
}

Argon2idParams recovery_params() {
  return {.output_length = 32, .memory_kib = 8192, .iterations = 1, .parallelism = 1};
}

HvResult<OpenContainer> open_disk(CrashDisk& disk, std::string_view password = fixture::kPassword) {
  return open_container_file(
      "image", [&disk]() -> HvResult<std::unique_ptr<FileIo>> { return disk.open(); },
      fixture::bytes_of(password), fixture::test_ark().bytes());
}

class RescueTest : public ContainerTest {
 protected:
  Image legacy_image() {
    auto o = fixture::legacy_options(path("l.iso"), 4 * kMiB);
    o.hidden_password(fixture::kHiddenPassword);
    return fixture::make_image(std::move(o));
  }
  Image v14_image() { return fixture::make_image(fixture::v14_options(path("c.vhd"), 4 * kMiB)); }

  // Commits a words rescue from `seed` and returns its packet.
  static Bytes commit_words(OpenContainer& c, std::uint8_t seed) {
    auto m = build_rescue_material(c, words(seed), recovery_params());
    EXPECT_TRUE(m) << m.error().message();
    Bytes packet = m->rescue_packet;
    EXPECT_EQ(packet.size(), 139u);
    EXPECT_EQ(m->recovery_blob.size(), 65u);
    auto r = commit_rescue_slot(c, std::move(*m));
    EXPECT_TRUE(r) << r.error().message();
    return packet;
  }
};

TEST_F(RescueTest, CommitVerifyAndProveOnBothFormats) {
  for (bool v14 : {false, true}) {
    SCOPED_TRACE(v14 ? "v14" : "legacy");
    CrashDisk disk(v14 ? v14_image() : legacy_image());
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    EXPECT_EQ(verify_rescue_secret(*c, entry_of(Bytes(139, 1), 1)).error().kind, K::RecoveryFailed);
    EXPECT_EQ(mark_rescue_proven(*c).error().kind, K::RecoveryFailed);

    const Bytes packet = commit_words(*c, 1);
    EXPECT_EQ(c->rescue.recovery_mode, 2);
    EXPECT_EQ(c->rescue.rescue_proven, 0);
    EXPECT_FALSE(c->dirty);
    EXPECT_EQ(verify_rescue_secret(*c, entry_of(packet, 1)), true);
    EXPECT_EQ(verify_rescue_secret(*c, entry_of(packet, 2)), false);

    ASSERT_TRUE(mark_rescue_proven(*c));
    EXPECT_EQ(c->rescue.rescue_proven, 1);
    const auto ops = disk.ops();
    ASSERT_TRUE(mark_rescue_proven(*c));
    EXPECT_EQ(disk.ops(), ops) << "a second proof writes nothing";

    // Everything persists with the volume.
    auto again = open_disk(disk);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rescue, c->rescue);
    EXPECT_EQ(verify_rescue_secret(*again, entry_of(packet, 1)), true);

    // A second commit replaces the copies and the blob and clears the proof.
    const Bytes second = commit_words(*c, 3);
    EXPECT_EQ(c->rescue.rescue_proven, 0);
    EXPECT_EQ(verify_rescue_secret(*c, entry_of(second, 3)), true);
    EXPECT_EQ(verify_rescue_secret(*c, entry_of(packet, 1)), false);
  }
}

TEST_F(RescueTest, RecoveryPasswordCredential) {
  CrashDisk disk(v14_image());
  auto c = open_disk(disk);
  ASSERT_TRUE(c);
  auto m = build_rescue_material(
      *c, VaultRecoveryCredential::from_password(fixture::bytes_of("rescue me")),
      recovery_params());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->recovery_mode, 1);
  const Bytes packet = m->rescue_packet;
  ASSERT_TRUE(commit_rescue_slot(*c, std::move(*m)));
  EXPECT_EQ(verify_rescue_slot(
                *c, packet, VaultRecoveryCredential::from_password(fixture::bytes_of("rescue me"))),
            true);
  EXPECT_EQ(
      verify_rescue_slot(*c, packet,
                         VaultRecoveryCredential::from_password(fixture::bytes_of("rescue you"))),
      false);
}

TEST_F(RescueTest, DamagedKeyAreaCopies) {
  const std::vector<std::uint8_t> junk(kWrappedCekLen, 0x77);
  const std::uint64_t zone = kKeyZoneStart;
  for (bool v14 : {false, true}) {
    SCOPED_TRACE(v14 ? "v14" : "legacy");
    CrashDisk disk(v14 ? v14_image() : legacy_image());
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    const Bytes packet = commit_words(*c, 4);
    auto file = disk.open();
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(*file->pwrite(junk, rescue_cek_offset(zone, kOuterVolume, i)), junk.size());
    }
    EXPECT_EQ(verify_rescue_secret(*c, entry_of(packet, 4)), true) << "one intact copy is enough";
    ASSERT_EQ(*file->pwrite(junk, rescue_cek_offset(zone, kOuterVolume, 2)), junk.size());
    // A legacy container is checked through its recovery blob; a v14 one needs a copy.
    EXPECT_EQ(verify_rescue_secret(*c, entry_of(packet, 4)), !v14);
  }
}

TEST_F(RescueTest, HiddenVolumeCopiesLandBesideTheOuterOnes) {
  CrashDisk disk(legacy_image());
  auto c = open_disk(disk, fixture::kHiddenPassword);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->volume_byte, kHiddenVolume);
  disk.clear_log();
  const Bytes packet = commit_words(*c, 5);
  std::vector<std::uint64_t> copies;
  for (const auto& op : disk.log()) {
    if (!op.sync && op.len == kWrappedCekLen) copies.push_back(op.offset - kKeyZoneStart);
  }
  // Copies 1 and 2 go before the metadata names the new rescue, copy 0 after it.
  EXPECT_EQ(copies, (std::vector<std::uint64_t>{12352, 12416, 12288}));
  EXPECT_EQ(verify_rescue_secret(*c, entry_of(packet, 5)), true);
  // The outer volume still opens and has no rescue of its own.
  auto outer = open_disk(disk);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->rescue.recovery_mode, 0);
}

TEST_F(RescueTest, WrapKeyAndCopies) {
  const auto key = entropy(9);
  const auto cek = entropy(10);
  auto w0 = wrap_rescue_cek(key, cek, 0);
  auto w0b = wrap_rescue_cek(key, cek, 0);
  ASSERT_TRUE(w0 && w0b);
  EXPECT_EQ(w0->size(), 60u);
  EXPECT_NE(*w0, *w0b) << "fresh nonce per copy";
  auto back = unwrap_rescue_cek(*w0, key, 0);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(back->bytes().begin(), back->bytes().end(), cek.begin()));
  EXPECT_EQ(unwrap_rescue_cek(*w0, key, 1).error().kind, K::AuthenticationFailed);
  EXPECT_EQ(unwrap_rescue_cek(*w0, entropy(11), 0).error().kind, K::AuthenticationFailed);
  auto k0 = derive_rescue_wrap_key(key, 0);
  auto k1 = derive_rescue_wrap_key(key, 1);
  ASSERT_TRUE(k0 && k1);
  EXPECT_FALSE(vk::crypto::constant_time_eq(k0->bytes(), k1->bytes()));
}

TEST_F(RescueTest, MaterialIsWipedWhenDropped) {
  RescueMaterial m;
  m.rescue_packet = Bytes(139, 1);
  m.recovery_blob = Bytes(65, 2);
  m.recovery_key = vk::memory::copy_secret_from_slice(entropy(1));
  m.content_key = vk::memory::copy_secret_from_slice(entropy(2));
  m.setup_salt = entropy(3);
  m.recovery_mode = 2;
  drop_rescue_material(m);
  EXPECT_TRUE(m.rescue_packet.empty());
  EXPECT_TRUE(m.recovery_blob.empty());
  EXPECT_TRUE(m.recovery_key.empty());
  EXPECT_FALSE(m.content_key);
  EXPECT_EQ(m.setup_salt, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(m.recovery_mode, 0);
}

}  // namespace
}  // namespace vk::hidden_vault
