#include "vk/crypto/error.hpp"

#include <string>

namespace vk::crypto {

std::string CryptoError::message() const { return format_crypto_error(*this); }

std::string format_crypto_error(const CryptoError& e) {
  switch (e.kind) {
    case CryptoErrorKind::EncryptionFailed: return "encryption failed: " + e.detail;
    case CryptoErrorKind::DecryptionFailed: return "decryption failed: " + e.detail;
    case CryptoErrorKind::InvalidKeyLength:
      return "invalid key length: expected " + std::to_string(e.expected) + ", got " +
             std::to_string(e.got);
    case CryptoErrorKind::InvalidNonceLength:
      return "invalid nonce length: expected " + std::to_string(e.expected) + ", got " +
             std::to_string(e.got);
    case CryptoErrorKind::InvalidCiphertext: return "invalid ciphertext: " + e.detail;
    case CryptoErrorKind::KeyDerivationFailed: return "key derivation failed: " + e.detail;
    case CryptoErrorKind::MemoryError: return "memory error: " + e.detail;
    case CryptoErrorKind::RandomFailed: return "random generation failed: " + e.detail;
    case CryptoErrorKind::SignatureInvalid: return "signature verification failed";
    case CryptoErrorKind::InvalidSignature: return "invalid signature: " + e.detail;
    case CryptoErrorKind::PostQuantumError: return "post-quantum operation failed: " + e.detail;
    case CryptoErrorKind::UnsupportedAlgorithm: return "algorithm not supported: " + e.detail;
    case CryptoErrorKind::InvalidMnemonic: return "invalid mnemonic: " + e.detail;
    case CryptoErrorKind::InvalidRecoveryKey: return "invalid recovery key: " + e.detail;
    case CryptoErrorKind::InvalidData: return "invalid data: " + e.detail;
    case CryptoErrorKind::UnsupportedVersion:
      return "unsupported version: " + std::to_string(static_cast<unsigned>(e.version));
    case CryptoErrorKind::WeakPassword: return "weak password: " + e.detail;
    case CryptoErrorKind::RecoveryModeMismatch: return "recovery mode mismatch";
  }
  return "crypto error";
}

CryptoError convert_memory_error(const vk::memory::MemoryError& error) {
  return {CryptoErrorKind::MemoryError, vk::memory::format_memory_error(error)};
}

}  // namespace vk::crypto
