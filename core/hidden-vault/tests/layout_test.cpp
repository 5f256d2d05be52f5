#include <gtest/gtest.h>

#include "vk/hidden_vault/camouflage.hpp"
#include "vk/hidden_vault/layout.hpp"

namespace vk::hidden_vault {
namespace {

TEST(Layout, MetadataBandLengths) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {1000, 1024},    {4099, 1024},    {65536, 16384},   {65537, 1024},       {70000, 4464},
      {200000, 16384}, {300000, 18750}, {1048576, 65536}, {16777216, 1048576}, {20000000, 1048576},
  };
  for (const auto& [len, band] : cases) EXPECT_EQ(metadata_band_len(len), band) << len;
}

TEST(Layout, WorkedLayoutsAndRefusals) {
  struct Case {
    std::uint64_t len, band, area, h0, s1, h1, s2, end;
  };
  const Case cases[] = {
      {1048576, 65536, 20480, 1056768, 1077248, 1085440, 1105920, 1114112},
      {7340032, 458752, 217088, 1056768, 1273856, 1282048, 1499136, 1507328},
      {66060288, 1048576, 512000, 1056768, 1568768, 1576960, 2088960, 2097152},
      {524288, 32768, 4096, 1056768, 1060864, 1069056, 1073152, 1081344},
      {16777216, 1048576, 512000, 1056768, 1568768, 1576960, 2088960, 2097152},
  };
  for (const auto& c : cases) {
    auto l = compute_v14_layout(1048576, c.len);
    ASSERT_TRUE(l) << c.len;
    EXPECT_EQ(l->band, c.band);
    EXPECT_EQ(l->area_len, c.area);
    EXPECT_EQ(l->h0, c.h0);
    EXPECT_EQ(l->s1, c.s1);
    EXPECT_EQ(l->h1, c.h1);
    EXPECT_EQ(l->s2, c.s2);
    EXPECT_EQ(l->band_end, c.end);
    EXPECT_EQ(l->s0, 1048576u);
    EXPECT_LE(l->h1 + l->area_len, l->s2);
    EXPECT_EQ(l->s2 + 8192, l->band_end);
  }
  EXPECT_EQ(compute_v14_layout(1048577, 1 << 20).error().text, "layout_unaligned");
  EXPECT_EQ(compute_v14_layout(1048576, 65536).error().text, "layout_area");
  EXPECT_EQ(compute_v14_layout(1048576, 524287).error().text, "layout_area");
  EXPECT_EQ(compute_v14_layout(UINT64_MAX - 4095, 1 << 20).error().text, "layout_overflow");
  EXPECT_EQ(key_zone_start(100 << 20), 1032192u);
  EXPECT_EQ(key_zone_start(10000), 0u);
}

TEST(Camouflage, KindsHeadsAndTrailerLengths) {
  EXPECT_EQ(camouflage_kind_from_extension(".zip"), 0);
  EXPECT_EQ(camouflage_kind_from_extension("..VMDK"), 2);
  EXPECT_EQ(camouflage_kind_from_extension("vhd"), 3);
  EXPECT_EQ(camouflage_kind_from_extension(".Dmg"), 4);
  EXPECT_EQ(camouflage_kind_from_extension(".iso"), 1);
  EXPECT_EQ(camouflage_kind_from_extension(".tar"), 1);
  EXPECT_EQ(camouflage_head(0),
            (std::vector<std::uint8_t>{'P', 'K', 3, 4, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0,   0,   0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const auto iso = camouflage_head(1);
  ASSERT_EQ(iso.size(), 32775u);
  EXPECT_EQ(std::vector<std::uint8_t>(iso.begin() + 32768, iso.end()),
            (std::vector<std::uint8_t>{1, 'C', 'D', '0', '0', '1', 1}));
  EXPECT_EQ(camouflage_head(2), (std::vector<std::uint8_t>{'K', 'D', 'M', 'V'}));
  EXPECT_EQ(camouflage_head(3).size(), 9u);
  EXPECT_EQ(camouflage_head(4), (std::vector<std::uint8_t>{'E', 'R', 2, 0}));
  for (std::uint8_t k : {0, 1, 2, 3, 4, 255}) {
    auto t = build_camouflage_trailer(k, 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(camouflage_trailer_len(k), *t ? (*t)->size() : 0u) << int(k);
  }
  EXPECT_EQ(camouflage_trailer_len(1), 0u);
  EXPECT_EQ(camouflage_trailer_len(2), 0u);
  EXPECT_EQ(camouflage_trailer_len(255), 0u);
}

std::uint64_t be(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

TEST(Camouflage, VhdFooterVerifiesAndTrailersDifferOnlyInTheirIdentifier) {
  const std::uint64_t size = 10485760;
  auto a = build_camouflage_trailer(3, size);
  auto b = build_camouflage_trailer(3, size);
  ASSERT_TRUE(a && *a && b && *b);
  const auto& f = **a;
  EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "conectix");
  EXPECT_EQ(be(f, 40, 8), size);
  EXPECT_EQ(be(f, 48, 8), size);
  EXPECT_EQ(be(f, 56, 2), 1u);
  EXPECT_EQ(f[58], 255);
  EXPECT_EQ(f[59], 63);
  EXPECT_EQ(be(f, 60, 4), 2u);
  EXPECT_EQ(be(f, 16, 8), 0xFFFFFFFFFFFFFFFFULL);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 64 && i < 68) ? 0 : f[i];
  EXPECT_EQ(static_cast<std::uint32_t>(be(f, 64, 4)), ~sum);
  for (std::size_t i = 0; i < 512; ++i) {
    if ((i >= 64 && i < 84)) continue;
    EXPECT_EQ(f[i], (**b)[i]) << i;
  }
  auto d1 = build_camouflage_trailer(4, size);
  auto d2 = build_camouflage_trailer(4, size);
  const auto& d = **d1;
  EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "koly");
  EXPECT_EQ(be(d, 4, 4), 4u);
  EXPECT_EQ(be(d, 8, 4), 512u);
  EXPECT_EQ(be(d, 32, 8), size);
  for (std::size_t i = 0; i < 512; ++i) {
    if (i >= 64 && i < 80) continue;
    EXPECT_EQ(d[i], (**d2)[i]) << i;
  }
  EXPECT_NE(std::vector<std::uint8_t>(d.begin() + 64, d.begin() + 80),
            std::vector<std::uint8_t>((**d2).begin() + 64, (**d2).begin() + 80));
}

TEST(Camouflage, MinimumContainerSizes) {
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> cases[] = {
      {0, 0, 1048576},         {1, 0, 2097152},           {100000, 0, 2097152},
      {10485760, 0, 12582912}, {104857600, 0, 106954752}, {104857600, 512, 108003328},
  };
  for (const auto& [req, t, want] : cases) EXPECT_EQ(min_container_size(req, t), want) << req;
  EXPECT_EQ(min_container_size(std::uint64_t{1} << 41, 0), std::nullopt);
  for (std::uint64_t req : {1ull, 4096ull, 524288ull, 99999999ull}) {
    for (std::uint64_t t : {0ull, 22ull, 512ull}) {
      auto s = min_container_size(req, t);
      ASSERT_TRUE(s);
      EXPECT_GE(*s, 1048576u);
      EXPECT_EQ(*s % 1048576, 0u);
    }
  }
}

}  // namespace
}  // namespace vk::hidden_vault
