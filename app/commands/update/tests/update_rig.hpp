// The update commands against a software TPM, the real network helper (started through the
// launcher) and the stand-in maker server, with the command answers awaited.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <nlohmann/json.hpp>

#include "awaited_command.hpp"
#include "update/update_commands.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/helper_placement.hpp"
#include "vk/app/registry.hpp"
#include "vk/codec/base64.hpp"
#include "vk/test/login_picture_rig.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app::update_test {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Container creation, which runs the update check while no grant was received: a command of the
// hidden-vault family, reached by its name in the command table as the program reaches it.
inline void create_container_command(CommandContext& ctx) {
  install_commands();
  const CommandSpec* command = find_command("create_container");
  if (command == nullptr) {
    ADD_FAILURE() << "create_container is not in the command table";
    return ctx.answer(std::unexpected(AppError::internal("create_container not found")));
  }
  command->body(ctx);
}

class UpdateRig : public vk::test::LoginPictureRig {
 protected:
  UpdateRig() : LoginPictureRig({.program = false, .cheap_pin_kdf = false}) {}

  // The probe program's bytes: a real executable for this machine.
  static Bytes probe_bytes() { return vk::test::read_file(VK_RELAUNCH_PROBE); }

  json offer(json o) {
    if (!o.contains("artifact_b64") && !o.contains("artifact_file") && !o.value("none", false)) {
      o["artifact_b64"] = codec::base64_encode(artifact_);
    }
    return standin_->offer_update(o);
  }

  std::vector<json> calls(std::string_view path) {
    std::vector<json> out;
    for (const auto& entry : standin_->request_log()) {
      if (entry["path"] == path) out.push_back(entry);
    }
    return out;
  }

  Bytes artifact_ = probe_bytes();
};

class StagingRig : public UpdateRig {
 protected:
  // The test cases of one run share the app home folder: start without update files.
  void SetUp() override {
    UpdateRig::SetUp();
    for (const auto& name : files()) fs::remove(fs::path(home()) / name);
  }

  std::string home() { return *data_dir_path(); }
  std::string staged() { return home() + "/vornakite-update-staged.bin"; }

  void authorise(json o) {
    offer(std::move(o));
    const auto answer = run(&check_for_updates_command, state_);
    ASSERT_EQ(answer.value["status"], "Available") << answer.value.dump();
  }

  // The update's files in the app home folder (staged, manifest, download, temporaries).
  std::set<std::string> files() {
    std::set<std::string> out;
    if (!fs::exists(home())) return out;
    for (const auto& e : fs::directory_iterator(home())) {
      const auto name = e.path().filename().string();
      if (name.find("update") != std::string::npos || name.starts_with(".vktmp-")) {
        out.insert(name);
      }
    }
    return out;
  }
};

}  // namespace vk::app::update_test
