#include "vk/crypto/recovery_words.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace vk::crypto {

namespace detail {
extern const std::array<std::string_view, 2048> kEnglishWordlist;
extern const std::array<std::string_view, 2048> kGermanWordlist;
}  // namespace detail

namespace {

using vk::memory::SecretString;
using vk::memory::secure_zero;
using vk::memory::SecureString;

constexpr std::size_t kPassphraseWords = 4;
constexpr std::size_t kDigitBlockLength = 6;
// Four words of at most 8 letters, the digit block and four hyphens.
constexpr std::size_t kMaxPassphraseTextLength = kPassphraseWords * 8 + kDigitBlockLength + 4;
// Twenty words of at most 8 letters with their digits, and 19 blanks.
constexpr std::size_t kMaxEmbeddedKeyTextLength = 199;

// Walks UTF-8 text one code point at a time. Invalid sequences come back as negative values and
// count as one character each, so they are never alphabetic and never white space.
struct CodePoint {
  UChar32 value;
  std::size_t begin;
  std::size_t end;
};

template <class Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    fn(CodePoint{c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i)});
  }
}

bool is_alphabetic(UChar32 c) {
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}
bool is_white_space(UChar32 c) {
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

void ascii_lower_in_place(char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
  }
}

// Splits at '-' and drops empty pieces. The views point into `text`.
std::vector<std::string_view> split_at_hyphens(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('-', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Chooses the list that holds every word: German first, then English.
std::optional<WordlistLanguage> choose_language(std::span<const std::string_view> words) {
  for (WordlistLanguage language : {WordlistLanguage::German, WordlistLanguage::English}) {
    const bool all = std::all_of(words.begin(), words.end(), [&](std::string_view w) {
      return find_recovery_word(language, w).has_value();
    });
    if (all) return language;
  }
  return std::nullopt;
}

// Appends a list word with its first letter capitalised the way capitalize_first_letter does
// (ASCII a-z only), without leaving an unwiped copy of the word behind.
void append_capitalized(SecureString& out, std::string_view word) {
  const std::size_t at = out.size();
  out.append(word.data(), word.size());
  if (!word.empty() && out[at] >= 'a' && out[at] <= 'z') {
    out[at] = static_cast<char>(out[at] - 'a' + 'A');
  }
}

std::uint8_t seed_checksum(std::span<const std::uint8_t, kBackupSeedSize> seed) {
  auto digest = blake3_hash(ByteView(seed.data(), seed.size()));
  const std::uint8_t checksum = static_cast<std::uint8_t>(digest[0] >> 4);
  secure_zero(digest.data(), digest.size());
  return checksum;
}

// The 132-bit string of a seed and its checksum, as twelve 11-bit indexes (most significant bit
// first throughout).
std::array<std::uint16_t, kRecoveryWordCount> seed_to_indexes(
    std::span<const std::uint8_t, kBackupSeedSize> seed, std::uint8_t checksum) {
  std::array<std::uint8_t, kBackupSeedSize + 1> bits{};
  std::copy(seed.begin(), seed.end(), bits.begin());
  bits[kBackupSeedSize] = static_cast<std::uint8_t>(checksum << 4);
  std::array<std::uint16_t, kRecoveryWordCount> indexes{};
  for (std::size_t k = 0; k < kRecoveryWordCount; ++k) {
    std::uint16_t value = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = 11 * k + b;
      value = static_cast<std::uint16_t>((value << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1));
    }
    indexes[k] = value;
  }
  secure_zero(bits.data(), bits.size());
  return indexes;
}

std::string count_text(const char* prefix, std::size_t a, const char* middle, std::size_t b,
                       const char* suffix = "") {
  return std::string(prefix) + std::to_string(a) + middle + std::to_string(b) + suffix;
}

bool is_ascii_digits(std::string_view token) {
  return !token.empty() &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---- Word lists --------------------------------------------------------------------------------

std::span<const std::string_view> recovery_wordlist(WordlistLanguage language) {
  if (language == WordlistLanguage::German) return detail::kGermanWordlist;
  return detail::kEnglishWordlist;
}

std::optional<std::uint16_t> find_recovery_word(WordlistLanguage language, std::string_view word) {
  const auto list = recovery_wordlist(language);
  // Both lists are in strictly ascending byte order.
  const auto it = std::lower_bound(list.begin(), list.end(), word);
  if (it == list.end() || *it != word) return std::nullopt;
  return static_cast<std::uint16_t>(it - list.begin());
}

// ---- Twelve recovery words ---------------------------------------------------------------------

SecretString encode_recovery_words(const BackupMasterSeed& seed) {
  auto indexes = seed_to_indexes(seed.seed, seed_checksum(seed.seed));
  const auto list = recovery_wordlist(seed.language);
  SecretString text;
  text.str().reserve(kRecoveryWordCount * 9);
  for (std::size_t k = 0; k < kRecoveryWordCount; ++k) {
    if (k != 0) text.str().push_back('-');
    append_capitalized(text.str(), list[indexes[k]]);
  }
  secure_zero(indexes.data(), sizeof(indexes));
  return text;
}

Result<BackupMasterSeed> decode_recovery_words(std::string_view text) {
  // Every character outside Unicode's Alphabetic property separates words.
  SecretString normalised;
  normalised.str().reserve(text.size());
  for_each_code_point(text, [&](const CodePoint& cp) {
    if (is_alphabetic(cp.value)) {
      normalised.str().append(text.data() + cp.begin, cp.end - cp.begin);
    } else {
      normalised.str().push_back('-');
    }
  });
  // Lower-case in ASCII only: a piece with any other letter can match no list word.
  ascii_lower_in_place(normalised.str().data(), normalised.size());

  const auto pieces = split_at_hyphens(normalised.view());
  if (pieces.size() != kRecoveryWordCount) {
    return std::unexpected(CryptoError::invalid_data(count_text(
        "backup seed phrase needs exactly ", kRecoveryWordCount, " words, found ", pieces.size())));
  }
  const auto language = choose_language(pieces);
  if (!language) {
    return std::unexpected(
        CryptoError::invalid_data("backup seed phrase words not found in any supported wordlist"));
  }

  std::array<std::uint8_t, kBackupSeedSize + 1> bits{};
  for (std::size_t k = 0; k < kRecoveryWordCount; ++k) {
    const std::uint16_t index = *find_recovery_word(*language, pieces[k]);
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = 11 * k + b;
      if ((index >> (10 - b)) & 1) bits[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
  }
  BackupMasterSeed result;
  result.language = *language;
  std::copy_n(bits.begin(), kBackupSeedSize, result.seed.begin());
  const std::uint8_t stored = static_cast<std::uint8_t>(bits[kBackupSeedSize] >> 4);
  secure_zero(bits.data(), bits.size());
  if (!constant_time_eq_byte(stored, seed_checksum(result.seed))) {
    return std::unexpected(CryptoError::invalid_data(
        "backup seed phrase checksum does not match \xE2\x80\x94 check for a mistyped word"));
  }
  return result;
}

void wipe_16_byte_secret(BackupMasterSeed& seed) noexcept {
  secure_zero(seed.seed.data(), seed.seed.size());
}

Result<BackupMasterSeed> build_backup_master_seed(ByteView bytes, WordlistLanguage language) {
  if (bytes.size() != kBackupSeedSize) {
    return std::unexpected(CryptoError::invalid_data(count_text(
        "backup master seed must be ", kBackupSeedSize, " bytes, found ", bytes.size())));
  }
  BackupMasterSeed seed;
  seed.language = language;
  std::copy(bytes.begin(), bytes.end(), seed.seed.begin());
  return seed;
}

// ---- Recovery passphrase -----------------------------------------------------------------------

RecoveryPassphrase::~RecoveryPassphrase() {
  secure_zero(word_indexes.data(), sizeof(word_indexes));
  secure_zero(digits.data(), digits.size());
  secure_zero(&digit_block_position, 1);
}

SecretString recovery_passphrase_text(const RecoveryPassphrase& phrase) {
  SecretString text;
  format_recovery_passphrase(phrase, text.str());
  return text;
}

void format_recovery_passphrase(const RecoveryPassphrase& phrase, SecureString& sink) {
  const auto list = recovery_wordlist(phrase.language);
  // Room for the whole text before the first secret character: a string that outgrows its
  // inline buffer leaves the characters it held there behind, where no wipe reaches them.
  sink.reserve(sink.size() + kMaxPassphraseTextLength);
  const std::size_t block_at = std::min<std::size_t>(phrase.digit_block_position, kPassphraseWords);
  for (std::size_t part = 0, word = 0; part <= kPassphraseWords; ++part) {
    if (part != 0) sink.push_back('-');
    if (part == block_at) {
      for (std::uint8_t d : phrase.digits) sink.push_back(static_cast<char>('0' + d));
    } else {
      append_capitalized(sink, list[phrase.word_indexes[word++] & 0x7FF]);
    }
  }
}

Result<RecoveryPassphrase> read_recovery_passphrase(std::string_view text) {
  // Trim white space (Unicode White_Space) at both ends.
  std::size_t first = text.size();
  std::size_t last = 0;
  for_each_code_point(text, [&](const CodePoint& cp) {
    if (is_white_space(cp.value)) return;
    first = std::min(first, cp.begin);
    last = cp.end;
  });
  const std::string_view trimmed =
      first < last ? text.substr(first, last - first) : std::string_view{};

  // En dash, em dash and the plain blank separate like a hyphen; nothing else does.
  SecretString separated;
  separated.str().reserve(trimmed.size());
  for_each_code_point(trimmed, [&](const CodePoint& cp) {
    if (cp.value == 0x2013 || cp.value == 0x2014 || cp.value == 0x20) {
      separated.str().push_back('-');
    } else {
      separated.str().append(trimmed.data() + cp.begin, cp.end - cp.begin);
    }
  });

  const auto tokens = split_at_hyphens(separated.view());
  if (tokens.size() != kPassphraseWords + 1) {
    return std::unexpected(CryptoError::invalid_data(
        count_text("passphrase needs exactly ", kPassphraseWords,
                   " words and one digit block, found ", tokens.size(), " tokens")));
  }

  RecoveryPassphrase phrase;
  std::optional<std::size_t> block;
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!is_ascii_digits(tokens[i])) {
      words.push_back(tokens[i]);
      continue;
    }
    if (block) {
      return std::unexpected(
          CryptoError::invalid_data("passphrase must contain exactly one digit block"));
    }
    if (tokens[i].size() != kDigitBlockLength) {
      return std::unexpected(CryptoError::invalid_data(count_text(
          "digit block must be exactly ", kDigitBlockLength, " digits, found ", tokens[i].size())));
    }
    block = i;
    phrase.digit_block_position = static_cast<std::uint8_t>(words.size());
    for (std::size_t d = 0; d < kDigitBlockLength; ++d) {
      phrase.digits[d] = static_cast<std::uint8_t>(tokens[i][d] - '0');
    }
  }
  if (!block) return std::unexpected(CryptoError::invalid_data("passphrase missing digit block"));

  // The words are views into `separated`, which is ours to lower-case in place.
  for (std::string_view w : words) {
    ascii_lower_in_place(const_cast<char*>(w.data()), w.size());
  }
  const auto language = choose_language(words);
  if (!language) {
    return std::unexpected(
        CryptoError::invalid_data("passphrase words not found in any supported wordlist"));
  }
  phrase.language = *language;
  for (std::size_t i = 0; i < kPassphraseWords; ++i) {
    phrase.word_indexes[i] = *find_recovery_word(*language, words[i]);
  }
  return phrase;
}

Result<RecoveryPassphrase> generate_recovery_passphrase_record(WordlistLanguage language) {
  RecoveryPassphrase phrase;
  phrase.language = language;
  for (auto& index : phrase.word_indexes) {
    std::array<std::uint8_t, 4> raw{};
    if (int err = fill_os_random(raw); err != 0) {
      return std::unexpected(
          CryptoError::random_failed(std::string("system RNG failure: ") + std::strerror(err)));
    }
    const std::uint32_t value = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                                (std::uint32_t{raw[2]} << 8) | std::uint32_t{raw[3]};
    secure_zero(raw.data(), raw.size());
    index = static_cast<std::uint16_t>(value >> 21);
  }
  for (auto& digit : phrase.digits) {
    auto d = random_uniform(10);
    if (!d) return std::unexpected(d.error());
    digit = static_cast<std::uint8_t>(*d);
  }
  auto position = random_uniform(kPassphraseWords + 1);
  if (!position) return std::unexpected(position.error());
  phrase.digit_block_position = static_cast<std::uint8_t>(*position);
  return phrase;
}

WordlistLanguage recovery_passphrase_language_for_locale(std::optional<std::string_view> locale) {
  if (!locale || locale->size() > 64) return WordlistLanguage::German;
  // Full Unicode lower-casing (root locale) through ICU's C interface.
  std::array<UChar, 64> wide{};
  std::array<UChar, 256> lowered{};
  std::array<char, 1024> utf8{};
  std::int32_t wide_len = 0, lowered_len = 0, utf8_len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_len, locale->data(),
                static_cast<std::int32_t>(locale->size()), &status);
  if (U_SUCCESS(status)) {
    lowered_len = u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()),
                               wide.data(), wide_len, "", &status);
  }
  if (U_SUCCESS(status)) {
    u_strToUTF8(utf8.data(), static_cast<std::int32_t>(utf8.size()), &utf8_len, lowered.data(),
                lowered_len, &status);
  }
  if (U_FAILURE(status)) return WordlistLanguage::German;
  const std::string_view text(utf8.data(), static_cast<std::size_t>(utf8_len));
  return (text == "en" || text == "english") ? WordlistLanguage::English : WordlistLanguage::German;
}

// ---- Embedded recovery key ---------------------------------------------------------------------

EmbeddedKeyWord::~EmbeddedKeyWord() {
  secure_zero(&digit, sizeof(digit));
  secure_zero(&position, sizeof(position));
}

std::uint32_t read_cyclic_bits(CyclicBitCursor& cursor, unsigned n) {
  std::uint32_t value = 0;
  if (cursor.bytes.empty()) return 0;
  for (unsigned i = 0; i < n && i < 32; ++i) {
    if (cursor.byte_index >= cursor.bytes.size()) cursor.byte_index = 0;
    const std::uint8_t byte = cursor.bytes[cursor.byte_index];
    value = (value << 1) | ((byte >> (7 - cursor.bit_offset)) & 1u);
    if (++cursor.bit_offset == 8) {
      cursor.bit_offset = 0;
      if (++cursor.byte_index == cursor.bytes.size()) cursor.byte_index = 0;
    }
  }
  return value;
}

SecretBuffer derive_embedded_key_secret(std::span<const EmbeddedKeyWord> entries) {
  Sha256Hasher hasher;
  for (const auto& entry : entries) {
    hasher.update(as_bytes(entry.word.view()));
    const std::array<std::uint8_t, 2> tail{
        entry.digit, static_cast<std::uint8_t>(std::min<std::size_t>(entry.position, 255))};
    hasher.update(tail);
  }
  auto digest = hasher.finalize();
  SecretBuffer secret = vk::memory::alloc_secret_buffer(digest.size());
  std::copy(digest.begin(), digest.end(), secret.data());
  secure_zero(digest.data(), digest.size());
  return secret;
}

SecretString embedded_recovery_key_text(std::span<const EmbeddedKeyWord> entries) {
  SecretString text;
  // Allocated up front, so no part of the key is left in the string's inline buffer.
  text.str().reserve(kMaxEmbeddedKeyTextLength);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) text.str().push_back(' ');
    const std::string_view word = entries[i].word.view();
    const std::size_t at = std::min(entries[i].position, word.size());
    text.str().append(word.substr(0, at));
    text.str().push_back(static_cast<char>('0' + entries[i].digit));
    text.str().append(word.substr(at));
  }
  return text;
}

Result<GeneratedEmbeddedKey> generate_embedded_recovery_key() {
  auto entropy = generate_random_secret(kEmbeddedKeySecretSize);
  if (!entropy) return std::unexpected(entropy.error());

  GeneratedEmbeddedKey out;
  out.key.entries.reserve(kEmbeddedKeyWordCount);
  CyclicBitCursor cursor{entropy->bytes()};
  const auto english = recovery_wordlist(WordlistLanguage::English);
  for (std::size_t i = 0; i < kEmbeddedKeyWordCount; ++i) {
    const std::uint32_t index = read_cyclic_bits(cursor, 11);
    // Eight further bits per word are read and discarded: every word spans 19 bits of the stream.
    (void)read_cyclic_bits(cursor, 4);
    (void)read_cyclic_bits(cursor, 4);
    const std::string_view word = english[index];
    auto digit = random_uniform(10);
    if (!digit) return std::unexpected(digit.error());
    auto position = random_uniform(static_cast<std::uint32_t>(word.size() + 1));
    if (!position) return std::unexpected(position.error());
    out.key.entries.emplace_back(word, static_cast<std::uint8_t>(*digit), *position);
  }
  out.key.secret = derive_embedded_key_secret(out.key.entries);
  out.text = embedded_recovery_key_text(out.key.entries);
  return out;
}

Result<EmbeddedRecoveryKey> parse_embedded_recovery_key(std::string_view text) {
  // Words are the runs of characters between runs of Unicode white space.
  std::vector<std::string_view> words;
  std::optional<std::size_t> start;
  for_each_code_point(text, [&](const CodePoint& cp) {
    if (is_white_space(cp.value)) {
      if (start) words.push_back(text.substr(*start, cp.begin - *start));
      start.reset();
    } else if (!start) {
      start = cp.begin;
    }
  });
  if (start) words.push_back(text.substr(*start));
  if (words.size() != kEmbeddedKeyWordCount) {
    return std::unexpected(CryptoError::invalid_recovery_key(
        count_text("expected ", kEmbeddedKeyWordCount, " words, got ", words.size())));
  }

  EmbeddedRecoveryKey key;
  key.entries.reserve(kEmbeddedKeyWordCount);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    std::optional<std::size_t> digit_byte;
    std::size_t digit_char = 0;
    std::size_t chars = 0;
    for_each_code_point(word, [&](const CodePoint& cp) {
      if (!digit_byte && cp.value >= '0' && cp.value <= '9') {
        digit_byte = cp.begin;
        digit_char = chars;
      }
      ++chars;
    });
    if (!digit_byte) {
      return std::unexpected(CryptoError::invalid_recovery_key("word has no embedded digit"));
    }
    SecretString rest;
    rest.str().reserve(word.size());  // one allocation: nothing stays behind in the inline buffer
    rest.str().append(word.substr(0, *digit_byte));
    rest.str().append(word.substr(*digit_byte + 1));
    if (!find_recovery_word(WordlistLanguage::English, rest.view())) {
      // The word belongs to a recovery key: name its place in the text, never its letters.
      return std::unexpected(
          CryptoError::invalid_recovery_key("unknown word: word " + std::to_string(i + 1)));
    }
    key.entries.emplace_back(rest.view(), static_cast<std::uint8_t>(word[*digit_byte] - '0'),
                             digit_char);
  }
  key.secret = derive_embedded_key_secret(key.entries);
  return key;
}

Result<EmbeddedRecoveryKey> validate_recovery_entropy(SecretBuffer entropy) {
  if (entropy.size() != kEmbeddedKeySecretSize) {
    // `entropy` is released (and wiped) on return.
    return std::unexpected(CryptoError::invalid_recovery_key(
        "recovery entropy must be 32 bytes, got " + std::to_string(entropy.size())));
  }
  EmbeddedRecoveryKey key;
  key.secret = std::move(entropy);
  return key;
}

}  // namespace vk::crypto
