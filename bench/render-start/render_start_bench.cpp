// What a render program's start costs, layer by layer. Usage:
//   bench_render_start layers <rounds>
//     each confinement step alone, in a fresh child each round: the namespaces (unshare, the id
//     maps, the fork into the PID namespace), the whole empty root of the PDF program (the
//     namespaces with its tmpfs root, binds and pivot), Landlock, and the call filter;
//   bench_render_start programs <rounds> <pdf> <picture> <sound>
//     each program started as the vault starts it on the given file, to its answer's end and its
//     exit, with both layers, the empty root alone and Landlock alone (test options).
// Prints the median and the best milliseconds of each.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "audio/audio_answer.hpp"
#include "frame/program_frame.hpp"
#include "frame/read_only_files.hpp"
#include "picture/picture_answer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s median %7.3f ms  best %7.3f ms\n", name, ms[ms.size() / 2], ms.front());
}

// `step` in a fresh child, timed there from before it to after it (a step that forks answers in
// the child that goes on); -1 where it failed.
double time_in_child(const std::function<bool()>& step) {
  int times[2];
  if (pipe(times) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(times[0]);
    const auto start = Clock::now();
    const bool done = step();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double answer = done ? ms : -1;
    (void)!write(times[1], &answer, sizeof answer);
    _exit(0);
  }
  close(times[1]);
  double ms = -1;
  if (read(times[0], &ms, sizeof ms) != sizeof ms) ms = -1;
  close(times[0]);
  waitpid(child, nullptr, 0);
  return ms;
}

bool map_self() {
  const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
  const auto put = [](const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  };
  return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", uid + " " + uid + " 1") &&
         put("/proc/self/gid_map", gid + " " + gid + " 1");
}

int layers(int rounds) {
  if (geteuid() == 0) {
    std::fprintf(stderr, "run as a plain user (the namespaces step is a plain user's)\n");
    return 2;
  }
  struct Step {
    const char* name;
    std::function<bool()> run;
  };
  const Step steps[] = {
      {"namespaces (user, mount, PID, IPC, network)",
       [] {
         if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNET) != 0 ||
             !map_self())
           return false;
         const pid_t inner = fork();
         if (inner == 0) _exit(0);
         return inner > 0;
       }},
      {"empty root of the PDF program",
       [] {
         vk::base::EmptyRoot root = vk::render::empty_root_for(vk::render::ProgramKind::kPdf);
         return vk::base::enter_empty_root(root).entered();
       }},
      {"Landlock", [] { return vk::render::read_only_files(); }},
      {"call filter",
       [] {
         return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                vk::render::install_call_filter(vk::render::ProgramKind::kPdf);
       }},
  };
  for (const auto& step : steps) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      const double took = time_in_child(step.run);
      if (took < 0) {
        std::fprintf(stderr, "%s failed\n", step.name);
        return 1;
      }
      ms.push_back(took);
    }
    report(step.name, ms);
  }
  return 0;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One start of `program` on the sealed `input`, to the end of its answer and its exit.
double start_once(const char* program, const std::vector<std::string>& options,
                  const std::vector<std::string>& after, const std::string& input) {
  const int fd = memfd_create("bench-input", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    return -1;
  fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), after.begin(), after.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int answer[2];
  if (pipe2(answer, O_CLOEXEC) != 0) return -1;
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    char* none[] = {nullptr};
    const int null_fd = open("/dev/null", O_WRONLY);
    if (setsid() >= 0 && dup2(fd, 0) >= 0 && dup2(answer[1], 1) >= 0 && dup2(null_fd, 2) >= 0)
      execve(program, args.data(), none);
    _exit(127);
  }
  close(fd);
  close(answer[1]);
  char chunk[1 << 16];
  while (read(answer[0], chunk, sizeof chunk) > 0) {
  }
  close(answer[0]);
  int status = 0;
  waitpid(child, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

int programs(int rounds, const char* pdf, const char* picture, const char* sound) {
  std::string picture_request;
  {
    vk::render::PictureRequestHead head;
    const std::string path = "/bench/picture";
    head.path_length = static_cast<std::uint32_t>(path.size());
    head.target_count = 2;
    head.targets[0] = 1600;
    head.targets[1] = 320;
    picture_request.assign(reinterpret_cast<const char*>(&head), sizeof head);
    picture_request += path + read_file(picture);
  }
  std::string sound_request;
  {
    vk::media::detail::AudioRequestHead head;
    std::string hint = sound;
    hint = hint.substr(hint.rfind('.') + 1);
    head.hint_length = static_cast<std::uint32_t>(hint.size());
    sound_request.assign(reinterpret_cast<const char*>(&head), sizeof head);
    sound_request += hint + read_file(sound);
  }
  const struct {
    const char* name;
    const char* program;
    std::vector<std::string> after;
    std::string input;
  } kinds[] = {
      {"PDF page", VK_PDF_RENDER, {"0"}, read_file(pdf)},
      {"picture", VK_PICTURE_RENDER, {}, picture_request},
      {"sound", VK_AUDIO_RENDER, {}, sound_request},
  };
  const struct {
    const char* name;
    std::vector<std::string> options;
  } layer_sets[] = {
      {"both layers", {}},
      {"empty root alone", {"--without-landlock"}},
      {"Landlock alone", {"--without-namespaces"}},
  };
  for (const auto& kind : kinds) {
    for (const auto& set : layer_sets) {
      std::vector<double> ms;
      for (int i = 0; i < rounds; ++i) {
        const double took = start_once(kind.program, set.options, kind.after, kind.input);
        if (took < 0) {
          std::fprintf(stderr, "%s with %s failed\n", kind.name, set.name);
          return 1;
        }
        ms.push_back(took);
      }
      report((std::string(kind.name) + ", " + set.name).c_str(), ms);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "layers") == 0) return layers(std::atoi(argv[2]));
  if (argc >= 6 && std::strcmp(argv[1], "programs") == 0)
    return programs(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: bench_render_start layers <rounds> | programs <rounds> <pdf> <picture> "
               "<sound>\n");
  return 2;
}
