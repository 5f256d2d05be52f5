#include "vk/stego/error.hpp"

namespace vk::stego {

std::string StegoError::message() const {
  switch (kind) {
    case StegoErrorKind::InsufficientCapacity:
      return "Data size (" + std::to_string(needed) + " bytes) exceeds carrier capacity (" +
             std::to_string(available) + " bytes)";
    case StegoErrorKind::InvalidImage:
      return "Invalid or unsupported image format: " + detail;
    case StegoErrorKind::ExtractionFailed:
      return "Data extraction failed: corrupted data or wrong password";
    case StegoErrorKind::InvalidMagic:
      return "Invalid vault: magic bytes mismatch";
    case StegoErrorKind::Image:
      return "Image processing error: " + detail;
    case StegoErrorKind::Audio:
      return "Audio processing error: " + detail;
    case StegoErrorKind::Io:
      return "I/O error: " + detail;
    case StegoErrorKind::Memory:
      return "Memory allocation error: " + detail;
    case StegoErrorKind::ChecksumMismatch:
      return "Checksum verification failed";
    case StegoErrorKind::Random:
      return "Random generation error: " + detail;
  }
  return "Image processing error: unknown";
}

std::string format_stego_error(const StegoError& error) {
  return error.message();
}

}  // namespace vk::stego
