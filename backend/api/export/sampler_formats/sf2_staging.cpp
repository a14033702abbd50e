#include "api/export/sampler_formats/sf2_staging.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/export/sampler_formats/export_sf2_route.hpp"
#include "api/processing/processing_common.hpp"
#include "app/storage/export_progress.hpp"
#include "app/storage/file_names.hpp"
#include "app/storage/write_gate.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/ordered_parallel.hpp"
#include "common/unique_fd.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"

namespace qm::api::sf2_staging {
namespace {

std::string json_key(const Json& value) { return value.dump(); }

void run_stage_job(const StageJob& job) {
  if (!job.source.empty()) {
    // Reserved empty by the plan (reserve_build_name), or named there and
    // made here.
    const int fd = job.reserved
                       ? open_reserved_file(job.staged)
                       : app::open_for_writing(job.staged, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) qm::throw_os_error(errno, job.staged);
    qm::UniqueFd closer(fd);
    qm::copy_file_to_fd(job.source, fd, job.staged);
    struct stat st {};
    if (::stat(job.source.c_str(), &st) != 0) qm::throw_os_error(errno, job.source);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(fd, st.st_mode & 07777) != 0 || ::futimens(fd, times) != 0) qm::throw_os_error(errno, job.staged);
  }
  try {
    // Our own copy takes its chunk at its end: rewriting and flushing every
    // staged file cost more than writing the bank.
    model::add_wav_sampler_metadata(job.staged, job.root, job.tags);
  } catch (const std::exception& error) {
    // An untagged copy still exports: the bank carries root key and loop.
    qm::log_raw(std::string("[EXPORT SF2] sampler metadata not written for ") + job.staged.string() + ": " +
                error.what());
  }
}

}  // namespace

// The regions that share one staged copy: one source file (canonical path,
// as resolved) with one root key and loop.
std::string staging_identity(const fs::path& resolved, const Json& writer_fields) {
  return resolved.string() + "\n" + json_key(model::entry(writer_fields, "pitch_keycenter")) + "\n" +
         json_key(model::entry(writer_fields, "loop_start")) + "\n" +
         json_key(model::entry(writer_fields, "loop_end")) + "\n" + json_key(model::entry(writer_fields, "loop_mode"));
}

HashedIdentity hashed_identity(std::string text) {
  HashedIdentity identity{std::move(text)};
  identity.hash = std::hash<std::string>{}(identity.text);
  return identity;
}

const fs::path& Stager::resolve(const Json& region, const Json& fx_region, bool fx_applied,
                                const fs::path* known_source, fs::path& own) const {
  if (fx_applied && fx_region.is_object()) {
    const Json& fx_file = model::entry(fx_region, "absolute_path");
    const std::string fx_path = fx_file.is_string() ? fx_file.get<std::string>() : std::string();
    std::error_code ec;
    if (!fx_path.empty() && fs::is_regular_file(fx_path, ec)) return own = checked_export_source(fx_path, build_dir_);
  }
  // Each source was opened as sound before the export began.
  if (known_source != nullptr) return *known_source;
  return own = resolve_region_sample_path(region, output_dir_, build_dir_);
}

const fs::path& Stager::stage(const fs::path& resolved, const Json& writer_fields, std::size_t index, bool bakes,
                              const HashedIdentity& identity) {
  StageJob job;
  job.region = index;
  if (bakes) {
    // Baked with the copies, a few at a time, so the progress moves while
    // long crossfades render.
    job.bake_fields = writer_fields;
    job.bake_source = resolved;
    bake_jobs_.emplace(index, jobs_.size());
  } else {
    if (auto hit = embed_names_.find(identity); hit != embed_names_.end()) return hit->second;
    job.source = resolved;
    job.staged = reserve_build_name(resolved);
    job.reserved = !own_folder_;
    embed_names_.emplace(identity, job.staged);
  }
  job.root = model::entry(writer_fields, "pitch_keycenter");
  job.tags.loop_start = model::entry(writer_fields, "loop_start");
  job.tags.loop_end = model::entry(writer_fields, "loop_end");
  job.tags.loop_mode = model::entry(writer_fields, "loop_mode");
  jobs_.push_back(std::move(job));
  return jobs_.back().staged;
}

void Stager::finish() {
  // In a folder of our own with nothing to bake, no copy is made: the
  // writer and the bank's check read each name's audio from its source
  // (note_copies), and the names alone tell the regions' copies apart as
  // before. Copying a whole bank's samples cost more than writing it.
  if (own_folder_ && copies_named_ && bake_jobs_.empty()) {
    app::export_progress::raise_if_cancelled();
    return;
  }
  // A crossfade bake names its file among those already in the folder:
  // the copies' names are taken first.
  if (!bake_jobs_.empty()) {
    for (StageJob& job : jobs_) {
      if (job.reserved) continue;
      if (!create_empty(job.staged)) qm::throw_os_error(EEXIST, job.staged);
      job.reserved = true;
    }
  }
  const unsigned threads = qm::helper_threads();
  qm::ordered_parallel(
      jobs_.size(), threads, 2 * static_cast<std::size_t>(threads),
      [&](std::size_t j) {
        const StageJob& job = jobs_[j];
        if (job.bake_source.empty()) {
          run_stage_job(job);
          return job.staged;
        }
        const LoopBakeOptions bake{LOG_TAG, false, false, std::string("PCM_24")};
        StageJob baked = job;
        baked.staged = bake_loop_crossfade_if_needed(job.bake_fields, job.bake_source, job.region, build_dir_, bake);
        run_stage_job(baked);
        return baked.staged;
      },
      [&](std::size_t j, fs::path staged) {
        app::export_progress::raise_if_cancelled();
        jobs_[j].staged = std::move(staged);
        app::export_progress::tick(static_cast<std::int64_t>(jobs_[j].region + 1), PROGRESS_LABEL);
      });
}

void Stager::note_copies(std::unordered_map<std::string, std::string>& copies_of) const {
  for (const StageJob& job : jobs_)
    if (!job.source.empty()) copies_of.emplace(job.staged.string(), job.source.string());
}

fs::path Stager::reserve_build_name(const fs::path& resolved) {
  const std::string base = resolved.filename().string();
  // Named copies: a lambda cannot capture a structured binding in every
  // compiler we build with.
  const auto parts = app::split_extension(base);
  const std::string stem = parts.first, ext = parts.second;
  if (!model::is_audio_sample_path(resolved.string())) {
    throw qm::SoundFileError("Refusing to copy a non-audio file as a sample: " + base, qm::SoundFault::Content);
  }
  // The numbers tried before for this name are taken still: a file shared
  // by many regions at other roots or loops tries each number once.
  int& suffix = next_suffix_[base];
  if (suffix == 0) suffix = 1;  // 1: the name itself
  auto name_for = [&](int n) {
    return n <= 1 ? build_dir_ / base : build_dir_ / fmt::format("{}__{:02d}{}", stem, n, ext);
  };
  // In a folder of the stager's own, the names it gave are all that is
  // taken: the files are made by the jobs, beside each other (made here,
  // one after the other, a whole bank's copies held its staging up by
  // some 30 ms).
  if (own_folder_) {
    fs::path candidate = name_for(suffix);
    while (!given_.insert(candidate.filename().string()).second) candidate = name_for(++suffix);
    return candidate;
  }
  for (fs::path candidate = name_for(suffix);; candidate = name_for(++suffix)) {
    if (create_empty(candidate)) return candidate;
  }
}

bool Stager::create_empty(const fs::path& path) {
  const int fd = app::open_for_writing(path.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != EEXIST) qm::throw_os_error(errno, path);
  return false;
}

}  // namespace qm::api::sf2_staging
