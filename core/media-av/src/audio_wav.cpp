// Audio conversion through the decoder module (audio_decoder.hpp): found at the program's own
// installation, checked, and loaded once, on the first conversion, so that a start that never
// converts audio never loads FFmpeg.
#include "vk/media/audio_wav.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "audio_decoder.hpp"
#include "vk/memory/planted_file.hpp"

namespace vk::media {
namespace {

#if !defined(VK_AUDIO_DECODER_LINKED)
detail::AudioDecoderEntry load_decoder() {
  const auto path = find_audio_decoder_module();
  if (!path) return nullptr;
  // Resolved at once and kept to itself: the module's symbols never stand in for the program's.
  void* module = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return nullptr;
  // Never unloaded: FFmpeg keeps process-wide state.
  return reinterpret_cast<detail::AudioDecoderEntry>(dlsym(module, detail::kAudioDecoderEntryName));
}

detail::AudioDecoderEntry decoder() {
  static std::once_flag once;
  static detail::AudioDecoderEntry entry = nullptr;
  std::call_once(once, [] { entry = load_decoder(); });
  return entry;
}
#endif

}  // namespace

bool audio_decoder_module_trusted(const std::string& path) {
  return memory::nobody_else_could_plant(path, memory::PlantedFileUse::Loaded);
}

std::optional<std::string> find_audio_decoder_module() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    const fs::path candidate =
        exe.parent_path().parent_path() / "lib" / "vornakite" / kAudioDecoderModule;
    // The path checked is the path loaded.
    const std::string path = candidate.lexically_normal().string();
    if (audio_decoder_module_trusted(path)) return path;
  }
#if defined(VORNAKITE_TEST_HOOKS) && defined(VK_AUDIO_DECODER_BUILD_PATH)
  // Test programs run from the build folder, where the module is built; its modes follow whoever
  // built it, so it is taken as it is.
  struct stat st {};
  if (stat(VK_AUDIO_DECODER_BUILD_PATH, &st) == 0 && S_ISREG(st.st_mode)) {
    return std::string(VK_AUDIO_DECODER_BUILD_PATH);
  }
#endif
  return std::nullopt;
}

std::expected<DecodedAudio, MediaError> decode_audio_to_wav(std::span<const std::uint8_t> input,
                                                            std::string_view extension_hint) {
#if defined(VK_AUDIO_DECODER_LINKED)
  return detail::decode_audio_with_ffmpeg(input, extension_hint);
#else
  const auto entry = decoder();
  if (entry == nullptr) return std::unexpected(decode_error("the audio decoder is not installed"));
  std::expected<DecodedAudio, MediaError> result = std::unexpected(decode_error({}));
  entry(input.data(), input.size(), extension_hint.data(), extension_hint.size(), &result);
  return result;
#endif
}

}  // namespace vk::media
