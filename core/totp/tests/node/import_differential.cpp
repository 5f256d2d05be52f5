// A seeded mutation corpus of otpauth links, imported by the program and read by Node's WHATWG
// URL parser and URLSearchParams (tests/node/import_stream.mjs): both must agree on every link's
// failure or fields. Where node is not installed the test reports itself skipped (exit code 77).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "vk/codec/utf8.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/totp/import.hpp"
#include "vk/totp/totp.hpp"

namespace {

using nlohmann::json;

constexpr std::size_t kCorpusSize = 4000;
constexpr std::uint64_t kSeed = 0x6f747061757468ULL;
constexpr std::size_t kPrefix = 10;  // "otpauth://"

const std::vector<std::u32string> kSeeds = {
    U"otpauth://totp/GitHub:alice?secret=JBSWY3DPEHPK3PXP&issuer=GitHub",
    U"otpauth://totp/Example%3Aalice%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=Example&digits=8&period=60&algorithm=sha256",
    U"OTPAUTH://TOTP/ACME%20Co:john.doe@email.com?SECRET=jbsw y3dp ehpk 3pxp&Issuer=ACME+Co&Algorithm=SHA512",
    U"otpauth://totp/:?secret=JBSWY3DPEHPK3PXP&issuer=Solo",
    U"otpauth://totp/Bank:?secret=JBSWY3DPEHPK3PXP",
    U"otpauth://totp?secret=JBSWY3DPEHPK3PXP&issuer=NoLabel",
    U"otpauth://totp/%E4%BE%8B%E3%81%88:%FF%FEuser?secret=JBSWY3DPEHPK3PXP&issuer=%C3%A9t%C3%A9",
    U"otpauth://totp/Straße:müller?secret=jbswy3dpehpk3pxp&issuer=Straße&digits=+7&period=0015",
    U"otpauth://hotp/Counter:bob?secret=JBSWY3DPEHPK3PXP&counter=3",
    U"otpauth://totp/a:b?secret=JBSWY3DPEHPK3PXP&digits=4&digits=abc&period=90&period=29",
    U"otpauth://totp/Dup?secret=JBSWY3DPEHPK3PXP&secret=&secret=GEZDGNBVGY3TQOJQ&issuer= &issuer=Second",
    U"otpauth://user:pw@totp:77/x/y/../z?secret=JBSWY3DPEHPK3PXP#frag?secret=AAAA",
    U"otpauth://totp/%2F%2Fslashes%3A%3Acolons?secret=JBSWY3DPEHPK3PXP&algorithm=md5",
    U"otpauth://totp/tab\there?secret=JBSWY3DPEHPK3PXP&issuer=a%26b%3Dc&=x&&secret",
    U"otpauth://totp/x?secret=J%42SWY3DPEHPK3PXP&digits=4294967296&period=4294967295",
    U"otpauth:///totp/x?secret=JBSWY3DPEHPK3PXP",
};

// Characters the mutations insert: the delimiters of links and forms, escapes whole and broken,
// letters of either case, digits and a few non-ASCII letters and spaces.
const std::u32string kAlphabet =
    U":/\\?#@[]%&=+;.-_~ \t\n09aAfFxXtTpPsS%3A%2F%25%E2%82%FF%C3%A9äßé😀例\u00A0\u3000\u2028";

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) vk::codec::append_utf8(out, c);
  return out;
}

std::vector<std::string> link_corpus() {
  std::mt19937_64 rng(kSeed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<std::string> corpus;
  for (const auto& seed : kSeeds) corpus.push_back(utf8(seed));
  while (corpus.size() < kCorpusSize) {
    std::u32string text = kSeeds[pick(kSeeds.size())];
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits; ++e) {
      // Mostly behind the scheme, so that most mutants are still links.
      const std::size_t low = pick(20) == 0 ? 0 : std::min(kPrefix, text.size());
      const std::size_t at = low + pick(text.size() - low + 1);
      switch (pick(4)) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), kAlphabet[pick(kAlphabet.size())]);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1 + pick(3));
          break;
        case 2:
          if (at < text.size()) text[at] = kAlphabet[pick(kAlphabet.size())];
          break;
        default: {
          const auto& other = kSeeds[pick(kSeeds.size())];
          const std::size_t from = kPrefix + pick(other.size() - kPrefix);
          text = text.substr(0, at) + other.substr(from);
          break;
        }
      }
    }
    corpus.push_back(utf8(text));
  }
  return corpus;
}

std::string describe(const std::expected<vk::totp::TotpImportResult, vk::totp::TotpImportError>& r) {
  using vk::totp::TotpImportError;
  if (!r) {
    switch (r.error()) {
      case TotpImportError::Empty: return "empty";
      case TotpImportError::InvalidUri: return "invalid-uri";
      case TotpImportError::NotTotp: return "not-totp";
      case TotpImportError::InvalidSecret: return "invalid-secret";
    }
  }
  return json{{"name", r->name},
              {"issuer", r->issuer ? json(*r->issuer) : json(nullptr)},
              {"secret", std::string(r->secret.view())},
              {"digits", r->digits},
              {"period", r->period},
              {"algorithm", r->algorithm}}
      .dump();
}

TEST(TotpImportNodeDifferential, LinksAgreeWithNodesUrlAndSearchParams) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "node is not installed: the differential is skipped\n");
    std::exit(77);
  }
  vk::test::TempDir dir;
  const auto corpus = link_corpus();
  const auto in_path = dir.path() / "inputs.json";
  const auto out_path = dir.path() / "results.json";
  std::ofstream(in_path) << json(corpus).dump();
  const std::string script = std::string(VK_SOURCE_DIR) + "/core/totp/tests/node/import_stream.mjs";
  const std::string command =
      "node '" + script + "' '" + in_path.string() + "' '" + out_path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out_path);
  const auto results = json::parse(in)["results"];
  ASSERT_EQ(results.size(), corpus.size());

  std::size_t unexplained = 0;
  std::size_t imported = 0;
  std::size_t links = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const auto& node = results[i];
    const std::string kind = node["kind"];
    if (kind == "bare" || kind == "empty") continue;  // not read as a link
    ++links;
    const auto ours = vk::totp::parse_totp_import_text(corpus[i]);
    const std::string mine = describe(ours);
    std::string expected;
    bool agrees = false;
    if (kind == "ok") {
      json fields = node;
      fields.erase("kind");
      expected = json{{"name", fields["name"]},     {"issuer", fields["issuer"]},
                      {"secret", fields["secret"]}, {"digits", fields["digits"]},
                      {"period", fields["period"]}, {"algorithm", fields["algorithm"]}}
                     .dump();
      if (ours) {
        ++imported;
        agrees = mine == expected;
      } else if (ours.error() == vk::totp::TotpImportError::InvalidSecret) {
        // Refused when the secret does not build a generator with the chosen parameters.
        agrees = !vk::totp::totp_from_base32(
                      fields["secret"].get<std::string>(),
                      vk::totp::TotpParameters{fields["period"].get<std::uint64_t>(),
                                               fields["digits"].get<std::uint32_t>(),
                                               vk::totp::parse_totp_algorithm(fields["algorithm"].get<std::string>())})
                      .has_value();
      }
    } else {
      expected = kind == "no-secret" ? "invalid-secret" : kind;
      agrees = mine == expected;
    }
    if (!agrees && ++unexplained <= 25) {
      ADD_FAILURE() << "link " << json(corpus[i]).dump() << ": node " << expected << ", ours "
                    << mine;
    }
  }
  EXPECT_EQ(unexplained, 0u);
  // The corpus must reach the fields, not only the failures.
  EXPECT_GT(links, corpus.size() / 2);
  EXPECT_GT(imported, links / 5);
}

}  // namespace
