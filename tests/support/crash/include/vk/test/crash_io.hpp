// Crash-consistency harness for container code: a FileIo over an in-memory image that keeps the
// durable bytes (what survived the last fsync) apart from the unsynced ones, with fail points at
// the k-th write or fsync or at a named step of the library, and two crash models.
//
//   ProcessCrash: the process dies; every write it issued persists (the kernel still has them).
//   PowerCut:     only synced bytes persist, plus a seeded random subset of the unsynced 4 KiB
//                 sectors, some of them torn at 512-byte granularity.
//
// A sweep runs an operation once to count its writes and syncs (N), then again for every k in
// [0, N] on a fresh image that crashes at the k-th of them, and hands each recovered image to a
// checker. EIO and ENOSPC can be injected at the same points instead of a crash.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vk/hidden_vault/file_io.hpp"

namespace vk::test {

using Image = std::vector<std::uint8_t>;

enum class CrashModel { ProcessCrash, PowerCut };
enum class Fault { Crash, Eio, Enospc };

class CrashDisk {
 public:
  explicit CrashDisk(Image initial);

  // A FileIo over this disk (any number; they share the disk).
  [[nodiscard]] std::unique_ptr<vk::hidden_vault::FileIo> open();

  // Fails the k-th counted operation (writes and fsyncs together, from 0) with `fault`.
  void fail_at_op(std::size_t k, Fault fault = Fault::Crash);
  // Fails the k-th write only / the k-th fsync only.
  void fail_at_write(std::size_t k, Fault fault = Fault::Crash);
  void fail_at_sync(std::size_t k, Fault fault = Fault::Crash);
  // Installs a library fail-point handler: reaching `name` crashes the disk (or returns the
  // injected I/O error). Removed by the destructor or by clear_named_fail_point().
  void fail_at_named(const std::string& name, Fault fault = Fault::Crash);
  static void clear_named_fail_point();

  [[nodiscard]] bool crashed() const;
  [[nodiscard]] std::size_t writes() const;
  [[nodiscard]] std::size_t syncs() const;
  [[nodiscard]] std::size_t ops() const { return writes() + syncs(); }

  // Every completed write and fsync in order (a sync has len 0 and sync set).
  struct LoggedOp {
    bool sync = false;
    std::uint64_t offset = 0;
    std::size_t len = 0;
  };
  [[nodiscard]] std::vector<LoggedOp> log() const;
  void clear_log();

  // What a reader sees now (durable plus every write).
  [[nodiscard]] Image current() const;
  // What survives a crash now under `model`; `seed` drives the power-cut choices.
  [[nodiscard]] Image recover(CrashModel model, std::uint64_t seed) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs `op` on a disk holding `image` with no fault to count its operations (N), then for every
// k in [0, N] on a fresh disk that crashes at the k-th operation; `check` receives the image
// recovered under `model` and k (k == N: the operation completed). Returns N.
std::size_t crash_sweep(const Image& image, CrashModel model, std::uint64_t seed,
                        const std::function<void(std::unique_ptr<vk::hidden_vault::FileIo>)>& op,
                        const std::function<void(const Image& recovered, std::size_t k)>& check);

// A FileIo that passes everything to `inner` but ends the process at its k-th counted operation
// (writes and fsyncs from 0): with _exit(status) or, when `sigkill` is set, SIGKILL. For forked
// children over real files.
std::unique_ptr<vk::hidden_vault::FileIo> exit_at_op(
    std::unique_ptr<vk::hidden_vault::FileIo> inner, std::size_t k, bool sigkill, int status = 0);
// The same with `counter` shared between wrappers: the writes and syncs over every descriptor
// wrapped with it count together (a conversion that opens the file more than once).
std::unique_ptr<vk::hidden_vault::FileIo> exit_at_op(
    std::unique_ptr<vk::hidden_vault::FileIo> inner, std::shared_ptr<std::size_t> counter,
    std::size_t k, bool sigkill, int status = 0);

}  // namespace vk::test
