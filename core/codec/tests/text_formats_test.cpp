#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "vk/codec/text_formats.hpp"
#include "vk/codec/utf8.hpp"

namespace vk::codec {
namespace {

constexpr UuidBytes kId{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3,
                        0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};

TEST(UuidText, FormatsLowerCaseHyphenated) {
  EXPECT_EQ(format_uuid(kId), "123e4567-e89b-42d3-a456-426614174000");
}

TEST(UuidText, ParsesTheFourFormsInEitherCase) {
  for (const char* text : {
           "123e4567e89b42d3a456426614174000",
           "123E4567E89B42D3A456426614174000",
           "123e4567-e89b-42d3-a456-426614174000",
           "123E4567-e89B-42D3-A456-426614174000",
           "{123e4567-e89b-42d3-a456-426614174000}",
           "urn:uuid:123e4567-e89b-42d3-a456-426614174000",
           "URN:UUID:123E4567-E89B-42D3-A456-426614174000",
           "Urn:Uuid:123e4567-e89b-42d3-a456-426614174000",
       }) {
    auto id = parse_uuid(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(*id, kId) << text;
  }
}

TEST(UuidText, RefusesEverythingElse) {
  for (const char* text : {
           "",
           "abc",
           "123e4567-e89b-42d3-a456-42661417400",    // one digit short
           "123e4567-e89b-42d3-a456-4266141740000",  // one digit long
           "123e4567e89b-42d3-a456-426614174000-",   // hyphens misplaced
           "123e4567-e89b-42d3-a456-42661417400g",   // not a digit
           " 123e4567-e89b-42d3-a456-426614174000",  // surrounding space
           "123e4567-e89b-42d3-a456-426614174000 ",
           "{123e4567e89b42d3a456426614174000}",     // braces need hyphens
           "{123e4567-e89b-42d3-a456-426614174000",  // unbalanced
           "(123e4567-e89b-42d3-a456-426614174000)",
           "urn:uuid:123e4567e89b42d3a456426614174000",
           "urn:uid:123e4567-e89b-42d3-a456-4266141740000",
           "uuid:123e4567-e89b-42d3-a456-426614174000",
           "+23e4567e89b42d3a456426614174000",
           "123e4567\xe2\x80\x94"
           "e89b-42d3-a456-4266141740",
       }) {
    EXPECT_FALSE(parse_uuid(text)) << text;
  }
}

TEST(UuidText, VersionFourBitsAreSetOverTheRandomBytes) {
  UuidBytes ones;
  ones.fill(0xff);
  UuidBytes zeros{};
  EXPECT_EQ(format_uuid(make_uuid_v4(ones)), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_uuid(make_uuid_v4(zeros)), "00000000-0000-4000-8000-000000000000");
}

// Random texts of random scalar values (hexadecimal digits, hyphens, braces and the URN prefix
// letters made likely): parsing never accepts a text that is not one of the four forms, and every
// accepted text formats back to the same digits.
TEST(UuidText, PropertyOverRandomUnicode) {
  std::mt19937_64 rng(0x5eed);
  const std::u32string alphabet =
      U"0123456789abcdefABCDEF-{}urnUIDN:\u00e9\u0130\u2014\U0001F600 \u00a0";
  auto encode = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
    return out;
  };
  auto strip = [](std::string_view text) {
    std::string digits;
    for (char c : text) {
      if (std::isxdigit(static_cast<unsigned char>(c))) {
        digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
    }
    return digits;
  };
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    if (round % 4 == 0) {
      // Mutate a valid form at one position.
      const char* forms[] = {"123e4567e89b42d3a456426614174000",
                             "123e4567-e89b-42d3-a456-426614174000",
                             "{123e4567-e89b-42d3-a456-426614174000}",
                             "urn:uuid:123e4567-e89b-42d3-a456-426614174000"};
      text = forms[rng() % 4];
      const std::size_t at = rng() % text.size();
      text = text.substr(0, at) + encode(alphabet[rng() % alphabet.size()]) + text.substr(at + 1);
    } else {
      const std::size_t length = rng() % 48;
      for (std::size_t i = 0; i < length; ++i) {
        char32_t c = rng() % 3 == 0 ? static_cast<char32_t>(rng() % 0x10ffff)
                                    : alphabet[rng() % alphabet.size()];
        if (c >= 0xd800 && c <= 0xdfff) c = U'x';
        text += encode(c);
      }
    }
    ASSERT_TRUE(is_valid_utf8(text));
    auto id = parse_uuid(text);
    if (!id) continue;
    ++accepted;
    // Only ASCII forms of the right lengths are accepted, and the digits survive.
    EXPECT_TRUE(text.size() == 32 || text.size() == 36 || text.size() == 38 || text.size() == 45)
        << text;
    EXPECT_EQ(strip(format_uuid(*id)), strip(text.size() == 45 ? text.substr(9) : text)) << text;
  }
  EXPECT_GT(accepted, 0);
}

TEST(Rfc3339Text, FewestFractionDigitsAndTheOffset) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1769847300, 0, "2026-01-31T08:15:00+00:00"},
      {1769847301, 500'000'000, "2026-01-31T08:15:01.500+00:00"},
      {1769847301, 1'000, "2026-01-31T08:15:01.000001+00:00"},
      {1769847301, 1, "2026-01-31T08:15:01.000000001+00:00"},
      {1769847301, 120'000, "2026-01-31T08:15:01.000120+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {1483228799, 1'000'000'000, "2016-12-31T23:59:60+00:00"},
      {253402300799, 999'999'999, "9999-12-31T23:59:59.999999999+00:00"},
      {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.secs, c.nanos), c.text);
  }
  EXPECT_EQ(format_rfc3339_utc(1769847301, 500'000'000, UtcDesignator::Z),
            "2026-01-31T08:15:01.500Z");
}

TEST(Rfc3339Text, NowIsUtcWithTheOffset) {
  const std::string now = rfc3339_utc_now();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_EQ(now[10], 'T');
}

}  // namespace
}  // namespace vk::codec
