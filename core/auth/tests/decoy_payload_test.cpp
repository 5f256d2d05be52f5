/*
 * These tests pin the filler entries and the decoy record down to exact byte counts, so a change
 * in their text or encoding shows up as a size mismatch. Filler entries are checked singly, as a
 * list and against target sizes. The record is encoded, compared at both ends, sealed beside
 * another plaintext and read back, which works only with the same two secrets in the same order.
 * The reader is then given records that depart from the accepted form, followed by one valid
 * record.
 */
#include <gtest/gtest.h>

#include <array>

#include "vk/auth/decoy_payload.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/auth/seal_envelope.hpp"

namespace vk::auth {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes as_vec(const vk::memory::SecretBuffer& b) {
  return Bytes(b.bytes().begin(), b.bytes().end());
}
// Builds a short MessagePack string: the length sits in the low five bits of the marker, so s must
// stay under 32 bytes. "version" becomes 0xa7 followed by its seven letters.
Bytes str(std::string_view s) {
  Bytes out = {static_cast<std::uint8_t>(0xa0 | s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

TEST(DecoyFiller, EntryAndListSizes) {
  const auto entry = make_decoy_filler_entry();
  EXPECT_EQ(entry.username.size(), 20u);
  ASSERT_TRUE(entry.url.has_value());
  EXPECT_EQ(entry.url->size(), 29u);
  EXPECT_TRUE(entry.url->view().ends_with("/login"));
  EXPECT_EQ(entry.password.view(), "lantern-pique-glacier-ribbon-7251");
  EXPECT_EQ(entry.notes->size(), 44u);
  vk::codec::Writer w;
  write_stego_entry(w, entry);
  auto alone = w.finish();
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->size(), 331u);
  EXPECT_EQ(Bytes(alone->begin(), alone->begin() + 4), (Bytes{0x8b, 0xa2, 'i', 'd'}));
  StegoEntryList one;
  one.push_back(make_decoy_filler_entry());
  // One byte more than the 331 of the entry alone, for the array header of a one-element list.
  EXPECT_EQ(encode_entry_list(one)->size(), 332u);

  struct Case {
    std::size_t target, count;
  };
  // The count rises at 360 and 692, which are 332 bytes apart; one byte below either step keeps
  // the lower count. The table fits 28 bytes set aside plus 332 for each entry: 28 + 2 * 332 =
  // 692.
  for (const auto& c : std::vector<Case>{{0, 0}, {27, 0}, {359, 0}, {360, 1}, {691, 1}, {692, 2}}) {
    EXPECT_EQ(make_decoy_filler_entries(c.target).size(), c.count) << c.target;
  }
}

TEST(DecoyFiller, LargeTargetsStopAtTheBound) {
  // At 332 bytes an entry this target would ask for over three billion entries, so the cap has to
  // decide the count.
  EXPECT_EQ(make_decoy_filler_entries(std::size_t{1} << 40).size(), kMaxDecoyEntries);
}

TEST(DecoyPadding, RunsForAnyTarget) {
  // No result and no failure; the zero target still derives, seals, opens and decodes.
  run_decoy_unseal_padding(0);
  run_decoy_unseal_padding(5000);
  SUCCEED();
}

TEST(DecoyPayload, InitialRecordBytesAndEnvelopeRoundTrip) {
  auto encoded = encode_decoy_payload(initial_decoy_payload());
  ASSERT_TRUE(encoded.has_value());
  const Bytes b = as_vec(*encoded);
  Bytes head = {0x83};
  for (auto part : {str("version"), Bytes{0x01}, str("argon2")})
    head.insert(head.end(), part.begin(), part.end());
  Bytes tail = str("entries");
  tail.push_back(0x90);
  // 17 head bytes, 42 for the argon2 value and 9 tail bytes make 68. The middle part is checked by
  // length only.
  ASSERT_EQ(b.size(), head.size() + 42 + tail.size());
  EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<long>(head.size())), head);
  EXPECT_EQ(Bytes(b.end() - static_cast<long>(tail.size()), b.end()), tail);

  std::array<std::uint8_t, 32> a{}, s{};
  a.fill(3);
  s.fill(4);
  StegoSealHeaderV2 header;
  header.wrapped_capability = Bytes(16, 1);
  DecoyPayloadV1 with_entries = initial_decoy_payload();
  // A non-empty list makes the equality check after opening cover entries as well as the fixed
  // fields.
  with_entries.entries.push_back(make_decoy_filler_entry());
  auto plain = encode_decoy_payload(with_entries);
  auto pair = seal_login_envelope_pair(Bytes{1, 2, 3}, plain->bytes(), a, s, header, 16384);
  ASSERT_TRUE(pair.has_value());
  auto back = decode_decoy_payload(pair->decoy, a, s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, with_entries);
  // The real envelope (role 0) and other secrets do not open as a decoy.
  EXPECT_EQ(decode_decoy_payload(pair->real, a, s).error().diagnostic(),
            "AuthenticationFailed(StegoExtractionFailed)");
  EXPECT_EQ(decode_decoy_payload(pair->decoy, s, a).error().diagnostic(),
            "AuthenticationFailed(StegoExtractionFailed)");
}

TEST(DecoyPayload, ReaderFailures) {
  // In array form the record stops after two elements and with_entries has no effect.
  auto record = [](std::uint64_t version, bool with_entries, bool array_form) {
    vk::codec::Writer w;
    if (array_form) {
      w.array_header(2);
      w.u64(version);
      write_argon2_params(w, {1, 2, 3});
    } else {
      w.map_header(with_entries ? 3 : 2);
      w.key("version");
      w.u64(version);
      w.key("argon2");
      write_argon2_params(w, {1, 2, 3});
      if (with_entries) {
        w.key("entries");
        w.array_header(0);
      }
    }
    return *w.finish();
  };
  struct Case {
    const char* name;
    Bytes plaintext;
    std::string needle;
  };
  const std::vector<Case> cases = {
      {"version 2", record(2, true, false), "unsupported decoy payload version: 2"},
      {"no entries", record(1, false, false), "missing field `entries`"},
      {"two elements", record(1, false, true), "struct DecoyPayloadV1 with 3 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_decoy_payload(c.plaintext);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AuthErrorKind::Internal);
    EXPECT_NE(r.error().detail.find(c.needle), std::string::npos) << r.error().detail;
  }
  auto ok = read_decoy_payload(record(1, true, false));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->argon2, (Argon2ParamsV1{1, 2, 3}));
}

}  // namespace
}  // namespace vk::auth
