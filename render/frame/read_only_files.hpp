// The render program's Landlock layer, in a header of their own so that a test can apply it in a
// child and try what it refuses. The program's other file layer, its empty root, is made by
// vk::base::enter_empty_root (program_frame.cpp says what each kind's holds).
#pragma once

#include "vk/base/confinement.hpp"

namespace vk::render {

inline bool kernel_has_landlock() {
  return vk::base::landlock_abi() >= 1;
}

// Landlock, where the kernel has it: the system's files (libraries, fonts, their caches) may be
// read, nothing anywhere may be written, made or removed (every file right the kernel knows is
// handled), and (where the kernel has the scopes) no process outside the program is signalled and
// no abstract UNIX socket outside it reached. True when the layer is in force or the kernel has no
// Landlock (the call filter and the file size limit of zero bytes then bar the changes on their
// own); false when the kernel has Landlock and any step of applying it failed, in which case the
// program must not go on.
inline bool read_only_files() {
  using namespace vk::base::landlock;
  vk::base::LandlockRules rules;
  for (const char* path : {"/usr", "/etc", "/var/cache/fontconfig"})
    rules.paths.push_back({path, kReadOnly});
  // The call filter refuses the same on kernels without the scopes.
  rules.scopes = kScopeAbstractUnixSocket | kScopeSignal;
  const vk::base::LandlockResult result = vk::base::apply_landlock(rules);
  return result.applied() || result.outcome == vk::base::LandlockResult::Outcome::kUnavailable;
}

}  // namespace vk::render
