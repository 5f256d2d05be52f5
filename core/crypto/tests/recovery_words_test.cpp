/*
 * Exercises three ways of writing a recovery secret as words: twelve words that hold a 16-byte
 * seed and a checksum, a passphrase of four words and one six-digit block, and a twenty-word key
 * with a digit embedded in each word. The word lists are pinned first, since seeds and passphrase
 * records refer to words by index and a shifted list would change what existing texts mean. Texts
 * then go through a reader and back through its writer, or must be refused with a given message.
 * The readers differ in separators and case rules, so input that suits one may be refused by
 * another.
 */
#include "vk/crypto/recovery_words.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "vk/test/temp_dir.hpp"

namespace vk::crypto {
namespace {

using namespace std::string_literals;

using vk::test::from_hex;
using vk::test::to_hex;

// Copies the view into an owned Bytes for to_hex, so that a digest and the bytes() of a secret can
// both be passed in.
std::string hex_of(ByteView bytes) {
  return to_hex(Bytes(bytes.begin(), bytes.end()));
}

// Hashes the words in list order with a newline after each, the last one included, so a changed,
// moved, added or dropped word gives another digest.
std::string list_digest(WordlistLanguage language) {
  std::string joined;
  for (auto w : recovery_wordlist(language)) {
    joined.append(w);
    joined.push_back('\n');
  }
  const auto digest = sha256(as_bytes(joined));
  return hex_of(digest);
}

BackupMasterSeed seed_of(std::uint8_t fill, WordlistLanguage language) {
  BackupMasterSeed s;
  s.language = language;
  s.seed.fill(fill);
  return s;
}

// Puts last after n copies of word, so the phrase has n + 1 words: n = 11 gives a phrase of
// twelve.
std::string repeat_words(const std::string& word, int n, const std::string& last) {
  std::string out;
  for (int i = 0; i < n; ++i) out += word + "-";
  return out + last;
}

// ---- Word lists --------------------------------------------------------------------------------

TEST(RecoveryWordlistTest, EmbeddedListsAreFrozen) {
  // The embedded lists must equal the published English list and our frozen German list.
  EXPECT_EQ(list_digest(WordlistLanguage::English),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_EQ(list_digest(WordlistLanguage::German),
            "d8c779f4f82e1bbbc199616477c7b50c7211205b44a5bee4a626679025d0358f");
}

// Checks both ends of the list word by word and the general shape for each entry. Strictly
// ascending order also rules out duplicates.
TEST(RecoveryWordlistTest, GermanListShape) {
  const auto list = recovery_wordlist(WordlistLanguage::German);
  ASSERT_EQ(list.size(), kWordlistSize);
  const std::vector<std::string_view> head = {"aalwerk", "abend", "abendrot", "achat",
                                              "achsel",  "acker", "adler",    "aequator",
                                              "aerobic", "affe",  "ahorn",    "akazie"};
  const std::vector<std::string_view> tail = {"trauma",  "trend",    "treppe", "treue",
                                              "trick",   "trikot",   "trio",   "trockner",
                                              "trommel", "trompete", "trost",  "trotz"};
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(list[i], head[i]);
  // The twelve tail words take the last places of the 2048, indexes 2036 to 2047.
  for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(list[2036 + i], tail[i]);
  // Index 14 ends the all-zero German phrase in KnownEncodings: seven zero seed bits followed by
  // the checksum 1110.
  EXPECT_EQ(list[14], "akustik");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto w = list[i];
    EXPECT_GE(w.size(), 4u) << w;
    EXPECT_LE(w.size(), 8u) << w;
    for (char c : w) EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
    if (i > 0) {
      EXPECT_LT(list[i - 1], w) << "not strictly ascending at " << i;
    }
  }
}

TEST(RecoveryWordlistTest, EnglishListShape) {
  const auto list = recovery_wordlist(WordlistLanguage::English);
  ASSERT_EQ(list.size(), kWordlistSize);
  EXPECT_EQ(list[0], "abandon");
  EXPECT_EQ(list[2047], "zoo");
  // As many distinct prefixes as words means that four letters identify an English word. substr
  // stops at the end of a shorter word, so "zoo" is entered whole.
  std::set<std::string_view> prefixes;
  for (auto w : list) prefixes.insert(w.substr(0, 4));
  EXPECT_EQ(prefixes.size(), kWordlistSize);
}

TEST(RecoveryWordlistTest, LookupFindsEveryWordAtItsIndexAndNothingElse) {
  for (auto language : {WordlistLanguage::German, WordlistLanguage::English}) {
    const auto list = recovery_wordlist(language);
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Comparing the optional with i fails both when the word is not found and when it is found
      // at another index.
      ASSERT_EQ(find_recovery_word(language, list[i]), i) << list[i];
    }
  }
  // Whole words only: no prefix matching, no case folding.
  EXPECT_FALSE(find_recovery_word(WordlistLanguage::English, "aban"));
  EXPECT_FALSE(find_recovery_word(WordlistLanguage::English, "Abandon"));
  EXPECT_FALSE(find_recovery_word(WordlistLanguage::English, ""));
  // Values other than German name the English list.
  EXPECT_EQ(recovery_wordlist(static_cast<WordlistLanguage>(7))[0], "abandon");
}

// ---- Twelve recovery words ---------------------------------------------------------------------

TEST(RecoveryWordsTest, KnownEncodings) {
  // 128 seed bits and 4 checksum bits make 132 bits, which is twelve 11-bit indexes. With each
  // seed byte 0xFF, the first eleven indexes are 2047 and the twelfth is 1111111 followed by the
  // checksum 1100, which is 2044. In the German list that is "trommel", at 2036 + 8 in the tail
  // checked above.
  struct Case {
    std::uint8_t fill;
    WordlistLanguage language;
    std::string text;
  } cases[] = {
      {0x00, WordlistLanguage::English, repeat_words("Abandon", 11, "Achieve")},
      {0x00, WordlistLanguage::German, repeat_words("Aalwerk", 11, "Akustik")},
      {0xFF, WordlistLanguage::English, repeat_words("Zoo", 11, "Zebra")},
      {0xFF, WordlistLanguage::German, repeat_words("Trotz", 11, "Trommel")},
  };
  for (const auto& c : cases) {
    const auto seed = seed_of(c.fill, c.language);
    EXPECT_EQ(encode_recovery_words(seed).view(), c.text);
    // The decoder gets only the text, so it has to work out the language from the words
    // themselves.
    auto decoded = decode_recovery_words(c.text);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->seed, seed.seed);
    EXPECT_EQ(decoded->language, c.language);
  }
}

TEST(RecoveryWordsTest, RandomSeedsRoundTripInBothLanguages) {
  for (auto language : {WordlistLanguage::German, WordlistLanguage::English}) {
    for (int i = 0; i < 64; ++i) {
      BackupMasterSeed seed;
      seed.language = language;
      // Zero means success. A failed fill must stop the test here, or the round trip would run on
      // bytes that are not random.
      ASSERT_EQ(fill_os_random(seed.seed), 0);
      const auto text = encode_recovery_words(seed);
      auto decoded = decode_recovery_words(text.view());
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(decoded->seed, seed.seed);
      // A random German phrase could consist only of shared words; it then still reads German.
      EXPECT_EQ(decoded->language, language);
    }
  }
}

TEST(RecoveryWordsTest, AnyNonLetterSeparatesAndCaseDoesNotMatter) {
  const std::string words[] = {"abandon", "abandon", "abandon", "abandon", "abandon", "abandon",
                               "abandon", "abandon", "abandon", "abandon", "abandon", "achieve"};
  // Puts sep between the words but not before the first or after the last.
  auto join = [&](const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < 12; ++i) out += (i ? sep : "") + words[i];
    return out;
  };
  std::string upper = join(" ");
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same twelve words with runs of separators, a list number and non-ASCII punctuation around
  // them. Each variant must still count twelve words and give the zero seed.
  const std::string variants[] = {
      join(" "),
      upper,
      join(", "),
      join("\n"),
      join("\r\n\t"),
      "1. " + join(" "),
      join("\xC2\xA0"),      // no-break space
      join("\xE2\x80\x94"),  // em dash
      "  " + join("--") + ".  ",
  };
  for (const auto& v : variants) {
    auto decoded = decode_recovery_words(v);
    ASSERT_TRUE(decoded) << v << ": " << decoded.error().message();
    EXPECT_EQ(decoded->language, WordlistLanguage::English);
    EXPECT_EQ(decoded->seed, seed_of(0, WordlistLanguage::English).seed);
  }
}

TEST(RecoveryWordsTest, RefusedPhrases) {
  const std::string zero = repeat_words("abandon", 11, "achieve");
  // The cases cover three refusals: a wrong word count, words that do not all stand in one list,
  // and a wrong checksum. The phrase ending in "zoo" has twelve English words and fails only on
  // the last: index 2047 ends in the checksum bits 1111, which do not fit the seed in front of
  // them.
  struct Case {
    // The literal with \xAF is split before "eve" because a hex escape takes in all hex digits
    // that follow, so the letter e would become part of the escape.
    std::string text;
    std::string message;
  } cases[] = {
      // Two words written together around a digit are two words: thirteen in all.
      {"abandon7" + zero, "invalid data: backup seed phrase needs exactly 12 words, found 13"},
      {repeat_words("abandon", 10, "achieve"),
       "invalid data: backup seed phrase needs exactly 12 words, found 11"},
      {repeat_words("abandon", 12, "achieve"),
       "invalid data: backup seed phrase needs exactly 12 words, found 13"},
      {"", "invalid data: backup seed phrase needs exactly 12 words, found 0"},
      // Eleven English words and one German-only word: the lists are never mixed.
      {repeat_words("abandon", 11, "aalwerk"),
       "invalid data: backup seed phrase words not found in any supported wordlist"},
      // A non-ASCII letter stays part of its word, which then matches no list.
      {repeat_words("abandon", 11,
                    "ach\xC3\xAF"
                    "eve"),
       "invalid data: backup seed phrase words not found in any supported wordlist"},
      // The Kelvin sign lower-cases to "k" under full Unicode rules, but the lists are ASCII.
      {repeat_words("abandon", 11,
                    "\xE2\x84\xAA"
                    "ick"),
       "invalid data: backup seed phrase words not found in any supported wordlist"},
      {repeat_words("abandon", 11, "zoo"),
       "invalid data: backup seed phrase checksum does not match \xE2\x80\x94 check for a "
       "mistyped word"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_recovery_words(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().kind, CryptoErrorKind::InvalidData);
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

TEST(RecoveryWordsTest, ChecksumCatchesAReplacedLastWord) {
  // The twelfth word carries 7 seed bits and the 4 checksum bits. Of the 16 words sharing the
  // zero seed's 7 bits only "achieve" passes, and of all 2048 exactly one per 7-bit value does.
  const auto list = recovery_wordlist(WordlistLanguage::English);
  int accepted = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto decoded = decode_recovery_words(repeat_words("abandon", 11, std::string(list[i])));
    if (!decoded) {
      // rfind with start 0 can match only at the beginning, so this is a prefix test. The detail
      // is the message without its leading "invalid data: ".
      EXPECT_EQ(decoded.error().detail.rfind("backup seed phrase checksum does not match", 0), 0u);
      continue;
    }
    ++accepted;
    // For an index i, i / 16 gives the seven seed bits and i % 16 the checksum. "achieve" is index
    // 14, so its seed bits are 0 and its checksum is 14.
    if (i < 16) {
      EXPECT_EQ(list[i], "achieve");
    }
  }
  // 2048 words fall into 128 groups of 16 with equal seed bits, and one word in each group has the
  // right checksum.
  EXPECT_EQ(accepted, 128);
}

// A phrase carries words but no mark of the list they came from. When all twelve stand in both
// lists, the German reading has to win.
TEST(RecoveryWordsTest, PhraseOfSharedWordsReadsAsGerman) {
  std::vector<std::string_view> shared;
  for (auto w : recovery_wordlist(WordlistLanguage::German)) {
    if (find_recovery_word(WordlistLanguage::English, w)) shared.push_back(w);
  }
  ASSERT_FALSE(shared.empty());
  // Find a twelfth shared word that completes a valid German checksum.
  std::string prefix;
  // Repeating one word fixes the first 121 bits. Only the twelfth word then varies, until its low
  // four bits happen to fit the checksum.
  for (int i = 0; i < 11; ++i) prefix += std::string(shared[0]) + " ";
  bool found = false;
  for (auto last : shared) {
    auto decoded = decode_recovery_words(prefix + std::string(last));
    if (decoded) {
      // The first phrase that is accepted decides, so an English reading at this point fails the
      // test.
      EXPECT_EQ(decoded->language, WordlistLanguage::German);
      found = true;
      break;
    }
  }
  // Without this check the test would also pass if no shared word ever completed a phrase.
  EXPECT_TRUE(found);
}

TEST(RecoveryWordsTest, BuildAndWipeSeed) {
  const Bytes sixteen(16, 0xAB);
  auto seed = build_backup_master_seed(sixteen, WordlistLanguage::German);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->language, WordlistLanguage::German);
  EXPECT_EQ(Bytes(seed->seed.begin(), seed->seed.end()), sixteen);
  // The wipe zeroes the 16 seed bytes and leaves the language as it was.
  wipe_16_byte_secret(*seed);
  EXPECT_EQ(seed->seed, (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(seed->language, WordlistLanguage::German);

  // Empty, one byte short and one byte over: the input is neither padded nor cut to 16 bytes.
  for (std::size_t n : {0u, 15u, 17u}) {
    auto bad = build_backup_master_seed(Bytes(n, 1), WordlistLanguage::English);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "invalid data: backup master seed must be 16 bytes, found " + std::to_string(n));
  }
}

// ---- Recovery passphrase -----------------------------------------------------------------------

TEST(RecoveryPassphraseTest, DigitBlockPositionsAndCanonicalText) {
  // The position counts the words in front of the digits, so it runs from 0 (digits first) to 4
  // (digits last). The canonical text is rebuilt from the record, with capitalised words and
  // single hyphens, whatever case and separators were typed.
  struct Case {
    std::string typed;
    std::uint8_t position;
    std::string canonical;
  } cases[] = {
      {"123456-Abandon-Ability-Able-Zoo", 0, "123456-Abandon-Ability-Able-Zoo"},
      {"abandon ability 123456 able zoo", 2, "Abandon-Ability-123456-Able-Zoo"},
      {"ABANDON\xE2\x80\x93"
       "ability\xE2\x80\x94"
       "able - zoo 000009",
       4, "Abandon-Ability-Able-Zoo-000009"},
      {"  \t\xC2\xA0 Abandon--Ability-123456-Able-Zoo\n\xE2\x80\xA8", 2,
       "Abandon-Ability-123456-Able-Zoo"},
  };
  // The last case has tabs, a no-break space and a line separator around the phrase, and these are
  // dropped at the ends. Inside a phrase a tab does not separate words, as RefusedPassphrases
  // shows.
  for (const auto& c : cases) {
    auto phrase = read_recovery_passphrase(c.typed);
    ASSERT_TRUE(phrase) << c.typed << ": " << phrase.error().message();
    EXPECT_EQ(phrase->digit_block_position, c.position);
    EXPECT_EQ(phrase->language, WordlistLanguage::English);
    EXPECT_EQ(recovery_passphrase_text(*phrase).view(), c.canonical);
    // The formatter appends, so text already in the sink must still be there afterwards.
    vk::memory::SecureString sink = "shown: ";
    format_recovery_passphrase(*phrase, sink);
    EXPECT_EQ(std::string_view(sink), "shown: " + c.canonical);
  }
  auto p = read_recovery_passphrase("Abendrot-Aerobic-987654-Trotz-Affe");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->language, WordlistLanguage::German);
  // The list head above confirms these indexes: abendrot is 2, aerobic 8 and affe 9, while trotz
  // is the last word, 2047.
  EXPECT_EQ(p->word_indexes, (std::array<std::uint16_t, 4>{2, 8, 2047, 9}));
  // Digits are kept one by one as values from 0 to 9, not as one number or as characters, so a
  // block such as 000009 keeps its leading zeros.
  EXPECT_EQ(p->digits, (std::array<std::uint8_t, 6>{9, 8, 7, 6, 5, 4}));
  EXPECT_EQ(p->digit_block_position, 2);
}

TEST(RecoveryPassphraseTest, SpellingsOfOneRecordGiveOneText) {
  // "hotel" and "tiger" are also English list words, so it is "abend" and "affe" that make these
  // phrases German.
  const std::string spellings[] = {"Hotel-Tiger-424242-Abend-Affe", "hotel tiger 424242 abend affe",
                                   "HOTEL\xE2\x80\x93TIGER\xE2\x80\x94"
                                   "424242 ABEND-affe",
                                   " hotel-tiger-424242-abend-affe \n"};
  std::string first;
  for (const auto& s : spellings) {
    auto p = read_recovery_passphrase(s);
    ASSERT_TRUE(p) << s << ": " << p.error().message();
    EXPECT_EQ(p->language, WordlistLanguage::German);
    // The returned text is a temporary that dies at the end of this statement, so it is copied
    // here; a stored view would dangle.
    const std::string text(recovery_passphrase_text(*p).view());
    // The first spelling sets the text that the others must match.
    if (first.empty()) first = text;
    EXPECT_EQ(text, first);
  }
  EXPECT_EQ(first, "Hotel-Tiger-424242-Abend-Affe");
}

TEST(RecoveryPassphraseTest, RefusedPassphrases) {
  // The messages show the order of the checks: token count, then digit block, then word lookup.
  // Six tokens with two digit blocks are reported as a wrong count, and the phrase with full-width
  // digits is reported as lacking its digit block although that token is in no list either.
  struct Case {
    // In the case with a comma, "abandon,ability" stays one token. That still makes five tokens
    // with the digit block, so the phrase passes the count and fails only at the lookup.
    std::string text;
    std::string message;
  } cases[] = {
      {"abandon-ability-able-zoo",
       "passphrase needs exactly 4 words and one digit block, found 4 tokens"},
      {"abandon-123456-ability-able-zoo-654321",
       "passphrase needs exactly 4 words and one digit block, found 6 tokens"},
      {"abandon-123456-ability-able-654321", "passphrase must contain exactly one digit block"},
      {"abandon-12345-ability-able-zoo", "digit block must be exactly 6 digits, found 5"},
      {"abandon-1234567-ability-able-zoo", "digit block must be exactly 6 digits, found 7"},
      {"abandon-ability-able-zoo-about", "passphrase missing digit block"},
      // Tabs, commas and no-break spaces do not separate tokens.
      {"abandon\tability\table\tzoo\t123456",
       "passphrase needs exactly 4 words and one digit block, found 1 tokens"},
      {"abandon,ability-able-zoo-about-123456",
       "passphrase words not found in any supported wordlist"},
      {"abandon-ability-able-aalwerk-123456",
       "passphrase words not found in any supported wordlist"},
      // Full-width digits are not ASCII digits, so this is a fifth word.
      {"abandon-ability-able-zoo-\xEF\xBC\x91\xEF\xBC\x92", "passphrase missing digit block"},
      {"", "passphrase needs exactly 4 words and one digit block, found 0 tokens"},
  };
  for (const auto& c : cases) {
    auto p = read_recovery_passphrase(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().kind, CryptoErrorKind::InvalidData);
    EXPECT_EQ(p.error().detail, c.message) << c.text;
  }
}

TEST(RecoveryPassphraseTest, GeneratedRecordsReadBack) {
  std::set<std::uint8_t> positions;
  for (int i = 0; i < 200; ++i) {
    const auto language = i % 2 ? WordlistLanguage::English : WordlistLanguage::German;
    auto generated = generate_recovery_passphrase_record(language);
    ASSERT_TRUE(generated);
    EXPECT_LE(generated->digit_block_position, 4);
    positions.insert(generated->digit_block_position);
    for (auto d : generated->digits) EXPECT_LE(d, 9);
    // An index must stay below the list size of 2048, or turning the record into text would have
    // no word for it.
    for (auto w : generated->word_indexes) EXPECT_LT(w, 2048);
    const auto text = recovery_passphrase_text(*generated);
    auto read = read_recovery_passphrase(text.view());
    ASSERT_TRUE(read) << read.error().message();
    // The text is compared, not the language or the word indexes, because a phrase made only of
    // words in both lists does not tell which list it was drawn from.
    EXPECT_EQ(recovery_passphrase_text(*read).view(), text.view());
    EXPECT_EQ(read->digits, generated->digits);
    EXPECT_EQ(read->digit_block_position, generated->digit_block_position);
  }
  // Positions 0 to 4 must all turn up. If they are equally likely, the chance that 200 draws miss
  // one of them is about 2 in 10^19, so this does not fail by bad luck.
  EXPECT_EQ(positions.size(), 5u);
}

// The whole value is compared without regard to case: "EN" selects English, but "en-US" does not.
// A missing, empty or unmatched locale gives German.
TEST(RecoveryPassphraseTest, LanguageFromLocale) {
  struct Case {
    std::optional<std::string_view> locale;
    WordlistLanguage language;
  } cases[] = {
      {std::nullopt, WordlistLanguage::German}, {"en", WordlistLanguage::English},
      {"EN", WordlistLanguage::English},        {"English", WordlistLanguage::English},
      {"de", WordlistLanguage::German},         {"en-US", WordlistLanguage::German},
      {"", WordlistLanguage::German},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recovery_passphrase_language_for_locale(c.locale), c.language)
        << c.locale.value_or("(none)");
  }
}

// A text that grows past the string's inline buffer must not leave its first characters there:
// the wipe on release reaches only the heap block. Build each text in storage we own, release it
// and look for a word of it in what remains.
template <class Make>
bool leaves_trace(Make make, std::string_view word) {
  // Raw bytes that outlive the object built in them, so they can still be inspected after its
  // destructor has run. The alignment is needed because a real object is placed here.
  alignas(vk::memory::SecretString) unsigned char storage[sizeof(vk::memory::SecretString)];
  auto* text = new (storage) vk::memory::SecretString(make());
  // Placement new allocated nothing, so there is no delete to match it. The destructor has to be
  // called by hand, and it is the step whose leftovers are being tested.
  text->~SecretString();
  return std::string_view(reinterpret_cast<const char*>(storage), sizeof(storage)).find(word) !=
         std::string_view::npos;
}

TEST(RecoveryPassphraseTest, ReleasedTextsLeaveNoWordBehind) {
  // Both searched pieces, "Abilit" and " a1", start at character 8 of their text. In 64-bit
  // libstdc++ the heap capacity shares the first 8 bytes of a string's inline buffer, so a
  // leftover there could be seen only from character 8 on.
  auto phrase = read_recovery_passphrase("Abandon-Ability-123456-Able-Zoo");
  ASSERT_TRUE(phrase);
  EXPECT_FALSE(leaves_trace([&] { return recovery_passphrase_text(*phrase); }, "Abilit"));
  auto key = parse_embedded_recovery_key(
      "0abandon a1round bl2ue cau3ght corr4ect devic5e emotio6n 7female ge8nre hon9ey 0junk "
      "lyri1cs muscl2e ova3l 4prefer r5emove se6arch so7da 8surge toy9");
  ASSERT_TRUE(key);
  EXPECT_FALSE(leaves_trace([&] { return embedded_recovery_key_text(key->entries); }, " a1"));
}

// ---- Embedded recovery key ---------------------------------------------------------------------

// Twenty entries and their text, with a digest computed independently of this code.
constexpr const char* kKnownKeyText =
    "0abandon a1round bl2ue cau3ght corr4ect devic5e emotio6n 7female ge8nre hon9ey 0junk "
    "lyri1cs muscl2e ova3l 4prefer r5emove se6arch so7da 8surge toy9";
constexpr const char* kKnownKeySecret =
    "526518074de46da8ff37c212fce654a3eec2bb5fc44718b15bf2e0381a6ec028";

TEST(EmbeddedRecoveryKeyTest, ParsesKnownKey) {
  auto key = parse_embedded_recovery_key(kKnownKeyText);
  ASSERT_TRUE(key) << key.error().message();
  // Each token is a list word with one digit put into it, and position is the number of letters
  // before that digit. "bl2ue" gives the word blue, digit 2 and position 2.
  ASSERT_EQ(key->entries.size(), 20u);
  EXPECT_EQ(key->entries[0].word.view(), "abandon");
  EXPECT_EQ(key->entries[0].position, 0u);  // digit first
  EXPECT_EQ(key->entries[2].word.view(), "blue");
  EXPECT_EQ(key->entries[2].digit, 2);
  EXPECT_EQ(key->entries[2].position, 2u);  // digit inside
  EXPECT_EQ(key->entries[19].word.view(), "toy");
  EXPECT_EQ(key->entries[19].position, 3u);  // digit last
  EXPECT_EQ(hex_of(key->secret.bytes()), kKnownKeySecret);
  // Word, digit and position are together enough to rebuild the key text exactly.
  EXPECT_EQ(embedded_recovery_key_text(key->entries).view(), kKnownKeyText);

  // Any run of Unicode white space separates; white space at the ends is ignored.
  std::string spaced = std::string("\n\xE2\x80\x83 ") + kKnownKeyText + "\t\xC2\xA0";
  // The five bytes in front of the first word include a space, so the search starts at 10 and
  // first hits the separator at 13. Each space becomes four characters that contain a space
  // themselves. Going on at + 4 steps over them; a smaller step would find the new space again and
  // never finish.
  for (std::size_t at = spaced.find(' ', 10); at != std::string::npos;
       at = spaced.find(' ', at + 4)) {
    spaced.replace(at, 1, "\t \r\n");
  }
  // Only the white space differs, so the secret has to stay the same.
  auto again = parse_embedded_recovery_key(spaced);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(hex_of(again->secret.bytes()), kKnownKeySecret);
}

TEST(EmbeddedRecoveryKeyTest, MovingOneDigitChangesTheSecret) {
  std::string moved = kKnownKeyText;
  // The word and the digit stay the same and only the position goes from 2 to 1, so the secret
  // must depend on the position too.
  moved.replace(moved.find("bl2ue"), 5, "b2lue");
  auto a = parse_embedded_recovery_key(kKnownKeyText);
  auto b = parse_embedded_recovery_key(moved);
  ASSERT_TRUE(a && b);
  EXPECT_NE(hex_of(a->secret.bytes()), hex_of(b->secret.bytes()));
}

TEST(EmbeddedRecoveryKeyTest, RefusedKeys) {
  const std::string text = kKnownKeyText;
  // Splits the key at its single spaces, replaces the word at a zero-based index and joins the
  // words again. The error messages count from 1, so index 4 is reported as word 5.
  auto replace_word = [&](std::size_t index, const std::string& with) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(' ', start)) != std::string::npos; start = end + 1) {
      words.push_back(text.substr(start, end - start));
    }
    // No space follows the last word, so the loop leaves it over.
    words.push_back(text.substr(start));
    words[index] = with;
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
    return out;
  };
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {text.substr(0, text.rfind(' ')), "invalid recovery key: expected 20 words, got 19"},
      {text + " 1zoo", "invalid recovery key: expected 20 words, got 21"},
      {"", "invalid recovery key: expected 20 words, got 0"},
      {replace_word(4, "correct"), "invalid recovery key: word has no embedded digit"},
      // A second digit stays in the word, which then is no list word.
      {replace_word(4, "cor4rect5"), "invalid recovery key: unknown word: word 5"},
      // No case folding.
      {replace_word(0, "0Abandon"), "invalid recovery key: unknown word: word 1"},
      // German words are not accepted here.
      {replace_word(19, "aalwerk3"), "invalid recovery key: unknown word: word 20"},
  };
  for (const auto& c : cases) {
    auto key = parse_embedded_recovery_key(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error().kind, CryptoErrorKind::InvalidRecoveryKey);
    EXPECT_EQ(key.error().message(), c.message);
  }
}

TEST(EmbeddedRecoveryKeyTest, UnknownWordNeverEchoesTheKey) {
  std::string text = kKnownKeyText;
  // The added z makes the tenth word unknown. Without its digit it reads "honeyz", so the search
  // for "honey" would find it if the message quoted the word.
  text.replace(text.find("hon9ey"), 6, "hon9eyz");
  auto key = parse_embedded_recovery_key(text);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message().find("honey"), std::string::npos);
  EXPECT_NE(key.error().message().find("word 10"), std::string::npos);
}

TEST(EmbeddedRecoveryKeyTest, GeneratedKeysParseBackToTheSameSecret) {
  std::set<std::string> texts;
  for (int i = 0; i < 50; ++i) {
    auto generated = generate_embedded_recovery_key();
    ASSERT_TRUE(generated);
    ASSERT_EQ(generated->key.entries.size(), 20u);
    ASSERT_EQ(generated->key.secret.size(), 32u);
    // Twenty words of at most 8 letters, each with one digit, make 180 characters, and 19 spaces
    // bring the limit to 199.
    EXPECT_LE(generated->text.size(), 199u);
    for (const auto& e : generated->key.entries) {
      EXPECT_LE(e.digit, 9);
      // A position equal to the word length is valid and puts the digit after the last letter.
      EXPECT_LE(e.position, e.word.size());
    }
    auto parsed = parse_embedded_recovery_key(generated->text.view());
    ASSERT_TRUE(parsed) << parsed.error().message();
    // A user has only the text, so reading it back must give the same secret that was generated
    // with it.
    EXPECT_EQ(hex_of(parsed->secret.bytes()), hex_of(generated->key.secret.bytes()));
    texts.insert(std::string(generated->text.view()));
  }
  EXPECT_EQ(texts.size(), 50u);
}

TEST(EmbeddedRecoveryKeyTest, CyclicBitsWrapAround) {
  // Bits are taken from the top of each byte downwards. The first 11 are the whole first byte and
  // the top three bits of the second, 010, which leaves the cursor at byte 1, bit 3.
  const Bytes bytes = {0b10110011, 0b01011100};
  CyclicBitCursor cursor{bytes};
  EXPECT_EQ(read_cyclic_bits(cursor, 11), 0b10110011010u);
  EXPECT_EQ(cursor.byte_index, 1u);
  EXPECT_EQ(cursor.bit_offset, 3);
  // Five bits left, then the stream starts again at the first byte.
  EXPECT_EQ(read_cyclic_bits(cursor, 11), 0b11100101100u);
  // The read before this one took six bits of the first byte after wrapping. This one takes its
  // last two, 11, and then 01 from the top of the second byte.
  EXPECT_EQ(read_cyclic_bits(cursor, 4), 0b1101u);
  // Twenty words of 19 bits over 32 bytes reuse the first bits from word 14 on.
  Bytes ramp(32);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i * 37 + 5);
  CyclicBitCursor a{ramp};
  std::vector<std::uint32_t> indexes;
  // Thirteen rounds of 11 + 4 + 4 bits use 247 of the 256 bits. The fourteenth would end at bit
  // 266, so it runs over the end and on into the first byte.
  for (int w = 0; w < 20; ++w) {
    indexes.push_back(read_cyclic_bits(a, 11));
    (void)read_cyclic_bits(a, 4);
    (void)read_cyclic_bits(a, 4);
  }
  // 380 bits are one full pass of 256 and 124 more. A second cursor moved 124 single bits from the
  // start must therefore stop at the same place, byte 15, bit 4.
  CyclicBitCursor b{ramp, 0, 0};
  for (int skip = 0; skip < 380 - 256; ++skip) (void)read_cyclic_bits(b, 1);
  EXPECT_EQ(a.byte_index, b.byte_index);
  EXPECT_EQ(a.bit_offset, b.bit_offset);
}

TEST(EmbeddedRecoveryKeyTest, EntropyMustBe32Bytes) {
  auto ok = validate_recovery_entropy(vk::memory::copy_secret_from_slice(Bytes(32, 7)));
  ASSERT_TRUE(ok);
  // Entropy given as bytes becomes the secret unchanged, and with no words involved the entry list
  // stays empty.
  EXPECT_TRUE(ok->entries.empty());
  EXPECT_EQ(hex_of(ok->secret.bytes()), to_hex(Bytes(32, 7)));
  auto bad = validate_recovery_entropy(vk::memory::copy_secret_from_slice(Bytes(31, 7)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid recovery key: recovery entropy must be 32 bytes, got 31");
}

}  // namespace
}  // namespace vk::crypto

namespace vk::crypto {
namespace {

// Arbitrary text (invalid UTF-8, stray digits, separators, letters of other scripts) must give a
// result or one of the stated errors, never a crash or an out-of-bounds read.
TEST(RecoveryWordsTest, ArbitraryTextNeverBreaksTheReaders) {
  // The pieces mix list words, digits and separators with a lone 0xFF, a cut-off three-byte
  // sequence, a combining mark and a four-byte character. The zero byte needs the s suffix,
  // because a plain literal would end at it and give an empty string.
  const std::string pieces[] = {"abandon",      "zoo",       "Hotel",   "7",
                                "123456",       "-",         " ",       "\t",
                                "\xE2\x80\x94", "\xC3\xA4",  "\xFF",    "\xE2\x82",
                                "\x00"s,        "K\xCC\x88", "aalwerk", "\xF0\x9F\x94\x91",
                                "3zoo",         "zo9o"};
  // A fixed start value builds the same texts in each run, so a failure can be repeated.
  std::uint32_t state = 99;
  // The arithmetic is unsigned and wraps modulo 2^32, which is well defined, and the assignment
  // also returns the new state.
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Between 0 and 29 pieces, so the empty text is possible too.
    const int n = static_cast<int>(next() % 30);
    for (int i = 0; i < n; ++i) text += pieces[next() % std::size(pieces)];
    // The same text goes to all three readers. Chance may produce a valid phrase, so success is
    // accepted as well, and only the kind of an error is fixed.
    auto words = decode_recovery_words(text);
    if (!words) {
      EXPECT_EQ(words.error().kind, CryptoErrorKind::InvalidData);
    }
    auto phrase = read_recovery_passphrase(text);
    if (!phrase) {
      EXPECT_EQ(phrase.error().kind, CryptoErrorKind::InvalidData);
    }
    auto key = parse_embedded_recovery_key(text);
    if (!key) {
      EXPECT_EQ(key.error().kind, CryptoErrorKind::InvalidRecoveryKey);
    }
  }
}

}  // namespace
}  // namespace vk::crypto
