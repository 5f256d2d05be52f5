// Two walks over the login envelope. Mode 0 hands the input to the parser and the opener as an
// envelope. Mode 1 builds a header and payload from the input, seals them and checks that the
// envelope opens to the same payload and parses to the same header, or that the sealer refused.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "vk/auth/seal_envelope.hpp"

namespace {

constexpr std::array<std::uint8_t, 32> kSecretA = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                   12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                   23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 32> kSecretB = {
    0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
    0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};

std::size_t read_u16(std::span<const std::uint8_t>& in) {
  if (in.size() < 2) return 0;
  const std::size_t v = in[0] | (static_cast<std::size_t>(in[1]) << 8);
  in = in.subspan(2);
  return v;
}

void round_trip(std::span<const std::uint8_t> in) {
  using vk::auth::StegoSealHeaderV2;
  StegoSealHeaderV2 header;
  const std::uint8_t role = in.empty() ? 0 : in[0];
  if (!in.empty()) in = in.subspan(1);
  const std::size_t l1 = read_u16(in) % 4200;
  const std::size_t l2 = read_u16(in) % 1100;
  const bool has_phrase = (l2 & 1) != 0;
  const std::size_t extra_padding = read_u16(in) % 300;
  header.wrapped_capability.assign(l1, 0x11);
  if (has_phrase) header.phrase_capability = std::vector<std::uint8_t>(l2, 0x22);
  header.envelope_number = in.size();
  for (std::size_t i = 0; i < 32 && i < in.size(); ++i) header.envelope_id[i] = in[i];
  const std::size_t padded = in.size() + 4 + extra_padding;

  auto env = vk::auth::seal_stego_seal_v2(kSecretA, kSecretB, header, role, in, padded);
  if (!env) return;
  if (env->size() != vk::auth::kStegoSealOverhead + padded) __builtin_trap();
  auto parsed = vk::auth::parse_stego_seal_v2(*env);
  if (!parsed) __builtin_trap();
  // A sealed phrase capability is always handed back; an empty one reads as none.
  if (parsed->wrapped_capability != header.wrapped_capability) __builtin_trap();
  const bool expect_phrase = header.phrase_capability && !header.phrase_capability->empty();
  if (parsed->phrase_capability.has_value() != expect_phrase) __builtin_trap();
  if (expect_phrase && *parsed->phrase_capability != *header.phrase_capability) __builtin_trap();
  auto opened = vk::auth::open_stego_seal_v2(kSecretA, kSecretB, role, *env);
  if (!opened || opened->size() != in.size()) __builtin_trap();
  if (!in.empty() && std::memcmp(opened->data(), in.data(), in.size()) != 0) __builtin_trap();
  if (vk::auth::open_stego_seal_v2(kSecretA, kSecretB, role ^ 1, *env)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    round_trip(in);
  } else {
    (void)vk::auth::parse_stego_seal_v2(in);
    (void)vk::auth::open_stego_seal_v2(kSecretA, kSecretB, 0, in);
  }
  return 0;
}
