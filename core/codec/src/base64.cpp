#include "vk/codec/base64.hpp"

#include <array>

namespace vk::codec {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kTable = make_table();

// Decoded length of a canonical text, or nothing. Checks length, padding placement and the
// alphabet; `sink` receives each decoded byte.
template <typename Sink>
bool decode(std::string_view text, Sink&& sink) {
  if (text.size() % 4 != 0) return false;
  const std::size_t groups = text.size() / 4;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::string_view q = text.substr(g * 4, 4);
    const bool last = g + 1 == groups;
    std::size_t pad = 0;
    if (last) {
      if (q[3] == '=') pad = q[2] == '=' ? 2 : 1;
    }
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < 4 - pad; ++i) {
      const auto v = kTable[static_cast<unsigned char>(q[i])];
      if (v < 0) return false;
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    if (pad == 0) {
      sink(static_cast<std::uint8_t>(acc >> 16));
      sink(static_cast<std::uint8_t>(acc >> 8));
      sink(static_cast<std::uint8_t>(acc));
    } else if (pad == 1) {
      if ((acc & 0x3) != 0) return false;  // stray bits: not the canonical text
      acc >>= 2;
      sink(static_cast<std::uint8_t>(acc >> 8));
      sink(static_cast<std::uint8_t>(acc));
    } else {
      if ((acc & 0xF) != 0) return false;
      acc >>= 4;
      sink(static_cast<std::uint8_t>(acc));
    }
  }
  return true;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  if (!decode(text, [&](std::uint8_t b) { out.push_back(b); })) return std::nullopt;
  return out;
}

bool base64_decode_exact(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 4 != 0 || text.size() / 4 * 3 < out.size() ||
      text.size() / 4 * 3 > out.size() + 2) {
    return false;
  }
  std::size_t n = 0;
  const bool ok = decode(text, [&](std::uint8_t b) {
    if (n < out.size()) out[n] = b;
    ++n;
  });
  return ok && n == out.size();
}

}  // namespace vk::codec
