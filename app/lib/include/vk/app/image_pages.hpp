// The program's own read-only bytes (the embedded interface, the network helper's image) stay
// mapped in this process once read, for as long as it runs, although a request reads them only
// now and then. Handing their pages back keeps the process's memory to what it uses; the next
// read faults them in again from the file's cache, with the same bytes.
#pragma once

#include <cstddef>
#include <span>

namespace vk::app {

// Opens this process's page map and keeps it for the process's life. Call before
// harden_process(): once the process is not dumpable its page map belongs to root, and a user's
// program can no longer open it (it can still read through a descriptor opened before). Without
// it, nothing is handed back.
void keep_page_map_open();

// Hands back the whole pages within `bytes`. Only pages of a read-only mapping of a file that
// hold nothing but the file's bytes are handed back: nothing is lost that the file does not
// hold. Anything else (the heap, a writable or anonymous mapping, pages the loader relocated)
// is left as it is and the answer is false.
bool release_image_pages(std::span<const unsigned char> bytes);
// The same for several spans at once, with one look at the process's mappings; the number of
// spans whose pages were handed back.
std::size_t release_image_pages(std::span<const std::span<const unsigned char>> spans);

}  // namespace vk::app
