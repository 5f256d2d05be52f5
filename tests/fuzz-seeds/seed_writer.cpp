// Writes the seed corpora of the fuzz targets whose inputs are the program's own formats, with
// the program's own writers, so the seeds stay valid when a format changes: run
// scripts/make-fuzz-seeds after such a change and commit what it writes.
//
//   vk_fuzz_seed_writer <source root>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/headers.hpp"
#include "vk/hidden_vault/keys.hpp"
#include "vk/hidden_vault/layout.hpp"
#include "vk/hidden_vault/volume_data.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace fs = std::filesystem;
using namespace vk::hidden_vault;

namespace {

// Ends the run with status 1 at the first problem. Seeds written before that point stay on disk,
// so a failed run can leave the corpora partly refreshed.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "vk_fuzz_seed_writer: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the program. Because fail never returns, the dereference below is
// reached only with a value present. The value is moved out, so pass a temporary or something no
// longer needed; the error held in the result is not printed, only the given text.
template <typename R>
auto take(R&& r, const char* what) {
  if (!r) fail(what);
  return std::move(*r);
}

// Creates missing parent directories and replaces an older seed of the same name. The test after
// the write also catches a failed open, since the stream's error state persists.
void write_seed(const fs::path& dir, const std::string& name, std::span<const std::uint8_t> bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + (dir / name).string());
}

void write_text(const fs::path& dir, const std::string& name, std::string_view text) {
  write_seed(dir, name,
             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Most significant byte first, whatever the host's byte order: 0x0102 becomes six zero bytes, then
// 01 02.
void put_be64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// The plain text a sealed record was made of: sealed by the writer, opened again here.
std::vector<std::uint8_t> opened_plain(std::span<const std::uint8_t> sealed, std::string_view aad,
                                       std::span<const std::uint8_t> key) {
  // The associated data must be the bytes the record was sealed with, or authentication fails and
  // take ends the run.
  const auto aad_bytes = std::span(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size());
  auto plain = take(vk::crypto::chacha20poly1305_open(key, sealed, aad_bytes), "open sealed record");
  // Copies the bytes out, because the opened buffer is destroyed on return.
  return to_vector(plain.bytes());
}

// Serves twice: as the size written in front of each header seed and as the end of the region in
// each header, so region_start plus region_len equals it.
constexpr std::uint64_t kFileSize = 64 * kMiB;

// Fixed patterns instead of random values. The cast keeps the low eight bits, giving salt bytes 0,
// 7, 14 and so on.
RescueFields words_rescue() {
  RescueFields r;
  r.rescue_proven = 1;
  r.recovery_mode = 2;
  for (std::size_t i = 0; i < r.setup_salt.size(); ++i) r.setup_salt[i] = static_cast<std::uint8_t>(i * 7);
  r.recovery_blob.assign(48, 0x5a);
  return r;
}

// Each record takes the same route: fill the struct, seal it, open it again to get the plain bytes
// as the writer laid them out, put the file size in front, write. The key only has to be the same
// for sealing and opening, as it does not reach the seed.
void header_seeds(const fs::path& dir) {
  const std::vector<std::uint8_t> key(32, 0x42);
  // The size takes the first eight bytes, so the record itself starts at offset 8.
  const auto with_size = [](std::vector<std::uint8_t> plain) {
    std::vector<std::uint8_t> out;
    put_be64(out, kFileSize);
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
  };

  V14Locator loc;
  loc.volume_byte = kOuterVolume;
  loc.params = raise_v14_params(kdf_level_params(1));
  for (std::size_t i = 0; i < loc.salt.size(); ++i) loc.salt[i] = static_cast<std::uint8_t>(i);
  loc.region_start = kRegionStart;
  loc.region_len = kFileSize - kRegionStart;
  loc.blob_a = 4096;
  loc.blob_b = 65536;
  loc.blob_len = 512;
  const auto sealed_loc = take(seal_v14_locator(loc, key), "seal locator");
  // Built from the same volume constant as loc.volume_byte; change both together, or the sealed
  // locator no longer opens.
  const auto aad = locator_aad(kOuterVolume);
  const std::string aad_text(aad.begin(), aad.end());
  const auto loc_plain = opened_plain(sealed_loc, aad_text, key);
  // Checked in its plain form and against the same file size that goes in front of the seed,
  // before anything is written.
  if (!parse_v14_locator_plain(loc_plain, kFileSize)) fail("locator seed does not parse");
  write_seed(dir, "v14-locator", with_size(loc_plain));

  V14Header h;
  h.volume_byte = kOuterVolume;
  h.region_start = kRegionStart;
  h.region_len = kFileSize - kRegionStart;
  h.sealed_len = 512000;
  h.capacity = 32 * kMiB;
  h.generation = 3;
  for (std::size_t i = 0; i < h.hw_digest.size(); ++i) h.hw_digest[i] = static_cast<std::uint8_t>(0xa0 + i);
  const auto slot = take(seal_v14_header(h, key), "seal v14 header");
  if (!open_v14_header(slot, key)) fail("v14 header seed does not open");
  write_seed(dir, "v14-header",
             with_size(opened_plain(std::span(slot).first(kSealedHeaderLen), kOuterHeaderAadV14, key)));
  // Reuses the header above, so the two v14 seeds differ in their input only by the rescue fields.
  h.rescue = words_rescue();
  const auto slot_rescue = take(seal_v14_header(h, key), "seal v14 header with rescue");
  write_seed(dir, "v14-header-rescue",
             with_size(opened_plain(std::span(slot_rescue).first(kSealedHeaderLen),
                                    kOuterHeaderAadV14, key)));

  V13Header old;
  old.volume_byte = kOuterVolume;
  old.generation = 2;
  old.region_start = kRegionStart;
  old.region_len = kFileSize - kRegionStart;
  old.sealed_len = 65536;
  old.capacity = 16 * kMiB;
  old.rescue = words_rescue();
  // This writer takes the associated data as an argument; sealing, the check and the reopening
  // must all name the same constant.
  const auto sealed_old = take(seal_v13_header(old, key, kOuterHeaderAadV13), "seal v13 header");
  if (!open_v13_header(sealed_old, key, kOuterHeaderAadV13)) fail("v13 header seed does not open");
  write_seed(dir, "v13-header", with_size(opened_plain(sealed_old, kOuterHeaderAadV13, key)));
}

// A volume with a folder, a file of two chunk runs and an empty file, as the writer lays them out.
VolumeData sample_volume() {
  VolumeData v = take(new_volume_data(VolumeType::Outer, 32 * kMiB), "new volume");
  // Repeats one byte, then sets the version 4 and variant bits of a UUID: id(2) is all 02 except
  // 42 at byte 6 and 82 at byte 8.
  const auto id = [](std::uint8_t n) {
    Uuid u{};
    u.fill(n);
    u[6] = 0x40 | (n & 0x0f);
    u[8] = 0x80 | (n & 0x3f);
    return u;
  };
  FileTableEntry folder;
  folder.id = id(1);
  folder.parent_id = v.root_id;
  folder.name = "Documents";
  folder.is_directory = true;
  folder.created_at = v.info.created_at;
  folder.modified_at = v.info.created_at;

  FileTableEntry file;
  file.id = id(2);
  file.parent_id = folder.id;
  file.name = "report.pdf";
  // Three full chunks and a short one, 197608 bytes; the two runs below must add up to this.
  file.size = 3 * 65536 + 1000;
  file.created_at = v.info.created_at;
  file.modified_at = v.info.created_at;
  file.metadata = R"({"favorite":true})";
  ChunkRun a;
  a.plain_offset = 0;
  a.plain_len = 65536;
  a.cipher_offset = kMiB;  // past the metadata areas at the front of the region
  a.cipher_len = 65536 + 28;
  a.count = 3;
  a.first_chunk_index = 0;
  ChunkRun b;
  b.plain_offset = 3 * 65536;
  b.plain_len = 1000;
  // Run b starts where run a's ciphertext ends: 3 chunks of 65564 bytes put it 196692 bytes after
  // a. Widening first keeps the product in 64 bits.
  b.cipher_offset = a.cipher_offset + std::uint64_t{a.cipher_len} * a.count;
  b.cipher_len = 1000 + 28;
  b.count = 1;
  b.first_chunk_index = 3;
  file.chunks = {a, b};

  FileTableEntry empty;
  empty.id = id(3);
  empty.parent_id = v.root_id;
  empty.name = "notes.txt";
  empty.created_at = v.info.created_at;
  empty.modified_at = v.info.created_at;

  v.file_table.push_back(folder);
  v.file_table.push_back(file);
  v.file_table.push_back(empty);
  // These totals are kept by hand and must follow the table: two files, and as directories the
  // root and Documents. The used figure is the plain size, not the longer ciphertext.
  v.info.file_count = 2;
  v.info.dir_count = 2;
  v.info.used = file.size;
  return v;
}

void volume_seeds(const fs::path& data_dir, const fs::path& plan_dir, const fs::path& upgrade_dir) {
  const VolumeData fresh = take(new_volume_data(VolumeType::Hidden, 8 * kMiB), "new volume");
  // The temporary that take returns lives until the end of this statement, so the bytes stay valid
  // during the write.
  write_seed(data_dir, "fresh-hidden", take(encode_volume_data(fresh), "encode").bytes());

  const VolumeData v = sample_volume();
  // Looking the file up by path also proves that the parent links of the sample lead from the root
  // to it.
  const FileTableEntry* found = find_vault_entry(v, "/Documents/report.pdf");
  if (found == nullptr) fail("sample file not found");
  const FileTableEntry& file = *found;
  const auto encoded = take(encode_volume_data(v), "encode sample");
  if (!decode_strict_volume_data(encoded.bytes())) fail("volume seed does not decode");
  write_seed(data_dir, "folder-and-files", encoded.bytes());

  // A copy, so that v and its encoding, used for the read plans below, stay without upgrade state.
  VolumeData upgrading = v;
  UpgradeState up;
  up.conversion_generation = 4;
  up.legacy_index_len = 4096;
  Cleanup cleanup;
  cleanup.header_slots = {8192, 12288};
  cleanup.candidate_slots = {16384};
  cleanup.key_blobs = {{20480, 512}};
  cleanup.camouflage_code = 1;
  up.cleanup = cleanup;
  Wal wal;
  wal.scratch_offset = 24 * kMiB;
  wal.scratch_len = kMiB;
  WalExtent x;
  // The extent covers the first 4096 bytes of the file's first encrypted chunk, and its single
  // piece covers the whole extent. The piece's offset is the same as the target's, not counted
  // from the start of the chunk.
  x.target_offset = file.chunks[0].cipher_offset;
  x.target_len = 4096;
  WalPiece piece;
  piece.file_id = file.id;
  piece.chunk_index = 0;
  piece.piece_offset = x.target_offset;
  piece.piece_len = 4096;
  x.pieces = {piece};
  wal.extents = {x};
  up.wal = wal;
  up.wipe_cursor = 2 * kMiB;
  upgrading.upgrade = up;
  const auto encoded_upgrade = take(encode_volume_data(upgrading), "encode upgrade");
  if (!decode_volume_data(encoded_upgrade.bytes())) fail("upgrade seed does not decode");
  write_seed(data_dir, "upgrade-journal", encoded_upgrade.bytes());

  // Read plans: region length, offset and length, an even selector byte (the table comes as a
  // volume record rather than as raw runs), then the record.
  const auto plan = [&](std::uint64_t offset, std::uint64_t len) {
    // Three 8-byte numbers and the selector make 25 bytes, after which the volume record begins.
    std::vector<std::uint8_t> out;
    put_be64(out, 32 * kMiB);
    put_be64(out, offset);
    put_be64(out, len);
    out.push_back(0);
    out.insert(out.end(), encoded.bytes().begin(), encoded.bytes().end());
    return out;
  };
  // The largest 64-bit length, far past the end of the file.
  write_seed(plan_dir, "whole-file", plan(0, ~std::uint64_t{0}));
  // Starts 536 bytes before the end of chunk 0, passes through run a into run b, and asks for
  // bytes up to 205000, beyond the file's 197608.
  write_seed(plan_dir, "across-runs", plan(65000, 140000));
  // Starts at the last byte of the file, 197607, and asks for ten where one is left.
  write_seed(plan_dir, "tail", plan(3 * 65536 + 999, 10));

  // Upgrade planning: low and high bounds, the page-span bound, then 16-byte runs.
  std::vector<std::uint8_t> runs;
  put_be64(runs, kMiB);
  put_be64(runs, 32 * kMiB);
  put_be64(runs, 32 * kMiB);
  // Each run is 8 + 4 + 4 bytes, so the two runs after the 24 bytes of bounds make a seed of 56
  // bytes.
  for (const auto& r : file.chunks) {
    put_be64(runs, r.cipher_offset);
    put_be32(runs, r.cipher_len);
    put_be32(runs, r.count);
  }
  write_seed(upgrade_dir, "file-runs", runs);
}

void path_seeds(const fs::path& dir) {
  write_text(dir, "nested", "/Documents/2024/report.pdf");
  // Combines a missing leading slash, both dot segments, an empty segment and a trailing slash.
  write_text(dir, "dots", "Documents/./a/../b//c/");
  write_text(dir, "root", "/");
  // The umlauts are spelled as UTF-8 bytes, so the seed does not depend on the encoding of the
  // source.
  write_text(dir, "unicode", "/Fotos/Sommer \xc3\xa4\xc3\xb6\xc3\xbc/IMG_0001.jpg");
}

void preview_request_seeds(const fs::path& dir) {
  // First line the Range value, the rest the request path of the preview scheme.
  write_text(dir, "range-first", "bytes=0-99\n/media/tok");
  write_text(dir, "range-open", "bytes=500-\n/media/tok");
  write_text(dir, "range-suffix", "bytes=-200\n/media/tok");
  // The newline stays even without a Range value, since it marks where the path begins.
  write_text(dir, "no-range", "\n/media/tok");
  write_text(dir, "unknown-token", "bytes=0-0\n/media/other");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: vk_fuzz_seed_writer <source root>");
  const fs::path root = argv[1];
  // Relative to the given root, with one directory per target; the names must match those the fuzz
  // targets read.
  const fs::path hv = root / "core/hidden-vault/fuzz/corpus";
  header_seeds(hv / "hv_header");
  volume_seeds(hv / "hv_volume_data", hv / "hv_read_plan", hv / "hv_upgrade_plan");
  path_seeds(hv / "hv_volume_path");
  preview_request_seeds(root / "app/commands/preview/fuzz/corpus");
  return 0;
}
