/*
 * Compares a sound file on disk with audio held in memory or delivered in blocks, and builds JSON
 * records of a file's channel count, rate, peaks and left/right difference. Files are opened
 * through one helper that either yields an owning handle or throws. The comparison turns such a
 * throw into false, the diagnostics let it through, and the region update logs it and carries on.
 * Diagnostics read interleaved frames into one vector and reduce them to levels, while the
 * comparison walks both sides in step and so uses its source up as it goes.
 */
#include "model/channel_diag.hpp"
#include "model/audio_io.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace qm::app {

namespace {

// Owning the handle this way closes the file on every way out, including the throws in read_frames
// and the early returns of the comparison.
struct SndCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndHandle = std::unique_ptr<SNDFILE, SndCloser>;

SndHandle open_sound(const std::string& path, SF_INFO& info) {
  // libsndfile wants the format field zero when opening for reading, so whatever the caller's
  // struct held is cleared first.
  info = SF_INFO{};
  SNDFILE* f = qm::model::open_sound_file(path, &info);
  if (f == nullptr) {
    // With no handle to ask, sf_strerror(nullptr) gives the message of the open that has just
    // failed.
    throw model::sound_file_error("Error opening " + qm::quoted(path) + ": " + sf_strerror(nullptr), nullptr, true);
  }
  return SndHandle(f);
}

// Interleaved frames of the whole file (or the first `limit`).
template <typename T>
std::vector<T> read_frames(SNDFILE* f, const SF_INFO& info, sf_count_t limit) {
  // A negative limit means the whole file; one beyond the end is cut to the length the header
  // gives.
  sf_count_t want = info.frames;
  if (limit >= 0 && limit < want) want = limit;
  std::vector<T> data(static_cast<std::size_t>(std::max<sf_count_t>(want, 0)) *
                      static_cast<std::size_t>(info.channels));
  sf_count_t got;
  if constexpr (std::is_same_v<T, float>) {
    got = sf_readf_float(f, data.data(), want);
  } else {
    got = sf_readf_double(f, data.data(), want);
  }
  // A negative count would turn into a huge size in the resize below, so it is made zero before
  // the error check and the cast.
  if (got < 0) got = 0;
  if (sf_error(f) != SF_ERR_NO_ERROR)
    throw model::sound_file_error(std::string("Error reading: ") + sf_strerror(f), f, true);
  // The header can promise more frames than the decoder delivers; shrinking to what arrived keeps
  // padding zeros out of the peaks and the mean.
  data.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
  return data;
}

// Frames compared per step: neither file is ever held whole.
constexpr std::int64_t COMPARE_BLOCK_FRAMES = 1 << 15;

// Fills `block` with exactly `want` frames from `source` unless it ends first;
// answers how many it gave.
std::int64_t fill_from(const model::InterleavedFrameSource& source, std::vector<double>& block, std::size_t channels,
                       std::int64_t want) {
  std::int64_t have = 0;
  // A source may hand over fewer frames than asked, so it is called again for the rest, writing
  // just behind what is already there. An answer of zero or less ends the audio. `block` must have
  // room for `want` times `channels` samples.
  while (have < want) {
    const std::int64_t n =
        source(std::span<double>(block).subspan(static_cast<std::size_t>(have) * channels), want - have);
    if (n <= 0) break;
    have += n;
  }
  return have;
}

// Presents a channel-first buffer as an interleaved block source. `start` is captured by reference
// and carries the position from call to call: 40000 frames go out as 32768, then 7232, then 0, and
// that last answer tells the comparison that the buffer is used up.
template <typename T>
bool same_audio_file_impl(std::string_view path, const AudioBuffer<T>& audio, int sample_rate) {
  const std::size_t channels = audio.channels();
  const auto total = static_cast<std::int64_t>(audio.frames());
  std::int64_t start = 0;
  return same_audio_file(path, sample_rate, channels, total,
                         [&](std::span<double> block, std::int64_t max_frames) -> std::int64_t {
                           const std::int64_t n = std::min(total - start, max_frames);
                           for (std::size_t c = 0; c < channels; ++c) {
                             const T* row = audio.channel(c).data() + start;
                             for (std::int64_t i = 0; i < n; ++i)
                               block[static_cast<std::size_t>(i) * channels + c] = static_cast<double>(row[i]);
                           }
                           start += n;
                           return n;
                         });
}

}  // namespace

// The header figures are checked first, so a file of another shape is turned down before any
// sample is decoded or `source` is called. `source` must start at its first frame and answer zero
// once its `frames` are delivered; it can't serve a second comparison without being reset.
bool same_audio_file(std::string_view path, int sample_rate, std::size_t channels, std::int64_t frames,
                     const model::InterleavedFrameSource& source) {
  try {
    SF_INFO info;
    SndHandle f = open_sound(std::string(path), info);
    if (info.samplerate != sample_rate) return false;
    if (info.frames != static_cast<sf_count_t>(frames)) return false;
    if (info.channels != static_cast<int>(channels)) return false;
    // Integer files are read at full scale ±1.0 without clipping at the edges.
    sf_command(f.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    std::vector<float> actual(static_cast<std::size_t>(COMPARE_BLOCK_FRAMES) * channels);
    std::vector<double> expected(actual.size());
    for (std::int64_t done = 0; done < frames;) {
      const std::int64_t want = std::min(COMPARE_BLOCK_FRAMES, frames - done);
      if (fill_from(source, expected, channels, want) != want) return false;
      // A file that ends before the length in its header counts as different, not as a match of
      // the part that could be read.
      if (sf_readf_float(f.get(), actual.data(), want) != want) return false;
      const std::size_t count = static_cast<std::size_t>(want) * channels;
      // The expected sample is narrowed to float first because the file was read as float. The
      // test is written as "not within" so that a NaN on either side, for which every ordering
      // comparison is false, ends in a mismatch.
      for (std::size_t i = 0; i < count; ++i)
        if (!(std::fabs(actual[i] - static_cast<float>(expected[i])) <= 1e-05f)) return false;
      done += want;
    }
    // Neither side may hold more than the frames compared.
    std::vector<float> extra(channels);
    if (sf_readf_float(f.get(), extra.data(), 1) > 0) return false;
    std::vector<double> more(channels);
    return fill_from(source, more, channels, 1) == 0;
  } catch (...) {
    return false;
  }
}

namespace {

// The figures are null rather than zero, which keeps a missing file apart from a silent one, whose
// left peak is 0.0.
Json missing_record(std::string_view path) {
  Json out = Json::object();
  out["exists"] = false;
  out["path"] = std::string(path);
  out["channels"] = nullptr;
  out["channel_count"] = nullptr;
  out["shape"] = nullptr;
  out["sample_rate"] = nullptr;
  out["left_peak"] = nullptr;
  out["right_peak"] = nullptr;
  out["stereo_diff"] = nullptr;
  out["status"] = "missing";
  return out;
}

// Looks at the first two channels only, stepping over any others in each frame. The stereo frames
// (0.5, -0.25) and (-1.0, -0.5) give a left peak of 1.0, a right peak of 0.5 and a difference of
// (0.75 + 0.5) / 2 = 0.625. Mono leaves the right peak and the difference null.
template <typename T>
void peaks(const std::vector<T>& data, std::size_t channels, Json& out) {
  const std::size_t frames = channels ? data.size() / channels : 0;
  // Without frames the mean would divide by zero; the left peak is then 0.0 and the other two are
  // null, even for a stereo file.
  if (frames == 0) {
    out["left_peak"] = 0.0;
    out["right_peak"] = nullptr;
    out["stereo_diff"] = nullptr;
    return;
  }
  T left = 0, right = 0;
  double diff_sum = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    left = std::max<T>(left, std::fabs(data[i * channels]));
    if (channels >= 2) {
      right = std::max<T>(right, std::fabs(data[i * channels + 1]));
      diff_sum += std::fabs(static_cast<double>(data[i * channels]) - static_cast<double>(data[i * channels + 1]));
    }
  }
  out["left_peak"] = static_cast<double>(left);
  if (channels >= 2) {
    out["right_peak"] = static_cast<double>(right);
    double mean = diff_sum / static_cast<double>(frames);
    // A 32-bit read reports a 32-bit figure.
    out["stereo_diff"] = std::is_same_v<T, float> ? static_cast<double>(static_cast<float>(mean)) : mean;
  } else {
    out["right_peak"] = nullptr;
    out["stereo_diff"] = nullptr;
  }
}

}  // namespace

bool same_audio_file(std::string_view path, const AudioBuffer<float>& audio, int sample_rate) {
  return same_audio_file_impl(path, audio, sample_rate);
}
bool same_audio_file(std::string_view path, const AudioBuffer<double>& audio, int sample_rate) {
  return same_audio_file_impl(path, audio, sample_rate);
}

// The guard keeps zero and negative values from log10, which has no finite result for them. Full
// scale 1.0 gives 0 and 0.5 gives about -6.02.
double db_from_linear(double value) {
  if (value <= 0) return -100.0;
  return 20.0 * std::log10(value);
}

// An absent subtype is treated like an empty one. Names without a matching part come back as they
// are: "ALAC_24" doesn't contain "PCM_24", so it stays "ALAC_24".
std::string bit_depth_from_subtype(std::optional<std::string_view> subtype) {
  std::string upper = to_upper(subtype ? *subtype : std::string_view());
  auto has = [&upper](std::string_view part) { return upper.find(part) != std::string::npos; };
  if (has("PCM_16")) return "16";
  if (has("PCM_24")) return "24";
  if (has("PCM_32")) return "32";
  if (has("FLOAT")) return "32 float";
  if (has("DOUBLE")) return "64 float";
  if (has("ULAW") || has("ALAW")) return "8";
  return upper.empty() ? std::string("unknown") : upper;
}

std::string channel_label(std::int64_t channels) {
  if (channels == 1) return "Mono";
  if (channels == 2) return "Stereo";
  return std::to_string(channels) + " channels";
}

std::string subtype_name(int sf_format) {
  // The format value also carries the container and byte order; the mask leaves just the subtype,
  // so 16-bit PCM gets the same name in a WAV as in an AIFF.
  switch (sf_format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: return "PCM_S8";
    case SF_FORMAT_PCM_16: return "PCM_16";
    case SF_FORMAT_PCM_24: return "PCM_24";
    case SF_FORMAT_PCM_32: return "PCM_32";
    case SF_FORMAT_PCM_U8: return "PCM_U8";
    case SF_FORMAT_FLOAT: return "FLOAT";
    case SF_FORMAT_DOUBLE: return "DOUBLE";
    case SF_FORMAT_ULAW: return "ULAW";
    case SF_FORMAT_ALAW: return "ALAW";
    case SF_FORMAT_IMA_ADPCM: return "IMA_ADPCM";
    case SF_FORMAT_MS_ADPCM: return "MS_ADPCM";
    case SF_FORMAT_GSM610: return "GSM610";
    case SF_FORMAT_VORBIS: return "VORBIS";
    case SF_FORMAT_ALAC_16: return "ALAC_16";
    case SF_FORMAT_ALAC_20: return "ALAC_20";
    case SF_FORMAT_ALAC_24: return "ALAC_24";
    case SF_FORMAT_ALAC_32: return "ALAC_32";
    case SF_FORMAT_NMS_ADPCM_16: return "NMS_ADPCM_16";
    case SF_FORMAT_NMS_ADPCM_24: return "NMS_ADPCM_24";
    case SF_FORMAT_NMS_ADPCM_32: return "NMS_ADPCM_32";
    default: return "";
  }
}

Json read_sample_channel_diagnostics(std::string_view path, std::optional<std::int64_t> max_frames) {
  if (path.empty() || !exists_follow(path)) return missing_record(path);
  SF_INFO info;
  SndHandle f = open_sound(std::string(path), info);
  // Zero counts as no limit, like an absent value, and takes the double-precision branch. A
  // negative value reads the whole file too, but through the float branch.
  const bool limited = max_frames && *max_frames != 0;
  Json out = Json::object();
  out["exists"] = true;
  out["path"] = std::string(path);
  const std::size_t channels = static_cast<std::size_t>(std::max(info.channels, 0));
  Json levels = Json::object();
  std::size_t frames_read = 0;
  if (limited) {
    sf_command(f.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    auto data = read_frames<float>(f.get(), info, *max_frames < 0 ? -1 : *max_frames);
    frames_read = channels ? data.size() / channels : 0;
    peaks(data, channels, levels);
  } else {
    sf_command(f.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    auto data = read_frames<double>(f.get(), info, -1);
    frames_read = channels ? data.size() / channels : 0;
    peaks(data, channels, levels);
  }
  // A limited read can't tell the length by counting, so the header's figure is used: a file of
  // 1000000 frames read up to 480000 still reports 1000000, with peaks from the part read. A full
  // read reports the frames that were really decoded.
  std::int64_t total = limited ? static_cast<std::int64_t>(info.frames) : static_cast<std::int64_t>(frames_read);
  out["channels"] = static_cast<std::int64_t>(channels);
  out["channel_count"] = static_cast<std::int64_t>(channels);
  out["channels_str"] = channel_label(static_cast<std::int64_t>(channels));
  out["shape"] = Json::array({total, static_cast<std::int64_t>(channels)});
  out["sample_rate"] = static_cast<std::int64_t>(info.samplerate);
  out["left_peak"] = levels["left_peak"];
  out["right_peak"] = levels["right_peak"];
  out["stereo_diff"] = levels["stereo_diff"];
  out["status"] = channels == 2   ? std::string("stereo")
                  : channels == 1 ? std::string("mono")
                                  : std::to_string(channels) + "_channels";
  return out;
}

// Anything but an object is returned untouched, as keys can't be looked up or added there.
Json& enrich_region_audio_metadata(Json& region, std::string_view output_dir) {
  if (!region.is_object()) return region;
  auto text_of = [&region](const char* key) -> std::string {
    auto it = region.find(key);
    return it != region.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string sample = text_of("sample");
  std::string absolute = text_of("absolute_path");
  // An absolute path already in the region wins over `sample`. A value that isn't a string reads
  // as empty and is replaced.
  if (!sample.empty() && absolute.empty()) {
    absolute = abs_path(path_join(output_dir, sample));
    region["absolute_path"] = absolute;
  }
  if (absolute.empty() || !exists_follow(absolute)) return region;
  Json diag;
  // An undecodable file costs the region only its audio figures; the error stops here, so a caller
  // going through many regions isn't interrupted.
  try {
    diag = read_sample_channel_diagnostics(absolute, REGION_METADATA_MAX_FRAMES);
  } catch (const std::exception& error) {
    log_line("AUDIO METADATA", absolute + ": not decodable (" + error.what() + ")");
    return region;
  }
  const Json& channels = diag["channels"];
  // The label needs an integer, and the record is null here if the file vanished after the check
  // above; the region's channel fields then stay as they were.
  if (truthy(channels)) {
    region["channels"] = channels;
    region["channel_count"] = channels;
    region["channels_str"] = channel_label(channels.get<std::int64_t>());
    region["numberOfChannels"] = channels;
  }
  region["sampleRate"] = diag.contains("sample_rate") ? diag["sample_rate"]
                                                      : value_default(region, "sampleRate", nullptr);
  // Set even when null, so a mono file clears a difference left from earlier data.
  region["stereoDiff"] = diag["stereo_diff"];
  return region;
}

}  // namespace qm::app
