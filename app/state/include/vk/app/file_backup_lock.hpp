// The lock that serialises file-backup runs. Runs are long (sealing, writing, proving) and
// mostly wait on the blocking pool, so a run that has to wait must not hold a worker thread:
// it leaves its continuation here and is posted to the runtime when its turn comes. Turns are
// handed out strictly in the order of arrival.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace vk::app {

class FileBackupLock {
 public:
  // Holding the lock; dropping (or resetting) it hands the lock to the next waiter.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { reset(); }
    void reset();
    [[nodiscard]] bool held() const { return lock_ != nullptr; }

   private:
    friend class FileBackupLock;
    explicit Ticket(FileBackupLock* lock) : lock_(lock) {}
    FileBackupLock* lock_ = nullptr;
  };

  using Post = std::function<void(std::function<void()>)>;

  FileBackupLock() = default;
  FileBackupLock(const FileBackupLock&) = delete;
  FileBackupLock& operator=(const FileBackupLock&) = delete;

  // Runs `start` on this thread when the lock is free; otherwise queues it, and when its turn
  // comes `post` is given the job that starts it (no thread waits meanwhile).
  void acquire_async(std::function<void(Ticket)> start, Post post);
  // Waits on the calling thread, in the same queue. Only for callers already on a thread that may
  // block (the rescue store's run).
  [[nodiscard]] Ticket acquire_blocking();
  // For tests: runs holding or queued.
  [[nodiscard]] std::size_t waiting() const;

 private:
  void release();

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace vk::app
