// The three word formats that carry key material as text:
//   - twelve recovery words (BackupMasterSeed: 16 seed bytes and a 4-bit BLAKE3 checksum),
//   - the recovery passphrase (four words and one block of six digits),
//   - the embedded recovery key (twenty English words, each carrying one digit).
// They are written and read only here. Words come from two fixed 2048-word lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/crypto/crypto.hpp"
#include "vk/crypto/error.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::crypto {

// Names one of the two word lists. Stored values other than 0 and 1 read as English.
enum class WordlistLanguage : std::uint8_t { German = 0, English = 1 };

inline constexpr std::size_t kWordlistSize = 2048;

// The immutable 2048-word list of a language, indexed 0 to 2047 (any value other than German
// gives the English list).
[[nodiscard]] std::span<const std::string_view> recovery_wordlist(WordlistLanguage language);
// Whole-word lookup (no prefix matching, no case folding).
[[nodiscard]] std::optional<std::uint16_t> find_recovery_word(WordlistLanguage language,
                                                              std::string_view word);

// ---- Twelve recovery words ---------------------------------------------------------------------

inline constexpr std::size_t kBackupSeedSize = 16;
inline constexpr std::size_t kRecoveryWordCount = 12;

// A plain value: whoever holds one calls wipe_16_byte_secret when done (the destructor wipes as
// well, so a forgotten call does not leave the seed behind).
struct BackupMasterSeed {
  WordlistLanguage language = WordlistLanguage::English;
  std::array<std::uint8_t, kBackupSeedSize> seed{};

  ~BackupMasterSeed() { vk::memory::secure_zero(seed.data(), seed.size()); }
};

[[nodiscard]] Result<BackupMasterSeed> decode_recovery_words(std::string_view text);
// Twelve capitalised words joined by "-". The caller treats the text as secret.
[[nodiscard]] vk::memory::SecretString encode_recovery_words(const BackupMasterSeed& seed);
void wipe_16_byte_secret(BackupMasterSeed& seed) noexcept;
[[nodiscard]] Result<BackupMasterSeed> build_backup_master_seed(ByteView bytes,
                                                                WordlistLanguage language);

// ---- Recovery passphrase -----------------------------------------------------------------------

struct RecoveryPassphrase {
  std::array<std::uint16_t, 4> word_indexes{};  // 0..2047 into the list of `language`
  std::array<std::uint8_t, 6> digits{};         // values 0..9, not characters
  std::uint8_t digit_block_position = 0;        // words before the digit block, 0..4
  WordlistLanguage language = WordlistLanguage::German;

  ~RecoveryPassphrase();
};

// Canonical text: capitalised words and the digit block joined by "-".
[[nodiscard]] vk::memory::SecretString recovery_passphrase_text(const RecoveryPassphrase& phrase);
// Appends the canonical text to `sink` (the record's display form).
void format_recovery_passphrase(const RecoveryPassphrase& phrase, vk::memory::SecureString& sink);
[[nodiscard]] Result<RecoveryPassphrase> read_recovery_passphrase(std::string_view text);

// A fresh record: each index the top 11 bits of a 32-bit random value, digits uniform 0..9,
// position uniform 0..4, all from the cryptographic random source.
[[nodiscard]] Result<RecoveryPassphrase> generate_recovery_passphrase_record(
    WordlistLanguage language);
// English exactly when the locale, lower-cased, is "en" or "english"; German otherwise
// (also when no locale is given).
[[nodiscard]] WordlistLanguage recovery_passphrase_language_for_locale(
    std::optional<std::string_view> locale);

// ---- Embedded recovery key ---------------------------------------------------------------------

inline constexpr std::size_t kEmbeddedKeyWordCount = 20;
inline constexpr std::size_t kEmbeddedKeySecretSize = 32;

struct EmbeddedKeyWord {
  vk::memory::SecretString word;  // an English list word, lower case, without the digit
  std::uint8_t digit = 0;         // 0..9
  std::size_t position = 0;       // character index before which the digit stands

  EmbeddedKeyWord() = default;
  EmbeddedKeyWord(std::string_view text, std::uint8_t d, std::size_t pos)
      : word(text), digit(d), position(pos) {}
  EmbeddedKeyWord(const EmbeddedKeyWord&) = default;
  EmbeddedKeyWord& operator=(const EmbeddedKeyWord&) = default;
  EmbeddedKeyWord(EmbeddedKeyWord&&) noexcept = default;
  EmbeddedKeyWord& operator=(EmbeddedKeyWord&&) noexcept = default;
  ~EmbeddedKeyWord();
};

// Twenty entries when generated or parsed, none when built from raw entropy. Release wipes every
// entry and the secret.
struct EmbeddedRecoveryKey {
  std::vector<EmbeddedKeyWord> entries;
  SecretBuffer secret;  // 32 bytes
};

struct GeneratedEmbeddedKey {
  EmbeddedRecoveryKey key;
  vk::memory::SecretString text;  // twenty words with their digits, single blanks between
};

[[nodiscard]] Result<GeneratedEmbeddedKey> generate_embedded_recovery_key();
// Unknown words are reported by their 1-based position in the text, never by their letters.
[[nodiscard]] Result<EmbeddedRecoveryKey> parse_embedded_recovery_key(std::string_view text);
[[nodiscard]] SecretBuffer derive_embedded_key_secret(std::span<const EmbeddedKeyWord> entries);
// The text form of a key's entries (digit character inserted at each position).
[[nodiscard]] vk::memory::SecretString embedded_recovery_key_text(
    std::span<const EmbeddedKeyWord> entries);
[[nodiscard]] Result<EmbeddedRecoveryKey> validate_recovery_entropy(SecretBuffer entropy);

// Bit reader over a byte string that starts again at the first byte when it runs off the end.
struct CyclicBitCursor {
  ByteView bytes;
  std::size_t byte_index = 0;
  std::uint8_t bit_offset = 0;  // 0..7, most significant bit first
};
// Reads n (at most 32) bits, the first taken being the most significant.
[[nodiscard]] std::uint32_t read_cyclic_bits(CyclicBitCursor& cursor, unsigned n);

}  // namespace vk::crypto
