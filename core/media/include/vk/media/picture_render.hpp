// Picture renditions made by the picture render program (vornakite-picture-render), never inside
// this process: a picture from anywhere can make a decoder take any time or memory, or crash it.
// One start makes every rendition asked for, each exactly as decode_image_preview makes it; the
// program holds itself to a fixed budget (CPU time, wall clock, an address space that holds the
// decoders' 512 MiB budget) and is confined as the PDF render program is (pdf_engine.hpp); it is
// started by the same starter, and killed at its deadline. A decoder that aborts, crashes, hangs
// or overruns the budget answers "Failed to decode image preview: …"; only this side's fixed
// texts reach the caller, and every failure is an internal error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/media/pdf_engine.hpp"
#include "vk/media/preview_render.hpp"

namespace vk::media {

inline constexpr std::string_view kPictureRenderProgram = "vornakite-picture-render";

// The picture render program to start, found and checked as the PDF one is
// (find_pdf_render_program); nothing when none is installed.
[[nodiscard]] std::optional<RenderProgramFile> find_picture_render_program();

// The rendition of each target (1 or 2 targets), in order, as decode_image_preview answers them,
// or the first target's failure.
[[nodiscard]] std::expected<std::vector<std::optional<RenderedPreview>>, PreviewError>
render_image_previews(std::string_view vault_path, std::span<const std::uint8_t> bytes,
                      std::span<const std::uint32_t> targets);

#if defined(VORNAKITE_TEST_HOOKS)
// Test options handed to the picture render program at every start (its --fault= and
// --short-budget); empty: none.
void set_picture_render_options_for_test(std::vector<std::string> options);

// Starts the picture render program with `options` (its --probe, with or without Landlock) and
// answers what it writes until it ends.
[[nodiscard]] std::expected<std::string, std::string> run_picture_render_program_for_test(
    const std::vector<std::string>& options);
#endif

}  // namespace vk::media
