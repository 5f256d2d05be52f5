#include "clipboard_gtk.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "vk/memory/secret_buffer.hpp"

namespace vk::app {
namespace {

// Clipboard managers that honour it keep such text out of their history.
constexpr const char* kSecretHintTarget = "x-kde-passwordManagerHint";

class GtkSystemClipboard final : public SystemClipboard {
 public:
  GtkSystemClipboard() : clipboard_(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)) {}

  std::expected<void, std::string> set_text(std::string_view text, bool secret) override {
    if (!secret) {
      gtk_clipboard_set_text(clipboard_, text.data(), static_cast<gint>(text.size()));
      return {};
    }
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gtk_target_list_add(list, gdk_atom_intern_static_string(kSecretHintTarget), 0, 1);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    // The offered text lives until another owner takes the clipboard, then it is wiped.
    auto* held = new vk::memory::SecretString(text);
    const gboolean ok = gtk_clipboard_set_with_data(
        clipboard_, targets, static_cast<guint>(count),
        [](GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
          const auto* offered = static_cast<vk::memory::SecretString*>(owner);
          if (info == 1) {
            static const guchar kSecret[] = "secret";
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, kSecret, 6);
            return;
          }
          gtk_selection_data_set_text(data, offered->view().data(),
                                      static_cast<gint>(offered->size()));
        },
        [](GtkClipboard*, gpointer owner) { delete static_cast<vk::memory::SecretString*>(owner); },
        held);
    gtk_target_table_free(targets, count);
    if (!ok) {
      delete held;
      return std::unexpected(std::string("the clipboard refused the text"));
    }
    return {};
  }

  std::expected<vk::memory::SecureString, std::string> read_text() override {
    gchar* text = gtk_clipboard_wait_for_text(clipboard_);
    if (text == nullptr) return std::unexpected(std::string("no text on the clipboard"));
    const std::size_t n = std::strlen(text);
    vk::memory::SecureString out(text, text + n);
    vk::memory::secure_zero(text, n);
    g_free(text);
    return out;
  }

  // The clipboard object belongs to GTK; nothing is released and its content stays.
  void close() override {}

 private:
  GtkClipboard* clipboard_;
};

}  // namespace

std::shared_ptr<ClipboardService> make_gtk_clipboard_service() {
  const std::thread::id main_thread = std::this_thread::get_id();
  ClipboardOpener opener = []() -> std::expected<std::unique_ptr<SystemClipboard>, std::string> {
    if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("no display"));
    return std::make_unique<GtkSystemClipboard>();
  };
  ClipboardRunner runner = [main_thread](std::function<void()> job) {
    if (std::this_thread::get_id() == main_thread) {
      job();
      return;
    }
    struct Posted {
      std::function<void()> job;
      std::promise<void> done;
    };
    auto* posted = new Posted{std::move(job), {}};
    auto finished = posted->done.get_future();
    // Among the loop's ordinary events rather than after them: a lock waits on its clear, and a
    // busy loop (the page it renews) would otherwise hold an idle job past the wait.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Posted> p(static_cast<Posted*>(data));
          p->job();
          p->done.set_value();
          return G_SOURCE_REMOVE;
        },
        posted, nullptr);
    // The job keeps its own references; when the main loop is busy it still runs later.
    (void)finished.wait_for(std::chrono::seconds(2));
  };
  return std::make_shared<ClipboardService>(std::move(opener), std::move(runner));
}

}  // namespace vk::app
