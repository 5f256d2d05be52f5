// The preview scheme's handler without a display: methods, paths, every Range case, the 32 MiB
// cut, HEAD, empty files and the headers of every answer. Bytes come from the byte cache and the
// converted stream, so no container is needed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "preview/preview_commands.hpp"

namespace vk::app {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class PreviewHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<AppState>();
    unlock();
  }
  void unlock() {
    (void)state->is_unlocked.with([](bool& v) { v = true; });
    (void)state->unlocked_ark.with([](std::optional<SecretBuffer>& ark) {
      ark = vk::memory::alloc_secret_buffer(32);
    });
  }
  // A token that serves `size` cached bytes (0, 1, 2, ...).
  void add_cached(const std::string& id, std::size_t size, PreviewMode mode = PreviewMode::Image) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    const auto gen = state->preview_generation.load();
    ASSERT_TRUE(store_preview_cache(*state, gen, "key-" + id, "image/png", bytes));
    PreviewToken t;
    t.id = id;
    t.vault_path = "/" + id;
    t.mime_type = "image/png";
    t.preview_mode = mode;
    t.size_bytes = size;
    t.stream_len = size;
    t.stream_mime_type = "image/png";
    t.cache_key = "key-" + id;
    t.last_used = state->clock.monotonic();
    ASSERT_TRUE(register_preview_token(*state, gen, id, std::move(t)));
  }
  SchemeResponse get(const std::string& path, std::optional<std::string> range = std::nullopt,
                     std::string method = "GET") {
    SchemeRequest request;
    request.method = std::move(method);
    request.path = path;
    request.uri = "vornakite-preview://localhost" + path;
    if (range) request.headers.emplace_back("Range", *range);
    return handle_preview_request(*state, request);
  }
  static std::string header(const SchemeResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return "<none>";
  }
  static std::vector<std::string> names(const SchemeResponse& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) out.push_back(h.first);
    return out;
  }
  static std::string text(const SchemeResponse& r) { return {r.body.begin(), r.body.end()}; }

  std::shared_ptr<AppState> state;
};

const std::vector<std::string> kErrorHeaders = {"Content-Type", "Cache-Control",
                                                "X-Content-Type-Options",
                                                "Content-Security-Policy",
                                                "Access-Control-Allow-Origin"};
const std::vector<std::string> kErrorHeadersWithRange = {
    "Content-Type", "Cache-Control", "X-Content-Type-Options", "Content-Security-Policy",
    "Content-Range", "Access-Control-Allow-Origin"};

TEST_F(PreviewHandlerTest, MethodsAndPaths) {
  add_cached("tok", 10);
  const auto post = get("/media/tok", std::nullopt, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(text(post), "Method not allowed");
  EXPECT_EQ(names(post), kErrorHeaders);
  EXPECT_EQ(header(post, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(post, "Cache-Control"), "no-store");
  EXPECT_EQ(header(post, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(post, "Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(header(post, "Access-Control-Allow-Origin"), "vornakite://localhost");

  const auto other = get("/other/x");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(text(other), "Preview not found");
  EXPECT_EQ(names(other), kErrorHeaders);

  // A doubled slash and a query still reach the token.
  SchemeRequest odd;
  odd.method = "GET";
  odd.uri = "vornakite-preview://localhost//media/tok?x=1";
  odd.path = "//media/tok?x=1";
  EXPECT_EQ(handle_preview_request(*state, odd).status, 200);
  odd.path.clear();  // only the URI
  EXPECT_EQ(handle_preview_request(*state, odd).status, 200);
}

TEST_F(PreviewHandlerTest, RangeCasesOnAThousandBytes) {
  add_cached("tok", 1000);
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::size_t length;
  };
  const Case cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 100},
      {"bytes=500-5000", 206, "bytes 500-999/1000", 500},
      {"bytes=+5-+9", 206, "bytes 5-9/1000", 5},
      {"bytes=-5000", 206, "bytes 0-999/1000", 1000},
      {"bytes=1000-", 416, "bytes */1000", 0},
      {"bytes=5-4", 416, "bytes */1000", 0},
      {"bytes=0-1,5-6", 416, "bytes */1000", 0},
      {"bytes=-0", 416, "bytes */1000", 0},
      {"bytes= 0-1", 416, "bytes */1000", 0},
      {"Bytes=0-1", 416, "bytes */1000", 0},
      {"items=0-1", 416, "bytes */1000", 0},
      {"bytes=0-18446744073709551616", 416, "bytes */1000", 0},
      {"bytes=a-1", 416, "bytes */1000", 0},
      {"bytes=01", 416, "bytes */1000", 0},
      {"bytes=0-1\x7f", 416, "bytes */1000", 0},
  };
  for (const auto& c : cases) {
    const auto r = get("/media/tok", c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(header(r, "Content-Range"), c.content_range) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(r.body.size(), c.length) << c.range;
      EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.length)) << c.range;
      const std::vector<std::string> expected = {
          "Content-Type",  "Cache-Control",  "X-Content-Type-Options", "Content-Security-Policy",
          "Accept-Ranges", "Content-Length", "Content-Range",          "Access-Control-Allow-Origin"};
      EXPECT_EQ(names(r), expected) << c.range;
      const std::size_t first = std::stoul(c.content_range.substr(6));
      EXPECT_EQ(r.body.front(), first % 251) << c.range;
    } else {
      EXPECT_EQ(text(r), "Invalid range") << c.range;
      EXPECT_EQ(names(r), kErrorHeadersWithRange) << c.range;
    }
  }
}

TEST_F(PreviewHandlerTest, UnknownTokensAndRefusals) {
  const auto ranged = get("/media/nope", "bytes=0-1");
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(header(ranged, "Content-Range"), "bytes */0");
  const auto plain = get("/media/nope");
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(text(plain), "Preview not available");
  EXPECT_EQ(header(plain, "Content-Range"), "bytes */0");

  add_cached("text", 10, PreviewMode::Text);
  const auto text_mode = get("/media/text");
  EXPECT_EQ(text_mode.status, 404);
  EXPECT_EQ(header(text_mode, "Content-Range"), "bytes */10");

  add_cached("tok", 10);
  (void)state->is_unlocked.with([](bool& v) { v = false; });
  const auto locked = get("/media/tok");
  EXPECT_EQ(locked.status, 404);
  EXPECT_EQ(text(locked), "Preview not available");
  EXPECT_EQ(header(locked, "Content-Range"), "bytes */10");
  unlock();

  forget_preview_cache_key(*state, "key-tok");  // the entry is gone: nothing to serve
  EXPECT_EQ(get("/media/tok").status, 404);

  add_cached("tok2", 10);
  wipe_hidden_vault_caches(*state);  // the hidden vault closed
  EXPECT_EQ(get("/media/tok2").status, 404);
}

TEST_F(PreviewHandlerTest, WholeAnswersHeadAndEmptyFiles) {
  add_cached("tok", 10);
  const auto whole = get("/media/tok");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 10u);
  const std::vector<std::string> expected = {
      "Content-Type",  "Cache-Control",  "X-Content-Type-Options", "Content-Security-Policy",
      "Accept-Ranges", "Content-Length", "Access-Control-Allow-Origin"};
  EXPECT_EQ(names(whole), expected);
  EXPECT_EQ(header(whole, "Content-Type"), "image/png");
  EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");

  const auto head = get("/media/tok", std::nullopt, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "Content-Length"), "10");
  EXPECT_TRUE(head.body.empty());

  add_cached("empty", 0);
  const auto empty = get("/media/empty");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(header(empty, "Content-Length"), "0");
  EXPECT_TRUE(empty.body.empty());
  EXPECT_EQ(get("/media/empty", "bytes=0-").status, 416);
}

TEST_F(PreviewHandlerTest, AnswersAreCutAtThirtyTwoMebibytes) {
  const std::size_t total = 40'000'000;
  PreviewToken t;
  t.id = "video";
  t.mime_type = "video/mp4";
  t.preview_mode = PreviewMode::Video;
  t.size_bytes = total;
  t.stream_len = total;
  t.stream_mime_type = "video/webm";
  t.last_used = state->clock.monotonic();
  const auto gen = state->preview_generation.load();
  ASSERT_TRUE(register_preview_token(*state, gen, "video", t));
  ASSERT_TRUE(store_derived_media_preview(*state, gen, "video",
                                          vk::memory::alloc_secret_buffer(total)));
  const auto r = get("/media/video");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header(r, "Content-Range"), "bytes 0-33554431/40000000");
  EXPECT_EQ(header(r, "Content-Length"), "33554432");
  EXPECT_EQ(header(r, "Content-Type"), "video/webm");
  EXPECT_EQ(r.body.size(), 33'554'432u);
}

}  // namespace
}  // namespace vk::app
