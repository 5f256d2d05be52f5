// What the picture render program (vornakite-picture-render) is handed and what it answers.
//
// Its standard input is a sealed memory file: a fixed request head, the vault path (for its
// extension), then the picture file's bytes. It answers on its standard output one answer per
// target, in the request's order, each a fixed head followed by the rendition's bytes (nothing
// for a failure); it stops after the first failure, as the preview does. A time or memory limit,
// or a confinement failure, ends the answers with a head of its own. The reader trusts nothing of
// it but known outcome codes and sizes within the preview's bounds, and words every failure
// itself, with a fixed text per outcome: no text of the program's reaches a message, and every
// failure is an internal error, whatever the program says.
#pragma once

#include <cstdint>

namespace vk::render {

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
  kOtherFailure = 6,    // a failure of another text
  kTimeLimit = 7,
  kMemoryLimit = 8,
  kBadInput = 9,
  kNoSandbox = 10,
};

enum class PictureMime : std::uint32_t { kJpeg = 0, kPng = 1 };

struct PictureAnswerHead {
  std::uint32_t magic = kPictureAnswerMagic;
  PictureOutcome outcome = PictureOutcome::kBadInput;
  std::uint32_t reserved = 0;  // 0: the vault decides what a failure is, never the program
  PictureMime mime = PictureMime::kJpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t preview_width = 0;
  std::uint32_t preview_height = 0;
  std::uint64_t length = 0;  // bytes that follow: the rendition
};

// The budget of one picture (both renditions): the decoders' own budget is 512 MiB of decoded
// pixels; the address space adds room for the file, the libraries and the resized and encoded
// renditions.
inline constexpr unsigned kPictureCpuSeconds = 20;
inline constexpr unsigned kPictureWallSeconds = 30;
inline constexpr std::uint64_t kPictureAddressSpaceBytes = std::uint64_t{1} << 30;
// A rendition's encoded bytes are far smaller than this.
inline constexpr std::uint64_t kPictureLargestAnswer = std::uint64_t{64} << 20;

}  // namespace vk::render
