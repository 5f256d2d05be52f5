// The Argon2id engine under argon2id_derive (RFC 9106, version 0x13): the full input set of the
// algorithm (secret and associated data included) and the choice of block-compression code and
// thread count. argon2id_derive is the entry the rest of the program uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace vk::crypto::argon2 {

// Implementations of the block compression; all give the same bytes.
enum class Fill { portable, sse2, avx2, avx512 };

[[nodiscard]] bool fill_supported(Fill fill) noexcept;
// The fastest implementation this processor runs (chosen once).
[[nodiscard]] Fill best_fill() noexcept;
[[nodiscard]] const char* fill_name(Fill fill) noexcept;

struct Inputs {
  std::span<const std::uint8_t> password;
  std::span<const std::uint8_t> salt;
  std::span<const std::uint8_t> secret;
  std::span<const std::uint8_t> associated_data;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
};

struct Options {
  Fill fill = Fill::portable;
  // Upper bound on threads; a derivation never uses more threads than lanes. 0 counts as 1.
  unsigned max_threads = 1;
};

enum class Failure {
  invalid_parameters,  // outside what Argon2id accepts; the caller checks these first
  memory,              // the block memory could not be mapped
  threads,             // a worker thread could not be started
};

// The block memory of one coming derivation, mapped at once and faulted in on threads of its own
// while the caller does other work: a fresh region of gigabytes asked for in huge pages can take
// seconds of the kernel's compaction before its first pass may run, and that work need not wait
// for the derivation to start. It holds nothing before the derivation takes it; the derivation
// wipes and unmaps it as its own. A region never taken is unmapped when this ends.
class Memory {
 public:
  Memory() noexcept;
  Memory(Memory&&) noexcept;
  Memory& operator=(Memory&&) noexcept;
  ~Memory();

  // For a derivation of `memory_kib` over `lanes` lanes run with `options`, faulted in by
  // `fault_threads` threads (0 counts as 1) in the order the first pass fills it; empty when the
  // region cannot be mapped (the derivation then maps its own, as without one).
  [[nodiscard]] static Memory prepare(std::uint32_t memory_kib, std::uint32_t lanes,
                                      const Options& options, unsigned fault_threads);
  [[nodiscard]] bool empty() const noexcept { return state_ == nullptr; }
  // Blocks until the whole region is faulted in (or given up on).
  void wait() noexcept;

  struct State;

 private:
  friend std::expected<void, Failure> derive(const Inputs&, std::span<std::uint8_t>, const Options&,
                                             Memory);
  std::unique_ptr<State> state_;
};

// Fills `tag` (4 bytes up to 2^32 - 1) with Argon2id of the inputs. Every intermediate buffer is
// wiped before it is released, on failure too. A prepared region of the size this derivation
// takes is used in place of a fresh mapping (its threads go on faulting it in beside the first
// pass, without writing a byte of it); one of another size is unmapped unused.
[[nodiscard]] std::expected<void, Failure> derive(const Inputs& inputs, std::span<std::uint8_t> tag,
                                                  const Options& options);
[[nodiscard]] std::expected<void, Failure> derive(const Inputs& inputs, std::span<std::uint8_t> tag,
                                                  const Options& options, Memory prepared);

}  // namespace vk::crypto::argon2

#if defined(VORNAKITE_TEST_HOOKS)
namespace vk::crypto::testing {

// Seams over what a derivation asks of the system, so tests can make each step fail.
struct Argon2SystemCalls {
  void* (*map)(std::size_t length);                 // nullptr on failure
  int (*unmap)(void* address, std::size_t length);  // as munmap
  bool (*may_start_thread)(unsigned worker);        // false: the start fails as if refused
};

// Replaces the seams; returns the previous set. Pass the result back to restore.
Argon2SystemCalls set_argon2_system_calls(const Argon2SystemCalls& calls);
Argon2SystemCalls real_argon2_system_calls();
// Bytes of block memory mapped and not yet released, and worker threads still running.
std::size_t argon2_mapped_bytes();
std::size_t argon2_running_threads();

}  // namespace vk::crypto::testing
#endif
