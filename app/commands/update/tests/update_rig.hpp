// The update commands against a software TPM, the real network helper (started through the
// launcher) and the stand-in maker server, with the command answers awaited.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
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
#include "vk/app/launcher.hpp"
#include "vk/app/net_helper_client.hpp"
#include "vk/build_info.hpp"
#include "vk/codec/base64.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/test/standin_maker.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/test/tpm_rig.hpp"

namespace vk::app::update_test {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The launcher is forked while the process has one thread; writes to a dead helper must fail
// rather than end the process.
inline const bool g_launcher = [] {
  const bool started = launcher::start();
  signal(SIGPIPE, SIG_IGN);
  return started;
}();

class UpdateRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_launcher);
    try {
      vk::test::TpmRig::shared().replace_chip();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    hardware::testing::set_transport_policy(
        hardware::testing::fixed_transport_policy(vk::test::TpmRig::tcti()));
    hardware::discard_cached_tpm_context();
    standin_ =
        std::make_unique<vk::test::StandinMaker>(vk::test::StandinMaker::Options{{}, {}, 0.3});
    state_ = std::make_shared<AppState>();
    start_helper();
  }
  void TearDown() override {
    if (state_) (void)state_->net_helper_client.with([](auto& c) { c.reset(); });
    standin_.reset();
    hardware::discard_cached_tpm_context();
    hardware::testing::set_transport_policy(nullptr);
  }

  void start_helper() {
    const fs::path target = dir_.path() / "vornakite-net-helper";
    fs::copy_file(VK_NET_HELPER, target, fs::copy_options::overwrite_existing);
    chmod(target.c_str(), 0700);
    const auto bytes = vk::test::read_file(target);
    const auto digest =
        helper_digest({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    NetHelperClientOptions options;
    options.build_id = std::string(vk::build::kBuildId);
    options.pinned_digest_hex = vk::test::to_hex(Bytes(digest.begin(), digest.end()));
    options.shutdown_grace = std::chrono::milliseconds(100);
    auto client = NetHelperProcessClient::start(target.string(), options);
    ASSERT_TRUE(client) << client.error();
    (void)state_->net_helper_client.with([&](auto& c) { c = std::move(*client); });
  }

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

  vk::test::TempDir dir_;
  std::unique_ptr<vk::test::StandinMaker> standin_;
  std::shared_ptr<AppState> state_;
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
