// The upgrade strike note: per container, the upgrade runs that were started and did not end in an
// orderly way, in a small JSON file of the per-user data folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <mutex>

#include "hidden_vault/container_upgrade.hpp"
#include "services/container_session/container_session.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/json.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/app_home.hpp"
#include "vk/hardware/binding_seed.hpp"
#include "vk/hidden_vault/file_io.hpp"

namespace vk::app {

namespace fs = std::filesystem;
namespace json = vk::codec::json;

namespace {

constexpr std::string_view kNoteKeyContext = "vornakite 2026 container upgrade note key v1";

// One lock for every read-modify-write cycle of the note in this process: without it a clear
// from a command could write back a note read before the worker added its strike.
std::mutex& note_mutex() {
  static std::mutex m;
  return m;
}

UpgradeRefusal paused() {
  return UpgradeRefusal{UpgradeRefusalCode::Paused, std::nullopt};
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

constexpr json::FieldSpec kEntryFields[] = {
    {"strikes", json::FieldType::Count},
    {"app_version", json::FieldType::Text},
};

std::expected<NoteEntry, std::string> read_entry(const json::Value& value) {
  auto fields = json::read_record(value, kEntryFields, "struct NoteEntry", true);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const std::uint64_t strikes = (*fields)[0].count;
  if (strikes > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("strikes out of range");
  }
  return NoteEntry{static_cast<std::uint32_t>(strikes), std::move((*fields)[1].text)};
}

// Reads at most `limit` + 1 bytes of an open descriptor.
std::expected<std::string, std::string> read_capped(int fd, std::size_t limit) {
  std::string text;
  std::array<char, 8192> buffer{};
  while (text.size() <= limit) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("read failed");
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (text.size() > limit) return std::unexpected("note too large");
  return text;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("write failed");
    }
    if (n == 0) return std::unexpected("write made no progress");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The data folder with its parents; the folder itself private to the user.
std::expected<void, std::string> ensure_data_dir(const fs::path& data_dir) {
  std::error_code ec;
  if (fs::is_directory(data_dir, ec)) return {};
  if (data_dir.has_parent_path()) {
    fs::create_directories(data_dir.parent_path(), ec);
    if (ec) return std::unexpected("cannot create parent folder");
  }
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create data folder");
  }
  if (!fs::is_directory(data_dir, ec)) return std::unexpected("data folder is not a folder");
  return {};
}

std::string temporary_note_name() {
  auto random = vk::crypto::random_bytes(16);
  std::array<std::uint8_t, 16> raw{};
  if (random && random->size() == raw.size()) std::copy(random->begin(), random->end(), raw.begin());
  const auto id = vk::codec::make_uuid_v4(raw);
  return "." + std::string(kUpgradeNoteFileName) + "." + vk::codec::format_uuid(id) + ".tmp";
}

}  // namespace

// ---- Refusals ----------------------------------------------------------------------------------

std::string_view upgrade_refusal_text(UpgradeRefusalCode code) {
  switch (code) {
    case UpgradeRefusalCode::NotAllowed:
      return "UPGRADE_NOT_ALLOWED";
    case UpgradeRefusalCode::Paused:
      return kUpgradePaused;
    case UpgradeRefusalCode::Busy:
      return kContainerBusy;
    case UpgradeRefusalCode::CloudPlaceholder:
      return "CLOUD_PLACEHOLDER";
    case UpgradeRefusalCode::CloudSyncedFolder:
      return "CLOUD_SYNCED_FOLDER";
    case UpgradeRefusalCode::LowDiskSpace:
      return "LOW_DISK_SPACE";
  }
  return kUpgradePaused;
}

AppError upgrade_refusal_error(const UpgradeRefusal& refusal) {
  return AppError::validation(std::string(upgrade_refusal_text(refusal.code)));
}

UpgradeNotice upgrade_refusal_notice(const UpgradeRefusal& refusal) {
  UpgradeNotice notice;
  notice.code = std::string(upgrade_refusal_text(refusal.code));
  if (refusal.code == UpgradeRefusalCode::LowDiskSpace) notice.needed_bytes = refusal.needed_bytes;
  return notice;
}

nlohmann::ordered_json upgrade_notice_json(const std::optional<UpgradeNotice>& notice) {
  if (!notice) return nullptr;
  nlohmann::ordered_json j;
  j["code"] = notice->code;
  j["neededBytes"] =
      notice->needed_bytes ? nlohmann::ordered_json(*notice->needed_bytes) : nullptr;
  j["excessBytes"] =
      notice->excess_bytes ? nlohmann::ordered_json(*notice->excess_bytes) : nullptr;
  return j;
}

// ---- Reading and writing the note --------------------------------------------------------------

std::expected<UpgradeNote, std::string> parse_upgrade_note(std::string_view text) {
  if (text.size() > kMaxUpgradeNoteBytes) return std::unexpected("note too large");
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().display());
  if (!doc->is_object()) return std::unexpected("note is not an object");
  UpgradeNote note;
  for (const json::Member& member : doc->object) {
    auto entry = read_entry(member.value);
    if (!entry) return std::unexpected(std::move(entry.error()));
    note.insert_or_assign(member.key, std::move(*entry));  // a repeated key: the later one wins
  }
  return note;
}

std::string serialize_upgrade_note(const UpgradeNote& note) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, entry] : note) {
    json::append_key(out, key, first);
    first = false;
    out += "{";
    json::append_key(out, "strikes", true);
    out += std::to_string(entry.strikes);
    json::append_key(out, "app_version", false);
    json::append_string(out, entry.app_version);
    out += "}";
  }
  out += "}";
  return out;
}

std::expected<UpgradeNote, std::string> load_upgrade_note(const fs::path& data_dir) {
  const fs::path file = data_dir / kUpgradeNoteFileName;
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return UpgradeNote{};
    return std::unexpected("cannot open note");
  }
  struct stat st {};
  std::expected<std::string, std::string> text;
  if (::fstat(fd, &st) != 0) {
    text = std::unexpected("cannot query note size");
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxUpgradeNoteBytes) {
    text = std::unexpected("note too large");
  } else {
    text = read_capped(fd, kMaxUpgradeNoteBytes);
  }
  ::close(fd);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_upgrade_note(*text);
}

std::expected<void, std::string> save_upgrade_note(const fs::path& data_dir,
                                                   const UpgradeNote& note) {
  const fs::path file = data_dir / kUpgradeNoteFileName;
  if (note.empty()) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected("cannot remove note");
  }
  const std::string text = serialize_upgrade_note(note);
  VK_TRY(ensure_data_dir(data_dir));
  const fs::path temporary = data_dir / temporary_note_name();
  int fd;
  do {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected("cannot create temporary note");
  std::expected<void, std::string> result = write_all(fd, text);
  if (result) {
    int synced;
    do {
      synced = ::fsync(fd);
    } while (synced != 0 && errno == EINTR);
    if (synced != 0) result = std::unexpected("sync failed");
  }
  if (::close(fd) != 0 && result) result = std::unexpected("close failed");
  if (result && ::rename(temporary.c_str(), file.c_str()) != 0) {
    result = std::unexpected("rename failed");
  }
  if (result && !hv::sync_directory(data_dir.string())) {
    result = std::unexpected("folder sync failed");
  }
  if (!result) (void)::unlink(temporary.c_str());
  return result;
}

// ---- The operations ----------------------------------------------------------------------------

std::expected<std::string, UpgradeRefusal> upgrade_note_key(const std::string& container_path) {
  auto seed = vk::hardware::get_hardware_binding_seed();
  if (!seed) return std::unexpected(paused());
  auto key = vk::crypto::blake3_derive_key(seed->bytes(), kNoteKeyContext);
  if (!key) return std::unexpected(paused());
  const std::string canonical = canonicalize_or_keep_path(container_path);
  auto digest = vk::crypto::blake3_keyed_hash(key->bytes(), vk::crypto::as_bytes(canonical));
  if (!digest) return std::unexpected(paused());
  return lower_hex(*digest);
}

std::expected<std::uint32_t, UpgradeRefusal> read_upgrade_strikes(const fs::path& data_dir,
                                                                  const std::string& container_path) {
  auto key = upgrade_note_key(container_path);
  if (!key) return std::unexpected(key.error());
  std::lock_guard lock(note_mutex());
  auto note = load_upgrade_note(data_dir);
  if (!note) return std::unexpected(paused());
  const auto it = note->find(*key);
  if (it == note->end() || it->second.app_version != kUpgradeNoteAppVersion) return 0u;
  return it->second.strikes;
}

std::expected<void, UpgradeRefusal> add_upgrade_strike(const fs::path& data_dir,
                                                       const std::string& container_path) {
  auto key = upgrade_note_key(container_path);
  if (!key) return std::unexpected(key.error());
  std::lock_guard lock(note_mutex());
  auto note = load_upgrade_note(data_dir);
  if (!note) return std::unexpected(paused());
  std::uint32_t strikes = 1;
  if (const auto it = note->find(*key);
      it != note->end() && it->second.app_version == kUpgradeNoteAppVersion) {
    strikes = it->second.strikes == std::numeric_limits<std::uint32_t>::max()
                  ? it->second.strikes
                  : it->second.strikes + 1;
  }
  (*note)[*key] = NoteEntry{strikes, std::string(kUpgradeNoteAppVersion)};
  if (!save_upgrade_note(data_dir, *note)) return std::unexpected(paused());
  return {};
}

std::expected<void, UpgradeRefusal> clear_upgrade_strikes(const fs::path& data_dir,
                                                          const std::string& container_path) {
  auto key = upgrade_note_key(container_path);
  if (!key) return std::unexpected(key.error());
  std::lock_guard lock(note_mutex());
  auto note = load_upgrade_note(data_dir);
  if (!note) return std::unexpected(paused());
  note->erase(*key);
  if (!save_upgrade_note(data_dir, *note)) return std::unexpected(paused());
  return {};
}

std::optional<fs::path> upgrade_data_dir() {
  auto dir = vk::hardware::data_dir_path();
  if (!dir) return std::nullopt;
  return *dir;
}

}  // namespace vk::app
