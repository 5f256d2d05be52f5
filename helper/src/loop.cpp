#include "vk/net_helper/loop.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vk/build_info.hpp"

namespace vk::net_helper {

using walletnet::Action;
using walletnet::FrameKind;

bool BufferedFdInput::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      ssize_t n;
      do {
        n = ::read(fd_, buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(out.size() - done, end_ - begin_);
    std::memcpy(out.data() + done, buffer_.data() + begin_, take);
    begin_ += take;
    done += take;
  }
  return true;
}

std::string_view carrier_seal_path(Action action) {
  switch (action) {
    case Action::StegoSealEnroll:
      return "/api/v2/stegoseal/carriers/enroll";
    case Action::StegoSealUnlock:
      return "/api/v2/stegoseal/carriers/unlock";
    case Action::StegoSealRebindChallenge:
      return "/api/v2/stegoseal/carriers/rebind/challenge";
    case Action::StegoSealRebindComplete:
      return "/api/v2/stegoseal/carriers/rebind/complete";
    case Action::StegoSealAttempt:
      return "/api/v2/stegoseal/carriers/attempt";
    case Action::StegoSealUnlockV3:
      return "/api/v3/stegoseal/carriers/unlock";
    case Action::StegoSealAttemptV3:
      return "/api/v3/stegoseal/carriers/attempt";
    case Action::StegoSealFailurePrepare:
      return "/api/v2/stegoseal/failures/prepare";
    case Action::StegoSealFailureCommit:
      return "/api/v2/stegoseal/failures/commit";
    default:
      return {};
  }
}

void serve_frames(FrameInput& in, FrameOutput& out, Operations& operations) {
  for (;;) {
    std::array<std::uint8_t, walletnet::kHeaderSize> raw{};
    if (!in.read_exact(raw)) return;
    const auto header = walletnet::decode_header(raw);
    if (header.magic0 != walletnet::kMagic0 || header.magic1 != walletnet::kMagic1) return;
    if (header.version != walletnet::kProtocolVersion) return;
    if (header.kind < 1 || header.kind > 4) return;
    if (header.length > walletnet::kHelperRequestCap) return;
    if (header.kind != static_cast<std::uint8_t>(FrameKind::Request)) return;
    const RequestId id = header.request_id;
    std::vector<std::uint8_t> body(header.length, 0);
    if (header.length > 0 && !in.read_exact(body)) return;

    auto decoded = walletnet::read_request(body);
    body.clear();
    body.shrink_to_fit();
    if (!decoded) {
      write_frame(out, FrameKind::Reply, id, failure_body("Invalid request: " + decoded.error()));
      continue;
    }
    const walletnet::Request& request = *decoded;
    switch (request.action) {
      case Action::Shutdown:
        return;
      case Action::Hello:
        write_hello_reply(operations.hello(), id, out);
        break;
      case Action::CheckUpdate:
        write_json_reply(
            operations.check_update(std::get<walletnet::CheckUpdateRequest>(request.record)), id,
            out);
        break;
      case Action::DownloadUpdate: {
        const auto& r = std::get<walletnet::DownloadUpdateRequest>(request.record);
        const auto cap = download_size_cap(r.max_bytes);
        send_update_artifact(operations.download_update(r), cap, id, out);
        break;
      }
      case Action::DownloadUpdateCdn: {
        const auto& r = std::get<walletnet::DownloadUpdateFromCdnRequest>(request.record);
        const auto cap = download_size_cap(r.max_bytes);
        send_update_artifact(operations.download_update_cdn(r), cap, id, out);
        break;
      }
      case Action::WalletBalances:
        write_json_reply(
            operations.wallet_balances(std::get<walletnet::WalletBalancesRequest>(request.record)),
            id, out);
        break;
      default:
        write_signed_reply(
            operations.carrier_seal(carrier_seal_path(request.action), request.record), id, out);
        break;
    }
  }
}

Outcome<walletnet::NetHelperHello> compute_self_hash(const char* executable) {
  const int fd = open(executable, O_RDONLY | O_CLOEXEC);
  auto hello = compute_self_hash(fd);
  if (fd >= 0) close(fd);
  return hello;
}

Outcome<walletnet::NetHelperHello> compute_self_hash(int fd) {
  if (fd < 0) return std::unexpected(std::string("cannot read own executable"));
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<std::uint8_t> buffer(1 << 16);
  for (off_t offset = 0;;) {
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("cannot read own executable"));
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const auto b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return walletnet::NetHelperHello{walletnet::kIpcVersion, std::string(build::kBuildId),
                                   std::move(hex)};
}

}  // namespace vk::net_helper
