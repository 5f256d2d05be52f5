#include "png_codec.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "work_pool.hpp"

namespace vk::stego::detail {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};
// Data bytes per IDAT chunk, as common writers use.
constexpr std::size_t kIdatChunkSize = 65536;
// Below this many pixels a picture is written on one thread: splitting would cost more than it
// saves, and small pictures stay byte-for-byte the same whatever the machine.
constexpr std::uint64_t kParallelMinPixels = 1'000'000;
// Pieces are at least this large, so that each piece's fresh dictionary costs little size.
constexpr std::size_t kMinPieceBytes = 512u * 1024;

enum : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

std::uint32_t be32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

void put_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) noexcept {
  const int p = int{a} + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// ---- Row filters (writer) ----------------------------------------------------------------------

// Filters one row of `n` bytes into out[0..n); prev is the unfiltered row above (zeros for the
// first row).
void filter_row(std::uint8_t type, const std::uint8_t* __restrict cur,
                const std::uint8_t* __restrict prev, std::size_t n, std::size_t bpp,
                std::uint8_t* __restrict out) noexcept {
  switch (type) {
    case kNone:
      std::memcpy(out, cur, n);
      return;
    case kSub:
      for (std::size_t i = 0; i < bpp && i < n; ++i) out[i] = cur[i];
      for (std::size_t i = bpp; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
      return;
    case kUp:
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
      return;
    case kAverage:
      for (std::size_t i = 0; i < bpp && i < n; ++i)
        out[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
      for (std::size_t i = bpp; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
      return;
    default:
      for (std::size_t i = 0; i < bpp && i < n; ++i)
        out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
      for (std::size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp]));
      }
      return;
  }
}

std::uint64_t abs_sum(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += p[i] < 128 ? p[i] : 256 - p[i];
  return s;
}

// Writes the filter byte and the filtered row (n + 1 bytes). Adaptive tries all five and keeps the
// one whose bytes, read as signed values, have the smallest sum of magnitudes.
void write_filtered_row(RowFilter choice, const std::uint8_t* cur, const std::uint8_t* prev,
                        std::size_t n, std::size_t bpp, std::uint8_t* out,
                        std::uint8_t* scratch) noexcept {
  if (choice != RowFilter::Adaptive) {
    std::uint8_t type = kNone;
    switch (choice) {
      case RowFilter::Sub:
        type = kSub;
        break;
      case RowFilter::Up:
        type = kUp;
        break;
      case RowFilter::Average:
        type = kAverage;
        break;
      case RowFilter::Paeth:
        type = kPaeth;
        break;
      default:
        break;
    }
    out[0] = type;
    filter_row(type, cur, prev, n, bpp, out + 1);
    return;
  }
  std::uint64_t best = ~std::uint64_t{0};
  for (std::uint8_t type = kNone; type <= kPaeth; ++type) {
    filter_row(type, cur, prev, n, bpp, scratch);
    const std::uint64_t s = abs_sum(scratch, n);
    if (s < best) {
      best = s;
      out[0] = type;
      std::memcpy(out + 1, scratch, n);
    }
  }
}

// ---- Writer ------------------------------------------------------------------------------------

struct Piece {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::size_t raw_size = 0;  // filtered bytes it holds
  std::uint32_t adler = 1;
  bool ok = false;
};

struct Layout {
  std::uint32_t width, height;
  std::size_t bpp;  // bytes per pixel in the file
  std::size_t row;  // bytes per row in the file, filter byte excluded
  bool deep;        // 16-bit samples: stored big-endian in the file
};

// Picture row y in file byte order: the row itself, or (16-bit) its big-endian copy in `buf`.
const std::uint8_t* file_row(const Picture& picture, const Layout& l, std::uint32_t y,
                             std::uint8_t* buf) noexcept {
  const std::uint8_t* src = picture.pixels.data() + std::size_t{y} * l.row;
  if (!l.deep) return src;
  for (std::size_t i = 0; i + 1 < l.row; i += 2) {
    std::uint16_t v;
    std::memcpy(&v, src + i, 2);
    buf[i] = static_cast<std::uint8_t>(v >> 8);
    buf[i + 1] = static_cast<std::uint8_t>(v);
  }
  return buf;
}

// Filters rows [first, last) and deflates them as one raw deflate piece: the last piece finishes
// the stream, the others end on a byte boundary with an empty stored block.
void deflate_piece(const Picture& picture, const Layout& l, const EncodeOptions& options,
                   std::uint32_t first, std::uint32_t last, bool final_piece, Piece& piece) {
  const std::size_t stride = l.row + 1;
  piece.raw_size = std::size_t{last - first} * stride;
  // Run-length matching only: on filtered rows it is both faster than level 1's hashed matches
  // and smaller (measured on photo-like, fractal and flat pictures alike). Level 0 still stores.
  z_stream zs{};
  if (deflateInit2(&zs, options.zlib_level, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) return;
  struct End {
    z_stream& zs;
    ~End() { deflateEnd(&zs); }
  } end{zs};
  // deflateBound covers a finished stream; a sync flush adds at most a few bytes more.
  const std::size_t capacity = deflateBound(&zs, piece.raw_size) + 64;
  const std::size_t batch_rows = std::max<std::size_t>(1, (64u * 1024) / stride);
  std::unique_ptr<std::uint8_t[]> data, batch, cur_be, prev_be, scratch;
  try {
    data.reset(new std::uint8_t[capacity]);
    batch.reset(new std::uint8_t[batch_rows * stride]);
    if (l.deep) {
      cur_be.reset(new std::uint8_t[l.row]);
      prev_be.reset(new std::uint8_t[l.row]);
    }
    scratch.reset(new std::uint8_t[l.row]);
  } catch (const std::bad_alloc&) {
    return;
  }
  std::unique_ptr<std::uint8_t[]> zero_row;
  const std::uint8_t* prev = nullptr;
  if (first == 0) {
    try {
      zero_row.reset(new std::uint8_t[l.row]());
    } catch (const std::bad_alloc&) {
      return;
    }
    prev = zero_row.get();
  } else {
    prev = file_row(picture, l, first - 1, prev_be.get());
  }
  const RowFilter choice = options.adaptive_filter ? options.filter : RowFilter::None;
  std::uint32_t adler = adler32(0, nullptr, 0);
  std::size_t produced = 0;
  for (std::uint32_t y = first; y < last;) {
    const std::uint32_t rows =
        static_cast<std::uint32_t>(std::min<std::size_t>(batch_rows, last - y));
    for (std::uint32_t k = 0; k < rows; ++k, ++y) {
      const std::uint8_t* cur = file_row(picture, l, y, cur_be.get());
      write_filtered_row(choice, cur, prev, l.row, l.bpp, batch.get() + k * stride, scratch.get());
      if (l.deep) std::swap(cur_be, prev_be);
      prev = l.deep ? prev_be.get() : cur;
    }
    const std::size_t in = std::size_t{rows} * stride;
    adler = libdeflate_adler32(adler, batch.get(), in);
    const bool ending = y == last;
    const int flush = ending ? (final_piece ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH;
    zs.next_in = batch.get();
    zs.avail_in = static_cast<uInt>(in);
    for (;;) {
      const std::size_t room = std::min<std::size_t>(capacity - produced, UINT_MAX);
      zs.next_out = data.get() + produced;
      zs.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&zs, flush);
      produced += room - zs.avail_out;
      if (rc == Z_STREAM_ERROR) return;
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) break;
        if (produced == capacity) return;
        continue;
      }
      if (zs.avail_in == 0 && zs.avail_out != 0) break;
      if (produced == capacity) return;
    }
  }
  piece.data = std::move(data);
  piece.size = produced;
  piece.adler = adler;
  piece.ok = true;
}

std::uint8_t zlib_flags_byte(int level) noexcept {
  // The level hint of the zlib header, as zlib writes it; the check bits make the header a
  // multiple of 31.
  const unsigned hint = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 || level < 0 ? 2 : 3;
  unsigned flg = hint << 6;
  flg += 31 - ((0x78u << 8 | flg) % 31);
  return static_cast<std::uint8_t>(flg);
}

// The zlib stream as consecutive segments that the chunk writer copies from.
struct Stream {
  std::vector<std::pair<const std::uint8_t*, std::size_t>> segments;
  std::vector<std::size_t> starts;  // offset of each segment in the stream
  std::size_t size = 0;

  void add(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    segments.emplace_back(p, n);
    starts.push_back(size);
    size += n;
  }
  void copy(std::size_t offset, std::size_t n, std::uint8_t* out) const noexcept {
    std::size_t s = static_cast<std::size_t>(
        std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin() - 1);
    while (n > 0) {
      const std::size_t in_seg = offset - starts[s];
      const std::size_t take = std::min(n, segments[s].second - in_seg);
      std::memcpy(out, segments[s].first + in_seg, take);
      out += take;
      offset += take;
      n -= take;
      ++s;
    }
  }
};

std::uint8_t colour_type(PixelFormat format) noexcept {
  switch (channel_count(format)) {
    case 1:
      return 0;
    case 2:
      return 4;
    case 3:
      return 2;
    default:
      return 6;
  }
}

// ---- Reader ------------------------------------------------------------------------------------

struct ChunkView {
  std::uint32_t length;
  std::array<char, 4> type;
  const std::uint8_t* data;
};

// The next chunk at `pos`, its CRC checked; nullopt when it runs past the end or the CRC is wrong.
std::optional<ChunkView> next_chunk(ByteView png, std::size_t& pos) noexcept {
  if (png.size() - pos < 12) return std::nullopt;
  const std::uint32_t length = be32(png.data() + pos);
  if (length > 0x7fffffffu || png.size() - pos - 12 < length) return std::nullopt;
  const std::uint8_t* type = png.data() + pos + 4;
  const std::uint32_t stored = be32(type + 4 + length);
  if (static_cast<std::uint32_t>(libdeflate_crc32(0, type, std::size_t{length} + 4)) != stored) {
    return std::nullopt;
  }
  ChunkView chunk{length, {}, type + 4};
  std::memcpy(chunk.type.data(), type, 4);
  pos += std::size_t{length} + 12;
  return chunk;
}

bool is(const ChunkView& c, const char (&name)[5]) noexcept {
  return std::memcmp(c.type.data(), name, 4) == 0;
}

// out = a + b bytewise, sixteen bytes at a time (the compiler does not vectorise the plain loop
// once it is inlined into the row dispatch).
typedef std::uint8_t Vec16 __attribute__((vector_size(16)));
void add_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n,
               std::uint8_t* out) noexcept {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Vec16 x, y;
    std::memcpy(&x, a + i, 16);
    std::memcpy(&y, b + i, 16);
    x += y;
    std::memcpy(out + i, &x, 16);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(a[i] + b[i]);
}

// Reverses one row's filter: out = the row, cur = its filtered bytes, prev = the row above.
template <std::size_t Bpp>
bool unfilter_row_fixed(std::uint8_t type, const std::uint8_t* __restrict cur,
                        const std::uint8_t* __restrict prev, std::size_t n,
                        std::uint8_t* __restrict out) noexcept {
  switch (type) {
    case kNone:
      std::memcpy(out, cur, n);
      return true;
    case kSub:
      for (std::size_t i = 0; i < Bpp; ++i) out[i] = cur[i];
      for (std::size_t i = Bpp; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(cur[i] + out[i - Bpp]);
      return true;
    case kUp:
      add_bytes(cur, prev, n, out);
      return true;
    case kAverage:
      for (std::size_t i = 0; i < Bpp; ++i)
        out[i] = static_cast<std::uint8_t>(cur[i] + (prev[i] >> 1));
      for (std::size_t i = Bpp; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(cur[i] + ((out[i - Bpp] + prev[i]) >> 1));
      return true;
    case kPaeth:
      for (std::size_t i = 0; i < Bpp; ++i) out[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
      for (std::size_t i = Bpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] + paeth(out[i - Bpp], prev[i], prev[i - Bpp]));
      }
      return true;
    default:
      return false;
  }
}

bool unfilter_row(std::size_t bpp, std::uint8_t type, const std::uint8_t* cur,
                  const std::uint8_t* prev, std::size_t n, std::uint8_t* out) noexcept {
  switch (bpp) {
    case 1:
      return unfilter_row_fixed<1>(type, cur, prev, n, out);
    case 2:
      return unfilter_row_fixed<2>(type, cur, prev, n, out);
    case 3:
      return unfilter_row_fixed<3>(type, cur, prev, n, out);
    case 4:
      return unfilter_row_fixed<4>(type, cur, prev, n, out);
    case 6:
      return unfilter_row_fixed<6>(type, cur, prev, n, out);
    default:
      return unfilter_row_fixed<8>(type, cur, prev, n, out);
  }
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

std::optional<Picture> decode_plain(ByteView png, const DecodeLimits& limits) {
  if (png.size() < kSignature.size() ||
      std::memcmp(png.data(), kSignature.data(), kSignature.size()) != 0) {
    return std::nullopt;
  }
  std::size_t pos = kSignature.size();
  const auto ihdr = next_chunk(png, pos);
  if (!ihdr || !is(*ihdr, "IHDR") || ihdr->length != 13) return std::nullopt;
  const std::uint8_t* h = ihdr->data;
  const std::uint32_t width = be32(h), height = be32(h + 4);
  const std::uint8_t depth = h[8], colour = h[9];
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) return std::nullopt;
  if ((depth != 8 && depth != 16) || h[10] != 0 || h[11] != 0 || h[12] != 0) return std::nullopt;
  PixelFormat format;
  switch (colour) {
    case 0:
      format = depth == 16 ? PixelFormat::Grey16 : PixelFormat::Grey8;
      break;
    case 2:
      format = depth == 16 ? PixelFormat::Rgb16 : PixelFormat::Rgb8;
      break;
    case 4:
      format = depth == 16 ? PixelFormat::GreyAlpha16 : PixelFormat::GreyAlpha8;
      break;
    case 6:
      format = depth == 16 ? PixelFormat::Rgba16 : PixelFormat::Rgba8;
      break;
    default:
      return std::nullopt;
  }
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::size_t bpp = bytes_per_pixel(format);
  if (pixels > limits.max_pixels || pixels * bpp > limits.max_bytes) return std::nullopt;

  // IHDR, one run of IDAT chunks, IEND and nothing after it: any other chunk goes to libspng.
  std::vector<ChunkView> idat;
  for (;;) {
    auto chunk = next_chunk(png, pos);
    if (!chunk) return std::nullopt;
    if (is(*chunk, "IDAT")) {
      idat.push_back(*chunk);
      continue;
    }
    if (!is(*chunk, "IEND") || chunk->length != 0 || idat.empty() || pos != png.size()) {
      return std::nullopt;
    }
    break;
  }
  std::vector<std::uint8_t> joined;
  const std::uint8_t* in = idat.front().data;
  std::size_t in_size = idat.front().length;
  if (idat.size() > 1) {
    std::size_t total = 0;
    for (const auto& c : idat) total += c.length;
    joined.resize(total);
    std::size_t at = 0;
    for (const auto& c : idat) {
      std::memcpy(joined.data() + at, c.data, c.length);
      at += c.length;
    }
    in = joined.data();
    in_size = total;
  }

  const std::size_t row = static_cast<std::size_t>(width) * bpp;
  const std::size_t stride = row + 1;
  Picture picture;
  picture.width = width;
  picture.height = height;
  picture.format = format;
  // The filtered rows are inflated into the pixel buffer itself (one byte per row longer) and
  // unfiltered in place, each row moving down over the filter bytes before it.
  picture.pixels.resize(std::size_t{height} * stride);
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) return std::nullopt;
  std::size_t used = 0;
  if (libdeflate_zlib_decompress_ex(d.get(), in, in_size, picture.pixels.data(),
                                    picture.pixels.size(), &used, nullptr) != LIBDEFLATE_SUCCESS ||
      used != in_size) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> zero(row, 0), cur(row);
  std::uint8_t* base = picture.pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* filtered = base + std::size_t{y} * stride;
    const std::uint8_t type = filtered[0];
    std::memcpy(cur.data(), filtered + 1, row);
    const std::uint8_t* prev = y == 0 ? zero.data() : base + std::size_t{y - 1} * row;
    if (!unfilter_row(bpp, type, cur.data(), prev, row, base + std::size_t{y} * row)) {
      return std::nullopt;
    }
  }
  picture.pixels.resize(std::size_t{height} * row);
  if (depth == 16) {
    for (std::size_t i = 0; i + 1 < picture.pixels.size(); i += 2) {
      std::uint16_t v = static_cast<std::uint16_t>(base[i] << 8 | base[i + 1]);
      std::memcpy(base + i, &v, 2);
    }
  }
  return picture;
}

}  // namespace

std::optional<Picture> fast_decode_png(ByteView png, const DecodeLimits& limits) {
  try {
    return decode_plain(png, limits);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

PictureResult<Bytes> fast_encode_png(const Picture& picture, const EncodeOptions& options) {
  const std::uint64_t expected = picture.pixel_count() * bytes_per_pixel(picture.format);
  if (picture.width == 0 || picture.height == 0 || picture.pixels.size() != expected ||
      picture.width > 0x7fffffffu || picture.height > 0x7fffffffu) {
    return std::unexpected(PictureError{PictureErrorKind::Encode, "picture buffer size mismatch"});
  }
  if (options.zlib_level < -1 || options.zlib_level > 9) {
    return std::unexpected(PictureError{PictureErrorKind::Encode, "invalid compression level"});
  }
  const Layout l{picture.width, picture.height, bytes_per_pixel(picture.format),
                 std::size_t{picture.width} * bytes_per_pixel(picture.format),
                 bytes_per_channel(picture.format) == 2};
  const std::size_t stride = l.row + 1;
  const std::size_t raw_total = std::size_t{l.height} * stride;

  unsigned threads = options.threads;
  if (threads == 0) threads = picture.pixel_count() < kParallelMinPixels ? 1 : pool_threads();
  std::size_t piece_count = 1;
  if (threads > 1) {
    piece_count = std::min<std::size_t>(
        {std::size_t{threads} * 2, std::max<std::size_t>(1, raw_total / kMinPieceBytes), l.height});
    piece_count = std::max<std::size_t>(piece_count, std::min<std::size_t>(threads, l.height));
  }
  std::vector<Piece> pieces;
  try {
    pieces.resize(piece_count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PictureError{PictureErrorKind::Encode, "out of memory"});
  }
  const auto rows_of = [&](std::size_t p) {
    return static_cast<std::uint32_t>(std::uint64_t{l.height} * p / piece_count);
  };
  parallel_for(piece_count, threads, [&](std::size_t p) {
    try {
      deflate_piece(picture, l, options, rows_of(p), rows_of(p + 1), p + 1 == piece_count,
                    pieces[p]);
    } catch (...) {
      pieces[p].ok = false;
    }
  });
  std::uint32_t adler = adler32(0, nullptr, 0);
  for (const auto& piece : pieces) {
    if (!piece.ok) return std::unexpected(PictureError{PictureErrorKind::Encode, "out of memory"});
    adler = static_cast<std::uint32_t>(
        adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.raw_size)));
  }

  const std::array<std::uint8_t, 2> header = {0x78, zlib_flags_byte(options.zlib_level)};
  std::array<std::uint8_t, 4> trailer{};
  put_be32(trailer.data(), adler);
  Stream stream;
  stream.add(header.data(), header.size());
  for (const auto& piece : pieces) stream.add(piece.data.get(), piece.size);
  stream.add(trailer.data(), trailer.size());

  const std::size_t chunks = (stream.size + kIdatChunkSize - 1) / kIdatChunkSize;
  const std::size_t idat_at = kSignature.size() + 25;
  const std::size_t total = idat_at + chunks * 12 + stream.size + 12;
  Bytes out;
  try {
    out.resize(total);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PictureError{PictureErrorKind::Encode, "out of memory"});
  }
  std::uint8_t* o = out.data();
  std::memcpy(o, kSignature.data(), kSignature.size());
  const auto write_chunk = [](std::uint8_t* at, const char* type, std::size_t length) {
    put_be32(at, static_cast<std::uint32_t>(length));
    std::memcpy(at + 4, type, 4);
    put_be32(at + 8 + length, static_cast<std::uint32_t>(libdeflate_crc32(0, at + 4, length + 4)));
  };
  std::uint8_t* ihdr = o + kSignature.size();
  put_be32(ihdr + 8, l.width);
  put_be32(ihdr + 12, l.height);
  ihdr[16] = static_cast<std::uint8_t>(l.deep ? 16 : 8);
  ihdr[17] = colour_type(picture.format);
  ihdr[18] = ihdr[19] = ihdr[20] = 0;
  write_chunk(ihdr, "IHDR", 13);

  // Chunks are filled and checksummed side by side; chunk k holds stream bytes from k * size.
  const std::size_t groups = std::min<std::size_t>(chunks, std::size_t{threads} * 4);
  parallel_for(groups, threads, [&](std::size_t g) {
    for (std::size_t k = chunks * g / groups; k < chunks * (g + 1) / groups; ++k) {
      const std::size_t offset = k * kIdatChunkSize;
      const std::size_t length = std::min(kIdatChunkSize, stream.size - offset);
      std::uint8_t* at = o + idat_at + k * (kIdatChunkSize + 12);
      stream.copy(offset, length, at + 8);
      write_chunk(at, "IDAT", length);
    }
  });
  write_chunk(o + total - 12, "IEND", 0);
  return out;
}

}  // namespace vk::stego::detail
