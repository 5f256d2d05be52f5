// vornakite-net-helper: the program through which vornakite-app reaches the network. It speaks
// framed requests and replies on its standard input and output and nothing else.
#include <signal.h>

#include "vk/net_helper/loop.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: the leak check at the end stops the helper's threads from a process of its
// own that traces them, which the call filter refuses (no fork, no ptrace); the helper's code is
// leak-checked in the library's own tests. Memory errors are still caught here.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  // A write to a channel the main program has closed must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
  return vk::net_helper::net_helper_main(argc, argv);
}
