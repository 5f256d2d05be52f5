// The password and passphrase generator. Each request draws from its own ChaCha20 keystream,
// seeded with 32 fresh bytes; every draw is uniform by rejection (no modulo bias).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vk/crypto/crypto.hpp"
#include "vk/crypto/stream.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::password {

enum class PasswordErrorKind { InvalidConfig, EntropyTooLow };

struct PasswordError {
  PasswordErrorKind kind;
  // The variant's name: "InvalidConfig" or "EntropyTooLow".
  [[nodiscard]] std::string_view text() const noexcept;
};

class RandomDraws {
 public:
  // Seeded with 32 bytes of the system's secure generator.
  [[nodiscard]] static vk::crypto::Result<RandomDraws> create();
  // Seeded with the given 32 bytes (tests).
  [[nodiscard]] static vk::crypto::Result<RandomDraws> from_seed(vk::crypto::ByteView seed);

  RandomDraws(RandomDraws&&) noexcept;
  RandomDraws& operator=(RandomDraws&&) noexcept;
  ~RandomDraws();

  // Uniform in [0, bound); bound > 0.
  [[nodiscard]] std::uint32_t uniform(std::uint32_t bound) noexcept;

 private:
  explicit RandomDraws(vk::crypto::ChaCha20Keystream stream) : stream_(std::move(stream)) {}
  std::uint32_t next_word() noexcept;

  vk::crypto::ChaCha20Keystream stream_;
  std::uint8_t block_[vk::crypto::kChaCha20BlockSize]{};
  std::size_t used_ = vk::crypto::kChaCha20BlockSize;
};

inline constexpr std::string_view kLowercasePool = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kUppercasePool = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kDigitPool = "0123456789";
inline constexpr std::string_view kSymbolPool = "!@#$%^&*()_+-=[]{}|;:,.<>?";
inline constexpr std::string_view kDefaultPool =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

inline constexpr std::uint32_t kMinPasswordLength = 8;
inline constexpr std::uint32_t kMaxPasswordLength = 128;

struct PasswordOptions {
  std::uint32_t length = 16;  // the caller has checked 8..128
  bool uppercase = true;
  bool lowercase = true;
  bool numbers = true;
  bool symbols = false;
};

// The pool of the chosen classes (lower, upper, digits, symbols), or the default pool.
[[nodiscard]] vk::memory::SecretString password_pool(const PasswordOptions& options);
[[nodiscard]] vk::memory::SecretString generate_password(const PasswordOptions& options,
                                                         RandomDraws& draws);

// The built-in list: 1936 words, alphabetical.
[[nodiscard]] std::span<const std::string_view> passphrase_wordlist() noexcept;
// The candidates of 4 to 8 letters, in list order.
[[nodiscard]] std::span<const std::string_view> passphrase_candidates();

struct PassphraseOptions {
  std::uint32_t word_count = 6;      // clamped to 4..24
  std::string_view separator = "-";  // the caller has checked length and NUL
  bool capitalize = false;
  bool include_number = false;
};

inline constexpr double kMinPassphraseBits = 60.0;
[[nodiscard]] double passphrase_entropy_bits(std::uint32_t words, bool include_number,
                                             std::size_t candidates) noexcept;

[[nodiscard]] std::expected<vk::memory::SecretString, PasswordError> generate_passphrase(
    const PassphraseOptions& options, RandomDraws& draws);

}  // namespace vk::password
