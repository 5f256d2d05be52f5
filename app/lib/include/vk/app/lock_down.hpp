// What every lock path of the program does besides the wipe itself: the clipboard, the hardware
// override slots and the event that tells the page why it was locked.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vk/app/app_state.hpp"
#include "vk/app/clipboard_service.hpp"
#include "vk/app/dispatch.hpp"

namespace vk::app {

// Event names are letters, digits, "-", "/", ":" and "_".
[[nodiscard]] bool is_valid_event_name(std::string_view name);
// Sends `text` as a JSON string to every web view; refuses a name outside the rule above.
[[nodiscard]] std::expected<void, std::string> emit_text_event(AppHandle& app,
                                                               std::string_view event,
                                                               std::string_view text);

// The manual lock: serialized wipe, clipboard cleared of the program's secret, hardware override
// slots emptied. Never fails; locking a locked program does the same again.
void lock_app(AppState& state, ClipboardService* clipboard);

}  // namespace vk::app
