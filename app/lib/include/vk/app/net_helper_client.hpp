// The program's handle on one running vornakite-net-helper: it checks the helper file before
// every start, starts the checked file (by descriptor, through the launcher) with a cleared
// environment, reads the helper's frames on a thread of its own into a bounded channel, greets the
// helper with a handshake that proves it runs the examined file of this build, carries out
// exchanges with deadlines, starts the helper again when it died (three times per client at
// most), kills it when the channel misbehaves, and stops it when the client is dropped.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vk/app/app_state.hpp"
#include "vk/walletnet/exchange.hpp"
#include "vk/walletnet/frame.hpp"

namespace vk::app {

using Clock = std::chrono::steady_clock;
using Digest32 = std::array<std::uint8_t, 32>;

struct NetHelperClientOptions {
  // The build identifier the helper must report (this program's own).
  std::string build_id;
  // 64 hexadecimal digits: the BLAKE3 digest the helper file must have.
  std::string pinned_digest_hex;
  std::chrono::milliseconds request_deadline{std::chrono::seconds(90)};
  // A streamed download waits for each frame until min(now + frame, start + total).
  std::chrono::milliseconds download_frame_deadline{std::chrono::seconds(120)};
  std::chrono::milliseconds download_total_deadline{std::chrono::seconds(600)};
  std::chrono::milliseconds shutdown_grace{500};
};

// The shipped options: this build's identifier and the digest of the carried helper image (empty,
// so "pinned helper digest malformed", when the build carries none).
[[nodiscard]] NetHelperClientOptions shipped_net_helper_options();

inline constexpr std::uint8_t kRespawnBudget = 3;
inline constexpr std::size_t kChannelCapacity = 64;

// The identity check of a helper file: on success the digest of exactly the bytes that will run
// and a read-only descriptor of them (owned by the caller).
struct ExaminedHelper {
  Digest32 digest{};
  int fd = -1;
};
[[nodiscard]] std::expected<ExaminedHelper, std::string> verify_helper_identity(
    const std::string& path, std::string_view pinned_digest_hex);

// BLAKE3 of /proc/self/exe, or nothing when it cannot be read.
[[nodiscard]] std::optional<Digest32> hash_own_executable();

class FrameChannel;

class NetHelperProcessClient final : public walletnet::HelperExchange {
 public:
  // start_net_helper: spawn, reader thread, handshake. On a failed handshake the helper is shut
  // down and the handshake's text returned.
  static std::expected<std::unique_ptr<NetHelperProcessClient>, std::string> start(
      std::string helper_path, NetHelperClientOptions options);
  ~NetHelperProcessClient() override;
  NetHelperProcessClient(const NetHelperProcessClient&) = delete;
  NetHelperProcessClient& operator=(const NetHelperProcessClient&) = delete;

  // One exchange with the request deadline; the reply's "data".
  std::expected<codec::json::Value, std::string> helper_request(
      const walletnet::Request& request) override;

  // Writes one request frame under a fresh request id and returns that id, without waiting for
  // an answer and without a respawn: "failed to serialize IPC request", "failed to write to
  // net-helper". For streamed answers, read with await_ipc_answer.
  std::expected<std::uint32_t, std::string> send_request(const walletnet::Request& request);

  // The next item of the reader channel until `deadline`: a frame, or the failure text (a
  // framing error or the deadline kill the helper; a closed channel does not).
  std::expected<walletnet::FrameItem, std::string> await_ipc_answer(Clock::time_point deadline);
  std::expected<void, std::string> respawn_net_helper();
  void kill_net_helper();
  // Non-blocking: true when the process has ended (or its state cannot be read).
  [[nodiscard]] bool helper_exited() const;

  [[nodiscard]] const NetHelperClientOptions& options() const { return options_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::uint8_t respawn_budget() const { return respawn_budget_; }
  [[nodiscard]] std::uint32_t next_request_id() const { return next_request_id_; }
  // Test seam: the counter's value (ids wrap from 0xFFFFFFFF to 1).
  void set_next_request_id(std::uint32_t id) { next_request_id_ = id; }

 private:
  NetHelperProcessClient(std::string helper_path, NetHelperClientOptions options);
  std::expected<void, std::string> spawn_and_read();
  std::expected<void, std::string> helper_hello();
  void shutdown_net_helper();
  void retire_reader();
  void close_process();

  std::shared_ptr<FrameChannel> channel_;
  std::string helper_path_;
  std::thread reader_thread_;
  Digest32 examined_digest_{};
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool collected_ = false;
  int helper_stdin_ = -1;
  std::uint32_t next_request_id_ = 1;
  std::uint8_t respawn_budget_ = kRespawnBudget;
  NetHelperClientOptions options_;
};

// start_net_helper with the shipped options.
[[nodiscard]] std::expected<std::unique_ptr<NetHelperProcessClient>, std::string> start_net_helper(
    const std::string& helper_path);

}  // namespace vk::app
