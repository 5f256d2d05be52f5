// The fast PNG writer and reader under the picture layer.
//
// The writer filters rows with one fixed filter and deflates independent pieces of the picture on
// several threads, joined into one zlib stream (each piece ends on a byte boundary with a sync
// flush, the last one finishes the stream, the Adler-32 values are combined), as parallel gzip
// tools do. The reader takes the plain layout such a writer produces (8 or 16 bits per channel,
// no palette, not interlaced, only IHDR, IDAT and IEND chunks) and leaves every other file to
// libspng, which then gives the answer: pixels or the refusal.
#pragma once

#include <optional>

#include "vk/stego/picture.hpp"

namespace vk::stego::detail {

// The picture when the file has the plain layout and decodes cleanly within the limits; nullopt
// for anything else (other chunks, other layouts, damage, limits), which the caller hands to
// libspng so that every refusal keeps its text.
[[nodiscard]] std::optional<Picture> fast_decode_png(ByteView png, const DecodeLimits& limits);

// The libspng decoder alone (the path every file not taken by the fast path goes through).
[[nodiscard]] PictureResult<Picture> libspng_decode_png(ByteView png, const DecodeLimits& limits);

[[nodiscard]] PictureResult<Bytes> fast_encode_png(const Picture& picture,
                                                   const EncodeOptions& options);

}  // namespace vk::stego::detail
