// Password strength: the entropy estimate, the policy check that names a password's first
// weakness, and the quick rating the strength check command shows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vk::password {

enum class PasswordIssueKind {
  CommonPassword,
  TooShort,
  TooLong,
  LowEntropy,
  RecognizablePattern,
  RepeatedCharacters,
};

struct PasswordIssue {
  PasswordIssueKind kind;
  double bits = 0;     // LowEntropy only: the estimate
  double minimum = 0;  // LowEntropy only: the policy's minimum
};

// Hashes fingerprints with a per-set random key, so the set's layout says nothing about them.
struct SeededFingerprintHash {
  std::uint64_t key = 0;
  [[nodiscard]] std::size_t operator()(std::uint64_t fingerprint) const noexcept;
};
using WeakFingerprints = std::unordered_set<std::uint64_t, SeededFingerprintHash>;

struct StrengthEstimator {
  WeakFingerprints weak_fingerprints;
  double min_entropy_bits = 60.0;
};

inline constexpr double kMinimumEntropyBits = 60.0;

// The 40 weak words the program carries (lower case).
[[nodiscard]] std::span<const std::string_view> weak_password_words() noexcept;
// Their fingerprints, in a set with room for 40 and randomly keyed hashing; built on every call.
[[nodiscard]] WeakFingerprints weak_password_list();
[[nodiscard]] StrengthEstimator make_strength_estimator();
// One estimator for the whole process, built on first use.
[[nodiscard]] const StrengthEstimator& shared_strength_estimator();

// SHA-256 of the UTF-8 bytes; the first 8 bytes read little-endian.
[[nodiscard]] std::uint64_t password_fingerprint(std::string_view text) noexcept;

// log2(pool) x length in bytes; the pool from ASCII lower, ASCII upper, ASCII digits and symbols
// (neither a Unicode letter nor a Unicode number). Never negative; 0 for an empty pool.
[[nodiscard]] double estimate_entropy_bits(std::string_view password) noexcept;

// The first weakness, checked in the order of PasswordIssueKind, or none.
[[nodiscard]] std::optional<PasswordIssue> estimate_password_strength(
    const StrengthEstimator& estimator, std::string_view password);

// The feedback text of a finding.
[[nodiscard]] std::string password_issue_text(const PasswordIssue& issue);

// The quick rating of the strength check command (lengths in bytes; classes by the Unicode
// Lowercase, Uppercase, Alphabetic and numeric properties).
struct QuickRating {
  unsigned score = 0;  // 0..7
  double entropy_bits = 0;
  std::string_view label;
  std::string_view crack_time_display;
};
[[nodiscard]] QuickRating rate_password(std::string_view password) noexcept;

}  // namespace vk::password
