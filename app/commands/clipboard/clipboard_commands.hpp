// The clipboard copy of a secret with its timed clear.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "vk/app/clipboard_service.hpp"
#include "vk/app/dispatch.hpp"

namespace vk::app {

void copy_sensitive_text_command(CommandContext& ctx);

// Clears `text` off the clipboard once either clock has reached `delay_seconds`: the monotonic
// clock (which stops while the machine sleeps) or the wall clock (which does not). Both are
// looked at again at least once a second, on the runtime's timer, so no thread waits.
void schedule_timed_clipboard_clear(std::shared_ptr<ClipboardSharedState> shared,
                                    std::string_view text, std::uint32_t delay_seconds,
                                    const StateClock& clock);

}  // namespace vk::app
