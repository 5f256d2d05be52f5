// The three readers of typed recovery text: twelve recovery words, the recovery passphrase and the
// embedded recovery key, each given the same arbitrary text. Nothing may crash or read out of
// bounds; a failure has the reader's own error kind; whatever reads successfully writes back to a
// text that reads to the same value (each written form is canonical).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/crypto/recovery_words.hpp"

namespace {

namespace crypto = vk::crypto;

void twelve_words(std::string_view text) {
  auto seed = crypto::decode_recovery_words(text);
  if (!seed) {
    if (seed.error().kind != crypto::CryptoErrorKind::InvalidData) std::abort();
    return;
  }
  const auto written = crypto::encode_recovery_words(*seed);
  auto again = crypto::decode_recovery_words(written.view());
  if (!again || again->seed != seed->seed || again->language != seed->language) std::abort();
}

void passphrase(std::string_view text) {
  auto phrase = crypto::read_recovery_passphrase(text);
  if (!phrase) {
    if (phrase.error().kind != crypto::CryptoErrorKind::InvalidData) std::abort();
    return;
  }
  if (phrase->digit_block_position > 4) std::abort();
  for (auto index : phrase->word_indexes) {
    if (index >= crypto::kWordlistSize) std::abort();
  }
  for (auto digit : phrase->digits) {
    if (digit > 9) std::abort();
  }
  const auto canonical = crypto::recovery_passphrase_text(*phrase);
  auto again = crypto::read_recovery_passphrase(canonical.view());
  if (!again || again->word_indexes != phrase->word_indexes || again->digits != phrase->digits ||
      again->digit_block_position != phrase->digit_block_position ||
      again->language != phrase->language) {
    std::abort();
  }
  if (crypto::recovery_passphrase_text(*again).view() != canonical.view()) std::abort();
}

void embedded_key(std::string_view text) {
  auto key = crypto::parse_embedded_recovery_key(text);
  if (!key) {
    if (key.error().kind != crypto::CryptoErrorKind::InvalidRecoveryKey) std::abort();
    return;
  }
  if (key->entries.size() != crypto::kEmbeddedKeyWordCount) std::abort();
  if (key->secret.size() != crypto::kEmbeddedKeySecretSize) std::abort();
  for (const auto& entry : key->entries) {
    if (entry.digit > 9 || entry.position > entry.word.size()) std::abort();
  }
  const auto written = crypto::embedded_recovery_key_text(key->entries);
  if (written.size() > 199) std::abort();
  auto again = crypto::parse_embedded_recovery_key(written.view());
  if (!again || !crypto::constant_time_eq(again->secret.bytes(), key->secret.bytes())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  twelve_words(text);
  passphrase(text);
  embedded_key(text);
  return 0;
}
