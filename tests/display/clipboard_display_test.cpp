// The clipboard service on the real GTK clipboard of an Xvfb display (tests/display/rig.sh):
// only the program's own secret is taken off, from the main thread or from a worker, and once the
// exit step has run nothing touches the clipboard again.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "clipboard_gtk.hpp"

namespace vk::app {
namespace {

std::string clipboard_text() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text != nullptr ? text : "<none>";
  g_free(text);
  return out;
}

// Runs `fn` on a worker while the main loop turns, as a command body would.
template <typename F>
void from_worker(F fn) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    fn();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE);
  worker.join();
}

class ClipboardDisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
  std::shared_ptr<ClipboardService> service_ = make_gtk_clipboard_service();
};

TEST_F(ClipboardDisplayTest, TheProgramsSecretIsTakenOffFromAWorker) {
  ASSERT_TRUE(service_->copy_secret("vault-secret-1"));
  EXPECT_EQ(clipboard_text(), "vault-secret-1");
  from_worker([&] { clear_clipboard_serialized(*service_); });
  const std::string after = clipboard_text();
  EXPECT_TRUE(after.empty() || after == "<none>") << after;
  EXPECT_FALSE(service_->remembers_secret());
}

TEST_F(ClipboardDisplayTest, TextTheUserCopiedAfterwardsStays) {
  ASSERT_TRUE(service_->copy_secret("vault-secret-2"));
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "the user's text", -1);
  from_worker([&] { clear_clipboard_serialized(*service_); });
  EXPECT_EQ(clipboard_text(), "the user's text");
  EXPECT_FALSE(service_->remembers_secret());
}

TEST_F(ClipboardDisplayTest, AfterTheExitStepNothingIsCleared) {
  ASSERT_TRUE(service_->copy_secret("vault-secret-3"));
  shut_down_clipboard_at_exit(*service_);
  const std::string after = clipboard_text();
  EXPECT_TRUE(after.empty() || after == "<none>") << after;
  // The same text again: a late timed clearing finds the service closed and leaves it.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "vault-secret-3", -1);
  from_worker([&] { clear_clipboard_if_ours(service_->shared(), "vault-secret-3"); });
  EXPECT_EQ(clipboard_text(), "vault-secret-3");
  const auto refused = service_->copy_secret("vault-secret-4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Clipboard has been shut down");
}

}  // namespace
}  // namespace vk::app
