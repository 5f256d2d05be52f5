// The file and folder commands, search, the folder import plan, copy, recursive delete and the
// playlists file of an open hidden vault, through the real dispatcher.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/rigs/hv_rig.hpp"
#include "hidden_vault/hidden_vault_commands.hpp"
#include "vk/app/lock_down.hpp"

namespace vk::app::test {
namespace {

// Exercises the commands that read and change files inside an open vault. The fixture makes and
// opens a small container before each test, and the two classes derived from it add shorthands for
// planning a folder import and adding a planned file. Commands run against the session in `state`,
// so their answers show what the session believes; tests then open the same container file
// directly, or list the host folder, to see what was stored. Tests that change the container
// outside the session close it there first. To land a lock in the middle of a copy, the work is
// held after a set number of chunks.
class FileCommandsTest : public HvTest {
 protected:
  // The override replaces the base SetUp, so it has to call it itself. A failed open is fatal
  // here, which makes the framework skip the test body instead of running it against a closed
  // vault.
  void SetUp() override {
    HvTest::SetUp();
    container = make_container("c.iso", true, false, 16 * hv::kMiB);
    ASSERT_TRUE(open(container).ok);
  }
  // Lists the folder through the command and picks the row whose path matches exactly. The result
  // is a JSON null when no row matches, so comparing it with nullptr tests that an entry is absent
  // from the listing.
  json entry(const std::string& folder, const std::string& path) {
    const auto a = run("list_hidden_vault_files", {{"vaultPath", folder}});
    for (const auto& r : a.value) {
      if (r["path"] == path) return r;
    }
    return nullptr;
  }
  // Host path of the container the session has open; the direct checks open the same file by this
  // path.
  std::string container;
};

TEST_F(FileCommandsTest, VaultPathRules) {
  struct Case {
    std::string in;
    std::string out;  // normalised, or the refusal text
    bool ok;
  };
  // The length limit applies to the text as given, not to the normalised path: 512 x's without a
  // slash pass and come out 513 characters long, while 513 x's are refused. ".." is refused
  // anywhere in the text, so "/notes..txt" fails although no component is "..". The null byte case
  // passes its length explicitly, because a plain literal would end at the null.
  const Case cases[] = {
      {"", "/", true},
      {"   ", "/", true},
      {"/", "/", true},
      {"  /a/b/  ", "/a/b", true},
      {"a//b/./c", "/a/b/c", true},
      {"a/b", "/a/b", true},
      {"//a//b", "/a/b", true},
      {"/a.b", "/a.b", true},
      {"/.hidden", "/.hidden", true},
      {"/a/../b", "Invalid path: '..' not allowed (path traversal)", false},
      {"/notes..txt", "Invalid path: '..' not allowed (path traversal)", false},
      {"C:/x", "Invalid path: Windows drive letters not allowed", false},
      {"a:b", "Invalid path: Windows drive letters not allowed", false},
      {"\\a", "Invalid path: backslash-prefixed paths not allowed", false},
      {"/a\\b", "Invalid path: backslash not allowed (use '/')", false},
      {std::string("/a\0b", 4), "Invalid path: null byte", false},
      {"/" + std::string(511, 'x'), "/" + std::string(511, 'x'), true},
      {std::string(512, 'x'), "/" + std::string(512, 'x'), true},
      {std::string(513, 'x'), "Path too long (max 512 chars)", false},
  };
  for (const auto& c : cases) {
    auto r = normalize_vault_path(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error().text(), c.out) << c.in;
  }
  // Host paths follow looser rules than vault paths. An empty error text means the path is
  // accepted; text made only of blanks counts as empty, yet a leading blank before a real path is
  // allowed.
  struct HostCase {
    std::string in;
    std::string error;
  };
  const HostCase hosts[] = {
      {std::string(4096, 'a'), ""},
      {std::string(4097, 'a'), "Path too long (max 4096 chars)"},
      {"  \t", "Path must not be empty"},
      {" /leading", ""},
      {std::string("/a\0", 3), "Invalid path: null byte"},
  };
  for (const auto& h : hosts) {
    auto r = validate_path_argument(h.in);
    // Prints the length rather than the path, since two of the cases are about 4096 characters
    // long.
    EXPECT_EQ(r ? std::string() : r.error().text(), h.error) << h.in.size();
  }
  // Every file command refuses the root.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"write_to_hidden_vault", {{"vaultPath", " / "}, {"content", "x"}}},
           {"set_hidden_vault_favorite", {{"vaultPath", ""}, {"favorite", true}}},
           {"delete_hidden_vault_path", {{"vaultPath", "/"}}},
           {"rename_hidden_vault_path", {{"oldPath", "/a"}, {"newPath", "/"}}},
           {"create_hidden_vault_dir", {{"vaultPath", "."}}},
           {"extract_from_hidden_vault",
            {{"vaultPath", "/"}, {"outputPath", (dir / "o").string()}}},
           {"delete_hidden_vault_path_recursive", {{"vaultPath", ""}}},
           {"copy_hidden_vault_path", {{"sourcePath", "/"}, {"targetPath", "/b"}}},
           {"copy_hidden_vault_path", {{"sourcePath", "/a"}, {"targetPath", ""}}},
           {"add_to_hidden_vault", {{"filePath", (dir / "login.png").string()}, {"vaultPath", ""}}},
       }) {
    // " / ", "" and "." all normalise to the root and get the same refusal. It comes before any
    // lookup or type check: "/a" does not exist in the rename and copy cases, and the root has no
    // editable extension in the write case. For an add, an empty vaultPath is refused too, unlike
    // one left out, which takes the source's name.
    EXPECT_EQ(run(name, args).message(), "Validation error: Path must not be empty") << name;
  }
  // None of the refused commands may have created an entry on its way to the refusal.
  EXPECT_EQ(listing(), std::vector<std::string>{});
}

TEST_F(FileCommandsTest, WriteChecksTypeAndSizeAndKeepsTheFavouriteMark) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The type is judged by what follows the last dot of the last component, ignoring case. So
  // "/a.txt.bak" counts as bak, "/a." has no extension, and the dot in "/dir.md/readme" belongs to
  // the folder and does not help the file.
  for (const Case& c :
       {Case{"/a.JSON", true}, Case{"/b.Markdown", true}, Case{"/c.h", true},
        Case{"/notes.TXT", true}, Case{"/Makefile", false}, Case{"/a.txt.bak", false},
        Case{"/a.", false}, Case{"/dir.md/readme", false}, Case{"/archive.tar.gz", false}}) {
    const auto a = run("write_to_hidden_vault", {{"vaultPath", c.path}, {"content", "hello"}});
    EXPECT_EQ(a.ok, c.ok) << c.path << a.message();
    if (!c.ok) {
      EXPECT_EQ(a.message(), "Validation error: File type not editable");
    }
  }
  // The limit is inclusive: 2097152 bytes (2 MiB) are written, and one byte more is refused below
  // with both numbers in the message.
  EXPECT_TRUE(run("write_to_hidden_vault",
                  {{"vaultPath", "/max.txt"}, {"content", std::string(2097152, 'm')}})
                  .ok);
  EXPECT_EQ(run("write_to_hidden_vault",
                {{"vaultPath", "/big.txt"}, {"content", std::string(2097153, 'm')}})
                .message(),
            "Validation error: Content too large: 2097153 bytes (max 2097152 bytes)");
  EXPECT_EQ(read_vault_file(container, "/notes.TXT"), "hello");

  ASSERT_TRUE(
      run("set_hidden_vault_favorite", {{"vaultPath", "/notes.TXT"}, {"favorite", true}}).ok);
  // Overwriting an existing file must replace its content and leave its metadata alone; a write
  // that removed and recreated the entry without carrying the metadata over would lose the mark
  // set just above.
  ASSERT_TRUE(run("write_to_hidden_vault", {{"vaultPath", "/notes.TXT"}, {"content", "v2"}}).ok);
  EXPECT_EQ(entry("/", "/notes.TXT")["isFavorite"], true);
  EXPECT_EQ(read_vault_file(container, "/notes.TXT"), "v2");
  // A missing folder: the write fails and leaves nothing behind.
  const auto missing = run("write_to_hidden_vault", {{"vaultPath", "/no/x.txt"}, {"content", "x"}});
  EXPECT_EQ(missing.code(), "INTERNAL_ERROR");
  // Four accepted names from the loop plus "/max.txt". Neither the oversized file nor the one
  // aimed at the missing folder may add a sixth entry.
  EXPECT_EQ(listing().size(), 5u);
}

TEST_F(FileCommandsTest, FavouriteMarksLiveInTheEntryMetadata) {
  ASSERT_TRUE(run("create_hidden_vault_dir", {{"vaultPath", "/d"}}).ok);
  ASSERT_TRUE(run("write_to_hidden_vault", {{"vaultPath", "/d/f.md"}, {"content", "x"}}).ok);
  const auto before = entry("/d", "/d/f.md");
  advance(std::chrono::seconds(5));
  // Marking twice must succeed both times and still leave a single key, which the exact metadata
  // text below confirms.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        run("set_hidden_vault_favorite", {{"vaultPath", "/d/f.md"}, {"favorite", true}}).ok);
  }
  EXPECT_EQ(entry("/d", "/d/f.md")["isFavorite"], true);
  // Folders carry the mark in the same way as files.
  ASSERT_TRUE(run("set_hidden_vault_favorite", {{"vaultPath", "/d"}, {"favorite", true}}).ok);
  EXPECT_EQ(entry("/", "/d")["isFavorite"], true);
  {
    auto c = open_direct(container);
    // Compares the whole stored text, so an extra key or other spacing in the metadata would fail
    // here, not just a missing mark.
    EXPECT_EQ(hv::find_vault_entry(*c.volume, "/d/f.md")->metadata,
              R"({"vornakite.favorite":true})");
    hv::drop_container(std::move(c));
  }
  ASSERT_TRUE(run("set_hidden_vault_favorite", {{"vaultPath", "/d/f.md"}, {"favorite", false}}).ok);
  {
    auto c = open_direct(container);
    // Removing the only key removes the metadata altogether; neither an empty object nor a false
    // value stays behind.
    EXPECT_EQ(hv::find_vault_entry(*c.volume, "/d/f.md")->metadata, std::nullopt);
    hv::drop_container(std::move(c));
  }
  EXPECT_EQ(run("set_hidden_vault_favorite", {{"vaultPath", "/none"}, {"favorite", true}}).code(),
            "INTERNAL_ERROR");
  struct MetaCase {
    std::optional<std::string> metadata;
    bool favorite;
  };
  // Only the JSON value true under that key in a top-level object counts. The text "true" does
  // not, other keys beside it do no harm, and metadata that is absent, not JSON or an array reads
  // as unmarked instead of failing.
  for (const MetaCase& m :
       {MetaCase{R"({"vornakite.favorite":"true"})", false},
        MetaCase{R"({"a":1,"vornakite.favorite":true})", true}, MetaCase{"not json", false},
        MetaCase{"[true]", false}, MetaCase{std::nullopt, false}}) {
    EXPECT_EQ(metadata_marks_favorite(m.metadata), m.favorite) << m.metadata.value_or("none");
  }
}

TEST_F(FileCommandsTest, DeleteRenameCreateAndRecursiveDelete) {
  for (const auto& d : {"/a", "/a/b", "/ab"})
    ASSERT_TRUE(run("create_hidden_vault_dir", {{"vaultPath", d}}).ok);
  ASSERT_TRUE(run("write_to_hidden_vault", {{"vaultPath", "/a/b/f.txt"}, {"content", "1"}}).ok);
  // Three refusals on existing entries: creating a folder that is there, deleting a folder that
  // still has children without the recursive command, and renaming onto a name that is taken.
  EXPECT_EQ(run("create_hidden_vault_dir", {{"vaultPath", "/a"}}).code(), "INTERNAL_ERROR");
  EXPECT_EQ(run("delete_hidden_vault_path", {{"vaultPath", "/a"}}).code(), "INTERNAL_ERROR");
  EXPECT_EQ(run("rename_hidden_vault_path", {{"oldPath", "/a"}, {"newPath", "/ab"}}).code(),
            "INTERNAL_ERROR");
  // Renaming an entry to its own path succeeds, although the target exists; the refusal for a
  // taken name above must not catch this case.
  ASSERT_TRUE(run("rename_hidden_vault_path", {{"oldPath", "/ab"}, {"newPath", "/ab"}}).ok);
  ASSERT_TRUE(run("rename_hidden_vault_path", {{"oldPath", "/ab"}, {"newPath", "/a/c"}}).ok);
  EXPECT_EQ(listing("/a"), (std::vector<std::string>{"/a/b", "/a/c"}));
  // The plain delete does take a folder as long as it is empty, which "/a/c" is after its move.
  ASSERT_TRUE(run("delete_hidden_vault_path", {{"vaultPath", "/a/c"}}).ok);
  const auto state_before = call(state, "get_hidden_vault_session_state").value;
  // Left at this point are "/a", "/a/b" and "/a/b/f.txt", so folders count as entries too. The
  // recursive delete must bring the count down to 0, not just empty the listing of the root.
  EXPECT_EQ(state_before["entryCount"], 3);
  ASSERT_TRUE(run("delete_hidden_vault_path_recursive", {{"vaultPath", "/a"}}).ok);
  EXPECT_EQ(listing(), std::vector<std::string>{});
  EXPECT_EQ(call(state, "get_hidden_vault_session_state").value["entryCount"], 0);
  EXPECT_EQ(run("delete_hidden_vault_path_recursive", {{"vaultPath", "/a"}}).code(),
            "INTERNAL_ERROR");
  // The change reached the file.
  auto c = open_direct(container);
  EXPECT_FALSE(hv::vault_path_exists(c, "/a"));
  hv::drop_container(std::move(c));
  // Decoy sessions and blocked writes are refused before the path is looked at.
  enter_decoy();
  EXPECT_EQ(run("create_hidden_vault_dir", {{"vaultPath", "/x/../y"}}).message(),
            "Validation error: Operation unavailable.");
}

TEST_F(FileCommandsTest, CopyFilesAndTrees) {
  ASSERT_TRUE(run("create_hidden_vault_dir", {{"vaultPath", "/src"}}).ok);
  ASSERT_TRUE(run("create_hidden_vault_dir", {{"vaultPath", "/src/in"}}).ok);
  std::string big(2500000, 'q');
  // Stamps a letter on every 4099th byte so the text is not uniform: offset 0 gets 'a', 4099 gets
  // 'r' (4099 % 26 = 17) and 8198 gets 'i'. In a file of nothing but q's, a copy that swapped or
  // repeated chunks would go unnoticed.
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  // Only the first 2000000 characters are used, because the write command takes at most 2097152
  // bytes. That is still more than one 1 MiB chunk, so the copy has to cross a chunk boundary.
  ASSERT_TRUE(run("write_to_hidden_vault",
                  {{"vaultPath", "/src/in/big.txt"}, {"content", big.substr(0, 2000000)}})
                  .ok);
  ASSERT_TRUE(run("write_to_hidden_vault", {{"vaultPath", "/src/empty.txt"}, {"content", ""}}).ok);
  ASSERT_TRUE(
      run("set_hidden_vault_favorite", {{"vaultPath", "/src/empty.txt"}, {"favorite", true}}).ok);

  struct Refusal {
    std::string source, target, message;
  };
  // The paths are compared after normalising, so "/src/" is the same as "/src". The self-copy
  // check looks at the path prefix alone: it also catches a file source with a target "below" it,
  // and it needs no existing target.
  for (const Refusal& r :
       {Refusal{"/src", "/src/", "Validation error: Source and target are identical."},
        Refusal{"/src", "/src/in/x", "Validation error: Cannot copy a folder into itself."},
        Refusal{"/src/empty.txt", "/src/empty.txt/x",
                "Validation error: Cannot copy a folder into itself."},
        Refusal{"/src/in", "/src/empty.txt", "Validation error: Target already exists."}}) {
    EXPECT_EQ(run("copy_hidden_vault_path", {{"sourcePath", r.source}, {"targetPath", r.target}})
                  .message(),
              r.message);
  }
  ASSERT_TRUE(run("copy_hidden_vault_path", {{"sourcePath", "/src"}, {"targetPath", "/src2"}}).ok);
  EXPECT_EQ(listing("/src2"), (std::vector<std::string>{"/src2/in", "/src2/empty.txt"}));
  // The favourite mark belongs to the original entry; a copy starts without it.
  EXPECT_EQ(entry("/src2", "/src2/empty.txt")["isFavorite"], false);
  EXPECT_EQ(read_vault_file(container, "/src2/in/big.txt"), big.substr(0, 2000000));
  // Into a folder that does not exist: nothing is left behind.
  EXPECT_EQ(
      run("copy_hidden_vault_path", {{"sourcePath", "/src/empty.txt"}, {"targetPath", "/no/x"}})
          .code(),
      "INTERNAL_ERROR");
  // The missing parent "/no" must not have been created as a side effect of the failed copy.
  EXPECT_EQ(listing(), (std::vector<std::string>{"/src", "/src2"}));
  // A copy that fails after the target folder exists (the volume is full) is removed again.
  bool failed = false;
  // Each copy needs about 2000000 bytes and two such files are stored already. Twelve more would
  // need 24000000 bytes in a container made with 16 MiB, so one of them has to run out of space
  // before the loop ends.
  for (int i = 0; i < 12 && !failed; ++i) {
    const auto a = run("copy_hidden_vault_path",
                       {{"sourcePath", "/src2"}, {"targetPath", "/fill" + std::to_string(i)}});
    if (!a.ok) {
      failed = true;
      EXPECT_EQ(a.code(), "INTERNAL_ERROR");
      // Both views are checked: the session's listing here, and the stored volume below. A cleanup
      // done only in memory would bring the partial folder back at the next open.
      EXPECT_EQ(entry("/", "/fill" + std::to_string(i)), nullptr);
      auto c = open_direct(container);
      EXPECT_FALSE(hv::vault_path_exists(c, "/fill" + std::to_string(i)));
      hv::drop_container(std::move(c));
    }
  }
  // Without this the test would pass even if no copy ever hit the full volume and the cleanup was
  // never reached.
  EXPECT_TRUE(failed);
}

// "/deep" followed by `levels - 1` folders "d": the path of a folder `levels` deep.
std::string deep_path(std::size_t levels) {
  // deep_path(1) is "/deep" and deep_path(3) is "/deep/d/d".
  std::string out = "/deep";
  for (std::size_t i = 1; i < levels; ++i) out += "/d";
  return out;
}

// A move or copy that would nest the tree deeper than the open accepts is refused and leaves
// nothing behind, so the saved vault still opens; those that just fit go through.
TEST_F(FileCommandsTest, MovesAndCopiesNeverNestDeeperThanTheOpenAccepts) {
  constexpr std::size_t kMax = hv::kMaxVaultTreeDepth;
  // The tree is put straight into the container file, so the session is closed first and opened
  // again afterwards; that way its listings start from the new content.
  ASSERT_TRUE(call(state, "close_hidden_vault").ok);
  std::vector<std::pair<std::string, std::string>> tree;
  // Stops one short of the limit, so the chain has kMax - 1 folders. The text "/" stands for a
  // folder in this list, and any other text is a file's content.
  for (std::size_t level = 1; level < kMax; ++level) tree.emplace_back(deep_path(level), "/");
  // "/src" holds a chain of three folders with a file at its bottom: four levels under it.
  tree.emplace_back("/src", "/");
  tree.emplace_back("/src/a", "/");
  tree.emplace_back("/src/a/b", "/");
  tree.emplace_back("/src/a/b/c", "/");
  tree.emplace_back("/src/a/b/c/f.txt", "bottom");
  put_files(container, tree);
  ASSERT_TRUE(open(container).ok);

  struct Case {
    const char* command;
    std::string from, to;
    bool fits;
  };
  // "/src" has four levels under it. Put at deep_path(kMax - 4) + "/src" it sits at level kMax - 3
  // and its file at kMax + 1, one too many; one level higher the file lands exactly on kMax. In
  // the third case "/deep" arrives at level 5 with kMax - 2 levels below it, which ends at kMax +
  // 3. The order matters: the copy that fits must precede the rename that fits, as the rename
  // takes "/src" away.
  const Case cases[] = {
      {"rename_hidden_vault_path", "/src", deep_path(kMax - 4) + "/src", false},
      {"copy_hidden_vault_path", "/src", deep_path(kMax - 4) + "/copy", false},
      {"rename_hidden_vault_path", "/deep", "/src/a/b/c/deep", false},
      {"copy_hidden_vault_path", "/src", deep_path(kMax - 5) + "/copy", true},
      {"rename_hidden_vault_path", "/src", deep_path(kMax - 5) + "/src", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.from + " -> " + c.to);
    const auto before = listing(hv::vault_parent_path(c.to));
    const auto a = move_or_copy(c.command, c.from, c.to);
    EXPECT_EQ(a.ok, c.fits) << a.message();
    if (!c.fits) {
      EXPECT_EQ(a.code(), "INTERNAL_ERROR");
      EXPECT_EQ(listing(hv::vault_parent_path(c.to)), before);
    }
    auto direct = open_direct(container);
    ASSERT_TRUE(direct.volume) << "the saved vault no longer opens";
    EXPECT_EQ(hv::vault_path_exists(direct, c.to), c.fits);
    // After a refusal the source must still be in its place; a rename that detached it before
    // checking the depth would lose the tree.
    EXPECT_TRUE(hv::vault_path_exists(direct, c.fits ? c.to : c.from));
    hv::drop_container(std::move(direct));
  }
  EXPECT_EQ(read_vault_file(container, deep_path(kMax - 5) + "/copy/a/b/c/f.txt"), "bottom");
  EXPECT_EQ(read_vault_file(container, deep_path(kMax - 5) + "/src/a/b/c/f.txt"), "bottom");
}

TEST_F(FileCommandsTest, ExportWritesAWholeNewFileOrNothing) {
  std::string content(2000000, 'e');
  // Marks the first byte of the second MiB in a run of e's, so that a slip of even one byte at the
  // chunk boundary changes the exported text.
  content[1048576] = 'X';
  ASSERT_TRUE(run("write_to_hidden_vault", {{"vaultPath", "/e.txt"}, {"content", content}}).ok);
  ASSERT_TRUE(run("create_hidden_vault_dir", {{"vaultPath", "/d"}}).ok);
  const auto out = dir / "out.txt";
  const auto a =
      run("extract_from_hidden_vault", {{"vaultPath", "/e.txt"}, {"outputPath", out.string()}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The answer is the number of bytes written, as a bare number.
  EXPECT_EQ(a.value, 2000000);
  const auto bytes = vk::test::read_file(out);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Only the owner may read or write the exported plain text. The mask strips the file type bits
  // that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    std::string vault;
    std::string output;
    std::string message;
  };
  // The first case relies on the export above having created out.txt. The two paths ending in ".."
  // and "." are refused because no file name remains for the new file.
  const Case cases[] = {
      {"/e.txt", out.string(), "Validation error: Output path already exists"},
      {"/e.txt", (dir / "x" / "..").string(), "Validation error: Output path has no file name"},
      {"/e.txt", (dir / ".").string(), "Validation error: Output path has no file name"},
      {"/d", (dir / "dir.out").string(),
       "Validation error: Directories cannot be exported directly."},
      {"/missing", (dir / "m.out").string(), "An internal error occurred"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("extract_from_hidden_vault", {{"vaultPath", c.vault}, {"outputPath", c.output}})
                  .message(),
              c.message);
  }
  // No temporary and no partial file stays behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c.iso", "login.png", "out.txt"}));
  // An empty file exports as an empty file.
  ASSERT_TRUE(run("write_to_hidden_vault", {{"vaultPath", "/z.txt"}, {"content", ""}}).ok);
  // An empty file is a real export with a count of 0: the host file must exist, not be skipped for
  // want of content.
  EXPECT_EQ(run("extract_from_hidden_vault",
                {{"vaultPath", "/z.txt"}, {"outputPath", (dir / "z").string()}})
                .value,
            0);
  EXPECT_EQ(fs::file_size(dir / "z"), 0u);
}

// The export's new name is on disk only once its folder is flushed: a flush that fails is a failed
// write, never a success that a power loss can undo, and the export's name is removed again so
// that no plain text stays on the host and a retry may use it. A folder that cannot be flushed at
// all (EINVAL, as on some file systems) is no failure: the export is written.
TEST_F(FileCommandsTest, AnExportWhoseFolderFlushFailsIsAFailedWrite) {
  ASSERT_TRUE(run("write_to_hidden_vault", {{"vaultPath", "/e.txt"}, {"content", "plain"}}).ok);
  // The installed services outlast a single command, so the original set is kept and put back in
  // each round.
  const auto original = carrier_services();
  const struct {
    const char* what;
    int error;
    bool written;
  } cases[] = {
      {"an I/O error", EIO, false},
      {"no space", ENOSPC, false},
      {"a folder that cannot be flushed", EINVAL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<fs::path> flushed;
    auto services = original;
    // Stands in for the real flush: it records which folder was asked for and returns an errno
    // value, which the export must interpret.
    services.sync_folder = [&](const fs::path& folder) {
      flushed.push_back(folder);
      return c.error;
    };
    install_carrier_services(services);
    const auto out = dir / "flush.txt";
    const auto a =
        run("extract_from_hidden_vault", {{"vaultPath", "/e.txt"}, {"outputPath", out.string()}});
    // Restored before any check runs. The stub holds references to this round's locals, and the
    // retry further down needs the real flush.
    install_carrier_services(original);
    // Exactly one flush, and of the folder's canonical path, with links in the way to it resolved.
    EXPECT_EQ(flushed, (std::vector<fs::path>{fs::canonical(dir.path())}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    if (c.written) {
      EXPECT_TRUE(a.ok) << a.message();
      EXPECT_EQ(names, (std::vector<std::string>{"c.iso", "flush.txt", "login.png"}));
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.code(), "IO_ERROR");
      EXPECT_EQ(names, (std::vector<std::string>{"c.iso", "login.png"}));
      // Once the folder flushes again, the same name is taken.
      EXPECT_TRUE(
          run("extract_from_hidden_vault", {{"vaultPath", "/e.txt"}, {"outputPath", out.string()}})
              .ok);
    }
    // Every round gets here with the file in place: written at once when the error was EINVAL, and
    // by the retry in the other two.
    const auto bytes = vk::test::read_file(out);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "plain");
    // Frees the name for the next round, which would otherwise be refused because the output
    // exists.
    fs::remove(out);
  }
}

// A name someone else put in the export's folder beforehand (a shared or download folder): a link
// to a file elsewhere, or one naming a file not there yet, elsewhere or beside it. The export
// answers that the name exists; what the link names stays as it was, and nothing is created.
TEST_F(FileCommandsTest, AnExportNeverFollowsALinkAtTheChosenName) {
  ASSERT_TRUE(run("write_to_hidden_vault", {{"vaultPath", "/e.txt"}, {"content", "plain"}}).ok);
  const vk::test::TempDir elsewhere;
  const std::vector<std::uint8_t> kept{'k', 'e', 'p', 't'};
  vk::test::write_file(elsewhere.path() / "kept.txt", kept);
  const auto folder_names = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The last target is relative, so it resolves against the link's own folder and would create
  // planted.txt right beside out.txt if the export wrote through the link.
  const struct {
    const char* what;
    fs::path target;
  } links[] = {
      {"to a file elsewhere", elsewhere.path() / "kept.txt"},
      {"to nothing elsewhere", elsewhere.path() / "planted.txt"},
      {"to nothing beside it", "planted.txt"},
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link.what);
    const fs::path out = dir / "out.txt";
    fs::create_symlink(link.target, out);
    EXPECT_EQ(
        run("extract_from_hidden_vault", {{"vaultPath", "/e.txt"}, {"outputPath", out.string()}})
            .message(),
        "Validation error: Output path already exists");
    // A dangling link counts as an existing name here. A check that follows links would report two
    // of the three as free, so the link must be found by the name itself and remain untouched.
    ASSERT_TRUE(fs::is_symlink(out));
    EXPECT_EQ(fs::read_symlink(out), link.target);
    EXPECT_EQ(folder_names(elsewhere.path()), (std::vector<std::string>{"kept.txt"}));
    EXPECT_EQ(vk::test::read_file(elsewhere.path() / "kept.txt"), kept);
    EXPECT_EQ(folder_names(dir.path()),
              (std::vector<std::string>{"c.iso", "login.png", "out.txt"}));
    // Removes the link, not what it points to.
    fs::remove(out);
  }
}

TEST_F(FileCommandsTest, AnExportThatFailsHalfWayLeavesNoHostFile) {
  ASSERT_TRUE(run("write_to_hidden_vault", {{"vaultPath", "/e.txt"}, {"content", std::string(2000000, 'e')}}).ok);
  // Unmounts the session's container so that the export below has to read the damaged bytes from
  // the file.
  close_session_vault(*state);
  std::uint64_t at = 0;
  {
    auto c = open_direct(container);
    const auto* e = hv::find_vault_entry(*c.volume, "/e.txt");
    ASSERT_NE(e, nullptr);
    const auto& run_ = e->chunks.back();
    // Finds byte 40 of the last chunk: the placement's base, the run's own offset, then a whole
    // cipher_len for each chunk before the last. With count 2 that skips one chunk, with count 1
    // none. Widening count first keeps the multiplication in 64 bits.
    at = c.placement->base_offset + run_.cipher_offset +
         std::uint64_t{run_.count - 1} * run_.cipher_len + 40;
    hv::drop_container(std::move(c));
  }
  {
    auto bytes = vk::test::read_file(container);
    bytes[at] ^= 0x5a;  // the last chunk (in the second window) no longer opens
    vk::test::write_file(container, bytes);
  }
  const auto out = dir / "half.txt";
  const auto a = run("extract_from_hidden_vault", {{"vaultPath", "/e.txt"}, {"outputPath", out.string()}});
  ASSERT_FALSE(a.ok);
  // The first chunk is intact, so the failure comes after the export has begun; what it had
  // already produced must be gone from the folder listing below.
  EXPECT_EQ(a.code(), "INTERNAL_ERROR");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c.iso", "login.png"}));
}

// A lock while a copy or an export of a 4 MiB file is held after its second chunk: the command
// stops there and answers that the vault is locked; the copy is not in the vault, and the export
// left no file (nor a temporary one) on the host.
TEST_F(FileCommandsTest, ALockStopsACopyOrAnExportHalfWay) {
  ASSERT_TRUE(run("write_to_hidden_vault", {{"vaultPath", "/big.txt"}, {"content", "x"}}).ok);
  {
    close_session_vault(*state);
    auto c = open_direct(container);
    // The 4 MiB file is built directly in the container because the write command stops at 2 MiB.
    // The small entry has to go first to free the name; then the new one is declared at its full
    // size and filled at offsets 0, 1, 2 and 3 MiB.
    ASSERT_TRUE(hv::remove_vault_entry(c, "/big.txt"));
    ASSERT_TRUE(hv::create_vault_file_entry(c, "/big.txt", 4 * hv::kMiB));
    const std::vector<std::uint8_t> chunk(hv::kMiB, 'b');
    for (std::uint64_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(hv::write_vault_file_chunk(c, "/big.txt", i * hv::kMiB, chunk));
    }
    ASSERT_TRUE(hv::flush_container(c));
    hv::drop_container(std::move(c));
  }
  const fs::path out = dir / "out.txt";
  struct Case {
    const char* command;
    json args;
  };
  const Case cases[] = {
      {"copy_hidden_vault_path", {{"sourcePath", "/big.txt"}, {"targetPath", "/copy.txt"}}},
      {"extract_from_hidden_vault", {{"vaultPath", "/big.txt"}, {"outputPath", out.string()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Needed in every round, because the lock at the end of the previous one closed the session.
    ASSERT_TRUE(open(container).ok);
    {
      HoldWorkAt hold(*state, 2);
      auto running = start(state, c.command, c.args);
      // Waiting comes before the lock; otherwise the lock could arrive before the command has
      // copied anything, and the stop in the middle would go untested.
      hold.wait_until_held();
      lock_app(*state, nullptr);
      const auto answer = running->wait();
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.code(), "VAULT_LOCKED");
      // Still 2 once the command has answered: no further chunk was processed after the lock.
      EXPECT_EQ(hold.last_chunks(), 2u);
    }
    // The lock ended the login as well, so a fresh one is set up before the next round opens the
    // vault.
    vk::test::open_login_session(*state, dir / "login.png", {}, {});
    auto direct = open_direct(container);
    EXPECT_FALSE(hv::vault_path_exists(direct, "/copy.txt"));
    // Stopping the copy must not harm its source, which the second round also needs.
    EXPECT_TRUE(hv::vault_path_exists(direct, "/big.txt"));
    hv::drop_container(std::move(direct));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"c.iso", "login.png"}));
  }
}

TEST_F(FileCommandsTest, SearchFindsNamesCaseInsensitively) {
  ASSERT_TRUE(run("create_hidden_vault_dir", {{"vaultPath", "/deep"}}).ok);
  ASSERT_TRUE(
      run("write_to_hidden_vault", {{"vaultPath", "/deep/report-ÄBC.txt"}, {"content", "x"}}).ok);
  ASSERT_TRUE(run("save_vault_playlists", {{"json", "[]"}}).ok);
  struct Case {
    std::string query;
    std::size_t hits;
    std::string error;
  };
  // Matching is by name, not path: "deep" finds the folder but not the file under it, and
  // "deep/report" finds nothing. Blanks around the query are dropped, case is ignored beyond ASCII
  // as well, and the playlists file stays out of the results.
  const Case cases[] = {
      {"REPORT-äbc", 1, ""},
      {"  deep ", 1, ""},
      {"deep/report", 0, ""},
      {".vornakite", 0, ""},
      {"   ", 0, "Validation error: Search query must not be empty"},
      {std::string(64, 'a'), 0, ""},
      {[] {
         // 65 characters of two bytes each make 130 bytes. The query is refused although it has
         // fewer than 128 characters, so the limit counts bytes.
         std::string s;
         for (int i = 0; i < 65; ++i) s += "é";
         return s;
       }(),
       0, "Validation error: Search query too long (max 128 chars)"},
  };
  for (const auto& c : cases) {
    const auto a = run("search_hidden_vault", {{"query", c.query}});
    if (!c.error.empty()) {
      EXPECT_EQ(a.message(), c.error);
      continue;
    }
    ASSERT_TRUE(a.ok) << c.query;
    EXPECT_EQ(a.value["results"].size(), c.hits) << c.query;
    EXPECT_EQ(a.value["truncated"], false);
  }
}

// 500 and 501 matches: the snapshot is what search reads, so it is set up in memory.
TEST_F(FileCommandsTest, SearchCutsAtFiveHundredAfterSorting) {
  for (const std::size_t n : {500u, 501u}) {
    (void)state->hidden_vault_session.with([&](auto& s) {
      auto& root = s->snapshot.directories["/"];
      root.clear();
      // Filled from the highest number down, so "/match-1001" goes in last. Cutting at 500 before
      // sorting would drop just that one when n is 501, and the check of the first result would
      // fail. Adding 1000 keeps every number at four digits, so text order equals number order.
      for (std::size_t i = n; i > 0; --i) {
        VaultFileRecord r;
        r.path = "/match-" + std::to_string(1000 + i);
        root.push_back(r);
      }
    });
    const auto a = run("search_hidden_vault", {{"query", "MATCH"}});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value["results"].size(), 500u);
    // Exactly 500 matches are a complete answer; only the 501st sets the flag.
    EXPECT_EQ(a.value["truncated"], n == 501);
    EXPECT_EQ(a.value["results"][0]["path"], "/match-1001");
  }
}

TEST_F(FileCommandsTest, PlaylistsAreOpaqueTextHiddenFromListings) {
  const auto empty = run("load_vault_playlists", json::object());
  ASSERT_TRUE(empty.ok);
  // With nothing saved yet, the load succeeds with an empty text instead of an error.
  EXPECT_EQ(empty.value, "");
  // The limit of 524288 bytes is inclusive, and a run of p's is not JSON, so the save cannot be
  // parsing what it is given.
  ASSERT_TRUE(run("save_vault_playlists", {{"json", std::string(524288, 'p')}}).ok);
  EXPECT_EQ(run("load_vault_playlists", json::object()).value, std::string(524288, 'p'));
  EXPECT_EQ(run("save_vault_playlists", {{"json", std::string(524289, 'p')}}).message(),
            "Validation error: Playlists too large.");
  EXPECT_EQ(listing(), std::vector<std::string>{});
  EXPECT_EQ(call(state, "get_hidden_vault_session_state").value["entryCount"], 0);
  // Invalid bytes written by someone else load as U+FFFD.
  close_session_vault(*state);
  {
    auto c = open_direct(container);
    // 0xff can't occur in UTF-8, and 0xe2 0x82 is a three-byte character missing its last byte.
    // The first becomes one replacement character, and so does the whole cut-off pair at the end,
    // not one for each byte.
    const std::vector<std::uint8_t> raw = {'a', 0xff, 'b', 0xe2, 0x82};
    ASSERT_TRUE(hv::overwrite_vault_file(c, hv::kPlaylistsPath, raw));
    ASSERT_TRUE(hv::flush_container(c));
    hv::drop_container(std::move(c));
  }
  // The expected text is split into two literals because a hex escape takes every hex digit that
  // follows it: "\xBDb" would be read as a single, too large escape.
  EXPECT_EQ(run("load_vault_playlists", json::object()).value,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // Pending upgrade: the save is refused, the load works; a decoy session may not save at all.
  state->container_writes_blocked.store(true);
  EXPECT_EQ(run("save_vault_playlists", {{"json", "[]"}}).message(),
            "Validation error: CONTAINER_UPGRADE_PENDING");
  EXPECT_TRUE(run("load_vault_playlists", json::object()).ok);
  state->container_writes_blocked.store(false);
  enter_decoy();
  // The text is also over the size limit, so the answer shows that the decoy refusal comes before
  // the size check.
  EXPECT_EQ(run("save_vault_playlists", {{"json", std::string(524289, 'p')}}).message(),
            "Validation error: Operation unavailable.");
}

// Plans read only the host folder; the open container comes along from the base because the
// command needs a session to run in.
class ImportPlanTest : public FileCommandsTest {
 protected:
  HvAnswer plan(const fs::path& p) {
    return run("plan_hidden_vault_folder_import", {{"sourceDir", p.string()}});
  }
};

TEST_F(ImportPlanTest, PlansTheTreeBreadthFirst) {
  const auto root = dir / "Photos";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "c");
  vk::test::write_file(root / "top.jpg", std::vector<std::uint8_t>(10, 1));
  vk::test::write_file(root / "a" / "one.jpg", std::vector<std::uint8_t>(20, 1));
  vk::test::write_file(root / "a" / "b" / "two.jpg", std::vector<std::uint8_t>(30, 1));
  // The link leads back into the tree. It is counted and not followed, or the files of "a" would
  // appear twice.
  fs::create_symlink(root / "a", root / "link");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  vk::test::write_file(root / std::string("bad\xff"), {});
  // The trailing slash must not leave the root name empty.
  const auto a = plan(root.string() + "/");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["rootName"], "Photos");
  // The order within one level depends on the host's directory order, so only a sorted copy is
  // compared in full. What is fixed is that "a/b", the only second-level folder, comes after both
  // "a" and "c".
  auto dirs = a.value["directories"].get<std::vector<std::string>>();
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"a", "a/b", "c"}));
  EXPECT_EQ(a.value["directories"].back(), "a/b");  // one level after the other
  EXPECT_EQ(a.value["files"].size(), 3u);
  // 10 + 20 + 30 bytes from the three regular files; nothing skipped adds to the total.
  EXPECT_EQ(a.value["totalBytes"], 60);
  EXPECT_EQ(a.value["skippedSymlinks"], 1);
  // The pipe and the file whose name is not UTF-8. Neither makes the plan fail.
  EXPECT_EQ(a.value["skippedUnreadable"], 2);
  std::vector<std::string> keys;
  for (auto& [k, v] : a.value.items()) keys.push_back(k);
  // The expected names are not in alphabetical order, so this also pins the order in which the
  // fields are put into the answer.
  EXPECT_EQ(keys, (std::vector<std::string>{"rootName", "directories", "files", "totalBytes",
                                            "skippedSymlinks", "skippedUnreadable"}));

  fs::create_directories(dir / "empty");
  const auto e = plan(dir / "empty");
  EXPECT_EQ(
      e.value["directories"].size() + e.value["files"].size() + e.value["totalBytes"].get<int>(),
      0u);
  struct Refusal {
    fs::path path;
    std::string message;
  };
  // "/" has no last component to use as a name and gets the same refusal as a name that is not
  // UTF-8. A link given as the source is refused even though it leads to a folder.
  for (const Refusal& r : {Refusal{"/", "Validation error: Folder name is not valid UTF-8"},
                           Refusal{root / "link", "Validation error: Expected a regular folder"},
                           Refusal{root / "top.jpg", "Validation error: Expected a regular folder"},
                           Refusal{dir / "nothing", "Validation error: Folder does not exist"}}) {
    EXPECT_EQ(plan(r.path).message(), r.message) << r.path;
  }
}

TEST_F(ImportPlanTest, DepthAndFileLimits) {
  fs::path deep = dir / "deep";
  // The source folder itself is not counted: 32 folders below it pass, and a 33rd fails the plan
  // even though it is empty.
  for (int i = 0; i < 32; ++i) deep /= "d";
  fs::create_directories(deep);
  EXPECT_TRUE(plan(dir / "deep").ok);
  fs::create_directories(deep / "d");
  EXPECT_EQ(plan(dir / "deep").message(),
            "Validation error: Folder is nested too deeply (max 32 levels)");

  const auto many = dir / "many";
  fs::create_directories(many);
  // Exactly 10000 files are accepted; the single file added afterwards turns the whole plan into a
  // refusal instead of a shortened list.
  for (int i = 0; i < 10000; ++i) {
    const std::string p = (many / ("f" + std::to_string(i))).string();
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const auto ok = plan(many);
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.value["files"].size(), 10000u);
  vk::test::write_file(many / "one-more", {});
  EXPECT_EQ(plan(many).message(), "Validation error: Folder contains too many files (max 10000)");
  // A folder that cannot be read fails the whole plan.
  if (::geteuid() != 0) {
    // Done only when not running as root, since root reads a folder whatever its permission bits
    // say.
    fs::create_directories(dir / "closed" / "inner");
    fs::permissions(dir / "closed" / "inner", fs::perms::none);
    EXPECT_EQ(plan(dir / "closed").code(), "IO_ERROR");
    // Gives the permissions back so that the temporary tree can be read and removed afterwards.
    fs::permissions(dir / "closed" / "inner", fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace vk::app::test

namespace vk::app::test {
namespace {

// What a folder import adds is what its plan saw: a link or a pipe put in a planned file's place,
// or in place of one of its folders, after the plan is skipped (the interface counts it with
// the plan's skipped entries), and nothing of where it leads reaches the vault.
class PlannedImportTest : public FileCommandsTest {
 protected:
  // Naming the source folder is what makes this an add of a planned file, with the stricter link
  // rules; without sourceDir the same command is a single add.
  HvAnswer add(const fs::path& file, const std::string& target, const fs::path& folder) {
    return run("add_to_hidden_vault", {{"filePath", file.string()},
                                       {"vaultPath", target},
                                       {"sourceDir", folder.string()}});
  }
};

TEST_F(PlannedImportTest, ALinkSwappedInAfterThePlanIsSkipped) {
  const auto root = dir / "Docs";
  const auto outside = dir / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside / "sub");
  vk::test::write_file(outside / "secret.txt", {'s', 'e', 'c', 'r', 'e', 't'});
  vk::test::write_file(outside / "sub" / "inner.txt", {'o', 'u', 't'});
  for (const char* name : {"a.txt", "b.txt", "c.txt", "kept.txt"})
    vk::test::write_file(root / name, {'p', 'l', 'a', 'n'});
  vk::test::write_file(root / "sub" / "inner.txt", {'i', 'n'});
  const auto planned = run("plan_hidden_vault_folder_import", {{"sourceDir", root.string()}});
  ASSERT_TRUE(planned.ok) << planned.value.dump();
  EXPECT_EQ(planned.value["skippedSymlinks"], 0);
  // The target folders are made first, because an add into a missing vault folder fails for that
  // reason alone and would hide the result being tested.
  ASSERT_TRUE(run("create_hidden_vault_dir", {{"vaultPath", "/Docs"}}).ok);
  ASSERT_TRUE(run("create_hidden_vault_dir", {{"vaultPath", "/Docs/sub"}}).ok);

  // Swapped after the plan: a file for a link, a file for a pipe (opening it must not block),
  // a file for a link to a folder, and a planned folder for a link to another folder.
  fs::remove(root / "a.txt");
  fs::create_symlink(outside / "secret.txt", root / "a.txt");
  fs::remove(root / "b.txt");
  ASSERT_EQ(::mkfifo((root / "b.txt").c_str(), 0600), 0);
  fs::remove(root / "c.txt");
  fs::create_symlink(outside, root / "c.txt");
  fs::remove_all(root / "sub");
  fs::create_symlink(outside / "sub", root / "sub");

  struct Case {
    fs::path file;
    std::string target;
  };
  // All four get the same code, whether the last component was swapped or, as with
  // "sub/inner.txt", a folder on the way to it. The names outside do exist, so following any of
  // the links would have brought in or opened something real.
  for (const Case& c : {Case{root / "a.txt", "/Docs/a.txt"}, Case{root / "b.txt", "/Docs/b.txt"},
                        Case{root / "c.txt", "/Docs/c.txt"},
                        Case{root / "sub" / "inner.txt", "/Docs/sub/inner.txt"}}) {
    const auto a = add(c.file, c.target, root);
    EXPECT_EQ(a.message(), "Validation error: IMPORT_ENTRY_SKIPPED") << c.target;
    EXPECT_EQ(read_vault_file(container, c.target), "<missing>") << c.target;
  }
  // The planned file still in place comes in; the folder's own trailing "/" is no matter.
  const auto kept = add(root / "kept.txt", "/Docs/kept.txt", root.string() + "/");
  ASSERT_TRUE(kept.ok) << kept.value.dump();
  EXPECT_EQ(read_vault_file(container, "/Docs/kept.txt"), "plan");
  EXPECT_EQ(listing("/Docs"), (std::vector<std::string>{"/Docs/sub", "/Docs/kept.txt"}));

  // The source folder itself swapped for a link: its files are skipped too.
  fs::rename(root, dir / "Docs-moved");
  // "Docs" is now a link to the folder that was moved away, and kept.txt can still be reached
  // through it with the planned content. It is skipped all the same: the folder must itself be a
  // real one.
  fs::create_symlink(dir / "Docs-moved", root);
  EXPECT_EQ(add(root / "kept.txt", "/Docs/again.txt", root).message(),
            "Validation error: IMPORT_ENTRY_SKIPPED");

  // A file that is not below the folder it names is refused before anything is opened.
  for (const std::string& file : {(outside / "secret.txt").string(), root.string() + "/../x",
                                 root.string() + "//kept.txt", root.string()}) {
    // The check works on the path text. A ".." or an empty component is refused, even where
    // "//kept.txt" would name a file that is inside, and so is the folder itself. "Docs" is still
    // a link here, yet the answer is not the skip code, so this check comes first.
    EXPECT_EQ(run("add_to_hidden_vault",
                  {{"filePath", file}, {"vaultPath", "/x"}, {"sourceDir", root.string()}})
                  .message(),
              "Validation error: File is not inside the imported folder")
        << file;
  }
}

// A folder import reads no key folder that adding its files one by one would refuse: named as
// the folder, or reached through a link among the folder's ancestors.
TEST_F(PlannedImportTest, KeyFoldersStayOutOfAFolderImport) {
  const auto keys = dir / "keys";
  fs::create_directories(keys / "private");
  vk::test::write_file(keys / "private" / "key.txt", {'k', 'e', 'y'});
  fs::create_directory_symlink(keys, dir / "innocent");
  // Makes the temporary folder count as a key folder for as long as the variable is set.
  setenv("GNUPGHOME", keys.c_str(), 1);
  struct Case {
    fs::path folder;
    fs::path file;
  };
  for (const Case& c : {Case{keys, keys / "private" / "key.txt"},
                        Case{keys / "private", keys / "private" / "key.txt"},
                        Case{dir / "innocent", dir / "innocent" / "private" / "key.txt"}}) {
    // The answer is the protected location refusal and not the skip code, also where the folder is
    // reached through the link "innocent".
    EXPECT_EQ(add(c.file, "/key.txt", c.folder).message(),
              "Validation error: File points into a protected location")
        << c.folder;
  }
  // Nothing fatal can end the test between setting and clearing the variable, so it does not leak
  // into later tests.
  unsetenv("GNUPGHOME");
  EXPECT_EQ(read_vault_file(container, "/key.txt"), "<missing>");
  // The counter-check: with the variable gone, the same file from the same folder is accepted. The
  // refusals above therefore came from the protection, which is worked out anew for later adds.
  const auto after = add(keys / "private" / "key.txt", "/key.txt", keys);
  ASSERT_TRUE(after.ok) << after.value.dump();
  EXPECT_EQ(read_vault_file(container, "/key.txt"), "key");
}

}  // namespace
}  // namespace vk::app::test
