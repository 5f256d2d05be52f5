// The confinement module, used in forked children as a program uses it: what an empty root
// holds and hides, which processes and network it leaves in sight, the bound on tasks, how its
// two processes end together, when the layer is unavailable, and what a Landlock ruleset made from
// a rule table allows. Every case runs as this process's user and, where that is root, as the
// plain user 65534 too.
#include "vk/base/confinement.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vk/test/temp_dir.hpp"

namespace vk::base {
namespace {

constexpr uid_t kPlainUser = 65534;

// The users a case runs as: this process's own, and the plain user when this one is root.
std::vector<uid_t> users() {
  std::vector<uid_t> all = {geteuid()};
  if (geteuid() == 0) all.push_back(kPlainUser);
  return all;
}

// Becomes `user` as a program started by that user would be: no supplementary groups, and
// dumpable (a change of ids makes a process non-dumpable; starting a program makes it dumpable
// again).
bool become(uid_t user) {
  if (user == geteuid()) return true;
  return setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 &&
         setresuid(user, user, user) == 0 && prctl(PR_SET_DUMPABLE, 1) == 0;
}

struct ChildRun {
  std::map<std::string, std::string> report;  // "key<tab>value" lines the child wrote
  std::string text;
  int status = -1;  // the wait status of the process the test started
};

// Runs `body` in a child of the test as `user`; `body` writes its report to `out` and answers the
// exit code. The report is read to its end (the child's processes have closed the pipe) before
// the child is collected.
ChildRun run_as(uid_t user, const std::function<int(int out)>& body) {
  ChildRun run;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    if (!become(user)) _exit(120);
    _exit(body(pipe_fds[1]));
  }
  close(pipe_fds[1]);
  char chunk[4096];
  for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.text.append(chunk, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  while (waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
  }
  std::istringstream lines(run.text);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    run.report[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return run;
}

void say(int out, const std::string& key, const std::string& value) {
  const std::string line = key + "\t" + value + "\n";
  (void)!write(out, line.data(), line.size());
}

std::string error_of(int result) {
  return result >= 0 ? "ok" : std::strerror(errno);
}

std::string listing(const char* folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return std::string("unlistable: ") + std::strerror(errno);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

void say_result(int out, const std::string& key, const EmptyRootResult& result) {
  say(out, key,
      std::to_string(static_cast<int>(result.outcome)) + " " + result.step + " " +
          std::strerror(result.error));
}

constexpr const char* kEntered = "0";
constexpr const char* kUnavailable = "1";

// A folder of the test's, reachable by every user, holding a folder to bind (with a file), a file
// to bind, and a 0600 file of `owner` outside both.
struct Fixture {
  vk::test::TempDir dir;
  std::string shown, shown_file, hidden;
  explicit Fixture(uid_t owner) {
    shown = (dir / "shown").string();
    shown_file = (dir / "shown-file").string();
    hidden = (dir / "hidden").string();
    std::filesystem::create_directories(shown);
    std::filesystem::create_directories(hidden);
    std::ofstream(shown + "/inside") << "bound";
    std::ofstream(shown_file) << "bound file";
    std::ofstream(hidden + "/secret") << "secret";
    chmod(dir.path().c_str(), 0755);
    chmod(hidden.c_str(), 0755);
    chmod((hidden + "/secret").c_str(), 0600);
    (void)!chown((hidden + "/secret").c_str(), owner, owner);
  }
};

std::string top_folders(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

std::string contents(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::string("unreadable: ") + std::strerror(errno);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Inside: the given folder and file bound read-only where they were, the three devices, and
// nothing else: the root itself takes nothing new, the file outside the binds is found by no
// call, there is no /proc, no capability, the process is process 1 with its own ids, and an alarm
// set before goes on.
TEST(EmptyRootTest, HoldsOnlyItsBindsAndDevices) {
  for (const uid_t user : users()) {
    SCOPED_TRACE("as user " + std::to_string(user));
    Fixture fixture(user);
    const auto got = run_as(user, [&](int out) {
      alarm(600);
      EmptyRoot wanted;
      wanted.binds = {
          {fixture.shown}, {fixture.shown_file}, {fixture.dir.path().string() + "/none"}};
      const EmptyRootResult result = enter_empty_root(wanted);
      say_result(out, "outcome", result);
      if (!result.entered()) return 1;
      say(out, "pid", std::to_string(getpid()));
      say(out, "uid", std::to_string(getuid()) + "/" + std::to_string(geteuid()));
      say(out, "alarm", alarm(0) > 0 ? "set" : "none");
      say(out, "root", listing("/"));
      say(out, "dev", listing("/dev"));
      say(out, "bound", contents(fixture.shown + "/inside"));
      say(out, "bound-file", contents(fixture.shown_file));
      say(out, "write-bound",
          error_of(open((fixture.shown + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
      say(out, "make-in-root", error_of(mkdir("/new", 0700)));
      const std::string secret = fixture.hidden + "/secret";
      struct stat st {};
      say(out, "stat", error_of(stat(secret.c_str(), &st)));
      say(out, "O_PATH", error_of(open(secret.c_str(), O_PATH | O_CLOEXEC)));
      say(out, "access", error_of(access(secret.c_str(), F_OK)));
      say(out, "proc", error_of(open("/proc/self/status", O_RDONLY | O_CLOEXEC)));
      const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
      say(out, "null", null_fd >= 0 && write(null_fd, "x", 1) == 1 ? "written" : "refused");
      const int zero_fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
      char byte = 1;
      say(out, "zero",
          zero_fd >= 0 && read(zero_fd, &byte, 1) == 1 && byte == 0 ? "read" : "refused");
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
      syscall(SYS_capget, &header, caps);
      say(out, "capabilities",
          caps[0].permitted == 0 && caps[1].permitted == 0 && caps[0].effective == 0 &&
                  prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN) == 0
              ? "none"
              : "some");
      say(out, "dumpable", std::to_string(prctl(PR_GET_DUMPABLE)));
      return 7;
    });
    ASSERT_EQ(got.report.count("outcome"), 1u) << got.text;
    ASSERT_TRUE(got.report.at("outcome").starts_with(kEntered)) << got.text;
    // Root runs as the plain user inside (EmptyRoot::root_runs_as).
    const std::string id = std::to_string(user == 0 ? kPlainUser : user);
    const std::map<std::string, std::string> expected = {
        {"pid", "1"},
        {"uid", id + "/" + id},
        {"alarm", "set"},
        // The fixture's top folder holds the binds; the rest of the machine is not there.
        {"root", top_folders({fixture.dir.path().relative_path().begin()->string(), "dev"})},
        {"dev", "null,urandom,zero"},
        {"bound", "bound"},
        {"bound-file", "bound file"},
        {"write-bound", std::strerror(EROFS)},
        {"make-in-root", std::strerror(EROFS)},
        {"stat", std::strerror(ENOENT)},
        {"O_PATH", std::strerror(ENOENT)},
        {"access", std::strerror(ENOENT)},
        {"proc", std::strerror(ENOENT)},
        {"null", "written"},
        {"zero", "read"},
        {"capabilities", "none"},
        {"dumpable", "0"},
    };
    for (const auto& [key, value] : expected) {
      ASSERT_EQ(got.report.count(key), 1u) << key << "\n" << got.text;
      EXPECT_EQ(got.report.at(key), value) << key;
    }
    // The caller's own process ended as its child did.
    EXPECT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 7) << got.status;
  }
}

// No other process of the machine has an id in the namespace: none answers sched_getaffinity
// (which any process may ask of any other) or a signal, whichever id is tried. With its own
// network the process has a loopback interface alone, and that one is down; without it, it
// reaches a listener of the test's on loopback.
TEST(EmptyRootTest, NoOtherProcessOrNetworkIsInSight) {
  std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
  int pid_max = 0;
  pid_max_file >> pid_max;
  ASSERT_GT(pid_max, 1);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  for (const uid_t user : users()) {
    for (const bool own_network : {true, false}) {
      SCOPED_TRACE("as user " + std::to_string(user) + (own_network ? ", own network" : ""));
      const auto got = run_as(user, [&](int out) {
        EmptyRoot wanted;
        wanted.own_network = own_network;
        const EmptyRootResult result = enter_empty_root(wanted);
        say_result(out, "outcome", result);
        if (!result.entered()) return 1;
        std::string answered;
        for (int pid = 2; pid <= pid_max; ++pid) {
          cpu_set_t cpus;
          if (sched_getaffinity(pid, sizeof cpus, &cpus) == 0 || kill(pid, 0) == 0)
            answered += std::to_string(pid) + ",";
        }
        say(out, "answered", answered.empty() ? "none" : answered);
        std::string interfaces;
        if (struct if_nameindex* names = if_nameindex()) {
          for (const struct if_nameindex* at = names; at->if_index != 0; ++at)
            interfaces += std::string(at->if_name) + ",";
          if_freenameindex(names);
        }
        say(out, "interfaces", interfaces);
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        say(out, "connect",
            error_of(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address)));
        return 0;
      });
      ASSERT_TRUE(got.report.count("outcome") && got.report.at("outcome").starts_with(kEntered))
          << got.text;
      EXPECT_EQ(got.report.at("answered"), "none");
      if (own_network) {
        EXPECT_EQ(got.report.at("interfaces"), "lo,");
        EXPECT_EQ(got.report.at("connect"), std::strerror(ENETUNREACH));
      } else {
        EXPECT_EQ(got.report.at("connect"), "ok");
      }
    }
  }
  close(listener);
}

void* wait_forever(void*) {
  for (;;) pause();
}

// Threads and processes inside count against the bound alone (the kernel counts per user
// namespace): the 500th thread is refused well before, while what the bound leaves is there to
// use. Root's own id is never bounded, so root's process runs as the plain user inside.
TEST(EmptyRootTest, TasksAreBoundedInsideTheNamespace) {
  constexpr unsigned kBound = 64;
  for (const uid_t user : users()) {
    SCOPED_TRACE("as user " + std::to_string(user));
    const auto got = run_as(user, [&](int out) {
      EmptyRoot wanted;
      wanted.max_tasks = kBound;
      const EmptyRootResult result = enter_empty_root(wanted);
      say_result(out, "outcome", result);
      if (!result.entered()) return 1;
      unsigned made = 0;
      int refusal = 0;
      for (; made < 500; ++made) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, 64 * 1024);
        pthread_t thread;
        refusal = pthread_create(&thread, &attributes, wait_forever, nullptr);
        pthread_attr_destroy(&attributes);
        if (refusal != 0) break;
      }
      say(out, "made", std::to_string(made));
      say(out, "refusal", refusal == 0 ? "none" : std::strerror(refusal));
      return 0;
    });
    ASSERT_TRUE(got.report.count("outcome") && got.report.at("outcome").starts_with(kEntered))
        << got.text;
    const unsigned made = std::stoul(got.report.at("made"));
    EXPECT_LT(made, kBound);
    // The process itself, and (for a plain user) the caller's own process waiting for it.
    EXPECT_GE(made, kBound - 2);
    EXPECT_EQ(got.report.at("refusal"), std::strerror(EAGAIN));
  }
}

// The caller's own process ends as its child ends: with the child's exit status, or by the signal
// that ended it. A signal that asks the program to end is passed on to the child.
TEST(EmptyRootTest, TheWaitingProcessEndsAsTheChildEnds) {
  struct Case {
    const char* name;
    int (*body)(int out);
    bool exited;
    int value;  // exit status or signal
  };
  const Case cases[] = {
      {"exit 0", [](int) { return 0; }, true, 0},
      {"exit 42", [](int) { return 42; }, true, 42},
      // A fault the kernel signals, with its default action (which the sanitizers leave alone).
      {"a crash", [](int) -> int { __builtin_trap(); }, false, SIGILL},
      {"SIGTERM passed on",
       [](int out) -> int {
         static int told = -1;
         told = out;
         signal(SIGTERM, [](int) {
           say(told, "terminated", "yes");
           _exit(15);
         });
         // The waiting process is asked to end once the child is ready to hear it.
         say(told, "ready", "yes");
         for (;;) pause();
       },
       true, 15},
  };
  for (const uid_t user : users()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " as user " + std::to_string(user));
      int ready[2];
      ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
      const pid_t caller = fork();
      ASSERT_GE(caller, 0);
      if (caller == 0) {
        close(ready[0]);
        if (!become(user)) _exit(120);
        const EmptyRootResult result = enter_empty_root({});
        if (!result.entered()) _exit(121);
        _exit(c.body(ready[1]));
      }
      close(ready[1]);
      std::string report;
      char chunk[256];
      for (ssize_t n; (n = read(ready[0], chunk, sizeof chunk)) > 0;) {
        report.append(chunk, static_cast<std::size_t>(n));
        if (report.find("ready\tyes\n") != std::string::npos) kill(caller, SIGTERM);
      }
      close(ready[0]);
      int status = 0;
      ASSERT_EQ(waitpid(caller, &status, 0), caller);
      if (c.exited) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.value) << status;
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.value) << status;
      }
    }
  }
}

// Killing the caller's own process (as the launcher does at its deadline) ends the child too, by
// its parent-death signal: a reaper of the test's collects both, the child killed, not ended by
// the time it would otherwise have waited.
TEST(EmptyRootTest, TheChildEndsWithItsWaitingProcess) {
  for (const uid_t user : users()) {
    SCOPED_TRACE("as user " + std::to_string(user));
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t reaper = fork();
    ASSERT_GE(reaper, 0);
    if (reaper == 0) {
      close(report[0]);
      prctl(PR_SET_CHILD_SUBREAPER, 1);
      int ready[2];
      if (pipe2(ready, O_CLOEXEC) != 0) _exit(1);
      const pid_t caller = fork();
      if (caller == 0) {
        close(ready[0]);
        if (!become(user) || !enter_empty_root({}).entered()) _exit(121);
        (void)!write(ready[1], "r", 1);
        for (;;) pause();
      }
      close(ready[1]);
      char byte = 0;
      const bool started = read(ready[0], &byte, 1) == 1;
      close(ready[0]);
      if (started) kill(caller, SIGKILL);
      // Every process below the reaper, as each ends.
      std::string ended;
      for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) break;
        ended += (pid == caller ? "caller " : "child ") +
                 (WIFSIGNALED(status) ? "killed by " + std::to_string(WTERMSIG(status))
                                      : "exited " + std::to_string(WEXITSTATUS(status))) +
                 "\n";
      }
      (void)!write(report[1], ended.data(), ended.size());
      _exit(started ? 0 : 2);
    }
    close(report[1]);
    std::string ended;
    char chunk[256];
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;)
      ended.append(chunk, static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(reaper, &status, 0), reaper);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> lines;
    std::istringstream in(ended);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"caller killed by 9", "child killed by 9"}));
  }
}

// Makes unshare of a user namespace fail with EPERM for this process and its children, as a
// kernel that lets no user make one does.
bool refuse_user_namespaces() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Where the kernel lets the process make no user namespace, or the process may mount nothing (it
// runs under Landlock already), nothing of the layer is made: the answer says so, the process goes
// on with the machine's tree in sight, and no capability a namespace gave it stays.
TEST(EmptyRootTest, NothingIsMadeWhereTheLayerIsUnavailable) {
  struct Case {
    const char* name;
    bool (*before)();
    const char* step;
  };
  const Case cases[] = {
      {"no user namespaces", refuse_user_namespaces, "namespaces"},
      {"under Landlock",
       [] {
         LandlockRules rules;
         rules.paths = {{"/", landlock::kReadOnly}};
         return landlock_abi() == 0 || apply_landlock(rules).applied();
       },
       "mount namespace"},
  };
  for (const uid_t user : users()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " as user " + std::to_string(user));
      if (std::string_view(c.step) == "mount namespace" && landlock_abi() == 0) continue;
      const auto got = run_as(user, [&](int out) {
        if (!c.before()) return 1;
        const EmptyRootResult result = enter_empty_root({});
        say(out, "outcome", std::to_string(static_cast<int>(result.outcome)));
        say(out, "step", result.step);
        struct stat st {};
        say(out, "tree", error_of(stat("/etc", &st)));
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
        syscall(SYS_capget, &header, caps);
        say(out, "effective", caps[0].effective == 0 && caps[1].effective == 0 ? "none" : "some");
        return 0;
      });
      ASSERT_EQ(got.report.count("outcome"), 1u) << got.text;
      EXPECT_EQ(got.report.at("outcome"), kUnavailable);
      EXPECT_EQ(got.report.at("step"), c.step);
      EXPECT_EQ(got.report.at("tree"), "ok");
      EXPECT_EQ(got.report.at("effective"), "none");
      EXPECT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 0) << got.status;
    }
  }
}

// ---- Landlock ----------------------------------------------------------------------------------

// Every ABI up to the running kernel's gives a ruleset the kernel takes with every right and scope
// the module says that ABI knows: a right placed at the wrong ABI would be refused as unknown.
TEST(LandlockTest, EveryAbiUpToTheKernelsMakesARuleset) {
  const int kernel = landlock_abi();
  if (kernel == 0) GTEST_SKIP() << "no Landlock";
  for (int abi = 1; abi <= kernel; ++abi) {
    SCOPED_TRACE("ABI " + std::to_string(abi));
    const auto got = run_as(geteuid(), [abi](int out) {
      LandlockRules rules;
      rules.handled_net = ~0ull;
      rules.scopes = ~0ull;
      rules.paths = {{"/", ~0ull}};
      rules.ports = {{443, ~0ull}};
      const LandlockResult result = apply_landlock(rules, abi);
      say(out, "outcome",
          std::to_string(static_cast<int>(result.outcome)) + " " + result.path + " " +
              std::strerror(result.error));
      say(out, "handled", std::to_string(result.handled_fs));
      return 0;
    });
    ASSERT_EQ(got.report.count("outcome"), 1u) << got.text;
    EXPECT_TRUE(got.report.at("outcome").starts_with("0 ")) << got.report.at("outcome");
    EXPECT_EQ(got.report.at("handled"), std::to_string(landlock_fs_rights(abi)));
  }
}

// A ruleset from a table allows what its rules name and nothing else it handles: a folder's rule
// reaches below it, a file's rule is cut to the rights a file takes (or refused, where the caller
// asks), a path that does not exist is left out, and the scopes keep signals inside the domain.
TEST(LandlockTest, RulesAllowOnlyWhatTheyName) {
  if (landlock_abi() == 0) GTEST_SKIP() << "no Landlock";
  vk::test::TempDir dir;
  const std::string readable = (dir / "readable").string();
  const std::string writable = (dir / "writable").string();
  const std::string other = (dir / "other").string();
  for (const auto& folder : {readable, writable, other}) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/file") << "text";
  }
  using namespace landlock;
  struct Case {
    const char* name;
    std::vector<LandlockPath> paths;
    bool refuse_folder_rights_on_files;
    std::map<std::string, std::string> expected;
  };
  const std::string eacces = std::strerror(EACCES);
  const Case cases[] = {
      {"folders",
       {{readable, kReadOnly},
        {writable, kReadOnly | kWriteFile},
        {dir.path().string() + "/none", kReadOnly}},
       false,
       {{"outcome", "0"},
        {"read readable", "ok"},
        {"write readable", eacces},
        {"write writable", "ok"},
        {"read other", eacces},
        {"make in writable", eacces}}},
      {"a file asking for folder rights, cut",
       {{other + "/file", kReadOnly | kMakeReg}},
       false,
       {{"outcome", "0"}, {"read other", "ok"}, {"read readable", eacces}}},
      {"a file asking for folder rights, refused",
       {{other + "/file", kReadOnly | kMakeReg}},
       true,
       {{"outcome", "3 " + other + "/file"}, {"read readable", "ok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run_as(geteuid(), [&](int out) {
      LandlockRules rules;
      rules.paths = c.paths;
      rules.refuse_folder_rights_on_files = c.refuse_folder_rights_on_files;
      const LandlockResult result = apply_landlock(rules);
      say(out, "outcome",
          std::to_string(static_cast<int>(result.outcome)) +
              (result.path.empty() ? "" : " " + result.path));
      const auto opened = [](const std::string& path, int flags) {
        const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        return error_of(fd);
      };
      say(out, "read readable", opened(readable + "/file", O_RDONLY));
      say(out, "write readable", opened(readable + "/file", O_WRONLY));
      say(out, "write writable", opened(writable + "/file", O_WRONLY));
      say(out, "read other", opened(other + "/file", O_RDONLY));
      say(out, "make in writable", opened(writable + "/new", O_WRONLY | O_CREAT));
      return 0;
    });
    for (const auto& [key, value] : c.expected) {
      ASSERT_EQ(got.report.count(key), 1u) << key << "\n" << got.text;
      EXPECT_EQ(got.report.at(key), value) << key;
    }
  }
}

// Scopes and ports where the kernel has them: a signal to a process outside the domain is
// refused while one to the process itself goes on, and a TCP port is bound only where a rule
// allows it.
TEST(LandlockTest, ScopesAndPortsWhereTheKernelHasThem) {
  const int abi = landlock_abi();
  if (abi < 6) GTEST_SKIP() << "no Landlock scopes";
  // A port free now, and the one after it, which no rule names.
  std::uint16_t allowed = 0;
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    allowed = ntohs(address.sin_port);
    close(fd);
  }
  const std::uint16_t other = allowed == 65535 ? 1024 : allowed + 1;
  const auto got = run_as(geteuid(), [&](int out) {
    LandlockRules rules;
    rules.handled_fs = 0;
    rules.handled_net = landlock::kBindTcp;
    rules.scopes = landlock::kScopeSignal;
    rules.ports = {{allowed, landlock::kBindTcp}};
    const LandlockResult result = apply_landlock(rules);
    say(out, "outcome", std::to_string(static_cast<int>(result.outcome)));
    say(out, "signal parent", error_of(kill(getppid(), 0)));
    say(out, "signal itself", error_of(kill(getpid(), 0)));
    const auto bind_port = [](std::uint16_t port) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      const std::string answer = error_of(bound);
      close(fd);
      return answer;
    };
    say(out, "bind allowed", bind_port(allowed));
    say(out, "bind other", bind_port(other));
    return 0;
  });
  ASSERT_EQ(got.report.count("outcome"), 1u) << got.text;
  EXPECT_EQ(got.report.at("outcome"), "0");
  EXPECT_EQ(got.report.at("signal parent"), std::strerror(EPERM));
  EXPECT_EQ(got.report.at("signal itself"), "ok");
  EXPECT_EQ(got.report.at("bind allowed"), "ok");
  EXPECT_EQ(got.report.at("bind other"), std::strerror(EACCES));
}

}  // namespace
}  // namespace vk::base
