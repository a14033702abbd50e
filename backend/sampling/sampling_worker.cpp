/*
 * Reads one JSON payload from an input stream, loads the plug-in it names, renders, and answers
 * with JSON records through an emit function. The batch entry hands the whole payload to
 * render_sampling_batch, while the shard entry fills a parameter set itself and renders jobs that
 * were already worked out. Both parse in one try block and work in a second, and that split
 * decides the exit status. Failures leave as a detailed report on standard error and a short error
 * record. Callers can replace the loader, the sampler and the emit function through
 * WorkerServices.
 */
#include "sampling/sampling_worker.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <typeinfo>

#include <openssl/evp.h>

#include "runtime/parent_watch.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace qm::sampling {

namespace {

// Created on first use and shared by every call to emit; lines from concurrent threads can only be
// kept apart if they all pass through this one writer. The 1 is the descriptor of standard output.
JsonLinesWriter& stdout_writer() {
  static JsonLinesWriter writer(1);
  return writer;
}

Json error_record(const std::string& text) {
  Json r = Json::object();
  r["type"] = "error";
  r["error"] = text;
  return r;
}

// Reads up to end of stream, so a worker fed by a pipe waits here until the other side closes its
// end.
std::string read_all(std::istream& input) {
  return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// The reader's description of a fault, without the library's own prefix.
std::string parse_fault(const std::exception& e) {
  // Only text that starts with the library's prefix is cut, just past the first "] ":
  // "[json.exception.x] bad value" becomes "bad value". Any other message passes through whole,
  // even if it contains a bracket.
  std::string what = e.what();
  auto bracket = what.find("] ");
  if (what.rfind("[json.exception", 0) == 0 && bracket != std::string::npos) what = what.substr(bracket + 2);
  return what;
}

// Sends the same failure two ways: the multi-line report goes to standard error, because standard
// output carries one record per line, and the summary goes out as an error record.
void report_failure(const std::exception& e, const EmitFn& out) {
  std::cerr << failure_report(e);
  std::cerr.flush();
  out(error_record(failure_summary_line(e)));
}

std::int64_t sample_rate_of(const Json& payload) { return strict_int(value_default(payload, "sample_rate", 48000)); }

void require_object(const Json& payload, const char* what) {
  if (!payload.is_object()) throw TypeError(std::string(what) + " must be a JSON object");
}

// A shard outlives nothing: once the process that started it is gone, no
// one reads its lines or promotes its files.
void watch_parent() {
  // Read before the thread starts, so the loop compares against the parent present at the time of
  // the call. The check runs once a second, so the process can outlive its parent by about that
  // long.
  pid_t initial = ::getppid();
  std::thread([initial] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (runtime::parent_is_gone(initial)) {
        std::cerr << "[SAMPLING SHARD] parent process is gone; stopping" << std::endl;
        // Ends the process at once, without static destructors or exit handlers, since the main
        // thread may still be rendering with the objects those would tear down.
        std::_Exit(WORKER_EXIT_FAILED);
      }
    }
  }).detach();
}

// Standard base64 with padding.
std::string base64_encode(const std::string& bytes) {
  // Every 3 bytes, or part of 3, become 4 characters, and EVP_EncodeBlock also writes a
  // terminating zero, hence the extra byte. For 4 input bytes the buffer is 4 * 2 + 1 = 9; the
  // call returns 8, and the resize drops the terminator.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

void emit(const Json& message) { stdout_writer().write(message); }

std::string failure_kind(const std::exception& e) {
  // typeid on a reference to a polymorphic type gives the type actually thrown, so a caller that
  // caught std::exception still learns the specific kind.
  const char* mangled = typeid(e).name();
  int status = 0;
  // The demangler returns memory from malloc, so the pointer is released with std::free. If
  // demangling fails, the mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  auto colon = name.rfind("::");
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

std::string failure_summary_line(const std::exception& e) {
  std::string message = e.what();
  std::string kind = failure_kind(e);
  return strip(message.empty() ? kind : kind + ": " + message);
}

std::string failure_report(const std::exception& e) {
  std::string out = "Failure report:\n  " + failure_kind(e) + ": " + e.what() + "\n";
  const std::exception* current = &e;
  while (current != nullptr) {
    // A cause exists only if the exception was thrown with std::throw_with_nested or otherwise
    // derives from std::nested_exception. The nested_ptr check matters because rethrow_nested
    // terminates the program when nothing is stored.
    const auto* nested = dynamic_cast<const std::nested_exception*>(current);
    if (nested == nullptr || !nested->nested_ptr()) break;
    try {
      nested->rethrow_nested();
    } catch (const std::exception& cause) {
      out += "  caused by " + failure_kind(cause) + ": " + cause.what() + "\n";
      // Only the first level can be walked safely after the catch ends.
      break;
    } catch (...) {
      out += "  caused by a failure of unknown kind\n";
      break;
    }
  }
  return out;
}

int run_batch(std::istream& input, const WorkerServices& services) {
  // Taken before the input is read, so the start time handed to the batch also covers waiting for
  // the payload and parsing it.
  double t_worker_start = wall_seconds();
  EmitFn out = services.emit ? services.emit : EmitFn(emit);
  Json payload;
  try {
    payload = parse_json(read_all(input));
  } catch (const std::exception& e) {
    out(error_record("Invalid sampling payload: " + parse_fault(e)));
    return WORKER_EXIT_BAD_INPUT;
  }
  try {
    // Valid JSON that is not an object, such as a list, fails inside this second try and ends with
    // WORKER_EXIT_FAILED; WORKER_EXIT_BAD_INPUT is kept for text that cannot be parsed.
    require_object(payload, "sampling payload");
    if (!truthy(find_key(payload, "path")) || !truthy(find_key(payload, "output_dir")) ||
        !truthy(find_key(payload, "project_name"))) {
      throw ValueError("Missing required fields: path, output_dir, or project_name");
    }
    std::int64_t sample_rate = sample_rate_of(payload);
    std::string path = value_text(payload["path"]);
    const Json* state = find_key(payload, "plugin_state");
    std::optional<std::string> state_text;
    // Only a missing or null state counts as no state here; any other value is turned into text
    // and passed to the loader.
    if (state != nullptr && !state->is_null()) state_text = value_text(*state);
    PreparedPlugin prepared = services.load_plugin
                                  ? services.load_plugin(path, state_text, static_cast<double>(sample_rate))
                                  : load_and_prepare_plugin(path, state_text, static_cast<double>(sample_rate));
    BatchOptions options;
    options.t_worker_start = t_worker_start;
    const Json* capture = find_key(payload, "state_capture_time");
    options.state_capture_time = capture != nullptr && truthy(*capture) ? strict_real(*capture) : 0.0;
    options.reloaded = true;
    options.services = services.batch;
    render_sampling_batch(BatchInstrument::of(prepared), payload, prepared.latency_samples, prepared.state_restored,
                          out, std::move(options));
    return WORKER_EXIT_OK;
  } catch (const std::exception& e) {
    report_failure(e, out);
    return WORKER_EXIT_FAILED;
  }
}

int run_shard(std::istream& input, const WorkerServices& services) {
  // Start of the shard_wall figure, which therefore includes reading the payload and loading the
  // plug-in as well as rendering.
  double start = wall_seconds();
  EmitFn out = services.emit ? services.emit : EmitFn(emit);
  Json payload;
  try {
    payload = parse_json(read_all(input));
  } catch (const std::exception& e) {
    out(error_record("Invalid shard payload: " + parse_fault(e)));
    return WORKER_EXIT_BAD_INPUT;
  }
  try {
    require_object(payload, "shard payload");
    Json jobs = value_or(payload, "precomputed_jobs", Json::array());
    // A shard does not plan jobs of its own, so a missing, empty or non-array list is an error
    // rather than a run with nothing to do.
    if (!jobs.is_array() || jobs.empty()) throw ValueError("Shard payload has no precomputed_jobs");

    std::optional<std::string> state_text;
    const Json* state = find_key(payload, "plugin_state");
    if (state != nullptr && truthy(*state)) {
      state_text = value_text(*state);
    } else if (const Json* file = find_key(payload, "plugin_state_file"); file != nullptr && truthy(*file)) {
      // The file holds raw bytes while an inline plugin_state is already text, so the bytes are
      // encoded to give the loader text in either case. An inline state wins when both are
      // present.
      state_text = base64_encode(read_file(value_text(*file)));
    }
    std::int64_t sample_rate = sample_rate_of(payload);
    const Json* bs = find_key(payload, "blocksize");
    std::int64_t blocksize = bs != nullptr && truthy(*bs) ? strict_int(*bs) : 0;
    // Applied before the plug-in is loaded. A missing or non-positive size leaves the current
    // setting alone.
    if (blocksize > 0) set_offline_block_samples(static_cast<int>(blocksize));

    const Json* path = find_key(payload, "path");
    std::string path_text = path != nullptr && !path->is_null() ? value_text(*path) : "";
    PreparedPlugin prepared = services.load_plugin
                                  ? services.load_plugin(path_text, state_text, static_cast<double>(sample_rate))
                                  : load_and_prepare_plugin(path_text, state_text, static_cast<double>(sample_rate));

    ProgressCallback cb = [&out](std::int64_t current, std::int64_t total, const std::string& note_name,
                                 std::int64_t velocity, double peak_db) {
      // The closing "Complete" call is not a note; the shard_complete record announces the end
      // instead.
      if (note_name == "Complete") return;
      Json r = Json::object();
      r["type"] = "progress";
      r["current"] = current;
      r["total"] = total;
      r["note_name"] = note_name;
      r["velocity"] = velocity;
      r["peak_db"] = peak_db;
      out(r);
    };
    std::string cancel_file;
    if (const Json* c = find_key(payload, "cancel_file"); c != nullptr && truthy(*c)) cancel_file = value_text(*c);
    // Cancelling is signalled by the existence of a file. symlink_status does not follow links, so
    // a dangling link counts too, and the error code overload reports a failed lookup as "not
    // there" instead of throwing into the render. Without a path the check is an empty function.
    BatchCancel cancel(cancel_file.empty() ? std::function<bool()>{} : std::function<bool()>([cancel_file] {
      std::error_code ec;
      return std::filesystem::exists(std::filesystem::symlink_status(cancel_file, ec));
    }));

    // Falls back for a value that is not truthy as well as for a missing key, unlike the two
    // helpers below, which leave that choice to value_default.
    auto int_or = [&](std::string_view key, std::int64_t fallback) {
      const Json* v = find_key(payload, key);
      return v != nullptr && truthy(*v) ? strict_int(*v) : fallback;
    };
    auto real_default = [&](std::string_view key, double fallback) {
      return strict_real(value_default(payload, key, fallback));
    };
    auto flag_default = [&](std::string_view key, bool fallback) {
      return truthy(value_default(payload, key, fallback));
    };
    std::vector<Json> failed_jobs;
    std::vector<Json> ambience_files;
    SamplePluginParams p;
    p.replace_existing = flag_default("replace_existing", false);
    p.plugin_path = path_text;
    p.output_dir = value_text(value_default(payload, "output_dir", ""));
    p.project_name = value_text(value_default(payload, "project_name", ""));
    p.start_note = int_or("start_note", 36);
    p.end_note = int_or("end_note", 84);
    p.step_size = int_or("step_size", 6);
    p.velocities = value_or(payload, "velocities", Json::array({127}));
    p.sustain_time = real_default("sustain_time", 1.0);
    p.release_time = real_default("release_time", 0.5);
    p.sample_rate = sample_rate;
    p.bit_depth = value_text(value_default(payload, "bit_depth", "24"));
    p.round_robins = strict_int(value_default(payload, "round_robins", 1));
    p.auto_loop_mode = value_default(payload, "auto_loop_mode", "None");
    p.auto_loop_start_pct = real_default("auto_loop_start_pct", 40.0);
    p.auto_loop_end_pct = real_default("auto_loop_end_pct", 90.0);
    p.loop_crossfade_pct = real_default("loop_crossfade_pct", 20.0);
    p.one_shot = flag_default("one_shot", false);
    p.input_gain_db = real_default("input_gain_db", 0.0);
    p.auto_tail_detect = flag_default("auto_tail_detect", true);
    p.max_tail_seconds = value_default(payload, "max_tail_seconds", nullptr);
    p.channels = value_default(payload, "channels", "Auto");
    p.trim_silence = flag_default("trim_silence", false);
    p.trim_threshold = real_default("trim_threshold", -60.0);
    p.use_zero = flag_default("use_zero", false);
    p.mode = value_default(payload, "mode", "automatic");
    p.naming_style = value_default(payload, "naming_style", "project_note_vel");
    p.add_release = flag_default("add_release", true);
    MidiPerformanceSettings::from_payload(payload).apply(p);
    p.kontakt_loop_capture = value_default(payload, "kontakt_loop_capture", nullptr);
    // A borrowed pointer: prepared keeps ownership and has to stay alive through the run and the
    // profile reads after it.
    p.plugin = prepared.renderer.get();
    p.plugin_latency_samples = prepared.latency_samples;
    p.plugin_state_restored = prepared.state_restored;
    p.preserve_plugin_state = true;
    // The regions travel back in the shard_complete record, so this run returns them and leaves
    // project files unwritten.
    p.write_project_files = false;
    p.return_regions = true;
    p.progress_callback = cb;
    p.precomputed_jobs = jobs;
    p.unify_adsr = false;
    p.should_cancel = [&cancel] { return cancel(); };
    // The sampler fills these two local vectors through pointers; they are read only after the run
    // returns.
    p.failed_jobs_out = &failed_jobs;
    p.ambience_files_out = &ambience_files;
    SamplePluginFn run = services.batch.sample_plugin ? services.batch.sample_plugin : SamplePluginFn(sample_plugin);
    SampleRunResult result = run(std::move(p));

    PluginProfile& profile = plugin_profile(*prepared.renderer);
    Json stats = Json::object();
    // Cancellation is reported as a flag in the statistics: if the run returns normally, the shard
    // still sends shard_complete and ends with WORKER_EXIT_OK.
    stats["cancelled"] = cancel.hit();
    stats["render_time"] = profile.render_time_total.load();
    stats["write_time"] = profile.write_time_total.load();
    stats["audio_seconds"] = profile.audio_seconds_total.load();
    stats["samples_written"] = profile.samples_written_total.load();
    stats["load_time"] = profile.load_time.load();
    stats["warmup_time"] = profile.warmup_time.load();
    stats["shard_wall"] = wall_seconds() - start;
    Json done = Json::object();
    done["type"] = "shard_complete";
    done["regions"] = Json(result.regions);
    done["stats"] = stats;
    // The parent reports these with the batch: a take that failed in a
    // shard must not vanish from the batch's result.
    done["failed_jobs"] = Json(failed_jobs);
    done["ambience_files"] = Json(ambience_files);
    out(done);
    return WORKER_EXIT_OK;
  } catch (const std::exception& e) {
    report_failure(e, out);
    return WORKER_EXIT_FAILED;
  }
}

int sampling_worker_main(const std::vector<std::string>& argv) {
  // The search skips the first entry, the module name. The empty check keeps the start iterator
  // from moving past the end.
  bool shard = std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), "--shard") != argv.end();
  if (shard) {
    watch_parent();
    return run_shard(std::cin);
  }
  return run_batch(std::cin);
}

}  // namespace qm::sampling
