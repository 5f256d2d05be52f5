// The two inspection commands. Both hold the carrier-operation lock for their whole run, so an
// analysis never reads a login picture while a save rewrites it, and run their picture work on
// the blocking pool.
#include "stego/stego_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "services/carrier_inspection/carrier_inspection.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/base/try.hpp"
#include "vk/stego/stego.hpp"

namespace vk::app {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kUnsupportedFormat = "Unsupported Login-Stego format. Use PNG.";

std::expected<void, AppError> require_png_extension(const std::string& path) {
  if (!require_png_carrier_path(path)) {
    return std::unexpected(AppError::invalid_carrier(std::string(kUnsupportedFormat)));
  }
  return {};
}

AppError cannot_open_png(std::string_view text) {
  return AppError::internal("Cannot open PNG: " + std::string(text));
}

std::uint64_t lsb_capacity(std::uint32_t width, std::uint32_t height) {
  return vk::stego::stego_capacity(vk::stego::StegoMode::Default, width, height).max_payload_bytes;
}

std::expected<json, AppError> analyze_carrier_body(AppState& state, const std::string& path) {
  VK_TRY(ensure_ark_unlocked(state));
  auto carrier_lock = lock_login_stego_carrier_operation(state);
  if (!carrier_lock) return std::unexpected(std::move(carrier_lock.error()));
  VK_TRY(validate_path_argument(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        AppError::internal("Cannot read file: " + std::string(std::strerror(errno))));
  }
  VK_TRY(require_png_extension(path));
  auto dims = read_picture_dimensions(fs::path(path));
  if (!dims) return std::unexpected(cannot_open_png(dims.error()));
  VK_TRY(check_login_picture_pixels(dims->width, dims->height));
  auto picture = CarrierPicture::open(path);
  if (!picture) return std::unexpected(cannot_open_png(picture.error().message()));
  const std::uint64_t capacity = lsb_capacity(picture->width(), picture->height());
  auto kind = classify_carrier_file(path, &*picture);
  if (!kind) return std::unexpected(std::move(kind.error()));
  json out;
  out["fileType"] = "PNG Image";
  out["fileSizeBytes"] = static_cast<std::uint64_t>(st.st_size);
  out["capacityBytes"] = capacity;
  out["hasExistingData"] = *kind != ExistingPayloadKind::None;
  out["existingPayloadKind"] = existing_payload_kind_text(*kind);
  out["qualityScore"] = std::uint8_t{95};
  return out;
}

std::expected<json, AppError> get_capacity_body(AppState& state, const std::string& path) {
  VK_TRY(require_unlocked(state));
  auto carrier_lock = lock_login_stego_carrier_operation(state);
  if (!carrier_lock) return std::unexpected(std::move(carrier_lock.error()));
  VK_TRY(validate_path_argument(path));
  VK_TRY(require_png_extension(path));
  auto picture = vk::stego::decode_picture_file(path);
  if (!picture) return std::unexpected(cannot_open_png(picture.error().message()));
  const std::uint64_t capacity = lsb_capacity(picture->width, picture->height);
  json out;
  out["totalBytes"] = capacity;
  out["usedBytes"] = std::uint64_t{0};
  out["availableBytes"] = capacity;
  out["percentageUsed"] = 0.0f;
  return out;
}

template <typename Body>
void run_inspection(CommandContext& ctx, Body body) {
  auto path = ctx.args.required<std::string>("path");
  if (!path) return ctx.answer_args_error(std::move(path.error()));
  AppState& state = *ctx.state;
  ctx.answer(shared_runtime().spawn_blocking([&] { return body(state, *path); }).get());
}

}  // namespace

void analyze_carrier_command(CommandContext& ctx) {
  run_inspection(ctx, analyze_carrier_body);
}

void get_capacity_command(CommandContext& ctx) {
  run_inspection(ctx, get_capacity_body);
}

}  // namespace vk::app
