#include "engine/stereo_file.hpp"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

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

bool load_stereo(const std::string& path, double target_rate, std::vector<float>& audio, std::string& error,
                 double* source_rate) {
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
  StereoResampler resampler(from, target_rate);
  if (resampler.failed()) {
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
  audio.clear();
  audio.reserve(static_cast<std::size_t>(estimated) * 2 + 8192);

  std::vector<float> raw(static_cast<std::size_t>(CHUNK_FRAMES) * static_cast<std::size_t>(info.channels));
  std::vector<float> stereo(static_cast<std::size_t>(CHUNK_FRAMES) * 2);
  bool too_long = false;
  auto append = [&](const float* data, std::size_t frames) {
    if (audio.size() / 2 + frames > limit) {
      too_long = true;
      return false;
    }
    audio.insert(audio.end(), data, data + frames * 2);
    return true;
  };
  bool ok = true;
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), raw.data(), CHUNK_FRAMES);
    if (got <= 0) {
      ok = sf_error(file.get()) == SF_ERR_NO_ERROR;
      break;
    }
    to_stereo(raw.data(), got, info.channels, stereo.data());
    if (!resampler.push(stereo.data(), static_cast<std::size_t>(got), append)) {
      ok = false;
      break;
    }
  }
  if (ok) ok = resampler.push(nullptr, 0, append);
  file.reset();
  if (!ok) {
    audio.clear();
    audio.shrink_to_fit();
    error = too_long ? "Audio file is too long for isolated QA." : "Audio conversion failed.";
    return false;
  }
  if (audio.empty()) {
    error = "Audio file has no decoded frames.";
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
  const char* message;
};

std::int32_t to_24_bit(float x) {
  const double scaled = static_cast<double>(x) * 8388608.0;
  if (std::isnan(scaled)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::nearbyint(scaled), -8388608.0, 8388607.0));
}

}  // namespace

void sweep_abandoned_writes(const std::string& target) noexcept {
  try {
    fs::path folder = fs::path(target).parent_path();
    if (folder.empty()) folder = ".";
    sweep_stale_temporaries(folder, [](std::string_view name) { return name.find(".qmtmp-") != std::string_view::npos; });
  } catch (...) {
  }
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
  const double header_rate = std::nearbyint(file_rate);
  if (header_rate > static_cast<double>(INT_MAX)) {
    error = "Cannot create output WAV.";
    return false;
  }
  bool filled = false;
  auto fill = [&](const fs::path& tmp) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(header_rate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SndfilePtr file(sf_open(tmp.c_str(), SFM_WRITE, &info));
    if (!file) throw WriteFailure{"Cannot create output WAV."};
    StereoResampler resampler(data_rate, file_rate);
    if (resampler.failed()) throw WriteFailure{"Cannot configure WAV conversion."};
    std::vector<int> pcm(static_cast<std::size_t>(CHUNK_FRAMES) * 2);
    auto write = [&](const float* data, std::size_t frames) {
      for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min<std::size_t>(frames - done, CHUNK_FRAMES);
        for (std::size_t i = 0; i < n * 2; ++i)
          pcm[i] = static_cast<int>(static_cast<std::uint32_t>(to_24_bit(data[done * 2 + i])) << 8);
        if (sf_writef_int(file.get(), pcm.data(), static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n))
          return false;
        done += n;
      }
      return true;
    };
    const std::size_t frames = audio.size() / 2;
    for (std::size_t at = 0; at < frames; at += CHUNK_FRAMES) {
      const std::size_t n = std::min<std::size_t>(frames - at, CHUNK_FRAMES);
      if (!resampler.push(audio.data() + at * 2, n, write)) throw WriteFailure{"WAV write failed."};
    }
    if (!resampler.push(nullptr, 0, write)) throw WriteFailure{"WAV write failed."};
    if (sf_close(file.release()) != 0) throw WriteFailure{"WAV write failed."};
    filled = true;
  };
  sweep_abandoned_writes(path);
  try {
    atomic_write_with(fs::path(path), fill);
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
