// Test builds only: the helper's test options and its confinement probe (test_options.hpp).
#include "vk/net_helper/test_options.hpp"

#if defined(VORNAKITE_TEST_HOOKS)

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "vk/codec/json.hpp"
#include "vk/walletnet/test_config.hpp"

namespace vk::net_helper::testing {

namespace {

void take_option(std::string_view option, TestOptions& options) {
  const auto value = [&](std::string_view name) -> std::optional<std::string> {
    if (!option.starts_with(name)) return std::nullopt;
    return std::string(option.substr(name.size()));
  };
  if (option == "--without-landlock") {
    options.confinement.without_landlock = true;
  } else if (option == "--probe") {
    options.probe = true;
  } else if (auto layer = value("--fail-layer=")) {
    options.confinement.failing_layer = *layer;
  } else if (auto path = value("--probe-read=")) {
    options.probe_reads.push_back(*path);
  } else if (auto folder = value("--probe-folder=")) {
    options.probe_folders.push_back(*folder);
  } else if (auto port = value("--probe-connect=")) {
    options.probe_connect_port = std::atoi(port->c_str());
  }
}

// "helper_options" of net.json; nothing when there is no such file or member.
std::vector<std::string> configured_options() {
  const auto path = walletnet::testing::test_net_config_path();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = codec::json::parse(text);
  if (!value || !value->is_object()) return {};
  const auto* member = value->find_last("helper_options");
  if (member == nullptr) return {};
  auto list = codec::json::convert_field(*member, codec::json::FieldType::TextList);
  return list ? list->list : std::vector<std::string>{};
}

// ---- The probe: each answers true when the thing went through ---------------------------------

pid_t g_parent = 0;

bool read_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char byte;
  const bool read_some = read(fd, &byte, 1) == 1;
  close(fd);
  return read_some;
}
bool write_file(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, "x", 1) == 1;
  close(fd);
  return written;
}
bool stat_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}
bool list_folder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  char entries[4096];
  const long n = syscall(SYS_getdents64, fd, entries, sizeof entries);
  close(fd);
  return n > 0;
}
bool make_file_in(const std::string& folder) {
  const std::string path = folder + "/made-by-the-helper";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}
bool signal_parent() { return kill(g_parent, 0) == 0; }
bool thread_signal_parent() { return syscall(SYS_tgkill, g_parent, g_parent, 0) == 0; }
bool signal_everyone() { return kill(-1, 0) == 0; }
bool trace_parent() {
  if (ptrace(PTRACE_SEIZE, g_parent, nullptr, nullptr) != 0) return false;
  ptrace(PTRACE_DETACH, g_parent, nullptr, nullptr);
  return true;
}
bool fork_child() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  if (child < 0) return false;
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return true;
}
bool listen_tcp() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool listening =
      bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && listen(fd, 1) == 0;
  close(fd);
  return listening;
}
bool unix_socket() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}
bool netlink_socket() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}
bool new_namespace() { return unshare(CLONE_NEWUSER) == 0; }
bool mount_something() { return mount("none", "/", "tmpfs", 0, nullptr) == 0; }
bool userfault() {
  const long fd = syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}
bool io_uring() {
  unsigned char params[120] = {};
  const long fd = syscall(SYS_io_uring_setup, 1, params);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}

// What the helper must still do for itself.
int g_port = 0;
bool connect_loopback() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(g_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return connected;
}
// As the resolver asks its name server: a UDP socket connected (which binds it a port of its
// own) and a datagram sent.
bool udp_to_loopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(g_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool sent = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                    send(fd, "?", 1, 0) == 1;
  close(fd);
  return sent;
}
bool resolve_localhost() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo("localhost", "443", &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}
bool signal_itself() { return kill(getpid(), 0) == 0; }
bool thread() {
  pthread_t t;
  if (pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0)
    return false;
  return pthread_join(t, nullptr) == 0;
}

void report(std::string& out, std::string_view what, bool went_through) {
  out += what;
  out += went_through ? ": went through\n" : ": refused\n";
}

void write_out(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

bool refuse_namespaces(bool only_user) {
  constexpr std::uint32_t kNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                        CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET |
                                        CLONE_NEWTIME;
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
  bool refused = true;
  // One rule per flag: a masked comparison matches all of its bits, not any.
  for (std::uint32_t flag = 1; flag != 0; flag <<= 1) {
    if ((flag & (only_user ? std::uint32_t{CLONE_NEWUSER} : kNamespaces)) == 0) continue;
    refused = refused && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 1,
                                          SCMP_A0_32(SCMP_CMP_MASKED_EQ, flag, flag)) == 0;
  }
  refused = refused && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return refused;
}

TestOptions take_test_options(int argc, char** argv) {
  TestOptions options;
  options.parent = getppid();
  for (int i = 1; i < argc; ++i) take_option(argv[i], options);
  for (const auto& option : configured_options()) take_option(option, options);
  return options;
}

void run_confinement_probe(const TestOptions& options) {
  g_parent = options.parent;
  g_port = options.probe_connect_port;
  std::string out;
  for (const auto& path : options.probe_reads) {
    report(out, "reading " + path, read_file(path));
    report(out, "writing " + path, write_file(path));
    report(out, "stat of " + path, stat_file(path));
  }
  for (const auto& folder : options.probe_folders) {
    report(out, "listing " + folder, list_folder(folder));
    report(out, "making a file in " + folder, make_file_in(folder));
  }
  constexpr struct {
    const char* name;
    bool (*went_through)();
  } kProbes[] = {
      {"signal to the parent", signal_parent},
      {"thread signal to the parent", thread_signal_parent},
      {"signal to every process", signal_everyone},
      {"ptrace of the parent", trace_parent},
      {"fork", fork_child},
      {"listening TCP socket", listen_tcp},
      {"UNIX socket", unix_socket},
      {"netlink socket", netlink_socket},
      {"new user namespace", new_namespace},
      {"mount", mount_something},
      {"userfaultfd", userfault},
      {"io_uring_setup", io_uring},
      {"resolving localhost", resolve_localhost},
      {"signal to itself", signal_itself},
      {"thread", thread},
  };
  for (const auto& probe : kProbes) report(out, probe.name, probe.went_through());
  if (g_port != 0) {
    report(out, "connecting to the loopback port", connect_loopback());
    report(out, "UDP datagram to the loopback port", udp_to_loopback());
  }
  write_out(out);
  // Last: a program that replaced the helper writes no more of the report.
  char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
  char* const env[] = {nullptr};
  execve("/bin/true", args, env);
  write_out("execve: refused\n");
}

}  // namespace vk::net_helper::testing

#endif
