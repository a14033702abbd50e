#include "model/wave_merge.hpp"

#include <mutex>

#include <algorithm>
#include <cmath>
#include <limits>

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
  // Offsets are the request's: the span they place the waves over is
  // bounded before it is allocated (2^29 samples, 4 GiB of doubles).
  const std::int64_t span = checked_sub(end, start);
  constexpr std::int64_t MAX_MERGED_SAMPLES = std::int64_t{1} << 29;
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

Json AudioMergeRenderer::render(const Json& target, const Json& source, const std::optional<std::string>& out_path,
                                std::string_view clip_policy, const Json& sources, bool loop_merge) const {
  std::vector<Json> source_specs;
  if (!source.is_null()) source_specs.push_back(source);
  if (sources.is_array())
    for (const Json& s : sources) source_specs.push_back(s);
  if (source_specs.empty()) throw ValueError("render needs at least one source wave");

  std::vector<Json> specs = {target};
  specs.insert(specs.end(), source_specs.begin(), source_specs.end());
  std::vector<AudioBuffer<double>> audios;
  std::vector<double> rates;
  for (const Json& spec : specs) {
    const Json* path = find_key(spec, "sample_path");
    if (path == nullptr) throw KeyError("'sample_path'");
    if (!path->is_string()) throw TypeError("sample_path must be a text path");
    auto [audio, rate] = decode(path->get<std::string>());
    audios.push_back(std::move(audio));
    rates.push_back(static_cast<double>(rate));
  }
  for (std::size_t i = 0; i < specs.size(); ++i) audios[i] = apply_wave_edits(audios[i], specs[i]);

  const double out_sr = rates[0];
  std::optional<CommonLoop> loop;
  if (loop_merge) loop = common_loop(specs, audios, rates, out_sr);
  if (loop) {
    for (std::size_t i = 0; i < loop->waves.size(); ++i) {
      const auto& w = loop->waves[i];
      if (!w) continue;
      const auto length = static_cast<std::int64_t>(std::ceil(static_cast<double>(loop->end - w->at) / w->scale)) + 32;
      audios[i] = unroll_loop(audios[i], w->loop.first, w->loop.second, length);
    }
  }
  bool resampled = false;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const Json* semis = find_key(specs[i], "semitones");
    const bool retuned = semis != nullptr && truthy(*semis);
    if (retuned) {
      audios[i] = retune_channel_first(audios[i], rates[i], out_sr, *semis);
    } else if (i > 0 && static_cast<std::int64_t>(rates[i]) != static_cast<std::int64_t>(out_sr)) {
      audios[i] = resample_channel_first(audios[i], rates[i], out_sr);
    }
    if (i > 0 && static_cast<std::int64_t>(rates[i]) != static_cast<std::int64_t>(out_sr)) resampled = true;
  }
  auto [fitted, channels] = unify_channel_layout_many(audios);
  Json offsets = Json::array();
  for (const Json& spec : specs) {
    const Json* off = find_key(spec, "offset");
    offsets.push_back(off == nullptr ? Json(0) : *off);
  }
  AudioBuffer<double> sum = place_and_sum_many(fitted, offsets);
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
  write_audio(*out_path, audio, out_sr, "FLOAT");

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
  result["source_count"] = source_specs.size();
  result["source_sample_rate"] = static_cast<std::int64_t>(rates[1]);
  return result;
}

}  // namespace qm::model
