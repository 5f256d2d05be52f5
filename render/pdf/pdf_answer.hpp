// What the PDF render program answers on its standard output: a fixed head, then the page's RGBA
// pixels when it drew the page. The program is ours, but it has parsed a document from anywhere,
// so the reader trusts nothing of it but a known outcome code and sizes within the preview's box;
// every message text is the reader's own.
#pragma once

#include <cstdint>

namespace vk::render {

enum class Outcome : std::uint32_t {
  kPicture = 0,
  kDamaged = 1,          // the document cannot be opened
  kPasswordRequired = 2,
  kNoPages = 3,
  kPageOutOfRange = 4,
  kPageUnreadable = 5,
  kBadGeometry = 6,
  kRenderFailed = 7,
  kEmptyOutput = 8,
  kTimeLimit = 9,
  kMemoryLimit = 10,
  kBadInput = 11,        // the program was started wrongly (no document on its input)
  kNoSandbox = 12,       // the program could not confine itself, so it drew nothing
};

inline constexpr std::uint32_t kAnswerMagic = 0x52504b56;  // "VKPR"

struct AnswerHead {
  std::uint32_t magic = kAnswerMagic;
  Outcome outcome = Outcome::kRenderFailed;
  std::uint32_t page_count = 0;
  float width_points = 0;
  float height_points = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The budget of one page, whatever the document: the render program holds itself to them from
// its first instruction, and the program that started it kills it at the deadline.
inline constexpr unsigned kCpuSeconds = 6;
inline constexpr unsigned kWallSeconds = 10;
inline constexpr std::uint64_t kAddressSpaceBytes = std::uint64_t{512} << 20;

}  // namespace vk::render
