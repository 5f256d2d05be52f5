// An owning file descriptor. It closes what it holds when it goes or is given another, moves but
// never copies, and hands its number over only when asked to (release()), so a descriptor is
// closed exactly once on every way out of a function, the early returns included.
//
// FdOrErrno is what a step that opens something answers: the descriptor, or the errno value of
// why it could not.
#pragma once

#include <unistd.h>

#include <expected>
#include <utility>

namespace vk::base {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes `fd` over; a negative number holds nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it: the caller owns it from here.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes what is held (unless it is `fd` itself) and holds `fd` from here. close() is not
  // retried: on Linux the descriptor is gone even when close reports EINTR, and a retry could
  // close a number another thread has just been given.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
  }

 private:
  int fd_ = -1;
};

using FdOrErrno = std::expected<UniqueFd, int>;

}  // namespace vk::base
