// vornakite-audio-render: converts the audio file on its standard input (audio_answer.hpp) to
// 16-bit PCM with the FFmpeg decoder of decode_audio_to_wav, and writes the samples to its
// standard output as they are decoded. Usage: vornakite-audio-render. Standard input is the
// request's sealed memory file, or a socket on which the request's descriptor is handed over later
// (a program started ahead of its conversion, audio_wav.cpp).
//
// An audio file from anywhere can make a decoder take any time and memory, or crash it, so the
// program is short-lived and confines itself (program_frame.hpp of the render programs) before it
// reads a byte of it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "audio_answer.hpp"
#include "audio_decoder.hpp"
#include "frame/program_frame.hpp"
#include "wav_pcm.hpp"

namespace pr = vk::render;
namespace detail = vk::media::detail;

namespace {

[[noreturn]] void end_with(detail::AudioOutcome outcome) {
  pr::end_with_head<detail::AudioAnswerHead>(outcome);
}

void answer_limit(pr::Limit limit) {
  end_with(limit == pr::Limit::kTime ? detail::AudioOutcome::kTimeLimit
                                     : detail::AudioOutcome::kMemoryLimit);
}

constexpr pr::Budget kBudget{detail::kAudioAddressSpaceBytes, detail::kAudioCpuSeconds,
                             detail::kAudioWallSeconds};

void answer(const detail::AudioAnswerHead& head, std::span<const std::uint8_t> body) {
  pr::write_answer(head, body.data(), body.size());
}

// The samples go out in parts while the decoder works on, so that the reader takes hundreds of
// megabytes into its own buffer meanwhile rather than after; a part is gathered in a buffer small
// enough to stay in the cache, which this program reuses rather than holding the whole PCM. Each
// head and its part are written with the time limit held, so a time-limit answer comes between
// parts, never inside one.
class AnswerParts final : public detail::PcmSink {
 public:
  static constexpr std::size_t kPartBytes = std::size_t{256} << 10;

  void begin(std::uint32_t sample_rate, std::uint16_t channels,
             std::uint64_t claimed_bytes) override {
    head_.sample_rate = sample_rate;
    head_.channels = channels;
    detail::AudioAnswerHead start = head_;
    start.outcome = detail::AudioOutcome::kPcmStart;
    start.length = claimed_bytes;
    pr::write_answer(start);
    pr::release_time_limit();
  }

  std::uint8_t* room(std::size_t bytes) override {
    if (used_ + bytes > part_.size()) {
      send();
      // A frame larger than a part (many channels) has a part of its own.
      if (bytes > part_.size()) part_.resize(bytes);
    }
    std::uint8_t* at = part_.data() + used_;
    used_ += bytes;
    return at;
  }

  // What is gathered goes out.
  void send() {
    if (used_ == 0) return;
    detail::AudioAnswerHead part = head_;
    part.outcome = detail::AudioOutcome::kPcm;
    part.length = used_;
    pr::write_answer(part, part_.data(), used_);
    pr::release_time_limit();
    used_ = 0;
  }

 private:
  detail::AudioAnswerHead head_;
  std::vector<std::uint8_t> part_ = std::vector<std::uint8_t>(kPartBytes);
  std::size_t used_ = 0;
};

// A program started ahead of its conversion (a spare) has a socket for its standard input: once
// confined, it waits there for the one sealed memory file it converts, handed over as a
// descriptor. The connection's end (the vault process closed it, locked or ended) ends the spare
// without an answer. The wall-clock budget counts from the hand-over.
int handed_over_input() {
  const unsigned wall_seconds = alarm(0);
  char byte;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec part{&byte, 1};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(STDIN_FILENO, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n == 0) _exit(0);
  alarm(wall_seconds);
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (n != 1 || (message.msg_flags & MSG_CTRUNC) != 0 || header == nullptr ||
      header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int)))
    end_with(detail::AudioOutcome::kBadInput);
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  // Nothing more comes this way: one spare, one input.
  close(STDIN_FILENO);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlives its vault (a spare waits for as long as it is not used): the frame's first step.
  pr::start_frame(answer_limit, kBudget);
  pr::TestOptions options;
  if (!pr::take_test_options(argc, argv, options)) end_with(detail::AudioOutcome::kBadInput);
  if (!pr::confine(pr::ProgramKind::kAudio, kBudget, options))
    end_with(detail::AudioOutcome::kNoSandbox);
  if (argc != 1) end_with(detail::AudioOutcome::kBadInput);

  struct stat st {};
  int input_fd = STDIN_FILENO;
  if (fstat(input_fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
    // A spare: what the decoder makes on its first use is made while it waits, not after.
    detail::warm_up_decoder();
    input_fd = handed_over_input();
  }
  if (fstat(input_fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < sizeof(detail::AudioRequestHead))
    end_with(detail::AudioOutcome::kBadInput);
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, input_fd, 0);
  if (mapped == MAP_FAILED) end_with(detail::AudioOutcome::kBadInput);
  const auto* bytes = static_cast<const std::uint8_t*>(mapped);
  detail::AudioRequestHead request;
  std::memcpy(&request, bytes, sizeof request);
  if (request.magic != detail::kAudioRequestMagic || request.hint_length > 64 ||
      request.hint_length > size - sizeof request)
    end_with(detail::AudioOutcome::kBadInput);
  const std::string_view hint(reinterpret_cast<const char*>(bytes) + sizeof request,
                              request.hint_length);
  const std::span<const std::uint8_t> input(bytes + sizeof request + request.hint_length,
                                            size - sizeof request - request.hint_length);

  pr::run_test_hooks(options);
  AnswerParts parts;
  const auto converted = detail::decode_audio_into(input, hint, parts);
  // A conversion that met a failed allocation may lack what could not be made.
  if (pr::allocation_failed()) end_with(detail::AudioOutcome::kMemoryLimit);
  detail::AudioAnswerHead head;
  if (!converted) {
    head.outcome = detail::AudioOutcome::kFailed;
    head.error_kind = static_cast<std::uint32_t>(converted.error().kind);
    const std::string_view text = std::string_view(converted.error().message).substr(0, 200);
    head.length = text.size();
    answer(head, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    _exit(0);
  }
  parts.send();
  head.outcome = detail::AudioOutcome::kWav;
  head.sample_rate = converted->sample_rate;
  head.channels = converted->channels;
  head.length = detail::kWavHeaderBytes + converted->pcm_bytes;
  answer(head, {});
  _exit(0);
}
