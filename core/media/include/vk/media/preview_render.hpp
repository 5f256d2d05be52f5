// Pictures for previews: downscaled renditions of a picture, decoded as its file name's extension
// says (never by sniffing), and PDF pages rendered as pictures. Everything here works on bytes
// in memory and touches no shared state except the PDF engine's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::media {

// A failure of a preview preparation: internal failures show only as a fixed message, validation
// failures show their text.
struct PreviewError {
  enum class Kind { Internal, Validation };
  Kind kind = Kind::Internal;
  std::string message;
};

// A rendition: `width` and `height` are the source's pixels (a PDF page's points), the preview
// sizes the rendition's pixels.
struct RenderedPreview {
  std::string mime_type;  // "image/jpeg" or "image/png"
  vk::memory::SecureBytes bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t preview_width = 0;
  std::uint32_t preview_height = 0;
  bool is_downscaled = true;
};

inline constexpr std::uint64_t kMaxPreviewPixels = 100'000'000;
inline constexpr std::uint64_t kDecodeBudgetBytes = 536'870'912;
inline constexpr int kPreviewJpegQuality = 82;
// A target every picture fits: it asks for the rendition at the picture's own size, which only a
// picture the web view cannot show gets.
inline constexpr std::uint32_t kFullSizeTarget = 0xffff'ffff;

// The rendition whose longer side is at most `target`, or nothing when the extension is not a
// decodable picture, the picture exceeds the pixel limit or already fits the target. A TIFF, which
// the web view cannot show from its own bytes, is the exception: where it fits the target it gets
// a rendition at its own size, not downscaled (`is_downscaled` false). A JPEG whose
// EXIF record gives an orientation is turned upright, as the web view shows the file itself, and
// its sizes are those of the upright picture (width and height swapped for a quarter turn). An
// animation shows its first frame; an icon its largest entry, bitmap or PNG.
[[nodiscard]] std::expected<std::optional<RenderedPreview>, PreviewError> decode_image_preview(
    std::string_view vault_path, std::span<const std::uint8_t> bytes, std::uint32_t target);

// ---- PDF ---------------------------------------------------------------------------------------

inline constexpr std::uint32_t kPdfLongestSide = 3200;
inline constexpr float kPdfLargestScale = 8.0F;

struct PdfPagePicture {
  RenderedPreview picture;
  std::uint16_t page_count = 0;
};

// Renders one page (counted from 0) of a PDF held in memory; one render at a time process-wide.
[[nodiscard]] std::expected<PdfPagePicture, PreviewError> load_pdf_for_preview(
    std::span<const std::uint8_t> pdf, std::uint16_t page_index);

}  // namespace vk::media
