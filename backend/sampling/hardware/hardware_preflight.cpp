#include "sampling/hardware/hardware_preflight.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/numeric.hpp"
#include "common/packed_integers.hpp"
#include "common/text.hpp"
#include "sampling/hardware/hardware_death.hpp"
#include "sampling/hardware/hardware_frame.hpp"
#include "sampling/hardware/hardware_note.hpp"
#include "sampling/hardware/hardware_worker.hpp"

namespace qm::sampling {

namespace {

namespace fs = std::filesystem;

constexpr const char* PASSED = "Passed";
constexpr const char* WARNING = "Warning";
constexpr const char* FAILED = "Failed";

// The test notes: held at most this long, released this long (the softest
// one shorter), with a pause after each loud one.
constexpr double MAX_TEST_HOLD_S = 1.0;
constexpr double LOUD_RELEASE_S = 0.6;
constexpr double SOFT_RELEASE_S = 0.4;
constexpr double PAUSE_S = 0.2;
constexpr double PREFLIGHT_MAX_SECONDS = 30.0;

constexpr double CLIPPING_DB = -0.05;
constexpr double NEAR_CLIPPING_DB = -1.0;
constexpr double QUIET_DB = -36.0;
constexpr double MAX_JITTER_MS = 15.0;
constexpr double HIGH_LATENCY_MS = 60.0;
constexpr double SOFT_LAYER_DB = -60.0;
constexpr double TAIL_ABOVE_FLOOR_DB = 12.0;
constexpr double LONG_RUN_MIN = 30.0;

constexpr const char* WRITE_TEST_NAME = ".hardware_write_test";

std::string decimals(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

double db_of(const Json& take, const char* key) { return qm::strict_real(take.at(key)); }

// The write probe creates its own file and never follows a link: a planted
// link under the probe's name must not lead it to truncate or delete the
// link's target.
void probe_writable(const fs::path& folder) {
  fs::path probe = folder / WRITE_TEST_NAME;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    try {
      fd = qm::create_exclusive(probe, 0600);
    } catch (const qm::OSError& e) {
      if (e.code() != EEXIST || attempt >= 8) throw;
      qm::NumberedNames rule;
      rule.bare_first = false;
      rule.last_number = 10000;
      probe = qm::numbered_unique_path(folder, WRITE_TEST_NAME, "", rule);
    }
  }
  const char text[] = "ok";
  const ssize_t written = ::write(fd, text, 2);
  const int write_errno = errno;
  if (::close(fd) != 0 && written == 2) {
    const int close_errno = errno;
    ::unlink(probe.c_str());
    qm::throw_os_error(close_errno, probe);
  }
  if (written != 2) {
    ::unlink(probe.c_str());
    qm::throw_os_error(written < 0 ? write_errno : ENOSPC, probe);
  }
  if (::unlink(probe.c_str()) != 0) qm::throw_os_error(errno, probe);
}

}  // namespace

Json _check(const std::string& status, const std::string& message, Json details) {
  Json check = Json::object();
  check["status"] = status;
  check["message"] = message;
  check["details"] = details.is_object() ? std::move(details) : Json::object();
  return check;
}

void set_check(Json& checks, const std::string& key, Json check) { checks[key] = std::move(check); }

std::string preflight_verdict(const Json& checks) {
  bool warning = false;
  for (const auto& [key, check] : checks.items()) {
    if (check.at("status") == FAILED) return "Not Ready";
    warning = warning || check.at("status") == WARNING;
  }
  return warning ? "Ready with Warnings" : "Ready to Sample";
}

void judge_loud_takes(Json& checks, const std::vector<Json>& loud) {
  if (loud.empty()) throw qm::ValueError("no test note was measured");
  double best = db_of(loud.front(), "peak_db");
  bool all_silent = true;
  std::vector<double> latencies;
  for (const Json& take : loud) {
    best = std::max(best, db_of(take, "peak_db"));
    all_silent = all_silent && take.at("silent").get<bool>();
    const Json& latency = take.at("measured_latency_ms");
    if (!latency.is_null()) latencies.push_back(qm::strict_real(latency));
  }
  const std::string best_text = decimals(best, 1);

  if (all_silent) {
    set_check(checks, "midi_signal",
              _check(FAILED,
                     "No audio came back from the instrument. Check: the MIDI channel, that a sound is selected on the "
                     "instrument, the audio cabling, and the selected input channels." +
                         microphone_privacy_hint(),
                     {{"peak_db", best}}));
  } else {
    set_check(checks, "midi_signal",
              _check(PASSED, "Instrument responded \u2014 peak " + best_text + " dBFS.", {{"peak_db", best}}));
  }

  if (best >= CLIPPING_DB) {
    set_check(checks, "levels",
              _check(FAILED,
                     "Input is clipping (" + best_text + " dBFS). Lower the instrument's volume or the interface gain.",
                     {{"peak_db", best}}));
  } else if (best > NEAR_CLIPPING_DB) {
    set_check(checks, "levels",
              _check(WARNING, "Very close to clipping (" + best_text + " dBFS).", {{"peak_db", best}}));
  } else if (best < QUIET_DB) {
    set_check(
        checks, "levels",
        _check(WARNING,
               "Input is quiet (" + best_text + " dBFS) \u2014 raise the interface gain for a better noise floor.",
               {{"peak_db", best}}));
  } else {
    set_check(checks, "levels",
              _check(PASSED, "Level " + best_text + " dBFS.",
                     {{"peak_db", best}, {"noise_floor_db", loud.front().at("noise_floor_db")}}));
  }

  if (latencies.empty()) {
    set_check(checks, "latency",
              _check(FAILED,
                     "Could not detect a note attack in the recording \u2014 samples cannot be aligned consistently."));
    return;
  }
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  const double jitter = sorted.back() - sorted.front();
  const Json details = {{"median_ms", median}, {"jitter_ms", jitter}};
  if (jitter > MAX_JITTER_MS) {
    set_check(checks, "latency",
              _check(WARNING,
                     "Latency " + decimals(median, 1) + " ms but jitter is " + decimals(jitter, 1) +
                         " ms. Raise Pre-Roll if attacks look inconsistent.",
                     details));
  } else if (median > HIGH_LATENCY_MS) {
    set_check(checks, "latency",
              _check(WARNING, "Round-trip " + decimals(median, 1) + " ms \u2014 high, but handled.", details));
  } else {
    set_check(checks, "latency",
              _check(PASSED, "Round-trip " + decimals(median, 1) + " ms (jitter " + decimals(jitter, 1) + " ms).",
                     details));
  }
}

void judge_softest_take(Json& checks, std::int64_t velocity, const Json& softest) {
  const double peak = db_of(softest, "peak_db");
  const Json details = {{"velocity", velocity}, {"peak_db", peak}};
  if (softest.at("silent").get<bool>() || peak < SOFT_LAYER_DB) {
    set_check(checks, "low_velocity",
              _check(WARNING,
                     "The softest planned velocity (" + std::to_string(velocity) + ") came back at " +
                         decimals(peak, 1) + " dBFS \u2014 that layer will be near-silent.",
                     details));
  } else {
    set_check(checks, "low_velocity",
              _check(PASSED,
                     "Softest velocity (" + std::to_string(velocity) + ") reads " + decimals(peak, 1) + " dBFS.",
                     details));
  }
}

void judge_decay_tail(Json& checks, const std::vector<Json>& loud) {
  if (loud.empty()) throw qm::ValueError("no test note was measured");
  double tail = db_of(loud.front(), "audio_peak_after_release_db");
  for (const Json& take : loud) tail = std::max(tail, db_of(take, "audio_peak_after_release_db"));
  const Json floor = loud.front().at("noise_floor_db");
  if (tail > qm::strict_real(floor) + TAIL_ABOVE_FLOOR_DB) {
    set_check(
        checks, "decay_tail",
        _check(WARNING,
               "The instrument is still ringing when the recording ends \u2014 raise Release, or the adaptive gap "
               "will slow the run down. (Hold or arpeggiator on?)",
               {{"tail_db", tail}, {"noise_floor_db", floor}}));
  } else {
    set_check(checks, "decay_tail", _check(PASSED, "Notes decay before the next one starts.", {{"tail_db", tail}}));
  }
}

void judge_run_estimate(Json& checks, const Json& cfg, std::int64_t total_jobs) {
  if (total_jobs == 0) return;
  const double per_sample = qm::strict_real(value_default(cfg, "pre_roll_ms", 300)) / 1000.0 +
                            qm::strict_real(value_default(cfg, "sustain_time", 6.0)) +
                            qm::strict_real(value_default(cfg, "release_time", 1.5)) +
                            qm::strict_real(value_default(cfg, "note_gap_ms", 400)) / 1000.0;
  const double eta_min = static_cast<double>(total_jobs) * per_sample / 60.0;
  const Json details = {{"total_jobs", total_jobs}, {"estimated_minutes", qm::round_to(eta_min, 1)}};
  const std::string summary = std::to_string(total_jobs) + " samples, about " + decimals(eta_min, 0) + " min.";
  if (eta_min > LONG_RUN_MIN) {
    set_check(checks, "config",
              _check(WARNING, summary + " That is a long run \u2014 consider a larger Sample Every step.", details));
  } else {
    set_check(checks, "config", _check(PASSED, summary, details));
  }
}

void check_output_folder(Json& checks, const Json& output_dir) {
  if (!qm::truthy(output_dir)) return;
  try {
    if (!output_dir.is_string()) throw qm::TypeError("the output folder is not a text: " + qm::value_repr(output_dir));
    const std::string folder_text = output_dir.get<std::string>();
    const fs::path folder(folder_text);
    const fs::path samples = folder / "Samples";
    std::error_code ec;
    fs::create_directories(samples, ec);
    if (ec) qm::throw_os_error(ec.value(), samples);
    probe_writable(folder);
    set_check(checks, "output", _check(PASSED, "Output folder is writable: " + folder_text));
  } catch (const std::exception& e) {
    set_check(checks, "output", _check(FAILED, std::string("Cannot write to the output folder: ") + e.what()));
  }
}

int mode_preflight(const Json& cfg) {
  Json checks = Json::object();

  // The plan: a value that is no whole number leaves here, before any device.
  std::vector<std::int64_t> velocities;
  const Json planned = qm::value_or(cfg, "velocities", Json::array({127}));
  if (!qm::is_integer_list(planned)) throw qm::TypeError("velocities must be a list, not " + qm::value_repr(planned));
  for (std::size_t i = 0; i < qm::integer_list_size(planned); ++i)
    velocities.push_back(qm::strict_int(qm::integer_list_item(planned, i)));
  const std::int64_t total_jobs = qm::strict_int(qm::value_or(cfg, "total_jobs", 0));
  const Json round_robins = qm::value_or(cfg, "round_robins", 1);
  const std::int64_t round_robin_count = qm::strict_int(round_robins);

  if (std::any_of(velocities.begin(), velocities.end(), [](std::int64_t v) { return v <= 0; })) {
    set_check(checks, "low_velocity",
              _check(FAILED,
                     "A planned velocity is 0 \u2014 on MIDI hardware, note-on with velocity 0 IS a note-off, so those "
                     "samples would be silent.",
                     {{"velocities", velocities}}));
  }
  if (round_robin_count > 1) {
    set_check(
        checks, "round_robin",
        _check(WARNING,
               "Round robin > 1 on hardware records the same note repeatedly. Unless the instrument itself varies "
               "per note, the files will be identical.",
               {{"round_robins", round_robins}}));
  }

  Rig rig;
  try {
    rig = open_rig(cfg, PREFLIGHT_MAX_SECONDS);
  } catch (const std::exception& e) {
    const std::string error = e.what();
    const bool midi = dynamic_cast<const AudioInputError*>(&e) == nullptr && error.find("MIDI") != std::string::npos;
    set_check(checks, midi ? "midi_out" : "audio_input", _check(FAILED, error));
    set_check(checks, "midi_signal", _check(FAILED, "Skipped \u2014 could not open the devices."));
    hardware::emit({{"status", "Not Ready"}, {"checks", checks}});
    return 0;
  }
  set_check(checks, "midi_out",
            _check(PASSED, "MIDI output '" + rig.sender->resolved_name() + "' open on channel " +
                               std::to_string(rig.sender->channel() + 1) + "."));
  const double device_rate = rig.recorder->device_default_sample_rate();
  const int rate = rig.recorder->sample_rate();
  const std::string opened = "'" + rig.recorder->device_name() + "' open at " + std::to_string(rate) + " Hz.";
  if (device_rate != 0.0 && std::abs(device_rate - rate) > 1.0) {
    set_check(checks, "audio_input",
              _check(WARNING,
                     opened + " The device's own rate is " + std::to_string(static_cast<std::int64_t>(device_rate)) +
                         " Hz \u2014 the system will resample. Match the project rate to the device to avoid it.",
                     {{"device_default_sample_rate", device_rate}, {"requested_sample_rate", rate}}));
  } else {
    set_check(checks, "audio_input", _check(PASSED, opened));
  }

  // Whatever ends the measurement, the instrument is silenced and the
  // devices released before the answer.
  auto release = [&rig]() noexcept { release_rig(rig); };
  try {
    const Json program = value_default(cfg, "program_change", nullptr);
    if (!program.is_null()) {
      rig.sender->program_change(program, value_default(cfg, "bank_msb", nullptr),
                                 value_default(cfg, "bank_lsb", nullptr));
      _wait(qm::strict_real(value_default(cfg, "patch_settle_ms", 500)) / 1000.0, nullptr);
    }
    rig.sender->reset_controllers(value_default(cfg, "reset_pedals_on_start", true),
                                  value_default(cfg, "reset_pitch_bend_on_start", true),
                                  value_default(cfg, "reset_all_controllers_on_start", false));

    const std::int64_t note = qm::strict_int(value_default(cfg, "test_note", 60));
    const std::int64_t loudest = *std::max_element(velocities.begin(), velocities.end());
    const std::int64_t lowest = *std::min_element(velocities.begin(), velocities.end());
    const std::int64_t repeats = std::max<std::int64_t>(1, qm::strict_int(value_default(cfg, "test_repeats", 3)));
    NoteTiming timing;
    timing.note = note;
    timing.velocity = loudest;
    timing.sustain_s = std::min(MAX_TEST_HOLD_S, qm::strict_real(value_default(cfg, "sustain_time", 1.0)));
    timing.release_s = LOUD_RELEASE_S;
    timing.pre_roll_ms = qm::strict_real(value_default(cfg, "pre_roll_ms", 300));
    MeasureOptions options;
    options.lead_in_ms = qm::strict_real(value_default(cfg, "lead_in_ms", 3.0));
    options.onset_margin_db = qm::strict_real(value_default(cfg, "onset_margin_db", 12.0));
    options.onset_search_ms = qm::strict_real(value_default(cfg, "onset_search_ms", 500));

    std::vector<Json> loud;
    for (std::int64_t i = 0; i < repeats; ++i) {
      loud.push_back(measure_note(*rig.sender, *rig.recorder, timing, options));
      _wait(PAUSE_S, nullptr);
    }
    judge_loud_takes(checks, loud);
    if (lowest > 0 && lowest < loudest) {
      NoteTiming soft = timing;
      soft.velocity = lowest;
      soft.release_s = SOFT_RELEASE_S;
      judge_softest_take(checks, lowest, measure_note(*rig.sender, *rig.recorder, soft, options));
    }
    judge_decay_tail(checks, loud);
    judge_run_estimate(checks, cfg, total_jobs);
    check_output_folder(checks, qm::value_default(cfg, "output_dir", nullptr));
  } catch (const std::exception& e) {
    set_check(checks, "midi_signal", _check(FAILED, std::string("Hardware check failed: ") + e.what()));
  } catch (...) {
    release();
    throw;
  }
  release();
  hardware::emit({{"status", preflight_verdict(checks)}, {"checks", checks}});
  return 0;
}

}  // namespace qm::sampling
