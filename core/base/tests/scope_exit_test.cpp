// The scope exit runs once on every way out of its scope, not at all after release(), and the
// macro VK_TRY returns an expected's error unchanged and goes on when there is none.
#include <gtest/gtest.h>

#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"

namespace vk::base {
namespace {

TEST(ScopeExit, RunsOnceOnReturnAndOnAnExceptionButNotWhenReleased) {
  int runs = 0;
  const auto leave = [&](bool early, bool keep) {
    ScopeExit undo([&] { ++runs; });
    if (keep) undo.release();
    if (early) return 1;
    return 2;
  };
  struct Case {
    bool early;
    bool keep;
    int runs;
  };
  for (const Case c :
       {Case{false, false, 1}, Case{true, false, 1}, Case{false, true, 0}, Case{true, true, 0}}) {
    runs = 0;
    leave(c.early, c.keep);
    EXPECT_EQ(runs, c.runs) << "early " << c.early << ", released " << c.keep;
  }

  runs = 0;
  EXPECT_THROW(
      {
        ScopeExit undo([&] { ++runs; });
        throw std::runtime_error("step failed");
      },
      std::runtime_error);
  EXPECT_EQ(runs, 1);
}

TEST(ScopeExit, RunsInReverseOrderOfMaking) {
  std::vector<int> order;
  {
    ScopeExit first([&] { order.push_back(1); });
    ScopeExit second([&] { order.push_back(2); });
  }
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

std::expected<int, std::string> step(bool ok, int& calls) {
  ++calls;
  if (!ok) return std::unexpected("step " + std::to_string(calls) + " failed");
  return calls;
}

std::expected<void, std::string> check(bool ok, int& calls) {
  if (auto counted = step(ok, calls); !counted) return std::unexpected(counted.error());
  return {};
}

// Three steps; the first failing one's error comes back unchanged and no later step runs.
std::expected<std::string, std::string> three_steps(bool a, bool b, bool c, int& calls) {
  VK_TRY(step(a, calls));
  VK_TRY(check(b, calls));
  if (calls > 0) VK_TRY(step(c, calls));  // usable as the body of an unbraced if
  return "done";
}

TEST(Try, ReturnsTheFirstErrorUnchangedAndRunsNothingAfterIt) {
  struct Case {
    bool a, b, c;
    std::expected<std::string, std::string> result;
    int calls;
  };
  const Case cases[] = {
      {true, true, true, "done", 3},
      {false, true, true, std::unexpected("step 1 failed"), 1},
      {true, false, true, std::unexpected("step 2 failed"), 2},
      {true, true, false, std::unexpected("step 3 failed"), 3},
  };
  for (const auto& c : cases) {
    int calls = 0;
    EXPECT_EQ(three_steps(c.a, c.b, c.c, calls), c.result);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace vk::base
