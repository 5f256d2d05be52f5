// The value forms of the stego vault documents: shortest integer and length forms, bin for
// identifiers and byte strings, signed integers in their signed forms. (The shared record writer
// writes byte strings as integer arrays, which these documents do not use.)
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <string_view>

#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::vault::detail {

class PackWriter {
 public:
  void nil() { put(0xc0); }
  void boolean(bool v) { put(v ? 0xc3 : 0xc2); }
  void u64(std::uint64_t v) {
    if (v < 128) {
      put(static_cast<std::uint8_t>(v));
    } else if (v < 256) {
      put(0xcc);
      put_be(v, 1);
    } else if (v <= 0xffff) {
      put(0xcd);
      put_be(v, 2);
    } else if (v <= 0xffffffffu) {
      put(0xce);
      put_be(v, 4);
    } else {
      put(0xcf);
      put_be(v, 8);
    }
  }
  void i64(std::int64_t v) {
    if (v >= 0) return u64(static_cast<std::uint64_t>(v));
    if (v >= -32) {
      put(static_cast<std::uint8_t>(v));
    } else if (v >= -128) {
      put(0xd0);
      put_be(static_cast<std::uint64_t>(v), 1);
    } else if (v >= -32768) {
      put(0xd1);
      put_be(static_cast<std::uint64_t>(v), 2);
    } else if (v >= INT32_MIN) {
      put(0xd2);
      put_be(static_cast<std::uint64_t>(v), 4);
    } else {
      put(0xd3);
      put_be(static_cast<std::uint64_t>(v), 8);
    }
  }
  void text(std::string_view s) {
    const std::size_t n = s.size();
    if (n < 32) {
      put(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n < 256) {
      put(0xd9);
      put_be(n, 1);
    } else if (n <= 0xffff) {
      put(0xda);
      put_be(n, 2);
    } else {
      put(0xdb);
      put_be(n, 4);
    }
    raw(reinterpret_cast<const std::uint8_t*>(s.data()), n);
  }
  void key(std::string_view s) { text(s); }
  void bin(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    if (n < 256) {
      put(0xc4);
      put_be(n, 1);
    } else if (n <= 0xffff) {
      put(0xc5);
      put_be(n, 2);
    } else {
      put(0xc6);
      put_be(n, 4);
    }
    raw(b.data(), n);
  }
  void array_header(std::size_t n) { container(n, 0x90, 0xdc, 0xdd); }
  void map_header(std::size_t n) { container(n, 0x80, 0xde, 0xdf); }

  [[nodiscard]] bool failed() const noexcept { return failed_; }
  vk::memory::SecureBytes& buffer() noexcept { return buffer_; }

 private:
  void container(std::size_t n, std::uint8_t fix, std::uint8_t m16, std::uint8_t m32) {
    if (n < 16) {
      put(static_cast<std::uint8_t>(fix | n));
    } else if (n <= 0xffff) {
      put(m16);
      put_be(n, 2);
    } else {
      put(m32);
      put_be(n, 4);
    }
  }
  void put(std::uint8_t b) { raw(&b, 1); }
  void put_be(std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) put(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void raw(const std::uint8_t* p, std::size_t n) {
    if (failed_) return;
    try {
      buffer_.insert(buffer_.end(), p, p + n);
    } catch (const std::bad_alloc&) {
      failed_ = true;
    }
  }

  vk::memory::SecureBytes buffer_;
  bool failed_ = false;
};

}  // namespace vk::vault::detail
