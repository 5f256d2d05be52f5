// Our Argon2id engine against RFC 9106 and, byte for byte, against libargon2 (the oracle), in
// every block-compression variant this processor runs.
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "blake2b.hpp"
#include "vk/crypto/argon2id_engine.hpp"
#include "vk/crypto/argon2id_memory.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::crypto {
namespace {

using argon2::Fill;
using vk::test::to_hex;

std::vector<Fill> fills_here() {
  std::vector<Fill> out;
  for (Fill f : {Fill::portable, Fill::sse2, Fill::avx2, Fill::avx512})
    if (argon2::fill_supported(f)) out.push_back(f);
  return out;
}

Bytes engine(const argon2::Inputs& in, std::size_t tag_length, Fill fill, unsigned threads) {
  Bytes tag(tag_length);
  auto done = argon2::derive(in, tag, {.fill = fill, .max_threads = threads});
  EXPECT_TRUE(done.has_value()) << argon2::fill_name(fill);
  return tag;
}

Bytes oracle(const argon2::Inputs& in, std::size_t tag_length) {
  Bytes tag(tag_length);
  auto ptr = [](std::span<const std::uint8_t> s) {
    return const_cast<std::uint8_t*>(s.empty() ? nullptr : s.data());
  };
  argon2_context ctx{};
  ctx.out = tag.data();
  ctx.outlen = static_cast<std::uint32_t>(tag_length);
  ctx.pwd = ptr(in.password);
  ctx.pwdlen = static_cast<std::uint32_t>(in.password.size());
  ctx.salt = ptr(in.salt);
  ctx.saltlen = static_cast<std::uint32_t>(in.salt.size());
  ctx.secret = ptr(in.secret);
  ctx.secretlen = static_cast<std::uint32_t>(in.secret.size());
  ctx.ad = ptr(in.associated_data);
  ctx.adlen = static_cast<std::uint32_t>(in.associated_data.size());
  ctx.t_cost = in.passes;
  ctx.m_cost = in.memory_kib;
  ctx.lanes = in.lanes;
  ctx.threads = in.lanes;
  ctx.version = ARGON2_VERSION_13;
  EXPECT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  return tag;
}

TEST(Blake2bTest, MatchesRfc7693AndOpenSsl) {
  Bytes abc = {'a', 'b', 'c'};
  Bytes digest(64);
  detail::Blake2b::hash(digest, abc);
  EXPECT_EQ(to_hex(digest),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // Lengths around the 128-byte block edges, fed in two uneven pieces, against OpenSSL.
  for (std::size_t n : {0u, 1u, 127u, 128u, 129u, 255u, 256u, 257u, 1000u}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes expected(64);
    unsigned len = 0;
    ASSERT_EQ(EVP_Digest(data.data(), n, expected.data(), &len, EVP_blake2b512(), nullptr), 1);
    detail::Blake2b h(64);
    const std::size_t half = n / 3;
    h.update(std::span(data).first(half));
    h.update(std::span(data).subspan(half));
    Bytes got(64);
    h.finalize(got.data());
    EXPECT_EQ(to_hex(got), to_hex(expected)) << n;
  }
}

TEST(Argon2EngineTest, Rfc9106VectorInEveryVariant) {
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  const argon2::Inputs in{password, salt, secret, ad, 32, 3, 4};
  for (Fill fill : fills_here()) {
    for (unsigned threads : {1u, 4u}) {
      EXPECT_EQ(to_hex(engine(in, 32, fill, threads)),
                "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659")
          << argon2::fill_name(fill) << " threads " << threads;
    }
  }
}

TEST(Argon2EngineTest, MatchesLibargon2OnRandomParameters) {
  std::mt19937 rng(0x25a2);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  auto bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(pick(0, 255));
    return b;
  };
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t lanes = pick(1, 8);
    // Mostly small memories, some up to several MiB; many not a multiple of 4 x lanes.
    const std::uint32_t memory =
        round % 8 == 7 ? pick(2048, 6144) : pick(8 * lanes, 8 * lanes + 600);
    const std::uint32_t passes = pick(1, 5);
    static const std::size_t kTags[] = {4, 16, 31, 32, 33, 63, 64, 65, 96, 127, 128};
    const std::size_t tag_length = kTags[round % std::size(kTags)];
    const Bytes password = round % 5 == 0 ? Bytes{} : bytes(round % 5 == 1 ? 700 : pick(1, 64));
    const Bytes salt = bytes(pick(16, round % 3 == 0 ? 300 : 32));
    const Bytes secret = round % 2 ? bytes(pick(1, 200)) : Bytes{};
    const Bytes ad = round % 3 == 1 ? bytes(pick(1, 200)) : Bytes{};
    const argon2::Inputs in{password, salt, secret, ad, memory, passes, lanes};
    const std::string expected = to_hex(oracle(in, tag_length));
    for (Fill fill : fills_here()) {
      // All lanes on their own thread, and fewer threads than lanes.
      for (unsigned threads : {lanes, 2u}) {
        EXPECT_EQ(to_hex(engine(in, tag_length, fill, threads)), expected)
            << argon2::fill_name(fill) << " m=" << memory << " t=" << passes << " p=" << lanes
            << " threads=" << threads << " tag=" << tag_length;
      }
    }
  }
}

// The kernel lists avx512f and avx512vl among a processor's flags only when it also saves their
// register state, which is what the run-time check asks of CPUID and XCR0 on its own.
TEST(Argon2EngineTest, Avx512ChosenWhereverTheKernelOffersIt) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) flags.insert(word);
    break;
  }
  if (flags.empty()) GTEST_SKIP() << "no processor flags in /proc/cpuinfo";
  const bool offered = flags.contains("avx512f") && flags.contains("avx512vl");
  EXPECT_EQ(argon2::fill_supported(Fill::avx512), offered);
  EXPECT_EQ(argon2::fill_supported(Fill::avx2), flags.contains("avx2"));
  EXPECT_EQ(argon2::best_fill(), offered                  ? Fill::avx512
                                 : flags.contains("avx2") ? Fill::avx2
                                                          : Fill::sse2);
}

TEST(Argon2EngineTest, RefusesWhatArgon2idDoesNotAccept) {
  const Bytes salt(16, 1);
  struct Case {
    Argon2idParams params;
    int code;
  } cases[] = {
      {{3, 64, 1, 1}, ARGON2_OUTPUT_TOO_SHORT},
      {{std::size_t{1} << 32, 64, 1, 1}, ARGON2_OUTPUT_TOO_LONG},
      {{32, 64, 1, 0}, ARGON2_LANES_TOO_FEW},
      {{32, 64, 1, 0x1000000}, ARGON2_LANES_TOO_MANY},
      {{32, 7, 1, 1}, ARGON2_MEMORY_TOO_LITTLE},
      {{32, 31, 1, 4}, ARGON2_MEMORY_TOO_LITTLE},
      {{32, 64, 0, 1}, ARGON2_TIME_TOO_SMALL},
      // Several limits broken: the output length is named first, memory before passes.
      {{3, 7, 0, 0}, ARGON2_OUTPUT_TOO_SHORT},
      {{32, 7, 0, 1}, ARGON2_MEMORY_TOO_LITTLE},
  };
  for (const auto& c : cases) {
    auto r = argon2id_derive(as_bytes("pw"), salt, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("key derivation failed: invalid parameters: ") +
                                       argon2_error_message(c.code));
  }
  EXPECT_EQ(std::string("Memory allocation error"),
            argon2_error_message(ARGON2_MEMORY_ALLOCATION_ERROR));
  EXPECT_EQ(std::string("Threading failure"), argon2_error_message(ARGON2_THREAD_FAIL));
}

#if defined(VORNAKITE_TEST_HOOKS)
// What a failed step leaves behind: the region mapped and unmapped, and no thread running.
struct SeamLog {
  static inline std::vector<std::pair<void*, std::size_t>> maps, unmaps;
  static inline unsigned refuse_from = 0;
  static void* map(std::size_t n) {
    void* p = testing::real_argon2_system_calls().map(n);
    maps.emplace_back(p, n);
    return p;
  }
  static void* map_fails(std::size_t) { return nullptr; }
  static int unmap(void* p, std::size_t n) {
    unmaps.emplace_back(p, n);
    return testing::real_argon2_system_calls().unmap(p, n);
  }
  static bool may_start(unsigned worker) { return worker < refuse_from; }
};

class Argon2SeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SeamLog::maps.clear();
    SeamLog::unmaps.clear();
    previous_ =
        testing::set_argon2_system_calls({SeamLog::map, SeamLog::unmap, SeamLog::may_start});
  }
  void TearDown() override { testing::set_argon2_system_calls(previous_); }
  testing::Argon2SystemCalls previous_{};
};

TEST_F(Argon2SeamTest, FailedMappingGivesMemoryAllocationError) {
  testing::set_argon2_system_calls({SeamLog::map_fails, SeamLog::unmap, SeamLog::may_start});
  auto r = argon2id_derive(as_bytes("pw"), Bytes(16, 2), {32, 1024, 2, 4});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "key derivation failed: Argon2id failed: Memory allocation error");
  EXPECT_TRUE(SeamLog::unmaps.empty());
  EXPECT_EQ(testing::argon2_mapped_bytes(), 0u);
  EXPECT_EQ(testing::argon2_running_threads(), 0u);
}

TEST_F(Argon2SeamTest, FailedThreadStartReleasesEverything) {
  // The first helper starts, the second is refused: the started one must be stopped and joined.
  SeamLog::refuse_from = 2;
  const Bytes password = {'p', 'w'}, salt(16, 2);
  Bytes tag(32);
  auto r = argon2::derive({password, salt, {}, {}, 1024, 2, 4}, tag,
                          {.fill = argon2::best_fill(), .max_threads = 4});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), argon2::Failure::threads);
  ASSERT_EQ(SeamLog::maps.size(), 1u);
  ASSERT_EQ(SeamLog::unmaps.size(), 1u);
  EXPECT_EQ(SeamLog::unmaps[0], SeamLog::maps[0]);
  EXPECT_EQ(testing::argon2_mapped_bytes(), 0u);
  EXPECT_EQ(testing::argon2_running_threads(), 0u);

  SeamLog::refuse_from = 1;  // no helper at all
  auto wrapped = argon2id_derive(as_bytes("pw"), salt, {32, 1024, 2, 4});
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "key derivation failed: Argon2id failed: Threading failure");
  EXPECT_EQ(testing::argon2_mapped_bytes(), 0u);

  // A single lane needs no helper, so it still succeeds; the region is released afterwards too.
  SeamLog::maps.clear();
  SeamLog::unmaps.clear();
  auto single = argon2id_derive(as_bytes("pw"), salt, {32, 1024, 2, 1});
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_EQ(SeamLog::unmaps, SeamLog::maps);
  EXPECT_EQ(testing::argon2_mapped_bytes(), 0u);
  SeamLog::refuse_from = 0;
}

// A region faulted in ahead: what /proc/self/smaps says of the mapping that starts at `start`.
struct MappingFacts {
  std::size_t size_kib = 0, rss_kib = 0;
  std::string flags;
};
MappingFacts mapping_at(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  char head[32];
  std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(start));
  MappingFacts facts;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find('-') != std::string::npos && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(' ') > line.find('-')) {
      inside = line.rfind(head, 0) == 0;
      continue;
    }
    if (!inside) continue;
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "Size:") in >> facts.size_kib;
    if (key == "Rss:") in >> facts.rss_kib;
    if (key == "VmFlags:") facts.flags = line;
  }
  return facts;
}

// The order of maps and unmaps, and whether each region held only zeros when it was unmapped.
struct RegionLog {
  struct Event {
    bool map;
    void* at;
    std::size_t length;
    bool zero;
  };
  static inline std::vector<Event> events;
  static void* map(std::size_t n) {
    void* p = testing::real_argon2_system_calls().map(n);
    events.push_back({true, p, n, true});
    return p;
  }
  static int unmap(void* p, std::size_t n) {
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    events.push_back({false, p, n, std::all_of(bytes, bytes + n, [](auto b) { return b == 0; })});
    return testing::real_argon2_system_calls().unmap(p, n);
  }
  static bool may_start(unsigned) { return true; }
};

class Argon2PreparedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegionLog::events.clear();
    previous_ =
        testing::set_argon2_system_calls({RegionLog::map, RegionLog::unmap, RegionLog::may_start});
  }
  void TearDown() override { testing::set_argon2_system_calls(previous_); }
  testing::Argon2SystemCalls previous_{};
};

TEST_F(Argon2PreparedMemoryTest,
       FaultedInAheadAdvisedForHugePagesThenWipedAndUnmappedByTheDerivation) {
  const Argon2idParams params{32, 64 * 1024, 2, 4};
  const Bytes salt(16, 7);
  auto plain = argon2id_derive(as_bytes("pw"), salt, params);
  ASSERT_TRUE(plain);
  RegionLog::events.clear();

  auto memory = prepare_argon2id_memory(params);
  ASSERT_FALSE(memory.empty());
  memory.wait();
  ASSERT_EQ(RegionLog::events.size(), 1u);
  const auto region = RegionLog::events[0];
  const MappingFacts facts = mapping_at(region.at);
  // Every page is there before the derivation starts, in a mapping meant for huge pages and
  // kept out of core dumps.
  EXPECT_EQ(facts.size_kib * 1024, region.length);
  EXPECT_EQ(facts.rss_kib * 1024, region.length);
  EXPECT_NE(facts.flags.find(" hg"), std::string::npos) << facts.flags;
  EXPECT_NE(facts.flags.find(" dd"), std::string::npos) << facts.flags;

  auto prepared = argon2id_derive(as_bytes("pw"), salt, params, std::move(memory));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(Bytes(prepared->bytes().begin(), prepared->bytes().end()),
            Bytes(plain->bytes().begin(), plain->bytes().end()));
  // No second mapping: the prepared one was used, wiped, and unmapped.
  ASSERT_EQ(RegionLog::events.size(), 2u);
  EXPECT_FALSE(RegionLog::events[1].map);
  EXPECT_EQ(RegionLog::events[1].at, region.at);
  EXPECT_EQ(RegionLog::events[1].length, region.length);
  EXPECT_TRUE(RegionLog::events[1].zero);
  EXPECT_EQ(mapping_at(region.at).size_kib, 0u);
  EXPECT_EQ(testing::argon2_mapped_bytes(), 0u);
  EXPECT_EQ(testing::argon2_running_threads(), 0u);
}

TEST_F(Argon2PreparedMemoryTest, RegionNotTakenIsUnmappedUnusedAndItsFaultingStopped) {
  const Bytes salt(16, 7);
  struct Case {
    const char* name;
    Argon2idParams prepared;
    std::optional<Argon2idParams> derived;  // none: the region is dropped, never given
  };
  const Case cases[] = {
      {"dropped while faulting in", {32, 256 * 1024, 2, 4}, std::nullopt},
      {"other memory cost", {32, 64 * 1024, 2, 4}, Argon2idParams{32, 32 * 1024, 2, 4}},
      {"larger memory cost", {32, 32 * 1024, 2, 4}, Argon2idParams{32, 64 * 1024, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegionLog::events.clear();
    std::optional<Bytes> expected;
    if (c.derived) {
      testing::set_argon2_system_calls(testing::real_argon2_system_calls());
      auto plain = argon2id_derive(as_bytes("pw"), salt, *c.derived);
      ASSERT_TRUE(plain);
      expected = Bytes(plain->bytes().begin(), plain->bytes().end());
      testing::set_argon2_system_calls({RegionLog::map, RegionLog::unmap, RegionLog::may_start});
    }
    {
      auto memory = prepare_argon2id_memory(c.prepared);
      ASSERT_FALSE(memory.empty());
      if (c.derived) {
        auto derived = argon2id_derive(as_bytes("pw"), salt, *c.derived, std::move(memory));
        ASSERT_TRUE(derived);
        EXPECT_EQ(Bytes(derived->bytes().begin(), derived->bytes().end()), *expected);
      }
    }
    // The unused region goes first, before the derivation maps its own: the two are never
    // both held, and what the derivation used is wiped before it goes.
    const auto& e = RegionLog::events;
    ASSERT_EQ(e.size(), c.derived ? 4u : 2u);
    EXPECT_TRUE(e[0].map);
    EXPECT_FALSE(e[1].map);
    EXPECT_EQ(e[1].at, e[0].at);
    if (c.derived) {
      EXPECT_TRUE(e[2].map);
      EXPECT_FALSE(e[3].map);
      EXPECT_EQ(e[3].at, e[2].at);
      EXPECT_TRUE(e[3].zero);
    }
    EXPECT_EQ(testing::argon2_mapped_bytes(), 0u);
    EXPECT_EQ(testing::argon2_running_threads(), 0u);
  }
}

// More fault-in threads than lanes, lanes that do not end on a page, a region taken while it is
// still being faulted in: every page is there once the threads are done, the derivation gives the
// same tag as on memory of its own, and nothing is left behind.
TEST_F(Argon2PreparedMemoryTest, FaultedInByAnyNumberOfThreadsAndHandedOverAtAnyMoment) {
  struct Case {
    const char* name;
    std::uint32_t memory_kib, lanes;
    unsigned fault_threads;
  };
  const Case cases[] = {
      {"four lanes, sixteen threads", 64 * 1024, 4, 16},
      {"four lanes, three threads", 64 * 1024, 4, 3},
      {"one lane, five threads", 8 * 1024, 1, 5},
      {"lanes of 1000 KiB, seven threads", 3000, 3, 7},
      {"more threads than pages", 1024, 2, 64},
  };
  const Bytes password = {'p', 'w'}, salt(16, 9);
  const argon2::Options options{.fill = argon2::best_fill(), .max_threads = 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const argon2::Inputs inputs{password, salt, {}, {}, c.memory_kib, 2, c.lanes};
    Bytes expected(32);
    ASSERT_TRUE(argon2::derive(inputs, expected, options));
    for (const bool waited : {true, false}) {
      SCOPED_TRACE(waited ? "faulted in before the hand-over" : "handed over at once");
      RegionLog::events.clear();
      auto memory = argon2::Memory::prepare(c.memory_kib, c.lanes, options, c.fault_threads);
      ASSERT_FALSE(memory.empty());
      ASSERT_EQ(RegionLog::events.size(), 1u);
      const auto region = RegionLog::events[0];
      if (waited) {
        memory.wait();
        EXPECT_EQ(mapping_at(region.at).rss_kib * 1024, region.length);
      }
      Bytes tag(32);
      ASSERT_TRUE(argon2::derive(inputs, tag, options, std::move(memory)));
      EXPECT_EQ(tag, expected);
      ASSERT_EQ(RegionLog::events.size(), 2u);
      EXPECT_EQ(RegionLog::events[1].at, region.at);
      EXPECT_TRUE(RegionLog::events[1].zero);
      EXPECT_EQ(testing::argon2_mapped_bytes(), 0u);
      EXPECT_EQ(testing::argon2_running_threads(), 0u);
    }
  }
}

TEST_F(Argon2PreparedMemoryTest, NothingPreparedForCostsOutOfBoundsOrWithoutMemory) {
  for (const Argon2idParams& p : {Argon2idParams{32, 1024, 2, 0}, Argon2idParams{32, 4, 2, 1},
                                  Argon2idParams{32, 1024, 0, 4}}) {
    EXPECT_TRUE(prepare_argon2id_memory(p).empty());
  }
  EXPECT_TRUE(RegionLog::events.empty());
  testing::set_argon2_system_calls({SeamLog::map_fails, SeamLog::unmap, SeamLog::may_start});
  EXPECT_TRUE(prepare_argon2id_memory({32, 1024, 2, 4}).empty());
  EXPECT_EQ(testing::argon2_running_threads(), 0u);
}
#endif

}  // namespace
}  // namespace vk::crypto
