#include "vk/app/launcher.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace vk::app::launcher {

namespace {

// Request layout: flags byte, then NUL-terminated strings: path, argc strings, (envc strings).
// Counts travel in a small header. Descriptors travel as SCM_RIGHTS: exec fd (optional), then
// stdin, stdout, stderr when they are real descriptors.
struct Header {
  std::uint32_t argc;
  std::int32_t envc;  // -1: inherit the environment
  std::uint8_t has_exec_fd;
  std::int8_t streams[3];  // >= 0: passed descriptor; kInherit or kNull
  std::uint8_t wait;       // 1: a waiter process collects the exit status (spawn_waitable)
  std::uint8_t kind;       // what is asked: a program to start, or a security-key request
};

enum Kind : std::uint8_t { kSpawn = 0, kListHid = 1, kOpenHid = 2 };

constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr int kMaxFds = 4;

int g_socket = -1;
std::mutex g_mutex;

// The launcher's own state for security keys (used in the launcher process only).
vk::hardware::HidEnumerator g_hid_enumerate;
std::function<int(const std::string&)> g_hid_open;
std::vector<std::string> g_listed_hid_paths;

bool send_message(int sock, const std::string& payload, const std::vector<int>& fds) {
  iovec iov{const_cast<char*>(payload.data()), payload.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t sent;
  do {
    sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(payload.size());
}

void write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Runs in the started program's own process, between fork and exec.
[[noreturn]] void exec_child(const Header& header, const std::vector<std::string>& strings,
                             const std::vector<int>& fds, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);

  std::size_t next_fd = header.has_exec_fd ? 1 : 0;
  int exec_fd = header.has_exec_fd ? fds[0] : -1;
  // Move every passed descriptor above the standard range first, so dup2 cannot clobber one.
  std::vector<int> moved(fds.size(), -1);
  for (std::size_t i = 0; i < fds.size(); ++i) moved[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
  if (header.has_exec_fd) exec_fd = moved[0];
  for (int stream = 0; stream < 3; ++stream) {
    const int mode = header.streams[stream];
    if (mode >= 0) {
      dup2(moved[next_fd++], stream);
    } else if (mode == kNull) {
      int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd >= 0) dup2(null_fd, stream);
    }
  }
  // Nothing else of the launcher leaks into the program (the report pipe closes on exec).
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);

  std::vector<char*> argv;
  std::vector<char*> envp;
  std::size_t index = 1;
  for (std::uint32_t i = 0; i < header.argc; ++i) {
    argv.push_back(const_cast<char*>(strings[index++].c_str()));
  }
  argv.push_back(nullptr);
  if (header.envc >= 0) {
    for (std::int32_t i = 0; i < header.envc; ++i) {
      envp.push_back(const_cast<char*>(strings[index++].c_str()));
    }
    envp.push_back(nullptr);
  }
  char** env = header.envc >= 0 ? envp.data() : environ;
  if (exec_fd >= 0) {
    fexecve(exec_fd, argv.data(), env);
  } else {
    execve(strings[0].c_str(), argv.data(), env);
  }
  const int error = errno;
  write_all(report_fd, &error, sizeof error);
  _exit(127);
}

// The waitable form: a waiter process (which, unlike the launcher, collects its children) starts
// the program, reports its process id or the start failure, waits for it and writes its wait
// status to a pipe whose reading end goes to the caller.
std::int32_t start_waited(const Header& header, const std::vector<std::string>& strings,
                          const std::vector<int>& fds, int& status_read) {
  int status[2];
  int info[2];
  if (pipe2(status, O_CLOEXEC) != 0) return -errno;
  if (pipe2(info, O_CLOEXEC) != 0) {
    const int error = errno;
    close(status[0]);
    close(status[1]);
    return -error;
  }
  const pid_t waiter = fork();
  if (waiter == 0) {
    close(status[0]);
    close(info[0]);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &action, nullptr);
    std::int32_t answer = -EINVAL;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
      answer = -errno;
    } else {
      const pid_t child = fork();
      if (child == 0) {
        close(report[0]);
        exec_child(header, strings, fds, report[1]);
      }
      close(report[1]);
      if (child < 0) {
        answer = -errno;
      } else {
        int error = 0;
        ssize_t n;
        do {
          n = read(report[0], &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        answer = n == static_cast<ssize_t>(sizeof error) ? -error : child;
        if (answer < 0) {
          int ignored;
          while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
          }
        }
      }
      close(report[0]);
    }
    for (int fd : fds) close(fd);
    write_all(info[1], &answer, sizeof answer);
    close(info[1]);
    if (answer > 0) {
      int wait_status = 0;
      pid_t got;
      do {
        got = waitpid(answer, &wait_status, 0);
      } while (got < 0 && errno == EINTR);
      if (got == answer) {
        const std::int32_t value = wait_status;
        write_all(status[1], &value, sizeof value);
      }
    }
    _exit(0);
  }
  close(status[1]);
  close(info[1]);
  std::int32_t answer = waiter < 0 ? -errno : -EIO;
  if (waiter > 0) {
    ssize_t n;
    do {
      n = read(info[0], &answer, sizeof answer);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof answer)) answer = -EIO;
  }
  close(info[0]);
  if (answer < 0) {
    close(status[0]);
  } else {
    status_read = status[0];
  }
  return answer;
}

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

// The list answer: the count (or -errno), then per device vendor id, product id, usage page
// (little-endian 16-bit), a byte telling whether product text follows, the path and the product
// text, each NUL-terminated. Devices that would not fit into one message are left out.
void answer_hid_list(int sock) {
  auto listed = g_hid_enumerate ? g_hid_enumerate() : vk::hardware::enumerate_hid_devices();
  std::int32_t count = 0;
  std::string body;
  std::vector<std::string> paths;
  if (!listed) {
    count = -EIO;
  } else {
    for (const auto& device : *listed) {
      if (device.usage_page != vk::hardware::kFidoUsagePage) continue;
      if (device.path.empty() || device.path.find('\0') != std::string::npos) continue;
      const std::string product = device.product.value_or("");
      if (product.find('\0') != std::string::npos) continue;
      std::string entry;
      put_u16(entry, device.vendor_id);
      put_u16(entry, device.product_id);
      put_u16(entry, device.usage_page);
      entry.push_back(device.product ? 1 : 0);
      entry += device.path;
      entry.push_back('\0');
      entry += product;
      entry.push_back('\0');
      if (sizeof count + body.size() + entry.size() > kMaxMessage) break;
      body += entry;
      paths.push_back(device.path);
      ++count;
    }
  }
  // A failed enumeration leaves nothing to open either.
  g_listed_hid_paths = std::move(paths);
  std::string payload(reinterpret_cast<const char*>(&count), sizeof count);
  payload += body;
  send_message(sock, payload, {});
}

void answer_hid_open(int sock, const std::vector<std::string>& strings) {
  std::int32_t answer = -EINVAL;
  int fd = -1;
  if (strings.size() == 1) {
    const std::string& path = strings[0];
    bool listed = false;
    for (const auto& known : g_listed_hid_paths) listed = listed || known == path;
    if (!listed) {
      answer = -EPERM;
    } else {
      fd = g_hid_open ? g_hid_open(path) : open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        answer = g_hid_open ? (fd == -1 ? -EIO : fd) : -errno;
        fd = -1;
      } else {
        answer = 0;
      }
    }
  }
  std::vector<int> answer_fds;
  if (fd >= 0) answer_fds.push_back(fd);
  send_message(sock, std::string(reinterpret_cast<const char*>(&answer), sizeof answer),
               answer_fds);
  if (fd >= 0) close(fd);
}

void handle_request(int sock, const char* data, std::size_t size, const std::vector<int>& fds) {
  std::int32_t answer = -EINVAL;
  int pidfd = -1;
  Header header{};
  std::vector<std::string> strings;
  if (size >= sizeof header) {
    std::memcpy(&header, data, sizeof header);
    std::size_t pos = sizeof header;
    while (pos < size) {
      const char* end = static_cast<const char*>(std::memchr(data + pos, '\0', size - pos));
      if (end == nullptr) break;
      strings.emplace_back(data + pos, end);
      pos = static_cast<std::size_t>(end - data) + 1;
    }
    if (header.kind == kListHid || header.kind == kOpenHid) {
      for (int fd : fds) close(fd);
      if (header.kind == kListHid) {
        if (strings.empty()) {
          answer_hid_list(sock);
        } else {
          const std::int32_t refused = -EINVAL;
          send_message(sock, std::string(reinterpret_cast<const char*>(&refused), sizeof refused),
                       {});
        }
      } else {
        answer_hid_open(sock, fds.empty() ? strings : std::vector<std::string>{});
      }
      return;
    }
    std::size_t expected_fds = header.has_exec_fd ? 1 : 0;
    for (auto stream : header.streams) expected_fds += stream >= 0 ? 1 : 0;
    const std::size_t expected_strings =
        1 + header.argc + (header.envc > 0 ? static_cast<std::size_t>(header.envc) : 0);
    if (header.kind != kSpawn) {
      // Unknown request: refused below.
    } else if (strings.size() == expected_strings && fds.size() == expected_fds &&
               header.argc > 0 && header.wait == 1) {
      answer = start_waited(header, strings, fds, pidfd);
    } else if (strings.size() == expected_strings && fds.size() == expected_fds &&
               header.argc > 0) {
      int report[2];
      int go[2];
      if (pipe2(report, O_CLOEXEC) == 0) {
        if (pipe2(go, O_CLOEXEC) != 0) {
          answer = -errno;
          close(report[0]);
          close(report[1]);
        } else {
          pid_t pid = fork();
          if (pid == 0) {
            close(report[0]);
            close(go[1]);
            // The process handle is taken before the program runs, so the handle names this
            // process and no later one that might reuse its id.
            char byte = 0;
            ssize_t got;
            do {
              got = read(go[0], &byte, 1);
            } while (got < 0 && errno == EINTR);
            if (got != 1) _exit(127);
            exec_child(header, strings, fds, report[1]);
          }
          close(report[1]);
          close(go[0]);
          if (pid < 0) {
            answer = -errno;
          } else {
            pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0) {
              answer = -errno;
              kill(pid, SIGKILL);
            } else {
              const char byte = 1;
              write_all(go[1], &byte, 1);
            }
            close(go[1]);
            int error = 0;
            ssize_t n;
            do {
              n = read(report[0], &error, sizeof error);
            } while (n < 0 && errno == EINTR);
            if (pidfd >= 0) {
              answer = n == static_cast<ssize_t>(sizeof error) ? -error : pid;
              if (answer < 0) {
                close(pidfd);
                pidfd = -1;
              }
            }
          }
          if (pid < 0) close(go[1]);
          close(report[0]);
        }
      } else {
        answer = -errno;
      }
    }
  }
  for (int fd : fds) close(fd);
  std::vector<int> answer_fds;
  if (pidfd >= 0) answer_fds.push_back(pidfd);
  send_message(sock, std::string(reinterpret_cast<const char*>(&answer), sizeof answer),
               answer_fds);
  if (pidfd >= 0) close(pidfd);
}

[[noreturn]] void launcher_main(int sock) {
  // End with the program: when it is gone, nothing may be started in its name any more.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  prctl(PR_SET_NAME, "vk-launcher");
  // Started programs are reaped by the kernel; nobody waits for them here.
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  action.sa_flags = SA_NOCLDWAIT;
  sigaction(SIGCHLD, &action, nullptr);
  std::vector<char> buffer(kMaxMessage);
  for (;;) {
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds.push_back(fd);
        }
      }
    }
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
      for (int fd : fds) close(fd);
      const std::int32_t answer = -E2BIG;
      send_message(sock, std::string(reinterpret_cast<const char*>(&answer), sizeof answer), {});
      continue;
    }
    handle_request(sock, buffer.data(), static_cast<std::size_t>(n), fds);
  }
}

}  // namespace

bool start() {
  std::lock_guard lock(g_mutex);
  if (g_socket >= 0) return true;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(pair[0]);
    close(pair[1]);
    return false;
  }
  if (pid == 0) {
    close(pair[0]);
    if (getppid() != parent) _exit(0);
    launcher_main(pair[1]);
  }
  close(pair[1]);
  g_socket = pair[0];
  return true;
}

bool running() {
  std::lock_guard lock(g_mutex);
  return g_socket >= 0;
}

std::expected<pid_t, std::string> spawn(const SpawnRequest& request) {
  auto started = spawn_with_handle(request);
  if (!started) return std::unexpected(started.error());
  close(started->pidfd);
  return started->pid;
}

namespace {

std::expected<Spawned, std::string> send_spawn(const SpawnRequest& request, bool wait) {
  if (request.argv.empty()) return std::unexpected("no program arguments");
  if (request.exec_fd < 0 && (request.path.empty() || request.path.front() != '/')) {
    return std::unexpected("the program path is not absolute");
  }
  Header header{};
  header.argc = static_cast<std::uint32_t>(request.argv.size());
  header.envc = request.env ? static_cast<std::int32_t>(request.env->size()) : -1;
  header.has_exec_fd = request.exec_fd >= 0 ? 1 : 0;
  header.wait = wait ? 1 : 0;
  std::vector<int> fds;
  if (request.exec_fd >= 0) fds.push_back(request.exec_fd);
  const int streams[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (streams[i] >= 0) {
      header.streams[i] = 0;
      fds.push_back(streams[i]);
    } else {
      header.streams[i] = static_cast<std::int8_t>(streams[i] == kInherit ? kInherit : kNull);
    }
  }
  std::string payload(reinterpret_cast<const char*>(&header), sizeof header);
  auto add = [&](const std::string& text) {
    payload += text;
    payload += '\0';
  };
  add(request.path);
  for (const auto& arg : request.argv) add(arg);
  if (request.env) {
    for (const auto& entry : *request.env) add(entry);
  }
  if (payload.size() > kMaxMessage) return std::unexpected("the program's arguments are too long");

  std::lock_guard lock(g_mutex);
  if (g_socket < 0) return std::unexpected("the launcher is not running");
  if (!send_message(g_socket, payload, fds)) {
    return std::unexpected(std::string("the launcher cannot be reached: ") + std::strerror(errno));
  }
  std::int32_t answer = 0;
  iovec iov{&answer, sizeof answer};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(g_socket, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  int pidfd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
    }
  }
  if (n != static_cast<ssize_t>(sizeof answer)) {
    if (pidfd >= 0) close(pidfd);
    return std::unexpected("the launcher is gone");
  }
  if (answer < 0) {
    if (pidfd >= 0) close(pidfd);
    return std::unexpected(std::strerror(-answer));
  }
  if (pidfd < 0) return std::unexpected("the launcher gave no process handle");
  return Spawned{static_cast<pid_t>(answer), pidfd};
}

}  // namespace

std::expected<Spawned, std::string> spawn_with_handle(const SpawnRequest& request) {
  return send_spawn(request, false);
}

std::expected<SpawnedWaitable, std::string> spawn_waitable(const SpawnRequest& request) {
  auto started = send_spawn(request, true);
  if (!started) return std::unexpected(started.error());
  return SpawnedWaitable{started->pid, started->pidfd};
}

namespace {

// One request that is not a program start; the answer's bytes and a passed descriptor, if any.
std::expected<std::string, std::string> ask(Kind kind, const std::vector<std::string>& strings,
                                            int* passed_fd) {
  Header header{};
  header.kind = kind;
  std::string payload(reinterpret_cast<const char*>(&header), sizeof header);
  for (const auto& text : strings) {
    if (text.find('\0') != std::string::npos) return std::unexpected("a text holds a NUL byte");
    payload += text;
    payload += '\0';
  }
  if (payload.size() > kMaxMessage) return std::unexpected("the request is too long");
  std::lock_guard lock(g_mutex);
  if (g_socket < 0) return std::unexpected("the launcher is not running");
  if (!send_message(g_socket, payload, {})) {
    return std::unexpected(std::string("the launcher cannot be reached: ") + std::strerror(errno));
  }
  std::string answer(kMaxMessage, '\0');
  iovec iov{answer.data(), answer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(g_socket, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
  }
  // At most the one descriptor asked for is kept.
  const bool keep = passed_fd != nullptr && fds.size() == 1;
  if (keep) {
    *passed_fd = fds[0];
  } else {
    for (int fd : fds) close(fd);
  }
  if (n < static_cast<ssize_t>(sizeof(std::int32_t))) {
    if (keep) {
      close(*passed_fd);
      *passed_fd = -1;
    }
    return std::unexpected("the launcher is gone");
  }
  answer.resize(static_cast<std::size_t>(n));
  return answer;
}

std::int32_t answer_code(const std::string& answer) {
  std::int32_t code = 0;
  std::memcpy(&code, answer.data(), sizeof code);
  return code;
}

}  // namespace

std::expected<std::vector<vk::hardware::HidDeviceEntry>, std::string> list_fido_hid_devices() {
  auto answer = ask(kListHid, {}, nullptr);
  if (!answer) return std::unexpected(answer.error());
  const std::int32_t count = answer_code(*answer);
  if (count < 0) return std::unexpected(std::strerror(-count));
  std::vector<vk::hardware::HidDeviceEntry> devices;
  std::size_t pos = sizeof count;
  const std::string& data = *answer;
  auto u16 = [&](std::uint16_t& value) {
    if (data.size() - pos < 2) return false;
    value = static_cast<std::uint16_t>(static_cast<unsigned char>(data[pos]) |
                                       (static_cast<unsigned char>(data[pos + 1]) << 8));
    pos += 2;
    return true;
  };
  auto text = [&](std::string& value) {
    const auto end = data.find('\0', pos);
    if (end == std::string::npos) return false;
    value.assign(data, pos, end - pos);
    pos = end + 1;
    return true;
  };
  for (std::int32_t i = 0; i < count; ++i) {
    vk::hardware::HidDeviceEntry device;
    std::string product;
    if (!u16(device.vendor_id) || !u16(device.product_id) || !u16(device.usage_page) ||
        pos >= data.size()) {
      return std::unexpected("the launcher's device list is malformed");
    }
    const bool has_product = data[pos++] != 0;
    if (!text(device.path) || !text(product)) {
      return std::unexpected("the launcher's device list is malformed");
    }
    if (has_product) device.product = std::move(product);
    devices.push_back(std::move(device));
  }
  if (pos != data.size()) return std::unexpected("the launcher's device list is malformed");
  return devices;
}

std::expected<int, std::string> open_fido_hid_device(const std::string& path) {
  int fd = -1;
  auto answer = ask(kOpenHid, {path}, &fd);
  if (!answer) return std::unexpected(answer.error());
  const std::int32_t code = answer_code(*answer);
  if (code == -EPERM) {
    if (fd >= 0) close(fd);
    return std::unexpected("the device is not in the launcher's latest list");
  }
  if (code < 0) {
    if (fd >= 0) close(fd);
    return std::unexpected(std::strerror(-code));
  }
  if (fd < 0) return std::unexpected("the launcher gave no device descriptor");
  return fd;
}

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
void set_hid_broker(vk::hardware::HidEnumerator enumerate,
                    std::function<int(const std::string& path)> open) {
  g_hid_enumerate = std::move(enumerate);
  g_hid_open = std::move(open);
}
}  // namespace testing
#endif

std::expected<int, std::string> await_exit(int status_fd) {
  std::int32_t status = 0;
  std::size_t got = 0;
  while (got < sizeof status) {
    const ssize_t n = read(status_fd, reinterpret_cast<char*>(&status) + got, sizeof status - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("the program's end was not observed"));
    got += static_cast<std::size_t>(n);
  }
  return static_cast<int>(status);
}

}  // namespace vk::app::launcher
