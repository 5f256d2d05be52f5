#include "vk/media/media_error.hpp"

namespace vk::media {

std::string MediaError::display() const {
  switch (kind) {
    case MediaErrorKind::Decode:
      return "audio decode failed: " + message;
    case MediaErrorKind::UnsupportedFormat:
      return "unsupported format: " + message;
    case MediaErrorKind::Io:
      return "I/O error: " + message;
  }
  return message;
}

}  // namespace vk::media
