#include "vk/app/usage_traces.hpp"
#include "vk/codec/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vk/app/sandbox.hpp"
#include "vk/app/startup.hpp"

namespace vk::app {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Case-insensitive (ASCII) search.
std::size_t find_ci(std::string_view haystack, std::string_view needle, std::size_t from = 0) {
  const std::string h = ascii_lower(haystack);
  const std::string n = ascii_lower(needle);
  return h.find(n, from);
}

std::optional<std::string> read_xml_attribute(std::string_view element, std::string_view name) {
  const std::string pattern = std::string(name) + "=\"";
  const std::size_t start = find_ci(element, pattern);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t value = start + pattern.size();
  const std::size_t end = element.find('"', value);
  if (end == std::string::npos) return std::nullopt;
  return std::string(element.substr(value, end - value));
}

std::string decode_entities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities = {
      {{"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::optional<std::size_t> find_application_element(std::string_view lowered, std::size_t from) {
  constexpr std::string_view kTag = "<bookmark:application";
  for (std::size_t pos = lowered.find(kTag, from); pos != std::string_view::npos;
       pos = lowered.find(kTag, pos + 1)) {
    const std::size_t after = pos + kTag.size();
    if (after == lowered.size()) return pos;
    const char c = lowered[after];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>') return pos;
  }
  return std::nullopt;
}

const std::vector<std::string_view>& own_markers() {
  static const std::vector<std::string_view> markers = {"vornakite-app", kApplicationId,
                                                        "vornakite.desktop", "vornakite"};
  return markers;
}

std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!current.empty() && current != ".") parts.push_back(ascii_lower(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty() && current != ".") parts.push_back(ascii_lower(current));
  return parts;
}

bool is_protected_trace(const std::vector<std::string>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == ".." || parts[i] == ".vornakite") return true;
  }
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    const auto& a = parts[i];
    const auto& b = parts[i + 1];
    const auto& c = parts[i + 2];
    if (c != "vornakite") continue;
    if ((a == ".local" && b == "share") || (a == "library" && b == "application support") ||
        (a == "appdata" && b == "roaming")) {
      return true;
    }
    if (a == "appdata" && b == "local" && (i + 3 >= parts.size() || parts[i + 3] != "ebwebview")) {
      return true;
    }
  }
  return false;
}

void remove_thumbnails(const std::string& home, const std::vector<std::string>& hrefs) {
  for (const char* size : {"normal", "large", "x-large", "xx-large", "fail"}) {
    std::error_code ec;
    fs::directory_iterator it(home + "/.cache/thumbnails/" + size, ec);
    if (ec) continue;
    for (const auto& entry : it) {
      const auto path = entry.path();
      if (path.extension() != ".png") continue;
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      const std::string data((std::istreambuf_iterator<char>(in)), {});
      if (data.size() < 8 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) continue;
      std::optional<std::string> uri;
      std::size_t pos = 8;
      while (data.size() - pos >= 12) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
        const std::size_t length =
            (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
        const std::string type = data.substr(pos + 4, 4);
        if (length > data.size() - pos - 12) break;
        if (type == "tEXt" && length > 0 && !uri) {
          const std::string chunk = data.substr(pos + 8, length);
          const std::size_t nul = chunk.find('\0');
          if (nul != std::string::npos && chunk.substr(0, nul) == "Thumb::URI") {
            uri = chunk.substr(nul + 1);
          }
        }
        pos += 12 + length;
        if (type == "IEND") break;
      }
      if (!uri) continue;
      for (const auto& href : hrefs) {
        if (*uri == href) {
          remove_trace_path(path.string());
          break;
        }
      }
    }
  }
}

// Reads a regular file (not through a link) with its permission bits.
bool read_regular_file(const std::string& path, std::string& text, mode_t& mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  mode = st.st_mode;
  text.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Replaces folder/name by a `.vktmp-` file written, given `mode`, flushed and renamed over it;
// the folder is flushed after the rename. Nothing is left behind on failure.
bool replace_file(const std::string& folder, const std::string& name, std::string_view content,
                  mode_t mode) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string temp =
      folder + "/." + name + ".vktmp-" + std::to_string(nanos < 0 ? 0 : nanos);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && ::rename(temp.c_str(), (folder + "/" + name).c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

bool contains_marker_word(std::string_view text, const std::vector<std::string_view>& needles) {
  for (auto needle : needles) {
    if (needle.empty()) continue;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + 1)) {
      const std::size_t end = pos + needle.size();
      if (end == text.size() || !is_ascii_letter(text[end])) return true;
    }
  }
  return false;
}

void remove_trace_path(const std::string& path) {
  if (is_protected_trace(components_of(path))) return;
  std::error_code ec;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    struct stat link {};
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      fs::remove(path, ec);  // the link itself
    } else {
      fs::remove_all(path, ec);
    }
  } else {
    fs::remove(path, ec);
  }
}

bool filter_recently_used(const std::string& text, std::string& out,
                          std::vector<std::string>& removed_hrefs) {
  bool changed = false;
  out.clear();
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = text.find("<bookmark", pos);
    if (start == std::string::npos) {
      out.append(text, pos);
      break;
    }
    out.append(text, pos, start - pos);
    std::size_t end = text.find("</bookmark>", start);
    if (end != std::string::npos) {
      end += 11;
    } else {
      end = text.find("/>", start);
      if (end == std::string::npos) {
        out.append(text, start);
        break;
      }
      end += 2;
    }
    const std::string element = text.substr(start, end - start);
    const auto href = read_xml_attribute(element, "href");
    const std::string lowered = ascii_lower(element);
    // Own children as [from, to) ranges within the element.
    std::vector<std::pair<std::size_t, std::size_t>> own;
    std::size_t foreign = 0;
    for (auto app = find_application_element(lowered, 0); app;
         app = find_application_element(lowered, *app + 1)) {
      std::size_t child_end = lowered.find("/>", *app);
      if (child_end != std::string::npos) {
        child_end += 2;
      } else {
        child_end = lowered.find("</bookmark:application>", *app);
        child_end = child_end == std::string::npos ? lowered.size() : child_end + 23;
      }
      const std::string child = element.substr(*app, child_end - *app);
      const std::string joined = ascii_lower(read_xml_attribute(child, "name").value_or("") + " " +
                                             read_xml_attribute(child, "exec").value_or(""));
      if (contains_marker_word(joined, own_markers())) {
        own.emplace_back(*app, child_end);
      } else {
        ++foreign;
      }
    }
    if (own.empty()) {
      out += element;
    } else if (foreign == 0) {
      changed = true;
      if (href) removed_hrefs.push_back(decode_entities(*href));
    } else {
      changed = true;
      std::size_t copied = 0;
      for (const auto& [from, to] : own) {
        if (from < copied) continue;
        out.append(element, copied, from - copied);
        copied = to;
      }
      out.append(element, copied);
    }
    pos = end;
  }
  return changed;
}

void clean_usage_traces() {
  const auto home = home_folder();
  if (!home) return;
  const std::string id(kApplicationId);
  for (const char* base : {"/.local/share/", "/.cache/", "/.config/"}) {
    remove_trace_path(*home + base + id);
  }
  const std::string folder = *home + "/.local/share";
  const std::string list = folder + "/recently-used.xbel";
  std::string text;
  mode_t mode = 0600;
  if (!read_regular_file(list, text, mode)) return;
  if (!vk::codec::is_valid_utf8(text) || text.find("<bookmark") == std::string::npos) return;
  std::string filtered;
  std::vector<std::string> hrefs;
  if (!filter_recently_used(text, filtered, hrefs)) return;
  // The list names the user's recent files: the cleaned copy keeps the original's permissions
  // (the desktop writes it 0600) instead of the process's default ones.
  (void)replace_file(folder, "recently-used.xbel", filtered, mode & 0777);
  if (!hrefs.empty()) remove_thumbnails(*home, hrefs);
}

}  // namespace vk::app
