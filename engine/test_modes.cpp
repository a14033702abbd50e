/*
 * Runs a RealtimeEngine with plug-ins, sampler voices or test tones, measures the result, prints
 * the figures and returns an exit code. The instrument, retrigger, steal and split modes pull
 * blocks through render_test_block on the calling thread, so they can inspect the samples. The
 * tone, hot-swap and WAV modes queue their audio, start the default output and sleep while it
 * plays, so they judge by the engine's metrics. The engine's sample rate comes first, since
 * plug-ins are prepared and audio is made or loaded at that rate. Several modes print a verdict
 * that does not affect the exit code.
 */
#include "engine/test_modes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/cli_support.hpp"
#include "engine/command_line.hpp"
#include "engine/realtime_engine.hpp"
#include "engine/stereo_file.hpp"

namespace qm::rt {

using cli::err_line;
using cli::general;
using cli::load_prepared;
using cli::out_line;
using cli::rounded_rate;

namespace {

// Frames per offline block. The literal 128 in start_instrument, and in the skip and gap figures
// of retrigger_test, stands for the same size and has to change along with it.
constexpr std::uint32_t BLOCK = 128;
// Status 0x90 is a MIDI note-on for the first channel, here key 60 at velocity 100. NOTE_OFF must
// keep the same channel and key, or it would not release this note.
const midi::Message NOTE_ON{0x90, 60, 100, 0};
const midi::Message NOTE_OFF{0x80, 60, 0, 0};

// Takes both channels together. A NaN sample leaves the peak as it was, because std::max keeps its
// first argument when the comparison is false, so a block of nothing but NaN reads as 0.
float block_peak(const std::vector<float>& block) {
  float peak = 0.0f;
  for (float v : block) peak = std::max(peak, std::fabs(v));
  return peak;
}

// sin(phase) in double precision, the phase advancing by 2*pi*hz/rate.
std::vector<float> tone(std::uint32_t frames, double hz, double rate, double level) {
  std::vector<float> out(static_cast<std::size_t>(frames) * 2);
  double phase = 0.0;
  const double step = 2.0 * M_PI * hz / rate;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(std::sin(phase) * level);
    // Both sides get the same value, so a check that reads just the left channel loses nothing of
    // the source.
    out[2 * i] = out[2 * i + 1] = v;
    phase += step;
  }
  return out;
}

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Returns null when load_prepared refuses the bundle; the callers then return EXIT_FAILED without
// printing a message of their own.
std::unique_ptr<vst3::Effect> loaded(const std::string& bundle, double rate, int max_block, plugin::Role role) {
  auto effect = std::make_unique<vst3::Effect>();
  if (!load_prepared(*effect, bundle, rate, max_block, role)) return nullptr;
  return effect;
}

// Engine, instrument, note-on: the shared start of the two instrument modes.
bool start_instrument(RealtimeEngine& engine, const std::string& bundle) {
  auto instrument = std::make_unique<vst3::Effect>();
  std::string error;
  // The short circuit keeps the order load, prepare, attach, and ownership moves to the engine in
  // the last step. The two plug-in steps receive `error` but the attach does not, hence the
  // fallback text for an empty one.
  if (!instrument->load(bundle, error, plugin::Role::Instrument) ||
      !instrument->prepare_stereo(engine.sample_rate(), 128, error, plugin::Role::Instrument) ||
      !engine.attach_instrument(std::move(instrument))) {
    err_line(error.empty() ? "Could not attach native instrument." : error);
    return false;
  }
  if (!engine.queue_instrument_midi(NOTE_ON)) {
    err_line("Could not queue native instrument note-on.");
    return false;
  }
  return true;
}

}  // namespace

int instrument_engine_test(const std::string& bundle) {
  RealtimeEngine engine(1024);
  if (!start_instrument(engine, bundle)) return EXIT_FAILED;
  std::vector<float> block(BLOCK * 2);
  float peak = 0.0f;
  // 375 blocks of 128 are 48,000 frames, one second of held note at 48 kHz. The count is fixed, so
  // the time shrinks at higher rates.
  for (int b = 0; b < 375; ++b) {
    engine.render_test_block(block.data(), BLOCK);
    peak = std::max(peak, block_peak(block));
  }
  // Queuing alone renders nothing, so one more block follows the note-off. That block is left out
  // of the peak but comes before the error count is read.
  if (!engine.queue_instrument_midi(NOTE_OFF) || !engine.render_test_block(block.data(), BLOCK)) {
    err_line("Could not deliver native instrument note-off.");
    return EXIT_FAILED;
  }
  const std::uint64_t errors = engine.metrics().process_errors;
  out_line("Native instrument engine peak=" + general(peak) + " processErrors=" + std::to_string(errors));
  // The floor of 0.000001 is -120 dB relative to full scale. EXIT_SILENT covers both a peak at or
  // below it and a nonzero error count; the printed line tells the two apart.
  return peak > 0.000001f && errors == 0 ? EXIT_OK : EXIT_SILENT;
}

int instrument_release_test(const std::string& bundle, const std::string& mode_word) {
  // An empty word is refused as well, so a caller that treats the mode as optional has to fill in
  // a default first.
  if (mode_word != "noteoff" && mode_word != "panic") {
    err_line("usage: --instrument-release-test <plugin> [noteoff|panic]");
    return EXIT_FAILED;
  }
  RealtimeEngine engine(1024);
  if (!start_instrument(engine, bundle)) return EXIT_FAILED;
  std::vector<float> block(BLOCK * 2);
  float held = 0.0f, tail = 0.0f;
  for (int b = 0; b < 750; ++b) {
    engine.render_test_block(block.data(), BLOCK);
    // Just the last 187 of 750 blocks count, about half a second of two at 48 kHz, so the attack
    // does not set the held level.
    if (b >= 750 - 187) held = std::max(held, block_peak(block));
  }
  const bool queued = mode_word == "panic" ? engine.queue_instrument_panic() : engine.queue_instrument_midi(NOTE_OFF);
  if (!queued) {
    err_line("Could not queue the release.");
    return EXIT_FAILED;
  }
  for (int b = 0; b < 2250; ++b) {
    engine.render_test_block(block.data(), BLOCK);
    // The release gets 1,875 blocks, five seconds at 48 kHz, before the final 375 are measured. A
    // tailPeak near heldPeak means the note is still sounding.
    if (b >= 2250 - 375) tail = std::max(tail, block_peak(block));
  }
  out_line("Native instrument release mode=" + mode_word + " heldPeak=" + general(held) + " tailPeak=" + general(tail) +
           " processErrors=" + std::to_string(engine.metrics().process_errors));
  // No limit is applied to the tail: the exit code says that the run completed, and the two peaks
  // are for the reader to compare.
  return EXIT_OK;
}

int tone_test(const std::string& bundle) {
  // Exists to tell the sample rate: the tone's length depends on it, and the playing engine is
  // constructed with a capacity that depends on that length.
  RealtimeEngine probe(1024);
  const double rate = probe.sample_rate();
  auto effect = loaded(bundle, rate, 512, plugin::Role::Fx);
  if (!effect) return EXIT_FAILED;
  const auto frames = static_cast<std::uint32_t>(std::lround(3 * rate));
  // The whole tone is enqueued in one call before the output starts, so the capacity must cover
  // it: 144,000 + 1,024 frames at 48 kHz.
  RealtimeEngine engine(frames + 1024);
  const auto audio = tone(frames, 440.0, rate, 0.12);
  if (!engine.attach_effect(0, std::move(effect)) || !engine.enqueue(audio.data(), frames) ||
      !engine.start_default_output()) {
    err_line("Could not start audio output for the tone test.");
    return EXIT_FAILED;
  }
  out_line(std::string(output_backend_name()) + " output started at sampleRate=" + rounded_rate(rate) +
           "; playing buffered test tone for 3 seconds.");
  // A quarter second longer than the tone, so that its end is played before the metrics are read
  // and the output is stopped.
  sleep_seconds(3.25);
  const EngineMetrics m = engine.metrics();
  engine.stop();
  out_line("VST3 tone test complete: callbacks=" + std::to_string(m.callbacks) +
           " underruns=" + std::to_string(m.underruns) + " errors=" + std::to_string(m.process_errors) +
           " blockFrames=" + std::to_string(m.block_frames) + " buffers=" + std::to_string(m.io_buffers) +
           " channels=" + std::to_string(m.first_buffer_channels) + "," + std::to_string(m.second_buffer_channels));
  // Underruns are printed but do not fail this mode, unlike in hotswap_test.
  return m.process_errors > 0 ? EXIT_FAILED : EXIT_OK;
}

// Attaches, detaches and attaches again while the output is running, and uses the callback count
// to see whether the device kept going. The four waits take 2.4 of the tone's 3 seconds, and the
// plug-in loads use up the rest, so a longer wait needs a longer tone.
int hotswap_test(const std::string& bundle) {
  RealtimeEngine probe(1024);
  const double rate = probe.sample_rate();
  const auto frames = static_cast<std::uint32_t>(std::lround(3 * rate));
  RealtimeEngine engine(frames + 1024);
  const auto audio = tone(frames, 440.0, rate, 0.12);
  if (!engine.enqueue(audio.data(), frames) || !engine.start_default_output()) {
    err_line("Could not start.");
    return EXIT_FAILED;
  }
  std::uint64_t last = 0;
  bool stopped = false;
  auto metrics_line = [&](const char* label) {
    const EngineMetrics m = engine.metrics();
    out_line(std::string(label) + ": callbacks=" + std::to_string(m.callbacks) +
             " underruns=" + std::to_string(m.underruns) + " errors=" + std::to_string(m.process_errors) +
             " chainLatency=" + std::to_string(engine.effect_latency_frames()));
    // The count must have grown since the previous line; equal counts mean that no callback ran in
    // between. `last` starts at 0, so the first line also catches an output that never began. The
    // flag stays set once raised.
    if (m.callbacks <= last) stopped = true;
    last = m.callbacks;
  };
  sleep_seconds(0.6);
  metrics_line("dry, running        ");
  auto first = loaded(bundle, rate, 512, plugin::Role::Fx);
  if (!first) return EXIT_FAILED;
  // The clock starts after the plug-in is loaded and prepared, so the printed time is that of
  // attach_effect alone.
  const auto t0 = std::chrono::steady_clock::now();
  engine.attach_effect(0, std::move(first));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  sleep_seconds(0.6);
  metrics_line("attached slot 0     ");
  engine.detach_effect(0);
  sleep_seconds(0.6);
  metrics_line("detached slot 0     ");
  auto second = loaded(bundle, rate, 512, plugin::Role::Fx);
  if (!second) return EXIT_FAILED;
  engine.attach_effect(1, std::move(second));
  sleep_seconds(0.6);
  metrics_line("attached slot 1     ");
  const EngineMetrics m = engine.metrics();
  engine.stop();
  out_line("swap (attach) took " + general(ms) + " ms; device " + (stopped ? "STOPPED" : "NEVER STOPPED") +
           "; underruns=" + std::to_string(m.underruns) + " errors=" + std::to_string(m.process_errors));
  return stopped || m.underruns > 0 || m.process_errors > 0 ? EXIT_FAILED : EXIT_OK;
}

// Plays short overlapping-prone notes at a steady pace, through one effect or dry for the operand
// "none", and counts jumps between neighbouring samples that would be heard as ticks. The QM_TEST_
// environment variables replace the sample, length, velocity and one-shot setting, add a pause, or
// save the output.
int retrigger_test(const std::string& operand) {
  RealtimeEngine engine(1024);
  const double rate = engine.sample_rate();
  const bool dry = operand == "none";
  if (!dry) {
    const char* max_frames = std::getenv("QM_TEST_MAXFRAMES");
    auto effect = loaded(operand, rate, max_frames ? std::atoi(max_frames) : 512, plugin::Role::Fx);
    if (!effect) return EXIT_FAILED;
    if (!engine.attach_effect(0, std::move(effect))) {
      err_line("Could not attach the effect.");
      return EXIT_FAILED;
    }
  }
  SampleData sample;
  if (const char* wav = std::getenv("QM_TEST_WAV")) {
    std::string error;
    if (!audio::load_stereo(wav, rate, sample.samples, error)) {
      err_line(error);
      return EXIT_FAILED;
    }
  } else {
    const auto frames = static_cast<std::uint32_t>(2 * rate);
    sample.samples.resize(static_cast<std::size_t>(frames) * 2);
    double phase = 0.0;
    for (std::uint32_t i = 0; i < frames; ++i) {
      // Decays from 0.6 with a time constant of 0.6 s. At 48 kHz the steepest step of this 110 Hz
      // tone is about 0.6 * 2 * pi * 110 / 48000 = 0.0086, well below the 0.05 counted as a tick.
      const auto v = static_cast<float>(0.6 * std::exp(-static_cast<double>(i) / (0.6 * rate)) * std::sin(phase));
      sample.samples[2 * i] = sample.samples[2 * i + 1] = v;
      phase += 2.0 * M_PI * 110.0 / rate;
    }
  }
  auto env_number = [](const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v ? std::atof(v) : fallback;
  };
  const double seconds = env_number("QM_TEST_SECONDS", 4.0);
  const double gap_at = env_number("QM_TEST_GAP_AT", -1.0);
  const double gap_len = env_number("QM_TEST_GAP_LEN", 0.0);
  const bool gap_active = gap_at >= 0;
  const char* out_path = std::getenv("QM_TEST_OUT");
  const auto blocks = static_cast<long long>(seconds * rate / BLOCK);
  // Leaves the start-up out of the step check. With no latency this is 512 / 128 + 2 = 6, so steps
  // count from block 7.
  const long long skip = (engine.effect_latency_frames() + 512) / 128 + 2;
  // Both times round down to whole blocks. At 48 kHz a note starts every 33 blocks (33.75 cut) and
  // is released 18 blocks later (18.75 cut), before the next one starts.
  const auto period = static_cast<long long>(rate * 0.09 / BLOCK);
  const auto off_delay = static_cast<long long>(rate * 0.05 / BLOCK);
  std::vector<float> block(BLOCK * 2), capture;
  long long counter = 0, notes = 0, note_block = -1, first_sound = 0, resume_point = -1, resume_distance = 0;
  long long step_count = 0;
  int last_note = 0;
  double energy = 0.0;
  float peak = 0.0f, largest_step = 0.0f, previous = 0.0f;
  bool have_previous = false;
  for (long long b = 0; b < blocks; ++b) {
    const double t = static_cast<double>(b) * BLOCK / rate;
    // The gap holds back new notes only; a release already due still goes out, rendering goes on
    // and the period counter keeps running, so the next note waits for the counter to come round
    // to 0.
    const bool in_gap = gap_active && t >= gap_at && t < gap_at + gap_len;
    if (gap_active && t >= gap_at + gap_len && resume_point < 0) resume_point = b;
    if (counter == 0 && !in_gap) {
      VoiceSettings v;
      v.note = notes % 2 == 0 ? 47 : 59;
      v.root_key = 47;
      const char* velocity = std::getenv("QM_TEST_VELOCITY");
      v.velocity = velocity ? std::atoi(velocity) : 100;
      v.one_shot = std::getenv("QM_TEST_ONESHOT") != nullptr;
      v.release_seconds = 0.045f;
      engine.queue_voice(&sample, v);
      ++notes;
      note_block = b;
      last_note = v.note;
    }
    if (note_block >= 0 && b == note_block + off_delay) engine.queue_note_off(last_note);
    engine.render_test_block(block.data(), BLOCK);
    if (out_path) capture.insert(capture.end(), block.begin(), block.end());
    bool loud = false;
    for (std::uint32_t i = 0; i < BLOCK; ++i) {
      const float x = block[2 * i];
      const float mag = std::fabs(x);
      if (mag > 0.001f) loud = true;
      energy += mag;
      peak = std::max(peak, mag);
      // `previous` carries over from block to block, so a jump at a block boundary is measured
      // like one inside a block.
      if (b > skip && have_previous) {
        const float step = std::fabs(x - previous);
        largest_step = std::max(largest_step, step);
        if (step > 0.05f) ++step_count;
      }
      previous = x;
      have_previous = true;
    }
    if (loud && b > 0 && first_sound == 0) first_sound = b;
    // Counts from the block where the gap ended, including it: sound in that same block gives 1,
    // and 0 means none was heard afterwards.
    if (resume_point >= 0 && resume_distance == 0 && loud) resume_distance = b - resume_point + 1;
    if (++counter >= period) counter = 0;
  }
  // The voices end with the engine; the sample outlives them.
  engine.queue_all_notes_off();
  engine.render_test_block(block.data(), 0);
  if (gap_active)
    out_line("after a " + general(gap_len) + " s gap: sound resumed " + std::to_string(resume_distance) +
             " blocks after the first note (" + general(static_cast<double>(resume_distance) * 128 * 1000 / rate) +
             " ms)");
  if (out_path) {
    std::string error;
    if (!audio::save_stereo_24(out_path, rate, rate, capture, error)) err_line(error);
  }
  out_line("energy=" + general(energy) + " peak=" + general(peak) + " firstSoundBlock=" + std::to_string(first_sound) +
           " skip=" + std::to_string(skip) + " errors=" + std::to_string(engine.metrics().process_errors));
  out_line(std::string(dry ? "DRY " : "WET ") + "notes=" + std::to_string(notes) +
           " max one-sample step=" + general(largest_step) + " steps>0.05=" + std::to_string(step_count) +
           (step_count == 0 ? "  CLEAN" : "  TICKS"));
  // TICKS does not change the exit code, nor does a failed save of the capture; both show in the
  // output alone.
  return EXIT_OK;
}

// Starts up to 96 one-shot voices against the pool of 64 named in its report, so later starts must
// take over sounding voices, and looks for the jump that a hard cut would leave.
int steal_test() {
  RealtimeEngine engine(1024);
  const double rate = engine.sample_rate();
  SampleData sample;
  const auto frames = static_cast<std::uint32_t>(4 * rate);
  sample.samples = tone(frames, 220.0, rate, 0.5);
  const auto blocks = static_cast<long long>(rate * 3 / BLOCK);
  // Seven blocks at 48 kHz (7.5 cut). The lower bound of 1 keeps `b % every` from dividing by zero
  // at rates under 6,400 Hz.
  const auto every = std::max<long long>(1, static_cast<long long>(rate * 0.02 / BLOCK));
  std::vector<float> block(BLOCK * 2);
  int started = 0;
  float largest = 0.0f, previous = 0.0f;
  for (long long b = 0; b < blocks; ++b) {
    if (b % every == 0 && started < 96) {
      VoiceSettings v;
      v.velocity = 100;
      v.one_shot = true;
      v.release_seconds = 0.3f;
      // A refused voice is not counted, so the start is tried again at the next interval.
      if (engine.queue_voice(&sample, v)) ++started;
    }
    engine.render_test_block(block.data(), BLOCK);
    for (std::uint32_t i = 0; i < BLOCK; ++i) {
      // Skips the first three blocks and the step into the fourth, while `previous` is still kept
      // up to date for them.
      if (b >= 3 && (b > 3 || i > 0)) largest = std::max(largest, std::fabs(block[2 * i] - previous));
      previous = block[2 * i];
    }
  }
  engine.queue_all_notes_off();
  engine.render_test_block(block.data(), 0);
  // The steepest step of one voice at full level, about 0.0144 at 48 kHz, printed as a yardstick
  // for the measured maximum.
  const auto slope = static_cast<float>(2.0 * M_PI * 220.0 * 0.5 / rate);
  out_line("voices started=" + std::to_string(started) + " pool=64 max one-sample step=" + general(largest) +
           " (one voice's own slope " + general(slope) + "; a hard cut would be up to 0.5)  " +
           (largest < 0.1f ? "NO CUT STEPS" : "HARD CUT DETECTED"));
  return EXIT_OK;
}

int wav_test(const std::string& bundle, const std::string& file) {
  RealtimeEngine probe(1024);
  const double rate = probe.sample_rate();
  std::vector<float> audio;
  std::string error;
  if (!audio::load_stereo(file, rate, audio, error)) {
    err_line(error);
    return EXIT_FAILED;
  }
  auto effect = loaded(bundle, rate, 512, plugin::Role::Fx);
  if (!effect) return EXIT_FAILED;
  const auto frames = static_cast<std::uint32_t>(audio.size() / 2);
  RealtimeEngine engine(frames + 1024);
  if (!engine.attach_effect(0, std::move(effect)) || !engine.enqueue(audio.data(), frames) ||
      !engine.start_default_output()) {
    err_line("Could not start WAV realtime QA.");
    return EXIT_FAILED;
  }
  out_line("WAV test started: frames=" + std::to_string(frames) + " sampleRate=" + rounded_rate(rate));
  // Waits for the file's own length plus 300 ms: 96,000 frames at 48 kHz give 2,300 ms.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(static_cast<long long>(static_cast<double>(frames) * 1000.0 / rate) + 300));
  const EngineMetrics m = engine.metrics();
  engine.stop();
  out_line("VST3 WAV test complete: callbacks=" + std::to_string(m.callbacks) +
           " underruns=" + std::to_string(m.underruns) + " errors=" + std::to_string(m.process_errors));
  return m.process_errors > 0 ? EXIT_FAILED : EXIT_OK;
}

// Finds the first audible frame of the same sample in three set-ups, to see whether a voice that
// bypasses the effects stays in time with one that passes through them.
int split_test(const std::string& bundle_list, const std::string& file) {
  double rate;
  {
    RealtimeEngine probe(1024);
    rate = probe.sample_rate();
  }
  // Declared outside `run`, so it outlives the engine of each run, whose voice is given its
  // address.
  SampleData sample;
  std::string error;
  if (!audio::load_stereo(file, rate, sample.samples, error)) {
    err_line(error);
    return EXIT_FAILED;
  }
  std::vector<std::string> bundles;
  // Empty entries are dropped: "a,,b" gives a and b. At the last entry `comma` is the list's
  // length, so `start` passes it and the loop ends. An empty list gives no bundles, and the runs
  // then have no effects.
  for (std::size_t start = 0; start <= bundle_list.size();) {
    const std::size_t comma = std::min(bundle_list.find(',', start), bundle_list.size());
    if (comma > start) bundles.push_back(bundle_list.substr(start, comma - start));
    start = comma + 1;
  }
  // Builds a new engine and new effects for each run, so no tail or delay line carries over.
  // Returns the onset in frames, or -1 when a plug-in fails to load or nothing exceeds 0.02 within
  // about a second.
  auto run = [&](const char* label, int effect_group, int voice_group) -> long long {
    RealtimeEngine engine(1024);
    int slot = 0;
    for (const auto& bundle : bundles) {
      auto effect = std::make_unique<vst3::Effect>();
      std::string load_error;
      if (!effect->load(bundle, load_error, plugin::Role::Fx) ||
          !effect->prepare_stereo(rate, 512, load_error, plugin::Role::Fx)) {
        err_line("load failed: " + load_error);
        return -1;
      }
      engine.attach_effect(slot++, std::move(effect));
    }
    engine.set_effect_group(effect_group);
    VoiceSettings v;
    v.velocity = 127;
    v.one_shot = true;
    v.release_seconds = 0.05f;
    v.group = voice_group;
    engine.queue_voice(&sample, v);
    std::vector<float> block(BLOCK * 2);
    long long onset = -1;
    const auto limit = static_cast<long long>(rate);
    for (long long done = 0; done < limit && onset < 0; done += BLOCK) {
      engine.render_test_block(block.data(), BLOCK);
      // The search ends at the first hit on either side; frame 40 of the third block gives 2 * 128
      // + 40 = 296.
      for (std::uint32_t i = 0; i < BLOCK && onset < 0; ++i)
        if (std::fabs(block[2 * i]) > 0.02f || std::fabs(block[2 * i + 1]) > 0.02f) onset = done + i;
    }
    engine.queue_all_notes_off();
    engine.render_test_block(block.data(), 0);
    out_line(std::string(label) + ": onset=" + std::to_string(onset) + " frames (" +
             general(onset >= 0 ? static_cast<double>(onset) * 1000 / rate : 0.0) +
             " ms), chainLatency=" + std::to_string(engine.effect_latency_frames()));
    return onset;
  };
  const long long all = run("ALL GROUPS   wet voice   ", -1, 0);
  const long long wet = run("GROUP ROUTED wet voice   ", 0, 0);
  const long long dry = run("GROUP ROUTED dry voice   ", 0, 1);
  if (wet >= 0 && dry >= 0) {
    // Negative when the dry voice comes first: onsets of 100 dry and 612 wet give -512 frames,
    // about -10.7 ms at 48 kHz.
    const long long offset = dry - wet;
    out_line("dry-vs-wet offset: " + std::to_string(offset) + " frames (" +
             general(static_cast<double>(offset) * 1000 / rate) + " ms)" +
             (offset == 0 ? "  ALIGNED" : "  MISALIGNED"));
  }
  // MISALIGNED still returns EXIT_OK; a run without an onset is what fails the mode.
  return all < 0 || wet < 0 || dry < 0 ? EXIT_FAILED : EXIT_OK;
}

}  // namespace qm::rt
