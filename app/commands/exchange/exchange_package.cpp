// The package file: its text form, its opening, and the file read and save commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "exchange/exchange_commands.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/user_file.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/base/try.hpp"
#include "vk/base/unique_fd.hpp"
#include "vk/codec/base64.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/codec/utf8.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/exchange_seal.hpp"
#include "vk/exchange/package_file.hpp"

namespace vk::app {
namespace {

constexpr std::string_view kMalformed = "Malformed envelope.";
constexpr std::string_view kCannotOpen = "Wrong passphrase, or this file holds nothing.";
constexpr std::string_view kNotAnExchange = "This file is not a VornaKite exchange.";
constexpr std::string_view kNewerVersion = "EXCHANGE_NEWER_VERSION_REQUIRED";
constexpr std::string_view kNotAPackageFile = "This file is not an exchange.";
constexpr std::string_view kPathInvalid = "EXCHANGE_PATH_INVALID";
constexpr std::string_view kExtension = "vkexchange";

AppError validation(std::string_view text) { return AppError::validation(std::string(text)); }

std::string system_text(int err) { return std::strerror(err); }

}  // namespace

std::expected<std::vector<std::uint8_t>, AppError> decode_exchange_envelope(std::string_view text) {
  auto bytes = vk::exchange::decode_package_text(text);
  if (!bytes) return std::unexpected(validation(kMalformed));
  return std::move(*bytes);
}

std::expected<vk::exchange::ExchangePayload, AppError> read_exchange_package(
    std::span<const std::uint8_t> package, std::string_view passphrase) {
  auto opened = vk::crypto::open_exchange_package(package, passphrase);
  if (!opened) return std::unexpected(validation(kCannotOpen));
  const auto plain = opened->plaintext.bytes();
  if (plain.size() > vk::exchange::kMaxPayloadText) return std::unexpected(validation(kCannotOpen));
  auto parsed = vk::exchange::parse_exchange_payload(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  vk::exchange::ExchangePayload payload;
  switch (parsed.outcome) {
    case vk::exchange::PayloadOutcome::NotExchange:
      return std::unexpected(validation(kNotAnExchange));
    case vk::exchange::PayloadOutcome::NewerVersionRequired:
      return std::unexpected(validation(kNewerVersion));
    case vk::exchange::PayloadOutcome::LegacyTotp:
      payload = vk::exchange::payload_from_legacy(std::move(parsed.legacy));
      break;
    case vk::exchange::PayloadOutcome::Payload:
      payload = std::move(parsed.payload);
      break;
  }
  if (payload.record_total() != opened->item_count) {
    return std::unexpected(validation(kNotAnExchange));
  }
  return payload;  // the opened text is wiped with its buffer
}

std::expected<OpenedEnvelope, AppError> open_exchange_envelope(std::string_view text,
                                                               std::string_view passphrase) {
  auto bytes = decode_exchange_envelope(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string id = vk::exchange::hex_lower(vk::crypto::blake3_hash(*bytes));
  // The passphrase derivation is the costly part: it runs on the blocking pool.
  auto payload = shared_runtime()
                     .spawn_blocking([&] { return read_exchange_package(*bytes, passphrase); })
                     .get();
  if (!payload) return std::unexpected(std::move(payload.error()));
  return OpenedEnvelope{std::move(*payload), std::move(id)};
}

std::expected<std::string, AppError> read_exchange_file(const std::string& path) {
  // A path swapped for a FIFO or a link after the check cannot hang or redirect the read.
  vk::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(
        AppError::validation("Could not read the file: " + system_text(errno)));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(
        AppError::validation("Could not inspect the file: " + system_text(errno)));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxPackageBytes)) {
    return std::unexpected(validation(kNotAPackageFile));
  }
  std::vector<std::uint8_t> bytes(kMaxPackageBytes + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          AppError::validation("Could not read the file: " + system_text(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  fd.reset();
  if (!vk::exchange::looks_like_package_file(bytes)) return std::unexpected(validation(kNotAPackageFile));
  return vk::codec::base64_encode(bytes);
}

std::expected<std::filesystem::path, AppError> resolve_exchange_save_path(std::string_view text) {
  VK_TRY(check_path_text(text, "Exchange path"));
  const std::filesystem::path path{std::string(text)};
  const std::string name = path.filename().string();
  const std::filesystem::path parent = path.parent_path();
  if (name.empty() || name == "." || name == ".." || parent.empty()) {
    return std::unexpected(validation(kPathInvalid));
  }
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::canonical(parent, ec);
  if (ec || !std::filesystem::is_directory(folder, ec) || ec) {
    return std::unexpected(validation(kPathInvalid));
  }
  // The extension is the text after the last dot, unless the name's only dot leads it.
  std::string stem = name;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
  const std::filesystem::path target = folder / (stem + "." + std::string(kExtension));
  VK_TRY(validate_user_path(target.string(), "Exchange path", true));
  // A package of that name is replaced; anything else there is not: a link (put there by someone
  // else in a shared folder) would be replaced by the package instead of naming where it goes.
  auto opened = UserFileFolder::open(folder);
  if (!opened || opened->entry(target.filename().string()) == UserFileFolder::Entry::other) {
    return std::unexpected(validation(kPathInvalid));
  }
  return target;
}

std::expected<void, AppError> write_exchange_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxPackageBytes) return std::unexpected(validation(kMalformed));
  const std::string name = path.filename().string();
  const std::filesystem::path folder = path.parent_path();
  if (name.empty() || name == "." || name == ".." || folder.empty() ||
      !vk::codec::is_valid_utf8(name)) {
    return std::unexpected(validation(kPathInvalid));
  }
  std::array<std::uint8_t, 16> random{};
  if (vk::crypto::fill_os_random(random) != 0) {
    return std::unexpected(AppError::io("exchange temp create failed: random source unavailable"));
  }
  const std::string temp =
      "." + name + "." + vk::codec::format_uuid(vk::codec::make_uuid_v4(random)) + ".tmp";
  // Every step names the files relative to the folder opened once, and no link at either name is
  // followed.
  auto opened = UserFileFolder::open(folder);
  if (!opened) {
    return std::unexpected(AppError::io("exchange temp create failed: " + system_text(opened.error())));
  }
  const UserFileFolder& dir = *opened;

  auto fail = [&](std::string detail) -> std::expected<void, AppError> {
    (void)dir.remove(temp);
    return std::unexpected(AppError::io(std::move(detail)));
  };

  auto raw = dir.create_new(temp);
  if (!raw) {
    // Nothing of ours exists under the temporary name; leave whatever is there alone.
    return std::unexpected(AppError::io("exchange temp create failed: " + system_text(raw.error())));
  }
  {
    vk::base::UniqueFd fd = std::move(*raw);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        return fail("exchange write failed: " + system_text(err));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
      const int err = errno;
      return fail("exchange sync failed: " + system_text(err));
    }
    if (::close(fd.release()) != 0) {
      const int err = errno;
      return fail("exchange write failed: " + system_text(err));
    }
  }
  // Only a package file of the name is replaced; a link that appeared there since the check is
  // left alone.
  if (const int err = dir.move_over_file(temp, name); err != 0) {
    return fail("exchange atomic rename failed: " + system_text(err));
  }
  if (const int err = dir.sync(); err != 0) {
    // The package is in place under its final name already.
    return std::unexpected(AppError::io("exchange directory sync failed: " + system_text(err)));
  }
  return {};
}

// ---- Commands ------------------------------------------------------------------------------------

void exchange_import_read_file_command(CommandContext& ctx) {
  auto path = ctx.args.required<std::string>("path");
  if (!path) return ctx.answer_args_error(path.error());
  ctx.answer([&]() -> std::expected<nlohmann::ordered_json, AppError> {
    VK_TRY(require_writable_primary_session(*ctx.state));
    auto resolved = check_user_file_path(*path, "path", false);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto text = read_exchange_file(*resolved);
    if (!text) return std::unexpected(std::move(text.error()));
    return nlohmann::ordered_json(std::move(*text));
  }());
}

void exchange_export_save_file_command(CommandContext& ctx) {
  auto envelope = ctx.args.required<std::string>("envelopeBase64");
  if (!envelope) return ctx.answer_args_error(envelope.error());
  auto passphrase = ctx.args.take_secret_text("passphrase");
  if (!passphrase) return ctx.answer_args_error(passphrase.error());
  auto path = ctx.args.required<std::string>("path");
  if (!path) return ctx.answer_args_error(path.error());
  // The passphrase lives in its SecretBuffer and is wiped with it on every way out.
  ctx.answer([&]() -> std::expected<nlohmann::ordered_json, AppError> {
    VK_TRY(require_writable_primary_session(*ctx.state));
    auto bytes = decode_exchange_envelope(*envelope);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const auto secret = passphrase->bytes();
    const std::string_view phrase(reinterpret_cast<const char*>(secret.data()), secret.size());
    auto payload =
        shared_runtime().spawn_blocking([&] { return read_exchange_package(*bytes, phrase); }).get();
    if (!payload) return std::unexpected(std::move(payload.error()));
    // Only a package that an empty vault takes in whole is written.
    const auto plan = vk::exchange::plan_exchange_import(vk::exchange::ExchangePayload{}, *payload);
    if (plan.accepted_total() != payload->record_total() || !plan.skipped.empty()) {
      return std::unexpected(validation(kMalformed));
    }
    auto target = resolve_exchange_save_path(*path);
    if (!target) return std::unexpected(std::move(target.error()));
    VK_TRY(write_exchange_file(*target, *bytes));
    return nlohmann::ordered_json(nullptr);
  }());
}

}  // namespace vk::app
