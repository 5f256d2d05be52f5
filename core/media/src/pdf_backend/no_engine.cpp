// The fuzz build (clang with libc++) cannot link Poppler's C++ interface, which is built against
// libstdc++: there every PDF preview fails as a document that cannot be opened.
#include "vk/media/pdf_engine.hpp"

namespace vk::media {

namespace {

class NoEngine final : public PdfEngine {
 public:
  std::expected<PdfPagePicture, PreviewError> render_page(std::span<const std::uint8_t>,
                                                          std::uint16_t) override {
    return std::unexpected(PreviewError{PreviewError::Kind::Internal,
                                        "Failed to load PDF for preview: no PDF engine in this build"});
  }
};

}  // namespace

PdfEngine& pdf_engine() {
  static NoEngine engine;
  return engine;
}

}  // namespace vk::media
