#include "vk/app/lock_down.hpp"

#include <algorithm>

#include "vk/hardware/overrides.hpp"
#include "vk/media/audio_wav.hpp"

namespace vk::app {

bool is_valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::expected<void, std::string> emit_text_event(AppHandle& app, std::string_view event,
                                                 std::string_view text) {
  if (!is_valid_event_name(event)) {
    return std::unexpected("Invalid event name: " + std::string(event));
  }
  app.emit(event, nlohmann::json(std::string(text)));
  return {};
}

void lock_app(AppState& state, ClipboardService* clipboard) {
  lock_and_wipe_serialized(state);
  if (clipboard != nullptr) clear_clipboard_serialized(*clipboard);
  vk::hardware::reset_hardware_globals();
  vk::media::stop_spare_audio_renderer();
}

}  // namespace vk::app
