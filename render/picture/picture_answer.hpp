// What the picture render program (vornakite-picture-render) is handed and what it answers.
//
// Its standard input is a sealed memory file: a fixed request head, the vault path (for its
// extension), then the picture file's bytes. It answers on its standard output one answer per
// target, in the request's order, each a fixed head followed by the codec's text (for a failure)
// or the rendition's bytes; it stops after the first failure, as the preview does. A time or
// memory limit, or a confinement failure, ends the answers with a head of its own. The reader
// trusts nothing of it but known outcome codes and sizes within the preview's bounds, and makes
// every message itself (the codec's text only goes into it as plain text).
#pragma once

#include <cstdint>

namespace vk::media::pdf_render {

inline constexpr std::uint32_t kPictureRequestMagic = 0x51504b56;  // "VKPQ"
inline constexpr std::uint32_t kPictureAnswerMagic = 0x41504b56;   // "VKPA"

struct PictureRequestHead {
  std::uint32_t magic = kPictureRequestMagic;
  std::uint32_t path_length = 0;
  std::uint32_t target_count = 0;
  std::uint32_t targets[2] = {0, 0};
};

enum class PictureOutcome : std::uint32_t {
  kRendition = 0,
  kNoRendition = 1,
  kHeaderFailed = 2,    // "Failed to read image header: "
  kDecodeFailed = 3,    // "Failed to decode image preview: "
  kJpegFailed = 4,      // "Failed to encode JPEG preview: "
  kPngFailed = 5,       // "Failed to encode PNG preview: "
  kOtherFailure = 6,    // a failure of another text: only its text, as the codec gave it
  kTimeLimit = 7,
  kMemoryLimit = 8,
  kBadInput = 9,
  kNoSandbox = 10,
};

enum class PictureMime : std::uint32_t { kJpeg = 0, kPng = 1 };

struct PictureAnswerHead {
  std::uint32_t magic = kPictureAnswerMagic;
  PictureOutcome outcome = PictureOutcome::kBadInput;
  std::uint32_t validation = 0;  // 1: a validation failure (its text shown), 0: internal
  PictureMime mime = PictureMime::kJpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t preview_width = 0;
  std::uint32_t preview_height = 0;
  std::uint64_t length = 0;  // bytes that follow: the text or the rendition
};

// The budget of one picture (both renditions): the decoders' own budget is 512 MiB of decoded
// pixels; the address space adds room for the file, the libraries and the resized and encoded
// renditions.
inline constexpr unsigned kPictureCpuSeconds = 20;
inline constexpr unsigned kPictureWallSeconds = 30;
inline constexpr std::uint64_t kPictureAddressSpaceBytes = std::uint64_t{1} << 30;
// A rendition's encoded bytes are far smaller than this; a failure's text is cut to 200 bytes.
inline constexpr std::uint64_t kPictureLargestAnswer = std::uint64_t{64} << 20;

}  // namespace vk::media::pdf_render
