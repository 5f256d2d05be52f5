// One decoding as the audio preview does it: the whole file read into memory, decoded to a WAV
// file and written out. Usage: bench_audio <in.mp3> <out.wav>
#include <cstdio>
#include <fstream>
#include <vector>

#include "vk/media/audio_wav.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_audio <in.mp3> <out.wav>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto audio = vk::media::decode_audio_to_wav(bytes, "mp3");
  if (!audio) {
    std::fprintf(stderr, "decode failed\n");
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(audio->wav.data()),
            static_cast<std::streamsize>(audio->wav.size()));
  return out ? 0 : 1;
}
