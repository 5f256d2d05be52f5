/*
 * Exercises the file system inside an opened container: path forms, creation, sequential chunk
 * writes, ranged reads, overwriting through a temporary name, moves and removals. The fixture puts
 * a fresh image on a simulated disk and opens it; the vault calls change the table in memory, and
 * flush_container carries it to the disk. Tests about what lasts therefore flush and then open the
 * disk again. Others edit the table directly to reach states that the calls would refuse to make.
 * The path, read plan and index tests need no container.
 */
#include "vk/hidden_vault/volume_fs.hpp"

#include <functional>

#include "container_fixture.hpp"
#include "vk/hidden_vault/open.hpp"

namespace vk::hidden_vault {
namespace {

using fixture::ContainerTest;
using vk::test::CrashDisk;
using vk::test::CrashModel;
using vk::test::Image;
using K = HiddenVaultErrorKind;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  // i * 7 alone repeats every 256 bytes; the shift term changes the values from one 512-byte block
  // to the next, so a read that is off by a block does not match. The seed sets files of equal
  // length apart.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return out;
}

// Copies the buffer into a plain vector so that it can be compared with the expected content.
std::vector<std::uint8_t> bytes(const SecretBuffer& b) {
  return {b.bytes().begin(), b.bytes().end()};
}

// The callback hands out handles of the simulated disk in place of a real file. It holds the disk
// by reference, so the disk must outlive its use. Opening the same disk twice shows what was
// really written.
HvResult<OpenContainer> open_disk(CrashDisk& disk) {
  return open_container_file(
      "image", [&disk]() -> HvResult<std::unique_ptr<FileIo>> { return disk.open(); },
      fixture::bytes_of(fixture::kPassword), fixture::test_ark().bytes());
}

TEST(VolumePath, CanonicalForms) {
  struct Case {
    // Parent and name are taken from the raw input, not from the canonical form, so both helpers
    // have to normalise by themselves.
    std::string_view in, canonical, parent, name;
  };
  // Empty parts and "." vanish, and ".." at the root stays at the root: "/a/b/../../.." goes up
  // twice and the third step does nothing. "..." is an ordinary name. The root is its own parent
  // and its own name.
  for (const Case& c : {
           Case{"", "/", "/", "/"},
           Case{"/", "/", "/", "/"},
           Case{"/..", "/", "/", "/"},
           Case{"a//b/./c/", "/a/b/c", "/a/b", "c"},
           Case{"/a/../b", "/b", "/", "b"},
           Case{"a/b", "/a/b", "/a", "b"},
           Case{"/x/../a/b", "/a/b", "/a", "b"},
           Case{"../../a", "/a", "/", "a"},
           Case{"/a/b/../../..", "/", "/", "/"},
           Case{"/a/.../b", "/a/.../b", "/a/...", "b"},
       }) {
    EXPECT_EQ(canonical_volume_path(c.in), c.canonical) << c.in;
    EXPECT_EQ(vault_parent_path(c.in), c.parent) << c.in;
    EXPECT_EQ(vault_path_file_name(c.in), c.name) << c.in;
  }
}

// Gives each test its own 8 MiB container, so tests may damage or fill it freely.
class VolumeFsTest : public ContainerTest {
 protected:
  void SetUp() override {
    image_ = fixture::make_image(fixture::v14_options(path("c.vhd"), 8 * kMiB));
    disk_.emplace(image_);
    auto c = open_disk(*disk_);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so c() is not reached
    // with an empty optional.
    ASSERT_TRUE(c) << c.error().message();
    c_.emplace(std::move(*c));
  }
  OpenContainer& c() { return *c_; }
  Image image_;
  std::optional<CrashDisk> disk_;
  // Declared after disk_ and therefore destroyed before it, so the container goes while its disk
  // still exists.
  std::optional<OpenContainer> c_;
};

TEST_F(VolumeFsTest, EquivalentPathsAndCaseSensitiveNames) {
  ASSERT_TRUE(create_vault_directory(c(), "/a"));
  ASSERT_TRUE(create_vault_file_entry(c(), "a/b", 0));
  // Every spelling reduces to /a/b, so all four must find the one entry created above.
  for (auto p : {"a/b", "/a/b/", "//a/./b", "/x/../a/b"}) {
    auto s = stat_vault_path(c(), p);
    ASSERT_TRUE(s) << p;
    EXPECT_EQ(s->name, "b");
    EXPECT_FALSE(s->is_directory);
  }
  EXPECT_TRUE(stat_vault_path(c(), "/..")->is_directory);
  ASSERT_TRUE(create_vault_file_entry(c(), "/Readme", 0));
  ASSERT_TRUE(create_vault_file_entry(c(), "/readme", 0));
  // The error names the last part of the path, not the whole path.
  EXPECT_EQ(create_vault_file_entry(c(), "/readme", 0).error(),
            HiddenVaultError::make(K::FileAlreadyExists, "readme"));
  const auto a = stat_vault_path(c(), "/Readme");
  const auto b = stat_vault_path(c(), "/readme");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  auto list = list_vault_directory(c(), "/");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  // Only direct children are listed; b lies under /a and does not appear.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "Readme", "readme"}));
  // The counts cover the whole volume: b, Readme and readme are the files, and the root and /a the
  // directories.
  EXPECT_EQ(c().volume->info.file_count, 3u);
  EXPECT_EQ(c().volume->info.dir_count, 2u);
}

TEST_F(VolumeFsTest, CreationRefusals) {
  ASSERT_TRUE(create_vault_file_entry(c(), "/x", 0));
  struct Case {
    std::string_view path;
    HiddenVaultError error;
  };
  // A parent that does not exist is reported by the parent's path. The root spellings have no file
  // name to create. An existing file blocks a directory of the same name, since both share one set
  // of names.
  for (const Case& t : {
           Case{"/x/y", HiddenVaultError::make(K::InvalidPath, "Parent is not a directory")},
           Case{"/missing/y", HiddenVaultError::make(K::FileNotFound, "/missing")},
           Case{"/", HiddenVaultError::make(K::InvalidPath, "Destination filename is invalid")},
           Case{"/..", HiddenVaultError::make(K::InvalidPath, "Destination filename is invalid")},
           Case{"/x", HiddenVaultError::make(K::FileAlreadyExists, "x")},
       }) {
    EXPECT_EQ(create_vault_directory(c(), t.path).error(), t.error) << t.path;
  }
  std::string nul = "/a";
  // Appended as a character, because a string built from a literal would end at the NUL.
  nul.push_back('\0');
  EXPECT_EQ(create_vault_directory(c(), nul).error().kind, K::InvalidPath);
  EXPECT_EQ(list_vault_directory(c(), "/x").error(),
            HiddenVaultError::make(K::InvalidPath, "/x is not a directory"));
}

TEST_F(VolumeFsTest, WholeFileRunsAndRangedReads) {
  // 600,000 bytes are two full chunks of 262,144 and a last one of 75,712.
  const auto content = pattern(600000, 3);
  ASSERT_TRUE(overwrite_vault_file(c(), "/big.bin", content));
  const FileTableEntry* e = find_vault_entry(*c().volume, "/big.bin");
  ASSERT_TRUE(e);
  // Neighbouring chunks of equal length share one run, so three chunks need only two runs.
  ASSERT_EQ(e->chunks.size(), 2u);
  EXPECT_EQ(e->chunks[0].plain_len, 262144u);
  EXPECT_EQ(e->chunks[0].count, 2u);
  EXPECT_EQ(e->chunks[0].first_chunk_index, 0u);
  // Each sealed chunk is 28 bytes longer than its plain text: 262,144 + 28.
  EXPECT_EQ(e->chunks[0].cipher_len, 262172u);
  EXPECT_EQ(e->chunks[1].plain_len, 75712u);
  EXPECT_EQ(e->chunks[1].count, 1u);
  EXPECT_EQ(e->chunks[1].first_chunk_index, 2u);
  // The second run begins right behind the two sealed chunks of the first.
  EXPECT_EQ(e->chunks[1].cipher_offset, e->chunks[0].cipher_offset + 2 * 262172u);

  // Chunk 0 ends at 262,144, so ten bytes from 262,140 split into four from chunk 0 and six from
  // chunk 1.
  auto plan = plan_vault_read(*e, c().placement->length, 262140, 10);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 2u);
  EXPECT_EQ((*plan)[0].len, 4u);
  EXPECT_EQ((*plan)[0].chunk_index, 0u);
  EXPECT_EQ((*plan)[1].len, 6u);
  EXPECT_EQ((*plan)[1].chunk_index, 1u);

  ASSERT_TRUE(flush_container(c()));
  struct Read {
    std::uint64_t offset, max;
  };
  // The whole file, a read across a chunk border, one that asks for more than is left, exactly the
  // last chunk, and a single byte inside a chunk.
  for (const Read& r :
       {Read{0, 600000}, Read{262140, 10}, Read{599999, 100}, Read{524288, 75712}, Read{100, 1}}) {
    auto got = read_vault_file(c(), "/big.bin", r.offset, r.max);
    ASSERT_TRUE(got) << got.error().message();
    // A read past the end is cut short: at 599,999 only one of the 100 bytes asked for exists.
    const auto n = std::min<std::uint64_t>(r.max, 600000 - r.offset);
    EXPECT_EQ(bytes(*got), std::vector<std::uint8_t>(content.begin() + r.offset,
                                                     content.begin() + r.offset + n));
  }
  // An offset equal to the size is a valid, empty read; one byte further is an error.
  auto at_end = read_vault_file(c(), "/big.bin", 600000, 10);
  ASSERT_TRUE(at_end);
  EXPECT_EQ(at_end->size(), 0u);
  EXPECT_EQ(read_vault_file(c(), "/big.bin", 600001, 10).error(),
            HiddenVaultError::make(K::InvalidPath, "Read offset out of bounds"));
  EXPECT_EQ(read_vault_file(c(), "/", 0, 10).error(),
            HiddenVaultError::make(K::InvalidPath, "Cannot read a directory"));

  // Read back after a reopen.
  auto again = open_disk(*disk_);
  ASSERT_TRUE(again);
  // The largest possible length stands for "to the end" and must not overflow when the offset is
  // added.
  auto all = read_vault_file(*again, "/big.bin", 0, UINT64_MAX);
  ASSERT_TRUE(all);
  EXPECT_EQ(bytes(*all), content);
}

TEST_F(VolumeFsTest, ChunkWritesAreSequentialAndBounded) {
  // The entry announces 100 bytes but has no chunks yet. Reading any of them reports a hole in the
  // chunk map, while a read of zero bytes still succeeds.
  ASSERT_TRUE(create_vault_file_entry(c(), "/f", 100));
  EXPECT_EQ(read_vault_file(c(), "/f", 0, 10).error(),
            HiddenVaultError::corrupted("File chunk map incomplete"));
  EXPECT_EQ(read_vault_file(c(), "/f", 0, 0)->size(), 0u);
  const auto data = pattern(60, 1);
  ASSERT_TRUE(write_vault_file_chunk(c(), "/f", 0, data));
  // 60 bytes are present, so the next write has to start at 60; going back to 0 is refused.
  EXPECT_EQ(write_vault_file_chunk(c(), "/f", 0, data).error(),
            HiddenVaultError::make(K::InvalidPath, "Chunks must be written sequentially"));
  // The offset is right this time, but 60 + 60 passes the announced size of 100.
  EXPECT_EQ(write_vault_file_chunk(c(), "/f", 60, data).error(),
            HiddenVaultError::make(K::InvalidPath, "Write beyond file size"));
  EXPECT_EQ(write_vault_file_chunk(c(), "/", 0, data).error(),
            HiddenVaultError::make(K::InvalidPath, "Cannot write a directory"));
  EXPECT_EQ(write_vault_file_chunk(c(), "/nope", 0, data).error(),
            HiddenVaultError::make(K::FileNotFound, "/nope"));
  ASSERT_TRUE(write_vault_file_chunk(c(), "/f", 60, pattern(40, 2)));
  const FileTableEntry* e = find_vault_entry(*c().volume, "/f");
  ASSERT_EQ(e->chunks.size(), 2u);  // different lengths: two runs
  // The read spans the border at 60: ten bytes come from the first chunk and ten from the second.
  auto got = read_vault_file(c(), "/f", 50, 20);
  ASSERT_TRUE(got);
  std::vector<std::uint8_t> want(data.begin() + 50, data.end());
  const auto tail = pattern(40, 2);
  want.insert(want.end(), tail.begin(), tail.begin() + 10);
  EXPECT_EQ(bytes(*got), want);
}

TEST_F(VolumeFsTest, SpaceRuleCountsWholeChunks) {
  VolumeData& v = *c().volume;
  auto area = volume_metadata_area(c());
  ASSERT_TRUE(area);
  // Lifts the capacity far above the sizes below, so that only the room in the chunk area decides.
  v.info.capacity = v.info.used + 1000000;
  // A chunk-area tail of 262,200 bytes holds 262,144 plain bytes.
  const std::uint64_t tail_start = c().placement->length - 262200;
  // A filler whose single sealed chunk ends exactly at tail_start leaves the last 262,200 bytes of
  // the area free.
  v.file_table.push_back(fixture::file_entry(v.root_id, "filler", 0x44,
                                             {ChunkRun{0, 10, tail_start - 100, 100, 1, 0}}));
  v.file_table.back().size = 10;
  // One byte more would need a second chunk with its own 28 bytes: 262,172 + 29 = 262,201, one
  // more than the tail has.
  EXPECT_EQ(create_vault_file_entry(c(), "/too-big", 262145).error(),
            HiddenVaultError::insufficient_space(262145, 262144));
  EXPECT_TRUE(create_vault_file_entry(c(), "/fits", 262144));
  // Capacity is the other bound.
  v.info.capacity = v.info.used + 5;
  EXPECT_EQ(create_vault_file_entry(c(), "/cap", 6).error(),
            HiddenVaultError::insufficient_space(6, 5));
}

TEST_F(VolumeFsTest, RemoveAndRenameRefusals) {
  ASSERT_TRUE(create_vault_directory(c(), "/a"));
  ASSERT_TRUE(create_vault_directory(c(), "/a/empty"));
  ASSERT_TRUE(create_vault_file_entry(c(), "/b", 0));
  struct Case {
    std::string_view from, to;
    HiddenVaultError error;
  };
  // The destination is judged in canonical form, so "/.." counts as the root. Moving into itself
  // is refused for any depth below the folder. A file cannot act as a parent, and an entry or
  // parent that does not exist is reported by its path.
  for (const Case& t : {
           Case{"/", "/z", HiddenVaultError::make(K::NotPermitted, "Cannot rename root directory")},
           Case{"/a", "/",
                HiddenVaultError::make(K::InvalidPath, "Destination path cannot be root")},
           Case{"/a", "/a/b",
                HiddenVaultError::make(K::InvalidPath, "Cannot move a directory into itself")},
           Case{"/a", "/a/empty/deeper",
                HiddenVaultError::make(K::InvalidPath, "Cannot move a directory into itself")},
           Case{"/a", "/b", HiddenVaultError::make(K::FileAlreadyExists, "b")},
           Case{"/a", "/b/c", HiddenVaultError::make(K::InvalidPath, "/b is not a directory")},
           Case{"/a", "/nope/c", HiddenVaultError::make(K::FileNotFound, "/nope")},
           Case{"/nope", "/c", HiddenVaultError::make(K::FileNotFound, "/nope")},
           Case{"/b", "/..",
                HiddenVaultError::make(K::InvalidPath, "Destination path cannot be root")},
       }) {
    EXPECT_EQ(rename_vault_entry(c(), t.from, t.to).error(), t.error) << t.from << " -> " << t.to;
  }
  // Cleared so that a write to the flag would be seen. "a/../a" is /a itself, and renaming an
  // entry to its own path must leave both the flag and the table as they were.
  c().dirty = false;
  const auto before = *c().volume;
  ASSERT_TRUE(rename_vault_entry(c(), "/a", "a/../a"));
  EXPECT_FALSE(c().dirty);
  EXPECT_EQ(*c().volume, before);

  EXPECT_EQ(remove_vault_entry(c(), "/").error(),
            HiddenVaultError::make(K::NotPermitted, "Cannot delete root directory"));
  // Here the error carries only the name, while the one for an entry that does not exist carries
  // the path.
  EXPECT_EQ(remove_vault_entry(c(), "/a").error(),
            HiddenVaultError::make(K::DirectoryNotEmpty, "a"));
  EXPECT_EQ(remove_vault_entry(c(), "/gone").error(),
            HiddenVaultError::make(K::FileNotFound, "/gone"));

  // A move keeps the id and the place in the table.
  const auto id = stat_vault_path(c(), "/b")->id;
  ASSERT_TRUE(rename_vault_entry(c(), "/b", "/a/empty/b2"));
  EXPECT_EQ(stat_vault_path(c(), "/a/empty/b2")->id, id);
  // /b was the last entry added and still is after the move: the entry is changed where it stands,
  // not removed and added again.
  EXPECT_EQ(c().volume->file_table.back().id, id);
  // Children go first, because a directory that still holds something cannot be removed. In the
  // end only the root is counted.
  ASSERT_TRUE(remove_vault_entry(c(), "/a/empty/b2"));
  ASSERT_TRUE(remove_vault_entry(c(), "/a/empty"));
  ASSERT_TRUE(remove_vault_entry(c(), "/a"));
  EXPECT_EQ(c().volume->info.dir_count, 1u);
  EXPECT_EQ(c().volume->info.file_count, 0u);
}

// "/deep" followed by `levels - 1` folders "d": the path of a folder `levels` deep.
std::string deep_path(std::size_t levels) {
  std::string out = "/deep";
  // The count starts at 1 because "/deep" is itself the first level: three levels give
  // "/deep/d/d".
  for (std::size_t i = 1; i < levels; ++i) out += "/d";
  return out;
}

// No change may build a tree deeper than the open accepts: a vault saved with one would no longer
// open. Moves and creations that would are refused and change nothing; those that just fit work,
// and the vault still opens after them.
TEST_F(VolumeFsTest, ChangesThatWouldNestDeeperThanTheOpenAcceptsAreRefused) {
  constexpr std::size_t kMax = kMaxVaultTreeDepth;
  // The last of these is a folder created at the limit.
  for (std::size_t level = 1; level <= kMax; ++level) {
    ASSERT_TRUE(create_vault_directory(c(), deep_path(level))) << level;
  }
  // "/tree" holds five folders in a chain and a file below them: six levels under it.
  std::string bottom = "/tree";
  ASSERT_TRUE(create_vault_directory(c(), bottom));
  // The append changes bottom itself, so each round creates a folder inside the last one, and
  // afterwards bottom names the deepest of them.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(create_vault_directory(c(), bottom += "/t"));
  ASSERT_TRUE(create_vault_file_entry(c(), bottom + "/f", 0));
  ASSERT_TRUE(create_vault_file_entry(c(), "/loose", 0));

  const auto too_deep = HiddenVaultError::make(
      K::InvalidPath,
      "Folders cannot be nested more than " + std::to_string(kMax) + " levels deep");
  struct Refused {
    const char* name;
    std::function<HvResult<void>()> change;
    HiddenVaultError error;
  };
  // Moved below level kMax - 6, /tree lands on level kMax - 5, and its file, six levels further
  // down, on kMax + 1. In the last case both rules are broken, and the move into itself is the one
  // reported.
  const Refused refused[] = {
      {"a folder created one level past the limit",
       [&] { return create_vault_directory(c(), deep_path(kMax) + "/x"); }, too_deep},
      {"a file created one level past the limit",
       [&] { return create_vault_file_entry(c(), deep_path(kMax) + "/x", 0); }, too_deep},
      {"a tree moved so that its deepest entry lies one level past the limit",
       [&] { return rename_vault_entry(c(), "/tree", deep_path(kMax - 6) + "/tree"); }, too_deep},
      {"a file moved one level past the limit",
       [&] { return rename_vault_entry(c(), "/loose", deep_path(kMax) + "/loose"); }, too_deep},
      {"a deep tree moved below another tree",
       [&] { return rename_vault_entry(c(), "/deep", bottom + "/deep"); }, too_deep},
      {"a deep tree moved below a folder of its own",
       [&] { return rename_vault_entry(c(), "/deep", deep_path(200) + "/deep"); },
       HiddenVaultError::make(K::InvalidPath, "Cannot move a directory into itself")},
  };
  // Cleared after the setup, so that a refused change which still marked the container would be
  // noticed.
  c().dirty = false;
  const VolumeData before = *c().volume;
  for (const Refused& t : refused) {
    SCOPED_TRACE(t.name);
    const auto r = t.change();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), t.error);
    EXPECT_FALSE(c().dirty);
    // Compares the whole volume, so a refusal that had already altered a count, a time or an entry
    // would fail here.
    EXPECT_EQ(*c().volume, before);
  }

  struct Fitting {
    const char* name;
    std::function<HvResult<void>()> change;
  };
  // These run in order and build on one another: the last one renames the tree that the second one
  // moved. Starting below kMax - 7, the file of that tree lies exactly at kMax.
  const Fitting fitting[] = {
      {"a file created at the limit",
       [&] { return create_vault_file_entry(c(), deep_path(kMax - 1) + "/file", 0); }},
      {"a tree moved so that its deepest entry lies at the limit",
       [&] { return rename_vault_entry(c(), "/tree", deep_path(kMax - 7) + "/tree"); }},
      {"a file moved to the limit",
       [&] { return rename_vault_entry(c(), "/loose", deep_path(kMax - 1) + "/loose"); }},
      {"a tree reaching the limit renamed in place",
       [&] {
         return rename_vault_entry(c(), deep_path(kMax - 7) + "/tree",
                                   deep_path(kMax - 7) + "/tree2");
       }},
  };
  for (const Fitting& t : fitting) {
    SCOPED_TRACE(t.name);
    // Names one level less than the refused cases, so together they fix the limit from both sides.
    const auto r = t.change();
    EXPECT_TRUE(r) << r.error().message();
  }
  ASSERT_TRUE(flush_container(c()));
  // Lets go of the open container before the same disk is opened again.
  c_.reset();
  auto reopened = open_disk(*disk_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  // The file at the bottom of the moved tree proves that the deepest level survived the flush and
  // the open.
  EXPECT_TRUE(vault_path_exists(*reopened, deep_path(kMax - 7) + "/tree2/t/t/t/t/t/f"));
  EXPECT_TRUE(vault_path_exists(*reopened, deep_path(kMax - 1) + "/loose"));
  EXPECT_TRUE(vault_path_exists(*reopened, deep_path(kMax)));
}

// "/" and a name of `len` bytes of `letter`.
std::string slash_name(std::size_t len, char letter) {
  // The result is len + 1 bytes long, since the slash counts towards the path but not towards the
  // name.
  return "/" + std::string(len, letter);
}

// `levels` folders named with 511 bytes of "p": a path of 512 bytes per level.
std::string long_path(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += slash_name(511, 'p');
  return out;
}

// No change may give an entry a longer path or name than the open accepts, nor move a folder
// so that something below it would get one: the vault would no longer open. Those that would are
// refused and change nothing; those that just fit work, and the vault still opens after them.
TEST_F(VolumeFsTest, ChangesThatWouldMakePathsLongerThanTheOpenAcceptsAreRefused) {
  // The byte counts in this test rest on eight levels of 512 bytes filling the bound exactly; a
  // different bound must stop the build and not quietly weaken the cases.
  static_assert(kMaxVaultPathLen == 8 * 512);
  // The last of these is a folder whose path has exactly the bound.
  for (std::size_t level = 1; level <= 8; ++level) {
    ASSERT_TRUE(create_vault_directory(c(), long_path(level))) << level;
  }
  // Leaves exactly 512 bytes to the bound: a slash and a name of 511.
  const std::string deep = long_path(7);  // 3,584 bytes
  // "/tree" holds a folder of a 500-byte name with a file of 6 bytes: its paths are 508 bytes
  // longer than its own.
  const std::string tree_inner = "/tree" + slash_name(500, 's');
  ASSERT_TRUE(create_vault_directory(c(), "/tree"));
  ASSERT_TRUE(create_vault_directory(c(), tree_inner));
  ASSERT_TRUE(create_vault_file_entry(c(), tree_inner + "/file.t", 0));
  ASSERT_TRUE(create_vault_file_entry(c(), "/loose", 0));

  const auto too_long = HiddenVaultError::make(
      K::InvalidPath, "Paths cannot be longer than " + std::to_string(kMaxVaultPathLen) + " bytes");
  const auto name_too_long = HiddenVaultError::make(
      K::InvalidPath, "Names cannot be longer than " + std::to_string(kMaxVaultNameLen) + " bytes");
  struct Refused {
    const char* name;
    std::function<HvResult<void>()> change;
    HiddenVaultError error;
  };
  // A name of 512 after the 3,584 bytes gives 4,097. Moving /tree there makes 3,584 + 5 + 508 =
  // 4,097 for the file inside, although the folder's own path is short enough. Renaming the top
  // folder one byte longer pushes the eighth level over in the same way.
  const Refused refused[] = {
      {"a folder created with a path one byte over",
       [&] { return create_vault_directory(c(), deep + slash_name(512, 'x')); }, too_long},
      {"a file created with a path one byte over",
       [&] { return create_vault_file_entry(c(), deep + slash_name(512, 'x'), 0); }, too_long},
      {"a file moved to a path one byte over",
       [&] { return rename_vault_entry(c(), "/loose", deep + slash_name(512, 'l')); }, too_long},
      {"a folder that fits moved so that a file below it is one byte over",
       [&] { return rename_vault_entry(c(), "/tree", deep + "/tree"); }, too_long},
      {"the top of the longest path renamed one byte longer",
       [&] { return rename_vault_entry(c(), long_path(1), slash_name(512, 'p')); }, too_long},
      {"the long folders moved below another folder",
       [&] { return rename_vault_entry(c(), long_path(1), "/tree" + long_path(1)); }, too_long},
      {"a folder created with a name longer than the open accepts",
       [&] { return create_vault_directory(c(), slash_name(kMaxVaultNameLen + 1, 'n')); },
       name_too_long},
      {"a file renamed to a name longer than the open accepts",
       [&] { return rename_vault_entry(c(), "/loose", slash_name(kMaxVaultNameLen + 1, 'n')); },
       name_too_long},
  };
  c().dirty = false;
  const VolumeData before = *c().volume;
  for (const Refused& t : refused) {
    SCOPED_TRACE(t.name);
    const auto r = t.change();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), t.error);
    EXPECT_FALSE(c().dirty);
    // Moves must be checked for everything below the folder before the first change, or a refusal
    // would leave part of the table altered.
    EXPECT_EQ(*c().volume, before);
  }

  struct Fitting {
    const char* name;
    std::function<HvResult<void>()> change;
  };
  // "/tre" is one byte shorter than "/tree", which brings the file below it to exactly 4,096.
  const Fitting fitting[] = {
      {"a file created with a path of exactly the bound",
       [&] { return create_vault_file_entry(c(), deep + slash_name(511, 'f'), 0); }},
      {"a folder moved so that the file below it has exactly the bound",
       [&] { return rename_vault_entry(c(), "/tree", deep + "/tre"); }},
      {"a file moved to a path of exactly the bound",
       [&] { return rename_vault_entry(c(), "/loose", deep + slash_name(511, 'l')); }},
      {"a name as long as the open accepts", [&] {
         return create_vault_directory(c(), slash_name(kMaxVaultNameLen, 'n'));
       }},
  };
  for (const Fitting& t : fitting) {
    SCOPED_TRACE(t.name);
    const auto r = t.change();
    EXPECT_TRUE(r) << r.error().message();
  }
  ASSERT_TRUE(flush_container(c()));
  // The open applies its own limits, so closing and opening again shows that the changes and the
  // open agree on where they lie.
  c_.reset();
  auto reopened = open_disk(*disk_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_TRUE(vault_path_exists(*reopened, deep + "/tre" + slash_name(500, 's') + "/file.t"));
  EXPECT_TRUE(vault_path_exists(*reopened, deep + slash_name(511, 'l')));
  EXPECT_TRUE(vault_path_exists(*reopened, long_path(8)));
}

TEST_F(VolumeFsTest, OverwriteUsesTemporaryNames) {
  ASSERT_TRUE(overwrite_vault_file(c(), "/notes.txt", fixture::bytes_of("one")));
  // The entry just written is the last in the table, which is why back() can be marked directly.
  c().volume->file_table.back().metadata = "favourite";
  const auto first = *stat_vault_path(c(), "/notes.txt");
  // Takes the plain temporary name, so the overwrite has to choose another one and leave this
  // entry alone.
  ASSERT_TRUE(create_vault_file_entry(c(), "/.vk-write-tmp", 0));
  ASSERT_TRUE(overwrite_vault_file(c(), "notes.txt", fixture::bytes_of("two!")));
  auto list = *list_vault_directory(c(), "/");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, ".vk-write-tmp");
  EXPECT_EQ(list[1].name, "notes.txt");
  // The new content goes into a new entry that takes the place of the old one, so the id changes.
  EXPECT_NE(list[1].id, first.id);
  // The marks of the replaced entry stay with the new content.
  EXPECT_EQ(find_vault_entry(*c().volume, "/notes.txt")->metadata, "favourite");
  EXPECT_EQ(bytes(*read_vault_file(c(), "/notes.txt", 0, 100)),
            std::vector<std::uint8_t>({'t', 'w', 'o', '!'}));
  // Only the four bytes of "two!" count; the three of the replaced content were given back.
  EXPECT_EQ(c().volume->info.used, 4u);

  // With the plain temporary name taken the suffix is a UUID in 32 hex digits; a failed write
  // removes the half-written temporary entry again.
  c().volume->info.capacity = c().volume->info.used + 4;
  auto r = overwrite_vault_file(c(), "/notes.txt", pattern(10, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::InsufficientSpace);
  EXPECT_EQ(list_vault_directory(c(), "/")->size(), 2u);
  EXPECT_EQ(overwrite_vault_file(c(), "/", fixture::bytes_of("x")).error(),
            HiddenVaultError::make(K::InvalidPath, "/ is a directory"));
}

TEST_F(VolumeFsTest, OverwriteTempNameSuffix) {
  ASSERT_TRUE(create_vault_directory(c(), "/d"));
  ASSERT_TRUE(create_vault_file_entry(c(), "/d/n", 0));
  // The temporary file sits in the target's own directory, so the final step changes a name and
  // not a parent.
  EXPECT_EQ(*overwrite_temp_path(*c().volume, "/d/n"), "/d/.vk-write-tmp");
  ASSERT_TRUE(create_vault_file_entry(c(), "/d/.vk-write-tmp", 0));
  auto suffixed = overwrite_temp_path(*c().volume, "/d/n");
  ASSERT_TRUE(suffixed);
  const std::string prefix = "/d/.vk-write-tmp-";
  // A UUID without dashes is 32 hex digits, which the next check requires in lower case.
  ASSERT_EQ(suffixed->size(), prefix.size() + 32);
  EXPECT_TRUE(suffixed->starts_with(prefix));
  EXPECT_EQ(suffixed->find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos);
  // The target itself is never its own temporary path.
  EXPECT_NE(*overwrite_temp_path(*c().volume, "/d/.vk-write-tmp"), "/d/.vk-write-tmp");
  // A failed chunk write removes the half-written temporary entry again.
  ASSERT_TRUE(overwrite_vault_file(c(), "/d/n", fixture::bytes_of("a")));
  const std::uint64_t full = c().placement->length;
  // Ends the area ten bytes after the next free place. Even a two-byte chunk takes 30 bytes when
  // sealed, so the temporary entry is made first and then its chunk write fails.
  c().placement->length = *next_chunk_offset(c()) + 10;  // no room for a sealed chunk
  auto r = overwrite_vault_file(c(), "/d/n", fixture::bytes_of("bb"));
  // Put back before the assertions, so the reads below plan against the real length.
  c().placement->length = full;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::InsufficientSpace);
  // The target and the occupied temporary name remain, and no third entry; the old content is
  // still readable.
  EXPECT_EQ(list_vault_directory(c(), "/d")->size(), 2u);
  EXPECT_EQ(bytes(*read_vault_file(c(), "/d/n", 0, 10)), std::vector<std::uint8_t>({'a'}));
}

TEST_F(VolumeFsTest, PlaylistsFile) {
  // Without the file the caller gets FileNotFound with the fixed path, not an empty list.
  EXPECT_EQ(load_playlists_file(c()).error(),
            HiddenVaultError::make(K::FileNotFound, "/.vornakite-playlists.json"));
  ASSERT_TRUE(overwrite_vault_file(c(), "/.vornakite-playlists.json", fixture::bytes_of("[]")));
  EXPECT_EQ(*load_playlists_file(c()), std::vector<std::uint8_t>({'[', ']'}));
}

TEST_F(VolumeFsTest, WithoutAVolumeEverythingIsLocked) {
  // A container that was never opened holds no volume.
  OpenContainer none;
  // This call answers with a plain bool, so it can only say no; the others return the Locked
  // error.
  EXPECT_FALSE(vault_path_exists(none, "/"));
  EXPECT_EQ(stat_vault_path(none, "/").error().kind, K::Locked);
  EXPECT_EQ(list_vault_directory(none, "/").error().kind, K::Locked);
  EXPECT_EQ(create_vault_directory(none, "/a").error().kind, K::Locked);
  EXPECT_EQ(overwrite_vault_file(none, "/a", fixture::bytes_of("x")).error().kind, K::Locked);
  EXPECT_EQ(read_vault_file(none, "/a", 0, 1).error().kind, K::Locked);
  EXPECT_EQ(remove_vault_entry(none, "/a").error().kind, K::Locked);
  EXPECT_EQ(rename_vault_entry(none, "/a", "/b").error().kind, K::Locked);
  EXPECT_EQ(next_chunk_offset(none).error().kind, K::Locked);
}

TEST_F(VolumeFsTest, ChunksAreBoundToTheirFileAndPlace) {
  ASSERT_TRUE(overwrite_vault_file(c(), "/one", pattern(100, 1)));
  ASSERT_TRUE(overwrite_vault_file(c(), "/two", pattern(100, 2)));
  // Point /two at /one's chunk: the associated data names another file.
  auto& table = c().volume->file_table;
  // Index 0 is the root, so these are /one and /two. Both are 100 bytes with a single chunk of
  // index 0, so the read plan accepts the borrowed run and only decryption can tell that it
  // belongs to another file.
  table[2].chunks = table[1].chunks;
  auto r = read_vault_file(c(), "/two", 0, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::Crypto);
  EXPECT_TRUE(r.error().text.starts_with("chunk decrypt: "));
  // A piece listed as damaged.
  c().volume->damaged.push_back({table[1].id, 0});
  EXPECT_EQ(read_vault_file(c(), "/one", 0, 1).error().kind, K::Damaged);
}

// Bad tables: each is refused from the plan, before any read.
TEST(ReadPlan, BadRunsAreCorrupted) {
  const std::uint64_t region = 1 << 20;
  struct Case {
    std::string_view name;
    std::uint64_t size;
    std::vector<ChunkRun> runs;
    std::string text;
  };
  // Adding the 38 bytes of a sealed chunk to this offset passes the end of 64 bits.
  const std::uint64_t big = UINT64_MAX - 10;
  // Cipher lengths keep to plain length plus 28, so a case breaks only the rule in its name. "run
  // beyond region" starts 20 bytes before the end and needs 38. "index overflow" covers the full
  // size, but its second chunk has no index left.
  const std::vector<Case> cases = {
      {"size beyond region", region + 1, {}, "file_size_exceeds_region"},
      {"run beyond region", 10, {{0, 10, region - 20, 38, 1, 0}}, "run_exceeds_region"},
      {"cipher end overflow", 10, {{0, 10, big, 38, 1, 0}}, "run_cipher_end_overflow"},
      {"empty run", 10, {{0, 10, 4096, 38, 0, 0}}, "empty_run"},
      {"gap", 20, {{0, 5, 4096, 33, 1, 0}, {10, 10, 5000, 38, 1, 1}}, "File chunk map incomplete"},
      {"short", 20, {{0, 10, 4096, 38, 1, 0}}, "File chunk map incomplete"},
      {"overlap",
       20,
       {{0, 10, 4096, 38, 1, 0}, {5, 15, 5000, 43, 1, 1}},
       "File chunk map incomplete"},
      {"index overflow", 10, {{0, 5, 4096, 33, 2, UINT32_MAX}}, "chunk_index_overflow"},
      {"zero-length runs only", 10, {{0, 0, 4096, 28, 3, 0}}, "File chunk map incomplete"},
      {"plain end overflow", 10, {{UINT64_MAX - 5, 10, 4096, 38, 1, 0}}, "run_plain_end_overflow"},
  };
  for (const Case& c : cases) {
    FileTableEntry e;
    e.size = c.size;
    e.chunks = c.runs;
    // Asks for the whole file, so the plan has to go through all of the runs.
    auto plan = plan_vault_read(e, region, 0, UINT64_MAX);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), HiddenVaultError::corrupted(c.text)) << c.name;
  }
}

// A removal whose flush failed must not let new chunks overwrite chunks the table on disk still
// lists: after a cut the old table comes back and its file must read back whole.
TEST_F(VolumeFsTest, FsPowerCutAfterFailedRemovalFlushKeepsTheFlushedFile) {
  // 300,000 bytes take two chunks, and /B below has the same size, so it would fit exactly into
  // the place that /A gives up.
  const auto a = pattern(300000, 9);
  ASSERT_TRUE(overwrite_vault_file(c(), "/A", a));
  ASSERT_TRUE(flush_container(c()));
  ASSERT_TRUE(remove_vault_entry(c(), "/A"));
  // The number of writes so far points at the next one, so the flush that would record the removal
  // is the one that fails.
  disk_->fail_at_write(disk_->writes(), vk::test::Fault::Eio);
  ASSERT_FALSE(flush_container(c()));
  // Never flushed, so the table found after a crash is still the one that lists /A, and the chunks
  // of /A must not have been touched.
  ASSERT_TRUE(overwrite_vault_file(c(), "/B", pattern(300000, 77)));
  for (auto model : {CrashModel::ProcessCrash, CrashModel::PowerCut}) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      // Each round recovers into a disk of its own, so opening one outcome does not affect the
      // next.
      CrashDisk after(disk_->recover(model, seed));
      auto reopened = open_disk(after);
      ASSERT_TRUE(reopened) << reopened.error().message();
      auto back = read_vault_file(*reopened, "/A", 0, UINT64_MAX);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(bytes(*back), a);
    }
  }
}

TEST_F(VolumeFsTest, LegacyVolumeFileSystemRoundTrip) {
  auto o = fixture::legacy_options(path("l.zip"), 4 * kMiB);
  // The second password gives the same image a hidden volume beside the outer one.
  o.hidden_password(fixture::kHiddenPassword);
  CrashDisk disk(fixture::make_image(std::move(o)));
  const auto content = pattern(270000, 5);
  // Each volume is opened, written and flushed in turn, and its container is closed at the end of
  // the round.
  for (auto password : {fixture::kPassword, fixture::kHiddenPassword}) {
    auto c = open_container_file(
        "image", [&disk]() -> HvResult<std::unique_ptr<FileIo>> { return disk.open(); },
        fixture::bytes_of(password), fixture::test_ark().bytes());
    ASSERT_TRUE(c);
    ASSERT_TRUE(overwrite_vault_file(*c, std::string("/") + std::string(password), content));
    ASSERT_TRUE(flush_container(*c));
  }
  // Reading starts only after both volumes are written, so it also shows that the second write
  // left the chunks of the first alone.
  for (auto password : {fixture::kPassword, fixture::kHiddenPassword}) {
    auto c = open_container_file(
        "image", [&disk]() -> HvResult<std::unique_ptr<FileIo>> { return disk.open(); },
        fixture::bytes_of(password), fixture::test_ark().bytes());
    ASSERT_TRUE(c);
    EXPECT_EQ(list_vault_directory(*c, "/")->size(), 1u) << "each volume sees only its own";
    auto back = read_vault_file(*c, std::string("/") + std::string(password), 0, UINT64_MAX);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(bytes(*back), content);
  }
}

}  // namespace
}  // namespace vk::hidden_vault

namespace vk::hidden_vault {
namespace {

// The index answers exactly as the table scan, duplicates and crafted entries included.
TEST(VolumeIndexTest, AgreesWithTheTableScan) {
  auto v = new_volume_data(VolumeType::Outer, 1 << 20);
  ASSERT_TRUE(v);
  // Pushes straight into the table, past the checks of the create calls, which would refuse
  // duplicates, files as parents and unknown parents.
  auto add = [&](const Uuid& parent, std::string name, std::uint8_t id, bool dir) {
    auto e = fixture::file_entry(parent, std::move(name), id);
    e.is_directory = dir;
    v->file_table.push_back(e);
    return e.id;
  };
  const Uuid docs = add(v->root_id, "docs", 1, true);
  add(docs, "Readme", 2, false);
  add(docs, "readme", 3, false);
  add(docs, "readme", 4, false);  // a crafted duplicate: the first one wins
  const Uuid f = add(v->root_id, "file", 5, false);
  add(f, "under-a-file", 6, false);
  // Both ids are set by hand, because "a" has to name "b" as its parent before "b" is added.
  Uuid loop_a{};
  loop_a.fill(7);
  Uuid loop_b{};
  loop_b.fill(8);
  add(loop_b, "a", 7, true);  // two folders that name each other as parent
  add(loop_a, "b", 8, true);
  // No entry has this id, so whatever names it as parent cannot be reached from the root.
  Uuid nowhere{};
  nowhere.fill(9);
  add(nowhere, "orphan", 10, false);

  // Built after the last entry is added: find returns pointers into file_table, and a later
  // push_back could move the entries.
  const VolumeIndex index(*v);
  for (auto path : {"/", "/docs", "/docs/Readme", "/docs/readme", "/docs/README", "/file",
                    "/file/under-a-file", "/a", "/orphan", "/docs/readme/x"}) {
    // Compares pointers, so both ways must arrive at the very same entry, or both at none, as for
    // the wrong case, the looped folders and the orphan.
    EXPECT_EQ(index.find(path), find_vault_entry(*v, path)) << path;
  }
  EXPECT_EQ(index.find("/docs/readme")->id[0], 3);
  EXPECT_EQ(index.path_of(*index.find("/docs/Readme")), "/docs/Readme");
  EXPECT_EQ(index.path_of(v->file_table.front()), "/");
  // The parents of "a" lead round in a circle and never to the root; the walk has to end and
  // report no path.
  EXPECT_EQ(index.path_of(*index.by_id(loop_a)), std::nullopt);
  // The last entry is the orphan, whose parent does not exist.
  EXPECT_EQ(index.path_of(v->file_table.back()), std::nullopt);
}

}  // namespace
}  // namespace vk::hidden_vault
