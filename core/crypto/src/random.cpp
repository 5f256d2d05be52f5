#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "vk/crypto/crypto.hpp"

namespace vk::crypto {

int fill_os_random(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(got);
  }
  return 0;
}

namespace {
CryptoError rng_failure(int code) {
  return CryptoError::random_failed(std::string("system RNG failure: ") + std::strerror(code));
}
}  // namespace

Result<SecretBuffer> generate_random_secret(std::size_t n) {
  SecretBuffer buffer = vk::memory::alloc_secret_buffer(n);
  if (const int code = fill_os_random(buffer.bytes()); code != 0) return std::unexpected(rng_failure(code));
  return buffer;
}

Result<std::array<std::uint8_t, 12>> random_nonce_12() {
  std::array<std::uint8_t, 12> nonce{};
  if (const int code = fill_os_random(nonce); code != 0) return std::unexpected(rng_failure(code));
  return nonce;
}

Result<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  if (const int code = fill_os_random(out); code != 0) return std::unexpected(rng_failure(code));
  return out;
}

Result<std::uint32_t> random_uniform(std::uint32_t bound) {
  if (bound == 0) return std::unexpected(CryptoError::invalid_data("random bound is zero"));
  // Reject the top partial range so every value below `bound` is equally likely.
  const std::uint32_t limit = static_cast<std::uint32_t>(-bound) % bound;
  for (;;) {
    std::uint32_t value = 0;
    if (const int code = fill_os_random(std::span(reinterpret_cast<std::uint8_t*>(&value), 4));
        code != 0) {
      return std::unexpected(rng_failure(code));
    }
    if (value >= limit) return value % bound;
  }
}

}  // namespace vk::crypto
