// Keccak-f[1600] and the sponge constructions built on it (FIPS 202): SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256 with incremental absorb and repeated squeezes, and Keccak-256 with the
// original 0x01 padding that Ethereum addresses and hashes use.
//
// The post-quantum key generators draw their matrices and noise from these sponges; they squeeze
// whole rate-sized blocks at a time, so the sponge exposes a block squeeze beside the byte one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vk/crypto/crypto.hpp"

namespace vk::crypto {

// One application of the 24-round permutation to the 25 lanes (lane x + 5y at index x + 5y).
void keccak_f1600(std::array<std::uint64_t, 25>& lanes) noexcept;

// A Keccak sponge of a fixed rate and domain padding byte. Absorb any number of times, then
// squeeze any number of times; the first squeeze pads and closes the absorbing phase. Absorbing
// after squeezing has begun is a programming error and is ignored. The state is wiped on
// destruction because it holds seeds and key material.
class KeccakSponge {
 public:
  // Rates in bytes and padding bytes of the standard instances.
  static constexpr std::size_t kShake128Rate = 168;
  static constexpr std::size_t kShake256Rate = 136;
  static constexpr std::size_t kSha3_256Rate = 136;
  static constexpr std::size_t kSha3_512Rate = 72;
  static constexpr std::uint8_t kSha3Padding = 0x06;
  static constexpr std::uint8_t kShakePadding = 0x1F;
  static constexpr std::uint8_t kKeccakPadding = 0x01;

  KeccakSponge(std::size_t rate_bytes, std::uint8_t padding) noexcept;
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;
  ~KeccakSponge();

  static KeccakSponge shake128() noexcept { return {kShake128Rate, kShakePadding}; }
  static KeccakSponge shake256() noexcept { return {kShake256Rate, kShakePadding}; }

  [[nodiscard]] std::size_t rate() const noexcept { return rate_; }

  void absorb(ByteView data) noexcept;
  // Writes the next out.size() bytes of the output stream. Callers that sample from the stream
  // squeeze rate()-sized pieces, which copy one whole block per permutation.
  void squeeze(std::span<std::uint8_t> out) noexcept;
  // Overwrites the state; the sponge is unusable afterwards until reassigned.
  void wipe() noexcept;

 private:
  void finish_absorb() noexcept;

  std::array<std::uint64_t, 25> lanes_{};
  std::size_t rate_;
  std::size_t offset_ = 0;  // bytes absorbed into, or squeezed from, the current block
  std::uint8_t padding_;
  bool squeezing_ = false;
};

[[nodiscard]] std::array<std::uint8_t, 32> sha3_256(ByteView data) noexcept;
[[nodiscard]] std::array<std::uint8_t, 64> sha3_512(ByteView data) noexcept;
// Fills `out` with the first out.size() bytes of SHAKE128(data) / SHAKE256(data).
void shake128(ByteView data, std::span<std::uint8_t> out) noexcept;
void shake256(ByteView data, std::span<std::uint8_t> out) noexcept;
// Keccak-256 with the original 0x01 domain padding (not SHA3-256).
[[nodiscard]] std::array<std::uint8_t, 32> keccak256(ByteView data) noexcept;

}  // namespace vk::crypto
