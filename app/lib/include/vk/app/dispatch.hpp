// Named commands from the page: the call as the shell delivers it, its single-use responder, the
// argument decoding with the texts the page relies on, the command table and the dispatcher.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <limits>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vk/app/app_error.hpp"
#include "vk/app/app_state.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {

class TaskRuntime;
class ClipboardService;

// What a command may ask of the running program. Implemented by the window shell; every method
// may be called from any thread unless it says otherwise.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event to every web view.
  virtual void emit(std::string_view event, nlohmann::json payload) = 0;
  // Asks the event loop to end with `status`.
  virtual void request_exit(int status) = 0;
  // Runs the exit clean-up and starts the program again; does not return.
  [[noreturn]] virtual void restart() = 0;
};

// The means to answer one pending call of the page. The first answer wins; later ones are
// dropped. A responder released unanswered answers an internal failure, so that no page promise
// is left pending by a body that forgot to answer.
// Answers keep their members in the order the body wrote them (ordered JSON), so the wire text
// shows each answer's keys as documented rather than sorted.
class CommandResponder {
 public:
  virtual ~CommandResponder() = default;
  void resolve(nlohmann::ordered_json value) { answer(true, std::move(value)); }
  void reject(nlohmann::ordered_json error) { answer(false, std::move(error)); }
  // An answer that carries a secret (a password, notes, custom-field values): the responder
  // wipes every copy it makes of it, the wire text included, once it is handed on.
  void resolve_secret(nlohmann::ordered_json value) {
    carries_secret_.store(true);
    answer(true, std::move(value));
  }
  // An answer written as JSON text already (long lists are written item by item, without a tree
  // per item).
  void resolve_text(std::string json_text) {
    if (answered_.exchange(true)) return;
    deliver_text(std::move(json_text));
  }
  [[nodiscard]] bool answered() const { return answered_.load(); }
  [[nodiscard]] bool carries_secret() const { return carries_secret_.load(); }

 protected:
  virtual void deliver(bool ok, nlohmann::ordered_json value) = 0;
  // Responders that put text on the wire override this to pass the text through unparsed; the
  // default reads it back into a value.
  virtual void deliver_text(std::string json_text) {
    deliver(true, nlohmann::ordered_json::parse(json_text));
  }
  // For subclasses' destructors: answers an internal failure when nothing answered yet.
  void answer_if_unanswered();

 private:
  void answer(bool ok, nlohmann::ordered_json value) {
    if (answered_.exchange(true)) return;
    deliver(ok, std::move(value));
  }
  std::atomic<bool> answered_{false};
  std::atomic<bool> carries_secret_{false};
};
using ResponderPtr = std::shared_ptr<CommandResponder>;

struct CommandCall {
  std::string name;
  nlohmann::json args;         // the argument object as sent (any JSON value)
  bool bytes_payload = false;  // the call carried raw bytes instead of an object
  ResponderPtr responder;
};

// Integers decode only from JSON integers inside the target's range: a fraction, a negative
// value for an unsigned target, a number out of range or a boolean is refused with the reader's
// description, never cast (a silent cast turned -1 into 4,294,967,295 and 5.5 into 5).
[[nodiscard]] std::string integer_mismatch_text(const nlohmann::json& value,
                                                std::string_view expected, bool range_only);

template <std::integral T>
  requires(!std::same_as<T, bool>)
[[nodiscard]] constexpr std::string_view integer_type_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// One JSON value as T; the error is the reader's description of the mismatch. Command bodies use
// it for the members of nested request objects, so they follow the same rules as top-level keys.
template <typename T>
[[nodiscard]] std::expected<T, std::string> decode_json_value(const nlohmann::json& value) {
  if constexpr (std::integral<T> && !std::same_as<T, bool>) {
    constexpr std::string_view name = integer_type_name<T>();
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return static_cast<T>(v);
      }
      return std::unexpected(integer_mismatch_text(value, name, true));
    }
    if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      if (std::in_range<T>(v)) return static_cast<T>(v);
      return std::unexpected(integer_mismatch_text(value, name, true));
    }
    return std::unexpected(integer_mismatch_text(value, name, false));
  } else {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
}

// Overwrites every text inside a JSON value with zeros (over its capacity) and empties it: the
// call's copy of a password, notes or custom-field values once a body has taken them, and the
// answer that carried a secret once it was written out.
template <typename Json>
void wipe_json_texts(Json& value) noexcept {
  if (value.is_string()) {
    auto& text = value.template get_ref<typename Json::string_t&>();
    vk::memory::secure_zero(text.data(), text.capacity());
    text.clear();
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_json_texts(item);
  }
}

// Decodes keyed arguments by their camelCase member names.
class Args {
 public:
  Args(std::string command, nlohmann::json value, bool bytes_payload = false)
      : command_(std::move(command)), value_(std::move(value)), bytes_(bytes_payload) {}

  template <typename T>
  std::expected<T, std::string> required(std::string_view key) const {
    if (bytes_) return std::unexpected(bytes_text(key));
    // Only an absent member is missing; a null one is a value of the wrong type and gets the
    // JSON reader's description.
    const nlohmann::json* member = find(key);
    if (member == nullptr) return std::unexpected(missing_text(key));
    return decode<T>(key, *member);
  }

  // Missing or null members are absent.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    if (bytes_) return std::unexpected(bytes_text(key));
    const nlohmann::json* member = find(key);
    if (member == nullptr || member->is_null()) return std::optional<T>{};
    auto value = decode<T>(key, *member);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }

  // A secret text member (a PIN): read once into locked memory, and the member's own string
  // is overwritten with zeros so that the argument object keeps no copy.
  std::expected<vk::memory::SecretBuffer, std::string> take_secret_text(std::string_view key);

  [[nodiscard]] const std::string& command() const { return command_; }
  // The raw member (nullptr when absent or when the arguments are no object).
  [[nodiscard]] const nlohmann::json* member(std::string_view key) const { return find(key); }
  // Wipes every text of the call's arguments; bodies call it once they hold the secrets they
  // need in wiped containers.
  void wipe_texts() noexcept { wipe_json_texts(value_); }
  // The argument error text for `key` with the given reason (nested request members use it).
  [[nodiscard]] std::string invalid_text(std::string_view key, std::string_view reason) const;

 private:
  template <typename T>
  std::expected<T, std::string> decode(std::string_view key, const nlohmann::json& member) const {
    auto value = decode_json_value<T>(member);
    if (!value) return std::unexpected(invalid_text(key, value.error()));
    return value;
  }
  [[nodiscard]] const nlohmann::json* find(std::string_view key) const;
  [[nodiscard]] std::string missing_text(std::string_view key) const;
  [[nodiscard]] std::string bytes_text(std::string_view key) const;

  std::string command_;
  nlohmann::json value_;
  bool bytes_;
};

// Everything a command body receives. Bodies answer through `responder` exactly once.
struct CommandContext {
  std::string name;
  Args args;
  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> app;
  ResponderPtr responder;
  // The one clipboard service of the program (none in runs without a window).
  std::shared_ptr<ClipboardService> clipboard;

  void answer(std::expected<nlohmann::ordered_json, AppError> result);
  // A success that carries a secret (see CommandResponder::resolve_secret).
  void answer_secret(nlohmann::ordered_json value) { responder->resolve_secret(std::move(value)); }
  // A success written as JSON text.
  void answer_text(std::string json_text) { responder->resolve_text(std::move(json_text)); }
  // An argument that failed to decode: a plain text, not the AppError object. The call ends here,
  // so every text it carried (secrets not taken yet among them) is wiped first.
  void answer_args_error(std::string text) {
    args.wipe_texts();
    responder->reject(nlohmann::ordered_json(std::move(text)));
  }
};

enum class RunMode { Task, Direct };
using CommandBody = void (*)(CommandContext&);

struct CommandSpec {
  std::string_view name;
  int subsystem;  // the subsystem that owns the body
  RunMode mode;
  CommandBody body;
};

// Runs one body; an exception escaping it answers Internal instead of ending the program.
void run_command_body(CommandBody body, CommandContext& context);

// The table of every command name, in the order of app/commands/command_names.txt. This library
// knows no command family: the registry (app/registry) holds the table and installs it at start,
// before the first call is dispatched; until then the table is empty and every name is unknown.
void install_command_table(std::span<const CommandSpec> table);
std::span<const CommandSpec> command_table();
// Exact, byte-for-byte lookup.
const CommandSpec* find_command(std::string_view name);
// The shell's plain-text answer for a name that is not in the table.
std::string unknown_command_text(std::string_view name);

// Finds the command and starts it: a task on the shared runtime, or directly on the calling
// thread. Returns false (and leaves the call unanswered) for an unknown name.
class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, TaskRuntime& runtime,
             std::shared_ptr<ClipboardService> clipboard = nullptr)
      : state_(std::move(state)),
        app_(std::move(app)),
        runtime_(runtime),
        clipboard_(std::move(clipboard)) {}
  bool invoke(CommandCall call);

 private:
  std::shared_ptr<AppState> state_;
  std::shared_ptr<AppHandle> app_;
  TaskRuntime& runtime_;
  std::shared_ptr<ClipboardService> clipboard_;
};

// A command body whose work blocks: it runs on the blocking pool and answers from there.
using BodyResult = std::expected<nlohmann::ordered_json, AppError>;
// Runs `work` on the runtime's blocking pool and answers the call from there; an exception
// escaping it answers Internal "Task failed: {}".
void answer_from_blocking_pool(CommandContext& ctx, std::function<BodyResult()> work);
// The same for answers that carry secrets or file content (text, an inline picture): the responder
// wipes its copies once they are handed on.
void answer_secret_from_blocking_pool(CommandContext& ctx, std::function<BodyResult()> work);

}  // namespace vk::app
