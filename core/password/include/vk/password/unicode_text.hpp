// The Unicode text rules of the entry commands: White_Space trimming, full lower-casing in the
// root locale, lengths and cuts counted in scalar values, and a case-free search.
//
// Inputs are valid UTF-8 (every text reaches the program through a strict reader). Lower-cased
// copies are wiped texts, as they are often made of secrets.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::password {

// Without the leading and trailing characters that have the White_Space property.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

// The full lower-case mapping of every character (root locale; one character may become several).
[[nodiscard]] vk::memory::SecretString lower_full(std::string_view text);

[[nodiscard]] std::size_t scalar_count(std::string_view text) noexcept;
// The first `n` scalar values (the whole text when it is shorter).
[[nodiscard]] std::string_view first_scalars(std::string_view text, std::size_t n) noexcept;
// Scalar values [begin, end) of the text, clamped to its length.
[[nodiscard]] std::string_view scalar_range(std::string_view text, std::size_t begin,
                                            std::size_t end) noexcept;

// Lower-cases both texts and looks for the needle's scalar values in the haystack's: the
// position of the first occurrence, counted in scalar values of the lower-cased haystack. An empty
// needle, or one longer than the haystack, is never found.
[[nodiscard]] std::optional<std::size_t> find_case_insensitive(std::string_view haystack,
                                                               std::string_view needle);

// ASCII-only case-free equality.
[[nodiscard]] bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

}  // namespace vk::password
