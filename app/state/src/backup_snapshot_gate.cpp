#include "vk/app/backup_snapshot_gate.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vk::app {

namespace {

// The snapshots this thread holds, per gate; a gate with none has no row.
std::vector<std::pair<const BackupSnapshotGate*, std::size_t>>& held_on_this_thread() {
  thread_local std::vector<std::pair<const BackupSnapshotGate*, std::size_t>> held;
  return held;
}

std::size_t held_here(const BackupSnapshotGate* gate) {
  const auto& held = held_on_this_thread();
  const auto it = std::find_if(held.begin(), held.end(),
                               [gate](const auto& row) { return row.first == gate; });
  return it == held.end() ? 0 : it->second;
}

void count_here(const BackupSnapshotGate* gate, bool taken) {
  auto& held = held_on_this_thread();
  const auto it = std::find_if(held.begin(), held.end(),
                               [gate](const auto& row) { return row.first == gate; });
  if (taken) {
    if (it == held.end()) {
      held.emplace_back(gate, 1);
    } else {
      ++it->second;
    }
  } else if (it != held.end() && --it->second == 0) {
    held.erase(it);
  }
}

}  // namespace

BackupSnapshotGate::Snapshot::~Snapshot() {
  gate_.release_snapshot();
}

BackupSnapshotGate::Closed::~Closed() {
  gate_.reopen();
}

BackupSnapshotGate::Snapshot BackupSnapshotGate::hold_snapshot() {
  std::unique_lock lock(mutex_);
  // A thread that already holds a snapshot, or holds the gate closed, would wait for itself.
  if (held_here(this) == 0 && closer_ != std::this_thread::get_id()) {
    ++snapshots_waiting_;
    changed_.wait(lock, [this] { return close_depth_ == 0 && closers_waiting_ == 0; });
    --snapshots_waiting_;
  }
  ++snapshots_;
  count_here(this, true);
  return Snapshot(*this);
}

BackupSnapshotGate::Closed BackupSnapshotGate::close() {
  std::unique_lock lock(mutex_);
  const auto self = std::this_thread::get_id();
  if (close_depth_ != 0 && closer_ == self) {
    ++close_depth_;
    return Closed(*this);
  }
  const std::size_t own = held_here(this);
  ++closers_waiting_;
  changed_.notify_all();
  changed_.wait(lock, [this, own] { return close_depth_ == 0 && snapshots_ == own; });
  --closers_waiting_;
  closer_ = self;
  close_depth_ = 1;
  return Closed(*this);
}

void BackupSnapshotGate::release_snapshot() {
  {
    std::lock_guard lock(mutex_);
    --snapshots_;
    count_here(this, false);
  }
  changed_.notify_all();
}

void BackupSnapshotGate::reopen() {
  {
    std::lock_guard lock(mutex_);
    if (--close_depth_ == 0) closer_ = std::thread::id{};
  }
  changed_.notify_all();
}

std::size_t BackupSnapshotGate::snapshots_held() const {
  std::lock_guard lock(mutex_);
  return snapshots_;
}

std::size_t BackupSnapshotGate::snapshots_waiting() const {
  std::lock_guard lock(mutex_);
  return snapshots_waiting_;
}

std::size_t BackupSnapshotGate::closers_waiting() const {
  std::lock_guard lock(mutex_);
  return closers_waiting_;
}

}  // namespace vk::app
