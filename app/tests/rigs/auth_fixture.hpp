// Commands through the dispatcher, with the clocks, the App Root Key backend and the chip's
// counter under the test's control.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vk/app/clipboard_service.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/registry.hpp"
#include "vk/app/runtime.hpp"
#include "vk/hardware/ark_backend.hpp"
#include "vk/hardware/overrides.hpp"
#include "vk/hardware/tpm_context.hpp"

namespace vk::app::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Clocks moved by hand; shared so that a backend and the state read the same wall clock.
struct ManualClocks {
  std::atomic<std::int64_t> wall_secs{1'800'000'000};
  std::atomic<std::int64_t> mono_ns{1'000'000'000'000};
  std::atomic<std::int64_t> boot_ns{2'000'000'000'000};
  std::atomic<int> boot_number{1};

  StateClock state_clock() {
    StateClock c;
    c.wall = [this] { return WallInstant{} + std::chrono::seconds(wall_secs.load()); };
    c.monotonic = [this] { return MonotonicInstant{} + std::chrono::nanoseconds(mono_ns.load()); };
    c.boot = [this] { return BootInstant{} + std::chrono::nanoseconds(boot_ns.load()); };
    c.boot_id = [this] { return "test-boot-" + std::to_string(boot_number.load()); };
    return c;
  }
  // The machine starts again: another boot, its boot clock from near zero.
  void reboot() {
    ++boot_number;
    boot_ns = 5'000'000'000;
  }
  vk::hardware::ArkClock ark_clock() {
    return [this] { return static_cast<std::uint64_t>(wall_secs.load()); };
  }
  // Time passes: every clock moves.
  void pass(std::chrono::nanoseconds d) {
    wall_secs += std::chrono::duration_cast<std::chrono::seconds>(d).count();
    mono_ns += d.count();
    boot_ns += d.count();
  }
};

struct Answer {
  bool ok = false;
  json value;
  std::string wire;  // as the page receives it, members in written order
  // The page's view of a failure: {code, message}.
  [[nodiscard]] std::string code() const {
    return value.is_object() ? value.value("code", "") : "";
  }
  [[nodiscard]] std::string message() const {
    return value.is_object() ? value.value("message", "") : value.dump();
  }
};

class WaitingResponder : public CommandResponder {
 public:
  ~WaitingResponder() override { answer_if_unanswered(); }
  Answer wait() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 120s, [this] { return done_; })) {
      ADD_FAILURE() << "no answer within 120 s";
    }
    return answer_;
  }

 protected:
  void deliver(bool ok, nlohmann::ordered_json value) override {
    std::lock_guard lock(mutex_);
    answer_.ok = ok;
    answer_.wire = value.dump();
    answer_.value = json::parse(answer_.wire);
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Answer answer_;
  bool done_ = false;
};

class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, json payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
  }
  void request_exit(int) override {}
  [[noreturn]] void restart() override { std::abort(); }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

// An in-memory system clipboard.
struct MemoryClipboardBoard {
  std::mutex mutex;
  std::string text;
  bool secret_hint = false;
  int opens = 0;
  int closes = 0;
};

class MemoryClipboard : public SystemClipboard {
 public:
  explicit MemoryClipboard(std::shared_ptr<MemoryClipboardBoard> board)
      : board_(std::move(board)) {}
  std::expected<void, std::string> set_text(std::string_view text, bool secret) override {
    std::lock_guard lock(board_->mutex);
    board_->text.assign(text);
    board_->secret_hint = secret;
    return {};
  }
  std::expected<vk::memory::SecureString, std::string> read_text() override {
    std::lock_guard lock(board_->mutex);
    return vk::memory::SecureString(board_->text.begin(), board_->text.end());
  }
  void close() override {
    std::lock_guard lock(board_->mutex);
    ++board_->closes;
  }

 private:
  std::shared_ptr<MemoryClipboardBoard> board_;
};

inline std::shared_ptr<ClipboardService> memory_clipboard_service(
    std::shared_ptr<MemoryClipboardBoard> board) {
  return std::make_shared<ClipboardService>(
      [board]() -> std::expected<std::unique_ptr<SystemClipboard>, std::string> {
        {
          std::lock_guard lock(board->mutex);
          ++board->opens;
        }
        return std::make_unique<MemoryClipboard>(board);
      });
}

// The chip's monotonic counter, in memory; it can be made unreadable.
class FakeCounter final : public vk::hardware::TpmBackend {
 public:
  std::atomic<std::uint64_t> value{100};
  std::atomic<bool> broken{false};
  vk::hardware::TpmProvider provider() const override {
    return vk::hardware::TpmProvider::Tpm2Linux;
  }
  vk::hardware::HwResult<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t>) override {
    return std::unexpected(vk::hardware::HardwareError::unavailable());
  }
  vk::hardware::HwResult<vk::memory::SecretBuffer> unseal(std::span<const std::uint8_t>) override {
    return std::unexpected(vk::hardware::HardwareError::unavailable());
  }
  bool usable() const override { return true; }
  vk::hardware::HwResult<std::uint64_t> read_counter() override {
    if (broken) return std::unexpected(vk::hardware::HardwareError::unavailable());
    return value.load();
  }
  vk::hardware::HwResult<std::uint64_t> advance_counter() override {
    if (broken) return std::unexpected(vk::hardware::HardwareError::unavailable());
    return ++value;
  }
  vk::hardware::HwResult<void> ensure_counter() override { return {}; }
};

// An App Root Key backend that keeps its PIN in memory and, unless told, keeps no lockout of its
// own, so that the records' schedule can be followed past the backend's threshold.
class ScriptedArkBackend final : public vk::hardware::ArkBackend {
 public:
  ScriptedArkBackend() { ark_ = vk::memory::copy_secret_from_slice(std::string(32, 'K')); }
  std::atomic<int> unlock_calls{0};
  std::optional<vk::hardware::ArkBlob> blob;  // what current_blob() reports
  std::string pin;

  bool is_initialized() const override { return !pin.empty(); }
  vk::hardware::ArkResult<vk::hardware::ArkBlob> initialize(
      std::span<const std::uint8_t> p) override {
    if (auto ok = vk::hardware::validate_pin(p); !ok) return std::unexpected(ok.error());
    pin.assign(p.begin(), p.end());
    session_ = vk::memory::copy_secret_from_slice(ark_.bytes());
    blob.emplace();
    return *blob;
  }
  vk::hardware::ArkResult<SecretBuffer> unlock(std::span<const std::uint8_t> p) override {
    ++unlock_calls;
    if (std::string(p.begin(), p.end()) != pin) {
      return std::unexpected(vk::hardware::ArkBackendError{vk::hardware::ArkErrorKind::InvalidPin});
    }
    session_ = vk::memory::copy_secret_from_slice(ark_.bytes());
    return vk::memory::copy_secret_from_slice(ark_.bytes());
  }
  void lock() override { session_.reset(); }
  bool waives_pin_format() const override { return false; }
  vk::hardware::ArkResult<const SecretBuffer*> session_ark() const override {
    if (!session_) {
      return std::unexpected(
          vk::hardware::ArkBackendError{vk::hardware::ArkErrorKind::NotUnlocked});
    }
    return &*session_;
  }
  vk::hardware::ArkResult<void> change_ark_pin(std::span<const std::uint8_t> old_pin,
                                               std::span<const std::uint8_t> new_pin) override {
    if (std::string(old_pin.begin(), old_pin.end()) != pin) {
      return std::unexpected(vk::hardware::ArkBackendError{vk::hardware::ArkErrorKind::InvalidPin});
    }
    pin.assign(new_pin.begin(), new_pin.end());
    return {};
  }
  vk::hardware::ArkResult<SecretBuffer> attempt_record_key() const override {
    if (pin.empty()) {
      return std::unexpected(
          vk::hardware::ArkBackendError{vk::hardware::ArkErrorKind::NotInitialized});
    }
    return vk::memory::copy_secret_from_slice(std::string(32, 'R'));
  }
  vk::hardware::ArkResult<vk::hardware::ArkBlob> rotate_ark(
      std::span<const std::uint8_t>) override {
    return std::unexpected(vk::hardware::ArkBackendError{});
  }
  vk::hardware::ArkResult<const vk::hardware::ArkBlob*> current_blob() const override {
    if (!blob) {
      return std::unexpected(
          vk::hardware::ArkBackendError{vk::hardware::ArkErrorKind::NotInitialized});
    }
    return &*blob;
  }
  vk::hardware::ArkResult<void> touch_validated() override { return {}; }
  bool is_hardware_backed() const override { return true; }
  std::string provider_name() const override { return "scripted"; }
  vk::hardware::ArkResult<void> import_blob(vk::hardware::ArkBlob) override { return {}; }
  [[nodiscard]] std::vector<std::uint8_t> ark_bytes() const {
    return {ark_.bytes().begin(), ark_.bytes().end()};
  }

 private:
  SecretBuffer ark_;
  std::optional<SecretBuffer> session_;
};

// Sealing without a chip: the bytes behind a marker, opened only by this stand-in.
class MemorySealer final : public vk::hardware::SealingBackend {
 public:
  vk::hardware::TpmProvider provider() const override {
    return vk::hardware::TpmProvider::Tpm2Linux;
  }
  vk::hardware::HwResult<std::vector<std::uint8_t>> seal_with_tpm_context(
      std::span<const std::uint8_t> data) override {
    std::vector<std::uint8_t> out(kMarker.begin(), kMarker.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  vk::hardware::HwResult<vk::memory::SecretBuffer> unseal_with_tpm_context(
      std::span<const std::uint8_t> blob) override {
    if (blob.size() < kMarker.size() || !std::equal(kMarker.begin(), kMarker.end(), blob.begin())) {
      return std::unexpected(vk::hardware::HardwareError::unavailable());
    }
    return vk::memory::copy_secret_from_slice(blob.subspan(kMarker.size()));
  }

 private:
  static constexpr std::string_view kMarker = "memory-sealed:";
};

// One program: its state, its clipboard and its dispatcher.
class Program {
 public:
  Program(std::unique_ptr<vk::hardware::ArkBackend> backend, ManualClocks& clocks)
      : state(std::make_shared<AppState>(std::move(backend), clocks.state_clock())),
        app(std::make_shared<RecordingApp>()),
        board(std::make_shared<MemoryClipboardBoard>()),
        clipboard(memory_clipboard_service(board)),
        dispatcher(state, app, runtime, clipboard) {}

  Answer call(const std::string& name, json args = json::object()) {
    auto responder = std::make_shared<WaitingResponder>();
    CommandCall c{name, std::move(args), false, responder};
    install_commands();
    if (!dispatcher.invoke(std::move(c))) {
      ADD_FAILURE() << "unknown command " << name;
      return {};
    }
    return responder->wait();
  }

  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingApp> app;
  std::shared_ptr<MemoryClipboardBoard> board;
  std::shared_ptr<ClipboardService> clipboard;
  TaskRuntime runtime{2, 1};
  Dispatcher dispatcher;
};

// The PIN set-up, whose attempt record is sealed, with sealing in memory for just that call: the
// rest of the test sees no sealing, as it saw none before.
inline Answer set_up_pin_with_memory_sealing(Program& p, std::string_view pin) {
  vk::hardware::testing::install_seal_backend_override(std::make_shared<MemorySealer>());
  Answer answer = p.call("setup_pin", {{"pin", pin}});
  vk::hardware::testing::install_seal_backend_override(nullptr);
  return answer;
}

inline void expect_failure(const Answer& a, std::string_view code, std::string_view message) {
  EXPECT_FALSE(a.ok) << a.value.dump();
  EXPECT_EQ(a.code(), code) << a.value.dump();
  EXPECT_EQ(a.message(), message) << a.value.dump();
}

}  // namespace vk::app::test
