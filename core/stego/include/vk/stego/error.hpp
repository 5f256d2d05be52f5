// The steganography error: one kind per failure the picture and audio carriers can report.
#pragma once

#include <cstdint>
#include <string>

namespace vk::stego {

enum class StegoErrorKind {
  InsufficientCapacity,
  InvalidImage,
  ExtractionFailed,
  InvalidMagic,
  Image,
  Audio,
  Io,
  Memory,
  ChecksumMismatch,
  Random,
};

// `detail` is the carried text (codec, audio, I/O, memory or random-source message);
// `needed`/`available` are the byte counts of InsufficientCapacity. Never carries secrets.
struct StegoError {
  StegoErrorKind kind;
  std::string detail;
  std::uint64_t needed = 0;
  std::uint64_t available = 0;

  [[nodiscard]] std::string message() const;

  static StegoError insufficient_capacity(std::uint64_t needed, std::uint64_t available) {
    return {StegoErrorKind::InsufficientCapacity, {}, needed, available};
  }
  static StegoError invalid_image(std::string text) {
    return {StegoErrorKind::InvalidImage, std::move(text)};
  }
  static StegoError extraction_failed() { return {StegoErrorKind::ExtractionFailed, {}}; }
  static StegoError invalid_magic() { return {StegoErrorKind::InvalidMagic, {}}; }
  static StegoError image(std::string text) { return {StegoErrorKind::Image, std::move(text)}; }
  static StegoError audio(std::string text) { return {StegoErrorKind::Audio, std::move(text)}; }
  static StegoError io(std::string text) { return {StegoErrorKind::Io, std::move(text)}; }
  static StegoError memory(std::string text) { return {StegoErrorKind::Memory, std::move(text)}; }
  static StegoError checksum_mismatch() { return {StegoErrorKind::ChecksumMismatch, {}}; }
  static StegoError random(std::string text) { return {StegoErrorKind::Random, std::move(text)}; }
};

[[nodiscard]] std::string format_stego_error(const StegoError& error);

}  // namespace vk::stego
