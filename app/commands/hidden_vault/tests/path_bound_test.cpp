// Moves and copies through the real dispatcher never give an entry a path longer than the open
// of the container accepts: no command names such a path, but the contents of a folder moved or
// copied elsewhere get longer paths than the folder's own.
#include "tests/rigs/hv_rig.hpp"

namespace vk::app::test {
namespace {

class PathBoundTest : public HvTest {
 protected:
  void SetUp() override {
    HvTest::SetUp();
    container = make_container("c.iso", true, false, 16 * hv::kMiB);
  }
  std::string container;
};

TEST_F(PathBoundTest, MovesAndCopiesNeverMakePathsLongerThanTheOpenAccepts) {
  static_assert(hv::kMaxVaultPathLen == 4 + 7 * 512 + 508);
  // "/src" holds seven folders with 511-byte names and, below them, a file whose path has exactly
  // the bound: a folder name one byte longer than "src" would push that file over it.
  const std::string chain = [] {
    std::string out;
    for (int i = 0; i < 7; ++i) out += "/" + std::string(511, 'p');
    return out;
  }();
  const std::string bottom = "/src" + chain + "/" + std::string(507, 'f');
  ASSERT_EQ(bottom.size(), hv::kMaxVaultPathLen);
  std::vector<std::pair<std::string, std::string>> tree{{"/src", "/"}, {"/dst", "/"}};
  for (std::size_t end = 0; (end = chain.find('/', end + 1)) != std::string::npos;) {
    tree.emplace_back("/src" + chain.substr(0, end), "/");
  }
  tree.emplace_back("/src" + chain, "/");
  tree.emplace_back(bottom, "bottom");
  put_files(container, tree);
  ASSERT_TRUE(open(container).ok);

  struct Case {
    const char* command;
    std::string from, to;
    bool fits;
  };
  const Case cases[] = {
      {"rename_hidden_vault_path", "/src", "/src2", false},
      {"copy_hidden_vault_path", "/src", "/src2", false},
      {"rename_hidden_vault_path", "/src", "/dst/src", false},
      {"copy_hidden_vault_path", "/src", "/dst/src", false},
      {"copy_hidden_vault_path", "/src", "/cpy", true},
      {"rename_hidden_vault_path", "/src", "/mov", true},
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
    hv::drop_container(std::move(direct));
  }
  EXPECT_EQ(read_vault_file(container, "/cpy" + chain + "/" + std::string(507, 'f')), "bottom");
  EXPECT_EQ(read_vault_file(container, "/mov" + chain + "/" + std::string(507, 'f')), "bottom");
}

}  // namespace
}  // namespace vk::app::test
