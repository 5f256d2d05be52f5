// The least WebKitGTK program of this architecture: one window, one web view, one page served
// from a custom scheme out of a folder. It prints "- loaded" when the page has finished loading
// in the shown window and ends once its standard input has a line or closes. run.sh times it beside
// the program itself.
//
//   bench_minimal_webview <folder with index.html>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The same start-up trace as vornakite-app's test build, for the steps both programs share.
void trace(const char* step) {
  static const bool enabled = [] {
    const char* value = std::getenv("VORNAKITE_TEST_STARTUP_TRACE");
    return value != nullptr && *value == '1';
  }();
  if (!enabled) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "vk-trace %lld.%06ld %s\n", static_cast<long long>(now.tv_sec),
               now.tv_nsec / 1000, step);
}

std::string g_folder;

const char* media_type(const std::string& path) {
  const auto ends = [&](const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

// Files of the folder by path; every other route gets the start page, as a single-page
// interface expects.
void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/" || path.find("..") != std::string::npos) path = "/index.html";
  std::string file = g_folder + path;
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file.c_str(), &data, &size, nullptr)) {
    file = g_folder + "/index.html";
    path = "/index.html";
    if (!g_file_get_contents(file.c_str(), &data, &size, nullptr)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), media_type(path));
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) trace("page committed");
  if (event != WEBKIT_LOAD_FINISHED) return;
  trace("page loaded");
  std::fputs("- loaded\n", stdout);
  std::fflush(stdout);
}

// Stays until standard input has a line or closes, so that its memory after the first page can
// be read.
gboolean on_input(GIOChannel*, GIOCondition, gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bench_minimal_webview <folder>\n", stderr);
    return 2;
  }
  trace("main entered");
  g_folder = argv[1];
  gtk_init(&argc, &argv);
  trace("toolkit started");
  // A persistent data manager below HOME, as a desktop program would keep one.
  const std::string home = g_get_home_dir();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (home + "/.local/share/bench-minimal").c_str(), "base-cache-directory",
      (home + "/.cache/bench-minimal").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, "bench", on_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  g_signal_connect(context, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer) { trace("web process starting"); }),
                   nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  trace("web view built");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
  gtk_widget_show_all(window);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input,
                 nullptr);
  g_io_channel_unref(input);
  gtk_main();
  gtk_widget_destroy(window);
  g_object_unref(context);
  return 0;
}
