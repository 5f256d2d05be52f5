#include "vk/app/net_helper_client.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "vk/app/helper_placement.hpp"
#include "vk/app/launcher.hpp"
#include "vk/build_info.hpp"

namespace vk::app {

namespace walletnet = vk::walletnet;
namespace json = vk::codec::json;

// ---- The reader channel -------------------------------------------------------------------------

class FrameChannel {
 public:
  enum class Received { Item, Timeout, Closed };

  // Blocks while the channel is full; false once the receiving side is gone.
  bool send(walletnet::ChannelItem&& item) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return receiver_gone_ || items_.size() < kChannelCapacity; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    ready_.notify_all();
  }

  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
    space_.notify_all();
  }

  Received receive_until(Clock::time_point deadline, walletnet::ChannelItem& out) {
    std::unique_lock lock(mutex_);
    const bool ready =
        ready_.wait_until(lock, deadline, [&] { return !items_.empty() || sender_gone_; });
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      space_.notify_one();
      return Received::Item;
    }
    if (ready && sender_gone_) return Received::Closed;
    return Received::Timeout;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<walletnet::ChannelItem> items_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

namespace {

std::string hex_of(const Digest32& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<Digest32> digest_from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Digest32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = text[2 * i + k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      v = v * 16 + d;
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

bool equal_constant_time(const Digest32& a, const Digest32& b) {
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<Digest32> hash_fd(int fd) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<std::uint8_t> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  Digest32 out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

constexpr std::string_view kIdentity = "net-helper identity: ";

std::string identity_error(std::string_view what) {
  return std::string(kIdentity) + std::string(what);
}

bool owner_acceptable(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == geteuid();
}

struct SpawnedHelper {
  pid_t pid = -1;
  int pidfd = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  Digest32 digest{};
};

std::expected<SpawnedHelper, std::string> spawn_net_helper(const std::string& path,
                                                           std::string_view pinned_hex) {
  auto examined = verify_helper_identity(path, pinned_hex);
  if (!examined) return std::unexpected(examined.error());
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(examined->fd);
    return std::unexpected(std::string("failed to spawn net-helper"));
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(examined->fd);
    close(in[0]);
    close(in[1]);
    return std::unexpected(std::string("failed to spawn net-helper"));
  }
  auto started = start_placed_helper(PlacedHelper{path, examined->fd}, in[0], out[1]);
  close(examined->fd);
  close(in[0]);
  close(out[1]);
  if (!started) {
    close(in[1]);
    close(out[0]);
    return std::unexpected(std::string("failed to spawn net-helper"));
  }
  return SpawnedHelper{started->pid, started->pidfd, in[1], out[0], examined->digest};
}

std::thread start_reader(int stdout_fd, std::shared_ptr<FrameChannel> channel) {
  return std::thread([stdout_fd, channel = std::move(channel)] {
    walletnet::read_ipc_frames(
        stdout_fd, [&](walletnet::ChannelItem&& item) { return channel->send(std::move(item)); });
    channel->close_sender();
    close(stdout_fd);
  });
}

}  // namespace

NetHelperClientOptions shipped_net_helper_options() {
  NetHelperClientOptions options;
  options.build_id = std::string(build::kBuildId);
  const auto image = net_helper_image();
  if (!image.empty()) options.pinned_digest_hex = hex_of(helper_digest(image));
  return options;
}

std::expected<ExaminedHelper, std::string> verify_helper_identity(const std::string& path,
                                                                  std::string_view pinned_hex) {
  if (path.empty() || path.front() != '/')
    return std::unexpected(identity_error("path is not absolute"));
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::unexpected(identity_error("helper missing"));
  if (S_ISLNK(st.st_mode)) return std::unexpected(identity_error("helper is a symlink"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(identity_error("helper is not a regular file"));
  if (!owner_acceptable(st)) return std::unexpected(identity_error("helper owned by another user"));
  if ((st.st_mode & 0022) != 0) {
    return std::unexpected(identity_error("helper writable by group or world"));
  }
  // Ancestors from the path text: links and ".." are not resolved.
  std::string ancestor = path;
  for (;;) {
    const auto slash = ancestor.find_last_of('/');
    if (slash == std::string::npos) break;
    ancestor = slash == 0 ? std::string("/") : ancestor.substr(0, slash);
    struct stat dir {};
    if (lstat(ancestor.c_str(), &dir) == 0 && (dir.st_mode & 01002) == 0002) {
      return std::unexpected(identity_error("helper path is world-writable"));
    }
    if (ancestor == "/") break;
  }
  // The checks above named a path; what runs is this descriptor, which must be the same file.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(identity_error("cannot read helper"));
  struct stat opened {};
  auto refuse = [&](std::string_view what) {
    close(fd);
    return std::unexpected(identity_error(what));
  };
  if (fstat(fd, &opened) != 0) return refuse("cannot read helper");
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode)) {
    return refuse("helper missing");
  }
  if (!owner_acceptable(opened)) return refuse("helper owned by another user");
  if ((opened.st_mode & 0022) != 0) return refuse("helper writable by group or world");
  // Any process of the user can make the file writable again and rewrite it in place, so the
  // descriptor of the file could name other bytes by the time it runs. What is checked and run
  // is a sealed in-memory copy that nobody can change.
  const int sealed = sealed_memory_copy(fd);
  close(fd);
  if (sealed < 0) return std::unexpected(identity_error("cannot read helper"));
  auto refuse_sealed = [&](std::string_view what) {
    close(sealed);
    return std::unexpected(identity_error(what));
  };
  const auto digest = hash_fd(sealed);
  if (!digest) return refuse_sealed("cannot read helper");
  const auto pinned = digest_from_hex(pinned_hex);
  if (!pinned) return refuse_sealed("pinned helper digest malformed");
  if (!equal_constant_time(*digest, *pinned)) return refuse_sealed("helper is not the packaged one");
  return ExaminedHelper{*digest, sealed};
}

std::optional<Digest32> hash_own_executable() {
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto digest = hash_fd(fd);
  close(fd);
  return digest;
}

// ---- The client ---------------------------------------------------------------------------------

NetHelperProcessClient::NetHelperProcessClient(std::string helper_path,
                                               NetHelperClientOptions options)
    : helper_path_(std::move(helper_path)), options_(std::move(options)) {}

std::expected<std::unique_ptr<NetHelperProcessClient>, std::string> NetHelperProcessClient::start(
    std::string helper_path, NetHelperClientOptions options) {
  std::unique_ptr<NetHelperProcessClient> client(
      new NetHelperProcessClient(std::move(helper_path), std::move(options)));
  if (auto spawned = client->spawn_and_read(); !spawned) return std::unexpected(spawned.error());
  if (auto hello = client->helper_hello(); !hello) return std::unexpected(hello.error());
  return client;
}

std::expected<void, std::string> NetHelperProcessClient::spawn_and_read() {
  auto spawned = spawn_net_helper(helper_path_, options_.pinned_digest_hex);
  if (!spawned) return std::unexpected(spawned.error());
  helper_stdin_ = spawned->stdin_fd;
  pid_ = spawned->pid;
  pidfd_ = spawned->pidfd;
  collected_ = false;
  examined_digest_ = spawned->digest;
  channel_ = std::make_shared<FrameChannel>();
  reader_thread_ = start_reader(spawned->stdout_fd, channel_);
  return {};
}

NetHelperProcessClient::~NetHelperProcessClient() {
  shutdown_net_helper();
  if (helper_stdin_ >= 0) close(helper_stdin_);
  close_process();
}

void NetHelperProcessClient::close_process() {
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
}

bool NetHelperProcessClient::helper_exited() const {
  if (collected_ || pidfd_ < 0) return true;
  pollfd p{pidfd_, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

void NetHelperProcessClient::kill_net_helper() {
  if (collected_ || pidfd_ < 0) return;
  syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  pollfd p{pidfd_, POLLIN, 0};
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    const int n = poll(&p, 1, 100);
    if (n > 0 || (n < 0 && errno != EINTR)) break;
  }
  collected_ = true;
}

void NetHelperProcessClient::retire_reader() {
  if (channel_) channel_->close_receiver();
  if (reader_thread_.joinable()) reader_thread_.join();
}

void NetHelperProcessClient::shutdown_net_helper() {
  if (helper_stdin_ >= 0 && !collected_) {
    if (auto body = walletnet::serialize_ipc_request(walletnet::Request::shutdown())) {
      (void)walletnet::write_ipc_frame(helper_stdin_, walletnet::take_request_id(next_request_id_),
                                       *body);
    }
    std::this_thread::sleep_for(options_.shutdown_grace);
    if (!helper_exited()) kill_net_helper();
  }
  retire_reader();
}

std::expected<walletnet::FrameItem, std::string> NetHelperProcessClient::await_ipc_answer(
    Clock::time_point deadline) {
  walletnet::ChannelItem item;
  switch (channel_->receive_until(deadline, item)) {
    case FrameChannel::Received::Item:
      if (auto* text = std::get_if<std::string>(&item)) {
        kill_net_helper();
        return std::unexpected("net-helper protocol: " + *text);
      }
      return std::move(std::get<walletnet::FrameItem>(item));
    case FrameChannel::Received::Timeout:
      kill_net_helper();
      return std::unexpected(std::string("net-helper deadline exceeded"));
    case FrameChannel::Received::Closed:
      break;
  }
  return std::unexpected(std::string("net-helper EOF (crashed?)"));
}

std::expected<void, std::string> NetHelperProcessClient::helper_hello() {
  const auto body = walletnet::serialize_ipc_request(walletnet::Request::hello());
  const std::uint32_t id = walletnet::take_request_id(next_request_id_);
  if (!walletnet::write_ipc_frame(helper_stdin_, id, *body).empty()) {
    return std::unexpected(std::string("failed to write to net-helper"));
  }
  auto frame = await_ipc_answer(Clock::now() + options_.request_deadline);
  if (!frame) return std::unexpected(frame.error());
  if (frame->request_id != id ||
      frame->kind != static_cast<std::uint8_t>(walletnet::FrameKind::Reply)) {
    kill_net_helper();
    return std::unexpected(std::string("net-helper protocol: unexpected frame"));
  }
  auto hello = walletnet::interpret_ipc_response<walletnet::NetHelperHello>(
      frame->body, [](const json::Value& v) { return walletnet::read_net_helper_hello(v); });
  if (!hello) return std::unexpected(hello.error());
  if (hello->ipc_version != walletnet::kIpcVersion) {
    return std::unexpected(std::string("net-helper handshake: IPC version mismatch"));
  }
  if (hello->build_id != options_.build_id) {
    return std::unexpected(std::string("net-helper handshake: helper from another build"));
  }
  const auto reported = digest_from_hex(hello->self_blake3_hex);
  if (!reported) return std::unexpected(std::string("net-helper handshake: digest malformed"));
  if (!equal_constant_time(*reported, examined_digest_)) {
    return std::unexpected(
        std::string("net-helper handshake: running helper is not the examined file"));
  }
  return {};
}

std::expected<void, std::string> NetHelperProcessClient::respawn_net_helper() {
  if (respawn_budget_ == 0)
    return std::unexpected(std::string("net-helper respawn budget exhausted"));
  --respawn_budget_;
  auto spawned = spawn_net_helper(helper_path_, options_.pinned_digest_hex);
  if (!spawned) return std::unexpected(spawned.error());
  if (helper_stdin_ >= 0) close(helper_stdin_);
  helper_stdin_ = spawned->stdin_fd;
  // The old process is gone or unusable: make sure it is, so its reader sees the end of its
  // output, then retire that reader before the new one starts.
  kill_net_helper();
  retire_reader();
  close_process();
  channel_ = std::make_shared<FrameChannel>();
  reader_thread_ = start_reader(spawned->stdout_fd, channel_);
  pid_ = spawned->pid;
  pidfd_ = spawned->pidfd;
  collected_ = false;
  examined_digest_ = spawned->digest;
  if (auto hello = helper_hello(); !hello) {
    kill_net_helper();
    return std::unexpected(hello.error());
  }
  return {};
}

std::expected<std::uint32_t, std::string> NetHelperProcessClient::send_request(
    const walletnet::Request& request) {
  const auto body = walletnet::serialize_ipc_request(request);
  if (!body) return std::unexpected(std::string("failed to serialize IPC request"));
  const std::uint32_t id = walletnet::take_request_id(next_request_id_);
  if (!walletnet::write_ipc_frame(helper_stdin_, id, *body).empty()) {
    return std::unexpected(std::string("failed to write to net-helper"));
  }
  return id;
}

std::expected<json::Value, std::string> NetHelperProcessClient::helper_request(
    const walletnet::Request& request) {
  if (helper_exited()) {
    if (auto r = respawn_net_helper(); !r) return std::unexpected(r.error());
  }
  const auto body = walletnet::serialize_ipc_request(request);
  if (!body) return std::unexpected(std::string("failed to serialize IPC request"));
  std::uint32_t id = walletnet::take_request_id(next_request_id_);
  if (!walletnet::write_ipc_frame(helper_stdin_, id, *body).empty()) {
    if (auto r = respawn_net_helper(); !r) return std::unexpected(r.error());
    id = walletnet::take_request_id(next_request_id_);
    if (!walletnet::write_ipc_frame(helper_stdin_, id, *body).empty()) {
      return std::unexpected(std::string("failed to write after respawn"));
    }
  }
  auto frame = await_ipc_answer(Clock::now() + options_.request_deadline);
  if (!frame) return std::unexpected(frame.error());
  if (frame->request_id != id ||
      frame->kind != static_cast<std::uint8_t>(walletnet::FrameKind::Reply)) {
    kill_net_helper();
    return std::unexpected(std::string("net-helper protocol: unexpected frame"));
  }
  return walletnet::interpret_ipc_response(frame->body);
}

std::expected<std::unique_ptr<NetHelperProcessClient>, std::string> start_net_helper(
    const std::string& helper_path) {
  return NetHelperProcessClient::start(helper_path, shipped_net_helper_options());
}

}  // namespace vk::app
