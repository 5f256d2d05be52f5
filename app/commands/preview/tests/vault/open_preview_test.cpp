// The preview commands on an open hidden vault, through the real dispatcher on a software TPM:
// open_preview's cases as one table, text reads, PDF pages, the scheme reading the vault, and
// what a closed vault or a locked application leaves.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/rigs/hv_rig.hpp"
#include "preview/preview_commands.hpp"
#include "vk/test/pdf_file.hpp"

namespace vk::app::test {
namespace {

std::string make_picture(const fs::path& dir, const std::string& args, const std::string& name) {
  const fs::path out = dir / name;
  const std::string command = "convert " + args + " '" + out.string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A one-page PDF of 100 × 50 points, padded with a comment to exactly `size` bytes when given.
std::string make_pdf(std::size_t size = 0) {
  const auto build = [](std::size_t padding) { return vk::test::one_page_pdf(vk::test::kBlueDot, padding); };
  const std::string base = build(0);
  if (size == 0) return base;
  // Offsets grow by the padding's digits too; adjust until the size is exact.
  std::size_t padding = size - base.size();
  for (int i = 0; i < 4; ++i) {
    const std::string attempt = build(padding);
    if (attempt.size() == size) return attempt;
    padding -= attempt.size() - size;
  }
  return build(padding);
}

// The width and height of a picture's bytes, as ImageMagick's identify reads them, and its format
// ("JPEG", "TIFF", ...); empty when it reads none.
std::string identified(const fs::path& dir, const vk::memory::SecureBytes& bytes) {
  const fs::path file = dir / "served";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const std::string command = "identify -format '%m %wx%h' '" + file.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[128];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

// A PNG padded after its end chunk to exactly `size` bytes.
std::string padded(std::string picture, std::size_t size) {
  EXPECT_LE(picture.size(), size);
  picture.resize(size, '\0');
  return picture;
}

class PreviewVaultTest : public HvTest {
 protected:
  void SetUp() override {
    HvTest::SetUp();
    container = make_container("c.iso", true, false, 96 * hv::kMiB);
  }
  void open_with(const std::vector<std::pair<std::string, std::string>>& files) {
    put_files(container, files);
    ASSERT_TRUE(open(container).ok);
  }
  SchemeResponse fetch(const std::string& url, std::optional<std::string> range = std::nullopt) {
    SchemeRequest request;
    request.method = "GET";
    request.uri = url;
    request.path = url.substr(url.find("/media/"));
    if (range) request.headers.emplace_back("Range", *range);
    return handle_preview_request(*state, request);
  }
  std::size_t token_count() { return state->preview_sessions.lock_ignoring_poison()->tokens.size(); }
  std::string container;
};

TEST_F(PreviewVaultTest, OpenPreviewCases) {
  const std::string small_png = make_picture(dir.path(), "-size 400x300 xc:red", "s.png");
  // A plain colour compresses to almost nothing: padded past the inline limit.
  const std::string large_png =
      padded(make_picture(dir.path(), "-size 4000x3000 xc:red", "l.png"), 200'000);
  const std::string tiny_tiff = make_picture(dir.path(), "-size 100x80 xc:green", "t.tif");
  ASSERT_LT(tiny_tiff.size(), 131072u);
  const std::string portrait_tiff =
      make_picture(dir.path(), "-size 600x900 plasma:fractal", "portrait.tif");
  const std::string large_tiff =
      make_picture(dir.path(), "-size 2400x1600 gradient:red-blue -compress lzw", "large.tif");
  open_with({
      {"/notes", "/"},
      {"/notes/plan.txt", "hello plan"},
      {"/big.txt", std::string(2'097'152, 'a')},
      {"/bigger.txt", std::string(2'097'153, 'a')},
      {"/logo.svg", std::string(2'097'152, ' ')},
      {"/huge.svg", std::string(2'097'153, ' ')},
      {"/inline.png", padded(small_png, 131'072)},
      {"/decoded.png", padded(small_png, 131'073)},
      {"/small.tif", tiny_tiff},
      {"/portrait.tif", portrait_tiff},
      {"/large.tif", large_tiff},
      {"/large.png", large_png},
      {"/nine.png", std::string(9 * 1024 * 1024, 'x')},
      {"/photo.jpg", large_png},
      {"/doc.pdf", make_pdf()},
      {"/max.pdf", make_pdf(33'554'432)},
      {"/over.pdf", std::string(33'554'433, ' ')},
      {"/song.mp3", "ID3"},
      {"/Makefile", "all:"},
  });

  struct Case {
    std::string path;
    std::string error;  // message, or empty for success
    std::string mode;
    bool stream, inline_data, full, thumbnail, downscaled;
  };
  const Case cases[] = {
      {"/notes//./plan.txt", "", "text", false, false, false, false, false},
      {"/big.txt", "", "text", false, false, false, false, false},
      {"/bigger.txt", "Validation error: Text preview is currently limited to 2 MB.", "", false, false, false, false, false},
      {"/logo.svg", "", "image", false, true, false, false, false},
      {"/huge.svg", "Validation error: SVG preview is currently limited to 2 MB.", "", false, false, false, false, false},
      {"/inline.png", "", "image", false, true, false, false, false},
      {"/decoded.png", "", "image", true, false, false, true, false},
      {"/small.tif", "", "image", true, false, false, false, false},
      {"/portrait.tif", "", "image", true, false, false, true, false},
      {"/large.tif", "", "image", true, false, true, true, true},
      {"/large.png", "", "image", true, false, true, true, true},
      {"/nine.png", "", "image", true, false, false, false, false},
      {"/photo.jpg", "An internal error occurred", "", false, false, false, false, false},
      {"/doc.pdf", "", "pdf", true, false, false, false, true},
      {"/max.pdf", "", "pdf", true, false, false, false, true},
      {"/over.pdf", "Validation error: PDF preview is currently limited to 32 MB.", "", false, false, false, false, false},
      {"/song.mp3", "", "audio", true, false, false, false, false},
      {"/vault/a..b.txt", "Validation error: Invalid path: '..' not allowed (path traversal)", "", false, false, false, false, false},
      {"", "Validation error: Folders cannot be opened directly.", "", false, false, false, false, false},
      {"/./", "Validation error: Folders cannot be opened directly.", "", false, false, false, false, false},
      {"/notes.txt/../x", "Validation error: Invalid path: '..' not allowed (path traversal)", "", false, false, false, false, false},
      {"/" + std::string(511, 'a'), "Validation error: This file type is not yet supported internally.", "", false, false, false, false, false},
      {"/" + std::string(512, 'a'), "Validation error: Path too long", "", false, false, false, false, false},
      {"/Makefile", "Validation error: This file type is not yet supported internally.", "", false, false, false, false, false},
      {"/missing.txt", "An internal error occurred", "", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const auto a = run("open_preview", {{"vaultPath", c.path}});
    const std::string label = c.path.substr(0, 40);
    if (!c.error.empty()) {
      EXPECT_FALSE(a.ok) << label;
      EXPECT_EQ(a.message(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(a.ok) << label << ": " << a.value.dump();
    const auto& v = a.value;
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "token", "fileName", "mimeType", "language", "previewMode", "sizeBytes",
                        "editable", "streamUrl", "fullToken", "fullStreamUrl", "thumbnailToken",
                        "thumbnailStreamUrl", "inlineDataUrl", "width", "height", "previewWidth",
                        "previewHeight", "isDownscaled", "pdfPageCount"}));
    EXPECT_EQ(v["previewMode"], c.mode) << label;
    EXPECT_EQ(v["editable"], c.mode == "text") << label;
    EXPECT_EQ(!v["streamUrl"].is_null(), c.stream) << label;
    EXPECT_EQ(!v["inlineDataUrl"].is_null(), c.inline_data) << label;
    EXPECT_EQ(!v["fullToken"].is_null(), c.full) << label;
    EXPECT_EQ(!v["thumbnailToken"].is_null(), c.thumbnail) << label;
    EXPECT_EQ(v["isDownscaled"], c.downscaled) << label;
    if (c.stream) {
      EXPECT_EQ(v["streamUrl"], "vornakite-preview://localhost/media/" + v["token"].get<std::string>());
    }
  }

  const auto large = run("open_preview", {{"vaultPath", "/large.png"}}).value;
  EXPECT_EQ(large["width"], 4000);
  EXPECT_EQ(large["height"], 3000);
  EXPECT_EQ(large["previewWidth"], 1600);
  EXPECT_EQ(large["previewHeight"], 1200);
  const auto main = fetch(large["streamUrl"]);
  EXPECT_EQ(main.status, 200);
  EXPECT_EQ(main.body[0], 0xff);  // the JPEG rendition
  const auto full = fetch(large["fullStreamUrl"], "bytes=0-7");
  EXPECT_EQ(full.status, 206);
  EXPECT_EQ(std::string(full.body.begin(), full.body.end()), large_png.substr(0, 8));
  EXPECT_EQ(fetch(large["thumbnailStreamUrl"]).status, 200);
  EXPECT_EQ(run("close_preview", {{"token", large["token"]}}).value, nullptr);
  EXPECT_EQ(fetch(large["fullStreamUrl"]).status, 404);
  EXPECT_EQ(fetch(large["thumbnailStreamUrl"]).status, 404);

  // The web view shows no TIFF from its bytes: whatever its size, every stream of a TIFF serves a
  // rendition, at the picture's own size where it fits the preview, and the original of a large
  // one is its rendition at its own size.
  const struct {
    const char* path;
    std::array<int, 4> sizes;  // width, height, previewWidth, previewHeight
    const char* main;
    const char* thumbnail;
    const char* full;
  } tiffs[] = {
      {"/small.tif", {100, 80, 100, 80}, "JPEG 100x80", nullptr, nullptr},
      {"/portrait.tif", {600, 900, 600, 900}, "JPEG 600x900", "JPEG 213x320", nullptr},
      {"/large.tif", {2400, 1600, 1600, 1067}, "JPEG 1600x1067", "JPEG 320x213", "JPEG 2400x1600"},
  };
  for (const auto& t : tiffs) {
    const auto v = run("open_preview", {{"vaultPath", t.path}}).value;
    EXPECT_EQ(v["width"], t.sizes[0]) << t.path;
    EXPECT_EQ(v["height"], t.sizes[1]) << t.path;
    EXPECT_EQ(v["previewWidth"], t.sizes[2]) << t.path;
    EXPECT_EQ(v["previewHeight"], t.sizes[3]) << t.path;
    const std::pair<const char*, const char*> streams[] = {
        {"streamUrl", t.main}, {"thumbnailStreamUrl", t.thumbnail}, {"fullStreamUrl", t.full}};
    for (const auto& [key, want] : streams) {
      ASSERT_EQ(v[key].is_null(), want == nullptr) << t.path << " " << key;
      if (want == nullptr) continue;
      const auto served = fetch(v[key]);
      EXPECT_EQ(served.status, 200) << t.path << " " << key;
      EXPECT_EQ(identified(dir.path(), served.body), want) << t.path << " " << key;
    }
    run("close_preview", {{"token", v["token"]}});
    if (t.full) {
      EXPECT_EQ(fetch(v["fullStreamUrl"]).status, 404) << t.path;
    }
  }

  const auto svg = run("open_preview", {{"vaultPath", "/logo.svg"}}).value;
  EXPECT_TRUE(svg["inlineDataUrl"].get<std::string>().starts_with("data:image/svg+xml;base64,ICAg"));

  const auto pdf = run("open_preview", {{"vaultPath", "/max.pdf"}}).value;
  EXPECT_EQ(pdf["pdfPageCount"], 1);
  EXPECT_EQ(pdf["width"], 100);
  EXPECT_EQ(pdf["previewWidth"], 800);
  EXPECT_EQ(pdf["previewHeight"], 400);
}

// A large TIFF's original is its rendition at its own size, held in the preview byte cache with
// the preview and the thumbnail: when the three would not fit the cache together, the preview
// opens without an original (and so offers none) rather than with one the cache has dropped.
TEST_F(PreviewVaultTest, ATiffOriginalTheCacheCannotHoldBesideItsPreviewIsLeftOut) {
  open_with({{"/large.tif", make_picture(dir.path(), "-size 2400x1600 gradient:red-blue -compress lzw",
                                         "large.tif")}});
  const auto whole = run("open_preview", {{"vaultPath", "/large.tif"}}).value;
  ASSERT_FALSE(whole["fullStreamUrl"].is_null()) << whole.dump();
  std::uint64_t held = 0;
  for (const char* key : {"streamUrl", "thumbnailStreamUrl", "fullStreamUrl"}) {
    held += fetch(whole[key]).body.size();
  }
  run("close_preview", {{"token", whole["token"]}});

  for (const std::uint64_t capacity : {held, held - 1}) {
    state->preview_cache.lock_ignoring_poison()->capacity = capacity;
    const auto v = run("open_preview", {{"vaultPath", "/large.tif"}});
    ASSERT_TRUE(v.ok) << capacity << ": " << v.value.dump();
    EXPECT_EQ(v.value["fullToken"].is_null(), capacity < held) << capacity;
    EXPECT_EQ(v.value["isDownscaled"], true) << capacity;
    for (const char* key : {"streamUrl", "thumbnailStreamUrl"}) {
      EXPECT_EQ(fetch(v.value[key]).status, 200) << capacity << " " << key;
    }
    if (!v.value["fullStreamUrl"].is_null()) {
      EXPECT_EQ(fetch(v.value["fullStreamUrl"]).status, 200) << capacity;
    }
    run("close_preview", {{"token", v.value["token"]}});
  }
}

TEST_F(PreviewVaultTest, TextReadsAndPdfPages) {
  open_with({{"/a.md", "# Title"}, {"/bad.txt", "\xff\xfe"}, {"/empty.txt", ""},
             {"/doc.pdf", make_pdf()}, {"/pic.svg", "<svg/>"}});
  const auto md = run("open_preview", {{"vaultPath", "/a.md"}}).value;
  const auto text = run("read_preview_text", {{"token", md["token"]}});
  ASSERT_TRUE(text.ok) << text.value.dump();
  EXPECT_EQ(text.value.dump(), R"({"content":"# Title","language":"markdown","truncated":false})");
  const auto bad = run("open_preview", {{"vaultPath", "/bad.txt"}}).value;
  EXPECT_EQ(run("read_preview_text", {{"token", bad["token"]}}).message(),
            "Validation error: File is not readable as UTF-8 text.");
  const auto empty = run("open_preview", {{"vaultPath", "/empty.txt"}}).value;
  EXPECT_EQ(run("read_preview_text", {{"token", empty["token"]}}).value["content"], "");

  const auto pdf = run("open_preview", {{"vaultPath", "/doc.pdf"}}).value;
  EXPECT_EQ(run("read_preview_text", {{"token", pdf["token"]}}).message(),
            "Validation error: This preview is not provided as text content.");
  const auto page = run("render_pdf_preview_page", {{"token", pdf["token"]}, {"pageIndex", 0}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  EXPECT_EQ(page.value["pageCount"], 1);
  EXPECT_EQ(page.value["previewWidth"], 800);
  const std::string page_url = page.value["streamUrl"];
  EXPECT_EQ(fetch(page_url).status, 200);
  EXPECT_EQ(run("render_pdf_preview_page", {{"token", pdf["token"]}, {"pageIndex", 1}}).message(),
            "Validation error: PDF page out of range.");
  for (const json& index : {json(65536), json(-1), json(1.5)}) {
    const auto refused =
        run("render_pdf_preview_page", {{"token", pdf["token"]}, {"pageIndex", index}});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.is_string()) << index;  // the argument error, before the body
  }
  const auto svg = run("open_preview", {{"vaultPath", "/pic.svg"}}).value;
  EXPECT_EQ(run("render_pdf_preview_page", {{"token", svg["token"]}, {"pageIndex", 0}}).message(),
            "Validation error: This preview is not a PDF document.");
  // The page token hangs from the main token.
  run("close_preview", {{"token", pdf["token"]}});
  EXPECT_EQ(fetch(page_url).status, 404);
}

TEST_F(PreviewVaultTest, TheSchemeReadsTheVaultUntilItCloses) {
  std::string bytes(5000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
  open_with({{"/clip.mp4", bytes}});
  const auto clip = run("open_preview", {{"vaultPath", "/clip.mp4"}}).value;
  const auto ranged = fetch(clip["streamUrl"], "bytes=100-199");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(std::string(ranged.body.begin(), ranged.body.end()), bytes.substr(100, 100));
  // The range went into the window cache and serves again from there.
  EXPECT_EQ(state->preview_window_cache.lock_ignoring_poison()->total, 100u);
  const auto again = fetch(clip["streamUrl"], "bytes=150-160");
  EXPECT_EQ(std::string(again.body.begin(), again.body.end()), bytes.substr(150, 11));
  const auto whole = fetch(clip["streamUrl"]);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 5000u);

  ASSERT_TRUE(run("close_hidden_vault", json::object()).ok);
  EXPECT_EQ(fetch(clip["streamUrl"]).status, 404);
  EXPECT_EQ(token_count(), 0u);
  EXPECT_EQ(state->preview_window_cache.lock_ignoring_poison()->total, 0u);
}

TEST_F(PreviewVaultTest, ALockedApplicationAnswersTheGuards) {
  open_with({{"/a.txt", "x"}});
  (void)state->is_unlocked.with([](bool& v) { v = false; });
  EXPECT_EQ(run("close_preview", {{"token", "unknown"}}).value, nullptr);
  EXPECT_EQ(run("read_preview_text", {{"token", "unknown"}}).message(),
            "Validation error: Preview not available or expired.");
  EXPECT_EQ(run("open_preview", {{"vaultPath", "/a.txt"}}).message(),
            "Validation error: Not authenticated. Please log in first.");
  EXPECT_EQ(run("render_pdf_preview_page", {{"token", "unknown"}, {"pageIndex", 0}}).message(),
            "Validation error: Not authenticated. Please log in first.");
}

}  // namespace
}  // namespace vk::app::test
