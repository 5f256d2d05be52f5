// The vault recovery packet reader and everything after it that runs without Argon2id: the unwrap
// and key expansion under a fixed factor, the words credential end to end, and the refusal of a
// credential of the wrong kind. A recovery password on a password packet would run Argon2id at up
// to 2 GiB, so that one path is left to the unit tests.
//
// The seeds in corpus/vault_recovery_packet/ are wrapped under the same factor, seed and salt as
// below, so mutations reach the cipher and the comparison of the mode byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vk/crypto/vault_recovery.hpp"

namespace {

using vk::crypto::Bytes;
using vk::crypto::CryptoErrorKind;

constexpr std::uint8_t kFactorByte = 0x46;
constexpr std::uint8_t kQrSeedByte = 0x51;
constexpr std::uint8_t kSetupSaltByte = 0x53;
constexpr std::uint8_t kEntropyByte = 0xE5;

struct Fixture {
  Bytes factor = Bytes(32, kFactorByte);
  Bytes entropy = Bytes(32, kEntropyByte);
  vk::crypto::RecoveryBlob words_container;

  Fixture() {
    auto key = vk::crypto::expand_vault_recovery_key(true, Bytes(32, kQrSeedByte),
                                                     Bytes(32, kSetupSaltByte), factor);
    if (!key) std::abort();
    auto sealed = vk::crypto::seal_recovery_payload(entropy, key->bytes());
    if (!sealed) std::abort();
    words_container = std::move(*sealed);
  }

  vk::crypto::VaultRecoveryCredential words_credential() const {
    vk::crypto::EmbeddedRecoveryKey key;
    key.secret = vk::memory::copy_secret_from_slice(factor);
    return vk::crypto::VaultRecoveryCredential::from_embedded_key(std::move(key));
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto parsed = vk::crypto::parse_vault_recovery_blob(input);
  if (!parsed) return 0;
  if (!std::equal(parsed->header.begin(), parsed->header.end(), input.begin())) std::abort();
  if (!std::equal(parsed->salt.begin(), parsed->salt.end(), input.begin() + 14)) std::abort();
  if (parsed->wrapped_seeds.size() != size - vk::crypto::kVaultRecoveryHeaderSize) std::abort();
  if (parsed->params.output_length != 32) std::abort();
  if (!parsed->uses_words &&
      (parsed->params.memory_kib < vk::crypto::kVaultRecoveryMinMemoryKib ||
       parsed->params.memory_kib > vk::crypto::kVaultRecoveryMaxMemoryKib ||
       parsed->params.iterations < 1 ||
       parsed->params.iterations > vk::crypto::kVaultRecoveryMaxIterations ||
       parsed->params.parallelism < 1 ||
       parsed->params.parallelism > vk::crypto::kVaultRecoveryMaxParallelism)) {
    std::abort();
  }

  const Fixture& f = fixture();
  if (auto seeds = vk::crypto::unwrap_vault_recovery_qr(*parsed, f.factor)) {
    if (seeds->size() != 64) std::abort();
    if (!vk::crypto::expand_vault_recovery_key(parsed->uses_words, seeds->bytes().first(32),
                                               seeds->bytes().subspan(32), f.factor)) {
      std::abort();
    }
  }

  const auto words = f.words_credential();
  auto entropy = vk::crypto::recover_vault_entropy(input, words, f.words_container);
  if (!parsed->uses_words &&
      (entropy || entropy.error().kind != CryptoErrorKind::RecoveryModeMismatch)) {
    std::abort();
  }
  if (entropy && !std::equal(entropy->bytes().begin(), entropy->bytes().end(), f.entropy.begin(),
                             f.entropy.end())) {
    std::abort();
  }

  if (parsed->uses_words) {
    // Refused before any derivation: a password on a words packet never reaches Argon2id.
    const auto password =
        vk::crypto::VaultRecoveryCredential::from_password(vk::crypto::as_bytes("not the words"));
    auto key = vk::crypto::derive_vault_recovery_key(input, password);
    if (key || key.error().kind != CryptoErrorKind::RecoveryModeMismatch) std::abort();
  }
  return 0;
}
