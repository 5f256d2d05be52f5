#include "vk/net_helper/replies.hpp"

#include <blake3.h>

#include <algorithm>

#include "vk/codec/json.hpp"

namespace vk::net_helper {

namespace json = vk::codec::json;
using walletnet::FrameKind;

bool FdOutput::write(std::span<const std::uint8_t> frame) {
  return walletnet::write_all(fd_, frame).empty();
}

std::string cut_error_text(std::string_view text) {
  if (text.size() <= kFailureTextCap) return std::string(text);
  std::size_t end = kFailureTextCap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string failure_body(std::string_view text) {
  std::string out = R"({"success":false,"error":)";
  json::append_string(out, cut_error_text(text));
  out.push_back('}');
  return out;
}

std::string success_body(std::string_view data_json) {
  constexpr std::string_view kHead = R"({"success":true,"data":)";
  if (kHead.size() + data_json.size() + 1 > walletnet::kAppFrameCap) {
    return failure_body("response exceeds the frame cap");
  }
  std::string out;
  out.reserve(kHead.size() + data_json.size() + 1);
  out += kHead;
  out += data_json;
  out.push_back('}');
  return out;
}

bool write_frame(FrameOutput& out, FrameKind kind, RequestId id, std::string_view body) {
  const auto frame = walletnet::encode_frame(
      kind, id, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return out.write(frame);
}

std::string hello_data(const walletnet::NetHelperHello& hello) {
  std::string out = "{";
  json::append_key(out, "ipc_version", true);
  out += std::to_string(hello.ipc_version);
  json::append_key(out, "build_id", false);
  json::append_string(out, hello.build_id);
  json::append_key(out, "self_blake3_hex", false);
  json::append_string(out, hello.self_blake3_hex);
  out.push_back('}');
  return out;
}

std::string signed_data(const walletnet::StegoSealSignedResponse& response) {
  std::string out = "{";
  json::append_key(out, "signed_payload", true);
  json::append_string(out, response.signed_payload);
  json::append_key(out, "signature_b64", false);
  json::append_string(out, response.signature_b64);
  out.push_back('}');
  return out;
}

std::string check_update_data(const CheckUpdateResponse& response) {
  std::string out = "{";
  json::append_key(out, "update_available", true);
  out += response.update_available ? "true" : "false";
  if (response.update_manifest) {
    json::append_key(out, "update_manifest", false);
    json::append_string(out, *response.update_manifest);
  }
  if (response.pending_manifest_seal) {
    json::append_key(out, "pending_manifest_seal", false);
    json::append_string(out, *response.pending_manifest_seal);
  }
  if (response.signed_v2) {
    json::append_key(out, "signed_v2", false);
    out += signed_data({response.signed_v2->signed_payload, response.signed_v2->signature_b64});
  }
  out.push_back('}');
  return out;
}

std::string balances_data(std::span<const WalletBalanceEntry> entries) {
  std::string out = R"({"balances":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) out.push_back(',');
    out.push_back('{');
    json::append_key(out, "address", true);
    json::append_string(out, e.address);
    json::append_key(out, "wei", false);
    if (e.wei) {
      json::append_string(out, *e.wei);
    } else {
      out += "null";
    }
    json::append_key(out, "status", false);
    out += e.confirmed ? R"("confirmed")" : R"("unconfirmed")";
    json::append_key(out, "block_number", false);
    out += e.block_number ? std::to_string(*e.block_number) : "null";
    json::append_key(out, "agreeing_sources", false);
    out += std::to_string(e.agreeing_sources);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

bool write_json_reply(const Outcome<std::string>& outcome, RequestId id, FrameOutput& out) {
  const std::string body = outcome ? success_body(*outcome) : failure_body(outcome.error());
  return write_frame(out, FrameKind::Reply, id, body);
}

bool write_hello_reply(const Outcome<walletnet::NetHelperHello>& outcome, RequestId id,
                       FrameOutput& out) {
  if (!outcome) return write_json_reply(std::unexpected(outcome.error()), id, out);
  return write_json_reply(hello_data(*outcome), id, out);
}

bool write_signed_reply(const Outcome<walletnet::StegoSealSignedResponse>& outcome, RequestId id,
                        FrameOutput& out) {
  if (!outcome) return write_json_reply(std::unexpected(outcome.error()), id, out);
  return write_json_reply(signed_data(*outcome), id, out);
}

std::uint64_t download_size_cap(std::optional<std::uint64_t> max_bytes) {
  if (max_bytes && *max_bytes < kArtifactCapLimit) return *max_bytes;
  return kArtifactCapLimit;
}

void send_update_artifact(Outcome<std::unique_ptr<ArtifactBody>> download, std::uint64_t cap,
                          RequestId id, FrameOutput& out) {
  constexpr std::string_view kTooLarge = "update artifact exceeds the size cap";
  if (!download) {
    write_frame(out, FrameKind::Reply, id, failure_body(download.error()));
    return;
  }
  ArtifactBody& body = **download;
  if (const auto announced = body.announced_length(); announced && *announced > cap) {
    write_frame(out, FrameKind::Reply, id, failure_body(kTooLarge));
    return;
  }
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::uint64_t total = 0;
  for (;;) {
    BodyPiece piece = body.next_piece();
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&piece)) {
      const std::uint64_t size = bytes->size();
      total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
      if (total > cap) {
        write_frame(out, FrameKind::Reply, id, failure_body(kTooLarge));
        return;
      }
      blake3_hasher_update(&hasher, bytes->data(), bytes->size());
      for (std::size_t offset = 0; offset < bytes->size(); offset += walletnet::kChunkCap) {
        const std::size_t n = std::min<std::size_t>(walletnet::kChunkCap, bytes->size() - offset);
        const auto frame =
            walletnet::encode_frame(FrameKind::Chunk, id, std::span(bytes->data() + offset, n));
        if (!out.write(frame)) return;
      }
    } else if (auto* failure = std::get_if<BodyFailure>(&piece)) {
      write_frame(out, FrameKind::Reply, id, failure_body("download broke off: " + failure->text));
      return;
    } else {
      std::array<std::uint8_t, 32> digest{};
      blake3_hasher_finalize(&hasher, digest.data(), digest.size());
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex;
      for (const auto b : digest) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
      }
      std::string end = "{";
      json::append_key(end, "size_bytes", true);
      end += std::to_string(total);
      json::append_key(end, "binary_hash_hex", false);
      json::append_string(end, hex);
      end.push_back('}');
      write_frame(out, FrameKind::DownloadEnd, id, end);
      return;
    }
  }
}

}  // namespace vk::net_helper
