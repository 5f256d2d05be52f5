// A private software TPM reached the way the program reaches a machine without a TPM device node:
// through the access broker on D-Bus.
//
// The rig starts, as children of the test process, a `swtpm socket --tpm2` simulator on a free
// loopback port with its state in a fresh folder, a private session `dbus-daemon`, and
// `tpm2-abrmd --session` connected to the simulator. It points DBUS_SESSION_BUS_ADDRESS of the
// test process at that bus, so the transport "tabrmd:bus_type=session" reaches this simulator and
// nothing else. Rigs of different test processes are independent (ctest -j is safe); the
// destructor stops all three processes and puts the previous bus address back.
//
// One rig per process: GLib keeps a single session-bus connection per process, and once that
// bus has gone away the connection stays closed. Tests therefore share the process's rig
// (TpmRig::shared()) and call replace_chip() when they need a fresh chip.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string>
#include <vector>

#include "vk/test/temp_dir.hpp"

namespace vk::test {

// Whether process `pid` holds the socket that listens on loopback TCP `port`.
[[nodiscard]] bool process_listens_on(pid_t pid, int port);

class TpmRig {
 public:
  // Throws std::runtime_error (with the children's logs) when a stand-in cannot be started.
  TpmRig();
  ~TpmRig();
  // The process's rig, started on first use and stopped when the process exits.
  static TpmRig& shared();
  TpmRig(const TpmRig&) = delete;
  TpmRig& operator=(const TpmRig&) = delete;

  // The transport configuration that reaches this rig's broker.
  [[nodiscard]] static std::string tcti() { return "tabrmd:bus_type=session"; }
  [[nodiscard]] const std::string& bus_address() const { return bus_address_; }
  [[nodiscard]] int simulator_port() const { return port_; }

  // Runs a tpm2-tools program (for instance {"tpm2_clear"}) against this rig's broker and
  // returns its exit status; its output goes to the rig's log folder.
  int run_tool(const std::vector<std::string>& argv);

  // Stops simulator and broker and starts them again on a new, empty state folder: from the
  // program's point of view the machine now has a different chip. The bus stays the same.
  void replace_chip();

 private:
  void start_bus();
  void start_simulator();
  void start_broker();
  void stop_simulator_and_broker();
  [[nodiscard]] std::string logs() const;

  TempDir dir_;
  std::filesystem::path state_dir_;
  int state_generation_ = 0;
  std::string bus_address_;
  std::string previous_bus_address_;
  bool had_previous_bus_address_ = false;
  int port_ = 0;
  pid_t bus_pid_ = -1;
  pid_t simulator_pid_ = -1;
  pid_t broker_pid_ = -1;
};

}  // namespace vk::test
