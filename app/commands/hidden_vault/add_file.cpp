// Adding a file of the computer to the open hidden vault: streamed in 1 MiB chunks into a new
// entry, saved once, and rolled back when anything fails half-way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "hidden_vault/hidden_vault_commands.hpp"
#include "services/container_session/container_session.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/base/try.hpp"
#include "vk/base/unique_fd.hpp"
#include "vk/codec/utf8.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/volume_fs.hpp"

namespace vk::app {

namespace {

std::string os_error_text(int err) {
  return hv::IoError::os(err).message();
}

// Reads up to `len` bytes (fewer only at the end of the file).
std::expected<std::size_t, int> read_some(int fd, std::uint8_t* out, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::read(fd, out + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

AppError chunk_write_failure(const hv::HiddenVaultError& error) {
  return AppError::internal("Failed to write chunk into vault: " + error.message());
}

// One sealed chunk on its way to the file.
struct SealedChunk {
  std::vector<std::uint8_t> bytes;
  std::uint64_t plain_offset = 0;
  std::uint64_t plain_len = 0;
};

// Writes sealed chunks in order on a thread of its own while the caller reads and seals the next
// ones, so that sealing and the device's work overlap. Only this thread touches the container
// until finish().
class ChunkWriter {
 public:
  ChunkWriter(hv::OpenContainer& c, const hv::Uuid& id) : c_(c), id_(id), thread_([this] { run(); }) {}
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter() { (void)finish(); }

  // False once a write failed (nothing more is taken).
  bool push(SealedChunk chunk) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < kDepth || failure_; });
    if (failure_) return false;
    queue_.push_back(std::move(chunk));
    changed_.notify_all();
    return true;
  }

  // Waits for every chunk pushed; the first write failure, if any.
  std::optional<AppError> finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return failure_;
  }

 private:
  static constexpr std::size_t kDepth = 2;
  static constexpr std::uint64_t kWritebackBatch = 8 * 1048576;

  void run() {
    while (true) {
      SealedChunk chunk;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        chunk = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
      }
      if (auto r = write(chunk); !r) {
        std::lock_guard lock(mutex_);
        failure_ = chunk_write_failure(r.error());
        queue_.clear();
        changed_.notify_all();
        return;
      }
    }
  }

  hv::HvResult<void> write(const SealedChunk& chunk) {
    auto offset = hv::next_chunk_offset(c_);
    if (!offset) return std::unexpected(offset.error());
    const std::uint64_t region_len = c_.placement->length;
    const std::uint64_t len = chunk.bytes.size();
    if (*offset > region_len || region_len - *offset < len) {
      const std::uint64_t need =
          *offset > UINT64_MAX - len ? UINT64_MAX : *offset + len;
      return std::unexpected(hv::HiddenVaultError::insufficient_space(need, region_len));
    }
    if (!c_.file || !c_.file->is_open()) return std::unexpected(hv::HiddenVaultError::locked());
    const std::uint64_t at = c_.placement->base_offset + *offset;
    hv::WriteSet set;
    VK_TRY(hv::add_write_range(set, at, len));
    VK_TRY(hv::pwrite_within_ranges(*c_.file, at, chunk.bytes, set));
    // Writing back in larger batches keeps the device busy without a request per chunk.
    if (pending_len_ == 0) pending_at_ = at;
    pending_len_ = at + len - pending_at_;
    if (pending_len_ >= kWritebackBatch) {
      c_.file->start_writeback(pending_at_, pending_len_);
      pending_len_ = 0;
    }
    return hv::append_chunk_run(c_, id_, chunk.plain_offset, chunk.plain_len, *offset, len);
  }

  hv::OpenContainer& c_;
  hv::Uuid id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SealedChunk> queue_;
  bool done_ = false;
  std::optional<AppError> failure_;
  std::uint64_t pending_at_ = 0;
  std::uint64_t pending_len_ = 0;
  std::thread thread_;
};

// The copy was stopped between two chunks because the session ended; what was written is not
// referenced by anything saved.
AppError copy_interrupted() {
  return AppError::validation(std::string(kAddInterruptedByLock));
}

std::expected<void, AppError> copy_chunks(hv::OpenContainer& c, int fd, const std::string& target,
                                          std::uint64_t size, ContainerWork* work) {
  const auto changed = [&](std::uint64_t read) {
    return std::unexpected(AppError::io("File changed while importing: read " +
                                        std::to_string(read) + " of " + std::to_string(size) +
                                        " bytes"));
  };
  auto storage = hv::volume_storage_key(c);
  if (!storage) return std::unexpected(chunk_write_failure(storage.error()));
  if (!c.volume || !c.placement) return std::unexpected(chunk_write_failure(hv::HiddenVaultError::locked()));
  const hv::FileTableEntry* entry = hv::find_vault_entry(*c.volume, target);
  if (entry == nullptr) {
    return std::unexpected(chunk_write_failure(
        hv::HiddenVaultError::make(hv::HiddenVaultErrorKind::FileNotFound, target)));
  }
  const hv::Uuid id = entry->id;
  auto first_index = hv::total_chunk_count(entry->chunks);
  if (!first_index) return std::unexpected(chunk_write_failure(first_index.error()));
  const std::uint8_t volume_byte = c.volume_byte;

  SecretBuffer buffer = vk::memory::alloc_secret_buffer(kFileWindowBytes);
  std::optional<std::expected<void, AppError>> stopped;
  std::uint64_t offset = 0;
  std::uint32_t index = *first_index;
  ChunkWriter writer(c, id);
  while (offset < size) {
    if (work != nullptr && offset != 0 && work->stop_between_chunks()) {
      stopped = std::unexpected(copy_interrupted());
      break;
    }
    const std::size_t want = static_cast<std::size_t>(std::min(kFileWindowBytes, size - offset));
    auto n = read_some(fd, buffer.data(), want);
    if (!n) {
      stopped = std::unexpected(AppError::io("Failed to read file chunk: " + os_error_text(n.error())));
      break;
    }
    if (*n == 0) {
      stopped = changed(offset);  // the file shrank
      break;
    }
    auto sealed = vk::crypto::chacha20poly1305_seal(
        storage->bytes(), std::span<const std::uint8_t>(buffer.data(), *n),
        hv::chunk_aad(volume_byte, id, index));
    if (!sealed) {
      stopped = std::unexpected(chunk_write_failure(
          hv::hidden_vault_error_from_crypto(sealed.error(), "chunk encrypt: ")));
      break;
    }
    if (!writer.push({std::move(*sealed), offset, *n})) break;
    offset += *n;
    ++index;
  }
  if (auto failure = writer.finish()) return std::unexpected(std::move(*failure));
  if (stopped) return std::move(*stopped);
  if (work != nullptr && work->stop_requested()) return std::unexpected(copy_interrupted());
  // One byte more means the file grew while it was copied.
  std::uint8_t probe = 0;
  auto n = read_some(fd, &probe, 1);
  if (!n) return std::unexpected(AppError::io("Failed to read file chunk: " + os_error_text(n.error())));
  if (*n != 0) return changed(offset + *n);
  return {};
}

// A file of a planned folder import, opened one component at a time below the folder's own
// descriptor and never through a link: the plan skipped links, and one put in place since then
// must not lead the import out of the folder or to anything but a regular file.
struct BeneathOpen {
  int fd = -1;
  bool skipped = false;  // a link or no regular file where the plan saw one
  int error = 0;
};

BeneathOpen open_planned_file(const std::string& folder, const std::vector<std::string>& parts) {
  const auto failed = [](int at, const char* name, int err) {
    struct stat st {};
    const bool link = ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return link || err == ELOOP ? BeneathOpen{-1, true, 0} : BeneathOpen{-1, false, err};
  };
  int current = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (current < 0) return failed(AT_FDCWD, folder.c_str(), errno);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // No blocking open of a pipe or device that took the file's place.
    const int flags = last ? O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY
                           : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int next = ::openat(current, parts[i].c_str(), flags);
    const int err = errno;
    BeneathOpen out;
    if (next < 0) out = failed(current, parts[i].c_str(), err);
    ::close(current);
    if (next < 0) return out;
    current = next;
  }
  struct stat st {};
  if (::fstat(current, &st) != 0) {
    const int err = errno;
    ::close(current);
    return {-1, false, err};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(current);
    return {-1, true, 0};
  }
  const int status = ::fcntl(current, F_GETFL);
  if (status >= 0) (void)::fcntl(current, F_SETFL, status & ~O_NONBLOCK);
  return {current, false, 0};
}

// The components of `file` below `folder` (trailing "/" of the folder ignored), when it names
// something strictly inside it without "." or ".." steps.
std::optional<std::vector<std::string>> components_below(std::string_view file,
                                                         std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty() || folder.front() != '/' || folder == "/") return std::nullopt;
  if (!file.starts_with(folder) || file.size() <= folder.size() + 1 || file[folder.size()] != '/')
    return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = file.substr(folder.size() + 1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return parts;
}

}  // namespace

std::expected<void, AppError> import_file_content(hv::OpenContainer& c, int source_fd,
                                                  const std::string& target, std::uint64_t size,
                                                  ContainerWork* work) {
  if (auto r = hv::create_vault_file_entry(c, target, size); !r) {
    return std::unexpected(
        AppError::internal("Failed to allocate file in vault: " + r.error().message()));
  }
  std::optional<AppError> failure;
  if (auto copied = copy_chunks(c, source_fd, target, size, work); !copied) {
    // Stopped by the end of the session: nothing is saved or rolled back; the caller drops the
    // container with the unsaved entry.
    if (work != nullptr && work->stop_requested()) return copied;
    failure = std::move(copied.error());
  } else if (work != nullptr && work->stop_requested()) {
    return std::unexpected(copy_interrupted());
  } else if (auto f = hv::flush_container(c); !f) {
    failure = AppError::internal("Failed to save container: " + f.error().message());
  }
  if (!failure) return {};
  return std::unexpected(roll_back_incomplete_entry(c, target, std::move(*failure)));
}

void add_to_hidden_vault_command(CommandContext& ctx) {
  auto file_path = ctx.args.required<std::string>("filePath");
  if (!file_path) return ctx.answer_args_error(file_path.error());
  auto vault_path = ctx.args.optional<std::string>("vaultPath");
  if (!vault_path) return ctx.answer_args_error(vault_path.error());
  // Given by a folder import: the planned folder the file lies in.
  auto source_dir = ctx.args.optional<std::string>("sourceDir");
  if (!source_dir) return ctx.answer_args_error(source_dir.error());
  AppState& state = *ctx.state;
  if (auto ok = ensure_write_allowed(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  if (auto ok = require_not_decoy(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  if (auto ok = validate_path_argument(*file_path); !ok) {
    return ctx.answer(std::unexpected(ok.error()));
  }
  std::string source_path;
  std::optional<std::vector<std::string>> planned;
  if (*source_dir) {
    // The file is found below the folder's descriptor in the blocking section, which also tells
    // whether it is still the regular file the plan saw.
    if (auto ok = validate_path_argument(**source_dir); !ok) {
      return ctx.answer(std::unexpected(ok.error()));
    }
    planned = components_below(*file_path, **source_dir);
    if (!planned) {
      return ctx.answer(
          std::unexpected(AppError::validation("File is not inside the imported folder")));
    }
    // A file of an imported folder is read no more freely than a file added on its own: the
    // key folders stay out, whether named as the folder or reached below it.
    for (const std::string& path : {**source_dir, *file_path}) {
      if (auto ok = validate_user_path(path, "File", false); !ok) {
        return ctx.answer(std::unexpected(ok.error()));
      }
    }
  } else {
    auto source = check_user_file_path(*file_path, "File", false);
    if (!source) return ctx.answer(std::unexpected(std::move(source.error())));
    source_path = std::move(*source);
  }
  std::optional<std::string> given;
  if (*vault_path) {
    // The root is no file: an entry named "/" would corrupt the tree.
    auto normalised = normalize_target_path(**vault_path);
    if (!normalised) return ctx.answer(std::unexpected(std::move(normalised.error())));
    given = std::move(*normalised);
  }
  // Read before the session: a session that ends after this stops the copy.
  const std::uint64_t epoch = state.hidden_vault_session_epoch.load();
  auto session = refresh_hidden_vault_session(state);
  if (!session) return ctx.answer(std::unexpected(std::move(session.error())));
  struct Job {
    std::uint64_t epoch;
    HiddenVaultAccess session;
    std::optional<SecretBuffer> ark;
    std::string source;
    std::string name_source;
    std::optional<std::string> given;
    std::optional<std::string> folder;
    std::optional<std::vector<std::string>> planned;
  };
  auto job = std::make_shared<Job>(Job{epoch, std::move(*session), copy_unlocked_ark(state),
                                       std::move(source_path), *file_path, given, *source_dir,
                                       std::move(planned)});
  answer_from_blocking_pool(ctx, [state = ctx.state, job]() -> BodyResult {
    std::string target;
    std::uint64_t size = 0;
    std::optional<HiddenVaultSnapshot> snapshot;
    VK_TRY(with_container_work(
        *state, job->session, job->ark, job->epoch,
        [&](hv::OpenContainer& c, ContainerWork& work) -> std::expected<void, AppError> {
          int fd = -1;
          if (job->planned) {
            const BeneathOpen opened = open_planned_file(*job->folder, *job->planned);
            if (opened.skipped) {
              return std::unexpected(AppError::validation(std::string(kImportEntrySkipped)));
            }
            if (opened.fd < 0) {
              return std::unexpected(
                  AppError::io("Failed to open file: " + os_error_text(opened.error)));
            }
            fd = opened.fd;
          } else {
            // Never through a link, and never a blocking open: a pipe or device put in the
            // checked file's place since the check must not hold the container.
            fd = ::open(job->source.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
            if (fd < 0)
              return std::unexpected(AppError::io("Failed to open file: " + os_error_text(errno)));
          }
          const vk::base::UniqueFd closer(fd);
          struct stat st {};
          if (::fstat(fd, &st) != 0) {
            return std::unexpected(
                AppError::io("Failed to read file metadata: " + os_error_text(errno)));
          }
          if (!job->planned) {
            if (!S_ISREG(st.st_mode)) {
              return std::unexpected(AppError::validation(std::string(kSourceNotRegularFile)));
            }
            const int status = ::fcntl(fd, F_GETFL);
            if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
          }
          size = static_cast<std::uint64_t>(st.st_size);
          if (job->given) {
            target = *job->given;
          } else {
            const auto slash = job->name_source.rfind('/');
            std::string name = job->name_source.substr(slash == std::string::npos ? 0 : slash + 1);
            if (!vk::codec::is_valid_utf8(name)) name = "file";
            auto normalised = normalize_target_path(name);
            if (!normalised) return std::unexpected(std::move(normalised.error()));
            target = std::move(*normalised);
          }
          if (auto imported = import_file_content(c, fd, target, size, &work); !imported) {
            return imported;
          }
          auto built = build_hidden_vault_snapshot(c, volume_label(c));
          if (!built) return std::unexpected(std::move(built.error()));
          snapshot = std::move(*built);
          return {};
        },
        copy_interrupted()));
    const std::string folder = hv::vault_parent_path(target);
    auto entries = root_entries_without_playlists(*snapshot, folder);
    nlohmann::ordered_json j;
    j["vaultPath"] = target;
    j["sizeBytes"] = size;
    j["encrypted"] = true;
    j["directoryPath"] = folder;
    j["directoryEntries"] =
        vault_file_records_json(entries.value_or(std::vector<VaultFileRecord>{}));
    auto stored = store_hidden_vault_snapshot(
        *state, std::move(*snapshot),
        std::pair{job->session.opened_at_secs, job->session.opened_at_nanos});
    // The file is saved in the vault: a session that ended since has no picture to update, and
    // the answer still tells what happened.
    if (!stored && state->hidden_vault_session_epoch.load() == job->epoch) {
      return std::unexpected(std::move(stored.error()));
    }
    return j;
  });
}

}  // namespace vk::app
