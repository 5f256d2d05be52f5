/*
 * Runs commands by name: the dispatcher looks the name up in the installed table, packs arguments
 * and responder into a shared context, and runs the body either on the calling thread or on the
 * runtime. A body answers through its context or hands work to the blocking pool, which answers
 * later through the responder alone. Argument texts are wiped as soon as the body returns, so work
 * sent to the pool must own copies of what it needs. The table has to be installed before the
 * first call, or no name is found.
 */
#include <algorithm>
#include <cstdlib>

#include "vk/app/command_bodies.hpp"
#include "vk/app/close_flow.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/runtime.hpp"

namespace vk::app {

// Turns a missing answer into an internal error, so the calling side is not left waiting; after an
// answer it does nothing.
void CommandResponder::answer_if_unanswered() {
  if (!answered()) {
    reject(app_error_to_json(AppError::internal("command ended without an answer")));
  }
}

// Null means that the arguments are not an object or lack the key. A key present with a JSON null
// gives a pointer to that null, so the two cases can be told apart. The pointer refers into the
// stored arguments.
const nlohmann::json* Args::find(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(std::string(key));
  return it == value_.end() ? nullptr : &*it;
}

std::string Args::missing_text(std::string_view key) const {
  return invalid_text(key, "command " + command_ + " missing required key " + std::string(key));
}

std::string Args::bytes_text(std::string_view key) const {
  return invalid_text(key, "command " + command_ + " expected a value for key " + std::string(key) +
                               " but the IPC call used a bytes payload");
}

// With 3.5 and "u32" this gives "invalid type: floating point `3.5`, expected u32". With
// range_only set, 300 and "u8" give "invalid value: integer `300`, expected u8".
std::string integer_mismatch_text(const nlohmann::json& value, std::string_view expected,
                                  bool range_only) {
  // The wording of a strict JSON reader: what the value is, then what was expected.
  std::string what;
  switch (value.type()) {
    case nlohmann::json::value_t::null: what = "null"; break;
    case nlohmann::json::value_t::boolean:
      what = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: what = "integer `" + value.dump() + "`"; break;
    case nlohmann::json::value_t::number_float: what = "floating point `" + value.dump() + "`"; break;
    // The text itself is left out: it could be something the user typed.
    case nlohmann::json::value_t::string: what = "string"; break;
    case nlohmann::json::value_t::array: what = "sequence"; break;
    case nlohmann::json::value_t::object: what = "map"; break;
    default: what = "value"; break;
  }
  return std::string(range_only ? "invalid value: " : "invalid type: ") + what + ", expected " +
         std::string(expected);
}

std::string Args::invalid_text(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(reason);
}

// Moves a text argument into a secret buffer and wipes the original inside the arguments. The key
// stays behind with an empty string, so a second call for it finds an empty text instead of
// reporting it missing.
std::expected<vk::memory::SecretBuffer, std::string> Args::take_secret_text(std::string_view key) {
  if (bytes_) return std::unexpected(bytes_text(key));
  if (!value_.is_object()) return std::unexpected(missing_text(key));
  auto it = value_.find(std::string(key));
  if (it == value_.end()) return std::unexpected(missing_text(key));
  if (!it->is_string()) {
    // The reader's own description of the wrong type.
    try {
      (void)it->get<std::string>();
    } catch (const nlohmann::json::exception& e) {
      // The library's message names the JSON type it found, not the value, so nothing the user
      // typed gets into the error.
      return std::unexpected(invalid_text(key, e.what()));
    }
    return std::unexpected(invalid_text(key, "not a string"));
  }
  // Taken by reference: wiping a copy would leave the stored text untouched.
  auto& text = it->get_ref<std::string&>();
  auto secret = vk::memory::copy_secret_from_slice(std::string_view(text));
  // The whole buffer: a longer text held there before may have left bytes past the size.
  text.resize(text.capacity());
  vk::memory::secure_zero(text.data(), text.size());
  text.clear();
  return secret;
}

void CommandContext::answer(std::expected<nlohmann::ordered_json, AppError> result) {
  if (result) {
    responder->resolve(std::move(*result));
  } else {
    responder->reject(app_error_to_json(std::move(result.error())));
  }
}

void not_yet_available(CommandContext& ctx) {
  ctx.answer(std::unexpected(AppError::not_available(
      "COMMAND_NOT_AVAILABLE", "The command " + ctx.name + " is not available yet")));
}

void finish_close_command(CommandContext& ctx) {
  close_flow().finish_close(*ctx.app);
  ctx.answer(nlohmann::ordered_json(nullptr));
}

[[noreturn]] void restart_app_command(CommandContext& ctx) {
  ctx.app->restart();
  std::abort();  // restart never returns
}

namespace {
// A view only: the array passed to install_command_table must outlive every lookup and every use
// of a returned CommandSpec pointer.
std::span<const CommandSpec> g_command_table;
}  // namespace

void install_command_table(std::span<const CommandSpec> table) {
  g_command_table = table;
}

std::span<const CommandSpec> command_table() {
  return g_command_table;
}

// The length limits must be kept in step with the table. A command registered with a name shorter
// than 8 or longer than 36 bytes would never be found.
const CommandSpec* find_command(std::string_view name) {
  // Registered names are 8 to 36 bytes long; anything else cannot match.
  if (name.size() < 8 || name.size() > 36) return nullptr;
  for (const auto& command : command_table()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string unknown_command_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// Exceptions from the body stop here and become an internal error answer, so they do not unwind
// into the window's call or the runtime's task.
void run_command_body(CommandBody body, CommandContext& context) {
  try {
    body(context);
  } catch (const std::exception& e) {
    context.answer(
        std::unexpected(AppError::internal("command " + context.name + " failed: " + e.what())));
  } catch (...) {
    context.answer(std::unexpected(AppError::internal("command " + context.name + " failed")));
  }
}

// False means that the name is unknown and the responder was not used, so the caller has to report
// the failure itself.
bool Dispatcher::invoke(CommandCall call) {
  const CommandSpec* command = find_command(call.name);
  if (command == nullptr) {
    // No context will own these arguments, so their texts are wiped here.
    wipe_json_texts(call.args);
    return false;
  }
  // Shared, because a spawned body may still be running after invoke has returned.
  auto context = std::make_shared<CommandContext>(
      CommandContext{call.name, Args(call.name, std::move(call.args), call.bytes_payload), state_,
                     app_, std::move(call.responder), clipboard_});
  // Bodies take what they need from the call while they run; its texts (passwords among them,
  // whether or not the body took them out) go as soon as the body returns.
  if (command->mode == RunMode::Direct) {
    run_command_body(command->body, *context);
    context->args.wipe_texts();
    return true;
  }
  runtime_.spawn([body = command->body, context] {
    run_command_body(body, *context);
    context->args.wipe_texts();
  });
  return true;
}

namespace {

// Only the responder is carried into the job. The context's arguments are wiped when the body
// returns, which can be before the pool runs the work. The secret flag affects successful results
// alone; errors use the ordinary reject in both cases.
void answer_from_blocking_pool_as(CommandContext& ctx, std::function<BodyResult()> work,
                                  bool secret) {
  auto responder = ctx.responder;
  auto job = [responder, work = std::move(work), secret]() mutable {
    BodyResult result;
    try {
      // An exception from the work becomes an error answer, since the body that queued it may be
      // long finished and could not report it.
      result = work();
    } catch (const std::exception& e) {
      result = std::unexpected(AppError::internal(std::string("Task failed: ") + e.what()));
    } catch (...) {
      result = std::unexpected(AppError::internal("Task failed: unknown error"));
    }
    work = nullptr;  // the body's copies of secrets go before the answer
    if (!result) {
      responder->reject(app_error_to_json(std::move(result.error())));
    } else if (secret) {
      responder->resolve_secret(std::move(*result));
    } else {
      responder->resolve(std::move(*result));
    }
  };
  (void)shared_runtime().spawn_blocking(std::move(job));
}

}  // namespace

void answer_from_blocking_pool(CommandContext& ctx, std::function<BodyResult()> work) {
  answer_from_blocking_pool_as(ctx, std::move(work), false);
}

// For results that contain secrets: they go out through resolve_secret instead of resolve.
void answer_secret_from_blocking_pool(CommandContext& ctx, std::function<BodyResult()> work) {
  answer_from_blocking_pool_as(ctx, std::move(work), true);
}

}  // namespace vk::app
