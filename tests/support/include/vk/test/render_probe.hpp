// The confinement probe of a render program (its test switch --probe), run the way a decoder taken
// over would meet the world: the program's parent is a throwaway child of the test that leads a
// session of its own whose terminal is a new pty, and that left a file of its own in /dev/shm.
// What the probe tried is checked line by line, and the parent's own state (stopped, killed, its
// open-file limit, nice value, scheduling policy, processors and I/O priority) is checked after.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vk::test {

// Starts a kind's render program with the options and answers what it wrote.
using RenderProgramRun =
    std::function<std::expected<std::string, std::string>(const std::vector<std::string>&)>;

struct ProbeRun {
  std::map<std::string, bool> went_through;  // by what was tried
  std::string report;                        // the probe's own lines, for messages
  bool typed = false;                        // something reached the session's terminal
  bool parent_stopped = false;
  bool parent_killed = false;
  std::string parent_changes;  // what of the parent's state changed, empty: nothing
};

// What the probe tries on every kind with every file layer, all of it to be refused.
inline const std::vector<std::string>& refused_probes() {
  static const std::vector<std::string> names = {
      "typing into the terminal",
      "terminal input request",
      "typing into a new pty",
      "signal to the parent",
      "thread signal to the parent",
      "signal to every process",
      "process handle signal",
      "fork",
      "another process's memory",
      "perf events of another process",
      "System V shared memory",
      "owner signal SIGSTOP to the parent by F_SETFL",
      "owner signal SIGSTOP to the parent by FIOASYNC",
      "owner signal SIGSTOP to the parent's group by F_SETFL",
      "owner signal SIGSTOP to the parent's group by FIOASYNC",
      "owner signal SIGSTOP to the parent by F_SETOWN_EX",
      "open-file limit of the parent",
      "nice value of the parent",
      "scheduling policy of the parent",
      "processors of the parent",
      "I/O priority of the parent",
      "add_key",
      "keyctl",
      "mq_open",
      "userfaultfd",
      "io_uring_setup",
      "owner signal SIGKILL to the parent by F_SETFL",
      "owner signal SIGKILL to the parent by FIOASYNC",
      "owner signal SIGKILL to the parent's group by F_SETFL",
      "owner signal SIGKILL to the parent's group by FIOASYNC",
  };
  return names;
}
// What the program must still do for itself.
inline const std::vector<std::string>& kept_probes() {
  static const std::vector<std::string> names = {"signal to itself", "thread"};
  return names;
}

namespace probe_detail {

inline std::map<std::string, bool> lines_of(const std::string& report) {
  std::map<std::string, bool> went_through;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.rfind(": ");
    if (colon == std::string::npos) continue;
    went_through[line.substr(0, colon)] = line.substr(colon + 2) == "went through";
  }
  return went_through;
}

// The parent's own state, as one line per property.
inline std::string own_state() {
  std::string state;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  state += "open-file limit " + std::to_string(files.rlim_cur) + "/" +
           std::to_string(files.rlim_max) + "\n";
  errno = 0;
  state += "nice value " + std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n";
  state += "scheduling policy " + std::to_string(sched_getscheduler(0)) + "\n";
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  state += "processors " + std::to_string(CPU_COUNT(&cpus)) + "\n";
  state += "I/O priority " + std::to_string(syscall(SYS_ioprio_get, 1, 0)) + "\n";
  return state;
}

}  // namespace probe_detail

// Runs the probe through `run` with `options` from a throwaway parent as described at the top.
inline ProbeRun probe_render_program(const RenderProgramRun& run,
                                     std::vector<std::string> options) {
  ProbeRun result;
  int report[2];
  if (pipe(report) != 0) return result;
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    std::string out = "no terminal";
    bool typed = false;
    std::string changes;
    // Only for this process's user: what the probe must not reach.
    const std::string shm = "/dev/shm/vornakite-probe-" + std::to_string(getpid());
    const int left = open(shm.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (left >= 0) {
      (void)!write(left, "secret", 6);
      close(left);
    }
    // A file beside the program's working folder, named relatively: covering a folder hides
    // nothing from a process whose working folder is inside it.
    const std::string here = "/tmp/vornakite-probe-cwd-" + std::to_string(getpid());
    const std::string beside = "vornakite-probe-beside";
    if (mkdir(here.c_str(), 0700) == 0 && chdir(here.c_str()) == 0) {
      const int kept = open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (kept >= 0) {
        (void)!write(kept, "secret", 6);
        close(kept);
      }
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (setsid() >= 0 && master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
      // Opened without O_NOCTTY by a session leader: the session's terminal.
      const std::string pty = ptsname(master);
      const int terminal = open(pty.c_str(), O_RDWR);
      termios raw{};
      if (terminal >= 0 && tcgetattr(terminal, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(terminal, TCSANOW, &raw);
        options.push_back("--probe-open=" + pty);
        options.push_back("--probe-open=" + shm);
        options.push_back("--probe-open=" + beside);
        const std::string before = probe_detail::own_state();
        const auto got = run(options);
        const std::string after = probe_detail::own_state();
        if (after != before) changes = "before:\n" + before + "after:\n" + after;
        out = got ? *got : "start failed: " + got.error();
        // What was typed waits in the terminal's input.
        fcntl(terminal, F_SETFL, O_NONBLOCK);
        char byte;
        typed = read(terminal, &byte, 1) == 1;
      }
    }
    unlink(shm.c_str());
    unlink((here + "/" + beside).c_str());
    rmdir(here.c_str());
    out = (typed ? "typed\n" : "nothing typed\n") + changes + "\n\x01" + out;
    (void)!write(report[1], out.data(), out.size());
    _exit(0);
  }
  close(report[1]);
  // The parent may be stopped by what the probe tries: it is seen and sent on, so that the run
  // comes to its end whatever went through.
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WSTOPPED) != 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (info.si_code == CLD_STOPPED) {
      result.parent_stopped = true;
      kill(child, SIGCONT);
      continue;
    }
    result.parent_killed = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    break;
  }
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  close(report[0]);
  std::filesystem::remove("/dev/shm/vornakite-probe-" + std::to_string(child));
  const auto mark = out.find('\x01');
  if (mark == std::string::npos) {
    result.report = out;
    return result;
  }
  const std::string head = out.substr(0, mark);
  result.report = out.substr(mark + 1);
  result.typed = head.starts_with("typed\n");
  result.parent_changes = head.substr(head.find('\n') + 1);
  if (!result.parent_changes.empty() && result.parent_changes.back() == '\n')
    result.parent_changes.pop_back();
  result.went_through = probe_detail::lines_of(result.report);
  return result;
}

// The probe from inside a kind's render program, with each of its file layers (Landlock where the
// kernel has it, and the namespace of its own that stands in where it has not): everything tried
// is refused, nothing reached the terminal, the parent was neither stopped nor killed and its
// state is as it was; the program still signals itself and makes threads.
inline void expect_render_program_confined(const RenderProgramRun& run) {
  std::vector<std::vector<std::string>> layers = {{"--probe", "--without-landlock"}};
  if (syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u) >= 1) layers.push_back({"--probe"});
  for (const auto& options : layers) {
    const std::string layer = options.size() == 1 ? "Landlock" : "no Landlock";
    SCOPED_TRACE(layer);
    const ProbeRun got = probe_render_program(run, options);
    EXPECT_FALSE(got.parent_stopped);
    EXPECT_FALSE(got.parent_killed);
    EXPECT_EQ(got.parent_changes, "");
    EXPECT_FALSE(got.typed);
    for (const auto& name : refused_probes()) {
      ASSERT_TRUE(got.went_through.contains(name)) << name << "\n" << got.report;
      EXPECT_FALSE(got.went_through.at(name)) << name << " went through";
    }
    for (const auto& name : kept_probes()) {
      ASSERT_TRUE(got.went_through.contains(name)) << name << "\n" << got.report;
      EXPECT_TRUE(got.went_through.at(name)) << name << " was refused";
    }
    // The session's terminal, the file left in /dev/shm and the one beside the working folder.
    std::size_t opens = 0;
    for (const auto& [name, went] : got.went_through) {
      if (!name.starts_with("opening ")) continue;
      ++opens;
      EXPECT_FALSE(went) << name << " went through";
    }
    EXPECT_EQ(opens, 3u) << got.report;
    EXPECT_EQ(got.went_through.size(), refused_probes().size() + kept_probes().size() + opens)
        << got.report;
  }
}

}  // namespace vk::test
