// What the strict JSON reader leaves in the blocks it frees while it reads. Every block released
// through the global delete of this binary is searched for a marker text before it goes back to
// the heap (hence a binary of its own). The marker only ever exists decoded: the documents spell
// it with escapes, so a match is a copy the reader made.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "vk/codec/json.hpp"

namespace {

std::atomic<bool> g_watching{false};
std::string_view g_marker;
std::atomic<int> g_freed_copies{0};

void inspect(void* block) {
  if (block == nullptr || !g_watching.load()) return;
  const std::size_t size = malloc_usable_size(block);
  if (size >= g_marker.size() && memmem(block, size, g_marker.data(), g_marker.size()) != nullptr) {
    g_freed_copies.fetch_add(1);
  }
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

namespace json = vk::codec::json;

// A marker of 14 bytes (kept inside a short string's own object) that is different for each case,
// so that what one case left behind cannot count for another.
std::string marker_for(int n) { return "Zq9-Kx7-sec" + std::string(1, static_cast<char>('A' + n)) + "rt"; }

// The marker as a JSON string body with every second character escaped.
std::string escaped(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (i % 2 == 1) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct Case {
  const char* name;
  std::string (*document)(const std::string& escaped_marker);
  bool reads;  // whether the document is valid
};

TEST(JsonFreedMemory, ReadingLeavesNoCopyInFreedBlocks) {
  const Case cases[] = {
      {"a long string with escapes grows",
       [](const std::string& m) { return "{\"a\":\"" + repeated(m, 12) + "\"}"; }, true},
      {"short strings in a growing list",
       [](const std::string& m) {
         std::string out = "[";
         for (int i = 0; i < 40; ++i) out += std::string(i ? "," : "") + "\"" + m + "\"";
         return out + "]";
       },
       true},
      {"members of a growing object",
       [](const std::string& m) {
         std::string out = "{";
         for (char k = 'a'; k < 'k'; ++k) out += std::string(k > 'a' ? "," : "") + "\"" + k + "\":\"" + m + "\"";
         return out + "}";
       },
       true},
      {"a list that ends early", [](const std::string& m) { return "[\"" + repeated(m, 3) + "\",\"x\","; }, false},
      {"a nested value that fails",
       [](const std::string& m) { return "{\"k\":[\"" + m + "\"],\"l\":{\"m\":\"" + m + "\" \"x\"}}"; }, false},
      {"a key whose value never comes", [](const std::string& m) { return "{\"" + m + "\":"; }, false},
      {"a key without its colon", [](const std::string& m) { return "{\"" + repeated(m, 3) + "\" 1}"; }, false},
      {"trailing characters after the value",
       [](const std::string& m) { return "[\"" + m + "\",\"" + repeated(m, 3) + "\"] x"; }, false},
      {"a string cut off after escapes", [](const std::string& m) { return "[\"" + repeated(m, 3) + "\\u00"; }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = marker_for(n++);
    const std::string document = c.document(escaped(marker));
    // A moved short string keeps all but its first byte.
    g_marker = std::string_view(marker).substr(1);
    g_freed_copies.store(0);
    g_watching.store(true);
    auto read = json::parse(document);
    g_watching.store(false);
    EXPECT_EQ(read.has_value(), c.reads);
    EXPECT_EQ(g_freed_copies.load(), 0);
  }
}

// The control: the search finds a copy freed without wiping, so the zero counts above mean
// something.
TEST(JsonFreedMemory, TheSearchFindsAnUnwipedBlock) {
  const std::string marker = marker_for(25);
  g_marker = marker;
  g_freed_copies.store(0);
  g_watching.store(true);
  { std::string plain(marker + repeated("x", 40)); }
  g_watching.store(false);
  EXPECT_EQ(g_freed_copies.load(), 1);
}

}  // namespace
