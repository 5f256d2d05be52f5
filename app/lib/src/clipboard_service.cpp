#include "vk/app/clipboard_service.hpp"

#include <algorithm>

namespace vk::app {
namespace {

constexpr std::string_view kShutDown = "Clipboard has been shut down";

// Opens the handle on first use; false when the clipboard cannot be reached.
bool ensure_handle(ClipboardSharedState& shared, ClipboardInner& inner) {
  if (inner.handle) return true;
  if (!shared.opener) return false;
  auto opened = shared.opener();
  if (!opened || !*opened) return false;  // "Clipboard: <reason>", dropped by every caller
  inner.handle = std::move(*opened);
  return true;
}

// Under the service lock: the clipboard emptied when it shows exactly `secret`.
void clear_if_showing(ClipboardSharedState& shared, ClipboardInner& inner,
                      std::string_view secret) {
  if (inner.shut_down) return;
  if (!ensure_handle(shared, inner)) return;
  auto current = inner.handle->read_text();
  if (!current) return;
  if (current->size() == secret.size() &&
      std::equal(current->begin(), current->end(), secret.begin())) {
    (void)inner.handle->set_text("", false);
  }
}

void run_job(ClipboardSharedState& shared, std::function<void()> job) {
  if (shared.runner) {
    shared.runner(std::move(job));
  } else {
    job();
  }
}

}  // namespace

void drop_clipboard_shared_state(ClipboardInner& inner) {
  if (inner.handle) {
    inner.handle->close();
    inner.handle.reset();
  }
  inner.secret.reset();  // wiped wherever its characters live
  inner.timed_texts.clear();
}

ClipboardSharedState::~ClipboardSharedState() {
  auto guard = inner.lock();
  drop_clipboard_shared_state(*guard);
}

ClipboardService::ClipboardService(ClipboardOpener opener, ClipboardRunner runner)
    : shared_(std::make_shared<ClipboardSharedState>(std::move(opener), std::move(runner))) {}

std::expected<void, std::string> ClipboardService::copy_secret(std::string_view text) {
  auto result = std::make_shared<std::expected<void, std::string>>(
      std::unexpected(std::string("Clipboard: not reached")));
  vk::memory::SecretString copy(text);
  run_job(*shared_, [shared = shared_, result, copy = std::move(copy)]() mutable {
    auto guard = shared->inner.lock();
    ClipboardInner& inner = *guard;
    if (inner.shut_down) {
      *result = std::unexpected(std::string(kShutDown));
      return;
    }
    if (!ensure_handle(*shared, inner)) {
      *result = std::unexpected(std::string("Clipboard: unavailable"));
      return;
    }
    if (auto set = inner.handle->set_text(copy.view(), true); !set) {
      *result = std::unexpected("Clipboard: " + set.error());
      return;
    }
    inner.secret = std::move(copy);
    *result = {};
  });
  return *result;
}

std::expected<void, std::string> ClipboardService::copy_sensitive(std::string_view text,
                                                                 bool remember) {
  auto result = std::make_shared<std::expected<void, std::string>>(
      std::unexpected(std::string("Clipboard: not reached")));
  vk::memory::SecretString copy(text);
  run_job(*shared_, [shared = shared_, result, remember, copy = std::move(copy)]() mutable {
    auto guard = shared->inner.lock();
    ClipboardInner& inner = *guard;
    if (inner.shut_down) {
      *result = std::unexpected(std::string(kShutDown));
      return;
    }
    if (!inner.handle) {
      if (!shared->opener) {
        *result = std::unexpected(std::string("Clipboard: unavailable"));
        return;
      }
      auto opened = shared->opener();
      if (!opened) {
        *result = std::unexpected("Clipboard: " + opened.error());
        return;
      }
      if (!*opened) {
        *result = std::unexpected(std::string("Clipboard: unavailable"));
        return;
      }
      inner.handle = std::move(*opened);
    }
    if (!inner.handle->set_text(copy.view(), true)) {
      // Some clipboards refuse the extra target; the secret still goes on without it.
      if (auto plain = inner.handle->set_text(copy.view(), false); !plain) {
        *result = std::unexpected("Clipboard: " + plain.error());
        return;
      }
    }
    if (remember) inner.secret = std::move(copy);
    *result = {};
  });
  return *result;
}

void finish_timed_clear(const std::shared_ptr<ClipboardSharedState>& shared,
                        std::string_view secret) {
  if (!shared) return;
  clear_clipboard_if_ours(shared, secret);
  auto guard = shared->inner.lock();
  if (guard->secret && guard->secret->view() == secret) guard->secret.reset();
}

bool ClipboardService::remembers_secret() {
  auto guard = shared_->inner.lock();
  return guard->secret.has_value();
}

void clear_clipboard_if_ours(const std::shared_ptr<ClipboardSharedState>& shared,
                             std::string_view secret) {
  if (!shared) return;
  // The job owns its references and its copy: when the runner stops waiting it may run later.
  vk::memory::SecretString copy(secret);
  run_job(*shared, [shared, copy = std::move(copy)] {
    auto guard = shared->inner.lock();  // a poisoned lock is used as it is
    clear_if_showing(*shared, *guard, copy.view());
  });
}

void clear_clipboard_serialized(ClipboardService& service) {
  vk::memory::SecretString secret;
  bool had_secret = false;
  {
    auto guard = service.shared()->inner.lock();  // a poisoned lock is used as it is
    if (guard->secret) {
      secret = std::move(*guard->secret);
      guard->secret.reset();
      had_secret = true;
    }
    // The pending timed clears lose their copies now: the clipboard is cleared here of the one
    // it can still show, and after a lock no copy of a secret may wait for its timer.
    guard->timed_texts.clear();
  }
  if (!had_secret) return;
  clear_clipboard_if_ours(service.shared(), secret.view());
  // `secret` is wiped as it goes out of scope.
}

void shut_down_clipboard_at_exit(ClipboardService& service) {
  auto shared = service.shared();
  run_job(*shared, [shared] {
    auto guard = shared->inner.lock();
    ClipboardInner& inner = *guard;
    if (inner.secret) {
      vk::memory::SecretString secret = std::move(*inner.secret);
      inner.secret.reset();
      clear_if_showing(*shared, inner, secret.view());
    }
    inner.timed_texts.clear();
    inner.shut_down = true;
    if (inner.handle) {
      inner.handle->close();
      inner.handle.reset();
    }
  });
}

}  // namespace vk::app
