#include "vk/app/user_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <optional>

#include "vk/app/sandbox.hpp"
#include "vk/app/startup.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/utf8.hpp"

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

std::string label_text(std::string_view label, std::string_view rest) {
  return std::string(label) + std::string(rest);
}

std::unexpected<AppError> refuse(std::string_view label, std::string_view rest) {
  return std::unexpected(AppError::validation(label_text(label, rest)));
}

std::optional<std::string> resolve(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// True when `path` lies at or below `base`, comparing whole components.
bool at_or_below(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (const auto& part : base) {
    if (part.empty()) continue;  // a trailing separator of the base
    // Never step past the path's end: a path equal to a base written with a trailing
    // separator (GNUPGHOME=/x/gnupg/) still counts.
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

std::vector<std::string> lowercase_path_forms(const std::string& path) {
  std::vector<std::string> forms{ascii_lower(path)};
  if (auto resolved = resolve(path)) forms.push_back(ascii_lower(*resolved));
  return forms;
}

// The text without "." components, doubled separators, ".." steps and a trailing separator.
std::string lexical_form(const fs::path& path) {
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The forms under which a path may name a location: as written, written plainly, resolved, and
// (for a file still to be created) its resolved parent joined with its name. A "." or ".."
// component, or a doubled separator, must not carry a path past a rule that its plain form meets.
std::vector<std::string> location_forms(const fs::path& path) {
  std::vector<std::string> forms{path.string(), lexical_form(path)};
  if (auto resolved = resolve(path.string())) forms.push_back(*resolved);
  if (path.has_parent_path()) {
    if (auto parent = resolve(path.parent_path().string())) {
      forms.push_back((fs::path(*parent) / path.filename()).string());
    }
  }
  return forms;
}

std::vector<std::string> protected_list(bool for_write, const std::optional<std::string>& home) {
  std::vector<std::string> list;
  if (!for_write) {
    if (home) {
      list.push_back(*home + "/.ssh");
      list.push_back(*home + "/.gnupg");
    }
    if (auto gnupg = env("GNUPGHOME")) list.push_back(*gnupg);
    return list;
  }
  const auto config_var = env("XDG_CONFIG_HOME");
  const auto data_var = env("XDG_DATA_HOME");
  std::optional<std::string> config = config_var;
  if (!config && home) config = *home + "/.config";
  std::optional<std::string> data = data_var;
  if (!data && home) data = *home + "/.local/share";
  if (config) {
    for (const char* sub : {"/autostart", "/systemd", "/environment.d"})
      list.push_back(*config + sub);
  }
  if (data) {
    for (const char* sub : {"/applications", "/systemd"}) list.push_back(*data + sub);
  }
  if (home) {
    for (const char* sub : {"/.config/autostart", "/.config/systemd", "/.config/environment.d",
                            "/.local/share/applications", "/.local/share/systemd"}) {
      list.push_back(*home + sub);
    }
  }
  list.push_back("/etc/xdg/autostart");
  if (config_var) {
    list.push_back(*config_var + "/fish");
    list.push_back(*config_var + "/git");
  }
  if (home) {
    list.push_back(*home + "/.config/fish");
    list.push_back(*home + "/.config/git");
  }
  return list;
}

bool has_own_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  return ext == "vornakite-backup" || ext == "vornakite-recovery" || ext == "vkexchange" ||
         ext == "png";
}

bool is_ordinary_name(const fs::path& name) {
  const std::string text = name.string();
  return !text.empty() && text != "." && text != ".." && text != "/";
}

}  // namespace

std::string normalize_path_component(std::string_view component) {
  std::string out(component.substr(0, component.find(':')));
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return ascii_lower(out);
}

std::expected<void, AppError> check_path_text(std::string_view path, std::string_view label) {
  if (path.size() > 4096) {
    return refuse(label, " too long (max 4096 chars, got " + std::to_string(path.size()) + ")");
  }
  if (path.empty()) return refuse(label, " must not be empty");
  if (path.find('\0') != std::string_view::npos) {
    return refuse(label, " contains invalid characters (null byte)");
  }
  return {};
}

std::expected<void, AppError> validate_user_path(const std::string& path, std::string_view label,
                                                 bool for_write) {
  const auto home = home_folder();
  const fs::path p(path);
  if (for_write) {
    // Git repositories: any component whose normal form ends in ".git".
    for (const auto& part : p) {
      const std::string form = normalize_path_component(part.string());
      if (form.size() >= 4 && form.ends_with(".git")) {
        return refuse(label, " points into a protected location");
      }
    }
    const fs::path name = p.filename();
    if (is_ordinary_name(name) && p.has_parent_path() && home) {
      const std::string n = name.string();
      const std::string normal = normalize_path_component(n);
      std::vector<std::string> parents{ascii_lower(p.parent_path().string()),
                                       ascii_lower(lexical_form(p.parent_path()))};
      if (auto resolved = resolve(p.parent_path().string())) {
        parents.push_back(ascii_lower(*resolved));
      }
      auto parent_is = [&](const std::string& folder) {
        for (const auto& form : lowercase_path_forms(folder)) {
          for (const auto& parent : parents) {
            if (parent == form) return true;
          }
        }
        return false;
      };
      if (normal.starts_with('.') && !has_own_extension(n) && parent_is(*home)) {
        return refuse(label, " points into a protected location");
      }
      bool non_ascii = false;
      for (unsigned char c : n) non_ascii |= c >= 0x80;
      if ((normal == "rc" || normal == "config" || normal == "environment" ||
           normal == "authorized_keys" || normal == "authorized_keys2" || non_ascii) &&
          parent_is(*home + "/.ssh")) {
        return refuse(label, " points into a protected location");
      }
    }
  }
  const auto forms = location_forms(p);
  for (const auto& entry : protected_list(for_write, home)) {
    if (entry.empty() || entry.front() != '/' || entry == "/") continue;
    const auto resolved_entry = resolve(entry);
    for (const auto& form : forms) {
      if (at_or_below(form, entry) || (resolved_entry && at_or_below(form, *resolved_entry))) {
        return refuse(label, " points into a protected location");
      }
    }
  }
  return {};
}

std::expected<std::string, AppError> check_user_file_path(std::string_view path,
                                                          std::string_view label, bool for_write) {
  VK_TRY(check_path_text(path, label));
  if (!path.starts_with('/')) return refuse(label, " must be an absolute path");
  const std::string text(path);
  if (!for_write) {
    auto resolved = resolve(text);
    if (!resolved) return refuse(label, " does not exist");
    struct stat st {};
    if (stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return refuse(label, " is not a regular file");
    }
    VK_TRY(validate_user_path(*resolved, label, false));
    return *resolved;
  }
  // Any name already there is refused, a link above all, even one that names nothing yet: a file
  // created through it would land wherever the link points, outside the folder the user chose.
  struct stat st {};
  if (lstat(text.c_str(), &st) == 0) return refuse(label, " already exists");
  const std::string& target = text;
  const fs::path p(target);
  if (!is_ordinary_name(p.filename())) return refuse(label, " has no file name");
  if (!p.has_parent_path()) return refuse(label, " has no parent directory");
  auto parent = resolve(p.parent_path().string());
  struct stat parent_st {};
  if (!parent || stat(parent->c_str(), &parent_st) != 0 || !S_ISDIR(parent_st.st_mode)) {
    return refuse(label, " directory does not exist");
  }
  const std::string joined = (fs::path(*parent) / p.filename()).string();
  VK_TRY(validate_user_path(joined, label, true));
  return joined;
}

std::expected<std::string, AppError> check_user_file_path(std::string_view path,
                                                          std::string_view label,
                                                          UserPathMode mode) {
  if (mode != UserPathMode::Overwrite) {
    return check_user_file_path(path, label, mode == UserPathMode::Create);
  }
  VK_TRY(check_path_text(path, label));
  if (!path.starts_with('/')) return refuse(label, " must be an absolute path");
  const std::string text(path);
  auto resolved = resolve(text);
  if (!resolved) return refuse(label, " does not exist");
  struct stat st {};
  if (stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(label, " is not a regular file");
  }
  // A link outside the protected folders may name a file inside them, and the other way round:
  // the file is replaced where the link points, but both names must be fit to be written.
  VK_TRY(validate_user_path(text, label, true));
  VK_TRY(validate_user_path(*resolved, label, true));
  return *resolved;
}

std::expected<std::string, AppError> check_user_file_path_text(std::string_view path,
                                                               std::string_view label,
                                                               UserPathMode mode) {
  auto checked = check_user_file_path(path, label, mode);
  if (!checked) return checked;
  if (!vk::codec::is_valid_utf8(*checked)) return refuse(label, " is not valid UTF-8");
  return checked;
}

std::string_view trim_unicode_space(std::string_view text) {
  const auto space_at_front = [](std::string_view t) -> std::size_t {
    static constexpr std::string_view kMultiByte[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
        "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
        "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    if (!t.empty() && (t[0] == ' ' || (t[0] >= '\t' && t[0] <= '\r'))) return 1;
    for (auto s : kMultiByte) {
      if (t.starts_with(s)) return s.size();
    }
    return 0;
  };
  const auto space_at_back = [](std::string_view t) -> std::size_t {
    static constexpr std::string_view kMultiByte[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
        "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
        "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    if (!t.empty() && (t.back() == ' ' || (t.back() >= '\t' && t.back() <= '\r'))) return 1;
    for (auto s : kMultiByte) {
      if (t.ends_with(s)) return s.size();
    }
    return 0;
  };
  for (std::size_t n; (n = space_at_front(text)) != 0;) text.remove_prefix(n);
  for (std::size_t n; (n = space_at_back(text)) != 0;) text.remove_suffix(n);
  return text;
}

std::expected<void, AppError> validate_path_argument(std::string_view path) {
  if (trim_unicode_space(path).empty()) {
    return std::unexpected(AppError::validation("Path must not be empty"));
  }
  if (path.size() > 4096) {
    return std::unexpected(AppError::validation("Path too long (max 4096 chars)"));
  }
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::validation("Invalid path: null byte"));
  }
  return {};
}

namespace {

std::vector<std::string> trusted_program_folders() {
#if defined(VORNAKITE_TEST_HOOKS)
  if (auto folders = testing::trusted_program_folders_override(); folders && !folders->empty()) {
    return *folders;
  }
#endif
  return {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/run/current-system/sw/bin"};
}

}  // namespace

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
namespace {
std::mutex& folders_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::vector<std::string>>& folders_override() {
  static std::optional<std::vector<std::string>> folders;
  return folders;
}
}  // namespace

void set_trusted_program_folders(std::optional<std::vector<std::string>> folders) {
  std::lock_guard lock(folders_mutex());
  folders_override() = std::move(folders);
}
std::optional<std::vector<std::string>> trusted_program_folders_override() {
  std::lock_guard lock(folders_mutex());
  return folders_override();
}
}  // namespace testing
#endif

std::string find_trusted_program(std::string_view name) {
  const auto folders = trusted_program_folders();
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/" + std::string(name);
    const auto resolved = resolve(candidate);
    if (!resolved) continue;
    struct stat st {};
    if (stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 0111) == 0 || (st.st_mode & 022) != 0 || st.st_uid != 0) continue;
    const fs::path parent = fs::path(*resolved).parent_path();
    struct stat dir {};
    if (parent.empty() || stat(parent.c_str(), &dir) != 0) continue;
    if ((dir.st_mode & 022) != 0 || dir.st_uid != 0) continue;
    return candidate;
  }
  return folders.front() + "/" + std::string(name);
}

bool is_first_party_host(std::string_view host) {
  if (host.empty()) return false;
  const std::string lowered = ascii_lower(host);
  const std::string domain(kMakerDomain);
  if (lowered == domain) return true;
  return lowered.size() > domain.size() + 1 && lowered.ends_with("." + domain);
}

}  // namespace vk::app
