// The desktop offers no way to keep the window out of screen captures: the protection is asked
// for and reported as missing, so the interface can say so.
#include "screen_capture/screen_capture_commands.hpp"

namespace vk::app {

void get_screen_capture_protection_status_command(CommandContext& ctx) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["supported"] = false;
  out["requested"] = true;
  out["limitationCode"] = "SCREEN_CAPTURE_UNPROTECTED";
  ctx.answer(std::move(out));
}

}  // namespace vk::app
