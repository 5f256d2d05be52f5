#include "vk/password/unicode_text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>
#include <new>
#include <string>

namespace vk::password {

namespace {

// Decodes the scalar value at `i` and moves `i` past it. Invalid bytes decode as U+FFFD one byte
// at a time (inputs are valid; this keeps a bad byte from stalling a walk).
UChar32 next_scalar(std::string_view text, std::size_t& i) noexcept {
  UChar32 c = 0;
  auto pos = static_cast<std::int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), pos,
          static_cast<std::int32_t>(text.size()), c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? 0xfffd : c;
}

bool is_ascii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const noexcept { ucasemap_close(map); }
};

// One case map per thread, opened for the root locale.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> opened(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  if (!map) throw std::bad_alloc();
  return map.get();
}

// Lower-cases into `out` (a wiped text).
void lower_into(std::string_view text, vk::memory::SecretString& out) {
  auto& buffer = out.str();
  if (is_ascii(text)) {
    // The full mapping of ASCII is the ASCII mapping.
    buffer.assign(text.begin(), text.end());
    for (char& c : buffer) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return;
  }
  UCaseMap* map = root_case_map();
  // Lower-casing grows a text by at most a factor of three (in UTF-8 bytes).
  buffer.resize(text.size() * 3 + 4);
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t written =
      ucasemap_utf8ToLower(map, buffer.data(), static_cast<std::int32_t>(buffer.size()),
                           text.data(), static_cast<std::int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.wipe();
    buffer.resize(static_cast<std::size_t>(written));
    status = U_ZERO_ERROR;
    ucasemap_utf8ToLower(map, buffer.data(), static_cast<std::int32_t>(buffer.size()), text.data(),
                         static_cast<std::int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    out.wipe();
    throw std::bad_alloc();
  }
  buffer.resize(static_cast<std::size_t>(written));
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!u_hasBinaryProperty(next_scalar(text, next), UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    auto pos = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::int32_t>(begin),
            pos, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = static_cast<std::size_t>(pos);
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) noexcept {
  return trim_white_space(text).empty();
}

vk::memory::SecretString lower_full(std::string_view text) {
  vk::memory::SecretString out;
  lower_into(text, out);
  return out;
}

std::size_t scalar_count(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) next_scalar(text, i);
  return count;
}

std::string_view first_scalars(std::string_view text, std::size_t n) noexcept {
  return scalar_range(text, 0, n);
}

std::string_view scalar_range(std::string_view text, std::size_t begin, std::size_t end) noexcept {
  std::size_t i = 0;
  std::size_t index = 0;
  while (index < begin && i < text.size()) {
    next_scalar(text, i);
    ++index;
  }
  const std::size_t start = i;
  while (index < end && i < text.size()) {
    next_scalar(text, i);
    ++index;
  }
  return text.substr(start, i - start);
}

std::optional<std::size_t> find_case_insensitive(std::string_view haystack,
                                                 std::string_view needle) {
  if (needle.empty()) return std::nullopt;
  const vk::memory::SecretString hay = lower_full(haystack);
  const vk::memory::SecretString pin = lower_full(needle);
  if (pin.empty() || pin.size() > hay.size()) return std::nullopt;
  // Both are valid UTF-8, so a byte match starts on a scalar boundary of the haystack.
  const std::size_t at = hay.view().find(pin.view());
  if (at == std::string_view::npos) return std::nullopt;
  return scalar_count(hay.view().substr(0, at));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vk::password
