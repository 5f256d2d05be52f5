// Argon2id (RFC 9106, version 0x13): H0 and the variable-length hash H' over our BLAKE2b, the
// block memory, and the pass/slice schedule over worker threads. The block compression itself
// lives in argon2id_fill_*.cpp, one source per instruction set.
#include <cpuid.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <cerrno>
#include <cstring>
#include <latch>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "argon2id_fill.hpp"
#include "blake2b.hpp"
#include "vk/crypto/argon2id_engine.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::crypto::argon2 {
namespace {

using detail::Block;
using detail::Scratch;
using vk::crypto::detail::Blake2b;

static_assert(std::endian::native == std::endian::little,
              "blocks are stored as little-endian words");
static_assert(sizeof(Block) == 1024);

constexpr std::uint32_t kVersion = 0x13;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// --- System seams --------------------------------------------------------------------------

// Reserves a region aligned to a huge page so the kernel can back it with 2 MiB pages, keeps it
// out of core dumps, and returns it (length is a multiple of kHugePage).
void* map_blocks(std::size_t length) {
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = start + length + kHugePage - (aligned + length);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* region = reinterpret_cast<void*>(aligned);
  // Advice only: without huge pages the derivation is slower, not wrong.
  ::madvise(region, length, MADV_HUGEPAGE);
  ::madvise(region, length, MADV_DONTDUMP);
  return region;
}

int unmap_blocks(void* address, std::size_t length) {
  return ::munmap(address, length);
}

bool always_start(unsigned) {
  return true;
}

struct Calls {
  void* (*map)(std::size_t);
  int (*unmap)(void*, std::size_t);
  bool (*may_start_thread)(unsigned);
};

constexpr Calls kRealCalls{map_blocks, unmap_blocks, always_start};

#if defined(VORNAKITE_TEST_HOOKS)
Calls g_argon2_calls = kRealCalls;
const Calls& calls() {
  return g_argon2_calls;
}
std::atomic<std::size_t> g_mapped_bytes{0};
std::atomic<std::size_t> g_running_threads{0};
void count_mapping(std::ptrdiff_t delta) {
  g_mapped_bytes += static_cast<std::size_t>(delta);
}
void count_thread(int delta) {
  g_running_threads += static_cast<std::size_t>(delta);
}
#else
const Calls& calls() {
  return kRealCalls;
}
void count_mapping(std::ptrdiff_t) {}
void count_thread(int) {}
#endif

// --- Faulting a region in ahead ---------------------------------------------------------------

#if !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

// One huge page: the unit a fault-in thread takes at a time, so that a change of phase is seen
// within a page's fault, and the order below is kept to a page.
constexpr std::size_t kFaultStep = kHugePage;
constexpr std::uintptr_t kPage = 4096;

// What the threads that fault a region in do now.
enum Phase : int {
  // Before the derivation: a write of one zero byte per page (nothing changes in a region that
  // holds nothing yet). Not MADV_POPULATE_WRITE: that call holds the process's memory map for
  // reading while the kernel compacts memory for each huge page, and every other thread's mapping,
  // unmapping or locking of memory (the picture's decoding, the secret buffers' mlock) would
  // wait behind it; a page fault locks only this region.
  kTouch,
  // Beside the derivation's first pass: the kernel faults the rest in without changing a byte,
  // so the pages the fill has written already stay as they are.
  kPopulate,
  kStop,
};

struct FaultState {
  std::atomic<int> phase{kTouch};
  std::atomic<int> touching{0};  // threads inside a step of writes
};

// The region as the first pass will want it: a page of every lane in turn, front to back (the
// lanes are filled side by side, each from its start), then the threads' scratch areas after the
// blocks. Page g of that order goes to thread g mod threads, so however many threads fault it in,
// the front of every lane comes first and the pass seldom meets a page that is not there yet.
struct FaultOrder {
  std::uint8_t* region = nullptr;
  std::size_t length = 0;
  std::size_t lane_bytes = 0;
  std::uint32_t lanes = 0;

  std::size_t rows() const { return (lane_bytes + kFaultStep - 1) / kFaultStep; }
  std::size_t steps() const {
    const std::size_t blocks_end = lane_bytes * lanes;
    return rows() * lanes + (length - blocks_end + kFaultStep - 1) / kFaultStep;
  }
  // The bytes of step g: a lane's page, or a page of what follows the blocks.
  std::span<std::uint8_t> step(std::size_t g) const {
    const std::size_t in_blocks = rows() * lanes;
    if (g < in_blocks) {
      const std::size_t lane = g % lanes, row = g / lanes;
      const std::size_t at = row * kFaultStep;
      return {region + lane * lane_bytes + at, std::min(kFaultStep, lane_bytes - at)};
    }
    const std::size_t at = lane_bytes * lanes + (g - in_blocks) * kFaultStep;
    return {region + at, std::min(kFaultStep, length - at)};
  }
};

// Faults in steps first, first + every, ... of `order`, until done or stopped.
void fault_in(const FaultOrder& order, std::size_t first, std::size_t every, FaultState& state) {
  const std::size_t steps = order.steps();
  for (std::size_t g = first; g < steps;) {
    // A lane need not end on a page: a step's first page may be shared with the one before it
    // (written to twice, which changes nothing before the hand-over and is refused by no one).
    const auto bytes = order.step(g);
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t end = begin + bytes.size();
    const std::uintptr_t first_page = begin & ~(kPage - 1);
    state.touching.fetch_add(1);
    if (state.phase.load() == kTouch) {
      for (std::uintptr_t page = first_page; page < end; page += kPage)
        *reinterpret_cast<volatile std::uint8_t*>(std::max(page, begin)) = 0;
      state.touching.fetch_sub(1);
      g += every;
      continue;
    }
    state.touching.fetch_sub(1);
    if (state.phase.load() == kStop) return;
    if (::madvise(reinterpret_cast<void*>(first_page), end - first_page, MADV_POPULATE_WRITE) ==
        0) {
      g += every;
    } else if (errno != EINTR) {
      return;  // an older kernel, or out of memory: the fill faults in the rest
    }
  }
}

// --- Hashes ----------------------------------------------------------------------------------

void wipe(void* p, std::size_t n) {
  ::explicit_bzero(p, n);
}

// H'^T(a || b): BLAKE2b directly up to 64 bytes, else a chain of 64-byte digests of which each
// gives its first 32 bytes, the last one all of its (T - 32r) bytes.
void hash_prime(std::span<std::uint8_t> out, std::span<const std::uint8_t> a,
                std::span<const std::uint8_t> b) {
  const auto length = static_cast<std::uint32_t>(out.size());
  if (out.size() <= Blake2b::kMaxDigest) {
    Blake2b h(out.size());
    h.update_le32(length);
    h.update(a);
    h.update(b);
    h.finalize(out.data());
    return;
  }
  std::uint8_t v[Blake2b::kMaxDigest];
  {
    Blake2b h(Blake2b::kMaxDigest);
    h.update_le32(length);
    h.update(a);
    h.update(b);
    h.finalize(v);
  }
  const std::size_t r = (out.size() + 31) / 32 - 2;
  std::memcpy(out.data(), v, 32);
  for (std::size_t i = 2; i <= r; ++i) {
    Blake2b::hash(v, v);
    std::memcpy(out.data() + 32 * (i - 1), v, 32);
  }
  Blake2b::hash(out.subspan(32 * r), v);
  wipe(v, sizeof v);
}

void hash_h0(std::uint8_t (&h0)[64], const Inputs& in, std::uint32_t tag_length) {
  Blake2b h(64);
  h.update_le32(in.lanes);
  h.update_le32(tag_length);
  h.update_le32(in.memory_kib);
  h.update_le32(in.passes);
  h.update_le32(kVersion);
  h.update_le32(static_cast<std::uint32_t>(detail::kArgon2idType));
  for (const auto field : {in.password, in.salt, in.secret, in.associated_data}) {
    h.update_le32(static_cast<std::uint32_t>(field.size()));
    h.update(field);
  }
  h.finalize(h0);
}

detail::SegmentFill segment_fill(Fill fill) {
  switch (fill) {
    case Fill::portable:
      return detail::fill_segment_portable;
    case Fill::sse2:
      return detail::fill_segment_sse2;
    case Fill::avx2:
      return detail::fill_segment_avx2;
    case Fill::avx512:
      return detail::fill_segment_avx512;
  }
  return detail::fill_segment_portable;
}

// --- Schedule --------------------------------------------------------------------------------

struct Run {
  detail::Instance instance;
  detail::SegmentFill fill;
  unsigned threads;
  Scratch* scratch;
  Block* final_block;
  std::barrier<> barrier;
  std::latch gate{1};
  std::atomic<bool> abort{false};

  Run(const detail::Instance& inst, detail::SegmentFill f, unsigned n, Scratch* s, Block* fin)
      : instance(inst),
        fill(f),
        threads(n),
        scratch(s),
        final_block(fin),
        barrier(static_cast<std::ptrdiff_t>(n)) {}
};

// Worker `t` fills the segments of lanes t, t + threads, ... in every slice, then (after the
// final block is taken) wipes those lanes and its scratch.
void work(Run& run, unsigned t) {
  const detail::Instance& in = run.instance;
  for (std::uint32_t pass = 0; pass < in.passes; ++pass) {
    for (std::uint32_t slice = 0; slice < detail::kSlices; ++slice) {
      for (std::uint32_t lane = t; lane < in.lanes; lane += run.threads)
        run.fill(in, {pass, lane, slice}, run.scratch[t]);
      run.barrier.arrive_and_wait();
    }
  }
  if (t == 0) {
    Block& c = *run.final_block;
    std::memcpy(&c, &in.memory[in.lane_length - 1], sizeof c);
    for (std::uint32_t lane = 1; lane < in.lanes; ++lane) {
      const Block& last =
          in.memory[static_cast<std::size_t>(lane) * in.lane_length + in.lane_length - 1];
      for (std::size_t i = 0; i < detail::kBlockWords; ++i) c.v[i] ^= last.v[i];
    }
  }
  run.barrier.arrive_and_wait();
  for (std::uint32_t lane = t; lane < in.lanes; lane += run.threads)
    wipe(in.memory + static_cast<std::size_t>(lane) * in.lane_length,
         sizeof(Block) * in.lane_length);
  wipe(&run.scratch[t], sizeof(Scratch));
}

// AVX-512F and AVX-512VL on the processor, and the kernel saving the opmask and all 512-bit
// register state on a context switch (XCR0: SSE, AVX, opmask, ZMM0-15 upper halves, ZMM16-31).
// Without the kernel's part the first instruction faults, whatever the processor offers.
bool avx512_usable() noexcept {
  constexpr unsigned kOsXsave = 1u << 27;   // CPUID.1:ECX
  constexpr unsigned kAvx512F = 1u << 16;   // CPUID.(7,0):EBX
  constexpr unsigned kAvx512Vl = 1u << 31;  // CPUID.(7,0):EBX
  constexpr unsigned kZmmState = 0xE6;      // XCR0 bits 1, 2, 5, 6, 7
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & kOsXsave) == 0) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  if ((b & kAvx512F) == 0 || (b & kAvx512Vl) == 0) return false;
  unsigned xcr0_low = 0, xcr0_high = 0;
  // xgetbv with ECX 0 reads XCR0; written out so that this source needs no -mxsave.
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  return (xcr0_low & kZmmState) == kZmmState;
}

}  // namespace

bool fill_supported(Fill fill) noexcept {
  switch (fill) {
    case Fill::portable:
    case Fill::sse2:
      return true;  // SSE2 is part of x86-64
    case Fill::avx2:
      return __builtin_cpu_supports("avx2");
    case Fill::avx512: {
      static const bool usable = avx512_usable();
      return usable;
    }
  }
  return false;
}

Fill best_fill() noexcept {
  static const Fill best = fill_supported(Fill::avx512) ? Fill::avx512
                           : fill_supported(Fill::avx2) ? Fill::avx2
                                                        : Fill::sse2;
  return best;
}

const char* fill_name(Fill fill) noexcept {
  switch (fill) {
    case Fill::portable:
      return "portable";
    case Fill::sse2:
      return "sse2";
    case Fill::avx2:
      return "avx2";
    case Fill::avx512:
      return "avx512";
  }
  return "unknown";
}

struct Memory::State {
  void* region = nullptr;
  std::size_t length = 0;
  FaultState faulting;
  std::vector<std::thread> workers;

  void join() noexcept {
    for (auto& worker : workers) worker.join();
    workers.clear();
  }
  // From here on no thread writes into the region: the derivation may fill it.
  void hand_over() noexcept {
    faulting.phase.store(kPopulate);
    while (faulting.touching.load() != 0) std::this_thread::yield();
  }
  ~State() {
    faulting.phase.store(kStop);
    join();
    if (region != nullptr) {
      calls().unmap(region, length);
      count_mapping(-static_cast<std::ptrdiff_t>(length));
    }
  }
};

namespace {

// Memory is rounded down to whole segments: 4 slices x lanes; the blocks, then one scratch area
// per thread, in whole huge pages.
std::size_t region_length(std::uint32_t memory_kib, std::uint32_t lanes, unsigned threads) {
  const std::uint32_t segment_length = memory_kib / (detail::kSlices * lanes);
  const std::size_t block_count =
      static_cast<std::size_t>(segment_length) * detail::kSlices * lanes;
  const std::size_t wanted = block_count * sizeof(Block) + threads * sizeof(Scratch);
  return (wanted + kHugePage - 1) / kHugePage * kHugePage;
}

unsigned thread_count(const Options& options, std::uint32_t lanes) {
  return std::clamp<unsigned>(options.max_threads, 1, lanes);
}

}  // namespace

Memory::Memory() noexcept = default;
Memory::Memory(Memory&&) noexcept = default;
Memory& Memory::operator=(Memory&&) noexcept = default;
Memory::~Memory() = default;

Memory Memory::prepare(std::uint32_t memory_kib, std::uint32_t lanes, const Options& options,
                       unsigned fault_threads) {
  Memory out;
  if (lanes == 0 || lanes > 0xFFFFFF || memory_kib < 8ull * lanes) return out;
  const unsigned threads = thread_count(options, lanes);
  const std::size_t length = region_length(memory_kib, lanes, threads);
  // The state that owns the region exists before the region does, so that nothing after the
  // mapping can fail with the mapping unowned.
  std::unique_ptr<State> owner;
  try {
    owner = std::make_unique<State>();
  } catch (const std::bad_alloc&) {
    return out;
  }
  void* region = calls().map(length);
  if (region == nullptr) return out;
  owner->region = region;
  owner->length = length;
  count_mapping(static_cast<std::ptrdiff_t>(length));
  State& state = *owner;
  out.state_ = std::move(owner);
  const std::uint32_t segment_length = memory_kib / (detail::kSlices * lanes);
  const FaultOrder order{static_cast<std::uint8_t*>(region), length,
                         static_cast<std::size_t>(segment_length) * detail::kSlices * sizeof(Block),
                         lanes};
  // More threads than the derivation runs: the kernel's work for each fault (zeroing, finding a
  // huge page, and under a hypervisor that took the free memory back, its own fault) goes on on
  // as many cores side by side, and the region is there before the picture is open.
  const std::size_t helpers = std::min<std::size_t>(std::max(fault_threads, 1u), order.steps());
  try {
    state.workers.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) {
      state.workers.emplace_back([order, t, helpers, &state] {
        count_thread(1);
        fault_in(order, t, helpers, state.faulting);
        count_thread(-1);
      });
    }
  } catch (const std::system_error&) {
    // Fewer helpers: the derivation faults in what none of them reached.
  } catch (const std::bad_alloc&) {
  }
  return out;
}

void Memory::wait() noexcept {
  if (state_) state_->join();
}

std::expected<void, Failure> derive(const Inputs& in, std::span<std::uint8_t> tag,
                                    const Options& options) {
  return derive(in, tag, options, Memory{});
}

std::expected<void, Failure> derive(const Inputs& in, std::span<std::uint8_t> tag,
                                    const Options& options, Memory prepared) {
  if (tag.size() < 4 || tag.size() > 0xFFFFFFFFull || in.lanes == 0 || in.lanes > 0xFFFFFF ||
      in.passes == 0 || in.memory_kib < 8ull * in.lanes || !fill_supported(options.fill))
    return std::unexpected(Failure::invalid_parameters);

  const std::uint32_t segment_length = in.memory_kib / (detail::kSlices * in.lanes);
  const std::uint32_t lane_length = segment_length * detail::kSlices;
  const std::size_t block_count = static_cast<std::size_t>(lane_length) * in.lanes;
  const unsigned threads = thread_count(options, in.lanes);
  const std::size_t length = region_length(in.memory_kib, in.lanes, threads);

  // The region, from the moment it is held to its release on every way out: the threads that
  // faulted a prepared region in go on beside the first pass without writing, and are stopped and
  // joined before it is unmapped.
  std::unique_ptr<Memory::State> owner;
  if (prepared.state_ && prepared.state_->length == length) {
    prepared.state_->hand_over();
    owner = std::move(prepared.state_);
  } else {
    prepared = Memory{};  // another size: unmapped unused
    try {
      owner = std::make_unique<Memory::State>();
    } catch (const std::bad_alloc&) {
      return std::unexpected(Failure::memory);
    }
    owner->region = calls().map(length);
    if (owner->region == nullptr) return std::unexpected(Failure::memory);
    owner->length = length;
    count_mapping(static_cast<std::ptrdiff_t>(length));
  }
  void* const region = owner->region;
  const auto release = [&] { owner.reset(); };

  auto* memory = static_cast<Block*>(region);
  auto* scratch = reinterpret_cast<Scratch*>(memory + block_count);
  Block final_block;
  std::optional<Run> started_run;
  try {
    started_run.emplace(detail::Instance{memory, in.lanes, lane_length, segment_length, in.passes},
                        segment_fill(options.fill), threads, scratch, &final_block);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Failure::memory);  // the barrier's state; the region goes with owner
  }
  Run& run = *started_run;

  // Start the helpers before any block is written: should one fail to start, nothing but the
  // untouched mapping is left to release.
  std::vector<std::thread> helpers;
  bool started = true;
  try {
    helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) {
      if (!calls().may_start_thread(t)) {
        started = false;
        break;
      }
      helpers.emplace_back([&run, t] {
        count_thread(1);
        run.gate.wait();
        if (!run.abort.load()) work(run, t);
        count_thread(-1);
      });
    }
  } catch (const std::system_error&) {
    started = false;
  } catch (const std::bad_alloc&) {
    started = false;
  }
  if (!started) {
    run.abort.store(true);
    run.gate.count_down();
    for (auto& helper : helpers) helper.join();
    release();
    return std::unexpected(Failure::threads);
  }

  // The first two blocks of each lane: H'(H0 || LE32(column) || LE32(lane)).
  std::uint8_t seed[72];
  std::uint8_t h0[64];
  hash_h0(h0, in, static_cast<std::uint32_t>(tag.size()));
  std::memcpy(seed, h0, sizeof h0);
  wipe(h0, sizeof h0);
  for (std::uint32_t lane = 0; lane < in.lanes; ++lane) {
    for (std::uint32_t column = 0; column < 2; ++column) {
      for (int i = 0; i < 4; ++i) {
        seed[64 + i] = static_cast<std::uint8_t>(column >> (8 * i));
        seed[68 + i] = static_cast<std::uint8_t>(lane >> (8 * i));
      }
      Block& block = memory[static_cast<std::size_t>(lane) * lane_length + column];
      hash_prime({reinterpret_cast<std::uint8_t*>(block.v), sizeof(Block)}, seed, {});
    }
  }
  wipe(seed, sizeof seed);

  count_thread(1);
  run.gate.count_down();
  work(run, 0);
  count_thread(-1);
  for (auto& helper : helpers) helper.join();

  hash_prime(tag, {reinterpret_cast<const std::uint8_t*>(final_block.v), sizeof final_block}, {});
  wipe(&final_block, sizeof final_block);
  release();
  return {};
}

}  // namespace vk::crypto::argon2

#if defined(VORNAKITE_TEST_HOOKS)
namespace vk::crypto::testing {

using argon2::g_argon2_calls;

Argon2SystemCalls real_argon2_system_calls() {
  return {argon2::kRealCalls.map, argon2::kRealCalls.unmap, argon2::kRealCalls.may_start_thread};
}

Argon2SystemCalls set_argon2_system_calls(const Argon2SystemCalls& replacement) {
  const Argon2SystemCalls previous{g_argon2_calls.map, g_argon2_calls.unmap,
                                   g_argon2_calls.may_start_thread};
  g_argon2_calls = {replacement.map, replacement.unmap, replacement.may_start_thread};
  return previous;
}

std::size_t argon2_mapped_bytes() {
  return argon2::g_mapped_bytes.load();
}
std::size_t argon2_running_threads() {
  return argon2::g_running_threads.load();
}

}  // namespace vk::crypto::testing
#endif
