#include <gtest/gtest.h>

#include "services/recovery/recovery.hpp"
#include "services/backup_writing/recovery_bundle_file.hpp"

namespace vk::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes u32le(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kMagic{'V', 'K', 'R', 'B'};

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

TEST(RecoveryBundleFile, ReaderAcceptsExactFormsOnly) {
  const Bytes body{1, 2, 3, 4, 5};
  const Bytes extra{9, 9};
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    Bytes bundle;
    std::optional<Bytes> extra;
  };
  const std::vector<Case> cases = {
      {"empty bundle", cat({kMagic, {1, 0}, u32le(0)}), true, {}, std::nullopt},
      {"flag 0", cat({kMagic, {1, 0}, u32le(5), body}), true, body, std::nullopt},
      {"flag 1 with extra", cat({kMagic, {1, 1}, u32le(5), body, u32le(2), extra}), true, body,
       extra},
      {"flag 1 empty extra", cat({kMagic, {1, 1}, u32le(5), body, u32le(0)}), true, body, Bytes{}},
      {"flag 1 without extra length", cat({kMagic, {1, 1}, u32le(5), body}), false, {}, {}},
      {"flag 1 extra short", cat({kMagic, {1, 1}, u32le(5), body, u32le(3), extra}), false, {}, {}},
      {"flag 1 extra long", cat({kMagic, {1, 1}, u32le(5), body, u32le(1), extra}), false, {}, {}},
      {"flag 2", cat({kMagic, {1, 2}, u32le(5), body}), false, {}, {}},
      {"version 2", cat({kMagic, {2, 0}, u32le(5), body}), false, {}, {}},
      {"version 0", cat({kMagic, {0, 0}, u32le(5), body}), false, {}, {}},
      {"one byte too many", cat({kMagic, {1, 0}, u32le(5), body, {0}}), false, {}, {}},
      {"one byte too few", cat({kMagic, {1, 0}, u32le(5), {1, 2, 3, 4}}), false, {}, {}},
      {"nine bytes", cat({kMagic, {1, 0}, {0, 0, 0}}), false, {}, {}},
      {"wrong magic", cat({{'V', 'K', 'R', 'C'}, {1, 0}, u32le(0)}), false, {}, {}},
      {"length wraps", cat({kMagic, {1, 0}, u32le(0xffffffff)}), false, {}, {}},
      {"extra length wraps",
       cat({kMagic, {1, 1}, u32le(5), body, u32le(0xfffffffb)}), false, {}, {}},
  };
  for (const auto& c : cases) {
    auto read = read_recovery_bundle_file(c.input);
    ASSERT_EQ(read.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(read.error().text(), "RECOVERY_BUNDLE_INVALID") << c.name;
      continue;
    }
    EXPECT_EQ(read->bundle, c.bundle) << c.name;
    EXPECT_EQ(read->extra, c.extra) << c.name;
  }
}

TEST(RecoveryBundleFile, LengthLimitIsEightMebibytes) {
  Bytes at_limit = cat({kMagic, {1, 0}, u32le(8388608)});
  at_limit.resize(at_limit.size() + 8388608, 0x11);
  auto read = read_recovery_bundle_file(at_limit);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bundle.size(), 8388608u);

  Bytes over = cat({kMagic, {1, 0}, u32le(8388609)});
  over.resize(over.size() + 8388609, 0x11);  // the bytes are there; the length alone refuses
  EXPECT_FALSE(read_recovery_bundle_file(over));

  Bytes extra_over = cat({kMagic, {1, 1}, u32le(0), u32le(8388609)});
  extra_over.resize(extra_over.size() + 8388609, 0);
  EXPECT_FALSE(read_recovery_bundle_file(extra_over));
}

TEST(RecoveryBundleFile, WriterRoundTripsWithFlagZero) {
  const Bytes bundle(300, 0x5a);
  const Bytes file = write_recovery_bundle_file(bundle);
  ASSERT_EQ(file.size(), 310u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 10), cat({kMagic, {1, 0}, u32le(300)}));
  auto read = read_recovery_bundle_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bundle, bundle);
  EXPECT_FALSE(read->extra);
}

// The key places the frame in every recovery picture ever written: changing the label would make
// all of them unreadable.
TEST(RecoveryBundleFile, PictureKeyIsFrozen) {
  EXPECT_EQ(hex(recovery_picture_key()),
            "10c1fbe5fcb18dc7f5ba2b2dcfd4a93ccb47f04b25d48ad096bdfc446b275c14");
}

TEST(RecoveryBundleFile, FitRuleIsOneByteStricterThanTheFrame) {
  EXPECT_EQ(recovery_picture_capacity(16, 16), 40u);
  EXPECT_TRUE(recovery_bundle_fits(31, 16, 16));
  EXPECT_FALSE(recovery_bundle_fits(32, 16, 16));
  // Tiny covers: cap <= 8 fits nothing, and cap - 8 must not wrap.
  for (std::uint32_t side : {0u, 1u, 2u, 4u}) {
    EXPECT_LE(recovery_picture_capacity(side, side), 8u) << side;
    EXPECT_FALSE(recovery_bundle_fits(0, side, side)) << side;
  }
  EXPECT_FALSE(recovery_bundle_fits(UINT64_MAX, 65535, 65535));
  EXPECT_FALSE(recovery_bundle_fits(UINT64_MAX - 8, 65535, 65535));
}

TEST(RecoveryBundleFile, UnwrapTakesTheBundleOutOfEitherForm) {
  const Bytes short_bundle(109, 1);
  const Bytes wrong_version = [] {
    Bytes b(200, 0);
    b[0] = 2;
    return b;
  }();
  struct Case {
    const char* name;
    Bytes input;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"VKRB, bad length", cat({kMagic, {1, 0}, u32le(7)}), "RECOVERY_BUNDLE_INVALID"},
      {"VKRB, flag 3", cat({kMagic, {1, 3}, u32le(0)}), "RECOVERY_BUNDLE_INVALID"},
      {"VKRB around a short bundle", write_recovery_bundle_file(short_bundle),
       "BACKUP_BUNDLE_INVALID"},
      {"VKRB around version 2", write_recovery_bundle_file(wrong_version), "BACKUP_BUNDLE_INVALID"},
      {"bare short", short_bundle, "BACKUP_BUNDLE_INVALID"},
      {"bare version 2", wrong_version, "BACKUP_BUNDLE_INVALID"},
      {"three bytes", Bytes{'V', 'K', 'R'}, "BACKUP_BUNDLE_INVALID"},
  };
  for (const auto& c : cases) {
    auto out = unwrap_recovery_bundle(c.input);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vk::app
