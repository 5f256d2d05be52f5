#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vk/memory/memory_error.hpp"

namespace vk::crypto {

enum class CryptoErrorKind {
  EncryptionFailed,
  DecryptionFailed,
  InvalidKeyLength,
  InvalidNonceLength,
  InvalidCiphertext,
  KeyDerivationFailed,
  MemoryError,
  RandomFailed,
  SignatureInvalid,
  InvalidSignature,
  PostQuantumError,
  UnsupportedAlgorithm,
  InvalidMnemonic,
  InvalidRecoveryKey,
  InvalidData,
  UnsupportedVersion,
  WeakPassword,
  RecoveryModeMismatch,
};

// Every failure of the toolkit. `detail` is the carried text; `expected`/`got` are byte counts of
// the two length variants; `version` is the byte of UnsupportedVersion. Texts never carry secrets.
struct CryptoError {
  CryptoErrorKind kind;
  std::string detail;
  std::size_t expected = 0;
  std::size_t got = 0;
  std::uint8_t version = 0;

  [[nodiscard]] std::string message() const;

  static CryptoError encryption_failed(std::string text) { return {CryptoErrorKind::EncryptionFailed, std::move(text)}; }
  static CryptoError decryption_failed(std::string text) { return {CryptoErrorKind::DecryptionFailed, std::move(text)}; }
  static CryptoError invalid_key_length(std::size_t expected, std::size_t got) {
    return {CryptoErrorKind::InvalidKeyLength, {}, expected, got};
  }
  static CryptoError invalid_nonce_length(std::size_t expected, std::size_t got) {
    return {CryptoErrorKind::InvalidNonceLength, {}, expected, got};
  }
  static CryptoError invalid_ciphertext(std::string text) { return {CryptoErrorKind::InvalidCiphertext, std::move(text)}; }
  static CryptoError key_derivation_failed(std::string text) { return {CryptoErrorKind::KeyDerivationFailed, std::move(text)}; }
  static CryptoError random_failed(std::string text) { return {CryptoErrorKind::RandomFailed, std::move(text)}; }
  static CryptoError signature_invalid() { return {CryptoErrorKind::SignatureInvalid, {}}; }
  static CryptoError invalid_signature(std::string text) { return {CryptoErrorKind::InvalidSignature, std::move(text)}; }
  static CryptoError post_quantum(std::string text) { return {CryptoErrorKind::PostQuantumError, std::move(text)}; }
  static CryptoError unsupported_algorithm(std::string text) { return {CryptoErrorKind::UnsupportedAlgorithm, std::move(text)}; }
  static CryptoError invalid_mnemonic(std::string text) { return {CryptoErrorKind::InvalidMnemonic, std::move(text)}; }
  static CryptoError invalid_recovery_key(std::string text) { return {CryptoErrorKind::InvalidRecoveryKey, std::move(text)}; }
  static CryptoError invalid_data(std::string text) { return {CryptoErrorKind::InvalidData, std::move(text)}; }
  static CryptoError unsupported_version(std::uint8_t version) {
    return {CryptoErrorKind::UnsupportedVersion, {}, 0, 0, version};
  }
  static CryptoError weak_password(std::string text) { return {CryptoErrorKind::WeakPassword, std::move(text)}; }
  static CryptoError recovery_mode_mismatch() { return {CryptoErrorKind::RecoveryModeMismatch, {}}; }
};

[[nodiscard]] std::string format_crypto_error(const CryptoError& error);
// A memory error travels as CryptoError MemoryError carrying the memory error's display text.
[[nodiscard]] CryptoError convert_memory_error(const vk::memory::MemoryError& error);

}  // namespace vk::crypto
