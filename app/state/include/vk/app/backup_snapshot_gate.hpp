// The gate between the backups' copies of the opened entries and the lock-down. A backup holds a
// snapshot from the moment it copies the opened entries until its bundle is sealed and the copy
// wiped; every lock-down closes the gate for its wipe. Closing waits until no snapshot is held and
// keeps new ones out until the wipe is done, so no copy of the entries outlives a lock, and a
// snapshot taken afterwards finds the session locked. A lock-down that has arrived keeps new
// snapshots out while it waits, so a stream of backups cannot hold it off.
//
// Lock order: a lock-down closes the gate while it may hold `login_stego_carrier_operation`, and
// before it takes the members it wipes. A snapshot holder therefore never takes the carrier
// operation lock, and holds a member lock only for a moment, never while it takes a snapshot.
//
// The gate knows its holders' threads: a thread that already holds a snapshot may take another
// one, a thread that closes the gate waits only for the other threads' snapshots (its own end when
// it unwinds), and a thread that has closed the gate may close it again. A hold is released on the
// thread that took it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace vk::app {

class BackupSnapshotGate {
 public:
  // A backup's hold on its snapshot; released when it goes out of scope.
  class Snapshot {
   public:
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot();

   private:
    friend class BackupSnapshotGate;
    explicit Snapshot(BackupSnapshotGate& gate) : gate_(gate) {}
    BackupSnapshotGate& gate_;
  };

  // A lock-down's hold on the closed gate; opens it again when it goes out of scope.
  class Closed {
   public:
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;
    ~Closed();

   private:
    friend class BackupSnapshotGate;
    explicit Closed(BackupSnapshotGate& gate) : gate_(gate) {}
    BackupSnapshotGate& gate_;
  };

  BackupSnapshotGate() = default;
  BackupSnapshotGate(const BackupSnapshotGate&) = delete;
  BackupSnapshotGate& operator=(const BackupSnapshotGate&) = delete;

  // Waits while the gate is closed or a lock-down waits to close it.
  [[nodiscard]] Snapshot hold_snapshot();
  // Waits until no other thread holds a snapshot, then keeps new ones out.
  [[nodiscard]] Closed close();

  // For tests: the snapshots held, the backups waiting for one, and the lock-downs waiting to
  // close the gate.
  [[nodiscard]] std::size_t snapshots_held() const;
  [[nodiscard]] std::size_t snapshots_waiting() const;
  [[nodiscard]] std::size_t closers_waiting() const;

 private:
  void release_snapshot();
  void reopen();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t snapshots_ = 0;
  std::size_t snapshots_waiting_ = 0;
  std::size_t closers_waiting_ = 0;
  std::thread::id closer_{};  // the thread that has closed the gate; none while it is open
  std::size_t close_depth_ = 0;
};

}  // namespace vk::app
