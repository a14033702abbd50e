/*
 * Measures, aligns and finishes recorded takes, then turns them into region records and instrument
 * files. Alignment estimates the noise floor from the start of the recording, looks for the attack
 * above it and cuts the take shortly before. Finishing works on a copy of the audio it is given,
 * and build_capture_region measures the take and, when asked, writes its WAV. The functions share
 * no state, so the order is the caller's: align, finish, build the region, and write the project
 * files last, from the collected records.
 */
#include "sampling/hardware/capture_postprocess.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "model/audio_io.hpp"
#include "sampling/engine/envelope.hpp"
#include "sampling/engine/sfz_text.hpp"
#include "sampling/engine/take_edges.hpp"
#include "sampling/engine/trim_silence.hpp"
#include "sampling/engine/take_audio_check.hpp"
#include "sampling/engine/wav_write.hpp"
#include "sampling/engine/region_record.hpp"

namespace qm::sampling {

namespace {

// Milliseconds (or seconds × 1000) to frames, truncated toward zero.
std::int64_t ms_frames(double ms, double sample_rate) { return static_cast<std::int64_t>(ms * sample_rate / 1000.0); }

// Amplitudes of 1e-9 or less read as -90.0, which also keeps zero away from log10. Full scale
// gives 0 and 0.5 gives about -6.02.
double level_db(double amplitude) { return amplitude > 1e-9 ? 20.0 * std::log10(amplitude) : -90.0; }

// The caller keeps `to` within the take's frames, as nothing is checked here. A NaN sample never
// replaces the peak, because std::max compares it as not greater; a take of nothing but NaN
// therefore measures 0.
float max_abs(const AudioBuffer<float>& take, std::size_t from, std::size_t to) {
  float peak = 0.0f;
  for (std::size_t c = 0; c < take.channels(); ++c) {
    const auto row = take.channel(c);
    for (std::size_t f = from; f < to; ++f) peak = std::max(peak, std::fabs(row[f]));
  }
  return peak;
}

// Both ends are clamped, so a range past the end or a reversed one gives a buffer of zero frames
// with the channel count kept.
AudioBuffer<float> frames_of(const AudioBuffer<float>& take, std::size_t from, std::size_t to) {
  to = std::min(to, take.frames());
  from = std::min(from, to);
  AudioBuffer<float> out(take.channels(), to - from);
  for (std::size_t c = 0; c < take.channels(); ++c) {
    const auto row = take.channel(c);
    std::copy(row.begin() + static_cast<std::ptrdiff_t>(from), row.begin() + static_cast<std::ptrdiff_t>(to),
              out.channel(c).begin());
  }
  return out;
}

float window_peak(const std::vector<float>& env, std::size_t from, std::size_t to) {
  float peak = 0.0f;
  for (std::size_t i = from; i < to; ++i) peak = std::max(peak, env[i]);
  return peak;
}

// A rate of 48000.0 is recorded as the integer 48000, while 44100.5 stays a real. The 9e15 bound
// keeps the cast within int64 and below 2^53, where doubles still hold each whole number exactly.
Json whole_or_real(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

}  // namespace

// Takes the largest channel instead of averaging, so that two channels in opposite phase do not
// cancel out and hide a sound.
std::vector<float> _mono_view(const AudioBuffer<float>& take) {
  std::vector<float> env(take.frames(), 0.0f);
  for (std::size_t c = 0; c < take.channels(); ++c) {
    const auto row = take.channel(c);
    for (std::size_t f = 0; f < env.size(); ++f) env[f] = std::max(env[f], std::fabs(row[f]));
  }
  return env;
}

double peak_db_of(const AudioBuffer<float>& take) {
  if (take.empty()) return -90.0;
  return level_db(max_abs(take, 0, take.frames()));
}

// Splits the envelope into whole windows, sorts their RMS values and interpolates between the two
// nearest the percentile. A high percentile lets the louder moments of the noise set the floor,
// while a single loud window among many has little weight.
double estimate_noise_floor(const AudioBuffer<float>& take, double sample_rate, double window_ms, double percentile) {
  const std::vector<float> env = take.channels() == 0 ? std::vector<float>{} : _mono_view(take);
  if (env.empty()) return -90.0;
  const auto win = static_cast<std::size_t>(std::max<std::int64_t>(1, ms_frames(window_ms, sample_rate)));
  // Drops the incomplete window at the end: at 48000 Hz a 1 ms window is 48 frames, so 1000 frames
  // leave 960 in use, 20 windows.
  const std::size_t usable = env.size() / win * win;
  double level = 0.0;
  // True when not even one window fits; the RMS of all the frames then serves as the level.
  if (usable < win) {
    double sum = 0.0;
    for (float v : env) sum += static_cast<double>(v) * v;
    level = std::sqrt(sum / static_cast<double>(env.size()));
  } else {
    std::vector<double> rms;
    rms.reserve(usable / win);
    for (std::size_t w = 0; w < usable; w += win) {
      double sum = 0.0;
      for (std::size_t i = w; i < w + win; ++i) sum += static_cast<double>(env[i]) * env[i];
      rms.push_back(std::sqrt(sum / static_cast<double>(win)));
    }
    std::sort(rms.begin(), rms.end());
    // With 20 windows and percentile 95 the position is 19 * 95 / 100 = 18.05, so the result lies
    // 5 percent of the way from rms[18] to rms[19]. With a single window both indexes are 0.
    const double pos = static_cast<double>(rms.size() - 1) * percentile / 100.0;
    const auto lo = static_cast<std::size_t>(std::clamp(std::floor(pos), 0.0, static_cast<double>(rms.size() - 1)));
    const std::size_t hi = std::min(lo + 1, rms.size() - 1);
    level = rms[lo] + (rms[hi] - rms[lo]) * (pos - static_cast<double>(lo));
  }
  return level_db(level);
}

// Finds the attack in three passes: whole windows until one reaches the trigger, then the exact
// frame in that window, then backwards to where the sound rises out of the noise.
std::optional<std::int64_t> detect_onset_frame(const AudioBuffer<float>& take, double sample_rate,
                                               const OnsetOptions& options) {
  const std::vector<float> env = take.channels() == 0 ? std::vector<float>{} : _mono_view(take);
  const auto n = static_cast<std::int64_t>(env.size());
  if (n == 0) return std::nullopt;
  // A floor of -60 with a 12 dB margin triggers at -48 dBFS, about 0.004. On a very quiet floor of
  // -90 the sum, -78, is raised to SILENCE_DB, so that faint noise does not pass for an attack.
  const double trigger = std::pow(10.0, std::max(options.noise_floor_db + options.margin_db, SILENCE_DB) / 20.0);
  // Lower than the usual trigger, at 3 dB over the floor: the walk back has to follow the soft
  // beginning of the attack that the trigger skips.
  const double back_stop = std::pow(10.0, (options.noise_floor_db + 3.0) / 20.0);
  const std::int64_t win = std::max<std::int64_t>(1, ms_frames(options.window_ms, sample_rate));
  const std::int64_t start =
      std::max<std::int64_t>(0, std::min<std::int64_t>(static_cast<std::int64_t>(options.search_from_frame), n - 1));
  const std::int64_t end = options.search_ms ? std::min(n, start + ms_frames(*options.search_ms, sample_rate)) : n;
  std::optional<std::int64_t> hit;
  // The end bound admits whole windows alone, so pos + win stays within the envelope. A search
  // span shorter than one window makes the loop empty, and the result is nullopt.
  for (std::int64_t pos = start; pos < std::max(start, end - win + 1); pos += win) {
    if (window_peak(env, static_cast<std::size_t>(pos), static_cast<std::size_t>(pos + win)) >= trigger) {
      hit = pos;
      break;
    }
  }
  if (!hit) return std::nullopt;
  std::int64_t onset = *hit;
  for (std::int64_t i = *hit; i < *hit + win; ++i) {
    if (env[static_cast<std::size_t>(i)] >= trigger) {
      onset = i;
      break;
    }
  }
  const std::int64_t back_win = std::max<std::int64_t>(1, ms_frames(0.2, sample_rate));
  // Steps back by 0.2 ms, 9 frames at 48000 Hz, as long as the frames just before reach the back
  // stop. The walk may pass the start of the search and ends at frame 0 at the latest.
  while (onset > 0) {
    const std::int64_t prev = std::max<std::int64_t>(0, onset - back_win);
    if (window_peak(env, static_cast<std::size_t>(prev), static_cast<std::size_t>(onset)) < back_stop) break;
    onset = prev;
  }
  return onset;
}

// Cuts the head in front of the attack and records how the cut was found. A take that is empty or
// silent comes back uncut, with onset and latency left null, so a caller has to look at "silent"
// before using them.
std::pair<AudioBuffer<float>, Json> align_capture_head(const AudioBuffer<float>& audio, double sample_rate,
                                                       const AlignOptions& options) {
  Json record = Json::object();
  record["alignment"] = "aligned";
  record["noise_floor_db"] = -90.0;
  record["onset_frame"] = nullptr;
  record["latency_ms"] = nullptr;
  record["silent"] = false;
  if (audio.empty()) {
    record["alignment"] = "silent";
    record["silent"] = true;
    return {audio, record};
  }
  const auto frames = static_cast<std::int64_t>(audio.frames());
  // The floor is measured up to 50 ms before the pre-roll ends, to keep the note out of it: 300 ms
  // of pre-roll leaves 250 ms, 12000 frames at 48000 Hz. The range is held to at least one frame,
  // even for a short pre-roll.
  const std::int64_t floor_end =
      std::max<std::int64_t>(1, std::min(frames, ms_frames(std::max(0.0, options.pre_roll_ms - 50.0), sample_rate)));
  const double noise_floor =
      estimate_noise_floor(frames_of(audio, 0, static_cast<std::size_t>(floor_end)), sample_rate);
  record["noise_floor_db"] = noise_floor;
  if (peak_db_of(audio) < SILENCE_DB) {
    record["alignment"] = "silent";
    record["silent"] = true;
    return {audio, record};
  }
  std::int64_t latency_frames = 0;
  if (options.measured_latency_ms && *options.measured_latency_ms != 0.0)
    latency_frames = ms_frames(std::max(0.0, *options.measured_latency_ms), sample_rate);
  const std::int64_t note_on = options.note_on_frame;
  // Starts 10 ms ahead of the expected arrival. With the note on at frame 14400 and 5 ms of
  // latency at 48000 Hz, that is 14400 + 240 - 480 = 14160.
  const std::int64_t search_from =
      std::max<std::int64_t>(0, note_on + latency_frames - static_cast<std::int64_t>(0.01 * sample_rate));
  OnsetOptions onset_options;
  onset_options.search_from_frame = static_cast<double>(search_from);
  onset_options.noise_floor_db = noise_floor;
  onset_options.margin_db = options.onset_margin_db;
  onset_options.search_ms = options.onset_search_ms;
  std::optional<std::int64_t> onset = detect_onset_frame(audio, sample_rate, onset_options);
  if (!onset) {
    // With no attack found, the note's own time plus the known latency takes its place; an unknown
    // latency counts as 0.
    onset = std::max<std::int64_t>(0, note_on + latency_frames);
    record["alignment"] = "fallback";
  }
  record["onset_frame"] = *onset;
  // The attack can be found before the note-on frame, as the search begins early, and the latency
  // is negative then.
  record["latency_ms"] = static_cast<double>(*onset - note_on) * 1000.0 / sample_rate;
  const std::int64_t lead = ms_frames(std::max(0.0, options.lead_in_ms), sample_rate);
  const std::int64_t cut = std::max<std::int64_t>(0, *onset - lead);
  AudioBuffer<float> aligned = cut == 0 ? audio : frames_of(audio, static_cast<std::size_t>(cut), audio.frames());
  // A cut that lands on sound would start with a click, so a first frame above 0.0001 (-80 dBFS)
  // gets a 1 ms linear ramp from 0 to 1. A ramp of one frame is set to 0 outright, which avoids
  // dividing by zero.
  if (!aligned.empty() && max_abs(aligned, 0, 1) > 0.0001f) {
    const std::size_t fade_n = std::min<std::size_t>(
        static_cast<std::size_t>(std::max<std::int64_t>(1, static_cast<std::int64_t>(0.001 * sample_rate))),
        aligned.frames());
    for (std::size_t c = 0; c < aligned.channels(); ++c) {
      auto row = aligned.channel(c);
      for (std::size_t i = 0; i < fade_n; ++i) {
        const float ramp = fade_n == 1 ? 0.0f
                                       : static_cast<float>(static_cast<double>(i) / static_cast<double>(fade_n - 1));
        row[i] *= ramp;
      }
    }
  }
  return {std::move(aligned), record};
}

// The order matters: the gain comes before the levels are compared with fixed limits, and the
// channels are settled before an offset is worked out for each of them. The tail is looked at
// last, on what trimming has left.
AudioBuffer<float> finalize_capture_audio(const AudioBuffer<float>& audio, double sample_rate,
                                          const FinalizeOptions& options) {
  if (audio.empty()) return audio;
  AudioBuffer<float> take = audio;
  if (options.input_gain_db != 0.0) {
    const double gain = std::pow(10.0, options.input_gain_db / 20.0);
    for (std::size_t c = 0; c < take.channels(); ++c)
      for (float& v : take.channel(c)) v = static_cast<float>(v * gain);
  }
  const std::size_t ch = take.channels();
  const std::string& mode = options.channel_mode;
  // Mono averages the channels, Stereo doubles a single one, and Auto or Stereo keeps the first
  // two of more. Other combinations, such as Auto with one channel, pass unchanged.
  if (mode == "Mono" && ch > 1) {
    AudioBuffer<float> mono(1, take.frames());
    auto out = mono.channel(0);
    for (std::size_t f = 0; f < take.frames(); ++f) {
      double sum = 0.0;
      for (std::size_t c = 0; c < ch; ++c) sum += take.channel(c)[f];
      out[f] = static_cast<float>(sum / static_cast<double>(ch));
    }
    take = std::move(mono);
  } else if (mode == "Stereo" && ch == 1) {
    AudioBuffer<float> stereo(2, take.frames());
    std::copy(take.channel(0).begin(), take.channel(0).end(), stereo.channel(0).begin());
    std::copy(take.channel(0).begin(), take.channel(0).end(), stereo.channel(1).begin());
    take = std::move(stereo);
  } else if ((mode == "Auto" || mode == "Stereo") && ch > 2) {
    AudioBuffer<float> two(2, take.frames());
    for (std::size_t c = 0; c < 2; ++c)
      std::copy(take.channel(c).begin(), take.channel(c).end(), two.channel(c).begin());
    take = std::move(two);
  }
  if (take.frames() > 0) {
    std::vector<double> means(take.channels(), 0.0);
    for (std::size_t c = 0; c < take.channels(); ++c) {
      double sum = 0.0;
      for (float v : take.channel(c)) sum += v;
      means[c] = sum / static_cast<double>(take.frames());
    }
    // A low note's cycles bias the plain mean; where the take rests at its
    // end, that rest is the offset, so the removal leaves the silence at zero.
    means = resting_dc_offset(take, std::move(means));
    // A take still sounding at its end has no rest there; its lead-in,
    // recorded before the note, holds the offset alone.
    for (std::size_t c = 0; c < take.channels(); ++c) {
      if (take.frames() < DC_MIN_FRAMES || trailing_rest_level(take.channel(c))) continue;
      if (const std::optional<double> lead = leading_rest_level(take.channel(c))) means[c] = *lead;
    }
    // One channel above 1e-5 is enough for all channels to have their own offset taken away; below
    // that in each channel, the samples are left untouched.
    const bool offset = std::any_of(means.begin(), means.end(), [](double m) { return std::fabs(m) > 1e-5; });
    if (offset) {
      for (std::size_t c = 0; c < take.channels(); ++c)
        for (float& v : take.channel(c)) v = static_cast<float>(v - means[c]);
    }
  }
  // Comes after the offset removal, since a constant offset would count as level and could hold
  // the silent parts above the threshold.
  if (options.trim_silence) take = trim_audio_silence(take, options.trim_threshold, sample_rate);
  // 50 ms is 2400 frames at 48000 Hz. A take no longer than that is not faded, nor is one whose
  // last 50 ms already lie at or below SILENCE_DB.
  const auto tail_n =
      static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(0.05 * sample_rate)));
  if (take.frames() > tail_n &&
      max_abs(take, take.frames() - tail_n, take.frames()) > std::pow(10.0, SILENCE_DB / 20.0)) {
    fade_out_in_place(take, 0.05, sample_rate);
  }
  return take;
}

// The file gets the prepared layout, but peak, clipping and envelope are measured on the take as
// passed in. With `write` false no audio check runs either, so the warnings list stays empty.
Json build_capture_region(const AudioBuffer<float>& take, const std::string& filename, const CaptureRegionOptions& o) {
  // A sample that is no number fails the take, named, before anything is
  // written; full-scale DC is written and named with it. A take an earlier
  // run wrote was measured when it was written.
  const std::vector<std::string> take_warnings = o.write ? check_take_audio(take, filename)
                                                         : std::vector<std::string>{};
  auto [prepared, ch] = model::prepare_audio_for_wav_write(take, o.expected_channels);
  const std::string abs_fp = qm::path_join(o.samples_abs, filename);
  const std::string rel = qm::path_join(o.samples_rel, filename);
  if (o.write)
    write_and_verify_wav(std::filesystem::path(abs_fp), prepared, o.sample_rate, o.wav_subtype, Json(o.root), nullptr,
                         nullptr, "loop_off");
  // The last frame index ends the analysis, held at 0 for an empty take.
  const Json env = analyze_adsr_envelope(take, o.sample_rate,
                                         std::max<std::int64_t>(0, static_cast<std::int64_t>(take.frames()) - 1));
  const double peak = take.empty() ? 0.0 : static_cast<double>(max_abs(take, 0, take.frames()));
  const double peak_db = peak > 1e-5 ? 20.0 * std::log10(peak) : -90.0;
  CaptureRegionFields f;
  f.sample = rel;
  f.absolute_path = abs_fp;
  f.file_name = filename;
  f.root = o.root;
  f.lo_key = o.lo_key;
  f.hi_key = o.hi_key;
  f.lo_vel = o.lo_vel;
  f.hi_vel = o.hi_vel;
  f.capture_velocity = o.capture_velocity;
  f.rr = o.rr;
  f.rr_count = o.rr_count;
  f.layer_index = o.layer_index;
  f.layer_name = o.layer_name;
  f.trigger = o.trigger;
  f.peak_db = peak_db;
  // Slightly under full scale, about -0.009 dBFS, so that a peak just short of 1.0 is also marked.
  f.clipping = peak >= 0.999;
  f.envelope = env;
  f.channels = ch;
  f.sample_rate = whole_or_real(o.sample_rate);
  f.capture_mode = o.capture_mode;
  f.extra = o.extra;
  Json region = capture_region_record(f);
  note_take_warnings(region, take_warnings);
  return region;
}

// The layer list is fixed and does not depend on which layers the regions use; the regions keep
// the order in which they are passed.
std::string capture_sidecar_text(const std::string& project_name, const std::vector<Json>& regions,
                                 std::int64_t sample_rate, const std::string& channel_mode) {
  Json doc = Json::object();
  doc["project_name"] = project_name;
  doc["layers"] = Json::array({"Sustain", "Legato Up", "Legato Down", "Note Off"});
  doc["regions"] = Json::array();
  for (const Json& r : regions) doc["regions"].push_back(r);
  Json config = Json::object();
  config["mode"] = "hardware";
  config["sampleRate"] = sample_rate;
  config["channels"] = channel_mode;
  doc["config"] = std::move(config);
  return to_json_text(doc, JsonStyle::File);
}

std::string capture_sfz_text(const std::string& project_name, const std::vector<Json>& regions) {
  // A missing key and a value that is no number both give the fallback, so an incomplete record
  // still gets a place in the order.
  auto number = [](const Json& r, const char* key, double fallback) {
    const Json* v = qm::find_key(r, key);
    if (v == nullptr) return fallback;
    return qm::real_of_number(*v).value_or(fallback);
  };
  // Holds pointers into `regions`, valid because the caller's vector is not changed while the text
  // is built.
  struct Keyed {
    double key, vel, seq;
    const Json* region;
  };
  std::vector<Keyed> order;
  for (const Json& r : regions) {
    double seq = number(r, "seq_position", 1.0);
    // A position of 0 sorts as 1, the same as a missing one.
    if (seq == 0.0) seq = 1.0;
    order.push_back({number(r, "pitch_keycenter", 0.0), number(r, "lovel", 0.0), seq, &r});
  }
  // The stable sort leaves regions with equal key, velocity and position in the order they were
  // recorded, so the same input gives the same text.
  std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.vel != b.vel) return a.vel < b.vel;
    return a.seq < b.seq;
  });
  std::string text = "// SFZ Instrument: " + project_name + " (hardware capture)\n<group>\n  ampeg_release=0.1\n\n";
  for (const Keyed& k : order) text += build_sfz_region_line(*k.region) + "\n";
  return text;
}

void check_capture_project_name(const std::string& project_name) {
  // The name becomes a file name in the output folder; it must not lead out of it.
  const bool control = std::any_of(project_name.begin(), project_name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (project_name.empty() || project_name == "." || project_name == ".." ||
      project_name.find('/') != std::string::npos || control) {
    throw qm::ValueError("Invalid project name: " + qm::quoted(project_name));
  }
}

std::string write_capture_project_files(const std::string& output_dir, const std::string& project_name,
                                        const std::vector<Json>& regions, std::int64_t sample_rate,
                                        const std::string& channel_mode) {
  check_capture_project_name(project_name);
  // Both texts are built before the first write, so a record that cannot be turned into text
  // leaves the existing files alone.
  const std::string sidecar = capture_sidecar_text(project_name, regions, sample_rate, channel_mode);
  const std::string sfz = capture_sfz_text(project_name, regions);
  qm::atomic_write(std::filesystem::path(qm::path_join(output_dir, "autosampler.json")), sidecar);
  const std::string sfz_path = qm::path_join(output_dir, project_name + ".sfz");
  qm::atomic_write(std::filesystem::path(sfz_path), sfz);
  return sfz_path;
}

}  // namespace qm::sampling
