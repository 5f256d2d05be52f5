#include "vk/app/file_backup_lock.hpp"

#include <future>
#include <memory>
#include <utility>

namespace vk::app {

FileBackupLock::Ticket& FileBackupLock::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    reset();
    lock_ = other.lock_;
    other.lock_ = nullptr;
  }
  return *this;
}

void FileBackupLock::Ticket::reset() {
  if (lock_ != nullptr) {
    FileBackupLock* lock = lock_;
    lock_ = nullptr;
    lock->release();
  }
}

void FileBackupLock::acquire_async(std::function<void(Ticket)> start, Post post) {
  {
    std::lock_guard guard(mutex_);
    if (held_ || !waiters_.empty()) {
      // The lock passes to this waiter directly on release (it stays held), so later arrivals
      // cannot overtake it.
      waiters_.push_back([this, start = std::move(start), post = std::move(post)]() mutable {
        post([this, start = std::move(start)]() mutable { start(Ticket(this)); });
      });
      return;
    }
    held_ = true;
  }
  start(Ticket(this));
}

FileBackupLock::Ticket FileBackupLock::acquire_blocking() {
  auto turn = std::make_shared<std::promise<void>>();
  auto ready = turn->get_future();
  {
    std::lock_guard guard(mutex_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      return Ticket(this);
    }
    waiters_.push_back([turn] { turn->set_value(); });
  }
  ready.wait();
  return Ticket(this);
}

std::size_t FileBackupLock::waiting() const {
  std::lock_guard guard(mutex_);
  return waiters_.size() + (held_ ? 1 : 0);
}

void FileBackupLock::release() {
  std::function<void()> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();  // outside the mutex: it may post, or wake a blocked caller
}

}  // namespace vk::app
