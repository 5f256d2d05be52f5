// The audio render program's streamed answer as the vault reads it, from a program taken over by
// the sound it decodes: the input is the answer. Whatever it says, a conversion taken is a WAV
// file of the reader's own form: a 44-byte header that names the samples taken, whole frames of
// the start's channel count, within the conversion's limit.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "answer_file.hpp"
#include "audio_answer_reader.hpp"

namespace {

std::uint32_t le32(const std::uint8_t* at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = vk::media::fuzz::answer_file(data, size);
  if (fd < 0) return 0;
  const auto deadline = vk::media::render_launch::Clock::now() + std::chrono::seconds(30);
  auto got = vk::media::detail::read_audio_answer(fd, deadline);
  close(fd);
  if (got.over_deadline) std::abort();
  if (!got.result) return 0;
  const auto& audio = *got.result;
  const std::uint8_t* wav = audio.wav.data();
  const std::size_t length = audio.wav.size();
  if (length < 46 || audio.channels == 0 || audio.sample_rate == 0) std::abort();
  const std::uint32_t pcm = le32(wav + 40);
  if (pcm + 44ULL != length || pcm > vk::media::kPcmLimitBytes || pcm % (2 * audio.channels) != 0 ||
      le32(wav + 4) != pcm + 36 || le32(wav + 24) != audio.sample_rate ||
      (wav[22] | (wav[23] << 8)) != audio.channels)
    std::abort();
  return 0;
}
