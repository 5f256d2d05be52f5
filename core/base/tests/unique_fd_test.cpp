// The owning descriptor: every hand-over (move, move assignment, release, reset) leaves exactly
// one owner, which closes the descriptor once. A second close is caught by opening a new
// descriptor right after the first close (the kernel hands out the lowest free number, so the new
// one gets the same number) and checking that the new one is still open when the old owner goes.
#include "vk/base/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace vk::base {
namespace {

int open_null() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}
bool is_closed(int fd) {
  return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

TEST(UniqueFd, TheOwnerClosesOnceWhenItGoes) {
  int number = -1;
  {
    UniqueFd fd(open_null());
    number = fd.get();
    EXPECT_TRUE(fd);
    EXPECT_TRUE(is_open(number));
  }
  EXPECT_TRUE(is_closed(number));

  UniqueFd empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.get(), -1);
  EXPECT_FALSE(UniqueFd(-1));
}

TEST(UniqueFd, AMoveLeavesOneOwnerAndTheMovedFromNeverClosesItAgain) {
  int number = -1;
  {
    UniqueFd from(open_null());
    number = from.get();
    {
      UniqueFd to(std::move(from));
      EXPECT_FALSE(from);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
      EXPECT_EQ(to.get(), number);
    }
    EXPECT_TRUE(is_closed(number));
    // The number comes back for a new descriptor, which `from` must leave alone when it goes.
    const int reused = open_null();
    ASSERT_EQ(reused, number);
  }
  EXPECT_TRUE(is_open(number));
  ::close(number);
}

TEST(UniqueFd, MoveAssignmentClosesWhatTheTargetHeldAndSelfMoveKeepsIt) {
  UniqueFd target(open_null());
  const int old_number = target.get();
  UniqueFd source(open_null());
  const int new_number = source.get();
  target = std::move(source);
  EXPECT_TRUE(is_closed(old_number));
  EXPECT_EQ(target.get(), new_number);
  EXPECT_TRUE(is_open(new_number));
  EXPECT_FALSE(source);  // NOLINT(bugprone-use-after-move)

  UniqueFd& alias = target;
  target = std::move(alias);
  EXPECT_EQ(target.get(), new_number);
  EXPECT_TRUE(is_open(new_number));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverUnclosed) {
  UniqueFd fd(open_null());
  const int number = fd.get();
  const int released = fd.release();
  EXPECT_EQ(released, number);
  EXPECT_FALSE(fd);
  fd.reset();  // holds nothing: closes nothing
  { UniqueFd gone = std::move(fd); }
  EXPECT_TRUE(is_open(number));
  ::close(released);
}

TEST(UniqueFd, ResetClosesTheOldDescriptorButNeverTheOneItIsGiven) {
  UniqueFd fd(open_null());
  const int first = fd.get();
  const int second = open_null();
  fd.reset(second);
  EXPECT_TRUE(is_closed(first));
  EXPECT_EQ(fd.get(), second);

  fd.reset(second);  // the same number again: still open, still owned
  EXPECT_TRUE(is_open(second));
  EXPECT_EQ(fd.get(), second);

  fd.reset();
  EXPECT_TRUE(is_closed(second));
  EXPECT_FALSE(fd);
}

TEST(UniqueFd, AResultCarriesTheDescriptorOrTheErrno) {
  const auto open_or_errno = [](const char* path) -> FdOrErrno {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  };
  int number = -1;
  {
    auto opened = open_or_errno("/dev/null");
    ASSERT_TRUE(opened.has_value());
    number = opened->get();
    EXPECT_TRUE(is_open(number));
  }
  EXPECT_TRUE(is_closed(number));
  const auto missing = open_or_errno("/nonexistent/for/this/test");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace vk::base
