// Handing web addresses and the active vault's file over to the desktop. The program never opens
// a browser or file manager itself: it asks the desktop's standard programs, taken only from the
// trusted system folders and started through the launcher, so they run outside the sandbox. Every
// address is checked before it leaves the program.
#include <gio/gio.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "settings/settings_commands.hpp"
#include "vk/app/launcher.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/startup.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/base/try.hpp"

namespace vk::app {

namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kMaxUrlBytes = 2048;
constexpr std::string_view kFirstPartyOnly = "Only first-party VornaKite URLs are allowed";
// As long as dbus-send waits for a reply by default.
constexpr int kShowItemsTimeoutMs = 25'000;

// Starts `program` with `arguments` through the launcher (standard streams inherited) and waits
// for it on the calling thread: its wait status, or why it could not be started.
std::expected<int, std::string> run_and_wait(const std::string& program,
                                             std::vector<std::string> arguments) {
  launcher::SpawnRequest request;
  request.path = program;
  request.argv = std::move(arguments);
  request.stdin_fd = launcher::kInherit;
  request.stdout_fd = launcher::kInherit;
  request.stderr_fd = launcher::kInherit;
  auto started = launcher::spawn_waitable(request);
  if (!started) return std::unexpected(started.error());
  auto status = launcher::await_exit(started->status_fd);
  ::close(started->status_fd);
  return status;
}

bool exited_successfully(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::expected<void, AppError> require_first_party(const vk::url::Url& url) {
  if (!is_first_party_host(url.hostname())) {
    return std::unexpected(AppError::validation(std::string(kFirstPartyOnly)));
  }
  return {};
}

// Runs `work` on the blocking pool (it waits for a started program) and answers with its result.
template <typename F>
void answer_blocking(CommandContext& ctx, F work) {
  (void)shared_runtime().spawn_blocking(
      [ctx, work = std::move(work)]() mutable { ctx.answer(work()); });
}

std::expected<json, AppError> open_checked(const vk::url::Url& url) {
  VK_TRY(open_with_xdg_open(url.href()));
  return json(nullptr);
}

// The path of the active vault's file as stored: the hidden vault's container when one is open,
// else the login picture of the current login. Each lock is released before the next is taken.
std::expected<std::string, AppError> active_vault_path(AppState& state) {
  {
    auto hidden = lock_hidden_vault_session(state);
    if (!hidden) return std::unexpected(std::move(hidden.error()));
    if (hidden->get().has_value()) {
      const auto& path = hidden->get()->container_path;
      return std::string(path.begin(), path.end());
    }
  }
  auto session = lock_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  const auto& login = session->get();
  if (login.has_value() && login->path.has_value()) return std::string(login->path->view());
  return std::unexpected(AppError::validation("No active vault path available"));
}

// Asks the session bus's file manager to show the item; false on any failure (no bus, no file
// manager, an error reply). The array is a typed D-Bus value: the address travels as one string
// whatever characters it holds.
bool show_items_over_session_bus(const std::string& file_url) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // A connection of its own: the shared session connection would tie this call to the main
  // context's lifetime, and a call a minute later must not see a bus that went away meanwhile.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", file_url.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
  const bool shown = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&error);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return shown;
}

std::expected<json, AppError> reveal_active_vault(AppState& state) {
  auto stored = active_vault_path(state);
  if (!stored) return std::unexpected(std::move(stored.error()));
  char resolved[PATH_MAX];
  if (::realpath(stored->c_str(), resolved) == nullptr) {
    return std::unexpected(AppError::validation("Active vault path no longer exists"));
  }
  const std::string canonical(resolved);
  if (show_items_over_session_bus(file_url_of_path(canonical))) return json(nullptr);
  // No file manager answered: open the folder that holds the file instead.
  const auto slash = canonical.rfind('/');
  const std::string folder =
      slash == std::string::npos ? canonical : (slash == 0 ? std::string("/") : canonical.substr(0, slash));
  auto status = run_and_wait(find_trusted_program("xdg-open"), {"xdg-open", folder});
  if (!status) return std::unexpected(AppError::io("Failed to start file manager: " + status.error()));
  if (!exited_successfully(*status)) {
    return std::unexpected(AppError::internal("File manager did not open the path"));
  }
  return json(nullptr);
}

}  // namespace

std::expected<vk::url::Url, AppError> validate_external_url(std::string_view text) {
  if (text.size() > kMaxUrlBytes || text.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::validation("Invalid URL"));
  }
  auto url = vk::url::parse_url(text);
  if (!url) return std::unexpected(AppError::validation("Invalid URL format"));
  if (!url->has_host()) return std::unexpected(AppError::validation("URL must include a host"));
  const std::string& scheme = url->scheme();
  if (scheme == "http") {
    const std::string host = url->hostname();
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") {
      return std::unexpected(
          AppError::validation("Insecure http URLs are blocked. Use https."));
    }
  } else if (scheme != "https") {
    return std::unexpected(AppError::validation("Only https URLs are allowed"));
  }
  if (!url->username().empty() || !url->password().empty()) {
    return std::unexpected(
        AppError::validation("URLs with embedded credentials are not allowed"));
  }
  return std::move(*url);
}

std::expected<void, AppError> open_with_xdg_open(const std::string& text) {
  auto status = run_and_wait(find_trusted_program("xdg-open"), {"xdg-open", text});
  if (!status) return std::unexpected(AppError::io("Failed to start browser: " + status.error()));
  if (!exited_successfully(*status)) return std::unexpected(AppError::internal("Failed to open URL"));
  return {};
}

std::string file_url_of_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kEscaped = " \"#%/<>?\\`{}";
  std::string out = "file://";
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty()) {
      out += '/';
      for (const char c : component) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || kEscaped.find(c) != std::string_view::npos) {
          out += '%';
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
      }
    }
    start = end + 1;
  }
  return out;
}

std::string updates_page_url(std::string_view locale) {
  return "https://" + std::string(kMakerDomain) +
         (locale == "de" ? "/de/updates.html" : "/en/updates.html");
}

void open_updates_page_command(CommandContext& ctx) {
  auto locale = ctx.args.required<std::string>("locale");
  if (!locale) return ctx.answer_args_error(std::move(locale.error()));
  auto url = validate_external_url(updates_page_url(*locale));
  if (!url) return ctx.answer(std::unexpected(std::move(url.error())));
  if (auto ok = require_first_party(*url); !ok) return ctx.answer(std::unexpected(ok.error()));
  answer_blocking(ctx, [url = std::move(*url)] { return open_checked(url); });
}

void open_first_party_url_command(CommandContext& ctx) {
  auto text = ctx.args.required<std::string>("url");
  if (!text) return ctx.answer_args_error(std::move(text.error()));
  if (auto ok = require_unlocked(*ctx.state); !ok) return ctx.answer(std::unexpected(ok.error()));
  auto url = validate_external_url(*text);
  if (!url) return ctx.answer(std::unexpected(std::move(url.error())));
  if (auto ok = require_first_party(*url); !ok) return ctx.answer(std::unexpected(ok.error()));
  answer_blocking(ctx, [url = std::move(*url)] { return open_checked(url); });
}

void open_external_url_command(CommandContext& ctx) {
  auto text = ctx.args.required<std::string>("url");
  if (!text) return ctx.answer_args_error(std::move(text.error()));
  if (auto ok = require_unlocked(*ctx.state); !ok) return ctx.answer(std::unexpected(ok.error()));
  auto url = validate_external_url(*text);
  if (!url) return ctx.answer(std::unexpected(std::move(url.error())));
  answer_blocking(ctx, [url = std::move(*url)] { return open_checked(url); });
}

void reveal_active_vault_in_file_manager_command(CommandContext& ctx) {
  if (auto ok = require_unlocked(*ctx.state); !ok) return ctx.answer(std::unexpected(ok.error()));
  auto state = ctx.state;
  answer_blocking(ctx, [state] { return reveal_active_vault(*state); });
}

}  // namespace vk::app
