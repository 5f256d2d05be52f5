// The version record of the program this file is linked into (see program_version.hpp). It sits
// in a note section of its own, marked used and retained so that neither the compiler nor the
// linker's section collection drops it although nothing refers to it.
#include <cstddef>
#include <cstdint>

#include "program_version.hpp"
#include "vk/update/versions.hpp"

namespace {

constexpr std::size_t padded(std::size_t n) { return (n + 3) / 4 * 4; }
constexpr std::size_t kOwnerLen = vk::installer::kVersionNoteOwner.size() + 1;
constexpr std::size_t kTextLen = vk::update::kAppVersion.size() + 1;
static_assert(kTextLen - 1 <= vk::installer::kMaxVersionTextLen);

struct alignas(4) VersionNote {
  std::uint32_t owner_len;
  std::uint32_t text_len;
  std::uint32_t type;
  char owner[padded(kOwnerLen)];
  char text[padded(kTextLen)];
};

constexpr VersionNote make_note() {
  VersionNote note{};
  note.owner_len = kOwnerLen;
  note.text_len = kTextLen;
  note.type = vk::installer::kVersionNoteType;
  for (std::size_t i = 0; i + 1 < kOwnerLen; ++i) note.owner[i] = vk::installer::kVersionNoteOwner[i];
  for (std::size_t i = 0; i + 1 < kTextLen; ++i) note.text[i] = vk::update::kAppVersion[i];
  return note;
}

// The alignment is spelled out on the object too: the compiler would otherwise align an object of
// this size to 32 bytes, and a note segment's notes lie 4 (or 8) bytes apart.
[[gnu::used, gnu::retain, gnu::section(".note.vornakite.version")]] alignas(4) const VersionNote
    kVersionNote = make_note();

}  // namespace
