// Test builds only: the helper's test options, taken from its leading arguments and from the
// member "helper_options" (a list of the same texts) of the test configuration net.json, which
// reaches a helper that the program starts (with no arguments) as well as one a test starts.
//
//   --without-landlock        Landlock is left out, as on a kernel without it
//   --fail-layer=<layer>      that layer of the confinement fails (confinement.hpp names them);
//                             "namespaces" and "user-namespaces" are the kernel refusing every
//                             new namespace (as a container's own call filter does) or only user
//                             namespaces (as where no user may make one), with EPERM
//   --probe                   once confined, the helper tries what code a crafted answer took
//                             over would try, writes one line per try ("<what>: refused" or
//                             "<what>: went through") and ends, serving nothing
//   --probe-read=<path>       a file of the user's the probe reads, writes and stats
//   --probe-folder=<path>     a folder of the user's the probe lists and makes a file in
//   --probe-connect=<port>    a TCP port listening on 127.0.0.1 the probe connects to (and
//                             sends a UDP datagram to, as the resolver does to its name server)
//
// A shipped build has none of this and ignores its arguments.
#pragma once

#if defined(VORNAKITE_TEST_HOOKS)

#include <sys/types.h>

#include <string>
#include <vector>

#include "vk/net_helper/confinement.hpp"

namespace vk::net_helper::testing {

struct TestOptions {
  ConfinementOptions confinement;
  bool probe = false;
  std::vector<std::string> probe_reads;
  std::vector<std::string> probe_folders;
  int probe_connect_port = 0;
  // The process that started the helper, taken before the confinement: the probe aims at it.
  pid_t parent = 0;
};

// Unknown options are left alone.
[[nodiscard]] TestOptions take_test_options(int argc, char** argv);

// Makes the kernel refuse this process and its children a new user namespace (`only_user`) or
// any new namespace, with EPERM. False when the refusal could not be put in place.
[[nodiscard]] bool refuse_namespaces(bool only_user);

// The probe's report; it ends by trying to replace the helper with another program, after the
// report so far has been written to standard output, and writes that last line only when the
// try was refused.
void run_confinement_probe(const TestOptions& options);

}  // namespace vk::net_helper::testing

#endif
