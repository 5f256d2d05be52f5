#include "vk/stegoseal/pinned_keys.hpp"

#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"
#if defined(VORNAKITE_TEST_HOOKS)
#include "vk/walletnet/test_config.hpp"
#endif

#ifndef VORNAKITE_SERVER_KEY_PRIMARY_HEX
#define VORNAKITE_SERVER_KEY_PRIMARY_HEX ""
#endif
#ifndef VORNAKITE_SERVER_KEY_SECONDARY_HEX
#define VORNAKITE_SERVER_KEY_SECONDARY_HEX ""
#endif

namespace vk::stegoseal {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

struct PinnedTexts {
  std::optional<ServerKey> primary;
  std::optional<ServerKey> secondary;
};

PinnedTexts pinned() {
#if defined(VORNAKITE_TEST_HOOKS)
  // The stand-in maker server names its keys in the test configuration; a shipped build has no
  // such file and no such code.
  if (auto config = walletnet::testing::read_test_net_config();
      config && *config && !(*config)->server_public_keys_b64.empty()) {
    const auto& keys = (*config)->server_public_keys_b64;
    const auto decode = [](const std::string& text) -> std::optional<ServerKey> {
      ServerKey key{};
      if (!codec::base64_decode_exact(text, key)) return std::nullopt;
      return key;
    };
    return {decode(keys[0]), keys.size() > 1 ? decode(keys[1]) : std::nullopt};
  }
#endif
  return {parse_pinned_key_hex(VORNAKITE_SERVER_KEY_PRIMARY_HEX),
          parse_pinned_key_hex(VORNAKITE_SERVER_KEY_SECONDARY_HEX)};
}

}  // namespace

std::optional<ServerKey> parse_pinned_key_hex(std::string_view text) {
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  if (text.size() != 64) return std::nullopt;
  ServerKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

std::optional<ServerKey> load_secondary_server_key() {
  return pinned().secondary;
}

std::expected<std::vector<ServerKey>, std::monostate> load_pinned_server_keys() {
  const auto keys = pinned();
  if (!keys.primary) return std::unexpected(std::monostate{});
  std::vector<ServerKey> out{*keys.primary};
  if (keys.secondary && *keys.secondary != *keys.primary) out.push_back(*keys.secondary);
  return out;
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string tagged_blake3_hex(std::string_view label, std::string_view value) {
  std::string message;
  message.reserve(11 + label.size() + value.size());
  message += "vornakite:";
  message += label;
  message += ':';
  message += value;
  return lower_hex(crypto::blake3_hash(crypto::as_bytes(message)));
}

}  // namespace vk::stegoseal
