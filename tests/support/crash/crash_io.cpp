/*
 * Tests crash recovery with an in-memory disk and with real process exits. Handles opened from one
 * CrashDisk share a mutex-guarded State: writes change the current image, a sync copies it to the
 * durable one, and recover builds what a crash could leave from the two. crash_sweep runs an
 * operation once to count its writes and syncs, then repeats it with a crash at each. A separate
 * wrapper passes calls to another FileIo and ends the process at a chosen write or sync.
 */
#include "vk/test/crash_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <random>
#include <set>

#include "vk/hidden_vault/testing.hpp"

namespace vk::test {

using vk::hidden_vault::FileIo;
using vk::hidden_vault::IoError;
using vk::hidden_vault::IoResult;

struct CrashDisk::State {
  std::mutex mutex;
  // The durable image is what the last sync secured, and the current one is what reads see. They
  // start equal.
  Image durable;
  Image current;
  std::set<std::uint64_t> unsynced_sectors;  // 4 KiB sector numbers written since the last sync
  std::size_t writes = 0;
  std::size_t syncs = 0;
  bool crashed = false;
  std::vector<CrashDisk::LoggedOp> log;
  enum class Counter { Op, Write, Sync };
  // Holds one planned failure at a time and is cleared when it fires.
  std::optional<std::pair<Counter, std::size_t>> plan;
  Fault fault = Fault::Crash;

  // Whether the operation about to run (of kind `is_write`) is the planned one.
  bool planned(bool is_write) const {
    if (!plan) return false;
    // Checked before the counters move, so indexes start at zero: after two writes and one sync,
    // an Op plan of 3 hits the next call.
    const std::size_t op = writes + syncs;
    switch (plan->first) {
      case Counter::Op:
        return op == plan->second;
      case Counter::Write:
        return is_write && writes == plan->second;
      case Counter::Sync:
        return !is_write && syncs == plan->second;
    }
    return false;
  }
  // Applies the fault; returns the error the call fails with.
  IoError inject() {
    // A crash is lasting: reads, writes, syncs and truncates on every handle of this disk fail
    // from then on. The other faults fail a single call and leave the disk usable.
    if (fault == Fault::Crash) {
      crashed = true;
      return IoError::os(EIO);
    }
    return IoError::os(fault == Fault::Eio ? EIO : ENOSPC);
  }
};

namespace {

class CrashFileIo final : public FileIo {
 public:
  explicit CrashFileIo(std::shared_ptr<CrashDisk::State> s) : s_(std::move(s)) {}

  IoResult<std::size_t> pread(std::span<std::uint8_t> out, std::uint64_t offset) override {
    std::lock_guard lock(s_->mutex);
    if (!open_ || s_->crashed) return std::unexpected(IoError::os(EIO));
    // Reading at or past the end gives 0 bytes, and this check also keeps the subtraction below
    // from wrapping. Near the end the read is short: 20 bytes asked at offset 90 of 100 give 10.
    if (offset >= s_->current.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(out.size(), s_->current.size() - offset);
    std::copy_n(s_->current.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }
  IoResult<std::size_t> pwrite(std::span<const std::uint8_t> data, std::uint64_t offset) override {
    std::lock_guard lock(s_->mutex);
    if (!open_ || s_->crashed) return std::unexpected(IoError::os(EIO));
    // A failing write stores nothing and is not logged, but it still counts. With the plan
    // dropped, a retry after Eio or Enospc can succeed.
    if (s_->planned(true)) {
      ++s_->writes;
      s_->plan.reset();
      return std::unexpected(s_->inject());
    }
    ++s_->writes;
    s_->log.push_back({false, offset, data.size()});
    // A write beyond the end fills the gap with zeros.
    if (offset + data.size() > s_->current.size()) s_->current.resize(offset + data.size(), 0);
    std::copy(data.begin(), data.end(), s_->current.begin() + static_cast<std::ptrdiff_t>(offset));
    // Marks each sector the write touches: 100 bytes at offset 4090 end at byte 4189 and mark
    // sectors 0 and 1. The size test comes first so that an empty write at offset 0 does not wrap
    // below zero.
    for (std::uint64_t sector = offset / 4096;
         data.size() != 0 && sector <= (offset + data.size() - 1) / 4096; ++sector) {
      s_->unsynced_sectors.insert(sector);
    }
    return data.size();
  }
  IoResult<void> fsync() override {
    std::lock_guard lock(s_->mutex);
    if (!open_ || s_->crashed) return std::unexpected(IoError::os(EIO));
    if (s_->planned(false)) {
      ++s_->syncs;
      s_->plan.reset();
      return std::unexpected(s_->inject());
    }
    ++s_->syncs;
    s_->log.push_back({true, 0, 0});
    s_->durable = s_->current;
    s_->unsynced_sectors.clear();
    return {};
  }
  IoResult<std::uint64_t> size() override {
    std::lock_guard lock(s_->mutex);
    if (!open_) return std::unexpected(IoError::os(EBADF));
    return s_->current.size();
  }
  IoResult<void> truncate(std::uint64_t length) override {
    std::lock_guard lock(s_->mutex);
    if (!open_ || s_->crashed) return std::unexpected(IoError::os(EIO));
    // Resizes both images at once, so a new length survives a crash without a sync. It is neither
    // counted nor logged, and no plan can fail it.
    s_->current.resize(length, 0);
    s_->durable.resize(length, 0);
    return {};
  }
  IoResult<void> lock_exclusive() override { return {}; }
  IoResult<void> unlock() override { return {}; }
  IoResult<std::int64_t> filesystem_type() override { return 0x01021994; }  // tmpfs
  IoResult<std::uint64_t> available_bytes() override { return std::uint64_t{1} << 40; }
  void close() override { open_ = false; }
  [[nodiscard]] bool is_open() const override { return open_; }

 private:
  std::shared_ptr<CrashDisk::State> s_;
  bool open_ = true;
};

std::mutex g_named_mutex;

}  // namespace

CrashDisk::CrashDisk(Image initial) : state_(std::make_shared<State>()) {
  state_->durable = initial;
  state_->current = std::move(initial);
}

std::unique_ptr<FileIo> CrashDisk::open() {
  return std::make_unique<CrashFileIo>(state_);
}

// k counts from the creation of the disk, not from this call, and a new plan replaces the earlier
// one.
void CrashDisk::fail_at_op(std::size_t k, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->plan = {State::Counter::Op, k};
  state_->fault = fault;
}
void CrashDisk::fail_at_write(std::size_t k, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->plan = {State::Counter::Write, k};
  state_->fault = fault;
}
void CrashDisk::fail_at_sync(std::size_t k, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->plan = {State::Counter::Sync, k};
  state_->fault = fault;
}

void CrashDisk::fail_at_named(const std::string& name, Fault fault) {
  // The handler holds a weak pointer, so it does not keep the disk alive and does nothing once the
  // disk is gone. Unlike a plan, it keeps no record of having fired.
  std::weak_ptr<State> weak = state_;
  vk::hidden_vault::testing::set_fail_point_handler(
      [weak, name,
       fault](std::string_view reached) -> std::optional<vk::hidden_vault::HiddenVaultError> {
        if (reached != name) return std::nullopt;
        auto s = weak.lock();
        if (!s) return std::nullopt;
        std::lock_guard lock(s->mutex);
        if (fault == Fault::Crash) s->crashed = true;
        return vk::hidden_vault::HiddenVaultError::from_errno(fault == Fault::Enospc ? ENOSPC
                                                                                     : EIO);
      });
}

void CrashDisk::clear_named_fail_point() {
  vk::hidden_vault::testing::set_fail_point_handler(nullptr);
}

bool CrashDisk::crashed() const {
  std::lock_guard lock(state_->mutex);
  return state_->crashed;
}
std::size_t CrashDisk::writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}
std::size_t CrashDisk::syncs() const {
  std::lock_guard lock(state_->mutex);
  return state_->syncs;
}
std::vector<CrashDisk::LoggedOp> CrashDisk::log() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}
void CrashDisk::clear_log() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

Image CrashDisk::current() const {
  std::lock_guard lock(state_->mutex);
  return state_->current;
}

Image CrashDisk::recover(CrashModel model, std::uint64_t seed) const {
  std::lock_guard lock(state_->mutex);
  // When just the process dies, the system still holds its writes, so unsynced data survives too.
  if (model == CrashModel::ProcessCrash) return state_->current;
  // Starts from the synced bytes at the current length, with zeros where the file grew. The set is
  // walked in ascending order, so the same seed gives the same image.
  Image out = state_->durable;
  out.resize(state_->current.size(), 0);
  std::mt19937_64 rng(seed);
  for (std::uint64_t sector : state_->unsynced_sectors) {
    const std::uint64_t start = sector * 4096;
    // A truncate can leave marked sectors that now lie past the end.
    if (start >= out.size()) continue;
    const std::uint64_t end = std::min<std::uint64_t>(start + 4096, out.size());
    const auto choice = rng() % 3;  // 0: lost, 1: written, 2: torn
    // A torn sector decides separately for each of its eight 512-byte pieces, so old and new data
    // can mix within it.
    for (std::uint64_t sub = start; sub < end; sub += 512) {
      const bool take = choice == 1 || (choice == 2 && rng() % 2 == 0);
      if (!take) continue;
      const std::uint64_t sub_end = std::min<std::uint64_t>(sub + 512, end);
      std::copy(state_->current.begin() + static_cast<std::ptrdiff_t>(sub),
                state_->current.begin() + static_cast<std::ptrdiff_t>(sub_end),
                out.begin() + static_cast<std::ptrdiff_t>(sub));
    }
  }
  return out;
}

// With n = 3 the loop makes four runs: k = 0 to 2 crash at that operation, and k = 3 completes but
// is still recovered, which tests writes left unsynced at the end. op must tolerate failing calls
// and repeat the same sequence each time for the count to hold.
std::size_t crash_sweep(const Image& image, CrashModel model, std::uint64_t seed,
                        const std::function<void(std::unique_ptr<FileIo>)>& op,
                        const std::function<void(const Image&, std::size_t)>& check) {
  std::size_t n = 0;
  {
    CrashDisk disk(image);
    op(disk.open());
    n = disk.ops();
  }
  for (std::size_t k = 0; k <= n; ++k) {
    CrashDisk disk(image);
    if (k < n) disk.fail_at_op(k);
    op(disk.open());
    check(disk.recover(model, seed + k), k);
  }
  return n;
}

namespace {

class ExitAtOpIo final : public FileIo {
 public:
  ExitAtOpIo(std::unique_ptr<FileIo> inner, std::shared_ptr<std::size_t> counter, std::size_t k,
             bool sigkill, int status)
      : inner_(std::move(inner)),
        counter_(std::move(counter)),
        k_(k),
        sigkill_(sigkill),
        status_(status) {}
  IoResult<std::size_t> pread(std::span<std::uint8_t> out, std::uint64_t offset) override {
    return inner_->pread(out, offset);
  }
  IoResult<std::size_t> pwrite(std::span<const std::uint8_t> data, std::uint64_t offset) override {
    // The tick comes before the inner call, so the chosen operation never reaches the file.
    tick();
    return inner_->pwrite(data, offset);
  }
  IoResult<void> fsync() override {
    tick();
    return inner_->fsync();
  }
  IoResult<std::uint64_t> size() override { return inner_->size(); }
  IoResult<void> truncate(std::uint64_t length) override { return inner_->truncate(length); }
  IoResult<void> lock_exclusive() override { return inner_->lock_exclusive(); }
  IoResult<void> unlock() override { return inner_->unlock(); }
  IoResult<std::int64_t> filesystem_type() override { return inner_->filesystem_type(); }
  IoResult<std::uint64_t> available_bytes() override { return inner_->available_bytes(); }
  void close() override { inner_->close(); }
  [[nodiscard]] bool is_open() const override { return inner_->is_open(); }

 private:
  void tick() {
    // The old count is compared, so k = 0 stops at the first write or sync. SIGKILL cannot be
    // caught, and _exit runs no destructors or exit handlers, so nothing gets flushed on the way
    // out.
    if ((*counter_)++ != k_) return;
    if (sigkill_) ::raise(SIGKILL);
    ::_exit(status_);
  }
  std::unique_ptr<FileIo> inner_;
  std::shared_ptr<std::size_t> counter_;
  std::size_t k_;
  bool sigkill_;
  int status_;
};

}  // namespace

std::unique_ptr<FileIo> exit_at_op(std::unique_ptr<FileIo> inner, std::size_t k, bool sigkill,
                                   int status) {
  // A fresh counter for this file alone. Passing one counter to several wrappers through the other
  // overload counts their operations as one sequence.
  return exit_at_op(std::move(inner), std::make_shared<std::size_t>(0), k, sigkill, status);
}

std::unique_ptr<FileIo> exit_at_op(std::unique_ptr<FileIo> inner,
                                   std::shared_ptr<std::size_t> counter, std::size_t k,
                                   bool sigkill, int status) {
  return std::make_unique<ExitAtOpIo>(std::move(inner), std::move(counter), k, sigkill, status);
}

}  // namespace vk::test
