// Picture renditions made by the picture render program: the same answers as the decodes in this
// process, and a decoder that fails in any way answers the picture error while the next picture
// renders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "vk/media/picture_render.hpp"
#include "vk/media/preview_render.hpp"
#include "vk/media/render_program.hpp"
#include "vk/test/render_faults.hpp"
#include "vk/test/render_probe.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kTargets[] = {1600, 320};

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ImageMagick's convert with `args`, writing `name` (as the coder `coder` when given).
Bytes make_picture(const fs::path& dir, const std::string& args, const std::string& name,
                   const std::string& coder = "") {
  const fs::path out = dir / name;
  const std::string command = "convert " + args + " '" + coder + out.string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_all(out);
}

// The decodes the preview made in this process, one per target, as the render program answers
// them.
std::expected<std::vector<std::optional<RenderedPreview>>, PreviewError> two_decodes(
    const std::string& path, const Bytes& bytes, std::span<const std::uint32_t> targets = kTargets) {
  std::vector<std::optional<RenderedPreview>> out;
  for (const auto target : targets) {
    auto one = decode_image_preview(path, bytes, target);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

void expect_same(const std::expected<std::vector<std::optional<RenderedPreview>>, PreviewError>& got,
                 const std::expected<std::vector<std::optional<RenderedPreview>>, PreviewError>& want,
                 const std::string& name, std::span<const std::uint32_t> targets = kTargets) {
  ASSERT_EQ(got.has_value(), want.has_value())
      << name << ": " << (got ? want.error().message : got.error().message);
  if (!want) {
    // The same form of failure; the program's answer carries no codec text, so the message is
    // the form's fixed one.
    const auto form = [](const std::string& message) { return message.substr(0, message.find(": ")); };
    EXPECT_EQ(form(got.error().message), form(want.error().message)) << name;
    EXPECT_EQ(got.error().kind, want.error().kind) << name;
    return;
  }
  ASSERT_EQ(got->size(), want->size()) << name;
  for (std::size_t i = 0; i < want->size(); ++i) {
    const auto& g = (*got)[i];
    const auto& w = (*want)[i];
    ASSERT_EQ(g.has_value(), w.has_value()) << name << " target " << targets[i];
    if (!w) continue;
    EXPECT_EQ(g->mime_type, w->mime_type) << name << " target " << targets[i];
    EXPECT_EQ(g->width, w->width) << name;
    EXPECT_EQ(g->height, w->height) << name;
    EXPECT_EQ(g->preview_width, w->preview_width) << name;
    EXPECT_EQ(g->preview_height, w->preview_height) << name;
    EXPECT_EQ(g->is_downscaled, w->is_downscaled) << name << " target " << targets[i];
    EXPECT_TRUE(g->bytes == w->bytes) << name << " target " << targets[i] << ": other bytes";
  }
}

// One start makes both renditions, each the same as a decode of its own in this process would
// make it, for every kind of picture and every kind of answer: renditions as JPEG and PNG, no
// rendition for a picture within a target or of an unknown kind, and the same forms of failure.
TEST(PictureRenderTest, TheRendererAnswersAsTwoDecodesDo) {
  vk::test::TempDir dir;
  struct Case {
    std::string name;
    Bytes bytes;
  };
  Bytes truncated = make_picture(dir.path(), "-size 1800x1200 plasma:fractal", "cut.jpg");
  truncated.resize(truncated.size() / 3);
  const std::vector<Case> cases = {
      {"photo.jpg", make_picture(dir.path(), "-size 2000x1500 plasma:fractal -quality 85", "photo.jpg")},
      {"alpha.png",
       make_picture(dir.path(), "-size 1800x900 gradient:red-none", "alpha.png", "PNG32:")},
      {"grey.png", make_picture(dir.path(), "-size 1700x1000 gradient:black-white -colorspace Gray",
                                "grey.png")},
      {"picture.gif", make_picture(dir.path(), "-size 1650x1100 plasma:fractal", "picture.gif")},
      {"picture.webp", make_picture(dir.path(), "-size 2000x1000 plasma:fractal", "picture.webp")},
      {"picture.bmp", make_picture(dir.path(), "-size 1700x900 plasma:fractal", "picture.bmp")},
      {"picture.tiff", make_picture(dir.path(), "-size 1900x1200 plasma:fractal", "picture.tiff")},
      {"small.tiff", make_picture(dir.path(), "-size 100x80 xc:blue", "small.tiff")},
      {"middle.jpg", make_picture(dir.path(), "-size 1600x1200 plasma:fractal", "middle.jpg")},
      {"cut.jpg", truncated},
      {"png-named.jpg", make_picture(dir.path(), "-size 1700x900 xc:green", "named.png")},
      {"photo.heic", make_picture(dir.path(), "-size 1700x900 xc:green", "other.png")},
  };
  for (const auto& c : cases) {
    const std::string path = "/pictures/" + c.name;
    expect_same(render_image_previews(path, c.bytes, kTargets), two_decodes(path, c.bytes), c.name);
  }
}

// A TIFF's rendition at its own size comes through the program as its decode in this process
// makes it (not downscaled), at a target it fits and at the full-size target; other kinds get
// none at the full-size target.
TEST(PictureRenderTest, TiffsAtTheirOwnSizeComeThroughTheRenderer) {
  vk::test::TempDir dir;
  const Bytes portrait = make_picture(dir.path(), "-size 600x900 plasma:fractal", "portrait.tif");
  const Bytes large =
      make_picture(dir.path(), "-size 2400x1600 plasma:fractal -compress lzw", "large.tif");
  const Bytes png = make_picture(dir.path(), "-size 2400x1600 plasma:fractal", "large.png");
  constexpr std::uint32_t kFull[] = {kFullSizeTarget};
  const struct {
    const char* name;
    const Bytes* bytes;
    std::span<const std::uint32_t> targets;
  } cases[] = {
      {"portrait.tif", &portrait, kTargets},
      {"portrait.tif", &portrait, kFull},
      {"large.tif", &large, kFull},
      {"large.png", &png, kFull},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/scans/") + c.name;
    const auto got = render_image_previews(path, *c.bytes, c.targets);
    expect_same(got, two_decodes(path, *c.bytes, c.targets), c.name, c.targets);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ((*got)[0].has_value(), std::string_view(c.name).ends_with(".tif")) << c.name;
  }
}

// Under the render program's call filter every kind of picture the preview knows renders as the
// decodes in this process do: the project's own picture seeds (the fuzz corpus, whose first byte
// picks the kind) and pictures ImageMagick makes in the forms the decoders take other paths for
// (icons, animations, lossless and alpha WebP, tiled and 16-bit TIFF, progressive JPEG).
TEST(PictureRenderTest, EveryKindOfPictureRendersUnderTheCallFilter) {
  vk::test::TempDir dir;
  struct Case {
    std::string name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  constexpr const char* kSeedNames[] = {"a.png", "a.jpg", "a.gif", "a.webp",
                                        "a.tif", "a.bmp", "a.ico"};
  for (const auto& seed :
       fs::directory_iterator(vk::test::source_dir() / "core/media/fuzz/corpus/image_preview")) {
    const Bytes bytes = read_all(seed.path());
    ASSERT_FALSE(bytes.empty()) << seed.path();
    cases.push_back({seed.path().filename().string() + "-" + kSeedNames[bytes[0] % 7],
                     Bytes(bytes.begin() + 1, bytes.end())});
  }
  const struct {
    const char* name;
    const char* args;
  } kMade[] = {
      {"icon.ico", "-size 256x256 plasma:fractal -define icon:auto-resize=256,64,16"},
      {"animated.gif", "-size 1700x1000 xc:red xc:blue -loop 0"},
      {"lossless.webp", "-size 1700x900 gradient:red-blue -define webp:lossless=true"},
      {"alpha.webp", "-size 1700x900 gradient:red-none"},
      {"tiled.tiff", "-size 1800x1100 plasma:fractal -define tiff:tile-geometry=256x256"},
      {"deep.tiff", "-size 1700x900 gradient:black-white -depth 16"},
      {"progressive.jpg", "-size 2000x1400 plasma:fractal -interlace JPEG"},
      {"deep.png", "-size 1700x900 gradient:black-white -depth 16"},
      {"palette.bmp", "-size 1700x900 plasma:fractal -colors 16 -type Palette"},
  };
  for (const auto& made : kMade)
    cases.push_back({made.name, make_picture(dir.path(), made.args, made.name)});
  for (const auto& c : cases) {
    const std::string path = "/pictures/" + c.name;
    expect_same(render_image_previews(path, c.bytes, kTargets), two_decodes(path, c.bytes), c.name);
  }
}

// A decoder that aborts, crashes, never ends or takes memory without end (the render program's
// test switch makes it do so, once confined) answers the picture error with the reason, and the
// next picture renders.
TEST(PictureRenderTest, ADecoderThatFailsAnswersThePictureErrorAndTheNextOneRenders) {
  vk::test::TempDir dir;
  const Bytes photo =
      make_picture(dir.path(), "-size 2000x1500 plasma:fractal -quality 85", "photo.jpg");
  for (const auto& c : vk::test::kRenderFaults) {
    set_picture_render_options_for_test(vk::test::render_fault_options(c));
    const auto failed = render_image_previews("/photo.jpg", photo, kTargets);
    set_picture_render_options_for_test({});
    ASSERT_FALSE(failed) << c.fault;
    EXPECT_EQ(failed.error().kind, PreviewError::Kind::Internal) << c.fault;
    EXPECT_EQ(failed.error().message, std::string("Failed to decode image preview: ") + c.reason)
        << c.fault;
    const auto next = render_image_previews("/photo.jpg", photo, kTargets);
    ASSERT_TRUE(next) << c.fault << ": " << next.error().message;
    ASSERT_EQ(next->size(), 2u);
    ASSERT_TRUE((*next)[0]) << c.fault;
    EXPECT_EQ((*next)[0]->preview_width, 1600u) << c.fault;
    ASSERT_TRUE((*next)[1]) << c.fault;
    EXPECT_EQ((*next)[1]->preview_width, 320u) << c.fault;
  }
}

// What a decoder taken over inside the picture render program would try first, tried from inside
// it with each of its file layers: nothing outside the program is reached.
TEST(PictureRenderTest, TheRenderProgramReachesNoOtherProcess) {
  vk::test::expect_render_program_confined(run_picture_render_program_for_test);
}

// As every user, with each file layer the program has, pictures render as the decodes in this
// process make them: a BMP (whose gdk-pixbuf loader the program loads only when it meets one, so
// the loaders are in the empty root), a progressive JPEG and a WebP; with neither layer nothing is
// decoded.
TEST(PictureRenderTest, PicturesRenderForEveryUserAndLayer) {
  vk::test::TempDir dir;
  const struct {
    const char* name;
    const char* args;
  } kMade[] = {
      {"palette.bmp", "-size 1700x900 plasma:fractal -colors 16 -type Palette"},
      {"progressive.jpg", "-size 2000x1400 plasma:fractal -interlace JPEG"},
      {"lossless.webp", "-size 1700x900 gradient:red-blue -define webp:lossless=true"},
  };
  for (const auto& made : kMade) {
    SCOPED_TRACE(made.name);
    const Bytes bytes = make_picture(dir.path(), made.args, made.name);
    const std::string path = std::string("/pictures/") + made.name;
    const auto want = two_decodes(path, bytes);
    ASSERT_TRUE(want);
    for (const uid_t user : vk::test::render_users()) {
      for (const auto& layer : vk::test::render_layers(user)) {
        SCOPED_TRACE("as user " + std::to_string(user) + ", " + layer.name);
        set_render_program_starter(vk::test::start_render_programs_as(user, layer.options));
        expect_same(render_image_previews(path, bytes, kTargets), want, made.name);
      }
      set_render_program_starter(
          vk::test::start_render_programs_as(user, vk::test::no_layer_options()));
      const auto none = render_image_previews(path, bytes, kTargets);
      ASSERT_FALSE(none) << "as user " << user << " with neither layer";
      EXPECT_EQ(none.error().message,
                "Failed to decode image preview: the decoder could not confine itself");
    }
    set_render_program_starter(nullptr);
  }
}

// The picture render program ends with the vault that started it (see the test side).
TEST(PictureRenderTest, TheRenderProgramEndsWithItsVault) {
  const auto found = find_picture_render_program();
  ASSERT_TRUE(found);
  close(found->fd);
  vk::test::expect_render_program_ends_with_its_vault(found->path);
}

}  // namespace
}  // namespace vk::media
