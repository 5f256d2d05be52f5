// The readers of the picture and PDF render programs' answers, apart from the starting of the
// programs: each reads from any descriptor, so a preview hands it the program's answer pipe and a
// fuzz target a memory file of answer bytes of its own. `running`, when given, is the program,
// killed when the deadline passes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "render_launch.hpp"
#include "vk/media/pdf_engine.hpp"
#include "vk/media/preview_render.hpp"

namespace vk::media::answer_readers {

// One answer per target (1 or 2), in order, or the first failure.
[[nodiscard]] std::expected<std::vector<std::optional<RenderedPreview>>, PreviewError>
read_picture_answers(int fd, std::span<const std::uint32_t> targets,
                     render_launch::Clock::time_point deadline, render_launch::Running* running);

// The page picture of `page_index`, encoded, or the failure.
[[nodiscard]] std::expected<PdfPagePicture, PreviewError> read_pdf_answer(
    int fd, std::uint16_t page_index, render_launch::Clock::time_point deadline,
    render_launch::Running* running);

}  // namespace vk::media::answer_readers
