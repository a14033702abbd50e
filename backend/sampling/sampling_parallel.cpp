#include "sampling/sampling_parallel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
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
#include <variant>

#include <fmt/format.h>

#include "runtime/runtime_config.hpp"
#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "sampling/name_reservation.hpp"
#include "sampling/sampling_prims_values.hpp"
#include "sampling/run_debris.hpp"
#include "sampling/shard_plan.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;

double shard_deadline_seconds(std::size_t largest_shard_jobs, double per_note_audio) {
  return SHARD_DEADLINE_BASE_S + static_cast<double>(largest_shard_jobs) *
                                     (per_note_audio * SHARD_DEADLINE_AUDIO_FACTOR + SHARD_DEADLINE_PER_JOB_S);
}

namespace {

// The companion part of a take's release file name.
constexpr std::string_view RELEASE_PART = "_rel";

std::string error_text(const std::exception& e) { return e.what(); }

// A private folder (0700) from mkdtemp; removed with everything in it.
class PrivateFolder {
 public:
  PrivateFolder(const fs::path& parent, const std::string& prefix) {
    std::string templ = (parent / (prefix + "XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      int err = errno;
      throw OSError("cannot create a private folder in " + quoted(parent.string()) + ": " + std::strerror(err), err);
    }
    path_ = buf.data();
  }
  ~PrivateFolder() { remove(); }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }

 private:
  fs::path path_;
};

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

  std::mutex mu;
  std::condition_variable cv;
  // While the stream runs.
  std::optional<std::string> seen_error;
  std::vector<GroupRun> runs;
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

// Ends every shard process still running, whatever path leaves the call.
class ShardGuard {
 public:
  explicit ShardGuard(std::vector<std::unique_ptr<ShardSlot>>& slots) : slots_(slots) {}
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
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exit_deadline -
                                                                                   std::chrono::steady_clock::now());
          if (completed && left.count() > 0) slot->process->wait(left);
          slot->process->stop(std::chrono::milliseconds(0));
        } catch (...) {
        }
        unregister_run_child(slot->process->pid());
      }
    }
  }

 private:
  std::vector<std::unique_ptr<ShardSlot>>& slots_;
};

double now_s() { return wall_seconds(); }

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

// Moves every file of a completed shard's staging folder into the output
// folder under names numbered and taken as exclusively as a serial run's
// claims (a take and its release part under one number, never over another
// run's file unless replacing is allowed) and points the shard's records at
// the files' new places. The folders whose entries changed are synced here,
// or, with `unsynced`, added to it for the caller to sync.
void promote_staging(const fs::path& staging, const std::string& output_dir, bool replace_existing,
                     std::vector<Json>& regions, Json& ambience_files, Json& failed_jobs,
                     std::set<fs::path>* unsynced = nullptr) {
  fs::path out(output_dir);
  std::map<std::string, std::string> renamed;  // relative path -> new relative path
  std::map<std::string, std::string> renamed_bare;
  std::set<fs::path> target_dirs;
  // A folder of the shard's that the output folder does not have yet moves
  // in whole, by one exclusive rename: its names are then the ones claims in
  // an empty folder would give, which the shard's numbering already is.
  std::vector<fs::path> moved_dirs;
  for (const fs::directory_entry& entry : fs::directory_iterator(staging)) {
    if (!entry.is_directory() || entry.is_symlink()) continue;
    const fs::path target = out / entry.path().filename();
    if (::renameat2(AT_FDCWD, entry.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      moved_dirs.push_back(target);
  }
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  // In the order of the regions, which is the jobs' order: a take numbers
  // against the takes before it as its claim in a serial run would. Files no
  // region names follow by name.
  std::map<fs::path, std::size_t> region_order;
  // A take's main file with the name it asked for (see STAGED_REQUEST_KEY).
  std::map<fs::path, std::string> requested;
  for (Json& region : regions) {
    const Json* path = find_key(region, "absolute_path");
    if (path == nullptr || !path->is_string()) continue;
    region_order.emplace(path->get<std::string>(), region_order.size());
    if (const Json* asked = find_key(region, STAGED_REQUEST_KEY); asked != nullptr && asked->is_string()) {
      requested[path->get<std::string>()] = asked->get<std::string>();
      region.erase(std::string(STAGED_REQUEST_KEY));
    }
  }
  auto rank = [&](const fs::path& file) {
    auto it = region_order.find(file);
    return it == region_order.end() ? region_order.size() : it->second;
  };
  std::sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) {
    const std::size_t ra = rank(a);
    const std::size_t rb = rank(b);
    return ra != rb ? ra < rb : a < b;
  });
  std::set<fs::path> pending(files.begin(), files.end());
  for (const fs::path& file : files) {
    if (!pending.count(file)) continue;  // promoted with its take
    const auto [stem, ext] = split_stem_extension(file.filename().string());
    const auto asked = requested.find(file);
    // A release part whose sustained take is here goes with that take.
    if (asked == requested.end() && stem.size() > RELEASE_PART.size() && stem.ends_with(RELEASE_PART) &&
        pending.count(file.parent_path() / (stem.substr(0, stem.size() - RELEASE_PART.size()) + ext))) {
      continue;
    }
    std::vector<fs::path> sources = {file};
    std::vector<std::string> companions = {""};
    fs::path release = file.parent_path() / (stem + std::string(RELEASE_PART) + ext);
    if (pending.count(release) && !requested.count(release)) {
      sources.push_back(release);
      companions.push_back(std::string(RELEASE_PART));
    }
    fs::path rel_dir = file.parent_path().lexically_relative(staging);
    fs::path target_dir = out / rel_dir;
    if (target_dirs.insert(target_dir).second) fs::create_directories(target_dir);
    // An exclusive rename takes a free name and fills it in one step, where
    // a claim creates a placeholder and its marker first; both number alike.
    const std::string wanted = asked != requested.end() ? asked->second : file.filename().string();
    std::optional<std::vector<std::string>> linked =
        move_under_free_names(target_dir, wanted, companions, sources, replace_existing);
    const std::vector<std::string> names =
        linked ? std::move(*linked) : reserve_sample_names(target_dir, wanted, companions, replace_existing);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (!linked) {
        const fs::path target = target_dir / names[i];
        fs::rename(sources[i], target);
        release_claim_marker(target);
      }
      pending.erase(sources[i]);
      if (names[i] != sources[i].filename().string()) {
        renamed[(rel_dir / sources[i].filename()).lexically_normal().generic_string()] =
            (rel_dir / names[i]).lexically_normal().generic_string();
        renamed_bare[sources[i].filename().string()] = names[i];
      }
    }
  }
  // The shard synced the takes' data; their new names last once their
  // folders are synced (a folder moved in whole, and the folder it moved to).
  for (const fs::path& dir : moved_dirs) {
    target_dirs.insert(dir);
    target_dirs.insert(dir.parent_path());
  }
  if (unsynced != nullptr) {
    unsynced->insert(target_dirs.begin(), target_dirs.end());
  } else {
    for (const fs::path& dir : target_dirs) fsync_dir(dir);
  }
  std::string staging_prefix = staging.string() + "/";
  std::string out_prefix = output_dir;
  if (out_prefix.empty() || out_prefix.back() != '/') out_prefix += "/";
  auto rewrite = [&](Json& record) {
    if (!record.is_object()) return;
    for (auto& [key, value] : record.items()) {
      if (!value.is_string()) continue;
      std::string s = value.get<std::string>();
      if (s.rfind(staging_prefix, 0) == 0) {
        std::string rel = s.substr(staging_prefix.size());
        auto it = renamed.find(rel);
        value = out_prefix + (it == renamed.end() ? rel : it->second);
      } else if (auto it = renamed.find(s); it != renamed.end()) {
        value = it->second;
      } else if (key == "fileName") {
        if (auto b = renamed_bare.find(s); b != renamed_bare.end()) value = b->second;
      }
    }
  };
  for (Json& r : regions) rewrite(r);
  if (ambience_files.is_array()) {
    for (Json& a : ambience_files) rewrite(a);
  }
  if (failed_jobs.is_array()) {
    for (Json& f : failed_jobs) rewrite(f);
  }
}

std::vector<std::string> default_shard_command() {
  return runtime::worker_cmd("sampling", {"--shard", runtime::worker_runtime_flag()});
}

// How every shard process starts: in this executable's folder, with the
// workers' environment, its standard error logged under its index.
WorkerSpawn shard_spawn(const std::vector<std::string>& command, std::size_t index) {
  WorkerSpawn spec;
  spec.argv = command;
  spec.env = runtime::worker_env();
  spec.cwd = current_executable().parent_path();
  spec.log_tag = "SHARD " + std::to_string(index);
  return spec;
}

// A started shard's output and exit, handed to whoever takes the shard; what
// arrives before is kept, in order, and handed over when it is taken.
struct ShardRelay {
  std::mutex mu;
  bool attached = false;
  std::function<void(const Json&)> on_message;
  std::function<void(const std::string&)> on_text;
  std::function<void(int)> on_exit;
  // Each line as it came: a message, or a text line.
  std::vector<std::variant<Json, std::string>> early;
  std::optional<int> early_exit;

  void message(const Json& line) { pass(on_message, line); }
  void text(const std::string& line) { pass(on_text, line); }
  void exit(int status) {
    std::lock_guard lock(mu);
    if (!attached) {
      early_exit = status;
    } else if (on_exit) {
      on_exit(status);
    }
  }
  // A line to its handler once attached, else kept in its place.
  template <typename Handler, typename Line>
  void pass(const Handler& handler, const Line& line) {
    std::lock_guard lock(mu);
    if (!attached) {
      early.emplace_back(line);
    } else if (handler) {
      handler(line);
    }
  }
  // A handler that fails is skipped, as the process's own reader does.
  template <typename Fn>
  static void quietly(Fn&& fn) {
    try {
      fn();
    } catch (...) {
    }
  }
  void attach(const WorkerSpawn& handlers) {
    std::lock_guard lock(mu);
    on_message = handlers.on_message;
    on_text = handlers.on_text;
    on_exit = handlers.on_exit;
    for (auto& line : early) {
      if (const Json* message = std::get_if<Json>(&line)) {
        if (on_message) quietly([&] { on_message(*message); });
      } else if (on_text) {
        quietly([&] { on_text(std::get<std::string>(line)); });
      }
    }
    early.clear();
    if (early_exit && on_exit) quietly([&] { on_exit(*early_exit); });
    attached = true;
  }
};

// The state every shard of a batch restores: the bytes the batch read, the
// payload's saved state, or a fresh read of the instance. None when there is
// none to give (the caller then renders in this process).
std::optional<std::string> shard_state(const ParallelSustainCall& call, const std::string& what) {
  std::optional<std::string> state;
  if (call.render_state_bytes != nullptr && *call.render_state_bytes) state = **call.render_state_bytes;
  if (!state) {
    const Json& text = call.settings->plugin_state;
    if (text.is_string() && !text.get<std::string>().empty()) {
      try {
        state = base64_decode(text.get<std::string>());
      } catch (const std::exception&) {
        state.reset();
      }
    }
  }
  if (!state) {
    double start = now_s();
    try {
      LiveStateAccess access(call.plugin_state_lock);
      if (call.plugin == nullptr || !call.plugin->read_raw_state) {
        throw RuntimeError("the instrument offers no raw state");
      }
      state = call.plugin->read_raw_state();
    } catch (const std::exception& e) {
      call.perf_log(what + " disabled: live state capture failed (" + error_text(e) + ")");
      return std::nullopt;
    }
    call.perf_log(what + " live state capture ms " +
                  std::to_string(static_cast<std::int64_t>((now_s() - start) * 1000.0)));
  }
  if (state->empty()) {
    call.perf_log(what + " disabled: plugin state is empty");
    return std::nullopt;
  }
  return state;
}

// The state file the shards restore and the file whose creation cancels
// them, in a folder only this user can enter.
class ShardFiles {
 public:
  explicit ShardFiles(const std::string& state)
      : folder_(fs::temp_directory_path(), state_folder_prefix_of_this_process()),
        state_path_(folder_.path() / "state.bin"),
        cancel_path_(state_path_.string() + ".cancel") {
    int fd = create_exclusive(state_path_, 0600);
    const char* data = state.data();
    std::size_t left = state.size();
    while (left > 0) {
      ssize_t n = ::write(fd, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        throw OSError("cannot write the shard state file: " + std::string(std::strerror(err)), err);
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  const fs::path& state_path() const { return state_path_; }
  const fs::path& cancel_path() const { return cancel_path_; }
  fs::path claims_path() const { return folder_.path() / "claims"; }

 private:
  PrivateFolder folder_;
  fs::path state_path_;
  fs::path cancel_path_;
};

// What a shard reads of the batch's own record, less what only the batch
// needs.
Json shard_base(const SamplingSettings& settings) {
  Json base = Json::object();
  const Json& record = settings.record;
  for (auto it = record.begin(); it != record.end(); ++it) {
    const std::string& key = it.key();
    if (key == "plugin_state" || key == "sampling_plan" || key == "zones" || key == "precomputed_jobs" ||
        key == "capture_legato_up" || key == "capture_legato_down") {
      continue;
    }
    base[key] = it.value();
  }
  // Shards run in another working folder: a relative plug-in path would fail
  // every one of them.
  if (!settings.plugin_path.empty()) base["path"] = fs::absolute(settings.plugin_path).string();
  return base;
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
      if (name != nullptr && name->is_string()) stems.emplace_back(split_stem_extension(name->get<std::string>()).first, i);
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

// One set of shard rounds: the items of each share (sustain jobs or legato
// pairs) and how a shard is told about them.
struct ShardWork {
  std::vector<std::vector<Json>> plan;
  // The payload of the shard rendering `share` into the folder `staging`.
  std::function<Json(const std::vector<Json>& share, const std::string& staging)> payload;
  // The key of the item a shard's "job_started" record names, and whether an
  // item of a share is that item.
  std::function<JobKey(const Json& started)> started_key;
  std::function<bool(const Json& item, const JobKey& key)> is_item;
  // The failed-job record of an item that produced no take.
  std::function<Json(const Json& item, const std::string& error)> failed_record;
  bool replace_existing = false;
  double per_item_audio = 0.0;
  // The first round's shards take its groups of jobs as they go, one that
  // ends early helping out with the others' shares, instead of each
  // rendering its share alone. A shard alone in its round takes them the
  // same way: it reports its runs as they end, so what it rendered first is
  // read and moved into place while it renders its last group, not all at
  // once after it.
  bool share_groups = false;
};

// Runs the shards of `work` until every share completed, failed for good or
// was handed back (the result's leftover items). Every shard started is
// ended and reaped before this returns, on every path.
ParallelSustainResult run_shard_rounds(const ParallelSustainCall& call, const ShardWork& work,
                                       const ShardFiles& files) {
  const std::string& output_dir = call.settings->output_dir;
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
  ShardGuard guard(slots);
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
          std::int64_t current;
          {
            std::lock_guard lock(progress_lock);
            std::lock_guard plock(call.prog->lock);
            current = std::min(++call.prog->done, call.grand_total);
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
        if (!s->has_entry) {
          s->has_entry = true;
          s->regions.reset();
          s->error = s->seen_error ? *s->seen_error
                     : status == 0  ? std::string("no shard result")
                                    : fmt::format("no shard result (exit status {})", status);
        }
        s->cv.notify_all();
      };
      if (call.started_shards != nullptr) s->process = call.started_shards->take(i, command, spec);
      if (!s->process) s->process = std::make_unique<WorkerProcess>(std::move(spec));
      if (!s->process->send_line(shard_payload)) {
        throw OSError("the shard closed its input");
      }
      s->process->close_stdin();
      register_run_child(s->process->pid());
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
  auto promote = [&](ShardSlot& slot) {
    if (slot.promoted || !slot.staging) return;
    promote_staging(slot.staging->path(), output_dir, work.replace_existing, *slot.regions, slot.ambience_files,
                    slot.failed_jobs);
    slot.staging->remove();
    slot.promoted = true;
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
    const fs::path folder = slot.staging->path() / std::to_string(run.first_group);
    if (fs::exists(folder)) {
      promote_staging(folder, output_dir, work.replace_existing, run.regions, run.ambience_files, run.failed_jobs,
                      &unsynced_dirs);
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
    run.promoted = true;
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
      call.perf_log(fmt::format("parallel shard {} {}; its {} job(s) go to a fresh shard", slot.index,
                                slot.hung_job ? std::string("hung") : fmt::format("crashed (signal {})", sig.value_or(0)),
                                slot.jobs.size()));
      std::vector<Json> again;
      for (const Json& item : slot.jobs) {
        if (culprit && work.is_item(item, *culprit)) {
          result.failed_jobs.push_back(work.failed_record(item, failure));
          continue;
        }
        again.push_back(item);
      }
      slot.jobs.clear();  // handed on: this shard leaves nothing to the fallback
      if (slot.staging) slot.staging->remove();
      if (!again.empty()) shares.push_back(std::move(again));
    }
    if (call.cancel != nullptr && call.cancel->requested()) shares.clear();
  }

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
        std::async(std::launch::async | std::launch::deferred,
                   [dirs = std::vector<fs::path>(unsynced_dirs.rbegin(), unsynced_dirs.rend())] {
                     for (const fs::path& dir : dirs) fsync_dir(dir);
                   })
            .share();
  }
  for (auto& slot : slots) {
    std::lock_guard lock(slot->mu);
    std::string error = slot->has_entry ? slot->error : std::string("no shard result");
    if (!slot->has_entry || !slot->regions) {
      if (error.empty()) error = "no shard result";
      call.perf_log(fmt::format("parallel shard {} failed: {}", slot->index, error));
      for (const Json& item : slot->jobs) result.leftover_jobs.push_back(item);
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
  }
  return result;
}

Json job_failed_record(const Json& job, const std::string& error) {
  Json record = Json::object();
  record["label"] = failure_label(job);
  record["velocity"] = value_default(job, "velocity", nullptr);
  record["error"] = error;
  return record;
}

}  // namespace

namespace {

// The shards the first round asks for (1: a serial run isolated in a shard
// process); nullopt when the layer is not rendered in shards.
std::optional<std::size_t> first_round_workers(const SamplingSettings& settings, std::size_t job_count,
                                               bool isolate_serial) {
  const std::size_t workers = parallel_worker_count(settings.parallel, job_count);
  if (workers >= 2) return workers;
  if (!isolate_serial || job_count == 0) return std::nullopt;
  return 1;
}

// Whether a split into `shard_count` shares for `workers` is rendered in
// shards: a split asked for is one into two shares at least.
bool plan_is_sharded(std::size_t shard_count, std::size_t workers) {
  return shard_count > 0 && (workers < 2 || shard_count >= 2);
}

}  // namespace

struct StartedShards::Start {
  std::vector<std::string> command;
  std::shared_ptr<ShardRelay> relay = std::make_shared<ShardRelay>();
  std::unique_ptr<WorkerProcess> process;
  std::thread thread;
};

StartedShards::StartedShards(std::size_t count, std::vector<std::string> command) {
  if (command.empty()) command = default_shard_command();
  // Every entry first: nothing here throws once a thread runs.
  for (std::size_t i = 0; i < count; ++i) {
    starts_.push_back(std::make_unique<Start>());
    starts_.back()->command = command;
  }
  for (std::size_t i = 0; i < count; ++i) {
    Start* start = starts_[i].get();
    try {
      start->thread = std::thread([start, i] {
        try {
          WorkerSpawn spec = shard_spawn(start->command, i);
          spec.on_message = [relay = start->relay](const Json& line) { relay->message(line); };
          spec.on_text = [relay = start->relay](const std::string& line) { relay->text(line); };
          spec.on_exit = [relay = start->relay](int status) { relay->exit(status); };
          start->process = std::make_unique<WorkerProcess>(std::move(spec));
          register_run_child(start->process->pid());
        } catch (...) {
          // Not started: whoever takes this shard starts it then, and
          // reports why that failed.
        }
      });
    } catch (...) {
    }
  }
}

StartedShards::~StartedShards() {
  for (auto& start : starts_)
    if (start->thread.joinable()) start->thread.join();
  // Not taken: it read no payload, so it leaves nothing behind.
  for (auto& start : starts_)
    if (start->process) start->process->kill();
  for (auto& start : starts_) {
    if (!start->process) continue;
    try {
      start->process->stop(std::chrono::milliseconds(0));
    } catch (...) {
    }
    unregister_run_child(start->process->pid());
    start->process.reset();
  }
}

std::unique_ptr<WorkerProcess> StartedShards::take(std::size_t index, const std::vector<std::string>& command,
                                                   const WorkerSpawn& handlers) {
  if (index >= starts_.size()) return nullptr;
  Start& start = *starts_[index];
  if (start.thread.joinable()) start.thread.join();
  if (!start.process || start.command != command) return nullptr;
  start.relay->attach(handlers);
  return std::move(start.process);
}

std::size_t first_round_shard_count(const SamplingSettings& settings, const std::vector<Json>& jobs,
                                    bool isolate_serial) {
  const std::optional<std::size_t> workers = first_round_workers(settings, jobs.size(), isolate_serial);
  if (!workers) return 0;
  const std::size_t count = shard_count_for(jobs, *workers);
  return plan_is_sharded(count, *workers) ? count : 0;
}

std::optional<ParallelSustainResult> maybe_render_sustain_parallel(const ParallelSustainCall& call) {
  const SamplingSettings& settings = *call.settings;
  const std::vector<Json>& jobs = *call.jobs;
  const std::optional<std::size_t> workers = first_round_workers(settings, jobs.size(), call.isolate_serial);
  if (!workers) return std::nullopt;
  const bool isolated = *workers < 2;

  std::optional<std::string> state = shard_state(call, "parallel");
  if (!state) return std::nullopt;
  std::vector<std::vector<Json>> plan = split_jobs_for_shards(jobs, *workers);
  if (!plan_is_sharded(plan.size(), *workers)) return std::nullopt;

  ShardFiles files(*state);
  Json base = shard_base(settings);
  {
    std::string counts;
    for (std::size_t i = 0; i < plan.size(); ++i) counts += (i ? ", " : "") + std::to_string(plan[i].size());
    Json log = Json::object();
    log["type"] = "log";
    log["message"] =
        isolated ? fmt::format("[ISOLATED] Rendering sustain layer ({} job(s)) on a plugin instance in its own process; "
                               "state captured from the render instance.",
                               counts)
                 : fmt::format("[PARALLEL] Rendering sustain layer on {} plugin instances ({} job(s) each); state "
                               "captured from the render instance; serial fallback covers any shard failure.",
                               plan.size(), counts);
    call.emit_fn(log);
  }

  ShardWork work;
  work.plan = std::move(plan);
  work.payload = [&](const std::vector<Json>& share, const std::string& staging) {
    Json payload = base;
    payload["output_dir"] = staging;
    payload["plugin_state_file"] = files.state_path().string();
    payload["precomputed_jobs"] = Json(share);
    // The staging folder is new and the shard's alone: its takes need no
    // claims there, they are claimed as they move into the output folder.
    payload["private_output"] = true;
    if (call.cancel != nullptr) payload["cancel_file"] = files.cancel_path().string();
    return payload;
  };
  work.started_key = [](const Json& job) { return job_key(job); };
  work.is_item = [](const Json& job, const JobKey& key) { return job_key(job) == key; };
  work.failed_record = job_failed_record;
  work.replace_existing = settings.replace_existing;
  work.per_item_audio = settings.per_take_seconds();
  work.share_groups = true;
  return run_shard_rounds(call, work, files);
}

namespace {

// A legato pair's key from a started legato take: its notes and velocity.
JobKey legato_take_key(const Json& take) {
  return {strict_int(value_default(take, "source", nullptr)), strict_int(value_default(take, "target", nullptr)),
          lenient_int(value_default(take, "velocity", nullptr), 0)};
}

// Whether a started take belongs to `pair`: same notes, and the pair's own
// velocity when it names one (without, it is sampled at every layer).
bool legato_pair_is(const Json& pair, const JobKey& key) {
  if (strict_int(value_default(pair, "source", nullptr)) != std::get<0>(key) ||
      strict_int(value_default(pair, "target", nullptr)) != std::get<1>(key)) {
    return false;
  }
  const Json* v = find_key(pair, "velocity");
  return v == nullptr || v->is_null() || lenient_int(*v, 0) == std::get<2>(key);
}

Json legato_failed_record(const Json& pair, const std::string& error) {
  Json record = Json::object();
  record["label"] = midi_note_to_name(strict_int(value_default(pair, "source", nullptr))) + "_to_" +
                    midi_note_to_name(strict_int(value_default(pair, "target", nullptr)));
  record["velocity"] = value_default(pair, "velocity", nullptr);
  record["error"] = error;
  return record;
}

}  // namespace

std::optional<ParallelSustainResult> render_legato_in_shard(const ParallelSustainCall& call,
                                                            const Json& legato_settings) {
  const Json* pairs = find_key(legato_settings, "pairs");
  if (pairs == nullptr || !pairs->is_array() || pairs->empty()) return std::nullopt;
  std::optional<std::string> state = shard_state(call, "isolated legato");
  if (!state) return std::nullopt;

  const SamplingSettings& settings = *call.settings;
  ShardFiles files(*state);
  Json base = shard_base(settings);
  Json legato = legato_settings;
  legato.erase("plugin_state");
  if (!settings.plugin_path.empty()) legato["plugin_path"] = fs::absolute(settings.plugin_path).string();
  call.emit_fn(Json{{"type", "log"},
                    {"message", fmt::format("[ISOLATED] Rendering legato {} ({} pair(s)) on a plugin instance in its "
                                            "own process; state captured from the render instance.",
                                            value_text(value_default(legato_settings, "direction", "")),
                                            pairs->size())}});

  ShardWork work;
  work.plan = {std::vector<Json>(pairs->begin(), pairs->end())};
  work.payload = [&](const std::vector<Json>& share, const std::string& staging) {
    Json payload = base;
    Json l = legato;
    l["output_dir"] = staging;
    l["pairs"] = Json(share);
    payload["output_dir"] = staging;
    payload["legato"] = std::move(l);
    payload["plugin_state_file"] = files.state_path().string();
    if (call.cancel != nullptr) payload["cancel_file"] = files.cancel_path().string();
    return payload;
  };
  work.started_key = legato_take_key;
  work.is_item = legato_pair_is;
  work.failed_record = legato_failed_record;
  // A legato take never replaces a file.
  work.replace_existing = false;
  double sustain = lenient_real(value_default(legato_settings, "sustain_time", 3.0), 3.0);
  double release = lenient_real(value_default(legato_settings, "release_time", 1.5), 1.5);
  std::int64_t rr = std::max<std::int64_t>(1, lenient_int(value_default(legato_settings, "round_robins", 1), 1));
  const Json* velocities = find_key(legato_settings, "velocities");
  std::size_t layers = velocities != nullptr && velocities->is_array() ? std::max<std::size_t>(1, velocities->size()) : 1;
  // Each pair is taken at every layer and round robin.
  work.per_item_audio = (sustain + release) * static_cast<double>(rr) * static_cast<double>(layers);
  return run_shard_rounds(call, work, files);
}

}  // namespace qm::sampling
