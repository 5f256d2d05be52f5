// FFmpeg drives container recognition and decoding; this file decides what it may open and turns
// its output into 16-bit PCM. The demuxers and decoders are whitelisted, the protocol whitelist is
// empty and nested opens are refused, and the only byte source is the caller's buffer.
#include "audio_decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "large_pages.hpp"
#include "vk/media/audio_wav.hpp"
#include "wav_pcm.hpp"

namespace vk::media {
namespace {

using detail::kWavHeaderBytes;

template <class T>
using Result = std::expected<T, MediaError>;
using Input = std::span<const std::uint8_t>;

constexpr const char* kFormatWhitelist = "wav,mp3,flac,ogg,aiff";
constexpr const char* kCodecWhitelist =
    "pcm_u8,pcm_s8,pcm_s16le,pcm_s16be,pcm_u16le,pcm_u16be,pcm_s24le,pcm_s24be,pcm_u24le,"
    "pcm_u24be,pcm_s32le,pcm_s32be,pcm_u32le,pcm_u32be,pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be,"
    "pcm_s64le,pcm_s64be,pcm_alaw,pcm_mulaw,pcm_s16le_planar,pcm_s24le_planar,pcm_s32le_planar,"
    "pcm_s8_planar,pcm_u8_planar,pcm_f16le,pcm_f24le,adpcm_ima_wav,adpcm_ms,mp3,mp3float,flac,"
    "vorbis";

// The texts of this file, each in one place.
MediaError probe_failed() {
  return decode_error("unsupported feature: core (probe): no suitable format reader found");
}
MediaError no_audio_track() {
  return decode_error("no audio track found");
}
MediaError too_many_channels() {
  return unsupported_format("too many channels");
}
MediaError zero_rate_or_channels() {
  return decode_error("stream reports zero sample rate or channels");
}
MediaError parameters_changed() {
  return unsupported_format("audio parameters change mid-stream");
}
MediaError pcm_limit() {
  return unsupported_format(
      fmt::format("decoded audio exceeds the {} MiB conversion limit", kPcmLimitBytes >> 20));
}
MediaError nothing_decoded(std::uint64_t corrupt) {
  return decode_error(fmt::format("no decodable audio frames found ({} corrupt packets)", corrupt));
}

MediaError package_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return decode_error(text);
}

bool is_allowed_decoder(std::string_view name) {
  if (name.starts_with("pcm_")) return true;
  return name == "adpcm_ima_wav" || name == "adpcm_ms" || name == "mp3" || name == "mp3float" ||
         name == "flac" || name == "vorbis";
}

// ---- In-memory source -------------------------------------------------------------------------

struct MemorySource {
  Input data;
  std::uint64_t pos = 0;
};

int read_memory(void* opaque, std::uint8_t* buf, int size) {
  auto* src = static_cast<MemorySource*>(opaque);
  if (size <= 0) return 0;
  if (src->pos >= src->data.size()) return AVERROR_EOF;
  const std::uint64_t n =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(size), src->data.size() - src->pos);
  std::memcpy(buf, src->data.data() + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
  auto* src = static_cast<MemorySource*>(opaque);
  const auto size = static_cast<std::int64_t>(src->data.size());
  std::int64_t target = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return size;
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      if (__builtin_add_overflow(static_cast<std::int64_t>(src->pos), offset, &target)) {
        return AVERROR(EINVAL);
      }
      break;
    case SEEK_END:
      if (__builtin_add_overflow(size, offset, &target)) return AVERROR(EINVAL);
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (target < 0 || target > size) return AVERROR(EINVAL);
  src->pos = static_cast<std::uint64_t>(target);
  return target;
}

// Nested opens (playlists, references to other files) are never allowed.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct IoContextFree {
  void operator()(AVIOContext* io) const {
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct DictFree {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

// ---- Sample conversion --------------------------------------------------------------------------

// Written with selects rather than branches so that a frame's loop runs without jumps.
template <class F>
std::int16_t from_float(F s) {
  const F low = s < F(-1) ? F(-1) : s;
  const F unit = F(1) < low ? F(1) : low;
  const F scaled = unit * F(32768);
  const F top = F(32767) < scaled ? F(32767) : scaled;
  const F level = s == s ? top : F(0);  // not a number carries no level: silence
  return static_cast<std::int16_t>(level);
}

std::int16_t convert_one(const std::uint8_t* p, AVSampleFormat fmt) {
  switch (fmt) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      return static_cast<std::int16_t>((static_cast<int>(*p) - 128) * 256);
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: {
      std::int16_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P: {
      std::int32_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<std::int16_t>(v >> 16);  // floor(s / 65,536)
    }
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P: {
      std::int64_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<std::int16_t>(v >> 48);
    }
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return from_float(v);
    }
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return from_float(v);
    }
    default:
      return 0;
  }
}

// Writes the frame's samples, interleaved, as signed 16-bit little-endian values from `out`
// onwards; one loop per sample format so the conversion is chosen once per frame.
template <class Convert>
void interleave(const AVFrame& frame, std::size_t frames, int channels, bool planar,
                std::size_t bytes, std::uint8_t* out, Convert convert) {
  const auto width = static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < width; ++c) {
      const std::uint8_t* p = planar ? frame.extended_data[c] + i * bytes
                                     : frame.extended_data[0] + (i * width + c) * bytes;
      const auto v = static_cast<std::uint16_t>(convert(p));
      out[0] = static_cast<std::uint8_t>(v & 0xFF);
      out[1] = static_cast<std::uint8_t>(v >> 8);
      out += 2;
    }
  }
}

// Signed 16-bit values as little-endian bytes.
void store_le(const std::int16_t* values, std::size_t count, std::uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, values, count * 2);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      const auto v = static_cast<std::uint16_t>(values[i]);
      out[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
      out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
}

// Planar float, what the MP3 and Vorbis decoders give: each channel is converted in runs over
// its own plane and the runs are interleaved, loops the compiler turns into vector instructions
// (one or two channels, the usual counts, without a stride).
void interleave_planar_float(const AVFrame& frame, std::size_t frames, int channels,
                             std::uint8_t* out) {
  constexpr std::size_t kRun = 256;
  const auto width = static_cast<std::size_t>(channels);
  const auto convert_run = [&](std::size_t c, std::size_t first, std::size_t n, std::int16_t* to) {
    float plane[kRun];
    std::memcpy(plane, frame.extended_data[c] + first * sizeof(float), n * sizeof(float));
    for (std::size_t i = 0; i < n; ++i) to[i] = from_float(plane[i]);
  };
  std::int16_t left[kRun];
  std::int16_t right[kRun];
  std::int16_t mixed[2 * kRun];
  for (std::size_t first = 0; first < frames; first += kRun) {
    const std::size_t n = std::min(kRun, frames - first);
    if (width == 1) {
      convert_run(0, first, n, left);
      store_le(left, n, out + first * 2);
    } else if (width == 2) {
      convert_run(0, first, n, left);
      convert_run(1, first, n, right);
      for (std::size_t i = 0; i < n; ++i) {
        mixed[2 * i] = left[i];
        mixed[2 * i + 1] = right[i];
      }
      store_le(mixed, 2 * n, out + first * 4);
    } else {
      for (std::size_t c = 0; c < width; ++c) {
        convert_run(c, first, n, left);
        std::uint8_t* to = out + (first * width + c) * 2;
        for (std::size_t i = 0; i < n; ++i, to += width * 2) store_le(&left[i], 1, to);
      }
    }
  }
}

// Hands the frame's samples to the sink, interleaved, as signed 16-bit little-endian values.
Result<void> append_frame(const AVFrame& frame, int channels, std::uint64_t& pcm_bytes,
                          detail::PcmSink& sink) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const int bytes = av_get_bytes_per_sample(format);
  if (bytes <= 0) return std::unexpected(decode_error("unsupported sample format"));
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const auto frames = static_cast<std::size_t>(std::max(frame.nb_samples, 0));
  const std::uint64_t samples = std::uint64_t{frames} * static_cast<std::uint64_t>(channels);
  if (samples * 2 > kPcmLimitBytes - pcm_bytes) return std::unexpected(pcm_limit());
  if (samples == 0) return {};
  pcm_bytes += samples * 2;
  std::uint8_t* out = sink.room(static_cast<std::size_t>(samples * 2));
  const auto width = static_cast<std::size_t>(bytes);
  const auto run = [&](auto convert) {
    interleave(frame, frames, channels, planar, width, out, convert);
  };
  switch (format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      run([](const std::uint8_t* p) { return convert_one(p, AV_SAMPLE_FMT_U8); });
      break;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      run([](const std::uint8_t* p) { return convert_one(p, AV_SAMPLE_FMT_S16); });
      break;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      run([](const std::uint8_t* p) { return convert_one(p, AV_SAMPLE_FMT_S32); });
      break;
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P:
      run([](const std::uint8_t* p) { return convert_one(p, AV_SAMPLE_FMT_S64); });
      break;
    case AV_SAMPLE_FMT_FLTP:
      interleave_planar_float(frame, frames, channels, out);
      break;
    case AV_SAMPLE_FMT_FLT:
      run([](const std::uint8_t* p) { return convert_one(p, AV_SAMPLE_FMT_FLT); });
      break;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
      run([](const std::uint8_t* p) { return convert_one(p, AV_SAMPLE_FMT_DBL); });
      break;
    default:
      run([](const std::uint8_t*) { return std::int16_t{0}; });
      break;
  }
  return {};
}

// How long the container says the track lasts, in seconds (0 when it does not say).
double claimed_seconds(const AVFormatContext& format, const AVStream& stream) {
  if (stream.duration > 0 && stream.time_base.num > 0 && stream.time_base.den > 0) {
    return static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  }
  if (format.duration > 0) return static_cast<double>(format.duration) / AV_TIME_BASE;
  return 0;
}

// The PCM bytes the claimed duration holds at the first frame's rate and channels, a little more
// for rounding, never past the limit (0 when nothing is claimed).
std::uint64_t claimed_pcm_bytes(double seconds, std::uint32_t rate, int channels) {
  const double bytes = seconds * rate * channels * 2.0 * 1.01;
  if (!(bytes > 0)) return 0;
  return bytes >= static_cast<double>(kPcmLimitBytes) ? kPcmLimitBytes
                                                      : static_cast<std::uint64_t>(bytes);
}

// The decoder linked into this process: the WAV file is built in one buffer, its header in
// front, with address space for the samples the container claims reserved on large pages (a
// wrong claim costs only growth, which moves the samples rather than copying them, or address
// space never touched).
class WavBuffer final : public detail::PcmSink {
 public:
  WavBuffer() { wav.extend(kWavHeaderBytes); }
  void begin(std::uint32_t, std::uint16_t, std::uint64_t claimed_bytes) override {
    if (claimed_bytes == 0) return;
    wav.reserve(kWavHeaderBytes + static_cast<std::size_t>(claimed_bytes));
    detail::advise_large_pages(wav);
  }
  std::uint8_t* room(std::size_t bytes) override { return wav.extend(bytes); }
  vk::memory::GrowingSecretBuffer wav;
};

struct DecodeState {
  explicit DecodeState(detail::PcmSink& to) : sink(to) {}
  double claimed_seconds = 0;
  std::uint32_t rate = 0;
  int channels = 0;
  std::uint64_t corrupt = 0;
  std::uint64_t pcm_bytes = 0;
  detail::PcmSink& sink;
};

Result<void> take_frame(const AVFrame& frame, DecodeState& st) {
  const int channels = frame.ch_layout.nb_channels;
  if (channels > 65'535) return std::unexpected(too_many_channels());
  const auto rate = static_cast<std::uint32_t>(std::max(frame.sample_rate, 0));
  if (st.rate == 0 && st.channels == 0) {
    if (rate == 0 || channels <= 0) return std::unexpected(zero_rate_or_channels());
    st.rate = rate;
    st.channels = channels;
    st.sink.begin(rate, static_cast<std::uint16_t>(channels),
                  claimed_pcm_bytes(st.claimed_seconds, rate, channels));
  } else if (rate != st.rate || channels != st.channels) {
    return std::unexpected(parameters_changed());
  }
  return append_frame(frame, channels, st.pcm_bytes, st.sink);
}

void count_corrupt(DecodeState& st) {
  if (st.corrupt != std::numeric_limits<std::uint64_t>::max()) ++st.corrupt;
}

// Takes every frame the decoder has ready.
Result<void> drain(AVCodecContext* codec, AVFrame* frame, DecodeState& st) {
  while (true) {
    const int ret = avcodec_receive_frame(codec, frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return {};
    if (ret == AVERROR_INVALIDDATA) {
      count_corrupt(st);
      continue;
    }
    if (ret < 0) return std::unexpected(package_error(ret));
    auto taken = take_frame(*frame, st);
    av_frame_unref(frame);
    if (!taken) return taken;
  }
}

void quiet_package_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

namespace detail {

Result<DecodedShape> decode_audio_into(Input input, std::string_view extension_hint,
                                       PcmSink& sink) {
  if (auto r = prescan_declared_channels(input); !r) return std::unexpected(r.error());
  quiet_package_log();

  MemorySource source{input, 0};
  constexpr int kIoBufferSize = 32 * 1024;
  auto* io_buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (io_buffer == nullptr) return std::unexpected(package_error(AVERROR(ENOMEM)));
  std::unique_ptr<AVIOContext, IoContextFree> io(avio_alloc_context(
      io_buffer, kIoBufferSize, 0, &source, &read_memory, nullptr, &seek_memory));
  if (!io) {
    av_free(io_buffer);
    return std::unexpected(package_error(AVERROR(ENOMEM)));
  }
  io->seekable = AVIO_SEEKABLE_NORMAL;

  AVFormatContext* raw_format = avformat_alloc_context();
  if (raw_format == nullptr) return std::unexpected(package_error(AVERROR(ENOMEM)));
  raw_format->pb = io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw_format->io_open = &refuse_nested_open;

  AVDictionary* raw_options = nullptr;
  av_dict_set(&raw_options, "format_whitelist", kFormatWhitelist, 0);
  av_dict_set(&raw_options, "codec_whitelist", kCodecWhitelist, 0);
  av_dict_set(&raw_options, "protocol_whitelist", "", 0);
  std::unique_ptr<AVDictionary, DictFree> options(raw_options);
  // The extension hint reaches the probe as the name's extension; no file of that name is opened.
  const std::string name =
      extension_hint.empty() ? std::string("input") : "input." + std::string(extension_hint);
  raw_options = options.release();
  const int opened = avformat_open_input(&raw_format, name.c_str(), nullptr, &raw_options);
  options.reset(raw_options);
  if (opened < 0) {  // the context is freed by the failed open
    // No reader recognised the bytes, or the one that did is not on the list.
    if (opened == AVERROR_INVALIDDATA || opened == AVERROR(EINVAL)) {
      return std::unexpected(probe_failed());
    }
    return std::unexpected(package_error(opened));
  }
  std::unique_ptr<AVFormatContext, FormatClose> format(raw_format);

  int stream_index = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* par = format->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      stream_index = static_cast<int>(i);
      break;
    }
  }
  if (stream_index < 0) return std::unexpected(no_audio_track());

  const AVCodecParameters* par = format->streams[stream_index]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (decoder == nullptr) return std::unexpected(package_error(AVERROR_DECODER_NOT_FOUND));
  if (!is_allowed_decoder(decoder->name)) {
    return std::unexpected(package_error(AVERROR_DECODER_NOT_FOUND));
  }
  std::unique_ptr<AVCodecContext, CodecFree> codec(avcodec_alloc_context3(decoder));
  if (!codec) return std::unexpected(package_error(AVERROR(ENOMEM)));
  if (const int r = avcodec_parameters_to_context(codec.get(), par); r < 0) {
    return std::unexpected(package_error(r));
  }
  AVDictionary* codec_options = nullptr;
  av_dict_set(&codec_options, "codec_whitelist", kCodecWhitelist, 0);
  av_dict_set(&codec_options, "threads", "1", 0);
  const int codec_opened = avcodec_open2(codec.get(), decoder, &codec_options);
  av_dict_free(&codec_options);
  if (codec_opened < 0) return std::unexpected(package_error(codec_opened));

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(package_error(AVERROR(ENOMEM)));

  DecodeState st(sink);
  st.claimed_seconds = claimed_seconds(*format, *format->streams[stream_index]);
  while (true) {
    const int read = av_read_frame(format.get(), packet.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) return std::unexpected(package_error(read));
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent == AVERROR_INVALIDDATA) {
      count_corrupt(st);
    } else if (sent < 0 && sent != AVERROR(EAGAIN)) {
      return std::unexpected(package_error(sent));
    }
    if (auto r = drain(codec.get(), frame.get(), st); !r) return std::unexpected(r.error());
  }
  // Frames the decoder still holds.
  if (avcodec_send_packet(codec.get(), nullptr) >= 0) {
    if (auto r = drain(codec.get(), frame.get(), st); !r) return std::unexpected(r.error());
  }
  if (st.pcm_bytes == 0) return std::unexpected(nothing_decoded(st.corrupt));
  return DecodedShape{st.rate, static_cast<std::uint16_t>(st.channels), st.pcm_bytes};
}

namespace {

// Takes samples and keeps none of them.
class NoSink final : public PcmSink {
 public:
  void begin(std::uint32_t, std::uint16_t, std::uint64_t) override {}
  std::uint8_t* room(std::size_t bytes) override {
    if (bytes > scratch_.size()) scratch_.resize(bytes);
    return scratch_.data();
  }

 private:
  std::vector<std::uint8_t> scratch_;
};

}  // namespace

void warm_up_decoder() {
  // A few samples of a WAV file through the whole conversion: the package's lists of readers
  // and decoders set up, the probe run, its buffers and this process's heap made.
  const std::uint8_t pcm[64] = {};
  const auto header = wav_header(sizeof pcm, 8000, 1);
  std::uint8_t wav[kWavHeaderBytes + sizeof pcm] = {};
  std::copy(header.begin(), header.end(), wav);
  NoSink sink;
  (void)decode_audio_into(wav, "wav", sink);
  // The tables of the decoders of compressed sounds, made by each on its first opening.
  for (const AVCodecID id : {AV_CODEC_ID_MP3, AV_CODEC_ID_FLAC, AV_CODEC_ID_VORBIS}) {
    const AVCodec* decoder = avcodec_find_decoder(id);
    if (decoder == nullptr || !is_allowed_decoder(decoder->name)) continue;
    std::unique_ptr<AVCodecContext, CodecFree> codec(avcodec_alloc_context3(decoder));
    if (!codec) continue;
    codec->sample_rate = 44100;
    av_channel_layout_default(&codec->ch_layout, 2);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "threads", "1", 0);
    (void)avcodec_open2(codec.get(), decoder, &options);
    av_dict_free(&options);
  }
}

Result<DecodedAudio> decode_audio_with_ffmpeg(Input input, std::string_view extension_hint) {
  WavBuffer buffer;
  const auto shape = decode_audio_into(input, extension_hint, buffer);
  if (!shape) return std::unexpected(shape.error());
  // The samples were decoded after room for the WAV header, which is filled in now.
  const auto header = detail::wav_header(static_cast<std::uint32_t>(shape->pcm_bytes),
                                         shape->sample_rate, shape->channels);
  std::copy(header.begin(), header.end(), buffer.wav.data());
  DecodedAudio out;
  out.duration_secs =
      static_cast<double>(shape->pcm_bytes) / (2.0 * shape->channels) / shape->sample_rate;
  out.wav = buffer.wav.finish();
  out.sample_rate = shape->sample_rate;
  out.channels = shape->channels;
  return out;
}

}  // namespace detail

}  // namespace vk::media
