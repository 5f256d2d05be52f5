// Wallet accounts, backup locations, the two enumerations, and the backup-location list rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/auth/login_payload.hpp"
#include "vk/auth/wallet_records.hpp"

namespace {

using vk::auth::BackupLocationV1;
using vk::auth::BackupModeV1;
using vk::auth::BackupSyncKindV1;
using vk::auth::LoginStegoPayloadV1;
using vk::auth::WalletLinkAccountV1;
using vk::codec::Reader;
using vk::codec::Result;
using vk::codec::Writer;
using Bytes = std::vector<std::uint8_t>;

// Hand-rolled MessagePack input builder, independent of the writer under test.
struct Mp {
  Bytes b;
  Mp& raw(std::initializer_list<int> bytes) {
    for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  Mp& map(std::size_t n) { return raw({0x80 | static_cast<int>(n)}); }
  Mp& arr(std::size_t n) { return raw({0x90 | static_cast<int>(n)}); }
  Mp& str(std::string_view s) {
    if (s.size() < 32) {
      raw({0xa0 | static_cast<int>(s.size())});
    } else {
      raw({0xd9, static_cast<int>(s.size())});
    }
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Mp& bin(std::string_view s) {
    raw({0xc4, static_cast<int>(s.size())});
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Mp& u(int v) { return raw({v}); }
  Mp& nil() { return raw({0xc0}); }
  Mp& boolean(bool v) { return raw({v ? 0xc3 : 0xc2}); }
  Mp& append(const Mp& other) {
    b.insert(b.end(), other.b.begin(), other.b.end());
    return *this;
  }
};

Result<WalletLinkAccountV1> read_account(const Bytes& bytes) {
  Reader r(bytes);
  WalletLinkAccountV1 a;
  auto st = vk::auth::read_walletlink_account(r, a);
  if (!st) return std::unexpected(st.error());
  return a;
}

Result<BackupLocationV1> read_location(const Bytes& bytes) {
  Reader r(bytes);
  return vk::auth::read_backup_location(r);
}

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "<ok>" : r.error().message();
}

WalletLinkAccountV1 account() {
  WalletLinkAccountV1 a;
  a.id = "4f1c2a9e-0b7d-4c3e-9a51-2d8f6e7b1c00";
  a.label = "Cold storage";
  a.hdkey_cbor = {0x05, 0x80, 0xff};
  a.officially_supported = true;
  a.created_at = "2026-03-04T05:06:07+00:00";
  return a;
}

TEST(WalletLinkAccount, WrittenWithNilVendorAndReadBackWithoutIt) {
  const WalletLinkAccountV1 a = account();
  Writer w;
  vk::auth::write_walletlink_account(w, a);
  const Bytes bytes = w.finish().value();
  Mp expected;
  expected.raw({0x86}).str("id").str(a.id).str("label").str(a.label);
  expected.str("hdkey_cbor").raw({0x93, 0x05, 0xcc, 0x80, 0xcc, 0xff});
  expected.str("officially_supported").boolean(true).str("created_at").str(a.created_at);
  expected.str("vendor").nil();
  EXPECT_EQ(bytes, expected.b);

  auto back = read_account(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, a);

  // Without the vendor key, with hdkey_cbor as bin: the same account.
  Mp no_vendor;
  no_vendor.map(5).str("id").str(a.id).str("label").str(a.label);
  no_vendor.str("hdkey_cbor").bin(std::string_view("\x05\x80\xff", 3));
  no_vendor.str("officially_supported").boolean(true).str("created_at").str(a.created_at);
  auto other = read_account(no_vendor.b);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(*other, a);

  WalletLinkAccountV1 empty = a;
  empty.hdkey_cbor.clear();
  empty.vendor = "keystone";
  Writer w2;
  vk::auth::write_walletlink_account(w2, empty);
  const Bytes empty_bytes = w2.finish().value();
  Mp hd;
  hd.str("hdkey_cbor").raw({0x90});
  EXPECT_NE(std::search(empty_bytes.begin(), empty_bytes.end(), hd.b.begin(), hd.b.end()),
            empty_bytes.end());
  auto empty_back = read_account(empty_bytes);
  ASSERT_TRUE(empty_back);
  EXPECT_EQ(*empty_back, empty);
}

TEST(WalletLinkAccount, FormsAndErrors) {
  auto array_of = [](std::size_t n) {
    Mp m;
    m.arr(n);
    const Mp elements[] = {Mp().str("id"),      Mp().str("L"), Mp().arr(1).u(1),
                           Mp().boolean(false), Mp().str("t"), Mp().str("vendor"),
                           Mp().nil()};
    for (std::size_t i = 0; i < n; ++i) m.append(elements[i]);
    return m;
  };
  auto five = read_account(array_of(5).b);
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_FALSE(five->vendor.has_value());
  auto six = read_account(array_of(6).b);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->vendor, "vendor");

  const std::vector<std::pair<Mp, std::string>> cases = {
      {array_of(4), "invalid length 4, expected struct WalletLinkAccountV1 with 6 elements"},
      {array_of(0), "invalid length 0, expected struct WalletLinkAccountV1 with 6 elements"},
      {array_of(7), "array had incorrect length, expected 6"},
      {Mp().map(0), "missing field `id`"},
      {Mp().map(2).str("id").str("x").str("hdkey_cbor").arr(0), "missing field `label`"},
      {Mp().map(2).str("label").str("x").str("label").str("y"), "duplicate field `label`"},
      {Mp().map(1).str("officially_supported").u(0), "invalid type: integer, expected a boolean"},
      {Mp().u(3), "invalid type: integer, expected struct WalletLinkAccountV1"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(error_of(read_account(input.b)), expected);
  }

  // An unknown key with a nested value is skipped.
  Mp extra = array_of(0);
  extra.b.clear();
  extra.map(6).str("id").str("i").str("label").str("L").str("hdkey_cbor").arr(0);
  extra.str("officially_supported").boolean(false).str("created_at").str("t");
  extra.str("chain").map(1).str("x").arr(2).u(1).u(2);
  EXPECT_TRUE(read_account(extra.b).has_value());

  // Integer keys name fields by position; 6 is past the last field and is skipped.
  Mp indexed;
  indexed.map(7).u(0).str("i").u(1).str("L").u(2).arr(1).u(7).u(3).boolean(true);
  indexed.u(4).str("t").u(5).str("v").u(6).map(1).u(0).nil();
  auto by_index = read_account(indexed.b);
  ASSERT_TRUE(by_index) << by_index.error().message();
  EXPECT_EQ(by_index->hdkey_cbor, Bytes{7});
  EXPECT_EQ(by_index->vendor, "v");
  EXPECT_TRUE(by_index->officially_supported);
  auto location = read_location(Mp().map(3).u(2).u(0).u(1).str("/a/b").u(0).str("").b);
  ASSERT_TRUE(location) << location.error().message();
  EXPECT_EQ(*location, (BackupLocationV1{"", "/a/b", BackupSyncKindV1::cloudSynced}));
}

TEST(BackupLocation, BytesAndForms) {
  const BackupLocationV1 l{"", "/home/u/Backups/v.bak", BackupSyncKindV1::deviceOnly};
  Writer w;
  vk::auth::write_backup_location(w, l);
  const Bytes bytes = w.finish().value();
  Mp expected;
  expected.raw({0x83}).str("coverPath").str("").str("carrierPath").str(l.carrierPath);
  expected.str("syncKind").str("deviceOnly");
  EXPECT_EQ(bytes, expected.b);
  auto back = read_location(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);

  auto with_kind = [](const Mp& kind) {
    Mp m;
    m.map(3).str("coverPath").str("c").str("carrierPath").str("/x/y").str("syncKind").append(kind);
    return m;
  };
  struct Case {
    Mp input;
    std::optional<BackupSyncKindV1> kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {with_kind(Mp().str("cloudSynced")), BackupSyncKindV1::cloudSynced, ""},
      {with_kind(Mp().bin("deviceOnly")), BackupSyncKindV1::deviceOnly, ""},
      {with_kind(Mp().u(0)), BackupSyncKindV1::cloudSynced, ""},
      {with_kind(Mp().map(1).str("deviceOnly").nil()), BackupSyncKindV1::deviceOnly, ""},
      {with_kind(Mp().map(1).u(1).nil()), BackupSyncKindV1::deviceOnly, ""},
      {with_kind(Mp().str("cloud")), std::nullopt,
       "unknown variant (string in field `syncKind`), expected `cloudSynced` or `deviceOnly`"},
      {with_kind(Mp().str("DeviceOnly")), std::nullopt, "unknown variant"},
      {with_kind(Mp().u(2)), std::nullopt,
       "invalid value: integer in field `syncKind`, expected variant index 0 <= i < 2"},
      {with_kind(Mp().map(1).str("deviceOnly").u(0)), std::nullopt, "wrong msgpack marker"},
      {with_kind(Mp().map(2).str("deviceOnly").nil().str("cloudSynced").nil()), std::nullopt,
       "array had incorrect length, expected 2"},
      {with_kind(Mp().arr(1).str("deviceOnly")), std::nullopt,
       "invalid type: sequence, expected enum BackupSyncKindV1"},
      {Mp().map(0), std::nullopt, "missing field `coverPath`"},
      {Mp().map(2).str("coverPath").str("").str("syncKind").u(1), std::nullopt,
       "missing field `carrierPath`"},
      {Mp().map(2).str("coverPath").str("").str("coverPath").str(""), std::nullopt,
       "duplicate field `coverPath`"},
      {Mp().arr(2).str("").str("/a/b"), std::nullopt,
       "invalid length 2, expected struct BackupLocationV1 with 3 elements"},
      {Mp().arr(4).str("").str("/a/b").u(1).nil(), std::nullopt,
       "array had incorrect length, expected 3"},
      {Mp().arr(3).str("").str("/a/b").u(1), BackupSyncKindV1::deviceOnly, ""},
      {Mp().bin("abc"), std::nullopt, "invalid type: integer, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read_location(c.input.b);
    if (c.kind) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->syncKind, *c.kind);
    } else {
      EXPECT_NE(error_of(r).find(c.error), std::string::npos) << error_of(r);
    }
  }
}

TEST(BackupMode, ReadForms) {
  struct Case {
    Mp input;
    std::optional<BackupModeV1> mode;
  };
  const std::vector<Case> cases = {
      {Mp().str("localOnly"), BackupModeV1::localOnly},
      {Mp().str("cloud"), BackupModeV1::cloud},
      {Mp().u(1), BackupModeV1::cloud},
      {Mp().bin("cloud"), BackupModeV1::cloud},
      {Mp().str("deviceOnly"), std::nullopt},
      {Mp().str("Cloud"), std::nullopt},
      {Mp().u(2), std::nullopt},
      {Mp().nil(), std::nullopt},
  };
  for (const auto& c : cases) {
    Reader r(c.input.b);
    auto mode = vk::auth::read_backup_mode(r);
    ASSERT_EQ(mode.has_value(), c.mode.has_value());
    if (c.mode) {
      EXPECT_EQ(*mode, *c.mode);
    }
  }
  EXPECT_EQ(vk::auth::backup_mode_text(BackupModeV1::localOnly), "localOnly");
  EXPECT_EQ(vk::auth::backup_sync_kind_text(BackupSyncKindV1::cloudSynced), "cloudSynced");
}

BackupLocationV1 loc(std::string carrier, std::string cover = "") {
  return {std::move(cover), std::move(carrier), BackupSyncKindV1::deviceOnly};
}

std::vector<std::string> carriers(const std::vector<BackupLocationV1>& list) {
  std::vector<std::string> out;
  for (const auto& l : list) out.push_back(l.carrierPath);
  return out;
}

TEST(CollectBackupLocations, LegacyFirstOneFolderEachAtMostFour) {
  LoginStegoPayloadV1 p;
  p.backup_location = loc("/home/u/Backups/a.bak");
  p.backup_locations = {loc("/HOME/u/backups/ b.png")};
  EXPECT_EQ(carriers(vk::auth::collect_backup_locations(p)),
            (std::vector<std::string>{"/home/u/Backups/a.bak"}));

  LoginStegoPayloadV1 five;
  for (int i = 1; i <= 5; ++i) {
    five.backup_locations.push_back(loc("/f" + std::to_string(i) + "/x.bak"));
  }
  EXPECT_EQ(carriers(vk::auth::collect_backup_locations(five)),
            (std::vector<std::string>{"/f1/x.bak", "/f2/x.bak", "/f3/x.bak", "/f4/x.bak"}));
  five.backup_location = loc("/f6/x.bak");
  EXPECT_EQ(carriers(vk::auth::collect_backup_locations(five)),
            (std::vector<std::string>{"/f6/x.bak", "/f1/x.bak", "/f2/x.bak", "/f3/x.bak"}));
  EXPECT_EQ(five.backup_locations.size(), 5u);  // the payload is not changed
  EXPECT_TRUE(five.backup_location.has_value());

  // Inert locations are skipped; the first location seen for a folder wins with its own fields.
  LoginStegoPayloadV1 mixed;
  mixed.backup_location = loc("");
  mixed.backup_locations = {loc(""), loc("/a/one.bak", "cover-1"), loc("/A/two.bak", "cover-2"),
                            loc("plain.bak"), loc("plain.bak")};
  const auto got = vk::auth::collect_backup_locations(mixed);
  EXPECT_EQ(carriers(got), (std::vector<std::string>{"/a/one.bak", "plain.bak", "plain.bak"}));
  EXPECT_EQ(got[0].coverPath, "cover-1");
}

TEST(MigrateLegacyBackupLocation, FoldsIntoTheListAndCuts) {
  auto list_of = [](int n) {
    std::vector<BackupLocationV1> out;
    for (int i = 1; i <= n; ++i) out.push_back(loc("/f" + std::to_string(i) + "/x.bak"));
    return out;
  };
  {
    LoginStegoPayloadV1 p;
    p.backup_location = loc("/new/x.bak");
    p.backup_locations = list_of(4);
    vk::auth::migrate_legacy_backup_location(p);
    EXPECT_FALSE(p.backup_location.has_value());
    EXPECT_EQ(carriers(p.backup_locations),
              (std::vector<std::string>{"/new/x.bak", "/f1/x.bak", "/f2/x.bak", "/f3/x.bak"}));
  }
  for (const std::optional<BackupLocationV1>& legacy :
       {std::optional<BackupLocationV1>{}, std::optional<BackupLocationV1>{loc("")}}) {
    LoginStegoPayloadV1 p;
    p.backup_location = legacy;
    p.backup_locations = list_of(6);
    vk::auth::migrate_legacy_backup_location(p);
    EXPECT_FALSE(p.backup_location.has_value());
    EXPECT_EQ(p.backup_locations, list_of(6));  // untouched, no cut
  }
  {
    LoginStegoPayloadV1 p;
    p.backup_location = loc("/F2/other.bak");
    p.backup_locations = list_of(6);
    vk::auth::migrate_legacy_backup_location(p);
    EXPECT_FALSE(p.backup_location.has_value());
    EXPECT_EQ(p.backup_locations, list_of(4));  // legacy dropped, list cut
  }
  {
    // A bare file name is in no folder, so it never matches, not even the same bare name.
    LoginStegoPayloadV1 p;
    p.backup_location = loc("same.bak");
    p.backup_locations = {loc("same.bak")};
    vk::auth::migrate_legacy_backup_location(p);
    EXPECT_EQ(carriers(p.backup_locations), (std::vector<std::string>{"same.bak", "same.bak"}));
  }
}

}  // namespace
