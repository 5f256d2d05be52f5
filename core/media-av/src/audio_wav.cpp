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
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_decoder.hpp"
#include "audio/audio_answer.hpp"
#include "large_pages.hpp"
#include "render_launch.hpp"
#include "wav_pcm.hpp"

namespace vk::media {

#if !defined(VK_AUDIO_DECODER_LINKED)
namespace {

namespace rl = render_launch;

rl::TestOptions g_test_options;

// A render program started ahead of the next conversion: its libraries loaded, confined, and
// waiting on its input socket for the one input it converts (audio_render_main.cpp). Starting the
// program costs more than a short conversion (the dynamic loader binds FFmpeg's tree of some
// hundred libraries), so while a conversion runs the next program is started in advance. It holds
// nothing of the vault until it is handed its input, is taken out of the slot before that (so it
// never receives two), and ends when this process closes its socket (at exit), on a lock
// (stop_spare_audio_renderer), and with the process that started it.
struct Spare {
  int pidfd = -1;
  int input = -1;   // this side's end of the program's input socket
  int answer = -1;  // the read end of the program's answer pipe
  std::vector<std::string> options;
};

std::mutex g_spare_lock;
std::optional<Spare> g_spare;
// Programs that answered in full and were killed, collected at the next conversion rather than
// waited for while their conversion's caller waits (an address space of a hundred libraries
// takes milliseconds to tear down).
std::vector<int> g_answered;

void collect_answered() {
  std::vector<int> answered;
  {
    std::lock_guard hold(g_spare_lock);
    answered.swap(g_answered);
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

std::optional<Spare> take_spare() {
  std::lock_guard hold(g_spare_lock);
  std::optional<Spare> spare = std::move(g_spare);
  g_spare.reset();
  return spare;
}

// Starts the spare for the next conversion, unless one is waiting already.
void start_spare(const std::vector<std::string>& options) {
  {
    std::lock_guard hold(g_spare_lock);
    if (g_spare) return;
  }
  const auto program = find_audio_render_program();
  if (!program) return;
  rl::Fd program_file(program->fd);
  int socket_fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_fds) != 0) return;
  rl::Fd ours(socket_fds[0]);
  rl::Fd theirs(socket_fds[1]);
  int pipe_fds[2];
  if (!rl::answer_pipe(pipe_fds)) return;
  rl::Fd answer(pipe_fds[0]);
  rl::Fd answer_end(pipe_fds[1]);
  std::vector<std::string> argv{program->path};
  argv.insert(argv.end(), options.begin(), options.end());
  auto started = rl::start(*program, argv, theirs.fd, answer_end.fd);
  if (!started) return;
  Spare spare{*started, ours.fd, answer.fd, options};
  ours.fd = -1;
  answer.fd = -1;
  std::lock_guard hold(g_spare_lock);
  if (g_spare) {
    end_spare(spare);
    return;
  }
  g_spare = std::move(spare);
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

// A count the decoder's text names between `before` and `after`: 1 to 10 digits.
std::optional<std::uint64_t> count_between(std::string_view text, std::string_view before,
                                           std::string_view after) {
  if (!text.starts_with(before) || !text.ends_with(after) ||
      text.size() <= before.size() + after.size())
    return std::nullopt;
  const std::string_view digits =
      text.substr(before.size(), text.size() - before.size() - after.size());
  if (digits.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The failure the program answered, worded by this side. A text the decoder writes (one of its
// fixed texts, or one that names a count) becomes this side's copy of it, of the kind this side
// gives it; any other text, the FFmpeg description of a failure among them, becomes a fixed text
// of its own. The program never chooses what a message says or what kind of failure it is.
MediaError answered_failure(std::string_view text) {
  constexpr struct {
    std::string_view text;
    MediaErrorKind kind;
  } kFixed[] = {
      {"unsupported feature: core (probe): no suitable format reader found",
       MediaErrorKind::Decode},
      {"no audio track found", MediaErrorKind::Decode},
      {"too many channels", MediaErrorKind::UnsupportedFormat},
      {"stream reports zero sample rate or channels", MediaErrorKind::Decode},
      {"audio parameters change mid-stream", MediaErrorKind::UnsupportedFormat},
      {"decoded audio too large for WAV", MediaErrorKind::UnsupportedFormat},
      {"unsupported sample format", MediaErrorKind::Decode},
  };
  for (const auto& known : kFixed) {
    if (text == known.text) return MediaError{known.kind, std::string(known.text)};
  }
  const std::string limit = "decoded audio exceeds the " + std::to_string(kPcmLimitBytes >> 20) +
                            " MiB conversion limit";
  if (text == limit) return unsupported_format(limit);
  if (const auto n = count_between(text, "audio declares ", " channels"))
    return unsupported_format("audio declares " + std::to_string(*n) + " channels");
  if (const auto n = count_between(text, "no decodable audio frames found (", " corrupt packets)"))
    return decode_error("no decodable audio frames found (" + std::to_string(*n) +
                        " corrupt packets)");
  return decode_error("the audio could not be decoded");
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
  // The next conversion's program loads while this one converts: this side only waits now.
  if (use_spare) start_spare(options);

  const auto deadline =
      rl::Clock::now() + std::chrono::seconds(detail::kAudioWallSeconds) + rl::kDeadlineGrace;
  auto over_deadline = [&] {
    running.kill();
    return failed("time limit");
  };
  bool started = false;  // the program has named its samples' rate and channels
  auto ended = [&] {
    Converted stopped = failed("the decoder stopped");
    // Only a program that sent nothing is tried again: one that ended amid its samples ended on
    // this input, and a file that stops a decoder gets no second run.
    stopped.unanswered = !started;
    stopped.by_spare = by_spare;
    return stopped;
  };
  // The samples arrive while the program decodes; they are taken into the WAV file's buffer
  // behind the room for its header, which is written here once the program has named the end.
  DecodedAudio audio;
  audio.wav.resize(detail::kWavHeaderBytes);
  detail::AudioAnswerHead head;
  while (true) {
    const auto got =
        rl::read_exact(answer.fd, reinterpret_cast<std::uint8_t*>(&head), sizeof head, deadline);
    if (got == rl::ReadResult::kDeadline) return over_deadline();
    // Ended without naming the end: as if it had not answered (what it sent is void).
    if (got == rl::ReadResult::kEnded) return ended();
    if (got != rl::ReadResult::kDone || head.magic != detail::kAudioAnswerMagic)
      return failed("the decoder stopped");
    if (head.outcome != detail::AudioOutcome::kPcmStart &&
        head.outcome != detail::AudioOutcome::kPcm)
      break;
    const std::size_t pcm_bytes = audio.wav.size() - detail::kWavHeaderBytes;
    if (head.outcome == detail::AudioOutcome::kPcmStart) {
      if (started || head.sample_rate == 0 || head.channels == 0 || head.channels > 65535)
        return failed("the decoder answered malformed output");
      started = true;
      audio.sample_rate = head.sample_rate;
      audio.channels = static_cast<std::uint16_t>(head.channels);
      // Room for what the file claims, never past the limit; a wrong claim costs only growth.
      // Large pages: hundreds of megabytes are written once, front to back, as they arrive.
      if (head.length > 0) {
        audio.wav.reserve(
            detail::kWavHeaderBytes +
            static_cast<std::size_t>(std::min<std::uint64_t>(head.length, kPcmLimitBytes)));
        detail::advise_large_pages(audio.wav);
      }
      continue;
    }
    if (!started || head.sample_rate != audio.sample_rate || head.channels != audio.channels ||
        head.length == 0 || head.length > kPcmLimitBytes - pcm_bytes)
      return failed("the decoder answered malformed output");
    const auto part = static_cast<std::size_t>(head.length);
    const std::size_t at = audio.wav.size();
    if (at + part > audio.wav.capacity()) {
      audio.wav.reserve(std::max(
          at + part, std::min(2 * audio.wav.capacity(), detail::kWavHeaderBytes + kPcmLimitBytes)));
      detail::advise_large_pages(audio.wav);
    }
    audio.wav.resize(at + part);
    const auto read = rl::read_exact(answer.fd, audio.wav.data() + at, part, deadline);
    if (read == rl::ReadResult::kDeadline) return over_deadline();
    if (read == rl::ReadResult::kEnded) return ended();
    if (read != rl::ReadResult::kDone) return failed("the decoder stopped");
  }
  switch (head.outcome) {
    case detail::AudioOutcome::kWav: break;
    case detail::AudioOutcome::kFailed: {
      // The kind the program names is not taken: the text decides it.
      if (head.length > 200) return failed("the decoder answered malformed output");
      std::string text(static_cast<std::size_t>(head.length), '\0');
      const auto read = rl::read_exact(answer.fd, reinterpret_cast<std::uint8_t*>(text.data()),
                                       text.size(), deadline);
      if (read == rl::ReadResult::kDeadline) return over_deadline();
      if (read != rl::ReadResult::kDone) return failed("the decoder stopped");
      return Converted{std::unexpected(answered_failure(text))};
    }
    case detail::AudioOutcome::kTimeLimit: return failed("time limit");
    case detail::AudioOutcome::kMemoryLimit: return failed("memory limit");
    case detail::AudioOutcome::kNoSandbox:
      return failed("the decoder could not confine itself");
    default: return failed("the decoder stopped");
  }
  // A WAV file of the conversion's own form: the samples taken, whole frames of the start's
  // channel count, at the start's rate, of the length the end names.
  const std::size_t pcm_length = audio.wav.size() - detail::kWavHeaderBytes;
  if (!started || pcm_length == 0 || head.sample_rate != audio.sample_rate ||
      head.channels != audio.channels || head.length != audio.wav.size() ||
      pcm_length % (2 * audio.channels) != 0)
    return failed("the decoder answered malformed output");
  const auto pcm_bytes = static_cast<std::uint32_t>(pcm_length);
  const auto channels = audio.channels;
  const auto header = detail::wav_header(pcm_bytes, audio.sample_rate, channels);
  std::copy(header.begin(), header.end(), audio.wav.begin());
  audio.duration_secs = static_cast<double>(pcm_bytes) / (2.0 * channels) / head.sample_rate;
  running.kill();
  {
    std::lock_guard hold(g_spare_lock);
    g_answered.push_back(running.release());
  }
  return Converted{std::move(audio)};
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
  if (auto spare = take_spare()) end_spare(*spare);
  collect_answered();
}

#if defined(VORNAKITE_TEST_HOOKS)
int spare_audio_renderer_for_test() {
  std::lock_guard hold(g_spare_lock);
  return g_spare ? g_spare->pidfd : -1;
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
