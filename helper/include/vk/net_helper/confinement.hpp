// The network helper confines itself before it reads its first frame: it parses what public
// servers send, and code a crafted answer took over must find nothing of the user's to read,
// change or signal, and no program to start.
//
// Its layers, in the order they go in (the Landlock and namespace glue is vk/base/confinement.hpp):
//   - no new privileges;
//   - where the kernel lets a user make them: user, mount, PID and IPC namespaces of its own with
//     an empty root holding only what TLS and name resolution still read (the libraries under
//     /usr, the CA store, resolv.conf, hosts, nsswitch.conf, host.conf, gai.conf, the loader's
//     cache, the time zone), all read-only, and /dev/null, zero and urandom; at most 128 tasks.
//     No network namespace: the helper is the program's way to the network. Nothing of the
//     user's tree is there, so neither opening nor stat finds a file of theirs, and no other
//     process has an id in it. The helper's own process waits outside and the helper dies with it;
//     a helper started as root runs as 65534 from then on;
//   - Landlock where the kernel has it: /usr, /etc, /lib and /lib64 readable, nothing writable
//     anywhere, no TCP port bound (connections stay allowed), and where the kernel has the scopes
//     no signal to a process outside the helper and no abstract UNIX socket outside it;
//   - not dumpable (nothing can attach to it or read its memory through /proc);
//   - the call filter (call_filter.hpp).
// The helper refuses to serve only where neither file layer could be made or any other layer
// failed; it then answers every request, the hello first, with kNotConfinedText.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace vk::net_helper {

struct ConfinementOptions {
  // Test builds: skip Landlock, as on a kernel without it.
  bool without_landlock = false;
  // Test builds: the layer ("namespaces", "user-namespaces", "landlock", "no-new-privileges",
  // "filter") that fails as if the kernel had refused it.
  std::string failing_layer;
};

// Which layers are in force once confine_helper succeeded.
struct Confinement {
  bool empty_root = false;
  bool landlock = false;
};

// Call while the helper has one thread. The failure names the layer that could not be made.
[[nodiscard]] std::expected<Confinement, std::string> confine_helper(
    const ConfinementOptions& options);

}  // namespace vk::net_helper
