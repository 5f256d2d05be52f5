// The video, audio and archive preview commands through the real dispatcher, on a hidden vault
// opened in a login session on a software TPM.
#include <zip.h>

#include "tests/rigs/hv_rig.hpp"
#include "media_fixtures.hpp"
#include "preview/media_preview_commands.hpp"
#include "preview/preview_commands.hpp"
#include "vk/media/audio_wav.hpp"
#include "vk/media/webm_remux.hpp"

namespace vk::app::test {
namespace {

namespace mt = vk::media::test;

const std::string kFfmpeg = "ffmpeg -nostdin -v error -y ";

std::string file_text(const fs::path& p) {
  const auto b = mt::read_bytes(p);
  return std::string(b.begin(), b.end());
}

std::string mkv_clip() {
  return file_text(mt::make_fixture(
      "clip.mkv", kFfmpeg + "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -f lavfi -i "
                            "sine=duration=1 -c:v libvpx -deadline realtime -cpu-used 8 -c:a "
                            "libvorbis {out}"));
}
std::string mp3_clip() {
  return file_text(mt::make_fixture(
      "song.mp3", kFfmpeg + "-f lavfi -i sine=sample_rate=44100:duration=0.5 -ac 2 -c:a "
                            "libmp3lame {out}"));
}

std::string zip_bytes() {
  const auto path = mt::fixture_dir() / "listing.zip";
  std::filesystem::remove(path);
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  static const char kText[] = "hello hello hello";
  zip_file_add(z, "a.txt", zip_source_buffer(z, kText, sizeof kText - 1, 0), ZIP_FL_ENC_UTF_8);
  zip_dir_add(z, "sub/", ZIP_FL_ENC_UTF_8);
  zip_close(z);
  return file_text(path);
}

class MediaPreviewTest : public HvTest {
 protected:
  void SetUp() override {
    HvTest::SetUp();
    container = make_container("c.iso", true, false, 16 * hv::kMiB);
    put_files(container, {{"/Movies", "/"},
                          {"/Movies/Clip.MKV", mkv_clip()},
                          {"/Movies/folder.mkv", "/"},
                          {"/Movies/bad.mkv", "not matroska"},
                          {"/Music", "/"},
                          {"/Music/Song.MP3", mp3_clip()},
                          {"/Music/voice.m4a", "not mp4"},
                          {"/docs.zip", zip_bytes()},
                          {"/notzip.zip", std::string(100, 'x')}});
    ASSERT_TRUE(open(container).ok);
  }

  std::optional<std::pair<std::string, std::vector<std::uint8_t>>> held_stream() {
    auto slot = state->derived_media_preview.lock_ignoring_poison();
    if (!slot->has_value()) return std::nullopt;
    const auto& s = **slot;
    return std::pair{s.token,
                     std::vector<std::uint8_t>(s.bytes.bytes().begin(), s.bytes.bytes().end())};
  }

  std::string container;
};

void expect_refusal(const HvAnswer& a, const std::string& text) {
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.code(), "VALIDATION_ERROR") << a.value.dump();
  EXPECT_EQ(a.message(), "Validation error: " + text) << a.value.dump();
}

TEST_F(MediaPreviewTest, VideoIsRepackagedIntoTheConvertedStream) {
  const auto a = call(state, "open_remuxed_video_preview", {{"vaultPath", "Movies/Clip.MKV"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  const std::string token = a.value["token"];
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(token[14], '4');
  EXPECT_EQ(a.value["streamUrl"], "vornakite-preview://localhost/media/" + token);
  EXPECT_EQ(a.value["mimeType"], "video/webm");
  const std::vector<std::string> keys = {"token", "streamUrl", "mimeType", "sizeBytes"};
  std::vector<std::string> got;
  for (const auto& [k, v] : a.value.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  const std::string clip = mkv_clip();
  auto expected = vk::media::remux_to_webm(bytes_of(clip));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(a.value["sizeBytes"], expected->size());
  const auto held = held_stream();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->first, token);
  EXPECT_TRUE(
      std::equal(held->second.begin(), held->second.end(), expected->begin(), expected->end()));
  EXPECT_TRUE(state->preview_sessions.lock_ignoring_poison()->tokens.contains(token));
}

TEST_F(MediaPreviewTest, VideoRefusals) {
  const std::string traversal = "Invalid path: '..' not allowed (path traversal)";
  const std::string mkv_only = "Remuxed playback is only available for MKV files.";
  const std::pair<std::string, std::string> cases[] = {
      {"/", mkv_only},
      {"", mkv_only},
      {"clip.mp4", mkv_only},
      {"clip.webm", mkv_only},
      {"a/../b.mkv", traversal},
      {"a..b.mkv", traversal},
      {std::string("/a\0.mkv", 7), "Invalid path: null byte"},
      {"/" + std::string(509, 'x') + ".mkv", "Path too long"},
      {"/Movies/folder.mkv", "Folders cannot be opened directly."},
      {"/Movies/bad.mkv",
       "Video repackaging failed: unsupported format: not a Matroska/EBML file (missing EBML "
       "magic)"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    expect_refusal(call(state, "open_remuxed_video_preview", {{"vaultPath", path}}), text);
  }
  EXPECT_FALSE(held_stream());
}

TEST_F(MediaPreviewTest, AudioIsDecodedAndASecondConversionReplacesTheStream) {
  const auto a = call(state, "open_decoded_audio_preview", {{"vaultPath", "/Music/Song.MP3"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  const std::string clip = mp3_clip();
  auto expected = vk::media::decode_audio_to_wav(bytes_of(clip), "mp3");
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(a.value["mimeType"], "audio/wav");
  EXPECT_EQ(a.value["sizeBytes"], expected->wav.size());
  EXPECT_EQ(a.value["sampleRate"], 44'100);
  EXPECT_EQ(a.value["channels"], 2);
  EXPECT_DOUBLE_EQ(a.value["durationSecs"].get<double>(),
                   static_cast<double>(expected->wav.size() - 44) / 4.0 / 44'100.0);
  const std::vector<std::string> keys = {"token",        "streamUrl",  "mimeType", "sizeBytes",
                                         "durationSecs", "sampleRate", "channels"};
  std::vector<std::string> got;
  for (const auto& [k, v] : a.value.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  ASSERT_TRUE(held_stream());
  EXPECT_EQ(held_stream()->first, a.value["token"]);

  const auto v = call(state, "open_remuxed_video_preview", {{"vaultPath", "/Movies/Clip.MKV"}});
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(held_stream()->first, v.value["token"]);
  EXPECT_EQ(held_stream()->second.size(), v.value["sizeBytes"].get<std::uint64_t>());
}

SchemeResponse fetch(AppState& state, const std::string& token,
                     std::optional<std::string> range = std::nullopt) {
  SchemeRequest request;
  request.method = "GET";
  request.path = "/media/" + token;
  request.uri = "vornakite-preview://localhost" + request.path;
  if (range) request.headers.emplace_back("Range", *range);
  return handle_preview_request(state, request);
}

std::string header_of(const SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// The WAV file the conversion answered is the stream the preview serves: the block the samples
// were written into as they arrived, moved into the slot rather than copied (a copy held the
// samples twice at once).
TEST_F(MediaPreviewTest, TheDecodedWavMovesIntoTheStreamWithoutACopy) {
  const auto a = call(state, "open_decoded_audio_preview", {{"vaultPath", "/Music/Song.MP3"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  const std::uint8_t* filled = vk::media::last_converted_wav_for_test();
  ASSERT_NE(filled, nullptr);
  auto slot = state->derived_media_preview.lock_ignoring_poison();
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ((*slot)->bytes.data(), filled);
  EXPECT_EQ((*slot)->bytes.size(), a.value["sizeBytes"].get<std::uint64_t>());
}

// The scheme serves each converted stream by ranges under its own type and length; once a second
// conversion replaces the stream, the first token serves nothing (not its source file either).
TEST_F(MediaPreviewTest, ConvertedStreamsAreServedByRangesUntilReplaced) {
  const auto wav = vk::media::decode_audio_to_wav(bytes_of(mp3_clip()), "mp3");
  const auto webm = vk::media::remux_to_webm(bytes_of(mkv_clip()));
  ASSERT_TRUE(wav.has_value());
  ASSERT_TRUE(webm.has_value());
  struct Case {
    const char* command;
    const char* path;
    const char* mime;
    std::span<const std::uint8_t> expected;
  };
  const Case cases[] = {
      {"open_decoded_audio_preview", "/Music/Song.MP3", "audio/wav", wav->wav.bytes()},
      {"open_remuxed_video_preview", "/Movies/Clip.MKV", "video/webm", *webm},
  };
  std::vector<std::pair<std::string, std::uint64_t>> earlier;  // tokens and stream lengths
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto a = call(state, c.command, {{"vaultPath", c.path}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    const std::string token = a.value["token"];
    const auto expected = c.expected;
    const std::uint64_t total = expected.size();
    ASSERT_GT(total, 200u);
    const auto slice = [&](std::uint64_t first, std::uint64_t last) {
      return std::vector<std::uint8_t>(expected.begin() + first, expected.begin() + last + 1);
    };
    const struct {
      std::optional<std::string> range;
      int status;
      std::uint64_t first;
      std::uint64_t last;
    } requests[] = {
        {std::nullopt, 200, 0, total - 1},
        {"bytes=0-43", 206, 0, 43},
        {"bytes=100-199", 206, 100, 199},
        {"bytes=-16", 206, total - 16, total - 1},
        {"bytes=" + std::to_string(total - 5) + "-", 206, total - 5, total - 1},
    };
    for (const auto& r : requests) {
      SCOPED_TRACE(r.range.value_or("whole"));
      const auto answer = fetch(*state, token, r.range);
      EXPECT_EQ(answer.status, r.status);
      EXPECT_EQ(header_of(answer, "Content-Type"), c.mime);
      EXPECT_EQ(header_of(answer, "Content-Length"), std::to_string(r.last - r.first + 1));
      EXPECT_EQ(header_of(answer, "Content-Range"),
                r.range ? "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
                              "/" + std::to_string(total)
                        : "<none>");
      EXPECT_EQ(std::vector<std::uint8_t>(answer.body.begin(), answer.body.end()),
                slice(r.first, r.last));
    }
    for (const auto& [old_token, old_total] : earlier) {
      EXPECT_TRUE(state->preview_sessions.lock_ignoring_poison()->tokens.contains(old_token));
      for (const auto& range : {std::optional<std::string>{}, std::optional<std::string>{"bytes=0-9"}}) {
        const auto gone = fetch(*state, old_token, range);
        EXPECT_EQ(gone.status, 404);
        EXPECT_EQ(std::string(gone.body.begin(), gone.body.end()), "Preview not available");
        EXPECT_EQ(header_of(gone, "Content-Range"), "bytes */" + std::to_string(old_total));
      }
    }
    earlier.emplace_back(token, total);
  }
}

// The audio source bound: a file of exactly 64 MiB is read and handed to the decoder, one byte
// more is refused before it is read.
TEST_F(MediaPreviewTest, AudioSourceBound) {
  ASSERT_TRUE(call(state, "close_hidden_vault").ok);
  const auto big = make_container("big.iso", true, false, 160 * hv::kMiB);
  put_files(big, {{"/at.wav", std::string(kAudioSourceLimit, 'x')},
                  {"/over.wav", std::string(kAudioSourceLimit + 1, 'x')}});
  ASSERT_TRUE(open(big).ok);
  expect_refusal(call(state, "open_decoded_audio_preview", {{"vaultPath", "/over.wav"}}),
                 "Audio conversion is currently limited to 64 MB source files.");
  const auto at = call(state, "open_decoded_audio_preview", {{"vaultPath", "/at.wav"}});
  EXPECT_FALSE(at.ok);
  EXPECT_EQ(at.message().rfind("Validation error: Audio conversion failed: ", 0), 0u)
      << at.value.dump();
  EXPECT_FALSE(held_stream());
}

// The video source bound at full size (more than 512 MiB held at once; its own ctest entry under
// the memory_heavy lock): exactly 512 MiB is read and handed to the remuxer, one byte more is
// refused before it is read.
class MediaPreviewHeavy : public HvTest {};

TEST_F(MediaPreviewHeavy, VideoSourceBound) {
  const auto big = make_container("big.iso", true, false, 1100 * hv::kMiB);
  put_files(big, {{"/over.mkv", std::string(kVideoSourceLimit + 1, 'x')}});
  put_files(big, {{"/at.mkv", std::string(kVideoSourceLimit, 'x')}});
  ASSERT_TRUE(open(big).ok);
  expect_refusal(call(state, "open_remuxed_video_preview", {{"vaultPath", "/over.mkv"}}),
                 "Video repackaging is currently limited to 512 MB source files.");
  expect_refusal(call(state, "open_remuxed_video_preview", {{"vaultPath", "/at.mkv"}}),
                 "Video repackaging failed: unsupported format: not a Matroska/EBML file "
                 "(missing EBML magic)");
}

TEST_F(MediaPreviewTest, AudioRefusals) {
  const std::string audio_only = "Decoded playback is only available for audio files.";
  const std::string unknown = "This file type is not yet supported internally.";
  const std::pair<std::string, std::string> cases[] = {
      {"notes.txt", audio_only},
      {"clip.mkv", audio_only},
      {"docs.zip", audio_only},
      {"data.xyz", unknown},
      {"/", unknown},
      {"/a..b.mp3", "Invalid path: '..' not allowed (path traversal)"},
      {"/Music", unknown},
      {"/Music/voice.m4a",
       "Audio conversion failed: audio decode failed: unsupported feature: core (probe): no "
       "suitable format reader found"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    expect_refusal(call(state, "open_decoded_audio_preview", {{"vaultPath", path}}), text);
  }
  EXPECT_FALSE(held_stream());
}

TEST_F(MediaPreviewTest, ArchiveListing) {
  const auto a = call(state, "list_preview_archive", {{"vaultPath", "/docs.zip"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(),
            R"({"entries":[{"path":"a.txt","sizeBytes":17,"compressedBytes":)" +
                std::to_string(a.value["entries"][0]["compressedBytes"].get<int>()) +
                R"(,"isDirectory":false,"isEncrypted":false},{"path":"sub/","sizeBytes":0,)"
                R"("compressedBytes":0,"isDirectory":true,"isEncrypted":false}],)"
                R"("entryCountTotal":2,"truncated":false})");
  expect_refusal(call(state, "list_preview_archive", {{"vaultPath", "/a..b.zip"}}),
                 "Invalid path: '..' not allowed (path traversal)");
  expect_refusal(call(state, "list_preview_archive", {{"vaultPath", "/notzip.zip"}}),
                 "Not a ZIP archive.");
  expect_refusal(call(state, "list_preview_archive", {{"vaultPath", "/Music"}}),
                 "Folders cannot be opened directly.");
}

TEST_F(MediaPreviewTest, AWipeBetweenReadAndStoreLeavesNothing) {
  const std::uint64_t before = state->preview_generation.load();
  wipe_hidden_vault_caches(*state);
  auto reg = register_preview_token(*state, before, "t", PreviewToken{});
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().text(), "Preview not available or expired.");
  auto stored = store_derived_media_preview(*state, before, "t",
                                            vk::memory::copy_secret_from_slice(bytes_of("x")));
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(state->preview_sessions.lock_ignoring_poison()->tokens.empty());
  EXPECT_FALSE(held_stream());
}

TEST_F(MediaPreviewTest, NoOpenHiddenVault) {
  ASSERT_TRUE(call(state, "close_hidden_vault").ok);
  for (const char* name :
       {"open_remuxed_video_preview", "open_decoded_audio_preview", "list_preview_archive"}) {
    SCOPED_TRACE(name);
    const auto a = call(
        state, name,
        {{"vaultPath", std::string(name) == "open_decoded_audio_preview" ? "/Music/Song.MP3"
                                                                         : "/Movies/Clip.MKV"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code(), "VAULT_LOCKED") << a.value.dump();
  }
}

TEST(MediaPreviewLocked, EveryCommandAsksForALogin) {
  auto locked = std::make_shared<AppState>();
  for (const char* name :
       {"open_remuxed_video_preview", "open_decoded_audio_preview", "list_preview_archive"}) {
    SCOPED_TRACE(name);
    const auto a = call(locked, name, {{"vaultPath", "/a.zip"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message(), "Validation error: Not authenticated. Please log in first.")
        << a.value.dump();
  }
  const auto missing = call(locked, "list_preview_archive", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.message().find("vaultPath"), std::string::npos) << missing.value.dump();
}

}  // namespace
}  // namespace vk::app::test
