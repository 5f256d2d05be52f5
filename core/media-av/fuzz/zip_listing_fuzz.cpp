// The end-record search and the directory walk over any byte string: a listing within the limits
// or one of the fixed refusals.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vk/media/zip_listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto listing = vk::media::list_zip_archive({data, size});
  if (listing) {
    if (listing->entries.size() > vk::media::kZipListingLimit) std::abort();
    if (listing->entries.size() > listing->entry_count_total) std::abort();
    if (listing->truncated != (listing->entry_count_total > vk::media::kZipListingLimit))
      std::abort();
  }
  // The walk alone, with a count taken from the first two bytes.
  if (size >= 2) {
    const std::uint64_t count = data[0] | (data[1] << 8);
    auto walk = vk::media::walk_zip_central_directory({data + 2, size - 2}, count);
    if (walk && walk->entries.size() + (walk->truncated ? 1 : 0) > count + 1) std::abort();
  }
  return 0;
}
