#include "vk/password/strength.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>

#include "vk/crypto/crypto.hpp"
#include "vk/password/unicode_text.hpp"

namespace vk::password {

namespace {

// Forty of the most common passwords of published leak lists, taken from the head of the
// "password.lst" list that John the Ripper ships: the word for password itself and its variants,
// digit runs, keyboard rows, account words, and common words and names.
constexpr std::array<std::string_view, 40> kWeakWords = {
    "password",   "password1",  "password123", "passw0rd", "123456",   "1234567",  "12345678",
    "123456789",  "1234567890", "111111",      "000000",   "654321",   "123123",   "qwerty",
    "qwertyuiop", "asdfgh",     "asdfghjkl",   "zxcvbnm",  "1qaz2wsx", "abc123",   "letmein",
    "trustno1",   "iloveyou",   "welcome",     "admin",    "root",     "guest",    "dragon",
    "monkey",     "shadow",     "master",      "sunshine", "princess", "football", "baseball",
    "superman",   "batman",     "michael",     "jennifer", "jordan",
};

constexpr std::array<std::string_view, 15> kPatterns = {
    "abcdef", "bcdefg", "cdefgh", "defghi", "efghij", "123456", "234567", "345678",
    "456789", "567890", "qwerty", "asdfgh", "zxcvbn", "qwertz", "azerty",
};

UChar32 next_scalar(std::string_view text, std::size_t& i) noexcept {
  UChar32 c = 0;
  auto pos = static_cast<std::int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), pos,
          static_cast<std::int32_t>(text.size()), c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? 0xfffd : c;
}

bool is_unicode_letter(UChar32 c) noexcept {
  return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
}
// Decimal digits, letter numbers and other numbers.
bool is_unicode_number(UChar32 c) noexcept {
  return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

bool has_run_of_four(std::string_view password) noexcept {
  UChar32 last = -1;
  int run = 0;
  for (std::size_t i = 0; i < password.size();) {
    const UChar32 c = next_scalar(password, i);
    run = c == last ? run + 1 : 1;
    last = c;
    if (run >= 4) return true;
  }
  return false;
}

// Rounds halves to even, whatever rounding mode the thread runs in.
long long round_half_even(double value) {
  const double floor = std::floor(value);
  const double diff = value - floor;
  double result = floor;
  if (diff > 0.5) {
    result = floor + 1;
  } else if (diff == 0.5) {
    result = std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
  }
  return static_cast<long long>(result);
}

}  // namespace

std::size_t SeededFingerprintHash::operator()(std::uint64_t fingerprint) const noexcept {
  // SplitMix64 finaliser over the keyed value.
  std::uint64_t z = fingerprint ^ key;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

std::span<const std::string_view> weak_password_words() noexcept {
  return kWeakWords;
}

WeakFingerprints weak_password_list() {
  std::uint64_t key = 0;
  std::array<std::uint8_t, 8> seed{};
  if (vk::crypto::fill_os_random(seed) == 0) {
    for (std::size_t i = 0; i < 8; ++i) key |= static_cast<std::uint64_t>(seed[i]) << (8 * i);
  }
  WeakFingerprints set(kWeakWords.size(), SeededFingerprintHash{key});
  for (std::string_view word : kWeakWords) set.insert(password_fingerprint(word));
  return set;
}

StrengthEstimator make_strength_estimator() {
  return StrengthEstimator{weak_password_list(), kMinimumEntropyBits};
}

const StrengthEstimator& shared_strength_estimator() {
  static const StrengthEstimator estimator = make_strength_estimator();
  return estimator;
}

std::uint64_t password_fingerprint(std::string_view text) noexcept {
  const auto digest =
      vk::crypto::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(digest[i]) << (8 * i);
  return value;
}

double estimate_entropy_bits(std::string_view password) noexcept {
  bool lower = false;
  bool upper = false;
  bool digit = false;
  bool symbol = false;
  for (std::size_t i = 0; i < password.size();) {
    const UChar32 c = next_scalar(password, i);
    if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else if (!is_unicode_letter(c) && !is_unicode_number(c)) {
      // Letters and numbers outside ASCII belong to no class.
      symbol = true;
    }
  }
  unsigned pool = lower && upper ? 52 : (lower || upper ? 26 : 0);
  if (digit) pool += 10;
  if (symbol) pool += 32;
  if (pool == 0) return 0;
  return std::log2(static_cast<double>(pool)) * static_cast<double>(password.size());
}

std::optional<PasswordIssue> estimate_password_strength(const StrengthEstimator& estimator,
                                                        std::string_view password) {
  std::optional<vk::memory::SecretString> lowered;
  auto lower = [&]() -> std::string_view {
    if (!lowered) lowered = lower_full(password);
    return lowered->view();
  };
  if (!estimator.weak_fingerprints.empty() &&
      estimator.weak_fingerprints.contains(password_fingerprint(lower()))) {
    return PasswordIssue{PasswordIssueKind::CommonPassword};
  }
  const std::size_t characters = scalar_count(password);
  if (characters < 12) return PasswordIssue{PasswordIssueKind::TooShort};
  if (characters > 128) return PasswordIssue{PasswordIssueKind::TooLong};
  const double bits = estimate_entropy_bits(password);
  if (bits < estimator.min_entropy_bits) {
    return PasswordIssue{PasswordIssueKind::LowEntropy, bits, estimator.min_entropy_bits};
  }
  for (std::string_view pattern : kPatterns) {
    if (lower().find(pattern) != std::string_view::npos) {
      return PasswordIssue{PasswordIssueKind::RecognizablePattern};
    }
  }
  if (has_run_of_four(password)) return PasswordIssue{PasswordIssueKind::RepeatedCharacters};
  return std::nullopt;
}

std::string password_issue_text(const PasswordIssue& issue) {
  switch (issue.kind) {
    case PasswordIssueKind::CommonPassword:
      return "Common password detected -- please choose a unique one";
    case PasswordIssueKind::TooShort:
      return "Password must be at least 12 characters";
    case PasswordIssueKind::TooLong:
      return "Password is too long (max 128 characters)";
    case PasswordIssueKind::LowEntropy:
      return "Too weak (" + std::to_string(round_half_even(issue.bits)) +
             " bits entropy, minimum " + std::to_string(round_half_even(issue.minimum)) +
             " required)";
    case PasswordIssueKind::RecognizablePattern:
      return "Contains recognizable patterns (e.g. 12345, abcd)";
    case PasswordIssueKind::RepeatedCharacters:
      return "Too many repeated characters";
  }
  return {};
}

QuickRating rate_password(std::string_view password) noexcept {
  bool lower = false;
  bool upper = false;
  bool digit = false;
  bool symbol = false;
  for (std::size_t i = 0; i < password.size();) {
    const UChar32 c = next_scalar(password, i);
    const bool numeric = is_unicode_number(c);
    if (u_hasBinaryProperty(c, UCHAR_LOWERCASE)) lower = true;
    if (u_hasBinaryProperty(c, UCHAR_UPPERCASE)) upper = true;
    if (numeric) digit = true;
    if (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && !numeric) symbol = true;
  }
  QuickRating rating;
  const std::size_t length = password.size();
  rating.score = static_cast<unsigned>(lower) + static_cast<unsigned>(upper) +
                 static_cast<unsigned>(digit) + static_cast<unsigned>(symbol) +
                 (length >= 8 ? 1u : 0u) + (length >= 12 ? 1u : 0u) + (length >= 16 ? 1u : 0u);
  const unsigned pool =
      (lower ? 26u : 0u) + (upper ? 26u : 0u) + (digit ? 10u : 0u) + (symbol ? 32u : 0u);
  rating.entropy_bits =
      pool == 0 ? 0.0 : static_cast<double>(length) * std::log2(static_cast<double>(pool));
  if (rating.score <= 2) {
    rating.label = "Weak";
    rating.crack_time_display = "Seconds to minutes";
  } else if (rating.score <= 4) {
    rating.label = "Medium";
    rating.crack_time_display = "Hours to days";
  } else if (rating.score <= 6) {
    rating.label = "Strong";
    rating.crack_time_display = "Months to years";
  } else {
    rating.label = "Very strong";
    rating.crack_time_display = "Centuries";
  }
  return rating;
}

}  // namespace vk::password
