// PDF pages in the program: the render program is started by the launcher (outside this process's
// sandbox), so this process never holds it as a child of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "preview/preview_commands.hpp"
#include "vk/app/launcher.hpp"
#include "vk/media/pdf_engine.hpp"

namespace vk::app {
namespace {

// Forked while the process has one thread.
const bool g_launcher = launcher::start();

std::vector<std::uint8_t> square_pdf() {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (const std::string body :
       {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 50] /Contents 4 0 R >>",
        "<< /Length 22 >>\nstream\n0 0 1 rg 0 0 1 1 re f\nendstream"}) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 5\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return {out.begin(), out.end()};
}

TEST(PdfPagesThroughTheLauncher, APageRendersFromAProgramTheLauncherStarted) {
  ASSERT_TRUE(g_launcher);
  use_launcher_for_pdf_pages();
  vk::media::PdfRenderUsage usage;
  const auto page = vk::media::load_pdf_for_preview_measured(square_pdf(), 0, &usage);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->picture.preview_width, 800u);
  EXPECT_EQ(page->picture.preview_height, 400u);
  EXPECT_FALSE(usage.collected);  // the launcher's child, not ours
  const auto beyond = vk::media::load_pdf_for_preview(square_pdf(), 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "PDF page out of range.");
  vk::media::set_pdf_program_starter(nullptr);
}

}  // namespace
}  // namespace vk::app
