// A render program whose decoder a hostile file took over chooses what it answers: a failure with
// a text worded as one of the vault's messages, and (for a picture) the answer's old flag of a
// validation failure. The preview shows only this side's fixed text of the failure's form, as an
// internal error. The stand-in program answers so whatever it is handed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vk/media/pdf_engine.hpp"
#include "vk/media/picture_render.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::media {
namespace {

// The stand-in, installed as the render program `name` for the life of the object.
class CraftedProgram {
 public:
  explicit CraftedProgram(std::string_view name) : name_(name) {
    const auto path = dir_ / std::string(name);
    std::filesystem::copy_file(VK_CRAFTED_FAILURE_PROGRAM, path);
    chmod(path.c_str(), 0755);
    set_render_program_for_test(name_, path.string());
  }
  CraftedProgram(const CraftedProgram&) = delete;
  CraftedProgram& operator=(const CraftedProgram&) = delete;
  ~CraftedProgram() { set_render_program_for_test(name_, std::nullopt); }

 private:
  vk::test::TempDir dir_;
  std::string name_;
};

const std::vector<std::uint8_t> kFile(4096, 0x42);

TEST(CraftedRenderAnswers, APictureFailureShowsTheFixedTextOfItsForm) {
  CraftedProgram program(kPictureRenderProgram);
  struct Case {
    int outcome;  // the program's outcome code
    std::string message;
  } const cases[] = {
      {2, "Failed to read image header: the picture's header could not be read"},
      {3, "Failed to decode image preview: the picture could not be decoded"},
      {4, "Failed to encode JPEG preview: the rendition could not be encoded"},
      {5, "Failed to encode PNG preview: the rendition could not be encoded"},
      {6, "Failed to decode image preview: the picture could not be decoded"},
      {99, "Failed to decode image preview: the decoder stopped"},
  };
  const std::uint32_t targets[] = {1600, 320};
  for (const auto& c : cases) {
    set_picture_render_options_for_test({"--outcome=" + std::to_string(c.outcome)});
    const auto got = render_image_previews("/photo.png", kFile, targets);
    ASSERT_FALSE(got) << c.outcome;
    EXPECT_EQ(got.error().kind, PreviewError::Kind::Internal) << c.outcome;
    EXPECT_EQ(got.error().message, c.message) << c.outcome;
  }
  set_picture_render_options_for_test({});
}

TEST(CraftedRenderAnswers, APdfPageFailureShowsTheFixedTextOfItsForm) {
  CraftedProgram program(kPdfRenderProgram);
  const auto got = load_pdf_for_preview(kFile, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, PreviewError::Kind::Internal);
  EXPECT_EQ(got.error().message, "Failed to render PDF preview page: renderer failed");
}

}  // namespace
}  // namespace vk::media
