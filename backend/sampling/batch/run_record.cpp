#include "sampling/batch/run_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "sampling/legato/legato_run.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;

std::string plan_identity(const Json& payload) {
  Json plan = payload;
  if (plan.is_object()) {
    // The live instance's id is new with every worker: it names no part of
    // the plan.
    for (const char* key : {"skip_job_keys", "skip_legato_pairs", "live_instance_id"}) plan.erase(key);
  }
  return sha256_hex(to_json_text(plan, JsonStyle::Protocol));
}

namespace {

// The size of a regular file, nullopt when there is none.
std::optional<std::int64_t> file_size_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Which job a take belongs to: its note, capture velocity and round robin,
// and its zone id when the job gives one (else the id is the take's place in
// its run, which a rerun changes).
std::string take_key(const Json& note, const Json& velocity, const Json& rr, const Json* id) {
  std::string key = value_text(note) + '\x1f' + value_text(velocity) + '\x1f' + value_text(rr);
  if (id != nullptr && !id->is_null()) key += '\x1f' + value_text(*id);
  return key;
}

std::string job_take_key(const Json& job) {
  return take_key(value_default(job, "root_key", nullptr), value_default(job, "capture_velocity", nullptr),
                  value_default(job, "rr", nullptr), find_key(job, "id"));
}

struct RecordedTake {
  Json region;
  std::string file;
  std::int64_t size = 0;
  bool release = false;
};

// An ambience take, by the name of its file and of its dry take's.
struct RecordedAmbience {
  Json entry;
  std::string file;
  std::string dry;
  std::int64_t size = 0;
};

struct OldRecord {
  std::string plan;
  std::optional<ProcessStamp> owner;
  std::vector<RecordedTake> takes;
  std::vector<RecordedTake> legato_takes;
  std::vector<RecordedAmbience> ambience;
};

// Only a plain name inside the samples folder is ever touched.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string file_name_of(const Json* path) {
  if (path == nullptr || !path->is_string()) return {};
  return fs::path(path->get<std::string>()).filename().string();
}

bool is_legato_take(const Json& region) {
  const Json* direction = find_key(region, "legatoDirection");
  return direction != nullptr && direction->is_string();
}

std::string line_text(const char* kind, const Json& take, std::int64_t size) {
  return to_json_text(Json{{kind, take}, {"size", size}}, JsonStyle::Protocol) + "\n";
}

// Reads one take line into `record`; lines of no known kind are passed over.
void read_take_line(const Json& line, OldRecord& record) {
  const Json* size = find_key(line, "size");
  if (size == nullptr || !size->is_number_integer()) return;
  if (const Json* entry = find_key(line, "ambience"); entry != nullptr && entry->is_object()) {
    const std::string file = file_name_of(find_key(*entry, "ambience"));
    const std::string dry = file_name_of(find_key(*entry, "dry"));
    if (plain_name(file) && plain_name(dry)) record.ambience.push_back({*entry, file, dry, size->get<std::int64_t>()});
    return;
  }
  const Json* region = find_key(line, "take");
  if (region == nullptr || !region->is_object()) return;
  const Json* file = find_key(*region, "fileName");
  if (file == nullptr || !file->is_string() || !plain_name(file->get<std::string>())) return;
  const Json* trigger = find_key(*region, "trigger");
  RecordedTake take{*region, file->get<std::string>(), size->get<std::int64_t>(),
                    trigger != nullptr && trigger->is_string() && *trigger == "release"};
  (is_legato_take(*region) ? record.legato_takes : record.takes).push_back(std::move(take));
}

std::optional<OldRecord> read_record(const fs::path& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (...) {
    return std::nullopt;
  }
  OldRecord record;
  std::size_t start = 0;
  bool header = true;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // A line without its end is one a kill cut short.
    if (end == std::string::npos) break;
    Json line;
    try {
      line = parse_json(std::string_view(text).substr(start, end - start));
    } catch (...) {
      line = nullptr;
    }
    start = end + 1;
    if (!line.is_object()) {
      if (header) return record;
      continue;
    }
    if (header) {
      header = false;
      const Json* plan = find_key(line, "plan");
      const Json* owner = find_key(line, "owner");
      if (plan == nullptr || !plan->is_string() || owner == nullptr || !owner->is_string()) return record;
      record.plan = plan->get<std::string>();
      record.owner = parse_process_stamp_tag(owner->get<std::string>(), false);
      continue;
    }
    read_take_line(line, record);
  }
  return record;
}

bool as_recorded(const fs::path& samples, const std::string& file, std::int64_t size) {
  return file_size_of(samples / file) == size;
}

// The files of takes that are there as recorded are this plan's own: they
// go, so that their job renders under the same names again.
void remove_as_recorded(const fs::path& samples, const std::string& file, std::int64_t size) {
  if (as_recorded(samples, file, size)) ::unlink((samples / file).c_str());
}

// Splits the sustain `jobs` by what `old` holds of them into `out`, each with
// its ambience take; the files of jobs held only in part are removed.
void take_over_jobs(const OldRecord& old, const fs::path& samples, const std::vector<Json>& jobs, bool needs_release,
                    ReusedTakes& out) {
  std::map<std::string, std::size_t> job_of;
  std::set<std::string> ambiguous;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::string key = job_take_key(jobs[i]);
    if (!job_of.emplace(key, i).second) ambiguous.insert(key);
  }
  std::map<std::size_t, std::vector<const RecordedTake*>> held;
  for (const RecordedTake& take : old.takes) {
    const Json& r = take.region;
    const Json* zone = find_key(r, "sampling_zone_id");
    auto it = job_of.find(take_key(value_default(r, "pitch_keycenter", nullptr),
                                   value_default(r, "capture_velocity", nullptr),
                                   value_default(r, "round_robin", nullptr), zone));
    if (it == job_of.end())
      it = job_of.find(take_key(value_default(r, "pitch_keycenter", nullptr),
                                value_default(r, "capture_velocity", nullptr), value_default(r, "round_robin", nullptr),
                                nullptr));
    if (it == job_of.end() || ambiguous.count(it->first) != 0) continue;
    held[it->second].push_back(&take);
  }
  std::map<std::string, const RecordedAmbience*> ambience_of;  // by its dry take's file
  for (const RecordedAmbience& ambience : old.ambience) ambience_of[ambience.dry] = &ambience;
  std::set<const RecordedAmbience*> claimed;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto it = held.find(i);
    if (it == held.end()) {
      out.jobs_to_render.push_back(jobs[i]);
      continue;
    }
    bool sustain = false, release = false, intact = true;
    // An ambience take is recorded before its dry take: a dry take recorded
    // without one had none.
    const RecordedAmbience* ambience = nullptr;
    for (const RecordedTake* take : it->second) {
      (take->release ? release : sustain) = true;
      if (!as_recorded(samples, take->file, take->size)) intact = false;
      if (auto a = ambience_of.find(take->file); !take->release && a != ambience_of.end()) ambience = a->second;
    }
    if (ambience != nullptr) {
      claimed.insert(ambience);
      if (!as_recorded(samples, ambience->file, ambience->size)) intact = false;
    }
    if (intact && sustain && (release || !needs_release)) {
      for (const RecordedTake* take : it->second) out.regions.push_back(take->region);
      if (ambience != nullptr) out.ambience_files.push_back(ambience->entry);
      continue;
    }
    for (const RecordedTake* take : it->second) remove_as_recorded(samples, take->file, take->size);
    if (ambience != nullptr) remove_as_recorded(samples, ambience->file, ambience->size);
    out.jobs_to_render.push_back(jobs[i]);
  }
  // An ambience take whose dry take never came holds its job's name: it goes
  // with the rest of that job.
  for (const RecordedAmbience& ambience : old.ambience)
    if (claimed.count(&ambience) == 0) remove_as_recorded(samples, ambience.file, ambience.size);
}

// Which planned legato take a take is: direction, notes, velocity, round robin.
std::string legato_key(const std::string& direction, const Json& source, const Json& target, const Json& velocity,
                       const Json& rr) {
  return direction + '\x1f' + value_text(source) + '\x1f' + value_text(target) + '\x1f' + value_text(velocity) +
         '\x1f' + value_text(rr);
}

// Splits each legato layer's pairs by what `old` holds of their takes: a pair
// is kept when every take the legato run plans for it is there as recorded.
void take_over_legato(const OldRecord& old, const fs::path& samples, const std::vector<LegatoLayerPlan>& layers,
                      ReusedTakes& out) {
  std::map<std::string, const RecordedTake*> recorded;
  for (const RecordedTake& take : old.legato_takes) {
    const Json& r = take.region;
    recorded[legato_key(value_text(value_default(r, "legatoDirection", nullptr)),
                        value_default(r, "sourceNote", nullptr), value_default(r, "targetNote", nullptr),
                        value_default(r, "capture_velocity", nullptr), value_default(r, "round_robin", nullptr))] =
        &take;
  }
  for (const LegatoLayerPlan& layer : layers) {
    ReusedTakes::Legato& kept = out.legato.emplace_back();
    for (const Json& pair : layer.pairs) {
      std::vector<LegatoJob> planned;
      try {
        planned = plan_legato_jobs(Json::array({pair}), layer.velocities, layer.direction, layer.round_robins);
      } catch (...) {
        // The legato run reports what it cannot plan.
      }
      std::vector<const RecordedTake*> takes;
      bool intact = !planned.empty();
      for (const LegatoJob& job : planned) {
        auto it = recorded.find(legato_key(layer.direction, job.source, job.target, job.velocity, job.rr));
        if (it == recorded.end()) {
          intact = false;
          continue;
        }
        takes.push_back(it->second);
        if (!as_recorded(samples, it->second->file, it->second->size)) intact = false;
      }
      if (intact) {
        for (const RecordedTake* take : takes) kept.regions.push_back(take->region);
        continue;
      }
      for (const RecordedTake* take : takes) remove_as_recorded(samples, take->file, take->size);
      kept.pairs_to_render.push_back(pair);
    }
  }
}

void render_every_take(const std::vector<Json>& jobs, const std::vector<LegatoLayerPlan>& legato, ReusedTakes& out) {
  out.jobs_to_render = jobs;
  for (const LegatoLayerPlan& layer : legato) out.legato.push_back({{}, layer.pairs});
}

// The records this process's runs hold open: a record this process owns
// but holds no more is one of a run of it that ended without reaching its
// end (it threw), as gone as a killed one's. A process that hosts runs one
// after another, as the live worker does, would else never keep a take.
struct OpenRecords {
  std::mutex mu;
  std::set<fs::path> paths;
};
OpenRecords& open_records() {
  static OpenRecords records;
  return records;
}

bool owner_at_work(const ProcessStamp& owner, const fs::path& path) {
  const ProcessStamp me = current_process_stamp();
  if (owner.pid == me.pid && owner.start_ticks == me.start_ticks) {
    std::lock_guard lock(open_records().mu);
    return open_records().paths.count(path) != 0;
  }
  return process_stamp_alive(owner);
}

}  // namespace

RunRecord::~RunRecord() { forget(); }

void RunRecord::forget() noexcept {
  if (!fd_.valid()) return;
  fd_.reset();
  std::lock_guard lock(open_records().mu);
  open_records().paths.erase(path_);
}

RunRecord::RunRecord(const fs::path& output_dir, const std::string& plan, const std::vector<Json>& jobs,
                     bool needs_release, ReusedTakes& out, const std::vector<LegatoLayerPlan>& legato)
    : path_(output_dir / RUN_RECORD_NAME), samples_(output_dir / "Samples") {
  out = ReusedTakes{};
  if (std::optional<OldRecord> old = read_record(path_)) {
    if (old->owner && owner_at_work(*old->owner, path_)) {
      // Another run at work in this folder keeps its record.
      render_every_take(jobs, legato, out);
      return;
    }
    if (old->plan == plan) {
      take_over_jobs(*old, samples_, jobs, needs_release, out);
      take_over_legato(*old, samples_, legato, out);
    } else {
      render_every_take(jobs, legato, out);
    }
    ::unlink(path_.c_str());
  } else {
    render_every_take(jobs, legato, out);
  }
  plan_ = plan;
  // A folder the run has yet to make gets the record with the run's first
  // take.
  struct stat st {};
  if (::stat(output_dir.c_str(), &st) != 0) {
    start_pending_ = true;
    return;
  }
  start(out);
}

void RunRecord::start(const ReusedTakes& kept) {
  // Made exclusively: of two runs starting at once, one keeps a record.
  const int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  fd_.reset(fd);
  {
    std::lock_guard lock(open_records().mu);
    open_records().paths.insert(path_);
  }
  std::string text =
      to_json_text(Json{{"plan", plan_}, {"owner", process_stamp_tag(current_process_stamp())}}, JsonStyle::Protocol) +
      "\n";
  // Each line with the size its file (named under `file_key`) has now.
  auto add_lines = [&](const char* kind, const char* file_key, const std::vector<Json>& entries) {
    for (const Json& entry : entries) {
      const std::optional<std::int64_t> size = file_size_of(samples_ / file_name_of(find_key(entry, file_key)));
      text += line_text(kind, entry, size.value_or(-1));
    }
  };
  // The ambience takes first, as a run records them.
  add_lines("ambience", "ambience", kept.ambience_files);
  add_lines("take", "fileName", kept.regions);
  for (const ReusedTakes::Legato& layer : kept.legato) add_lines("take", "fileName", layer.regions);
  // One write: the header (and the kept takes) is there whole or not at all.
  if (!write_all(fd_.get(), text)) {
    forget();
    ::unlink(path_.c_str());
  }
}

void RunRecord::begin_if_pending() {
  if (!start_pending_) return;
  start_pending_ = false;
  start(ReusedTakes{});
}

std::optional<std::int64_t> RunRecord::complete_size(const std::string& file) const {
  if (!plain_name(file)) return std::nullopt;
  const fs::path path = samples_ / file;
  // A take still being made durable is complete in its ".part" file, which
  // becomes it whole; its empty claim holds the name meanwhile.
  fs::path part = path;
  part += ".part";
  std::optional<std::int64_t> size;
  // The name is looked at again after the ".part" file: it may have become
  // the take in between.
  for (const fs::path& candidate : {path, part, path}) {
    size = file_size_of(candidate);
    if (size && *size > 0) break;
  }
  if (!size || *size <= 0) return std::nullopt;
  return size;
}

std::optional<std::int64_t> RunRecord::append(const std::string& lines) {
  if (lines.empty() || !fd_.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
  if (!write_all(fd_.get(), lines)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

void RunRecord::take_written(const Json& region) noexcept { (void)takes_written({region}); }

std::optional<std::int64_t> RunRecord::takes_written(const std::vector<Json>& regions,
                                                     const std::vector<std::int64_t>& sizes) noexcept {
  try {
    std::lock_guard lock(mu_);
    begin_if_pending();
    if (!fd_.valid()) return std::nullopt;
    std::string lines;
    for (std::size_t r = 0; r < regions.size(); ++r) {
      const Json* file = find_key(regions[r], "fileName");
      if (file == nullptr || !file->is_string() || !plain_name(file->get<std::string>())) continue;
      const std::optional<std::int64_t> size = r < sizes.size() ? std::optional<std::int64_t>(sizes[r])
                                                                : complete_size(file->get<std::string>());
      if (!size || *size <= 0) continue;
      lines += line_text("take", regions[r], *size);
    }
    return append(lines);
  } catch (...) {
  }
  return std::nullopt;
}

void RunRecord::take_back(std::int64_t length) noexcept {
  std::lock_guard lock(mu_);
  if (fd_.valid()) (void)::ftruncate(fd_.get(), static_cast<off_t>(length));
}

void RunRecord::ambience_written(const Json& entry) noexcept {
  try {
    std::lock_guard lock(mu_);
    begin_if_pending();
    const std::optional<std::int64_t> size = complete_size(file_name_of(find_key(entry, "ambience")));
    if (size) (void)append(line_text("ambience", entry, *size));
  } catch (...) {
  }
}

void RunRecord::finished() noexcept {
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return;
  forget();
  ::unlink(path_.c_str());
}

}  // namespace qm::sampling
