// The error of the media conversions (WebM repackaging and audio decoding to WAV).
#pragma once

#include <string>

namespace vk::media {

enum class MediaErrorKind { Decode, UnsupportedFormat, Io };

struct MediaError {
  MediaErrorKind kind = MediaErrorKind::UnsupportedFormat;
  std::string message;

  // "audio decode failed: {}", "unsupported format: {}" or "I/O error: {}".
  [[nodiscard]] std::string display() const;

  friend bool operator==(const MediaError&, const MediaError&) = default;
};

[[nodiscard]] inline MediaError unsupported_format(std::string message) {
  return {MediaErrorKind::UnsupportedFormat, std::move(message)};
}
[[nodiscard]] inline MediaError decode_error(std::string message) {
  return {MediaErrorKind::Decode, std::move(message)};
}

}  // namespace vk::media
