// Repackaging a Matroska file held in memory as a WebM stream the web view can play: nothing is
// decoded, the kept tracks' entries and blocks are copied byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vk/media/media_error.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::media {

// Converted bytes are decrypted vault content: they live in zeroizing storage.
using MediaBytes = vk::memory::SecureBytes;

inline constexpr std::size_t kWebmOutputLimit = 536'870'912;
// At most this many track entries are accepted (every kind counts, kept or not).
inline constexpr std::size_t kWebmTrackLimit = 256;

// The WebM file: the fixed 36-byte EBML header, one unknown-size Segment, a rebuilt Info, the
// kept TrackEntries and the Clusters reduced to their Timestamp and the kept blocks.
[[nodiscard]] std::expected<MediaBytes, MediaError> remux_to_webm(
    std::span<const std::uint8_t> input);

// The pieces of the writer, exposed for their boundary cases.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, MediaError> encode_ebml_size(
    std::uint64_t size);
[[nodiscard]] std::vector<std::uint8_t> build_webm_ebml_header();
[[nodiscard]] std::expected<void, MediaError> append_webm_bytes(
    MediaBytes& output, std::span<const std::uint8_t> bytes);
// Always writes a 4-byte ID; the limit is checked before the ID and size and before the body.
[[nodiscard]] std::expected<void, MediaError> append_webm_element(
    MediaBytes& output, std::uint32_t id, std::span<const std::uint8_t> body);

}  // namespace vk::media
