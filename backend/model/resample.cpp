#include "model/resample.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <unistd.h>

#include <sndfile.h>
#include <soxr.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/numeric.hpp"
#include "model/fallback_resampler.hpp"

namespace qm::model {
namespace {

std::atomic<bool> g_soxr_available{true};
std::mutex g_reader_mutex;
// The hosting library's own reader unless another one is installed.
ResampledFileReader g_reader = [](const std::filesystem::path& path, std::int64_t target_rate) {
  return qm::model::read_resampled(path, target_rate);
};

std::int64_t trunc_rate(double rate) {
  if (!std::isfinite(rate) || std::fabs(rate) > 9.0e18) throw ValueError("sample rate is not a finite number");
  return static_cast<std::int64_t>(std::trunc(rate));
}

// A conversion is only asked between rates a sound file may carry: a
// damaged header's 1 Hz or 4 GHz would ask for gigabytes.
void check_file_rates(double sr_from, double sr_to) {
  if (!readable_sample_rate(sr_from) || !readable_sample_rate(sr_to))
    throw ValueError("cannot convert from " + fixed_trimmed(sr_from, 3) + " Hz to " + fixed_trimmed(sr_to, 3) +
                     " Hz: a sample rate outside " + std::to_string(READABLE_RATE_MIN) + "-" +
                     std::to_string(READABLE_RATE_MAX) + " Hz is no sound file's");
}

// The most frames a conversion of `frames` frames from `rate_in` to
// `rate_out` makes: its rounded length and one frame of room. Refused before
// any buffer is made when it would grow the audio by more than the widest
// ratio of two readable rates (a retune far down asks for that too), or
// would not fit in memory's addresses.
std::size_t output_frames_bound(std::size_t frames, std::size_t channels, double rate_in, double rate_out) {
  constexpr double WIDEST_RATIO = static_cast<double>(READABLE_RATE_MAX) / static_cast<double>(READABLE_RATE_MIN);
  const double ratio = rate_out / rate_in;
  if (!std::isfinite(ratio) || !(ratio <= WIDEST_RATIO))
    throw ValueError("cannot convert from " + fixed_trimmed(rate_in, 3) + " Hz to " + fixed_trimmed(rate_out, 3) +
                     " Hz: the audio would grow more than " + fixed_trimmed(WIDEST_RATIO, 0) + " times");
  const double bound = std::ceil(static_cast<double>(frames) * ratio) + 1.0;
  const double limit = static_cast<double>(std::numeric_limits<std::size_t>::max() / sizeof(double)) /
                       static_cast<double>(std::max<std::size_t>(channels, 1));
  if (!(bound < limit)) throw ValueError("the converted audio would be too large to hold");
  return static_cast<std::size_t>(bound);
}

// Frames fed to libsoxr per call: the converter keeps its own small history,
// so the whole-file result does not depend on this size, only the memory
// touched at once does. libsoxr queues each call's input and output inside
// it: a call of a whole sample held about the sample's input and output a
// second time, on each thread converting one, where this holds some 100 KB.
constexpr std::size_t SOXR_BLOCK_FRAMES = 1 << 12;

struct SoxrHandle {
  soxr_t handle = nullptr;
  ~SoxrHandle() {
    if (handle != nullptr) soxr_delete(handle);
  }
};

AudioBuffer<double> soxr_convert(const AudioBuffer<double>& audio, double rate_in, double rate_out) {
  if (!(rate_in > 0.0) || !(rate_out > 0.0)) throw ValueError("resampling rates must be positive");
  const std::size_t channels = audio.channels();
  if (channels == 0) return AudioBuffer<double>(0, 0);
  const std::size_t ilen = audio.frames();
  // One frame of room beyond the rounded length; the tail is dropped below.
  const std::size_t olen = output_frames_bound(ilen, channels, rate_in, rate_out);
  AudioBuffer<double> out(channels, olen);
  // Split (channel-first) buffers in and out: no interleaved copy of the
  // whole file on either side.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_S, SOXR_FLOAT64_S);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  // One thread: callers convert many files side by side, and a thread team
  // per call costs far more CPU for the same wall time.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t err = nullptr;
  SoxrHandle soxr;
  soxr.handle = soxr_create(rate_in, rate_out, static_cast<unsigned>(channels), &err, &io, &quality, &runtime);
  if (err != nullptr || soxr.handle == nullptr)
    throw RuntimeError(std::string("libsoxr: ") + (err ? err : "cannot start"));
  std::vector<const double*> in_ptrs(channels);
  std::vector<double*> out_ptrs(channels);
  std::size_t ipos = 0;
  std::size_t opos = 0;
  for (;;) {
    const std::size_t block = std::min(SOXR_BLOCK_FRAMES, ilen - ipos);
    const bool last = block == 0;
    for (std::size_t c = 0; c < channels; ++c) {
      in_ptrs[c] = audio.channel(c).data() + ipos;
      out_ptrs[c] = out.channel(c).data() + opos;
    }
    std::size_t idone = 0;
    std::size_t odone = 0;
    // A null input tells libsoxr the stream has ended, which flushes its delay.
    err = soxr_process(soxr.handle, last ? nullptr : static_cast<soxr_in_t>(in_ptrs.data()), block, &idone,
                       static_cast<soxr_out_t>(out_ptrs.data()), olen - opos, &odone);
    if (err != nullptr) throw RuntimeError(std::string("libsoxr: ") + err);
    if (!last && idone == 0 && odone == 0) throw RuntimeError("libsoxr: the conversion made no progress");
    ipos += idone;
    opos += odone;
    if (last && (odone == 0 || opos == olen)) break;
  }
  out.keep_frames(opos);
  return out;
}

// One uniquely named, exclusively created file in the temporary folder.
std::filesystem::path make_temp_wav() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto token = std::to_string(rd()) + std::to_string(rd());
    const std::filesystem::path path = dir / (std::string(FALLBACK_TEMP_PREFIX) + token + ".wav");
    try {
      const int fd = create_exclusive(path, 0600);
      ::close(fd);
      return path;
    } catch (const OSError& e) {
      if (e.code() != EEXIST) throw;
    }
  }
  throw OSError("cannot create a temporary file in " + dir.string(), EEXIST);
}

AudioBuffer<double> fallback_convert(const AudioBuffer<double>& audio, double sr_from, double sr_to) {
  ResampledFileReader reader;
  {
    std::lock_guard lock(g_reader_mutex);
    reader = g_reader;
  }
  if (!reader)
    throw RuntimeError(
        "sample-rate conversion needs libsoxr or the plug-in hosting library's resampling reader; neither is available");
  // The rates are checked before the temporary file is written; its header
  // holds a rate of at most 2^31 - 1.
  if (trunc_rate(sr_from) > std::numeric_limits<int>::max())
    throw ValueError("cannot convert from " + fixed_trimmed(sr_from, 3) + " Hz: no sound file holds that rate");
  output_frames_bound(audio.frames(), audio.channels(), static_cast<double>(trunc_rate(sr_from)),
                      static_cast<double>(trunc_rate(sr_to)));
  std::filesystem::path tmp;
  try {
    tmp = make_temp_wav();
    SF_INFO info{};
    info.samplerate = static_cast<int>(trunc_rate(sr_from));
    info.channels = static_cast<int>(audio.channels());
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(tmp.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw OSError(std::string("cannot write ") + tmp.string() + ": " + sf_strerror(nullptr));
    const auto doubles = audio.interleaved();
    const std::vector<float> floats(doubles.begin(), doubles.end());
    const sf_count_t written = sf_writef_float(file, floats.data(), static_cast<sf_count_t>(audio.frames()));
    const int close_err = sf_close(file);
    if (written != static_cast<sf_count_t>(audio.frames()) || close_err != 0)
      throw OSError("cannot write " + tmp.string());
    const AudioBuffer<float> read = reader(tmp, trunc_rate(sr_to));
    AudioBuffer<double> out(read.channels(), read.frames());
    std::copy(read.data(), read.data() + read.channels() * read.frames(), out.data());
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return out;
  } catch (...) {
    if (!tmp.empty()) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
    }
    throw;
  }
}

}  // namespace

void set_resampled_file_reader(ResampledFileReader reader) {
  std::lock_guard lock(g_reader_mutex);
  g_reader = std::move(reader);
}

bool soxr_available() { return g_soxr_available.load(); }
void set_soxr_available(bool available) { g_soxr_available.store(available); }

AudioBuffer<double> resample_channel_first(const AudioBuffer<double>& audio, double sr_from, double sr_to) {
  const std::int64_t from = trunc_rate(sr_from);
  const std::int64_t to = trunc_rate(sr_to);
  if (from == to || audio.frames() == 0) return audio;
  check_file_rates(static_cast<double>(from), static_cast<double>(to));
  if (!soxr_available()) return fallback_convert(audio, sr_from, sr_to);
  return soxr_convert(audio, static_cast<double>(from), static_cast<double>(to));
}

BlockResampler::BlockResampler(std::size_t channels, double sr_from, double sr_to)
    : channels_(channels), from_(trunc_rate(sr_from)), to_(trunc_rate(sr_to)) {
  if (from_ == to_ || channels_ == 0) return;
  check_file_rates(static_cast<double>(from_), static_cast<double>(to_));
  if (!soxr_available()) {
    gathered_ = AudioBuffer<double>(channels_, 0);
    return;
  }
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_S, SOXR_FLOAT64_S);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t err = nullptr;
  soxr_t handle = soxr_create(static_cast<double>(from_), static_cast<double>(to_), static_cast<unsigned>(channels_),
                              &err, &io, &quality, &runtime);
  if (err != nullptr || handle == nullptr) {
    if (handle != nullptr) soxr_delete(handle);
    throw RuntimeError(std::string("libsoxr: ") + (err ? err : "cannot start"));
  }
  soxr_ = handle;
  scratch_.assign(channels_, {});
}

BlockResampler::~BlockResampler() {
  if (soxr_ != nullptr) soxr_delete(static_cast<soxr_t>(soxr_));
}

std::size_t BlockResampler::expected_frames(std::size_t frames) const {
  if (from_ == to_) return frames;
  return static_cast<std::size_t>(
      std::llround(static_cast<double>(frames) * static_cast<double>(to_) / static_cast<double>(from_)));
}

void BlockResampler::process(std::span<const double* const> rows, std::size_t frames, AudioBuffer<double>& out) {
  if (rows.size() != channels_) throw ValueError("resampling block has the wrong number of channels");
  run(rows.data(), frames, false, out);
}

void BlockResampler::finish(AudioBuffer<double>& out) { run(nullptr, 0, true, out); }

void BlockResampler::run(const double* const* rows, std::size_t frames, bool last, AudioBuffer<double>& out) {
  if (from_ == to_ || channels_ == 0) {
    out = AudioBuffer<double>(channels_, frames);
    for (std::size_t c = 0; c < channels_ && frames > 0; ++c)
      std::copy(rows[c], rows[c] + frames, out.channel(c).data());
    return;
  }
  if (soxr_ == nullptr) {
    // The fallback converts whole buffers only.
    if (!last) {
      AudioBuffer<double> grown(channels_, gathered_frames_ + frames);
      for (std::size_t c = 0; c < channels_; ++c) {
        std::copy(gathered_.channel(c).begin(),
                  gathered_.channel(c).begin() + static_cast<std::ptrdiff_t>(gathered_frames_),
                  grown.channel(c).begin());
        std::copy(rows[c], rows[c] + frames, grown.channel(c).data() + gathered_frames_);
      }
      gathered_ = std::move(grown);
      gathered_frames_ += frames;
      out = AudioBuffer<double>(channels_, 0);
      return;
    }
    out = gathered_frames_ == 0
              ? AudioBuffer<double>(channels_, 0)
              : resample_channel_first(gathered_, static_cast<double>(from_), static_cast<double>(to_));
    gathered_ = AudioBuffer<double>(channels_, 0);
    gathered_frames_ = 0;
    return;
  }
  if (!last) input_frames_ += frames;
  // No input at all gives no output, as the whole-buffer call answers it.
  if (last && input_frames_ == 0) {
    out = AudioBuffer<double>(channels_, 0);
    return;
  }
  const double ratio = static_cast<double>(to_) / static_cast<double>(from_);
  std::size_t room =
      static_cast<std::size_t>(std::ceil(static_cast<double>(std::max<std::size_t>(frames, 1024)) * ratio)) + 64;
  for (auto& row : scratch_) row.clear();
  std::size_t made = 0;
  std::size_t fed = 0;
  std::vector<const double*> in_ptrs(channels_);
  std::vector<double*> out_ptrs(channels_);
  for (;;) {
    for (auto& row : scratch_) row.resize(made + room);
    for (std::size_t c = 0; c < channels_; ++c) {
      in_ptrs[c] = last ? nullptr : rows[c] + fed;
      out_ptrs[c] = scratch_[c].data() + made;
    }
    std::size_t idone = 0, odone = 0;
    const soxr_error_t err =
        soxr_process(static_cast<soxr_t>(soxr_), last ? nullptr : static_cast<soxr_in_t>(in_ptrs.data()),
                     last ? 0 : frames - fed, &idone, static_cast<soxr_out_t>(out_ptrs.data()), room, &odone);
    if (err != nullptr) throw RuntimeError(std::string("libsoxr: ") + err);
    fed += idone;
    made += odone;
    if (last) {
      if (odone == 0) break;
    } else if (fed >= frames && odone < room) {
      break;
    } else if (idone == 0 && odone == 0) {
      throw RuntimeError("libsoxr: the conversion made no progress");
    }
  }
  out = AudioBuffer<double>(channels_, made);
  for (std::size_t c = 0; c < channels_; ++c)
    std::copy(scratch_[c].begin(), scratch_[c].begin() + static_cast<std::ptrdiff_t>(made), out.channel(c).begin());
}

AudioBuffer<double> retune_channel_first(const AudioBuffer<double>& audio, double sr_from, double sr_to,
                                         const Json& semitones) {
  const double s = truthy(semitones) ? strict_real(semitones) : 0.0;
  const double ratio = std::pow(2.0, s / 12.0);
  if (ratio == 1.0) return resample_channel_first(audio, sr_from, sr_to);
  if (audio.frames() == 0) return audio;
  // The retuned rate may lie beyond the readable ones; the converters bound
  // how far the audio may grow.
  check_file_rates(sr_from, sr_to);
  if (!soxr_available()) return fallback_convert(audio, round_half_even(sr_from * ratio), sr_to);
  return soxr_convert(audio, sr_from * ratio, sr_to);
}

AudioBuffer<double> unroll_loop(const AudioBuffer<double>& audio, std::int64_t loop_start, std::int64_t loop_end,
                                std::int64_t length) {
  const std::int64_t n = std::max<std::int64_t>(length, 0);
  const std::int64_t period = loop_end - loop_start;
  const auto frames = static_cast<std::int64_t>(audio.frames());
  AudioBuffer<double> out(audio.channels(), static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t src = i;
    if (i >= loop_end) {
      if (period <= 0)
        throw ValueError("unroll_loop: the loop [" + std::to_string(loop_start) + ", " + std::to_string(loop_end) +
                         ") is empty");
      src = loop_start + floor_mod(i - loop_start, period);
    }
    if (src < 0 || src >= frames)
      throw ValueError("unroll_loop: frame " + std::to_string(src) + " is out of bounds for audio of " +
                       std::to_string(frames) + " frames");
    for (std::size_t c = 0; c < audio.channels(); ++c)
      out.channel(c)[static_cast<std::size_t>(i)] = audio.channel(c)[static_cast<std::size_t>(src)];
  }
  return out;
}

}  // namespace qm::model
