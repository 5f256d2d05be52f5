// A seeded mutation corpus of addresses, parsed by the program and by Node's WHATWG URL parser:
// every attribute must agree unless a listed difference explains it. Where node is not installed
// the test reports itself skipped (exit code 77).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "../known_differences.hpp"
#include "vk/codec/utf8.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/url/url.hpp"

namespace {

constexpr std::size_t kCorpusSize = 6000;
constexpr std::uint64_t kSeed = 0x75726c2d66757a7aULL;

const std::vector<std::u32string> kSeeds = {
    U"https://user:pass@example.com:8080/a/b/../c?x=1&y=2#frag",
    U"http://EXAMPLE.com./%7Efoo/./bar",
    U"https://[2001:db8::1]:443/path",
    U"https://[::ffff:192.168.0.1]/",
    U"http://0x7f.0.0.1/",
    U"http://017700000001/",
    U"https://192.168.0.10/",
    U"file:///C:/Windows/../x",
    U"file://localhost/etc/passwd",
    U"file:c|/x",
    U"sc://opaque.host:99/p?q#f",
    U"mailto:someone@example.com?subject=hi",
    U"data:text/plain,hello world",
    U"https://münchen.de/straße?ä=ö#ü",
    U"https://xn--mnchen-3ya.de/",
    U"https://例え.jp/パス",
    U"https://пример.рф/",
    U"https://😀.example/",
    U"ws://a.b.c:80/chat",
    U"ftp://ftp.example.org:21/pub/",
    U"https://a%2eb%41.com/%2e%2E/x",
    U"https:\\\\example.com\\a\\b",
    U"//no-scheme/x",
    U"javascript:alert(1)",
    U"web+x:/.//host/path",
};

// Characters the mutations insert: URL delimiters, digits and letters of the host grammars, and a
// few non-ASCII letters whose IDNA status is the same in every recent Unicode version.
const std::u32string kAlphabet =
    U":/\\?#@[]%.-_~!$&'()*+,;=<>\"`{}|^ \t09afxAFXn1234567.:@%2e%2E%41"
    U"äßé😀例пЖ\u3002\uFF0E\u00AD";

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) vk::codec::append_utf8(out, c);
  return out;
}

std::vector<std::string> mutation_corpus() {
  std::mt19937_64 rng(kSeed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<std::string> corpus;
  for (std::size_t i = 0; i < kCorpusSize; ++i) {
    std::u32string text = kSeeds[pick(kSeeds.size())];
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits; ++e) {
      const std::size_t at = text.empty() ? 0 : pick(text.size() + 1);
      switch (pick(5)) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at),
                      kAlphabet[pick(kAlphabet.size())]);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1 + pick(3));
          break;
        case 2:
          if (at < text.size()) text[at] = kAlphabet[pick(kAlphabet.size())];
          break;
        case 3:
          if (at < text.size()) text.insert(at, text.substr(at, 1 + pick(6)));
          break;
        default: {
          const auto& other = kSeeds[pick(kSeeds.size())];
          const std::size_t from = pick(other.size());
          text = text.substr(0, at) + other.substr(from);
          break;
        }
      }
    }
    corpus.push_back(utf8(text));
  }
  return corpus;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(UrlNodeDifferential, MutatedAddressesAgreeWithNode) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "node is not installed: the differential is skipped\n");
    std::exit(77);
  }
  vk::test::TempDir dir;
  const auto corpus = mutation_corpus();
  const auto in_path = dir.path() / "inputs.json";
  const auto out_path = dir.path() / "results.json";
  {
    std::ofstream out(in_path);
    out << nlohmann::json(corpus).dump();
  }
  const std::string script = std::string(VK_SOURCE_DIR) + "/core/url/tests/node/stream.mjs";
  const std::string command =
      "node '" + script + "' '" + in_path.string() + "' '" + out_path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out_path);
  const auto answer = nlohmann::json::parse(in);
  const auto& results = answer["results"];
  ASSERT_EQ(results.size(), corpus.size());

  static const char* const kFields[] = {"href",     "protocol", "username", "password", "host",
                                        "hostname", "port",     "pathname", "search",   "hash"};
  std::size_t unexplained = 0;
  std::size_t parsed = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const auto& input = corpus[i];
    const auto& node = results[i];
    const auto ours = vk::url::parse_url(input);
    const bool node_failed = node.value("failure", false);
    std::string why;
    if (node_failed != !ours) {
      why = node_failed ? "node refuses, we parse " + ours->href()
                        : "node parses " + node["href"].get<std::string>() +
                              ", we refuse: " + ours.error().message;
    } else if (ours) {
      ++parsed;
      const std::string node_path = node["pathname"].get<std::string>();
      if (vk::url::test::node_left_dot_segment(node_path) ||
          vk::url::test::node_kept_drive_like_segment(input, node_path)) {
        continue;
      }
      const std::string values[] = {
          ours->href(),     ours->protocol(), ours->username(), ours->password(), ours->host(),
          ours->hostname(), ours->port(),     ours->pathname(), ours->search(),   ours->hash()};
      for (std::size_t f = 0; f < std::size(kFields); ++f) {
        std::string theirs = node[kFields[f]].get<std::string>();
        std::string mine = values[f];
        if (vk::url::test::path_caret_difference(input)) {
          theirs = replace_all(theirs, "^", "%5E");
          mine = replace_all(mine, "^", "%5E");
        }
        if (theirs != mine) {
          why += std::string(kFields[f]) + ": node " + theirs + ", ours " + mine + "; ";
        }
      }
    }
    if (!why.empty() && ++unexplained <= 25) {
      ADD_FAILURE() << "input " << nlohmann::json(input).dump() << ": " << why;
    }
  }
  EXPECT_EQ(unexplained, 0u);
  // The corpus must exercise the parser, not only its failures.
  EXPECT_GT(parsed, corpus.size() / 3);
}

}  // namespace
