// Standard containers for secrets: memory is wiped before it goes back to the heap.
//
// SecureBytes and SecureString wipe every block they free, including the old block each time
// they grow. Their blocks are not page-locked; hold long-lived keys in a SecretBuffer.
//
// Short strings: std::basic_string keeps up to 15 characters inside the string object itself
// (the small-string buffer), where no allocator is involved, so SecureString alone cannot wipe
// them. SecretString below wraps it and wipes the whole current buffer (inline or heap) on
// destruction and clears the source of a move, so use SecretString for passwords and phrases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/memory/secret_buffer.hpp"

namespace vk::memory {

template <class T>
struct ZeroizingAllocator {
  using value_type = T;
  ZeroizingAllocator() noexcept = default;
  template <class U>
  ZeroizingAllocator(const ZeroizingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroizingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecureBytes = std::vector<std::uint8_t, ZeroizingAllocator<std::uint8_t>>;
using SecureString = std::basic_string<char, std::char_traits<char>, ZeroizingAllocator<char>>;

// A text secret that is wiped wherever its characters live (inline buffer or heap block).
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text.begin(), text.end()) {}
  SecretString(const SecretString& other) = default;
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  [[nodiscard]] std::string_view view() const noexcept { return {text_.data(), text_.size()}; }
  [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }
  SecureString& str() noexcept { return text_; }

  // Zeroes the current buffer (inline or heap) and leaves the string empty.
  void wipe() noexcept {
    secure_zero(text_.data(), text_.capacity());
    text_.clear();
  }

 private:
  SecureString text_;
};

}  // namespace vk::memory
