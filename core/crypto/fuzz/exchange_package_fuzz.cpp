// The exchange package reader (length prefix, header text as an embedded recovery key, portable
// backup blob) and the blob reader on its own. The first input byte chooses the reader: even for
// a whole package, odd for a bare blob opened under a fixed key prefix.
//
// A blob whose header would be accepted leads to an Argon2id run at the costs it names (up to
// 256 MiB and 16 passes), which a fuzzer must not pay for every input. Such a blob gets version 0
// instead, so the reader stops at the version check: everything before the key derivation is
// fuzzed, and past it only a correct passphrase could lead anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/crypto/exchange_seal.hpp"

namespace {

namespace crypto = vk::crypto;

constexpr std::string_view kPassphrase = "fuzzing passphrase";
constexpr std::size_t kBlobMinimum = 109;

std::uint32_t u32_at(const crypto::Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// True when the blob starting at `at` passes every check before the key derivation.
bool reaches_key_derivation(const crypto::Bytes& b, std::size_t at) {
  if (b.size() < at || b.size() - at < kBlobMinimum || b[at] != 1) return false;
  const std::uint32_t memory = u32_at(b, at + 1), passes = u32_at(b, at + 5),
                      lanes = u32_at(b, at + 9);
  return memory >= 8192 && memory <= 262144 && passes >= 1 && passes <= 16 && lanes >= 1 &&
         lanes <= 16;
}

void package(crypto::Bytes bytes) {
  const bool has_length = bytes.size() >= 2;
  const std::size_t header =
      has_length ? (std::size_t{bytes[0]} | (std::size_t{bytes[1]} << 8)) : 0;
  const bool complete = has_length && bytes.size() >= 2 + header;
  const bool stopped = complete && reaches_key_derivation(bytes, 2 + header);
  if (stopped) bytes[2 + header] = 0;

  auto opened = crypto::open_exchange_package(bytes, kPassphrase);
  if (opened) std::abort();  // every blob that could open was stopped at its version
  const auto kind = opened.error().kind;
  if (!complete) {
    if (kind != crypto::ExchangeEnvelopeErrorKind::Truncated) std::abort();
    return;
  }
  if (kind == crypto::ExchangeEnvelopeErrorKind::Truncated) std::abort();
  if (kind == crypto::ExchangeEnvelopeErrorKind::OpeningFailed) {
    if (!opened.error().cause) std::abort();
    const auto cause = opened.error().cause->kind;
    if (stopped && cause != crypto::CryptoErrorKind::UnsupportedVersion) std::abort();
    if (cause != crypto::CryptoErrorKind::UnsupportedVersion &&
        cause != crypto::CryptoErrorKind::InvalidData) {
      std::abort();
    }
  }
  if (opened.error().message().empty()) std::abort();
}

void blob(crypto::Bytes bytes) {
  const bool stopped = reaches_key_derivation(bytes, 0);
  if (stopped) bytes[0] = 0;
  const crypto::Bytes prefix(32, 0x5A);
  auto opened = crypto::open_portable_backup(bytes, prefix, crypto::as_bytes(kPassphrase));
  if (opened) std::abort();
  const auto kind = opened.error().kind;
  if (bytes.size() < kBlobMinimum) {
    if (kind != crypto::CryptoErrorKind::InvalidData) std::abort();
  } else if (bytes[0] != 1) {
    if (kind != crypto::CryptoErrorKind::UnsupportedVersion || opened.error().version != bytes[0])
      std::abort();
  } else if (kind != crypto::CryptoErrorKind::InvalidData) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  crypto::Bytes rest(data + 1, data + size);
  if (data[0] % 2 == 0) {
    package(std::move(rest));
  } else {
    blob(std::move(rest));
  }
  return 0;
}
