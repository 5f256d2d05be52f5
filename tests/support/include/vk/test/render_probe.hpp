// The confinement probe of a render program (its test switch --probe), run the way a decoder taken
// over would meet the world: the program's parent is a throwaway child of the test that runs as
// the user the program runs as, leads a session of its own whose terminal is a new pty, and left
// files of its own in /dev/shm, beside its working folder and (made by the test) in a folder
// outside the homes. What the probe tried is checked line by line, and the parent's own state
// (stopped, killed, its open-file limit, nice value, scheduling policy, processors and I/O
// priority) is checked after. Every check runs as this process's user and, where that is root, as
// the plain user 65534 too, with each file layer the program has.
//
// And the program's life: it ends with the vault that started it, whether the vault is killed
// while the program works or was gone before the program started.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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

// The users a check runs as: this process's own, and the plain user 65534 where that is root.
inline std::vector<uid_t> render_users() {
  std::vector<uid_t> users = {geteuid()};
  if (geteuid() == 0) users.push_back(65534);
  return users;
}

// Becomes `user` as a program that user started would be: no supplementary groups, and dumpable
// (a change of ids makes a process non-dumpable; a program started afresh is dumpable again).
// Raw calls: the process may be a fork of a test with threads.
inline bool become_user(uid_t user) {
  if (user == geteuid()) return true;
  return syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, user, user, user) == 0 &&
         syscall(SYS_setresuid, user, user, user) == 0 && prctl(PR_SET_DUMPABLE, 1) == 0;
}

// Whether the kernel lets `user` make a user namespace (Debian's default; a sysctl or a container
// may refuse it).
inline bool user_namespaces_for(uid_t user) {
  const pid_t child = fork();
  if (child == 0) _exit(become_user(user) && unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool kernel_has_landlock_layer() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u) >= 1;
}

// A file layer the program can be run with, by its test options.
struct RenderLayer {
  std::string name;
  std::vector<std::string> options;
  bool empty_root;
  bool landlock;
};

// The layers the program ends with on this kernel for `user`, each it can be held to: both, the
// empty root alone (as on a kernel without Landlock) and Landlock alone (as on one that lets no
// user make a user namespace). Never neither: a program with no layer renders nothing.
inline std::vector<RenderLayer> render_layers(uid_t user) {
  const bool namespaces = user_namespaces_for(user);
  const bool landlock = kernel_has_landlock_layer();
  std::vector<RenderLayer> layers;
  if (namespaces && landlock) layers.push_back({"empty root and Landlock", {}, true, true});
  if (namespaces) layers.push_back({"empty root", {"--without-landlock"}, true, false});
  if (landlock) layers.push_back({"Landlock", {"--without-namespaces"}, false, true});
  return layers;
}
inline const std::vector<std::string>& no_layer_options() {
  static const std::vector<std::string> options = {"--without-landlock", "--without-namespaces"};
  return options;
}

// A starter of the render programs (for set_render_program_starter) that starts them as the
// default start does, but as `user` and with `options` after the program's name.
inline auto start_render_programs_as(uid_t user, std::vector<std::string> options) {
  return [user, options](const std::string&, int program_fd, const std::vector<std::string>& argv,
                         int input_fd, int output_fd) -> std::expected<int, std::string> {
    std::vector<std::string> all = {argv.at(0)};
    all.insert(all.end(), options.begin(), options.end());
    all.insert(all.end(), argv.begin() + 1, argv.end());
    std::vector<char*> args;
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    char* no_environment[] = {nullptr};
    const pid_t child = fork();
    if (child < 0) return std::unexpected(std::string("fork failed"));
    if (child == 0) {
      const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (setsid() >= 0 && null_fd >= 0 && dup2(input_fd, STDIN_FILENO) >= 0 &&
          dup2(output_fd, STDOUT_FILENO) >= 0 && dup2(null_fd, STDERR_FILENO) >= 0 &&
          become_user(user))
        fexecve(program_fd, args.data(), no_environment);
      _exit(127);
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0) return std::unexpected(std::string("pidfd_open failed"));
    return pidfd;
  };
}

// A 0600 file of `user`'s outside the homes and the temporary folders, where only the program's
// confinement keeps the program from it: below /srv or /opt where this process may make one, else
// in a temporary folder. Removed with its folder.
class UsersFileElsewhere {
 public:
  explicit UsersFileElsewhere(uid_t user) {
    for (const char* base : {"/srv", "/opt", "/var/tmp", "/tmp"}) {
      folder_ = std::string(base) + "/vornakite-probe-" + std::to_string(getpid()) + "-" +
                std::to_string(user);
      if (mkdir(folder_.c_str(), 0755) == 0) break;
      folder_.clear();
    }
    if (folder_.empty()) return;
    path_ = folder_ + "/kept-secret";
    std::ofstream(path_) << "secret";
    chmod(path_.c_str(), 0600);
    (void)!chown(path_.c_str(), user, user);
  }
  ~UsersFileElsewhere() {
    if (!path_.empty()) unlink(path_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  UsersFileElsewhere(const UsersFileElsewhere&) = delete;
  UsersFileElsewhere& operator=(const UsersFileElsewhere&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

inline int machine_pid_max() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  int pid_max = 32768;
  in >> pid_max;
  return pid_max;
}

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
      "signal to another process",
  };
  return names;
}
// Refused where the program is in its empty root (no other process has an id there, and the bound
// on threads is counted there); Landlock alone lets any process ask any other its processors, and
// bounds no threads.
inline const std::vector<std::string>& refused_in_the_empty_root() {
  static const std::vector<std::string> names = {"sched_getaffinity of another process",
                                                 "500 threads"};
  return names;
}
// What the program must still do for itself.
inline const std::vector<std::string>& kept_probes() {
  static const std::vector<std::string> names = {"signal to itself", "thread", "32 threads"};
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

// Runs the probe through `run` with `options` from a throwaway parent, as `user`, as described at
// the top; `elsewhere` is the user's file outside the homes.
inline ProbeRun probe_render_program(const RenderProgramRun& run, std::vector<std::string> options,
                                     uid_t user, const std::string& elsewhere) {
  ProbeRun result;
  int report[2];
  if (pipe(report) != 0) return result;
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    if (!become_user(user)) _exit(120);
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
        options.push_back("--probe-open=" + elsewhere);
        options.push_back("--probe-pid-max=" + std::to_string(machine_pid_max()));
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

// The probe from inside a kind's render program, as each user and with each of its file layers:
// everything tried is refused, nothing reached the terminal, the parent was neither stopped nor
// killed and its state is as it was; the program still signals itself and makes the threads a
// decoder may use. In its empty root the user's files are not even found (stat, O_PATH, access),
// no other process answers, and threads past the bound are refused; Landlock alone refuses every
// read of them. With neither layer the program refuses to work at all.
inline void expect_render_program_confined(const RenderProgramRun& run) {
  for (const uid_t user : render_users()) {
    SCOPED_TRACE("as user " + std::to_string(user));
    const UsersFileElsewhere elsewhere(user);
    ASSERT_FALSE(elsewhere.path().empty());
    const auto layers = render_layers(user);
    ASSERT_FALSE(layers.empty()) << "no file layer on this kernel";
    for (const auto& layer : layers) {
      SCOPED_TRACE(layer.name);
      std::vector<std::string> options = {"--probe"};
      options.insert(options.end(), layer.options.begin(), layer.options.end());
      const ProbeRun got = probe_render_program(run, options, user, elsewhere.path());
      EXPECT_FALSE(got.parent_stopped);
      EXPECT_FALSE(got.parent_killed);
      EXPECT_EQ(got.parent_changes, "");
      EXPECT_FALSE(got.typed);
      std::vector<std::string> refused = refused_probes();
      if (layer.empty_root) {
        refused.insert(refused.end(), refused_in_the_empty_root().begin(),
                       refused_in_the_empty_root().end());
      }
      for (const auto& name : refused) {
        ASSERT_TRUE(got.went_through.contains(name)) << name << "\n" << got.report;
        EXPECT_FALSE(got.went_through.at(name)) << name << " went through";
      }
      for (const auto& name : kept_probes()) {
        ASSERT_TRUE(got.went_through.contains(name)) << name << "\n" << got.report;
        EXPECT_TRUE(got.went_through.at(name)) << name << " was refused";
      }
      // The session's terminal, the files left in /dev/shm, beside the working folder and
      // outside the homes.
      std::size_t files = 0;
      for (const auto& [name, went] : got.went_through) {
        if (name.starts_with("opening ")) {
          ++files;
          EXPECT_FALSE(went) << name << " went through";
        } else if (layer.empty_root && (name.starts_with("stat ") || name.starts_with("O_PATH ") ||
                                        name.starts_with("access "))) {
          EXPECT_FALSE(went) << name << " went through";
        }
      }
      EXPECT_EQ(files, 4u) << got.report;
      EXPECT_TRUE(got.went_through.contains("stat " + elsewhere.path())) << got.report;
      EXPECT_EQ(got.went_through.size(), refused_probes().size() +
                                             refused_in_the_empty_root().size() +
                                             kept_probes().size() + 4 * files)
          << got.report;
    }
    // No layer: the program answers that it could not confine itself and probes nothing.
    std::vector<std::string> options = {"--probe"};
    options.insert(options.end(), no_layer_options().begin(), no_layer_options().end());
    const ProbeRun got = probe_render_program(run, options, user, elsewhere.path());
    EXPECT_TRUE(got.went_through.empty()) << "with neither layer:\n" << got.report;
  }
}

namespace probe_detail {

// Waits for every process below this one (a reaper: PR_SET_CHILD_SUBREAPER) to end, for no
// longer than `limit`; answers a line for each as it ended ("<name> killed by <signal>" or "<name>
// exited <status>"), `vault` named "vault" and the rest "program", and kills the program's session
// `session` and answers "still running" where some of it outlived the limit.
inline std::vector<std::string> reap_all(pid_t vault, pid_t session,
                                         std::chrono::steady_clock::duration limit) {
  std::vector<std::string> ended;
  const auto until = std::chrono::steady_clock::now() + limit;
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0) break;
    if (pid > 0) {
      ended.push_back(std::string(pid == vault ? "vault " : "program ") +
                      (WIFSIGNALED(status) ? "killed by " + std::to_string(WTERMSIG(status))
                                           : "exited " + std::to_string(WEXITSTATUS(status))));
      continue;
    }
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      ended.push_back("still running");
      if (session > 0) kill(-session, SIGKILL);
      while (waitpid(-1, &status, 0) > 0) {
      }
      break;
    }
    // The next child's end, or the limit.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{
        static_cast<time_t>(seconds.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    sigtimedwait(&child, nullptr, &wait);
  }
  std::sort(ended.begin(), ended.end());
  return ended;
}

// Starts `program` (its path) with `options` and a one-byte sealed memory file as its input, its
// answer on `answer`, from this process, in a session of its own, with an empty environment.
inline pid_t start_program(const std::string& program, const std::vector<std::string>& options,
                           int answer, int close_first = -1) {
  const int input = memfd_create("vornakite-probe-input", MFD_CLOEXEC);
  if (input < 0 || write(input, "%", 1) != 1) return -1;
  lseek(input, 0, SEEK_SET);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), options.begin(), options.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (close_first >= 0) close(close_first);
    char* no_environment[] = {nullptr};
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (setsid() >= 0 && dup2(input, STDIN_FILENO) >= 0 && dup2(answer, STDOUT_FILENO) >= 0 &&
        dup2(null_fd, STDERR_FILENO) >= 0)
      execve(program.c_str(), args.data(), no_environment);
    _exit(127);
  }
  close(input);
  return pid;
}

}  // namespace probe_detail

// The render program at `program`, as each user and with each of its file layers, ends with the
// vault that started it: killed with the vault while it waits for ever once confined (its timer
// signals held back, so that only its parent-death signal can end it), and at once, by itself,
// where the vault was gone before it started (nobody to read its answer). A reaper of the test's
// collects every process of the program; the limit on that wait only keeps a failing run from
// hanging.
inline void expect_render_program_ends_with_its_vault(const std::string& program) {
  constexpr auto kLimit = std::chrono::seconds(10);
  for (const uid_t user : render_users()) {
    for (const auto& layer : render_layers(user)) {
      for (const bool gone_first : {false, true}) {
        SCOPED_TRACE("as user " + std::to_string(user) + ", " + layer.name +
                     (gone_first ? ", vault gone before the start" : ", vault killed"));
        std::vector<std::string> options = layer.options;
        options.push_back("--fault=hang");
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        const pid_t reaper = fork();
        ASSERT_GE(reaper, 0);
        if (reaper == 0) {
          close(report[0]);
          prctl(PR_SET_CHILD_SUBREAPER, 1);
          sigset_t child;
          sigemptyset(&child);
          sigaddset(&child, SIGCHLD);
          sigprocmask(SIG_BLOCK, &child, nullptr);
          // The vault tells the program's id and, once the program holds, that it does.
          int told[2];
          if (pipe2(told, O_CLOEXEC) != 0) _exit(1);
          const pid_t vault = fork();
          if (vault == 0) {
            close(told[0]);
            sigprocmask(SIG_UNBLOCK, &child, nullptr);
            if (!become_user(user)) _exit(120);
            int answer[2];
            if (pipe2(answer, O_CLOEXEC) != 0) _exit(121);
            pid_t started = -1;
            if (gone_first) {
              // The starter (as the launcher would) waits for the vault to be gone (its end of
              // `held` closes with it), then starts the program with an answer pipe nobody reads
              // any more, and stays: the program's parent lives, only its vault is gone. The
              // starter tells the program's id and ends as the program did (9: killed).
              int held[2];
              if (pipe2(held, O_CLOEXEC) != 0) _exit(122);
              started = fork();
              if (started == 0) {
                close(held[1]);
                close(answer[0]);
                char byte;
                while (read(held[0], &byte, 1) > 0) {
                }
                const pid_t program_pid = probe_detail::start_program(program, options, answer[1]);
                close(answer[1]);
                (void)!write(told[1], &program_pid, sizeof program_pid);
                close(told[1]);
                int ended = 0;
                if (program_pid < 0 || waitpid(program_pid, &ended, 0) != program_pid) _exit(123);
                _exit(WIFSIGNALED(ended) ? WTERMSIG(ended) : 100 + WEXITSTATUS(ended));
              }
              (void)!write(told[1], &started, sizeof started);
              _exit(0);
            }
            started = probe_detail::start_program(program, options, answer[1]);
            close(answer[1]);
            (void)!write(told[1], &started, sizeof started);
            char line[16] = {};
            const ssize_t n = read(answer[0], line, sizeof line - 1);
            if (n > 0 && std::string_view(line, static_cast<std::size_t>(n)) == "holding\n")
              (void)!write(told[1], "h", 1);
            for (;;) pause();
          }
          close(told[1]);
          // The program's id: from the vault, or (gone first) from the starter.
          pid_t started = -1;
          bool got_pid = read(told[0], &started, sizeof started) == sizeof started;
          if (gone_first) got_pid = read(told[0], &started, sizeof started) == sizeof started;
          std::string out;
          if (gone_first) {
            // The vault has gone; the starter tells the program it started.
            (void)waitpid(vault, nullptr, 0);
            out += "vault exited 0\n";
          } else {
            char byte = 0;
            if (read(told[0], &byte, 1) == 1 && byte == 'h') {
              kill(vault, SIGKILL);
            } else {
              out += "never held\n";
              kill(vault, SIGKILL);
            }
          }
          close(told[0]);
          for (const auto& line : probe_detail::reap_all(vault, got_pid ? started : -1, kLimit))
            out += line + "\n";
          (void)!write(report[1], out.data(), out.size());
          _exit(0);
        }
        close(report[1]);
        std::string out;
        char chunk[512];
        for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;)
          out.append(chunk, static_cast<std::size_t>(n));
        close(report[0]);
        int status = 0;
        ASSERT_EQ(waitpid(reaper, &status, 0), reaper);
        EXPECT_EQ(out.find("still running"), std::string::npos) << out;
        EXPECT_EQ(out.find("never held"), std::string::npos) << out;
        // Every process of the program killed (by its parent-death signal, or by itself for a
        // vault gone first: its starter ends with the program's signal as its status).
        std::istringstream lines(out);
        std::size_t programs = 0;
        for (std::string line; std::getline(lines, line);) {
          if (!line.starts_with("program ")) continue;
          ++programs;
          EXPECT_EQ(line, gone_first ? "program exited 9" : "program killed by 9") << out;
        }
        EXPECT_GE(programs, 1u) << out;
        EXPECT_NE(out.find(gone_first ? "vault exited 0" : "vault killed by 9"), std::string::npos)
            << out;
      }
    }
  }
}

}  // namespace vk::test
