// The command registry: the one place that knows every command family. The dispatcher in app/lib
// finds names only in the table installed here, so the program and every test that calls
// commands by name install it before the first call.
#pragma once

namespace vk::app {

// Installs the command table (name -> body) into the dispatcher. Safe to call more than once and
// from any thread: the table is installed by the first call only.
void install_commands();

}  // namespace vk::app
