#include "engine/stereo_file.hpp"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/files.hpp"

namespace qm::audio {

namespace {

constexpr sf_count_t CHUNK_FRAMES = 4096;

bool valid_path_text(const std::string& path) { return !path.empty() && path.find('\0') == std::string::npos; }

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// Streaming stereo rate conversion with the very-high-quality recipe; with
// equal rates it passes frames through untouched.
class StereoResampler {
 public:
  StereoResampler(double from, double to) : ratio_(to / from) {
    if (from == to) return;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t err = nullptr;
    soxr_ = soxr_create(from, to, 2, &err, &io, &quality, &runtime);
    if (err) {
      soxr_delete(soxr_);
      soxr_ = nullptr;
      failed_ = true;
    }
  }
  ~StereoResampler() {
    if (soxr_) soxr_delete(soxr_);
  }
  StereoResampler(const StereoResampler&) = delete;
  StereoResampler& operator=(const StereoResampler&) = delete;

  bool failed() const { return failed_; }

  // Converts `frames` interleaved stereo frames (null at the end of the
  // input) and hands every produced block to `sink(data, frames)`, which
  // answers false to stop. False when the converter or the sink failed.
  template <typename Sink>
  bool push(const float* in, std::size_t frames, Sink&& sink) {
    if (!soxr_) return in ? sink(in, frames) : true;
    const std::size_t capacity = static_cast<std::size_t>(std::ceil(CHUNK_FRAMES * ratio_)) + 64;
    out_.resize(capacity * 2);
    std::size_t offset = 0;
    for (;;) {
      std::size_t used = 0;
      std::size_t produced = 0;
      const float* at = in ? in + offset * 2 : nullptr;
      const std::size_t left = in ? std::min<std::size_t>(frames - offset, CHUNK_FRAMES) : 0;
      if (soxr_process(soxr_, at, left, &used, out_.data(), capacity, &produced) != nullptr) return false;
      if (produced && !sink(out_.data(), produced)) return false;
      if (in) {
        offset += used;
        if (offset >= frames && produced < capacity) return true;
      } else if (produced == 0) {
        return true;
      }
    }
  }

 private:
  double ratio_;
  soxr_t soxr_ = nullptr;
  bool failed_ = false;
  std::vector<float> out_;
};

// Frames of any channel count as stereo pairs: mono to both sides, the first
// two channels of anything wider.
void to_stereo(const float* in, sf_count_t frames, int channels, float* out) {
  for (sf_count_t i = 0; i < frames; ++i) {
    const float* frame = in + i * channels;
    out[2 * i] = frame[0];
    out[2 * i + 1] = channels > 1 ? frame[1] : frame[0];
  }
}

}  // namespace

struct StereoSource::State {
  SndfilePtr file;
  int channels = 0;
  std::size_t limit = 0;
  std::size_t estimated = 0;
  std::unique_ptr<StereoResampler> resampler;
};

StereoSource::StereoSource() = default;
StereoSource::~StereoSource() = default;

bool StereoSource::open(const std::string& path, double target_rate, std::string& error, double* source_rate) {
  state_.reset();
  if (!std::isfinite(target_rate) || target_rate < 8000.0 || target_rate > 384000.0) {
    error = "Invalid target sample rate.";
    return false;
  }
  if (!valid_path_text(path)) {
    error = "Cannot create audio file URL.";
    return false;
  }
  SF_INFO info{};
  SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file || info.channels < 1) {
    error = "Cannot open audio file.";
    return false;
  }
  const double from = info.samplerate > 0 ? static_cast<double>(info.samplerate) : 48000.0;
  auto resampler = std::make_unique<StereoResampler>(from, target_rate);
  if (resampler->failed()) {
    error = "Cannot configure audio conversion.";
    return false;
  }
  const sf_count_t file_frames = info.frames > 0 && info.frames != SF_COUNT_MAX ? info.frames : 0;
  if (source_rate) *source_rate = from;
  const double estimated = std::ceil(static_cast<double>(file_frames) * target_rate / from);
  const auto limit = static_cast<std::size_t>(target_rate * MAX_LOAD_SECONDS);
  if (estimated > static_cast<double>(limit)) {
    error = "Audio file is too long for isolated QA.";
    return false;
  }
  state_ = std::make_unique<State>();
  state_->file = std::move(file);
  state_->channels = info.channels;
  state_->limit = limit;
  state_->estimated = static_cast<std::size_t>(estimated);
  state_->resampler = std::move(resampler);
  return true;
}

std::size_t StereoSource::estimated_frames() const { return state_ ? state_->estimated : 0; }

bool StereoSource::stream(const std::function<bool(const float* data, std::size_t frames)>& sink, std::string& error) {
  if (!state_) {
    error = "Cannot open audio file.";
    return false;
  }
  State& st = *state_;
  std::vector<float> raw(static_cast<std::size_t>(CHUNK_FRAMES) * static_cast<std::size_t>(st.channels));
  std::vector<float> stereo(st.channels == 2 ? 0 : static_cast<std::size_t>(CHUNK_FRAMES) * 2);
  std::size_t delivered = 0;
  bool too_long = false;
  bool stopped = false;
  auto deliver = [&](const float* data, std::size_t frames) {
    if (delivered + frames > st.limit) {
      too_long = true;
      return false;
    }
    delivered += frames;
    if (!sink(data, frames)) {
      stopped = true;
      return false;
    }
    return true;
  };
  bool ok = true;
  for (;;) {
    const sf_count_t got = sf_readf_float(st.file.get(), raw.data(), CHUNK_FRAMES);
    if (got <= 0) {
      ok = sf_error(st.file.get()) == SF_ERR_NO_ERROR;
      break;
    }
    const float* pairs = raw.data();
    if (st.channels != 2) {
      to_stereo(raw.data(), got, st.channels, stereo.data());
      pairs = stereo.data();
    }
    if (!st.resampler->push(pairs, static_cast<std::size_t>(got), deliver)) {
      ok = false;
      break;
    }
  }
  if (ok) ok = st.resampler->push(nullptr, 0, deliver);
  state_.reset();
  if (!ok) {
    error = stopped    ? "Audio decoding was stopped."
            : too_long ? "Audio file is too long for isolated QA."
                       : "Audio conversion failed.";
    return false;
  }
  if (delivered == 0) {
    error = "Audio file has no decoded frames.";
    return false;
  }
  return true;
}

bool load_stereo(const std::string& path, double target_rate, std::vector<float>& audio, std::string& error,
                 double* source_rate) {
  StereoSource source;
  double from = 0.0;
  if (!source.open(path, target_rate, error, &from)) return false;
  if (source_rate) *source_rate = from;
  audio.clear();
  audio.reserve(source.estimated_frames() * 2 + 8192);
  const bool ok = source.stream(
      [&](const float* data, std::size_t frames) {
        audio.insert(audio.end(), data, data + frames * 2);
        return true;
      },
      error);
  if (!ok) {
    audio.clear();
    audio.shrink_to_fit();
    return false;
  }
  return true;
}

bool load_stereo_for_voice(const std::string& path, double rate, std::vector<float>& audio, std::string& error,
                           double& rate_ratio) {
  rate_ratio = 1.0;
  return load_stereo(path, rate, audio, error, nullptr);
}

namespace {

// A failure inside the temporary file's writer, carrying the user's sentence.
struct WriteFailure {
  std::string message;
};

std::int32_t to_24_bit(float x) {
  const double scaled = static_cast<double>(x) * 8388608.0;
  // Clamped first, then rounded half to even as nearbyint rounds in the
  // default mode (the same results: whatever lies beyond the range rounds
  // to its edge either way), but without a library call per sample:
  // adding 1.5 * 2^52 leaves no bits for a fraction. Selects rather than
  // branches, so the loops below vectorise; NaN becomes 0.
  constexpr double ROUND = 6755399441055744.0;
  double v = scaled > 8388607.0 ? 8388607.0 : scaled;
  v = v < -8388608.0 ? -8388608.0 : v;
  v = v == v ? v : 0.0;
  return static_cast<std::int32_t>((v + ROUND) - ROUND);
}

// Writes interleaved stereo frames as 24-bit little-endian samples, packed
// here and handed to the file as raw data (one write per call instead of
// the library's small conversion buffers), through `pcm` (room for
// CHUNK_FRAMES frames).
bool write_pcm_24(SNDFILE* file, std::vector<unsigned char>& pcm, const float* data, std::size_t frames) {
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min<std::size_t>(frames - done, CHUNK_FRAMES);
    const float* from = data + done * 2;
    unsigned char* to = pcm.data();
    for (std::size_t i = 0; i < n * 2; ++i) {
      const auto v = static_cast<std::uint32_t>(to_24_bit(from[i]));
      to[3 * i] = static_cast<unsigned char>(v);
      to[3 * i + 1] = static_cast<unsigned char>(v >> 8);
      to[3 * i + 2] = static_cast<unsigned char>(v >> 16);
    }
    const auto bytes = static_cast<sf_count_t>(n * 6);
    if (sf_write_raw(file, pcm.data(), bytes) != bytes) return false;
    done += n;
  }
  return true;
}

}  // namespace

void sweep_abandoned_writes(const std::string& target) noexcept {
  try {
    fs::path folder = fs::path(target).parent_path();
    if (folder.empty()) folder = ".";
    sweep_stale_temporaries(folder,
                            [](std::string_view name) { return name.find(".qmtmp-") != std::string_view::npos; });
  } catch (...) {
  }
}

struct StereoWav24Writer::State {
  SndfilePtr file;
  int fd = -1;
  std::unique_ptr<StereoResampler> resampler;
  std::unique_ptr<WriteBehind> write_behind;
  std::vector<unsigned char> pcm;
};

StereoWav24Writer::StereoWav24Writer() = default;
StereoWav24Writer::~StereoWav24Writer() = default;

bool StereoWav24Writer::open(int fd, double file_rate, double data_rate, std::string& error) {
  state_.reset();
  clip_ = ClipMeter{};
  if (!std::isfinite(file_rate) || !std::isfinite(data_rate) || file_rate < 8000.0 || data_rate < 8000.0) {
    error = "Invalid WAV write request.";
    return false;
  }
  const double header_rate = std::nearbyint(file_rate);
  if (header_rate > static_cast<double>(INT_MAX)) {
    error = "Cannot create output WAV.";
    return false;
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(header_rate);
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  SndfilePtr file(sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE));
  if (!file) {
    error = "Cannot create output WAV.";
    return false;
  }
  auto resampler = std::make_unique<StereoResampler>(data_rate, file_rate);
  if (resampler->failed()) {
    error = "Cannot configure WAV conversion.";
    return false;
  }
  state_ = std::make_unique<State>();
  state_->file = std::move(file);
  state_->fd = fd;
  state_->resampler = std::move(resampler);
  state_->write_behind = std::make_unique<WriteBehind>(fd, std::int64_t{1} << 20);
  state_->pcm.resize(static_cast<std::size_t>(CHUNK_FRAMES) * 6);
  return true;
}

namespace {
constexpr std::string_view NONFINITE_HEAD = "The render holds ";
constexpr std::string_view NONFINITE_TAIL = " sample(s) that are not numbers (NaN or infinity); nothing was written.";
}  // namespace

std::string nonfinite_refusal_text(std::int64_t count) {
  return std::string(NONFINITE_HEAD) + std::to_string(count) + std::string(NONFINITE_TAIL);
}

bool is_nonfinite_refusal(const std::string& error) {
  return error.size() > NONFINITE_HEAD.size() + NONFINITE_TAIL.size() && error.starts_with(NONFINITE_HEAD) &&
         error.ends_with(NONFINITE_TAIL);
}

bool StereoWav24Writer::write(const float* data, std::size_t frames, std::string& error) {
  if (!state_) {
    error = "WAV write failed.";
    return false;
  }
  State& st = *state_;
  // A sample that is no number would become one of our making (the
  // converter spreads it to its neighbours): such audio is refused whole.
  ClipMeter given;
  given.add(data, frames * 2);
  if (given.nonfinite > 0) {
    state_.reset();
    error = nonfinite_refusal_text(given.nonfinite);
    return false;
  }
  auto encode = [&](const float* block, std::size_t count) {
    clip_.add_interleaved(block, count, 2);
    return write_pcm_24(st.file.get(), st.pcm, block, count);
  };
  // In the converter's steps, so that a file converts the same however its
  // frames arrive.
  for (std::size_t at = 0; at < frames; at += CHUNK_FRAMES) {
    const std::size_t n = std::min<std::size_t>(frames - at, CHUNK_FRAMES);
    if (!st.resampler->push(data + at * 2, n, encode)) {
      state_.reset();
      error = "WAV write failed.";
      return false;
    }
  }
  const off_t end = ::lseek(st.fd, 0, SEEK_CUR);
  if (end > 0) st.write_behind->advanced(static_cast<std::int64_t>(end));
  return true;
}

bool StereoWav24Writer::finish(std::string& error) {
  if (!state_) {
    error = "WAV write failed.";
    return false;
  }
  State& st = *state_;
  bool ok = st.resampler->push(nullptr, 0, [&](const float* block, std::size_t count) {
    clip_.add(block, count * 2);
    return write_pcm_24(st.file.get(), st.pcm, block, count);
  });
  if (sf_close(st.file.release()) != 0) ok = false;
  state_.reset();
  if (!ok) error = "WAV write failed.";
  return ok;
}

bool save_stereo_24(const std::string& path, double file_rate, double data_rate, const std::vector<float>& audio,
                    std::string& error) {
  if (!std::isfinite(file_rate) || !std::isfinite(data_rate) || file_rate < 8000.0 || data_rate < 8000.0 ||
      audio.size() % 2 != 0) {
    error = "Invalid WAV write request.";
    return false;
  }
  if (!valid_path_text(path)) {
    error = "Cannot create output URL.";
    return false;
  }
  if (std::nearbyint(file_rate) > static_cast<double>(INT_MAX)) {
    error = "Cannot create output WAV.";
    return false;
  }
  bool filled = false;
  auto fill = [&](int fd) {
    StereoWav24Writer writer;
    std::string failure;
    if (!writer.open(fd, file_rate, data_rate, failure) || !writer.write(audio.data(), audio.size() / 2, failure) ||
        !writer.finish(failure))
      throw WriteFailure{failure};
    filled = true;
  };
  sweep_abandoned_writes(path);
  try {
    atomic_write_fd(fs::path(path), fill);
  } catch (const WriteFailure& failure) {
    error = failure.message;
    return false;
  } catch (const std::exception&) {
    // Before the writer ran the folder refused the file; after it, the
    // finished file could not be put in place.
    error = filled ? "WAV write failed." : "Cannot create output WAV.";
    return false;
  }
  return true;
}

}  // namespace qm::audio
