// The clipboard service: remembers the secret the program last put on the system clipboard so
// that a lock, a PIN change, a timed clearing or the exit can take it off again, and only when
// the clipboard still shows exactly that secret (text the user copied since is left alone).
//
// The shared state is reference-counted; whoever holds it last releases the system clipboard
// handle and wipes a remembered secret (drop_clipboard_shared_state). The system clipboard is
// reached through a small interface; the window shell supplies the toolkit's one and a runner
// that carries each clipboard job to the thread allowed to touch it. No state lock of the
// application is ever held while a clipboard job runs.
#pragma once

#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vk/memory/zeroizing_allocator.hpp"
#include "vk/sync/poisonable_mutex.hpp"

namespace vk::app {

// One open system clipboard.
class SystemClipboard {
 public:
  virtual ~SystemClipboard() = default;
  // `secret` asks clipboard managers not to keep the text in their history.
  [[nodiscard]] virtual std::expected<void, std::string> set_text(std::string_view text,
                                                                  bool secret) = 0;
  [[nodiscard]] virtual std::expected<vk::memory::SecureString, std::string> read_text() = 0;
  // Shuts the handle down; it is not used again.
  virtual void close() = 0;
};

using ClipboardOpener =
    std::function<std::expected<std::unique_ptr<SystemClipboard>, std::string>()>;
// Runs a clipboard job where the system clipboard may be touched and returns when it has run or
// the runner stopped waiting for it (the job then still runs later, on its own references).
using ClipboardRunner = std::function<void(std::function<void()>)>;

struct ClipboardInner {
  std::unique_ptr<SystemClipboard> handle;         // opened on first use
  std::optional<vk::memory::SecretString> secret;  // wiped inline or on the heap
  // The copies of the pending timed clears, by clear: kept here rather than in each clear's task
  // so that a lock or the exit wipes them at once, not when each clear's time comes.
  std::map<std::uint64_t, vk::memory::SecretString> timed_texts;
  std::uint64_t next_timed = 0;
  bool shut_down = false;
};

struct ClipboardSharedState {
  ClipboardSharedState(ClipboardOpener open, ClipboardRunner run)
      : opener(std::move(open)), runner(std::move(run)) {}
  ~ClipboardSharedState();
  ClipboardSharedState(const ClipboardSharedState&) = delete;
  ClipboardSharedState& operator=(const ClipboardSharedState&) = delete;

  vk::PoisonableMutex<ClipboardInner> inner;
  ClipboardOpener opener;
  ClipboardRunner runner;  // empty: jobs run on the calling thread
};

// The release of the shared state by its last holder: the handle is shut down, a remembered
// secret wiped. The system clipboard itself is not cleared here.
void drop_clipboard_shared_state(ClipboardInner& inner);

class ClipboardService {
 public:
  ClipboardService(ClipboardOpener opener, ClipboardRunner runner = {});
  [[nodiscard]] const std::shared_ptr<ClipboardSharedState>& shared() const { return shared_; }

  // Puts a secret on the system clipboard and remembers it (the previous one is wiped). Fails
  // with "Clipboard has been shut down" or "Clipboard: <reason>".
  [[nodiscard]] std::expected<void, std::string> copy_secret(std::string_view text);
  [[nodiscard]] bool remembers_secret();
  // Puts a secret on the system clipboard, first with the hint that keeps it out of clipboard
  // histories and, when the clipboard refuses that, without it. Only with `remember` does it
  // become the remembered secret (the one a lock or the exit takes off again); otherwise the
  // remembered one stays as it was. Fails with "Clipboard has been shut down" or
  // "Clipboard: <reason>".
  [[nodiscard]] std::expected<void, std::string> copy_sensitive(std::string_view text,
                                                                bool remember);

 private:
  std::shared_ptr<ClipboardSharedState> shared_;
};

// Empties the system clipboard when it holds exactly `secret`; every failure is ignored.
void clear_clipboard_if_ours(const std::shared_ptr<ClipboardSharedState>& shared,
                             std::string_view secret);
// The end of a timed clear: the clipboard emptied when it still shows `secret`, and the
// remembered secret forgotten when it is this one.
void finish_timed_clear(const std::shared_ptr<ClipboardSharedState>& shared,
                        std::string_view secret);
// Takes the remembered secret out of the service, clears the clipboard if it still shows it and
// wipes the copy.
void clear_clipboard_serialized(ClipboardService& service);
// The exit step: the same under one hold of the service lock, then the service is closed for
// good and its handle dropped, so that no later clearing touches the clipboard.
void shut_down_clipboard_at_exit(ClipboardService& service);

}  // namespace vk::app
