#include <gtest/gtest.h>

#include <set>

#include "container_fixture.hpp"
#include "vk/hidden_vault/headers.hpp"

namespace vk::hidden_vault {
namespace {

using fixture::bytes_of;

std::vector<std::uint8_t> vec(const SecretBuffer& b) {
  return {b.bytes().begin(), b.bytes().end()};
}
SecretBuffer key32(std::uint8_t fill) {
  return vk::memory::copy_secret_from_slice(std::vector<std::uint8_t>(32, fill));
}

TEST(Keys, VolumeSaltsDifferAndWrapsOpenOnlyForTheirVolume) {
  testing::CheapArgon2 cheap;
  const auto outer = derive_volume_salt(bytes_of("pw"), kOuterVolume);
  const auto hidden = derive_volume_salt(bytes_of("pw"), kHiddenVolume);
  EXPECT_NE(vec(outer), vec(hidden));
  const auto ark = fixture::test_ark();
  EXPECT_NE(vec(*derive_hw_contribution(ark.bytes(), outer.bytes())),
            vec(*derive_hw_contribution(ark.bytes(), hidden.bytes())));

  const auto cek = key32(7);
  const auto root = key32(1);
  const auto hw = key32(2);
  auto w1 = wrap_cek_with_hardware_key(cek.bytes(), root.bytes(), hw.bytes(), 0);
  auto w2 = wrap_cek_with_hardware_key(cek.bytes(), root.bytes(), hw.bytes(), 0);
  ASSERT_TRUE(w1 && w2);
  EXPECT_EQ(w1->size(), 60u);
  EXPECT_NE(*w1, *w2);
  EXPECT_EQ(vec(*unwrap_hardware_cek(*w1, root.bytes(), hw.bytes(), 0)), vec(cek));
  EXPECT_EQ(vec(*unwrap_hardware_cek(*w2, root.bytes(), hw.bytes(), 0)), vec(cek));
  EXPECT_EQ(unwrap_hardware_cek(*w1, root.bytes(), hw.bytes(), 1).error().kind,
            HiddenVaultErrorKind::AuthenticationFailed);
  EXPECT_FALSE(unwrap_hardware_cek(*w1, root.bytes(), key32(3).bytes(), 0));
  EXPECT_NE(vec(*derive_cek_hw_wrap_key(root.bytes(), hw.bytes(), 0)),
            vec(*derive_cek_hw_wrap_key(root.bytes(), hw.bytes(), 1)));

  // Storage keys: BLAKE3 of label, key and volume byte.
  const auto vk = key32(9);
  std::vector<std::uint8_t> input;
  const std::string_view label = "VORNAKITE_VOLUME_STORAGE_KEY_V2";
  input.insert(input.end(), label.begin(), label.end());
  input.insert(input.end(), 32, 9);
  input.push_back(1);
  const auto expected = vk::crypto::blake3_hash(input);
  EXPECT_EQ(vec(*derive_volume_storage_key_v2(vk.bytes(), 1)),
            std::vector<std::uint8_t>(expected.begin(), expected.end()));
  EXPECT_NE(vec(*derive_volume_storage_key_v2(vk.bytes(), 0)),
            vec(*derive_volume_storage_key_v1(vk.bytes(), 0)));
  EXPECT_EQ(hydra_key_enc_v14_label(0).size(), 28u);
  EXPECT_EQ(volume_index_label(1).size(), 26u);
  EXPECT_EQ(volume_index_label(1).back(), 1);
  EXPECT_EQ(cek_hw_aad(0).size(), 31u);
}

TEST(Keys, LevelTableRaiseAndRandomBelow) {
  EXPECT_EQ(kdf_level_params(1).memory_kib, 19456u);
  EXPECT_EQ(kdf_level_params(5).memory_kib, 1048576u);
  EXPECT_EQ(kdf_level_params(9).memory_kib, 65536u);
  const auto raised = raise_v14_params(kdf_level_params(1));
  EXPECT_EQ(raised.memory_kib, 524288u);
  EXPECT_EQ(raised.iterations, 12u);
  EXPECT_EQ(raised.parallelism, 4u);
  EXPECT_EQ(raise_v14_params(kdf_level_params(5)).memory_kib, 1048576u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*random_below(1), 0u);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 200; ++i) seen.insert(*random_below(4));
  EXPECT_EQ(seen.size(), 4u);
  {
    testing::CheapArgon2 cheap;
    EXPECT_EQ(envelope_root_params().memory_kib, testing::cheap_argon2().memory_kib);
  }
  if (!testing::argon2_override()) {
    EXPECT_EQ(envelope_root_params().memory_kib, 524288u);
  }
}

V14Locator sample_locator() {
  V14Locator l;
  l.params = {32, 16, 1, 1};
  l.salt.fill(5);
  l.region_start = 1048576;
  l.region_len = 1048576;
  l.blob_a = 40000;
  l.blob_b = 60000;
  l.blob_len = 10000;
  return l;
}

TEST(Locator, SealsAndOpens) {
  const auto key = key32(4);
  auto sealed = seal_v14_locator(sample_locator(), key.bytes());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 156u);
  auto opened = open_v14_locator(*sealed, key.bytes(), 2097152);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(**opened, sample_locator());
  EXPECT_EQ(*open_v14_locator(*sealed, key32(5).bytes(), 2097152), std::nullopt);
  EXPECT_EQ(*open_v14_locator(std::vector<std::uint8_t>(sealed->begin(), sealed->end() - 1),
                              key.bytes(), 2097152),
            std::nullopt);
}

TEST(Locator, AcceptanceRules) {
  const auto key = key32(4);
  struct Case {
    const char* name;
    void (*change)(V14Locator&);
    std::uint64_t file_size;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"plain", [](V14Locator&) {}, 2097152, nullptr},
      {"argon2", [](V14Locator& l) { l.params.iterations = 0; }, 2097152, "locator_argon2"},
      {"output", [](V14Locator& l) { l.params.output_length = 64; }, 2097152,
       "locator_output_length"},
      {"overflow", [](V14Locator& l) { l.region_start = UINT64_MAX - 4095; }, 2097152,
       "locator_region_overflow"},
      {"below 1 MiB", [](V14Locator& l) { l.region_start = 1044480; }, 2097152, "locator_region"},
      {"unaligned", [](V14Locator& l) { l.region_start = 1048577; }, 2097152, "locator_region"},
      {"past the file", [](V14Locator&) {}, 2097151, "locator_region"},
      {"empty region", [](V14Locator& l) { l.region_len = 0; }, 2097152, "locator_region"},
      {"blob ends at key zone", [](V14Locator& l) { l.blob_b = 1032192 - 10000; }, 2097152,
       nullptr},
      {"blob past key zone", [](V14Locator& l) { l.blob_b = 1032193 - 10000; }, 2097152,
       "locator_blob_span"},
      {"blob overflow", [](V14Locator& l) { l.blob_a = UINT64_MAX - 10; }, 2097152,
       "locator_blob_overflow"},
      {"overlap", [](V14Locator& l) { l.blob_b = l.blob_a + 9999; }, 2097152,
       "locator_blob_overlap"},
      {"no blob, offsets set", [](V14Locator& l) { l.blob_len = 0; }, 2097152, "locator_blob_span"},
      {"no blob",
       [](V14Locator& l) {
         l.blob_len = 0;
         l.blob_a = l.blob_b = 0;
       },
       2097152, nullptr},
      {"blob 4 no places",
       [](V14Locator& l) {
         l.blob_len = 4;
         l.blob_a = l.blob_b = 0;
       },
       2097152, nullptr},
  };
  for (const auto& c : cases) {
    V14Locator l = sample_locator();
    c.change(l);
    auto sealed = seal_v14_locator(l, key.bytes());
    ASSERT_TRUE(sealed) << c.name;
    auto opened = open_v14_locator(*sealed, key.bytes(), c.file_size);
    if (c.error) {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().text, c.error) << c.name;
    } else {
      ASSERT_TRUE(opened && *opened) << c.name;
    }
  }
}

TEST(Headers, V14HeaderRoundTripAndRecoveryBlobLimits) {
  const auto key = key32(6);
  V14Header h;
  h.region_start = 1048576;
  h.region_len = 7340032;
  h.sealed_len = 1234;
  h.capacity = 7340032 - 458752;
  h.hw_digest.fill(3);
  h.generation = 41;
  h.metadata_digest.fill(8);
  h.rescue.rescue_proven = 1;
  h.rescue.recovery_mode = 2;  // words mode must survive as well
  h.rescue.setup_salt.fill(0x5a);
  h.rescue.recovery_blob.assign(69, 0x11);
  auto slot = seal_v14_header(h, key.bytes());
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->size(), 4096u);
  auto opened = open_v14_header(*slot, key.bytes());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, h);
  EXPECT_FALSE(open_v14_header(*slot, key32(7).bytes()));
  auto again = seal_v14_header(h, key.bytes());
  EXPECT_NE(*again, *slot);
  h.rescue.recovery_blob.assign(70, 0x11);
  EXPECT_EQ(seal_v14_header(h, key.bytes()).error().text, "qr_recovery_blob_len");
  EXPECT_EQ(seal_v14_header(h, key.bytes()).error().kind, HiddenVaultErrorKind::Crypto);
}

TEST(Headers, V13HeaderRoundTripAndLimits) {
  const auto key = key32(6);
  V13Header h;
  h.volume_byte = 1;
  h.generation = 255;
  h.region_start = 3 << 20;
  h.region_len = 5 << 20;
  h.sealed_len = 400;
  h.capacity = 1;
  h.opaque.fill(0x42);
  h.rescue.recovery_mode = 1;
  h.rescue.recovery_blob = {1, 2, 3};
  auto sealed = seal_v13_header(h, key.bytes(), kHiddenHeaderAadV13);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 284u);
  EXPECT_EQ(*open_v13_header(*sealed, key.bytes(), kHiddenHeaderAadV13), h);
  EXPECT_FALSE(open_v13_header(*sealed, key.bytes(), kOuterHeaderAadV13));
  h.rescue.recovery_blob.assign(70, 1);
  EXPECT_EQ(seal_v13_header(h, key.bytes(), kHiddenHeaderAadV13).error().text,
            "qr_recovery_blob_too_large");
}

TEST(Places, HeaderAndBlobCandidates) {
  const auto key = key32(1);
  auto a = header_slot_candidates(key.bytes(), kOuterHeaderAadV13, 100 << 20);
  auto b = header_slot_candidates(key.bytes(), kOuterHeaderAadV13, 100 << 20);
  auto c = header_slot_candidates(key.bytes(), kOuterHeaderAadV13, 101 << 20);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(a->size(), 64u);
  for (auto x : *a) EXPECT_LT(x, 1048293u);
  EXPECT_EQ(std::set<std::uint64_t>(a->begin(), a->end()).size(), a->size());
  auto blobs = hydra_blob_candidates(key.bytes(), 100 << 20);
  ASSERT_TRUE(blobs);
  EXPECT_EQ(blobs->size(), 32u);
  for (auto x : *blobs) EXPECT_LT(x, 1048576u - 16387);
  EXPECT_EQ(header_slot_candidates(key.bytes(), "x", 284).error(),
            HiddenVaultError::size_too_small(284, 285));
  EXPECT_EQ(header_slot_candidates(key.bytes(), "x", 285).error().text,
            "header_slot_candidates_banded");
  EXPECT_EQ(header_slot_candidates(std::vector<std::uint8_t>(31), "x", 1 << 20).error().text,
            "invalid_key_len");
  EXPECT_EQ(*hydra_blob_candidates(key.bytes(), 1000), std::vector<std::uint64_t>{0});
}

TEST(Places, ChooseGapsAndPlacement) {
  std::vector<ByteRange> taken = {{0, 100}};
  auto chosen = choose_non_overlapping({50, 100, 150, 300, 383}, 100, 2, taken);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (std::vector<std::uint64_t>{100, 300}));
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(choose_non_overlapping({50, 150}, 100, 1, taken).error().text,
            "insufficient_non_overlapping_markers");

  // Gaps of 10 at 100, 6 at 50 and 6 at 20 in [0, 110).
  const std::vector<ByteRange> used = {{0, 20}, {26, 50}, {56, 100}};
  const auto gaps = free_gaps(used, 110);
  EXPECT_EQ(gaps, (std::vector<ByteRange>{{100, 110}, {20, 26}, {50, 56}}));
  EXPECT_EQ(free_gaps({{0, 10}, {5, 20}, {20, 30}}, 40), (std::vector<ByteRange>{{30, 40}}));
  EXPECT_EQ(*best_fit_place(110, 5, used), 20u);
  EXPECT_EQ(*best_fit_place(110, 7, used), 100u);
  EXPECT_EQ(best_fit_place(110, 11, used).error().kind, HiddenVaultErrorKind::VolumeConflict);

  const std::uint64_t need = 1000;
  auto floor = random_hidden_place(need + 65534, need, {});
  ASSERT_FALSE(floor);
  EXPECT_EQ(floor.error().text,
            "hidden_offset_entropy_floor: only 65535 legal positions for the hidden region "
            "(minimum 65536); its "
            "offset would be predictable");
  auto ok = random_hidden_place(need + 65535, need, {});
  ASSERT_TRUE(ok);
  EXPECT_LE(*ok, 65535u);
  EXPECT_EQ(random_hidden_place(10, 11, {}).error().kind, HiddenVaultErrorKind::VolumeConflict);
}

}  // namespace
}  // namespace vk::hidden_vault
