// What a render program may ask of the kernel once confined: the system call filter every render
// program installs last (call_filter.cpp), in a header of its own so that a test can install it in
// a child and try the calls it refuses.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace vk::render {

// The render programs, each allowed the calls every one needs and the few its own libraries add.
enum class ProgramKind { kPicture, kAudio, kPdf };

// The flags that make an open write, create or truncate: any access mode but read-only (O_WRONLY,
// O_RDWR and the odd mode 3), O_CREAT, O_TRUNC and the unnamed files of O_TMPFILE. The C library's
// O_TMPFILE holds O_DIRECTORY too, which every folder opened to be read carries, so only the
// kernel's own bit of it is taken.
inline constexpr std::uint32_t kTmpFileBit = 020000000;
inline constexpr std::uint32_t kChangingOpenFlags = O_ACCMODE | O_CREAT | O_TRUNC | kTmpFileBit;
static_assert((O_TMPFILE & ~O_DIRECTORY) == kTmpFileBit);

// Installs the filter of `kind` in this thread (and the threads it makes from now on): the calls
// the program needs are allowed, some only with the arguments it uses, and every other call is
// refused with EPERM. `self` is the program's own process id, the one process its signals, limits
// and scheduling may reach. False when the filter could not be installed.
[[nodiscard]] bool install_call_filter(ProgramKind kind, pid_t self = getpid());

// The filter of the program's own process while it waits outside the program's namespaces for the
// child that does the work (vk::base::enter_empty_root): it holds nothing and needs only to wait,
// to pass a signal on to `child`, and to end as the child ended. Every other call is refused with
// EPERM. False when the filter could not be installed.
[[nodiscard]] bool install_waiting_filter(pid_t child);

}  // namespace vk::render
