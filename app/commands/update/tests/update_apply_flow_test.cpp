// apply_staged_update end to end: a program folder of its own (the running program's path is a
// seam), the probe program as the new release so that the relaunch is seen for real, the
// installation in place and through the installer behind a stand-in for pkexec.
#include <unistd.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "update_rig.hpp"
#include "vk/update/installer_input.hpp"
#include "vk/update/release.hpp"
#include "vk/update/versions.hpp"

namespace vk::app::update_test {
namespace {

class UpdateApplyTest : public StagingRig {
 protected:
  void SetUp() override {
    StagingRig::SetUp();
    folder_ = dir_.path() / "install";
    fs::create_directories(folder_);
    program_ = (folder_ / "vornakite-app").string();
    old_ = artifact_;
    old_.insert(old_.end(), {'o', 'l', 'd'});
    vk::test::write_file(program_, old_);
    chmod(program_.c_str(), 0755);
    update_testing::set_own_executable(program_);
  }
  void TearDown() override {
    update_testing::set_own_executable(std::nullopt);
    update_testing::set_folder_writable(std::nullopt);
    update_testing::set_pkexec_path(std::nullopt);
    update_testing::set_installer(std::nullopt, std::nullopt);
    StagingRig::TearDown();
  }

  void stage(json o) {
    authorise(std::move(o));
    const auto answer = run(&download_update_command, state_);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
  }

  // A stand-in for pkexec that runs the installer unprivileged against the program folder.
  std::string fake_pkexec(const std::string& body) {
    const auto path = dir_.path() / "pkexec";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::ofstream(path) << "#!/bin/sh\nexport VORNAKITE_TEST_INSTALL_PROGRAM='" << program_
                        << "'\nexport XDG_CONFIG_HOME='" << (config ? config : "") << "'\n"
                        << body << "\n";
    chmod(path.c_str(), 0755);
    return path.string();
  }

  std::vector<std::string> folder_names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path folder_;
  std::string program_;
  Bytes old_;
};

TEST_F(UpdateApplyTest, InstallsInPlaceKeepsTheBackupAndRelaunches) {
  for (const char* format : {"sshsig", "se-p256"}) {
    SCOPED_TRACE(format);
    vk::test::write_file(program_, old_);
    fs::remove(program_ + ".args");
    stage({{"release_signatures", json::array({format})}});
    auto app = std::make_shared<NoApp>();
    const auto answer = run(&apply_staged_update_command, state_, app);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_EQ(vk::test::read_file(program_), artifact_);
    EXPECT_EQ(vk::test::read_file(program_ + ".vorher-update"), old_);
    EXPECT_FALSE(fs::exists(staged()));
    EXPECT_TRUE(fs::exists(update::release_manifest_path(staged())));
    // The new program ran with the wait argument and this process's id.
    const std::string expected = "--relaunch-wait\n" + std::to_string(getpid()) + "\n";
    std::string seen;
    for (int i = 0; i < 200 && seen != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (fs::exists(program_ + ".args")) {
        const auto bytes = vk::test::read_file(program_ + ".args");
        seen.assign(bytes.begin(), bytes.end());
      }
    }
    EXPECT_EQ(seen, expected);
    for (int i = 0; i < 100 && app->exits == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(app->exits, 1);
    const std::vector<std::string> names{"vornakite-app", "vornakite-app.args",
                                         "vornakite-app.vorher-update"};
    EXPECT_EQ(folder_names(), names);
  }
}

TEST_F(UpdateApplyTest, RefusedChecksRemoveTheStagedFile) {
  Bytes other_machine = artifact_;
  other_machine[18] ^= 0x01;
  const Bytes short_file(artifact_.begin(), artifact_.begin() + 19);
  struct Case {
    const char* name;
    json offer;
    Bytes artifact;
    bool manifest_removed;
  };
  const Case cases[] = {
      {"running version", {{"version", "1.9.3"}}, artifact_, true},
      {"unknown format only",
       {{"release_signatures", json::array({json{{"format", "pgp"}, {"signature", "x"}}})}},
       artifact_, true},
      {"signed for another platform", {{"release_platform", "linux-rpm"}}, artifact_, true},
      {"another machine", json::object(), other_machine, false},
      {"19 bytes", json::object(), short_file, false},
  };
  for (const auto& c : cases) {
    artifact_ = c.artifact;
    stage(c.offer);
    const auto answer = run(&apply_staged_update_command, state_);
    EXPECT_EQ(error_message(answer), "Validation error: UPDATE_VERIFY_FAILED") << c.name;
    EXPECT_FALSE(fs::exists(staged())) << c.name;
    EXPECT_EQ(fs::exists(update::release_manifest_path(staged())), !c.manifest_removed) << c.name;
    EXPECT_EQ(vk::test::read_file(program_), old_) << c.name;
    EXPECT_EQ(folder_names(), std::vector<std::string>{"vornakite-app"}) << c.name;
  }
}

// The program file as it lies in the folder says which release it is: an earlier update may have
// put a newer one there than the one still running.
TEST_F(UpdateApplyTest, InPlaceRefusesAReleaseOlderThanTheInstalledFile) {
  const auto saying = [&](std::string_view version) {
    std::string needle = "VornaKite";
    needle.append(3, '\0');
    const std::string record = needle + std::string(update::kAppVersion) + '\0';
    Bytes file = old_;
    const auto at = std::search(file.begin(), file.end(), record.begin(), record.end());
    EXPECT_NE(at, file.end());
    if (at != file.end()) std::copy(version.begin(), version.end(), at + needle.size());
    return file;
  };
  struct Case {
    const char* installed;  // the running build is older than every one of them
    bool replaced;
  };
  for (const Case c : {Case{"3.0.0", false}, Case{"2.0.0", false}, Case{"1.9.9", true}}) {
    SCOPED_TRACE(c.installed);
    ASSERT_LT(update::parse_release_version(update::kAppVersion),
              update::parse_release_version(c.installed));
    const Bytes installed = saying(c.installed);
    vk::test::write_file(program_, installed);
    fs::remove(program_ + ".vorher-update");
    stage(json::object());  // offers 2.0.0
    const auto answer = run(&apply_staged_update_command, state_, std::make_shared<NoApp>());
    if (c.replaced) {
      ASSERT_TRUE(answer.ok) << answer.value.dump();
      EXPECT_EQ(vk::test::read_file(program_), artifact_);
      continue;
    }
    EXPECT_EQ(error_message(answer), "Validation error: UPDATE_VERIFY_FAILED");
    EXPECT_EQ(vk::test::read_file(program_), installed);
    EXPECT_FALSE(fs::exists(staged()));
    EXPECT_FALSE(fs::exists(program_ + ".vorher-update"));
  }
}

TEST_F(UpdateApplyTest, ThroughTheInstallerWhenTheFolderIsNotWritable) {
  stage(json::object());
  update_testing::set_folder_writable(false);
  update_testing::set_installer(VK_UPDATE_INSTALLER, program_);
  update_testing::set_pkexec_path(fake_pkexec("exec \"$@\""));
  const auto answer = run(&apply_staged_update_command, state_);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(vk::test::read_file(program_), artifact_);
  EXPECT_EQ(vk::test::read_file(program_ + ".vorher-update"), old_);
  EXPECT_FALSE(fs::exists(staged()));
}

TEST_F(UpdateApplyTest, RefusedAuthorisationOrForeignProgramKeepTheStagedFile) {
  stage(json::object());
  update_testing::set_folder_writable(false);
  struct Case {
    const char* name;
    std::string served;
    std::string pkexec_body;
  };
  const Case cases[] = {
      {"authentication cancelled", program_, "exit 126"},
      {"one byte short", program_, "head -c -1 | \"$@\""},
      {"another program file", program_ + "-elsewhere", "exec \"$@\""},
  };
  for (const auto& c : cases) {
    update_testing::set_installer(VK_UPDATE_INSTALLER, c.served);
    update_testing::set_pkexec_path(fake_pkexec(c.pkexec_body));
    const auto answer = run(&apply_staged_update_command, state_);
    EXPECT_EQ(error_message(answer), "Validation error: UPDATE_APPLY_NOT_AUTHORISED") << c.name;
    EXPECT_TRUE(fs::exists(staged())) << c.name;
    EXPECT_EQ(vk::test::read_file(program_), old_) << c.name;
  }
}

TEST_F(UpdateApplyTest, TheInstallerTrustsNothingItIsGiven) {
  stage(json::object());
  const auto manifest = vk::test::read_file(update::release_manifest_path(staged()));
  const std::string manifest_text(manifest.begin(), manifest.end());
  const auto installer_status = [&](const Bytes& program) {
    auto input = update::installer_header(manifest_text);
    input.insert(input.end(), program.begin(), program.end());
    vk::test::write_file(dir_.path() / "input", input);
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string command = "VORNAKITE_TEST_INSTALL_PROGRAM='" + program_ +
                                "' XDG_CONFIG_HOME='" + (config ? config : "") + "' " +
                                VK_UPDATE_INSTALLER + " < '" +
                                (dir_.path() / "input").string() + "' 2>/dev/null";
    return std::system(command.c_str());
  };
  Bytes foreign = artifact_;
  foreign.back() ^= 0x01;
  EXPECT_NE(installer_status(foreign), 0);
  Bytes other_machine = artifact_;
  other_machine[18] ^= 0x01;
  EXPECT_NE(installer_status(other_machine), 0);
  EXPECT_EQ(vk::test::read_file(program_), old_);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"vornakite-app"});
  EXPECT_EQ(installer_status(artifact_), 0);
  EXPECT_EQ(vk::test::read_file(program_), artifact_);
}

TEST_F(UpdateApplyTest, AKilledInstallerLeavesTheOldOrTheNewProgram) {
  stage(json::object());
  const auto manifest = vk::test::read_file(update::release_manifest_path(staged()));
  auto input = update::installer_header(std::string(manifest.begin(), manifest.end()));
  input.insert(input.end(), artifact_.begin(), artifact_.end());
  const auto input_path = dir_.path() / "input";
  vk::test::write_file(input_path, input);
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string program_env = "VORNAKITE_TEST_INSTALL_PROGRAM=" + program_;
  const std::string config_env = std::string("XDG_CONFIG_HOME=") + (config ? config : "");
  char* env[] = {const_cast<char*>(program_env.c_str()), const_cast<char*>(config_env.c_str()),
                 nullptr};
  char* argv[] = {const_cast<char*>(VK_UPDATE_INSTALLER), nullptr};
  int installed = 0;
  // The kill lands at a different moment each round, from before the input is read to after
  // the program was replaced. A loaded machine may not have let the installer finish within any
  // of the 40; then one more round lets it run to its end, as a kill after the end would.
  for (int round = 0; round <= 40; ++round) {
    const bool to_the_end = round == 40;
    if (to_the_end && installed > 0) break;
    vk::test::write_file(program_, old_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, VK_UPDATE_INSTALLER, &actions, nullptr, argv, env), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (!to_the_end) {
      // Sets when this round's kill lands, not a wait for anything: every outcome is accepted,
      // and the last round makes sure one installation finished.
      std::this_thread::sleep_for(std::chrono::microseconds(round * round * 40));
      kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const auto now = vk::test::read_file(program_);
    ASSERT_TRUE(now == old_ || now == artifact_) << "round " << round;
    if (now == artifact_) ++installed;
  }
  // One kill certainly before the replacement and one certainly after it: the installer stops
  // itself at each point (a test build's hook) and is killed while stopped.
  struct Kill {
    const char* at;
    const Bytes* left;
  };
  for (const Kill k : {Kill{"replace", &old_}, Kill{"replaced", &artifact_}}) {
    SCOPED_TRACE(k.at);
    vk::test::write_file(program_, old_);
    const std::string stop_env = std::string("VORNAKITE_TEST_INSTALLER_STOP_AT=") + k.at;
    char* stop_envp[] = {const_cast<char*>(program_env.c_str()),
                         const_cast<char*>(config_env.c_str()),
                         const_cast<char*>(stop_env.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, VK_UPDATE_INSTALLER, &actions, nullptr, argv, stop_envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the installer ended before the point: " << status;
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(vk::test::read_file(program_), *k.left);
  }
}

}  // namespace
}  // namespace vk::app::update_test
