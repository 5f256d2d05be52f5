// Whether the root file system lies on an encrypted block device. The evidence is the mount
// table, the device-mapper identifiers in sysfs and the encrypted-volume table; none of it is
// trusted to be well formed, and a file that cannot be read only means no evidence.
//
// The mount table names the root device as the system mounted it: often a mapper name
// (/dev/mapper/cryptroot) that sysfs does not know, and with LVM inside LUKS (the Debian
// installer's encrypted default) a logical volume whose own uuid is an LVM one. So the device is
// resolved to its dm-N node, and the volumes it is built on are walked through slaves/ until an
// encrypted one is found.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "filevault/filevault_commands.hpp"
#include "vk/codec/utf8.hpp"

namespace vk::app::filevault {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxTableBytes = 1 << 20;
constexpr std::size_t kMaxIdBytes = 4096;
constexpr int kMaxStackDepth = 16;

// White space of more than one byte in UTF-8 (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
constexpr std::array<std::string_view, 19> kWideSpace = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

// The length of the white space at the front of `text` (0: none).
std::size_t space_at(std::string_view text) {
  if (text.empty()) return 0;
  const char c = text.front();
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f')) return 1;
  for (const auto wide : kWideSpace) {
    if (text.starts_with(wide)) return wide.size();
  }
  return 0;
}

std::size_t space_at_back(std::string_view text) {
  if (text.empty()) return 0;
  if (space_at(text.substr(text.size() - 1)) == 1) return 1;
  for (const auto wide : kWideSpace) {
    if (text.ends_with(wide)) return wide.size();
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  for (std::size_t n; (n = space_at(text)) != 0;) text.remove_prefix(n);
  for (std::size_t n; (n = space_at_back(text)) != 0;) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    if (const auto n = space_at(line); n != 0) {
      line.remove_prefix(n);
      continue;
    }
    std::size_t end = 0;
    while (end < line.size() && space_at(line.substr(end)) == 0) ++end;
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return fields;
}

template <typename F>
void for_each_line(std::string_view text, F visit) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!visit(line)) return;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// At most `limit` bytes of a file, read without following a FIFO into a wait; none when it
// cannot be opened or read, or is not valid UTF-8. A longer file is cut after its last whole
// line within the limit.
std::optional<std::string> read_text(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  bool failed = false;
  while (text.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  if (text.size() > limit) {
    text.resize(limit);
    const auto last = text.rfind('\n');
    text.resize(last == std::string::npos ? 0 : last + 1);
  }
  if (!vk::codec::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

fs::path under(const fs::path& root, std::string_view absolute) {
  std::string_view rest = absolute;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return root / fs::path(std::string(rest));
}

std::optional<std::string> dm_text(const fs::path& root, const std::string& node,
                                   const char* file) {
  for (const char* base : {"sys/block", "sys/class/block"}) {
    if (auto text = read_text(root / base / node / "dm" / file, kMaxIdBytes)) return text;
  }
  return std::nullopt;
}

// The sysfs node names that may stand for the device: its own name, the target of a link at its
// path (/dev/mapper/cryptroot -> ../dm-0) and the dm-N whose mapper name it is.
std::vector<std::string> node_names(const fs::path& root, const std::string& device,
                                    const std::string& name) {
  std::vector<std::string> nodes;
  const auto add = [&](std::string node) {
    if (plain_name(node) && std::find(nodes.begin(), nodes.end(), node) == nodes.end()) {
      nodes.push_back(std::move(node));
    }
  };
  add(name);
  if (device.starts_with('/')) {
    std::error_code ec;
    const auto target = fs::read_symlink(under(root, device), ec);
    if (!ec) add(target.filename().string());
  }
  std::error_code ec;
  for (fs::directory_iterator it(root / "sys/block", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string node = it->path().filename().string();
    if (!node.starts_with("dm-")) continue;
    if (auto mapped = read_text(root / "sys/block" / node / "dm/name", kMaxIdBytes);
        mapped && trim(*mapped) == name) {
      add(node);
    }
  }
  return nodes;
}

// Walks the device-mapper stack from `node` down through slaves/; true at a volume whose uuid
// marks it as encrypted. Every mapper name met is added to `names` for the table check.
bool stack_is_encrypted(const fs::path& root, const std::string& node, int depth,
                        std::set<std::string>& seen, std::vector<std::string>& names) {
  if (depth > kMaxStackDepth || !seen.insert(node).second) return false;
  if (auto uuid = dm_text(root, node, "uuid"); uuid && is_crypt_dm_uuid(*uuid)) return true;
  if (auto mapped = dm_text(root, node, "name")) {
    const std::string name(trim(*mapped));
    if (!name.empty()) names.push_back(name);
  }
  for (const char* base : {"sys/class/block", "sys/block"}) {
    std::error_code ec;
    for (fs::directory_iterator it(root / base / node / "slaves", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string slave = it->path().filename().string();
      if (plain_name(slave) && stack_is_encrypted(root, slave, depth + 1, seen, names)) return true;
    }
  }
  return false;
}

}  // namespace

std::string decode_mount_escapes(std::string_view field) {
  const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) &&
        octal(i + 3)) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xFF) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string> root_devices_from_mounts(std::string_view text) {
  std::vector<std::string> devices;
  for_each_line(text, [&](std::string_view line) {
    const auto fields = split_fields(line);
    if (fields.size() >= 2 && decode_mount_escapes(fields[1]) == "/") {
      devices.push_back(decode_mount_escapes(fields[0]));
    }
    return true;
  });
  return devices;
}

std::string device_name_of(std::string_view device) {
  const auto slash = device.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? device : device.substr(slash + 1);
  if (plain_name(last) && vk::codec::is_valid_utf8(last)) return std::string(last);
  return std::string(device);
}

bool is_crypt_dm_uuid(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.size() < 6) return false;
  std::string head(trimmed.substr(0, 6));
  for (char& c : head) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return head == "CRYPT-";
}

bool crypttab_names_any(std::string_view text, const std::vector<std::string>& names) {
  bool found = false;
  for_each_line(text, [&](std::string_view line) {
    const std::string_view content = trim(line);
    if (content.starts_with('#')) return true;
    for (const auto field : split_fields(content)) {
      for (const auto& name : names) {
        if (!name.empty() && field == name) {
          found = true;
          return false;
        }
      }
    }
    return true;
  });
  return found;
}

bool detect_root_encryption(const std::filesystem::path& root) {
  const auto mounts = read_text(root / "proc/mounts", kMaxTableBytes);
  if (!mounts) return false;
  std::optional<std::optional<std::string>> crypttab;  // read once, when first needed
  for (const auto& device : root_devices_from_mounts(*mounts)) {
    const std::string name = device_name_of(device);
    std::vector<std::string> names{name, device};
    std::set<std::string> seen;
    for (const auto& node : node_names(root, device, name)) {
      if (stack_is_encrypted(root, node, 0, seen, names)) return true;
    }
    if (!crypttab) crypttab = read_text(root / "etc/crypttab", kMaxTableBytes);
    if (*crypttab && crypttab_names_any(**crypttab, names)) return true;
  }
  return false;
}

const std::vector<SettingsProgram>& settings_programs() {
  static const std::vector<SettingsProgram> programs = {
      {"gnome-disks", {}},
      {"gnome-disk-utility", {}},
      {"plasma-disks", {}},
      {"partitionmanager", {}},
      {"gnome-control-center", {"privacy"}},
  };
  return programs;
}

}  // namespace vk::app::filevault
