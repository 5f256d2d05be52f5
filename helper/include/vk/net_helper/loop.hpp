// The working life of vornakite-net-helper: read one request frame, decode it, perform the one
// operation it names, write the reply, and only then read the next. One thread, one request at a
// time, blocking reads and writes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/net_helper/replies.hpp"
#include "vk/walletnet/requests.hpp"

namespace vk::net_helper {

// Where request frames come from: fills the buffer whole, or false at end of input or on a read
// failure.
class FrameInput {
 public:
  virtual ~FrameInput() = default;
  virtual bool read_exact(std::span<std::uint8_t> out) = 0;
};

// Standard input behind an 8192-byte read buffer.
class BufferedFdInput final : public FrameInput {
 public:
  explicit BufferedFdInput(int fd) : fd_(fd), buffer_(8192) {}
  bool read_exact(std::span<std::uint8_t> out) override;

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The operations the loop dispatches to; the program's real ones call the maker's hosts.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual Outcome<walletnet::NetHelperHello> hello() = 0;
  // A carrier-seal call: `path` on the API host with the record as its body.
  virtual Outcome<walletnet::StegoSealSignedResponse> carrier_seal(
      std::string_view path, const walletnet::RequestRecord& record) = 0;
  // The data object of the update check reply.
  virtual Outcome<std::string> check_update(const walletnet::CheckUpdateRequest& request) = 0;
  virtual Outcome<std::unique_ptr<ArtifactBody>> download_update(
      const walletnet::DownloadUpdateRequest& request) = 0;
  virtual Outcome<std::unique_ptr<ArtifactBody>> download_update_cdn(
      const walletnet::DownloadUpdateFromCdnRequest& request) = 0;
  // The data object of the balances reply.
  virtual Outcome<std::string> wallet_balances(const walletnet::WalletBalancesRequest& request) = 0;
};

// The API path of a carrier-seal action; empty for the other actions.
[[nodiscard]] std::string_view carrier_seal_path(walletnet::Action action);

// The frame cycle, until the input ends, a header is refused, a body is cut short, or "shutdown".
void serve_frames(FrameInput& in, FrameOutput& out, Operations& operations);

// compute_self_hash: BLAKE3 of /proc/self/exe, or "cannot read own executable".
[[nodiscard]] Outcome<walletnet::NetHelperHello> compute_self_hash(
    const char* executable = "/proc/self/exe");
// The same through a descriptor of the executable opened before the helper confined itself
// (read from its start each time; -1: "cannot read own executable").
[[nodiscard]] Outcome<walletnet::NetHelperHello> compute_self_hash(int executable_fd);

// The operations of a helper that could not confine itself: every one fails with `text`, the
// hello first, so that nothing is served.
class RefusingOperations final : public Operations {
 public:
  explicit RefusingOperations(std::string text) : text_(std::move(text)) {}
  Outcome<walletnet::NetHelperHello> hello() override { return std::unexpected(text_); }
  Outcome<walletnet::StegoSealSignedResponse> carrier_seal(std::string_view,
                                                           const walletnet::RequestRecord&) override {
    return std::unexpected(text_);
  }
  Outcome<std::string> check_update(const walletnet::CheckUpdateRequest&) override {
    return std::unexpected(text_);
  }
  Outcome<std::unique_ptr<ArtifactBody>> download_update(
      const walletnet::DownloadUpdateRequest&) override {
    return std::unexpected(text_);
  }
  Outcome<std::unique_ptr<ArtifactBody>> download_update_cdn(
      const walletnet::DownloadUpdateFromCdnRequest&) override {
    return std::unexpected(text_);
  }
  Outcome<std::string> wallet_balances(const walletnet::WalletBalancesRequest&) override {
    return std::unexpected(text_);
  }

 private:
  std::string text_;
};

// The process: parent-death watch, the HTTPS client, the confinement, then the frame cycle over
// standard input and output. Returns the exit status. The arguments are read in test builds only
// (test_options.hpp).
int net_helper_main(int argc, char** argv);

}  // namespace vk::net_helper
