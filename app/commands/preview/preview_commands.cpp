// The preview commands: close_preview, read_preview_text, open_preview and
// render_pdf_preview_page, with the preparation of pictures and PDF pages.
#include "preview/preview_commands.hpp"

#include <utility>

#include "vk/base/try.hpp"
#include "vk/codec/base64.hpp"
#include "vk/codec/utf8.hpp"
#include "vk/app/launcher.hpp"
#include "vk/media/pdf_engine.hpp"
#include "vk/media/picture_render.hpp"
#include "vk/media/preview_render.hpp"

namespace vk::app {

namespace {

using Answer = std::expected<nlohmann::ordered_json, AppError>;

AppError from_media(vk::media::PreviewError error) {
  return error.kind == vk::media::PreviewError::Kind::Validation
             ? AppError::validation(std::move(error.message))
             : AppError::internal(std::move(error.message));
}

std::string limit_text(std::string_view what, int megabytes) {
  return std::string(what) + " preview is currently limited to " + std::to_string(megabytes) +
         " MB.";
}

// The checked, normalised path; "/" (no file) is refused as a folder.
std::expected<std::string, AppError> check_preview_path(std::string_view path) {
  auto normalised = normalize_preview_path(path);
  if (!normalised) return normalised;
  if (*normalised == "/") {
    return std::unexpected(AppError::validation("Folders cannot be opened directly."));
  }
  return normalised;
}

struct Prepared {
  std::optional<std::string> inline_data_url;
  std::optional<vk::media::RenderedPreview> main;
  std::optional<vk::media::RenderedPreview> thumbnail;
  // The original of a downscaled picture the web view cannot show: its rendition at its own size.
  std::optional<vk::media::RenderedPreview> full;
  std::optional<std::uint16_t> pdf_page_count;
};

// Whether the web view shows a picture of this type from the file's own bytes. WebKitGTK shows
// PNG, JPEG, GIF, WebP, BMP and ICO itself; a TIFF it shows as a broken picture, so a TIFF is never
// handed over inline or as its original, only through renditions.
bool web_view_shows_picture(std::string_view mime) { return mime != "image/tiff"; }

std::string data_url(std::string_view mime, const SecretBuffer& bytes) {
  return "data:" + std::string(mime) + ";base64," + vk::codec::base64_encode(bytes.bytes());
}

std::expected<Prepared, AppError> prepare_image_preview(AppState& state,
                                                        const HiddenVaultAccess& session,
                                                        const std::optional<SecretBuffer>& ark,
                                                        const std::string& path,
                                                        std::uint64_t size,
                                                        const std::string& mime) {
  auto bytes = read_session_vault_file(state, session, ark, path, 0, size);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  Prepared prepared;
  const bool shown_as_is = web_view_shows_picture(mime);
  if (bytes->size() <= kInlineImageBytes && shown_as_is) {
    prepared.inline_data_url = data_url(mime, *bytes);
    return prepared;
  }
  // Both renditions from one start of the picture render program: the decoders never run in this
  // process. Each is what a decode of its own would make; the first failure is the answer.
  const std::uint32_t targets[] = {kMainRenditionSide, kThumbnailSide};
  auto renditions = vk::media::render_image_previews(path, bytes->bytes(), targets);
  if (!renditions) return std::unexpected(from_media(std::move(renditions.error())));
  prepared.main = std::move((*renditions)[0]);
  // A thumbnail at the picture's own size (a small TIFF) is the main rendition once more.
  if ((*renditions)[1] && (*renditions)[1]->is_downscaled) {
    prepared.thumbnail = std::move((*renditions)[1]);
  }
  // The original of a downscaled TIFF is its rendition at its own size, from a start of its own
  // with a budget of its own. The preview stands without it: when it cannot be made, or would not
  // fit the preview byte cache beside the other two, the picture has no original to show.
  if (!shown_as_is && prepared.main && prepared.main->is_downscaled) {
    const std::uint32_t own_size[] = {vk::media::kFullSizeTarget};
    auto full = vk::media::render_image_previews(path, bytes->bytes(), own_size);
    if (full && (*full)[0]) {
      const std::uint64_t held = (*full)[0]->bytes.size() + prepared.main->bytes.size() +
                                 (prepared.thumbnail ? prepared.thumbnail->bytes.size() : 0);
      const auto cache = state.preview_cache.lock();
      if (cache && held <= (*cache)->capacity) prepared.full = std::move((*full)[0]);
    }
  }
  return prepared;
}

std::expected<vk::media::PdfPagePicture, AppError> render_pdf_page_from_vault(
    AppState& state, const HiddenVaultAccess& session, const std::optional<SecretBuffer>& ark,
    const std::string& path, std::uint64_t size, std::uint16_t page_index) {
  auto bytes = read_session_vault_file(state, session, ark, path, 0, size);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto page = vk::media::load_pdf_for_preview(bytes->bytes(), page_index);
  if (!page) return std::unexpected(from_media(std::move(page.error())));
  return std::move(*page);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ---- Paths -------------------------------------------------------------------------------------

std::expected<std::string, AppError> normalize_preview_path(std::string_view path) {
  if (path.find("..") != std::string_view::npos) {
    return std::unexpected(AppError::validation("Invalid path: '..' not allowed (path traversal)"));
  }
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::validation("Invalid path: null byte"));
  }
  if (path.size() > kMaxPreviewPathBytes) {
    return std::unexpected(AppError::validation("Path too long"));
  }
  std::string normalised;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto part = path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos);
    if (!part.empty() && part != ".") {
      normalised += '/';
      normalised += part;
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (normalised.empty()) normalised = "/";
  return normalised;
}

// ---- close_preview -----------------------------------------------------------------------------

void close_preview_command(CommandContext& ctx) {
  auto token = ctx.args.required<std::string>("token");
  if (!token) return ctx.answer_args_error(token.error());
  close_preview(*ctx.state, *token);
  ctx.answer(nullptr);
}

// ---- read_preview_text -------------------------------------------------------------------------

void read_preview_text_command(CommandContext& ctx) {
  auto token_text = ctx.args.required<std::string>("token");
  if (!token_text) return ctx.answer_args_error(token_text.error());
  answer_secret_from_blocking_pool(ctx, [state = ctx.state,
                                         token_text = std::move(*token_text)]() -> Answer {
    auto token = resolve_preview_token(*state, token_text);
    if (!token) return std::unexpected(std::move(token.error()));
    if (token->preview_mode != PreviewMode::Text && token->preview_mode != PreviewMode::Code &&
        token->preview_mode != PreviewMode::Markdown) {
      return std::unexpected(AppError::validation("This preview is not provided as text content."));
    }
    auto session = refresh_hidden_vault_session(*state);
    if (!session) return std::unexpected(std::move(session.error()));
    const auto ark = copy_unlocked_ark(*state);
    auto bytes = read_session_vault_file(*state, *session, ark, token->vault_path, 0,
                                         token->size_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!vk::codec::is_valid_utf8(bytes->view())) {
      return std::unexpected(AppError::validation("File is not readable as UTF-8 text."));
    }
    nlohmann::ordered_json answer;
    answer["content"] = std::string(bytes->view());
    answer["language"] = token->language;
    answer["truncated"] = false;
    return answer;
  });
}

// ---- open_preview ------------------------------------------------------------------------------

std::expected<nlohmann::ordered_json, AppError> open_preview(AppState& state,
                                                             const std::string& vault_path) {
  VK_TRY(require_unlocked(state));
  const std::uint64_t generation = state.preview_generation.load();
  auto path = check_preview_path(vault_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto type = mime_for_extension(*path);
  if (!type) {
    return std::unexpected(AppError::validation("This file type is not yet supported internally."));
  }
  auto session = refresh_hidden_vault_session(state);
  if (!session) return std::unexpected(std::move(session.error()));
  const auto ark = copy_unlocked_ark(state);
  auto facts = stat_session_vault_path(state, *session, ark, *path);
  if (!facts) return std::unexpected(std::move(facts.error()));
  if (facts->is_directory) {
    return std::unexpected(AppError::validation("Folders cannot be opened directly."));
  }

  const PreviewMode mode = type->mode;
  const bool text_like =
      mode == PreviewMode::Text || mode == PreviewMode::Code || mode == PreviewMode::Markdown;
  const std::uint64_t size = facts->size;
  Prepared prepared;
  if (text_like) {
    if (size > kMaxTextPreviewBytes) return std::unexpected(AppError::validation(limit_text("Text", 2)));
  } else if (type->mime_type == "image/svg+xml") {
    if (size > kMaxSvgPreviewBytes) return std::unexpected(AppError::validation(limit_text("SVG", 2)));
    auto bytes = read_session_vault_file(state, *session, ark, *path, 0, size);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    prepared.inline_data_url = data_url(type->mime_type, *bytes);
  } else if (mode == PreviewMode::Image && size <= kMaxDecodedImageBytes) {
    auto image = prepare_image_preview(state, *session, ark, *path, size, type->mime_type);
    if (!image) return std::unexpected(std::move(image.error()));
    prepared = std::move(*image);
  } else if (mode == PreviewMode::Pdf) {
    if (size > kMaxPdfPreviewBytes) return std::unexpected(AppError::validation(limit_text("PDF", 32)));
    auto page = render_pdf_page_from_vault(state, *session, ark, *path, size, 0);
    if (!page) return std::unexpected(std::move(page.error()));
    prepared.main = std::move(page->picture);
    prepared.pdf_page_count = page->page_count;
  }

  auto main_token = new_preview_id();
  if (!main_token) return std::unexpected(std::move(main_token.error()));
  PreviewToken base;
  base.vault_path = *path;
  base.file_name = facts->name;
  base.mime_type = type->mime_type;
  base.language = type->language;
  base.preview_mode = mode;
  base.size_bytes = size;

  struct Stored {
    std::string key;
    std::uint64_t length = 0;
    std::string mime;
  };
  auto store = [&](const vk::media::RenderedPreview& rendition) -> std::expected<Stored, AppError> {
    auto key = new_preview_id();
    if (!key) return std::unexpected(std::move(key.error()));
    auto length = store_preview_cache(state, generation, *key, rendition.mime_type, rendition.bytes);
    if (!length) return std::unexpected(std::move(length.error()));
    return Stored{*key, *length, rendition.mime_type};
  };
  // The original first, so that the cache evicts it before the pictures shown first.
  std::optional<Stored> full_stored;
  if (prepared.full) {
    auto stored = store(*prepared.full);
    if (!stored) return std::unexpected(std::move(stored.error()));
    full_stored = std::move(*stored);
  }
  std::optional<Stored> main_stored;
  if (prepared.main) {
    auto stored = store(*prepared.main);
    if (!stored) return std::unexpected(std::move(stored.error()));
    main_stored = std::move(*stored);
  }
  std::optional<Stored> thumbnail_stored;
  if (prepared.thumbnail) {
    auto stored = store(*prepared.thumbnail);
    if (!stored) return std::unexpected(std::move(stored.error()));
    thumbnail_stored = std::move(*stored);
  }

  auto register_token = [&](const std::string& text, const std::optional<Stored>& stored,
                            std::optional<std::string> parent) -> std::expected<void, AppError> {
    PreviewToken token = base;
    token.id = text;
    if (stored) {
      token.stream_len = stored->length;
      token.stream_mime_type = stored->mime;
      token.cache_key = stored->key;
    }
    token.parent_token = std::move(parent);
    token.last_used = state.clock.monotonic();
    return register_preview_token(state, generation, text, std::move(token));
  };
  std::optional<std::string> thumbnail_token;
  if (thumbnail_stored) {
    auto text = new_preview_id();
    if (!text) return std::unexpected(std::move(text.error()));
    VK_TRY(register_token(*text, thumbnail_stored, *main_token));
    thumbnail_token = std::move(*text);
  }
  // The original of a downscaled picture: the file itself where the web view shows it, else its
  // rendition at its own size when one was made. A picture shown at its own size has none.
  std::optional<std::string> full_token;
  const bool downscaled = prepared.main && prepared.main->is_downscaled;
  if (mode == PreviewMode::Image && main_stored && downscaled &&
      (web_view_shows_picture(type->mime_type) || full_stored)) {
    auto text = new_preview_id();
    if (!text) return std::unexpected(std::move(text.error()));
    VK_TRY(register_token(*text, full_stored, *main_token));
    full_token = std::move(*text);
  }
  VK_TRY(register_token(*main_token, main_stored, std::nullopt));

  const bool streamed = !(text_like || mode == PreviewMode::Archive || prepared.inline_data_url);
  const auto* main = prepared.main ? &*prepared.main : nullptr;
  auto dimension = [&](std::uint32_t vk::media::RenderedPreview::*field) {
    return main ? nlohmann::ordered_json(main->*field) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json answer;
  answer["token"] = *main_token;
  answer["fileName"] = facts->name;
  answer["mimeType"] = type->mime_type;
  answer["language"] = type->language;
  answer["previewMode"] = std::string(preview_mode_name(mode));
  answer["sizeBytes"] = size;
  answer["editable"] = text_like;
  answer["streamUrl"] = streamed ? nlohmann::ordered_json(preview_stream_url(*main_token))
                                 : nlohmann::ordered_json(nullptr);
  answer["fullToken"] = optional_text(full_token);
  answer["fullStreamUrl"] =
      full_token ? nlohmann::ordered_json(preview_stream_url(*full_token)) : nullptr;
  answer["thumbnailToken"] = optional_text(thumbnail_token);
  answer["thumbnailStreamUrl"] =
      thumbnail_token ? nlohmann::ordered_json(preview_stream_url(*thumbnail_token)) : nullptr;
  answer["inlineDataUrl"] = optional_text(prepared.inline_data_url);
  answer["width"] = dimension(&vk::media::RenderedPreview::width);
  answer["height"] = dimension(&vk::media::RenderedPreview::height);
  answer["previewWidth"] = dimension(&vk::media::RenderedPreview::preview_width);
  answer["previewHeight"] = dimension(&vk::media::RenderedPreview::preview_height);
  answer["isDownscaled"] = main != nullptr && main->is_downscaled;
  answer["pdfPageCount"] = prepared.pdf_page_count
                               ? nlohmann::ordered_json(*prepared.pdf_page_count)
                               : nlohmann::ordered_json(nullptr);
  return answer;
}

void open_preview_command(CommandContext& ctx) {
  auto path = ctx.args.required<std::string>("vaultPath");
  if (!path) return ctx.answer_args_error(path.error());
  answer_secret_from_blocking_pool(ctx, [state = ctx.state, path = std::move(*path)]() -> Answer {
    return open_preview(*state, path);
  });
}

// ---- render_pdf_preview_page -------------------------------------------------------------------

void render_pdf_preview_page_command(CommandContext& ctx) {
  auto token_text = ctx.args.required<std::string>("token");
  if (!token_text) return ctx.answer_args_error(token_text.error());
  auto page_index = ctx.args.required<std::uint16_t>("pageIndex");
  if (!page_index) return ctx.answer_args_error(page_index.error());
  answer_secret_from_blocking_pool(ctx, [state = ctx.state, token_text = std::move(*token_text),
                                         page_index = *page_index]() -> Answer {
    VK_TRY(require_unlocked(*state));
    const std::uint64_t generation = state->preview_generation.load();
    auto token = resolve_preview_token(*state, token_text);
    if (!token) return std::unexpected(std::move(token.error()));
    if (token->preview_mode != PreviewMode::Pdf) {
      return std::unexpected(AppError::validation("This preview is not a PDF document."));
    }
    if (token->size_bytes > kMaxPdfPreviewBytes) {
      return std::unexpected(AppError::validation(limit_text("PDF", 32)));
    }
    auto session = refresh_hidden_vault_session(*state);
    if (!session) return std::unexpected(std::move(session.error()));
    const auto ark = copy_unlocked_ark(*state);
    auto page = render_pdf_page_from_vault(*state, *session, ark, token->vault_path,
                                           token->size_bytes, page_index);
    if (!page) return std::unexpected(std::move(page.error()));
    auto key = new_preview_id();
    if (!key) return std::unexpected(std::move(key.error()));
    auto length = store_preview_cache(*state, generation, *key, page->picture.mime_type,
                                      page->picture.bytes);
    if (!length) return std::unexpected(std::move(length.error()));
    auto page_token = new_preview_id();
    if (!page_token) return std::unexpected(std::move(page_token.error()));
    PreviewToken registered;
    registered.id = *page_token;
    registered.vault_path = token->vault_path;
    registered.file_name = token->file_name;
    registered.mime_type = token->mime_type;
    registered.language = token->language;
    registered.preview_mode = PreviewMode::Pdf;
    registered.size_bytes = token->size_bytes;
    registered.stream_len = *length;
    registered.stream_mime_type = page->picture.mime_type;
    registered.cache_key = *key;
    registered.parent_token = token_text;
    registered.last_used = state->clock.monotonic();
    VK_TRY(register_preview_token(*state, generation, *page_token, std::move(registered)));
    nlohmann::ordered_json answer;
    answer["streamUrl"] = preview_stream_url(*page_token);
    answer["pageIndex"] = page_index;
    answer["pageCount"] = page->page_count;
    answer["previewWidth"] = page->picture.preview_width;
    answer["previewHeight"] = page->picture.preview_height;
    return answer;
  });
}

void use_launcher_for_pdf_pages() {
  vk::media::set_render_program_starter([](const std::string& program, int program_fd,
                                        const std::vector<std::string>& argv, int input_fd,
                                        int output_fd) -> std::expected<int, std::string> {
    launcher::SpawnRequest request;
    // Started from the checked descriptor; the program leaves the launcher's session itself.
    request.exec_fd = program_fd;
    request.path = program;
    request.argv = argv;
    request.env = std::vector<std::string>{};
    request.stdin_fd = input_fd;
    request.stdout_fd = output_fd;
    request.stderr_fd = launcher::kNull;
    auto started = launcher::spawn_with_handle(request);
    if (!started) return std::unexpected(started.error());
    return started->pidfd;
  });
}

}  // namespace vk::app
