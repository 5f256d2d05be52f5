// Audio conversion through the decoder module (audio_decoder.hpp): found at the program's own
// installation, checked, and loaded once, on the first conversion, so that a start that never
// converts audio never loads FFmpeg.
#include "vk/media/audio_wav.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "audio_decoder.hpp"
#include "vk/memory/planted_file.hpp"

namespace vk::media {
namespace {

#if !defined(VK_AUDIO_DECODER_LINKED)
// A descriptor of exactly the module file that passed the check (read-only, close-on-exec).
int open_checked_module(const std::string& path) {
  const int fd = memory::open_unplanted(path, memory::PlantedFileUse::Loaded);
  if (fd >= 0) return fd;
#if defined(VORNAKITE_TEST_HOOKS) && defined(VK_AUDIO_DECODER_BUILD_PATH)
  // The build's module, taken as it is (see find_audio_decoder_module), never through a link.
  if (path == VK_AUDIO_DECODER_BUILD_PATH) return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
#endif
  return -1;
}

detail::AudioDecoderEntry load_decoder() {
  const auto path = find_audio_decoder_module();
  if (!path) return nullptr;
  const int fd = open_checked_module(*path);
  if (fd < 0) return nullptr;
  // Loaded from the descriptor of the file checked, so that a file swapped in after the check is
  // never the one loaded. Resolved at once and kept to itself: the module's symbols never stand in
  // for the program's.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  void* module = dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  close(fd);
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
