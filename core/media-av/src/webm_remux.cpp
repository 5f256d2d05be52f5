// The EBML reader and writer behind remux_to_webm. Every position is checked against both the
// enclosing element's end and the input's end before a byte is read, so any byte string ends in a
// MediaError rather than a read out of bounds.
#include "vk/media/webm_remux.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <optional>
#include <string>
#include <string_view>

#include "large_pages.hpp"
#include "vk/codec/utf8.hpp"

namespace vk::media {
namespace {

// Element IDs as they stand in the file (marker bits included).
constexpr std::uint32_t kEbmlReadVersion = 0x42F7;
constexpr std::uint32_t kEbmlMaxIdLength = 0x42F2;
constexpr std::uint32_t kEbmlMaxSizeLength = 0x42F3;
constexpr std::uint32_t kDocType = 0x4282;
constexpr std::uint32_t kCrc32 = 0xBF;
constexpr std::uint32_t kVoid = 0xEC;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimestampScale = 0x2AD7B1;
constexpr std::uint32_t kDuration = 0x4489;
constexpr std::uint32_t kMuxingApp = 0x4D80;
constexpr std::uint32_t kWritingApp = 0x5741;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kCodecId = 0x86;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kTimestamp = 0xE7;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;

constexpr std::string_view kApplicationName = "VornaKite";

using Input = std::span<const std::uint8_t>;
template <class T>
using Result = std::expected<T, MediaError>;

// Every failure text of the remuxer is made here.
MediaError truncated(std::string_view what) {
  return unsupported_format(fmt::format("truncated Matroska input: {}", what));
}
MediaError malformed(std::string_view what) {
  return unsupported_format(fmt::format("malformed Matroska structure: {}", what));
}
MediaError missing_magic() {
  return unsupported_format("not a Matroska/EBML file (missing EBML magic)");
}
MediaError read_version_unsupported(std::uint64_t v) {
  return unsupported_format(fmt::format("EBML read version {} is not supported", v));
}
MediaError id_width_unsupported() {
  return unsupported_format("EBML id width above 4 bytes is not supported");
}
MediaError size_width_unsupported() {
  return unsupported_format("EBML size width above 8 bytes is not supported");
}
MediaError doc_type_unsupported(std::string_view doc_type) {
  return unsupported_format(fmt::format("EBML document type {} is not Matroska/WebM", doc_type));
}
MediaError unexpected_top_level(std::uint32_t id) {
  return unsupported_format(fmt::format("unexpected top-level element 0x{:X} before Segment", id));
}
MediaError codec_not_allowed(std::uint64_t number, std::uint64_t type, std::string_view codec) {
  return unsupported_format(fmt::format(
      "track {} (type {}) uses codec {}, which is not in the royalty-free WebM allowlist — remux "
      "refused",
      number, type, codec));
}
MediaError too_many_tracks() {
  return unsupported_format(
      fmt::format("Matroska input has more than {} tracks", kWebmTrackLimit));
}
MediaError no_playable_tracks() {
  return unsupported_format("no playable WebM-compatible tracks found");
}
MediaError output_limit() {
  return unsupported_format(
      fmt::format("remuxed WebM would exceed the {}-byte output limit", kWebmOutputLimit));
}
MediaError size_too_large() {
  return unsupported_format("element size exceeds the EBML limit");
}
constexpr std::string_view kUnknownSizeOnlySegment =
    "only the Segment element may use the unknown-size marker";

struct Vint {
  std::uint64_t value = 0;
  std::size_t width = 0;
  bool all_ones = false;
};

struct ElementHeader {
  std::uint32_t id = 0;
  std::size_t start = 0;
  std::size_t data_start = 0;
  std::size_t data_end = 0;
  bool unknown_size = false;
};

struct TrackInfo {
  std::uint64_t number = 0;
  std::uint64_t type = 0;
  std::string codec;
  std::size_t start = 0;
  std::size_t end = 0;
};

Result<Vint> read_ebml_vint(Input in, std::size_t pos, std::size_t parent_end,
                            std::string_view label) {
  if (pos >= in.size()) return std::unexpected(truncated(label));
  const std::uint8_t first = in[pos];
  if (first == 0)
    return std::unexpected(malformed(fmt::format("{}: vint wider than 8 bytes", label)));
  const std::size_t width = static_cast<std::size_t>(std::countl_zero(first)) + 1;
  if (width > parent_end - std::min(pos, parent_end) || width > in.size() - pos) {
    return std::unexpected(truncated(label));
  }
  std::uint64_t value = first & (0xFFu >> width);
  for (std::size_t i = 1; i < width; ++i) value = (value << 8) | in[pos + i];
  const std::uint64_t ones =
      (width == 8) ? ((std::uint64_t{1} << 56) - 1) : ((std::uint64_t{1} << (7 * width)) - 1);
  return Vint{value, width, value == ones};
}

Result<ElementHeader> parse_ebml_element_header(Input in, std::size_t pos, std::size_t parent_end) {
  if (pos >= in.size()) return std::unexpected(truncated("element id"));
  const std::uint8_t first = in[pos];
  std::size_t id_width = 0;
  if (first >= 0x80) {
    id_width = 1;
  } else if (first >= 0x40) {
    id_width = 2;
  } else if (first >= 0x20) {
    id_width = 3;
  } else if (first >= 0x10) {
    id_width = 4;
  } else {
    return std::unexpected(malformed("element id wider than 4 bytes"));
  }
  if (pos > parent_end || id_width > parent_end - pos || id_width > in.size() - pos) {
    return std::unexpected(truncated("element id"));
  }
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < id_width; ++i) id = (id << 8) | in[pos + i];
  auto size = read_ebml_vint(in, pos + id_width, parent_end, "element size");
  if (!size) return std::unexpected(size.error());
  ElementHeader h;
  h.id = id;
  h.start = pos;
  h.data_start = pos + id_width + size->width;
  if (size->all_ones) {
    h.data_end = parent_end;
    h.unknown_size = true;
  } else {
    if (size->value > parent_end - h.data_start) {
      return std::unexpected(truncated("declared element size exceeds the available input"));
    }
    h.data_end = h.data_start + static_cast<std::size_t>(size->value);
  }
  return h;
}

Result<ElementHeader> parse_child_header(Input in, std::size_t pos, std::size_t parent_end) {
  auto h = parse_ebml_element_header(in, pos, parent_end);
  if (h && h->unknown_size) return std::unexpected(malformed(kUnknownSizeOnlySegment));
  return h;
}

bool range_ok(Input in, std::size_t start, std::size_t end) {
  return start <= end && end <= in.size();
}

Result<std::uint64_t> read_ebml_uint(Input in, std::size_t start, std::size_t end,
                                     std::string_view label) {
  if (!range_ok(in, start, end)) return std::unexpected(truncated(label));
  if (end - start > 8) {
    return std::unexpected(malformed(fmt::format("{} integer is wider than 8 bytes", label)));
  }
  std::uint64_t v = 0;
  for (std::size_t i = start; i < end; ++i) v = (v << 8) | in[i];
  return v;
}

Result<std::string> read_ebml_string(Input in, std::size_t start, std::size_t end,
                                     std::string_view label) {
  if (!range_ok(in, start, end)) return std::unexpected(truncated(label));
  std::string text(reinterpret_cast<const char*>(in.data() + start), end - start);
  if (!vk::codec::is_valid_utf8(text)) {
    return std::unexpected(malformed(fmt::format("{} is not valid UTF-8", label)));
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::size_t min_be_width(std::uint64_t value) {
  std::size_t w = 1;
  while (w < 8 && (value >> (8 * w)) != 0) ++w;
  return w;
}

void write_ebml_element(std::vector<std::uint8_t>& buffer, std::uint32_t id,
                        std::span<const std::uint8_t> body) {
  put_be(buffer, id, id < 0x10000 ? 2 : (id < 0x1000000 ? 3 : 4));
  // Bodies written here are a few bytes long: the size always fits.
  const auto size = encode_ebml_size(body.size());
  buffer.insert(buffer.end(), size->begin(), size->end());
  buffer.insert(buffer.end(), body.begin(), body.end());
}

Result<std::vector<std::uint8_t>> read_segment_info(Input in, std::size_t start, std::size_t end) {
  std::uint64_t scale = 1'000'000;
  std::optional<std::pair<std::size_t, std::size_t>> duration;
  for (std::size_t pos = start; pos < end;) {
    auto h = parse_child_header(in, pos, end);
    if (!h) return std::unexpected(h.error());
    if (h->id == kTimestampScale) {
      auto v = read_ebml_uint(in, h->data_start, h->data_end, "TimestampScale");
      if (!v) return std::unexpected(v.error());
      if (*v == 0) return std::unexpected(malformed("TimestampScale must not be zero"));
      scale = *v;
    } else if (h->id == kDuration) {
      if (!range_ok(in, h->data_start, h->data_end)) return std::unexpected(truncated("Duration"));
      const std::size_t len = h->data_end - h->data_start;
      if (len != 4 && len != 8) {
        return std::unexpected(malformed("Duration is not a valid EBML float"));
      }
      duration = std::pair{h->data_start, h->data_end};
    }
    pos = h->data_end;
  }
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> scale_bytes;
  put_be(scale_bytes, scale, min_be_width(scale));
  write_ebml_element(body, kTimestampScale, scale_bytes);
  if (duration)
    write_ebml_element(body, kDuration,
                       in.subspan(duration->first, duration->second - duration->first));
  const std::span<const std::uint8_t> name(
      reinterpret_cast<const std::uint8_t*>(kApplicationName.data()), kApplicationName.size());
  write_ebml_element(body, kMuxingApp, name);
  write_ebml_element(body, kWritingApp, name);
  return body;
}

Result<std::vector<TrackInfo>> read_track_entries(Input in, std::size_t start, std::size_t end) {
  std::vector<TrackInfo> tracks;
  for (std::size_t pos = start; pos < end;) {
    auto entry = parse_child_header(in, pos, end);
    if (!entry) return std::unexpected(entry.error());
    pos = entry->data_end;
    if (entry->id != kTrackEntry) continue;
    std::optional<std::uint64_t> number;
    std::optional<std::uint64_t> type;
    std::optional<std::string> codec;
    for (std::size_t p = entry->data_start; p < entry->data_end;) {
      auto h = parse_child_header(in, p, entry->data_end);
      if (!h) return std::unexpected(h.error());
      if (h->id == kTrackType) {
        auto v = read_ebml_uint(in, h->data_start, h->data_end, "TrackType");
        if (!v) return std::unexpected(v.error());
        if (*v > 255) return std::unexpected(malformed("TrackType out of range"));
        type = *v;
      } else if (h->id == kCodecId) {
        auto v = read_ebml_string(in, h->data_start, h->data_end, "CodecID");
        if (!v) return std::unexpected(v.error());
        codec = std::move(*v);
      } else if (h->id == kTrackNumber) {
        auto v = read_ebml_uint(in, h->data_start, h->data_end, "TrackNumber");
        if (!v) return std::unexpected(v.error());
        number = *v;
      }
      p = h->data_end;
    }
    if (!number) return std::unexpected(malformed("TrackEntry has no TrackNumber"));
    if (*number < 1) return std::unexpected(malformed("TrackNumber must be at least 1"));
    if (!type) return std::unexpected(malformed("TrackEntry has no TrackType"));
    if (!codec) return std::unexpected(malformed("TrackEntry has no CodecID"));
    if (tracks.size() == kWebmTrackLimit) return std::unexpected(too_many_tracks());
    tracks.push_back({*number, *type, std::move(*codec), entry->start, entry->data_end});
  }
  return tracks;
}

// The kept track numbers, built once: every block asks it, so it answers in constant time. Track
// numbers below the table's size (nearly every file numbers its tracks from 1) are a direct look
// up; the rest go through a small open-addressed hash of at most kWebmTrackLimit numbers.
class KeptTracks {
 public:
  explicit KeptTracks(const std::vector<std::uint64_t>& numbers) {
    for (const auto n : numbers) {
      if (n < kDirect) {
        direct_[n] = true;
        continue;
      }
      std::size_t slot = hash(n);
      while (used_[slot] && wide_[slot] != n) slot = (slot + 1) & (kSlots - 1);
      used_[slot] = true;
      wide_[slot] = n;
    }
  }
  [[nodiscard]] bool contains(std::uint64_t n) const {
    if (n < kDirect) return direct_[n];
    for (std::size_t slot = hash(n);; slot = (slot + 1) & (kSlots - 1)) {
      if (!used_[slot]) return false;
      if (wide_[slot] == n) return true;
    }
  }

 private:
  static constexpr std::size_t kDirect = 1024;
  // Twice the most numbers there can be, so a probe always meets a free slot.
  static constexpr std::size_t kSlots = 2 * std::bit_ceil(kWebmTrackLimit);
  static std::size_t hash(std::uint64_t n) {
    return static_cast<std::size_t>((n * 0x9E3779B97F4A7C15ULL) >> 32) & (kSlots - 1);
  }
  std::array<bool, kDirect> direct_{};
  std::array<bool, kSlots> used_{};
  std::array<std::uint64_t, kSlots> wide_{};
};

// Fills `body` with the Cluster's new body; false when no block of a kept track is in it.
Result<bool> filter_cluster(Input in, std::size_t start, std::size_t end,
                            const KeptTracks& kept, MediaBytes& body) {
  body.clear();
  bool has_timestamp = false;
  std::size_t kept_blocks = 0;
  auto copy = [&](const ElementHeader& h) -> Result<void> {
    if (!range_ok(in, h.start, h.data_end)) return std::unexpected(truncated("element body"));
    body.insert(body.end(), in.begin() + static_cast<std::ptrdiff_t>(h.start),
                in.begin() + static_cast<std::ptrdiff_t>(h.data_end));
    return {};
  };
  for (std::size_t pos = start; pos < end;) {
    auto h = parse_child_header(in, pos, end);
    if (!h) return std::unexpected(h.error());
    pos = h->data_end;
    if (h->id == kTimestamp) {
      has_timestamp = true;
      if (auto r = copy(*h); !r) return std::unexpected(r.error());
    } else if (h->id == kSimpleBlock) {
      auto track = read_ebml_vint(in, h->data_start, h->data_end, "SimpleBlock track number");
      if (!track) return std::unexpected(track.error());
      if (kept.contains(track->value)) {
        if (auto r = copy(*h); !r) return std::unexpected(r.error());
        ++kept_blocks;
      }
    } else if (h->id == kBlockGroup) {
      std::optional<ElementHeader> block;
      for (std::size_t p = h->data_start; p < h->data_end;) {
        auto c = parse_child_header(in, p, h->data_end);
        if (!c) return std::unexpected(c.error());
        if (c->id == kBlock) {
          block = *c;
          break;
        }
        p = c->data_end;
      }
      if (!block) return std::unexpected(malformed("BlockGroup has no Block"));
      auto track = read_ebml_vint(in, block->data_start, block->data_end, "Block track number");
      if (!track) return std::unexpected(track.error());
      if (kept.contains(track->value)) {
        if (auto r = copy(*h); !r) return std::unexpected(r.error());
        ++kept_blocks;
      }
    }
  }
  if (!has_timestamp) return std::unexpected(malformed("Cluster has no Timestamp"));
  return kept_blocks > 0;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_ebml_size(std::uint64_t size) {
  for (std::size_t w = 1; w <= 8; ++w) {
    const std::uint64_t max = (std::uint64_t{1} << (7 * w)) - 2;
    if (size <= max) {
      std::vector<std::uint8_t> out;
      put_be(out, size, w);
      out[0] |= static_cast<std::uint8_t>(0x80u >> (w - 1));
      return out;
    }
  }
  return std::unexpected(size_too_large());
}

std::vector<std::uint8_t> build_webm_ebml_header() {
  return {0x1A, 0x45, 0xDF, 0xA3, 0x9F,            // EBML, 31 bytes
          0x42, 0x86, 0x81, 0x01,                  // EBMLVersion 1
          0x42, 0xF7, 0x81, 0x01,                  // EBMLReadVersion 1
          0x42, 0xF2, 0x81, 0x04,                  // EBMLMaxIDLength 4
          0x42, 0xF3, 0x81, 0x08,                  // EBMLMaxSizeLength 8
          0x42, 0x82, 0x84, 'w',  'e',  'b', 'm',  // DocType
          0x42, 0x87, 0x81, 0x04,                  // DocTypeVersion 4
          0x42, 0x85, 0x81, 0x02};                 // DocTypeReadVersion 2
}

Result<void> append_webm_bytes(MediaBytes& output, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kWebmOutputLimit || output.size() > kWebmOutputLimit - bytes.size()) {
    return std::unexpected(output_limit());
  }
  output.insert(output.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> append_webm_element(MediaBytes& output, std::uint32_t id,
                                 std::span<const std::uint8_t> body) {
  auto size = encode_ebml_size(body.size());
  if (!size) return std::unexpected(size.error());
  std::uint8_t head[12];
  std::size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) head[n++] = static_cast<std::uint8_t>(id >> shift);
  for (const auto b : *size) head[n++] = b;
  if (auto r = append_webm_bytes(output, std::span(head, n)); !r) return r;
  return append_webm_bytes(output, body);
}

Result<MediaBytes> remux_to_webm(Input in) {
  if (in.size() < 4 || in[0] != 0x1A || in[1] != 0x45 || in[2] != 0xDF || in[3] != 0xA3) {
    return std::unexpected(missing_magic());
  }
  auto header = parse_ebml_element_header(in, 0, in.size());
  if (!header) return std::unexpected(header.error());
  if (header->unknown_size) return std::unexpected(malformed("EBML header must have a known size"));
  std::optional<std::string> doc_type;
  for (std::size_t pos = header->data_start; pos < header->data_end;) {
    auto h = parse_child_header(in, pos, header->data_end);
    if (!h) return std::unexpected(h.error());
    if (h->id == kDocType) {
      auto v = read_ebml_string(in, h->data_start, h->data_end, "DocType");
      if (!v) return std::unexpected(v.error());
      doc_type = std::move(*v);
    } else if (h->id == kEbmlReadVersion) {
      auto v = read_ebml_uint(in, h->data_start, h->data_end, "EBMLReadVersion");
      if (!v) return std::unexpected(v.error());
      if (*v >= 2) return std::unexpected(read_version_unsupported(*v));
    } else if (h->id == kEbmlMaxIdLength) {
      auto v = read_ebml_uint(in, h->data_start, h->data_end, "EBMLMaxIDLength");
      if (!v) return std::unexpected(v.error());
      if (*v >= 5) return std::unexpected(id_width_unsupported());
    } else if (h->id == kEbmlMaxSizeLength) {
      auto v = read_ebml_uint(in, h->data_start, h->data_end, "EBMLMaxSizeLength");
      if (!v) return std::unexpected(v.error());
      if (*v >= 9) return std::unexpected(size_width_unsupported());
    }
    pos = h->data_end;
  }
  if (!doc_type) return std::unexpected(malformed("EBML header has no DocType"));
  if (*doc_type != "webm" && *doc_type != "matroska") {
    return std::unexpected(doc_type_unsupported(*doc_type));
  }

  std::optional<ElementHeader> segment;
  for (std::size_t pos = header->data_end; pos < in.size();) {
    auto h = parse_ebml_element_header(in, pos, in.size());
    if (!h) return std::unexpected(h.error());
    if (h->id == kSegment) {
      segment = *h;
      break;
    }
    if (h->unknown_size) return std::unexpected(malformed(kUnknownSizeOnlySegment));
    if (h->id != kCrc32 && h->id != kVoid) return std::unexpected(unexpected_top_level(h->id));
    pos = h->data_end;
  }
  if (!segment) return std::unexpected(malformed("no Segment element found"));

  std::optional<ElementHeader> info;
  std::optional<ElementHeader> tracks_element;
  for (std::size_t pos = segment->data_start; pos < segment->data_end;) {
    auto h = parse_child_header(in, pos, segment->data_end);
    if (!h) return std::unexpected(h.error());
    if (h->id == kInfo && !info) info = *h;
    if (h->id == kTracks && !tracks_element) tracks_element = *h;
    pos = h->data_end;
  }
  if (!info) return std::unexpected(malformed("Segment has no Info element"));
  if (!tracks_element) return std::unexpected(malformed("Segment has no Tracks element"));

  auto tracks = read_track_entries(in, tracks_element->data_start, tracks_element->data_end);
  if (!tracks) return std::unexpected(tracks.error());
  std::vector<std::uint64_t> kept_numbers;
  std::vector<const TrackInfo*> kept;
  for (const auto& t : *tracks) {
    if (t.type == 16 || t.type == 17 || t.type == 18 || t.type == 32 || t.type == 33) continue;
    const bool allowed =
        (t.type == 1 && (t.codec == "V_VP8" || t.codec == "V_VP9" || t.codec == "V_AV1")) ||
        (t.type == 2 && (t.codec == "A_OPUS" || t.codec == "A_VORBIS"));
    if (!allowed) return std::unexpected(codec_not_allowed(t.number, t.type, t.codec));
    kept_numbers.push_back(t.number);
    kept.push_back(&t);
  }
  if (kept.empty()) return std::unexpected(no_playable_tracks());

  auto info_body = read_segment_info(in, info->data_start, info->data_end);
  if (!info_body) return std::unexpected(info_body.error());

  MediaBytes out;
  out.reserve(std::min(in.size() + 256, kWebmOutputLimit));
  detail::advise_large_pages(out);
  if (auto r = append_webm_bytes(out, build_webm_ebml_header()); !r)
    return std::unexpected(r.error());
  static constexpr std::uint8_t kSegmentHeader[] = {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF,
                                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (auto r = append_webm_bytes(out, kSegmentHeader); !r) return std::unexpected(r.error());
  if (auto r = append_webm_element(out, kInfo, *info_body); !r) return std::unexpected(r.error());

  const KeptTracks kept_index(kept_numbers);
  MediaBytes scratch;
  for (const TrackInfo* t : kept) {
    if (!range_ok(in, t->start, t->end)) return std::unexpected(truncated("TrackEntry"));
    scratch.insert(scratch.end(), in.begin() + static_cast<std::ptrdiff_t>(t->start),
                   in.begin() + static_cast<std::ptrdiff_t>(t->end));
  }
  if (auto r = append_webm_element(out, kTracks, scratch); !r) return std::unexpected(r.error());

  for (std::size_t pos = segment->data_start; pos < segment->data_end;) {
    auto h = parse_child_header(in, pos, segment->data_end);
    if (!h) return std::unexpected(h.error());
    pos = h->data_end;
    if (h->id != kCluster) continue;
    auto has_blocks = filter_cluster(in, h->data_start, h->data_end, kept_index, scratch);
    if (!has_blocks) return std::unexpected(has_blocks.error());
    if (*has_blocks) {
      if (auto r = append_webm_element(out, kCluster, scratch); !r)
        return std::unexpected(r.error());
    }
  }
  return out;
}

}  // namespace vk::media
