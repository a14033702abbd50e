// POST /api/project/export-wave: the sample set as plain WAV or AIFF files
// with their manifest, region by region under the export progress, and the
// loop crossfade bake of one region.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include "analysis/loop_crossfade.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/sample_sets/pa5x_wave.hpp"
#include "api/export/sample_sets/wave_export.hpp"
#include "api/export/frame/export_sources.hpp"
#include "model/midi_range.hpp"
#include "model/channel_diag.hpp"
#include "app/storage/export_progress.hpp"
#include "http/http_core.hpp"
#include "app/http_file_conflict.hpp"
#include "app/storage/storage_paths.hpp"
#include "app/storage/workspace.hpp"
#include "common/background_release.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/ordered_parallel.hpp"
#include "common/packed_json.hpp"
#include "common/ordered_writes.hpp"
#include "common/spares.hpp"
#include "common/staged_set.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "formats/tx16wx/pa5x_export.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "model/amp_envelope.hpp"
#include "model/dither.hpp"
#include "model/kit_drums.hpp"
#include "model/merged_presets.hpp"
#include "model/record_fields.hpp"
#include "model/sample_metadata.hpp"
#include "model/wide_sources.hpp"
#include "model/region_schema.hpp"
#include "model/span_writer.hpp"
#include "app/storage/write_gate.hpp"

namespace qm::api {

namespace fs = std::filesystem;

namespace {

constexpr const char* MANIFEST_NAME = "export_manifest.json";
constexpr const char* FX_LOG_TAG = "WAVE EXPORT";

const Json& first_non_null_or_null(const Json& record, std::initializer_list<std::string_view> keys) {
  static const Json null_value;
  const Json* found = qm::first_non_null(record, keys);
  return found != nullptr ? *found : null_value;
}

bool is_no_loop_kind(const std::string& kind) {
  for (const char* off : {"", "none", "off", "loop_off", "no_loop", "one_shot"}) {
    if (kind == off) return true;
  }
  return false;
}

std::string loop_kind_of(const Json& region) {
  const Json& mode = model::entry(region, "loop_mode");
  return qm::truthy(mode) ? qm::value_text(mode) : std::string("loop_forward");
}

// ---------------------------------------------------------------------------
// The crossfade amount a region asks for

struct CrossfadeAmount {
  analysis::LoopCrossfadeOptions options;
  std::int64_t requested = 0;
};

std::optional<std::int64_t> exact_length(const Json& region) {
  const Json& value = first_non_null_or_null(region, {"loopCrossfadeSamples", "loop_crossfade_samples"});
  if (value.is_null()) return std::nullopt;
  try {
    return qm::strict_int(value);
  } catch (const qm::Error&) {
    return std::nullopt;
  }
}

std::optional<double> milliseconds(const Json& region) {
  const Json& value = model::entry(region, "loop_crossfade_ms");
  if (value.is_null()) return std::nullopt;
  try {
    return qm::strict_real(value);
  } catch (const qm::Error&) {
    return std::nullopt;
  }
}

double percent(const Json& region) {
  const Json& value = model::entry(region, "loop_crossfade");
  if (!qm::truthy(value)) return 0.0;
  try {
    return qm::strict_real(value);
  } catch (const qm::Error&) {
    return 0.0;
  }
}

// One amount by precedence (frames, milliseconds, percent); nullopt when
// the deciding amount is not positive or none is stated.
std::optional<CrossfadeAmount> crossfade_amount(const Json& region, std::int64_t rate, std::int64_t loop_len) {
  CrossfadeAmount amount;
  if (const auto len = exact_length(region)) {
    if (*len <= 0) return std::nullopt;
    amount.options.xfade_len = static_cast<double>(*len);
    amount.requested = *len;
  } else if (const auto ms = milliseconds(region)) {
    if (!(*ms > 0.0)) return std::nullopt;
    amount.options.xfade_ms = *ms;
    amount.requested = static_cast<std::int64_t>(std::trunc(*ms * static_cast<double>(rate) / 1000.0));
  } else {
    const double pct = percent(region);
    if (!(pct > 0.0)) return std::nullopt;
    amount.options.xfade_pct = pct;
    amount.requested = static_cast<std::int64_t>(std::trunc(static_cast<double>(loop_len) * pct / 100.0));
  }
  return amount;
}

// What a region's crossfade does to its audio: `run_engine` false leaves it
// as it is; else the engine blends [loop_end - length, loop_end).
struct CrossfadePlan {
  bool crossfade_baked = false;
  std::int64_t baked_xfade_samples = 0;
  bool run_engine = false;
  std::int64_t loop_start = 0;
  std::int64_t loop_end = 0;
  std::int64_t length = 0;
  analysis::LoopCrossfadeOptions options;
};

CrossfadePlan plan_region_crossfade(std::int64_t frames, std::int64_t sample_rate, const Json& region,
                                    std::int64_t export_start, std::int64_t export_end, bool include_loop_metadata) {
  CrossfadePlan plan;
  const std::string kind = qm::to_lower(loop_kind_of(region));
  if (qm::truthy(model::entry(region, "loopProcessedFile"))) {
    plan.crossfade_baked = true;
    return plan;
  }
  if (!include_loop_metadata) return plan;
  const Json& ls = model::entry(region, "loop_start");
  const Json& le = model::entry(region, "loop_end");
  if (ls.is_null() || le.is_null()) return plan;
  const std::int64_t loop_start = qm::strict_int(ls);
  const std::int64_t loop_end = qm::strict_int(le);
  if (loop_start < 0 || loop_end > frames || loop_start < export_start || loop_end > export_end ||
      loop_end <= loop_start || is_no_loop_kind(kind)) {
    return plan;
  }
  const std::optional<CrossfadeAmount> amount = crossfade_amount(region, sample_rate, loop_end - loop_start);
  if (!amount) return plan;
  // The engine leaves loops of four frames or fewer untouched: such a file
  // carries no crossfade and is not reported as one.
  if (loop_end - loop_start <= 4) return plan;

  analysis::LoopCrossfadeOptions options = amount->options;
  const Json& filter =
      first_non_null_or_null(region, {"loopCrossfadeFilterFrequency", "loop_crossfade_filter_frequency"});
  const Json& curve = first_non_null_or_null(region, {"loopCrossfadeCurveAmount", "loop_crossfade_curve_amount"});
  const double filter_hz = filter.is_null() ? 20000.0 : qm::strict_real(filter);
  const Json& curve_type = model::entry(region, "loop_crossfade_type");
  options.style.sample_rate = static_cast<double>(sample_rate);
  options.style.curve_type = qm::truthy(curve_type) ? qm::value_text(curve_type) : std::string("Equal Power");
  options.style.curve_amount = curve.is_null() ? 1.0 : qm::strict_real(curve);
  options.style.filter_active = filter_hz < 20000.0;
  options.style.filter_frequency = filter_hz;
  options.style.smooth_envelope = true;
  const std::int64_t effective =
      std::min({std::max<std::int64_t>(0, amount->requested), (loop_end - loop_start) / 2, loop_start});
  plan.baked_xfade_samples = effective;
  if (effective <= 1) return plan;  // the engine leaves the audio as it is
  plan.run_engine = true;
  plan.loop_start = loop_start;
  plan.loop_end = loop_end;
  plan.length = effective;
  plan.options = std::move(options);
  plan.crossfade_baked = true;
  return plan;
}

// The engine renders in 32-bit floats of the interleaved audio; only the
// blended frames take its result (store(frame, channel, value)), so every
// other frame keeps its source value bit for bit.
template <typename Store>
void run_crossfade_engine(std::vector<float> samples, std::size_t frames, std::size_t channels,
                          const CrossfadePlan& plan, Store store) {
  const auto fc = analysis::FramesChannels::owned(std::move(samples), frames, channels);
  const analysis::FramesChannels blended = analysis::apply_loop_crossfade(
      fc, static_cast<double>(plan.loop_start), static_cast<double>(plan.loop_end), plan.options);
  for (std::size_t c = 0; c < channels; ++c) {
    for (auto f = static_cast<std::size_t>(plan.loop_end - plan.length); f < static_cast<std::size_t>(plan.loop_end);
         ++f) {
      store(f, c, static_cast<double>(blended(f, c)));
    }
  }
}

// The crossfade baked into frame-major audio in place.
CrossfadePlan bake_interleaved_crossfade(std::span<double> samples, std::size_t channels, std::int64_t sample_rate,
                                         const Json& region, std::int64_t export_start, std::int64_t export_end,
                                         bool include_loop_metadata) {
  const std::size_t frames = channels == 0 ? 0 : samples.size() / channels;
  CrossfadePlan plan = plan_region_crossfade(static_cast<std::int64_t>(frames), sample_rate, region, export_start,
                                             export_end, include_loop_metadata);
  if (plan.run_engine) {
    run_crossfade_engine(std::vector<float>(samples.begin(), samples.end()), frames, channels, plan,
                         [&](std::size_t f, std::size_t c, double v) { samples[f * channels + c] = v; });
  }
  return plan;
}

// ---------------------------------------------------------------------------
// The request run

struct WaveRun {
  WaveExport& ex;
  // Every file is written here and published under its final name only
  // when the whole set, manifest last, is made.
  qm::StagedSet& staging;
  std::vector<std::string> published;
  model::UsedNames used_names;
  model::FileKeys export_sources;
  // Each region's sample, resolved once before anything is written: a later
  // lookup could find a file this export has just written in the output
  // folder under the sample's name and export it a second time. Each names
  // its text among `source_texts` (empty for a region whose lookup failed).
  std::vector<const std::string*> sources;
  std::vector<std::exception_ptr> source_failures;
  // Hardware-safe mode: one sample record per written file.
  Json pa5x_entries = Json::array();
  // What the files could not hold as asked ("<file>: <why>"), in region
  // order, for the reply and the manifest.
  std::vector<std::string> warnings{};
  // The texts of the regions' samples, each once: a bank's regions name a
  // few hundred files, and a path held for each came to megabytes.
  std::set<std::string, std::less<>> source_texts{};
};

// The subtype a file of the source's subtype is written at: AIFF holds
// fewer sample formats than WAV, so it is asked first.
std::string output_subtype(const WaveExport& ex, const std::string& source_subtype, int rate, std::size_t channels) {
  std::string subtype = model::pcm_for_coded_subtype(source_subtype).value_or(source_subtype);
  if (ex.out_container()) {
    const auto code = model::sndfile_subtype_code(subtype);
    SF_INFO probe{};
    probe.samplerate = rate;
    probe.channels = static_cast<int>(channels);
    probe.format = SF_FORMAT_AIFF | (code ? *code : 0);
    if (!code || sf_format_check(&probe) == 0) subtype = "PCM_24";
  }
  return subtype;
}

// Writes the samples packed ahead at `subtype` (`packed` empty when packing
// failed); any failure is retried once at 24 bits, as compressed sources
// (Ogg, MP3) have no counterpart in the container. Returns how many samples
// the written depth clipped; `subtype` becomes the one written.
std::int64_t write_sample_file(WaveRun& run, const std::string& out_path, const model::SampleArray<double>& frames,
                               int rate, std::string& subtype, const std::optional<PackedAudio>& packed,
                               const Json& region) {
  const std::optional<std::string> container = run.ex.out_container();
  const std::optional<std::string_view> format = container ? std::optional<std::string_view>(*container) : std::nullopt;
  try {
    if (!packed) throw qm::ValueError("not packed");
    write_packed_audio(out_path, *packed, subtype, format);
    return packed->clipped;
  } catch (const std::exception&) {
    const PackedAudio retry = pack_wav_dithered(frames, rate, "PCM_24", Json::array({region_as_dict(region)}));
    write_packed_audio(out_path, retry, "PCM_24", format);
    subtype = "PCM_24";
    return retry.clipped;
  }
}

struct WrittenLoop {
  bool enabled = false;
  Json start = nullptr;
  Json end = nullptr;
};

// The region's loop mapped onto the written file (re-based on the span,
// scaled by the rate change); nullopt when the region has no usable loop.
std::optional<std::pair<std::int64_t, std::int64_t>> mapped_loop(const WaveExport& ex, const Json& region,
                                                                 std::int64_t start, double scale) {
  if (!ex.include_loop_metadata()) return std::nullopt;
  const Json& ls = model::entry(region, "loop_start");
  const Json& le = model::entry(region, "loop_end");
  if (ls.is_null() || le.is_null()) return std::nullopt;
  const std::int64_t loop_start = qm::strict_int(ls);
  const std::int64_t loop_end = qm::strict_int(le);
  if (loop_end <= loop_start) return std::nullopt;
  const std::int64_t rel_start = qm::round_to_int(static_cast<double>(loop_start - start) * scale);
  const std::int64_t rel_end = rel_start + qm::round_to_int(static_cast<double>(loop_end - loop_start) * scale);
  return std::make_pair(rel_start, rel_end);
}

WrittenLoop fit_loop(const WaveExport& ex, const Json& region, std::int64_t start, std::int64_t frame_count,
                     double scale) {
  WrittenLoop loop;
  const auto mapped = mapped_loop(ex, region, start, scale);
  if (!mapped) return loop;
  const auto [rel_start, rel_end] = *mapped;
  if (rel_start < 0 || rel_end > frame_count || rel_end <= rel_start) return loop;
  loop.enabled = true;
  loop.start = rel_start;
  loop.end = rel_end;
  return loop;
}

// The hardware-safe form: the instrument needs a loop of at least 32 frames
// inside the file; a loop that fails is dropped, and the reason is kept.
WrittenLoop pa5x_loop(const WaveExport& ex, const Json& region, std::int64_t start, std::int64_t frame_count,
                      double scale, const std::string& file_name, std::vector<std::string>& warnings) {
  WrittenLoop loop;
  const auto mapped = mapped_loop(ex, region, start, scale);
  if (!mapped) return loop;
  const formats::tx16wx::Pa5xLoop checked =
      pa5x_checked_loop(mapped->first, mapped->second, frame_count, "loop warning", file_name, warnings);
  if (!checked.ok) return loop;
  loop.enabled = true;
  loop.start = *checked.start;
  loop.end = *checked.end;
  return loop;
}

struct SamplerTune {
  std::int64_t cents = 0;              // what the file's sampler metadata carries
  std::optional<std::string> warning;  // what became of a tune the file could not hold as asked
};

// A region's tune as a file's sampler metadata can carry it. A WAV `smpl`
// holds any tune as a unity note and an upward fraction while that note stays
// a MIDI note; an AIFF INST holds -50..+50 cents beside its base note, so a
// larger tune moves the base note to the nearest root and keeps the rest.
// A key or velocity as a file's sampler chunk and the manifest hold it:
// 0-127, the nearest there for a bank's own value past it (the set's
// warnings name the fields moved); anything but a number as it is.
Json midi_field(const Json& region, std::string_view key) {
  const Json& value = model::entry(region, key);
  if (!value.is_number() || !std::isfinite(value.get<double>())) return value;
  return model::fit_to_midi_range(value.get<double>());
}

SamplerTune sampler_tune(const WaveExport& ex, const Json& region) {
  SamplerTune out;
  const double cents = model::tune_cents(region);
  if (!std::isfinite(cents)) return out;
  const std::int64_t tune = qm::round_to_int(cents);
  if (tune == 0) return out;
  const Json root_value = midi_field(region, "pitch_keycenter");
  const std::int64_t root = root_value.is_number() ? qm::round_to_int(root_value.get<double>()) : 60;
  if (ex.is_aiff()) {
    const auto whole = static_cast<std::int64_t>(std::floor(static_cast<double>(tune) / 100.0 + 0.5));
    const std::int64_t base = root - whole;
    if (base < 0 || base > 127) {
      out.warning = fmt::format("tune {:+d} cents not stored in the AIFF (its base note would leave 0-127); written at "
                                "the root key",
                                tune);
      return out;
    }
    out.cents = tune;
    if (tune < -50 || tune > 50)
      out.warning = fmt::format("tune {:+d} cents stored in the AIFF as base note {} with detune {:+d} (INST detune "
                                "holds -50 to +50 cents)",
                                tune, base, tune - 100 * whole);
    return out;
  }
  const double unity = std::floor(static_cast<double>(root) - static_cast<double>(tune) / 100.0);
  if (unity < 0.0 || unity > 127.0) {
    out.warning = fmt::format("tune {:+d} cents not stored in the WAV (its unity note would leave 0-127); written at "
                              "the root key",
                              tune);
    return out;
  }
  out.cents = tune;
  return out;
}

// The tune and loop kind a file's sampler metadata carries. `warnings`
// (hardware-safe mode: the region's own list) learns what became of a tune
// the file could not hold as asked.
std::pair<std::int64_t, Json> sampler_tune_and_mode(const WaveExport& ex, const Json& region, const WrittenLoop& loop,
                                                    std::vector<std::string>* warnings) {
  SamplerTune tune = sampler_tune(ex, region);
  if (tune.warning && warnings != nullptr) warnings->push_back(*tune.warning);
  return {tune.cents, loop.enabled ? Json(loop_kind_of(region)) : Json("loop_off")};
}

model::WavSamplerOptions wav_sampler_options(const WrittenLoop& loop, std::int64_t tune, Json mode) {
  model::WavSamplerOptions o;
  o.loop_start = loop.start;
  o.loop_end = loop.end;
  o.loop_mode = std::move(mode);
  o.tune_cents = tune;
  return o;
}

void embed_metadata(const WaveExport& ex, const std::string& out_path, const Json& region, const WrittenLoop& loop,
                    std::vector<std::string>* warnings = nullptr) {
  auto [tune, mode] = sampler_tune_and_mode(ex, region, loop, warnings);
  try {
    if (ex.is_aiff()) {
      model::AiffSamplerOptions o;
      o.loop_start = loop.start;
      o.loop_end = loop.end;
      o.loop_mode = mode;
      o.low_note = midi_field(region, "lokey");
      o.high_note = midi_field(region, "hikey");
      o.low_velocity = midi_field(region, "lovel");
      o.high_velocity = midi_field(region, "hivel");
      o.tune_cents = tune;
      model::embed_aiff_sampler_metadata(out_path, midi_field(region, "pitch_keycenter"), o);
    } else {
      // The file was just written and has no sampler chunk yet: appending
      // it in place gives the bytes the rewrite gives, without a second copy
      // of the audio and a flush of every file.
      const Json root = midi_field(region, "pitch_keycenter");
      model::add_wav_sampler_metadata(out_path, root, wav_sampler_options(loop, tune, std::move(mode)));
    }
  } catch (const std::exception& error) {
    // The file stays as written, without the new sampler chunk.
    qm::log_raw("Error embedding sampler metadata into " + out_path + ": " + error.what());
  }
}

Json manifest_entry(const WaveExport& ex, const Json& region, const std::string& file_name, const std::string& src_path,
                    std::int64_t start, std::int64_t end, const WrittenLoop& loop, const RegionCrossfade& xfade,
                    double scale) {
  Json entry = Json::object();
  entry["file"] = file_name;
  entry["originalSamplePath"] = src_path;
  entry["exportStart"] = start;
  entry["exportEnd"] = end;
  if (ex.include_metadata()) {
    entry["rootKey"] = midi_field(region, "pitch_keycenter");
    entry["keyRangeStart"] = midi_field(region, "lokey");
    entry["keyRangeEnd"] = midi_field(region, "hikey");
    entry["velocityStart"] = midi_field(region, "lovel");
    entry["velocityEnd"] = midi_field(region, "hivel");
    entry["rrIndex"] = WaveExport::rr_value(region);
    entry["layerName"] = model::entry(region, "layerName");
    const Json& group = model::entry(region, "groupName");
    entry["groupName"] = qm::truthy(group) ? group : model::entry(region, "kontaktGroupName");
    entry["projectName"] = ex.project_name();
  }
  if (ex.include_loop_metadata()) {
    entry["loopEnabled"] = loop.enabled;
    entry["loop_start"] = loop.start;
    entry["loop_end"] = loop.end;
    entry["loop_mode"] = loop.enabled ? loop_kind_of(region) : std::string("loop_off");
    entry["source_loop_start"] = model::entry(region, "loop_start");
    entry["source_loop_end"] = model::entry(region, "loop_end");
    entry["loopProcessedFile"] = xfade.crossfade_baked;
    entry["effectiveLoopCrossfadeSamples"] = qm::round_to_int(static_cast<double>(xfade.baked_xfade_samples) * scale);
    entry["loopCrossfadeSamples"] = first_non_null_or_null(region, {"loopCrossfadeSamples", "loop_crossfade_samples"});
    entry["loop_crossfade_ms"] = model::entry(region, "loop_crossfade_ms");
    entry["loop_crossfade"] = model::entry(region, "loop_crossfade");
    entry["loop_crossfade_type"] = model::entry(region, "loop_crossfade_type");
    entry["loopCrossfadeCurveAmount"] =
        first_non_null_or_null(region, {"loopCrossfadeCurveAmount", "loop_crossfade_curve_amount"});
    entry["loopCrossfadeFilterFrequency"] =
        first_non_null_or_null(region, {"loopCrossfadeFilterFrequency", "loop_crossfade_filter_frequency"});
  }
  return entry;
}

std::string pick_name(WaveRun& run, const Json& region, std::int64_t index, model::UsedNames& used) {
  if (run.ex.pa5x_safe()) {
    const Json naming = WaveExport::region_to_naming_dict(region);
    return model::name_clear_of_sources([&] { return run.ex.pa5x_output_name(naming, used); }, run.ex.output_dir(),
                                        run.export_sources);
  }
  return model::name_clear_of_sources([&] { return run.ex.output_name(region, index, used); }, run.ex.output_dir(),
                                      run.export_sources);
}

// A hardware-safe sample: two channels at most, 44100 Hz, dithered 16-bit.
using Pa5xWritten = Pa5xWrittenWave;

Pa5xWritten write_pa5x_file(WaveRun& run, const std::string& out_path, const model::SampleArray<double>& frames, int sr,
                            const Json& region) {
  const auto [down, up] = model::wave_transposition(region_as_dict(region));
  return write_pa5x_wave(out_path, frames, sr, down, up, nullptr, [&] { run.ex.claim_output(out_path); });
}

Json pa5x_sample_entry(const Json& region, std::int64_t index, const std::string& file_name,
                       const std::string& src_path, const std::string& out_path, const Pa5xWritten& written,
                       const WrittenLoop& loop) {
  Pa5xWaveFacts wave;
  wave.sample_rate = written.out_sr;
  wave.bit_depth = app::bit_depth_from_subtype(std::string_view("PCM_16"));
  wave.pcm_format = "PCM_16";
  wave.channels = written.channels;
  wave.frame_count = written.frame_count;
  return pa5x_written_sample_entry(region, index, file_name, src_path, out_path, wave, loop.start, loop.end, 0,
                                   written.warnings, WaveExport::region_to_naming_dict(region));
}

// A helper's working memory for one region, given back for the next.
struct RegionScratch {
  std::vector<double> samples;  // the file as read, frame-major
  PackedAudio packed;
};

// What a region's file is made of, read and baked before its turn.
struct PreparedRegion {
  std::string src_path;
  int sr = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool crossfade_baked = false;
  std::int64_t baked_xfade_samples = 0;
  std::int64_t frame_count = 0;  // of the file written
  // The whole file as it is written, its sampler chunk included when
  // tagged; empty when it could not be made ahead (the file is then written
  // from `scratch` as the writer always did).
  std::optional<FileImage> image;
  WrittenLoop loop;
  RegionScratch scratch;
  std::size_t span_from = 0;
  std::size_t span_to = 0;
  std::size_t channels = 1;
  std::string subtype;  // what the file is written at
  bool packed_ok = false;
  std::int64_t clipped = 0;           // samples the written depth clipped
  model::SampleArray<double> frames;  // hardware-safe mode only

  model::SampleArray<double> span_frames() const {
    model::SampleArray<double> out;
    out.shape = channels == 1 ? std::vector<std::size_t>{span_to - span_from}
                              : std::vector<std::size_t>{span_to - span_from, channels};
    out.data.assign(scratch.samples.begin() + static_cast<std::ptrdiff_t>(span_from * channels),
                    scratch.samples.begin() + static_cast<std::ptrdiff_t>(span_to * channels));
    return out;
  }
};

// The buffers every helper takes and gives back, shared by the whole run.
struct RegionBuffers {
  qm::Spares<RegionScratch> scratch;
  qm::Spares<std::string> images;
};

// Reads, bakes, cuts, packs and encodes one region. Touches nothing but its
// own source and bake record, so several regions are prepared side by side.
PreparedRegion prepare_region(const WaveRun& run, RegionBuffers& buffers, const Json& region, std::size_t slot,
                              const Json& bake_record) {
  const WaveExport& ex = run.ex;
  if (run.source_failures[slot]) std::rethrow_exception(run.source_failures[slot]);
  PreparedRegion p;
  p.src_path = *run.sources[slot];
  p.scratch = buffers.scratch.take();
  std::vector<double>& samples = p.scratch.samples;

  const bool fx_baked = qm::truthy(model::entry(bake_record, "fxBaked"));
  const std::string read_path = fx_baked ? text_or_empty(model::entry(bake_record, "absolute_path")) : p.src_path;
  // The subtype is the source's, never the effect render's.
  const std::string source_subtype = fx_baked ? model::sound_file_info(p.src_path).subtype : std::string();
  const model::InterleavedRead read = model::load_audio_interleaved(read_path, samples);
  const std::string subtype_read = fx_baked ? source_subtype
                                            : model::sndfile_subtype_name(read.format_code).value_or("");
  if (read.channels == 0) throw qm::ValueError("interleaved sample count is not a multiple of the channel count");
  p.sr = read.sample_rate;
  p.channels = read.channels;
  const std::int64_t frames_read = static_cast<std::int64_t>(samples.size() / read.channels);

  const bool fx_looped = fx_baked && fx_export_is_looped(bake_record);
  p.start = 0;
  p.end = frames_read;
  if (!fx_looped) std::tie(p.start, p.end) = ex.region_bounds(region, frames_read);

  const CrossfadePlan xfade =
      bake_interleaved_crossfade(samples, read.channels, p.sr, region, p.start, p.end, ex.include_loop_metadata());
  p.crossfade_baked = xfade.crossfade_baked;
  p.baked_xfade_samples = xfade.baked_xfade_samples;

  const bool should_trim = (ex.apply_region_trim() || qm::truthy(model::entry(region, "cutAfterLoopApplied"))) &&
                           !(fx_baked && !fx_looped);
  std::tie(p.span_from, p.span_to) = should_trim ? clamped_span(static_cast<std::size_t>(frames_read), p.start, p.end)
                                                 : clamped_span(static_cast<std::size_t>(frames_read), 0, frames_read);
  p.frame_count = static_cast<std::int64_t>(p.span_to - p.span_from);
  if (ex.pa5x_safe()) {
    p.frames = p.span_frames();
    buffers.scratch.give(std::move(p.scratch));
    return p;
  }
  p.subtype = output_subtype(ex, subtype_read, p.sr, p.channels);
  const std::span<const double> span(samples.data() + p.span_from * p.channels, (p.span_to - p.span_from) * p.channels);
  try {
    pack_wav_dithered_into(p.scratch.packed, span, p.channels, p.channels == 1, p.sr, p.subtype,
                           Json::array({region_as_dict(region)}));
    p.packed_ok = true;
    p.clipped = p.scratch.packed.clipped;
  } catch (const std::exception&) {
    // Retried at 24 bits when the file is written.
    return p;
  }
  // The sample rate does not change here: the loop maps 1:1.
  p.loop = fit_loop(ex, region, p.start, p.frame_count, 1.0);
  std::optional<model::WavSamplerOptions> tags;
  if (ex.include_loop_metadata() && !ex.is_aiff()) {
    auto [tune, mode] = sampler_tune_and_mode(ex, region, p.loop, nullptr);
    tags = wav_sampler_options(p.loop, tune, std::move(mode));
  }
  // Written, and retried at 24 bits, at its turn as the writer always did
  // when it cannot be made here.
  p.image = encode_file_image(buffers.images.take(), p.scratch.packed, p.subtype, ex.out_container().value_or("WAV"),
                              midi_field(region, "pitch_keycenter"), tags ? &*tags : nullptr);
  if (!p.image) return p;
  buffers.scratch.give(std::move(p.scratch));
  return p;
}

// An integer file of a source with overs holds them clipped: the answer
// says how many samples of which file.
void note_clipping(WaveRun& run, const std::string& file_name, const PreparedRegion& p) {
  if (auto warning = clipping_warning(file_name, p.clipped, p.subtype)) run.warnings.push_back(std::move(*warning));
}

// Names, writes and tags one prepared region, strictly in region order: the
// names, the claimed paths and the manifest are those of a plain loop. A
// file made whole ahead is handed to `writes`; what is still to be done to
// a file after it is written waits for the writes before it.
Json write_region(WaveRun& run, RegionBuffers& buffers, qm::OrderedFileWrites& writes, const Json& region,
                  std::int64_t index, PreparedRegion& p) {
  WaveExport& ex = run.ex;
  const std::string& src_path = p.src_path;
  const int sr = p.sr;
  const std::int64_t start = p.start;
  const std::int64_t end = p.end;
  RegionCrossfade xfade;
  xfade.crossfade_baked = p.crossfade_baked;
  xfade.baked_xfade_samples = p.baked_xfade_samples;

  const std::string file_name = pick_name(run, region, index, run.used_names);
  const std::string final_path = app::path_join(ex.output_dir(), file_name);
  const std::string out_path = run.staging.staged(file_name).string();
  run.published.push_back(file_name);
  if (ex.include_loop_metadata()) {
    if (const auto warning = sampler_tune(ex, region).warning) run.warnings.push_back(file_name + ": " + *warning);
  }

  if (ex.pa5x_safe()) {
    Pa5xWritten written = write_pa5x_file(run, out_path, p.frames, sr, region);
    const double scale = sr == 0 ? 1.0 : static_cast<double>(written.out_sr) / static_cast<double>(sr);
    const WrittenLoop loop = pa5x_loop(ex, region, start, written.frame_count, scale, file_name, written.warnings);
    if (ex.include_loop_metadata()) embed_metadata(ex, out_path, region, loop, &written.warnings);
    Json entry = manifest_entry(ex, region, file_name, src_path, start, end, loop, xfade, scale);
    entry["sampleStart"] = 0;
    // The size is read from the staged file; the record names where the
    // file is published.
    Json sample = pa5x_sample_entry(region, index, file_name, src_path, out_path, written, loop);
    sample["final_export_path"] = final_path;
    run.pa5x_entries.push_back(sample);
    entry["pa5x"] = std::move(sample);
    return entry;
  }

  ex.claim_output(out_path);
  const double scale = 1.0;  // the file keeps the source's rate
  const bool finished = p.image && (p.image->tagged || !ex.include_loop_metadata());
  if (finished) {
    // The file a helper made whole, its sampler chunk in it, with the
    // speakers and precision of its source's extensible header.
    model::keep_wav_extension_in_image(src_path, p.image->bytes);
    writes.write(out_path, std::move(p.image->bytes));
    note_clipping(run, file_name, p);
    return manifest_entry(ex, region, file_name, src_path, start, end, p.loop, xfade, scale);
  }
  writes.wait();
  if (p.image) {
    qm::write_file(out_path, p.image->bytes);
    buffers.images.give(std::move(p.image->bytes));
  } else {
    std::optional<PackedAudio> packed;
    if (p.packed_ok) packed = std::move(p.scratch.packed);
    p.clipped = write_sample_file(run, out_path, p.span_frames(), sr, p.subtype, packed, region);
    p.loop = fit_loop(ex, region, start, p.frame_count, 1.0);
  }
  note_clipping(run, file_name, p);
  if (ex.include_loop_metadata()) embed_metadata(ex, out_path, region, p.loop);
  model::keep_wav_extension(src_path, out_path);
  return manifest_entry(ex, region, file_name, src_path, start, end, p.loop, xfade, scale);
}

// A region's record for the effect bake: untrimmed unless its trim is kept.
Json bake_input(const WaveExport& ex, const Json& region) {
  Json dump = region_as_dict(region);
  if (!ex.apply_region_trim() && !qm::truthy(model::entry(region, "cutAfterLoopApplied"))) {
    for (const char* key : {"sampleStart", "trimStart", "start"}) dump[key] = 0;
    for (const char* key : {"sampleEnd", "trimEnd", "end"}) dump[key] = nullptr;
  }
  return dump;
}

// Steps 7 and 8: the bake input and the sources no file may land on. Only
// a rack that renders needs the bake input; without one it is left empty,
// where it held a copy of every region.
Json resolve_sources(WaveRun& run, const Json& regions) {
  WaveExport& ex = run.ex;
  Json fx_input = Json::array();
  const bool renders = fx_bake_would_apply();
  if (renders) {
    for (const Json& region : regions) fx_input.push_back(bake_input(ex, region));
  }
  // The bake input's paths are the regions' own until the sources are found.
  run.export_sources = model::source_keys(regions);
  const std::string* const none = &*run.source_texts.emplace().first;
  run.sources.assign(regions.size(), none);
  run.source_failures.assign(regions.size(), nullptr);
  for (std::size_t i = 0; i < regions.size(); ++i) {
    try {
      run.sources[i] = &*run.source_texts.insert(ex.resolve_region_sample_path(regions[i])).first;
      const auto& keys = ex.cached_file_keys(*run.sources[i]);
      run.export_sources.insert(keys.begin(), keys.end());
      // The effect bake reads the file found here, wherever it was found.
      if (renders) fx_input[i]["absolute_path"] = *run.sources[i];
    } catch (const http::HttpError&) {
      // Its failure surfaces when the region's turn comes.
      run.source_failures[i] = std::current_exception();
    }
  }
  return fx_input;
}

// Step 9: the conflict check over the very names the export will write.
void refuse_planned_names(WaveRun& run, const Json& regions) {
  model::UsedNames planned;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const std::string name = pick_name(run, regions[i], static_cast<std::int64_t>(i), planned);
    app::file_exists_conflict(app::path_join(run.ex.output_dir(), name), false);
  }
}

// The manifest, written to its staged file as the set is made: its head,
// each file's entry once that file is written, and last what the whole set
// adds. Held whole until the end, the entries of a set of ten thousand
// files came to more memory than the request that asked for them. The text
// is the one the whole document gives written at once.
class ManifestWriter {
 public:
  ManifestWriter(WaveRun& run, const Json& head)
      : run_(run), path_(run.staging.staged(MANIFEST_NAME)), format_(qm::json_format(qm::JsonStyle::File)) {
    run.ex.claim_output(path_.string());
    fd_.reset(app::open_for_writing(path_.string(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd_.get() < 0) qm::throw_os_error(errno, path_);
    text_ = "{";
    for (auto it = head.begin(); it != head.end(); ++it) add_member(it.key(), it.value());
    text_ += members_ == 0 ? "\n  " : ",\n  ";
    text_ += qm::to_json_text(Json("files"), format_) + ": [";
    ++members_;
  }
  void add_file(const Json& entry) {
    text_ += files_ == 0 ? "\n    " : ",\n    ";
    text_ += qm::to_json_text(entry, format_, 2);
    ++files_;
    if (text_.size() >= FLUSH_AT) flush();
  }
  std::size_t files() const { return files_; }

  // The members after the files, in order; the manifest is then whole and
  // is published with the set, last.
  void finish(const Json& tail) {
    text_ += files_ == 0 ? "]" : "\n  ]";
    for (auto it = tail.begin(); it != tail.end(); ++it) add_member(it.key(), it.value());
    text_ += "\n}";
    flush();
    if (::close(fd_.release()) != 0) qm::throw_os_error(errno, path_);
    run_.published.push_back(MANIFEST_NAME);
  }

 private:
  static constexpr std::size_t FLUSH_AT = std::size_t{1} << 16;
  void add_member(const std::string& key, const Json& value) {
    text_ += members_ == 0 ? "\n  " : ",\n  ";
    text_ += qm::to_json_text(Json(key), format_) + ": " + qm::to_json_text(value, format_, 1);
    ++members_;
  }
  void flush() {
    qm::write_piece_to(fd_.get(), path_, text_);
    text_.clear();
  }

  WaveRun& run_;
  fs::path path_;
  qm::JsonFormat format_;
  qm::UniqueFd fd_;
  std::string text_;
  std::size_t members_ = 0;
  std::size_t files_ = 0;
};

// What a set of sample files cannot hold of the regions it was made from:
// the files carry their root, tune and loop, the manifest their keys,
// velocities and turn; the instrument around them (its presets, key
// switches, key tracking, envelope, choke groups, pan and zone volume) is
// left to the sampler the set is loaded into. One line a kind, with its
// count.
std::vector<std::string> set_loss_warnings(const Json& regions) {
  constexpr std::string_view SET = "A WAV/AIFF sample set";
  std::vector<std::string> out;
  if (auto w = model::merged_presets_warning(SET, regions)) out.push_back(std::move(*w));
  if (auto w = model::keyswitch_loss_warning(SET, regions)) out.push_back(std::move(*w));
  if (auto w = model::wide_sources_warning(SET, regions)) out.push_back(std::move(*w));
  std::int64_t tracking = 0, choked = 0, panned = 0, levelled = 0;
  for (const Json& r : regions) {
    const std::int64_t lokey = qm::lenient_int(model::entry(r, "lokey"), 0);
    const std::int64_t hikey = qm::lenient_int(model::entry(r, "hikey"), lokey);
    const std::int64_t root = qm::lenient_int(model::entry(r, "pitch_keycenter"), lokey);
    // A one-key region on its root plays its sample's pitch whatever it tracks.
    if (std::fabs(model::key_tracking_cents(r) - 100.0) > 1e-9 && (hikey != lokey || root != lokey)) ++tracking;
    if (qm::lenient_int(model::entry(r, "chokeGroup"), 0) != 0) ++choked;
    const Json& pan = model::entry(r, "pan");
    if (pan.is_number() && std::fabs(pan.get<double>()) > 1e-9) ++panned;
    const Json& volume = model::entry(r, "volume");
    if (volume.is_number() && std::fabs(volume.get<double>()) > 1e-9) ++levelled;
  }
  if (tracking > 0)
    out.push_back(std::string(SET) + " stores no key tracking: " + std::to_string(tracking) +
                  " region(s) track the keyboard at other than 100 cents a key; a sampler plays their files at its "
                  "own tracking.");
  if (auto w = model::amp_envelope_loss_warning(SET, regions)) out.push_back(std::move(*w));
  for (std::string& w : model::voice_loss_warnings(SET, regions, {true, false, false, false}))
    out.push_back(std::move(w));
  if (auto w = model::midi_range_warning(SET, model::outside_midi_range(regions))) out.push_back(std::move(*w));
  if (choked > 0)
    out.push_back(std::string(SET) + " stores no choke groups: " + std::to_string(choked) +
                  " region(s) were written without theirs.");
  if (panned > 0)
    out.push_back(std::string(SET) + " stores no pan: " + std::to_string(panned) +
                  " region(s) were written without theirs; their files play centred.");
  if (levelled > 0)
    out.push_back(std::string(SET) + " stores no zone volume: " + std::to_string(levelled) +
                  " region(s) were written without theirs; their files play at the level they were recorded.");
  return out;
}

// `owned`: the regions themselves when the export was handed them; each is
// let go once its file is written, so a bank's records are not all held
// to the end beside what the set has made of them.
Json run_guarded(WaveRun& run, const Json& regions, Json* owned, const Json& fx_input, const Json& manifest_head,
                 const fs::path& fx_tmp_dir, bool& pass_started) {
  WaveExport& ex = run.ex;
  qm::StagedSet& staging = run.staging;
  // Without a rack that renders, nothing is baked and no region copied.
  const FxBakeResult fx = bake_fx_when_applied(fx_input, fx_tmp_dir, FX_LOG_TAG, true, fs::path(ex.output_dir()));

  app::export_progress::start("Wave", static_cast<std::int64_t>(regions.size()));
  pass_started = true;
  // Reading and baking run a few regions ahead on helper threads; a
  // region's file is only created at its turn, after the cancel check, so a
  // cancel or a failure leaves exactly the files of the regions before it.
  const Json no_bake = Json::object();
  RegionBuffers buffers;
  const unsigned threads = qm::helper_threads();
  // Files are written a few at a time behind the in-order naming; the
  // cancel check still comes before a region's file is asked for, and a
  // failure or cancel lets the writes asked for before it end first.
  qm::OrderedFileWrites writes([&](std::string&& bytes) { buffers.images.give(std::move(bytes)); });
  ManifestWriter manifest(run, manifest_head);
  // Said of the regions as sent, before any is let go.
  std::vector<std::string> losses = set_loss_warnings(regions);
  // Handed the regions, the set holds them packed from here on, each read
  // back on the helper that prepares its file and let go once that file is
  // written: let go one by one as trees, a bank's records stayed resident
  // almost whole, in the heaps of the threads that read the body, beside
  // what the helpers made of them.
  std::vector<std::string> packed;
  if (owned != nullptr) packed = qm::pack_records_letting_go(*owned);
  struct Prepared {
    std::optional<PreparedRegion> region;
    std::exception_ptr failure;
    Json record;  // read back from its packed form, when it was packed
  };
  qm::ReturnFreedMemoryEvery returns;
  try {
    qm::ordered_parallel(
        regions.size(), threads, 2 * static_cast<std::size_t>(threads),
        [&](std::size_t i) {
          // A region that cannot be read fails at its turn, after the cancel
          // check, as it would in a plain loop.
          Prepared out;
          try {
            if (!packed.empty()) out.record = qm::unpacked_json(packed[i]);
            const Json& region = packed.empty() ? regions[i] : out.record;
            if (i < fx.regions.size()) {
              out.region = prepare_region(run, buffers, region, i, fx.regions[i]);
            } else if (qm::truthy(model::entry(region, "fxBaked"))) {
              // A region sent as baked already reads the file its record
              // names, as the bake would have handed it back.
              Json record = bake_input(ex, region);
              record["absolute_path"] = *run.sources[i];
              out.region = prepare_region(run, buffers, region, i, record);
            } else {
              out.region = prepare_region(run, buffers, region, i, no_bake);
            }
          } catch (...) {
            out.failure = std::current_exception();
          }
          return out;
        },
        [&](std::size_t i, Prepared prepared) {
          app::export_progress::raise_if_cancelled();
          // The index of the region being written, under the route's label.
          app::export_progress::tick(static_cast<std::int64_t>(i), "Wave");
          if (prepared.failure) std::rethrow_exception(prepared.failure);
          const Json& region = packed.empty() ? regions[i] : prepared.record;
          manifest.add_file(write_region(run, buffers, writes, region, static_cast<std::int64_t>(i), *prepared.region));
          if (prepared.region->scratch.samples.capacity() != 0)
            buffers.scratch.give(std::move(prepared.region->scratch));
          // What the record read back took goes back with the rest.
          if (!packed.empty()) returns.count();
        });
    writes.wait();
    // Every region is written: the record left behind says so, not the
    // index of the last one.
    app::export_progress::tick(static_cast<std::int64_t>(regions.size()), "Wave");
  } catch (...) {
    writes.rethrow(std::current_exception());
  }
  app::export_progress::finish();

  Json manifest_tail = Json::object();
  if (ex.pa5x_safe()) {
    const Json report = formats::tx16wx::run_pa5x_preflight(run.pa5x_entries, ex.pa5x_safe_pcm_limit_mb());
    manifest_tail["pa5xPreflight"] = report;
    if (!qm::truthy(model::entry(report, "ok"))) {
      throw http::HttpError(400, "Hardware-safe WAV export blocked: " + qm::value_text(model::entry(report, "reason")));
    }
  }

  Json warnings = Json::array();
  for (const std::string& w : run.warnings) warnings.push_back(w);
  for (std::string& w : losses) warnings.push_back(std::move(w));
  if (!warnings.empty()) manifest_tail["warnings"] = warnings;
  const std::string manifest_path = app::path_join(ex.output_dir(), MANIFEST_NAME);
  manifest.finish(manifest_tail);
  // The set appears whole, or (a failure, a kill) not at all.
  staging.publish(std::move(run.published));

  Json reply = Json::object();
  reply["status"] = "success";
  reply["output_dir"] = ex.output_dir();
  reply["wav_dir"] = ex.output_dir();
  reply["manifest_path"] = manifest_path;
  reply["file_count"] = manifest.files();
  if (!warnings.empty()) reply["warnings"] = std::move(warnings);
  attach_fx_export_warnings(reply, fx.report);
  return reply;
}

// A failure names the file by the name it was to have, not by where it was
// being made.
std::string unstaged_text(std::string text, const qm::StagedSet& staging) {
  const std::string staged = staging.dir().string() + "/";
  const std::string folder = staging.folder().string() + "/";
  for (std::size_t at = text.find(staged); at != std::string::npos; at = text.find(staged, at + folder.size()))
    text.replace(at, staged.size(), folder);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------

std::pair<std::size_t, std::size_t> clamped_span(std::size_t frames, std::int64_t start, std::int64_t end) {
  const auto from = static_cast<std::size_t>(std::max<std::int64_t>(0, start));
  const auto to = std::max(from, std::min(frames, static_cast<std::size_t>(std::max<std::int64_t>(0, end))));
  return {from, to};
}

model::SampleArray<double> frame_major_span(const AudioBuffer<double>& audio, std::int64_t start, std::int64_t end) {
  const auto [from, to] = clamped_span(audio.frames(), start, end);
  const std::size_t channels = audio.channels();
  model::SampleArray<double> out;
  out.shape = channels == 1 ? std::vector<std::size_t>{to - from} : std::vector<std::size_t>{to - from, channels};
  out.data.resize((to - from) * channels);
  for (std::size_t c = 0; c < channels; ++c) {
    const auto ch = audio.channel(c);
    for (std::size_t f = from; f < to; ++f) out.data[(f - from) * channels + c] = ch[f];
  }
  return out;
}

RegionCrossfade bake_region_crossfade(AudioBuffer<double> audio, std::int64_t sample_rate, const Json& region,
                                      std::int64_t export_start, std::int64_t export_end, bool include_loop_metadata) {
  const CrossfadePlan plan = plan_region_crossfade(static_cast<std::int64_t>(audio.frames()), sample_rate, region,
                                                   export_start, export_end, include_loop_metadata);
  if (plan.run_engine) {
    const std::vector<double> inter = audio.interleaved();
    run_crossfade_engine(std::vector<float>(inter.begin(), inter.end()), audio.frames(), audio.channels(), plan,
                         [&](std::size_t f, std::size_t c, double v) { audio.channel(c)[f] = v; });
  }
  RegionCrossfade result;
  result.audio = std::move(audio);
  result.crossfade_baked = plan.crossfade_baked;
  result.baked_xfade_samples = plan.baked_xfade_samples;
  return result;
}

namespace {

// One request on the export frame: the frame checks and makes the folder;
// the set's own names are refused, and its files written, here.
struct WaveSession {
  WaveExport ex;
  const Json& regions;    // the request's, as sent
  Json* owned = nullptr;  // the same, when the export was handed them
  std::optional<qm::StagedSet> staging;
  std::optional<WaveRun> run;
  Json fx_input;

  // The staging sweeps what killed exports left in the folder before the
  // conflict check looks at it; the sources are resolved once.
  WaveRun& begin() {
    if (!run) {
      staging.emplace(fs::path(ex.output_dir()));
      run.emplace(WaveRun{ex, *staging, {}, {}, {}, {}, {}, Json::array()});
      fx_input = resolve_sources(*run, regions);
    }
    return *run;
  }
};

// A failure the request did not cause answers 500 (507 on a full disk) with its own text,
// naming files by the names they were to have.
[[noreturn]] void throw_wave_failure(const std::exception& error, WaveSession& session) {
  if (session.staging) session.staging->discard();
  if (std::optional<http::HttpError> answer = request_fault_answer(error)) throw *answer;
  throw http::fault_answer(session.staging ? unstaged_text(error.what(), *session.staging) : error.what(), error);
}

Json cancelled_reply(const WaveExport& ex) {
  Json reply = Json::object();
  reply["status"] = "cancelled";
  reply["cancelled"] = true;
  reply["output_dir"] = ex.output_dir();
  reply["wav_dir"] = ex.output_dir();
  reply["file_count"] = 0;
  return reply;
}

Json write_set(WaveSession& session, const fs::path& fx_tmp_dir) {
  WaveExport& ex = session.ex;
  ex.set_bake_dir(fx_tmp_dir);
  Json manifest = Json::object();
  manifest["projectName"] = ex.project_name();
  manifest["includeMetadata"] = ex.include_metadata();
  manifest["includeLoopMetadata"] = ex.include_loop_metadata();
  manifest["applyRegionTrim"] = ex.apply_region_trim();

  bool pass_started = false;
  struct Cleanup {
    bool& pass_started;
    ~Cleanup() {
      if (pass_started) app::export_progress::finish();
    }
  } cleanup{pass_started};

  try {
    WaveRun& run = session.begin();
    return run_guarded(run, session.regions, session.owned, session.fx_input, manifest, fx_tmp_dir, pass_started);
  } catch (const app::ExportCancelled&) {
    session.staging->discard();
    return cancelled_reply(ex);
  } catch (const http::HttpError&) {
    if (session.staging) session.staging->discard();
    throw;
  } catch (const std::exception& error) {
    throw_wave_failure(error, session);
  }
}

// The export of `regions` (the payload's, as sent), which the export may let
// go of as it writes them when it owns them (`owned`, the same list).
Json export_wave_regions(WaveExportSettings settings, const Json& regions, Json* owned) {
  SamplerExportRequest request;
  if (regions.is_array()) request.sent_regions = &regions;
  if (request.region_list().empty()) throw http::HttpError(400, "No mapped regions to export.");
  request.output_dir = settings.output_dir;
  request.project_name = settings.project_name;
  request.overwrite = settings.overwrite;
  WaveSession session{WaveExport(std::move(settings)), request.region_list(), owned, {}, {}, Json()};

  SamplerExportFormat format;
  format.word = "Wave";
  format.log_tag = FX_LOG_TAG;
  format.bakes = false;
  format.check_request = [&] {
    if (!session.ex.format_supported()) {
      throw http::HttpError(400, "Unsupported audio format: " + session.ex.audio_format());
    }
  };
  format.refuse_existing_outputs = [&](const SamplerExportTarget&) {
    try {
      refuse_planned_names(session.begin(), session.regions);
    } catch (const http::HttpError&) {
      throw;
    } catch (const std::exception& error) {
      throw_wave_failure(error, session);
    }
  };
  format.write = [&](const Json&, const SamplerExportTarget& target) { return write_set(session, target.temp_dir); };
  format.answer = [](const Json& reply, const SamplerExportTarget&) { return reply; };
  return run_sampler_export(format, request);
}

}  // namespace

// The regions are read where they lie in the payload, which outlives the
// export.
Json export_wave(const Json& payload) {
  return export_wave_regions(WaveExportSettings::from_payload(payload), model::entry(payload, "regions"), nullptr);
}

Json export_wave(Json&& payload) {
  WaveExportSettings settings = WaveExportSettings::from_payload(payload);
  Json regions;
  if (payload.is_object()) {
    if (const auto sent = payload.find("regions"); sent != payload.end() && sent->is_array())
      regions = std::move(*sent);
  }
  return export_wave_regions(std::move(settings), regions, &regions);
}

}  // namespace qm::api
