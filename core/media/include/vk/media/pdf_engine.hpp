// PDF pages are drawn by a short-lived render program (vornakite-pdf-render), one program per
// page, never inside this process: a document from anywhere can make the renderer take any time
// or memory, or crash it. The program holds itself to a fixed budget per page (CPU time, wall
// clock, address space) before it reads the document, reaches no network and writes no file; this
// side hands it the document as a sealed read-only memory file, reads its answer through a pipe,
// and kills it at the deadline. Only this side's texts reach the caller.
//
// Renders run one at a time (`pdf_engine_lock`); the lock is held only across a render, which
// always ends by its deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/media/preview_render.hpp"
#include "vk/media/render_program.hpp"

namespace vk::media {

// The budget of one page.
inline constexpr std::chrono::seconds kPdfPageCpuTime{6};
inline constexpr std::chrono::seconds kPdfPageWallTime{10};
inline constexpr std::uint64_t kPdfPageMemoryBytes = std::uint64_t{512} << 20;  // address space

// The render program's file name, looked up beside the running executable and in
// ../lib/vornakite/ from its folder.
inline constexpr std::string_view kPdfRenderProgram = "vornakite-pdf-render";

[[nodiscard]] std::mutex& pdf_engine_lock();

// The PDF render program, found and checked as every render program is (render_program.hpp).
[[nodiscard]] std::optional<RenderProgramFile> find_pdf_render_program();

// load_pdf_for_preview, with what the render cost.
[[nodiscard]] std::expected<PdfPagePicture, PreviewError> load_pdf_for_preview_measured(
    std::span<const std::uint8_t> pdf, std::uint16_t page_index, RenderUsage* usage);

// The pixel box of a page of `w` × `h` points: the longer side 3,200 pixels, at most 8 pixels per
// point, each side rounded half away from zero and held between 1 and 3,200.
struct PdfPixelBox {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] PdfPixelBox pdf_pixel_box(float w, float h);

#if defined(VORNAKITE_TEST_HOOKS)
// Starts the render program as a page render would, with `options` (the program's test options)
// ahead of a page index and an empty document, and answers all it wrote before it ended.
[[nodiscard]] std::expected<std::string, std::string> run_pdf_render_program_for_test(
    const std::vector<std::string>& options);
// The PDF render program looked up at `path` (checked as an installed one is) instead of the
// installation's and the build's; nothing: the usual lookup.
void set_pdf_render_program_for_test(std::optional<std::string> path);
#endif

// Shared with the picture renditions.
[[nodiscard]] std::expected<vk::memory::SecureBytes, PreviewError> encode_png_rgba(
    const std::uint8_t* rgba, std::uint32_t w, std::uint32_t h, std::string_view error_label);

}  // namespace vk::media
