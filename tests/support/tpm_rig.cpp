/*
 * Runs a private D-Bus session bus, the swtpm simulator and the tpm2-abrmd broker as child
 * processes for tests that need a TPM. They start in that order, each waited for until it is
 * ready, because the broker needs the bus address and the simulator's port. Once all three are up,
 * DBUS_SESSION_BUS_ADDRESS in the test process points at the private bus until the destructor
 * restores the old value. The children log to files in dir_, whose text goes into start-up errors.
 * The simulator and broker can be replaced while the bus keeps running.
 */
#include "vk/test/tpm_rig.hpp"

#include "vk/test/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vk::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string find_program(const std::string& name) {
  std::string found = find_program_on_path(name, "/usr/sbin:/sbin:/usr/bin:/bin");
  if (found.empty()) throw std::runtime_error("tpm rig: program not found: " + name);
  return found;
}

// Starts a child with the given extra environment entries (NAME=value, overriding inherited
// ones). Everything the child needs is prepared before fork, so the child only calls
// async-signal-safe functions until exec. The child dies with the test process.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            int stdout_fd, int stderr_fd) {
  const std::string program = find_program(argv.at(0));
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name keeps its "=", so an extra "HOME=/b" replaces "HOME=/a" but "HOMEX=/b" does not.
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const auto& extra : extra_env) {
      if (extra.compare(0, name.size(), name) == 0) overridden = true;
    }
    if (!overridden) env_strings.push_back(entry);
  }
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> args;
  // execve takes non-const pointers but does not write through them. The pointers stay valid
  // because argv and env_strings are left alone until the fork.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("tpm rig: fork failed");
  if (pid == 0) {
    // The signal is tied to the thread that called spawn, not to the whole process: if that thread
    // ends, the child is killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // An empty standard input keeps a child from waiting on the terminal of the test run.
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    // A negative descriptor leaves the child with the stream it inherited.
    if (stdout_fd >= 0) dup2(stdout_fd, 1);
    if (stderr_fd >= 0) dup2(stderr_fd, 2);
    execve(program.c_str(), args.data(), envp.data());
    // A failed exec shows up as exit status 127. _exit skips the exit handlers and stream buffers
    // copied from the test process.
    _exit(127);
  }
  return pid;
}

bool exited(pid_t pid) {
  int status = 0;
  // A true result also reaps the child, after which its pid may be reused, so callers set their
  // pid field to -1. waitpid returns 0 while the child is still running.
  return waitpid(pid, &status, WNOHANG) == pid;
}

int open_log(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("tpm rig: cannot open log " + path.string());
  return fd;
}

// Runs a program to completion and returns its exit status and standard output.
std::pair<int, std::string> run_capture(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& extra_env, int stderr_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("tpm rig: pipe failed");
  const pid_t pid = spawn(argv, extra_env, fds[1], stderr_fd);
  // The read loop ends only when no write end is open, so this process must give up its own.
  close(fds[1]);
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the output is drained; a child with more output than the pipe holds would
  // otherwise block on writing while this process waits for it.
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status; 128 makes it count as a failure.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, out};
}

// The answer holds only for the moment of the call, since the port is released again before
// returning. That is why start_simulator() checks afterwards who really holds it.
bool port_free(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool process_listens_on(pid_t pid, int port) {
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  std::set<std::string> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (local == wanted && state == "0A") sockets.insert("socket:[" + inode + "]");  // 0A: LISTEN
  }
  if (sockets.empty()) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  // A process that has gone or may not be inspected sets ec and gives false. A descriptor closed
  // during the walk sets only link_ec and is skipped.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec && sockets.count(target.string()) > 0) return true;
  }
  return false;
}

TpmRig::TpmRig() {
  // Copied into a string because the pointer from getenv may not survive the setenv below.
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    had_previous_bus_address_ = true;
    previous_bus_address_ = previous;
  }
  try {
    start_bus();
    start_simulator();
    start_broker();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the children already started are
    // stopped here.
    const std::string text = logs();
    stop_simulator_and_broker();
    stop_child(bus_pid_);
    throw std::runtime_error("tpm rig failed to start\n" + text);
  }
  // Set last, so a failed start leaves the environment of the test process as it was.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

TpmRig& TpmRig::shared() {
  // Built on the first call and destroyed at program exit. If the constructor throws, the next
  // call tries again.
  static TpmRig rig;
  return rig;
}

TpmRig::~TpmRig() {
  stop_simulator_and_broker();
  stop_child(bus_pid_);
  if (had_previous_bus_address_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_bus_address_.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

void TpmRig::start_bus() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("tpm rig: pipe failed");
  const int log = open_log(dir_.path() / "dbus.log");
  // --nofork keeps the daemon as the direct child, so bus_pid_ stays the right process to stop.
  // The address is printed to descriptor 1, which is the pipe.
  bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, fds[1], log);
  close(fds[1]);
  close(log);
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The address may arrive in pieces, so reading goes on until a newline, within 10 seconds
  // overall.
  while (line.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The test for left <= 0 must come first, because poll would wait without limit on a negative
    // timeout.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[256];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  const auto end = line.find('\n');
  if (end == std::string::npos) throw std::runtime_error("tpm rig: dbus-daemon gave no address");
  bus_address_ = line.substr(0, end);
}

void TpmRig::start_simulator() {
  // Each start gets its own empty state folder, "state-1", then "state-2", so a new simulator
  // inherits nothing from the one before. The port attempts within one start share it.
  ++state_generation_;
  state_dir_ = dir_.path() / ("state-" + std::to_string(state_generation_));
  std::filesystem::create_directories(state_dir_);
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> pick(10000, 29999);
  // Tries ports until a simulator holds one, for as long as a loaded machine may need: a start
  // that fails at once (a port lost to another test, no process to be had for a moment) is
  // tried again a little later rather than twenty times within a few milliseconds.
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  for (bool first = true; first || Clock::now() < give_up; first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Doubling gives an even port from 20000 to 59998, with the odd one above it for the control
    // channel. Pairs such as 20000/20001 and 20002/20003 cannot overlap by half.
    const int port = pick(random) * 2;
    if (!port_free(port) || !port_free(port + 1)) continue;
    const int log = open_log(dir_.path() / "swtpm.out");
    const std::string ports = "127.0.0.1";
    simulator_pid_ = spawn(
        {"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state_dir_.string(), "--server",
         "type=tcp,port=" + std::to_string(port) + ",bindaddr=" + ports, "--ctrl",
         "type=tcp,port=" + std::to_string(port + 1) + ",bindaddr=" + ports, "--flags",
         "not-need-init,startup-clear", "--log", "file=" + (dir_.path() / "swtpm.log").string()},
        {}, log, log);
    close(log);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (exited(simulator_pid_)) {
        // The child is already reaped, so stop_child below must not be given its old pid.
        simulator_pid_ = -1;
        break;  // most likely lost the port to someone else: pick another
      }
      // Ours only when our child holds both listeners: a connect would also succeed against a
      // stranger (another test's simulator) that bound the port after the free-port check.
      if (process_listens_on(simulator_pid_, port) &&
          process_listens_on(simulator_pid_, port + 1)) {
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After a 10-second timeout the child is still running and has to go before the next attempt
    // overwrites its pid.
    stop_child(simulator_pid_);
  }
  throw std::runtime_error("tpm rig: swtpm did not start\n" + logs());
}

// Needs bus_address_ and port_, so the bus and the simulator must be up.
void TpmRig::start_broker() {
  std::vector<std::string> argv = {"tpm2-abrmd", "--session",
                                   "--tcti=swtpm:host=127.0.0.1,port=" + std::to_string(port_)};
  // The broker refuses root unless told; CI runs as root.
  if (geteuid() == 0) argv.push_back("--allow-root");
  // Passed explicitly because, during construction, the variable in the test process does not yet
  // name the private bus.
  const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_address_};
  const int log = open_log(dir_.path() / "abrmd.log");
  broker_pid_ = spawn(argv, env, log, log);
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    if (exited(broker_pid_)) {
      broker_pid_ = -1;
      close(log);
      throw std::runtime_error("tpm rig: tpm2-abrmd exited");
    }
    // The bus itself answers this question, so it works before the broker is ready. The error
    // output of these probes lands in abrmd.log too.
    const auto [status, out] =
        run_capture({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                     "string:com.intel.tss2.Tabrmd"},
                    env, log);
    // The broker takes its bus name before it exports the connection object; a client that
    // comes in between is told the object does not exist. Ready once the object answers.
    if (status == 0 && out.find("boolean true") != std::string::npos) {
      const auto [exported, methods] =
          run_capture({"dbus-send", "--session", "--print-reply", "--dest=com.intel.tss2.Tabrmd",
                       "/com/intel/tss2/Tabrmd/Tcti", "org.freedesktop.DBus.Introspectable.Introspect"},
                      env, log);
      if (exported == 0 && methods.find("CreateConnection") != std::string::npos) {
        close(log);
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(log);
  // broker_pid_ stays set, so the constructor's catch block or the destructor can still stop the
  // broker.
  throw std::runtime_error("tpm rig: tpm2-abrmd did not export its connection object");
}

void TpmRig::stop_simulator_and_broker() {
  // The broker is a client of the simulator, so it goes first.
  stop_child(broker_pid_);
  stop_child(simulator_pid_);
}

// The bus and its address stay the same, but the simulator has a fresh state and usually another
// port, so connections made through the old broker are dead.
void TpmRig::replace_chip() {
  stop_simulator_and_broker();
  start_simulator();
  start_broker();
}

// Drops the tool's standard output and appends its errors to tools.log, which logs() does not
// include. A program that cannot be found throws; one that runs and fails gives a nonzero status.
int TpmRig::run_tool(const std::vector<std::string>& argv) {
  const int log = open_log(dir_.path() / "tools.log");
  const auto [status, out] = run_capture(
      argv, {"DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "TPM2TOOLS_TCTI=" + tcti()}, log);
  close(log);
  return status;
}

std::string TpmRig::logs() const {
  std::string text;
  for (const char* name : {"dbus.log", "swtpm.out", "swtpm.log", "abrmd.log"}) {
    text += std::string("--- ") + name + "\n" + read_text_file(dir_.path() / name);
  }
  return text;
}

}  // namespace vk::test
