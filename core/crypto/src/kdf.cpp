// HKDF (RFC 5869), BLAKE3 key derivation and Argon2id (RFC 9106).
#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "vk/crypto/argon2id_engine.hpp"
#include "vk/crypto/argon2id_memory.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::crypto {
namespace {

using vk::memory::alloc_secret_buffer;
using vk::memory::secure_zero;

// HMAC output straight into secret memory; the stack copy is wiped.
template <std::size_t N>
SecretBuffer to_secret(std::array<std::uint8_t, N>& block, std::size_t keep) {
  SecretBuffer out = alloc_secret_buffer(keep);
  std::memcpy(out.data(), block.data(), keep);
  secure_zero(block.data(), block.size());
  return out;
}

// RFC 5869 with a caller-chosen HMAC; T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i).
template <std::size_t HashLen, class Hmac>
Result<SecretBuffer> hkdf(Hmac hmac, ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  if (length == 0 || length > 255 * HashLen)
    return std::unexpected(CryptoError::key_derivation_failed("HKDF output length out of range"));
  std::array<std::uint8_t, HashLen> zero_salt{};
  auto prk = hmac(salt.empty() ? ByteView(zero_salt) : salt, ikm);
  SecretBuffer out = alloc_secret_buffer(length);
  vk::memory::SecureBytes block;
  std::array<std::uint8_t, HashLen> t{};
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < length; ++i) {
    block.clear();
    if (i > 1) block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = hmac(prk, block);
    const std::size_t n = std::min(HashLen, length - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  secure_zero(t.data(), t.size());
  secure_zero(prk.data(), prk.size());
  secure_zero(block.data(), block.size());
  return out;
}

}  // namespace

Result<SecretBuffer> hkdf_sha512_32(ByteView ikm, std::optional<ByteView> salt, ByteView info) {
  const ByteView s = salt.value_or(ByteView{});
  return hkdf<64>(hmac_sha512, ikm, s, info, 32);
}

Result<SecretBuffer> hkdf_sha512_expand_32(ByteView prk, ByteView info) {
  vk::memory::SecureBytes block(info.begin(), info.end());
  block.push_back(0x01);
  auto t = hmac_sha512(prk, block);
  secure_zero(block.data(), block.size());
  return to_secret(t, 32);
}

Result<SecretBuffer> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  return hkdf<32>(hmac_sha256, ikm, salt, info, length);
}

Result<SecretBuffer> hkdf_sha512(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  return hkdf<64>(hmac_sha512, ikm, salt, info, length);
}

Result<SecretBuffer> blake3_derive_key(ByteView key_material, std::string_view context) {
  Blake3Hasher h = Blake3Hasher::derive_key(context);
  h.update(key_material);
  auto out = h.finalize();
  return to_secret(out, 32);
}

// Argon2id's own limits (RFC 9106) and the wording users have always seen for them.
constexpr std::size_t kArgon2MinOutput = 4;
constexpr std::uint32_t kArgon2MinMemoryKib = 8;
constexpr std::uint32_t kArgon2MaxLanes = 0xFFFFFF;
constexpr const char* kOutputTooShort = "Output is too short";
constexpr const char* kOutputTooLong = "Output is too long";
constexpr const char* kLanesTooFew = "Too few lanes";
constexpr const char* kLanesTooMany = "Too many lanes";
constexpr const char* kMemoryTooLittle = "Memory cost is too small";
constexpr const char* kTimeTooSmall = "Time cost is too small";
constexpr const char* kMemoryAllocation = "Memory allocation error";
constexpr const char* kThreadingFailure = "Threading failure";

namespace {

// One thread per lane, as many as the machine has: the result does not depend on it.
argon2::Options argon2_options(const Argon2idParams& params) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return {.fill = argon2::best_fill(),
          .max_threads = std::min<unsigned>(params.parallelism, cores)};
}

}  // namespace

argon2::Memory prepare_argon2id_memory(const Argon2idParams& params) {
  if (params.parallelism == 0 || params.parallelism > kArgon2MaxLanes ||
      params.memory_kib < kArgon2MinMemoryKib || params.iterations == 0)
    return {};
  // Half the machine's cores fault the region in, however many lanes the derivation fills (and
  // never fewer threads than it runs): a fresh region is slow to fault in where the free memory
  // was given back to a hypervisor, and the derivation then waits for it, yet every thread more
  // also slows the picture's opening beside it. On 16 cores a fresh 2 GiB region took four
  // threads 2.2 s, eight 0.8 s, sixteen 0.55 s; in the sign-in, eight and sixteen gave the same.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const argon2::Options options = argon2_options(params);
  return argon2::Memory::prepare(params.memory_kib, params.parallelism, options,
                                 std::max(cores / 2, options.max_threads));
}

Result<SecretBuffer> argon2id_derive(ByteView password, ByteView salt,
                                     const Argon2idParams& params) {
  return argon2id_derive(password, salt, params, argon2::Memory{});
}

Result<SecretBuffer> argon2id_derive(ByteView password, ByteView salt,
                                     const Argon2idParams& params, argon2::Memory prepared) {
  if (salt.size() < 16) {
    return std::unexpected(CryptoError::key_derivation_failed(
        "salt too short: " + std::to_string(salt.size()) + " bytes (minimum 16 per RFC 9106)"));
  }
  const auto invalid = [](const char* text) {
    return std::unexpected(
        CryptoError::key_derivation_failed(std::string("invalid parameters: ") + text));
  };
  if (params.output_length < kArgon2MinOutput) return invalid(kOutputTooShort);
  if (params.output_length >= (std::size_t{1} << 32)) return invalid(kOutputTooLong);
  if (params.parallelism == 0) return invalid(kLanesTooFew);
  if (params.parallelism > kArgon2MaxLanes) return invalid(kLanesTooMany);
  if (params.memory_kib < kArgon2MinMemoryKib || params.memory_kib < 8ull * params.parallelism)
    return invalid(kMemoryTooLittle);
  if (params.iterations == 0) return invalid(kTimeTooSmall);

  SecretBuffer out = alloc_secret_buffer(params.output_length);
  const argon2::Inputs inputs{.password = password,
                              .salt = salt,
                              .secret = {},
                              .associated_data = {},
                              .memory_kib = params.memory_kib,
                              .passes = params.iterations,
                              .lanes = params.parallelism};
  const auto done =
      argon2::derive(inputs, {out.data(), out.size()}, argon2_options(params), std::move(prepared));
  if (!done) {
    const char* text =
        done.error() == argon2::Failure::threads ? kThreadingFailure : kMemoryAllocation;
    return std::unexpected(
        CryptoError::key_derivation_failed(std::string("Argon2id failed: ") + text));
  }
  return out;
}

Result<void> validate_argon2_params(const Argon2idParams& p) {
  if (p.memory_kib < 1 || p.memory_kib > 67108864)
    return std::unexpected(CryptoError::invalid_data("argon2 memory_kib out of bounds: " + std::to_string(p.memory_kib)));
  if (p.iterations < 1 || p.iterations > 1024)
    return std::unexpected(CryptoError::invalid_data("argon2 iterations out of bounds: " + std::to_string(p.iterations)));
  if (p.parallelism < 1 || p.parallelism > 256)
    return std::unexpected(CryptoError::invalid_data("argon2 parallelism out of bounds: " + std::to_string(p.parallelism)));
  if (p.output_length < 16 || p.output_length > 64)
    return std::unexpected(
        CryptoError::invalid_data("argon2 output_length out of bounds: " + std::to_string(p.output_length)));
  return {};
}

}  // namespace vk::crypto
