#include "sampling/batch/sampling_worker.hpp"

#include <cxxabi.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <typeinfo>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "runtime/parent_watch.hpp"
#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "sampling/legato/legato_run.hpp"
#include "sampling/batch/sampling_parallel.hpp"
#include "sampling/engine/run_debris.hpp"
#include "sampling/engine/sampling_settings.hpp"
#include "sampling/engine/wav_write.hpp"
#include "sampling/engine/worker_input.hpp"
#include "sampling/batch/shard_plan.hpp"

namespace qm::sampling {

namespace {

Json error_record(const std::string& text) {
  Json r = Json::object();
  r["type"] = "error";
  r["error"] = text;
  return r;
}

// In blocks: read a character at a time, a shard's payload of a few hundred
// jobs took 1.5-2.5 ms before the shard could load its plug-in.
std::string read_all(std::istream& input) {
  std::string text;
  char block[1 << 16];
  while (input.read(block, sizeof block) || input.gcount() > 0)
    text.append(block, static_cast<std::size_t>(input.gcount()));
  return text;
}

// The reader's description of a fault, without the library's own prefix.
std::string parse_fault(const std::exception& e) {
  std::string what = e.what();
  auto bracket = what.find("] ");
  if (what.rfind("[json.exception", 0) == 0 && bracket != std::string::npos) what = what.substr(bracket + 2);
  return what;
}

void report_failure(const std::exception& e, const EmitFn& out) {
  std::cerr << failure_report(e);
  std::cerr.flush();
  out(error_record(failure_summary_line(e)));
}

// The last record is out, and the plug-in goes the proper way: the batch's
// records, jobs and payload (tens of thousands of small blocks) and the
// statics hold nothing the output still needs, and the exit takes them at
// once instead of freeing them block by block while the parent waits.
[[noreturn]] void end_process(PreparedPlugin& prepared, int status) {
  prepared.renderer.reset();
  prepared.plugin.reset();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The exit below skips the leak check a normal exit runs; what the batch
  // still holds is reachable from here, so only real leaks show.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

PreparedPlugin load(const WorkerServices& services, const std::string& path, const std::optional<std::string>& state,
                    std::int64_t sample_rate, bool share_of_run = false) {
  return services.load_plugin ? services.load_plugin(path, state, static_cast<double>(sample_rate))
                              : load_and_prepare_plugin(path, state, static_cast<double>(sample_rate),
                                                        PluginLoaders::hosting_library(), share_of_run);
}

// A shard stops at its next take once the parent creates its cancel file.
std::function<bool()> shard_cancel_test(const std::string& cancel_file) {
  if (cancel_file.empty()) return {};
  return [cancel_file] {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(cancel_file, ec));
  };
}

// A shard's progress in its own step counts; the parent relays it with the
// batch's counts.
ProgressCallback progress_relay(const EmitFn& out) {
  return [out](std::int64_t current, std::int64_t total, const std::string& note_name, std::int64_t velocity,
               double peak_db) {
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
}

// The run of a shard's share: the batch's sustain settings on the shard's
// own instance, its jobs given, the regions handed back to the parent.
SamplePluginParams shard_run_params(const SamplingSettings& s, const PreparedPlugin& prepared,
                                    ProgressCallback progress) {
  SamplePluginParams p = SamplePluginParams::from_settings(s);
  p.plugin_path = s.path.is_null() ? "" : value_text(s.path);
  p.plugin = prepared.renderer.get();
  p.plugin_latency_samples = prepared.latency_samples;
  p.plugin_state_restored = prepared.state_restored;
  p.progress_callback = std::move(progress);
  p.unify_adsr = false;
  p.share_of_run = true;
  return p;
}

// A run of `jobs` on the shard's instance, its failed jobs, ambience files
// and job starts reported into the shard's own lists.
SamplePluginParams shard_jobs_params(const ShardSettings& shard, const PreparedPlugin& prepared, const EmitFn& out,
                                     BatchCancel& cancel, const std::function<void(std::size_t, const Json&)>& announce,
                                     std::vector<Json> jobs, std::vector<Json>& failed_jobs,
                                     std::vector<Json>& ambience_files) {
  SamplePluginParams p = shard_run_params(shard.sampling, prepared, progress_relay(out));
  p.precomputed_jobs = std::move(jobs);
  p.private_output = shard.private_output;
  p.should_cancel = [&cancel] { return cancel(); };
  p.failed_jobs_out = &failed_jobs;
  p.job_started = announce;
  p.ambience_files_out = &ambience_files;
  return p;
}

// The sampling run a shard calls: the real one unless a test put another.
SamplePluginFn shard_sample_fn(const WorkerServices& services) {
  return services.batch.sample_plugin ? services.batch.sample_plugin : SamplePluginFn(sample_plugin);
}

void require_object(const Json& payload, const char* what) {
  if (!payload.is_object()) throw TypeError(std::string(what) + " must be a JSON object");
}

// A shard of a round whose groups of jobs go to whichever shard is free:
// its jobs are the round's, and it takes groups of them through the claims
// file until none is left. Read, claims file included, before the plug-in
// loads: a payload this shard cannot follow ends it before it renders.
struct SharedWork {
  std::vector<JobGroup> groups;
  std::vector<GroupRange> shares;
  std::size_t share = 0;
  std::optional<GroupClaims> claims;

  static std::optional<SharedWork> from_payload(const Json& payload, std::size_t job_count) {
    const Json* work = find_key(payload, "shared_work");
    if (work == nullptr || work->is_null()) return std::nullopt;
    if (!work->is_object()) throw TypeError("shared_work must be a JSON object");
    SharedWork w;
    for (const Json& g : list_of(*work, "groups")) {
      const auto [first, count] = pair_of(g, "groups");
      if (count == 0 || first != (w.groups.empty() ? 0 : w.groups.back().first + w.groups.back().count))
        throw ValueError("shared_work groups must follow each other");
      w.groups.push_back(JobGroup{first, count});
    }
    if (w.groups.empty() || w.groups.back().first + w.groups.back().count != job_count)
      throw ValueError("shared_work groups must cover the jobs");
    for (const Json& r : list_of(*work, "shares")) {
      const GroupRange range = pair_of(r, "shares");
      if (range.first > range.second || range.second > w.groups.size())
        throw ValueError("shared_work shares must lie within the groups");
      w.shares.push_back(range);
    }
    const std::optional<std::size_t> share = whole(value_default(*work, "share", nullptr));
    if (!share || *share >= w.shares.size() || w.shares.size() > GroupClaims::MAX_SHARDS)
      throw ValueError("shared_work share is out of range");
    w.share = *share;
    const std::string claims = value_text(value_default(*work, "claims", ""));
    if (claims.empty()) throw ValueError("shared_work has no claims file");
    w.claims.emplace(GroupClaims::open(claims, w.groups.size()));
    return w;
  }

 private:
  static const Json& list_of(const Json& work, const char* key) {
    const Json* list = find_key(work, key);
    if (list == nullptr || !list->is_array()) throw ValueError(std::string("shared_work has no ") + key + " list");
    return *list;
  }
  // A JSON integer at least 0 (a negative one would wrap into a huge
  // index); nullopt for anything else. The parent writes plain integers.
  static std::optional<std::size_t> whole(const Json& value) {
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0) return std::nullopt;
    return static_cast<std::size_t>(value.get<std::int64_t>());
  }
  // Entries are [first, second] of whole numbers.
  static std::pair<std::size_t, std::size_t> pair_of(const Json& entry, const char* key) {
    const std::optional<std::size_t> first = entry.is_array() && entry.size() == 2 ? whole(entry[0]) : std::nullopt;
    const std::optional<std::size_t> second = first ? whole(entry[1]) : std::nullopt;
    if (!second) throw ValueError(std::string("shared_work ") + key + " must be pairs of whole numbers");
    return {*first, *second};
  }
};

// Waits for the report of a run of groups, if one is on its way; the
// seconds it took.
double wait_for_report(std::future<void>& reporting) {
  if (!reporting.valid()) return 0.0;
  const double t0 = wall_seconds();
  reporting.get();
  return wall_seconds() - t0;
}

// Renders groups of the round's jobs until none is left, each run of them
// into a folder of its own under the staging folder named by its first
// group, and reports each run as it ends: its takes are on disk by then, so
// the parent can move them into the output folder while this shard renders
// on, and has little left to read when it ends. Returns the seconds the
// shard waited for its earlier runs' takes to be synced and reported.
double render_shared_work(SharedWork& work, const ShardSettings& shard, const PreparedPlugin& prepared,
                          BatchCancel& cancel, const std::function<void(std::size_t, const Json&)>& announce,
                          const EmitFn& out, const WorkerServices& services) {
  GroupClaims& claims = *work.claims;
  SamplePluginFn run = shard_sample_fn(services);
  std::size_t next_own = 0;
  // One sync group for every run: a run ends without waiting for its last
  // takes, which are synced while the next run renders and before its
  // record says they are on disk.
  TakeSyncGroup durable(shard.private_output);
  // A run's record is written while the next run renders, once its takes
  // are synced; the one before is out first, so records go out in the order
  // of their runs, and each is waited for (the future's end waits too when
  // a run throws, before the group goes).
  std::future<void> reporting;
  double waited = 0.0;
  while (!cancel()) {
    const std::vector<std::size_t> taken = take_next_groups(claims, work.shares, work.share, next_own);
    if (taken.empty()) break;
    const JobGroup& first = work.groups[taken.front()];
    const JobGroup& last = work.groups[taken.back()];
    std::vector<Json> jobs(shard.precomputed_jobs.begin() + static_cast<std::ptrdiff_t>(first.first),
                           shard.precomputed_jobs.begin() + static_cast<std::ptrdiff_t>(last.first + last.count));
    const std::size_t job_count = jobs.size();
    std::vector<Json> failed_jobs;
    std::vector<Json> ambience_files;
    SamplePluginParams p =
        shard_jobs_params(shard, prepared, out, cancel, announce, std::move(jobs), failed_jobs, ambience_files);
    p.output_dir = std::filesystem::path(shard.sampling.output_dir) / std::to_string(taken.front());
    p.durable = &durable;
    std::vector<Json> regions;
    try {
      regions = run(std::move(p)).regions;
    } catch (const std::exception&) {
      // A run whose every take failed reports them and throws; in a whole
      // share those takes would have been failed jobs beside the others.
      if (failed_jobs.size() != job_count) throw;
    }
    waited += wait_for_report(reporting);
    reporting = std::async(std::launch::async, [&out, &durable, takes = durable.pending(), first_group = taken.front(),
                                                group_count = taken.size(), regions = std::move(regions),
                                                failed_jobs = std::move(failed_jobs),
                                                ambience_files = std::move(ambience_files)]() mutable {
      drop_lost_takes(durable.wait_for(takes), regions, failed_jobs);
      Json chunk = Json::object();
      // Room for every key first: the ordered map copies its entries,
      // regions and all, each time it grows.
      chunk.get_ref<Json::object_t&>().reserve(6);
      chunk["type"] = "shard_groups";
      chunk["first_group"] = first_group;
      chunk["group_count"] = group_count;
      chunk["regions"] = Json(std::move(regions));
      chunk["failed_jobs"] = Json(std::move(failed_jobs));
      chunk["ambience_files"] = Json(std::move(ambience_files));
      out(chunk);
    });
  }
  return waited + wait_for_report(reporting);
}

}  // namespace

int run_batch(std::istream& input, const WorkerServices& services) {
  double t_worker_start = wall_seconds();
  // The digest of the render state in the batch's report is the process's
  // first use of the digest library, whose set-up (its configuration and
  // providers) takes about 2 ms: it runs here, beside reading the payload
  // and loading the plug-in, instead of after them, when the shards wait
  // for their work.
  std::future<void> digest_ready = std::async(std::launch::async | std::launch::deferred, [] { sha256_hex(""); });
  EmitFn out = services.emit ? services.emit : EmitFn(emit);
  Json payload;
  try {
    payload = parse_worker_input(read_all(input));
  } catch (const std::exception& e) {
    out(error_record("Invalid sampling payload: " + parse_fault(e)));
    return WORKER_EXIT_BAD_INPUT;
  }
  try {
    require_object(payload, "sampling payload");
    if (!truthy(find_key(payload, "path")) || !truthy(find_key(payload, "output_dir")) ||
        !truthy(find_key(payload, "project_name"))) {
      throw ValueError("Missing required fields: path, output_dir, or project_name");
    }
    SamplingSettings settings = SamplingSettings::from_payload(payload);
    // The sustain layer's shards start first: their process start runs while
    // this process loads its instance and prepares their work. (A batch that
    // skips jobs leaves its count to the batch.)
    std::optional<StartedShards> started;
    if (services.batch.isolate_serial_render && settings.skip_job_keys.empty()) {
      if (std::size_t count = first_round_shard_count(settings, settings.jobs, true); count > 0)
        started.emplace(count, services.batch.shard_command);
    }
    std::optional<std::string> state_text;
    if (!settings.plugin_state.is_null()) state_text = value_text(settings.plugin_state);
    PreparedPlugin prepared = load(services, value_text(settings.path), state_text, settings.sample_rate);
    BatchOptions options;
    options.t_worker_start = t_worker_start;
    options.state_capture_time = settings.state_capture_time;
    options.reloaded = true;
    options.services = services.batch;
    options.services.started_shards = started ? &*started : nullptr;
    if (!services.emit) options.emit_record_text = emit_line;
    // Held, not dropped: when the process ends here its regions are not freed.
    Json result = render_sampling_batch(BatchInstrument::of(prepared), settings, prepared.latency_samples,
                                        prepared.state_restored, out, std::move(options));
    if (services.end_process_when_done) {
      started.reset();
      end_process(prepared, WORKER_EXIT_OK);
    }
    return WORKER_EXIT_OK;
  } catch (const std::exception& e) {
    report_failure(e, out);
    return WORKER_EXIT_FAILED;
  }
}

int run_shard(std::istream& input, const WorkerServices& services) {
  double start = wall_seconds();
  EmitFn out = services.emit ? services.emit : EmitFn(emit);
  Json payload;
  try {
    payload = parse_worker_input(read_all(input));
  } catch (const std::exception& e) {
    out(error_record("Invalid shard payload: " + parse_fault(e)));
    return WORKER_EXIT_BAD_INPUT;
  }
  try {
    require_object(payload, "shard payload");
    ShardSettings shard = ShardSettings::from_payload(payload);
    const SamplingSettings& settings = shard.sampling;
    std::optional<std::string> state_text;
    if (truthy(settings.plugin_state)) {
      state_text = value_text(settings.plugin_state);
    } else if (shard.plugin_state_file) {
      state_text = base64_encode(read_file(*shard.plugin_state_file));
    }
    std::optional<SharedWork> work = shard.legato ? std::nullopt
                                                  : SharedWork::from_payload(payload, shard.precomputed_jobs.size());
    if (settings.blocksize > 0) set_offline_block_samples(static_cast<int>(settings.blocksize));
    PreparedPlugin prepared = load(services, settings.path.is_null() ? "" : value_text(settings.path), state_text,
                                   settings.sample_rate, true);
    BatchCancel cancel(shard_cancel_test(shard.cancel_file));
    std::vector<Json> failed_jobs;
    std::vector<Json> ambience_files;
    auto announce = [&out](std::size_t, const Json& job) {
      Json started = Json::object();
      started["type"] = "job_started";
      started["job"] = job;
      out(started);
    };
    std::vector<Json> regions;
    double sync_wait = 0.0;
    if (shard.legato) {
      // The batch's legato call on this process's own instance.
      SampleLegatoParams lp = legato_params_from_record(*shard.legato);
      lp.plugin = prepared.renderer.get();
      lp.plugin_latency_samples = prepared.latency_samples;
      lp.plugin_state_restored = prepared.state_restored;
      lp.plugin_state.reset();
      lp.write_project_files = false;
      lp.return_regions = true;
      lp.progress_callback = progress_relay(out);
      lp.should_cancel = [&cancel] { return cancel(); };
      lp.failed_jobs_out = &failed_jobs;
      lp.job_started = announce;
      regions = sample_legato(std::move(lp)).regions;
    } else if (work) {
      sync_wait = render_shared_work(*work, shard, prepared, cancel, announce, out, services);
    } else {
      regions = shard_sample_fn(services)(shard_jobs_params(shard, prepared, out, cancel, announce,
                                                            shard.precomputed_jobs, failed_jobs, ambience_files))
                    .regions;
    }

    PluginProfile& profile = plugin_profile(*prepared.renderer);
    Json stats = Json::object();
    stats["cancelled"] = cancel.hit();
    stats["render_time"] = profile.render_time_total.load();
    stats["write_time"] = profile.write_time_total.load();
    stats["audio_seconds"] = profile.audio_seconds_total.load();
    stats["samples_written"] = profile.samples_written_total.load();
    stats["load_time"] = profile.load_time.load();
    stats["warmup_time"] = profile.warmup_time.load();
    stats["file_create_time"] = take_file_times().create_s.load();
    stats["sync_time"] = take_file_times().sync_s.load();
    stats["sync_wait_time"] = sync_wait;
    stats["shard_wall"] = wall_seconds() - start;
    Json done = Json::object();
    done.get_ref<Json::object_t&>().reserve(5);
    done["type"] = "shard_complete";
    done["regions"] = Json(std::move(regions));
    done["stats"] = stats;
    // The parent reports these with the batch: a take that failed in a
    // shard must not vanish from the batch's result.
    done["failed_jobs"] = Json(failed_jobs);
    done["ambience_files"] = Json(ambience_files);
    out(done);
    if (services.end_process_when_done) end_process(prepared, WORKER_EXIT_OK);
    return WORKER_EXIT_OK;
  } catch (const std::exception& e) {
    report_failure(e, out);
    return WORKER_EXIT_FAILED;
  }
}

int sampling_worker_main(const std::vector<std::string>& argv) {
  // Every take allocates and frees buffers of a few hundred kilobytes; the
  // allocator would map and unmap them (or trim the heap) each time, and
  // every take would pay its page faults again. The process ends with its
  // batch, so keeping that memory for the next take costs nothing.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  bool shard = std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), "--shard") != argv.end();
  if (shard) {
    watch_parent();
    WorkerServices services;
    services.end_process_when_done = true;
    return run_shard(std::cin, services);
  }
  // The backend stops a batch with SIGTERM: its shards and their staging
  // and state folders go with it.
  install_stop_cleanup();
  watch_parent();
  WorkerServices services;
  services.batch.isolate_serial_render = true;
  services.end_process_when_done = true;
  return run_batch(std::cin, services);
}

}  // namespace qm::sampling
