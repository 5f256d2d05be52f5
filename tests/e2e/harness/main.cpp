// Test-only stand-in for the window: serves the embedded interface on 127.0.0.1 over HTTP and
// answers the page's calls with the program's real dispatcher and application state, so that a
// headless browser can drive the interface against the real back end.
//
//   GET  /<anything>               the embedded interface, with the page policy on pages
//   POST /__vk/invoke/<command>    a command (or a "shell:" operation); the body is the argument
//                                  object; the answer is the envelope {ok, value|error}
//   GET  /__vk/events?after=<n>    events after sequence n (-1: from now), held open until one
//                                  arrives or 20 s pass: {"next": n, "events": [{event, payload}]}
//   POST /__vk/test/emit           {event, payload}: emit through the program's event path
//   POST /__vk/test/dialog         queue the answer of the next native open or save dialog
//   POST /__vk/test/soft-key       {silent}: the software key stops (or resumes) answering
//                                  requests that need a touch; a waiting request fails when the
//                                  client's device timeout has passed
//   GET|HEAD /__vk/preview/<path>  the preview scheme's request for "vornakite-preview://localhost/
//                                  <path>", answered by the program's preview handler with its
//                                  status, headers and body (Range requests included); command
//                                  answers name such addresses as http://vornakite-preview.localhost/
//
// Prints "port <n>" on standard output when listening; ends when standard input closes.
//
// As the program's set-up does, it starts the network helper when VK_E2E_NET_HELPER names one (the
// test's copy of vornakite-net-helper, pinned to the digest of that copy); the helper reads the
// stand-in maker server's test configuration from $XDG_CONFIG_HOME/vornakite-test/net.json.
// With VK_E2E_SOFT_KEY=1 the security-key commands reach the test support's software
// authenticator in place of an attached key.
#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vk/app/app_state.hpp"
#include "vk/app/assets.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/helper_placement.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/net_helper_client.hpp"
#include "vk/app/preview_scheme.hpp"
#include "vk/app/registry.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/startup.hpp"
#include "vk/app/test_costs.hpp"
#include "vk/build_info.hpp"
#include "vk/hardware/ark_backend.hpp"
#include "hardware/hardware_commands.hpp"
#include "preview/preview_commands.hpp"
#include "login_stego/login_creation.hpp"
#if defined(VORNAKITE_TEST_HOOKS)
#include "vk/hidden_vault/testing.hpp"
#endif
#if defined(VK_E2E_SOFT_AUTHENTICATOR)
#include "vk/hardware/security_key.hpp"
#include "vk/test/soft_authenticator.hpp"
#endif

namespace {

using json = nlohmann::json;
using vk::app::AppHandle;
using vk::app::CommandCall;
using vk::app::CommandResponder;

constexpr int kPollSeconds = 20;

#if defined(VK_E2E_SOFT_AUTHENTICATOR)
// Lives until the process ends: the installed opener refers to it.
std::unique_ptr<vk::test::SoftAuthenticator> g_soft_key;
#endif

template <typename Json>
std::string to_wire(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

template <typename F>
void on_main_thread(F fn) {
  auto* boxed = new F(std::move(fn));
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<F> f(static_cast<F*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      boxed);
}

void answer_json(SoupServerMessage* msg, const std::string& body, guint status = 200) {
  soup_server_message_set_status(msg, status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

std::string envelope(bool ok, nlohmann::ordered_json value) {
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  e["ok"] = ok;
  e[ok ? "value" : "error"] = std::move(value);
  return to_wire(e);
}

// A paused HTTP request that waits for its answer; answered on the main loop.
class HttpResponder : public CommandResponder {
 public:
  explicit HttpResponder(SoupServerMessage* msg) : msg_(SOUP_SERVER_MESSAGE(g_object_ref(msg))) {}
  ~HttpResponder() override { answer_if_unanswered(); }

 protected:
  void deliver(bool ok, nlohmann::ordered_json value) override {
    send(envelope(ok, std::move(value)));
  }
  void deliver_text(std::string json_text) override {
    send("{\"ok\":true,\"value\":" + json_text + "}");
  }

 private:
  void send(std::string body) {
    // The page is served over http here: the preview addresses in answers take the form such a
    // page loads (the browser run routes that host to the preview route below).
    static constexpr std::string_view kScheme = "\"vornakite-preview://localhost/";
    static constexpr std::string_view kHttp = "\"http://vornakite-preview.localhost/";
    for (auto at = body.find(kScheme); at != std::string::npos; at = body.find(kScheme, at + kHttp.size()))
      body.replace(at, kScheme.size(), kHttp);
    on_main_thread([msg = msg_, body = std::move(body)] {
      answer_json(msg, body);
      soup_server_message_unpause(msg);
      g_object_unref(msg);
    });
  }

  SoupServerMessage* msg_;
};

// A paused preview request; the handler's answer is written on the main loop.
class HttpSchemeResponder : public vk::app::SchemeResponder {
 public:
  explicit HttpSchemeResponder(SoupServerMessage* msg, bool head)
      : msg_(SOUP_SERVER_MESSAGE(g_object_ref(msg))), head_(head) {}
  ~HttpSchemeResponder() override { finish_if_unfinished(); }

 protected:
  void deliver(vk::app::SchemeResponse response) override {
    auto shared = std::make_shared<vk::app::SchemeResponse>(std::move(response));
    on_main_thread([msg = msg_, head = head_, shared] {
      SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
      std::string type = "application/octet-stream";
      for (const auto& [name, value] : shared->headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
          type = value;
        } else if (g_ascii_strcasecmp(name.c_str(), "Content-Length") == 0) {
          // The server counts the body itself; a HEAD answer names the length of the whole.
          if (head) soup_message_headers_set_content_length(headers, std::strtoll(value.c_str(), nullptr, 10));
        } else {
          soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
      }
      soup_server_message_set_status(msg, static_cast<guint>(shared->status), nullptr);
      soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY,
                                       reinterpret_cast<const char*>(shared->body.data()),
                                       shared->body.size());
      soup_server_message_unpause(msg);
      g_object_unref(msg);
    });
  }

 private:
  SoupServerMessage* msg_;
  bool head_;
};

struct Harness;

class HarnessApp : public AppHandle {
 public:
  explicit HarnessApp(Harness* h) : harness_(h) {}
  void emit(std::string_view event, json payload) override;
  void request_exit(int status) override;
  [[noreturn]] void restart() override {
    std::fprintf(stderr, "harness: restart requested; ending\n");
    std::exit(3);
  }

 private:
  Harness* harness_;
};

struct Poller {
  Harness* harness;
  SoupServerMessage* msg;
  long long after;
  guint timeout_id = 0;
};

struct Harness {
  GMainLoop* loop = nullptr;
  std::shared_ptr<vk::app::AppState> state;
  std::shared_ptr<HarnessApp> app;
  std::unique_ptr<vk::app::Dispatcher> dispatcher;
  // Touched on the main loop only.
  std::vector<json> events;
  std::vector<Poller*> pollers;
  std::deque<json> dialog_answers;
  int exit_status = 0;
};

void answer_poller(Harness& h, Poller* p) {
  json out = json::object();
  json list = json::array();
  const long long from = p->after < 0 ? static_cast<long long>(h.events.size()) : p->after;
  for (long long i = from; i < static_cast<long long>(h.events.size()); ++i)
    list.push_back(h.events[i]);
  out["next"] = h.events.size();
  out["events"] = std::move(list);
  answer_json(p->msg, to_wire(out));
  soup_server_message_unpause(p->msg);
  g_object_unref(p->msg);
}

void HarnessApp::emit(std::string_view event, json payload) {
  json record = json::object();
  record["event"] = std::string(event);
  record["payload"] = std::move(payload);
  on_main_thread([h = harness_, record = std::move(record)] {
    h->events.push_back(record);
    auto waiting = std::move(h->pollers);
    h->pollers.clear();
    for (Poller* p : waiting) {
      g_source_remove(p->timeout_id);
      answer_poller(*h, p);
      delete p;
    }
  });
}

void HarnessApp::request_exit(int status) {
  on_main_thread([h = harness_, status] {
    h->exit_status = status;
    g_main_loop_quit(h->loop);
  });
}

json body_json(SoupServerMessage* msg) {
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  if (body == nullptr || body->length == 0) return json::object();
  GBytes* bytes = soup_message_body_flatten(body);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  json value = json::parse(std::string(data, size), nullptr, false);
  g_bytes_unref(bytes);
  return value;
}

void shell_operation(Harness& h, const std::string& op, const json& args, SoupServerMessage* msg) {
  if (op == "app_version") {
    answer_json(msg, envelope(true, std::string(vk::app::kAppVersion)));
  } else if (op == "open_dialog" || op == "save_dialog") {
    json chosen = nullptr;
    if (!h.dialog_answers.empty()) {
      chosen = h.dialog_answers.front();
      h.dialog_answers.pop_front();
    }
    answer_json(msg, envelope(true, chosen));
  } else if (op == "set_fullscreen" || op == "toggle_maximize") {
    answer_json(msg, envelope(true, nullptr));
  } else if (op == "is_fullscreen") {
    answer_json(msg, envelope(true, false));
  } else {
    (void)args;
    answer_json(msg, envelope(false, "Shell operation shell:" + op + " is not allowed"));
  }
}

void serve_asset(SoupServerMessage* msg, const std::string& path_and_query) {
  vk::app::AssetAnswer answer = vk::app::resolve_asset(
      vk::app::embedded_assets(), vk::app::script_file_hashes(), path_and_query);
  if (answer.asset == nullptr) {
    soup_server_message_set_status(msg, 404, nullptr);
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  if (answer.policy) {
    // Pages served over http load previews from the preview route's http host (see send above):
    // the program's policy admits the preview scheme, and here also that host in its place.
    std::string policy = *answer.policy;
    static constexpr std::string_view kPreview = "vornakite-preview:";
    static constexpr std::string_view kPreviewHost = " http://vornakite-preview.localhost";
    for (auto at = policy.find(kPreview); at != std::string::npos;
         at = policy.find(kPreview, at + kPreview.size() + kPreviewHost.size()))
      policy.insert(at + kPreview.size(), kPreviewHost);
    soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
  }
  const std::string type(answer.asset->media_type);
  soup_server_message_set_status(msg, 200, nullptr);
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_STATIC,
                                   reinterpret_cast<const char*>(answer.asset->bytes.data()),
                                   answer.asset->bytes.size());
}

void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                gpointer data) {
  Harness& h = *static_cast<Harness*>(data);
  const std::string method = soup_server_message_get_method(msg);
  const std::string p = path != nullptr ? path : "/";
  static constexpr std::string_view kInvoke = "/__vk/invoke/";

  if (method == "POST" && p.starts_with(kInvoke)) {
    char* unescaped = g_uri_unescape_string(p.c_str() + kInvoke.size(), nullptr);
    const std::string command = unescaped != nullptr ? unescaped : "";
    g_free(unescaped);
    json args = body_json(msg);
    if (args.is_discarded()) {
      answer_json(msg, envelope(false, "Malformed command call"));
      return;
    }
    if (command.starts_with("shell:")) {
      shell_operation(h, command.substr(6), args, msg);
      return;
    }
    soup_server_message_pause(msg);
    auto responder = std::make_shared<HttpResponder>(msg);
    CommandCall call{command, std::move(args), false, responder};
    if (!h.dispatcher->invoke(std::move(call))) {
      responder->reject(json(vk::app::unknown_command_text(command)));
    }
    return;
  }
  if (method == "GET" && p == "/__vk/events") {
    const char* after =
        query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "after")) : nullptr;
    auto* poller =
        new Poller{&h, SOUP_SERVER_MESSAGE(g_object_ref(msg)), after ? std::atoll(after) : -1};
    soup_server_message_pause(msg);
    const bool ready =
        poller->after >= 0 && poller->after < static_cast<long long>(h.events.size());
    if (ready || poller->after > static_cast<long long>(h.events.size())) {
      answer_poller(h, poller);
      delete poller;
      return;
    }
    if (poller->after < 0) poller->after = static_cast<long long>(h.events.size());
    h.pollers.push_back(poller);
    poller->timeout_id = g_timeout_add_seconds(
        kPollSeconds,
        [](gpointer d) -> gboolean {
          auto* pr = static_cast<Poller*>(d);
          std::erase(pr->harness->pollers, pr);
          answer_poller(*pr->harness, pr);
          delete pr;
          return G_SOURCE_REMOVE;
        },
        poller);
    return;
  }
  if (method == "POST" && p == "/__vk/test/emit") {
    json body = body_json(msg);
    if (!body.is_object() || !body.contains("event") || !body["event"].is_string()) {
      answer_json(msg, envelope(false, "expected {event, payload}"), 400);
      return;
    }
    h.app->emit(body["event"].get<std::string>(), body.value("payload", json(nullptr)));
    answer_json(msg, envelope(true, nullptr));
    return;
  }
  if (method == "POST" && p == "/__vk/test/dialog") {
    json body = body_json(msg);
    h.dialog_answers.push_back(body.is_discarded() ? json(nullptr) : body);
    answer_json(msg, envelope(true, nullptr));
    return;
  }
  if (method == "POST" && p == "/__vk/test/soft-key") {
    const json body = body_json(msg);
#if defined(VK_E2E_SOFT_AUTHENTICATOR)
    if (g_soft_key && body.is_object() && body.value("silent", json()).is_boolean()) {
      g_soft_key->set_never_answers(body["silent"].get<bool>());
      answer_json(msg, envelope(true, nullptr));
      return;
    }
#endif
    (void)body;
    answer_json(msg, envelope(false, "expected {silent} and the software key"), 400);
    return;
  }
  static constexpr std::string_view kPreview = "/__vk/preview";
  if ((method == "GET" || method == "HEAD") && p.starts_with(std::string(kPreview) + "/")) {
    // The path as the page wrote it (still escaped): the preview handler decodes it once.
    GUri* uri = soup_server_message_get_uri(msg);
    const std::string raw = uri != nullptr ? g_uri_get_path(uri) : p;
    vk::app::SchemeRequest request;
    request.method = method;
    request.path = raw.starts_with(kPreview) ? raw.substr(kPreview.size()) : raw;
    request.uri = "vornakite-preview://localhost" + request.path;
    if (uri != nullptr && g_uri_get_query(uri) != nullptr) request.uri += std::string("?") + g_uri_get_query(uri);
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) request.headers.emplace_back(name, value);
    soup_server_message_pause(msg);
    auto responder = std::make_shared<HttpSchemeResponder>(msg, method == "HEAD");
    if (!vk::app::serve_preview_request(h.app, std::move(request), responder))
      responder->finish(vk::app::SchemeResponse{503, vk::app::preview_base_headers(), {}});
    return;
  }
  if (method == "GET" || method == "HEAD") {
    std::string path_and_query = p;
    if (GUri* uri = soup_server_message_get_uri(msg); uri != nullptr && g_uri_get_query(uri)) {
      path_and_query += "?";
      path_and_query += g_uri_get_query(uri);
    }
    serve_asset(msg, path_and_query);
    return;
  }
  soup_server_message_set_status(msg, 405, nullptr);
}

gboolean on_stdin(gint, GIOCondition condition, gpointer data) {
  char buffer[256];
  const ssize_t n = (condition & G_IO_IN) ? read(0, buffer, sizeof buffer) : 0;
  if (n <= 0) {
    g_main_loop_quit(static_cast<Harness*>(data)->loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_signal(gpointer data) {
  g_main_loop_quit(static_cast<Harness*>(data)->loop);
  return G_SOURCE_REMOVE;
}

std::string hex_digest(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Starts the helper at `path` into the state's slot, as the program does at set-up; the pinned
// digest is that of the file itself (the program pins the helper image it carries).
bool start_net_helper_for_test(vk::app::AppState& state, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return false;
  vk::app::NetHelperClientOptions options;
  options.build_id = std::string(vk::build::kBuildId);
  options.pinned_digest_hex = hex_digest(vk::app::helper_digest(
      {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
  options.shutdown_grace = std::chrono::milliseconds(100);
  auto client = vk::app::NetHelperProcessClient::start(path, options);
  if (!client) {
    std::fprintf(stderr, "harness: network helper not started: %s\n", client.error().c_str());
    return false;
  }
  auto guard = vk::app::lock_net_helper_client(state);
  if (!guard) return false;
  **guard = std::move(*client);
  return true;
}

}  // namespace

int main() {
  // The launcher that starts helpers is forked while the process has one thread; a write to a
  // helper that ended must fail rather than end the harness.
  const bool launcher = vk::app::launcher::start();
  std::signal(SIGPIPE, SIG_IGN);
#if defined(VORNAKITE_TEST_HOOKS)
  vk::app::testing::apply_test_costs_from_environment();
#endif
  // As the program starts: the security chip is checked first (under the display rig the test
  // transport leads to the software TPM), then the App Root Key back end is opened over it. Without
  // a chip the commands that need it answer as they do on such a computer.
  const vk::app::ChipStatus chip = vk::app::prepare_security_chip_check()();
  std::fprintf(stderr, "harness: security chip %s\n", chip == vk::app::ChipStatus::Usable ? "usable" : "not usable");
  Harness h;
  h.state = std::make_shared<vk::app::AppState>(vk::hardware::open_ark_backend());
  h.loop = g_main_loop_new(nullptr, FALSE);
  h.app = std::make_shared<HarnessApp>(&h);
  vk::app::install_commands();
  h.dispatcher = std::make_unique<vk::app::Dispatcher>(h.state, h.app, vk::app::shared_runtime());
  // The sign-in's touch step asks an attached security key, as after the program's set-up.
  vk::app::install_hardware_login_factor();
  // The file viewer's preview addresses are answered by the program's preview handler.
  vk::app::install_preview_handler(h.state);
#if defined(VK_E2E_SOFT_AUTHENTICATOR)
  if (const char* soft = std::getenv("VK_E2E_SOFT_KEY"); soft && std::string_view(soft) == "1") {
    g_soft_key = std::make_unique<vk::test::SoftAuthenticator>();
    // VK_E2E_SOFT_KEY_PIN gives the key a PIN, as a key set up with one.
    if (const char* key_pin = std::getenv("VK_E2E_SOFT_KEY_PIN"); key_pin && *key_pin) g_soft_key->set_pin(key_pin);
    vk::app::SecurityKeyAccess access;
    access.open = []() -> vk::hardware::ClientResult<std::unique_ptr<vk::hardware::SecurityKey>> {
      fido_dev* dev = g_soft_key->open_device();
      if (dev == nullptr) return std::unexpected(std::string("failed to open device: soft"));
      return vk::hardware::adopt_libfido2_device(dev);
    };
    vk::app::install_security_key_access(std::move(access));
    std::fprintf(stderr, "harness: software authenticator installed\n");
  }
#endif
  if (const char* helper = std::getenv("VK_E2E_NET_HELPER"); helper && *helper) {
    if (!launcher || !start_net_helper_for_test(*h.state, helper)) return 2;
    std::fprintf(stderr, "harness: network helper started\n");
  }

  SoupServer* server = soup_server_new("server-header", "vornakite-e2e", nullptr);
  soup_server_add_handler(server, nullptr, on_request, &h, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::fprintf(stderr, "harness: cannot listen: %s\n", error->message);
    g_error_free(error);
    return 2;
  }
  GSList* uris = soup_server_get_uris(server);
  const int port = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  std::printf("port %d\n", port);
  std::fflush(stdout);

  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &h);
  g_unix_signal_add(SIGTERM, on_signal, &h);
  g_unix_signal_add(SIGINT, on_signal, &h);
  g_main_loop_run(h.loop);

  for (Poller* p : h.pollers) {
    g_source_remove(p->timeout_id);
    g_object_unref(p->msg);
    delete p;
  }
  g_object_unref(server);
  g_main_loop_unref(h.loop);
  // The helper is stopped with its client.
  if (auto guard = vk::app::lock_net_helper_client(*h.state)) (**guard).reset();
  return h.exit_status;
}
