// The clipboard service over GTK's system clipboard. GTK is only touched on the thread that
// created the service (the main thread): jobs from other threads are posted to the main loop and
// awaited for at most two seconds.
#pragma once

#include <memory>

#include "vk/app/clipboard_service.hpp"

namespace vk::app {

// Call on the main thread, after gtk_init.
[[nodiscard]] std::shared_ptr<ClipboardService> make_gtk_clipboard_service();

}  // namespace vk::app
