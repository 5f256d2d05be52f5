#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "vk/crypto/crypto.hpp"
#include "vk/password/generator.hpp"
#include "vk/password/strength.hpp"
#include "vk/password/unicode_text.hpp"

namespace vk::password {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

RandomDraws seeded(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  auto draws = RandomDraws::from_seed(seed);
  EXPECT_TRUE(draws);
  return std::move(*draws);
}

// ---- Word list ---------------------------------------------------------------------------------

TEST(PassphraseWordlist, CountsOrderAndDigestArePinned) {
  const auto words = passphrase_wordlist();
  ASSERT_EQ(words.size(), 1936u);
  std::map<std::size_t, std::size_t> by_length;
  std::string joined;
  for (std::string_view word : words) {
    ++by_length[word.size()];
    EXPECT_TRUE(std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        << word;
    joined.append(word).push_back('\n');
  }
  EXPECT_EQ(by_length, (std::map<std::size_t, std::size_t>{
                           {3, 81}, {4, 434}, {5, 559}, {6, 471}, {7, 314}, {8, 76}, {9, 1}}));
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  EXPECT_EQ(std::set<std::string_view>(words.begin(), words.end()).size(), 1936u);
  EXPECT_EQ(words.front(), "able");
  EXPECT_EQ(words.back(), "zoo");
  for (std::string_view quoted : {"about", "board", "mention", "zebra"}) {
    EXPECT_TRUE(std::binary_search(words.begin(), words.end(), quoted)) << quoted;
  }
  EXPECT_EQ(passphrase_candidates().size(), 1854u);
  // The committed data/passphrase-english.txt, byte for byte.
  const auto digest =
      vk::crypto::sha256({reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()});
  EXPECT_EQ(hex(digest), "aca1c11dc9af6391f3675616daf3cb05304fdefaa36a55acd9a693c76cf7db16");
}

// ---- Password generator ------------------------------------------------------------------------

TEST(PasswordGenerator, PoolsFollowTheFlags) {
  struct Case {
    PasswordOptions options;
    std::string_view pool;
  };
  const std::string all = std::string(kLowercasePool) + std::string(kUppercasePool) +
                          std::string(kDigitPool) + std::string(kSymbolPool);
  const Case cases[] = {
      {{64, false, false, false, false}, kDefaultPool},
      {{64, false, false, false, true}, kSymbolPool},
      {{64, false, true, false, false}, kLowercasePool},
      {{64, true, false, true, false}, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
      {{64, true, true, true, true}, all},
  };
  EXPECT_EQ(kSymbolPool.size(), 26u);
  auto draws = seeded(1);
  for (const auto& c : cases) {
    EXPECT_EQ(password_pool(c.options).view(),
              c.options.lowercase && c.options.uppercase && c.options.numbers && c.options.symbols
                  ? std::string_view(all)
                  : c.pool);
    for (std::uint32_t length : {kMinPasswordLength, kMaxPasswordLength}) {
      PasswordOptions options = c.options;
      options.length = length;
      const auto password = generate_password(options, draws);
      ASSERT_EQ(password.size(), length);
      for (char ch : password.view()) {
        EXPECT_NE(c.pool.find(ch), std::string_view::npos) << ch;
      }
    }
  }
}

TEST(PasswordGenerator, SameSeedSameDrawsAndFreshSeedsDiffer) {
  auto a = seeded(7);
  auto b = seeded(7);
  const PasswordOptions options{32, true, true, true, true};
  EXPECT_EQ(generate_password(options, a).view(), generate_password(options, b).view());
  auto c = RandomDraws::create();
  auto d = RandomDraws::create();
  ASSERT_TRUE(c && d);
  EXPECT_NE(generate_password(options, *c).view(), generate_password(options, *d).view());
}

// Bounded chi-square over the 94-character pool: a biased draw (modulo or an off-by-one in the
// pool) moves the statistic far above its 93 degrees of freedom.
TEST(PasswordGenerator, DrawsShowNoBias) {
  auto draws = seeded(42);
  const PasswordOptions options{128, true, true, true, true};
  const std::string pool(password_pool(options).view());
  std::map<char, double> counts;
  const int rounds = 2000;
  for (int i = 0; i < rounds; ++i) {
    const auto password = generate_password(options, draws);
    for (char ch : password.view()) counts[ch] += 1;
  }
  ASSERT_EQ(counts.size(), pool.size());
  const double expected = 128.0 * rounds / static_cast<double>(pool.size());
  double chi = 0;
  for (const auto& [ch, n] : counts) chi += (n - expected) * (n - expected) / expected;
  // 93 degrees of freedom: mean 93, standard deviation about 13.6; 160 is beyond 4.9 sigma.
  EXPECT_LT(chi, 160.0);
  EXPECT_GT(chi, 40.0);  // too even is suspicious as well

  // The uniform draw itself over a bound that does not divide 2^32.
  std::array<double, 3> thirds{};
  for (int i = 0; i < 30000; ++i) thirds[draws.uniform(3)] += 1;
  double chi3 = 0;
  for (double n : thirds) chi3 += (n - 10000) * (n - 10000) / 10000;
  EXPECT_LT(chi3, 20.0);
}

// ---- Passphrase generator ----------------------------------------------------------------------

TEST(PassphraseGenerator, EntropyGateFollowsTheWordCount) {
  EXPECT_NEAR(passphrase_entropy_bits(4, false, 1854), 43.4, 0.05);
  EXPECT_NEAR(passphrase_entropy_bits(4, true, 1854), 58.9, 0.05);
  EXPECT_NEAR(passphrase_entropy_bits(5, false, 1854), 54.3, 0.05);
  EXPECT_NEAR(passphrase_entropy_bits(5, true, 1854), 70.0, 0.05);
  EXPECT_NEAR(passphrase_entropy_bits(6, false, 1854), 65.1, 0.05);
  struct Case {
    std::uint32_t words;
    bool number;
    bool ok;
    std::size_t elements;
  };
  const Case cases[] = {
      {0, false, false, 0},  {0, true, false, 0},    {4, false, false, 0},  {4, true, false, 0},
      {5, false, false, 0},  {5, true, true, 6},     {6, false, true, 6},   {6, true, true, 7},
      {24, false, true, 24}, {100, false, true, 24}, {100, true, true, 25},
  };
  auto draws = seeded(3);
  for (const auto& c : cases) {
    auto phrase = generate_passphrase({c.words, "-", false, c.number}, draws);
    ASSERT_EQ(phrase.has_value(), c.ok) << c.words << " " << c.number;
    if (!c.ok) {
      EXPECT_EQ(phrase.error().kind, PasswordErrorKind::EntropyTooLow);
      EXPECT_EQ(phrase.error().text(), "EntropyTooLow");
      continue;
    }
    const std::string text(phrase->view());
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '-')) + 1, c.elements)
        << text;
  }
}

TEST(PassphraseGenerator, WordsNumberSeparatorAndCapitals) {
  auto draws = seeded(9);
  const auto candidates = passphrase_candidates();
  bool number_first = false;
  bool number_last = false;
  for (int round = 0; round < 400; ++round) {
    auto phrase = generate_passphrase({5, "\xc3\xa9.", true, true}, draws);
    ASSERT_TRUE(phrase);
    std::string text(phrase->view());
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
      const std::size_t next = text.find("\xc3\xa9.", at);
      parts.push_back(text.substr(at, next == std::string::npos ? next : next - at));
      if (next == std::string::npos) break;
      at = next + 3;
    }
    ASSERT_EQ(parts.size(), 6u) << text;
    int numbers = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string& part = parts[i];
      if (std::isdigit(static_cast<unsigned char>(part[0]))) {
        ++numbers;
        const int value = std::stoi(part);
        EXPECT_TRUE(part.size() == 4 && value >= 1000 && value <= 9999) << part;
        number_first |= i == 0;
        number_last |= i == parts.size() - 1;
        continue;
      }
      ASSERT_GE(part.size(), 4u);
      ASSERT_LE(part.size(), 8u);
      EXPECT_TRUE(part[0] >= 'A' && part[0] <= 'Z') << part;
      std::string lower = part;
      lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
      EXPECT_TRUE(std::all_of(part.begin() + 1, part.end(),
                              [](char ch) { return ch >= 'a' && ch <= 'z'; }));
      EXPECT_TRUE(std::binary_search(candidates.begin(), candidates.end(), lower)) << part;
    }
    EXPECT_EQ(numbers, 1);
  }
  EXPECT_TRUE(number_first);
  EXPECT_TRUE(number_last);
  auto empty = generate_passphrase({6, "", false, false}, draws);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "InvalidConfig");
}

// ---- Strength estimator ------------------------------------------------------------------------

TEST(StrengthEstimator, EntropyEstimate) {
  EXPECT_EQ(estimate_entropy_bits(""), 0.0);
  EXPECT_NEAR(estimate_entropy_bits("abc"), 3 * std::log2(26.0), 1e-9);
  EXPECT_NEAR(estimate_entropy_bits("aB3!"), 4 * std::log2(94.0), 1e-9);
  EXPECT_NEAR(estimate_entropy_bits("abc123abc123"), 12 * std::log2(36.0), 1e-9);
  // Letters outside ASCII are no class; a space is a symbol; lengths are bytes.
  EXPECT_EQ(estimate_entropy_bits("\xc3\xa9\xc3\xa9\xc3\xa9"), 0.0);
  EXPECT_NEAR(estimate_entropy_bits("\xc3\xa9 "), 3 * std::log2(32.0), 1e-9);
  EXPECT_NEAR(estimate_entropy_bits("a\xd9\xa3"), 3 * std::log2(26.0), 1e-9);  // Arabic-Indic 3
}

TEST(StrengthEstimator, FirstIssueInOrder) {
  const auto estimator = make_strength_estimator();
  EXPECT_EQ(estimator.weak_fingerprints.size(), 40u);
  EXPECT_EQ(weak_password_words().size(), 40u);
  using K = PasswordIssueKind;
  struct Case {
    std::string password;
    std::optional<K> issue;
  };
  const Case cases[] = {
      {"password", K::CommonPassword},
      {"PassWORD", K::CommonPassword},
      {"password123", K::CommonPassword},
      {"QWERTY", K::CommonPassword},
      {"notonthelis", K::TooShort},
      {std::string(129, 'x'), K::TooLong},
      {"abcxyzmnopqr", K::LowEntropy},
      {"k3j5h7g9f2d4", std::nullopt},
      {"Zx9!ABCDEF-q", K::RecognizablePattern},
      {"Zx9!mmmm-qRt", K::RepeatedCharacters},
      {"Zx9!mMmM-qRt", std::nullopt},
      {"\xc3\xa9\xc3\xa9\xc3\xa8\xc3\xa0\xc3\xa7\xc3\xb4\xc3\xa9\xc3\xa9\xc3\xa8\xc3\xa0\xc3\xa7"
       "\xc3\xb4",
       K::LowEntropy},
  };
  for (const auto& c : cases) {
    const auto issue = estimate_password_strength(estimator, c.password);
    ASSERT_EQ(issue.has_value(), c.issue.has_value()) << c.password;
    if (issue) {
      EXPECT_EQ(issue->kind, *c.issue) << c.password;
    }
  }
  // Exactly 12 and exactly 128 characters pass the length steps (counted in characters).
  const std::string twelve = "Zx9!k3j5h7g2";
  EXPECT_FALSE(estimate_password_strength(estimator, twelve));
  std::string long_one;
  while (long_one.size() < 128) long_one += "Zx9!k3j5h7g2";
  long_one.resize(128);
  EXPECT_FALSE(estimate_password_strength(estimator, long_one));

  const auto low = estimate_password_strength(estimator, "abcxyzmnopqr");
  ASSERT_TRUE(low);
  EXPECT_NEAR(low->bits, 12 * std::log2(26.0), 1e-9);
  EXPECT_EQ(low->minimum, 60.0);
  EXPECT_EQ(password_issue_text(*low), "Too weak (56 bits entropy, minimum 60 required)");
  // Halves round to even.
  EXPECT_EQ(password_issue_text({K::LowEntropy, 56.5, 60.0}),
            "Too weak (56 bits entropy, minimum 60 required)");
  EXPECT_EQ(password_issue_text({K::LowEntropy, 57.5, 60.0}),
            "Too weak (58 bits entropy, minimum 60 required)");
  EXPECT_EQ(password_issue_text({K::CommonPassword}),
            "Common password detected -- please choose a unique one");
}

TEST(StrengthEstimator, FingerprintAndSharedInstance) {
  // SHA-256("password") = 5e884898da280471...; its first 8 bytes little-endian.
  EXPECT_EQ(password_fingerprint("password"), 0x710428da9848885eULL);
  EXPECT_EQ(&shared_strength_estimator(), &shared_strength_estimator());
}

TEST(QuickRating, ScoreLabelEntropy) {
  struct Case {
    std::string password;
    unsigned score;
    std::string_view label;
    double bits;
  };
  const Case cases[] = {
      {"", 0, "Weak", 0},
      {"password", 2, "Weak", 8 * std::log2(26.0)},
      {"aB3!aB3!aB3!aB3!", 7, "Very strong", 16 * std::log2(94.0)},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3, "Medium", 12 * std::log2(26.0)},
      {"abcdefg", 1, "Weak", 7 * std::log2(26.0)},
      {"abcdefgh", 2, "Weak", 8 * std::log2(26.0)},
      {"abcdefghijk", 2, "Weak", 11 * std::log2(26.0)},
      {"abcdefghijkl", 3, "Medium", 12 * std::log2(26.0)},
      {"abcdefghijklmno", 3, "Medium", 15 * std::log2(26.0)},
      {"abcdefghijklmnop", 4, "Medium", 16 * std::log2(26.0)},
      {"Abcdefghijklmnop", 5, "Strong", 16 * std::log2(52.0)},
  };
  for (const auto& c : cases) {
    const auto rating = rate_password(c.password);
    EXPECT_EQ(rating.score, c.score) << c.password;
    EXPECT_EQ(rating.label, c.label) << c.password;
    EXPECT_NEAR(rating.entropy_bits, c.bits, 1e-9) << c.password;
  }
  EXPECT_EQ(rate_password("password").crack_time_display, "Seconds to minutes");
  EXPECT_EQ(rate_password("aB3!aB3!aB3!aB3!").crack_time_display, "Centuries");
  EXPECT_NEAR(rate_password("password").entropy_bits, 37.6, 0.05);
}

// ---- Unicode text ------------------------------------------------------------------------------

TEST(UnicodeText, TrimLowerCountCut) {
  EXPECT_EQ(trim_white_space("  Work\t\n"), "Work");
  EXPECT_EQ(trim_white_space("\xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8"),
            "x y");                                               // NBSP, U+3000, U+2028
  EXPECT_EQ(trim_white_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is no space
  EXPECT_TRUE(is_blank(" \t\xc2\xa0"));
  EXPECT_EQ(lower_full("\xc3\x84RGER").view(), "\xc3\xa4rger");
  EXPECT_EQ(lower_full("\xc4\xb0").view(), "i\xcc\x87");  // one character becomes two
  EXPECT_EQ(scalar_count("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
  EXPECT_EQ(first_scalars("a\xc3\xa9\xf0\x9f\x98\x80z", 3), "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(scalar_range("a\xc3\xa9xyz", 1, 3), "\xc3\xa9x");
  EXPECT_EQ(find_case_insensitive("Hello W\xc3\x96rld", "\xc3\xb6RL"), 7u);
  EXPECT_EQ(find_case_insensitive("abc", ""), std::nullopt);
  EXPECT_EQ(find_case_insensitive("ab", "abc"), std::nullopt);
  EXPECT_EQ(find_case_insensitive("\xc3\xa9t\xc3\xa9", "T"), 1u);
}

}  // namespace
}  // namespace vk::password
