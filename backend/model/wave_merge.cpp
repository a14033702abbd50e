#include "model/wave_merge.hpp"

#include <mutex>

#include <algorithm>
#include <array>
#include <exception>
#include <tuple>
#include <cmath>
#include <limits>

#include "common/clip_meter.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/resample.hpp"
#include "model/wave_edit.hpp"

namespace qm::model {
namespace {

// An integer read by truth: empty values are 0, others truncated toward zero.
std::int64_t offset_of(const Json* value) {
  if (value == nullptr || !truthy(*value)) return 0;
  return strict_int(*value);
}

// Offsets are the request's: the span they place the waves over is bounded
// before it is allocated (2^29 samples, 4 GiB of doubles).
constexpr std::int64_t MAX_MERGED_SAMPLES = std::int64_t{1} << 29;

double semitones_of(const Json& spec) {
  const Json* v = find_key(spec, "semitones");
  if (v == nullptr || !truthy(*v)) return 0.0;
  return strict_real(*v);
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> valid_loop(const Json& spec, std::int64_t frames) {
  const Json* ls = find_key(spec, "loop_start");
  const Json* le = find_key(spec, "loop_end");
  if (ls == nullptr || le == nullptr || ls->is_null() || le->is_null()) return std::nullopt;
  const std::int64_t trim = offset_of(find_key(spec, "sample_start"));
  const std::int64_t start = strict_int(*ls) - trim;
  const std::int64_t end = strict_int(*le) - trim;
  if (start >= 0 && end - start > 4 && end <= frames) return std::pair{start, end};
  return std::nullopt;
}

Json CommonLoop::to_json() const {
  Json entries = Json::array();
  for (const auto& w : waves) {
    if (!w) {
      entries.push_back(nullptr);
      continue;
    }
    Json e = Json::object();
    e["loop"] = Json::array({w->loop.first, w->loop.second});
    e["scale"] = w->scale;
    e["at"] = w->at;
    entries.push_back(std::move(e));
  }
  Json r = Json::object();
  r["start"] = start;
  r["end"] = end;
  r["waves"] = std::move(entries);
  return r;
}

PeakRecord AudioPeakAnalyzer::analyze(const AudioBuffer<double>& audio) {
  PeakRecord r;
  r.peak_amp = peak_amplitude(audio);
  r.peak_db = r.peak_amp > 0.0 ? 20.0 * std::log10(r.peak_amp) : -std::numeric_limits<double>::infinity();
  r.clipped = r.peak_amp > 1.0;
  return r;
}

std::pair<AudioBuffer<double>, double> apply_clip_policy(const AudioBuffer<double>& audio, std::string_view policy,
                                                         double peak_amp) {
  if (policy == "prevent" && peak_amp > 1.0) {
    const double factor = 1.0 / peak_amp;
    AudioBuffer<double> out = audio;
    double* d = out.data();
    for (std::size_t i = 0; i < out.channels() * out.frames(); ++i) d[i] = d[i] * factor;
    return {std::move(out), 20.0 * std::log10(factor)};
  }
  return {audio, 0.0};
}

AudioBuffer<double> place_and_sum_many(const std::vector<AudioBuffer<double>>& waves, const Json& offsets) {
  if (waves.empty()) throw ValueError("place_and_sum_many needs at least one wave");
  const std::size_t channels = waves[0].channels();
  std::vector<std::int64_t> offs;
  if (offsets.is_array())
    for (const Json& o : offsets) offs.push_back(offset_of(&o));
  if (offs.empty()) throw ValueError("place_and_sum_many needs at least one offset");
  const std::size_t pairs = std::min(offs.size(), waves.size());
  const std::int64_t start = *std::min_element(offs.begin(), offs.end());
  std::int64_t end = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = 0; i < pairs; ++i)
    end = std::max(end, checked_add(offs[i], static_cast<std::int64_t>(waves[i].frames())));
  const std::int64_t span = checked_sub(end, start);
  if (span > MAX_MERGED_SAMPLES / static_cast<std::int64_t>(std::max<std::size_t>(channels, 1)))
    throw ValueError(
        "The offsets place the waves " + std::to_string(span) + " frames apart; a merge spans at most " +
        std::to_string(MAX_MERGED_SAMPLES / static_cast<std::int64_t>(std::max<std::size_t>(channels, 1))) +
        " frames.");
  AudioBuffer<double> sum(channels, static_cast<std::size_t>(std::max<std::int64_t>(span, 0)));
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto& w = waves[i];
    const auto at = static_cast<std::size_t>(offs[i] - start);
    if (w.channels() != 1 && w.channels() != channels)
      throw ValueError("place_and_sum_many: a wave of " + std::to_string(w.channels()) +
                       " channels cannot be added to " + std::to_string(channels) + " channels");
    for (std::size_t c = 0; c < channels; ++c) {
      const auto src = w.channel(w.channels() == 1 ? 0 : c);
      auto dst = sum.channel(c);
      for (std::size_t f = 0; f < w.frames(); ++f) dst[at + f] += src[f];
    }
  }
  return sum;
}

AudioBuffer<double> place_and_sum(const AudioBuffer<double>& a, const Json& off_a, const AudioBuffer<double>& b,
                                  const Json& off_b) {
  return place_and_sum_many({a, b}, Json::array({off_a, off_b}));
}

namespace {
std::mutex g_crossfade_mutex;
LoopCrossfadeFn g_crossfade;
}  // namespace

void set_loop_crossfade(LoopCrossfadeFn crossfade) {
  std::lock_guard lock(g_crossfade_mutex);
  g_crossfade = std::move(crossfade);
}

LoopCrossfadeFn bound_loop_crossfade() {
  std::lock_guard lock(g_crossfade_mutex);
  return g_crossfade;
}

AudioBuffer<double> seam_crossfade(const AudioBuffer<double>& audio, std::int64_t loop_start, std::int64_t loop_end,
                                   double sample_rate, const LoopCrossfadeFn& crossfade) {
  if (!crossfade) throw RuntimeError("the loop crossfade of the loop engine is not available");
  const double bound =
      std::min(static_cast<double>(floor_div(loop_end - loop_start, std::int64_t{4})), 0.3 * sample_rate);
  LoopCrossfadeSettings settings;
  settings.xfade_len = static_cast<std::int64_t>(std::trunc(bound));
  settings.sample_rate = sample_rate;
  SampleArray<float> frame_major;
  frame_major.shape = {audio.frames(), audio.channels()};
  const auto inter = audio.interleaved();
  frame_major.data.assign(inter.begin(), inter.end());
  const SampleArray<float> faded = crossfade(frame_major, loop_start, loop_end, settings);
  if (faded.rank() != 2 || faded.shape[0] != audio.frames() || faded.shape[1] != audio.channels())
    throw RuntimeError("the loop crossfade changed the shape of the audio");
  const std::vector<double> wide(faded.data.begin(), faded.data.end());
  return AudioBuffer<double>::from_interleaved(wide, audio.channels());
}

std::pair<AudioBuffer<double>, std::int64_t> AudioMergeRenderer::decode(const std::string& path) const {
  auto read = read_channel_first(path);
  return {std::move(read.audio), read.sample_rate};
}

AudioMergeRenderer::WaveInfo AudioMergeRenderer::probe(const std::string& path) const {
  const SoundFileInfo info = read_channel_first_info(path);
  return {static_cast<std::size_t>(info.channels), static_cast<std::size_t>(info.frames), info.sample_rate};
}

std::optional<CommonLoop> AudioMergeRenderer::common_loop(const std::vector<Json>& specs,
                                                          const std::vector<AudioBuffer<double>>& audios,
                                                          const std::vector<double>& rates, double out_sr) const {
  if (specs.empty()) throw ValueError("common loop needs at least one wave");
  std::vector<std::int64_t> offsets;
  for (const Json& s : specs) offsets.push_back(offset_of(find_key(s, "offset")));
  const std::int64_t origin = *std::min_element(offsets.begin(), offsets.end());
  CommonLoop result;
  bool any = false;
  const std::size_t n = std::min({specs.size(), audios.size(), rates.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const auto own = valid_loop(specs[i], static_cast<std::int64_t>(audios[i].frames()));
    const double semis = semitones_of(specs[i]);
    const double scale = out_sr / (rates[i] * std::pow(2.0, semis / 12.0));
    if (own) {
      result.waves.push_back(WaveLoopEntry{*own, scale, offsets[i] - origin});
      any = true;
    } else {
      result.waves.push_back(std::nullopt);
    }
  }
  if (!any) return std::nullopt;
  bool first = true;
  for (const auto& w : result.waves) {
    if (!w) continue;
    const auto start = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(w->at) + static_cast<double>(w->loop.first) * w->scale));
    const std::int64_t length = round_to_int(static_cast<double>(w->loop.second - w->loop.first) * w->scale);
    result.start = first ? start : std::max(result.start, start);
    result.end = first ? length : std::max(result.end, length);
    first = false;
  }
  result.end = result.start + result.end;
  return result;
}

namespace {

// What the first reading of a wave leaves for the merge: the shape of its
// edited audio and its rate (a merge may name tens of thousands).
struct WaveShape {
  std::size_t frames = 0;
  std::size_t channels = 0;
  double rate = 0.0;
};

// Waves kept from their first reading: the target and the first source, so
// that a merge of two waves reads each once.
constexpr std::size_t KEPT_WAVES = 2;

// The merge's sum, grown as the waves come: every sample gets its additions
// in wave order, onto 0.0 where no wave lay before, as one sum made at its
// full length would.
class GrowingSum {
 public:
  GrowingSum(std::size_t channels, std::size_t room) : channels_(channels), room_(room), data_(channels * room, 0.0) {}

  void add(const AudioBuffer<double>& w, std::size_t at) {
    reach(at + w.frames());
    for (std::size_t c = 0; c < channels_; ++c) {
      const auto src = w.channel(w.channels() == 1 ? 0 : c);
      double* dst = data_.data() + c * room_ + at;
      for (std::size_t f = 0; f < w.frames(); ++f) dst[f] += src[f];
    }
  }

  void reach(std::size_t frames) {
    frames_ = std::max(frames_, frames);
    if (frames_ <= room_) return;
    const std::size_t room = std::max(frames_, room_ + room_ / 2);
    std::vector<double> grown(channels_ * room, 0.0);
    for (std::size_t c = 0; c < channels_; ++c)
      std::copy(data_.begin() + static_cast<std::ptrdiff_t>(c * room_),
                data_.begin() + static_cast<std::ptrdiff_t>(c * room_ + room_),
                grown.begin() + static_cast<std::ptrdiff_t>(c * room));
    data_ = std::move(grown);
    room_ = room;
  }

  // The sum at its length; the rows close up where they lie.
  AudioBuffer<double> take() && {
    if (room_ != frames_)
      for (std::size_t c = 1; c < channels_; ++c)
        std::copy(data_.begin() + static_cast<std::ptrdiff_t>(c * room_),
                  data_.begin() + static_cast<std::ptrdiff_t>(c * room_ + frames_),
                  data_.begin() + static_cast<std::ptrdiff_t>(c * frames_));
    data_.resize(channels_ * frames_);
    return AudioBuffer<double>::adopt(channels_, frames_, std::move(data_));
  }

 private:
  std::size_t channels_;
  std::size_t room_;
  std::size_t frames_ = 0;
  std::vector<double> data_;
};

}  // namespace

Json AudioMergeRenderer::render(const Json& target, const Json& source, const std::optional<std::string>& out_path,
                                std::string_view clip_policy, const Json& sources, bool loop_merge) const {
  // The waves' records are read where they lie: a merge may name many.
  std::vector<const Json*> specs = {&target};
  if (!source.is_null()) specs.push_back(&source);
  if (sources.is_array())
    for (const Json& s : sources) specs.push_back(&s);
  const std::size_t source_count = specs.size() - 1;
  if (source_count == 0) throw ValueError("render needs at least one source wave");
  const std::size_t count = specs.size();
  auto path_of = [&](std::size_t i) -> std::string {
    const Json* path = find_key(*specs[i], "sample_path");
    if (path == nullptr) throw KeyError("'sample_path'");
    if (!path->is_string()) throw TypeError("sample_path must be a text path");
    return path->get<std::string>();
  };

  // A first reading of every wave, one at a time: every wave is decoded
  // before any edit is judged, and every edit before anything else, so a
  // merge is refused for the first fault in that order, before anything is
  // written. What a wave's edits refuse waits until every wave is read.
  std::vector<WaveShape> shapes(count);
  std::array<std::optional<AudioBuffer<double>>, KEPT_WAVES> kept;
  std::exception_ptr edit_fault;
  for (std::size_t i = 0; i < count; ++i) {
    const bool keeping = i < KEPT_WAVES;
    std::optional<AudioBuffer<double>> audio;
    std::size_t channels = 0;
    std::size_t frames = 0;
    if (keeping) {
      auto [decoded, rate] = decode(path_of(i));
      shapes[i].rate = static_cast<double>(rate);
      channels = decoded.channels();
      frames = decoded.frames();
      audio = std::move(decoded);
    } else {
      const WaveInfo info = probe(path_of(i));
      shapes[i].rate = static_cast<double>(info.sample_rate);
      channels = info.channels;
      frames = info.frames;
    }
    if (edit_fault) continue;
    try {
      if (audio) {
        AudioBuffer<double> edited = apply_wave_edits(std::move(*audio), *specs[i]);
        shapes[i].channels = edited.channels();
        shapes[i].frames = edited.frames();
        kept[i] = std::move(edited);
      } else {
        std::tie(shapes[i].channels, shapes[i].frames) = edited_shape(channels, frames, *specs[i]);
      }
    } catch (...) {
      edit_fault = std::current_exception();
    }
  }
  if (edit_fault) std::rethrow_exception(edit_fault);

  std::vector<double> rates;
  rates.reserve(count);
  for (const WaveShape& w : shapes) rates.push_back(w.rate);
  const double out_sr = rates[0];
  std::optional<CommonLoop> loop;
  if (loop_merge) {
    // The common loop reads only the waves' lengths.
    std::vector<AudioBuffer<double>> lengths;
    lengths.reserve(count);
    for (const WaveShape& w : shapes) lengths.emplace_back(0, w.frames);
    std::vector<Json> records;
    records.reserve(count);
    for (const Json* spec : specs) records.push_back(*spec);
    loop = common_loop(records, lengths, rates, out_sr);
  }
  bool resampled = false;
  for (std::size_t i = 1; i < count; ++i)
    if (static_cast<std::int64_t>(rates[i]) != static_cast<std::int64_t>(out_sr)) resampled = true;
  const bool any_stereo = std::any_of(shapes.begin(), shapes.end(), [](const WaveShape& w) { return w.channels == 2; });
  const int channels = any_stereo ? 2 : 1;
  auto fitted_channels = [&](std::size_t c) -> std::size_t {
    if (channels == 2 && c == 1) return 2;
    if (channels == 1 && c == 2) return 1;
    return c;
  };
  const std::size_t sum_channels = fitted_channels(shapes[0].channels);

  // Where each wave lies. Whatever refuses the placing (an offset that is
  // no number, a span too wide, a wave of a channel count the sum cannot
  // take) is told after every wave's retune has been judged, as when the
  // waves were placed together at the end.
  std::exception_ptr place_fault;
  std::vector<std::int64_t> offs;
  try {
    for (const Json* spec : specs) {
      const Json* off = find_key(*spec, "offset");
      offs.push_back(off == nullptr ? 0 : offset_of(off));
    }
  } catch (...) {
    place_fault = std::current_exception();
  }
  const std::int64_t origin = place_fault ? 0 : *std::min_element(offs.begin(), offs.end());
  const std::int64_t max_span = MAX_MERGED_SAMPLES / static_cast<std::int64_t>(std::max<std::size_t>(sum_channels, 1));
  std::int64_t end = std::numeric_limits<std::int64_t>::min();
  std::optional<std::string> mismatch;
  bool too_wide = false;
  std::optional<GrowingSum> growing;
  if (!place_fault) {
    // Room for the waves as they stand before their retune; a retune that
    // lengthens them grows the sum.
    __int128 guess = 0;
    for (std::size_t i = 0; i < count; ++i)
      guess = std::max(guess, static_cast<__int128>(offs[i]) - origin + static_cast<__int128>(shapes[i].frames));
    // Waves placed wider than a merge may span are likely refused: the sum
    // then grows only as far as the waves it is given reach.
    growing.emplace(sum_channels, static_cast<std::size_t>(guess <= max_span ? guess : 0));
  }

  for (std::size_t i = 0; i < count; ++i) {
    AudioBuffer<double> audio;
    if (i < KEPT_WAVES && kept[i]) {
      audio = std::move(*kept[i]);
      kept[i].reset();
    } else {
      audio = apply_wave_edits(decode(path_of(i)).first, *specs[i]);
      // The file was read once already; what it holds now must be what the
      // merge was laid out for.
      if (audio.frames() != shapes[i].frames || audio.channels() != shapes[i].channels)
        throw ValueError("wave " + std::to_string(i + 1) + " of the merge changed while it was merged");
    }
    if (loop && loop->waves[i]) {
      const auto& w = *loop->waves[i];
      const auto length = static_cast<std::int64_t>(std::ceil(static_cast<double>(loop->end - w.at) / w.scale)) + 32;
      audio = unroll_loop(audio, w.loop.first, w.loop.second, length);
    }
    const Json* semis = find_key(*specs[i], "semitones");
    if (semis != nullptr && truthy(*semis)) {
      audio = retune_channel_first(audio, rates[i], out_sr, *semis);
    } else if (i > 0 && static_cast<std::int64_t>(rates[i]) != static_cast<std::int64_t>(out_sr)) {
      audio = resample_channel_first(audio, rates[i], out_sr);
    }
    if (place_fault) continue;
    try {
      end = std::max(end, checked_add(offs[i], static_cast<std::int64_t>(audio.frames())));
    } catch (...) {
      place_fault = std::current_exception();
      growing.reset();
      continue;
    }
    if (static_cast<__int128>(end) - origin > max_span) {
      too_wide = true;
      growing.reset();
    }
    if (too_wide || mismatch) continue;
    // A mono wave goes into every row of the sum, as its copy into each
    // row would.
    const std::size_t fitted = fitted_channels(audio.channels());
    if (fitted != 1 && fitted != sum_channels) {
      mismatch = "place_and_sum_many: a wave of " + std::to_string(fitted) + " channels cannot be added to " +
                 std::to_string(sum_channels) + " channels";
      growing.reset();
      continue;
    }
    growing->add(audio, static_cast<std::size_t>(offs[i] - origin));
  }
  if (place_fault) std::rethrow_exception(place_fault);
  if (too_wide) {
    const std::int64_t span = checked_sub(end, origin);
    throw ValueError("The offsets place the waves " + std::to_string(span) + " frames apart; a merge spans at most " +
                     std::to_string(max_span) + " frames.");
  }
  if (mismatch) throw ValueError(*mismatch);
  AudioBuffer<double> sum = std::move(*growing).take();
  if (loop) {
    const auto keep =
        static_cast<std::size_t>(std::clamp<std::int64_t>(loop->end, 0, static_cast<std::int64_t>(sum.frames())));
    if (keep < sum.frames()) {
      AudioBuffer<double> cut(sum.channels(), keep);
      for (std::size_t c = 0; c < sum.channels(); ++c)
        std::copy(sum.channel(c).begin(), sum.channel(c).begin() + static_cast<std::ptrdiff_t>(keep),
                  cut.channel(c).begin());
      sum = std::move(cut);
    }
    sum = seam_crossfade(sum, loop->start, loop->end, out_sr, crossfade_ ? crossfade_ : bound_loop_crossfade());
  }
  const PeakRecord before = AudioPeakAnalyzer::analyze(sum);
  auto [audio, gain] = apply_clip_policy(sum, clip_policy, before.peak_amp);
  const PeakRecord after = AudioPeakAnalyzer::analyze(audio);
  if (!out_path) throw ValueError("render needs an output path");
  // A sample that is no number is never stored as one of our making.
  std::int64_t nonfinite = 0;
  for (std::size_t i = 0; i < audio.channels() * audio.frames(); ++i)
    nonfinite += std::isfinite(audio.data()[i]) ? 0 : 1;
  if (nonfinite > 0) throw ValueError(nonfinite_refusal("the merged audio", nonfinite));
  // Stored as float, or as double where a wave held doubles: a mix is
  // never narrower than what it was made of.
  std::string storage = "FLOAT";
  for (std::size_t i = 0; i < count && storage == "FLOAT"; ++i) {
    try {
      storage = float_storage_for(sound_file_info(path_of(i)).subtype);
    } catch (const std::exception&) {
      // A wave only the decoder reads (a renderer's own) holds no subtype.
    }
  }
  write_audio(*out_path, audio, out_sr, storage);

  Json result = Json::object();
  result["output_path"] = *out_path;
  result["sample_rate"] = static_cast<std::int64_t>(out_sr);
  result["channels"] = channels;
  result["output_frames"] = audio.frames();
  result["peak_amp"] = after.peak_amp;
  result["peak_db"] = after.peak_db;
  result["pre_clip_peak_db"] = before.peak_db;
  result["clipped"] = before.clipped;
  result["applied_gain_db"] = gain;
  result["resampled"] = resampled;
  result["loop_start"] = loop ? Json(loop->start) : Json(nullptr);
  result["loop_end"] = loop ? Json(loop->end) : Json(nullptr);
  result["source_count"] = source_count;
  result["source_sample_rate"] = static_cast<std::int64_t>(rates[1]);
  return result;
}

}  // namespace qm::model
