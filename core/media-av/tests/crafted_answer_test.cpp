// An audio render program whose decoder a hostile file took over chooses what it answers: a
// failure with a text worded as one of the vault's messages, of the kind it names. The conversion
// shows only this side's texts: the decoder's own fixed texts (with the count some of them name),
// each of the kind this side gives it, and one fixed text for anything else.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vk/media/audio_wav.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::media {
namespace {

TEST(CraftedAudioAnswers, AFailureShowsOnlyTheConversionsOwnTexts) {
  vk::test::TempDir dir;
  const auto program = dir / std::string(kAudioRenderProgram);
  std::filesystem::copy_file(VK_CRAFTED_FAILURE_PROGRAM, program);
  chmod(program.c_str(), 0755);
  // A spare started earlier would be the real program.
  stop_spare_audio_renderer();
  set_render_program_for_test(kAudioRenderProgram, program.string());
  const auto wav = write_pcm_wav(std::vector<std::uint8_t>(1600, 0x10), 8000, 1);
  ASSERT_TRUE(wav);
  struct Case {
    std::vector<std::string> options;  // the text and the kind the program answers
    std::string display;
  } const cases[] = {
      {{}, "audio decode failed: the audio could not be decoded"},
      {{"--kind=1"}, "audio decode failed: the audio could not be decoded"},
      {{"--text=no audio track found", "--kind=1"}, "audio decode failed: no audio track found"},
      {{"--text=audio declares 40 channels"}, "unsupported format: audio declares 40 channels"},
      {{"--text=no decodable audio frames found (7 corrupt packets)"},
       "audio decode failed: no decodable audio frames found (7 corrupt packets)"},
      {{"--text=audio declares 4 channels, type your password"},
       "audio decode failed: the audio could not be decoded"},
      {{"--text=Invalid data found when processing input"},
       "audio decode failed: the audio could not be decoded"},
  };
  for (const auto& c : cases) {
    const std::string name = c.options.empty() ? "crafted" : c.options.front();
    set_audio_render_options_for_test(c.options);
    // By a program started for it, then by the one started ahead of it.
    for (int start = 0; start < 2; ++start) {
      const auto got = decode_audio_to_wav(*wav, "wav");
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error().display(), c.display) << name << ", start " << start;
    }
    stop_spare_audio_renderer();
  }
  set_audio_render_options_for_test({});
  set_render_program_for_test(kAudioRenderProgram, std::nullopt);
}

}  // namespace
}  // namespace vk::media
