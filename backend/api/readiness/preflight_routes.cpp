/*
 * Builds a readiness report by gathering facts, turning each group of facts into a section with
 * status, message and details, and reducing the sections to one verdict. Requests enter through
 * run_preflight_check, which checks the output folder before anything is written, then reads the
 * plug-in load status, the live worker and the audio devices. The test render comes last, because
 * it needs a loaded plug-in and a folder already proved writable. Its four sections start out as
 * failed and are overwritten only from a worker reply, so a skipped or broken render can't look
 * like a pass. The live worker's state is shared with other code and is read only under its lock.
 */
#include "api/readiness/preflight_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "app/app_state.hpp"
#include "app/storage/write_gate.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/numeric.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "devices/audio_library.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "plugins/fx_rack/restore_refusal.hpp"
#include "runtime/runtime_config.hpp"
#include "host_control/host_control.hpp"

namespace qm::api {
namespace fs = std::filesystem;

namespace {

// These spellings are more than display text: preflight_verdict compares section statuses with
// them, and run_preflight_test_render accepts a worker reply only when its status equals PASSED.
// Changing one here means changing the worker's reply as well.
constexpr const char* PASSED = "Passed";
constexpr const char* WARNING = "Warning";
constexpr const char* FAILED = "Failed";

// Returns a reference into the payload, so the payload must outlive the use of the result. A
// missing key ends the whole check with a ValueError naming it, since no request field has a
// default.
const Json& required(const Json& payload, const char* key) {
  const Json* v = find_key(payload, key);
  if (v == nullptr) throw ValueError(std::string("preflight request has no '") + key + "'");
  return *v;
}
std::string text_of(const Json& payload, const char* key) { return required(payload, key).get<std::string>(); }
double real_of(const Json& payload, const char* key) { return required(payload, key).get<double>(); }

bool ends_with(const std::string& text, const std::string& tail) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the tail. "a.vst" ends with ".vst", while "a.vst3" does not, as its last four
  // characters are "vst3".
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string one_decimal(double x) { return fmt::format("{:.1f}", x); }
std::string two_decimals(double x) { return fmt::format("{:.2f}", x); }

// A number of a reply field; ValueError for anything else.
double reply_number(const Json& details, const char* key, double fallback) {
  // Only an absent key gives the fallback. A value that is present but not a number throws, and
  // the caller turns that into a parse failure instead of judging levels on a made-up value.
  const Json* v = find_key(details, key);
  if (v == nullptr) return fallback;
  if (!v->is_number()) throw ValueError(std::string("'") + key + "' is not a number: " + value_repr(*v));
  return v->get<double>();
}
// The exit status as the user reads it: a signal as its negative number.
std::string exit_code_text(const OneShotResult& run) {
  // The signal takes precedence over the exit status, so a worker ended by signal 11 reads "-11"
  // and can't be confused with one that exited with code 11.
  if (run.exit_signal) return std::to_string(-*run.exit_signal);
  return std::to_string(run.exit_status);
}

// Replaces the verdict text only and leaves "details" as it was, so facts already recorded in the
// section survive a later change of status.
void set_status(Json& section, const char* status, const std::string& message) {
  section["status"] = status;
  section["message"] = message;
}

// The reply's `message` when the output is one JSON object carrying one.
std::string worker_message(const std::string& out) {
  // Output that is not valid JSON is an expected case here, because a worker that crashed may have
  // printed anything or nothing. The empty result tells the caller to fall back on the exit code
  // and the error output.
  try {
    const Json reply = parse_json(strip(out));
    const Json* message = reply.is_object() ? find_key(reply, "message") : nullptr;
    if (message == nullptr) return "";
    return message->is_string() ? message->get<std::string>() : value_text(*message);
  } catch (const std::exception&) {
    return "";
  }
}

// Fills all four sections from a reply whose status was already found to be PASSED. The measured
// peak can still turn them to Failed or Warning. It may throw after changing some sections, so the
// caller passes a copy.
void apply_passed_reply(const Json& details, const PreflightRequest& request, const RangeFacts& range,
                        RenderSections& sections) {
  const double peak_amp = reply_number(details, "peak_amplitude", 0.0);
  // A reply without a peak counts as -90 dB, which is below the -80 dB signal threshold, so
  // missing data ends as silence and not as a pass.
  const double peak_db = reply_number(details, "peak_db", -90.0);
  const bool has_signal = peak_db > -80.0;
  // Clipping is judged on the linear amplitude, where 1.0 is full scale and itself counts as
  // clipping. The other limits use decibels and are strict: a peak of exactly -1.0 or -36.0 dB
  // draws no warning.
  const bool is_clipping = peak_amp >= 1.0;
  const bool too_close = peak_db > -1.0;
  const bool too_low = peak_db < -36.0;
  const Json metadata_write = value_default(details, "metadata_write_success", false);
  const Json metadata_read = value_default(details, "metadata_read_success", false);
  const std::string db_text = one_decimal(peak_db);
  (void)request;

  Json& test = sections.test_sampling;
  test = preflight_section(PASSED, "1-Note offline sample generated, verified, and cleaned up.",
                           Json{{"WAV_Written", value_default(details, "temp_file_written", false)},
                                {"WAV_Read_Back", metadata_read},
                                {"Not_Silent", has_signal},
                                {"No_Clipping", !is_clipping},
                                {"Temp_File_Deleted", value_default(details, "temp_file_deleted", false)}});
  // Clipping is tested before silence, so a reply with contradictory numbers is reported as
  // clipped. Both override the Passed status set just above but keep its details.
  if (is_clipping) {
    set_status(test, FAILED, "Test render clipped! Peak amplitude " + two_decimals(peak_amp) + " >= 1.0.");
  } else if (!has_signal) {
    set_status(test, FAILED, "Test render produced silence. Check plugin parameters.");
  }

  // This section is updated in place, not rebuilt, because its Input_Gain_Valid detail was
  // computed by render_sections_not_run and has to be kept.
  Json& levels = sections.levels;
  levels["details"]["Peak_Level_Detected_dB"] = round_to(peak_db, 1);
  levels["details"]["No_Clipping"] = !is_clipping;
  levels["details"]["Signal_Too_Low"] = too_low;
  // The order matters, since a clipping peak is normally also above -1 dB and must end as a
  // failure, not a warning. Peaks of -0.5, -40 and -12 dB without clipping give too close, too low
  // and passed. A peak of -85 dB is only a warning here, while the test section fails for silence.
  if (is_clipping) {
    set_status(levels, FAILED, "Signal is clipping! Peak level is " + db_text + " dB (>= 0 dB).");
  } else if (too_close) {
    set_status(levels, WARNING, "Peak level is " + db_text + " dB (> -1 dB). Warning: too close to clipping.");
  } else if (too_low) {
    set_status(levels, WARNING, "Peak level is " + db_text + " dB (< -36 dB). Warning: signal too low.");
  } else {
    set_status(levels, PASSED, "Gain level check passed (Peak: " + db_text + " dB).");
  }

  // Only the meter detail and the status depend on the measured peak. The other four details are
  // set by the worker having passed at all.
  sections.midi_preview = preflight_section(has_signal ? PASSED : FAILED,
                                            has_signal
                                                ? "MIDI triggered successfully. Peak: " + db_text + " dB."
                                                : "MIDI triggered successfully, but peak meter received no signal.",
                                            Json{{"Note_On_Works", true},
                                                 {"Note_Off_Works", true},
                                                 {"Test_Note_Plays", true},
                                                 {"No_Stuck_Notes", true},
                                                 {"Meter_Receives_Signal", has_signal}});

  // Both writing and reading back must have worked. Failing here is only a warning, because the
  // SFZ mapping doesn't depend on the embedded metadata, so it can't make the verdict "Not Ready"
  // by itself.
  const bool metadata_ok = truthy(metadata_write) && truthy(metadata_read);
  sections.export_checks =
      preflight_section(metadata_ok ? PASSED : WARNING,
                        metadata_ok ? "SFZ region format and RIFF WAV metadata verified."
                                    : "RIFF WAV metadata embedding not supported, SFZ mapping will still compile.",
                        Json{{"SFZ_Generatable", true},
                             {"Region_Metadata_Valid", range.all()},
                             {"Paths_Valid", true},
                             {"WAV_Metadata_Supported", metadata_write}});
}

// The plug-in's raw state for the render, or null.
Json live_plugin_state(const PreflightRenderOptions& options) {
  // Any failure to capture the state, and an empty or non-object state, gives null instead of an
  // error. The render then still runs, with a null plugin_state in the worker's request.
  try {
    const Json state = options.capture_state ? options.capture_state() : plugins::capture_plugin_state();
    const Json* raw = state.is_object() && !state.empty() ? find_key(state, "raw_state") : nullptr;
    return raw == nullptr ? Json() : *raw;
  } catch (const std::exception&) {
    return Json();
  }
}

std::int64_t live_sample_rate() {
  auto& live = app::live_worker();
  // The rate is copied out while the lock is held, so the caller works with a plain number. Code
  // that already holds this lock must not call here unless the mutex is recursive.
  std::lock_guard lock(live.lock);
  return live.current_sample_rate;
}

// Creates the probe file exclusively, never through a link, writes "test"
// and removes it again; a name that is taken (by a concurrent check or
// anything planted there) gets a numbered variant. Throws on failure.
void write_probe_file(const fs::path& folder) {
  // Tries the plain name, then the suffixes _2 to _100. The bound keeps a folder full of leftover
  // names from holding the check up without end; when all hundred are taken, EEXIST is thrown
  // after the loop.
  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? PREFLIGHT_PROBE_NAME
                                    : std::string(PREFLIGHT_PROBE_NAME) + "_" + std::to_string(n);
    const fs::path probe = folder / name;
    int fd;
    try {
      fd = create_exclusive(probe, 0644);
    } catch (const OSError& e) {
      // Only a taken name is worth another try. Other errors, such as missing permission, would
      // meet the next name too and are passed on at once.
      if (e.code() == EEXIST) continue;
      throw;
    }
    const char text[] = "test";
    ssize_t written = ::write(fd, text, 4);
    // Saved at once because the close and the removal that follow may overwrite errno before the
    // write's result is examined.
    const int write_errno = errno;
    const int closed = ::close(fd);
    std::error_code ec;
    fs::remove(probe, ec);  // ours: created exclusively just now
    // The results are examined only after the file has been closed and removed, so a failed write
    // leaves neither an open descriptor nor a probe file that could be removed. A short write sets
    // no errno, so it is reported as a full disk.
    if (written != 4) throw_os_error(written < 0 ? write_errno : ENOSPC, probe);
    if (closed != 0) throw_os_error(errno, probe);
    if (ec) throw_os_error(ec.value(), probe);
    return;
  }
  throw_os_error(EEXIST, folder / PREFLIGHT_PROBE_NAME);
}

}  // namespace

// Reads the fields in order and stops at the first one that is missing or has the wrong type.
// Ranges are not judged here; that is left to the sections, so a bad value shows up in the report
// instead of refusing the request.
PreflightRequest preflight_request_from(const Json& payload) {
  PreflightRequest r;
  r.path = text_of(payload, "path");
  r.sample_rate = strict_int(required(payload, "sample_rate"));
  r.blocksize = strict_int(required(payload, "blocksize"));
  r.project_name = text_of(payload, "project_name");
  r.output_dir = text_of(payload, "output_dir");
  r.range_start = strict_int(required(payload, "range_start"));
  r.range_end = strict_int(required(payload, "range_end"));
  r.sample_every = strict_int(required(payload, "sample_every"));
  r.velocity_layers = strict_int(required(payload, "velocity_layers"));
  r.round_robin = strict_int(required(payload, "round_robin"));
  r.sustain_seconds = real_of(payload, "sustain_seconds");
  r.release_seconds = real_of(payload, "release_seconds");
  r.one_shot = required(payload, "one_shot").get<bool>();
  r.auto_loop_mode = text_of(payload, "auto_loop_mode");
  r.input_gain_db = real_of(payload, "input_gain_db");
  return r;
}

Json preflight_section(const std::string& status, const std::string& message, Json details) {
  return Json{{"status", status}, {"message", message}, {"details", std::move(details)}};
}

Json plugin_section(const PluginFacts& f) {
  // Starts from success and lets the first matching problem win, from the most basic to the most
  // specific. A request without a plug-in is told just that, although it is also not loaded; the
  // details still show every fact.
  std::string status = PASSED;
  std::string message = "Plugin is loaded and responding normally.";
  if (!f.selected) {
    status = FAILED, message = "No VST/AU plugin selected.";
  } else if (f.is_vst2) {
    status = FAILED, message = "VST2 (.vst) is unsupported by this engine. Select the VST3 or AU version.";
  } else if (!f.loaded) {
    status = FAILED, message = "Plugin failed to load: " + (f.load_error.empty() ? "Unknown error" : f.load_error);
  } else if (!f.process_healthy) {
    status = FAILED, message = "Plugin host crashed or is not running.";
  }
  return preflight_section(status, message,
                           Json{{"Plugin_Selected", f.selected},
                                {"Plugin_Loaded", f.loaded},
                                {"Process_Healthy", f.process_healthy},
                                {"Is_VST2", f.is_vst2}});
}

Json audio_engine_section(const PreflightRequest& r, const AudioDeviceFacts& device, const Json& underruns_value) {
  const bool rate_valid = r.sample_rate == 44100 || r.sample_rate == 48000 || r.sample_rate == 96000;
  const bool buffer_valid = r.blocksize == 128 || r.blocksize == 256 || r.blocksize == 512 || r.blocksize == 1024 ||
                            r.blocksize == 2048;
  // Null counts as no underruns. A value that isn't a number also counts as zero for the grading,
  // but it is passed on unchanged in the details.
  const Json underruns = underruns_value.is_null() ? Json(0) : underruns_value;
  const double underrun_count = underruns.is_number() ? underruns.get<double>() : 0.0;
  // One buffer's length in time: 1024 samples at 48000 Hz give 1024 / 48000 * 1000 = 21.33 ms. The
  // guard avoids dividing by zero, since an invalid rate is still described in the details.
  const double latency_ms =
      r.sample_rate > 0 ? static_cast<double>(r.blocksize) / static_cast<double>(r.sample_rate) * 1000.0 : 0.0;
  std::string engine = "Good";
  // Ten underruns are still a warning and eleven are critical. A block size of 1024 or 2048 is
  // valid but grades as a warning even without underruns.
  if (underrun_count > 10) {
    engine = "Critical";
  } else if (underrun_count > 0 || r.blocksize > 512) {
    engine = "Warning";
  }

  std::string status = PASSED;
  std::string message = "Audio engine configured and active.";
  // Invalid settings are reported before the grade. Within the warning grade, underruns go before
  // the high buffer size, so with 3 underruns at 1024 samples the message is about the underruns.
  if (!device.active) {
    status = FAILED, message = "No active audio output device found.";
  } else if (!rate_valid) {
    status = FAILED, message = "Invalid sample rate: " + std::to_string(r.sample_rate) + " Hz.";
  } else if (!buffer_valid) {
    status = FAILED, message = "Invalid buffer blocksize: " + std::to_string(r.blocksize) + " samples.";
  } else if (engine == "Critical") {
    status = FAILED, message = "Audio engine critical: excessive underruns (" + value_text(underruns) + ").";
  } else if (engine == "Warning" && underrun_count > 0) {
    status = WARNING,
    message = "Audio underruns detected (" + value_text(underruns) + "). Consider increasing buffer size.";
  } else if (engine == "Warning") {
    status = WARNING, message = "High buffer size (" + std::to_string(r.blocksize) + ") results in higher latency (" +
                                one_decimal(latency_ms) + "ms).";
  }
  return preflight_section(status, message,
                           Json{{"Audio_Device_Active", device.active},
                                {"Device_Name", device.device_name},
                                {"Sample_Rate_Valid", rate_valid},
                                {"Buffer_Size_Valid", buffer_valid},
                                {"Underruns", underruns},
                                {"Estimated_Latency_ms", round_to(latency_ms, 2)},
                                {"Engine_Status", engine}});
}

RangeFacts range_facts(const PreflightRequest& r) {
  // The three facts are independent. A range of 60 to 40 has valid ends but a wrong order, while
  // 130 to 140 has a valid order but invalid ends. 0 and 127 are both allowed, and a single note
  // is a valid range.
  return RangeFacts{0 <= r.range_start && r.range_start <= 127, 0 <= r.range_end && r.range_end <= 127,
                    r.range_start <= r.range_end};
}

Json config_section(const PreflightRequest& r) {
  const RangeFacts range = range_facts(r);
  const bool every_valid = 1 <= r.sample_every && r.sample_every <= 24;
  const bool layers_valid = r.velocity_layers >= 1;
  const bool rr_valid = r.round_robin >= 1;
  const bool sustain_valid = 0.1 <= r.sustain_seconds && r.sustain_seconds <= 30.0;
  const bool release_valid = 0.0 <= r.release_seconds && r.release_seconds <= 30.0;
  // A loop mode together with one-shot is harmless, as the loop is ignored, so it is tested last
  // and only warns. Any real fault in the configuration hides this message, but the detail still
  // records the conflict.
  const bool loop_conflict = r.one_shot && r.auto_loop_mode != "None";

  std::string status = PASSED;
  std::string message = "Sampling configurations validated successfully.";
  if (!range.all()) {
    status = FAILED,
    message = "Invalid note range: " + std::to_string(r.range_start) + " to " + std::to_string(r.range_end) + ".";
  } else if (!every_valid) {
    status = FAILED, message = "Invalid step size: " + std::to_string(r.sample_every) + ".";
  } else if (!layers_valid) {
    status = FAILED, message = "At least one velocity layer is required.";
  } else if (!rr_valid) {
    status = FAILED, message = "Round robin must be 1 or greater.";
  } else if (!sustain_valid) {
    status = FAILED, message = "Sustain time must be between 0.1 and 30 seconds.";
  } else if (!release_valid) {
    status = FAILED, message = "Release time must be between 0.0 and 30 seconds.";
  } else if (loop_conflict) {
    status = WARNING, message = "Loop mode is configured, but ignored because One Shot is active.";
  }
  return preflight_section(status, message,
                           Json{{"Range_Start_Valid", range.start_valid},
                                {"Range_End_Valid", range.end_valid},
                                {"Range_Order_Valid", range.order_valid},
                                {"Sample_Every_Valid", every_valid},
                                {"Velocity_Layers_Valid", layers_valid},
                                {"Round_Robin_Valid", rr_valid},
                                {"Sustain_Valid", sustain_valid},
                                {"Release_Valid", release_valid},
                                {"One_Shot_Loop_Conflict", loop_conflict}});
}

OutputFacts probe_output_folder(const PreflightRequest& r) {
  OutputFacts f;
  const std::string trimmed = strip(r.output_dir);
  f.dir_valid = !trimmed.empty();
  const std::string name = strip(r.project_name);
  // The name is stripped only to see whether anything is left; the forbidden characters are
  // searched in the name as given. This is settled before the early return, so output_section can
  // judge the name even without a folder.
  f.project_name_valid = !name.empty() && r.project_name.find_first_of("\\/*?:\"<>|") == std::string::npos;
  if (!f.dir_valid) return f;

  const fs::path folder(expand_user(trimmed));  // a failure here is not a folder fact
  // A system or key folder no route may write into is not writable, and is
  // never made to find that out.
  if (app::sensitive_root_refusal(folder.string())) return f;
  try {
    // Each fact is set only after its step has succeeded, so the point of failure shows in the
    // facts. If the probe file can't be written, the folder counts as existing but not writable.
    // Folders that are already there cause no error here or for "Samples".
    fs::create_directories(folder);
    f.exists = exists_follow(folder.string());
    write_probe_file(folder);
    f.writable = true;
    fs::create_directory(folder / "Samples");
    f.samples_creatable = exists_follow((folder / "Samples").string());
  } catch (const std::exception&) {
    // The facts stand as far as they were set.
  }
  return f;
}

Json output_section(const OutputFacts& f) {
  std::string status = PASSED;
  std::string message = "Output folder structure is verified and writable.";
  // The facts build on each other, so the earliest false one names the cause. A folder that
  // couldn't be created is also not writable, but only the first of these is reported.
  if (!f.project_name_valid) {
    status = FAILED, message = "Project name is empty or contains illegal characters.";
  } else if (!f.dir_valid) {
    status = FAILED, message = "Output directory is not specified.";
  } else if (!f.exists) {
    status = FAILED, message = "Output directory does not exist and cannot be created.";
  } else if (!f.writable) {
    status = FAILED, message = "Output directory is not writable.";
  } else if (!f.samples_creatable) {
    status = FAILED, message = "Samples folder cannot be created in the output directory.";
  }
  return preflight_section(status, message,
                           Json{{"Output_Folder_Exists", f.exists},
                                {"Output_Folder_Writable", f.writable},
                                {"Project_Name_Valid", f.project_name_valid},
                                {"Samples_Folder_Creatable", f.samples_creatable}});
}

// Failed is the starting state on purpose: when the render is skipped or stops early, the
// untouched sections keep the verdict at "Not Ready". The input gain is the one fact known without
// a render and is checked here, from -48 to 12 dB inclusive.
RenderSections render_sections_not_run(double input_gain_db) {
  RenderSections s;
  s.test_sampling = preflight_section(FAILED, "Test render did not run.",
                                      Json{{"WAV_Written", false},
                                           {"WAV_Read_Back", false},
                                           {"Not_Silent", false},
                                           {"No_Clipping", false},
                                           {"Temp_File_Deleted", false}});
  s.levels = preflight_section(FAILED, "Levels analysis did not run.",
                               Json{{"Input_Gain_Valid", -48.0 <= input_gain_db && input_gain_db <= 12.0},
                                    {"Peak_Level_Detected_dB", -90.0},
                                    {"No_Clipping", false},
                                    {"Signal_Too_Low", false}});
  s.midi_preview = preflight_section(FAILED, "MIDI trigger checks did not run.",
                                     Json{{"Note_On_Works", false},
                                          {"Note_Off_Works", false},
                                          {"Test_Note_Plays", false},
                                          {"No_Stuck_Notes", false},
                                          {"Meter_Receives_Signal", false}});
  s.export_checks = preflight_section(FAILED, "Export generator checks did not run.",
                                      Json{{"SFZ_Generatable", false},
                                           {"Region_Metadata_Valid", false},
                                           {"Paths_Valid", false},
                                           {"WAV_Metadata_Supported", false}});
  return s;
}

std::int64_t preflight_test_note(const PreflightRequest& r) {
  // Converted to double before adding, so extreme values can't overflow the integer sum. A range
  // of 36 to 97 gives 66.5 and so note 66.
  const double mean = (static_cast<double>(r.range_start) + static_cast<double>(r.range_end)) / 2.0;
  return static_cast<std::int64_t>(std::trunc(mean));
}

void run_preflight_test_render(const PreflightRequest& request, const RangeFacts& range, RenderSections& sections,
                               const PreflightRenderOptions& options) {
  const std::int64_t test_note = preflight_test_note(request);
  const Json plugin_state = live_plugin_state(options);
  // value_or evaluates its argument even when the option is set, so the live worker's lock is
  // taken here in either case and must not be held by the caller.
  const Json worker_request{{"plugin_path", request.path},
                            {"output_dir", expand_user(strip(request.output_dir))},
                            {"sample_rate", options.sample_rate.value_or(live_sample_rate())},
                            {"input_gain_db", request.input_gain_db},
                            {"test_note", test_note},
                            {"plugin_state", plugin_state}};
  const double timeout_s = options.timeout_s.value_or(sampling::plugin_load_budget(request.path).first);

  OneShotResult run;
  // Building the command is inside the try as well, so a worker that can't be put together and one
  // that can't be started are reported the same way.
  try {
    OneShotSpec spec;
    spec.argv = options.command.empty()
                    ? sampling::host_worker_cmd("preflight", plugins::plugin_launch_cmd(request.path),
                                                {sampling::worker_runtime_marker()})
                    : options.command;
    spec.env = runtime::worker_env();
    spec.cwd = current_executable().parent_path();
    spec.input = to_json_text(worker_request, JsonStyle::Protocol);
    // The budget is in seconds with a fraction and is cut to whole milliseconds, so 2.5 becomes
    // 2500.
    spec.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000.0));
    spec.term_grace = std::chrono::milliseconds(static_cast<long long>(options.term_grace_s * 1000.0));
    run = run_one_shot(spec);
  } catch (const std::exception& e) {
    set_status(sections.test_sampling, FAILED, std::string("Failed to run preflight worker: ") + e.what());
    return;
  }

  // Asked before the exit status, so that a worker stopped for taking too long is reported as a
  // time-out and not as a crash.
  if (run.timed_out) {
    set_status(sections.test_sampling, FAILED,
               "Plugin test render timed out (took > " + std::to_string(static_cast<long long>(timeout_s)) +
                   "s). This indicates a stuck or freezing VST.");
    return;
  }
  if (run.exit_status != 0 || run.exit_signal) {
    const std::string worker_err = worker_message(run.out);
    std::string message;
    // The worker's own message says most about the cause, so it is preferred. Without one, the
    // exit code and the error output are all there is to show.
    if (!worker_err.empty()) {
      message = "Preflight worker failed: " + worker_err;
    } else {
      const std::string err = strip(run.err);
      message = "Preflight worker exited with code " + exit_code_text(run) + ". " +
                (err.empty() ? "(no output \xE2\x80\x94 possible import error or crash before handler)" : err);
    }
    set_status(sections.test_sampling, FAILED, message);
    return;
  }

  try {
    const Json reply = parse_json(strip(run.out));
    if (!reply.is_object()) throw ValueError("the reply is not an object: " + value_repr(reply));
    const Json* status = find_key(reply, "status");
    // A clean exit isn't enough: the reply itself must say it passed. A missing status, or one
    // that isn't text, counts as a failure.
    if (status == nullptr || !status->is_string() || status->get<std::string>() != PASSED) {
      const Json* message = find_key(reply, "message");
      const std::string text =
          message == nullptr ? "None" : (message->is_string() ? message->get<std::string>() : value_text(*message));
      set_status(sections.test_sampling, FAILED, "Preflight worker failed: " + text);
      return;
    }
    const Json* details_v = find_key(reply, "details");
    // Missing details are treated as an empty object, so the fallbacks apply: the peak becomes -90
    // dB and the test section ends as silence.
    const Json details = details_v == nullptr ? Json::object() : *details_v;
    if (!details.is_object()) throw ValueError("'details' is not an object: " + value_repr(details));
    // Computed on copies, so a reply that fails half-way changes nothing.
    RenderSections updated = sections;
    apply_passed_reply(details, request, range, updated);
    sections = std::move(updated);
  } catch (const std::exception& e) {
    set_status(sections.test_sampling, FAILED, std::string("Failed to parse preflight worker output: ") + e.what());
  }
}

std::string preflight_verdict(const Json& checks) {
  bool warned = false;
  for (const auto& [name, section] : checks.items()) {
    const std::string status = section.value("status", "");
    // One failure decides the result, so the loop can stop there. A warning can't, because a later
    // section may still have failed, and the order of the sections therefore doesn't affect the
    // verdict.
    if (status == FAILED) return "Not Ready";
    if (status == WARNING) warned = true;
  }
  return warned ? "Ready with Warnings" : "Ready to Sample";
}

Json run_preflight_check(const Json& payload, const PreflightRenderOptions& options) {
  const PreflightRequest request = preflight_request_from(payload);
  // The probe creates the folder, a file and "Samples" in it: only where a
  // sampling run could write, which a relative name (the backend's working
  // folder) never is.
  app::refuse_relative_output_folder(request.output_dir);
  // Both checks have to come before probe_output_folder, and a refusal here ends the request with
  // an exception instead of a failed section.
  app::require_writable_folder(request.output_dir);
  devices::ensure_audio_device_library();

  // The plug-in.
  PluginFacts plugin;
  plugin.selected = !request.path.empty() && request.path != "None";
  plugin.is_vst2 = ends_with(to_lower(request.path), ".vst");
  const Json load_status = app::plugin_load_status().get();
  // Being ready is not enough, since the status may belong to a plug-in loaded earlier. The path
  // must match the request exactly.
  plugin.loaded = load_status.value("state", "") == "ready" && load_status.value("path", "") == request.path;
  if (const Json* e = find_key(load_status, "error"); e != nullptr && e->is_string()) {
    plugin.load_error = e->get<std::string>();
  }
  bool live_holds_path = false;
  {
    // Both facts are read under one lock, so they describe the same moment. The block ends before
    // the render, which takes this lock again through live_sample_rate.
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    plugin.process_healthy = live.proc != nullptr && live.proc->running();
    live_holds_path = live.path.has_value() && *live.path == request.path;
  }

  // The audio output.
  AudioDeviceFacts device;
  try {
    const devices::AudioSystemSnapshot snapshot = devices::read_audio_system_snapshot();
    // A negative index or one past the end of the list means no usable default output. The sign is
    // tested first because the cast would turn a negative index into a huge one.
    if (snapshot.default_output >= 0 && static_cast<std::size_t>(snapshot.default_output) < snapshot.devices.size()) {
      device.active = true;
      device.device_name = snapshot.devices[static_cast<std::size_t>(snapshot.default_output)].name;
    }
  } catch (const std::exception& e) {
    // A failed device query doesn't end the check. The device stays inactive, which fails the
    // audio section, and the error text appears as the device name.
    device.device_name = std::string("Error: ") + e.what();
  }
  const Json engine_status = app::plugin_engine_status().get();
  const Json* underruns = find_key(engine_status, "underruns");

  const Json plugin_record = plugin_section(plugin);
  const Json engine_record = audio_engine_section(request, device, underruns == nullptr ? Json(0) : *underruns);
  const Json config_record = config_section(request);
  const OutputFacts output = probe_output_folder(request);
  const Json output_record = output_section(output);

  RenderSections render = render_sections_not_run(request.input_gain_db);
  // The live worker must hold the same plug-in, as the render is given the live state and rate.
  // The configuration isn't part of the condition, so an invalid note range is reported in its own
  // section and doesn't stop the render.
  if (plugin.loaded && output.writable && output.project_name_valid && live_holds_path) {
    // A refusal changes only the test section, giving the reason there. The other three render
    // sections keep their "did not run" messages.
    if (auto reason = plugins::restore_refusal(request.path, true)) {
      set_status(render.test_sampling, FAILED, "The plug-in may not be loaded for the test render: " + *reason);
    } else {
      run_preflight_test_render(request, range_facts(request), render, options);
    }
  }

  Json checks{{"plugin", plugin_record},
              {"audio_engine", engine_record},
              {"midi_preview", std::move(render.midi_preview)},
              {"levels", std::move(render.levels)},
              {"config", config_record},
              {"output", output_record},
              {"test_sampling", std::move(render.test_sampling)},
              {"export", std::move(render.export_checks)}};
  // Computed before the return statement, which moves the checks away.
  const std::string verdict = preflight_verdict(checks);
  return Json{{"status", verdict}, {"checks", std::move(checks)}};
}

void install_preflight_route() {
  // The route runs with the default options, so the command, time-out, state and sample rate come
  // from the program and its live worker. The HTTP request itself is not used.
  app::bind_json_route_handler("run_preflight_check",
                               [](const Json& payload, http::Request&) { return run_preflight_check(payload); });
}

}  // namespace qm::api
