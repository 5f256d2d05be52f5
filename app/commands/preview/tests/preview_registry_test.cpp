// The preview registry and the two caches, on a monotonic clock the test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "preview/preview_commands.hpp"

namespace vk::app {
namespace {

using namespace std::chrono_literals;

class PreviewRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<AppState>();
    state->clock.monotonic = [this] {
      return MonotonicInstant(std::chrono::nanoseconds(nanos.load()));
    };
  }
  void advance(std::chrono::nanoseconds by) { nanos.fetch_add(by.count()); }

  PreviewToken token(const std::string& id, std::optional<std::string> parent = std::nullopt,
                     std::optional<std::string> cache_key = std::nullopt) {
    PreviewToken t;
    t.id = id;
    t.vault_path = "/a.png";
    t.file_name = "a.png";
    t.mime_type = "image/png";
    t.preview_mode = PreviewMode::Image;
    t.size_bytes = 10;
    t.parent_token = std::move(parent);
    t.cache_key = std::move(cache_key);
    t.last_used = state->clock.monotonic();
    return t;
  }
  void add(const std::string& id, std::optional<std::string> parent = std::nullopt,
           std::optional<std::string> cache_key = std::nullopt) {
    ASSERT_TRUE(register_preview_token(*state, state->preview_generation.load(), id,
                                       token(id, std::move(parent), std::move(cache_key))));
  }
  std::size_t token_count() { return state->preview_sessions.lock_ignoring_poison()->tokens.size(); }
  bool cached(const std::string& key) {
    return state->preview_cache.lock_ignoring_poison()->entries.contains(key);
  }
  std::uint64_t window_total() { return state->preview_window_cache.lock_ignoring_poison()->total; }

  std::shared_ptr<AppState> state;
  std::atomic<std::int64_t> nanos{1'000'000'000'000};
};

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

TEST_F(PreviewRegistryTest, TokensLiveWhileUsedWithinTheIdleLimit) {
  add("t1");
  advance(119s);
  ASSERT_TRUE(resolve_preview_token(*state, "t1"));  // restarts its clock
  advance(120s);                                     // exactly the limit still counts as alive
  ASSERT_TRUE(resolve_preview_token(*state, "t1"));
  advance(121s);
  const auto gone = resolve_preview_token(*state, "t1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "Preview not available or expired.");
  EXPECT_EQ(token_count(), 0u);
}

TEST_F(PreviewRegistryTest, AClockEarlierThanTheLastUseKeepsTheToken) {
  add("t1");
  nanos.fetch_sub(std::chrono::nanoseconds(500s).count());
  EXPECT_TRUE(resolve_preview_token(*state, "t1"));
}

TEST_F(PreviewRegistryTest, ExpiryForgetsCacheEntriesWindowsAndTheOwnedStream) {
  const auto gen = state->preview_generation.load();
  ASSERT_TRUE(store_preview_cache(*state, gen, "k1", "image/png", filled(10)));
  add("t1", std::nullopt, "k1");
  ASSERT_TRUE(load_preview_window(*state, gen, "t1", 0, filled(100)));
  ASSERT_TRUE(store_derived_media_preview(*state, gen, "t1",
                                          vk::memory::alloc_secret_buffer(16)));
  advance(121s);
  add("t2");  // the sweep runs on registration too
  EXPECT_FALSE(cached("k1"));
  EXPECT_EQ(window_total(), 0u);
  EXPECT_FALSE(state->derived_media_preview.lock_ignoring_poison()->has_value());
}

TEST_F(PreviewRegistryTest, AMovedGenerationRefusesEveryStore) {
  const auto before = state->preview_generation.load();
  wipe_hidden_vault_caches(*state);
  EXPECT_FALSE(register_preview_token(*state, before, "t1", token("t1")));
  EXPECT_FALSE(store_preview_cache(*state, before, "k", "image/png", filled(4)));
  EXPECT_FALSE(load_preview_window(*state, before, "t1", 0, filled(4)));
  EXPECT_FALSE(store_derived_media_preview(*state, before, "t1", vk::memory::alloc_secret_buffer(4)));
  EXPECT_EQ(token_count(), 0u);
  EXPECT_FALSE(cached("k"));
  EXPECT_EQ(window_total(), 0u);
}

TEST_F(PreviewRegistryTest, ClosingAParentEndsTheWholeTree) {
  const auto gen = state->preview_generation.load();
  ASSERT_TRUE(store_preview_cache(*state, gen, "kc", "image/png", filled(4)));
  ASSERT_TRUE(store_preview_cache(*state, gen, "kg", "image/png", filled(4)));
  add("root");
  add("child", "root", "kc");
  add("grandchild", "child", "kg");
  add("other");
  ASSERT_TRUE(load_preview_window(*state, gen, "grandchild", 0, filled(8)));
  ASSERT_TRUE(store_derived_media_preview(*state, gen, "child", vk::memory::alloc_secret_buffer(4)));
  close_preview(*state, "unknown");
  EXPECT_EQ(token_count(), 4u);
  close_preview(*state, "root");
  EXPECT_EQ(token_count(), 1u);
  EXPECT_TRUE(resolve_preview_token(*state, "other"));
  EXPECT_FALSE(cached("kc"));
  EXPECT_FALSE(cached("kg"));
  EXPECT_EQ(window_total(), 0u);
  // The stream is tested against the argument only: a child's stream stays.
  EXPECT_TRUE(state->derived_media_preview.lock_ignoring_poison()->has_value());
}

TEST_F(PreviewRegistryTest, ConvertedStreamRangesAndReplacement) {
  const auto gen = state->preview_generation.load();
  auto first = vk::memory::alloc_secret_buffer(10);
  for (int i = 0; i < 10; ++i) first[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(store_derived_media_preview(*state, gen, "a", std::move(first)));
  EXPECT_FALSE(read_derived_media_range(*state, "a", 10, 12));
  const auto tail = read_derived_media_range(*state, "a", 7, 100);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, (vk::memory::SecureBytes{7, 8, 9}));
  ASSERT_TRUE(store_derived_media_preview(*state, gen, "b", vk::memory::alloc_secret_buffer(4)));
  EXPECT_FALSE(read_derived_media_range(*state, "a", 0, 1));
  EXPECT_TRUE(read_derived_media_range(*state, "b", 0, 1));
}

TEST_F(PreviewRegistryTest, TheSmallestCoveringWindowServes) {
  const auto gen = state->preview_generation.load();
  ASSERT_TRUE(load_preview_window(*state, gen, "t", 0, filled(100, 0)));
  ASSERT_TRUE(load_preview_window(*state, gen, "t", 0, filled(1000, 100)));
  struct Case {
    std::uint64_t start, end;
    std::optional<std::uint8_t> first;
  };
  const Case cases[] = {
      {10, 20, std::uint8_t{10}},          // from 0-99
      {50, 500, std::uint8_t{100 + 50}},   // from 0-999
      {900, 1000, std::nullopt},           // from neither
      {20, 10, std::nullopt},              // end below start
  };
  for (const auto& c : cases) {
    const auto got = read_preview_window(*state, "t", c.start, c.end);
    ASSERT_EQ(got.has_value(), c.first.has_value()) << c.start << "-" << c.end;
    if (got) {
      EXPECT_EQ(got->size(), c.end - c.start + 1);
      EXPECT_EQ(got->front(), *c.first);
    }
  }
  EXPECT_FALSE(read_preview_window(*state, "other", 10, 20));
}

TEST_F(PreviewRegistryTest, TheSameKeyTwiceCountsOnce) {
  const auto gen = state->preview_generation.load();
  ASSERT_TRUE(load_preview_window(*state, gen, "t", 5, filled(100)));
  ASSERT_TRUE(load_preview_window(*state, gen, "t", 5, filled(100)));
  EXPECT_EQ(window_total(), 100u);
  ASSERT_TRUE(store_preview_cache(*state, gen, "k", "image/png", filled(50)));
  ASSERT_TRUE(store_preview_cache(*state, gen, "k", "image/png", filled(50)));
  EXPECT_EQ(state->preview_cache.lock_ignoring_poison()->total, 50u);
}

TEST_F(PreviewRegistryTest, BothCachesEvictTheLeastRecentlyUsed) {
  const auto gen = state->preview_generation.load();
  const std::size_t mib = 1 << 20;
  // Windows: four of 3 MiB in an 8 MiB cache; the first one was read before the fourth store.
  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      ASSERT_TRUE(read_preview_window(*state, "t", 0, 0));
    }
    ASSERT_TRUE(load_preview_window(*state, gen, "t", i * 3 * mib, filled(3 * mib)));
  }
  EXPECT_TRUE(read_preview_window(*state, "t", 0, 0));
  EXPECT_FALSE(read_preview_window(*state, "t", 3 * mib, 3 * mib));
  EXPECT_LE(window_total(), 8 * mib);
  // Byte cache: three of 12 MiB in 32 MiB; the first is read before the third is stored.
  ASSERT_TRUE(store_preview_cache(*state, gen, "a", "image/png", filled(12 * mib)));
  ASSERT_TRUE(store_preview_cache(*state, gen, "b", "image/png", filled(12 * mib)));
  ASSERT_TRUE(read_preview_cache_range(*state, "a", 0, 0));
  ASSERT_TRUE(store_preview_cache(*state, gen, "c", "image/png", filled(12 * mib)));
  EXPECT_TRUE(cached("a"));
  EXPECT_FALSE(cached("b"));
  EXPECT_TRUE(cached("c"));
}

TEST_F(PreviewRegistryTest, AnEntryLargerThanTheCacheIsRefusedUpFront) {
  const auto gen = state->preview_generation.load();
  ASSERT_TRUE(store_preview_cache(*state, gen, "a", "image/png", filled(10)));
  EXPECT_TRUE(store_preview_cache(*state, gen, "full", "image/png", filled(33'554'432)));
  const auto over = store_preview_cache(*state, gen, "over", "image/png", filled(33'554'433));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), AppError::Kind::Internal);
  EXPECT_TRUE(cached("full"));
}

TEST_F(PreviewRegistryTest, CacheRangeReadsAreCutAtTheEntry) {
  const auto gen = state->preview_generation.load();
  ASSERT_TRUE(store_preview_cache(*state, gen, "k", "image/png", filled(10)));
  ASSERT_TRUE(store_preview_cache(*state, gen, "empty", "image/png", {}));
  EXPECT_EQ(read_preview_cache_range(*state, "k", 8, 50)->size(), 2u);
  EXPECT_EQ(read_preview_cache_range(*state, "k", 10, 50)->size(), 0u);
  EXPECT_EQ(read_preview_cache_range(*state, "empty", 0, 5)->size(), 0u);
  EXPECT_FALSE(read_preview_cache_range(*state, "none", 0, 5));
}

TEST_F(PreviewRegistryTest, AWipeEmptiesMembersEvenWhenTheirLocksArePoisoned) {
  const auto gen = state->preview_generation.load();
  add("t1");
  ASSERT_TRUE(store_preview_cache(*state, gen, "k", "image/png", filled(10)));
  const auto poison = [](auto& member) {
    try {
      (void)member.with([](auto&) { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
    }
  };
  poison(state->preview_sessions);
  poison(state->preview_cache);
  ASSERT_TRUE(state->preview_sessions.poisoned());
  wipe_hidden_vault_caches(*state);
  EXPECT_TRUE(state->preview_sessions.lock_ignoring_poison()->tokens.empty());
  EXPECT_TRUE(state->preview_cache.lock_ignoring_poison()->entries.empty());
}

TEST(PreviewFileTypeTest, ExtensionTable) {
  struct Case {
    std::string path;
    std::optional<std::string> mime;
    PreviewMode mode;
    std::string language;
  };
  const Case cases[] = {
      {"/Report.TXT", "text/plain", PreviewMode::Text, "plaintext"},
      {"/a.tar.gz", std::nullopt, PreviewMode::Text, ""},
      {"/Makefile", std::nullopt, PreviewMode::Text, ""},
      {"/name.", std::nullopt, PreviewMode::Text, ""},
      {"/TXT", "text/plain", PreviewMode::Text, "plaintext"},
      {"/md", "text/markdown", PreviewMode::Markdown, "markdown"},
      {"/docs/index.HTML", "text/html", PreviewMode::Code, "html"},
      {"/clip.M4V", "video/mp4", PreviewMode::Video, ""},
      {"/x.svelte", "text/x-svelte", PreviewMode::Code, "html"},
      {"/p.PDF", "application/pdf", PreviewMode::Pdf, ""},
      {"/a.zip", "application/zip", PreviewMode::Archive, ""},
      {"/pic.heic", std::nullopt, PreviewMode::Text, ""},
  };
  for (const auto& c : cases) {
    const auto type = mime_for_extension(c.path);
    ASSERT_EQ(type.has_value(), c.mime.has_value()) << c.path;
    if (!type) continue;
    EXPECT_EQ(type->mime_type, *c.mime) << c.path;
    EXPECT_EQ(type->mode, c.mode) << c.path;
    EXPECT_EQ(type->language, c.language) << c.path;
  }
}

}  // namespace
}  // namespace vk::app
