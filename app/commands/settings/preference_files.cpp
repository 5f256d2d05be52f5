// The two preferences needed before the vault opens (the interface language and the acknowledged
// media introduction) live in tiny files in the app home folder. They need no vault and no
// session; the getters never fail.
//
// Writes go through a temporary beside the file that is created fresh (a leftover is removed
// first, and a link planted there is never followed), flushed and renamed over the file, and the
// folder is flushed after. Reads refuse links, anything but a regular file and more than 4 KiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "settings/settings_commands.hpp"
#include "vk/app/sandbox.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/codec/utf8.hpp"
#include "vk/hardware/app_home.hpp"

namespace vk::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPrefFileBytes = 4096;
constexpr std::string_view kLocaleFile = "locale";
constexpr std::string_view kMediaIntroFile = "media_intro";

std::optional<fs::path> app_home() {
  auto dir = vk::hardware::data_dir_path();
  if (!dir) return std::nullopt;
  return *dir;
}

}  // namespace

std::optional<std::string> read_pref_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text(kMaxPrefFileBytes + 1, '\0');
    std::size_t have = 0;
    bool failed = false;
    while (have < text.size()) {
      const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (!failed && have <= kMaxPrefFileBytes) {
      text.resize(have);
      if (vk::codec::is_valid_utf8(text)) out = std::string(trim_unicode_space(text));
    }
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> write_pref_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("create folder: " + ec.message());
  }
  const fs::path tmp = fs::path(path.string() + ".tmp");
  // A leftover (or a link planted in its place) goes; the new one is made fresh, never followed.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(std::string("remove leftover: ") + std::strerror(errno));
  }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string("create: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(std::string("write: ") + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int sync_err = rc != 0 ? errno : 0;
  ::close(fd);
  if (sync_err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::string("fsync: ") + std::strerror(sync_err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::string("rename: ") + std::strerror(err));
  }
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);  // the file is in place; a folder that cannot be flushed changes nothing
    ::close(dir);
  }
  return {};
}

namespace {

std::optional<std::string> read_locale_file(const fs::path& path) {
  auto text = read_pref_file(path);
  if (text && (*text == "de" || *text == "en")) return text;
  return std::nullopt;
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void get_locale_pref_command(CommandContext& ctx) {
  const auto home = app_home();
  if (home) {
    if (auto value = read_locale_file(*home / kLocaleFile)) {
      ctx.answer(nlohmann::ordered_json(*value));
      return;
    }
  }
  const auto user_home = home_folder();
  if (!user_home) {
    ctx.answer(nlohmann::ordered_json(nullptr));
    return;
  }
  const fs::path second = fs::path(*user_home) / ".vornakite" / kLocaleFile;
  if (home && (*home / kLocaleFile) == second) {
    ctx.answer(nlohmann::ordered_json(nullptr));
    return;
  }
  ctx.answer(text_or_null(read_locale_file(second)));
}

void set_locale_pref_command(CommandContext& ctx) {
  auto locale = ctx.args.required<std::string>("locale");
  if (!locale) {
    ctx.answer_args_error(std::move(locale.error()));
    return;
  }
  if (*locale != "de" && *locale != "en") {
    ctx.answer(std::unexpected(AppError::validation("Unknown locale")));
    return;
  }
  const auto home = app_home();
  if (!home) {
    ctx.answer(std::unexpected(AppError::internal("Home directory unavailable")));
    return;
  }
  if (auto written = write_pref_file(*home / kLocaleFile, *locale); !written) {
    ctx.answer(std::unexpected(AppError::internal("Write locale: " + written.error())));
    return;
  }
  ctx.answer(nlohmann::ordered_json(nullptr));
}

void get_media_intro_ack_command(CommandContext& ctx) {
  const auto home = app_home();
  if (!home) {
    ctx.answer(nlohmann::ordered_json(nullptr));
    return;
  }
  auto value = read_pref_file(*home / kMediaIntroFile);
  if (value && value->empty()) value.reset();
  ctx.answer(text_or_null(value));
}

void set_media_intro_ack_command(CommandContext& ctx) {
  auto version = ctx.args.required<std::string>("version");
  if (!version) {
    ctx.answer_args_error(std::move(version.error()));
    return;
  }
  const std::string_view trimmed = trim_unicode_space(*version);
  const bool valid =
      !trimmed.empty() && trimmed.size() <= 16 &&
      std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '.';
      });
  if (!valid) {
    ctx.answer(std::unexpected(AppError::validation("Invalid intro version")));
    return;
  }
  const auto home = app_home();
  if (!home) {
    ctx.answer(std::unexpected(AppError::internal("Home directory unavailable")));
    return;
  }
  if (auto written = write_pref_file(*home / kMediaIntroFile, trimmed); !written) {
    ctx.answer(std::unexpected(AppError::internal("Write intro: " + written.error())));
    return;
  }
  ctx.answer(nlohmann::ordered_json(nullptr));
}

}  // namespace vk::app
