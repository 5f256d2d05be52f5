#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "vk/crypto/crypto.hpp"
#include "vk/walletlink/bytewords.hpp"
#include "vk/walletlink/fountain/decoder.hpp"
#include "walletlink_test_support.hpp"

namespace vk::walletlink {
namespace {

using test::as_bytes;
using test::hex;
using test::unhex;

const nlohmann::json& reference() {
  static const nlohmann::json j = test::load_vectors("bc_ur_reference.json");
  return j;
}

TEST(Bytewords, ListHasDistinctPairsAndIsFrozen) {
  std::set<std::string> pairs;
  std::string joined;
  for (std::size_t i = 0; i < kBytewords.size(); ++i) {
    ASSERT_EQ(kBytewords[i].size(), 4u);
    if (i) {
      EXPECT_LT(kBytewords[i - 1], kBytewords[i]) << "the list is sorted";
      joined.push_back(' ');
    }
    joined.append(kBytewords[i]);
    pairs.insert({kBytewords[i].front(), kBytewords[i].back()});
  }
  EXPECT_EQ(pairs.size(), 256u);
  // Any change to a single word changes this digest.
  EXPECT_EQ(hex(vk::crypto::sha256(as_bytes(joined))),
            "3a696c0977c83d268850775c5da1df831e7c7e1681d52d6e976ac09005e57497");
}

TEST(Bytewords, ReferenceVectors) {
  for (const auto& c : reference()["crc32"]) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", crc32(as_bytes(c["text"].get<std::string>())));
    EXPECT_EQ(buf, c["crc"].get<std::string>());
  }
  EXPECT_EQ(crc32({}), 0u);
  for (const auto& c : reference()["bytewords"]) {
    const auto bytes = unhex(c["bytes"].get<std::string>());
    const auto minimal = c["minimal"].get<std::string>();
    EXPECT_EQ(encode_minimal_bytewords(bytes), minimal);
    auto decoded = decode_minimal_bytewords(minimal);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
  }
  auto bad = decode_minimal_bytewords(reference()["bytewords_bad_checksum"].get<std::string>());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, WalletLinkErrorKind::BytewordsChecksum);
}

TEST(Bytewords, DecodingErrors) {
  struct Case {
    std::string letters;
    std::string display;
  };
  const Case cases[] = {
      {"", "invalid bytewords encoding: minimal bytewords need an even, non-zero letter count"},
      {"aea", "invalid bytewords encoding: minimal bytewords need an even, non-zero letter count"},
      {"1e", "invalid bytewords encoding: letters must be lower-case a-z"},
      {"aeAE", "invalid bytewords encoding: letters must be lower-case a-z"},
      {"aeaqaeae", "invalid bytewords encoding: unknown letter pair"},
      {"aeqq", "invalid bytewords encoding: unknown letter pair"},  // pair error before the short test
      {"aeaeae", "invalid bytewords encoding: shorter than the four-word checksum"},
      {"aeaeaead", "bytewords checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letters);
    auto r = decode_minimal_bytewords(c.letters);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
  }
  auto empty = decode_minimal_bytewords("aeaeaeae");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Bytewords, AnyFlippedPairIsAChecksumMismatch) {
  const Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string good = encode_minimal_bytewords(payload);
  for (std::size_t at = 0; at < payload.size(); ++at) {
    std::string flipped = good;
    const auto other = kBytewords[static_cast<std::uint8_t>(payload[at] + 1)];
    flipped[2 * at] = other.front();
    flipped[2 * at + 1] = other.back();
    auto r = decode_minimal_bytewords(flipped);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WalletLinkErrorKind::BytewordsChecksum);
  }
}

TEST(UrText, ParseErrorsTable) {
  const std::string body = encode_minimal_bytewords(Bytes{0x01});
  struct Case {
    std::string text;
    std::string display;
  };
  const std::string path = "malformed UR: expected ur:<type>/<message> or ur:<type>/<seq>/<fragment>";
  const Case cases[] = {
      {"", "malformed UR: missing ur: scheme"},
      {"u", "malformed UR: missing ur: scheme"},
      {"urn:bytes/" + body, "malformed UR: missing ur: scheme"},
      {"ur:crypto-hdkey", path},
      {"ur:bytes/1-3/ab/cd", path},
      {"ur:/" + body, "invalid UR type"},
      {"ur:crypto_hdkey/" + body, "invalid UR type"},
      {"ur:bytes//" + body, "malformed UR: malformed seq component"},
      {"ur:bytes/13/" + body, "malformed UR: malformed seq component"},
      {"ur:bytes/-3/" + body, "malformed UR: malformed seqNum"},
      {"ur:bytes/+-3/" + body, "malformed UR: malformed seqNum"},
      {"ur:bytes/4294967296-3/" + body, "malformed UR: malformed seqNum"},
      {"ur:bytes/1-/" + body, "malformed UR: malformed seqLen"},
      {"ur:bytes/1-2-3/" + body, "malformed UR: malformed seqLen"},
      {"ur:bytes/0-x/" + body, "malformed UR: malformed seqLen"},
      {"ur:bytes/1-18446744073709551616/" + body, "malformed UR: malformed seqLen"},
      {"ur:bytes/0-3/" + body, "malformed UR: seq values must be >= 1"},
      {"ur:bytes/2-0/" + body, "malformed UR: seq values must be >= 1"},
      {"ur:bytes/", "invalid bytewords encoding: minimal bytewords need an even, non-zero letter count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_ur_text(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(UrText, CaseFoldingAndSignedDecimals) {
  const std::string body = encode_minimal_bytewords(Bytes{0xab, 0xcd});
  std::string upper = "UR:CRYPTO-ACCOUNT/1-3/" + body;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto a = parse_ur_text(upper);
  auto b = parse_ur_text("ur:crypto-account/1-3/" + body);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->ur_type, "crypto-account");
  EXPECT_EQ(a->payload, b->payload);
  EXPECT_EQ(a->seq->seq_num, 1u);

  auto plus = parse_ur_text("ur:bytes/+2-+3/" + body);
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(plus->seq->seq_num, 2u);
  EXPECT_EQ(plus->seq->seq_len, 3u);
  auto zeros = parse_ur_text("ur:bytes/007-0018446744073709551615/" + body);
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(zeros->seq->seq_len, 18446744073709551615ULL);
}

TEST(Xoshiro, ReferenceSequences) {
  auto rng = Xoshiro256::from_seed(as_bytes("Wolf"));
  std::vector<int> mod100;
  for (int i = 0; i < 100; ++i) mod100.push_back(static_cast<int>(rng.next() % 100));
  EXPECT_EQ(mod100, reference()["xoshiro_next_mod_100"].get<std::vector<int>>());

  auto rng2 = Xoshiro256::from_seed(as_bytes("Wolf"));
  std::vector<int> ints;
  for (int i = 0; i < 100; ++i) ints.push_back(static_cast<int>(rng2.next_double() * 10) + 1);
  EXPECT_EQ(ints, reference()["xoshiro_next_int_1_10"].get<std::vector<int>>());

  EXPECT_EQ(hex(test::make_message("Wolf", 29)), reference()["message_prefix_256_hex"].get<std::string>());
}

TEST(Sampler, ReferenceSamples) {
  WeightedSampler sampler(reference()["sampler_weights"].get<std::vector<double>>());
  auto rng = Xoshiro256::from_seed(as_bytes("Wolf"));
  std::vector<int> samples;
  for (int i = 0; i < 500; ++i) samples.push_back(static_cast<int>(sampler.next(rng)));
  EXPECT_EQ(samples, reference()["sampler_samples"].get<std::vector<int>>());
}

TEST(Chooser, ReferenceChoicesForParts1To30) {
  const auto& c = reference()["choose_fragments"];
  const auto message = test::make_message("Wolf", c["message_len"].get<std::size_t>());
  FragmentChooser chooser(c["seq_len"].get<std::uint64_t>(), crc32(message));
  std::uint32_t seq = 1;
  for (const auto& expected : c["indexes"]) {
    const auto got = chooser.choose_fragments(seq++);
    EXPECT_EQ(std::vector<std::uint64_t>(got.begin(), got.end()), expected.get<std::vector<std::uint64_t>>())
        << "part " << seq - 1;
  }
}

TEST(UrDecoder, SinglePartReference) {
  const auto& s = reference()["single_part"];
  const auto message = test::cbor_byte_string(test::make_message("Wolf", s["message_len"].get<std::size_t>()));
  EXPECT_EQ("ur:bytes/" + encode_minimal_bytewords(message), s["text"].get<std::string>());
  UrDecoder decoder;
  auto r = decoder.receive_ur_part(s["text"].get<std::string>());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(decoder.is_complete());
  auto result = std::move(decoder).take_ur_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(std::get<DecodedUr>(*result), (DecodedUr{"bytes", message}));
}

std::vector<std::string> reference_texts() {
  return reference()["multi_part"]["texts"].get<std::vector<std::string>>();
}

Bytes reference_multi_message() {
  return test::cbor_byte_string(test::make_message("Wolf", 256));
}

TEST(UrDecoder, TestEncoderReproducesTheReferenceTexts) {
  test::TestFountainEncoder encoder(reference_multi_message(), 30);
  ASSERT_EQ(encoder.seq_len(), 9u);
  const auto texts = reference_texts();
  for (std::uint32_t n = 1; n <= 20; ++n) EXPECT_EQ(encoder.text("bytes", n), texts[n - 1]);

  // The fountain part of the raw 256-byte message, as the reference encoder writes part 10.
  test::TestFountainEncoder raw(test::make_message("Wolf", 256), 30);
  EXPECT_EQ(hex(encode_fountain_part(raw.part(10))),
            reference()["multi_part"]["fountain_part_cbor_10"].get<std::string>());
}

std::optional<UrResult> feed(const std::vector<std::string>& texts) {
  UrDecoder decoder;
  for (const auto& t : texts) {
    auto r = decoder.receive_ur_part(t);
    EXPECT_TRUE(r.has_value()) << t;
  }
  return std::move(decoder).take_ur_result();
}

TEST(UrDecoder, RebuildsTheReferenceMessage) {
  const auto texts = reference_texts();
  const DecodedUr expected{"bytes", reference_multi_message()};

  auto first_nine = feed({texts.begin(), texts.begin() + 9});
  ASSERT_TRUE(first_nine.has_value());
  EXPECT_EQ(std::get<DecodedUr>(*first_nine), expected);

  // Parts 10 to 20 are all mixed or repeated; part 5 completes them.
  UrDecoder decoder;
  for (std::size_t i = 9; i < 20; ++i) {
    auto r = decoder.receive_ur_part(texts[i]);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
  }
  EXPECT_FALSE(decoder.is_complete());
  EXPECT_EQ(decoder.expected_parts(), 9u);
  auto r = decoder.receive_ur_part(texts[4]);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(decoder.is_complete());
  auto result = std::move(decoder).take_ur_result();
  EXPECT_EQ(std::get<DecodedUr>(*result), expected);
}

TEST(UrDecoder, LargeMessageFromAnyOrderOfParts) {
  const auto message = test::make_message("Wolf", 32767);
  test::TestFountainEncoder encoder(message, 1000);
  UrDecoder decoder;
  std::uint32_t n = 100;  // starts among the mixed parts, as a wallet may
  while (!decoder.is_complete() && n < 1000) {
    auto r = decoder.receive_ur_part(encoder.text("bytes", n++));
    ASSERT_TRUE(r.has_value());
  }
  auto result = std::move(decoder).take_ur_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(std::get<DecodedUr>(*result).message, message);
}

TEST(UrDecoder, EdgeCases) {
  // seqLen 1: any part number yields fragment 0.
  {
    test::TestFountainEncoder one(Bytes{1, 2, 3}, 10);
    ASSERT_EQ(one.seq_len(), 1u);
    UrDecoder d;
    ASSERT_TRUE(d.receive_ur_part(one.text("bytes", 7)).value());
    EXPECT_TRUE(d.is_complete());
  }
  // Parts 1 and 3 of three, then a mixed part of {0, 1}: completes within that call.
  {
    const Bytes message = test::make_message("three", 30);
    test::TestFountainEncoder enc(message, 10);
    ASSERT_EQ(enc.seq_len(), 3u);
    std::uint32_t mixed = 4;
    while (FragmentChooser(3, enc.checksum()).choose_fragments(mixed) != FragmentIndexes{0, 1}) {
      ++mixed;
    }
    UrDecoder d;
    ASSERT_TRUE(d.receive_ur_part(enc.text("bytes", 1)).value());
    ASSERT_TRUE(d.receive_ur_part(enc.text("bytes", 3)).value());
    EXPECT_EQ(d.received_parts(), 2u);
    ASSERT_TRUE(d.receive_ur_part(enc.text("bytes", mixed)).value());
    EXPECT_TRUE(d.is_complete());
    EXPECT_EQ(std::get<DecodedUr>(*std::move(d).take_ur_result()).message, message);
  }
  // A repeated frame is accepted and changes nothing else; a frame of another export (another
  // checksum) is refused; a single part after a multi part is refused.
  {
    const auto texts = reference_texts();
    test::TestFountainEncoder other(test::make_message("Other", 256 + 3), 30);
    UrDecoder d;
    ASSERT_TRUE(d.receive_ur_part(texts[0]).value());
    ASSERT_TRUE(d.receive_ur_part(texts[0]).value());
    EXPECT_EQ(d.received_parts(), 1u);
    EXPECT_FALSE(d.receive_ur_part(other.text("bytes", 2)).value());
    EXPECT_FALSE(d.receive_ur_part(reference()["single_part"]["text"].get<std::string>()).value());
    EXPECT_FALSE(d.receive_ur_part("ur:crypto-account/2-9/" + texts[1].substr(13)).value());
    EXPECT_EQ(d.received_parts(), 1u);
    for (std::size_t i = 1; i < 9; ++i) ASSERT_TRUE(d.receive_ur_part(texts[i]).value());
    EXPECT_TRUE(d.is_complete());
    EXPECT_FALSE(d.receive_ur_part(texts[9]).value());  // finished: nothing more is taken
  }
  // Path and part disagree.
  {
    const auto texts = reference_texts();
    UrDecoder d;
    auto r = d.receive_ur_part("ur:bytes/2-9/" + texts[2].substr(13));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "malformed UR: seq path component disagrees with part CBOR");
    EXPECT_FALSE(d.expected_type().has_value());
  }
}

TEST(UrDecoder, WrongMessageChecksumEndsWithAnError) {
  const Bytes message = test::make_message("sum", 40);
  test::TestFountainEncoder enc(message, 10);
  UrDecoder d;
  for (std::uint32_t n = 1; n <= enc.seq_len(); ++n) {
    auto part = enc.part(n);
    part.checksum ^= 1;  // every part agrees on a checksum the message does not have
    const std::string text = "ur:bytes/" + std::to_string(n) + "-" + std::to_string(enc.seq_len()) + "/" +
                             encode_minimal_bytewords(encode_fountain_part(part));
    ASSERT_TRUE(d.receive_ur_part(text).value());
  }
  ASSERT_TRUE(d.is_complete());
  EXPECT_EQ(std::get<WalletLinkError>(*std::move(d).take_ur_result()).display(),
            "fountain decoder checksum mismatch");
}

FountainPart mixed_part(std::uint32_t seq_len, std::uint32_t seq_num, std::size_t frag) {
  FountainPart p;
  p.seq_num = seq_num;
  p.seq_len = seq_len;
  p.message_len = seq_len * frag;
  p.checksum = 0x12345678;
  p.data.assign(frag, static_cast<std::uint8_t>(seq_num));
  return p;
}

TEST(FountainDecoder, PartBudgetBoundsTheWidthOfHeldParts) {
  // seqLen 100: at most 200 unresolved parts and 6400 indexes across them. Wide parts (40 or
  // more fragments each) never contain one another, so none resolves and the width bound is
  // what stops them, well before 200 are held.
  constexpr std::uint32_t kSeqLen = 100;
  FountainDecoder d;
  FragmentChooser chooser(kSeqLen, 0x12345678);
  std::set<FragmentIndexes> seen;
  std::uint32_t n = kSeqLen + 1;
  std::uint64_t width_before_last = 0;
  while (!d.result()) {
    const auto idx = chooser.choose_fragments(n);
    if (idx.size() >= 40 && seen.insert(idx).second) {
      width_before_last = d.mixed_width();
      ASSERT_TRUE(d.receive_fountain_part(mixed_part(kSeqLen, n, 4)));
      if (!d.result()) {
        ASSERT_LE(d.mixed_width(), 6400u);
      }
    }
    ASSERT_LT(++n, 2000000u);
  }
  // The refused part would have taken the held width past 6400.
  EXPECT_GT(width_before_last + kSeqLen, 6400u);
  ASSERT_TRUE(std::holds_alternative<WalletLinkError>(*d.result()));
  EXPECT_EQ(std::get<WalletLinkError>(*d.result()).display(), "fountain decoder part budget exceeded");
  EXPECT_LT(d.mixed_count(), 200u);
}

TEST(FountainDecoder, ReducePartBy) {
  FragmentMix a{{0, 1, 5}, {0x0f, 0xf0}};
  FragmentMix b{{1}, {0x01, 0x10}};
  auto r = reduce_part_by(a, b);
  EXPECT_EQ(r.indexes, (FragmentIndexes{0, 5}));
  EXPECT_EQ(r.data, (Bytes{0x0e, 0xe0}));
  FragmentMix c{{2}, {1, 1}};
  EXPECT_EQ(reduce_part_by(a, c).indexes, a.indexes);
  EXPECT_EQ(reduce_part_by(a, a).indexes, a.indexes);  // not a proper subset
}

TEST(FountainPart, ParseErrors) {
  using V = vk::codec::cbor::Value;
  auto part = [](std::vector<V> items) { return *vk::codec::cbor::write_item(V::array(std::move(items))); };
  auto u = V::unsigned_int;
  const Bytes d3 = {1, 2, 3};
  struct Case {
    Bytes bytes;
    std::string display;
  };
  const Case cases[] = {
      {Bytes{0x01}, "invalid CBOR structure: part must be an array"},
      {part({u(1), u(1), u(1), u(1)}), "invalid fountain part: expected five elements"},
      {part({u(1ULL << 32), u(1), u(3), u(0), V::byte_string(d3)}), "invalid CBOR structure: seqNum"},
      {part({V::integer(-1), u(1), u(3), u(0), V::byte_string(d3)}), "invalid CBOR structure: seqNum"},
      {part({u(1), V::text_string("1"), u(3), u(0), V::byte_string(d3)}), "invalid CBOR structure: seqLen"},
      {part({u(1), u(1), V::null(), u(0), V::byte_string(d3)}), "invalid CBOR structure: messageLen"},
      {part({u(1), u(1), u(3), u(1ULL << 32), V::byte_string(d3)}), "invalid CBOR structure: checksum"},
      {part({u(1), u(1), u(3), u(0), u(3)}), "invalid CBOR structure: data"},
      {part({u(0), u(1), u(3), u(0), V::byte_string(d3)}), "invalid fountain part: seqNum must be >= 1"},
      {part({u(1), u(0), u(3), u(0), V::byte_string(d3)}), "invalid fountain part: seqLen out of range"},
      {part({u(1), u(65536), u(3), u(0), V::byte_string(d3)}), "invalid fountain part: seqLen out of range"},
      {part({u(1), u(1), u(3), u(0), V::byte_string({})}), "invalid fountain part: empty fragment data"},
      {part({u(1), u(1), u(16777217), u(0), V::byte_string(d3)}), "invalid fountain part: messageLen out of range"},
      {part({u(1), u(1), u(0), u(0), V::byte_string(d3)}),
       "invalid fountain part: messageLen inconsistent with seqLen and fragment size"},
      {part({u(1), u(2), u(3), u(0), V::byte_string(d3)}),
       "invalid fountain part: messageLen inconsistent with seqLen and fragment size"},
      {part({u(1), u(1), u(4), u(0), V::byte_string(d3)}),
       "invalid fountain part: messageLen inconsistent with seqLen and fragment size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    auto r = parse_fountain_part(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
  }
  EXPECT_TRUE(parse_fountain_part(part({u(1), u(2), u(4), u(0), V::byte_string(d3)})).has_value());
}

}  // namespace
}  // namespace vk::walletlink
