// A mutex that remembers a failure: when an exception escapes while it is held, the lock is marked
// poisoned, because whatever it guards may be half-changed. Later lockers still get the lock but
// can see the mark and refuse to trust the data (the application turns it into an error that
// names the member). Code that must act regardless of the mark (wiping secrets on lock-down)
// takes the guard anyway and ignores it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace vk {

template <class T>
class PoisonableMutex;

// The lock on a PoisonableMutex's value. Poisons the mutex when destroyed during stack unwinding
// caused by an exception thrown while it was held.
template <class T>
class PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
        exceptions_at_lock_(other.exceptions_at_lock_) {}
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  ~PoisonGuard() {
    if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_) owner_->poison();
  }

  T& operator*() const noexcept { return owner_->value_; }
  T* operator->() const noexcept { return &owner_->value_; }
  [[nodiscard]] T& get() const noexcept { return owner_->value_; }

 private:
  friend class PoisonableMutex<T>;
  explicit PoisonGuard(PoisonableMutex<T>& owner)
      : owner_(&owner), lock_(owner.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {}

  PoisonableMutex<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_lock_;
};

template <class T>
class PoisonableMutex {
 public:
  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until the lock is held; the caller checks poisoned() when it cares.
  [[nodiscard]] PoisonGuard<T> lock() { return PoisonGuard<T>(*this); }
  [[nodiscard]] bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void poison() noexcept { poisoned_.store(true, std::memory_order_release); }
  // After the holder repaired the value (for instance wiped it), the mark may be lifted.
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  friend class PoisonGuard<T>;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace vk
