// The one application state. Every member sits behind a lock of its own; there is no lock over the
// whole state. A member whose lock saw an exception escape is poisoned for good, and the named
// lock routine then fails the command with an error naming the member.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vk/app/app_error.hpp"

namespace vk::app {

template <typename T>
class StateMember {
 public:
  explicit StateMember(std::string_view name, T initial = T{})
      : name_(name), value_(std::move(initial)) {}
  StateMember(const StateMember&) = delete;
  StateMember& operator=(const StateMember&) = delete;

  // Runs `fn(value)` under the member's lock. A poisoned lock fails with
  // Internal "State lock poisoned: <member>"; an exception escaping `fn` poisons the lock.
  template <typename F>
  auto with(F&& fn) -> std::expected<std::invoke_result_t<F, T&>, AppError> {
    using R = std::invoke_result_t<F, T&>;
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(AppError::internal("State lock poisoned: " + name_));
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(fn)(value_);
        return {};
      } else {
        return std::forward<F>(fn)(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Runs `fn(value)` even when the lock is poisoned (used where a poisoned value is still used as
  // it is, such as clean-up at exit).
  template <typename F>
  auto with_even_if_poisoned(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

  [[nodiscard]] bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

struct LockoutState {
  std::optional<std::chrono::system_clock::time_point> until;
  std::uint32_t failures = 0;
};

struct AppState {
  StateMember<bool> is_unlocked{"is_unlocked", false};
  StateMember<bool> manipulation_permanent{"manipulation_permanent", false};
  StateMember<LockoutState> lockout{"lockout"};
  StateMember<std::uint32_t> creation_in_progress{"creation_in_progress", 0};
};

}  // namespace vk::app
