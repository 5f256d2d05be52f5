// The update commands' steps that need neither a chip nor a network.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "awaited_command.hpp"
#include "services/update_check/update_check.hpp"
#include "update/update_commands.hpp"
#include "vk/app/helper_placement.hpp"
#include "vk/app/launcher.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/update/program_file.hpp"
#include "vk/update/release.hpp"

namespace vk::app::update_test {
namespace {

namespace fs = std::filesystem;

// Forked while the process has one thread.
const bool g_launcher = launcher::start();

std::string home_dir() {
  return *data_dir_path();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(UpdateMarker, ReadOnceThenGone) {
  vk::test::TempDir dir;
  struct Case {
    std::string text;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"1.9.4\n", "1.9.4"},
      {"  2.0.0  ", "2.0.0"},
      {"v1.9.4", std::nullopt},
      {std::string(33, '1'), std::nullopt},
      {std::string(32, '1'), std::string(32, '1')},
      {"", std::nullopt},
      {"1.9.4-rc", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "updated";
    write_text(path, c.text);
    EXPECT_EQ(read_update_marker(path.string()), c.version) << c.text;
    EXPECT_FALSE(fs::exists(path)) << c.text;
  }
  EXPECT_EQ(read_update_marker((dir.path() / "missing").string()), std::nullopt);
}

TEST(UpdateMarker, TheCommandGivesTheVersionOnceThenNull) {
  auto state = std::make_shared<AppState>();
  write_text(fs::path(home_dir()) / "updated", "1.9.4\n");
  auto answer = run(&take_update_notice_command, state);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, "1.9.4");
  answer = run(&take_update_notice_command, state);
  EXPECT_TRUE(answer.value.is_null());
  // A folder of that name is not read.
  fs::create_directories(fs::path(home_dir()) / "updated");
  answer = run(&take_update_notice_command, state);
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_TRUE(fs::is_directory(fs::path(home_dir()) / "updated"));
  fs::remove(fs::path(home_dir()) / "updated");
}

TEST(UpdateDownload, SizeCap) {
  EXPECT_EQ(update_size_cap(500'000'000), 268'435'456u);
  EXPECT_EQ(update_size_cap(1'000), 1'000u);
  EXPECT_EQ(update_size_cap(std::nullopt), 268'435'456u);
  EXPECT_EQ(update_size_cap(0), 0u);
}

TEST(UpdateDownload, NotAuthorizedComesBeforeTheAppImageTest) {
  auto state = std::make_shared<AppState>();
  setenv("APPIMAGE", "", 1);
  auto answer = run(&download_update_command, state);
  EXPECT_EQ(error_message(answer), "Validation error: UPDATE_NOT_AUTHORIZED");
  answer = run(&apply_staged_update_command, state);
  EXPECT_EQ(error_message(answer), "Validation error: UPDATE_NOT_AUTHORIZED");

  (void)state->authorized_update_artifact_hash.with([](auto& h) { h = Digest32{}; });
  answer = run(&download_update_command, state);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(error_code(answer), "UPDATE_MANUAL_APPIMAGE");
  EXPECT_EQ(error_message(answer),
            "This copy runs as an AppImage and cannot replace itself. Download the new version "
            "from the VornaKite website.");
  unsetenv("APPIMAGE");
  EXPECT_FALSE(fs::exists(*download_path()));
}

TEST(UpdateApply, NothingStaged) {
  auto state = std::make_shared<AppState>();
  (void)state->authorized_update_artifact_hash.with([](auto& h) { h = Digest32{}; });
  const auto answer = run(&apply_staged_update_command, state);
  EXPECT_EQ(error_message(answer), "Validation error: UPDATE_NOT_STAGED");
}

TEST(UpdateStaging, ReleaseManifestRewrittenOrRemoved) {
  const std::string staged = *staged_update_path();
  EXPECT_EQ(staged, home_dir() + "/vornakite-update-staged.bin");
  const std::string manifest = update::release_manifest_path(staged);
  ASSERT_TRUE(write_release_manifest(staged, R"({"version":"2.0.0"})"));
  std::ifstream in(manifest);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"version":"2.0.0","signatures":[]})");
  struct stat st {};
  ASSERT_EQ(stat(manifest.c_str(), &st), 0);
  ASSERT_TRUE(write_release_manifest(staged, R"({"sha256_blake3":"x"})"));
  EXPECT_FALSE(fs::exists(manifest));
  for (const auto& entry : fs::directory_iterator(home_dir())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".vktmp-", 0), std::string::npos);
  }
}

TEST(UpdateResult, KeysInOrder) {
  EXPECT_EQ(update_check_result_json(UpdateAvailable{"2.0.0", "0a0b0c0d", "01234567"}).dump(),
            R"({"status":"Available","version":"2.0.0","releaseDate":"","sizeBytes":0,)"
            R"("currentFingerprint":"0a0b0c0d","newFingerprint":"01234567"})");
  EXPECT_EQ(update_check_result_json(UpdateCheckError{"Server unreachable."}).dump(),
            R"({"status":"Error","message":"Server unreachable."})");
}

TEST(ProgramFile, BackupNameAndElfTest) {
  EXPECT_EQ(update::backup_path_for("/opt/v/vornakite-app"), "/opt/v/vornakite-app.vorher-update");
  EXPECT_EQ(update::backup_path_for("/opt/v.d/app.bin"), "/opt/v.d/app.vorher-update");
  std::vector<std::uint8_t> elf(64, 0);
  elf[0] = 0x7F;
  elf[1] = 'E';
  elf[2] = 'L';
  elf[3] = 'F';
  elf[18] = 0x3E;
  auto other = elf;
  EXPECT_TRUE(update::elf_header_matches(std::span(elf).first(20), other));
  other[18] = 0xB7;
  EXPECT_FALSE(update::elf_header_matches(std::span(elf).first(20), other));
  EXPECT_FALSE(update::elf_header_matches(std::span(elf).first(20), std::span(elf).first(19)));
  auto not_elf = elf;
  not_elf[1] = 'X';
  EXPECT_FALSE(update::elf_header_matches(std::span(not_elf).first(20), not_elf));
}

TEST(ProgramFile, ReplacedWithBackupAndNoTemporaryLeft) {
  vk::test::TempDir dir;
  const std::string program = (dir.path() / "vornakite-app").string();
  write_text(program, "old program");
  chmod(program.c_str(), 0755);
  const std::string text = "new program";
  ASSERT_TRUE(update::replace_program_file(
      program, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  std::ifstream now(program);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now)), {}), "new program");
  std::ifstream backup(program + ".vorher-update");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(backup)), {}), "old program");
  struct stat st {};
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(LauncherWaitForm, ReportsTheExitStatusOfTheStartedProgram) {
  ASSERT_TRUE(g_launcher);
  const auto status_of = [](const std::string& script, const std::string& input) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    launcher::SpawnRequest request;
    request.path = "/bin/sh";
    request.argv = {"sh", "-c", script};
    request.stdin_fd = fds[0];
    auto started = launcher::spawn_waitable(request);
    close(fds[0]);
    EXPECT_TRUE(started) << started.error();
    if (!started) return -1;
    EXPECT_GT(started->pid, 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    auto status = launcher::await_exit(started->status_fd);
    close(started->status_fd);
    EXPECT_TRUE(status) << status.error();
    return status.value_or(-1);
  };
  int status = status_of("exit 7", "");
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  status = status_of("read line; [ \"$line\" = go ]", "go\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  status = status_of("kill -9 $$", "");
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), 9);

  launcher::SpawnRequest missing;
  missing.path = "/nonexistent/program";
  missing.argv = {"program"};
  EXPECT_FALSE(launcher::spawn_waitable(missing));
}

}  // namespace
}  // namespace vk::app::update_test
