// Planning over file tables, the upgrade record's phases and gates, camouflage recognition and the
// small helpers of the upgrade.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vk/hidden_vault/upgrade.hpp"
#include "vk/test/crash_io.hpp"

namespace vk::hidden_vault {
namespace {

// Every entry gets the same id and the same name, so only the runs differ between cases. The
// sorting check below passes two such entries in one table and still expects success, so duplicate
// ids or names are not among the rules tested here.
FileTableEntry entry_with(std::vector<ChunkRun> runs) {
  FileTableEntry e;
  e.id.fill(0x11);
  e.name = "f";
  e.chunks = std::move(runs);
  return e;
}

// Describes count pieces of len bytes each, lying back to back from offset. For example, run(lo +
// 8192, 100, 2) covers lo + 8192 up to, but not including, lo + 8392.
ChunkRun run(std::uint64_t offset, std::uint32_t len, std::uint32_t count) {
  ChunkRun r;
  r.cipher_offset = offset;
  r.cipher_len = len;
  r.count = count;
  return r;
}

TEST(CollectFileExtents, ConsistencyRules) {
  constexpr std::uint64_t lo = 65536;
  // 80 MiB leaves room for a 64 MiB piece starting at lo, so the case with one byte more can fail
  // only on the length limit and not because it runs past hi.
  constexpr std::uint64_t hi = 80 * 1048576;
  struct Case {
    const char* what;
    std::vector<ChunkRun> runs;
    bool consistent;
  };
  // Each inconsistent case breaks its rule by the smallest step, next to a case that just passes.
  // The touching runs are listed in descending order, so neighbours can only be compared after
  // sorting. In the last case the end wraps around to 4085, which is below hi; a plain comparison
  // of that end with hi would accept the run.
  const std::vector<Case> cases = {
      {"empty table", {}, true},
      {"one run", {run(lo, 4096, 3)}, true},
      {"count 0", {run(lo, 4096, 0)}, false},
      {"piece length 27", {run(lo, 27, 1)}, false},
      {"piece length 28", {run(lo, 28, 1)}, true},
      {"piece length 64 MiB", {run(lo, 67108864, 1)}, true},
      {"piece length 64 MiB + 1", {run(lo, 67108865, 1)}, false},
      {"starts below low", {run(lo - 1, 4096, 1)}, false},
      {"ends at high", {run(hi - 4096, 4096, 1)}, true},
      {"ends past high", {run(hi - 4095, 4096, 1)}, false},
      {"touching runs", {run(lo + 4096, 4096, 1), run(lo, 4096, 1)}, true},
      {"overlap by one byte", {run(lo, 4096, 1), run(lo + 4095, 4096, 1)}, false},
      {"end overflows", {run(UINT64_MAX - 10, 4096, 1)}, false},
  };
  for (const auto& c : cases) {
    auto got = collect_file_extents({entry_with(c.runs)}, lo, hi);
    EXPECT_EQ(got.has_value(), c.consistent) << c.what;
  }
  // Sorted by offset across entries.
  auto sorted = collect_file_extents(
      {entry_with({run(lo + 8192, 100, 2)}), entry_with({run(lo, 4096, 1)})}, lo, hi);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, (std::vector<FileExtent>{{lo, 4096, 1}, {lo + 8192, 100, 2}}));
}

// Every piece, every window, every other piece: the definition itself.
std::uint64_t brute_force_span(const std::vector<FileExtent>& xs, std::uint64_t bound) {
  // One piece as a half-open range: s is its first byte, e is one past its last.
  struct P {
    std::uint64_t s, e;
  };
  // Runs are expanded into single pieces, and each is then compared with all of them. The cost
  // grows with the square of the piece count, so this suits only small tables.
  std::vector<P> pieces;
  for (const auto& x : xs)
    for (std::uint64_t i = 0; i < x.count; ++i)
      pieces.push_back({x.offset + i * x.len, x.offset + (i + 1) * x.len});
  std::uint64_t best = 0;
  for (const auto& p : pieces) {
    // The window is the piece widened outwards to whole 4096-byte pages, with its end cut at
    // bound. A piece at 8096 to 8196 gets the window 4096 to 12288.
    const std::uint64_t ws = p.s & ~std::uint64_t{4095};
    const std::uint64_t we = std::min(bound, (p.e + 4095) & ~std::uint64_t{4095});
    std::uint64_t n = 0;
    // Counts pieces sharing at least one byte with the window, normally including p itself. The
    // strict comparisons keep out a piece that ends exactly where the window starts, or starts
    // where it ends.
    for (const auto& q : pieces) n += q.e > ws && q.s < we;
    best = std::max(best, n);
  }
  return best;
}

TEST(MaxPiecesPerPageSpan, KnownTables) {
  struct Case {
    const char* what;
    std::vector<FileExtent> xs;
    std::uint64_t bound;
    std::uint64_t want;
  };
  // In the case of 100-byte pieces, piece 40 lies at 8096 to 8196 and crosses a page boundary, so
  // its window is 4096 to 12288. Pieces 0 to 81 start before 12288, which gives 82. In the bound
  // case, piece 40 lies at 4000 to 4100 and its window would reach 8192, but the bound stops it at
  // 4096, leaving pieces 0 to 40, which is 41.
  const std::vector<Case> cases = {
      {"no pieces", {}, 1 << 20, 0},
      {"one aligned page piece", {{4096, 4096, 1}}, 1 << 20, 1},
      {"page pieces do not share windows", {{4096, 4096, 10}}, 1 << 20, 1},
      {"small pieces around a page boundary", {{4096, 100, 100}}, 1 << 20, 82},
      {"a piece straddling two pages meets both neighbours",
       {{4096, 4000, 1}, {8096, 4000, 1}, {12096, 4000, 1}},
       1 << 20,
       3},
      {"aligned neighbours stay apart",
       {{4096, 4096, 1}, {8192, 4000, 1}, {12192, 4000, 1}},
       1 << 20,
       2},
      {"a bound cuts the window", {{0, 100, 200}}, 4096, 41},
  };
  // The expected numbers are held against both implementations, so a mistake in the brute-force
  // reference shows up here before the random test relies on it.
  for (const auto& c : cases) {
    EXPECT_EQ(max_pieces_per_page_span(c.xs, c.bound), c.want) << c.what;
    EXPECT_EQ(brute_force_span(c.xs, c.bound), c.want) << c.what;
  }
}

TEST(MaxPiecesPerPageSpan, AgreesWithTheDefinitionOnRandomConsistentTables) {
  // The fixed seed makes every run use the same tables, so a failing round number can be
  // reproduced.
  std::mt19937_64 rng(29);
  for (int round = 0; round < 300; ++round) {
    std::vector<FileExtent> xs;
    std::uint64_t at = 65536 + rng() % 9000;
    const int runs = 1 + static_cast<int>(rng() % 6);
    for (int r = 0; r < runs; ++r) {
      const auto len = static_cast<std::uint32_t>(28 + rng() % 9000);
      const auto count = static_cast<std::uint32_t>(1 + rng() % 40);
      xs.push_back({at, len, count});
      // The next run starts at or after the end of this one, with a gap of 0 to 4999 bytes. That
      // keeps the table sorted and free of overlaps, as the function under test may expect.
      at += std::uint64_t{len} * count + rng() % 5000;
    }
    // About half the rounds put the bound beyond the last piece, where it cuts nothing that
    // matters. The others place it up to 5999 bytes before at, so it can fall inside or before the
    // last pieces.
    const std::uint64_t bound = rng() % 2 ? at + 8192 : at - rng() % 6000;
    ASSERT_EQ(max_pieces_per_page_span(xs, bound), brute_force_span(xs, bound))
        << "round " << round;
  }
  // A long run of page-crossing pieces, where only the period of positions matters.
  const std::vector<FileExtent> long_run = {{65536, 262172, 5000}};
  // Each piece is 64 pages and 28 bytes long, so starts move 28 bytes further into the page each
  // time and repeat after 1024 pieces. A piece can share its first and last page with one
  // neighbour each, which makes 3.
  EXPECT_EQ(max_pieces_per_page_span(long_run, UINT64_MAX), 3u);
}

TEST(LargestFreeGap, WalkOverTheExtents) {
  struct Case {
    const char* what;
    std::vector<FileExtent> xs;
    std::uint64_t lo, hi;
    FreeGap want;
  };
  // A gap counts only in whole pages: its start is rounded up and its end down. In the second case
  // 65537 becomes 69632 and the odd 100 bytes at the end are dropped, leaving 9 pages. With no
  // room the result still carries a start, so the length of 0 is what tells a caller that nothing
  // is free.
  const std::vector<Case> cases = {
      {"empty volume", {}, 65536, 65536 + 10 * 4096, {65536, 10 * 4096}},
      {"unaligned ends round inwards", {}, 65537, 65536 + 10 * 4096 + 100, {69632, 9 * 4096}},
      {"gap before and after",
       {{65536 + 8192, 4096, 1}},
       65536,
       65536 + 8 * 4096,
       {65536 + 12288, 5 * 4096}},
      {"lowest of equal gaps wins",
       {{65536 + 8192, 4096, 1}},
       65536,
       65536 + 5 * 4096,
       {65536, 8192}},
      {"no room", {{65536, 4096, 4}}, 65536, 65536 + 4 * 4096, {65536, 0}},
      {"unsorted input",
       {{65536 + 40960, 4096, 1}, {65536, 4096, 1}},
       65536,
       65536 + 12 * 4096,
       {65536 + 4096, 9 * 4096}},
  };
  for (const auto& c : cases) EXPECT_EQ(largest_free_gap(c.xs, c.lo, c.hi), c.want) << c.what;
}

TEST(ConversionChecks, StagingNeedsLargestPiecePlusTwoPages) {
  // Largest piece 1,048,604 bytes: need 1,056,796. 259 free pages suffice, 258 lack 28 bytes.
  constexpr std::uint64_t band = 65536;
  const std::vector<FileExtent> xs = {{band, 1048604, 1}};
  // The first page boundary after the piece. Measuring hi from here makes the free space an exact
  // number of pages: 258 pages are 1,056,768 bytes, 28 short of the need.
  const std::uint64_t gap_start = (band + 1048604 + 4095) & ~std::uint64_t{4095};
  EXPECT_EQ(staging_shortfall(xs, band, gap_start + 259 * 4096), 0u);
  EXPECT_EQ(staging_shortfall(xs, band, gap_start + 258 * 4096), 28u);
  // With no pieces the two extra pages are still required, so a single free page falls 4096 bytes
  // short.
  EXPECT_EQ(staging_shortfall({}, band, band + 4096), 4096u);
}

TEST(ConversionChecks, DamageReserve) {
  // The reserve is one per hundred pieces, rounded down and held between 8 and 64. So 899 pieces
  // still give 8, 900 give 9, and anything from 6400 upwards stays at 64.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 8}, {500, 8}, {899, 8}, {900, 9}, {3000, 30}, {6400, 64}, {100000, 64}};
  for (auto [pieces, want] : cases) EXPECT_EQ(conversion_damage_reserve(pieces), want) << pieces;
}

TEST(ConversionChecks, NoticeTexts) {
  EXPECT_EQ(precheck_notice(PrecheckCode::TooSmall), "UPGRADE_TOO_SMALL");
  EXPECT_EQ(precheck_notice(PrecheckCode::InconsistentTable), "UPGRADE_INCONSISTENT_TABLE");
  EXPECT_EQ(precheck_notice(PrecheckCode::FileListTooLong), "UPGRADE_FILE_LIST_TOO_LONG");
  EXPECT_EQ(precheck_notice(PrecheckCode::NoStagingSpace), "UPGRADE_NO_STAGING_SPACE");
  EXPECT_EQ(precheck_notice(PrecheckCode::UnsafeDrive), "UPGRADE_UNSAFE_DRIVE");
}

TEST(UpgradeRecord, PhasesAndGates) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  // Builds a record from the four facts that decide the phase. Each case below moves one step on:
  // headers wiped, cleanup gone, legacy key gone with a wipe cursor set.
  const auto state = [&](bool wiped, bool cleanup, bool legacy_key,
                         std::optional<std::uint64_t> cursor) {
    UpgradeState u;
    u.headers_wiped = wiped;
    if (cleanup) u.cleanup = Cleanup{};
    if (legacy_key) u.legacy_storage_key = WipedKey32(key);
    u.wipe_cursor = cursor;
    return u;
  };
  struct Case {
    const char* what;
    UpgradeState u;
    UpgradePhase phase;
    std::optional<std::string> reseal_error;  // nullopt: passes
    // The value the reseal gate returns when it passes: true while the legacy storage key is still
    // held, false once it is gone. It is not looked at when reseal_error is set.
    bool reseal_work;
    std::optional<std::string> wipe_error;
  };
  const std::vector<Case> cases = {
      {"created", state(false, true, true, {}), UpgradePhase::HeaderWipe,
       "upgrade_not_ready_for_pieces", false, "upgrade_not_ready_for_wipe"},
      {"headers wiped", state(true, true, true, {}), UpgradePhase::HeaderConversion,
       "upgrade_not_ready_for_pieces", false, "upgrade_not_ready_for_wipe"},
      {"reseal", state(true, false, true, {}), UpgradePhase::Reseal, std::nullopt, true,
       "upgrade_not_ready_for_wipe"},
      {"wipe", state(true, false, false, 1 << 20), UpgradePhase::Wipe, std::nullopt, false,
       std::nullopt},
      {"wipe without cursor", state(true, false, false, {}), UpgradePhase::Inconsistent,
       std::nullopt, false, "wipe_cursor_missing"},
  };
  // The phase and both gates are checked on the same record, so they cannot drift apart. The last
  // case shows the difference: the reseal gate passes with no work left, while the wipe gate
  // refuses because it has no position to continue from.
  for (const auto& c : cases) {
    VolumeData v;
    v.upgrade = c.u;
    EXPECT_EQ(upgrade_phase(v), c.phase) << c.what;
    auto reseal = check_reseal_gate(c.u);
    if (c.reseal_error) {
      ASSERT_FALSE(reseal) << c.what;
      EXPECT_EQ(reseal.error().kind, HiddenVaultErrorKind::Config);
      EXPECT_EQ(reseal.error().text, *c.reseal_error) << c.what;
    } else {
      ASSERT_TRUE(reseal) << c.what;
      EXPECT_EQ(*reseal, c.reseal_work) << c.what;
    }
    auto wipe = check_wipe_gate(c.u);
    if (c.wipe_error) {
      ASSERT_FALSE(wipe) << c.what;
      EXPECT_EQ(wipe.error().text, *c.wipe_error) << c.what;
    } else {
      EXPECT_TRUE(wipe) << c.what;
    }
  }
  // Volume data without an upgrade record is in no phase at all, which is distinct from
  // Inconsistent.
  EXPECT_EQ(upgrade_phase(VolumeData{}), UpgradePhase::None);
}

TEST(Camouflage, RecognisedByTheLongestSignature) {
  // Pads the head with 0x5a up to size and never shortens it. The filler is not zero, so it cannot
  // complete a signature that contains zero bytes.
  const auto image_with = [](vk::test::Image head, std::size_t size) {
    head.resize(std::max(size, head.size()), 0x5a);
    return head;
  };
  const auto iso = camouflage_signature(1);
  // This must stop the test on failure, because the checks below step 32768 bytes into the
  // signature.
  ASSERT_EQ(iso.size(), 32775u);
  // The signatures byte for byte: zip is "PK" 03 04 0A 00 and 24 zero bytes; iso is 32768 zero
  // bytes, then 01 "CD001" 01.
  vk::test::Image zip_sig = {'P', 'K', 0x03, 0x04, 0x0A, 0x00};
  zip_sig.resize(30, 0);
  EXPECT_EQ(camouflage_signature(0), zip_sig);
  EXPECT_TRUE(std::all_of(iso.begin(), iso.begin() + 32768, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(vk::test::Image(iso.begin() + 32768, iso.end()),
            (vk::test::Image{0x01, 'C', 'D', '0', '0', '1', 0x01}));
  EXPECT_EQ(camouflage_signature(4), (vk::test::Image{'E', 'R', 0x02, 0x00}));
  EXPECT_TRUE(camouflage_signature(5).empty());
  vk::test::Image zeros_only(32768, 0);
  struct Case {
    const char* what;
    vk::test::Image image;
    std::optional<std::uint8_t> kind;
  };
  // The cut-short iso has all 32768 leading zeros but filler where the marker belongs, so zeros
  // alone must not be recognised. The vhd heads are spelled out by hand instead of taken from
  // camouflage_signature, which pins the exact letters.
  const std::vector<Case> cases = {
      {"zip", image_with(camouflage_signature(0), 70000), 0},
      {"iso", image_with(iso, 70000), 1},
      {"iso head cut short", image_with(zeros_only, 70000), std::nullopt},
      {"vmdk", image_with(camouflage_signature(2), 100), 2},
      {"vhd has two n", image_with({'c', 'o', 'n', 'n', 'e', 'c', 't', 'i', 'x'}, 100), 3},
      {"the vhd trailer cookie is not the head",
       image_with({'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'}, 100), std::nullopt},
      {"dmg", image_with(camouflage_signature(4), 100), 4},
      {"shorter than four bytes", {'K', 'D', 'M'}, std::nullopt},
      {"random", image_with({1, 2, 3, 4}, 100), std::nullopt},
  };
  for (const auto& c : cases) {
    vk::test::CrashDisk disk(c.image);
    auto file = disk.open();
    EXPECT_EQ(detect_camouflage(*file, c.image.size()), c.kind) << c.what;
  }
}

TEST(RegionPieces, FreeSlotsAvoidTheLiveLegacyIndex) {
  auto layout = compute_v14_layout(1048576, 3 * 1048576);
  ASSERT_TRUE(layout);
  const std::uint64_t file_len = 4 * 1048576;
  const std::uint64_t w = key_zone_start(file_len);
  // Even legacy generation: the live index starts the band, over S0.
  auto even = collect_region_iovecs(file_len, *layout, 0, 5000);
  // Two 156-byte ranges come first, then the free slots. S0 is left out because the live index
  // lies over it, and listing it would offer bytes that are still in use. With an index length of
  // 0 below, S0 returns and the count becomes 5.
  ASSERT_EQ(even.size(), 4u);
  EXPECT_EQ(even[0], (ByteRange{w + 9216, w + 9216 + 156}));
  EXPECT_EQ(even[1], (ByteRange{w + 13312, w + 13312 + 156}));
  EXPECT_EQ(even[2], (ByteRange{layout->s1, layout->s1 + 4096}));
  EXPECT_EQ(even[3], (ByteRange{layout->s2, layout->s2 + 4096}));
  // No live index: all three slots.
  EXPECT_EQ(collect_region_iovecs(file_len, *layout, 0, 0).size(), 5u);
}

TEST(RandomBytes, OneCallFillsAnyLength) {
  // Length 0 must succeed with an empty result and not count as a failure.
  for (std::size_t n : {0u, 1u, 284u, 70000u}) {
    auto bytes = random_byte_vec(n);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), n);
  }
  auto a = random_byte_vec(64);
  auto b = random_byte_vec(64);
  // Two independent draws of 64 bytes being equal is practically impossible, so a match means the
  // buffer was not filled with fresh random data.
  EXPECT_NE(*a, *b);
  const auto e = upgrade_error_from_code(5);
  EXPECT_EQ(e.kind, HiddenVaultErrorKind::Crypto);
  EXPECT_NE(e.text.find("os error 5"), std::string::npos) << e.text;
}

}  // namespace
}  // namespace vk::hidden_vault
