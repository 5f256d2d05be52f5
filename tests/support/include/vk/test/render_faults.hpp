// The faults a render program's test switch (--fault=<name>) makes its decoder show once confined,
// each with the reason the vault side then reports: the same for every kind of render program.
#pragma once

#include <string>
#include <vector>

namespace vk::test {

struct RenderFault {
  const char* fault;
  const char* reason;
  bool short_budget = false;  // one second of CPU time, so that a loop ends soon
};

inline constexpr RenderFault kRenderFaults[] = {
    {"abort", "the decoder stopped"},
    {"segfault", "the decoder stopped"},
    {"loop", "time limit", true},
    {"allocate", "memory limit"},
    // Refused memory first, then the clock: the budget met first is the reason.
    {"allocate-and-go-on", "memory limit", true},
};

// The render program's test options that bring `fault` about.
inline std::vector<std::string> render_fault_options(const RenderFault& fault) {
  std::vector<std::string> options{std::string("--fault=") + fault.fault};
  if (fault.short_budget) options.push_back("--short-budget");
  return options;
}

}  // namespace vk::test
