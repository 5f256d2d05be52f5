// Audio conversion through the audio render program (vornakite-audio-render), never inside this
// process: FFmpeg and the codec libraries behind it parse files from anywhere, so they run only in
// the confined, short-lived program, which is handed the file as a sealed memory file, answers
// through a pipe and is killed at its deadline. Where the decoder is linked in directly (the fuzz
// targets), it is called in the process.
#include "vk/media/audio_wav.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/audio_answer.hpp"
#include "audio_answer_reader.hpp"
#include "audio_decoder.hpp"
#include "render_launch.hpp"

namespace vk::media {

#if !defined(VK_AUDIO_DECODER_LINKED)
namespace {

namespace rl = render_launch;

rl::TestOptions g_test_options;

// A render program started ahead of the next conversion: its libraries loaded, confined, and
// waiting on its input socket for the one input it converts (audio_render_main.cpp). Starting the
// program costs more than a short conversion (the dynamic loader binds FFmpeg's tree of some
// hundred libraries), so after each conversion the next program is started in advance. It holds
// nothing of the vault until it is handed its input, is taken out of the slot before that (so it
// never receives two), and ends when this process closes its socket (at exit), on a lock
// (stop_spare_audio_renderer), and with the process that started it.
struct Spare {
  int pidfd = -1;
  int input = -1;   // this side's end of the program's input socket
  int answer = -1;  // the read end of the program's answer pipe
  std::vector<std::string> options;
};

// The spare, and the starting of the next one. Spares are started by a thread of their own, for
// the whole process, once a conversion has its answer: started while a conversion ran, the next
// program held up the conversion's thread before it read its answer (a fork and an exec, 4 to
// 11 ms on a busy machine) and took the processor from the program that decoded. A spare ends
// with the thread that started it (its parent-death signal), so one thread that lasts keeps it.
struct SpareSlot {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<Spare> spare;
  std::optional<std::vector<std::string>> wanted;  // a start asked for, not begun
  bool starting = false;                           // a start under way
  std::uint64_t generation = 0;                    // a stop makes earlier starts void
  bool starter = false;                            // the thread that starts them runs
  // Programs that answered in full and were killed, collected at the next conversion rather
  // than waited for while their conversion's caller waits (an address space of a hundred
  // libraries takes milliseconds to tear down).
  std::vector<int> answered;
};

SpareSlot& slot() {
  static SpareSlot* instance = new SpareSlot();  // lives for the whole process (its thread too)
  return *instance;
}

void collect_answered() {
  std::vector<int> answered;
  {
    std::lock_guard hold(slot().lock);
    answered.swap(slot().answered);
  }
  for (const int pidfd : answered) {
    siginfo_t info{};
    while (syscall(SYS_waitid, P_PIDFD, pidfd, &info, WEXITED, nullptr) < 0 && errno == EINTR) {
    }
    close(pidfd);
  }
}

void end_spare(Spare& spare) {
  close(spare.input);
  close(spare.answer);
  syscall(SYS_pidfd_send_signal, spare.pidfd, SIGKILL, nullptr, 0);
  rl::Running collected(spare.pidfd, nullptr);
}

// Waits (the slot's lock held by `hold`) until no start is asked for or under way.
void settle(std::unique_lock<std::mutex>& hold) {
  slot().changed.wait(hold, [] { return !slot().wanted && !slot().starting; });
}

// The spare, once the start under way (if any) has ended.
std::optional<Spare> take_spare() {
  std::unique_lock hold(slot().lock);
  if (!slot().spare) settle(hold);
  std::optional<Spare> spare = std::move(slot().spare);
  slot().spare.reset();
  return spare;
}

// A program started and waiting for its input socket, or nothing.
std::optional<Spare> started_spare(const std::vector<std::string>& options) {
  const auto program = find_audio_render_program();
  if (!program) return std::nullopt;
  rl::Fd program_file(program->fd);
  int socket_fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_fds) != 0) return std::nullopt;
  rl::Fd ours(socket_fds[0]);
  rl::Fd theirs(socket_fds[1]);
  int pipe_fds[2];
  if (!rl::answer_pipe(pipe_fds)) return std::nullopt;
  rl::Fd answer(pipe_fds[0]);
  rl::Fd answer_end(pipe_fds[1]);
  std::vector<std::string> argv{program->path};
  argv.insert(argv.end(), options.begin(), options.end());
  auto started = rl::start(*program, argv, theirs.fd, answer_end.fd);
  if (!started) return std::nullopt;
  Spare spare{*started, ours.fd, answer.fd, options};
  ours.fd = -1;
  answer.fd = -1;
  return spare;
}

[[noreturn]] void start_spares() {
  SpareSlot& s = slot();
  std::unique_lock hold(s.lock);
  while (true) {
    s.changed.wait(hold, [&] { return s.wanted.has_value(); });
    const std::vector<std::string> options = std::move(*s.wanted);
    s.wanted.reset();
    s.starting = true;
    const std::uint64_t generation = s.generation;
    hold.unlock();
    std::optional<Spare> made;
    try {
      made = started_spare(options);
    } catch (const std::exception&) {
      // A start that throws (no memory, or the starter the program set): no spare; the next
      // conversion starts its own program.
    }
    hold.lock();
    if (made && (s.spare || generation != s.generation)) {
      // A stop came meanwhile (or a spare is there): this one is ended before the start counts
      // as over, so that nothing of it is left once a stop has returned.
      hold.unlock();
      end_spare(*made);
      hold.lock();
    } else if (made) {
      s.spare = std::move(made);
    }
    s.starting = false;
    s.changed.notify_all();
  }
}

// Asks for a spare for the next conversion, unless one is waiting already; it is started away
// from the caller. Without a thread to start it, the next conversion starts its own program.
void start_spare(const std::vector<std::string>& options) {
  SpareSlot& s = slot();
  std::lock_guard hold(s.lock);
  if (s.spare) return;
  if (!s.starter) {
    try {
      std::thread(start_spares).detach();
    } catch (const std::system_error&) {
      return;
    }
    s.starter = true;
  }
  s.wanted = options;
  s.changed.notify_all();
}

// Hands the sealed input to the spare; false when it cannot take it (it has ended).
bool hand_over(const Spare& spare, int input_fd) {
  char byte = 1;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &input_fd, sizeof input_fd);
  ssize_t n;
  do {
    n = sendmsg(spare.input, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

struct Converted {
  std::expected<DecodedAudio, MediaError> result;
  bool unanswered = false;  // the program ended without a word of answer
  bool by_spare = false;    // made by a spare
};

Converted converted_by_program_once(std::span<const std::uint8_t> input,
                                    std::string_view extension_hint,
                                    const std::vector<std::string>& options, bool use_spare) {
  auto failed = [](std::string_view reason) {
    return Converted{std::unexpected(decode_error(std::string(reason)))};
  };
  // The hint is the file name's extension: a short text, never more than the program takes.
  const std::string_view hint = extension_hint.substr(0, 64);
  detail::AudioRequestHead request;
  request.hint_length = static_cast<std::uint32_t>(hint.size());
  rl::Fd source(rl::sealed_memory_file(
      "vornakite-audio",
      {std::span(reinterpret_cast<const std::uint8_t*>(&request), sizeof request),
       std::span(reinterpret_cast<const std::uint8_t*>(hint.data()), hint.size()), input}));
  if (source.fd < 0) return failed(std::strerror(errno));

  std::optional<Spare> spare = use_spare ? take_spare() : std::nullopt;
  if (spare && (spare->options != options || !hand_over(*spare, source.fd))) {
    end_spare(*spare);
    spare.reset();
  }
  int pidfd;
  rl::Fd answer(-1);
  const bool by_spare = spare.has_value();
  if (spare) {
    close(spare->input);
    pidfd = spare->pidfd;
    answer.fd = spare->answer;
  } else {
    const auto program = find_audio_render_program();
    if (!program) return failed("the audio decoder is not installed");
    rl::Fd program_file(program->fd);
    int pipe_fds[2];
    if (!rl::answer_pipe(pipe_fds)) return failed(std::strerror(errno));
    answer.fd = pipe_fds[0];
    rl::Fd answer_end(pipe_fds[1]);
    std::vector<std::string> argv{program->path};
    argv.insert(argv.end(), options.begin(), options.end());
    auto started = rl::start(*program, argv, source.fd, answer_end.fd);
    if (!started) return failed("the audio decoder could not be started");
    pidfd = *started;
  }
  source.reset();
  rl::Running running(pidfd, nullptr);

  const auto deadline =
      rl::Clock::now() + std::chrono::seconds(detail::kAudioWallSeconds) + rl::kDeadlineGrace;
  detail::AudioAnswer answered = detail::read_audio_answer(answer.fd, deadline);
  if (answered.over_deadline) running.kill();
  // The next conversion's program loads now, away from this thread, while the caller takes the
  // answer on.
  if (use_spare) start_spare(options);
  if (!answered.result) {
    Converted stopped{std::move(answered.result)};
    // Only a program that sent nothing is tried again: one that ended amid its samples ended on
    // this input, and a file that stops a decoder gets no second run.
    stopped.unanswered = answered.unanswered;
    stopped.by_spare = by_spare;
    return stopped;
  }
  running.kill();
  {
    std::lock_guard hold(slot().lock);
    slot().answered.push_back(running.release());
  }
  return Converted{std::move(answered.result)};
}

std::expected<DecodedAudio, MediaError> converted_by_program(std::span<const std::uint8_t> input,
                                                             std::string_view extension_hint) {
  collect_answered();
  const std::vector<std::string> options = g_test_options.get();
  Converted converted = converted_by_program_once(input, extension_hint, options, true);
  // A spare that ended before it answered a word may have been ended with the thread that
  // started it rather than by this input: the conversion is made once more by a program of its
  // own, which answers for the input.
  if (!converted.result && converted.unanswered && converted.by_spare)
    converted = converted_by_program_once(input, extension_hint, options, false);
  return std::move(converted.result);
}

}  // namespace

void stop_spare_audio_renderer() {
  std::optional<Spare> spare;
  {
    // A start asked for is dropped; one under way is waited for, and ends as void.
    std::unique_lock hold(slot().lock);
    ++slot().generation;
    slot().wanted.reset();
    settle(hold);
    spare = std::move(slot().spare);
    slot().spare.reset();
  }
  if (spare) end_spare(*spare);
  collect_answered();
}

#if defined(VORNAKITE_TEST_HOOKS)
int spare_audio_renderer_for_test() {
  std::unique_lock hold(slot().lock);
  settle(hold);
  return slot().spare ? slot().spare->pidfd : -1;
}

void set_audio_render_options_for_test(std::vector<std::string> options) {
  g_test_options.set(std::move(options));
}
#endif
#else
void stop_spare_audio_renderer() {}
#endif

std::optional<RenderProgramFile> find_audio_render_program() {
#if defined(VORNAKITE_TEST_HOOKS) && defined(VK_AUDIO_RENDER_BUILD_PATH)
  return render_launch::find_program(kAudioRenderProgram, VK_AUDIO_RENDER_BUILD_PATH);
#else
  return render_launch::find_program(kAudioRenderProgram, nullptr);
#endif
}

#if defined(VORNAKITE_TEST_HOOKS)
std::expected<std::string, std::string> run_audio_render_program_for_test(
    const std::vector<std::string>& options) {
  const auto program = find_audio_render_program();
  if (!program) return std::unexpected(std::string("no render program"));
  std::vector<std::string> argv{program->path};
  argv.insert(argv.end(), options.begin(), options.end());
  return render_launch::run_for_test(*program, argv,
                                     std::chrono::seconds(detail::kAudioWallSeconds));
}
#endif

std::expected<DecodedAudio, MediaError> decode_audio_to_wav(std::span<const std::uint8_t> input,
                                                            std::string_view extension_hint) {
#if defined(VK_AUDIO_DECODER_LINKED)
  return detail::decode_audio_with_ffmpeg(input, extension_hint);
#else
  return converted_by_program(input, extension_hint);
#endif
}

}  // namespace vk::media
