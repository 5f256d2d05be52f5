// PDF pages in the program: the render program is started by the launcher (outside this process's
// sandbox), so this process never holds it as a child of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "preview/preview_commands.hpp"
#include "vk/app/launcher.hpp"
#include "vk/media/pdf_engine.hpp"
#include "vk/test/pdf_file.hpp"

namespace vk::app {
namespace {

// Forked while the process has one thread.
const bool g_launcher = launcher::start();

std::vector<std::uint8_t> square_pdf() {
  const std::string out = vk::test::one_page_pdf();
  return {out.begin(), out.end()};
}

TEST(PdfPagesThroughTheLauncher, APageRendersFromAProgramTheLauncherStarted) {
  ASSERT_TRUE(g_launcher);
  use_launcher_for_pdf_pages();
  vk::media::RenderUsage usage;
  const auto page = vk::media::load_pdf_for_preview_measured(square_pdf(), 0, &usage);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->picture.preview_width, 800u);
  EXPECT_EQ(page->picture.preview_height, 400u);
  EXPECT_FALSE(usage.collected);  // the launcher's child, not ours
  const auto beyond = vk::media::load_pdf_for_preview(square_pdf(), 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "PDF page out of range.");
  vk::media::set_render_program_starter(nullptr);
}

}  // namespace
}  // namespace vk::app
