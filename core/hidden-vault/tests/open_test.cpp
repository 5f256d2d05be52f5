#include <filesystem>

#include "container_fixture.hpp"
#include "vk/hidden_vault/open.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace vk::hidden_vault {
namespace {

using fixture::ContainerTest;
using vk::test::CrashDisk;
using vk::test::CrashModel;
using vk::test::Image;

constexpr std::string_view kThirdPassword = "neither of the two";

SecretBuffer machine(std::string_view name) {
  return vk::memory::copy_secret_from_slice(name);
}

FileOpener opener_of(CrashDisk& disk) {
  return [&disk]() -> HvResult<std::unique_ptr<FileIo>> { return disk.open(); };
}

HvResult<OpenContainer> open_disk(CrashDisk& disk, std::string_view password,
                                  const SecretBuffer& material = fixture::test_ark()) {
  return open_container_file("image", opener_of(disk), fixture::bytes_of(password),
                             material.bytes());
}

void write_at(Image& image, std::uint64_t at, ByteView bytes) {
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

class OpenTest : public ContainerTest {
 protected:
  Image hidden_image() {
    auto o = fixture::legacy_options(path("h.iso"), 4 * kMiB);
    o.hidden_password(fixture::kHiddenPassword);
    return fixture::make_image(std::move(o));
  }
  Image legacy_image() {
    return fixture::make_image(fixture::legacy_options(path("l.zip"), 4 * kMiB));
  }
  Image v14_image() { return fixture::make_image(fixture::v14_options(path("c.vhd"), 4 * kMiB)); }

  // The legacy view of `volume` read straight from the image bytes.
  static fixture::LegacyView view_of(const Image& image, std::string_view password,
                                     std::uint8_t volume) {
    CrashDisk disk(image);
    auto file = disk.open();
    auto view = fixture::open_legacy(*file, password, volume);
    EXPECT_TRUE(view);
    return std::move(*view);
  }
};

TEST_F(OpenTest, EachPasswordOpensItsOwnVolume) {
  const Image hidden = hidden_image();
  const Image outer_only = legacy_image();
  const Image v14 = v14_image();
  struct Case {
    const Image* image;
    std::string_view password;
    std::optional<std::uint8_t> volume;  // nullopt: AuthenticationFailed
    bool v14;
  };
  const Case cases[] = {
      {&hidden, fixture::kHiddenPassword, kHiddenVolume, false},
      {&hidden, fixture::kPassword, kOuterVolume, false},
      {&hidden, kThirdPassword, std::nullopt, false},
      {&outer_only, fixture::kPassword, kOuterVolume, false},
      {&outer_only, fixture::kHiddenPassword, std::nullopt, false},
      {&v14, fixture::kPassword, kOuterVolume, true},
      {&v14, kThirdPassword, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.password));
    CrashDisk disk(*c.image);
    auto r = open_disk(disk, c.password);
    if (!c.volume) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, HiddenVaultErrorKind::AuthenticationFailed);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->volume_byte, *c.volume);
    EXPECT_EQ(r->v14.has_value(), c.v14);
    EXPECT_FALSE(r->dirty);
    EXPECT_EQ(r->volume->info.volume_type,
              *c.volume == kHiddenVolume ? VolumeType::Hidden : VolumeType::Outer);
    EXPECT_FALSE(r->content_key.empty());
    EXPECT_EQ(disk.ops(), 0u) << "an open writes nothing";
  }
}

TEST_F(OpenTest, AnotherMachinesMaterialDoesNotOpen) {
  const Image image = hidden_image();
  for (auto password : {fixture::kPassword, fixture::kHiddenPassword}) {
    CrashDisk disk(image);
    auto r = open_disk(disk, password, machine("machine B"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HiddenVaultErrorKind::AuthenticationFailed);
  }
}

TEST_F(OpenTest, DamagedHiddenSlotsFallThroughToTheOuterAttempt) {
  Image image = hidden_image();
  const auto view = view_of(image, fixture::kHiddenPassword, kHiddenVolume);
  std::vector<std::uint8_t> junk(kSealedHeaderLen, 0x5a);
  for (auto slot : view.accepted_slots) write_at(image, slot, junk);
  CrashDisk disk(image);
  auto hidden = open_disk(disk, fixture::kHiddenPassword);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().kind, HiddenVaultErrorKind::AuthenticationFailed);
  auto outer = open_disk(disk, fixture::kPassword);
  ASSERT_TRUE(outer) << outer.error().message();
  EXPECT_EQ(outer->volume_byte, kOuterVolume);
}

TEST_F(OpenTest, NewestGenerationBySerialArithmetic) {
  const Image base = legacy_image();
  const auto view = view_of(base, fixture::kPassword, kOuterVolume);
  ASSERT_GE(view.accepted_slots.size(), 2u);
  struct Case {
    std::uint8_t first, rest, expected;
  };
  for (const Case& c :
       {Case{255, 0, 0}, Case{0, 255, 0}, Case{0, 128, 0}, Case{128, 0, 128}, Case{7, 8, 8}}) {
    Image image = base;
    for (std::size_t i = 0; i < view.accepted_slots.size(); ++i) {
      V13Header h = view.header;
      h.generation = i == 0 ? c.first : c.rest;
      auto sealed = seal_v13_header(h, view.password_key.bytes(), kOuterHeaderAadV13);
      ASSERT_TRUE(sealed);
      write_at(image, view.accepted_slots[i], *sealed);
    }
    CrashDisk disk(image);
    auto file = disk.open();
    auto scan =
        scan_v13_header_slots(*file, image.size(), view.password_key.bytes(), kOuterHeaderAadV13);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->generations.front().generation, c.expected)
        << int(c.first) << " vs " << int(c.rest);
    EXPECT_EQ(scan->accepted_slots, view.accepted_slots);
  }
}

TEST_F(OpenTest, SealedMetadataLengthBounds) {
  const Image image = legacy_image();
  const auto view = view_of(image, fixture::kPassword, kOuterVolume);
  const std::uint64_t half = metadata_band_len(view.header.region_len) / 2;
  CrashDisk disk(image);
  auto file = disk.open();
  const std::string range = " not in (0, " + std::to_string(half) + "]";
  for (std::uint64_t len : {std::uint64_t{0}, half + 1}) {
    V13Header h = view.header;
    h.sealed_len = len;
    auto r = read_v13_metadata(*file, h, view.password_key.bytes(), kOuterVolume);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              HiddenVaultError::corrupted("index_cipher_len: " + std::to_string(len) + range));
  }
  V13Header h = view.header;
  h.sealed_len = half;  // accepted by the bound; the bytes then do not unseal
  auto r = read_v13_metadata(*file, h, view.password_key.bytes(), kOuterVolume);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HiddenVaultErrorKind::Crypto);
  EXPECT_TRUE(r.error().text.starts_with("volume index decrypt failed: "));
}

TEST_F(OpenTest, OddGenerationReadsTheSecondHalf) {
  CrashDisk disk(legacy_image());
  {
    auto c = open_disk(disk, fixture::kPassword);
    ASSERT_TRUE(c);
    ASSERT_TRUE(create_vault_directory(*c, "/odd"));
    ASSERT_TRUE(flush_container(*c));
    EXPECT_EQ(c->legacy.counter, 1);
  }
  auto c = open_disk(disk, fixture::kPassword);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->legacy.counter, 1);
  EXPECT_TRUE(vault_path_exists(*c, "/odd"));
  // The first half still holds generation 0, so the second half is what was read.
  auto h = c->legacy.header;
  h.generation = 0;
  auto file = disk.open();
  auto old = read_v13_metadata(*file, c->legacy.header, c->volume_key->bytes(), kOuterVolume);
  ASSERT_TRUE(old);
  EXPECT_TRUE(find_vault_entry(*old, "/odd"));
}

TEST_F(OpenTest, ShortAndRandomFilesGiveAuthenticationFailed) {
  Image random(20000);
  ASSERT_EQ(vk::crypto::fill_os_random(random), 0);
  Image small(9000);
  ASSERT_EQ(vk::crypto::fill_os_random(small), 0);
  Image truncated = v14_image();
  truncated.resize(2 * kMiB);
  for (const Image* image : {&random, &small, &truncated}) {
    CrashDisk disk(*image);
    auto r = open_disk(disk, fixture::kPassword);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HiddenVaultErrorKind::AuthenticationFailed) << image->size();
  }
}

TEST_F(OpenTest, PathErrors) {
  const std::string missing = path("missing.iso");
  auto r =
      open_container(missing, fixture::bytes_of(fixture::kPassword), fixture::test_ark().bytes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), HiddenVaultError::not_found(missing));
  EXPECT_EQ(r.error().message(), "Container not found: " + missing);
  // A folder exists but cannot be opened for writing.
  std::filesystem::create_directory(path("folder"));
  auto io = open_container(path("folder"), fixture::bytes_of(fixture::kPassword),
                           fixture::test_ark().bytes());
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, HiddenVaultErrorKind::Io);
}

TEST_F(OpenTest, RealFileOpensThroughThePath) {
  auto o = fixture::v14_options(path("real.vhd"), 4 * kMiB);
  ASSERT_TRUE(create_container_v14(std::move(o)));
  auto c = open_container(path("real.vhd"), fixture::bytes_of(fixture::kPassword),
                          fixture::test_ark().bytes());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->v14);
  ASSERT_TRUE(overwrite_vault_file(*c, "/a.txt", fixture::bytes_of("hello")));
  ASSERT_TRUE(flush_container(*c));
  drop_container(std::move(*c));
  auto again = open_container(path("real.vhd"), fixture::bytes_of(fixture::kPassword),
                              fixture::test_ark().bytes());
  ASSERT_TRUE(again);
  auto bytes = read_vault_file(*again, "a.txt", 0, 100);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->bytes().begin(), bytes->bytes().end()), "hello");
}

// A legacy flush whose second header copy fails leaves copies naming two generations; a cut
// while the retry rewrites the newer half then leaves that half torn. The copies of the older
// generation still name an intact half, and the open uses it.
TEST_F(OpenTest, FsPowerCutDuringLegacyFlushRetryOpensTheOlderGeneration) {
  const Image base = legacy_image();
  // A dry run finds where the second header write of a flush falls.
  std::size_t header_write = 0;
  {
    CrashDisk dry(base);
    auto c = open_disk(dry, fixture::kPassword);
    ASSERT_TRUE(c);
    ASSERT_TRUE(create_vault_directory(*c, "/new"));
    dry.clear_log();
    ASSERT_TRUE(flush_container(*c));
    std::size_t writes = 0;
    int headers = 0;
    for (const auto& op : dry.log()) {
      if (op.sync) continue;
      if (op.len == kSealedHeaderLen && ++headers == 2) {
        header_write = writes;
        break;
      }
      ++writes;
    }
    ASSERT_EQ(headers, 2);
  }
  CrashDisk disk(base);
  auto c = open_disk(disk, fixture::kPassword);
  ASSERT_TRUE(c);
  ASSERT_TRUE(create_vault_directory(*c, "/new"));
  disk.fail_at_write(disk.writes() + header_write, vk::test::Fault::Eio);
  ASSERT_FALSE(flush_container(*c));
  EXPECT_TRUE(c->dirty);
  // Tear the newer half as a cut during the retry would.
  Image torn = disk.current();
  const std::uint64_t half = metadata_band_len(c->placement->length) / 2;
  std::vector<std::uint8_t> junk(512, 0xc3);
  write_at(torn, c->placement->base_offset + half, junk);
  CrashDisk after(torn);
  auto reopened = open_disk(after, fixture::kPassword);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(reopened->legacy.counter, 0);
  EXPECT_FALSE(vault_path_exists(*reopened, "/new"));
  // The next flush writes generation 1 again over the torn half and every copy.
  ASSERT_TRUE(create_vault_directory(*reopened, "/later"));
  ASSERT_TRUE(flush_container(*reopened));
  auto last = open_disk(after, fixture::kPassword);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->legacy.counter, 1);
  EXPECT_TRUE(vault_path_exists(*last, "/later"));

  // The real retry on the same handle with a cut somewhere in it: whatever survives opens.
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    CrashDisk retry(base);
    auto r = open_disk(retry, fixture::kPassword);
    ASSERT_TRUE(r);
    ASSERT_TRUE(create_vault_directory(*r, "/new"));
    retry.fail_at_write(retry.writes() + header_write, vk::test::Fault::Eio);
    ASSERT_FALSE(flush_container(*r));
    retry.fail_at_write(retry.writes() + seed % 3);
    (void)flush_container(*r);
    CrashDisk recovered(retry.recover(CrashModel::PowerCut, seed));
    auto o = open_disk(recovered, fixture::kPassword);
    EXPECT_TRUE(o) << "seed " << seed << ": " << o.error().message();
  }
}

// The two volumes' wrap keys come from one HKDF whose info differs in its last byte alone.
TEST(WrapKeys, VolumesDifferOnlyInTheInfosLastByte) {
  const std::vector<std::uint8_t> material(32, 0x11);
  const std::vector<std::uint8_t> salt(32, 0x22);
  const std::string_view label = "vornakite.container.cek-wrap.hw.v9";
  for (std::uint8_t v : {kOuterVolume, kHiddenVolume}) {
    std::vector<std::uint8_t> info(label.begin(), label.end());
    info.push_back(v);
    auto expected = vk::crypto::hkdf_sha256(material, salt, info, 32);
    auto got = derive_cek_hw_wrap_key(material, salt, v);
    ASSERT_TRUE(expected && got);
    EXPECT_TRUE(vk::crypto::constant_time_eq(expected->bytes(), got->bytes())) << int(v);
  }
}

}  // namespace
}  // namespace vk::hidden_vault

namespace vk::hidden_vault {
namespace {

// Tables whose tree cannot be walked, as a holder of the password could seal them: each open
// refuses the container as damaged before anything is written, and a walk over such a tree
// could not end or would cost far more than the table's size.
class TreeCheckTest : public OpenTest {
 protected:
  static FileTableEntry folder(const Uuid& parent, std::string name, std::uint8_t id_byte) {
    FileTableEntry e = fixture::file_entry(parent, std::move(name), id_byte);
    e.is_directory = true;
    return e;
  }
  // Folders nested in a chain below the root with names of the given lengths, outermost first,
  // each id its own; the innermost one's id.
  static Uuid nested(VolumeData& v, const std::vector<std::size_t>& names) {
    Uuid parent = v.root_id;
    for (std::size_t i = 0; i < names.size(); ++i) {
      FileTableEntry e = folder(parent, std::string(names[i], 'n'), 0x50);
      e.id[0] = static_cast<std::uint8_t>(i);
      e.id[1] = static_cast<std::uint8_t>(i >> 8);
      parent = e.id;
      v.file_table.push_back(std::move(e));
    }
    return parent;
  }
  // `count` files in `parent` with names of `name_len` bytes (at least as long as their number).
  static void files_in(VolumeData& v, const Uuid& parent, std::size_t name_len, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = std::to_string(i);
      name.insert(0, name_len - name.size(), 'f');
      FileTableEntry f = fixture::file_entry(parent, std::move(name), 0x60);
      f.id[0] = static_cast<std::uint8_t>(i);
      f.id[1] = static_cast<std::uint8_t>(i >> 8);
      v.file_table.push_back(std::move(f));
    }
  }
  // A chain of `depth` folders below the root, each id its own (two bytes of the index).
  static void chain(VolumeData& v, std::size_t depth) {
    Uuid parent = v.root_id;
    for (std::size_t i = 0; i < depth; ++i) {
      FileTableEntry e = folder(parent, "d", 0x40);
      e.id[0] = static_cast<std::uint8_t>(i);
      e.id[1] = static_cast<std::uint8_t>(i >> 8);
      parent = e.id;
      v.file_table.push_back(std::move(e));
    }
  }
};

TEST_F(TreeCheckTest, CyclesDuplicateIdsAndDeepChainsAreRefusedAsDamage) {
  struct Case {
    const char* name;
    void (*craft)(VolumeData&);
    const char* refusal;  // empty: the table opens
  };
  const Case cases[] = {
      {"a folder repeating the root's id",
       [](VolumeData& v) {
         v.file_table.push_back(folder(v.root_id, "again", 0));
         v.file_table.back().id = v.root_id;
       },
       "file_table_duplicate_id"},
      {"a folder repeating its parent's id",
       [](VolumeData& v) {
         v.file_table.push_back(folder(v.root_id, "a", 0x11));
         v.file_table.push_back(folder(v.file_table.back().id, "b", 0x11));
       },
       "file_table_duplicate_id"},
      {"a file sharing a folder's id",
       [](VolumeData& v) {
         v.file_table.push_back(folder(v.root_id, "a", 0x12));
         v.file_table.push_back(fixture::file_entry(v.root_id, "f", 0x12));
       },
       "file_table_duplicate_id"},
      {"the root below one of its own folders",
       [](VolumeData& v) {
         v.file_table.push_back(folder(v.root_id, "a", 0x13));
         v.file_table.push_back(folder(v.file_table.back().id, "b", 0x14));
         v.file_table.front().parent_id = v.file_table.back().id;
       },
       "file_table_cycle"},
      {"the root its own parent",
       [](VolumeData& v) { v.file_table.front().parent_id = v.root_id; }, "file_table_cycle"},
      {"a chain one folder deeper than a path can name",
       [](VolumeData& v) { chain(v, kMaxVaultTreeDepth + 1); }, "file_table_too_deep"},
      {"a file one level deeper than a path can name",
       [](VolumeData& v) {
         chain(v, kMaxVaultTreeDepth);
         v.file_table.push_back(fixture::file_entry(v.file_table.back().id, "f", 0x77));
       },
       "file_table_too_deep"},
      {"the deepest chain a path can name", [](VolumeData& v) { chain(v, kMaxVaultTreeDepth); },
       ""},
      // A folder moved below one made after it: the table lists the child before its parent.
      {"a folder below one that comes later in the table",
       [](VolumeData& v) {
         v.file_table.push_back(folder(v.root_id, "moved", 0x31));
         const Uuid moved = v.file_table.back().id;
         v.file_table.push_back(fixture::file_entry(moved, "f", 0x32));
         v.file_table.push_back(folder(v.root_id, "later", 0x33));
         v.file_table.push_back(folder(v.file_table.back().id, "inner", 0x34));
         v.file_table[v.file_table.size() - 4].parent_id = v.file_table.back().id;
       },
       ""},
      {"a loop of folders that does not hang below the root",
       [](VolumeData& v) {
         v.file_table.push_back(folder(fixture::file_entry({}, "", 0x21).id, "x", 0x22));
         v.file_table.push_back(folder(v.file_table.back().id, "y", 0x21));
       },
       ""},
  };
  const Image v14 = v14_image();
  const Image legacy = legacy_image();
  for (const Case& c : cases) {
    for (const Image* base : {&v14, &legacy}) {
      const char* format = base == &v14 ? "v14" : "legacy";
      CrashDisk disk(*base);
      {
        auto opened = open_disk(disk, fixture::kPassword);
        ASSERT_TRUE(opened) << opened.error().message();
        c.craft(*opened->volume);
        opened->dirty = true;
        ASSERT_TRUE(flush_container(*opened)) << c.name;
      }
      const Image crafted = disk.current();
      disk.clear_log();
      auto r = open_disk(disk, fixture::kPassword);
      if (*c.refusal == '\0') {
        EXPECT_TRUE(r) << c.name << " " << format << ": " << r.error().message();
        continue;
      }
      ASSERT_FALSE(r) << c.name << " " << format;
      EXPECT_EQ(r.error().kind, HiddenVaultErrorKind::Corrupted) << c.name << " " << format;
      EXPECT_EQ(r.error().message(), std::string("Container corrupted: ") + c.refusal)
          << c.name << " " << format;
      EXPECT_TRUE(disk.log().empty()) << c.name << " " << format;
      EXPECT_EQ(disk.current(), crafted) << c.name << " " << format;
    }
  }
}

// Every name the program writes comes from a path of at most 512 bytes after its "/". A table
// with longer names would make each listing carry enormous path texts: 255 folders with 1 KB
// names and 1,000 files below them fit the metadata, and their paths are 300 MB of text. Long
// paths of short names stay: a folder moved below another can make them.
TEST_F(TreeCheckTest, NamesLongerThanAPathCanHoldAreRefusedAsDamage) {
  struct Case {
    const char* name;
    std::vector<std::size_t> folders;  // name lengths, outermost first
    std::size_t file_name;             // a file below the innermost folder; 0: none
    std::size_t files;
    bool refused;
  };
  // As deep as a tree may go: the files lie at the deepest level.
  const std::vector<std::size_t> kilobyte_names(kMaxVaultTreeDepth - 1, 1024);
  const Case cases[] = {
      {"255 folders with 1 KB names, 1,000 files below", kilobyte_names, 6, 1000, true},
      {"one name of 512 bytes", {512}, 0, 0, false},
      {"one name of 513 bytes", {513}, 0, 0, true},
      {"a folder name of 513 bytes below others", {10, 20, 513}, 0, 0, true},
      {"a file name of 513 bytes", {10}, 513, 1, true},
      {"a path of 1,000 bytes made of names within the bound", {400, 400}, 198, 1, false},
  };
  // 16 MiB: the largest metadata area a volume has (512,000 bytes).
  const Image v14 = fixture::make_image(fixture::v14_options(path("big.vhd"), 16 * kMiB));
  for (const Case& c : cases) {
    CrashDisk disk(v14);
    {
      auto opened = open_disk(disk, fixture::kPassword);
      ASSERT_TRUE(opened) << opened.error().message();
      const Uuid inner = nested(*opened->volume, c.folders);
      files_in(*opened->volume, inner, c.file_name, c.files);
      opened->dirty = true;
      auto flushed = flush_container(*opened);
      ASSERT_TRUE(flushed) << c.name << ": " << flushed.error().message();
    }
    disk.clear_log();
    auto r = open_disk(disk, fixture::kPassword);
    if (!c.refused) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "Container corrupted: file_table_name_too_long") << c.name;
    EXPECT_TRUE(disk.log().empty()) << c.name;
  }
}

// Names within their bound still make long paths when folders nest deep, and a listing keeps the
// whole path of every entry: 255 folders with 512-byte names and 1,700 files below them fit the
// metadata, and their paths are 240 MB of text. A path longer than kMaxVaultPathLen is damage;
// the walk that finds it stops there, before any path text is built.
TEST_F(TreeCheckTest, PathsLongerThanTheBoundAreRefusedAsDamage) {
  static_assert(kMaxVaultPathLen == 8 * 512 && kMaxVaultPathLen == kMaxVaultTreeDepth * 16);
  const auto names = [](std::size_t count, std::size_t len, std::size_t last) {
    std::vector<std::size_t> out(count, len);
    out.back() = last;
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> folders;  // name lengths, outermost first
    std::size_t file_name;             // files below the innermost folder; 0: none
    std::size_t files;
    bool refused;
  };
  // Each folder named with 511 bytes adds 512 to the path, one with 15 bytes adds 16.
  const Case cases[] = {
      {"255 folders with 512-byte names, 1,700 files below",
       std::vector<std::size_t>(kMaxVaultTreeDepth - 1, 512), 6, 1700, true},
      {"a folder whose path has exactly the bound", names(8, 511, 511), 0, 0, false},
      {"a folder whose path is one byte longer", names(8, 511, 512), 0, 0, true},
      {"a file whose path has exactly the bound", names(7, 511, 511), 511, 1, false},
      {"a file whose path is one byte longer", names(7, 511, 511), 512, 1, true},
      {"folders as deep and long as the bounds allow", names(kMaxVaultTreeDepth, 15, 15), 0, 0,
       false},
      {"the deepest folder one byte longer", names(kMaxVaultTreeDepth, 15, 16), 0, 0, true},
  };
  // 16 MiB: the largest metadata area a volume has (512,000 bytes).
  const Image v14 = fixture::make_image(fixture::v14_options(path("big.vhd"), 16 * kMiB));
  for (const Case& c : cases) {
    CrashDisk disk(v14);
    {
      auto opened = open_disk(disk, fixture::kPassword);
      ASSERT_TRUE(opened) << opened.error().message();
      const Uuid inner = nested(*opened->volume, c.folders);
      files_in(*opened->volume, inner, c.file_name, c.files);
      opened->dirty = true;
      auto flushed = flush_container(*opened);
      ASSERT_TRUE(flushed) << c.name << ": " << flushed.error().message();
    }
    disk.clear_log();
    auto r = open_disk(disk, fixture::kPassword);
    if (!c.refused) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, HiddenVaultErrorKind::Corrupted) << c.name;
    EXPECT_EQ(r.error().message(), "Container corrupted: file_table_path_too_long") << c.name;
    EXPECT_TRUE(disk.log().empty()) << c.name;
  }
}

}  // namespace
}  // namespace vk::hidden_vault

