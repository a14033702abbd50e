#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "sampling/engine/name_reservation.hpp"
#include "sampling/engine/run_debris.hpp"
#include "sampling/batch/sampling_parallel_rounds.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/batch/shard_plan.hpp"

namespace qm::sampling::shard_detail {

namespace {

// A run of groups a shard reported while it rendered on, in a folder of its
// own under the shard's staging folder.
struct GroupRun {
  std::size_t first_group = 0;
  std::size_t group_count = 0;
  std::vector<Json> regions;
  Json failed_jobs = Json::array();
  Json ambience_files = Json::array();
  // Its files are in the output folder already.
  bool promoted = false;
  // The progress keys of its takes, reported before the run was.
  std::vector<std::string> reported;
};

// What one shard's reader has seen, and its entry once its stream ended.
struct ShardSlot {
  std::size_t index = 0;
  std::vector<Json> jobs;
  // A shard of a round that shares its groups out: it takes them as it
  // goes, so its jobs are known once the round is over.
  bool shares_work = false;
  std::unique_ptr<PrivateFolder> staging;
  std::unique_ptr<WorkerProcess> process;
  // Its process was started ahead of the batch (StartedShards).
  bool started_ahead = false;

  std::mutex mu;
  std::condition_variable cv;
  // While the stream runs.
  std::optional<std::string> seen_error;
  std::vector<GroupRun> runs;
  // The progress keys of the takes reported since its last run of groups.
  std::vector<std::string> reported;
  // The job the shard's plug-in is on, and since when (wall seconds).
  std::optional<Json> current_job;
  double current_since = 0.0;
  // Set when this side ended the shard (deadline or take watchdog): its
  // death is no crash of the plug-in.
  bool stopped_here = false;
  std::optional<Json> hung_job;
  // The entry: taken from the shard's complete record as soon as it is
  // read (the shard only unloads its plug-in and exits after it), or once
  // its stream ended without one.
  bool has_entry = false;
  bool stream_ended = false;
  // Its files are in the output folder already and its staging is gone.
  bool promoted = false;
  // A completed shard that took its groups as it went: how many jobs it
  // rendered, in place of the list.
  std::optional<std::size_t> rendered_jobs;
  std::optional<std::vector<Json>> regions;
  Json stats = Json::object();
  Json failed_jobs = Json::array();
  Json ambience_files = Json::array();
  std::string error;
  // Its timeline, in wall seconds: started, first take reported, complete
  // record in, stream ended; and the seconds this side spent moving its
  // takes into the output folder.
  double started_at = 0.0;
  double first_take_at = 0.0;
  double complete_at = 0.0;
  double ended_at = 0.0;
  double moved_s = 0.0;

  void store_if_absent(const std::string& err) {
    std::lock_guard lock(mu);
    if (has_entry) return;
    has_entry = true;
    regions.reset();
    error = err;
  }
};

// A shard whose complete record is in only unloads its plug-in and exits:
// it has this long to do so before it is stopped like the others.
constexpr std::chrono::milliseconds SHARD_EXIT_GRACE{5000};

// Ends every shard process still running, whatever path leaves the call. A
// completed shard started ahead of the batch goes back to its starter,
// which waits for its exit once the batch has reported instead of here.
class ShardGuard {
 public:
  ShardGuard(std::vector<std::unique_ptr<ShardSlot>>& slots, StartedShards* started)
      : slots_(slots), started_(started) {}
  ~ShardGuard() {
    // One grace for all of them: they exit side by side.
    const auto exit_deadline = std::chrono::steady_clock::now() + SHARD_EXIT_GRACE;
    for (auto& slot : slots_) {
      if (slot->process) {
        try {
          bool completed;
          {
            std::lock_guard lock(slot->mu);
            completed = slot->has_entry && slot->regions;
          }
          if (completed && slot->started_ahead && started_ != nullptr &&
              !slot->process->wait(std::chrono::milliseconds(0))) {
            started_->let_finish(slot->index, std::move(slot->process), exit_deadline);
            continue;
          }
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(exit_deadline - std::chrono::steady_clock::now());
          if (completed && left.count() > 0) slot->process->wait(left);
          slot->process->stop(std::chrono::milliseconds(0));
        } catch (...) {
        }
        if (slot->process) unregister_run_child(slot->process->pid());
      }
    }
  }

 private:
  std::vector<std::unique_ptr<ShardSlot>>& slots_;
  StartedShards* started_;
};

// Keys the batch adds to a shard's region records after the round (layer,
// round robin, zone and envelope): more than any record gets.
constexpr std::size_t REGION_KEY_ROOM = 16;

// A shard's region records, copied with room for the keys the batch adds
// later. The record's map copies every entry it holds each time it grows:
// grown here, in the reader while the other shards render, instead of once
// the round is over, the one copy a record needs is the one made anyway.
std::vector<Json> regions_with_room(const Json* regions) {
  std::vector<Json> list;
  if (regions == nullptr || !regions->is_array()) return list;
  list.reserve(regions->size());
  for (const Json& region : *regions) {
    if (!region.is_object()) {
      list.push_back(region);
      continue;
    }
    const Json::object_t& from = region.get_ref<const Json::object_t&>();
    Json copy = Json::object();
    Json::object_t& to = copy.get_ref<Json::object_t&>();
    to.reserve(from.size() + REGION_KEY_ROOM);
    // The keys are those of one record already: none to look up again.
    for (const auto& entry : from) to.emplace_back(entry.first, entry.second);
    list.push_back(std::move(copy));
  }
  return list;
}

double stat_real(const Json& stats, std::string_view key) {
  const Json* v = find_key(stats, key);
  if (v == nullptr || !truthy(*v)) return 0.0;
  return lenient_real(*v, 0.0);
}

// The output file stems of the plan's items that may be numbered before
// the other shares end: no item of another share has the same stem or one
// that starts with it or that it starts with (a taken name's number, or a
// release part, is the stem plus a suffix). An item without a file name of
// its own is never among them.
std::set<std::string> stems_free_of_other_shares(const std::vector<std::vector<Json>>& plan) {
  std::vector<std::pair<std::string, std::size_t>> stems;
  for (std::size_t i = 0; i < plan.size(); ++i)
    for (const Json& item : plan[i]) {
      const Json* name = find_key(item, "output_filename");
      if (name != nullptr && name->is_string())
        stems.emplace_back(split_stem_extension(name->get<std::string>()).first, i);
    }
  std::set<std::string> free;
  for (const auto& [stem, share] : stems) {
    bool shared = stem.empty();
    for (const auto& [other, other_share] : stems) {
      if (shared) break;
      shared = other_share != share && (other.starts_with(stem) || stem.starts_with(other));
    }
    if (!shared) free.insert(stem);
  }
  return free;
}

// One line of what a completed shard spent its time on, for the log: when
// it was given its work, reported its first take, sent its complete record
// and ended (ms since the rounds began), and the seconds (as ms) it spent
// rendering, writing (creating its files among it), syncing its takes and
// waiting for those syncs, and this side spent moving its takes.
std::string shard_timeline(const ShardSlot& slot, double rounds_start) {
  const auto at = [rounds_start](double t) { return t > 0.0 ? (t - rounds_start) * 1000.0 : 0.0; };
  const Json& stats = slot.stats;
  return fmt::format(
      "parallel shard {} timeline ms: started {:.1f}, first take {:.1f}, complete {:.1f}, ended {:.1f}; render {:.1f}, "
      "write {:.1f}, file create {:.1f}, sync {:.1f}, sync wait {:.1f}, moved {:.1f}",
      slot.index, at(slot.started_at), at(slot.first_take_at), at(slot.complete_at), at(slot.ended_at),
      stat_real(stats, "render_time") * 1000.0, stat_real(stats, "write_time") * 1000.0,
      stat_real(stats, "file_create_time") * 1000.0, stat_real(stats, "sync_time") * 1000.0,
      stat_real(stats, "sync_wait_time") * 1000.0, slot.moved_s * 1000.0);
}

}  // namespace

// Runs the shards of `work` until every share completed, failed for good or
// was handed back (the result's leftover items). Every shard started is
// ended and reaped before this returns, on every path.
ParallelSustainResult run_shard_rounds(const ParallelSustainCall& call, const ShardWork& work,
                                       const ShardFiles& files) {
  const std::string& output_dir = call.settings->output_dir;
  const double rounds_start = now_s();
  // Counts the shard streams that ended and the runs of groups reported, so
  // that the wait for a round wakes when a shard finishes or a run can be
  // moved instead of at its next poll.
  std::mutex exit_mu;
  std::condition_variable exit_cv;
  std::size_t exits = 0;
  // The shards' readers take it until the guard below has stopped them: on a
  // path that leaves by an exception they still relay progress while the
  // guard ends one shard after another.
  std::mutex progress_lock;
  std::vector<std::unique_ptr<ShardSlot>> slots;
  ShardGuard guard(slots, call.started_shards);
  // A shard whose takes are thrown away (its staging goes, its jobs render
  // again) gives back what it reported of them; its runs whose files moved
  // in keep theirs. Under the slot's lock.
  auto give_back_progress = [&call](ShardSlot& slot) {
    std::vector<std::string> lost = std::move(slot.reported);
    slot.reported.clear();
    for (GroupRun& run : slot.runs) {
      if (run.promoted) continue;
      lost.insert(lost.end(), run.reported.begin(), run.reported.end());
      run.reported.clear();
    }
    if (call.prog != nullptr) credit_progress(*call.prog, lost);
  };
  std::vector<std::string> command = call.shard_command.empty() ? default_shard_command() : call.shard_command;
  fs::path out_abs = fs::absolute(output_dir);
  fs::create_directories(out_abs);
  const fs::path& cancel_path = files.cancel_path();

  // The first round's jobs as groups, and each share as a range of them.
  const bool share_groups = work.share_groups && !work.plan.empty() && work.plan.size() <= GroupClaims::MAX_SHARDS;
  std::vector<Json> round_jobs;
  std::vector<JobGroup> groups;
  std::vector<GroupRange> group_ranges;
  std::vector<std::vector<Json>> group_plan;
  std::optional<GroupClaims> claims;
  Json shared_work;
  if (share_groups) {
    for (const std::vector<Json>& share : work.plan) {
      const std::size_t first_group = groups.size();
      for (JobGroup g : job_groups(share)) {
        g.first += round_jobs.size();
        groups.push_back(g);
      }
      round_jobs.insert(round_jobs.end(), share.begin(), share.end());
      group_ranges.emplace_back(first_group, groups.size());
    }
    Json group_list = Json::array();
    for (const JobGroup& g : groups) {
      group_plan.emplace_back(round_jobs.begin() + static_cast<std::ptrdiff_t>(g.first),
                              round_jobs.begin() + static_cast<std::ptrdiff_t>(g.first + g.count));
      group_list.push_back(Json::array({g.first, g.count}));
    }
    Json share_list = Json::array();
    for (const auto& [first, end] : group_ranges) share_list.push_back(Json::array({first, end}));
    claims.emplace(GroupClaims::create(files.claims_path(), groups.size()));
    shared_work = Json::object();
    shared_work["groups"] = std::move(group_list);
    shared_work["shares"] = std::move(share_list);
    shared_work["claims"] = files.claims_path().string();
  }
  const std::size_t group_total = groups.size();

  // The shards of a shared round are sent one payload but for their staging
  // folders and their shares: every other member, the round's jobs above
  // all, is written once for them all instead of once a shard while the
  // shards wait for their work.
  const JsonFormat protocol = json_format(JsonStyle::Protocol);
  std::vector<std::pair<std::string, std::string>> shared_payload_members;
  if (share_groups) {
    const Json payload = work.payload(round_jobs, std::string());
    for (const auto& [key, value] : payload.items())
      shared_payload_members.emplace_back(key, to_json_text(value, protocol, 1));
  }
  auto shared_payload_text = [&](const std::string& staging, const Json& shared) {
    const std::string staging_text = to_json_text(Json(staging), protocol, 1);
    const std::string shared_text = to_json_text(shared, protocol, 1);
    std::vector<std::pair<std::string_view, std::string_view>> members;
    bool has_shared = false;
    for (const auto& [key, text] : shared_payload_members) {
      has_shared = has_shared || key == "shared_work";
      members.emplace_back(key, key == "output_dir" ? staging_text : key == "shared_work" ? shared_text : text);
    }
    if (!has_shared) members.emplace_back("shared_work", shared_text);
    return json_object_text(members, protocol);
  };

  // Starts one shard on `items`, or with `shared` on a share of the round's
  // groups; a shard that cannot start has its entry.
  auto spawn = [&](const std::vector<Json>& items, const Json& shared) {
    const std::size_t i = slots.size();
    auto slot = std::make_unique<ShardSlot>();
    slot->index = i;
    slot->shares_work = !shared.is_null();
    if (!slot->shares_work) slot->jobs = items;
    ShardSlot* s = slot.get();
    slots.push_back(std::move(slot));
    try {
      // A stop already sweeping would miss a folder made now.
      if (run_is_stopping()) throw RuntimeError("the sampling run is stopping");
      // The owner's stamp in the name lets the next run sweep a folder that a
      // killed run left.
      s->staging = std::make_unique<PrivateFolder>(out_abs, staging_prefix_of_this_process(i));
      std::string shard_payload;
      if (s->shares_work) {
        shard_payload = shared_payload_text(s->staging->path().string(), shared);
      } else {
        shard_payload = to_json_text(work.payload(items, s->staging->path().string()), JsonStyle::Protocol);
      }

      WorkerSpawn spec = shard_spawn(command, i);
      spec.on_text = [](const std::string&) {};
      spec.on_message = [s, &call, &progress_lock, &exit_mu, &exit_cv, &exits, group_total](const Json& line) {
        if (!line.is_object()) return;
        std::string type = line.contains("type") && line["type"].is_string() ? line["type"].get<std::string>() : "";
        if (type == "progress") {
          const std::string key =
              progress_key(value_default(line, "note_name", nullptr), value_default(line, "velocity", nullptr));
          std::int64_t current;
          {
            std::lock_guard lock(progress_lock);
            // A take a lost shard reported already: said once only.
            const std::optional<std::int64_t> counted = count_progress(*call.prog, key);
            if (!counted) return;
            current = std::min(*counted, call.grand_total);
          }
          {
            std::lock_guard lock(s->mu);
            s->reported.push_back(key);
            if (s->first_take_at == 0.0) s->first_take_at = now_s();
          }
          Json r = Json::object();
          r["type"] = "progress";
          r["current"] = current;
          r["total"] = call.grand_total;
          r["note_name"] = value_default(line, "note_name", nullptr);
          r["velocity"] = value_default(line, "velocity", nullptr);
          r["peak_db"] = value_default(line, "peak_db", nullptr);
          call.emit_fn(r);
        } else if (type == "shard_complete") {
          {
            std::lock_guard lock(s->mu);
            if (s->has_entry) return;
            std::vector<Json> list = regions_with_room(find_key(line, "regions"));
            // Every take it names is on disk: the round need not wait for
            // the shard to unload its plug-in and exit.
            s->has_entry = true;
            s->complete_at = now_s();
            s->regions = std::move(list);
            Json stats = value_or(line, "stats", Json::object());
            s->stats = stats.is_object() ? std::move(stats) : Json::object();
            Json failed = value_or(line, "failed_jobs", Json::array());
            s->failed_jobs = failed.is_array() ? std::move(failed) : Json::array();
            Json ambience = value_or(line, "ambience_files", Json::array());
            s->ambience_files = ambience.is_array() ? std::move(ambience) : Json::array();
            s->cv.notify_all();
          }
          {
            std::lock_guard lock(exit_mu);
            ++exits;
          }
          exit_cv.notify_all();
        } else if (type == "shard_groups" && s->shares_work) {
          GroupRun run;
          run.first_group = static_cast<std::size_t>(lenient_int(value_default(line, "first_group", nullptr), -1));
          run.group_count = static_cast<std::size_t>(lenient_int(value_default(line, "group_count", nullptr), 0));
          if (run.group_count == 0 || run.first_group >= group_total || run.group_count > group_total - run.first_group)
            return;
          run.regions = regions_with_room(find_key(line, "regions"));
          Json failed = value_or(line, "failed_jobs", Json::array());
          if (failed.is_array()) run.failed_jobs = std::move(failed);
          Json ambience = value_or(line, "ambience_files", Json::array());
          if (ambience.is_array()) run.ambience_files = std::move(ambience);
          {
            std::lock_guard lock(s->mu);
            run.reported = std::move(s->reported);
            s->reported.clear();
            s->runs.push_back(std::move(run));
          }
          // The wait wakes to move the run's files into the output folder.
          {
            std::lock_guard lock(exit_mu);
            ++exits;
          }
          exit_cv.notify_all();
        } else if (type == "error") {
          std::lock_guard lock(s->mu);
          const Json* e = find_key(line, "error");
          s->seen_error = e != nullptr && truthy(*e) ? value_text(*e) : std::string("shard failed");
        } else if (type == "job_started") {
          std::lock_guard lock(s->mu);
          s->current_job = value_default(line, "job", nullptr);
          s->current_since = now_s();
        } else if (type == "log") {
          call.emit_fn(line);
        }
      };
      spec.on_exit = [s, &exit_mu, &exit_cv, &exits](int status) {
        {
          std::lock_guard lock(exit_mu);
          ++exits;
        }
        exit_cv.notify_all();
        std::lock_guard lock(s->mu);
        s->stream_ended = true;
        s->ended_at = now_s();
        if (!s->has_entry) {
          s->has_entry = true;
          s->regions.reset();
          s->error = s->seen_error ? *s->seen_error
                     : status == 0 ? std::string("no shard result")
                                   : fmt::format("no shard result (exit status {})", status);
        }
        s->cv.notify_all();
      };
      if (call.started_shards != nullptr) s->process = call.started_shards->take(i, command, spec);
      s->started_ahead = s->process != nullptr;
      if (!s->process) s->process = std::make_unique<WorkerProcess>(std::move(spec));
      if (!s->process->send_line(shard_payload)) {
        throw OSError("the shard closed its input");
      }
      s->process->close_stdin();
      register_run_child(s->process->pid());
      {
        std::lock_guard lock(s->mu);
        s->started_at = now_s();
      }
      if (call.on_shard_started) call.on_shard_started(i, s->process->pid());
    } catch (const std::exception& e) {
      if (s->process) s->process->stop(std::chrono::milliseconds(0));
      std::lock_guard lock(s->mu);
      s->has_entry = true;
      s->regions.reset();
      s->error = "spawn failed: " + error_text(e);
    }
  };

  // A shard's files go to the output folder as soon as it ends, while the
  // others still render, when no other share's files can take a number
  // against its names: the names are then the ones promotion at the end
  // would give. The caller holds the slot's lock.
  // Any group may land in any shard when they are shared out: a stem is then
  // free only of every other group.
  const std::set<std::string> early_stems = stems_free_of_other_shares(share_groups ? group_plan : work.plan);
  // Told of each take as its files come into place.
  TakeNotices takes_moved;
  if (call.on_takes_moved) {
    takes_moved.told = call.on_takes_moved;
    takes_moved.not_moved = call.on_takes_not_moved;
    if (call.on_take_written)
      takes_moved.moved = [&call](const std::vector<Json>& regions) {
        for (const Json& region : regions) call.on_take_written(region);
      };
  } else if (call.on_take_written) {
    takes_moved.told = [&call](const std::vector<Json>& regions, const std::vector<std::int64_t>&) {
      for (const Json& region : regions) call.on_take_written(region);
      return std::optional<std::int64_t>();
    };
  }
  auto promote = [&](ShardSlot& slot) {
    if (slot.promoted || !slot.staging) return;
    const double t0 = now_s();
    promote_staging(slot.staging->path(), output_dir, work.replace_existing, *slot.regions, slot.ambience_files,
                    slot.failed_jobs, nullptr, takes_moved);
    slot.staging->remove();
    slot.promoted = true;
    slot.moved_s += now_s() - t0;
  };
  // True when no ambience file goes with the jobs and every job's name has
  // a stem no other share's files can number against.
  auto names_free = [&](const Json& ambience_files, const std::vector<Json>& jobs) {
    if (!ambience_files.is_array() || !ambience_files.empty()) return false;
    for (const Json& item : jobs) {
      const Json* name = find_key(item, "output_filename");
      if (name == nullptr || !name->is_string() ||
          !early_stems.count(split_stem_extension(name->get<std::string>()).first))
        return false;
    }
    return true;
  };
  auto promote_early = [&](ShardSlot& slot) {
    std::lock_guard lock(slot.mu);
    if (slot.shares_work) return;  // its runs go on their own
    if (!slot.has_entry || !slot.regions || slot.stopped_here) return;
    if (names_free(slot.ambience_files, slot.jobs)) promote(slot);
  };
  // A reported run of groups is on disk whole: its files go to the output
  // folder at once, while its shard renders on, when their names are free of
  // every other group's; the others wait for the end, to go in group order.
  // Runs moved while the shards render leave their folders to be synced once
  // the round is over: a sync of the output folder per run would queue
  // behind the shards' own syncs of their takes.
  std::set<fs::path> unsynced_dirs;
  auto promote_run = [&](ShardSlot& slot, GroupRun& run) {
    if (run.promoted || !slot.staging) return;
    const double t0 = now_s();
    const fs::path folder = slot.staging->path() / std::to_string(run.first_group);
    if (fs::exists(folder)) {
      promote_staging(folder, output_dir, work.replace_existing, run.regions, run.ambience_files, run.failed_jobs,
                      &unsynced_dirs, takes_moved);
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
    run.promoted = true;
    slot.moved_s += now_s() - t0;
  };
  auto run_names_free = [&](const GroupRun& run) {
    for (std::size_t g = run.first_group; g < run.first_group + run.group_count; ++g)
      if (!names_free(run.ambience_files, group_plan[g])) return false;
    return true;
  };
  // A shard's complete record comes after its last run: once it is in and
  // every run has moved, the staging folder is empty and goes at once, while
  // the others render, instead of one after another once the round is over.
  auto promote_free_runs = [&] {
    for (auto& slot : slots) {
      if (!slot->shares_work) continue;
      std::lock_guard lock(slot->mu);
      bool all_moved = true;
      for (GroupRun& run : slot->runs) {
        if (!run.promoted && run_names_free(run)) promote_run(*slot, run);
        all_moved = all_moved && run.promoted;
      }
      if (all_moved && slot->has_entry && slot->regions) slot->staging.reset();
    }
  };

  const double watchdog_s = call.settings->take_watchdog_s;
  bool cancel_forwarded = false;
  // Waits for the shards from `first` on: stops one whose take outlives the
  // watchdog or that outlives the round's deadline, and forwards a cancel.
  auto wait_round = [&](std::size_t first, double deadline) {
    while (true) {
      if (share_groups) promote_free_runs();
      bool running = false;
      std::size_t exits_seen;
      {
        std::lock_guard lock(exit_mu);
        exits_seen = exits;
      }
      for (std::size_t k = first; k < slots.size(); ++k) {
        ShardSlot& slot = *slots[k];
        if (!slot.process) continue;
        bool completed;
        bool ended;
        {
          std::lock_guard lock(slot.mu);
          completed = slot.has_entry && slot.regions;
          ended = slot.stream_ended;
        }
        // Its record is in: its exit is reaped once the round is over, while
        // its files are moved.
        if (completed || slot.process->wait(std::chrono::milliseconds(0))) {
          promote_early(slot);
          continue;
        }
        // A shard whose output ended is exiting: reap it now.
        if (ended && slot.process->wait(std::chrono::milliseconds(1000))) {
          promote_early(slot);
          continue;
        }
        std::optional<Json> hung;
        {
          std::lock_guard lock(slot.mu);
          if (slot.current_job && now_s() - slot.current_since > watchdog_s) hung = slot.current_job;
        }
        if (!hung && now_s() < deadline) {
          running = true;
          continue;
        }
        {
          std::lock_guard lock(slot.mu);
          slot.stopped_here = true;
          slot.hung_job = hung;
        }
        ::kill(slot.process->pid(), SIGKILL);
        slot.process->wait(std::chrono::milliseconds(static_cast<std::int64_t>(SHARD_READER_JOIN_S * 1000.0)));
        slot.store_if_absent(hung ? fmt::format("a take ran past the take watchdog ({} s)", watchdog_s)
                                  : std::string("shard timed out"));
      }
      if (!running) break;
      if (call.cancel != nullptr && !cancel_forwarded && call.cancel->requested()) {
        cancel_forwarded = true;
        int fd = ::open(cancel_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
          call.perf_log(fmt::format("parallel cancel not forwarded to the shards ({}); they finish their jobs",
                                    std::strerror(errno)));
        } else {
          ::close(fd);
        }
      }
      std::unique_lock lock(exit_mu);
      exit_cv.wait_for(lock, std::chrono::duration<double>(SHARD_CANCEL_POLL_S), [&] { return exits != exits_seen; });
    }
    // The exit handler stores the entry of a shard that ended without a
    // complete record once its stream ended.
    for (std::size_t k = first; k < slots.size(); ++k) {
      ShardSlot& slot = *slots[k];
      if (!slot.process) continue;
      std::unique_lock lock(slot.mu);
      slot.cv.wait_for(lock, std::chrono::duration<double>(SHARD_READER_JOIN_S),
                       [&] { return slot.has_entry || slot.stream_ended; });
    }
  };

  // Once the shared round is over, each shard's jobs are the groups it
  // took, less those whose files it handed over (all of them when it
  // completed); a shard that did not complete keeps no run that is still in
  // its staging folder. Groups nobody took go with the first shard that did
  // not complete (its jobs are rendered again), or to the fallback.
  auto settle_shared_round = [&](ParallelSustainResult& result) {
    std::vector<std::vector<std::size_t>> taken(slots.size());
    std::vector<std::size_t> untaken;
    for (std::size_t g = 0; g < group_total; ++g) {
      std::optional<std::size_t> owner = claims->owner(g);
      if (owner && *owner < slots.size()) {
        taken[*owner].push_back(g);
      } else {
        untaken.push_back(g);
      }
    }
    auto jobs_of = [&](const std::vector<std::size_t>& list) {
      std::vector<Json> jobs;
      for (std::size_t g : list) jobs.insert(jobs.end(), group_plan[g].begin(), group_plan[g].end());
      return jobs;
    };
    std::optional<std::size_t> first_failed;
    for (std::size_t k = 0; k < slots.size(); ++k) {
      ShardSlot& slot = *slots[k];
      std::lock_guard lock(slot.mu);
      if (slot.has_entry && slot.regions) {
        // Nothing of it is rendered again: its jobs are only counted.
        std::size_t count = 0;
        for (std::size_t g : taken[k]) count += groups[g].count;
        slot.rendered_jobs = count;
        continue;
      }
      give_back_progress(slot);
      std::erase_if(slot.runs, [](const GroupRun& run) { return !run.promoted; });
      std::set<std::size_t> handed;
      for (const GroupRun& run : slot.runs)
        for (std::size_t g = run.first_group; g < run.first_group + run.group_count; ++g) handed.insert(g);
      std::erase_if(taken[k], [&](std::size_t g) { return handed.count(g) > 0; });
      if (!first_failed) first_failed = k;
      slot.jobs = jobs_of(taken[k]);
    }
    if (untaken.empty() || (call.cancel != nullptr && call.cancel->requested())) return;
    if (!first_failed) {
      for (Json& job : jobs_of(untaken)) result.leftover_jobs.push_back(std::move(job));
      return;
    }
    std::vector<std::size_t> merged = taken[*first_failed];
    merged.insert(merged.end(), untaken.begin(), untaken.end());
    std::sort(merged.begin(), merged.end());
    ShardSlot& slot = *slots[*first_failed];
    std::lock_guard lock(slot.mu);
    slot.jobs = jobs_of(merged);
  };

  auto round_deadline = [&](const std::vector<std::vector<Json>>& shares) {
    std::size_t largest = 0;
    for (const auto& share : shares) largest = std::max(largest, share.size());
    return now_s() + shard_deadline_seconds(largest, work.per_item_audio);
  };

  ParallelSustainResult result;
  // A plug-in that crashes takes only its shard down: the shard's items go
  // to a fresh shard, never to this process. An item that crashed two
  // processes, or whose take hung, is a failed job.
  std::map<JobKey, int> crashes;
  int crashes_before_any_job = 0;
  std::vector<std::vector<Json>> shares = work.plan;
  while (!shares.empty()) {
    const std::size_t first = slots.size();
    const double deadline = round_deadline(shares);
    if (share_groups && first == 0) {
      for (std::size_t i = 0; i < shares.size(); ++i) {
        Json shared = shared_work;
        shared["share"] = i;
        spawn(round_jobs, shared);
      }
    } else {
      for (const auto& share : shares) spawn(share, Json());
    }
    wait_round(first, deadline);
    if (share_groups && first == 0) settle_shared_round(result);
    shares.clear();
    for (std::size_t k = first; k < slots.size(); ++k) {
      ShardSlot& slot = *slots[k];
      std::lock_guard lock(slot.mu);
      if (slot.has_entry && slot.regions) continue;  // collected below
      const std::optional<int> sig = slot.process ? slot.process->exit_signal() : std::nullopt;
      const bool crashed = sig.has_value() && !slot.stopped_here;
      if (!slot.hung_job && !crashed) continue;  // an ordinary failure: the serial fallback's
      std::optional<JobKey> culprit;
      std::string failure;
      if (slot.hung_job) {
        culprit = work.started_key(*slot.hung_job);
        failure = fmt::format("the plug-in hung on this take and was stopped after {} s (take watchdog)", watchdog_s);
      } else if (slot.current_job) {
        culprit = work.started_key(*slot.current_job);
        if (++crashes[*culprit] < 2) culprit.reset();
        failure = fmt::format("the plug-in crashed its process twice on this take (signal {})", *sig);
      } else if (++crashes_before_any_job >= 2) {
        // It crashes before any take: no fresh process will get further.
        for (const Json& item : slot.jobs)
          result.failed_jobs.push_back(work.failed_record(
              item, fmt::format("the plug-in crashed its shard before its first take (signal {})", *sig)));
        slot.jobs.clear();
      }
      call.perf_log(fmt::format(
          "parallel shard {} {}; its {} job(s) go to a fresh shard", slot.index,
          slot.hung_job ? std::string("hung") : fmt::format("crashed (signal {})", sig.value_or(0)), slot.jobs.size()));
      std::vector<Json> again;
      for (const Json& item : slot.jobs) {
        if (culprit && work.is_item(item, *culprit)) {
          result.failed_jobs.push_back(work.failed_record(item, failure));
          continue;
        }
        again.push_back(item);
      }
      slot.jobs.clear();  // handed on: this shard leaves nothing to the fallback
      give_back_progress(slot);
      if (slot.staging) slot.staging->remove();
      if (!again.empty()) shares.push_back(std::move(again));
    }
    if (call.cancel != nullptr && call.cancel->requested()) shares.clear();
  }

  const double shards_done = now_s();
  // The shared round's runs in group order: the jobs' own order, as one
  // process would have rendered them.
  if (share_groups) {
    std::vector<std::pair<ShardSlot*, GroupRun>> kept;
    for (auto& slot : slots) {
      if (!slot->shares_work) continue;
      std::lock_guard lock(slot->mu);
      const bool completed = slot->has_entry && slot->regions;
      for (GroupRun& run : slot->runs)
        if (completed || run.promoted) kept.emplace_back(slot.get(), std::move(run));
      slot->runs.clear();
    }
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.second.first_group < b.second.first_group; });
    for (auto& [slot, run] : kept) {
      promote_run(*slot, run);
      for (auto& r : run.regions) result.regions.push_back(std::move(r));
      for (auto& f : run.failed_jobs) result.failed_jobs.push_back(std::move(f));
      for (auto& a : run.ambience_files) result.ambience_files.push_back(std::move(a));
    }
    // Moved folders first, then the folders they moved into. The syncs run
    // while the batch arranges the regions; with no thread to be had, they
    // run at the wait.
    result.folders_synced =
        std::async(std::launch::async | std::launch::deferred, [dirs = std::vector<fs::path>(unsynced_dirs.rbegin(),
                                                                                             unsynced_dirs.rend())] {
          for (const fs::path& dir : dirs) fsync_dir(dir);
        }).share();
  }
  for (auto& slot : slots) {
    std::lock_guard lock(slot->mu);
    std::string error = slot->has_entry ? slot->error : std::string("no shard result");
    if (!slot->has_entry || !slot->regions) {
      if (error.empty()) error = "no shard result";
      call.perf_log(fmt::format("parallel shard {} failed: {}", slot->index, error));
      for (const Json& item : slot->jobs) result.leftover_jobs.push_back(item);
      give_back_progress(*slot);
      if (slot->staging) slot->staging->remove();
      continue;
    }
    if (slot->shares_work) {
      // Its runs are in the result already.
      if (slot->staging) slot->staging->remove();
    } else {
      promote(*slot);
    }
    std::vector<Json> regions = std::move(*slot->regions);
    Json ambience = std::move(slot->ambience_files);
    Json failed = std::move(slot->failed_jobs);
    for (auto& r : regions) result.regions.push_back(std::move(r));
    for (auto& f : failed) result.failed_jobs.push_back(std::move(f));
    for (auto& a : ambience) result.ambience_files.push_back(std::move(a));
    const Json& stats = slot->stats;
    if (call.cancel != nullptr) {
      const Json* c = find_key(stats, "cancelled");
      if (c != nullptr && truthy(*c)) call.cancel->set_hit();
    }
    if (call.plugin != nullptr && call.plugin->target != nullptr) {
      PluginProfile& profile = plugin_profile(*call.plugin->target);
      profile.render_time_total = profile.render_time_total.load() + stat_real(stats, "render_time");
      profile.write_time_total = profile.write_time_total.load() + stat_real(stats, "write_time");
      profile.audio_seconds_total = profile.audio_seconds_total.load() + stat_real(stats, "audio_seconds");
      profile.samples_written_total += static_cast<std::int64_t>(stat_real(stats, "samples_written"));
    }
    call.perf_log(fmt::format("parallel shard {}: {} job(s) wall {:.1f}s (load {:.1f}s, warmup {:.1f}s)", slot->index,
                              slot->rendered_jobs.value_or(slot->jobs.size()), stat_real(stats, "shard_wall"),
                              stat_real(stats, "load_time"), stat_real(stats, "warmup_time")));
    call.perf_log(shard_timeline(*slot, rounds_start));
  }
  call.perf_log(fmt::format("parallel rounds timeline ms: every shard complete {:.1f}, takes moved {:.1f}",
                            (shards_done - rounds_start) * 1000.0, (now_s() - rounds_start) * 1000.0));
  return result;
}

}  // namespace qm::sampling::shard_detail
