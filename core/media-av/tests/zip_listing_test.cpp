/*
 * Checks list_zip_archive, with its helpers zip_tail_start and decode_utf8_lossy, on archives held
 * in memory. Ordinary archives are written by libzip through make_zip and add, then read back as
 * bytes. Shapes that are awkward to get from a library, such as a directory of an exact size or a
 * damaged end record, are built or patched by hand. Accepted input is checked entry by entry,
 * refused input by its exact message.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <string>

#include "media_fixtures.hpp"
#include "vk/media/zip_listing.hpp"

namespace vk::media {
namespace {

using test::Bytes;

// Builds an archive with libzip; `fill` adds the members.
template <class Fill>
Bytes make_zip(Fill fill) {
  // The path is the same on each call, so the archive is read into memory before returning and a
  // later call may overwrite the file.
  const auto path = test::fixture_dir() / "archive.zip";
  std::filesystem::remove(path);
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(z, nullptr);
  fill(z);
  // libzip writes the archive here, not in zip_file_add, so the member data has to stay alive
  // until this call. A successful close frees `z`; the message that uses it is evaluated only on
  // failure, when the handle is still valid.
  EXPECT_EQ(zip_close(z), 0) << zip_strerror(z);
  return test::read_bytes(path);
}

void add(zip_t* z, const std::string& name, const std::string& content,
         zip_flags_t flags = ZIP_FL_ENC_UTF_8) {
  zip_source_t* src = nullptr;
  if (content.empty()) {
    src = zip_source_buffer(z, nullptr, 0, 0);
  } else {
    // `content` may be a temporary that is gone before zip_close reads the data, so libzip gets
    // its own copy. The last argument of 1 below hands that copy over to be released with free(),
    // hence malloc and not new.
    char* copy = static_cast<char*>(malloc(content.size()));
    memcpy(copy, content.data(), content.size());
    src = zip_source_buffer(z, copy, content.size(), 1);
  }
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_NE(src, nullptr);
  ASSERT_GE(zip_file_add(z, name.c_str(), src, flags), 0) << zip_strerror(z);
}

ZipListing list_ok(const Bytes& file) {
  auto out = list_zip_archive(file);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out ? std::move(*out) : ZipListing{};
}

TEST(ZipListing, MembersInDirectoryOrder) {
  const Bytes zip = make_zip([](zip_t* z) {
    add(z, "readme.txt", std::string(1000, 'a'));
    ASSERT_GE(zip_dir_add(z, "docs/", ZIP_FL_ENC_UTF_8), 0);
    add(z, "docs/b\xC3\xA4r.txt", "bear");
    add(z, "secret.bin", "hidden");
    // 3 is the index of secret.bin, the fourth member added. The listing must report it without
    // the password.
    ASSERT_EQ(zip_file_set_encryption(z, 3, ZIP_EM_AES_256, "pw"), 0) << zip_strerror(z);
    ASSERT_EQ(zip_set_file_compression(z, 3, ZIP_CM_STORE, 0), 0);
  });
  const auto l = list_ok(zip);
  ASSERT_EQ(l.entries.size(), 4u);
  EXPECT_EQ(l.entry_count_total, 4u);
  EXPECT_FALSE(l.truncated);
  EXPECT_EQ(l.entries[0].path, "readme.txt");
  EXPECT_EQ(l.entries[0].size_bytes, 1000u);
  // A thousand equal letters compress well, so a listing that mixed up the two size fields would
  // fail here.
  EXPECT_LT(l.entries[0].compressed_bytes, 1000u);
  EXPECT_FALSE(l.entries[0].is_directory);
  EXPECT_EQ(l.entries[1].path, "docs/");
  EXPECT_TRUE(l.entries[1].is_directory);
  EXPECT_EQ(l.entries[2].path, "docs/b\xC3\xA4r.txt");
  EXPECT_FALSE(l.entries[2].is_encrypted);
  EXPECT_TRUE(l.entries[3].is_encrypted);
  // The length of "hidden", which is the plain size without what encryption adds to the stored
  // data.
  EXPECT_EQ(l.entries[3].size_bytes, 6u);
}

TEST(ZipListing, EmptyArchiveAndLongComment) {
  // A lone 22-byte end record with all counts at zero, the smallest valid archive.
  const Bytes empty = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0,
                       0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0};
  const auto e = list_ok(empty);
  EXPECT_TRUE(e.entries.empty());
  EXPECT_EQ(e.entry_count_total, 0u);
  EXPECT_FALSE(e.truncated);

  // A 65,535-byte comment puts the end record exactly at the start of the tail window.
  const Bytes commented = make_zip([](zip_t* z) {
    add(z, std::string(300, 'n'), "x");
    const std::string comment(65'535, 'c');
    ASSERT_EQ(zip_set_archive_comment(z, comment.data(), 65'535), 0);
  });
  // 65,557 is the 22-byte end record plus the longest comment, 65,535 bytes. The directory lies
  // wholly before this window, so the lister has to look for it outside the tail.
  EXPECT_EQ(zip_tail_start(commented.size()), commented.size() - 65'557);
  const auto c = list_ok(commented);
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries[0].path, std::string(300, 'n'));
}

TEST(ZipListing, ListsAtMostTenThousandMembers) {
  const Bytes zip = make_zip([](zip_t* z) {
    for (int i = 0; i < 10'001; ++i) add(z, "f" + std::to_string(i), "");
  });
  const auto l = list_ok(zip);
  EXPECT_EQ(l.entries.size(), 10'000u);
  // The total still counts the member that was left out. Names start at f0, so the 10,000th entry
  // is f9999.
  EXPECT_EQ(l.entry_count_total, 10'001u);
  EXPECT_TRUE(l.truncated);
  EXPECT_EQ(l.entries.back().path, "f9999");
}

TEST(ZipListing, InvalidUtf8NamesAreReplaced) {
  // ZIP_FL_ENC_RAW stores the name bytes unchecked. The literal is split after \xFF because a hex
  // escape takes in all hex digits that follow, and the "b" would become part of it.
  const Bytes zip = make_zip([](zip_t* z) {
    add(z,
        "a\xFF"
        "b\xC3(\xE2\x82/",
        "", ZIP_FL_ENC_RAW);
  });
  const auto l = list_ok(zip);
  ASSERT_EQ(l.entries.size(), 1u);
  // FF, the lone C3 and the cut-off pair E2 82 become one replacement character each. The "("
  // after C3 and the final slash survive, so the entry still counts as a directory.
  EXPECT_EQ(l.entries[0].path,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD(\xEF\xBF\xBD/");
  EXPECT_TRUE(l.entries[0].is_directory);
}

TEST(ZipListing, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    Bytes in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A sequence that is valid so far but cut short gives one replacement: F0 9F 98 becomes a single
  // one. Where the second byte is already not allowed, each byte is replaced alone: ED A0 80 gives
  // three, and F4 90 80 80, which is above U+10FFFF, gives four.
  const Case cases[] = {
      {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
      {{0xF0, 0x9F, 0x98}, r},
      {{0xED, 0xA0, 0x80}, r + r + r},  // surrogates are not UTF-8
      {{0xC0, 0xAF}, r + r},            // overlong
      {{0xF4, 0x90, 0x80, 0x80}, r + r + r + r},
      {{'a', 0x80, 'b'}, "a" + r + "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
}

// A central directory of `records` headers whose names make it `size` bytes long, followed by
// an end record stating `total` entries.
Bytes synthetic_zip(std::size_t records, std::size_t size, std::uint16_t total) {
  Bytes out;
  auto u16 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  std::size_t left = size;
  for (std::size_t i = 0; i < records; ++i) {
    // Makes each name as long as possible while keeping 46 bytes for every record still to come.
    // `size` must be at least 46 * records, or the unsigned subtraction wraps.
    const std::size_t name = std::min<std::size_t>(left - 46 - (records - 1 - i) * 46, 65'535);
    u32(0x02014B50);
    // Each record has 46 fixed bytes: 4 of signature, these 24, three 2-byte lengths and 12 more.
    // The name length thus sits at offset 28.
    out.resize(out.size() + 24, 0);
    u16(static_cast<std::uint32_t>(name));
    u16(0);
    u16(0);
    out.resize(out.size() + 12, 0);
    out.resize(out.size() + name, 'n');
    left -= 46 + name;
  }
  EXPECT_EQ(out.size(), size);
  u32(0x06054B50);
  u32(0);
  u16(total);
  u16(total);
  u32(static_cast<std::uint32_t>(size));
  // The directory offset is 0, because the file starts with the directory and holds no member
  // data.
  u32(0);
  u16(0);
  return out;
}

TEST(ZipListing, DirectorySizeLimit) {
  // A full record takes 46 + 65,535 = 65,581 bytes. 8,388,608 / 65,581 is 127, and one more record
  // holds the rest: 128 records, the last with a name of 59,775 bytes. The refused directory is
  // one byte larger with the same record count, so size alone decides.
  const std::size_t at_limit_records = 8'388'608 / (46 + 65'535) + 1;
  const auto l = list_ok(synthetic_zip(at_limit_records, 8'388'608, at_limit_records));
  EXPECT_EQ(l.entries.size(), at_limit_records);
  auto over = list_zip_archive(synthetic_zip(at_limit_records, 8'388'609, at_limit_records));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "Archive directory is too large to list.");
}

TEST(ZipListing, Refusals) {
  const Bytes good = make_zip([](zip_t* z) {
    add(z, "a.txt", "alpha");
    add(z, "b.txt", "beta");
  });
  // Holds because the archive has no comment, so the 22-byte end record closes the file.
  const std::size_t eocd = good.size() - 22;
  // Overwrites bytes in a copy of the good archive without changing its length, so each case
  // differs from a valid file in one field.
  auto edited = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes b = good;
    std::size_t i = at;
    for (const auto v : bytes) b[i++] = v;
    return b;
  };
  // Reads the low three bytes of the little-endian offset, enough for an archive this small.
  const std::uint32_t dir_offset =
      good[eocd + 16] | (good[eocd + 17] << 8) | (good[eocd + 18] << 16);
  Bytes tail_only(good.end() - 22, good.end());
  struct Case {
    const char* name;
    Bytes input;
    const char* text;
  };
  // Offsets in the end record: 10 is the total count, 12 the directory size, 16 the directory
  // offset. A field with all bits set is the ZIP64 marker and gets its own message. The patched
  // name length FF 0F is 4,095 bytes, far beyond this directory.
  const Case cases[] = {
      {"21 bytes", Bytes(good.end() - 21, good.end()), "Not a ZIP archive."},
      {"empty file", {}, "Not a ZIP archive."},
      {"not an archive", Bytes(5000, 'z'), "Not a ZIP archive."},
      {"count 0xFFFF", edited(eocd + 10, {0xFF, 0xFF}), "ZIP64 archives are not supported yet."},
      {"size 0xFFFFFFFF", edited(eocd + 12, {0xFF, 0xFF, 0xFF, 0xFF}),
       "ZIP64 archives are not supported yet."},
      {"offset 0xFFFFFFFF", edited(eocd + 16, {0xFF, 0xFF, 0xFF, 0xFF}),
       "ZIP64 archives are not supported yet."},
      {"directory past the end record", edited(eocd + 12, {0xFF, 0x00, 0x01, 0x00}),
       "Corrupted ZIP directory."},
      {"directory before the file start", tail_only, "Corrupted ZIP directory."},
      {"more entries than records", edited(eocd + 10, {3, 0}), "Corrupted ZIP directory."},
      {"bad record signature", edited(dir_offset, {'X'}), "Corrupted ZIP directory."},
      {"name past the directory", edited(dir_offset + 28, {0xFF, 0x0F}),
       "Corrupted ZIP directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = list_zip_archive(c.input);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, c.text);
  }
}

TEST(ZipListing, EndRecordNearestTheEndWins) {
  // A comment that itself holds an end-record signature: the later one is taken.
  Bytes zip = make_zip([](zip_t* z) { add(z, "a.txt", "alpha"); });
  // Itself a valid end record of an empty archive, so the result shows which record was used: zero
  // entries for this one, one entry for the real one.
  const Bytes fake = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Append an archive comment made of a fake record: rewrite the comment length by hand.
  zip[zip.size() - 2] = static_cast<std::uint8_t>(fake.size());
  zip.insert(zip.end(), fake.begin(), fake.end());
  auto out = list_zip_archive(zip);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->entry_count_total, 0u);
  EXPECT_TRUE(out->entries.empty());
}

}  // namespace
}  // namespace vk::media
