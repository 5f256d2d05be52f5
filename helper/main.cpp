// vornakite-net-helper: the program through which vornakite-app reaches the network. It speaks
// framed requests and replies on its standard input and output and nothing else.
#include <signal.h>

#include "vk/net_helper/loop.hpp"

int main() {
  // A write to a channel the main program has closed must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
  return vk::net_helper::net_helper_main();
}
