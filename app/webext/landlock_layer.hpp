// Adding a Landlock layer from a rule table, for the web process extension. The extension is
// loaded into the web engine's own process, which has no sanitizer runtime, so it is built
// without the program's (sanitized) libraries; the ruleset is made by the header-only
// confinement module (vk/base/confinement.hpp), which it uses as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vk/base/confinement.hpp"

namespace vk::webext {

inline constexpr std::uint64_t kExecute = vk::base::landlock::kExecute;
inline constexpr std::uint64_t kWriteFile = vk::base::landlock::kWriteFile;
inline constexpr std::uint64_t kReadFile = vk::base::landlock::kReadFile;
inline constexpr std::uint64_t kTruncate = vk::base::landlock::kTruncate;  // ABI 3
// Every file-system right up to ABI 3: the rights the layer handles.
inline constexpr std::uint64_t kFull = 0x7fff;
inline constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate;

struct Rule {
  std::string path;
  std::uint64_t rights;
};

// The Landlock ABI of the running kernel; 0 when it has none.
inline long abi_version() { return vk::base::landlock_abi(); }

enum class Outcome { Applied, Unsupported, Refused };

struct Result {
  Outcome outcome;
  std::string path;  // the rule the kernel refused, when Refused
};

// Builds a ruleset handling `handled_fs` (cut to kFull and to what the kernel knows) and
// `handled_net`, adds the rules whose paths exist (directories get their rights; files only the
// file rights), sets no-new-privileges and restricts the calling thread and everything it starts
// afterwards.
inline Result add_layer(const std::vector<Rule>& rules, std::uint64_t handled_fs,
                        std::uint64_t handled_net, long abi) {
  if (abi < 1) return {Outcome::Unsupported, {}};
  vk::base::LandlockRules layer;
  layer.handled_fs = handled_fs & kFull;
  layer.handled_net = handled_net;
  for (const auto& rule : rules) layer.paths.push_back({rule.path, rule.rights});
  const vk::base::LandlockResult result =
      vk::base::apply_landlock(layer, static_cast<int>(abi));
  using Applied = vk::base::LandlockResult::Outcome;
  switch (result.outcome) {
    case Applied::kApplied:
      return {Outcome::Applied, {}};
    case Applied::kUnavailable:
      return {Outcome::Unsupported, {}};
    case Applied::kRulesetRefused:
      return {Outcome::Refused, "(ruleset)"};
    case Applied::kRuleRefused:
      return {Outcome::Refused, result.path};
    case Applied::kNoNewPrivsRefused:
    case Applied::kRestrictRefused:
      return {Outcome::Refused, "(restrict)"};
  }
  return {Outcome::Refused, "(restrict)"};
}

}  // namespace vk::webext
