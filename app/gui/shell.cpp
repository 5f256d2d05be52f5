#include "shell.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "login_stego/login_creation.hpp"
#include "preview/preview_commands.hpp"
#include "bridge.hpp"
#include "clipboard_gtk.hpp"
#include "window_focus.hpp"
#include "sealed_channel.hpp"
#include "vk/app/assets.hpp"
#include "vk/app/call_text.hpp"
#include "vk/app/close_flow.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/drop_paths.hpp"
#include "vk/app/image_pages.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/preview_scheme.hpp"
#include "vk/app/registry.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/sandbox.hpp"
#include "vk/app/setup.hpp"
#include "vk/app/startup.hpp"
#include "vk/app/test_costs.hpp"
#include "vk/app/usage_traces.hpp"
#include "vk/hardware/ark_backend.hpp"
#include "vk/walletnet/requests.hpp"

#if defined(VORNAKITE_TEST_HOOKS)
#include <deque>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace vk::app {

namespace {

using json = nlohmann::json;

// The fixed description of the window (built once at start on a thread of its own).
struct AppConfig {
  std::string title{kProductName};
  int width = 1400;
  int height = 900;
  int min_width = 1024;
  int min_height = 700;
  std::string policy = configured_policy();
};

// The interface's own background (#09090b). The engine's default is white: an empty document
// and a page not yet painted showed white between two pages.
constexpr GdkRGBA kInterfaceBackground{9 / 255.0, 9 / 255.0, 11 / 255.0, 1.0};

struct Shell {
  GtkApplication* application = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> handle;
  std::shared_ptr<ClipboardService> clipboard;
  std::unique_ptr<Dispatcher> dispatcher;
  AppConfig config;
  ShellOptions options;
  std::atomic<int> exit_status{0};
  std::atomic<int> invocations{0};
  std::atomic<int> presented{0};
#if defined(VORNAKITE_TEST_HOOKS)
  // Answers for the next native open or save dialogs, queued through the automation channel so
  // that a test can choose files without a person at the dialog. Main thread only.
  std::deque<json> queued_dialog_answers;
#endif
  // Start-up, on the main thread: the window stays hidden and the page's commands wait until
  // the security chip has answered usable.
  bool shown = false;
  std::vector<CommandCall> waiting_for_chip;
  // The host paths of the drag over the web view, read from its "text/uri-list" (main thread).
  GdkDragContext* drag_with_paths = nullptr;
  std::vector<std::string> dragged_paths;
  std::optional<std::string> loaded_while_hidden;
  // Every lock ends the page's web process and shows the locked start in a new one (main thread).
  // The event that told of the lock (or, for a lock the page asked for, its notice) waits here
  // for the new page, which asks for it once its script is in place; the page already loaded by
  // a lock needs no second renewal for a lock_app it sends before anything was opened again.
  std::optional<std::pair<std::string, json>> lock_event;
  bool page_loaded_by_lock = false;
  std::atomic<int> page_renewals{0};
  // The sealed channel of the current page (main thread): agreed at its greeting, ended with
  // its keys at every lock. The generation tells answers to calls of an earlier page, which go
  // nowhere, from answers to the current one.
  std::optional<SealedChannel> channel;
  std::uint64_t channel_generation = 0;
  // While a session is open, a second view waits outside the window with its web process
  // started, confined and showing nothing but an empty document: a lock shows its locked start
  // there instead of waiting for a new process to start. The view's own reference.
  WebKitWebView* spare_view = nullptr;
  bool spare_check_pending = false;
  // The page's view lies in the window under a curtain of the interface's background from every
  // lock until the locked start has painted: the window never shows a view that has painted
  // nothing yet.
  GtkOverlay* stage = nullptr;
  GtkWidget* curtain = nullptr;
  GtkWidget* script_dialog = nullptr;  // the page's alert or confirm while it runs
  // What every view of the window is made with.
  WebKitUserContentManager* content = nullptr;
  WebKitSettings* settings = nullptr;
  WebKitWebsitePolicies* policies = nullptr;
  // Events sent while the page has no channel yet (between a page's start and its greeting):
  // they go to that page once it greets, each held there until the page listens to it.
  std::deque<std::pair<std::string, json>> events_before_greeting;
#if defined(VORNAKITE_TEST_HOOKS)
  // The answer of this command crosses unsealed: the control of the memory scans.
  std::string unsealed_answer_command;
  // The last sealed texts as they crossed the engine, for the tests of the channel.
  std::string last_sealed_call;
  std::string last_sealed_answer;
#endif
};

Shell* g_shell = nullptr;

void drop_spare_view();
bool process_confirmed(WebKitWebView* view);
#if defined(VORNAKITE_TEST_HOOKS)
void fail_page_reads(WebKitWebView* view);
#endif

// A waiting view may take the page's place once its process runs confirmed and its empty
// document has loaded.
bool spare_view_ready(WebKitWebView* view) {
  return view != nullptr && !webkit_web_view_is_loading(view) && process_confirmed(view);
}

template <typename Json>
std::string to_wire(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Runs `fn` on the main loop. g_idle_add is safe from any thread, also before the loop runs.
// By default it waits until the loop has nothing else to do; G_PRIORITY_DEFAULT puts it among the
// loop's ordinary events instead, for what the first page waits on.
template <typename F>
void on_main_thread(F fn, gint priority = G_PRIORITY_DEFAULT_IDLE) {
  auto* boxed = new F(std::move(fn));
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        std::unique_ptr<F> f(static_cast<F*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      boxed, nullptr);
}

void exit_cleanup() {
  // A secret the program put on the clipboard goes first; the service then stays closed, so no
  // later clearing touches the clipboard the user goes on using.
  if (g_shell != nullptr && g_shell->clipboard) shut_down_clipboard_at_exit(*g_shell->clipboard);
  clean_usage_traces();
}

// The web engine's helper processes write their caches and site data until they are gone; they
// end before the exit clean-up, or they would leave traces behind it.
void shutdown_web_view() {
  if (g_shell == nullptr) return;
  drop_spare_view();
  if (g_shell->window != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(g_shell->window));
    g_shell->window = nullptr;
    g_shell->view = nullptr;
  }
  g_clear_object(&g_shell->content);
  g_clear_object(&g_shell->settings);
  g_clear_object(&g_shell->policies);
  g_clear_object(&g_shell->context);
  const gint64 deadline = g_get_monotonic_time() + 500 * G_TIME_SPAN_MILLISECOND;
  while (g_get_monotonic_time() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10 * 1000);
  }
}

// A page that never greets (its web process failed) must not make the program keep every
// event; what is dropped or discarded is wiped first.
constexpr std::size_t kEventsKeptBeforeGreeting = 256;

void discard_events_before_greeting() {
  for (auto& [event, payload] : g_shell->events_before_greeting) wipe_json_texts(payload);
  g_shell->events_before_greeting.clear();
}

void keep_until_greeting(std::string_view event, const json& payload) {
  auto& kept = g_shell->events_before_greeting;
  if (kept.size() == kEventsKeptBeforeGreeting) {
    wipe_json_texts(kept.front().second);
    kept.pop_front();
  }
  kept.emplace_back(std::string(event), payload);
}

// Sends one event of the shell or the back end to the page, sealed, through the channel script
// (main thread). `hold`: the page keeps it until it listens to that event (the page that a lock
// loaded registers its listeners only as its interface starts). Before the page's greeting there
// is no channel: the event waits for the greeting.
void send_event(std::string_view event, const json& payload, bool hold = false) {
  if (g_shell == nullptr || g_shell->view == nullptr) return;
  if (!g_shell->channel) {
    keep_until_greeting(event, payload);
    return;
  }
  json message = json::array({std::string(event), payload});
  if (hold) message.push_back(true);
  vk::memory::SecureString text(to_wire(message));
  wipe_json_texts(message);
  const std::string sealed = g_shell->channel->seal(ChannelDirection::Events, text);
  const std::string script = "window.__vornakiteSealedEvent(\"" + sealed + "\")";
  webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), -1, kIpcWorldName, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The events that say the vault was locked: the page that hears them is a new one.
bool is_lock_event(std::string_view event) {
  return event == "app-locked" || event == "system-sleep";
}

void renew_page_after_lock(std::optional<std::pair<std::string, json>> event);
void prepare_spare_view();
void lift_curtain();

// Held for the page that a lock the page itself asked for loads: the lock button's notice
// belongs on the new page, since the page that showed it is gone with its web process.
constexpr std::string_view kLockNoticeEvent = "vornakite://lock-notice";


class GuiAppHandle : public AppHandle {
 public:
  void emit(std::string_view event, json payload) override {
    if (is_lock_event(event)) {
      on_main_thread([held = std::make_pair(std::string(event), std::move(payload))]() mutable {
        renew_page_after_lock(std::move(held));
      });
      return;
    }
    on_main_thread([event = std::string(event), payload = std::move(payload)] {
      send_event(event, payload);
    });
  }

  void request_exit(int status) override {
    on_main_thread([status] {
      if (g_shell == nullptr) return;
      g_shell->exit_status.store(status);
      g_application_quit(G_APPLICATION(g_shell->application));
    });
  }

  [[noreturn]] void restart() override {
    // Commands arrive on the main thread; the clean-up of a normal exit runs first, then the
    // program's own executable starts again with the same arguments, outside the sandbox.
    shutdown_web_view();
    exit_cleanup();
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0 && g_shell != nullptr) {
      exe[n] = '\0';
      launcher::SpawnRequest request;
      request.path = exe;
      request.argv = g_shell->options.args;
      request.stdin_fd = launcher::kInherit;
      request.stdout_fd = launcher::kInherit;
      request.stderr_fd = launcher::kInherit;
      (void)launcher::spawn(request);
    }
    std::fflush(nullptr);
    _exit(0);
  }
};

// Answers one call of the page. The answer's text is written into wiping storage and wiped as
// soon as the web engine has made its own string of it, which it hands to the page; that string
// lives in the engine's heap, out of reach here.
class GuiResponder : public CommandResponder {
 public:
  // A command that locks the vault: once answered, the page goes (always, or on success only).
  enum class RenewPage { Never, Always, OnSuccess };

  GuiResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        generation_(g_shell->channel_generation) {}
  ~GuiResponder() override { answer_if_unanswered(); }

  void renew_page(RenewPage when) { renew_ = when; }
  // A lock of the page's own asking: the new page shows its notice once, on success only.
  void leave_lock_notice() { lock_notice_ = true; }
  // The page's greeting is answered in the clear: it carries only the program's public half.
  void answer_in_clear() { clear_ = true; }
#if defined(VORNAKITE_TEST_HOOKS)
  void skip_sealing() { unsealed_ = true; }
#endif

 protected:
  void deliver(bool ok, nlohmann::ordered_json value) override {
    vk::memory::SecureString text = answer_envelope_text(ok, value);
    wipe_json_texts(value);
    send(ok, std::move(text));
  }
  // Text written by the body already in the wire form (ASCII with escapes).
  void deliver_text(std::string json_text) override {
    vk::memory::SecureString text = answer_envelope_text(json_text);
    vk::memory::secure_zero(json_text.data(), json_text.capacity());
    send(true, std::move(text));
  }

 private:
  void send(bool ok, vk::memory::SecureString text) {
    const bool renew =
        renew_ == RenewPage::Always || (renew_ == RenewPage::OnSuccess && ok);
    const bool notice = renew && lock_notice_ && ok;
    on_main_thread([reply = reply_, context = context_, text = std::move(text), renew, notice,
                    generation = generation_, clear = clear_, unsealed = unsealed_]() mutable {
      // Sealed in the order the answers leave, which is the order the page opens them in. An
      // answer to a page that is gone, or without a channel, carries nothing readable.
      std::string sealed;
      if (clear || unsealed) {
        sealed = text.c_str();
      } else if (g_shell->channel && generation == g_shell->channel_generation) {
        sealed = g_shell->channel->seal(ChannelDirection::Answers, text);
      }
      vk::memory::secure_zero(text.data(), text.capacity());
#if defined(VORNAKITE_TEST_HOOKS)
      if (!clear) g_shell->last_sealed_answer = sealed;
#endif
      JSCValue* answer = jsc_value_new_string(context, sealed.c_str());
      if (clear || unsealed) vk::memory::secure_zero(sealed.data(), sealed.capacity());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      // Only the page that asked is renewed: a second lock it sent before its first was
      // answered (a double click) finds a new page already, and starts no third one.
      if (renew && generation == g_shell->channel_generation) {
        renew_page_after_lock(notice ? std::make_optional(std::make_pair(
                                           std::string(kLockNoticeEvent), json(nullptr)))
                                     : std::nullopt);
      }
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::uint64_t generation_;
  RenewPage renew_ = RenewPage::Never;
  bool lock_notice_ = false;
  bool clear_ = false;
  bool unsealed_ = false;
};

bool is_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return false;
  const std::string prefix = std::string(kAppOrigin) + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// Operations of the shell itself that a page may call (not application commands).
void handle_shell_operation(const std::string& name, const json& args, ResponderPtr responder) {
  GtkWindow* window = g_shell->window;
  if (name == "shell:app_version") {
    responder->resolve(std::string(kAppVersion));
  } else if (name == "shell:is_fullscreen") {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    const bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    responder->resolve(full);
  } else if (name == "shell:set_fullscreen") {
    if (args.is_object() && args.value("fullscreen", false)) {
      gtk_window_fullscreen(window);
    } else {
      gtk_window_unfullscreen(window);
    }
    responder->resolve(nullptr);
  } else if (name == "shell:toggle_maximize") {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    responder->resolve(nullptr);
  } else if (name == "shell:open_dialog" || name == "shell:save_dialog") {
#if defined(VORNAKITE_TEST_HOOKS)
    if (!g_shell->queued_dialog_answers.empty()) {
      json queued = std::move(g_shell->queued_dialog_answers.front());
      g_shell->queued_dialog_answers.pop_front();
      responder->resolve(std::move(queued));
      return;
    }
#endif
    const bool save = name == "shell:save_dialog";
    const bool directory = !save && args.is_object() && args.value("directory", false);
    const bool multiple = !save && args.is_object() && args.value("multiple", false);
    const std::string title = args.is_object() ? args.value("title", std::string()) : "";
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), window,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE
             : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
        nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (args.is_object() && args.contains("defaultPath") && args["defaultPath"].is_string()) {
        // A bare file name, or a path whose folder the dialog opens in.
        const std::string suggested = args["defaultPath"].get<std::string>();
        const auto slash = suggested.rfind('/');
        if (slash != std::string::npos && slash > 0) {
          gtk_file_chooser_set_current_folder(chooser, suggested.substr(0, slash).c_str());
        }
        gtk_file_chooser_set_current_name(
            chooser,
            (slash == std::string::npos ? suggested : suggested.substr(slash + 1)).c_str());
      }
    }
    if (args.is_object() && args.contains("filters") && args["filters"].is_array()) {
      for (const auto& filter : args["filters"]) {
        if (!filter.is_object()) continue;
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.value("name", std::string()).c_str());
        if (filter.contains("extensions") && filter["extensions"].is_array()) {
          for (const auto& ext : filter["extensions"]) {
            if (ext.is_string()) {
              gtk_file_filter_add_pattern(f, ("*." + ext.get<std::string>()).c_str());
            }
          }
        }
        gtk_file_chooser_add_filter(chooser, f);
      }
    }
    const gint result = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    json chosen = nullptr;
    if (result == GTK_RESPONSE_ACCEPT) {
      if (multiple) {
        chosen = json::array();
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* it = files; it != nullptr; it = it->next) {
          chosen.push_back(static_cast<char*>(it->data));
        }
        g_slist_free_full(files, g_free);
      } else if (char* file = gtk_file_chooser_get_filename(chooser)) {
        chosen = file;
        g_free(file);
      }
    }
    g_object_unref(dialog);
    responder->resolve(std::move(chosen));
#if defined(VORNAKITE_TEST_HOOKS)
  } else if (name == "shell:toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(g_shell->view);
    webkit_web_inspector_show(inspector);
    responder->resolve(nullptr);
#endif
  } else {
    responder->reject(json("Shell operation " + name + " is not allowed"));
  }
}

void dispatch(CommandCall call) {
  const std::string name = call.name;
  ResponderPtr responder = call.responder;
  if (!g_shell->dispatcher->invoke(std::move(call))) {
    responder->reject(json(unknown_command_text(name)));
  }
}

// Whether the PIN was verified or the vault opened: a lock then has something to end. A state
// that cannot be read counts as `unreadable`.
bool session_open(AppState& state, bool unreadable = true) {
  const auto ark = state.unlocked_ark.with([](std::optional<vk::memory::SecretBuffer>& held) {
    return held.has_value();
  });
  const auto unlocked = state.is_unlocked.with([](bool& value) { return value; });
  return ark.value_or(unreadable) || unlocked.value_or(unreadable);
}

// The locked start of the interface, shown in a new web process after every lock.
std::string locked_start_uri() { return std::string(kAppOrigin) + "/unlock"; }

// From a lock until the locked start has painted, a curtain of the interface's background lies
// over the page's view. Neither the view that waited nor one whose process the lock ended shows
// its page then: the one shows its background until its first paint, the other nothing at all.
// The longest a curtain stays, should the locked start never report its first paint. Test builds
// may hold it longer (VORNAKITE_TEST_CURTAIN_SECONDS): pictures of a lock on a busy machine then
// judge the locked start's paint, not a deadline that passed before it.
guint curtain_longest_seconds() {
#if defined(VORNAKITE_TEST_HOOKS)
  if (const char* seconds = std::getenv("VORNAKITE_TEST_CURTAIN_SECONDS"); seconds && *seconds) {
    return static_cast<guint>(std::strtoul(seconds, nullptr, 10));
  }
#endif
  return 4;
}

void draw_curtain() {
  if (g_shell->curtain != nullptr || g_shell->stage == nullptr) return;
  g_shell->curtain = gtk_drawing_area_new();
  g_signal_connect(g_shell->curtain, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cairo, gpointer) {
                     gdk_cairo_set_source_rgba(cairo, &kInterfaceBackground);
                     cairo_paint(cairo);
                     return TRUE;
                   }),
                   nullptr);
  gtk_overlay_add_overlay(g_shell->stage, g_shell->curtain);
  gtk_widget_show(g_shell->curtain);
  // The engine drops a script call whose document is replaced, and holds animation frames back
  // while the window is not shown: a locked start that never says it has painted must not leave
  // the window dark for good. This curtain goes after a few seconds whatever happened.
  static guint curtains = 0;
  const guint this_curtain = ++curtains;
  g_object_set_data(G_OBJECT(g_shell->curtain), "vk-curtain", GUINT_TO_POINTER(this_curtain));
  g_timeout_add_seconds(
      curtain_longest_seconds(),
      +[](gpointer data) -> gboolean {
        if (g_shell != nullptr && g_shell->curtain != nullptr &&
            g_object_get_data(G_OBJECT(g_shell->curtain), "vk-curtain") == data) {
          lift_curtain();
        }
        return G_SOURCE_REMOVE;
      },
      GUINT_TO_POINTER(this_curtain));
}

void lift_curtain() {
  if (g_shell == nullptr || g_shell->curtain == nullptr) return;
  gtk_widget_destroy(std::exchange(g_shell->curtain, nullptr));
  trace_startup_step("curtain lifted");
}

// The end of a load can come before its first paint (pictures of the window showed the view
// unpainted after it); two frames after it the engine has drawn the locked start, and the
// curtain goes. Should the page end meanwhile, nothing better is coming for it, and the curtain
// goes as well.
void lift_curtain_once_painted(WebKitWebView* view) {
  webkit_web_view_call_async_javascript_function(
      view,
      "await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));",
      -1, nullptr, kIpcWorldName, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        g_clear_error(&error);
        if (g_shell != nullptr && WEBKIT_WEB_VIEW(source) == g_shell->view) lift_curtain();
      },
      nullptr);
}

// Ends the page's web process, and with it everything the page held (its script heap, its copies
// of every call and answer), and loads the locked start in a new one. The event of the lock, if
// any, waits for the new page's greeting.
void renew_page_after_lock(std::optional<std::pair<std::string, json>> event) {
  if (g_shell == nullptr || g_shell->view == nullptr) return;
  if (event) g_shell->lock_event = std::move(event);
  // The keys go with the page: what the engine's buffers kept of its texts stays sealed. So do
  // the events that waited for its greeting: the new page hears only what comes after the lock.
  g_shell->channel.reset();
  discard_events_before_greeting();
  ++g_shell->channel_generation;
  g_shell->page_loaded_by_lock = true;
  g_shell->page_renewals.fetch_add(1);
  if (g_shell->script_dialog != nullptr) {
    gtk_dialog_response(GTK_DIALOG(g_shell->script_dialog), GTK_RESPONSE_CANCEL);
  }
#if defined(VORNAKITE_TEST_HOOKS)
  fail_page_reads(g_shell->view);
#endif
  webkit_web_view_terminate_web_process(g_shell->view);
  // Only a waiting view whose process runs confirmed with its empty document shown takes over;
  // one still starting (or whose process ended) would gain nothing, and its empty document's
  // load would still be under way in the window.
  if (g_shell->spare_view != nullptr &&
      (g_shell->window == nullptr || !spare_view_ready(g_shell->spare_view))) {
    drop_spare_view();
  }
  if (g_shell->spare_view != nullptr) {
    // The waiting view takes the old one's place, which goes with its ended process.
    WebKitWebView* old = std::exchange(g_shell->view, std::exchange(g_shell->spare_view, nullptr));
    gtk_container_remove(GTK_CONTAINER(g_shell->stage), GTK_WIDGET(old));
    gtk_container_add(GTK_CONTAINER(g_shell->stage), GTK_WIDGET(g_shell->view));
    g_object_unref(g_shell->view);  // the window holds it now
    gtk_widget_show(GTK_WIDGET(g_shell->view));
    gtk_widget_grab_focus(GTK_WIDGET(g_shell->view));
  }
  // After the view, so that the curtain's window is made above the view's.
  draw_curtain();
  webkit_web_view_load_uri(g_shell->view, locked_start_uri().c_str());
}

// The greeting of every new page's channel script, with the public half of its key: the
// channel of this page replaces any earlier one, the program answers with its own public half,
// then the event of the lock that loaded the page goes to it, and after it the events that
// waited for the greeting, each held in the page until its first listener for that event.
void page_hello(const json& page_public, const std::shared_ptr<GuiResponder>& responder) {
  responder->answer_in_clear();
  g_shell->channel.reset();
  ++g_shell->channel_generation;
  auto accepted = page_public.is_string()
                      ? SealedChannel::accept(page_public.get<std::string>())
                      : std::nullopt;
  if (!accepted) {
    responder->reject(json("Malformed greeting"));
    return;
  }
  g_shell->channel.emplace(std::move(accepted->channel));
  responder->resolve(nlohmann::ordered_json{{"hello", accepted->program_public_base64}});
  trace_startup_step("channel greeting answered");
  if (!g_shell->lock_event && g_shell->events_before_greeting.empty()) return;
  // After the answer to the greeting: the page numbers events from there.
  on_main_thread([generation = g_shell->channel_generation] {
    if (g_shell == nullptr || generation != g_shell->channel_generation) return;
    if (g_shell->lock_event) {
      auto [event, payload] = std::move(*g_shell->lock_event);
      g_shell->lock_event.reset();
      send_event(event, payload, true);
    }
    auto waited = std::exchange(g_shell->events_before_greeting, {});
    for (auto& [event, payload] : waited) {
      send_event(event, payload, true);
      wipe_json_texts(payload);
    }
  });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
  auto responder = std::make_shared<GuiResponder>(reply, jsc_value_get_context(value));
  prepare_spare_view();
  if (!is_app_page(g_shell->view) || !jsc_value_is_string(value)) {
    responder->reject(json("The command channel is only open to the app's own pages"));
    return TRUE;
  }
  // The engine's string of the call stays in its heap until it collects it. Its UTF-8 form is
  // taken as bytes, which hands over the engine's own conversion buffer (the plain string form
  // would copy it and drop that buffer unwiped), and wiped with everything read from it.
  // Only the page's greeting crosses in the clear; every call is sealed under the page's channel
  // and opened in the order the page sealed it.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  std::optional<json> parsed;
  bool sealed = false;
  if (bytes != nullptr) {
    gsize size = 0;
    auto* data = static_cast<char*>(const_cast<gpointer>(g_bytes_get_data(bytes, &size)));
    const std::string_view text(data == nullptr ? "" : data, size);
    if (text.starts_with('{')) {
      parsed = read_call_text(text);
    } else if (g_shell->channel) {
      sealed = true;
#if defined(VORNAKITE_TEST_HOOKS)
      g_shell->last_sealed_call = std::string(text);
#endif
      if (auto opened = g_shell->channel->open_call(text)) parsed = read_call_text(*opened);
    }
    if (data != nullptr) vk::memory::secure_zero(data, size);
    g_bytes_unref(bytes);
  }
  json message = parsed ? std::move(*parsed) : json();
  if (!sealed && message.is_object() && message.size() == 1 && message.contains("hello")) {
    page_hello(message["hello"], responder);
    return TRUE;
  }
  if (!sealed || !message.is_object() || !message.contains("command") ||
      !message["command"].is_string()) {
    wipe_json_texts(message);
    responder->reject(json("Malformed command call"));
    return TRUE;
  }
  g_shell->invocations.fetch_add(1);
#if defined(VORNAKITE_TEST_HOOKS)
  trace_startup_step("call " + message["command"].get<std::string>());
#endif
  CommandCall call;
  call.name = message["command"].get<std::string>();
  call.args = message.contains("args") ? std::move(message["args"]) : json(nullptr);
  call.responder = responder;
  if (call.name == "lock_app") {
    // The lock response of a page that a lock has just loaded (after a suspend) finds nothing
    // the page could have been shown since; every other lock ends the page.
    const bool fresh = g_shell->page_loaded_by_lock && !(g_shell->state && session_open(*g_shell->state));
    responder->renew_page(fresh ? GuiResponder::RenewPage::Never : GuiResponder::RenewPage::Always);
    // A page with a session open asks for the lock by its lock button; the lock after a
    // suspend comes from a page that a lock has just loaded, and shows no notice.
    if (!fresh) responder->leave_lock_notice();
  } else if (call.name == "change_pin") {
    responder->renew_page(GuiResponder::RenewPage::OnSuccess);
  }
#if defined(VORNAKITE_TEST_HOOKS)
  if (!g_shell->unsealed_answer_command.empty() && call.name == g_shell->unsealed_answer_command) {
    responder->skip_sealing();
  }
#endif
  if (call.name.starts_with("shell:")) {
    try {
      handle_shell_operation(call.name, call.args, responder);
    } catch (const json::exception& e) {
      // Arguments of the wrong shape; nothing may escape into the toolkit's main loop.
      responder->reject(json("invalid args for " + call.name + ": " + e.what()));
    }
    wipe_json_texts(call.args);
    return TRUE;
  }
  if (!g_shell->dispatcher) {
    // The application state needs the chip's context: the call runs once the chip answered.
    g_shell->waiting_for_chip.push_back(std::move(call));
    return TRUE;
  }
  dispatch(std::move(call));
  return TRUE;
}

// The assets the engine has read and let go of. Their pages in the program's image go back
// on a thread of their own: the look at the process's mappings takes a few milliseconds, which
// on the main thread held back the page's next requests. The next request reads them from the
// file's cache again. The list is never destroyed: a thread may still be at work when the
// program ends.
struct ServedAssets {
  std::mutex mutex;
  std::vector<std::span<const unsigned char>> spans;
};
ServedAssets& served_assets() {
  static auto* served = new ServedAssets;
  return *served;
}

void hand_back_served_asset(gpointer asset) {
  ServedAssets& served = served_assets();
  std::lock_guard lock(served.mutex);
  served.spans.push_back(static_cast<const Asset*>(asset)->bytes);
  if (served.spans.size() > 1) return;
  try {
    std::thread([&served] {
      std::vector<std::span<const unsigned char>> spans;
      {
        std::lock_guard held(served.mutex);
        spans.swap(served.spans);
      }
      release_image_pages(spans);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the pages stay, as they would have without this.
    served.spans.clear();
  }
}

void finish_with_bytes(WebKitURISchemeRequest* request, const Asset& asset,
                       const std::optional<std::string>& policy) {
  // The table of assets lives as long as the program.
  GBytes* bytes = g_bytes_new_with_free_func(asset.bytes.data(), asset.bytes.size(),
                                             hand_back_served_asset, const_cast<Asset*>(&asset));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
  const std::string type(asset.media_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // Setting the header list drops the content type set above: it must be in the list too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The page's web process reported that the program's extension confined it (main thread). The
// extension reports once per page as the page is made, on the channel the page's requests use,
// so a page asking for its first byte without a report runs in a process the extension never
// ran in (the engine passes over a file it cannot load as an extension without a word). A new
// web process for the view has to report again.
// Each view has a web process of its own, confirmed on its own.
struct WebConfinement {
  std::string folder;  // the extension's folder handed to the engine; empty when none was
  bool refused = false;
};
WebConfinement g_web_confinement;

constexpr const char* kProcessConfirmedKey = "vornakite-web-process-confirmed";

bool process_confirmed(WebKitWebView* view) {
  return view != nullptr && g_object_get_data(G_OBJECT(view), kProcessConfirmedKey) != nullptr;
}

gboolean on_web_process_report(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr || name != kWebProcessConfinedMessage) return FALSE;
  GVariant* said = webkit_user_message_get_parameters(message);
  if (said != nullptr && g_variant_is_of_type(said, G_VARIANT_TYPE_STRING)) {
    const std::string_view how = g_variant_get_string(said, nullptr);
    if (how == kConfinedByLandlock || how == kConfinedWithoutLandlock) {
      g_object_set_data(G_OBJECT(view), kProcessConfirmedKey, GINT_TO_POINTER(1));
      trace_startup_step("web process confined");
    }
  }
  return TRUE;
}

void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  g_object_set_data(G_OBJECT(view), kProcessConfirmedKey, nullptr);
  // A page whose process failed under the curtain would never paint: the curtain goes. The
  // lock's own end of a process is followed by the locked start's load.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && g_shell != nullptr &&
      view == g_shell->view) {
    lift_curtain();
  }
}

// Whether the page may be served. A page of an unconfirmed process gets nothing, and the start
// ends with the refusal, as for a missing extension.
bool page_process_confined(WebKitURISchemeRequest* request) {
  if (g_web_confinement.folder.empty() ||
      process_confirmed(webkit_uri_scheme_request_get_web_view(request))) {
    return true;
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Unconfined");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
  if (g_web_confinement.refused) return false;
  g_web_confinement.refused = true;
  on_main_thread(
      [] {
        // The chip's check ends first, so that nothing runs on its thread at the exit.
        (void)g_shell->options.chip->wait();
        shutdown_web_view();
        exit_cleanup();
        g_shell->options.refuse_with(unconfirmed_web_extension_text(g_web_confinement.folder));
        std::exit(1);
      },
      G_PRIORITY_DEFAULT);
  return false;
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  if (!page_process_confined(request)) return;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
#if defined(VORNAKITE_TEST_HOOKS)
  trace_startup_step(std::string("app scheme asked for ") + (uri != nullptr ? uri : ""));
#endif
  const std::string prefix(kAppOrigin);
  std::string_view rest = uri != nullptr ? std::string_view(uri) : std::string_view();
  if (!rest.starts_with(prefix) || (rest.size() > prefix.size() && rest[prefix.size()] != '/')) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  rest.remove_prefix(prefix.size());
  AssetAnswer answer = resolve_asset(embedded_assets(), script_file_hashes(), rest);
  if (answer.asset == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No interface");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  finish_with_bytes(request, *answer.asset, answer.policy);
}

// Answers one preview request on the main thread, whichever thread the handler finished on.
class GuiSchemeResponder : public SchemeResponder {
 public:
  explicit GuiSchemeResponder(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~GuiSchemeResponder() override { finish_if_unfinished(); }

 protected:
  void deliver(SchemeResponse response) override {
    on_main_thread([request = request_, response = std::move(response)]() mutable {
      // The body is copied into a block that is wiped when the web view lets go of it.
      struct Block {
        vk::memory::SecureBytes bytes;
      };
      auto* block = new Block{std::move(response.body)};
      GBytes* bytes = g_bytes_new_with_free_func(
          block->bytes.data(), block->bytes.size(),
          [](gpointer data) { delete static_cast<Block*>(data); }, block);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* answer =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
      webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
          webkit_uri_scheme_response_set_content_type(answer, value.c_str());
        }
      }
      webkit_uri_scheme_response_set_http_headers(answer, headers);
      webkit_uri_scheme_request_finish_with_response(request, answer);
      g_object_unref(answer);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      g_object_unref(request);
    });
  }

 private:
  WebKitURISchemeRequest* request_;
};

// A failed load of the page never shows the engine's error page in place of the interface.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) {
  return TRUE;
}

void on_preview_scheme(WebKitURISchemeRequest* request, gpointer) {
  SchemeRequest copy;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  copy.method = method != nullptr ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  copy.uri = uri != nullptr ? uri : "";
  const char* path = webkit_uri_scheme_request_get_path(request);
  copy.path = path != nullptr ? path : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value))
      copy.headers.emplace_back(name, value);
  }
  auto responder = std::make_shared<GuiSchemeResponder>(request);
  // Each request on a thread of its own; the callback returns at once.
  if (!serve_preview_request(g_shell->handle, std::move(copy), responder)) {
    responder->finish(SchemeResponse{503, preview_base_headers(), {}});
  }
}

constexpr const char* kEmptyDocument = "about:blank";

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // The waiting view shows the empty document and nothing else until a lock takes it.
  const bool allowed = view == g_shell->spare_view
                           ? uri != nullptr && std::string_view(uri) == kEmptyDocument
                           : uri != nullptr && allow_navigation(uri);
  if (allowed &&
      type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // the page never opens windows of its own
}

// The camera is offered only by a program whose interface has the crypto wallets page (its QR
// scanner reads the camera); the delivered interface has none and never gets one.
bool camera_offered() { return embedded_interface_has_crypto_wallets(); }

// Every permission request of the page is denied, except, where the camera is offered, a request
// for video alone from the interface itself: no microphone, no screen, no notifications, no
// location, no device list. Cross-origin frames reach no request at all: the engine's permissions
// policy keeps the camera to the page's own origin.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  bool grant = false;
  if (camera_offered() && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    grant = webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media) && is_app_page(view);
  }
  if (grant) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// Files dragged from the desktop: the engine keeps their addresses from the page, so the shell
// reads the drag's "text/uri-list" itself and hands the host paths to the page as the event
// "vornakite://file-drop" ({paths}, possibly empty) just before the engine delivers the drop. The engine asks for
// the drag's data while the pointer moves over the view; these handlers run before its own.
void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint,
                           GtkSelectionData* data, guint, guint, gpointer) {
  if (data == nullptr || gtk_selection_data_get_length(data) < 0) return;
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) {
    return;
  }
  const guchar* bytes = gtk_selection_data_get_data(data);
  const auto length = static_cast<std::size_t>(gtk_selection_data_get_length(data));
  g_shell->drag_with_paths = context;
  g_shell->dragged_paths = host_paths_from_uri_list(
      std::string_view(reinterpret_cast<const char*>(bytes), bytes != nullptr ? length : 0));
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint, gpointer) {
  std::vector<std::string> paths;
  if (g_shell->drag_with_paths == context) paths = std::move(g_shell->dragged_paths);
  g_shell->drag_with_paths = nullptr;
  g_shell->dragged_paths.clear();
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  // Every drop on the interface gets its event, also one without local files, so that the page
  // never takes the paths of an earlier drop.
  if (is_app_page(view)) {
    // This one event goes straight to the page's own world: the page must have it before the
    // engine's drop, which an opening in the channel script (asynchronous) would come after. It
    // carries only the paths that the engine's own drag data holds in both processes anyway.
    const std::string script =
        "window.__VORNAKITE__&&window.__VORNAKITE__.__deliver(\"vornakite://file-drop\"," +
        to_wire(json{{"paths", paths}}) + ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  return FALSE;  // the engine goes on with the drop
}

void automation_print(const std::string& line);

// The page's alert and confirm become native message dialogs over the window.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // A lock while the dialog runs takes the view out of the window: it stays until this handler
  // and the engine's call of it are over, and the dialog ends with the page.
  g_object_ref(view);
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* native = gtk_message_dialog_new(g_shell->window, GTK_DIALOG_MODAL,
                                             confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                             webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(native), g_shell->config.title.c_str());
#if defined(VORNAKITE_TEST_HOOKS)
  // Tests answer the dialog as soon as it is shown.
  if (const char* answer = std::getenv("VORNAKITE_TEST_DIALOG_ANSWER"); answer && *answer) {
    const gint response = std::string(answer) == "ok" ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL;
    g_object_set_data(G_OBJECT(native), "vk-test-response", GINT_TO_POINTER(response));
    g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
          GtkDialog* shown = GTK_DIALOG(data);
          gtk_dialog_response(
              shown, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(shown), "vk-test-response")));
          return G_SOURCE_REMOVE;
        },
        native);
  }
#endif
  g_shell->script_dialog = native;
  const gint response = gtk_dialog_run(GTK_DIALOG(native));
  g_shell->script_dialog = nullptr;
  gtk_widget_destroy(native);
  if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  g_idle_add(
      [](gpointer held) -> gboolean {
        g_object_unref(held);
        return G_SOURCE_REMOVE;
      },
      view);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
#if defined(VORNAKITE_TEST_HOOKS)
  if (event == WEBKIT_LOAD_COMMITTED) fail_page_reads(view);
#endif
  if (view != g_shell->view) return;  // the waiting view's empty document
  if (event == WEBKIT_LOAD_COMMITTED) trace_startup_step("page committed");
  if (event == WEBKIT_LOAD_FINISHED) trace_startup_step("page loaded");
  if (event == WEBKIT_LOAD_FINISHED && g_shell->curtain != nullptr) lift_curtain_once_painted(view);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // The navigation filter cannot tell the page from its frames, and frames may show the
    // preview origin. Should the page itself have left the app origin, the interface comes
    // back at once: from the back-forward cache where the engine kept it, else loaded anew.
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !allow_page_navigation(uri)) {
      if (webkit_web_view_can_go_back(view)) {
        webkit_web_view_go_back(view);
      } else {
        webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/").c_str());
      }
      return;
    }
  }
  if (g_shell->state) {
    reset_page_screen_counters(*g_shell->state);
  }
  if (event == WEBKIT_LOAD_FINISHED && g_shell->options.automation) {
    const char* uri = webkit_web_view_get_uri(view);
    // The first page counts as loaded once it can be seen.
    if (!g_shell->shown) {
      g_shell->loaded_while_hidden = uri ? uri : "";
    } else {
      automation_print(std::string("- loaded ") + (uri ? uri : ""));
    }
  }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) {
  const auto decision =
      close_flow().on_close_requested(true, g_shell->state.get(), *g_shell->handle);
  return decision == CloseFlow::Decision::Prevent ? TRUE : FALSE;
}

GdkPixbuf* window_icon() {
  // The 32 x 32 application icon as raw RGBA: an emerald kite on a transparent ground.
  static unsigned char pixels[32 * 32 * 4];
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      unsigned char* p = pixels + (y * 32 + x) * 4;
      const int dx = x >= 16 ? x - 16 : 15 - x;
      const int top = y < 12 ? 12 - y : 0;
      const int bottom = y >= 12 ? (y - 12) * 16 / 19 : 0;
      const bool inside = y < 31 && dx + (y < 12 ? top : bottom) < 14;
      p[0] = 0x10;
      p[1] = 0xb9;
      p[2] = 0x81;
      p[3] = inside ? 0xff : 0x00;
    }
  }
  return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr,
                                  nullptr);
}

void focus_main_window() {
  // Before the chip answered there is nothing to show yet.
  if (g_shell->window == nullptr || !g_shell->shown) return;
  gtk_window_deiconify(g_shell->window);
  gtk_widget_show(GTK_WIDGET(g_shell->window));
  gtk_window_present(g_shell->window);
  g_shell->presented.fetch_add(1);
  if (g_shell->options.automation) automation_print("- presented");
}

std::string home_subfolder(const char* relative) {
  auto home = home_folder();
  return (home ? *home : std::string(g_get_home_dir())) + "/" + relative + "/" +
         std::string(kApplicationId);
}

// Every web process loads the extension before its first page: it makes itself non-dumpable and
// adds its own narrower Landlock layer with these rules.
void on_initialize_web_extensions(WebKitWebContext* context, gpointer) {
  trace_startup_step("web process starting");
  const std::string program = program_folder();
  const std::string folder = web_extension_folder(program);
  if (folder.empty()) {
#if defined(VORNAKITE_TEST_HOOKS)
    std::fprintf(stderr,
                 "VornaKite: the web process extension is missing from %s; the web process runs "
                 "without its own confinement (test build).\n",
                 installed_web_extension_folder(program).c_str());
    return;
#else
    // The start refused a program without it; should it have gone since, no web process may
    // start unconfined.
    std::fprintf(stderr, "VornaKite: the web process extension is missing from %s.\n",
                 installed_web_extension_folder(program).c_str());
    std::_Exit(1);
#endif
  }
  GVariantBuilder rules;
  g_variant_builder_init(&rules, G_VARIANT_TYPE("a(st)"));
  for (const auto& rule : web_process_rules(program, camera_offered())) {
    g_variant_builder_add(&rules, "(st)", rule.path.c_str(),
                          static_cast<guint64>(rule.rights));
  }
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  g_web_confinement.folder = folder;
  webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                 g_variant_builder_end(&rules));
}

// What a view shows where its page has painted nothing. Test builds may give it a colour of its
// own (VORNAKITE_TEST_UNPAINTED_COLOUR, as GDK reads colours), so that pictures of the window tell
// a view shown before its page painted from the page's own dark background.
GdkRGBA unpainted_view_colour() {
#if defined(VORNAKITE_TEST_HOOKS)
  GdkRGBA chosen{};
  const char* colour = std::getenv("VORNAKITE_TEST_UNPAINTED_COLOUR");
  if (colour != nullptr && gdk_rgba_parse(&chosen, colour)) return chosen;
#endif
  return kInterfaceBackground;
}

// A view of the window's kind, with its handlers (floating: the caller takes it).
WebKitWebView* build_view() {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", g_shell->context, "user-content-manager",
      g_shell->content, "settings", g_shell->settings, "website-policies", g_shell->policies,
      nullptr));
  const GdkRGBA unpainted = unpainted_view_colour();
  webkit_web_view_set_background_color(view, &unpainted);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_web_process_report), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_ended), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  return view;
}

void drop_spare_view() {
  if (g_shell->spare_view == nullptr) return;
  gtk_widget_destroy(GTK_WIDGET(g_shell->spare_view));
  g_object_unref(g_shell->spare_view);
  g_shell->spare_view = nullptr;
}

// After a page's call, once the main loop has nothing else to do: starts the waiting view while
// a session is open and none waits, so that its process starts beside the session's pages
// rather than after the lock the user waits on. A state that cannot be read counts as no
// session. The view waits until the next lock takes it (the lock's own call closes the session
// before its answer renews the page, so a closed session is no reason to end it here).
void prepare_spare_view() {
  if (g_shell->spare_check_pending || g_shell->spare_view != nullptr) return;
  g_shell->spare_check_pending = true;
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer) -> gboolean {
        if (g_shell == nullptr) return G_SOURCE_REMOVE;
        g_shell->spare_check_pending = false;
        if (g_shell->spare_view == nullptr && g_shell->window != nullptr && g_shell->state &&
            session_open(*g_shell->state, false)) {
          g_shell->spare_view = WEBKIT_WEB_VIEW(g_object_ref_sink(build_view()));
          webkit_web_view_load_uri(g_shell->spare_view, kEmptyDocument);
        }
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

// A view whose process has ended draws nothing, and the window shows through it: its own
// background is the interface's too, not the theme's.
void paint_window_background(GtkWidget* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  char* colour = gdk_rgba_to_string(&kInterfaceBackground);
  const std::string rule = std::string("window#main { background-color: ") + colour + "; }";
  g_free(colour);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void create_window() {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", home_subfolder(".local/share").c_str(), "base-cache-directory",
      home_subfolder(".cache").c_str(), nullptr);
  g_shell->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(g_shell->context, FALSE);
  g_signal_connect(g_shell->context, "initialize-web-extensions",
                   G_CALLBACK(on_initialize_web_extensions), nullptr);
  webkit_web_context_register_uri_scheme(g_shell->context, std::string(kAppScheme).c_str(),
                                         on_app_scheme, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(g_shell->context, std::string(kPreviewScheme).c_str(),
                                         on_preview_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_shell->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* page =
      webkit_user_script_new(kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* world = webkit_user_script_new_for_world(
      kWorldBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kIpcWorldName, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_content_manager_add_script(content, world);
  webkit_user_script_unref(page);
  webkit_user_script_unref(world);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, kMessageHandlerName, kIpcWorldName);
  g_signal_connect(
      content, (std::string("script-message-with-reply-received::") + kMessageHandlerName).c_str(),
      G_CALLBACK(on_script_message), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
#if defined(VORNAKITE_TEST_HOOKS)
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  // Media streams (the camera) only where the interface reads QR codes from the camera.
  webkit_settings_set_enable_media_stream(settings, camera_offered());
#if defined(VORNAKITE_TEST_HOOKS)
  // Test runs driven through the automation channel see the engine's stand-in camera.
  if (camera_offered() && g_shell->options.automation) {
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }
#endif
  // The page plays only the user's own vault media, which starts after an asynchronous fetch or
  // a slideshow step rather than in the click itself: autoplay is allowed, with sound.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  g_shell->content = content;
  g_shell->settings = settings;
  g_shell->policies = policies;
  g_shell->view = build_view();
#if defined(VORNAKITE_TEST_HOOKS)
  // For the start-up trace: the first frame the web process painted for the loaded page reaches
  // the window with its first draw after the load.
  g_signal_connect(g_shell->view, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer) {
                     if (g_shell->view != nullptr &&
                         webkit_web_view_get_uri(g_shell->view) != nullptr &&
                         !webkit_web_view_is_loading(g_shell->view)) {
                       trace_startup_step("first paint drawn");
                       g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0,
                                                            nullptr, nullptr, &g_shell);
                     }
                     return FALSE;
                   }),
                   &g_shell);
#endif

  GtkWidget* window = gtk_application_window_new(g_shell->application);
  g_shell->window = GTK_WINDOW(window);
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(g_shell->window, g_shell->config.title.c_str());
  gtk_window_set_default_size(g_shell->window, g_shell->config.width, g_shell->config.height);
  GdkGeometry geometry{};
  geometry.min_width = g_shell->config.min_width;
  geometry.min_height = g_shell->config.min_height;
  gtk_window_set_geometry_hints(g_shell->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(g_shell->window, GTK_WIN_POS_CENTER);
  paint_window_background(window);
  GdkPixbuf* icon = window_icon();
  gtk_window_set_icon(g_shell->window, icon);
  g_object_unref(icon);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_shell->window = nullptr;
                     g_shell->view = nullptr;
                     g_shell->stage = nullptr;
                     g_shell->curtain = nullptr;
                   }),
                   nullptr);
  GtkWidget* stage = gtk_overlay_new();
  g_shell->stage = GTK_OVERLAY(stage);
  gtk_container_add(GTK_CONTAINER(window), stage);
  gtk_container_add(GTK_CONTAINER(stage), GTK_WIDGET(g_shell->view));
  gtk_widget_show(stage);
  trace_startup_step("web view built");
  webkit_web_view_load_uri(g_shell->view, (std::string(kAppOrigin) + "/").c_str());
  // Hidden until the chip answered usable; the page loads meanwhile.
  gtk_widget_show(GTK_WIDGET(g_shell->view));
  gtk_widget_realize(window);
  // The page covers itself while another window has the keyboard, whatever a list's menu does.
  watch_window_focus(window, [](bool active) {
    if (g_shell != nullptr && g_shell->handle) g_shell->handle->emit("window-active", json(active));
  });
  trace_startup_step("page requested, window realized");
}

#if defined(VORNAKITE_TEST_HOOKS)
void mark_unlocked_for_tests(AppState& state, bool unlocked);
void start_automation();
#endif

// The window appears, and the page's commands run, once the chip answered usable. The set-up
// step comes after, so that nothing it starts competes with the first page.
void on_chip_answered(ChipStatus status) {
  trace_startup_step("chip answer on the main thread");
  // A start already refused for its web process goes no further.
  if (g_web_confinement.refused) return;
  if (status != ChipStatus::Usable) {
    // The refusal stands alone: the window and the web engine go, and with them what the
    // engine wrote meanwhile.
    shutdown_web_view();
    exit_cleanup();
    g_shell->options.refuse(status);
    std::exit(1);
  }
  if (g_shell->window != nullptr) {
    gtk_widget_show_all(GTK_WIDGET(g_shell->window));
    gtk_window_present(g_shell->window);
    g_shell->shown = true;
    trace_startup_step("window shown");
  }
  if (g_shell->options.automation && g_shell->shown) {
    automation_print("- shown");
    if (g_shell->loaded_while_hidden) {
      automation_print("- loaded " + *g_shell->loaded_while_hidden);
      g_shell->loaded_while_hidden.reset();
    }
#if defined(VORNAKITE_TEST_HOOKS)
    start_automation();
#endif
  }

  // The App Root Key back end: the TPM one reading ark.blob when the chip opens healthy.
  g_shell->state = std::make_shared<AppState>(vk::hardware::open_ark_backend());
#if defined(VORNAKITE_TEST_HOOKS)
  if (const char* unlocked = std::getenv("VORNAKITE_TEST_UNLOCKED"); unlocked && *unlocked == '1') {
    mark_unlocked_for_tests(*g_shell->state, true);
  }
  // Stands in for a verified update reply that granted neither newer container format, so that
  // containers can be made without the update service.
  if (const char* flags = std::getenv("VORNAKITE_TEST_FORMAT_FLAGS"); flags && *flags == '1') {
    g_shell->state->v14_flags_received.store(true);
  }
#endif
  bool preview_echo = false;
#if defined(VORNAKITE_TEST_HOOKS)
  if (const char* echo = std::getenv("VORNAKITE_TEST_PREVIEW_ECHO"); echo && *echo == '1') {
    preview_echo = true;
  }
#endif
  // The file preview serves the scheme from now on (the echo of the test build stays).
  if (!preview_echo) install_preview_handler(g_shell->state);
  install_commands();
  g_shell->dispatcher = std::make_unique<Dispatcher>(g_shell->state, g_shell->handle,
                                                     shared_runtime(), g_shell->clipboard);
  trace_startup_step("state and dispatcher built");
  auto waiting = std::move(g_shell->waiting_for_chip);
  g_shell->waiting_for_chip.clear();
  for (auto& call : waiting) dispatch(std::move(call));
  on_main_thread([] {
    trace_startup_step("set-up started");
    setup_app(g_shell->state, g_shell->clipboard, g_shell->handle);
    trace_startup_step("set-up done");
  });
}

void on_activate(GApplication*, gpointer) {
  if (g_shell->window == nullptr) {
    trace_startup_step("activated");
    create_window();
    g_shell->options.chip->when_answered([](ChipStatus status) {
      if (g_shell->options.automation) {
        automation_print(status == ChipStatus::Usable ? "- chip usable" : "- chip refused");
      }
      // The window is shown and the page's waiting commands run from here: this goes before
      // the engine's own idle work, not after it.
      on_main_thread([status] { on_chip_answered(status); }, G_PRIORITY_DEFAULT);
    });
  } else {
    focus_main_window();
  }
}

// ---------------------------------------------------------------------------------------------
// Test builds only: the page is driven through standard input and answers on standard output.
// Each request line is "<id> <verb> <text>"; each answer is "<id> ok <json>" or "<id> err <text>".
// Lines starting with "- " report events (page loaded, window presented).

std::mutex g_print_mutex;

void automation_print(const std::string& line) {
  std::lock_guard lock(g_print_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

#if defined(VORNAKITE_TEST_HOOKS)

// Stands in for a real unlock: the flag and a key of the right size.
void mark_unlocked_for_tests(AppState& state, bool unlocked) {
  (void)state.unlocked_ark.with([&](std::optional<vk::memory::SecretBuffer>& ark) {
    if (unlocked) {
      ark = vk::memory::alloc_secret_buffer(32);
    } else {
      ark.reset();
    }
  });
  (void)state.is_unlocked.with([&](bool& value) { value = unlocked; });
}

void answer(const std::string& id, bool ok, const std::string& text) {
  automation_print(id + (ok ? " ok " : " err ") + text);
}

json probe_confinement(int port) {
  json out = json::object();
  int fd = open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  out["etcHostnameErrno"] = fd >= 0 ? 0 : errno;
  if (fd >= 0) close(fd);
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  out["connectErrno"] =
      connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  close(sock);
  auto home = home_folder();
  const std::string file = (home ? *home : "/nonexistent") + "/probe-write.txt";
  fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  out["homeWriteErrno"] = fd >= 0 ? 0 : errno;
  if (fd >= 0) close(fd);
  return out;
}

// A page read waits for its script's answer, but a script still running when the engine replaces
// its document (a lock's locked start, a reload) is dropped without one. The reads of a view
// whose document goes are answered here at once instead, so that no test waits out its patience
// on them; an answer that still comes later is ignored.
struct PageRead {
  std::string id;
  WebKitWebView* view;  // only compared, never used: the view may be gone
  bool answered = false;
};
std::vector<std::shared_ptr<PageRead>> g_page_reads;

void answer_page_read(PageRead& read, bool ok, const std::string& text) {
  if (read.answered) return;
  read.answered = true;
  std::erase_if(g_page_reads, [&](const auto& waiting) { return waiting.get() == &read; });
  answer(read.id, ok, text);
}

void fail_page_reads(WebKitWebView* view) {
  const auto waiting = g_page_reads;
  for (const auto& read : waiting) {
    if (read->view != view) continue;
    answer_page_read(*read, false, "the page was replaced before it answered");
  }
}

void run_automation_line(const std::string& line) {
  const auto first = line.find(' ');
  const std::string id = line.substr(0, first);
  const std::string rest = first == std::string::npos ? "" : line.substr(first + 1);
  const auto second = rest.find(' ');
  const std::string verb = rest.substr(0, second);
  const std::string arg = second == std::string::npos ? "" : rest.substr(second + 1);
  if (verb == "js") {
    auto read = std::make_shared<PageRead>(PageRead{id, g_shell->view});
    g_page_reads.push_back(read);
    webkit_web_view_call_async_javascript_function(
        g_shell->view, arg.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<PageRead>> read(
              static_cast<std::shared_ptr<PageRead>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            answer_page_read(**read, false, error ? error->message : "no result");
            if (error) g_error_free(error);
            return;
          }
          char* text = jsc_value_to_json(value, 0);
          answer_page_read(**read, true, text ? text : "null");
          g_free(text);
          g_object_unref(value);
        },
        new std::shared_ptr<PageRead>(read));
  } else if (verb == "emit-from-worker") {
    const auto space = arg.find(' ');
    const std::string event = arg.substr(0, space);
    json payload = space == std::string::npos ? json(nullptr)
                                              : json::parse(arg.substr(space + 1), nullptr, false);
    std::thread([event, payload, handle = g_shell->handle] {
      handle->emit(event, payload);
    }).detach();
    answer(id, true, "null");
  } else if (verb == "queue-dialog") {
    // The answer of the next native dialog: a path, a list of paths, or null (cancelled).
    json chosen = json::parse(arg, nullptr, false);
    const bool paths = chosen.is_array() && std::all_of(chosen.begin(), chosen.end(),
                                                        [](const json& p) { return p.is_string(); });
    if (!(chosen.is_null() || chosen.is_string() || paths)) {
      answer(id, false, "expected a path, a list of paths or null");
      return;
    }
    g_shell->queued_dialog_answers.push_back(std::move(chosen));
    answer(id, true, "null");
  } else if (verb == "close") {
    gtk_window_close(g_shell->window);
    answer(id, true, "null");
  } else if (verb == "unlock") {
    mark_unlocked_for_tests(*g_shell->state, arg != "0");
    answer(id, true, "null");
  } else if (verb == "creation") {
    // Sets the creation counter when given a number; answers its value.
    auto value = g_shell->state->creation_in_progress.with([&](std::uint32_t& counter) {
      if (!arg.empty()) counter = static_cast<std::uint32_t>(std::atoi(arg.c_str()));
      return counter;
    });
    answer(id, true, value ? std::to_string(*value) : "null");
  } else if (verb == "window-size") {
    // "<width> <height>": the window moves to the display's top left corner and takes that size,
    // never less than its minimum; answers the size it takes, so that a run can ask for 0 x 0 to
    // see the smallest window a user can make.
    int width = 0;
    int height = 0;
    if (std::sscanf(arg.c_str(), "%d %d", &width, &height) != 2 || width < 0 || height < 0) {
      answer(id, false, "expected a width and a height");
      return;
    }
    GdkGeometry geometry{};
    geometry.min_width = g_shell->config.min_width;
    geometry.min_height = g_shell->config.min_height;
    gint taken_width = 0;
    gint taken_height = 0;
    gdk_window_constrain_size(&geometry, GDK_HINT_MIN_SIZE, width, height, &taken_width,
                              &taken_height);
    gtk_window_move(g_shell->window, 0, 0);
    gtk_window_resize(g_shell->window, taken_width, taken_height);
    answer(id, true, to_wire(json{{"width", taken_width}, {"height", taken_height}}));
  } else if (verb == "invocations") {
    answer(id, true, std::to_string(g_shell->invocations.load()));
  } else if (verb == "sealed-texts") {
    // The last call and answer as they crossed the engine, and whether the last call, sent
    // again, would open.
    const bool replay_opens = g_shell->channel && !g_shell->last_sealed_call.empty() &&
                              g_shell->channel->open_call(g_shell->last_sealed_call).has_value();
    answer(id, true,
           to_wire(json{{"call", g_shell->last_sealed_call},
                        {"answer", g_shell->last_sealed_answer},
                        {"replayOpens", replay_opens}}));
  } else if (verb == "spare-view") {
    // The view waiting for the next lock's page: "none", "starting" or "ready".
    WebKitWebView* spare = g_shell->spare_view;
    const char* stage = spare == nullptr ? "none" : spare_view_ready(spare) ? "ready" : "starting";
    answer(id, true, to_wire(json(stage)));
  } else if (verb == "page-renewals") {
    answer(id, true, std::to_string(g_shell->page_renewals.load()));
  } else if (verb == "presented") {
    answer(id, true, std::to_string(g_shell->presented.load()));
  } else if (verb == "uri") {
    const char* uri = webkit_web_view_get_uri(g_shell->view);
    answer(id, true, to_wire(json(uri ? uri : "")));
  } else if (verb == "probe-thread") {
    const int port = std::atoi(arg.c_str());
    std::thread([id, port] { answer(id, true, to_wire(probe_confinement(port))); }).detach();
  } else if (verb == "helper-request") {
    // One request body through the stored helper client, as a command would send it.
    std::thread([id, arg, state = g_shell->state] {
      auto request = vk::walletnet::read_request(arg);
      if (!request) return answer(id, false, "bad request: " + request.error());
      auto guard = lock_net_helper_client(*state);
      if (!guard) return answer(id, false, "helper slot poisoned");
      if (!**guard) return answer(id, false, "no helper");
      auto data = (**guard)->helper_request(*request);
      if (!data) return answer(id, false, data.error());
      answer(id, true, "true");
    }).detach();
  } else if (verb == "leak-marker") {
    // Keeps a text in a plain heap block for good: the control of the memory scans from outside,
    // which must find it. The text arrives reversed, so only this block holds it the right way.
    static std::vector<std::unique_ptr<char[]>> kept;
    auto block = std::make_unique<char[]>(arg.size() + 1);
    std::reverse_copy(arg.begin(), arg.end(), block.get());
    kept.push_back(std::move(block));
    answer(id, true, "null");
  } else if (verb == "probe-process") {
    json out = json::object();
    out["pid"] = getpid();
    out["dumpable"] = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit core {};
    getrlimit(RLIMIT_CORE, &core);
    out["coreSoft"] = core.rlim_cur;
    out["coreHard"] = core.rlim_max;
    out["isolation"] = std::string(isolation_level_name(sandbox_isolation_level()));
    answer(id, true, to_wire(out));
  } else {
    answer(id, false, "unknown verb");
  }
}

void start_automation() {
  GIOChannel* channel = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(
      channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      [](GIOChannel* source, GIOCondition condition, gpointer) -> gboolean {
        if (condition & G_IO_IN) {
          gchar* line = nullptr;
          gsize length = 0;
          const GIOStatus status = g_io_channel_read_line(source, &line, &length, nullptr, nullptr);
          if (status == G_IO_STATUS_NORMAL && line != nullptr) {
            std::string text(line, length);
            g_free(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            if (!text.empty()) run_automation_line(text);
            return TRUE;
          }
          g_free(line);
          if (status == G_IO_STATUS_AGAIN) return TRUE;
        }
        return FALSE;  // standard input closed: stop listening
      },
      nullptr);
  g_io_channel_unref(channel);
}

#endif  // VORNAKITE_TEST_HOOKS

AppConfig build_config_on_large_stack() {
  // The configuration is built on a thread with an 8 MiB stack, never on the main thread.
  struct Box {
    AppConfig config;
    bool done = false;
  } box;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* b = static_cast<Box*>(data);
        b->config = AppConfig{};
        b->done = true;
        return nullptr;
      },
      &box);
  pthread_attr_destroy(&attr);
  if (created != 0 || pthread_join(thread, nullptr) != 0) _exit(101);
  if (!box.done) {
    std::fputs("VornaKite: the generated application context failed during its creation\n", stderr);
    _exit(101);
  }
  return box.config;
}

}  // namespace

int run_shell(const ShellOptions& options) {
  static Shell shell;
  g_shell = &shell;
  shell.options = options;

  // Every stop before the window exists comes after the chip's answer: a start without a
  // usable chip ends with the refusal, whatever else went wrong.
  const auto require_usable_chip = [&options] {
    const ChipStatus status = options.chip->wait();
    if (status != ChipStatus::Usable) {
      options.refuse(status);
      std::exit(1);
    }
  };
  trace_startup_step("shell entered");
  if (!gtk_init_check(nullptr, nullptr)) {
    require_usable_chip();
    std::fputs("VornaKite: cannot open the display.\n", stderr);
    return 1;
  }
  trace_startup_step("toolkit started");
  GError* error = nullptr;

  shell.application =
      gtk_application_new(std::string(kApplicationId).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (!g_application_register(G_APPLICATION(shell.application), nullptr, &error)) {
    require_usable_chip();
    std::fprintf(stderr, "VornaKite: cannot register on the session message bus: %s\n",
                 error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(shell.application))) {
    require_usable_chip();
    // Another instance runs: bring its window forward and end, leaving its traces alone.
    char* argv0[] = {const_cast<char*>("vornakite-app"), nullptr};
    g_application_run(G_APPLICATION(shell.application), 1, argv0);
    return 0;
  }

  trace_startup_step("instance registered");
  // The primary instance from here on.
  clean_usage_traces();
  remove_leftover_boot_config();
  trace_startup_step("usage traces cleaned");
#if defined(VORNAKITE_TEST_HOOKS)
  vk::app::testing::apply_test_costs_from_environment();
#endif
  shell.clipboard = make_gtk_clipboard_service();
  // The application state, its dispatcher and the set-up step follow once the chip answered
  // usable (on_chip_answered).
  shell.handle = std::make_shared<GuiAppHandle>();
#if defined(VORNAKITE_TEST_HOOKS)
  if (const char* echo = std::getenv("VORNAKITE_TEST_PREVIEW_ECHO"); echo && *echo == '1') {
    // Answers what it was asked, and on which thread, as a partial answer.
    static const std::thread::id main_thread = std::this_thread::get_id();
    set_preview_handler([](std::shared_ptr<AppHandle>, SchemeRequest request,
                           std::shared_ptr<SchemeResponder> responder) {
      const json seen = {{"method", request.method},
                         {"path", request.path},
                         {"range", request.header("range")},
                         {"offMainThread", std::this_thread::get_id() != main_thread}};
      const std::string text = seen.dump();
      SchemeResponse response{206, preview_base_headers(), {}};
      response.headers.emplace_back("Content-Type", "application/json");
      response.body.assign(text.begin(), text.end());
      responder->finish(std::move(response));
    });
  }
#endif
#if defined(VORNAKITE_TEST_HOOKS)
  if (const char* command = std::getenv("VORNAKITE_TEST_UNSEALED_ANSWER")) {
    shell.unsealed_answer_command = command;
  }
#endif
  shell.config = build_config_on_large_stack();
  trace_startup_step("configuration built");
  g_signal_connect(shell.application, "activate", G_CALLBACK(on_activate), nullptr);
  char* argv0[] = {const_cast<char*>("vornakite-app"), nullptr};
  const int loop_status = g_application_run(G_APPLICATION(shell.application), 1, argv0);
  shutdown_web_view();
  exit_cleanup();
  return loop_status != 0 ? loop_status : shell.exit_status.load();
}

}  // namespace vk::app
