#include "vk/password/generator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "vk/memory/secret_buffer.hpp"

namespace vk::password {

namespace detail {
extern const std::array<std::string_view, 1936> kPassphraseWords;
}  // namespace detail

namespace {

constexpr std::uint32_t kMinWords = 4;
constexpr std::uint32_t kMaxWords = 24;
constexpr std::size_t kMinCandidates = 1000;

}  // namespace

std::string_view PasswordError::text() const noexcept {
  return kind == PasswordErrorKind::InvalidConfig ? "InvalidConfig" : "EntropyTooLow";
}

vk::crypto::Result<RandomDraws> RandomDraws::create() {
  auto seed = vk::crypto::generate_random_secret(32);
  if (!seed) return std::unexpected(std::move(seed.error()));
  return from_seed(seed->bytes());
}

vk::crypto::Result<RandomDraws> RandomDraws::from_seed(vk::crypto::ByteView seed) {
  auto stream = vk::crypto::ChaCha20Keystream::create(seed);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return RandomDraws(std::move(*stream));
}

RandomDraws::RandomDraws(RandomDraws&& other) noexcept
    : stream_(std::move(other.stream_)), used_(other.used_) {
  std::copy(std::begin(other.block_), std::end(other.block_), std::begin(block_));
  vk::memory::secure_zero(other.block_, sizeof(other.block_));
  other.used_ = sizeof(other.block_);
}

RandomDraws& RandomDraws::operator=(RandomDraws&& other) noexcept {
  if (this != &other) {
    stream_ = std::move(other.stream_);
    std::copy(std::begin(other.block_), std::end(other.block_), std::begin(block_));
    used_ = other.used_;
    vk::memory::secure_zero(other.block_, sizeof(other.block_));
    other.used_ = sizeof(other.block_);
  }
  return *this;
}

RandomDraws::~RandomDraws() {
  vk::memory::secure_zero(block_, sizeof(block_));
}

std::uint32_t RandomDraws::next_word() noexcept {
  if (used_ + 4 > sizeof(block_)) {
    stream_.generate_blocks(block_);
    used_ = 0;
  }
  const std::uint32_t word = static_cast<std::uint32_t>(block_[used_]) |
                             static_cast<std::uint32_t>(block_[used_ + 1]) << 8 |
                             static_cast<std::uint32_t>(block_[used_ + 2]) << 16 |
                             static_cast<std::uint32_t>(block_[used_ + 3]) << 24;
  vk::memory::secure_zero(block_ + used_, 4);
  used_ += 4;
  return word;
}

std::uint32_t RandomDraws::uniform(std::uint32_t bound) noexcept {
  // Words at or above the largest multiple of `bound` are drawn again, so every residue is
  // equally likely.
  const std::uint64_t span = 0x1'0000'0000ULL;
  const std::uint64_t limit = span - span % bound;
  for (;;) {
    const std::uint32_t word = next_word();
    if (word < limit) return word % bound;
  }
}

vk::memory::SecretString password_pool(const PasswordOptions& options) {
  vk::memory::SecretString pool;
  if (options.lowercase) pool.str().append(kLowercasePool);
  if (options.uppercase) pool.str().append(kUppercasePool);
  if (options.numbers) pool.str().append(kDigitPool);
  if (options.symbols) pool.str().append(kSymbolPool);
  if (pool.empty()) pool.str().append(kDefaultPool);
  return pool;
}

vk::memory::SecretString generate_password(const PasswordOptions& options, RandomDraws& draws) {
  const vk::memory::SecretString pool = password_pool(options);
  vk::memory::SecretString out;
  out.str().reserve(options.length);
  const auto size = static_cast<std::uint32_t>(pool.size());
  for (std::uint32_t i = 0; i < options.length; ++i) {
    out.str().push_back(pool.view()[draws.uniform(size)]);
  }
  return out;
}

std::span<const std::string_view> passphrase_wordlist() noexcept {
  return detail::kPassphraseWords;
}

std::span<const std::string_view> passphrase_candidates() {
  static const std::vector<std::string_view> candidates = [] {
    std::vector<std::string_view> out;
    for (std::string_view word : detail::kPassphraseWords) {
      if (word.size() >= 4 && word.size() <= 8) out.push_back(word);
    }
    return out;
  }();
  return candidates;
}

double passphrase_entropy_bits(std::uint32_t words, bool include_number,
                               std::size_t candidates) noexcept {
  double bits = static_cast<double>(words) * std::log2(static_cast<double>(candidates));
  if (include_number) bits += std::log2(9000.0) + std::log2(static_cast<double>(words) + 1);
  return bits;
}

std::expected<vk::memory::SecretString, PasswordError> generate_passphrase(
    const PassphraseOptions& options, RandomDraws& draws) {
  const std::uint32_t n = std::clamp(options.word_count, kMinWords, kMaxWords);
  const auto candidates = passphrase_candidates();
  if (options.separator.empty() || candidates.size() < kMinCandidates) {
    return std::unexpected(PasswordError{PasswordErrorKind::InvalidConfig});
  }
  if (passphrase_entropy_bits(n, options.include_number, candidates.size()) < kMinPassphraseBits) {
    return std::unexpected(PasswordError{PasswordErrorKind::EntropyTooLow});
  }
  // Draw order: the words first to last, then the number, then its position.
  std::vector<std::size_t> picks(n);
  for (auto& pick : picks) pick = draws.uniform(static_cast<std::uint32_t>(candidates.size()));
  std::uint32_t number = 0;
  std::uint32_t position = n + 1;  // none
  if (options.include_number) {
    number = 1000 + draws.uniform(9000);
    position = draws.uniform(n + 1);
  }

  vk::memory::SecretString out;
  auto& text = out.str();
  text.reserve(static_cast<std::size_t>(n + 1) * (8 + options.separator.size()));
  bool first = true;
  auto append = [&](std::string_view element, bool capitalize) {
    if (!first) text.append(options.separator);
    first = false;
    const std::size_t at = text.size();
    text.append(element);
    if (capitalize && at < text.size() && text[at] >= 'a' && text[at] <= 'z') {
      text[at] = static_cast<char>(text[at] - 'a' + 'A');
    }
  };
  for (std::uint32_t i = 0; i <= n; ++i) {
    if (i == position) {
      char digits[4] = {
          static_cast<char>('0' + number / 1000), static_cast<char>('0' + number / 100 % 10),
          static_cast<char>('0' + number / 10 % 10), static_cast<char>('0' + number % 10)};
      append(std::string_view(digits, 4), false);
      vk::memory::secure_zero(digits, sizeof(digits));
    }
    if (i < n) append(candidates[picks[i]], options.capitalize);
  }
  vk::memory::secure_zero(picks.data(), picks.size() * sizeof(std::size_t));
  return out;
}

}  // namespace vk::password
