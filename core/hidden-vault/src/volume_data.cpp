#include "vk/hidden_vault/volume_data.hpp"

#include <algorithm>

#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::hidden_vault {
namespace {

using vk::codec::CodecError;
using vk::codec::FieldSpec;
using vk::codec::Presence;
using vk::codec::Reader;
using vk::codec::RecordSpec;
using vk::codec::UnknownFields;
using vk::codec::Writer;
template <class T>
using CResult = vk::codec::Result<T>;

// ---- Writing -----------------------------------------------------------------------------------

void write_uuid(Writer& w, const Uuid& id) {
  w.bin(id);
}
void write_instant(Writer& w, const Instant& t) {
  w.text(vk::vault::format_instant(t));
}

void write_info(Writer& w, const VolumeInfo& i) {
  w.map_header(8);
  w.key("id");
  write_uuid(w, i.id);
  w.key("volume_type");
  w.text(i.volume_type == VolumeType::Hidden ? "Hidden" : "Outer");
  w.key("capacity");
  w.u64(i.capacity);
  w.key("used");
  w.u64(i.used);
  w.key("created_at");
  write_instant(w, i.created_at);
  w.key("modified_at");
  write_instant(w, i.modified_at);
  w.key("file_count");
  w.u64(i.file_count);
  w.key("dir_count");
  w.u64(i.dir_count);
}

void write_run(Writer& w, const ChunkRun& r) {
  w.map_header(6);
  w.key("plain_offset");
  w.u64(r.plain_offset);
  w.key("plain_len");
  w.u64(r.plain_len);
  w.key("cipher_offset");
  w.u64(r.cipher_offset);
  w.key("cipher_len");
  w.u64(r.cipher_len);
  w.key("count");
  w.u64(r.count);
  w.key("first_chunk_index");
  w.u64(r.first_chunk_index);
}

void write_entry(Writer& w, const FileTableEntry& e) {
  w.map_header(9);
  w.key("id");
  write_uuid(w, e.id);
  w.key("parent_id");
  if (e.parent_id) {
    write_uuid(w, *e.parent_id);
  } else {
    w.nil();
  }
  w.key("name");
  w.text(e.name);
  w.key("is_directory");
  w.boolean(e.is_directory);
  w.key("size");
  w.u64(e.size);
  w.key("chunks");
  w.array_header(e.chunks.size());
  for (const auto& r : e.chunks) write_run(w, r);
  w.key("created_at");
  write_instant(w, e.created_at);
  w.key("modified_at");
  write_instant(w, e.modified_at);
  w.key("metadata");
  if (e.metadata) {
    w.text(*e.metadata);
  } else {
    w.nil();
  }
}

void write_wal(Writer& w, const Wal& wal) {
  w.array_header(3);
  w.u64(wal.scratch_offset);
  w.u64(wal.scratch_len);
  w.array_header(wal.extents.size());
  for (const auto& x : wal.extents) {
    w.array_header(4);
    w.u64(x.target_offset);
    w.u64(x.target_len);
    w.fixed32(x.content_hash);
    w.array_header(x.pieces.size());
    for (const auto& p : x.pieces) {
      w.array_header(4);
      w.bytes(p.file_id);
      w.u64(p.chunk_index);
      w.u64(p.piece_offset);
      w.u64(p.piece_len);
    }
  }
}

void write_upgrade(Writer& w, const UpgradeState& u) {
  w.array_header(9);
  w.u64(u.version);
  if (u.legacy_storage_key) {
    w.fixed32(u.legacy_storage_key->bytes);
  } else {
    w.nil();
  }
  w.u64(u.legacy_index_half);
  w.u64(u.legacy_index_len);
  w.u64(u.conversion_generation);
  w.boolean(u.headers_wiped);
  if (u.cleanup) {
    const Cleanup& c = *u.cleanup;
    w.array_header(4);
    w.array_header(c.header_slots.size());
    for (auto v : c.header_slots) w.u64(v);
    w.array_header(c.candidate_slots.size());
    for (auto v : c.candidate_slots) w.u64(v);
    w.array_header(c.key_blobs.size());
    for (const auto& [off, len] : c.key_blobs) {
      w.array_header(2);
      w.u64(off);
      w.u64(len);
    }
    w.u64(c.camouflage_code);
  } else {
    w.nil();
  }
  if (u.wal) {
    write_wal(w, *u.wal);
  } else {
    w.nil();
  }
  if (u.wipe_cursor) {
    w.u64(*u.wipe_cursor);
  } else {
    w.nil();
  }
}

std::size_t record_key_count(const UpgradeState* upgrade, const std::vector<DamagedPiece>& damaged) {
  return 3 + (upgrade ? 1 : 0) + (damaged.empty() ? 0 : 1);
}

// The first three members of the record: "info", "file_table", "root_id".
void write_head(Writer& w, const VolumeData& v) {
  w.key("info");
  write_info(w, v.info);
  w.key("file_table");
  w.array_header(v.file_table.size());
  for (const auto& e : v.file_table) write_entry(w, e);
  w.key("root_id");
  write_uuid(w, v.root_id);
}

// The optional members after them: "upgrade", then "damaged" when not empty.
void write_tail(Writer& w, const UpgradeState* upgrade, const std::vector<DamagedPiece>& damaged) {
  if (upgrade) {
    w.key("upgrade");
    write_upgrade(w, *upgrade);
  }
  if (!damaged.empty()) {
    w.key("damaged");
    w.array_header(damaged.size());
    for (const auto& d : damaged) {
      w.array_header(2);
      w.bytes(d.file_id);
      w.u64(d.chunk_index);
    }
  }
}

HvResult<SecretBuffer> finish_record(Writer& w) {
  auto out = w.finish_secret();
  if (!out)
    return std::unexpected(
        HiddenVaultError::serialization("Failed to serialize volume: " + out.error().text));
  return std::move(*out);
}

// The head bytes of `v`: the cached ones when info, table and root are what they were encoded
// from, else encoded now and kept.
HvResult<const SecretBuffer*> cached_head(const VolumeData& v, VolumeEncodingCache& cache) {
  if (cache.valid && cache.root_id == v.root_id && cache.info == v.info &&
      cache.file_table == v.file_table)
    return &cache.head;
  cache.valid = false;
  cache.head = SecretBuffer();
  Writer w;
  write_head(w, v);
  auto head = finish_record(w);
  if (!head) return std::unexpected(head.error());
  cache.head = std::move(*head);
  cache.info = v.info;
  cache.file_table = v.file_table;
  cache.root_id = v.root_id;
  cache.valid = true;
  return &cache.head;
}

// ---- Reading -----------------------------------------------------------------------------------

template <class T>
CResult<void> assign(CResult<T> value, T& out) {
  if (!value) return std::unexpected(value.error());
  out = *value;
  return {};
}

CResult<void> read_uuid(Reader& r, Uuid& out) {
  std::vector<std::uint8_t> bytes;
  VK_TRY(r.read_bytes(bytes));
  if (bytes.size() != 16) {
    return std::unexpected(
        CodecError::custom("UUID parsing failed: invalid length: expected 16 bytes, found " +
                           std::to_string(bytes.size())));
  }
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return {};
}

CResult<void> read_raw_id(Reader& r, Uuid& out) {
  std::vector<std::uint8_t> bytes;
  VK_TRY(r.read_bytes(bytes));
  if (bytes.size() != 16) {
    return std::unexpected(vk::codec::invalid_length_error(bytes.size(), "an array of length 16"));
  }
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return {};
}

CResult<void> read_instant(Reader& r, Instant& out) {
  auto text = r.read_text_view();
  if (!text) return std::unexpected(text.error());
  auto t = vk::vault::parse_instant(*text);
  if (!t) return std::unexpected(CodecError::custom("input is not an RFC 3339 date and time"));
  out = *t;
  return {};
}

template <class T, class F>
CResult<void> read_optional(Reader& r, std::optional<T>& out, F&& read_value) {
  auto nil = r.take_nil();
  if (!nil) return std::unexpected(nil.error());
  if (*nil) {
    out.reset();
    return {};
  }
  T value{};
  VK_TRY(read_value(r, value));
  out = std::move(value);
  return {};
}

// A positional record: an array of exactly `n` elements, each read by `element(reader, index)`.
template <class F>
CResult<void> read_tuple(Reader& r, std::size_t n, std::string_view name, F&& element) {
  std::size_t index = 0;
  auto st = r.read_list_raw(
      1, [](std::size_t) {},
      [&](Reader& er) -> CResult<void> {
        if (index >= n) {
          return std::unexpected(CodecError{vk::codec::CodecErrorKind::LengthMismatch,
                                            "invalid length, expected " + std::string(name) +
                                                " with " + std::to_string(n) + " elements"});
        }
        return element(er, index++);
      });
  if (!st) return st;
  if (index != n) {
    return std::unexpected(vk::codec::invalid_length_error(
        index, std::string(name) + " with " + std::to_string(n) + " elements"));
  }
  return {};
}

template <class T, class F>
CResult<void> read_vector(Reader& r, std::vector<T>& out, F&& element) {
  return vk::codec::read_list(r, out, std::forward<F>(element));
}

constexpr FieldSpec kRunFields[] = {{"plain_offset"}, {"plain_len"}, {"cipher_offset"},
                                    {"cipher_len"},   {"count"},     {"first_chunk_index"}};
constexpr FieldSpec kEntryFields[] = {{"id"},
                                      {"parent_id", Presence::Optional},
                                      {"name"},
                                      {"is_directory"},
                                      {"size"},
                                      {"chunks"},
                                      {"created_at"},
                                      {"modified_at"},
                                      {"metadata", Presence::Optional}};
constexpr FieldSpec kInfoFields[] = {{"id"},         {"volume_type"}, {"capacity"},
                                     {"used"},       {"created_at"},  {"modified_at"},
                                     {"file_count"}, {"dir_count"}};
constexpr FieldSpec kVolumeFields[] = {{"info"},
                                       {"file_table"},
                                       {"root_id"},
                                       {"upgrade", Presence::Defaulted},
                                       {"damaged", Presence::Defaulted}};

struct Decoder {
  UnknownFields unknown;

  CResult<void> run(Reader& r, ChunkRun& c) const {
    static constexpr RecordSpec layout{"ChunkRun", kRunFields};
    return r.read_record(
        layout,
        [&](Reader& f, std::size_t i) -> CResult<void> {
          switch (i) {
            case 0:
              return assign(f.read_u64(), c.plain_offset);
            case 1:
              return assign(f.read_u32(), c.plain_len);
            case 2:
              return assign(f.read_u64(), c.cipher_offset);
            case 3:
              return assign(f.read_u32(), c.cipher_len);
            case 4:
              return assign(f.read_u32(), c.count);
            default:
              return assign(f.read_u32(), c.first_chunk_index);
          }
        },
        unknown);
  }

  CResult<void> entry(Reader& r, FileTableEntry& e) const {
    static constexpr RecordSpec layout{"FileTableEntry", kEntryFields};
    return r.read_record(
        layout,
        [&](Reader& f, std::size_t i) -> CResult<void> {
          switch (i) {
            case 0:
              return read_uuid(f, e.id);
            case 1:
              return read_optional(f, e.parent_id, read_uuid);
            case 2:
              return f.read_text(e.name);
            case 3:
              return assign(f.read_bool(), e.is_directory);
            case 4:
              return assign(f.read_u64(), e.size);
            case 5:
              e.chunks.clear();
              return read_vector(f, e.chunks, [&](Reader& er, ChunkRun& c) { return run(er, c); });
            case 6:
              return read_instant(f, e.created_at);
            case 7:
              return read_instant(f, e.modified_at);
            default:
              return read_optional(f, e.metadata,
                                   [](Reader& vr, std::string& s) { return vr.read_text(s); });
          }
        },
        unknown);
  }

  CResult<void> info(Reader& r, VolumeInfo& v) const {
    static constexpr RecordSpec layout{"VolumeInfo", kInfoFields};
    static constexpr std::string_view kTypes[] = {"Outer", "Hidden"};
    return r.read_record(
        layout,
        [&](Reader& f, std::size_t i) -> CResult<void> {
          switch (i) {
            case 0:
              return read_uuid(f, v.id);
            case 1: {
              auto t = f.read_variant("VolumeType", kTypes);
              if (!t) return std::unexpected(t.error());
              v.volume_type = *t == 1 ? VolumeType::Hidden : VolumeType::Outer;
              return {};
            }
            case 2:
              return assign(f.read_u64(), v.capacity);
            case 3:
              return assign(f.read_u64(), v.used);
            case 4:
              return read_instant(f, v.created_at);
            case 5:
              return read_instant(f, v.modified_at);
            case 6:
              return assign(f.read_u32(), v.file_count);
            default:
              return assign(f.read_u32(), v.dir_count);
          }
        },
        unknown);
  }

  static CResult<void> piece(Reader& r, WalPiece& p) {
    return read_tuple(r, 4, "WalPiece", [&](Reader& f, std::size_t i) -> CResult<void> {
      switch (i) {
        case 0:
          return read_raw_id(f, p.file_id);
        case 1:
          return assign(f.read_u32(), p.chunk_index);
        case 2:
          return assign(f.read_u64(), p.piece_offset);
        default:
          return assign(f.read_u32(), p.piece_len);
      }
    });
  }

  static CResult<void> extent(Reader& r, WalExtent& x) {
    return read_tuple(r, 4, "WalExtent", [&](Reader& f, std::size_t i) -> CResult<void> {
      switch (i) {
        case 0:
          return assign(f.read_u64(), x.target_offset);
        case 1:
          return assign(f.read_u32(), x.target_len);
        case 2:
          return f.read_fixed32(x.content_hash);
        default:
          x.pieces.clear();
          return read_vector(f, x.pieces, piece);
      }
    });
  }

  static CResult<void> wal(Reader& r, Wal& w) {
    return read_tuple(r, 3, "Wal", [&](Reader& f, std::size_t i) -> CResult<void> {
      switch (i) {
        case 0:
          return assign(f.read_u64(), w.scratch_offset);
        case 1:
          return assign(f.read_u64(), w.scratch_len);
        default:
          w.extents.clear();
          return read_vector(f, w.extents, extent);
      }
    });
  }

  static CResult<void> cleanup(Reader& r, Cleanup& c) {
    const auto u64_list = [](Reader& f, std::vector<std::uint64_t>& out) {
      out.clear();
      return read_vector(f, out,
                         [](Reader& er, std::uint64_t& v) { return assign(er.read_u64(), v); });
    };
    return read_tuple(r, 4, "Cleanup", [&](Reader& f, std::size_t i) -> CResult<void> {
      switch (i) {
        case 0:
          return u64_list(f, c.header_slots);
        case 1:
          return u64_list(f, c.candidate_slots);
        case 2:
          c.key_blobs.clear();
          return read_vector(
              f, c.key_blobs, [](Reader& er, std::pair<std::uint64_t, std::uint32_t>& kb) {
                return read_tuple(er, 2, "a pair", [&](Reader& pr, std::size_t k) -> CResult<void> {
                  if (k == 0) return assign(pr.read_u64(), kb.first);
                  return assign(pr.read_u32(), kb.second);
                });
              });
        default:
          return assign(f.read_u8(), c.camouflage_code);
      }
    });
  }

  static CResult<void> upgrade(Reader& r, UpgradeState& u) {
    return read_tuple(r, 9, "UpgradeState", [&](Reader& f, std::size_t i) -> CResult<void> {
      switch (i) {
        case 0:
          return assign(f.read_u8(), u.version);
        case 1:
          return read_optional(f, u.legacy_storage_key,
                               [](Reader& vr, WipedKey32& k) { return vr.read_fixed32(k.bytes); });
        case 2:
          return assign(f.read_u8(), u.legacy_index_half);
        case 3:
          return assign(f.read_u64(), u.legacy_index_len);
        case 4:
          return assign(f.read_u64(), u.conversion_generation);
        case 5:
          return assign(f.read_bool(), u.headers_wiped);
        case 6:
          return read_optional(f, u.cleanup, cleanup);
        case 7:
          return read_optional(f, u.wal, wal);
        default:
          return read_optional(f, u.wipe_cursor, [](Reader& vr, std::uint64_t& v) {
            return assign(vr.read_u64(), v);
          });
      }
    });
  }

  static CResult<void> damaged(Reader& r, DamagedPiece& d) {
    return read_tuple(r, 2, "DamagedPiece", [&](Reader& f, std::size_t i) -> CResult<void> {
      if (i == 0) return read_raw_id(f, d.file_id);
      return assign(f.read_u32(), d.chunk_index);
    });
  }

  CResult<VolumeData> volume(ByteView bytes) const {
    Reader r(bytes);
    VolumeData v;
    static constexpr RecordSpec layout{"VolumeData", kVolumeFields};
    VK_TRY(r.read_record(
        layout,
        [&](Reader& f, std::size_t i) -> CResult<void> {
          switch (i) {
            case 0:
              return info(f, v.info);
            case 1:
              v.file_table.clear();
              return read_vector(f, v.file_table,
                                 [&](Reader& er, FileTableEntry& e) { return entry(er, e); });
            case 2:
              return read_uuid(f, v.root_id);
            case 3:
              return read_optional(f, v.upgrade, upgrade);
            default:
              v.damaged.clear();
              return read_vector(f, v.damaged, damaged);
          }
        },
        unknown));
    return v;
  }
};

}  // namespace

HvResult<VolumeData> new_volume_data(VolumeType type, std::uint64_t capacity) {
  std::uint8_t random[32];
  if (int e = vk::crypto::fill_os_random(random); e != 0) {
    return std::unexpected(hidden_vault_error_from_random(e));
  }
  const auto v4 = [](const std::uint8_t* p) {
    Uuid id;
    std::copy(p, p + 16, id.begin());
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
    return id;
  };
  const Instant now = vk::vault::utc_now();
  VolumeData v;
  v.info.id = v4(random);
  v.info.volume_type = type;
  v.info.capacity = capacity;
  v.info.created_at = now;
  v.info.modified_at = now;
  v.info.dir_count = 1;
  FileTableEntry root;
  root.id = v4(random + 16);
  root.name = "/";
  root.is_directory = true;
  root.created_at = now;
  root.modified_at = now;
  v.root_id = root.id;
  v.file_table.push_back(std::move(root));
  return v;
}

HvResult<SecretBuffer> encode_volume_data(const VolumeData& v) {
  Writer w;
  w.map_header(record_key_count(v.upgrade ? &*v.upgrade : nullptr, v.damaged));
  write_head(w, v);
  write_tail(w, v.upgrade ? &*v.upgrade : nullptr, v.damaged);
  return finish_record(w);
}

HvResult<SecretBuffer> encode_volume_data(const VolumeData& v, VolumeEncodingCache& cache) {
  const UpgradeState* upgrade = v.upgrade ? &*v.upgrade : nullptr;
  auto head = cached_head(v, cache);
  if (!head) return std::unexpected(head.error());
  Writer front;
  front.map_header(record_key_count(upgrade, v.damaged));
  Writer tail;
  write_tail(tail, upgrade, v.damaged);
  if (front.failed() || tail.failed()) return finish_record(front.failed() ? front : tail);
  SecretBuffer out = vk::memory::alloc_secret_buffer(front.size() + (*head)->size() + tail.size());
  std::uint8_t* at = out.data();
  at = std::copy(front.view().begin(), front.view().end(), at);
  at = std::copy((*head)->bytes().begin(), (*head)->bytes().end(), at);
  std::copy(tail.view().begin(), tail.view().end(), at);
  return out;  // both writers wipe their buffers as they go
}

HvResult<std::size_t> encoded_volume_data_len(const VolumeData& v, const UpgradeState* upgrade,
                                              const std::vector<DamagedPiece>& damaged,
                                              VolumeEncodingCache& cache) {
  auto head = cached_head(v, cache);
  if (!head) return std::unexpected(head.error());
  Writer front;
  front.map_header(record_key_count(upgrade, damaged));
  Writer tail;
  write_tail(tail, upgrade, damaged);
  if (front.failed() || tail.failed()) {
    auto failed = finish_record(front.failed() ? front : tail);
    return std::unexpected(failed.error());
  }
  return front.size() + (*head)->size() + tail.size();
}

HvResult<VolumeData> decode_volume_data(ByteView bytes) {
  auto v = Decoder{UnknownFields::Skip}.volume(bytes);
  if (!v)
    return std::unexpected(
        HiddenVaultError::serialization("Failed to deserialize volume: " + v.error().text));
  return std::move(*v);
}

vk::codec::Result<VolumeData> decode_strict_volume_data(ByteView bytes) {
  return Decoder{UnknownFields::Refuse}.volume(bytes);
}

HvResult<VolumeData> decode_v14_volume_data(ByteView bytes) {
  auto strict = decode_strict_volume_data(bytes);
  if (strict) {
    if (strict->upgrade && strict->upgrade->version != 1) {
      return std::unexpected(HiddenVaultError::upgrade_needs_newer_app());
    }
    return decode_volume_data(bytes);
  }
  auto lenient = decode_volume_data(bytes);
  if (lenient) return std::unexpected(HiddenVaultError::upgrade_needs_newer_app());
  return lenient;
}

HvResult<std::uint32_t> total_chunk_count(const std::vector<ChunkRun>& runs) {
  std::uint64_t total = 0;
  for (const auto& r : runs) {
    total += r.count;
    if (total > UINT32_MAX)
      return std::unexpected(HiddenVaultError::corrupted("chunk_index_overflow"));
  }
  return static_cast<std::uint32_t>(total);
}

HvResult<std::vector<WalPiece>> collect_wal_pieces(const std::vector<FileTableEntry>& file_table,
                                                   std::uint64_t start, std::uint64_t end) {
  std::vector<WalPiece> out;
  for (const auto& entry : file_table) {
    for (const auto& run : entry.chunks) {
      if (run.cipher_len == 0 || run.count == 0) continue;
      std::uint64_t run_end = 0;
      if (__builtin_mul_overflow(std::uint64_t{run.cipher_len}, std::uint64_t{run.count},
                                 &run_end) ||
          __builtin_add_overflow(run_end, run.cipher_offset, &run_end)) {
        return std::unexpected(HiddenVaultError::corrupted("run_cipher_end_overflow"));
      }
      if (!(run_end > start && run.cipher_offset < end)) continue;
      const std::uint64_t first =
          start > run.cipher_offset ? (start - run.cipher_offset) / run.cipher_len : 0;
      const std::uint64_t last = (std::min(run_end, end) - 1 - run.cipher_offset) / run.cipher_len;
      for (std::uint64_t j = first; j <= last && j < run.count; ++j) {
        if (j > UINT32_MAX) return std::unexpected(HiddenVaultError::corrupted("wal_piece_index"));
        const std::uint64_t index = run.first_chunk_index + j;
        if (index > UINT32_MAX)
          return std::unexpected(HiddenVaultError::corrupted("chunk_index_overflow"));
        std::uint64_t at = 0;
        if (__builtin_mul_overflow(j, std::uint64_t{run.cipher_len}, &at) ||
            __builtin_add_overflow(at, run.cipher_offset, &at)) {
          return std::unexpected(HiddenVaultError::corrupted("run_piece_cipher_overflow"));
        }
        out.push_back({entry.id, static_cast<std::uint32_t>(index), at, run.cipher_len});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const WalPiece& a, const WalPiece& b) {
    return a.piece_offset < b.piece_offset;
  });
  return out;
}

}  // namespace vk::hidden_vault
