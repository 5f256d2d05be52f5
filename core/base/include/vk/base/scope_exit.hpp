// A scope exit: runs a function when the scope it was made in ends, on every way out (a return,
// an exception), unless release() was called first. For the one-off undo of a step that has no
// owner type of its own: wiping a buffer, removing a staging file, restoring a setting.
//
//   vk::base::ScopeExit wipe([&bytes = *plain] { secure_zero(bytes.data(), bytes.size()); });
//
// It neither copies nor moves (made in place, it cannot run twice), and the function must not
// throw: it runs from a destructor.
#pragma once

#include <type_traits>
#include <utility>

namespace vk::base {

template <typename F>
class [[nodiscard]] ScopeExit {
  static_assert(std::is_invocable_v<F&>, "a scope exit runs a function that takes nothing");

 public:
  explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }

  // The function will not run: the step it undoes is to stay.
  void release() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace vk::base
