#include "password/password_commands.hpp"

#include "services/requests/request_reader.hpp"
#include "vk/password/strength.hpp"

namespace vk::app {

namespace {

constexpr std::size_t kMaxSeparatorBytes = 8;
constexpr std::size_t kMaxCheckedPasswordBytes = 1024;

std::string too_long_text(std::string_view name, std::size_t max, std::size_t got) {
  return std::string(name) + " too long (max " + std::to_string(max) + " chars, got " +
         std::to_string(got) + ")";
}

std::string null_byte_text(std::string_view name) {
  return std::string(name) + " contains invalid characters (null byte)";
}

// The request member, or the argument error already answered.
const nlohmann::json* request_member(CommandContext& ctx) {
  const nlohmann::json* member = ctx.args.member("request");
  if (member == nullptr) {
    ctx.answer_args_error(ctx.args.required<nlohmann::json>("request").error());
  }
  return member;
}

}  // namespace

std::expected<vk::memory::SecretString, AppError> generate_password_text(
    const vk::password::PasswordOptions& options) {
  if (options.length < vk::password::kMinPasswordLength ||
      options.length > vk::password::kMaxPasswordLength) {
    return std::unexpected(AppError::validation(
        "Password length must be between " + std::to_string(vk::password::kMinPasswordLength) +
        " and " + std::to_string(vk::password::kMaxPasswordLength) + " characters"));
  }
  auto draws = vk::password::RandomDraws::create();
  if (!draws) return std::unexpected(AppError::crypto("Generator seed unavailable"));
  return vk::password::generate_password(options, *draws);
}

std::expected<vk::memory::SecretString, AppError> generate_passphrase_text(
    const GeneratePassphraseRequest& request) {
  const std::string_view separator =
      request.separator ? std::string_view(*request.separator) : std::string_view("-");
  if (separator.size() > kMaxSeparatorBytes) {
    return std::unexpected(AppError::validation(
        too_long_text("Passphrase separator", kMaxSeparatorBytes, separator.size())));
  }
  if (separator.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::validation(null_byte_text("Passphrase separator")));
  }
  auto draws = vk::password::RandomDraws::create();
  if (!draws) return std::unexpected(AppError::crypto("Generator seed unavailable"));
  auto phrase = vk::password::generate_passphrase(
      {request.word_count, separator, request.capitalize, request.include_number}, *draws);
  if (!phrase) {
    return std::unexpected(
        AppError::internal("Passphrase generation failed: " + std::string(phrase.error().text())));
  }
  return std::move(*phrase);
}

std::expected<nlohmann::ordered_json, AppError> check_strength(std::string_view password) {
  if (password.size() > kMaxCheckedPasswordBytes) {
    return std::unexpected(
        AppError::validation(too_long_text("Password", kMaxCheckedPasswordBytes, password.size())));
  }
  if (password.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::validation(null_byte_text("Password")));
  }
  // Each check builds its own policy.
  const auto estimator = vk::password::make_strength_estimator();
  const auto issue = vk::password::estimate_password_strength(estimator, password);
  const auto rating = vk::password::rate_password(password);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["score"] = rating.score;
  out["label"] = std::string(rating.label);
  out["feedback"] = nlohmann::ordered_json::array();
  if (issue) out["feedback"].push_back(vk::password::password_issue_text(*issue));
  out["entropyBits"] = rating.entropy_bits;
  out["crackTimeDisplay"] = std::string(rating.crack_time_display);
  return out;
}

void generate_password_command(CommandContext& ctx) {
  const nlohmann::json* member = request_member(ctx);
  if (member == nullptr) return;
  RequestReader reader(member, "GeneratePasswordRequest");
  vk::password::PasswordOptions options;
  reader.uint32("length", options.length);
  reader.boolean("includeUppercase", options.uppercase);
  reader.boolean("includeLowercase", options.lowercase);
  reader.boolean("includeNumbers", options.numbers);
  reader.boolean("includeSymbols", options.symbols);
  if (!reader.ok()) {
    ctx.answer_args_error(ctx.args.invalid_text("request", reader.error()));
    return;
  }
  auto password = generate_password_text(options);
  if (!password) {
    ctx.answer(std::unexpected(std::move(password.error())));
    return;
  }
  ctx.answer_secret(nlohmann::ordered_json(std::string(password->view())));
}

void generate_passphrase_command(CommandContext& ctx) {
  const nlohmann::json* member = request_member(ctx);
  if (member == nullptr) return;
  RequestReader reader(member, "GeneratePassphraseRequest");
  GeneratePassphraseRequest request;
  std::optional<vk::auth::SecretText> separator;
  reader.uint32("wordCount", request.word_count);
  reader.optional_text("separator", separator, true);
  reader.boolean("capitalize", request.capitalize);
  reader.boolean("includeNumber", request.include_number);
  if (!reader.ok()) {
    ctx.answer_args_error(ctx.args.invalid_text("request", reader.error()));
    return;
  }
  if (separator) request.separator = std::string(separator->view());
  auto phrase = generate_passphrase_text(request);
  if (!phrase) {
    ctx.answer(std::unexpected(std::move(phrase.error())));
    return;
  }
  ctx.answer_secret(nlohmann::ordered_json(std::string(phrase->view())));
}

void check_strength_command(CommandContext& ctx) {
  auto password = ctx.args.required<std::string>("password");
  ctx.args.wipe_texts();
  if (!password) {
    ctx.answer_args_error(std::move(password.error()));
    return;
  }
  auto report = check_strength(*password);
  vk::memory::secure_zero(password->data(), password->capacity());
  ctx.answer(std::move(report));
}

}  // namespace vk::app
