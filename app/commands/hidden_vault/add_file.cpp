// Adding a file of the computer to the open hidden vault: streamed in 1 MiB chunks into a new
// entry, saved once, and rolled back when anything fails half-way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "hidden_vault/hidden_vault_commands.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/codec/utf8.hpp"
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

std::expected<void, AppError> copy_chunks(hv::OpenContainer& c, int fd, const std::string& target,
                                          std::uint64_t size) {
  SecretBuffer buffer = vk::memory::alloc_secret_buffer(kFileWindowBytes);
  std::uint64_t offset = 0;
  const auto changed = [&](std::uint64_t read) {
    return std::unexpected(AppError::io("File changed while importing: read " +
                                        std::to_string(read) + " of " + std::to_string(size) +
                                        " bytes"));
  };
  while (offset < size) {
    const std::size_t want = static_cast<std::size_t>(std::min(kFileWindowBytes, size - offset));
    auto n = read_some(fd, buffer.data(), want);
    if (!n) return std::unexpected(AppError::io("Failed to read file chunk: " + os_error_text(n.error())));
    if (*n == 0) return changed(offset);  // the file shrank
    if (auto w = hv::write_vault_file_chunk(c, target, offset,
                                            std::span<const std::uint8_t>(buffer.data(), *n));
        !w) {
      return std::unexpected(
          AppError::internal("Failed to write chunk into vault: " + w.error().message()));
    }
    offset += *n;
  }
  // One byte more means the file grew while it was copied.
  std::uint8_t probe = 0;
  auto n = read_some(fd, &probe, 1);
  if (!n) return std::unexpected(AppError::io("Failed to read file chunk: " + os_error_text(n.error())));
  if (*n != 0) return changed(offset + *n);
  return {};
}

}  // namespace

std::expected<void, AppError> import_file_content(hv::OpenContainer& c, int source_fd,
                                                  const std::string& target, std::uint64_t size) {
  if (auto r = hv::create_vault_file_entry(c, target, size); !r) {
    return std::unexpected(
        AppError::internal("Failed to allocate file in vault: " + r.error().message()));
  }
  std::optional<AppError> failure;
  if (auto copied = copy_chunks(c, source_fd, target, size); !copied) {
    failure = std::move(copied.error());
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
  AppState& state = *ctx.state;
  if (auto ok = ensure_write_allowed(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  if (auto ok = require_not_decoy(state); !ok) return ctx.answer(std::unexpected(ok.error()));
  if (auto ok = validate_path_argument(*file_path); !ok) {
    return ctx.answer(std::unexpected(ok.error()));
  }
  auto source = check_user_file_path(*file_path, "File", false);
  if (!source) return ctx.answer(std::unexpected(std::move(source.error())));
  std::optional<std::string> given;
  if (*vault_path) {
    // The root is no file: an entry named "/" would corrupt the tree.
    auto normalised = normalize_target_path(**vault_path);
    if (!normalised) return ctx.answer(std::unexpected(std::move(normalised.error())));
    given = std::move(*normalised);
  }
  auto session = refresh_hidden_vault_session(state);
  if (!session) return ctx.answer(std::unexpected(std::move(session.error())));
  struct Job {
    HiddenVaultAccess session;
    std::optional<SecretBuffer> ark;
    std::string source;
    std::string name_source;
    std::optional<std::string> given;
  };
  auto job = std::make_shared<Job>(
      Job{std::move(*session), copy_unlocked_ark(state), std::move(*source), *file_path, given});
  answer_from_blocking_pool(ctx, [state = ctx.state, job]() -> BodyResult {
    std::string target;
    std::uint64_t size = 0;
    std::optional<HiddenVaultSnapshot> snapshot;
    auto r = with_session_container_context(
        *state, job->session, job->ark, [&](hv::OpenContainer& c) -> std::expected<void, AppError> {
          const int fd = ::open(job->source.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return std::unexpected(AppError::io("Failed to open file: " + os_error_text(errno)));
          struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
          } closer{fd};
          struct stat st {};
          if (::fstat(fd, &st) != 0) {
            return std::unexpected(AppError::io("Failed to read file metadata: " + os_error_text(errno)));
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
          if (auto imported = import_file_content(c, fd, target, size); !imported) return imported;
          auto built = build_hidden_vault_snapshot(c, volume_label(c));
          if (!built) return std::unexpected(std::move(built.error()));
          snapshot = std::move(*built);
          return {};
        });
    if (!r) return std::unexpected(std::move(r.error()));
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
    if (!stored) return std::unexpected(std::move(stored.error()));
    return j;
  });
}

}  // namespace vk::app
