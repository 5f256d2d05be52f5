// The window shell: the GtkApplication with its one window "main", the web view, the app scheme
// that serves the embedded interface, the invoke channel, events to the page, the navigation
// filter and the close flow.
#pragma once

#include <string>
#include <vector>

namespace vk::app {

struct ShellOptions {
  std::vector<std::string> args;  // the program's command line, for a restart
  bool automation = false;        // test builds: drive the page from standard input
};

// Runs the shell until the program ends; returns the exit status.
int run_shell(const ShellOptions& options);

}  // namespace vk::app
