// The trust anchor of a test build's transfers, set on a libcurl handle in one place for the API
// client and the JSON-RPC client: the PEM text read before the helper confined itself where there
// is one (the confined helper reads no file of the test's), else the file; shipped builds set
// neither and keep the system's store.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace vk::net_helper {

inline void set_trust_anchor(CURL* curl, const std::optional<std::string>& pem,
                             const std::optional<std::string>& file) {
  if (pem) {
    // Not copied: the text lives in the client's settings as long as the handle.
    curl_blob blob{const_cast<char*>(pem->data()), pem->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  } else if (file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file->c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
}

}  // namespace vk::net_helper
