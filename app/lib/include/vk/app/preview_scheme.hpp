// The preview scheme (vornakite-preview): every request is taken over by a thread of its own,
// which runs the registered handler; the handler answers exactly once through its responder and
// the shell hands the answer to the web view on the main thread. The file preview registers the
// real handler at start; until then every request is answered "not found".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vk/app/dispatch.hpp"
#include "vk/memory/zeroizing_allocator.hpp"

namespace vk::app {

struct SchemeRequest {
  std::string method;
  std::string uri;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  [[nodiscard]] std::string header(std::string_view name) const;  // case-insensitive, "" if absent
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  vk::memory::SecureBytes body;  // wiped when released: previews are vault content
};

// Headers every preview answer carries: never stored, never sniffed, readable by the app origin.
std::vector<std::pair<std::string, std::string>> preview_base_headers();

class SchemeResponder {
 public:
  virtual ~SchemeResponder() = default;
  // The first answer wins; later ones are dropped.
  void finish(SchemeResponse response) {
    if (finished_.exchange(true)) return;
    deliver(std::move(response));
  }

 protected:
  virtual void deliver(SchemeResponse response) = 0;
  // For subclasses' destructors: a handler that forgot to answer yields a 500.
  void finish_if_unfinished() {
    if (!finished_.load()) finish(SchemeResponse{500, preview_base_headers(), {}});
  }

 private:
  std::atomic<bool> finished_{false};
};

using PreviewHandler = std::function<void(std::shared_ptr<AppHandle>, SchemeRequest,
                                          std::shared_ptr<SchemeResponder>)>;

// Installs the handler (the file preview does this at start).
void set_preview_handler(PreviewHandler handler);
// The installed handler, or the default that answers every request "not found".
PreviewHandler preview_handler();

// The request path decoded once ("%41" is "A"); nothing when a segment would decode to a
// separator ("%2f", "%5c") or when a NUL appears ("%00").
std::optional<std::string> decode_preview_path(std::string_view raw);

// Runs the handler for one request on a new detached thread (its path decoded first, a path
// that cannot be answered "bad request"); false when none could be started.
bool serve_preview_request(std::shared_ptr<AppHandle> app, SchemeRequest request,
                           std::shared_ptr<SchemeResponder> responder);

}  // namespace vk::app
