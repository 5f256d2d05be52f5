#include "vk/app/drop_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk::app {
namespace {

struct UriListCase {
  const char* name;
  std::string list;
  std::vector<std::string> paths;
};

TEST(DropPathsTest, OnlyLocalFileAddressesBecomeDecodedHostPaths) {
  const std::vector<UriListCase> cases = {
      {"plain", "file:///home/u/a.txt", {"/home/u/a.txt"}},
      {"localhost in any case", "file://localhost/a\r\nfile://LocalHost/b", {"/a", "/b"}},
      {"another host is no host path", "file://server/share/a.txt", {}},
      {"escapes decoded, UTF-8 kept", "file:///tmp/a%20b%C3%A4.txt", {"/tmp/a b\xC3\xA4.txt"}},
      {"an escaped slash would name another file: the line is dropped", "file:///tmp/a%2Fb", {}},
      {"CRLF lines, comments and blanks", "# comment\r\n\r\nfile:///x\r\n  \r\nfile:///y\r\n",
       {"/x", "/y"}},
      {"other schemes ignored", "http://example.com/a\nhttps://x/y\nfile:///z", {"/z"}},
      {"scheme in capitals", "FILE:///up", {"/up"}},
      {"a truncated escape drops the line", "file:///a%2\nfile:///b%", {}},
      {"a bad escape drops the line", "file:///a%zz\nfile:///ok", {"/ok"}},
      {"an escaped NUL drops the line", "file:///a%00b", {}},
      {"no path after the host", "file://localhost", {}},
      {"relative file address", "file:a.txt", {}},
      {"query and fragment are no part of the path", "file:///a.txt?x=1#frag", {"/a.txt"}},
      {"empty list", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_paths_from_uri_list(c.list), c.paths) << c.name;
  }
}

}  // namespace
}  // namespace vk::app
