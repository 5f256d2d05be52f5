// The vault side's reader of the audio render program's streamed answer (audio/audio_answer.hpp),
// apart from the starting of the program: it reads from any descriptor, so the conversion hands
// it the program's answer pipe and a fuzz target a memory file of answer bytes of its own.
#pragma once

#include <expected>

#include "render_launch.hpp"
#include "vk/media/audio_wav.hpp"

namespace vk::media::detail {

struct AudioAnswer {
  std::expected<DecodedAudio, MediaError> result;
  // The program ended before it named its samples' rate and channels: what it sent is void.
  bool unanswered = false;
  // The deadline passed before the answer was whole: the caller ends the program.
  bool over_deadline = false;
};

// Reads one conversion's answer from `fd` until `deadline`. The reader trusts nothing of it but
// known outcome codes and sizes within the conversion's limit, and words every failure itself.
[[nodiscard]] AudioAnswer read_audio_answer(int fd, render_launch::Clock::time_point deadline);

}  // namespace vk::media::detail
