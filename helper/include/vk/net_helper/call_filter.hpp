// What the network helper may ask of the kernel once confined: the system call filter it installs
// last, before it reads its first frame (call_filter.cpp), in a header of its own so that a test
// can install it in a child and try the calls it refuses.
#pragma once

#include <unistd.h>

namespace vk::net_helper {

// Installs the filter in this thread and the threads it makes from now on: the calls the helper
// needs are allowed, some only with the arguments it uses, and every other call is refused with
// EPERM. `self` is the helper's own process id, the one process its signals may reach. False when
// the filter could not be installed.
[[nodiscard]] bool install_call_filter(pid_t self = getpid());

}  // namespace vk::net_helper
