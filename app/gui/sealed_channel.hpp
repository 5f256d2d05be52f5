// The sealed channel between the page and the program: every call text, answer text and event
// crosses the web engine sealed, so the copies the engine keeps in its own buffers (in this
// process and in the web process) are unreadable once the channel's keys are gone.
//
// Per page load the page greets with the public half of an ECDH P-256 key whose private half
// it cannot export; the program answers with the public half of a key of its own, used once and
// freed. Both derive, by HKDF-SHA-256 from the shared secret with both public halves bound in,
// one ChaCha20-Poly1305 key per direction: calls (page to program), answers and events (program
// to page). The page runs the cipher in script (ui/src/shell/channel.ts), the program OpenSSL's. The nonce of each text is its number in its direction (0, 1, ...), never sent: a text
// replayed, dropped or put out of order fails to open.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "vk/memory/secret_buffer.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::app {

enum class ChannelDirection : std::uint8_t { Calls = 0, Answers = 1, Events = 2 };

class SealedChannel {
 public:
  // The page's public half (65 bytes, uncompressed point, standard base64): the channel and the
  // program's public half for the page's answer, or nothing for a key that is no point.
  struct Accepted;
  [[nodiscard]] static std::optional<Accepted> accept(std::string_view page_public_base64);
  // The channel of an agreed secret with both public halves bound in, the page's first; what
  // accept does once it has agreed, and how a known agreement is checked against the page's side.
  [[nodiscard]] static std::optional<SealedChannel> from_agreement(
      std::span<const std::uint8_t> shared, std::span<const std::uint8_t> page_public,
      std::span<const std::uint8_t> program_public);

  // Opens the next call text; nothing when it is not the next call sealed under this channel.
  [[nodiscard]] std::optional<vk::memory::SecureString> open_call(std::string_view sealed);
  // Seals the next answer or event text (standard base64).
  [[nodiscard]] std::string seal(ChannelDirection direction, std::string_view text);

 private:
  SealedChannel() = default;
  std::array<vk::memory::SecretBuffer, 3> keys_;
  std::array<std::uint64_t, 3> counters_{};
};

struct SealedChannel::Accepted {
  SealedChannel channel;
  std::string program_public_base64;
};

}  // namespace vk::app
