// The file and folder commands of the open hidden vault, all on one frame: guards, path checks,
// the session, then the container step under the session container context (operation, save,
// new snapshot) on the blocking pool. Also the host-side folder walk that plans an import.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <limits>

#include "hidden_vault/hidden_vault_commands.hpp"
#include "services/container_session/container_session.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/user_file.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/base/try.hpp"
#include "vk/base/unique_fd.hpp"
#include "vk/codec/utf8.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace vk::app {

namespace {

constexpr std::string_view kTextEditExtensions[] = {
    "c",   "h",   "md",   "js",   "ts",   "py",   "rs",   "go",      "sh",
    "txt", "log", "ini",  "cfg",  "yml",  "xml",  "jsx",  "tsx",     "cpp",
    "css", "sql", "json", "toml", "yaml", "java", "html", "markdown"};

struct FrameCopy {
  HiddenVaultAccess session;
  std::optional<SecretBuffer> ark;
  std::uint64_t epoch = 0;  // of the session as it was looked up
};

std::string os_error_text(int err) {
  return hv::IoError::os(err).message();
}

AppError container_failure(std::string_view what, const hv::HiddenVaultError& error) {
  return AppError::internal(std::string(what) + error.diagnostic());
}

std::expected<void, AppError> write_guards(AppState& state) {
  VK_TRY(ensure_write_allowed(state));
  return require_not_decoy(state);
}

std::expected<std::shared_ptr<FrameCopy>, AppError> take_session(AppState& state) {
  // Read before the session: a session that ends after this stops the command's work.
  const std::uint64_t epoch = state.hidden_vault_session_epoch.load();
  auto session = refresh_hidden_vault_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::make_shared<FrameCopy>(
      FrameCopy{std::move(*session), copy_unlocked_ark(state), epoch});
}

// The answer of work that the end of the session stopped before it was saved.
AppError stopped_by_session_end() {
  return AppError::vault_locked();
}

using Operation = std::function<std::expected<void, AppError>(hv::OpenContainer&, ContainerWork&)>;

// The frame of a command that changes the vault: the operation, the save and a new snapshot under
// the context lock, then the snapshot stored in the session. Answers null.
void run_changing_frame(CommandContext& ctx, Operation operation) {
  auto copy = take_session(*ctx.state);
  if (!copy) return ctx.answer(std::unexpected(std::move(copy.error())));
  answer_from_blocking_pool(
      ctx,
      [state = ctx.state, copy = std::move(*copy),
       operation = std::move(operation)]() -> BodyResult {
        std::optional<HiddenVaultSnapshot> snapshot;
        VK_TRY(with_container_work(
            *state, copy->session, copy->ark, copy->epoch,
            [&](hv::OpenContainer& c, ContainerWork& work) -> std::expected<void, AppError> {
              if (auto done = operation(c, work); !done) return done;
              if (work.stop_requested()) return std::unexpected(stopped_by_session_end());
              if (auto f = hv::flush_container(c); !f) {
                return std::unexpected(container_failure("Failed to save container: ", f.error()));
              }
              auto built = build_hidden_vault_snapshot(c, volume_label(c));
              if (!built) return std::unexpected(std::move(built.error()));
              snapshot = std::move(*built);
              return {};
            },
            stopped_by_session_end()));
        auto stored = store_hidden_vault_snapshot(
            *state, std::move(*snapshot),
            std::pair{copy->session.opened_at_secs, copy->session.opened_at_nanos});
        // Saved: a session that ended since has no picture to update.
        if (!stored && state->hidden_vault_session_epoch.load() == copy->epoch) {
          return std::unexpected(std::move(stored.error()));
        }
        return nullptr;
      });
}

// The same for an operation that is one step (it needs no look at the stop between chunks).
void run_changing_frame(CommandContext& ctx, ContainerStep operation) {
  run_changing_frame(ctx, Operation([operation = std::move(operation)](
                              hv::OpenContainer& c, ContainerWork&) { return operation(c); }));
}

std::string child_path(const std::string& parent, std::string_view name) {
  return parent == "/" ? "/" + std::string(name) : parent + "/" + std::string(name);
}

std::expected<void, AppError> copy_vault_path_recursive(hv::OpenContainer& c,
                                                        const std::string& source,
                                                        const std::string& target,
                                                        ContainerWork& work) {
  auto stat = hv::stat_vault_path(c, source);
  if (!stat) return std::unexpected(container_failure("Failed to inspect source: ", stat.error()));
  if (stat->is_directory) {
    if (auto r = hv::create_vault_directory(c, target); !r) {
      return std::unexpected(container_failure("Failed to create directory: ", r.error()));
    }
    auto list = hv::list_vault_directory(c, source);
    if (!list)
      return std::unexpected(container_failure("Failed to list directory: ", list.error()));
    for (const auto& child : *list) {
      if (child.name.empty() || child.name == "." || child.name == ".." ||
          child.name.find('/') != std::string::npos) {
        continue;
      }
      VK_TRY(copy_vault_path_recursive(c, child_path(source, child.name),
                                       child_path(target, child.name), work));
    }
    return {};
  }
  if (auto r = hv::create_vault_file_entry(c, target, stat->size); !r) {
    return std::unexpected(container_failure("Failed to allocate copy target: ", r.error()));
  }
  for (std::uint64_t offset = 0; offset < stat->size;) {
    if (work.stop_between_chunks()) return std::unexpected(stopped_by_session_end());
    const std::uint64_t window = std::min(kFileWindowBytes, stat->size - offset);
    auto bytes = hv::read_vault_file(c, source, offset, window);
    if (!bytes)
      return std::unexpected(container_failure("Failed to read source chunk: ", bytes.error()));
    if (auto w = hv::write_vault_file_chunk(c, target, offset, bytes->bytes()); !w) {
      return std::unexpected(container_failure("Failed to write copy chunk: ", w.error()));
    }
    offset += window;
  }
  return {};
}

// ---- Export ------------------------------------------------------------------------------------

// A temporary file beside the output, created exclusively with mode 0600 in the output's folder
// and removed on every failure, so that no partial plain text stays on the host; it takes the
// output's name only when complete, and never over anything there, a link above all.
class ExportTemp {
 public:
  ExportTemp(std::string folder, std::string name)
      : folder_path_(std::move(folder)), name_(std::move(name)) {}
  ExportTemp(const ExportTemp&) = delete;
  ExportTemp& operator=(const ExportTemp&) = delete;
  ~ExportTemp() {
    fd_.reset();
    if (folder_ && !temp_.empty()) (void)folder_->remove(temp_);
  }

  std::expected<void, AppError> create() {
    auto folder = UserFileFolder::open(folder_path_);
    if (!folder) return fail_create(folder.error());
    folder_.emplace(std::move(*folder));
    auto made = folder_->create_temporary();
    if (!made) return fail_create(made.error());
    temp_ = std::move(made->first);
    fd_ = std::move(made->second);
    return {};
  }

  std::expected<void, AppError> write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        return std::unexpected(AppError::io("Failed to write export chunk: " + os_error_text(err)));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Syncs the file, gives it the output's name, which must not exist, and flushes the folder.
  std::expected<void, AppError> commit() {
    if (::fsync(fd_.get()) != 0) {
      return std::unexpected(AppError::io("Failed to write export chunk: " + os_error_text(errno)));
    }
    fd_.reset();
    if (const int err = folder_->move_to_new_name(temp_, name_); err != 0) return fail_create(err);
    temp_.clear();
    // A new name that is not on disk yet can vanish at power loss: until the folder is flushed the
    // export is not written, and the plain text is removed again by its name in the held folder
    // (never the path's, which may name another folder by now), so a retry can take the name. A
    // file system whose folders cannot be flushed at all answers EINVAL: nothing more to do there.
    if (const int err = sync_carrier_folder(folder_->fd(), folder_path_);
        err != 0 && err != EINVAL) {
      (void)folder_->remove(name_);
      return std::unexpected(AppError::io("Failed to write export chunk: " + os_error_text(err)));
    }
    return {};
  }

 private:
  static std::expected<void, AppError> fail_create(int err) {
    return std::unexpected(AppError::io("Failed to create export file: " + os_error_text(err)));
  }
  std::string folder_path_;
  std::string name_;
  std::optional<UserFileFolder> folder_;
  std::string temp_;
  vk::base::UniqueFd fd_;
};

bool ends_in_dot_component(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == "." || last == "..";
}

// ---- Import plan -------------------------------------------------------------------------------

struct ImportFile {
  std::string relative_path;
  std::uint64_t size = 0;
};

struct FolderImportPlan {
  std::string root_name;
  std::vector<std::string> directories;
  std::vector<ImportFile> files;
  std::uint64_t total_bytes = 0;
  std::uint64_t skipped_symlinks = 0;
  std::uint64_t skipped_unreadable = 0;
};

void saturating_add(std::uint64_t& value, std::uint64_t add) {
  value = value > std::numeric_limits<std::uint64_t>::max() - add
              ? std::numeric_limits<std::uint64_t>::max()
              : value + add;
}

// The last normal component of a host path ("." components and trailing "/" ignored); none for
// "/" or a path ending in "..".
std::optional<std::string> final_component(std::string_view path) {
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash + 1);
      if (path == "/") return std::nullopt;
      continue;
    }
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return std::string(last);
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::expected<FolderImportPlan, AppError> plan_folder_import_walk(const std::string& source) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, source.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(AppError::validation("Folder does not exist"));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(AppError::validation("Expected a regular folder"));
  FolderImportPlan plan;
  auto root = final_component(source);
  if (!root || !vk::codec::is_valid_utf8(*root)) {
    return std::unexpected(AppError::validation("Folder name is not valid UTF-8"));
  }
  plan.root_name = std::move(*root);
  struct Item {
    std::string host;
    std::string relative;
    std::size_t depth;
  };
  std::deque<Item> queue;
  queue.push_back({source, "", 0});
  while (!queue.empty()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    if (item.depth > kMaxImportDepth) {
      return std::unexpected(AppError::validation("Folder is nested too deeply (max " +
                                                  std::to_string(kMaxImportDepth) + " levels)"));
    }
    const int fd = ::open(item.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* raw = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (raw == nullptr) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return std::unexpected(AppError::io("Failed to read folder: " + os_error_text(err)));
    }
    const std::unique_ptr<DIR, DirCloser> dir(raw);
    const int dir_fd = ::dirfd(raw);
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(raw);
      if (entry == nullptr) {
        if (errno != 0) {
          return std::unexpected(AppError::io("Failed to read entry: " + os_error_text(errno)));
        }
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string host = item.host + "/" + name;
      struct stat first {};
      if (::fstatat(AT_FDCWD, host.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(AppError::io("Failed to read metadata: " + os_error_text(errno)));
      }
      if (S_ISLNK(first.st_mode)) {
        saturating_add(plan.skipped_symlinks, 1);
        continue;
      }
      struct stat info {};
      if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(AppError::io("Failed to read metadata: " + os_error_text(errno)));
      }
      if (!vk::codec::is_valid_utf8(name)) {
        saturating_add(plan.skipped_unreadable, 1);
        continue;
      }
      std::string relative = item.relative.empty() ? name : item.relative + "/" + name;
      if (S_ISREG(info.st_mode)) {
        if (plan.files.size() >= kMaxImportFiles) {
          return std::unexpected(AppError::validation("Folder contains too many files (max " +
                                                      std::to_string(kMaxImportFiles) + ")"));
        }
        const auto size = static_cast<std::uint64_t>(info.st_size);
        saturating_add(plan.total_bytes, size);
        plan.files.push_back({std::move(relative), size});
      } else if (S_ISDIR(info.st_mode)) {
        plan.directories.push_back(relative);
        queue.push_back({host, std::move(relative), item.depth + 1});
      } else {
        saturating_add(plan.skipped_unreadable, 1);
      }
    }
  }
  return plan;
}

nlohmann::ordered_json plan_json(const FolderImportPlan& plan) {
  nlohmann::ordered_json j;
  j["rootName"] = plan.root_name;
  j["directories"] = plan.directories;
  auto files = nlohmann::ordered_json::array();
  for (const auto& f : plan.files) {
    nlohmann::ordered_json item;
    item["relativePath"] = f.relative_path;
    item["sizeBytes"] = f.size;
    files.push_back(std::move(item));
  }
  j["files"] = std::move(files);
  j["totalBytes"] = plan.total_bytes;
  j["skippedSymlinks"] = plan.skipped_symlinks;
  j["skippedUnreadable"] = plan.skipped_unreadable;
  return j;
}

}  // namespace

void write_to_hidden_vault_command(CommandContext& ctx) {
  auto vault_path = ctx.args.required<std::string>("vaultPath");
  if (!vault_path) return ctx.answer_args_error(vault_path.error());
  auto content = ctx.args.required<std::string>("content");
  if (!content) return ctx.answer_args_error(content.error());
  if (auto ok = write_guards(*ctx.state); !ok) return ctx.answer(std::unexpected(ok.error()));
  auto path = normalize_target_path(*vault_path);
  if (!path) return ctx.answer(std::unexpected(std::move(path.error())));
  const auto dot = path->rfind('.');
  std::string extension = dot == std::string::npos ? *path : path->substr(dot + 1);
  for (char& ch : extension) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (std::find(std::begin(kTextEditExtensions), std::end(kTextEditExtensions), extension) ==
      std::end(kTextEditExtensions)) {
    return ctx.answer(std::unexpected(AppError::validation("File type not editable")));
  }
  if (content->size() > kMaxEditContentBytes) {
    return ctx.answer(std::unexpected(
        AppError::validation("Content too large: " + std::to_string(content->size()) +
                             " bytes (max " + std::to_string(kMaxEditContentBytes) + " bytes)")));
  }
  auto body = std::make_shared<std::string>(std::move(*content));
  run_changing_frame(
      ctx, [path = *path, body](hv::OpenContainer& c) -> std::expected<void, AppError> {
        const bool existed = c.volume && hv::find_vault_entry(*c.volume, path);
        std::optional<AppError> failure;
        if (auto w = hv::overwrite_vault_file(c, path, vk::crypto::as_bytes(*body)); !w) {
          failure = container_failure("Failed to write file: ", w.error());
        } else if (auto f = hv::flush_container(c); !f) {
          failure = container_failure("Failed to save container: ", f.error());
        }
        if (!failure) return {};
        if (!existed && c.volume && hv::vault_path_exists(c, path)) {
          return std::unexpected(roll_back_incomplete_entry(c, path, std::move(*failure)));
        }
        return std::unexpected(std::move(*failure));
      });
}

void set_hidden_vault_favorite_command(CommandContext& ctx) {
  auto vault_path = ctx.args.required<std::string>("vaultPath");
  if (!vault_path) return ctx.answer_args_error(vault_path.error());
  auto favorite = ctx.args.required<bool>("favorite");
  if (!favorite) return ctx.answer_args_error(favorite.error());
  if (auto ok = write_guards(*ctx.state); !ok) return ctx.answer(std::unexpected(ok.error()));
  auto path = normalize_target_path(*vault_path);
  if (!path) return ctx.answer(std::unexpected(std::move(path.error())));
  run_changing_frame(
      ctx, [path = *path, mark = *favorite](hv::OpenContainer& c) -> std::expected<void, AppError> {
        const auto fail = [](const hv::HiddenVaultError& e) {
          return std::unexpected(container_failure("Failed to update metadata: ", e));
        };
        if (!c.volume) return fail(hv::HiddenVaultError::locked());
        const hv::FileTableEntry* found = hv::find_vault_entry(*c.volume, path);
        if (found == nullptr)
          return fail(hv::HiddenVaultError::make(hv::HiddenVaultErrorKind::FileNotFound, path));
        hv::FileTableEntry* entry = nullptr;
        for (auto& e : c.volume->file_table) {
          if (e.id == found->id) entry = &e;
        }
        if (entry == nullptr)
          return fail(hv::HiddenVaultError::make(hv::HiddenVaultErrorKind::FileNotFound, path));
        nlohmann::json object = nlohmann::json::object();
        if (entry->metadata) {
          auto parsed = nlohmann::json::parse(*entry->metadata, nullptr, false);
          if (!parsed.is_discarded() && parsed.is_object()) object = std::move(parsed);
        }
        if (mark) {
          object["vornakite.favorite"] = true;
        } else {
          object.erase("vornakite.favorite");
        }
        std::optional<std::string> text;
        if (!object.empty()) {
          text = object.dump();  // members in ascending key order, compact
          if (text->size() > kMaxEntryMetadataBytes) {
            return fail(hv::HiddenVaultError::make(hv::HiddenVaultErrorKind::InvalidPath,
                                                   "metadata exceeds size limit"));
          }
        }
        const hv::Instant now = vk::vault::utc_now();
        entry->metadata = std::move(text);
        entry->modified_at = now;
        c.volume->info.modified_at = now;
        c.dirty = true;
        return {};
      });
}

namespace {

// The three commands that are one call of the volume file system.
void run_single_path_command(CommandContext& ctx,
                             hv::HvResult<void> (*operation)(hv::OpenContainer&, std::string_view),
                             std::string_view failure_text) {
  auto vault_path = ctx.args.required<std::string>("vaultPath");
  if (!vault_path) return ctx.answer_args_error(vault_path.error());
  if (auto ok = write_guards(*ctx.state); !ok) return ctx.answer(std::unexpected(ok.error()));
  auto path = normalize_target_path(*vault_path);
  if (!path) return ctx.answer(std::unexpected(std::move(path.error())));
  run_changing_frame(ctx,
                     [path = *path, operation, text = std::string(failure_text)](
                         hv::OpenContainer& c) -> std::expected<void, AppError> {
                       if (auto r = operation(c, path); !r)
                         return std::unexpected(container_failure(text, r.error()));
                       return {};
                     });
}

}  // namespace

void delete_hidden_vault_path_command(CommandContext& ctx) {
  run_single_path_command(ctx, &hv::remove_vault_entry, "Failed to delete path: ");
}

void create_hidden_vault_dir_command(CommandContext& ctx) {
  run_single_path_command(ctx, &hv::create_vault_directory, "Failed to create directory: ");
}

void rename_hidden_vault_path_command(CommandContext& ctx) {
  auto old_path = ctx.args.required<std::string>("oldPath");
  if (!old_path) return ctx.answer_args_error(old_path.error());
  auto new_path = ctx.args.required<std::string>("newPath");
  if (!new_path) return ctx.answer_args_error(new_path.error());
  if (auto ok = write_guards(*ctx.state); !ok) return ctx.answer(std::unexpected(ok.error()));
  auto from = normalize_target_path(*old_path);
  if (!from) return ctx.answer(std::unexpected(std::move(from.error())));
  auto to = normalize_target_path(*new_path);
  if (!to) return ctx.answer(std::unexpected(std::move(to.error())));
  run_changing_frame(
      ctx, [from = *from, to = *to](hv::OpenContainer& c) -> std::expected<void, AppError> {
        if (auto r = hv::rename_vault_entry(c, from, to); !r) {
          return std::unexpected(container_failure("Failed to rename path: ", r.error()));
        }
        return {};
      });
}

void delete_hidden_vault_path_recursive_command(CommandContext& ctx) {
  auto vault_path = ctx.args.required<std::string>("vaultPath");
  if (!vault_path) return ctx.answer_args_error(vault_path.error());
  if (auto ok = write_guards(*ctx.state); !ok) return ctx.answer(std::unexpected(ok.error()));
  auto path = normalize_target_path(*vault_path);
  if (!path) return ctx.answer(std::unexpected(std::move(path.error())));
  run_changing_frame(
      ctx, [path = *path](hv::OpenContainer& c) { return remove_vault_path_recursive(c, path); });
}

void copy_hidden_vault_path_command(CommandContext& ctx) {
  auto source_arg = ctx.args.required<std::string>("sourcePath");
  if (!source_arg) return ctx.answer_args_error(source_arg.error());
  auto target_arg = ctx.args.required<std::string>("targetPath");
  if (!target_arg) return ctx.answer_args_error(target_arg.error());
  if (auto ok = write_guards(*ctx.state); !ok) return ctx.answer(std::unexpected(ok.error()));
  auto source = normalize_target_path(*source_arg);
  if (!source) return ctx.answer(std::unexpected(std::move(source.error())));
  auto target = normalize_target_path(*target_arg);
  if (!target) return ctx.answer(std::unexpected(std::move(target.error())));
  if (*source == *target) {
    return ctx.answer(std::unexpected(AppError::validation("Source and target are identical.")));
  }
  if (target->starts_with(*source + "/")) {
    return ctx.answer(std::unexpected(AppError::validation("Cannot copy a folder into itself.")));
  }
  run_changing_frame(
      ctx,
      [source = *source, target = *target](
          hv::OpenContainer& c, ContainerWork& work) -> std::expected<void, AppError> {
        if (c.volume && hv::find_vault_entry(*c.volume, target)) {
          return std::unexpected(AppError::validation("Target already exists."));
        }
        std::optional<AppError> failure;
        if (auto r = copy_vault_path_recursive(c, source, target, work); !r) {
          // Stopped by the end of the session: the container goes unsaved, nothing to undo.
          if (work.stop_requested()) return r;
          failure = std::move(r.error());
        } else if (work.stop_requested()) {
          return std::unexpected(stopped_by_session_end());
        } else if (auto f = hv::flush_container(c); !f) {
          failure = container_failure("Failed to save container: ", f.error());
        }
        if (!failure) return {};
        if (c.volume && hv::find_vault_entry(*c.volume, target)) {
          return std::unexpected(roll_back_incomplete_entry(c, target, std::move(*failure)));
        }
        return std::unexpected(std::move(*failure));
      });
}

void extract_from_hidden_vault_command(CommandContext& ctx) {
  auto vault_path = ctx.args.required<std::string>("vaultPath");
  if (!vault_path) return ctx.answer_args_error(vault_path.error());
  auto output_path = ctx.args.required<std::string>("outputPath");
  if (!output_path) return ctx.answer_args_error(output_path.error());
  AppState& state = *ctx.state;
  if (auto ok = validate_path_argument(*output_path); !ok) {
    return ctx.answer(std::unexpected(ok.error()));
  }
  if (ends_in_dot_component(*output_path)) {
    return ctx.answer(std::unexpected(AppError::validation("Output path has no file name")));
  }
  auto output = check_user_file_path(*output_path, "Output path", true);
  if (!output) return ctx.answer(std::unexpected(std::move(output.error())));
  auto path = normalize_target_path(*vault_path);
  if (!path) return ctx.answer(std::unexpected(std::move(path.error())));
  auto copy = take_session(state);
  if (!copy) return ctx.answer(std::unexpected(std::move(copy.error())));
  answer_from_blocking_pool(
      ctx,
      [state = ctx.state, copy = std::move(*copy), path = *path, output = *output]() -> BodyResult {
        std::uint64_t written = 0;
        VK_TRY(with_container_work(
            *state, copy->session, copy->ark, copy->epoch,
            [&](hv::OpenContainer& c, ContainerWork& work) -> std::expected<void, AppError> {
              auto stat = hv::stat_vault_path(c, path);
              if (!stat)
                return std::unexpected(container_failure("Failed to inspect file: ", stat.error()));
              if (stat->is_directory) {
                return std::unexpected(
                    AppError::validation("Directories cannot be exported directly."));
              }
              const auto slash = output.rfind('/');
              ExportTemp temp(slash == 0 ? "/" : output.substr(0, slash), output.substr(slash + 1));
              if (auto made = temp.create(); !made) return made;
              for (std::uint64_t offset = 0; offset < stat->size;) {
                // Stopped: the temporary file goes, no plain text stays on the host.
                if (work.stop_between_chunks()) return std::unexpected(stopped_by_session_end());
                const std::uint64_t window = std::min(kFileWindowBytes, stat->size - offset);
                auto bytes = hv::read_vault_file(c, path, offset, window);
                if (!bytes) {
                  return std::unexpected(
                      container_failure("Failed to read file chunk: ", bytes.error()));
                }
                if (auto w = temp.write_all(bytes->bytes()); !w) return w;
                offset += bytes->size() == 0 ? window : bytes->size();
              }
              if (work.stop_requested()) return std::unexpected(stopped_by_session_end());
              if (auto done = temp.commit(); !done) return done;
              written = stat->size;
              return {};
            },
            stopped_by_session_end()));
        return written;
      });
}

void plan_hidden_vault_folder_import_command(CommandContext& ctx) {
  auto source = ctx.args.required<std::string>("sourceDir");
  if (!source) return ctx.answer_args_error(source.error());
  if (auto ok = require_unlocked(*ctx.state); !ok) return ctx.answer(std::unexpected(ok.error()));
  if (auto ok = validate_path_argument(*source); !ok)
    return ctx.answer(std::unexpected(ok.error()));
  answer_from_blocking_pool(ctx, [source = *source]() -> BodyResult {
    auto plan = plan_folder_import_walk(source);
    if (!plan) return std::unexpected(std::move(plan.error()));
    return plan_json(*plan);
  });
}

}  // namespace vk::app
