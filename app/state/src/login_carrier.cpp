#include "vk/app/login_carrier.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"
#include "vk/base/unique_fd.hpp"
#include "vk/codec/utf8.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/auth/storage_path.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/binding_seed.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using vk::auth::LoginStegoPayloadV1;
using vk::auth::StegoEntryList;
using vk::memory::SecretBuffer;
using vk::memory::SecureBytes;

std::string errno_text(int err) {
  return std::strerror(err);
}

// Flushes a folder to stable storage, retrying while a signal interrupts the flush.
int fsync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = rc != 0 ? errno : 0;
  ::close(fd);
  return err;
}

// The flush installed unless a test puts its own in; a type of its own, so that a writer holding
// the folder open can tell it from a test's and flush its descriptor instead.
struct FolderFlushByPath {
  int operator()(const fs::path& folder) const { return fsync_folder(folder); }
};

std::mutex g_services_mutex;
CarrierServices& services_slot() {
  static CarrierServices services{
      make_login_carrier_codec(),
      []() -> std::expected<SecretBuffer, std::string> {
        auto seed = vk::hardware::get_hardware_binding_seed();
        if (!seed) return std::unexpected(seed.error().debug());
        return std::move(*seed);
      },
      [](std::span<std::uint8_t> out) { return vk::crypto::fill_os_random(out); },
      nullptr,  // the write path's own exchange on folder descriptors
      FolderFlushByPath{},
  };
  return services;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string hex24(std::span<const std::uint8_t, 12> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(24);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

bool is_absolute_env(const char* value) {
  return value != nullptr && *value == '/';
}

// The staging folder inside the data folder, when the picture's folder lies in a cloud-synced
// folder and the staging folder is on the same device; otherwise none.
std::optional<fs::path> cloud_staging_folder(const fs::path& folder) {
  bool cloud = false;
  for (const auto& component : vk::auth::split_path_components(folder.string())) {
    if (vk::auth::classify_cloud_path(component)) {
      cloud = true;
      break;
    }
  }
  if (!cloud) return std::nullopt;
  auto data = app_data_folder();
  if (!data) return std::nullopt;
  const fs::path staging = *data / "staging";
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::nullopt;
  (void)::chmod(staging.c_str(), 0700);
  struct stat staging_stat {};
  struct stat folder_stat {};
  if (::stat(staging.c_str(), &staging_stat) != 0 || ::stat(folder.c_str(), &folder_stat) != 0) {
    return std::nullopt;
  }
  if (staging_stat.st_dev != folder_stat.st_dev) return std::nullopt;
  return staging;
}

std::expected<fs::path, AppError> staging_name_in(const fs::path& folder) {
  std::array<std::uint8_t, 12> random{};
  if (const int err = carrier_services().random(random); err != 0) {
    return std::unexpected(AppError::internal("RNG for temp path failed: " + errno_text(err)));
  }
  return folder / ("." + hex24(random));
}

std::expected<void, std::string> create_exclusive(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  ::close(fd);
  return {};
}

// Removes the staging file on every failure path before the rename succeeded.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path path) : path_(std::move(path)) {}
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  ~StagingGuard() {
    if (armed_) (void)::unlink(path_.c_str());
  }
  void disarm() { armed_ = false; }
  [[nodiscard]] const fs::path& path() const { return path_; }
  void rearm(fs::path path) {
    path_ = std::move(path);
    armed_ = true;
  }

 private:
  fs::path path_;
  bool armed_ = true;
};

// The staging file lies in the data folder and a rename into the picture's folder crossed file
// systems (a bind mount shares the device number): copy it into a second staging file beside the
// picture, flush that, and rename inside the picture's folder.
// A staging file and its open descriptor: just before the rename, the name must still name the
// file this descriptor wrote (see `still_names`).
struct HeldStaging {
  fs::path path;
  int fd = -1;
};

std::expected<HeldStaging, AppError> copy_beside(const fs::path& staging, const fs::path& folder,
                                                 mode_t mode) {
  auto beside = staging_name_in(folder);
  if (!beside) return std::unexpected(std::move(beside.error()));
  const int in = ::open(staging.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0)
    return std::unexpected(AppError::internal("Atomic rename failed: " + errno_text(errno)));
  const int out =
      ::open(beside->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(AppError::internal("Atomic rename failed: " + errno_text(err)));
  }
  StagingGuard guard(*beside);
  std::array<std::uint8_t, 65536> buffer{};
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (err != 0) break;
  }
  if (err == 0 && ::fchmod(out, mode) != 0) err = errno;
  if (err == 0 && ::fsync(out) != 0) err = errno;
  ::close(in);
  if (err != 0) {
    ::close(out);
    return std::unexpected(AppError::internal("Atomic rename failed: " + errno_text(err)));
  }
  guard.disarm();
  return HeldStaging{*beside, out};
}

// True when `path` (not followed if it is a link) is the file open as `fd`: a process that can
// write into the folder could have put a link or another file in its place since it was written.
bool still_names(const fs::path& path, int fd) {
  struct stat named {};
  struct stat held {};
  if (::fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (::fstat(fd, &held) != 0) return false;
  return S_ISREG(named.st_mode) && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// What names a file, without following a link: device and inode of a regular file.
struct EntryIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const EntryIdentity&) const = default;
};

std::optional<EntryIdentity> regular_entry(int folder, const std::string& name,
                                           mode_t* mode = nullptr) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  if (mode != nullptr) *mode = st.st_mode & 07777;
  return EntryIdentity{st.st_dev, st.st_ino};
}

std::optional<EntryIdentity> held_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return EntryIdentity{st.st_dev, st.st_ino};
}

// The last known identity of each login picture this process saves, by the picture's path: the
// file it opened or last wrote there. A file with that identity is never removed as a stale
// staging copy, whatever its name.
std::mutex g_known_mutex;
std::map<std::string, EntryIdentity>& known_pictures() {
  static std::map<std::string, EntryIdentity> known;
  return known;
}

void remember_picture(const fs::path& picture, const EntryIdentity& identity, bool replace) {
  std::lock_guard lock(g_known_mutex);
  auto& known = known_pictures();
  if (replace) {
    known[picture.string()] = identity;
  } else {
    known.emplace(picture.string(), identity);
  }
}

std::optional<EntryIdentity> known_picture(const fs::path& picture) {
  std::lock_guard lock(g_known_mutex);
  const auto& known = known_pictures();
  const auto it = known.find(picture.string());
  if (it == known.end()) return std::nullopt;
  return it->second;
}

int exchange_entries(int from_folder, const std::string& from, int to_folder,
                     const std::string& to) {
  return ::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_EXCHANGE) == 0
             ? 0
             : errno;
}

// The outcome of putting the staging copy in place of the picture.
enum class CommitResult { Done, StagingReplaced, PictureReplaced, Failed };

using CommitHook = std::function<void(CommitPoint)>;

// Puts the held staging copy in place of the picture, both named relative to folders opened
// once. The two names are exchanged in one step, and only then checked by device and inode: the
// picture's name must name the file this save wrote and flushed, and the staging name the picture
// that was read at the start. Another process that can write into the folder may change either
// name at any moment, so the answer rests on what the two names hold after the exchange:
// - the picture's name names this save's copy: the save stands (the picture's bytes are under
//   its name); the replaced picture is removed only while the staging name still names it;
// - the staging name names the picture that was read (our copy went elsewhere, or something
//   was put in its place before the exchange): the exchange is undone, which puts the picture
//   back under its own name, and the save fails;
// - the staging name names this save's copy: exchanged once more, which puts the copy under the
//   picture's name, and the answer is looked at again.
// Entries are only ever exchanged here, never renamed over, so nothing that was renamed in is
// lost, and a picture never stays under a staging name that the next save's sweep looks at.
CommitResult commit_staging(int staging_folder, const std::string& staging_name, int held_fd,
                            int picture_folder, const std::string& picture_name,
                            const EntryIdentity& picture, int& err, const CommitHook& hook) {
  err = 0;
  const auto ours = held_identity(held_fd);
  if (!ours || regular_entry(staging_folder, staging_name) != ours) {
    return CommitResult::StagingReplaced;
  }
  if (regular_entry(picture_folder, picture_name) != picture) return CommitResult::PictureReplaced;
  if (hook) hook(CommitPoint::BeforeExchange);
  err = exchange_entries(staging_folder, staging_name, picture_folder, picture_name);
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // A file system without the exchange: the plain rename after the checks above.
    if (::renameat(staging_folder, staging_name.c_str(), picture_folder, picture_name.c_str()) !=
        0) {
      err = errno;
      return CommitResult::Failed;
    }
    err = 0;
    return regular_entry(picture_folder, picture_name) == ours ? CommitResult::Done
                                                                : CommitResult::StagingReplaced;
  }
  if (err != 0) return CommitResult::Failed;
  if (hook) hook(CommitPoint::AfterExchange);
  std::optional<CommitResult> refused;
  bool looked_again = false;
  // Each round either settles or exchanges once; a writer that keeps exchanging the two names
  // in step with this loop gets a failure, never a picture left under the staging name by us.
  for (int round = 0; round < 6; ++round) {
    const auto named = regular_entry(picture_folder, picture_name);
    const auto staged = regular_entry(staging_folder, staging_name);
    if (named == ours && !refused) {
      if (!looked_again) {
        // Checked; the names are looked at once more right before the answer.
        looked_again = true;
        if (hook) hook(CommitPoint::AfterChecks);
        continue;
      }
      if (staged == picture) (void)::unlinkat(staging_folder, staging_name.c_str(), 0);
      return CommitResult::Done;
    }
    if (named == picture) return refused.value_or(CommitResult::StagingReplaced);
    if (staged == picture) {
      // The picture's name names something other than the picture: put the picture back there.
      if (!refused) {
        refused = named == ours ? CommitResult::PictureReplaced : CommitResult::StagingReplaced;
      }
    } else if (staged != ours) {
      // Neither name holds the picture and the staging name not the copy: nothing to put back.
      // The copy under the picture's name is the picture now.
      return named == ours ? CommitResult::Done : refused.value_or(CommitResult::StagingReplaced);
    }
    if (exchange_entries(staging_folder, staging_name, picture_folder, picture_name) != 0) {
      return refused.value_or(CommitResult::StagingReplaced);
    }
  }
  return refused.value_or(CommitResult::StagingReplaced);
}

// Staging copies are named by a dot and 24 lower-case hexadecimal digits.
bool is_staging_name(std::string_view name) {
  if (name.size() != 25 || name[0] != '.') return false;
  return name.find_first_not_of("0123456789abcdef", 1) == std::string_view::npos;
}

// Removes the staging copies a crashed save left in a folder: regular files under a staging name,
// except those `keep` keeps (the login picture's writer keeps the picture and any file that holds
// a readable login payload). Called only under the folder's exclusive lock, so none of them
// belongs to a running save.
void sweep_staging_copies(int folder, const fs::path& path, const StagingKeep& keep) {
  const int listing = ::dup(folder);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  ::rewinddir(dir);
  std::vector<std::string> stale;
  while (const dirent* item = ::readdir(dir)) {
    if (!is_staging_name(item->d_name)) continue;
    if (regular_entry(folder, item->d_name)) stale.emplace_back(item->d_name);
  }
  ::closedir(dir);
  if (keep) std::erase_if(stale, [&](const std::string& name) { return keep(path / name); });
  for (const auto& name : stale) (void)::unlinkat(folder, name.c_str(), 0);
}

}  // namespace

void install_carrier_services(CarrierServices services) {
  std::lock_guard lock(g_services_mutex);
  auto& slot = services_slot();
  if (services.codec) slot.codec = std::move(services.codec);
  if (services.hardware_seed) slot.hardware_seed = std::move(services.hardware_seed);
  if (services.random) slot.random = std::move(services.random);
  slot.rename_file = std::move(services.rename_file);  // none: the write path's own exchange
  if (services.sync_folder) slot.sync_folder = std::move(services.sync_folder);
  slot.before_rename = std::move(services.before_rename);  // none unless a test sets it
  slot.open_unnamed_file = std::move(services.open_unnamed_file);  // likewise
  slot.at_commit_point = std::move(services.at_commit_point);      // likewise
  slot.at_file_write_step = std::move(services.at_file_write_step);  // likewise
}

CarrierServices carrier_services() {
  std::lock_guard lock(g_services_mutex);
  return services_slot();
}

void reach_file_write_step(FileWriteStep step) {
  std::function<void(FileWriteStep)> hook;
  {
    std::lock_guard lock(g_services_mutex);
    hook = services_slot().at_file_write_step;
  }
  if (hook) hook(step);
}

std::expected<StagingFolderHold, AppError> StagingFolderHold::acquire(const fs::path& folder,
                                                                      bool sweep,
                                                                      const StagingKeep& keep) {
  const fs::path opened = folder.empty() ? fs::path(".") : folder;
  const int fd = ::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(AppError::internal("Create temp file failed: " + errno_text(errno)));
  }
  StagingFolderHold hold(fd);
  // The exclusive lock is free only while no write holds the folder: then every staging copy in
  // it is a crashed save's. The shared lock that follows is taken before this write's own copy
  // exists. A file system without locks gets neither lock and no sweep.
  if (sweep && ::flock(fd, LOCK_EX | LOCK_NB) == 0) sweep_staging_copies(fd, opened, keep);
  hold.lock_shared();
  return hold;
}

std::expected<StagingFolderHold, AppError> StagingFolderHold::acquire_at(int folder_fd) {
  // A description of its own, so that the lock lives exactly as long as the hold; "." names the
  // folder the descriptor holds, whatever its path names now.
  const int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(AppError::internal("Create temp file failed: " + errno_text(errno)));
  }
  StagingFolderHold hold(fd);
  hold.lock_shared();
  return hold;
}

void StagingFolderHold::lock_shared() const {
  int rc;
  do {
    rc = ::flock(fd_.get(), LOCK_SH);
  } while (rc != 0 && errno == EINTR);
}

int rename_carrier_file(const fs::path& from, const fs::path& to) {
  if (const auto services = carrier_services(); services.rename_file) {
    return services.rename_file(from, to);
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int rename_carrier_file_in(int from_folder_fd, const fs::path& from, int to_folder_fd,
                           const fs::path& to) {
  if (const auto services = carrier_services(); services.rename_file) {
    return services.rename_file(from, to);
  }
  const int rc =
      ::renameat(from_folder_fd, from.filename().c_str(), to_folder_fd, to.filename().c_str());
  return rc == 0 ? 0 : errno;
}

int sync_carrier_folder(int folder_fd, const fs::path& folder) {
  if (const auto services = carrier_services();
      services.sync_folder && services.sync_folder.target<FolderFlushByPath>() == nullptr) {
    return services.sync_folder(folder);
  }
  int rc;
  do {
    rc = ::fsync(folder_fd);
  } while (rc != 0 && errno == EINTR);
  return rc != 0 ? errno : 0;
}

std::optional<fs::path> app_data_folder() {
  // An XDG variable counts only when it is set, not empty and absolute.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); is_absolute_env(xdg)) {
    return fs::path(xdg) / "vornakite";
  }
  if (const char* home = std::getenv("HOME"); is_absolute_env(home)) {
    return fs::path(home) / ".local" / "share" / "vornakite";
  }
  return std::nullopt;
}

// ---- Steps
// ---------------------------------------------------------------------------------------

std::expected<CarrierKind, AppError> require_png_carrier_path(std::string_view path) {
  const std::string name = fs::path(std::string(path)).filename().string();
  std::string extension;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name != "..") {
    extension = name.substr(dot + 1);
    if (!vk::codec::is_valid_utf8(extension)) extension.clear();
  }
  extension = to_lower_ascii(extension);
  if (extension == "png") return CarrierKind::Png;
  return std::unexpected(
      AppError::validation("Unsupported Login-Stego carrier type: " + extension + ". Use PNG."));
}

std::optional<SecureBytes> get_cached_login_stego_key(AppState& state) {
  auto guard = state.login_stego_key_cache.lock_ignoring_poison();
  if (state.login_stego_key_cache.poisoned() || !guard->has_value()) return std::nullopt;
  const auto bytes = (*guard)->bytes();
  return SecureBytes(bytes.begin(), bytes.end());
}

std::expected<SecureBytes, AppError> load_login_stego_hw_seed() {
  auto seed = carrier_services().hardware_seed();
  if (!seed)
    return std::unexpected(AppError::internal("Hardware key derivation failed: " + seed.error()));
  const auto bytes = seed->bytes();
  return SecureBytes(bytes.begin(), bytes.end());
}

std::expected<void, AppError> cache_login_stego_key(AppState& state, ByteView key) {
  auto guard = state.login_stego_key_cache.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  **guard = vk::memory::copy_secret_from_slice(key);
  return {};
}

std::expected<void, AppError> join_store_entries_with_secrets(const SessionEntryStore& store,
                                                              LoginStegoPayloadV1& payload) {
  auto joined = open_all_store_entries(store);
  if (!joined) return std::unexpected(std::move(joined.error()));
  vk::auth::zeroize_stego_entries(payload.entries);
  payload.entries = clone_stego_entries(*joined);
  vk::auth::zeroize_stego_entries(*joined);
  return {};
}

std::expected<void, AppError> assemble_entries_for_save(AppState& state,
                                                        LoginStegoPayloadV1& payload) {
  auto store = state.session_entry_store.lock();
  if (!store) return std::unexpected(std::move(store.error()));
  if (!(*store)->has_value()) {
    return std::unexpected(AppError::internal(
        "Session store missing during write; refusing to persist an empty vault"));
  }
  return join_store_entries_with_secrets(***store, payload);
}

LoginStegoPayloadV1 clone_login_stego_payload(const LoginStegoPayloadV1& payload) {
  return payload;  // every field is a deep copy
}

std::expected<std::optional<SealedStoreEntryList>, AppError> move_entries_into_session_store(
    AppState& state, LoginStegoPayloadV1& payload) {
  auto store = state.session_entry_store.lock();
  if (!store) return std::unexpected(std::move(store.error()));
  StegoEntryList taken = std::move(payload.entries);
  payload.entries = StegoEntryList{};
  if (!(*store)->has_value()) {
    vk::auth::zeroize_stego_entries(taken);
    return std::optional<SealedStoreEntryList>{};
  }
  auto sealed = seal_store_entries((**store)->key.bytes(), taken);
  vk::auth::zeroize_stego_entries(taken);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return std::optional<SealedStoreEntryList>(std::move(*sealed));
}

std::expected<fs::path, AppError> make_carrier_staging_path(const fs::path& picture) {
  const fs::path folder = picture.parent_path();
  if (folder.empty())
    return std::unexpected(AppError::validation("Output path has no parent directory"));
  const auto staging = cloud_staging_folder(folder);
  return staging_name_in(staging ? *staging : folder);
}

void release_carrier_pin(AppState& state) {
  auto guard = state.carrier_pin.lock_ignoring_poison();
  if (state.carrier_pin.poisoned()) return;
  guard->reset();
}

std::expected<void, AppError> replace_session_store_entries(AppState& state,
                                                            SealedStoreEntryList entries) {
  auto store = state.session_entry_store.lock();
  if (!store) return std::unexpected(std::move(store.error()));
  if ((*store)->has_value()) (**store)->entries = std::move(entries);
  return {};
}

std::size_t login_padded_size(std::size_t payload_len, std::size_t decoy_len,
                              std::size_t current_padded) {
  const std::size_t need = std::max(payload_len, decoy_len) + 4;
  const std::size_t needed = (need + kLoginPadStep - 1) / kLoginPadStep * kLoginPadStep;
  return std::max({kLoginPadMinimum, current_padded, needed});
}

// ---- The write ---------------------------------------------------------------------------------

std::expected<CarrierWriteOutcome, AppError> write_login_carrier(AppState& state,
                                                                 const fs::path& picture,
                                                                 CarrierKind kind, ByteView key,
                                                                 SecretBuffer encoded_payload,
                                                                 const CarrierRekey* rekey) {
  // The encoded payload is a SecretBuffer: it is wiped when this function returns.
  const SecretBuffer encoded = std::move(encoded_payload);
  const auto services = carrier_services();
  auto& codec = *services.codec;

  auto staging = make_carrier_staging_path(picture);
  if (!staging) return std::unexpected(std::move(staging.error()));
  // The picture as this session knows it: the file the login pinned, else the file under its name
  // when this process has not saved it before.
  std::optional<EntryIdentity> pinned;
  {
    auto pin = state.carrier_pin.lock_ignoring_poison();
    if (!state.carrier_pin.poisoned() && pin->has_value()) pinned = held_identity((*pin)->fd());
  }
  if (struct stat st {}; ::lstat(picture.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    remember_picture(picture, EntryIdentity{st.st_dev, st.st_ino}, /*replace=*/false);
  }
  const auto last_known = known_picture(picture);
  // A file under a staging name that is the picture, or that opens as a login picture with this
  // key (one a crashed or disturbed save left there), is not a stale copy: the sweep keeps it.
  // The file is opened once, without following a link or waiting (another writer in the folder
  // may have put a pipe under the name since it was listed), and decoded through that descriptor;
  // anything but a regular file is left where it is, unread.
  const StagingKeep keep_pictures = [&](const fs::path& candidate) {
    struct stat named {};
    if (::lstat(candidate.c_str(), &named) != 0) return errno != ENOENT;
    if (!S_ISREG(named.st_mode)) return true;
    const int fd =
        ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno != ENOENT;
    const vk::base::UniqueFd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    const EntryIdentity identity{st.st_dev, st.st_ino};
    if (identity == last_known || identity == pinned) return true;
    const fs::path through = "/proc/self/fd/" + std::to_string(fd);
    // Without a way to read it through the descriptor, the file is kept rather than guessed at.
    if (struct stat via {}; ::stat(through.c_str(), &via) != 0) return true;
    auto envelope = codec.extract_login_envelope(kind, through, key, 0);
    return envelope && codec.parse_login_seal_envelope(envelope->bytes()).has_value();
  };
  // The picture's folder and the staging folder are opened once: the sweep, the checks and the
  // exchange below all go through these descriptors. Holding them also keeps a running save's
  // copy out of another save's sweep.
  const fs::path picture_folder = picture.parent_path();
  auto picture_hold = StagingFolderHold::acquire(picture_folder, /*sweep=*/true, keep_pictures);
  if (!picture_hold) return std::unexpected(std::move(picture_hold.error()));
  std::optional<StagingFolderHold> staging_hold;
  if (staging->parent_path() != picture_folder) {
    auto held_staging_folder =
        StagingFolderHold::acquire(staging->parent_path(), /*sweep=*/true, keep_pictures);
    if (!held_staging_folder) return std::unexpected(std::move(held_staging_folder.error()));
    staging_hold.emplace(std::move(*held_staging_folder));
  }
  const int staging_folder_fd = staging_hold ? staging_hold->fd() : picture_hold->fd();
  const std::string picture_name = picture.filename().string();
  // The picture this save reads and replaces, as its folder names it now. When its name does not
  // name a regular file the read below fails, or the commit does.
  mode_t mode = 0644;
  const auto picture_identity = regular_entry(picture_hold->fd(), picture_name, &mode);

  // The picture decoded to read the current envelope is the one the new envelopes go into (held
  // only from here: the sweep above decodes other files).
  codec.hold_decoded_picture();
  vk::base::ScopeExit release([&codec] { codec.release_decoded_picture(); });

  if (auto created = create_exclusive(*staging); !created) {
    return std::unexpected(AppError::internal("Create temp file failed: " + created.error()));
  }
  StagingGuard staging_guard(*staging);

  // The decoy half is re-sealed from the decoy entries the login read. Without them (the half
  // could not be read at login, or the list is unusable) it is left in the picture exactly as it
  // is: a save never invents a decoy vault, nor empties one it could not read.
  std::optional<StegoEntryList> decoy_copy;
  {
    auto guard = state.decoy_entries.lock_ignoring_poison();
    if (!state.decoy_entries.poisoned() && guard->has_value()) {
      decoy_copy = clone_stego_entries(**guard);
    }
  }
  const bool keep_decoy_half = !decoy_copy.has_value();
  auto decoy = codec.encode_decoy_payload(decoy_copy ? *decoy_copy : StegoEntryList{});
  if (decoy_copy) vk::auth::zeroize_stego_entries(*decoy_copy);
  if (!decoy)
    return std::unexpected(AppError::internal("Serialize decoy failed: " + decoy.error()));

  auto current = codec.extract_login_envelope(kind, picture, key, 0);
  if (!current) {
    return std::unexpected(AppError::internal("Extract current StegoSeal v2 envelope failed"));
  }
  auto parsed = codec.parse_login_seal_envelope(current->bytes());
  if (!parsed) {
    return std::unexpected(AppError::internal("Inspect current StegoSeal v2 envelope failed"));
  }
  auto& [header, current_padded] = *parsed;

  const ByteView write_key = rekey != nullptr ? rekey->new_key : key;
  std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> envelopes;
  {
    auto v2 = state.login_stego_v2_session.lock();
    if (!v2) return std::unexpected(std::move(v2.error()));
    const auto& session = **v2;
    if (!session) return std::unexpected(AppError::internal("StegoSeal v2 session unavailable"));
    if (session->capability_secret.size() != 32) {
      return std::unexpected(AppError::internal("StegoSeal capability length invalid"));
    }
    if (session->server_share.size() != 32) {
      return std::unexpected(AppError::internal("StegoSeal share length invalid"));
    }
    // The clear header keeps the picture's envelope identity; the capabilities are the
    // session's (an adoption or a new move package replaces them).
    if (!session->wrapped_capability.empty())
      header.wrapped_capability = session->wrapped_capability;
    header.phrase_capability = session->phrase_wrapped_capability;
    const std::size_t padded =
        login_padded_size(encoded.size(), keep_decoy_half ? 0 : decoy->size(), current_padded);
    auto sealed = codec.seal_login_envelope_pair(encoded.bytes(), decoy->bytes(),
                                                 session->capability_secret.bytes(),
                                                 session->server_share.bytes(), header, padded);
    if (!sealed) return std::unexpected(AppError::internal("Seal Login-Stego v2 update failed"));
    envelopes = std::move(*sealed);
  }

  const ByteView decoy_envelope =
      keep_decoy_half ? ByteView{} : ByteView(envelopes.second.data(), envelopes.second.size());
  if (auto embedded = codec.embed_login_envelopes_into_png(kind, picture, *staging, envelopes.first,
                                                           decoy_envelope, write_key, write_key);
      !embedded) {
    return std::unexpected(AppError::internal("Re-embed failed: " + embedded.error()));
  }

  // From the flush to the rename the staging file is held open and changed only through its
  // descriptor; the rename happens only while its name still names that file.
  const int fd = ::open(staging->c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(AppError::internal("Open temp for fsync failed: " + errno_text(errno)));
  }
  vk::base::UniqueFd held(fd);
  int commit_errno = 0;
  {
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return std::unexpected(AppError::internal("fsync temp failed: " + errno_text(errno)));
    }
  }

  if (::fchmod(fd, mode) != 0) {
    return std::unexpected(
        AppError::internal("Restoring carrier permissions failed: " + errno_text(errno)));
  }

  if (rekey != nullptr && rekey->commit) {
    VK_TRY(rekey->commit());
  }
  if (services.before_rename) services.before_rename(*staging);
  // Commits one staging copy: through the test seam when one is installed, else by the exchange.
  auto commit = [&](const fs::path& from, int from_folder, int held_fd) -> CommitResult {
    if (services.rename_file) {
      if (!still_names(from, held_fd)) return CommitResult::StagingReplaced;
      commit_errno = services.rename_file(from, picture);
      return commit_errno == 0 ? CommitResult::Done : CommitResult::Failed;
    }
    if (!picture_identity) return CommitResult::PictureReplaced;
    CommitHook hook;
    if (services.at_commit_point) {
      hook = [&](CommitPoint point) { services.at_commit_point(point, from); };
    }
    return commit_staging(from_folder, from.filename().string(), held_fd, picture_hold->fd(),
                          picture_name, *picture_identity, commit_errno, hook);
  };
  auto commit_failure = [&](CommitResult result) {
    switch (result) {
      case CommitResult::StagingReplaced:
        return AppError::internal("Atomic rename failed: staging file was replaced");
      case CommitResult::PictureReplaced:
        return AppError::internal("Atomic rename failed: carrier was replaced");
      default:
        return AppError::internal("Atomic rename failed: " + errno_text(commit_errno));
    }
  };
  CommitResult result = commit(*staging, staging_folder_fd, fd);
  if (result == CommitResult::Failed && commit_errno == EXDEV) {
    auto beside = copy_beside(*staging, picture_folder, mode);
    if (!beside) return std::unexpected(std::move(beside.error()));
    held.reset(beside->fd);
    (void)::unlink(staging->c_str());
    staging_guard.rearm(beside->path);
    if (services.before_rename) services.before_rename(beside->path);
    result = commit(beside->path, picture_hold->fd(), beside->fd);
  }
  if (result != CommitResult::Done) {
    // The staging name is removed only while it names this save's copy. Anything else renamed
    // in there stays: after an exchange that could not be undone it may be the picture itself.
    if (!still_names(staging_guard.path(), held.get())) staging_guard.disarm();
    return std::unexpected(commit_failure(result));
  }
  staging_guard.disarm();
  if (const auto written = held_identity(held.get())) {
    remember_picture(picture, *written, /*replace=*/true);
  }

  // The picture is replaced: from here on a failure is reported beside the success.
  CarrierWriteOutcome outcome;
  if (const fs::path& folder = picture_folder; !folder.empty()) {
    if (const int err = services.sync_folder(folder); err != 0) {
      outcome.folder_flush_failure = "fsync carrier directory: " + errno_text(err);
    }
  }
  return outcome;
}

// ---- The save path
// -------------------------------------------------------------------------------

std::expected<ChangeStepResult, AppError> run_change_step(AppState& state,
                                                          LoginStegoPayloadV1& payload,
                                                          const PayloadChange& change) {
  StegoEntryList entries = std::move(payload.entries);
  payload.entries = StegoEntryList{};
  ChangeStepResult result{clone_login_stego_payload(payload), {}, std::nullopt};
  payload.entries = std::move(entries);

  auto fail = [&](AppError error) -> std::expected<ChangeStepResult, AppError> {
    payload = std::move(result.rollback);  // the changed payload and its entries wiped
    return std::unexpected(std::move(error));
  };

  if (auto changed = change(payload); !changed) return fail(std::move(changed.error()));
  if (payload.state_generation != std::numeric_limits<std::uint64_t>::max()) {
    ++payload.state_generation;
  }

  if (payload.login_stego_sealed) {
    std::vector<std::uint8_t> sealed;
    {
      auto secret = state.login_stego_seal_secret.lock();
      if (!secret) return fail(std::move(secret.error()));
      if (!(*secret)->has_value()) {
        return fail(AppError::internal("Login-stego sealing active but seal secret unavailable"));
      }
      auto blob =
          carrier_services().codec->seal_sealed_entries(payload.entries, (**secret)->bytes());
      if (!blob) return fail(AppError::internal("Seal entries failed: " + blob.error()));
      sealed = std::move(*blob);
    }
    payload.sealed_entries = std::move(sealed);
    StegoEntryList plain = std::move(payload.entries);
    payload.entries = StegoEntryList{};
    auto encoded = vk::auth::encode_login_stego_payload(payload);
    payload.entries = std::move(plain);
    payload.sealed_entries.reset();
    if (!encoded) {
      return fail(serialize_payload_error(encoded.error().diagnostic()));
    }
    result.encoded = std::move(*encoded);
  } else {
    auto encoded = vk::auth::encode_login_stego_payload(payload);
    if (!encoded) {
      return fail(serialize_payload_error(encoded.error().diagnostic()));
    }
    result.encoded = std::move(*encoded);
  }

  auto moved = move_entries_into_session_store(state, payload);
  if (!moved) return fail(std::move(moved.error()));
  result.sealed_entries = std::move(*moved);
  return result;
}

PayloadChange arm_hardware_seal_change(
    vk::auth::StoredCredential credential,
    std::optional<std::optional<std::vector<std::uint8_t>>> recovery_wrapped_seal_secret) {
  return [credential = std::move(credential), recovery = std::move(recovery_wrapped_seal_secret)](
             LoginStegoPayloadV1& payload) -> std::expected<void, AppError> {
    std::erase_if(payload.fido2_credentials, [](const auto& c) { return !c.sealed; });
    for (const auto& existing : payload.fido2_credentials) {
      if (existing.credential_id == credential.credential_id) {
        return std::unexpected(
            AppError::validation("This hardware key is already registered for this login."));
      }
    }
    payload.fido2_credentials.push_back(credential);
    if (recovery) payload.recovery_wrapped_seal_secret = *recovery;
    payload.require_hardware_key_for_login = true;
    payload.login_stego_sealed = true;
    return {};
  };
}

AppError serialize_payload_error(std::string_view encoder_text) {
  return AppError::internal("Serialize payload failed: " + std::string(encoder_text));
}

void clear_post_save_caches(AppState& state) {
  // A poisoned cache is left alone: every reader treats it as empty and inserts nothing.
  auto cache = state.totp_code_cache.lock_ignoring_poison();
  if (state.totp_code_cache.poisoned()) return;
  cache->entries.clear();  // each code text is wiped as it is released
  ++cache->generation;
}

std::expected<void, AppError> resync_session_entry_store(AppState& state,
                                                         SealedStoreEntryList saved) {
  auto store = state.session_entry_store.lock();
  if (!store) return std::unexpected(std::move(store.error()));
  if (!(*store)->has_value()) {
    return std::unexpected(AppError::internal("Session store missing after save"));
  }
  (**store)->entries = std::move(saved);
  return {};
}

std::expected<CarrierWriteOutcome, AppError> save_login_payload(AppState& state,
                                                                const PayloadChange& change) {
  VK_TRY(ensure_write_allowed(state));
  auto operation = state.login_stego_carrier_operation.lock();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return save_login_payload_holding(state, *operation, change);
}

std::expected<CarrierWriteOutcome, AppError> save_login_payload_holding(
    AppState& state, const CarrierOperationGuard& /*operation*/, const PayloadChange& change,
    const CarrierRekey* rekey) {
  VK_TRY(ensure_write_allowed(state));
  VK_TRY(require_not_decoy(state));

  // The part under the payload lock. Its success carries the store entries that could not be
  // installed after the picture was written (none when the install went through).
  auto locked = [&]() -> std::expected<
                          std::pair<CarrierWriteOutcome, std::optional<SealedStoreEntryList>>,
                          AppError> {
    auto payload_guard = state.login_stego_payload.lock();
    if (!payload_guard) return std::unexpected(std::move(payload_guard.error()));
    auto& slot = **payload_guard;
    if (!slot) return std::unexpected(no_login_stego_payload_error());
    LoginStegoPayloadV1& payload = *slot;

    std::string path;
    {
      auto session = state.session.lock();
      if (!session) return std::unexpected(std::move(session.error()));
      if (!**session || !(**session)->path) {
        return std::unexpected(AppError::internal("No carrier path in session"));
      }
      path = std::string((**session)->path->view());
    }
    auto kind = require_png_carrier_path(path);
    if (!kind) return std::unexpected(std::move(kind.error()));

    SecureBytes key;
    if (auto cached = get_cached_login_stego_key(state)) {
      key = std::move(*cached);
    } else {
      auto seed = load_login_stego_hw_seed();
      if (!seed) return std::unexpected(std::move(seed.error()));
      key = std::move(*seed);
      (void)cache_login_stego_key(state, key);  // a failed cache does not stop the save
    }

    VK_TRY(assemble_entries_for_save(state, payload));

    auto step = run_change_step(state, payload, change);
    if (!step) return std::unexpected(std::move(step.error()));

    auto written = write_login_carrier(state, path, *kind, key, std::move(step->encoded), rekey);
    if (!written) {
      payload = std::move(step->rollback);
      return std::unexpected(std::move(written.error()));
    }
    // The picture is keyed with the new key now: later saves read it with that key.
    if (rekey != nullptr) (void)cache_login_stego_key(state, rekey->new_key);
    { LoginStegoPayloadV1 released = std::move(step->rollback); }
    release_carrier_pin(state);
    if (step->sealed_entries) {
      // A copy stays for the resync below should the install fail.
      SealedStoreEntryList saved = *step->sealed_entries;
      if (!replace_session_store_entries(state, std::move(*step->sealed_entries))) {
        return std::pair{*written, std::optional<SealedStoreEntryList>(std::move(saved))};
      }
    }
  return std::pair{*written, std::optional<SealedStoreEntryList>{}};
  }();
  if (!locked) return std::unexpected(std::move(locked.error()));

  // The picture is written: the change stands. Views computed before it are stale.
  clear_post_save_caches(state);
  if (locked->second) {
    // The store in memory no longer matches the picture. Rebuild it from what was saved; when
    // that fails too, lock the vault, so that no later save writes back a store without the
    // change. The caller answers success either way: the picture holds the change.
    if (!resync_session_entry_store(state, std::move(*locked->second))) lock_and_wipe(state);
  }
  return locked->first;
}

}  // namespace vk::app
