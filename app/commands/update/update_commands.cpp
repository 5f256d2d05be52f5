#include "update/update_commands.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "program_version.hpp"
#include "services/update_check/update_check.hpp"
#include "vk/app/close_flow.hpp"
#include "vk/app/helper_placement.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/net_helper_client.hpp"
#include "vk/app/runtime.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/stegoseal/pinned_keys.hpp"
#include "vk/update/build_config.hpp"
#include "vk/update/installer_input.hpp"
#include "vk/update/program_file.hpp"
#include "vk/update/release.hpp"
#include "vk/update/versions.hpp"

#ifndef VORNAKITE_INSTALLER_PATH
#define VORNAKITE_INSTALLER_PATH "/usr/lib/vornakite/vornakite-update-installer"
#endif
#ifndef VORNAKITE_INSTALLED_PROGRAM
#define VORNAKITE_INSTALLED_PROGRAM "/usr/bin/vornakite-app"
#endif

namespace vk::app {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kNotAuthorized = "UPDATE_NOT_AUTHORIZED";
constexpr std::string_view kNotStaged = "UPDATE_NOT_STAGED";
constexpr std::string_view kVerifyFailed = "UPDATE_VERIFY_FAILED";
constexpr std::string_view kApplyNotAuthorised = "UPDATE_APPLY_NOT_AUTHORISED";
constexpr std::string_view kAppImageCode = "UPDATE_MANUAL_APPIMAGE";
constexpr std::string_view kAppImageMessage =
    "This copy runs as an AppImage and cannot replace itself. Download the new version from the "
    "VornaKite website.";
constexpr std::string_view kStagedName = "vornakite-update-staged.bin";
constexpr std::string_view kDownloadName = ".vornakite-update.download";
constexpr std::string_view kProbeName = ".vornakite-write-probe";

// ---- Seams ---------------------------------------------------------------------------------------

#if defined(VORNAKITE_TEST_HOOKS)
// Test builds only: the paths and the probe answer a test puts in place of the real ones.
struct Seams {
  std::mutex mutex;
  std::optional<std::string> own_executable;
  std::optional<bool> folder_writable;
  std::optional<std::string> pkexec;
  std::optional<std::string> installer;
  std::optional<std::string> installed_program;
};

Seams& seams() {
  static Seams s;
  return s;
}

#define VK_UPDATE_SEAM(member, fallback)                    \
  [&]() -> std::string {                                    \
    std::lock_guard lock(seams().mutex);                    \
    return seams().member ? *seams().member : (fallback);   \
  }()
#else
#define VK_UPDATE_SEAM(member, fallback) std::string(fallback)
#endif

std::expected<std::string, std::string> own_executable() {
  std::string fallback;
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) {
    fallback.clear();
  } else {
    fallback.assign(buffer, static_cast<std::size_t>(n));
  }
  auto path = VK_UPDATE_SEAM(own_executable, fallback);
  if (path.empty()) return std::unexpected(std::string(std::strerror(errno)));
  return path;
}

// ---- Small helpers -------------------------------------------------------------------------------

std::string hex(std::span<const std::uint8_t> bytes) {
  return stegoseal::lower_hex(bytes);
}

std::optional<Digest32> decode_digest(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  return stegoseal::parse_pinned_key_hex(text);
}

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_path(const std::string& path) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(path.data());
  const std::size_t n = path.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= n;
    std::uint32_t cp = len == 1 ? c : (c & (0xFF >> (len + 1)));
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    ok = ok && !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) &&
         !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(path, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    ::close(fd);
  }
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  ::close(fd);
  return out;
}

}  // namespace

#if defined(VORNAKITE_TEST_HOOKS)
namespace update_testing {
void set_own_executable(std::optional<std::string> path) {
  std::lock_guard lock(seams().mutex);
  seams().own_executable = std::move(path);
}
void set_folder_writable(std::optional<bool> writable) {
  std::lock_guard lock(seams().mutex);
  seams().folder_writable = writable;
}
void set_pkexec_path(std::optional<std::string> path) {
  std::lock_guard lock(seams().mutex);
  seams().pkexec = std::move(path);
}
void set_installer(std::optional<std::string> installer, std::optional<std::string> program) {
  std::lock_guard lock(seams().mutex);
  seams().installer = std::move(installer);
  seams().installed_program = std::move(program);
}
}  // namespace update_testing
#endif

void check_for_updates_command(CommandContext& ctx) {
  // The exchange may take the helper's whole request deadline: not on a command worker.
  (void)shared_runtime().spawn_blocking([ctx]() mutable {
    auto result = run_update_check(*ctx.state);
    if (!result) {
      ctx.answer(std::unexpected(std::move(result.error())));
      return;
    }
    ctx.answer(update_check_result_json(*result));
  });
}

// ---- Download ------------------------------------------------------------------------------------

std::uint64_t update_size_cap(std::optional<std::uint64_t> authorized_size) {
  return authorized_size && *authorized_size < kArtifactSizeCap ? *authorized_size
                                                                : kArtifactSizeCap;
}

std::expected<std::string, AppError> staged_update_path() {
  auto home = data_dir_path();
  if (!home) return std::unexpected(AppError::internal("Staging place unavailable: operation failed"));
  std::error_code error;
  fs::create_directories(*home, error);
  if (error) return std::unexpected(AppError::internal("Staging place unavailable: " + error.message()));
  return *home + "/" + std::string(kStagedName);
}

std::expected<std::string, AppError> download_path() {
  auto staged = staged_update_path();
  if (!staged) return std::unexpected(std::move(staged.error()));
  const std::string folder = update::parent_folder(*staged);
  if (folder.empty()) return std::unexpected(AppError::internal("Staging place has no folder"));
  return folder + "/" + std::string(kDownloadName);
}

std::expected<DownloadOutcome, std::string> download_update_stream(
    NetHelperProcessClient& client, const walletnet::Request& request,
    const std::string& destination, std::uint64_t cap) {
  if (client.helper_exited()) {
    VK_TRY(client.respawn_net_helper());
  }
  auto id = client.send_request(request);
  if (!id) return std::unexpected(std::move(id.error()));
  const int fd = ::open(destination.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string("cannot create download file"));
  const auto fail = [&](std::string text) -> std::expected<DownloadOutcome, std::string> {
    ::close(fd);
    ::unlink(destination.c_str());
    return std::unexpected(std::move(text));
  };
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::uint64_t total = 0;
  const auto& options = client.options();
  const auto overall = Clock::now() + options.download_total_deadline;
  for (;;) {
    const auto deadline = std::min(Clock::now() + options.download_frame_deadline, overall);
    auto frame = client.await_ipc_answer(deadline);
    if (!frame) return fail(std::move(frame.error()));
    if (frame->request_id != *id) {
      client.kill_net_helper();
      return fail("net-helper protocol: answer for another request");
    }
    switch (static_cast<walletnet::FrameKind>(frame->kind)) {
      case walletnet::FrameKind::Chunk: {
        const std::uint64_t n = frame->body.size();
        total = total > UINT64_MAX - n ? UINT64_MAX : total + n;
        if (total > cap) {
          client.kill_net_helper();
          return fail("update artifact exceeds the size cap");
        }
        blake3_hasher_update(&hasher, frame->body.data(), frame->body.size());
        if (!write_all(fd, frame->body)) return fail("cannot write download");
        continue;
      }
      case walletnet::FrameKind::Reply: {
        auto envelope = walletnet::read_ipc_response_envelope(frame->body);
        if (!envelope) return fail("failed to parse net-helper response");
        return fail(envelope->error ? *envelope->error : std::string("download failed"));
      }
      case walletnet::FrameKind::DownloadEnd: {
        auto end = walletnet::read_download_stream_end(frame->body);
        if (!end) return fail("net-helper end frame malformed");
        std::array<std::uint8_t, 32> digest{};
        blake3_hasher_finalize(&hasher, digest.data(), digest.size());
        const std::string digest_hex = hex(digest);
        if (end->size_bytes != total || end->binary_hash_hex != digest_hex) {
          return fail("download did not arrive as the helper counted it");
        }
        if (fsync(fd) != 0) return fail("cannot write download");
        ::close(fd);
        return DownloadOutcome{digest_hex, total};
      }
      default:
        client.kill_net_helper();
        return fail("net-helper protocol: unexpected frame");
    }
  }
}

std::expected<void, std::string> write_release_manifest(const std::string& staged_path,
                                                        const std::optional<std::string>& info) {
  const std::string path = update::release_manifest_path(staged_path);
  ::unlink(path.c_str());
  if (!info) return {};
  const auto text = update::release_manifest_text(*info);
  if (!text) return {};
  const std::string folder = update::parent_folder(path);
  std::string temp;
  int fd = -1;
  std::random_device random;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder + "/.vktmp-" + std::to_string(random()) + std::to_string(random());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const bool ok = write_all(fd, crypto::as_bytes(*text)) && fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int rename_error = ok ? errno : error;
    ::unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(rename_error)));
  }
  sync_folder(folder);
  return {};
}

namespace {

std::expected<Json, AppError> download_update(AppState& state) {
  std::optional<Digest32> hash;
  VK_TRY(state.authorized_update_artifact_hash.with([&](auto& h) { hash = h; }));
  if (!hash) return std::unexpected(AppError::validation(std::string(kNotAuthorized)));
  std::optional<std::uint64_t> size;
  {
    auto guard = lock_authorized_update_size(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    size = **guard;
  }
  const std::uint64_t cap = update_size_cap(size);
  if (std::getenv("APPIMAGE") != nullptr || update::packaged_as_appimage()) {
    return std::unexpected(AppError::not_available(kAppImageCode, std::string(kAppImageMessage)));
  }
  auto placed = place_net_helper();
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (placed->fd >= 0) ::close(placed->fd);
  auto started = start_net_helper(placed->path);
  if (!started) {
    return std::unexpected(AppError::io(
        "The matching helper at " + placed->path +
        " could not be started (the helper did not start or did not answer). If the VornaKite "
        "folder is on a drive that forbids running programs, move it or reinstall VornaKite."));
  }
  std::unique_ptr<NetHelperProcessClient> client = std::move(*started);
  auto target = download_path();
  if (!target) return std::unexpected(std::move(target.error()));
  ::unlink(target->c_str());

  const std::string hash_hex = hex(*hash);
  auto outcome = download_update_stream(
      *client,
      walletnet::Request{walletnet::Action::DownloadUpdateCdn,
                         walletnet::DownloadUpdateFromCdnRequest{hash_hex, cap}},
      *target, cap);
  if (!outcome) {
    // The first failure's text is not kept: the second attempt decides.
    outcome = download_update_stream(
        *client,
        walletnet::Request{walletnet::Action::DownloadUpdate,
                           walletnet::DownloadUpdateRequest{std::string(update::platform_text()),
                                                            std::string(kUpdateChannel), cap}},
        *target, cap);
  }
  client.reset();  // stops the private helper
  if (!outcome) {
    return std::unexpected(AppError::internal("Download failed: both download attempts failed"));
  }
  const auto digest = decode_digest(outcome->digest_hex);
  if (!digest || *digest != *hash) {
    ::unlink(target->c_str());
    return std::unexpected(AppError::validation(std::string(kVerifyFailed)));
  }
  auto staged = staged_update_path();
  if (!staged) {
    ::unlink(target->c_str());
    return std::unexpected(std::move(staged.error()));
  }
  if (::rename(target->c_str(), staged->c_str()) != 0) {
    const int error = errno;
    ::unlink(target->c_str());
    return std::unexpected(AppError::internal(std::string("Staging failed: ") + std::strerror(error)));
  }
  sync_folder(update::parent_folder(*staged));
  {
    auto guard = state.authorized_update_info.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (auto written = write_release_manifest(*staged, **guard); !written) {
      // A staged file without its manifest would only be refused later: remove both now.
      ::unlink(staged->c_str());
      return std::unexpected(AppError::internal("Staging failed: " + written.error()));
    }
  }
  return Json{{"stagedPath", lossy_path(*staged)}, {"sizeBytes", outcome->size}};
}

}  // namespace

void download_update_command(CommandContext& ctx) {
  // Up to two attempts of up to 600 s each: on the blocking pool.
  (void)shared_runtime().spawn_blocking([ctx]() mutable { ctx.answer(download_update(*ctx.state)); });
}

// ---- Installation --------------------------------------------------------------------------------

namespace {

std::expected<void, AppError> install_with_privileges(const std::string& program,
                                                      const std::string& staged_path,
                                                      std::span<const std::uint8_t> bytes) {
  const std::string installed = VK_UPDATE_SEAM(installed_program, VORNAKITE_INSTALLED_PROGRAM);
  // The installer serves exactly one program file; any other copy cannot be updated by it.
  if (program != installed) {
    return std::unexpected(AppError::validation(std::string(kApplyNotAuthorised)));
  }
  const auto manifest = read_whole(update::release_manifest_path(staged_path));
  const std::string manifest_text =
      manifest ? std::string(manifest->begin(), manifest->end()) : std::string();
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::unexpected(
        AppError::internal(std::string("Authorisation could not be requested: ") + std::strerror(errno)));
  }
  const std::string pkexec = VK_UPDATE_SEAM(pkexec, "/usr/bin/pkexec");
  const std::string installer = VK_UPDATE_SEAM(installer, VORNAKITE_INSTALLER_PATH);
  launcher::SpawnRequest spawn;
  spawn.path = pkexec;
  spawn.argv = {pkexec, installer};
  spawn.stdin_fd = pipe_fds[0];
  spawn.stdout_fd = launcher::kInherit;
  spawn.stderr_fd = launcher::kInherit;
  auto started = launcher::spawn_waitable(spawn);
  ::close(pipe_fds[0]);
  if (!started) {
    ::close(pipe_fds[1]);
    return std::unexpected(AppError::internal("Authorisation could not be requested: " + started.error()));
  }
  // A failed write only stops the writing: the installer's own checks then refuse.
  if (write_all(pipe_fds[1], update::installer_header(manifest_text))) {
    (void)write_all(pipe_fds[1], bytes);
  }
  ::close(pipe_fds[1]);
  auto status = launcher::await_exit(started->status_fd);
  ::close(started->status_fd);
  if (!status) {
    return std::unexpected(AppError::internal("Authorisation could not be requested: " + status.error()));
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected(AppError::validation(std::string(kApplyNotAuthorised)));
  }
  ::unlink(staged_path.c_str());
  return {};
}

// The staged release's manifest judged against the version record of the program file at
// `program`, read from the file as the installer reads it; an unreadable record refuses.
bool newer_than_program_file(const std::string& program, const std::string& staged_path,
                             std::span<const std::uint8_t> bytes) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const std::optional<std::string> installed = installer::read_program_version(fd);
  ::close(fd);
  if (!installed || !update::parse_release_version(*installed)) return false;
  const auto manifest = read_whole(update::release_manifest_path(staged_path));
  if (!manifest) return false;
  const std::string text(manifest->begin(), manifest->end());
  return update::verify_release_proof_text(text, update::platform_text(),
                                           hex(crypto::blake3_hash(bytes)),
                                           update::load_release_keys(), *installed);
}

bool folder_writable(const std::string& folder) {
#if defined(VORNAKITE_TEST_HOOKS)
  {
    std::lock_guard lock(seams().mutex);
    if (seams().folder_writable) return *seams().folder_writable;
  }
#endif
  const std::string probe = folder + "/" + std::string(kProbeName);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::unlink(probe.c_str());
  ::close(fd);
  return true;
}

}  // namespace

std::expected<void, AppError> install_staged_update(const std::string& staged_path,
                                                    std::span<const std::uint8_t> bytes) {
  auto program = own_executable();
  if (!program) return std::unexpected(AppError::internal("Own path unknown: " + program.error()));
  const std::string folder = update::parent_folder(*program);
  if (folder.empty()) return std::unexpected(AppError::internal("Own folder unknown"));

  if (folder_writable(folder)) {
    // As the installer does: the release must be newer than the program file it replaces, which an
    // earlier update may have made newer than this running build.
    if (!newer_than_program_file(*program, staged_path, bytes)) {
      ::unlink(staged_path.c_str());
      ::unlink(update::release_manifest_path(staged_path).c_str());
      return std::unexpected(AppError::validation(std::string(kVerifyFailed)));
    }
    auto replaced = update::replace_program_file(*program, bytes);
    if (!replaced) {
      using Step = update::ReplaceStep;
      const auto& f = replaced.error();
      const std::string text = f.step == Step::MarkExecutable ? "Marking the update executable failed: "
                               : f.step == Step::Backup ? "Setting the running binary aside failed: "
                                                        : "Moving the update in failed: ";
      return std::unexpected(AppError::internal(text + f.text));
    }
    ::unlink(staged_path.c_str());
  } else if (auto installed = install_with_privileges(*program, staged_path, bytes); !installed) {
    return installed;
  }

  // The new program waits for this process to be gone before it starts up.
  launcher::SpawnRequest relaunch;
  relaunch.path = *program;
  relaunch.argv = {*program, "--relaunch-wait", std::to_string(getpid())};
  relaunch.stdin_fd = launcher::kInherit;
  relaunch.stdout_fd = launcher::kInherit;
  relaunch.stderr_fd = launcher::kInherit;
  (void)launcher::spawn(relaunch);
  return {};
}

namespace {

std::expected<Json, AppError> apply_staged_update(const std::shared_ptr<AppState>& state,
                                                  const std::shared_ptr<AppHandle>& app) {
  std::optional<Digest32> hash;
  VK_TRY(state->authorized_update_artifact_hash.with([&](auto& h) { hash = h; }));
  if (!hash) return std::unexpected(AppError::validation(std::string(kNotAuthorized)));
  auto staged = staged_update_path();
  if (!staged) return std::unexpected(std::move(staged.error()));
  const auto bytes = read_whole(*staged);
  if (!bytes) return std::unexpected(AppError::validation(std::string(kNotStaged)));

  const auto refuse = [&](bool with_manifest) {
    ::unlink(staged->c_str());
    if (with_manifest) ::unlink(update::release_manifest_path(*staged).c_str());
    return std::unexpected(AppError::validation(std::string(kVerifyFailed)));
  };
  if (crypto::blake3_hash(*bytes) != *hash) return refuse(false);
  auto program = own_executable();
  if (!program) return refuse(false);
  std::array<std::uint8_t, 20> head{};
  {
    std::ifstream file(*program, std::ios::binary);
    if (!file.read(reinterpret_cast<char*>(head.data()), head.size())) return refuse(false);
  }
  if (!update::elf_header_matches(head, *bytes)) return refuse(false);
  if (!update::verify_release_manifest(*staged, update::platform_text(), hex(*hash),
                                       update::load_release_keys())) {
    return refuse(true);
  }
  VK_TRY(install_staged_update(*staged, *bytes));
  exit_after_update_delay(app);
  return Json(nullptr);
}

}  // namespace

void apply_staged_update_command(CommandContext& ctx) {
  // The authorisation dialog may take as long as the user does: on the blocking pool.
  (void)shared_runtime().spawn_blocking(
      [ctx]() mutable { ctx.answer(apply_staged_update(ctx.state, ctx.app)); });
}

// ---- Update notice -------------------------------------------------------------------------------

std::optional<std::string> read_update_marker(const std::string& path) {
  const auto bytes = read_whole(path);
  if (!bytes) return std::nullopt;
  ::unlink(path.c_str());
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > 32) return std::nullopt;
  for (const char c : text) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return std::string(text);
}

void take_update_notice_command(CommandContext& ctx) {
  const auto regular = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  std::optional<std::string> first;
  if (auto home = data_dir_path()) first = *home + "/updated";
  std::optional<std::string> answer;
  if (first && regular(*first)) {
    answer = read_update_marker(*first);
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    const std::string second = (fs::path(home) / ".vornakite" / "updated").string();
    if ((!first || fs::path(second) != fs::path(*first)) && regular(second)) {
      answer = read_update_marker(second);
    }
  }
  ctx.answer(answer ? Json(*answer) : Json(nullptr));
}

}  // namespace vk::app
