// VK_TRY(expr): evaluates `expr`, a std::expected, and when it holds an error returns that error,
// unchanged, from the enclosing function (which returns a std::expected too). For steps whose
// value is not needed afterwards:
//
//   VK_TRY(write_all(fd, head));
//
// The expected lives only inside the macro, so what it holds is gone when the statement ends:
// a step whose value must stay alive (a lock, a held file) keeps its own named variable. A step
// whose value is used, or whose error is turned into another, is written out by hand. There is
// deliberately no form that assigns the value: without GNU statement expressions it would have
// to declare a hidden variable across several statements, which an unbraced `if` silently
// breaks.
#pragma once

#include <expected>
#include <utility>

#define VK_TRY(expr)                                       \
  do {                                                     \
    if (auto vk_try_r = (expr); !vk_try_r) {               \
      return std::unexpected(std::move(vk_try_r.error())); \
    }                                                      \
  } while (false)
