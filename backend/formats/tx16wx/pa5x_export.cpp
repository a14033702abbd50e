/*
 * Checks and converts sample audio for a PA5X export, then judges the whole set of samples by name
 * and estimated memory. WAV headers are tested against accepted formats, while audio in memory
 * goes through channel reduction, resampling and 16-bit reduction, in that order. Loop points are
 * checked apart from the audio, against a frame count the caller supplies. Each sample is then
 * described by a JSON entry, and a tally takes in those entries one at a time before a final call
 * turns them into a report. Problems with single samples mostly become warnings or reasons in the
 * results, but an entry lacking a field the tally needs throws.
 */
#include "formats/tx16wx/pa5x_export.hpp"

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>

#include "common/audio_buffer.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/dither.hpp"
#include "model/record_fields.hpp"
#include "model/sf2_region.hpp"

namespace qm::formats::tx16wx {

namespace {

constexpr const char* PREFLIGHT_TAG = "PA5X PREFLIGHT";
// Binary megabytes, 1024 * 1024 bytes: totals, categories and the limit are all compared and shown
// in this unit, so 3145728 bytes count as 3.00 MB.
constexpr double BYTES_PER_MB = 1048576.0;

// The low-pass in front of a downward rate change.
constexpr int FILTER_TAPS = 127;
// The middle index of the taps, (127 - 1) / 2. It has to change together with FILTER_TAPS, or the
// window is no longer symmetric and the output shifts against the input.
constexpr int FILTER_CENTRE = 63;
constexpr double KAISER_BETA = 8.0;
// A fraction of the target rate. Half the target rate is the highest frequency it can hold, so
// 0.45 leaves the filter some room to fall off below that point.
constexpr double CUTOFF_FACTOR = 0.45;

// An exact match on whole hertz; callers holding a fractional rate truncate it first.
bool safe_rate(std::int64_t rate) {
  return std::find(SAFE_DEFAULT_SAMPLE_RATES.begin(), SAFE_DEFAULT_SAMPLE_RATES.end(), rate) !=
         SAFE_DEFAULT_SAMPLE_RATES.end();
}

bool safe_channels(int channels) {
  return std::find(SAFE_DEFAULT_CHANNELS.begin(), SAFE_DEFAULT_CHANNELS.end(), channels) != SAFE_DEFAULT_CHANNELS.end();
}

// With any_depth the wider list of source subtypes applies, otherwise the stricter default list.
// Both compare names exactly, so a subtype known by its hex code alone matches no ordinary name.
bool subtype_allowed(const std::string& subtype, bool any_depth) {
  if (any_depth) {
    return std::find(TXPROG_SOURCE_SUBTYPES.begin(), TXPROG_SOURCE_SUBTYPES.end(), subtype) !=
           TXPROG_SOURCE_SUBTYPES.end();
  }
  return std::find(SAFE_DEFAULT_SUBTYPES.begin(), SAFE_DEFAULT_SUBTYPES.end(), subtype) != SAFE_DEFAULT_SUBTYPES.end();
}

std::string format_name(const model::SoundFileInfo& info) {
  if (!info.format.empty()) return info.format;
  // Keeps the container bits of the libsndfile code, as subtype_name keeps the encoding bits: an
  // unnamed code 0x230002 reads "0x230000" here and "0x0002" there.
  return fmt::format("0x{:06X}", info.format_code & SF_FORMAT_TYPEMASK);
}

std::string subtype_name(const model::SoundFileInfo& info) {
  if (!info.subtype.empty()) return info.subtype;
  return fmt::format("0x{:04X}", info.format_code & SF_FORMAT_SUBMASK);
}

// The limit at zero is 1 and has to be given outright, since the quotient would be 0/0. The centre
// tap of the filter asks for exactly that value.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = M_PI * x;
  return std::sin(px) / px;
}

// Builds a windowed-sinc low-pass with a Kaiser window. The cutoff is in cycles per source sample:
// a source at twice the target rate gives c = 0.45 / 2 = 0.225.
std::array<double, FILTER_TAPS> lowpass_taps(double sample_rate) {
  const double c = CUTOFF_FACTOR * PA5X_TARGET_SAMPLE_RATE / sample_rate;
  const double norm = std::cyl_bessel_i(0.0, KAISER_BETA);
  std::array<double, FILTER_TAPS> h{};
  double sum = 0.0;
  for (int n = 0; n < FILTER_TAPS; ++n) {
    const double m = static_cast<double>(n - FILTER_CENTRE);
    // Runs from -1 at the first tap to 1 at the last, so 1 - r * r never goes below zero under the
    // square root.
    const double r = m / FILTER_CENTRE;
    const double w = std::cyl_bessel_i(0.0, KAISER_BETA * std::sqrt(1.0 - r * r)) / norm;
    h[n] = 2.0 * c * sinc(2.0 * c * m) * w;
    sum += h[n];
  }
  // Scaling the taps to a sum of 1 keeps a constant signal at its level; the cut-off sinc and the
  // window would otherwise change the gain a little.
  for (double& v : h) v /= sum;
  return h;
}

// Centred, same length as the input. Outside the signal its first and last
// frames repeat: zeros there would pull the first and last 63 frames down
// (a drum attack softened, a loop ending on the last frame dipping).
std::vector<double> lowpass(std::span<const double> x, const std::array<double, FILTER_TAPS>& h) {
  const auto n = static_cast<std::int64_t>(x.size());
  std::vector<double> y(x.size(), 0.0);
  // Computes one output with every source index clamped to the signal, which is how the end frames
  // repeat. It works at any position but pays for the clamp at each tap, so the middle of a long
  // signal goes through the block loop instead.
  const auto edge = [&](std::int64_t i) {
    double acc = 0.0;
    for (std::int64_t k = 0; k < FILTER_TAPS; ++k) {
      const std::int64_t j = std::clamp<std::int64_t>(i + FILTER_CENTRE - k, 0, n - 1);
      acc += h[k] * x[static_cast<std::size_t>(j)];
    }
    y[static_cast<std::size_t>(i)] = acc;
  };
  // Inside, no tap reaches past an end: a block of outputs is summed side
  // by side, each still tap after tap in the same order (so the same
  // values), which lets the processor overlap the blocks' additions.
  constexpr std::int64_t BLOCK = 8;
  // Output i reads frames i - 63 to i + 63, so the first 63 outputs need the clamp. A signal
  // shorter than that is handled by the edge path alone.
  const std::int64_t first = std::min<std::int64_t>(FILTER_CENTRE, n);
  const std::int64_t last = n - (FILTER_TAPS - 1 - FILTER_CENTRE);  // one past the last inner output
  std::int64_t i = 0;
  for (; i < first; ++i) edge(i);
  // Takes whole blocks only, and the closing edge loop picks up the remainder. With 200 frames,
  // last is 137: blocks cover outputs 63 to 134, and the edge path does 0 to 62 and 135 to 199.
  for (; i + BLOCK <= last; i += BLOCK) {
    double acc[BLOCK] = {};
    for (std::int64_t k = 0; k < FILTER_TAPS; ++k) {
      const double hk = h[static_cast<std::size_t>(k)];
      // Points at the source frame that tap k contributes to the block's first output; the next
      // seven outputs use the frames right after it. The loop bounds keep all eight inside the
      // signal.
      const double* xs = x.data() + (i + FILTER_CENTRE - k);
      for (std::int64_t b = 0; b < BLOCK; ++b) acc[b] += hk * xs[b];
    }
    for (std::int64_t b = 0; b < BLOCK; ++b) y[static_cast<std::size_t>(i + b)] = acc[b];
  }
  for (; i < n; ++i) edge(i);
  return y;
}

// Linear interpolation onto `target` points spread from the first to the
// last source frame, both ends included.
std::vector<double> interpolate(std::span<const double> x, const std::vector<double>& positions) {
  std::vector<double> y(positions.size());
  // Needs at least one source frame, as the subtraction would wrap around on an empty signal.
  // pa5x_resample returns early for one frame or none.
  const std::size_t last = x.size() - 1;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const double p = positions[i];
    // Catches the final position, and any rounding past it, before x[j + 1] could be read beyond
    // the end.
    if (p >= static_cast<double>(last)) {
      y[i] = x[last];
      continue;
    }
    // Positions are not negative, so the cast rounds down. Position 2.25 gives j = 2 and t = 0.25,
    // hence x[2] plus a quarter of the step to x[3].
    const auto j = static_cast<std::size_t>(p);
    const double t = p - static_cast<double>(j);
    y[i] = x[j] + t * (x[j + 1] - x[j]);
  }
  return y;
}

// Returns a reference into the entry, valid as long as the entry is neither destroyed nor changed.
// A missing key throws KeyError naming it.
const Json& required(const Json& entry, std::string_view key) {
  const Json* found = qm::find_key(entry, key);
  if (found == nullptr) throw qm::KeyError(qm::quoted(key));
  return *found;
}

// Any type other than the release and the two legato ones counts as "Sustain", unknown or empty
// text included. These names become the preflight's memory categories.
std::string articulation_category(const std::string& type) {
  if (type == "release") return "Release";
  if (type == "legato_up" || type == "legato_down") return "Legato";
  return "Sustain";
}

std::string two_decimals(double x) { return fmt::format("{:.2f}", x); }

}  // namespace

// Zero stands for no limit, as the preflight compares sizes only against a limit above zero. Unset
// text gives it silently, while text that is not a number also leaves a log line.
double parse_pa5x_pcm_limit(const std::optional<std::string>& text) {
  if (!text) return 0.0;
  if (const auto value = qm::parse_real(*text)) return *value;
  qm::log_line("PA5X", "PA5X_SAFE_PCM_LIMIT_MB=" + qm::quoted(*text) + " is not a number; no sample-memory limit");
  return 0.0;
}

double pa5x_safe_pcm_limit_mb() {
  // Read at the first call and kept for the life of the process: later changes to the environment
  // have no effect, and a malformed value is logged once.
  static const double limit = [] {
    const char* env = std::getenv("PA5X_SAFE_PCM_LIMIT_MB");
    return parse_pa5x_pcm_limit(env != nullptr ? std::optional<std::string>(env) : std::nullopt);
  }();
  return limit;
}

// An accepted rate is kept. Others go by family: 22050 is a multiple of 11025 and takes the target
// rate, 32000 is a multiple of 8000 and takes 48000. A rate in neither family falls back to the
// target rate.
int txprog_output_rate(double sample_rate) {
  const auto rate = static_cast<std::int64_t>(std::trunc(sample_rate));
  if (safe_rate(rate)) return static_cast<int>(rate);
  if (rate % 11025 == 0) return PA5X_TARGET_SAMPLE_RATE;
  if (rate % 8000 == 0) return 48000;
  return PA5X_TARGET_SAMPLE_RATE;
}

// Gives true with no text, or false with the reason of the first check that failed; the order is
// header, container, subtype, rate, channels. A header that cannot be read becomes a reason too,
// not an exception.
std::pair<bool, std::optional<std::string>> validate_wav_format_default(const std::filesystem::path& path,
                                                                        bool any_depth) {
  model::SoundFileInfo info;
  try {
    info = model::sound_file_info(path);
  } catch (const std::exception& error) {
    return {false, "could not read WAV header (" + std::string(error.what()) + ")"};
  }
  if (info.format != "WAV") {
    return {false, "format " + format_name(info) +
                       " is not plain RIFF/WAVE (RF64/WAVE64/compressed needs Maximum Compatibility Mode)"};
  }
  const std::string subtype = subtype_name(info);
  if (!subtype_allowed(subtype, any_depth)) {
    if (any_depth) return {false, subtype + " is not uncompressed integer or float PCM"};
    return {false, subtype + " is not 16 or 24-bit PCM (float/32-bit/compressed WAV needs Maximum Compatibility Mode)"};
  }
  if (!safe_rate(info.sample_rate)) return {false, std::to_string(info.sample_rate) + "Hz is not 44.1kHz or 48kHz"};
  if (!safe_channels(info.channels)) {
    return {false, std::to_string(info.channels) + " channels is not mono or stereo"};
  }
  return {true, std::nullopt};
}

// True when the rate is the sole obstacle: container, subtype and channels pass the same tests as
// in validate_wav_format_default. A file whose header cannot be read gives false, since nothing is
// known about it.
bool wav_needs_only_rate_conversion(const std::filesystem::path& path, bool any_depth) {
  model::SoundFileInfo info;
  try {
    info = model::sound_file_info(path);
  } catch (const std::exception&) {
    return false;
  }
  return info.format == "WAV" && subtype_allowed(subtype_name(info), any_depth) && safe_channels(info.channels) &&
         !safe_rate(info.sample_rate);
}

// A negative frame count counts as 0 and a channel count below 1 as mono, so bad metadata cannot
// lower a total. 1000 stereo frames at 2 bytes come to 4000.
std::int64_t estimate_pcm_bytes(std::int64_t frame_count, std::int64_t channels, std::int64_t bytes_per_sample) {
  return std::max<std::int64_t>(0, frame_count) * std::max<std::int64_t>(1, channels) * bytes_per_sample;
}

// Splits the interleaved frames into one row per channel, filters and interpolates each row, then
// interleaves again. The rank of the input is kept, so one-dimensional mono stays one-dimensional.
model::SampleArray<double> pa5x_resample(const model::SampleArray<double>& audio, double sample_rate) {
  const std::size_t frames = audio.frames();
  const std::size_t channels = audio.rank() >= 2 ? audio.shape[1] : 1;
  const auto rate = static_cast<std::int64_t>(std::trunc(sample_rate));
  // The comparison uses whole hertz, so a fraction above the target rate alone triggers nothing.
  // One frame or none comes back unchanged at any rate, as there is nothing to interpolate
  // between.
  if (rate == PA5X_TARGET_SAMPLE_RATE || frames <= 1) return audio;
  std::vector<std::vector<double>> rows(channels, std::vector<double>(frames));
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) rows[c][f] = audio.data[f * channels + c];
  }
  // Going down, content above the new half rate would fold back as audible aliases, so it is
  // removed before interpolation. Going up, there is no such content.
  if (rate > PA5X_TARGET_SAMPLE_RATE) {
    const auto taps = lowpass_taps(sample_rate);
    for (auto& row : rows) row = lowpass(row, taps);
  }
  const double duration = static_cast<double>(frames) / sample_rate;
  // The duration is held and the frame count follows, with at least one frame: 2 seconds of source
  // become twice PA5X_TARGET_SAMPLE_RATE frames.
  const auto target =
      static_cast<std::size_t>(std::max<double>(1.0, qm::round_half_even(duration * PA5X_TARGET_SAMPLE_RATE)));
  // First and last frames map onto each other, so the step is (frames - 1) / (target - 1), close
  // to the ratio of the rates but not equal to it. A single target frame takes source frame 0.
  const std::vector<double> positions = target == 1 ? std::vector<double>{0.0}
                                                    : qm::linspace(0.0, static_cast<double>(frames - 1), target);
  for (auto& row : rows) row = interpolate(row, positions);
  model::SampleArray<double> out;
  out.shape = audio.rank() >= 2 ? std::vector<std::size_t>{target, channels} : std::vector<std::size_t>{target};
  out.data.resize(target * channels);
  for (std::size_t f = 0; f < target; ++f) {
    for (std::size_t c = 0; c < channels; ++c) out.data[f * channels + c] = rows[c][f];
  }
  return out;
}

// Reduction to 16 bits comes last, so that dither and clipping apply to the samples actually
// written out. Each change made on the way leaves a warning, and the caller's reports array, if
// given, gains one entry.
Pa5xAudio sanitize_audio_for_pa5x(const model::SampleArray<double>& audio, double sample_rate, const Json& down,
                                  const Json& up, Json* reports) {
  Pa5xAudio out;
  const std::size_t frames = audio.frames();
  const std::size_t in_channels = audio.rank() >= 2 ? audio.shape[1] : 1;
  std::size_t channels = in_channels;
  if (channels > 2) {
    out.warnings.push_back("source has " + std::to_string(channels) +
                           " channels \u2014 kept only the first 2 (mono/stereo only)");
    channels = 2;
  }
  model::SampleArray<double> kept;
  kept.shape = {frames, channels};
  kept.data.resize(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    // The source is stepped by its own channel count and the copy by the reduced one: in a
    // six-channel source, frame 3 is read at 18 and 19 and written at 6 and 7.
    for (std::size_t c = 0; c < channels; ++c) kept.data[f * channels + c] = audio.data[f * in_channels + c];
  }
  const auto rate = static_cast<std::int64_t>(std::trunc(sample_rate));
  out.sample_rate = sample_rate;
  // Every rate other than the target is converted here, including another one that
  // validate_wav_format_default would accept.
  if (rate != PA5X_TARGET_SAMPLE_RATE) {
    kept = pa5x_resample(kept, sample_rate);
    out.warnings.push_back("resampled " + std::to_string(rate) + "Hz -> " + std::to_string(PA5X_TARGET_SAMPLE_RATE) +
                           "Hz");
    out.sample_rate = PA5X_TARGET_SAMPLE_RATE;
  }
  // Channel-first for the 16-bit step.
  const std::size_t out_frames = kept.frames();
  AudioBuffer<double> buffer(channels, out_frames);
  for (std::size_t c = 0; c < channels; ++c) {
    auto row = buffer.channel(c);
    for (std::size_t f = 0; f < out_frames; ++f) row[f] = kept.data[f * channels + c];
  }
  model::Int16Result reduced = model::reduce_to_int16(buffer, out.sample_rate, down, up);

  out.pcm16.shape = {out_frames, channels};
  out.pcm16.data.resize(out_frames * channels);
  for (std::size_t c = 0; c < channels; ++c) {
    // The reduced data holds one channel after the other, and the result is interleaved again.
    // With 100 stereo frames, frame 5 of the second channel moves from index 105 to 11.
    for (std::size_t f = 0; f < out_frames; ++f) out.pcm16.data[f * channels + c] = reduced.data[c * out_frames + f];
  }
  const Json& dither = model::entry(reduced.report, "dither");
  if (dither.is_string() && !dither.get<std::string>().empty()) {
    out.warnings.push_back("reduced to 16-bit with dither " + dither.get<std::string>());
  }
  const Json& clipped = model::entry(reduced.report, "clipped");
  if (qm::truthy(clipped)) {
    out.warnings.push_back(qm::value_text(clipped) + " sample value(s) clipped at 16-bit full scale");
  }
  // The report is moved away here, after the last use of dither and clipped, which may refer into
  // it. A caller's value that is not yet an array is replaced by one.
  if (reports != nullptr) {
    if (!reports->is_array()) *reports = Json::array();
    reports->push_back(std::move(reduced.report));
  }
  return out;
}

// Accepts a loop with its points as given or turns it off; no point is moved into range. A missing
// start or end means no loop and gives no warning, while a refused one says why.
Pa5xLoop validate_and_clamp_loop(const Json& loop_start, const Json& loop_end, std::int64_t frame_count,
                                 std::int64_t min_loop_frames) {
  Pa5xLoop loop;
  if (loop_start.is_null() || loop_end.is_null()) return loop;
  std::int64_t start = 0;
  std::int64_t end = 0;
  try {
    start = qm::strict_int(loop_start);
    end = qm::strict_int(loop_end);
  } catch (const qm::Error&) {
    loop.warning = "loop points not numeric \u2014 loop disabled";
    return loop;
  }
  // The end is exclusive: with 1000 frames, 200 to 1000 passes with length 800, and an end of 1001
  // is refused. A negative end needs no test of its own, because start is at least 0 by the time
  // start >= end is checked.
  if (start < 0) {
    loop.warning = fmt::format("loop_start {} < 0 \u2014 loop disabled", start);
  } else if (end > frame_count) {
    loop.warning = fmt::format("loop_end {} > frame_count {} \u2014 loop disabled", end, frame_count);
  } else if (start >= end) {
    loop.warning = fmt::format("loop_start {} >= loop_end {} \u2014 loop disabled", start, end);
  } else if (end - start < min_loop_frames) {
    loop.warning = fmt::format("loop length {} frames < minimum {} \u2014 loop disabled", end - start, min_loop_frames);
  } else {
    loop.ok = true;
    loop.start = start;
    loop.end = end;
  }
  return loop;
}

Json build_pa5x_sample_entry(const Pa5xSampleFields& f, const Json& region) {
  const std::string articulation = model::sf2_region_articulation(region);
  Json entry = Json::object();
  // Exactly its members: a bank's entries are all held until the preflight.
  static_cast<Json::object_t::Container&>(entry.get_ref<Json::object_t&>()).reserve(22);
  // The reserved size above matches the members set from here on, so a new member should raise it.
  // The tally requires sample_id, sample_name, articulation_category and estimated_pcm_bytes under
  // these names.
  entry["sample_id"] = f.sample_id;
  entry["sample_name"] = f.sample_name;
  entry["source_path"] = f.source_path;
  entry["final_export_path"] = f.final_export_path;
  entry["sample_rate"] = f.sample_rate;
  entry["bit_depth"] = f.bit_depth;
  entry["pcm_format"] = f.pcm_format;
  entry["channels"] = f.channels;
  entry["frame_count"] = f.frame_count;
  // An unknown duration stays null, so it cannot be mistaken for a sample of zero length.
  entry["duration_sec"] = f.duration ? Json(qm::round_to(*f.duration, 4)) : Json(nullptr);
  entry["file_size_bytes"] = f.file_size_bytes;
  entry["loop_start"] = f.loop_start;
  entry["loop_end"] = f.loop_end;
  entry["sample_start"] = f.sample_start;
  entry["root_key"] = model::entry(region, "pitch_keycenter");
  entry["key_range"] = Json::array({model::entry(region, "lokey"), model::entry(region, "hikey")});
  entry["velocity_range"] = Json::array({model::entry(region, "lovel"), model::entry(region, "hivel")});
  entry["articulation_type"] = articulation;
  entry["articulation_category"] = articulation_category(articulation);
  entry["round_robin_index"] = model::sf2_region_rr(region);
  entry["estimated_pcm_bytes"] = estimate_pcm_bytes(f.frame_count, f.channels);
  Json warnings = Json::array();
  for (const std::string& w : f.warnings) warnings.push_back(w);
  entry["warnings"] = std::move(warnings);
  return entry;
}

// Logs the entries, tallies them and returns the report. Anything but an array is treated as an
// empty list, which still yields a full report.
Json run_pa5x_preflight(const Json& entries, const Json& limit_mb, std::size_t top_n) {
  // Read where they lie: a bank's entries are thousands of records.
  static const Json none = Json::array();
  const Json& list = entries.is_array() ? entries : none;

  qm::log_line(PREFLIGHT_TAG, "===== per-sample diagnostics =====");
  // A few lines per sample: below the default level.
  for (const Json& entry : list) {
    if (!qm::log_detail_enabled()) break;
    if (entry.is_object()) {
      for (auto it = entry.begin(); it != entry.end(); ++it) {
        qm::log_detail(PREFLIGHT_TAG, "  " + it.key() + "=" + qm::value_text(it.value()));
      }
    }
    qm::log_detail(PREFLIGHT_TAG, "  ---");
  }
  Pa5xPreflightTally tally(top_n);
  for (const Json& entry : list) tally.add(entry);
  // The heading was already written before the per-sample lines, so finish is told not to repeat
  // it.
  return tally.finish(limit_mb, false);
}

void Pa5xPreflightTally::add(const Json& entry) {
  // All required fields are fetched and converted before any total changes, so an entry that
  // throws leaves the tally as it was.
  const Json& id = required(entry, "sample_id");
  const Json& name = required(entry, "sample_name");
  const Json& category = required(entry, "articulation_category");
  const std::int64_t bytes = qm::strict_int(required(entry, "estimated_pcm_bytes"));
  ++count_;
  total_ += bytes;
  const std::string category_text = qm::value_text(category);
  // A linear search over the categories met so far, which keeps them in order of first appearance
  // for the log and the report.
  auto cat =
      std::find_if(per_category_.begin(), per_category_.end(), [&](const auto& p) { return p.first == category_text; });
  if (cat == per_category_.end()) {
    per_category_.emplace_back(category_text, bytes);
  } else {
    cat->second += bytes;
  }
  std::string name_text = qm::value_text(name);
  // Names are compared as text, and every id using a name is collected under it; finish reports
  // those with more than one. The index maps a name to its position in names_.
  if (const auto seen = name_index_.find(name_text); seen != name_index_.end()) {
    names_[seen->second].second.push_back(id);
  } else {
    // The deque keeps each name where it is, so the index may view it.
    names_.emplace_back(name_text, Json::array({id}));
    name_index_.emplace(names_.back().first, names_.size() - 1);
  }
  // As a stable sort by size, largest first, cut to its first top_n.
  if (top_n_ > 0 && (largest_.size() < top_n_ || bytes > largest_.back().bytes)) {
    // Finds the place after all samples of equal size, so earlier ones stay ahead. With 90, 50, 20
    // held and a limit of three, a new 50 goes in third and 20 drops out.
    const auto at = std::upper_bound(largest_.begin(), largest_.end(), bytes,
                                     [](std::int64_t b, const Sized& s) { return b > s.bytes; });
    largest_.insert(at, Sized{std::move(name_text), name, bytes});
    if (largest_.size() > top_n_) largest_.pop_back();
  }
  // Unlike the fields above, warnings may be absent. A sample counts once however many warnings it
  // carries.
  const Json* warnings = entry.is_object() ? qm::find_key(entry, "warnings") : nullptr;
  if (warnings != nullptr && warnings->is_array() && !warnings->empty()) ++warned_;
}

Json Pa5xPreflightTally::finish(const Json& limit_mb) { return finish(limit_mb, true); }

Json Pa5xPreflightTally::finish(const Json& limit_mb, bool heading) {
  // Null means the limit from the environment, and a given value overrides it. Text is converted
  // strictly for the comparison, while the report returns the limit in the form it was given.
  const Json limit = limit_mb.is_null() ? Json(pa5x_safe_pcm_limit_mb()) : limit_mb;
  const double limit_value = limit.is_number() ? limit.get<double>() : qm::strict_real(limit);
  if (heading) qm::log_line(PREFLIGHT_TAG, "===== per-sample diagnostics =====");
  const double total_mb = static_cast<double>(total_) / BYTES_PER_MB;

  qm::log_line(PREFLIGHT_TAG, "totalSampleCount=" + std::to_string(count_));
  // The samples' own warnings are each a line at the debug level; here
  // their count.
  if (warned_ > 0) qm::log_line(PREFLIGHT_TAG, "samplesWithWarnings=" + std::to_string(warned_));
  qm::log_line(PREFLIGHT_TAG, "totalPCMBytes=" + std::to_string(total_));
  qm::log_line(PREFLIGHT_TAG, "totalPCMMB=" + two_decimals(total_mb));
  qm::log_line(PREFLIGHT_TAG,
               "PA5X_SAFE_PCM_LIMIT_MB=" + (limit_value > 0.0 ? qm::value_text(limit) : std::string("disabled")));
  Json per_category_mb = Json::object();
  for (const auto& [category, bytes] : per_category_) {
    const double mb = static_cast<double>(bytes) / BYTES_PER_MB;
    qm::log_line(PREFLIGHT_TAG, "category=" + category + " bytes=" + std::to_string(bytes) + " MB=" + two_decimals(mb));
    per_category_mb[category] = mb;
  }
  // The largest samples are in the answer; their list, a line each, is the
  // debug level's.
  qm::log_line(PREFLIGHT_TAG, "top20LargestSamples:");
  Json top_largest = Json::array();
  for (const Sized& s : largest_) {
    qm::log_detail(PREFLIGHT_TAG, "  " + s.name + " \u2014 " + std::to_string(s.bytes) + " bytes (" +
                                      two_decimals(static_cast<double>(s.bytes) / BYTES_PER_MB) + " MB)");
    top_largest.push_back(Json{{"sample_name", s.name_value}, {"bytes", s.bytes}});
  }

  Json duplicates = Json::object();
  Json duplicate_names = Json::array();
  for (const auto& [name, ids] : names_) {
    // One id under a name is the normal case; from two on, the name is listed with all its ids, in
    // the order they were added.
    if (ids.size() > 1) {
      duplicates[name] = ids;
      duplicate_names.push_back(name);
    }
  }
  // Null means the preflight passed, and ok is derived from it. Duplicate names are tested first,
  // so a set that is also too large reports just the names.
  Json reason = nullptr;
  if (!duplicates.empty()) {
    qm::log_line(PREFLIGHT_TAG, "DUPLICATE NAMES: " + qm::value_repr(duplicates));
    reason = "Duplicate exported sample names (would collide on the tone generator): " +
             qm::value_repr(duplicate_names);
  } else if (limit_value > 0.0 && total_mb > limit_value) {
    // Reached when the total is strictly above a positive limit: with a limit of 100, exactly 100
    // MB still passes.
    reason = fmt::format("Estimated PCM size {:.1f} MB exceeds PA5X_SAFE_PCM_LIMIT_MB ({} MB). Reduce "
                         "round-robins/velocity layers, or raise the limit if you've confirmed the actual "
                         "sample-RAM capacity of the target instrument.",
                         total_mb, qm::value_text(limit));
  }
  const bool ok = reason.is_null();
  qm::log_line(PREFLIGHT_TAG, ok ? std::string("result=OK") : "result=FAIL: " + reason.get<std::string>());

  Json report = Json::object();
  report["ok"] = ok;
  report["reason"] = reason;
  report["total_bytes"] = total_;
  report["total_mb"] = total_mb;
  report["limit_mb"] = limit;
  report["per_category_mb"] = std::move(per_category_mb);
  // Holds the object from name to ids, whereas the reason text lists the names alone.
  report["duplicate_names"] = std::move(duplicates);
  report["top_largest"] = std::move(top_largest);
  return report;
}

}  // namespace qm::formats::tx16wx
