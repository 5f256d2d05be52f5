// One decoding as the audio preview does it: the whole file in memory, decoded to a WAV file and
// written out. Usage: bench_audio <in.mp3> <out.wav>
#include <cstdio>

#include "../common/mapped_file.hpp"
#include "vk/media/audio_wav.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_audio <in.mp3> <out.wav>\n");
    return 2;
  }
  const vk::bench::MappedFile input(argv[1]);
  if (!input) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const auto audio = vk::media::decode_audio_to_wav(input.bytes(), "mp3");
  if (!audio) {
    std::fprintf(stderr, "decode failed\n");
    return 1;
  }
  return vk::bench::write_whole_file(argv[2], audio->wav) ? 0 : 1;
}
