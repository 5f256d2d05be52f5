// The window shell: the GtkApplication with its one window "main", the web view, the app scheme
// that serves the embedded interface, the invoke channel, events to the page, the navigation
// filter and the close flow.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vk/app/startup.hpp"

namespace vk::app {

struct ShellOptions {
  std::vector<std::string> args;  // the program's command line, for a restart
  bool automation = false;        // test builds: drive the page from standard input
  // The security-chip check the entry point started. The window is shown, and commands run,
  // only once it answered usable; any other answer goes to `refuse`.
  std::shared_ptr<ChipCheck> chip;
  // Shows the refusal for a chip that is not usable and ends the process with status 1.
  void (*refuse)(ChipStatus) = nullptr;
  // Shows another refusal of the start (the same way) and ends the process with status 1.
  void (*refuse_with)(const ChipText&) = nullptr;
};

// Runs the shell until the program ends; returns the exit status.
int run_shell(const ShellOptions& options);

}  // namespace vk::app
