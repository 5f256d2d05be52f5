#include "vk/app/image_pages.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "vk/app/sandbox.hpp"

namespace vk::app {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kImageSize = 8 * kPage;

constexpr unsigned char pattern(std::size_t i) { return static_cast<unsigned char>(i * 131 + 7); }

// Bytes of this program's own image, as the embedded interface is: read-only, from the file.
alignas(kPage) constinit const std::array<unsigned char, kImageSize> kImage = [] {
  std::array<unsigned char, kImageSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern(i);
  return bytes;
}();

bool page_mapped(const void* address) {
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint64_t entry = 0;
  const auto offset =
      static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address) / kPage * sizeof entry);
  const bool read_whole = pread(fd, &entry, sizeof entry, offset) == sizeof entry;
  close(fd);
  return read_whole && (entry & (1ULL << 63)) != 0;
}

// Read through volatile: the compiler may not answer from the array's known contents.
bool holds_pattern(const unsigned char* bytes, std::size_t size) {
  const volatile unsigned char* read = bytes;
  for (std::size_t i = 0; i < size; ++i) {
    if (read[i] != pattern(i)) return false;
  }
  return true;
}

// A file of the pattern, mapped privately.
struct MappedFile {
  std::string path;
  unsigned char* bytes = nullptr;

  explicit MappedFile(int protection) {
    char name[] = "/tmp/vk-image-pages-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("no temporary file");
    path = name;
    std::vector<unsigned char> content(kImageSize);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = pattern(i);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    void* mapped = mmap(nullptr, kImageSize, protection, MAP_PRIVATE, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) throw std::runtime_error("no mapping");
    bytes = static_cast<unsigned char*>(mapped);
  }
  ~MappedFile() {
    munmap(bytes, kImageSize);
    unlink(path.c_str());
  }
};

class ImagePagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sysconf(_SC_PAGESIZE) != static_cast<long>(kPage)) GTEST_SKIP() << "pages of another size";
  }
};

TEST_F(ImagePagesTest, PagesOfTheImageGoBackAndReadTheSameAgain) {
  ASSERT_TRUE(holds_pattern(kImage.data(), kImage.size()));
  ASSERT_TRUE(page_mapped(kImage.data() + 3 * kPage));

  EXPECT_TRUE(release_image_pages(kImage));
  EXPECT_FALSE(page_mapped(kImage.data() + 3 * kPage));
  EXPECT_TRUE(holds_pattern(kImage.data(), kImage.size()));

  // Only whole pages: a span that begins and ends within pages leaves those two mapped.
  EXPECT_TRUE(release_image_pages(std::span(kImage).subspan(100, 3 * kPage)));
  EXPECT_TRUE(page_mapped(kImage.data()));
  EXPECT_FALSE(page_mapped(kImage.data() + kPage));
  EXPECT_TRUE(page_mapped(kImage.data() + 3 * kPage));
  EXPECT_TRUE(holds_pattern(kImage.data(), kImage.size()));
}

TEST_F(ImagePagesTest, BytesOnlyMemoryHoldsStayWhereTheyAre) {
  // The heap: handing its pages back would zero them.
  std::vector<unsigned char> heap(4 * kImageSize);
  for (std::size_t i = 0; i < heap.size(); ++i) heap[i] = pattern(i);
  EXPECT_FALSE(release_image_pages(heap));
  EXPECT_TRUE(holds_pattern(heap.data(), heap.size()));

  // Anonymous memory made read-only after it was written.
  void* anonymous = mmap(nullptr, kImageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
  ASSERT_NE(anonymous, MAP_FAILED);
  auto* written = static_cast<unsigned char*>(anonymous);
  for (std::size_t i = 0; i < kImageSize; ++i) written[i] = pattern(i);
  ASSERT_EQ(mprotect(anonymous, kImageSize, PROT_READ), 0);
  EXPECT_FALSE(release_image_pages({written, kImageSize}));
  EXPECT_TRUE(holds_pattern(written, kImageSize));
  munmap(anonymous, kImageSize);

  // A file's pages written in this process, then made read-only, as the loader leaves the
  // pages it relocated: the written byte is in this process only.
  MappedFile relocated(PROT_READ | PROT_WRITE);
  relocated.bytes[5 * kPage] ^= 0xff;
  ASSERT_EQ(mprotect(relocated.bytes, kImageSize, PROT_READ), 0);
  EXPECT_FALSE(release_image_pages({relocated.bytes, kImageSize}));
  EXPECT_EQ(relocated.bytes[5 * kPage], static_cast<unsigned char>(pattern(5 * kPage) ^ 0xff));

  // A writable mapping of a file, even untouched: a write could come between look and release.
  MappedFile writable(PROT_READ | PROT_WRITE);
  EXPECT_FALSE(release_image_pages({writable.bytes, kImageSize}));

  // Less than a whole page.
  EXPECT_FALSE(release_image_pages(std::span(kImage).subspan(10, kPage)));
  EXPECT_FALSE(release_image_pages(std::span<const unsigned char>()));
}

TEST_F(ImagePagesTest, SeveralSpansAtOnceHandBackOnlyWhatTheFileHolds) {
  std::vector<unsigned char> heap(4 * kImageSize);
  for (std::size_t i = 0; i < heap.size(); ++i) heap[i] = pattern(i);
  ASSERT_TRUE(holds_pattern(kImage.data(), kImage.size()));
  const std::array<std::span<const unsigned char>, 3> spans = {
      std::span(kImage).first(4 * kPage), std::span<const unsigned char>(heap),
      std::span(kImage).subspan(4 * kPage)};

  EXPECT_EQ(release_image_pages(spans), 2U);
  EXPECT_FALSE(page_mapped(kImage.data() + kPage));
  EXPECT_FALSE(page_mapped(kImage.data() + 6 * kPage));
  EXPECT_TRUE(holds_pattern(heap.data(), heap.size()));
  EXPECT_TRUE(holds_pattern(kImage.data(), kImage.size()));
}

// As the program runs: not dumpable, which makes its page map root's, and not as root, whose
// right to open any file would hide that.
TEST_F(ImagePagesTest, AHardenedProcessOfAUserStillHandsPagesBack) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    keep_page_map_open();
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    harden_process();
    if (!holds_pattern(kImage.data(), kImage.size())) _exit(3);
    _exit(release_image_pages(kImage) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ImagePagesTest, AReadOnlyFileMappingGoesBackToo) {
  MappedFile file(PROT_READ);
  ASSERT_TRUE(holds_pattern(file.bytes, kImageSize));
  EXPECT_TRUE(release_image_pages({file.bytes, kImageSize}));
  EXPECT_FALSE(page_mapped(file.bytes + kPage));
  EXPECT_TRUE(holds_pattern(file.bytes, kImageSize));
}

}  // namespace
}  // namespace vk::app
