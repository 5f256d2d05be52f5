// Display tests: the real test-build program, driven through its test-only automation channel
// (standard input and output), under the rig of tests/display/rig.sh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus_rig.hpp"
#include "vk/test/pdf_file.hpp"
#include "vk/test/temp_dir.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// How long a wait for something that must happen may last. A loaded machine can be many times
// slower than a quiet one, so only a hung program runs into it; waits for something that must
// not happen keep their own short times.
constexpr std::chrono::milliseconds kPatience = 240s;
namespace fs = std::filesystem;

// Whether `condition` holds within the patience, asked again and again until then.
template <typename Condition>
bool until(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!condition() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class AppProcess {
 public:
  AppProcess(const fs::path& home, std::vector<std::string> extra_env = {},
             const char* program = VK_APP_FIXTURE, std::vector<std::string> wrapper = {})
      : home_(home) {
    fs::create_directories(home);
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string log = (home / "app-stderr.log").string();
    std::vector<std::string> env;
    auto overridden = [&](const std::string& entry) {
      for (const auto& e : extra_env) {
        if (entry.starts_with(e.substr(0, e.find('=') + 1))) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || overridden(entry)) continue;
      env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("VORNAKITE_TEST_AUTOMATION=1");
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    for (auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      // A wrapper (such as setpriv) runs the program as its last argument.
      std::vector<char*> argv;
      for (auto& part : wrapper) argv.push_back(part.data());
      argv.push_back(const_cast<char*>(program));
      argv.push_back(nullptr);
      execve(argv.front(), argv.data(), envp.data());
      _exit(127);
    }
    started_ = std::chrono::steady_clock::now();
    close(in[0]);
    close(out[1]);
    to_app_ = in[1];
    from_app_ = out[0];
    reader_ = std::thread([this] { read_loop(); });
  }

  ~AppProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(to_app_);
    // The launcher keeps the output pipe open until it notices the program is gone.
    reader_.join();
    close(from_app_);
  }

  // Waits for an event line ("- loaded ...").
  bool wait_event(const std::string& prefix, std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        if (line.starts_with("- " + prefix)) return true;
      }
      return false;
    });
  }

  // Sends one request; returns the answer's JSON, or a string "ERR: ..." on failure.
  json call(const std::string& verb, const std::string& arg = "",
            std::chrono::milliseconds timeout = kPatience) {
    const std::string id = std::to_string(++next_id_);
    const std::string line = id + " " + verb + (arg.empty() ? "" : " " + arg) + "\n";
    if (write(to_app_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return "ERR: write failed";
    }
    std::unique_lock lock(mutex_);
    std::optional<std::string> answer;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(id + " ")) {
          answer = l.substr(id.size() + 1);
          return true;
        }
      }
      return eof_;
    });
    if (!answer) return "ERR: no answer";
    if (answer->starts_with("ok ")) return json::parse(answer->substr(3), nullptr, false);
    return "ERR: " + answer->substr(answer->find(' ') + 1);
  }

  json js(const std::string& body) { return call("js", body); }

  // Polls a script until it returns true.
  bool js_until(const std::string& body, std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (js(body) == json(true)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Exit status, or nullopt when the program still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::string stderr_text() const {
    std::ifstream in(home_ / "app-stderr.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  pid_t pid() const { return pid_; }

  // When the first event line starting with `prefix` arrived, counted from the start.
  std::optional<std::chrono::milliseconds> event_time(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].starts_with("- " + prefix)) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(times_[i] - started_);
      }
    }
    return std::nullopt;
  }

  // Event lines seen so far that start with `prefix`.
  int count_events(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) n += line.starts_with("- " + prefix) ? 1 : 0;
    return n;
  }
  bool wait_event_count(const std::string& prefix, int count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count_events(prefix) >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  void read_loop() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(from_app_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = buffer.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.push_back(buffer.substr(0, pos));
        times_.push_back(std::chrono::steady_clock::now());
        buffer.erase(0, pos + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    eof_ = true;
    cv_.notify_all();
  }

  fs::path home_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int to_app_ = -1;
  int from_app_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::deque<std::chrono::steady_clock::time_point> times_;
  std::chrono::steady_clock::time_point started_;
  bool eof_ = false;
  int next_id_ = 0;
};

// Output of a command line (standard output only).
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
  }
  return out;
}

// The map state ("IsViewable", "IsUnMapped", ...) of every top-level X window whose name
// contains `name`, found in the window tree of the display.
std::vector<std::string> x_window_states(const std::string& name) {
  std::vector<std::string> states;
  std::istringstream tree(command_output("xwininfo -root -tree 2>/dev/null"));
  for (std::string line; std::getline(tree, line);) {
    const auto quote = line.find('"');
    if (quote == std::string::npos || line.find(name, quote) == std::string::npos) continue;
    const auto id_at = line.find("0x");
    if (id_at == std::string::npos) continue;
    const std::string id = line.substr(id_at, line.find(' ', id_at) - id_at);
    const std::string info = command_output("xwininfo -id " + id + " 2>/dev/null");
    const auto state_at = info.find("Map State: ");
    if (state_at == std::string::npos) continue;
    states.push_back(info.substr(state_at + 11, info.find('\n', state_at) - state_at - 11));
  }
  return states;
}

bool any_viewable(const std::vector<std::string>& states) {
  return std::find(states.begin(), states.end(), "IsViewable") != states.end();
}

class DisplayTest : public ::testing::Test {
 protected:
  // A program that ended must fail a test, not kill the test binary on its next request.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  vk::test::TempDir dir;
  fs::path home() const { return dir.path() / "home"; }
};

TEST_F(DisplayTest, PageInvokesCommandsAndGetsBothFailureShapes) {
  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded vornakite://localhost/")) << app.stderr_text();
  EXPECT_EQ(app.js("return document.getElementById('title').textContent"),
            "VornaKite fixture start page");
  // The fixture page's own call at load time came back.
  EXPECT_TRUE(
      app.js_until("return document.getElementById('status').textContent.startsWith('answer')"));

  const json refused =
      app.js("return await window.__VORNAKITE__.invoke('get_container_upgrade_status', {})"
             ".catch(e => e)");
  EXPECT_EQ(refused["code"], "VALIDATION_ERROR");
  EXPECT_EQ(app.js("return await window.__VORNAKITE__.invoke('get_vault_status', {})"),
            json({{"isUnlocked", false}, {"entryCount", 0}, {"session", nullptr}}));
  EXPECT_EQ(app.js("return await window.__VORNAKITE__.invoke('Lock_app', {}).catch(e => e)"),
            "Command Lock_app not found");
  EXPECT_EQ(app.js("return await window.__VORNAKITE__.invoke('lock_app ', {}).catch(e => e)"),
            "Command lock_app  not found");
  EXPECT_EQ(app.js("return await window.__VORNAKITE__.invoke('shell:app_version')"), "1.9.3");
  EXPECT_TRUE(app.js("return await window.__VORNAKITE__.invoke('shell:save_dialog', {title: 7})"
                     ".catch(e => e)")
                  .get<std::string>()
                  .starts_with("invalid args for shell:save_dialog"));
  EXPECT_EQ(app.js("return await window.__VORNAKITE__.invoke('shell:set_title', {}).catch(e => e)"),
            "Shell operation shell:set_title is not allowed");
  // Many calls at once: every one answered exactly once.
  EXPECT_EQ(app.js("const calls = []; for (let i = 0; i < 40; ++i) calls.push("
                   "window.__VORNAKITE__.invoke('get_entries', {}).catch(e => e.code));"
                   "const all = await Promise.all(calls);"
                   "return all.filter(c => c === 'VALIDATION_ERROR').length"),
            40);
  // The page's own world sees no trace of the message handler.
  EXPECT_EQ(app.js("return typeof (window.webkit && window.webkit.messageHandlers && "
                   "window.webkit.messageHandlers.vornakite)"),
            "undefined");
}

TEST_F(DisplayTest, EventFromAWorkerThreadReachesThePage) {
  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  ASSERT_EQ(app.call("emit-from-worker", "fixture-event {\"n\":7,\"text\":\"\u00e4\\u2028\"}"),
            nullptr);
  EXPECT_TRUE(
      app.js_until("return window.fixture.events.some(e => e.event === 'fixture-event' "
                   "&& e.payload.n === 7 && e.payload.text === '\u00e4\\u2028')"));
}

// Between a page's start and its greeting the page has no channel: an event sent then waits and
// reaches the page once it greets, held there until the page listens to it. The lock's renewal
// opens such a gap for certain, the new web process taking far longer to greet than one event
// takes to send.
TEST_F(DisplayTest, AnEventSentBeforeThePagesGreetingReachesItOnce) {
  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  app.call("emit-from-worker", "app-locked \"auto_lock\"");
  ASSERT_TRUE(until([&] { return app.call("page-renewals") == 1; }));
  ASSERT_EQ(app.call("emit-from-worker", "fixture-event {\"n\":8}"), nullptr);
  ASSERT_TRUE(app.wait_event_count("loaded vornakite://localhost/unlock", 1, kPatience));
  EXPECT_TRUE(app.js_until(
      "return window.fixture.events.filter(e => e.event === 'fixture-event' && e.payload.n === 8)"
      ".length === 1"));
  EXPECT_TRUE(app.js_until(
      "return window.fixture.events.filter(e => e.event === 'app-locked').length === 1"));
}

TEST_F(DisplayTest, AFrameOfAnotherOriginCannotInvoke) {
  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  ASSERT_TRUE(
      app.js_until("return document.getElementById('status').textContent.startsWith('answer')"));
  const json before = app.call("invocations");
  app.js("window.fixture.openFrameProbe(); return null");
  ASSERT_TRUE(app.js_until("return window.fixture.frameReports.some(r => r && r.probe)"));
  const json report = app.js("return window.fixture.frameReports.find(r => r && r.probe).probe");
  EXPECT_EQ(report["bridge"], "undefined");
  EXPECT_EQ(report["handlers"], "undefined");
  EXPECT_EQ(report["topDocument"], "blocked");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.call("invocations"), before);
  EXPECT_FALSE(app.wait_exit(200ms).has_value()) << "a frame made the program finish";
}

TEST_F(DisplayTest, AppSchemeServesPagesWithPolicyAndUnknownRoutesWithTheStartPage) {
  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  const json root = app.js(
      "const r = await fetch('/'); return {type: r.headers.get('content-type'), "
      "csp: r.headers.get('content-security-policy'), text: await r.text()}");
  EXPECT_EQ(root["type"], "text/html; charset=utf-8");
  const std::string csp = root["csp"].get<std::string>();
  EXPECT_TRUE(csp.starts_with("default-src 'self'; base-uri 'none'")) << csp;
  EXPECT_NE(csp.find("style-src-attr 'none'"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos);
  const json unknown = app.js(
      "const r = await fetch('/no/such/route?x=1'); return {status: r.status, text: await "
      "r.text()}");
  EXPECT_EQ(unknown["status"], 200);
  EXPECT_EQ(unknown["text"], root["text"]);
  const json script = app.js(
      "const r = await fetch('/assets/app.js'); return {type: r.headers.get('content-type'), "
      "csp: r.headers.get('content-security-policy')}");
  EXPECT_EQ(script["type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(script["csp"], "default-src 'none'; style-src 'unsafe-inline'");
  // The policy is enforced: a style attribute written in markup has no effect.
  EXPECT_EQ(app.js("const d = document.createElement('div'); d.setAttribute('style', 'color: red');"
                   "document.body.appendChild(d); return getComputedStyle(d).color"),
            app.js("return getComputedStyle(document.body).color"));
}

TEST_F(DisplayTest, PreviewRequestsAreServedOffTheMainThread) {
  {
    AppProcess app(home() / "default");
    ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
    const json answer = app.js(
        "const r = await fetch('vornakite-preview://localhost/media/abc');"
        "return {status: r.status, store: r.headers.get('cache-control')}");
    EXPECT_EQ(answer["status"], 404) << answer;
    EXPECT_EQ(answer["store"], "no-store") << answer;
  }
  AppProcess app(home() / "echo", {"VORNAKITE_TEST_PREVIEW_ECHO=1"});
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  const json answer = app.js(
      "const r = await fetch('vornakite-preview://localhost/media/tok', "
      "{headers: {Range: 'bytes=0-99'}});"
      "return {status: r.status, body: await r.json()}");
  EXPECT_EQ(answer["status"], 206) << answer;
  EXPECT_EQ(answer["body"]["path"], "/media/tok") << answer;
  EXPECT_EQ(answer["body"]["range"], "bytes=0-99") << answer;
  EXPECT_EQ(answer["body"]["offMainThread"], true) << answer;
}

TEST_F(DisplayTest, NavigationStaysOnTheAppOrigin) {
  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  app.js("location.href = 'https://example.invalid/'; return null");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app.call("uri"), "vornakite://localhost/");
  app.js("window.open('vornakite://localhost/other'); return null");
  app.js("location.href = 'http://vornakite.localhost/'; return null");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.call("uri"), "vornakite://localhost/");
  // A page of the app itself is reached, and it can invoke too.
  app.js("document.getElementById('other').click(); return null");
  ASSERT_TRUE(app.wait_event("loaded vornakite://localhost/other"));
  EXPECT_EQ(app.js("return document.getElementById('title').textContent"), "Other page");
  EXPECT_EQ(app.js("return await window.__VORNAKITE__.invoke('nope').catch(e => e)"),
            "Command nope not found");
}

TEST_F(DisplayTest, MailLinksAndThePreviewOriginNeverReplaceTheInterface) {
  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  for (const char* target :
       {"mailto:someone@example.invalid?subject=x", "vornakite-preview://localhost/media/abc"}) {
    SCOPED_TRACE(target);
    app.js(std::string("window.kept = 'still here'; location.href = '") + target +
           "'; return null");
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(app.js_until("return document.getElementById('title') !== null"));
    // The same document, not a reload: what the page held is still there.
    EXPECT_EQ(app.js("return window.kept || null"), "still here");
    EXPECT_EQ(app.call("uri"), "vornakite://localhost/") << app.stderr_text();
    EXPECT_EQ(app.js("return document.getElementById('title').textContent"),
              "VornaKite fixture start page");
    EXPECT_EQ(app.js("return await window.__VORNAKITE__.invoke('nope').catch(e => e)"),
              "Command nope not found");
  }
}

TEST_F(DisplayTest, AnSvgOpenedAsThePageRunsNoScript) {
  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  app.js("location.href = '/assets/probe.svg'; return null");
  ASSERT_TRUE(app.wait_event("loaded vornakite://localhost/assets/probe.svg"));
  EXPECT_TRUE(app.js("return document.documentElement.getAttribute('data-ran')").is_null());
}

TEST_F(DisplayTest, APageLoadResetsTheCreationCounter) {
  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  EXPECT_EQ(app.call("creation", "2"), 2);
  app.js("location.reload(); return null");
  ASSERT_TRUE(app.wait_event_count("loaded", 2, kPatience));
  EXPECT_EQ(app.call("creation"), 0);
}

// True once one of the process's threads carries this name.
bool has_thread_named(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

TEST_F(DisplayTest, RealProgramWatchesForKeysAndReportsTheChip) {
  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  bool watching = false;
  for (int i = 0; i < 100 && !(watching = has_thread_named(app.pid(), "vornakite-hw-st")); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(watching);
  // No key is attached under the rig, and the broker's chip answers.
  const json keys = app.js("return await window.__VORNAKITE__.invoke('get_hardware_key_state', {})");
  EXPECT_EQ(keys["devices"], json::array()) << keys;
  EXPECT_EQ(app.js("return await window.__VORNAKITE__.invoke('is_hardware_key_connected', {})"),
            false);
  const json status =
      app.js("return await window.__VORNAKITE__.invoke('get_hardware_security_status', {})");
  EXPECT_EQ(status["available"], true) << status;
  EXPECT_EQ(status["providerName"], "TPM 2.0 (Linux)") << status;
  // A fresh chip has no counter until the first PIN is set; both reports read the same one.
  EXPECT_TRUE(status["counterValue"].is_null() || status["counterValue"].is_number_unsigned())
      << status;
  const json check =
      app.js("return await window.__VORNAKITE__.invoke('check_hardware_security', {})");
  EXPECT_EQ(check["providerName"], "TPM 2.0") << check;
  EXPECT_EQ(check["counterValue"], status["counterValue"]) << check;
}

TEST_F(DisplayTest, SecondStartPresentsTheFirstWindowAndLeavesItsTracesAlone) {
  AppProcess first(home());
  ASSERT_TRUE(first.wait_event("loaded")) << first.stderr_text();
  const fs::path marker = home() / ".local/share/com.vornakite.app/marker";
  fs::create_directories(marker.parent_path());
  std::ofstream(marker) << "in use";
  AppProcess second(home());
  const auto status = second.wait_exit(kPatience);
  ASSERT_TRUE(status.has_value()) << second.stderr_text();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(first.wait_event("presented", kPatience));
  EXPECT_TRUE(fs::exists(marker)) << "the second start cleaned the running instance's traces";
  EXPECT_EQ(first.call("uri"), "vornakite://localhost/");
}

TEST_F(DisplayTest, CloseWhileUnlockedWaitsForFinishClose) {
  AppProcess app(home(), {"VORNAKITE_TEST_UNLOCKED=1"});
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  app.call("close");
  ASSERT_TRUE(
      app.js_until("return window.fixture.events.some(e => e.event === 'vornakite://closing' "
                   "&& e.payload === null)"));
  EXPECT_FALSE(app.wait_exit(300ms).has_value());
  app.call("close");  // a second request is held back without a second event
  EXPECT_EQ(
      app.js("return window.fixture.events.filter(e => e.event === 'vornakite://closing').length"),
      1);
  app.js("window.__VORNAKITE__.invoke('finish_close'); return null");
  const auto status = app.wait_exit(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST_F(DisplayTest, CloseWhileUnlockedEndsAfterTheDeadlineWithoutAnAnswer) {
  AppProcess app(home(), {"VORNAKITE_TEST_UNLOCKED=1"});
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  const auto start = std::chrono::steady_clock::now();
  app.call("close");
  EXPECT_FALSE(app.wait_exit(4s).has_value());
  const auto status = app.wait_exit(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(DisplayTest, CloseWhileLockedEndsAtOnce) {
  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  // The page leaves data of its own behind while it runs.
  app.js("localStorage.setItem('k', 'v'); return null");
  app.call("close");
  const auto status = app.wait_exit(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The exit clean-up removed the web view's per-application folders.
  std::this_thread::sleep_for(1s);
  for (const char* folder : {".local/share/com.vornakite.app", ".cache/com.vornakite.app"}) {
    EXPECT_FALSE(fs::exists(home() / folder)) << folder << " holds traces after the exit";
  }
}

TEST_F(DisplayTest, RealProgramIsConfinedFromItsFirstThreadAndHardened) {
  // A listener the confined program must not reach.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  const json thread = app.call("probe-thread", std::to_string(port));
  EXPECT_EQ(thread["etcHostnameErrno"], EACCES) << thread;
  EXPECT_EQ(thread["connectErrno"], EACCES) << thread;
  EXPECT_EQ(thread["homeWriteErrno"], 0) << thread;
  const json process = app.call("probe-process");
  EXPECT_EQ(process["dumpable"], 0);
  EXPECT_EQ(process["coreSoft"], 0);
  EXPECT_EQ(process["coreHard"], 0);
  EXPECT_EQ(process["isolation"], "network_isolated");
  close(listener);
}

// The first process with this name among the program's children.
std::optional<pid_t> child_named(pid_t parent, const std::string& prefix) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = text.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && comm.starts_with(prefix)) return std::stoi(name);
  }
  return std::nullopt;
}

// What a process of the same user without privileges gets when it opens another's memory and
// when it tries to attach to it: "ok" or the errno name.
std::string probe_as_same_user(pid_t target) {
  const std::string script =
      "import ctypes,errno,os,sys\n"
      "pid=" + std::to_string(target) + "\n"
      "try:\n open('/proc/%d/mem'%pid,'rb').close(); mem='ok'\n"
      "except OSError as e: mem=errno.errorcode[e.errno]\n"
      "libc=ctypes.CDLL(None,use_errno=True)\n"
      "r=libc.ptrace(0x4206,pid,None,None)\n"
      "att='ok' if r==0 else errno.errorcode[ctypes.get_errno()]\n"
      "print(mem+' '+att)\n";
  // PTRACE_SEIZE attaches without stopping the process; the tracer's exit detaches it.
  const std::string command = "timeout 10 setpriv --inh-caps=-all --bounding-set=-all python3 -c \"" +
                              script + "\" 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[256] = {};
  std::string out;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(DisplayTest, TheWebProcessIsUnreadableAndConfinedToItsOwnLayer) {
  fs::create_directories(home() / ".ssh");
  std::ofstream(home() / ".ssh/id_test") << "secret";
  std::ofstream(home() / ".bashrc") << "# shell";
  // Run as a user of the same uid without privileges, as another of the user's programs would.
  AppProcess app(home(), {"VORNAKITE_TEST_WEBEXT_PROBE=1"}, VK_APP_REAL,
                 {"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-all"});
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  const auto stderr_text = app.stderr_text();
  EXPECT_NE(stderr_text.find("ssh=" + std::to_string(EACCES) +
                             " bashrc=" + std::to_string(EACCES)),
            std::string::npos)
      << stderr_text;
  // The launcher child forks the engine's processes: look below the program and its children.
  std::optional<pid_t> web;
  std::optional<pid_t> network;
  for (const auto end = std::chrono::steady_clock::now() + kPatience;
       (!web || !network) && std::chrono::steady_clock::now() < end;) {
    web = child_named(app.pid(), "WebKitWebProces");
    network = child_named(app.pid(), "WebKitNetworkPr");
    if (!web || !network) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(probe_as_same_user(*web), "EACCES EPERM");
  // The method itself works: the engine's network process (no page content) stays readable.
  if (network) {
    EXPECT_EQ(probe_as_same_user(*network), "ok ok");
  }
  // And the program works.
  EXPECT_EQ(app.js("return await window.__VORNAKITE__.invoke('nope').catch(e => e)"),
            "Command nope not found");
}

// Every process with this name among the program's children.
std::vector<pid_t> children_named(pid_t parent, const std::string& prefix) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && state != 'Z' &&
        text.substr(open + 1, close - open - 1).starts_with(prefix)) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// When a process started, in clock ticks after boot.
unsigned long long process_start_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: the state is field 3, the start time field 22.
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  fields >> ticks;
  return ticks;
}

// Every lock ends the page's web process and loads the locked start in a new one, so nothing the
// page held survives: the process that waited beside the session's pages, started after them and
// showing nothing. The event that told of the lock still reaches the new page, also when the
// page listens to it only later. A page that a lock loaded is not renewed again by the lock_app
// of its lock response while nothing was opened since.
TEST_F(DisplayTest, EveryLockShowsTheLockedStartInANewWebProcess) {
  AppProcess app(home(), {"VORNAKITE_TEST_UNLOCKED=1"});
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  // The page's web process and the one waiting beside it while a session is open (started
  // after the page's, so the younger of the two).
  const auto web_processes = [&]() -> std::optional<std::pair<pid_t, pid_t>> {
    std::vector<pid_t> web;
    until([&] { return (web = children_named(app.pid(), "WebKitWebProces")).size() == 2; });
    if (web.size() != 2) return std::nullopt;
    if (process_start_ticks(web[0]) > process_start_ticks(web[1])) std::swap(web[0], web[1]);
    return std::make_pair(web[0], web[1]);
  };
  struct Case {
    const char* lock;
    std::function<void()> run;
    const char* event;    // the event the new page hears, or none
    const char* payload;  // and its payload
    bool listen_late;     // the page subscribes only after it loaded
  };
  const std::vector<Case> cases = {
      {"lock_app from the page",
       [&] { app.js("window.__VORNAKITE__.invoke('lock_app', {}); return null"); }, nullptr,
       nullptr, false},
      {"the idle lock", [&] { app.call("emit-from-worker", "app-locked \"auto_lock\""); },
       "app-locked", "auto_lock", false},
      {"the screen lock", [&] { app.call("emit-from-worker", "system-sleep \"session_lock\""); },
       "system-sleep", "session_lock", true},
  };
  int renewals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    app.call("unlock", "1");
    // A call of the page while the session is open starts the waiting process.
    app.js("return await window.__VORNAKITE__.invoke('get_vault_status', {})");
    ASSERT_TRUE(until([&] { return app.call("spare-view") == "ready"; }));
    const auto before = web_processes();
    ASSERT_TRUE(before.has_value());
    const auto [page, waiting] = *before;
    ASSERT_TRUE(app.js_until("window.kept = 'held by the page before the lock'; "
                             "return window.kept !== undefined && !!window.fixture"));
    c.run();
    ++renewals;
    ASSERT_TRUE(app.wait_event_count("loaded vornakite://localhost/unlock", renewals, kPatience));
    EXPECT_EQ(app.call("page-renewals"), renewals);
    EXPECT_TRUE(until([&] { return kill(page, 0) != 0; })) << "the old web process lives on";
    const auto after = children_named(app.pid(), "WebKitWebProces");
    EXPECT_NE(std::find(after.begin(), after.end(), waiting), after.end())
        << "the locked start is not in the process that waited";
    EXPECT_NE(app.call("spare-view"), "ready") << "the view that waited is still waiting";
    EXPECT_TRUE(app.js_until("return window.kept === undefined && location.pathname === '/unlock' "
                             "&& !!window.fixture"));
    if (c.event != nullptr) {
      if (c.listen_late) {
        app.js("window.__VORNAKITE__.listen('" + std::string(c.event) +
               "', (e) => window.fixture.events.push(e)); return null");
      }
      EXPECT_TRUE(app.js_until("return window.fixture.events.filter(e => e.event === '" +
                               std::string(c.event) + "' && e.payload === '" + c.payload +
                               "').length === 1"));
    }
  }
  // The lock response of the page just loaded by a lock, with nothing opened since.
  app.call("unlock", "0");
  EXPECT_EQ(app.js("window.kept = 'still here'; "
                   "return await window.__VORNAKITE__.invoke('lock_app', {})"),
            nullptr);
  EXPECT_EQ(app.call("page-renewals"), renewals);
  EXPECT_EQ(app.js("return window.kept"), "still here");
}

// Calls, answers and events cross the engine sealed under a channel the page agrees per load: the
// texts the engine sees are base64 without any of the call's words, a call sent again does not
// open, the page's own world sees nothing of the channel, and a lock gives the new page a new
// channel. The control switch of test builds lets one command's answer cross in the clear.
TEST_F(DisplayTest, CallsAnswersAndEventsCrossTheEngineSealed) {
  const auto plain_json = [](const json& text) {
    return text.is_string() && text.get<std::string>().starts_with("{");
  };
  {
    AppProcess app(home());
    ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first page" : "page loaded by a lock");
      const json refused = app.js(
          "return await window.__VORNAKITE__.invoke('get_entry_password', "
          "{id: 'Marker-Qx81-in-the-call'}).catch(e => e)");
      EXPECT_EQ(refused["code"], "VALIDATION_ERROR") << refused.dump();
      const json texts = app.call("sealed-texts");
      ASSERT_TRUE(texts["call"].is_string()) << texts.dump();
      const std::string call = texts["call"];
      const std::string answer = texts["answer"];
      EXPECT_FALSE(call.empty());
      EXPECT_FALSE(answer.empty());
      for (const std::string& text : {call, answer}) {
        EXPECT_EQ(text.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos)
            << text;
      }
      EXPECT_EQ(texts["replayOpens"], false);
      // The refused replay took nothing from the channel: the next call goes through.
      EXPECT_EQ(app.js("return await window.__VORNAKITE__.invoke('get_vault_status', {})"),
                json({{"isUnlocked", false}, {"entryCount", 0}, {"session", nullptr}}));
      EXPECT_EQ(app.js("return typeof window.__vornakiteSealedEvent"), "undefined");
      ASSERT_EQ(app.call("emit-from-worker", "fixture-event {\"round\":" + std::to_string(round) + "}"),
                nullptr);
      EXPECT_TRUE(app.js_until("return window.fixture.events.some(e => e.event === "
                               "'fixture-event' && e.payload.round === " +
                               std::to_string(round) + ")"));
      if (round == 0) {
        app.call("emit-from-worker", "app-locked \"auto_lock\"");
        ASSERT_TRUE(app.wait_event("loaded vornakite://localhost/unlock"));
        EXPECT_TRUE(app.js_until("return window.fixture.events.some(e => e.event === "
                                 "'app-locked')"));
        // The new page's channel: the old page's last call does not open under it.
        EXPECT_EQ(app.call("sealed-texts")["replayOpens"], false);
      }
    }
  }
  // The control: the answer of one command crosses in the clear, and the page still reads it.
  AppProcess app(home() / "control", {"VORNAKITE_TEST_UNSEALED_ANSWER=get_vault_status"});
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  EXPECT_EQ(app.js("return await window.__VORNAKITE__.invoke('get_vault_status', {})"),
            json({{"isUnlocked", false}, {"entryCount", 0}, {"session", nullptr}}));
  EXPECT_TRUE(plain_json(app.call("sealed-texts")["answer"]));
  EXPECT_EQ(app.js("return await window.__VORNAKITE__.invoke('Nope', {}).catch(e => e)"),
            "Command Nope not found");
  EXPECT_FALSE(plain_json(app.call("sealed-texts")["answer"]));
}

TEST_F(DisplayTest, RestartStartsTheProgramAgainOutsideTheSandbox) {
  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  const json before = app.call("probe-process");
  // The call is never answered: the program is gone before it could be.
  app.call("js", "window.__VORNAKITE__.invoke('restart_app'); return null", 1s);
  const auto status = app.wait_exit(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The new process inherited the standard streams and loads its page again.
  ASSERT_TRUE(app.wait_event_count("loaded", 2, kPatience)) << app.stderr_text();
  const json after = app.call("probe-process");
  ASSERT_TRUE(after.is_object()) << after << app.stderr_text();
  EXPECT_NE(after["pid"], before["pid"]);
  // It confined itself again, from its own first thread.
  EXPECT_EQ(after["isolation"], "network_isolated");
  kill(after["pid"].get<pid_t>(), SIGKILL);
}

TEST_F(DisplayTest, ConfirmAndAlertAreNativeDialogs) {
  for (const auto& [answer, expected] : {std::pair{"ok", true}, std::pair{"cancel", false}}) {
    AppProcess app(home() / answer, {std::string("VORNAKITE_TEST_DIALOG_ANSWER=") + answer});
    ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
    EXPECT_EQ(app.js("return confirm('Delete the entry?')"), expected) << answer;
    EXPECT_EQ(app.js("alert('Saved'); return 'after alert'"), "after alert");
    app.call("close");
    EXPECT_TRUE(app.wait_exit(kPatience).has_value());
  }
}

TEST_F(DisplayTest, NoSessionBusEndsWithOneLine) {
  AppProcess app(home(), {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  const auto status = app.wait_exit(kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(app.stderr_text().find("VornaKite: no session message bus"), std::string::npos)
      << app.stderr_text();
}

TEST_F(DisplayTest, ASlowChipHoldsTheWindowBackButNotThePage) {
  // The chip takes eight seconds to derive its primary key: the page loads in the hidden window
  // meanwhile and the window appears as soon as the chip answered. The delay is far longer than
  // a page load takes even on a loaded machine, so the order below is the program's, not luck's.
  AppProcess app(home(), {"VORNAKITE_TEST_TPM_PRIMARY_DELAY_MS=8000"});
  ASSERT_TRUE(app.wait_event("chip", kPatience)) << app.stderr_text();
  ASSERT_TRUE(app.wait_event("loaded", kPatience)) << app.stderr_text();
  const auto chip = app.event_time("chip usable");
  const auto shown = app.event_time("shown");
  const auto loaded = app.event_time("loaded");
  ASSERT_TRUE(chip && shown && loaded) << app.stderr_text();
  EXPECT_GE(*chip, 8000ms);
  EXPECT_GE(*shown, *chip) << "the window was shown before the chip answered";
  EXPECT_LE(*loaded, *chip + 200ms) << "the page did not load while the chip was busy";
  EXPECT_TRUE(any_viewable(x_window_states("\"VornaKite\"")));
  // The page's own call at load time, sent while the chip was busy, waited for it and got the
  // same answer as one sent now.
  ASSERT_TRUE(
      app.js_until("return document.getElementById('status').textContent.startsWith('answer')"));
  EXPECT_EQ(app.js("return document.getElementById('status').textContent"),
            app.js("return 'answer ' + JSON.stringify(await "
                   "window.__VORNAKITE__.invoke('get_vault_status', {}).catch(e => e))"));
}

TEST_F(DisplayTest, TheMainWindowStaysHiddenWhileTheChipIsBusy) {
  // The chip is held back far longer than a start needs, so that a loaded machine still makes
  // the window while it waits; polling stops once the window is there.
  AppProcess app(home(), {"VORNAKITE_TEST_TPM_PRIMARY_DELAY_MS=8000"});
  std::vector<std::string> seen;
  // The window's state has no event to wait on: it is polled until the window is seen, the chip
  // answers, or a deadline far past the chip's delay.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!app.event_time("chip") && std::chrono::steady_clock::now() < deadline) {
    for (auto& state : x_window_states("\"VornaKite\"")) seen.push_back(state);
    if (seen.size() >= 3) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(app.event_time("chip")) << "the chip answered before the delay ran out";
  EXPECT_FALSE(seen.empty()) << "no main window was made while the chip was busy";
  EXPECT_FALSE(any_viewable(seen)) << "the main window was mapped before the chip answered";
  EXPECT_TRUE(app.wait_event("shown", 30s)) << app.stderr_text();
}

TEST_F(DisplayTest, ARefusingChipShowsOnlyTheRefusalAndEndsWithStatusOne) {
  // A transport that reaches no chip: the landed "security chip not found" refusal.
  AppProcess app(home(),
                 {"VORNAKITE_TEST_TPM_TCTI=tabrmd:bus_name=com.example.NoChip,bus_type=session",
                  "VORNAKITE_TEST_DIALOG_ANSWER=ok"});
  bool main_window_viewable = false;
  bool refusal_viewable = false;
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!status && std::chrono::steady_clock::now() < deadline) {
    main_window_viewable = main_window_viewable || any_viewable(x_window_states("\"VornaKite\""));
    refusal_viewable = refusal_viewable || any_viewable(x_window_states("security chip not found"));
    status = app.wait_exit(50ms);
  }
  ASSERT_TRUE(status.has_value()) << app.stderr_text();
  EXPECT_EQ(*status, 1) << app.stderr_text();
  EXPECT_TRUE(app.event_time("chip refused"));
  EXPECT_FALSE(app.event_time("shown"));
  EXPECT_FALSE(app.event_time("loaded"));
  EXPECT_FALSE(main_window_viewable);
  EXPECT_TRUE(refusal_viewable) << "the refusal dialog was never shown";
  const std::string err = app.stderr_text();
  EXPECT_NE(err.find("VornaKite — Sicherheitschip nicht gefunden / security chip not found\n"
                     "VornaKite bindet deinen Tresor"),
            std::string::npos)
      << err;
  // What the web engine wrote while the chip was asked went with it.
  for (const char* folder : {".local/share/com.vornakite.app", ".cache/com.vornakite.app"}) {
    EXPECT_FALSE(fs::exists(home() / folder)) << folder;
  }
}

#if defined(VK_NET_HELPER)
// The pid of the running helper started from `placed`, if any.
std::optional<pid_t> helper_pid(const fs::path& placed) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    if (argv0 == placed.string()) return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

std::string b3sum_of(const fs::path& file) {
  std::string out;
  if (FILE* p = popen(("b3sum --no-names " + file.string()).c_str(), "r")) {
    char buffer[128];
    while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  return out;
}

TEST_F(DisplayTest, RealProgramRunsTheCarriedHelperWhichEndsWithIt) {
  AppProcess app(home(), {}, VK_APP_REAL);
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  const fs::path placed = home() / ".vornakite" / "vornakite-net-helper";
  std::optional<pid_t> helper;
  for (const auto end = std::chrono::steady_clock::now() + kPatience;
       !(helper = helper_pid(placed)) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(helper) << "no helper runs from " << placed;
  const std::string carried = b3sum_of(VK_NET_HELPER);
  ASSERT_EQ(carried.size(), 65u);
  EXPECT_EQ(b3sum_of(placed), carried);
  EXPECT_EQ(b3sum_of("/proc/" + std::to_string(*helper) + "/exe"), carried);
  const json process = app.call("probe-process");
  ASSERT_TRUE(process.is_object()) << process;
  kill(process["pid"].get<pid_t>(), SIGKILL);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !helper_pid(placed).has_value();
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the helper outlived the program";
}

TEST_F(DisplayTest, TheSandboxRefusesTcpToTheProgramButNotToItsHelper) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  // The helper's test configuration sends the API host to the listener, which takes each
  // connection and drops it (so every attempt fails after TCP got through).
  fs::create_directories(home() / ".config" / "vornakite-test");
  std::ofstream(home() / ".config" / "vornakite-test" / "net.json")
      << R"({"connect_to":["api.vornakite.invalid:443:127.0.0.1:)" << port
      << R"("],"time_scale":0.2})";
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ++accepted;
        close(c);
      }
    }
  });

  AppProcess app(home(), {}, VK_APP_REAL);
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  const json thread = app.call("probe-thread", std::to_string(port));
  EXPECT_EQ(thread["connectErrno"], EACCES) << thread;
  const int before = accepted.load();
  const json answer = app.call(
      "helper-request",
      R"({"action":"stegoseal_unlock","carrier_handle_b64":"h","generation":0,"device_binding_proof":"p","client_nonce":"n"})",
      kPatience);
  ASSERT_TRUE(answer.is_string()) << answer;
  EXPECT_EQ(answer.get<std::string>().rfind(
                "ERR: All servers unreachable (https://api.vornakite.invalid: ", 0),
            0u)
      << answer;
  EXPECT_EQ(accepted.load() - before, 3) << "three attempts reached the listener";
  stop = true;
  acceptor.join();
  close(listener);
}
#endif

}  // namespace

TEST(DisplayPinTest, FirstRunSetUpLockUnlockAndRestartThroughThePage) {
  signal(SIGPIPE, SIG_IGN);
  vk::test::TempDir dir;
  const fs::path home = dir.path() / "home";
  const std::vector<std::string> env = {"VORNAKITE_TEST_PIN_KDF=64,2"};
  const auto invoke = [](AppProcess& app, const std::string& name, const std::string& args) {
    return app.js("return await window.__VORNAKITE__.invoke('" + name + "', " + args +
                  ").catch(e => e)");
  };
  {
    AppProcess app(home, env);
    ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
    EXPECT_EQ(invoke(app, "resolve_route", "{path: '/dashboard'}")["reason"],
              "pin_not_configured");
    EXPECT_EQ(invoke(app, "set_primary_trust_root", "{kind: ' Platform_HSM '}"), nullptr);
    EXPECT_EQ(invoke(app, "validate_new_pin_policy", "{pin: '123456'}")["reason"],
              "Too simple \u2014 no sequences or repetitions");
    EXPECT_EQ(invoke(app, "setup_pin", "{pin: '135790'}"), nullptr) << app.stderr_text();
    EXPECT_TRUE(fs::exists(home / ".local/share/vornakite/ark.blob"));
    EXPECT_EQ(invoke(app, "resolve_route", "{path: '/'}")["reason"], "pending_login_stego_setup");
    // The lock shows the locked start in a new page: the page that asked is gone before its
    // script could report the answer.
    app.js("window.__VORNAKITE__.invoke('lock_app', {}); return null");
    ASSERT_TRUE(app.wait_event("loaded vornakite://localhost/unlock"));
    EXPECT_EQ(invoke(app, "resolve_route", "{path: '/'}")["reason"], "pin_not_verified");
    EXPECT_EQ(invoke(app, "store_pin_for_derivation", "{pin: '135790'}"), nullptr);
    EXPECT_EQ(invoke(app, "derive_key_with_stored_pin", "{}")["hydraInitialized"], true);
    EXPECT_EQ(invoke(app, "resolve_route", "{path: '/'}")["reason"], "pin_verified_vault_locked");
    EXPECT_EQ(invoke(app, "derive_key_with_stored_pin", "{}")["message"],
              "Validation error: No PIN stored or PIN expired. Please re-enter your PIN.");
    app.call("close");
    ASSERT_TRUE(app.wait_exit(kPatience).has_value());
  }
  // The same chip and home: the PIN is asked for again, and it opens.
  AppProcess again(home, env);
  ASSERT_TRUE(again.wait_event("loaded")) << again.stderr_text();
  EXPECT_EQ(invoke(again, "resolve_route", "{path: '/dashboard'}")["reason"], "pin_not_verified");
  EXPECT_EQ(invoke(again, "store_pin_for_derivation", "{pin: '135790'}"), nullptr);
  EXPECT_EQ(invoke(again, "derive_key_with_stored_pin", "{}")["success"], true)
      << again.stderr_text();
}

// The threads that lock by themselves run in the real program, and the sleep announcement of a
// login manager on a private system bus locks it and reaches the page.
TEST(DisplayLockMonitorTest, SleepAnnouncementLocksTheRunningProgram) {
  signal(SIGPIPE, SIG_IGN);
  vk::test::TempDir dir;
  fs::create_directories(dir.path() / "bus");
  vk::test::PrivateSystemBus bus(dir.path() / "bus", VK_FAKE_LOGIND);
  ASSERT_TRUE(bus.ok());
  AppProcess app(dir.path() / "home",
                 {"VORNAKITE_TEST_UNLOCKED=1", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();

  // The kernel keeps 15 bytes of a thread name.
  const auto thread_names = [&] {
    std::vector<std::string> names;
    const fs::path tasks = fs::path("/proc") / std::to_string(app.pid()) / "task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "comm");
      std::string name;
      std::getline(in, name);
      names.push_back(name);
    }
    return names;
  };
  const std::vector<std::string> expected = {"auto-lock", "sleep-lock-moni", "linux-logind-sl",
                                             "linux-logind-lo"};
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::vector<std::string> names;
  for (;;) {
    names = thread_names();
    const bool all = std::all_of(expected.begin(), expected.end(), [&](const std::string& n) {
      return std::find(names.begin(), names.end(), n) != names.end();
    });
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& n : expected) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }

  // The guard holds its delay before the machine may sleep.
  ASSERT_TRUE(until([&] { return bus.inhibitors().open_now == 1; }));
  bus.prepare_for_sleep(true);
  // The lock shows the locked start in a new page, which hears the event when it listens.
  ASSERT_TRUE(app.wait_event("loaded vornakite://localhost/unlock"));
  app.js("window.__VORNAKITE__.listen('system-sleep', (e) => window.fixture.events.push(e)); "
         "return null");
  EXPECT_TRUE(app.js_until(
      "return window.fixture.events.some(e => e.event === 'system-sleep' && "
      "e.payload === 'suspend')"));
  const json state = app.js("return await window.__VORNAKITE__.invoke('get_app_state', {})");
  EXPECT_EQ(state["vaultUnlocked"], false) << state.dump();
  EXPECT_TRUE(until([&] { return bus.inhibitors().open_now == 0; }));
  app.call("close");
  EXPECT_TRUE(app.wait_exit(kPatience).has_value());
}

namespace {

class PreviewDisplayTest : public DisplayTest {
 protected:
  // Runs a command from the page: {"ok": answer} or {"err": failure}.
  static json invoke(AppProcess& app, const std::string& name, const json& args,
                     std::chrono::milliseconds timeout = kPatience) {
    return app.call("js",
                    "return await window.__VORNAKITE__.invoke('" + name + "', " + args.dump() +
                        ").then(v => ({ok: v}), e => ({err: e}))",
                    timeout);
  }
  static void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
};

}  // namespace

// The test build, confined as shipped and unlocked by its hook, makes a hidden vault through the
// commands, brings files in and serves them from the preview scheme: a picture and a PDF page
// load as images, and the converted video and audio streams, fetched by ranges into Blob URLs,
// play in the page's media elements.
TEST_F(PreviewDisplayTest, VaultFilesLoadAsPicturesAndConvertedStreamsPlay) {
  const fs::path src = home() / "src";
  fs::create_directories(src);
  // A picture padded past the inline limit, so that it is decoded and served as a rendition.
  run("convert -size 400x300 gradient:red-blue '" + (src / "pic.png").string() + "'");
  fs::resize_file(src / "pic.png", 200'000);
  {
    std::ofstream pdf(src / "doc.pdf", std::ios::binary);
    // A one-page PDF of 100 × 50 points with a filled square.
    pdf << vk::test::one_page_pdf("0 0 1 rg 0 0 40 40 re f");
  }
  run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=160x120:rate=25:duration=5 -c:v libvpx "
      "-deadline realtime -b:v 200k '" + (src / "clip.mkv").string() + "'");
  run("ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 "
      "-ac 2 -c:a libmp3lame -b:a 96k '" + (src / "song.mp3").string() + "'");
  fs::create_directories(home() / "vaults");

  AppProcess app(home(), {"VORNAKITE_TEST_UNLOCKED=1", "VORNAKITE_TEST_FORMAT_FLAGS=1"});
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  const json made = invoke(app, "create_container",
                           {{"request",
                             {{"location", (home() / "vaults").string()},
                              {"filename", "media"},
                              {"camouflage", "zip"},
                              {"size", "custom"},
                              {"customSizeBytes", 16 * 1024 * 1024},
                              {"password", "display test password"},
                              {"enableDecoy", false}}}});
  ASSERT_TRUE(made.contains("ok")) << made << app.stderr_text();
  for (const char* name : {"pic.png", "doc.pdf", "clip.mkv", "song.mp3"}) {
    const json added = invoke(app, "add_to_hidden_vault", {{"filePath", (src / name).string()}});
    ASSERT_TRUE(added.contains("ok")) << name << " " << added;
    EXPECT_EQ(added["ok"]["vaultPath"], std::string("/") + name);
  }

  // Loads an image from a URL: its natural size, or -1 × -1 when it fails.
  const auto image_size = [&](const std::string& url) {
    return app.js("const img = new Image(); await new Promise(r => { img.onload = r; "
                  "img.onerror = r; img.src = " + json(url).dump() + "; }); "
                  "return [img.naturalWidth || -1, img.naturalHeight || -1]");
  };

  const json picture = invoke(app, "open_preview", {{"vaultPath", "/pic.png"}});
  ASSERT_TRUE(picture.contains("ok")) << picture;
  ASSERT_TRUE(picture["ok"]["streamUrl"].is_string()) << picture;
  const std::string picture_url = picture["ok"]["streamUrl"];
  EXPECT_EQ(image_size(picture_url), json::array({400, 300})) << app.stderr_text();

  const json pdf = invoke(app, "open_preview", {{"vaultPath", "/doc.pdf"}});
  ASSERT_TRUE(pdf.contains("ok")) << pdf;
  const json page =
      invoke(app, "render_pdf_preview_page", {{"token", pdf["ok"]["token"]}, {"pageIndex", 0}});
  ASSERT_TRUE(page.contains("ok")) << page;
  EXPECT_EQ(image_size(page["ok"]["streamUrl"]), json::array({800, 400}));

  // Fetches a stream in 64 KiB ranges into a Blob URL kept as window[name].
  const auto fetch_into_blob = [&](const json& answer, const std::string& name) {
    return app.js(
        "const url = " + answer["streamUrl"].dump() + "; const size = " +
        answer["sizeBytes"].dump() + "; const parts = []; const statuses = new Set(); "
        "for (let at = 0; at < size; at += 65536) { "
        "const r = await fetch(url, {headers: {Range: `bytes=${at}-${Math.min(at + 65536, size) - 1}`}}); "
        "statuses.add(r.status); parts.push(await r.arrayBuffer()); } "
        "const blob = new Blob(parts, {type: " + answer["mimeType"].dump() + "}); "
        "window." + name + " = URL.createObjectURL(blob); "
        "return {statuses: [...statuses], size: blob.size}");
  };

  const json video = invoke(app, "open_remuxed_video_preview", {{"vaultPath", "/clip.mkv"}});
  ASSERT_TRUE(video.contains("ok")) << video;
  const json video_fetch = fetch_into_blob(video["ok"], "videoUrl");
  EXPECT_EQ(video_fetch["statuses"], json::array({206})) << video_fetch;
  EXPECT_EQ(video_fetch["size"], video["ok"]["sizeBytes"]);
  app.js("const v = document.createElement('video'); v.muted = true; v.src = window.videoUrl; "
         "document.body.appendChild(v); window.videoElement = v; "
         "v.play().catch(e => { window.videoPlayError = String(e); }); return null");
  EXPECT_TRUE(app.js_until("return window.videoElement.currentTime > 0.5", kPatience))
      << app.js("const v = window.videoElement; return {t: v.currentTime, "
                "error: v.error && v.error.code, play: window.videoPlayError || null, "
                "state: v.readyState}");

  // The audio conversion takes the single converted-stream slot; the video is already a Blob.
  const json audio = invoke(app, "open_decoded_audio_preview", {{"vaultPath", "/song.mp3"}});
  ASSERT_TRUE(audio.contains("ok")) << audio;
  const json audio_fetch = fetch_into_blob(audio["ok"], "audioUrl");
  EXPECT_EQ(audio_fetch["statuses"], json::array({206})) << audio_fetch;
  EXPECT_EQ(audio_fetch["size"], audio["ok"]["sizeBytes"]);
  const json duration = app.js(
      "const a = document.createElement('audio'); a.preload = 'metadata'; "
      "await new Promise(r => { a.onloadedmetadata = r; a.onerror = r; a.src = window.audioUrl; }); "
      "return a.error ? {error: a.error.code} : a.duration");
  ASSERT_TRUE(duration.is_number()) << duration;
  const double answered = audio["ok"]["durationSecs"].get<double>();
  EXPECT_GT(answered, 1.4);
  EXPECT_NEAR(duration.get<double>(), answered, 0.01);

  // A closed vault leaves nothing to serve.
  ASSERT_TRUE(invoke(app, "close_hidden_vault", json::object()).contains("ok"));
  EXPECT_EQ(app.js("return (await fetch(" + json(picture_url).dump() + ")).status"), 404);
}

namespace {

// A WAV of `seconds` of a 440 Hz tone, built in the page as `window.<name>` (a Blob URL).
std::string page_tone_script(const std::string& name, double seconds) {
  return "const rate = 22050; const n = Math.floor(rate * " + std::to_string(seconds) + "); "
         "const buf = new ArrayBuffer(44 + 2 * n); const d = new DataView(buf); "
         "const text = (at, s) => { for (let i = 0; i < s.length; ++i) d.setUint8(at + i, s.charCodeAt(i)); }; "
         "text(0, 'RIFF'); d.setUint32(4, 36 + 2 * n, true); text(8, 'WAVEfmt '); "
         "d.setUint32(16, 16, true); d.setUint16(20, 1, true); d.setUint16(22, 1, true); "
         "d.setUint32(24, rate, true); d.setUint32(28, 2 * rate, true); d.setUint16(32, 2, true); "
         "d.setUint16(34, 16, true); text(36, 'data'); d.setUint32(40, 2 * n, true); "
         "for (let i = 0; i < n; ++i) d.setInt16(44 + 2 * i, Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / rate)), true); "
         "window." + name + " = URL.createObjectURL(new Blob([buf], {type: 'audio/wav'})); ";
}

}  // namespace

// The vault's media start from the page's own script after an asynchronous fetch or a slideshow
// step, long after any click: the web view lets them play, with sound.
TEST_F(DisplayTest, MediaStartedAfterAnAsyncFetchPlaysWithSoundWithoutAClick) {
  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  // The start comes from a timer well past the engine's forwarding of a gesture, then a fetch.
  app.js(page_tone_script("toneUrl", 4.0) +
         "window.autoplay = {state: 'waiting'}; setTimeout(async () => { "
         "await (await fetch('/index.html')).text(); "
         "const a = document.createElement('audio'); a.src = window.toneUrl; a.volume = 1; "
         "document.body.appendChild(a); window.autoplay.element = a; "
         "try { await a.play(); window.autoplay.state = 'playing'; } "
         "catch (e) { window.autoplay.state = e.name; } }, 1500); return null");
  ASSERT_TRUE(app.js_until("return window.autoplay.state !== 'waiting'", kPatience));
  EXPECT_EQ(app.js("return window.autoplay.state"), "playing");
  EXPECT_TRUE(app.js_until("const a = window.autoplay.element; "
                           "return !a.paused && !a.muted && a.currentTime > 0.3", kPatience))
      << app.js("const a = window.autoplay.element; return {t: a.currentTime, paused: a.paused, "
                "error: a.error && a.error.code}");
}

#if defined(VK_DRAG_SOURCE)
// Files dragged from the desktop onto the window: the shell reads the drag's address list and
// hands the page the local host paths, decoded, before the page's own drop event; a later drop
// without local files carries none of the earlier paths.
TEST_F(DisplayTest, FilesDroppedFromTheDesktopReachThePageAsHostPaths) {
  const fs::path src = home() / "drop source";
  fs::create_directories(src / "folder \xC3\xA4");
  std::ofstream(src / "a b%.txt") << "dropped";
  const auto uri = [](const fs::path& path, const char* host) {
    gchar* text = g_filename_to_uri(path.c_str(), host, nullptr);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
  };

  AppProcess app(home());
  ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
  app.js("window.dropLog = []; "
         "document.addEventListener('dragover', (e) => e.preventDefault()); "
         "document.addEventListener('drop', (e) => { e.preventDefault(); window.dropLog.push("
         "{kind: 'page', list: e.dataTransfer.getData('text/uri-list'), "
         "files: e.dataTransfer.files.length}); }); "
         "window.__VORNAKITE__.listen('vornakite://file-drop', (m) => "
         "window.dropLog.push({kind: 'shell', paths: m.payload.paths})); return null");

  // The window fills the middle of the screen; the source sits at its top left corner.
  const auto drop = [&](const std::vector<std::string>& uris) {
    std::string command = std::string(VK_DRAG_SOURCE) + " 800 500";
    for (const auto& u : uris) command += " '" + u + "'";
    return std::system((command + " 2>>'" + (home() / "drag.log").string() + "'").c_str());
  };
  const std::string file = (src / "a b%.txt").string();
  const std::string folder = (src / "folder \xC3\xA4").string();
  ASSERT_EQ(drop({uri(src / "a b%.txt", nullptr), uri(src / "folder \xC3\xA4", "localhost"),
                  "file://elsewhere/share/x.txt", "https://example.org/y"}),
            0);
  ASSERT_TRUE(app.js_until("return window.dropLog.some(e => e.kind === 'page')", kPatience))
      << app.js("return window.dropLog");
  const json first = app.js("return window.dropLog");
  ASSERT_EQ(first.size(), 2u) << first;
  EXPECT_EQ(first[0]["kind"], "shell") << "the paths come before the drop: " << first;
  EXPECT_EQ(first[0]["paths"], json::array({file, folder}));
  EXPECT_EQ(first[1]["kind"], "page");

  ASSERT_EQ(drop({"https://example.org/only-remote"}), 0);
  ASSERT_TRUE(app.js_until("return window.dropLog.filter(e => e.kind === 'page').length === 2", kPatience))
      << app.js("return window.dropLog");
  const json second = app.js("return window.dropLog.slice(2)");
  ASSERT_EQ(second.size(), 2u) << second;
  EXPECT_EQ(second[0]["kind"], "shell");
  EXPECT_EQ(second[0]["paths"], json::array());
}
#endif

// Only a program whose interface carries the crypto wallets page offers a camera, and only to
// the interface's own page, for video alone (the engine's stand-in camera under the automation
// channel); the fixture program as delivered offers none. Frames of another origin get nothing.
TEST_F(DisplayTest, OnlyTheCameraProgramGrantsVideoAloneToTheInterface) {
  struct Case {
    const char* program;
    json video_alone;
    json with_sound;
  };
  const std::vector<Case> cases = {
      {VK_APP_FIXTURE, "unavailable", "unavailable"},
      {VK_APP_FIXTURE_CAMERA, json::array({json::array({"video", "live"})}), "NotAllowedError"},
  };
  const std::string request =
      "const m = navigator.mediaDevices; if (!m || !m.getUserMedia) return 'unavailable'; "
      "try { const s = await m.getUserMedia(%); const out = s.getTracks().map(t => [t.kind, "
      "t.readyState]); for (const t of s.getTracks()) t.stop(); return out; } "
      "catch (e) { return e.name; }";
  const auto asking = [&](const std::string& constraints) {
    std::string body = request;
    body.replace(body.find('%'), 1, constraints);
    return body;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    vk::test::TempDir own;
    AppProcess app(own.path() / "home", {}, c.program);
    ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
    EXPECT_EQ(app.js(asking("{video: {width: {ideal: 1920}, height: {ideal: 1080}}, audio: false}")),
              c.video_alone);
    EXPECT_EQ(app.js(asking("{video: true, audio: true}")), c.with_sound);
    EXPECT_EQ(app.js(asking("{audio: true}")), c.with_sound);
    // Frames of an origin of their own, with and without the page's leave to use the camera.
    app.js("for (const allow of [null, 'camera']) { const f = document.createElement('iframe'); "
           "f.setAttribute('sandbox', 'allow-scripts'); if (allow) f.setAttribute('allow', allow); "
           "f.src = '/camera-probe.html'; document.body.appendChild(f); } return null");
    ASSERT_TRUE(app.js_until(
        "return window.fixture.frameReports.filter(r => r && r.camera).length === 2", kPatience));
    const json frames = app.js(
        "return window.fixture.frameReports.filter(r => r && r.camera).map(r => r.camera)");
    for (const auto& answer : frames) EXPECT_NE(answer, "granted") << frames;
  }
}

// Every web process reports, before its page can ask for anything, that the program's extension
// confined it. An empty file or a library that is not the extension, in the extension's place,
// is passed over by the engine without a word: the program then refuses to start, as it does
// without the file, rather than show its page from a web process that nothing confined.
TEST_F(DisplayTest, AWebProcessThatNeverReportsItsConfinementEndsTheStart) {
  const fs::path built(VK_APP_FIXTURE);
  // A library of the system that is no web process extension: the one this test runs with.
  const fs::path foreign = [] {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      if (const auto at = line.find('/');
          at != std::string::npos && line.find("/libglib-2.0.so") != std::string::npos) {
        return fs::path(line.substr(at));
      }
    }
    return fs::path();
  }();
  ASSERT_FALSE(foreign.empty());
  struct Case {
    const char* what;
    fs::path in_place;  // empty: an empty file
    bool starts;
  };
  const std::vector<Case> cases = {
      {"the program's extension", built.parent_path() / "web-extensions/vornakite-webext.so", true},
      {"an empty file", {}, false},
      {"a library that is not the extension", foreign, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The program as built, in a folder of its own with this file in its extension's place.
    vk::test::TempDir own;
    const fs::path folder = own.path() / "bin/web-extensions";
    fs::create_directories(folder);
    const fs::path program = own.path() / "bin" / built.filename();
    std::error_code not_linked;
    fs::create_hard_link(built, program, not_linked);
    if (not_linked) fs::copy_file(built, program);
    if (c.in_place.empty()) {
      std::ofstream(folder / "vornakite-webext.so").flush();
    } else {
      fs::copy_file(c.in_place, folder / "vornakite-webext.so");
    }
    AppProcess app(own.path() / "home", {"VORNAKITE_TEST_DIALOG_ANSWER=ok"},
                   program.c_str());
    if (c.starts) {
      ASSERT_TRUE(app.wait_event("loaded")) << app.stderr_text();
      EXPECT_EQ(app.js("return typeof window.__VORNAKITE__.invoke"), "function");
      continue;
    }
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!status && !app.event_time("loaded") && std::chrono::steady_clock::now() < deadline) {
      status = app.wait_exit(50ms);
    }
    const std::string err = app.stderr_text();
    ASSERT_FALSE(app.event_time("loaded")) << "the page was shown\n" << err;
    ASSERT_TRUE(status.has_value()) << err;
    EXPECT_EQ(*status, 1) << err;
    EXPECT_NE(err.find("installation damaged"), std::string::npos) << err;
    EXPECT_NE(err.find("\n" + folder.string() + "\n"), std::string::npos) << err;
  }
}
