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
#include "sampling/engine/name_reservation.hpp"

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

struct OldRecord {
  std::string plan;
  std::optional<ProcessStamp> owner;
  std::vector<RecordedTake> takes;
};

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
    const Json* region = find_key(line, "take");
    const Json* size = find_key(line, "size");
    if (region == nullptr || !region->is_object() || size == nullptr || !size->is_number_integer()) continue;
    const Json* file = find_key(*region, "fileName");
    if (file == nullptr || !file->is_string()) continue;
    const std::string name = file->get<std::string>();
    // Only a plain name inside the samples folder is ever touched.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    const Json* trigger = find_key(*region, "trigger");
    record.takes.push_back({*region, name, size->get<std::int64_t>(),
                            trigger != nullptr && trigger->is_string() && *trigger == "release"});
  }
  return record;
}

// Splits `jobs` by what `old` holds of them into `out`; the files of jobs
// held only in part are removed.
void take_over(const OldRecord& old, const fs::path& samples, const std::vector<Json>& jobs, bool needs_release,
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
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto it = held.find(i);
    if (it == held.end()) {
      out.jobs_to_render.push_back(jobs[i]);
      continue;
    }
    bool sustain = false, release = false, intact = true, ambience = false;
    for (const RecordedTake* take : it->second) {
      (take->release ? release : sustain) = true;
      if (file_size_of(samples / take->file) != take->size) intact = false;
      // An ambience take ("<stem>_A") is in no region record: a job that has
      // one is neither kept (the run would not list it) nor cleared.
      const auto [stem, ext] = split_stem_extension(take->file);
      if (!take->release && file_size_of(samples / (stem + "_A" + ext))) ambience = true;
    }
    if (ambience) {
      out.jobs_to_render.push_back(jobs[i]);
      continue;
    }
    if (intact && sustain && (release || !needs_release)) {
      for (const RecordedTake* take : it->second) out.regions.push_back(take->region);
      continue;
    }
    // The files of the job that are there as recorded are this plan's own:
    // they go, so the job renders under the same names again.
    for (const RecordedTake* take : it->second) {
      const fs::path file = samples / take->file;
      if (file_size_of(file) == take->size) ::unlink(file.c_str());
    }
    out.jobs_to_render.push_back(jobs[i]);
  }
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
                     bool needs_release, ReusedTakes& out)
    : path_(output_dir / RUN_RECORD_NAME), samples_(output_dir / "Samples") {
  out = ReusedTakes{};
  if (std::optional<OldRecord> old = read_record(path_)) {
    if (old->owner && owner_at_work(*old->owner, path_)) {
      // Another run at work in this folder keeps its record.
      out.jobs_to_render = jobs;
      return;
    }
    if (old->plan == plan) {
      take_over(*old, samples_, jobs, needs_release, out);
    } else {
      out.jobs_to_render = jobs;
    }
    ::unlink(path_.c_str());
  } else {
    out.jobs_to_render = jobs;
  }
  plan_ = plan;
  // A folder the run has yet to make gets the record with the run's first
  // take.
  struct stat st {};
  if (::stat(output_dir.c_str(), &st) != 0) {
    start_pending_ = true;
    return;
  }
  start(out.regions);
}

void RunRecord::start(const std::vector<Json>& kept) {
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
  for (const Json& region : kept) {
    const Json* file = find_key(region, "fileName");
    const std::optional<std::int64_t> size = file_size_of(samples_ / file->get<std::string>());
    text += to_json_text(Json{{"take", region}, {"size", size.value_or(-1)}}, JsonStyle::Protocol) + "\n";
  }
  // One write: the header (and the kept takes) is there whole or not at all.
  if (!write_all(fd_.get(), text)) {
    forget();
    ::unlink(path_.c_str());
  }
}

void RunRecord::take_written(const Json& region) noexcept {
  try {
    (void)takes_written({region});
  } catch (...) {
  }
}

std::optional<std::int64_t> RunRecord::takes_written(const std::vector<Json>& regions,
                                                     const std::vector<std::int64_t>& sizes) noexcept {
  try {
    std::lock_guard lock(mu_);
    if (start_pending_) {
      start_pending_ = false;
      start({});
    }
    if (!fd_.valid()) return std::nullopt;
    std::string lines;
    for (std::size_t r = 0; r < regions.size(); ++r) {
      const Json& region = regions[r];
      const Json* file = find_key(region, "fileName");
      if (file == nullptr || !file->is_string()) continue;
      std::optional<std::int64_t> size;
      if (r < sizes.size()) {
        size = sizes[r];
      } else {
        const fs::path path = samples_ / file->get<std::string>();
        // A take still being made durable is complete in its ".part" file,
        // which becomes it whole; its empty claim holds the name meanwhile.
        fs::path part = path;
        part += ".part";
        // The name is looked at again after the ".part" file: it may have
        // become the take in between.
        for (const fs::path& candidate : {path, part, path}) {
          size = file_size_of(candidate);
          if (size && *size > 0) break;
        }
      }
      if (!size || *size <= 0) continue;
      lines += to_json_text(Json{{"take", region}, {"size", *size}}, JsonStyle::Protocol) + "\n";
    }
    if (lines.empty()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
    if (!write_all(fd_.get(), lines)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
  } catch (...) {
  }
  return std::nullopt;
}

void RunRecord::take_back(std::int64_t length) noexcept {
  std::lock_guard lock(mu_);
  if (fd_.valid()) (void)::ftruncate(fd_.get(), static_cast<off_t>(length));
}

void RunRecord::finished() noexcept {
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return;
  forget();
  ::unlink(path_.c_str());
}

}  // namespace qm::sampling
