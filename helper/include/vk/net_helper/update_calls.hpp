// The helper's three update calls: the update check (a JSON POST whose signed answer is passed on
// unchecked), the artifact from the API host (a streamed POST) and the artifact from the download
// host (a GET named by its BLAKE3 digest). The helper checks no signature and no digest:
// vornakite-app verifies both.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vk/net_helper/api_client.hpp"
#include "vk/net_helper/replies.hpp"
#include "vk/walletnet/requests.hpp"

namespace vk::net_helper {

// The body of POST /api/v1/check-update: members in order, an absent proof written null, an
// absent nonce left out.
[[nodiscard]] std::string check_update_body(const walletnet::CheckUpdateRequest& request);
// The body of POST /api/v1/download-update.
[[nodiscard]] std::string download_update_body(const walletnet::DownloadUpdateRequest& request);

// The server's 2xx answer: `update_available` required (boolean), the three others optional
// (null is absent), unknown members skipped, a repeated member refused; `signed_v2` needs both
// of its strings.
[[nodiscard]] Outcome<CheckUpdateResponse> read_check_update_reply(std::string_view text);

[[nodiscard]] Outcome<CheckUpdateResponse> check_update_call(
    ApiClient& client, const walletnet::CheckUpdateRequest& request);
[[nodiscard]] Outcome<std::unique_ptr<ArtifactBody>> download_update_call(
    ApiClient& client, const walletnet::DownloadUpdateRequest& request);
// The artifact name: `binary_hash_hex` trimmed of Unicode White_Space, exactly 64 hexadecimal
// digits of either case (kept as given); else "update artifact name is not a hash".
[[nodiscard]] Outcome<std::string> artifact_name(std::string_view binary_hash_hex);
[[nodiscard]] Outcome<std::unique_ptr<ArtifactBody>> download_update_from_cdn(
    ApiClient& client, std::string_view binary_hash_hex);

}  // namespace vk::net_helper
