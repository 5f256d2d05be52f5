// PDF pages: the pixel box, rotation, page ranges, damaged and encrypted documents, and one
// render at a time. Documents are written byte by byte (and encrypted with qpdf).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spng.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include "frame/call_filter.hpp"
#include "frame/read_only_files.hpp"
#include "vk/media/pdf_engine.hpp"
#include "vk/memory/planted_file.hpp"
#include "vk/test/planted_file_cases.hpp"
#include "vk/test/render_probe.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct PageSpec {
  std::string width, height;
  int rotate = 0;
  std::string content = "0 0 1 rg 0 0 1 1 re f\n";
};

// A small valid PDF with one filled square per page.
Bytes make_pdf(const std::vector<PageSpec>& pages) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& p = pages[i];
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + p.width + " " + p.height +
           "] /Rotate " + std::to_string(p.rotate) + " /Contents " + std::to_string(4 + 2 * i) +
           " 0 R >>");
    const std::string& content = p.content;
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
           "endstream");
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return Bytes(out.begin(), out.end());
}

// A PDF of the given objects (numbered from 1 in order; object 1 is the catalog).
Bytes pdf_of(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (const auto& body : objects) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return Bytes(out.begin(), out.end());
}

// `unit` repeated until `total` bytes, deflated: a small stream that inflates to `total`.
std::string deflated_repeat(const std::string& unit, std::size_t total) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += unit;
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  for (std::size_t fed = 0; fed < total;) {
    const std::size_t n = std::min(chunk.size(), total - fed);
    fed += n;
    z.next_in = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_in = static_cast<uInt>(n);
    const int flush = fed == total ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

std::string stream_object(const std::string& dictionary, const std::string& data) {
  return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

// One page of 200 × 200 points whose content is `content` (deflated) with `resources`, followed
// by `extra` objects (numbered from 5).
Bytes one_page(const std::string& content, const std::string& resources,
               const std::vector<std::string>& extra = {}) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources " + resources +
          " /Contents 4 0 R >>",
      stream_object("/Filter /FlateDecode", content)};
  objects.insert(objects.end(), extra.begin(), extra.end());
  return pdf_of(objects);
}

// Documents from anywhere: a page that costs more than the budget answers the render error with
// its reason, from a program that never held more memory than the budget, and the next document
// renders as usual. The renders run on a thread that holds the timer signals blocked, as a worker
// thread may: the render program's own clock must answer all the same.
TEST(PdfPreviewTest, PagesOverTheBudgetAnswerTheRenderError) {
  const std::uint64_t side = 20000;
  struct Case {
    const char* name;
    Bytes pdf;
    const char* reason;
  };
  const Case cases[] = {
      // 256 MiB of strokes from a stream of well under a megabyte.
      {"content stream bomb", one_page(deflated_repeat("0 0 m 200 200 l S\n", 256u << 20), "<< >>"),
       "time limit"},
      // A 20,000 × 20,000 picture drawn into the page.
      {"huge image",
       one_page(deflated_repeat("q 200 0 0 200 0 0 cm /Im0 Do Q\n", 31), "<< /XObject << /Im0 5 0 R >> >>",
                {stream_object("/Type /XObject /Subtype /Image /Width " + std::to_string(side) +
                                   " /Height " + std::to_string(side) +
                                   " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                               deflated_repeat(std::string(1, '\x80'), side * side))}),
       "memory limit"},
  };
  std::thread worker([&] {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGALRM);
    sigaddset(&held, SIGXCPU);
    pthread_sigmask(SIG_BLOCK, &held, nullptr);
    for (const auto& c : cases) {
      ASSERT_LT(c.pdf.size(), 4u << 20) << c.name;
      RenderUsage usage;
      const auto got = load_pdf_for_preview_measured(c.pdf, 0, &usage);
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, PreviewError::Kind::Internal) << c.name;
      EXPECT_EQ(got.error().message, std::string("Failed to render PDF preview page: ") + c.reason)
          << c.name;
      ASSERT_TRUE(usage.collected) << c.name;
      EXPECT_LT(usage.peak_resident_bytes, kPdfPageMemoryBytes) << c.name;
    }
  });
  worker.join();
  const auto two = load_pdf_for_preview(make_pdf({{"100", "50"}, {"300", "300"}}), 1);
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->page_count, 2u);
  EXPECT_EQ(two->picture.preview_width, 2400u);
}

constexpr vk::render::ProgramKind kProgramKinds[] = {vk::render::ProgramKind::kPicture,
                                                     vk::render::ProgramKind::kAudio,
                                                     vk::render::ProgramKind::kPdf};

// Each render program's filter, installed in a child: every way to a new socket is refused, the
// asynchronous I/O ring included (it can make sockets without the socket call), and so is every
// way into another process (signals, handles, shared memory, a terminal's input, a new process or
// program, a mount or namespace that would undo the file layers), while ordinary calls go on:
// threads, signals to the program itself, other terminal requests.
TEST(PdfPreviewTest, TheRenderFilterRefusesSocketsAndOtherProcesses) {
  struct Case {
    const char* name;
    long (*call)();
    int error = EPERM;  // 0: the call must go through
  };
  const Case refused[] = {
      {"socket", [] { return static_cast<long>(socket(AF_INET, SOCK_STREAM, 0)); }},
      {"socketpair",
       [] {
         int pair[2];
         return static_cast<long>(socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
       }},
      {"io_uring_setup",
       [] {
         unsigned char params[120] = {};
         return syscall(SYS_io_uring_setup, 1, params);
       }},
      {"io_uring_enter", [] { return syscall(SYS_io_uring_enter, -1, 1, 0, 0, nullptr, 0); }},
      {"io_uring_register", [] { return syscall(SYS_io_uring_register, -1, 0, nullptr, 0); }},
      // Another process of the user (the launcher, a shell) made to do what this one may not.
      // (Asking to be traced, so that the test process is never stopped when the call goes
      // through.)
      {"ptrace", [] { return syscall(SYS_ptrace, PTRACE_TRACEME, 0, nullptr, nullptr); }},
      {"process_vm_writev",
       [] { return syscall(SYS_process_vm_writev, getppid(), nullptr, 0, nullptr, 0, 0); }},
      {"process_vm_readv",
       [] { return syscall(SYS_process_vm_readv, getppid(), nullptr, 0, nullptr, 0, 0); }},
      {"pidfd_getfd", [] { return syscall(SYS_pidfd_getfd, 0, 3, 0); }},
      {"kill another process", [] { return static_cast<long>(kill(getppid(), 0)); }},
      {"kill the process group", [] { return static_cast<long>(kill(0, 0)); }},
      {"kill every process", [] { return static_cast<long>(kill(-1, 0)); }},
      {"tgkill another process", [] { return syscall(SYS_tgkill, getppid(), getppid(), 0); }},
      {"tkill", [] { return syscall(SYS_tkill, getppid(), 0); }},
      {"rt_sigqueueinfo to another process",
       [] {
         siginfo_t info{};
         info.si_code = SI_QUEUE;
         return syscall(SYS_rt_sigqueueinfo, getppid(), 0, &info);
       }},
      {"pidfd_open", [] { return syscall(SYS_pidfd_open, getppid(), 0); }},
      {"pidfd_send_signal", [] { return syscall(SYS_pidfd_send_signal, 0, 0, nullptr, 0); }},
      {"perf_event_open",
       [] { return syscall(SYS_perf_event_open, nullptr, getppid(), -1, -1, 0); }},
      {"shmget", [] { return static_cast<long>(shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600)); }},
      {"shmat", [] { return reinterpret_cast<long>(shmat(0, nullptr, SHM_RDONLY)); }},
      {"msgget", [] { return static_cast<long>(msgget(IPC_PRIVATE, IPC_CREAT | 0600)); }},
      {"semget", [] { return static_cast<long>(semget(IPC_PRIVATE, 1, IPC_CREAT | 0600)); }},
      {"TIOCSTI",
       [] {
         const char typed = 'x';
         return static_cast<long>(ioctl(STDIN_FILENO, TIOCSTI, &typed));
       }},
      {"TIOCLINUX",
       [] {
         char request = 2;
         return static_cast<long>(ioctl(STDIN_FILENO, TIOCLINUX, &request));
       }},
      // A child that went through ends at once, so that only the answer counts.
      {"fork",
       [] {
         const pid_t child = fork();
         if (child == 0) _exit(0);
         return static_cast<long>(child);
       }},
      {"clone of a process",
       [] {
         const long child = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
         if (child == 0) _exit(0);
         return child;
       }},
      {"clone of a thread in a new namespace",
       [] {
         return syscall(SYS_clone, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_NEWNET, nullptr,
                        nullptr, nullptr, nullptr);
       }},
      {"clone3", [] { return syscall(SYS_clone3, nullptr, 0); }, ENOSYS},
      {"execve",
       [] {
         char* none[] = {nullptr};
         return static_cast<long>(execve("/bin/true", none, none));
       }},
      {"unshare", [] { return static_cast<long>(unshare(CLONE_NEWUSER)); }},
      {"mount", [] { return static_cast<long>(mount("none", "/tmp", "tmpfs", 0, nullptr)); }},
      {"umount2", [] { return static_cast<long>(umount2("/proc", MNT_DETACH)); }},
      {"chroot", [] { return static_cast<long>(chroot("/")); }},
      // The kernel's signals for a file's owner, and the limits and scheduling of another process.
      {"F_SETOWN", [] { return static_cast<long>(fcntl(STDIN_FILENO, F_SETOWN, getppid())); }},
      {"F_SETOWN_EX",
       [] {
         const f_owner_ex owner{F_OWNER_PID, getppid()};
         return static_cast<long>(fcntl(STDIN_FILENO, F_SETOWN_EX, &owner));
       }},
      {"F_SETSIG", [] { return static_cast<long>(fcntl(STDIN_FILENO, F_SETSIG, SIGKILL)); }},
      {"O_ASYNC through F_SETFL",
       [] { return static_cast<long>(fcntl(STDIN_FILENO, F_SETFL, O_ASYNC | O_NONBLOCK)); }},
      {"FIOASYNC",
       [] {
         int on = 1;
         return static_cast<long>(ioctl(STDIN_FILENO, FIOASYNC, &on));
       }},
      {"prlimit64 of another process",
       [] {
         rlimit limit{};
         return static_cast<long>(prlimit(getppid(), RLIMIT_NOFILE, nullptr, &limit));
       }},
      {"setpriority of the process group",
       [] { return static_cast<long>(setpriority(PRIO_PGRP, 0, 19)); }},
      {"sched_setaffinity of itself",
       [] {
         cpu_set_t all;
         sched_getaffinity(0, sizeof all, &all);
         return static_cast<long>(sched_setaffinity(0, sizeof all, &all));
       }},
      {"add_key", [] { return syscall(SYS_add_key, "user", "vk", "x", 1, -2); }},
      {"request_key", [] { return syscall(SYS_request_key, "user", "vk", nullptr, 0); }},
      {"bpf", [] { return syscall(SYS_bpf, 0, nullptr, 0); }},
      {"kcmp", [] { return syscall(SYS_kcmp, getpid(), getppid(), 0, 0, 0); }},
      {"vfork", [] { return syscall(SYS_vfork); }},
      {"socket after the filter refused a call",
       [] {
         (void)syscall(SYS_add_key, "user", "vk", "x", 1, -2);
         return static_cast<long>(socket(AF_UNIX, SOCK_STREAM, 0));
       }},
      {"openat2", [] { return syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0); }, ENOSYS},
      {"kill itself", [] { return static_cast<long>(kill(getpid(), 0)); }, 0},
      {"its own soft limit raised to its hard one",
       [] {
         rlimit limit{};
         if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0L;
         limit.rlim_cur = limit.rlim_max;
         return static_cast<long>(setrlimit(RLIMIT_NOFILE, &limit));
       }},
      {"its own limit read",
       [] {
         rlimit limit{};
         return static_cast<long>(getrlimit(RLIMIT_NOFILE, &limit));
       },
       0},
      {"its own status flags set",
       [] { return static_cast<long>(fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK)); }, 0},
      {"tgkill itself", [] { return syscall(SYS_tgkill, getpid(), gettid(), 0); }, 0},
      {"a thread",
       [] {
         pthread_t thread;
         if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0)
           return -1L;
         return static_cast<long>(pthread_join(thread, nullptr));
       },
       0},
      {"another terminal request",
       [] {
         termios mode{};
         return tcgetattr(STDIN_FILENO, &mode) == 0 || errno == ENOTTY ? 0L : -1L;
       },
       0},
  };
  for (const auto kind : kProgramKinds) {
    for (const auto& c : refused) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !vk::render::install_call_filter(kind)) {
          _exit(10);
        }
        const int ordinary = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
        if (ordinary < 0 || close(ordinary) != 0) _exit(11);
        errno = 0;
        const long got = c.call();
        if (c.error == 0) _exit(got >= 0 ? 0 : 13);
        _exit(got == -1 && errno == c.error ? 0 : 12);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status)) << c.name << " status " << status;
      EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << " (" << static_cast<int>(kind) << ")";
    }
#if defined(__x86_64__)
    // A call through the x32 table, which shares this architecture's value: the program ends.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!vk::render::install_call_filter(kind)) _exit(10);
      syscall(0x40000000 | SYS_getpid);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "x32 call, status " << status;
#endif
  }
}

// Calls that change a folder holding the file "kept" (the text "contents", mode 0600) and the
// empty folder "sub". Landlock governs what a file holds and which names a folder has, not who
// owns a file, its mode, times or attributes; the call filter refuses all of them.
struct FileChange {
  const char* name;
  bool landlock;
  long (*call)(const std::string& folder);
};

long write_through(const std::string& path, int flags) {
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), flags, 0600));
  if (fd < 0) return -1;
  const long written = write(fd, "x", 1);
  close(fd);
  return written;
}

const FileChange kFileChanges[] = {
    {"create", true,
     [](const std::string& f) { return write_through(f + "/new", O_WRONLY | O_CREAT | O_EXCL); }},
    {"create, asking only to read", true,
     [](const std::string& f) {
       return syscall(SYS_openat, AT_FDCWD, (f + "/new").c_str(), O_RDONLY | O_CREAT, 0600);
     }},
#ifdef SYS_open
    {"create through open", true,
     [](const std::string& f) {
       return syscall(SYS_open, (f + "/new").c_str(), O_WRONLY | O_CREAT, 0600);
     }},
#endif
#ifdef SYS_creat
    {"creat", true,
     [](const std::string& f) { return syscall(SYS_creat, (f + "/new").c_str(), 0600); }},
#endif
    {"write", true, [](const std::string& f) { return write_through(f + "/kept", O_WRONLY); }},
    {"read and write", true,
     [](const std::string& f) { return write_through(f + "/kept", O_RDWR); }},
    {"truncate on opening to read", true,
     [](const std::string& f) {
       return syscall(SYS_openat, AT_FDCWD, (f + "/kept").c_str(), O_RDONLY | O_TRUNC);
     }},
    {"truncate", true,
     [](const std::string& f) { return syscall(SYS_truncate, (f + "/kept").c_str(), 0); }},
    {"unlinkat", true,
     [](const std::string& f) {
       return syscall(SYS_unlinkat, AT_FDCWD, (f + "/kept").c_str(), 0);
     }},
#ifdef SYS_unlink
    {"unlink", true,
     [](const std::string& f) { return syscall(SYS_unlink, (f + "/kept").c_str()); }},
#endif
    {"renameat", true,
     [](const std::string& f) {
       return syscall(SYS_renameat, AT_FDCWD, (f + "/kept").c_str(), AT_FDCWD,
                      (f + "/moved").c_str());
     }},
    {"renameat2", true,
     [](const std::string& f) {
       return syscall(SYS_renameat2, AT_FDCWD, (f + "/kept").c_str(), AT_FDCWD,
                      (f + "/moved").c_str(), 0);
     }},
#ifdef SYS_rename
    {"rename", true,
     [](const std::string& f) {
       return syscall(SYS_rename, (f + "/kept").c_str(), (f + "/moved").c_str());
     }},
#endif
    {"mkdirat", true,
     [](const std::string& f) {
       return syscall(SYS_mkdirat, AT_FDCWD, (f + "/new").c_str(), 0700);
     }},
    {"remove a folder", true,
     [](const std::string& f) {
       return syscall(SYS_unlinkat, AT_FDCWD, (f + "/sub").c_str(), AT_REMOVEDIR);
     }},
#ifdef SYS_rmdir
    {"rmdir", true, [](const std::string& f) { return syscall(SYS_rmdir, (f + "/sub").c_str()); }},
#endif
    {"linkat", true,
     [](const std::string& f) {
       return syscall(SYS_linkat, AT_FDCWD, (f + "/kept").c_str(), AT_FDCWD,
                      (f + "/linked").c_str(), 0);
     }},
    {"symlinkat", true,
     [](const std::string& f) {
       return syscall(SYS_symlinkat, "kept", AT_FDCWD, (f + "/linked").c_str());
     }},
    {"mknodat", true,
     [](const std::string& f) {
       return syscall(SYS_mknodat, AT_FDCWD, (f + "/fifo").c_str(), S_IFIFO | 0600, 0);
     }},
    {"chmod", false,
     [](const std::string& f) {
       return syscall(SYS_fchmodat, AT_FDCWD, (f + "/kept").c_str(), 0644);
     }},
    {"fchmodat2", false,
     [](const std::string& f) { return syscall(452, AT_FDCWD, (f + "/kept").c_str(), 0644, 0); }},
    {"fchmod through a descriptor opened to read", false,
     [](const std::string& f) {
       const int fd = open((f + "/kept").c_str(), O_RDONLY | O_CLOEXEC);
       const long changed = fd < 0 ? -1 : syscall(SYS_fchmod, fd, 0644);
       if (fd >= 0) close(fd);
       return changed;
     }},
    {"chown", false,
     [](const std::string& f) {
       return syscall(SYS_fchownat, AT_FDCWD, (f + "/kept").c_str(), getuid(), getgid(), 0);
     }},
    {"set times", false,
     [](const std::string& f) {
       return syscall(SYS_utimensat, AT_FDCWD, (f + "/kept").c_str(), nullptr, 0);
     }},
    {"set an attribute", false,
     [](const std::string& f) {
       return static_cast<long>(setxattr((f + "/kept").c_str(), "user.vk", "1", 1, 0));
     }},
};

// What a folder of kFileChanges holds: each name with its kind, size, mode and the file's text.
std::string folder_state(const std::filesystem::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    lstat(entry.path().c_str(), &st);
    entries.push_back(entry.path().filename().string() + " " + std::to_string(st.st_mode) + " " +
                      std::to_string(st.st_size));
  }
  std::sort(entries.begin(), entries.end());
  std::ifstream in(folder / "kept");
  std::string state(std::istreambuf_iterator<char>(in), {});
  for (const auto& e : entries) state += "\n" + e;
  return state;
}

// The render program's two file layers, apart and together (as the program applies them).
enum class Confinement { kNone, kCallFilter, kReadOnlyFiles, kBoth };

bool confine_as(Confinement confinement) {
  if (confinement == Confinement::kNone) return true;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // In the program's order: the file layer first, then the filter, which allows no Landlock call.
  if (confinement != Confinement::kCallFilter && !vk::render::read_only_files()) return false;
  return confinement == Confinement::kReadOnlyFiles ||
         vk::render::install_call_filter(vk::render::ProgramKind::kPdf);
}

bool kernel_has_landlock() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u) >= 1;
}

// Runs `change` in a child confined as asked, in a fresh folder below `scratch`; answers the
// child's exit status (0: the call went through, otherwise its errno) and whether the folder
// still holds what it held.
std::pair<int, bool> change_in_child(const std::filesystem::path& scratch, const FileChange& change,
                                     Confinement confinement) {
  static int made = 0;
  const auto folder = scratch / ("case-" + std::to_string(++made));
  std::filesystem::create_directory(folder);
  std::filesystem::create_directory(folder / "sub");
  std::ofstream(folder / "kept") << "contents";
  chmod((folder / "kept").c_str(), 0600);
  const std::string before = folder_state(folder);
  const pid_t child = fork();
  if (child == 0) {
    if (!confine_as(confinement)) _exit(200);
    errno = 0;
    const long got = change.call(folder.string());
    _exit(got >= 0 ? 0 : (errno > 0 && errno < 200 ? errno : 201));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 300 + status, folder_state(folder) == before};
}

// The render program's layers, applied in a child, let it change no file in a folder it could
// otherwise see and change: the call filter refuses every such call on its own (as on a kernel
// without Landlock), Landlock refuses the ones it governs on its own, and together they refuse
// all. Each call is first shown to go through unconfined.
TEST(PdfPreviewTest, TheRenderLayersRefuseFileChanges) {
  vk::test::TempDir dir;
  const bool landlock = kernel_has_landlock();
  for (const auto& c : kFileChanges) {
    const auto [free_status, free_unchanged] = change_in_child(dir.path(), c, Confinement::kNone);
    // No user attributes on this file system, or a kernel older than the call.
    if (free_status == EOPNOTSUPP || free_status == ENOSYS) continue;
    ASSERT_EQ(free_status, 0) << c.name << ": the call does not go through unconfined";
    const auto [status, unchanged] = change_in_child(dir.path(), c, Confinement::kCallFilter);
    EXPECT_EQ(status, EPERM) << c.name;
    EXPECT_TRUE(unchanged) << c.name;
    if (!landlock) continue;
    const auto [both_status, both_unchanged] = change_in_child(dir.path(), c, Confinement::kBoth);
    // The filter answers first, or Landlock, where the change needs a file opened first.
    EXPECT_TRUE(both_status == EPERM || both_status == EACCES)
        << c.name << " (both layers): " << both_status;
    EXPECT_TRUE(both_unchanged) << c.name << " (both layers)";
    if (!c.landlock) continue;
    const auto [landlock_status, landlock_unchanged] =
        change_in_child(dir.path(), c, Confinement::kReadOnlyFiles);
    EXPECT_NE(landlock_status, 0) << c.name << " (Landlock alone)";
    EXPECT_NE(landlock_status, 200) << c.name << " (Landlock alone)";
    EXPECT_TRUE(landlock_unchanged) << c.name << " (Landlock alone)";
  }
  // Reading goes on.
  const auto reading = change_in_child(dir.path(),
                                       {"read", false,
                                        [](const std::string& f) {
                                          std::ifstream in(f + "/kept");
                                          std::string text(std::istreambuf_iterator<char>(in), {});
                                          return text == "contents" ? 0L : -1L;
                                        }},
                                       Confinement::kCallFilter);
  EXPECT_EQ(reading.first, 0);
  // Folders open to be listed (as Poppler lists its data folders): O_DIRECTORY is no O_TMPFILE.
  const auto listing = change_in_child(dir.path(),
                                       {"list", false,
                                        [](const std::string&) {
                                          return static_cast<long>(
                                              open("/usr", O_RDONLY | O_NONBLOCK | O_CLOEXEC |
                                                               O_DIRECTORY));
                                        }},
                                       Confinement::kBoth);
  EXPECT_EQ(listing.first, 0);
}

// Where the kernel has Landlock's scopes, the file layer alone keeps the program's signals inside
// it (the call filter does the same for kernels without them): a signal to the process that
// started it is refused, one to itself goes on.
TEST(PdfPreviewTest, LandlockAloneKeepsSignalsInsideTheProgram) {
  if (syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u) < 6)
    GTEST_SKIP() << "no Landlock scopes";
  vk::test::TempDir dir;
  const FileChange to_parent{"signal to the parent", false, [](const std::string&) {
                               return static_cast<long>(kill(getppid(), 0));
                             }};
  const FileChange to_itself{"signal to itself", false, [](const std::string&) {
                               return static_cast<long>(kill(getpid(), 0));
                             }};
  EXPECT_EQ(change_in_child(dir.path(), to_parent, Confinement::kNone).first, 0);
  EXPECT_EQ(change_in_child(dir.path(), to_parent, Confinement::kReadOnlyFiles).first, EPERM);
  EXPECT_EQ(change_in_child(dir.path(), to_itself, Confinement::kReadOnlyFiles).first, 0);
}

// Makes one system call of this process (and of the programs it starts) fail with `error`, the
// way a kernel or a container may refuse it.
bool refuse_one_call(long call, int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

struct LandlockRefusal {
  const char* name;
  long call;
  int error;
  bool renders;  // true: no Landlock to apply, and the other layers stand alone
};
const LandlockRefusal kLandlockRefusals[] = {
    {"restricting refused", SYS_landlock_restrict_self, EPERM, false},
    {"a rule refused", SYS_landlock_add_rule, EBADF, false},
    {"no Landlock in the kernel", SYS_landlock_create_ruleset, ENOSYS, true},
};

// The render program itself, started with one Landlock call refused: where the layer cannot be
// applied it draws nothing and answers the render error; without Landlock the other layers are
// enough for it to draw the page.
TEST(PdfPreviewTest, TheRenderProgramDrawsNothingWhenLandlockCannotBeApplied) {
  const bool landlock = kernel_has_landlock();
  const Bytes pdf = make_pdf({{"100", "50"}});
  for (const auto& c : kLandlockRefusals) {
    if (!landlock && !c.renders) continue;
    set_render_program_starter([&c](const std::string&, int program_fd,
                                 const std::vector<std::string>& argv, int input_fd,
                                 int output_fd) -> std::expected<int, std::string> {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      char* no_environment[] = {nullptr};
      const pid_t child = fork();
      if (child < 0) return std::unexpected(std::string("fork failed"));
      if (child == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        if (dup2(input_fd, STDIN_FILENO) < 0 || dup2(output_fd, STDOUT_FILENO) < 0 ||
            dup2(null_fd, STDERR_FILENO) < 0 || !refuse_one_call(c.call, c.error)) {
          _exit(127);
        }
        fexecve(program_fd, args.data(), no_environment);
        _exit(127);
      }
      return static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    });
    const auto page = load_pdf_for_preview(pdf, 0);
    set_render_program_starter(nullptr);
    if (c.renders) {
      ASSERT_TRUE(page) << c.name << ": " << page.error().message;
      EXPECT_EQ(page->picture.preview_width, 800u) << c.name;
    } else {
      ASSERT_FALSE(page) << c.name;
      EXPECT_EQ(page.error().message,
                "Failed to render PDF preview page: the renderer could not confine itself")
          << c.name;
    }
  }
}

// The render program is handed every document previewed, so only a file that nobody else could
// have put there is started.
TEST(PdfPreviewTest, OnlyARenderProgramNobodyElseCouldPlantIsTrusted) {
  vk::test::TempDir dir;
  const auto cases = vk::test::planted_file_cases(dir, "#!/bin/sh\n", true, "vornakite-pdf-render");
  for (const auto& c : cases) {
    EXPECT_EQ(render_program_trusted(c.path), c.trusted) << c.name;
  }
}

TEST(PdfPreviewTest, PixelBoxesAndPointSizes) {
  struct Case {
    PageSpec page;
    std::uint32_t px_w, px_h, pt_w, pt_h;
  };
  const Case cases[] = {
      {{"595.28", "841.89"}, 2263, 3200, 595, 841},
      {{"100", "50"}, 800, 400, 100, 50},
      {{"1", "10000"}, 1, 3200, 1, 10000},
      {{"100", "50", 90}, 400, 800, 50, 100},  // the page's rotation turns it
  };
  for (const auto& c : cases) {
    const auto got = load_pdf_for_preview(make_pdf({c.page}), 0);
    ASSERT_TRUE(got) << c.page.width << "x" << c.page.height << ": " << got.error().message;
    EXPECT_EQ(got->picture.preview_width, c.px_w) << c.page.width;
    EXPECT_EQ(got->picture.preview_height, c.px_h) << c.page.width;
    EXPECT_EQ(got->picture.width, c.pt_w) << c.page.width;
    EXPECT_EQ(got->picture.height, c.pt_h) << c.page.width;
    EXPECT_EQ(got->picture.mime_type, "image/png");
    EXPECT_EQ(got->page_count, 1);
    EXPECT_EQ(got->picture.bytes[0], 0x89);
  }
  EXPECT_EQ(pdf_pixel_box(400.0F, 10.0F).width, 3200u);
  EXPECT_EQ(pdf_pixel_box(399.0F, 10.0F).width, 3192u);
}

struct Rgba {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t red_at(std::uint32_t x, std::uint32_t y) const {
    return pixels[(static_cast<std::size_t>(y) * width + x) * 4];
  }
  std::uint8_t alpha_at(std::uint32_t x, std::uint32_t y) const {
    return pixels[(static_cast<std::size_t>(y) * width + x) * 4 + 3];
  }
};

Rgba decode_png(const vk::memory::SecureBytes& png) {
  Rgba out;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    out.pixels.resize(size);
    if (spng_decode_image(ctx, out.pixels.data(), size, SPNG_FMT_RGBA8, 0) == 0) {
      out.width = ihdr.width;
      out.height = ihdr.height;
    }
  }
  spng_ctx_free(ctx);
  return out;
}

// The page is drawn, not only sized: black on the page's left half lands on the left of the
// picture, and on its top once the page turns by 90 degrees clockwise; the rest is opaque white.
TEST(PdfPreviewTest, ThePageIsDrawnTheWayItIsTurned) {
  const std::string left_half_black = "0 0 0 rg 0 0 50 50 re f\n";
  struct Case {
    int rotate;
    std::uint32_t black_x, black_y, white_x, white_y;
  };
  for (const Case c : {Case{0, 100, 200, 700, 200}, Case{90, 200, 100, 200, 700}}) {
    const auto got = load_pdf_for_preview(make_pdf({{"100", "50", c.rotate, left_half_black}}), 0);
    ASSERT_TRUE(got) << c.rotate << ": " << got.error().message;
    const Rgba picture = decode_png(got->picture.bytes);
    ASSERT_EQ(picture.width, got->picture.preview_width) << c.rotate;
    ASSERT_EQ(picture.height, got->picture.preview_height) << c.rotate;
    EXPECT_LT(picture.red_at(c.black_x, c.black_y), 16) << c.rotate;
    EXPECT_GT(picture.red_at(c.white_x, c.white_y), 239) << c.rotate;
    EXPECT_EQ(picture.alpha_at(c.white_x, c.white_y), 255) << c.rotate;
    EXPECT_EQ(picture.alpha_at(c.black_x, c.black_y), 255) << c.rotate;
  }
}

TEST(PdfPreviewTest, PagesOutOfRangeAndBadDocuments) {
  const Bytes two = make_pdf({{"100", "50"}, {"200", "100"}});
  const auto second = load_pdf_for_preview(two, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->page_count, 2);
  EXPECT_EQ(second->picture.preview_width, 1600u);
  const auto beyond = load_pdf_for_preview(two, 2);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, PreviewError::Kind::Validation);
  EXPECT_EQ(beyond.error().message, "PDF page out of range.");

  const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'd', 'f'};
  const auto damaged = load_pdf_for_preview(garbage, 0);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, PreviewError::Kind::Internal);
  EXPECT_TRUE(damaged.error().message.starts_with("Failed to load PDF for preview: "));

  const auto flat = load_pdf_for_preview(make_pdf({{"0", "50"}}), 0);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().message, "PDF page geometry is invalid.");

  // Every truncation of a good document fails cleanly or renders.
  for (std::size_t keep = 0; keep < two.size(); keep += 37) {
    const Bytes cut(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(keep));
    (void)load_pdf_for_preview(cut, 0);
  }
}

// Under the render program's call filter, documents as they come render with the answers
// Poppler's own pdfinfo gives for them (the page count and the first page's size in points): the
// project's own page seeds (the fuzz corpus, whose first byte picks the page) and manuals Debian
// ships, with their fonts, images and compressed object streams.
TEST(PdfPreviewTest, DocumentsRenderUnderTheCallFilter) {
  vk::test::TempDir dir;
  struct Case {
    std::string name;
    Bytes pdf;
  };
  std::vector<Case> cases;
  for (const auto& seed : std::filesystem::directory_iterator(vk::test::source_dir() /
                                                              "core/media/fuzz/corpus/pdf_page")) {
    std::ifstream in(seed.path(), std::ios::binary);
    const Bytes bytes(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(bytes.empty()) << seed.path();
    cases.push_back({seed.path().filename().string(), Bytes(bytes.begin() + 1, bytes.end())});
  }
  for (const char* manual :
       {"/usr/share/doc/libtasn1-doc/libtasn1.pdf",
        "/usr/share/doc/fontconfig/fontconfig-user.pdf.gz",
        "/usr/share/doc/zlib1g-dev/crc-doc.1.0.pdf.gz", "/usr/share/doc/bzip2/manual.pdf.gz"}) {
    if (!std::filesystem::exists(manual)) continue;
    const auto out = dir / (std::filesystem::path(manual).filename().string() + ".pdf");
    const std::string command =
        std::string(std::string_view(manual).ends_with(".gz") ? "zcat" : "cat") + " '" + manual +
        "' > '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out, std::ios::binary);
    cases.push_back({manual, Bytes(std::istreambuf_iterator<char>(in), {})});
  }
  for (const auto& c : cases) {
    const auto file = dir / "document.pdf";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.pdf.data()),
               static_cast<std::streamsize>(c.pdf.size()));
    // pdfinfo's "Pages:" and "Page    1 size: W x H pts".
    const std::string info_file = (dir / "info.txt").string();
    const std::string command =
        "pdfinfo -f 1 -l 1 '" + file.string() + "' > '" + info_file + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << c.name;
    std::ifstream info(info_file);
    int pages = 0;
    double width = 0, height = 0;
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("Pages:")) pages = std::stoi(line.substr(6));
      if (line.starts_with("Page    1 size:"))
        std::sscanf(line.c_str() + 15, "%lf x %lf", &width, &height);
    }
    ASSERT_GT(pages, 0) << c.name;
    const auto got = load_pdf_for_preview(c.pdf, 0);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->page_count, pages) << c.name;
    EXPECT_EQ(got->picture.width, static_cast<std::uint32_t>(width)) << c.name;
    EXPECT_EQ(got->picture.height, static_cast<std::uint32_t>(height)) << c.name;
    EXPECT_EQ(got->picture.mime_type, "image/png") << c.name;
  }
}

TEST(PdfPreviewTest, AnEncryptedDocumentFails) {
  vk::test::TempDir dir;
  const Bytes plain = make_pdf({{"100", "50"}});
  std::ofstream(dir / "plain.pdf", std::ios::binary)
      .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
  const std::string command = "qpdf --encrypt secret owner 256 -- '" + (dir / "plain.pdf").string() +
                              "' '" + (dir / "locked.pdf").string() + "'";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "qpdf unavailable";
  std::ifstream in(dir / "locked.pdf", std::ios::binary);
  const Bytes locked(std::istreambuf_iterator<char>(in), {});
  const auto got = load_pdf_for_preview(locked, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, PreviewError::Kind::Internal);
  EXPECT_TRUE(got.error().message.starts_with("Failed to load PDF for preview: "));
}

// What a decoder taken over inside the PDF render program would try first, tried from inside it
// with each of its file layers: nothing outside the program is reached.
TEST(PdfPreviewTest, TheRenderProgramReachesNoOtherProcess) {
  vk::test::expect_render_program_confined(run_pdf_render_program_for_test);
}

// As every user, with each file layer the program has, a page that asks for the system's standard
// fonts (which fontconfig finds on the system: its configuration, its cache and the fonts are in
// the empty root, as Poppler's own data is) and a manual Debian ships render as the default start
// renders them, to the byte; with neither layer nothing is drawn.
TEST(PdfPreviewTest, PagesRenderForEveryUserAndLayer) {
  vk::test::TempDir dir;
  const std::string text =
      "BT /F1 24 Tf 20 150 Td (Hello, Helvetica) Tj ET BT /F2 18 Tf 20 90 Td (Times Roman) Tj ET\n";
  std::vector<std::pair<std::string, Bytes>> documents = {
      {"standard fonts",
       one_page(deflated_repeat(text, text.size()), "<< /Font << /F1 5 0 R /F2 6 0 R >> >>",
                {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                 "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>"})}};
  const char* manual = "/usr/share/doc/bzip2/manual.pdf.gz";
  if (std::filesystem::exists(manual)) {
    const auto out = dir / "manual.pdf";
    ASSERT_EQ(std::system(("zcat '" + std::string(manual) + "' > '" + out.string() + "'").c_str()),
              0);
    std::ifstream in(out, std::ios::binary);
    documents.push_back({manual, Bytes(std::istreambuf_iterator<char>(in), {})});
  }
  for (const auto& [name, pdf] : documents) {
    SCOPED_TRACE(name);
    const auto reference = load_pdf_for_preview(pdf, 0);
    ASSERT_TRUE(reference) << reference.error().message;
    // The text is drawn: the page is not blank.
    const Rgba picture = decode_png(reference->picture.bytes);
    std::size_t dark = 0;
    for (std::size_t i = 0; i + 3 < picture.pixels.size(); i += 4) dark += picture.pixels[i] < 128;
    EXPECT_GT(dark, 0u);
    for (const uid_t user : vk::test::render_users()) {
      for (const auto& layer : vk::test::render_layers(user)) {
        SCOPED_TRACE("as user " + std::to_string(user) + ", " + layer.name);
        set_render_program_starter(vk::test::start_render_programs_as(user, layer.options));
        const auto got = load_pdf_for_preview(pdf, 0);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->page_count, reference->page_count);
        EXPECT_TRUE(got->picture.bytes == reference->picture.bytes) << "other pixels";
      }
      set_render_program_starter(
          vk::test::start_render_programs_as(user, vk::test::no_layer_options()));
      const auto none = load_pdf_for_preview(pdf, 0);
      ASSERT_FALSE(none) << "as user " << user << " with neither layer";
      EXPECT_EQ(none.error().message,
                "Failed to render PDF preview page: the renderer could not confine itself");
    }
    set_render_program_starter(nullptr);
  }
}

// The PDF render program ends with the vault that started it (see the test side).
TEST(PdfPreviewTest, TheRenderProgramEndsWithItsVault) {
  const auto found = find_pdf_render_program();
  ASSERT_TRUE(found);
  close(found->fd);
  vk::test::expect_render_program_ends_with_its_vault(found->path);
}

// Started from the descriptor of the file that was checked: a program renamed over the render
// program's name between the check and the start is not what runs (it would answer nothing).
TEST(PdfPreviewTest, TheRenderProgramStartedIsTheFileChecked) {
  vk::test::TempDir dir;
  const auto found = find_pdf_render_program();
  ASSERT_TRUE(found);
  const std::string program = (dir / "vornakite-pdf-render").string();
  std::filesystem::copy_file(found->path, program);
  close(found->fd);
  chmod(program.c_str(), 0755);
  const std::string planted = (dir / "planted").string();
  std::ofstream(planted) << "#!/bin/sh\nexit 0\n";
  chmod(planted.c_str(), 0755);
  set_pdf_render_program_for_test(program);
  bool swapped = false;
  set_render_program_starter([&](const std::string& path, int program_fd,
                              const std::vector<std::string>& argv, int input_fd, int output_fd) {
    swapped = path == program && std::rename(planted.c_str(), program.c_str()) == 0;
    return start_render_program_here(path, program_fd, argv, input_fd, output_fd);
  });
  const auto page = load_pdf_for_preview(make_pdf({{"100", "50"}}), 0);
  set_render_program_starter(nullptr);
  set_pdf_render_program_for_test(std::nullopt);
  EXPECT_TRUE(swapped);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->picture.preview_width, 800u);
}

TEST(PdfPreviewTest, RendersWaitForTheEngineLock) {
  const Bytes pdf = make_pdf({{"100", "50"}});
  std::unique_lock held(pdf_engine_lock());
  std::atomic<bool> done{false};
  auto render = std::async(std::launch::async, [&] {
    auto r = load_pdf_for_preview(pdf, 0);
    done = true;
    return r.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  held.unlock();
  EXPECT_TRUE(render.get());
}

}  // namespace
}  // namespace vk::media
