/*
 * Turns a drum-kit model into a bundle folder on disk, with rollback when the writing fails. The
 * entry point takes a per-folder lock, builds a read-only plan with its checks, and only then
 * starts to write. The plan carries target names, tunes, fades and notes to the later steps, while
 * one writing object records what was created and holds the staged copies. Files at risk must be
 * staged before the folders are made, samples are committed before the documents, and rollback has
 * to run before that object is destroyed, because its destructor deletes the stage folder.
 */
#include "formats/tx16wx/txperf_export.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/ordered_parallel.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/pa5x_export.hpp"
#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "formats/tx16wx/txperf_documents.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"
#include "model/dither.hpp"
#include "model/kit_drums.hpp"
#include "model/record_fields.hpp"
#include "model/span_writer.hpp"

namespace qm::formats::tx16wx {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PART_PREFIX = ".qm-txperf-";
constexpr std::string_view STAGE_PREFIX = "txperf_stage_";
constexpr std::size_t LISTED = 6;

// Gives callers something to loop over in every case: a missing, falsy or non-array value becomes
// one shared empty array. That array is static because the function returns a reference.
const Json& list_at(const Json& record, std::string_view key) {
  static const Json EMPTY = Json::array();
  const Json& value = model::entry(record, key);
  return truthy(value) && value.is_array() ? value : EMPTY;
}

// Looks at the entry itself and does not follow a link, so a dangling link counts as existing and
// is not later recorded as created by the export.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A symbolic link is not a regular file here, even when it points to one, so links are neither
// cleared as debris nor copied aside as replaced targets.
bool plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Keeps error messages short: eight items joined with ", " come out as the first six followed by
// an ellipsis, while exactly six come out without one.
std::string listed(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < LISTED; ++i) out += (i > 0 ? std::string(separator) : "") + items[i];
  if (items.size() > LISTED) out += "\u2026";
  return out;
}

// Exports into one bundle folder run one at a time: two would share the
// ".part" names and roll back each other's files.
std::mutex& bundle_lock(const std::string& key) {
  // The guard protects only the map and is released on return. The reference stays usable because
  // entries are never erased and each mutex lives on the heap behind its pointer.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  const std::lock_guard<std::mutex> hold(guard);
  std::unique_ptr<std::mutex>& lock = locks[key];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

// The owner of a debris name "<prefix><pid>-<ticks><sep>...".
std::optional<ProcessStamp> debris_owner(std::string_view name, std::string_view prefix, char sep) {
  // With the prefix ".qm-txperf-" and separator '-', the name ".qm-txperf-123-456-kick.wav.part"
  // leaves "123-456-kick.wav.part"; the second dash ends the tag, so "123-456" is parsed. A name
  // lacking the prefix, the dash or the separator has no owner and is left alone.
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto end = rest.find(sep, dash + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return parse_process_stamp_tag(rest.substr(0, end), false);
}

// A killed export's ".part" files in the samples folder go; its stage
// folders stay (they may hold the only copy of a source) and are named.
void settle_debris(const fs::path& samples_dir) {
  // With an error code, a samples folder that does not exist yet gives an empty iteration instead
  // of an exception, which is the normal case for a first export.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(samples_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".part") != 0 || !plain_file(entry.path())) continue;
    const auto owner = debris_owner(name, PART_PREFIX, '-');
    // Both conditions matter: a file whose owner cannot be read is kept, and so is one whose
    // process still runs, since that export may be about to rename it. A failed removal is ignored
    // and does not stop the export.
    if (owner && !process_stamp_alive(*owner)) {
      std::error_code rm;
      fs::remove(entry.path(), rm);
    }
  }
  for (const auto& entry : fs::directory_iterator(system_temp_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    const auto owner = debris_owner(name, STAGE_PREFIX, '_');
    if (owner && !process_stamp_alive(*owner) && entry.is_directory(ec)) {
      log_line(TXPERF_LOG_TAG, "an interrupted export left the stage folder " + entry.path().string() +
                                   "; it may hold the only copy of a source and is kept");
    }
  }
}

bool same_content(const fs::path& a, const fs::path& b) {
  // Different sizes settle the question without reading. This form of file_size throws when a file
  // is missing, so callers must be ready for an exception.
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) throw OSError("cannot compare " + quoted(a.string()) + " with " + quoted(b.string()));
  std::vector<char> ba(1 << 16), bb(1 << 16);
  // The last short read sets the end-of-file state but its bytes are still compared before the
  // loop ends. For 70000 bytes the first pass compares 65536 and the second 4464.
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
      return false;
  }
  return true;
}

// What the checks found and the writing needs.
struct Plan {
  std::string kit_name;
  fs::path bundle_dir, matrices_dir, samples_dir;
  MatrixNames names;
  SamplePlanResult samples;
  // Keyed by bare file name, which is how write_samples finds the root note for a target.
  std::map<std::string, std::int64_t> note_by_basename;
  // Fades and tunes share the key type of the sample plan, so one source cut in two different ways
  // has separate entries.
  std::map<PlanKey, Json> trim_fades;
  std::map<PlanKey, Json> cell_tunes;
  std::set<std::string> linked_paths;
  std::vector<std::string> sources;  // distinct, ascending
};

// Collects from the key, layer and cell tree what the sample plan does not hold. It needs
// plan.samples filled in first, as the notes come from its wave paths.
void gather_cells(const Json& model, Plan& plan) {
  // emplace keeps the first note met for a file name, so a later note that shares the wave does
  // not change its root note.
  for (const auto& [note, cells] : plan.samples.wave_paths_by_note)
    for (const auto& [address, path] : cells) plan.note_by_basename.emplace(last_component(path), note);
  for (const Json& key : list_at(model, "keys")) {
    // Tune counts in hundredths of a transpose step: transpose 2 with tune -50 gives 1.5.
    const double key_tune = as_float(model::entry(key, "transpose"), 0.0).get<double>() +
                            as_float(model::entry(key, "tune"), 0.0).get<double>() / 100.0;
    for (const Json& layer : list_at(key, "velocityLayers")) {
      for (const Json& cell : list_at(layer, "roundRobins")) {
        const Json& source = model::entry(cell, "sourcePath");
        if (truthy(source)) {
          const std::string text = source.is_string() ? source.get<std::string>() : value_text(source);
          const std::optional<CellTrim> trim = rr_trim(cell);
          const PlanKey key_of = trim ? PlanKey{text, true, trim->first, trim->second}
                                      : PlanKey{text, false, std::nullopt, std::nullopt};
          // When several cells share a source and trim, the fade setting of the first one stands.
          if (trim) plan.trim_fades.emplace(key_of, model::entry(cell, "cutFade"));
          // Each cell adds its key's tune, so a sample used by three cells carries three entries.
          // try_emplace returns the existing array when the key is already there.
          plan.cell_tunes.try_emplace(key_of, Json::array()).first->second.push_back(Json{{"tune", key_tune}});
        }
        const Json& linked = model::entry(cell, "linkedPath");
        if (truthy(linked))
          plan.linked_paths.insert(linked.is_string() ? linked.get<std::string>() : value_text(linked));
      }
    }
  }
}

// Gathers the problems of all sources before throwing, so that one message can name several files.
void check_formats(const Plan& plan) {
  std::vector<std::string> format_errors;
  for (const std::string& source : plan.sources) {
    // A source that fails this first test is not yet refused. It is reported only if
    // txperf_export_problem also gives a non-empty reason; otherwise the export accepts it.
    const auto [ok, first_reason] = validate_wav_format_default(source);
    if (ok) continue;
    const std::optional<std::string> reason = txperf_export_problem(source);
    if (reason && !reason->empty())
      format_errors.push_back(last_component(source) + ": " + txperf_wav_format_reason(reason));
  }
  if (format_errors.empty()) return;
  throw ValueError("These samples are not TX16Wx-safe as they are \u2014 " + std::string(TXPERF_WAV_FORMAT_ADVICE) +
                   ": " + listed(format_errors, "; "));
}

// The order of steps is fixed by their inputs: the sample plan needs the matrix names,
// gather_cells needs the sample plan, and the format and clash checks need the sources and linked
// paths gathered from both.
Plan check(const Json& model, const std::string& output_dir, bool matrices_subdir) {
  Plan plan;
  plan.kit_name = sanitize_tx_name(model::entry(model, "kitName"), "Drum Kit");
  plan.bundle_dir = fs::path(path_join(output_dir, plan.kit_name));
  plan.matrices_dir = matrices_subdir ? plan.bundle_dir / "Matrices" : plan.bundle_dir;
  plan.samples_dir = plan.bundle_dir / "Samples";
  plan.names = matrix_names(model);
  plan.samples = plan_sample_files(model, plan.names, matrices_subdir);
  gather_cells(model, plan);
  // A source planned with several trims appears under several keys; the set reduces it to one
  // entry, so its format is checked once, and yields the ascending order.
  std::set<std::string> sources;
  for (const auto& [key, target] : plan.samples.sample_plan) sources.insert(plan_source(key));
  plan.sources.assign(sources.begin(), sources.end());
  check_formats(plan);
  const std::vector<std::string> clashes =
      targets_over_linked_sources(plan.samples.sample_plan, plan.bundle_dir.string(), plan.linked_paths);
  if (!clashes.empty()) {
    throw ValueError("The folder \"" + plan.kit_name +
                     "\" here holds the kit's own samples \u2014 the open project plays them from there \u2014 and "
                     "this export would write different audio into " +
                     listed(clashes, ", ") + ". Export to another folder or under another kit name.");
  }
  return plan;
}

// The files and folders one export created, and the copies it made of what
// it might overwrite; undone in reverse when the export fails.
class Writing {
 public:
  // Runs after success and after rollback alike. The stage folder goes in both cases unless a
  // restore failed.
  ~Writing() { drop_stage(); }

  // `path`, remembered as created when nothing stands there yet.
  const fs::path& fresh(const fs::path& path) {
    // Must be called before the path is written, because afterwards it would look as if it had
    // been there all along. Recording a path that is then never created does no harm: removing an
    // absent file is not an error.
    if (!entry_exists(path)) created_.push_back(path);
    return path;
  }

  // A copy (content, mode, times) kept in the stage folder.
  std::string stage(const std::string& path, const std::string& name_prefix) {
    // The folder is made on first use, so an export that puts nothing at risk leaves no trace in
    // the temp directory.
    if (!stage_dir_) make_stage_dir();
    // The running number keeps apart files of the same name from different folders, for example
    // "0_kick.wav" and "previous_1_kick.wav".
    const fs::path copy = *stage_dir_ / (name_prefix + std::to_string(copies_++) + "_" + last_component(path));
    atomic_copy_file(path, copy);
    return copy.string();
  }

  // The pair is added only once the copy is complete, so rollback never restores from a copy that
  // failed.
  void stage_source(const std::string& source) { staged_.emplace_back(source, stage(source, "")); }
  void keep_previous(const std::string& target) { previous_.emplace_back(target, stage(target, "previous_")); }
  std::optional<std::string> staged_copy(const std::string& source) const {
    for (const auto& [s, copy] : staged_)
      if (s == source) return copy;
    return std::nullopt;
  }
  bool is_staged_file(const std::string& path) const {
    // Comparing text alone would miss one file reached through two spellings of its path, hence
    // the same_file test.
    for (const auto& [s, copy] : staged_)
      if (s == path || model::same_file(s, path)) return true;
    return false;
  }

  // Created entries go first, newest to oldest, so files leave before the folders around them.
  // After that the staged sources and the replaced files are put back.
  void rollback() noexcept {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      std::error_code ec;
      // rmdir removes only an empty folder, so a folder in which something else has appeared
      // meanwhile stays with its content.
      if (fs::symlink_status(*it, ec).type() == fs::file_type::directory) {
        ::rmdir(it->c_str());
      } else {
        fs::remove(*it, ec);
      }
    }
    for (const auto& [original, copy] : staged_) restore(original, copy);
    for (const auto& [original, copy] : previous_) restore(original, copy);
  }

 private:
  void make_stage_dir() {
    // The process stamp in the name lets a later export's settle_debris tell whether the owner
    // still runs. mkdtemp overwrites the six X in place, which is why the pattern is a mutable
    // string.
    std::string pattern = (fs::path(system_temp_dir()) /
                           (std::string(STAGE_PREFIX) + process_stamp_tag(current_process_stamp()) + "_XXXXXX"))
                              .string();
    if (::mkdtemp(pattern.data()) == nullptr) throw_os_error(errno, pattern);
    stage_dir_ = fs::path(pattern);
  }

  void restore(const std::string& original, const std::string& copy) noexcept {
    try {
      // An original that was never touched is left as it is; only a missing, non-regular or
      // changed one is written again.
      if (!plain_file(original) || !same_content(original, copy)) atomic_copy_file(copy, original);
    } catch (const std::exception& error) {
      // One failure keeps the whole stage folder, since the copy may be the last one. The
      // exception stops here so that the remaining files are still restored.
      keep_stage_ = true;
      log_line(TXPERF_LOG_TAG,
               "could not restore " + original + " (" + error.what() + "); its audio is kept at " + copy);
    }
  }

  void drop_stage() noexcept {
    if (!stage_dir_ || keep_stage_) return;
    std::error_code ec;
    fs::remove_all(*stage_dir_, ec);
  }

  std::vector<fs::path> created_;
  std::vector<std::pair<std::string, std::string>> staged_;
  std::vector<std::pair<std::string, std::string>> previous_;
  std::optional<fs::path> stage_dir_;
  std::size_t copies_ = 0;
  bool keep_stage_ = false;
};

Json dither_record(const Json& report) {
  Json record = Json::object();
  for (const char* field : {"dither", "policy", "down", "up", "sample_rate", "on_grid", "clipped"})
    record[field] = model::entry(report, field);
  return record;
}

// Filled step by step during the writing and read for the result afterwards. The manifest stays
// empty unless it was asked for.
struct Written {
  std::vector<std::string> matrix_paths;
  fs::path txprog, txperf;
  std::optional<fs::path> manifest;
  Json reductions = Json::array();
};

// A few samples are read, reduced and written to their temporaries at once,
// ahead of the in-order step that publishes them: the dither of a sample is
// one serial loop per channel, so separate samples are what spreads over
// cores, and the group syncs of earlier samples overlap the work on later
// ones. Each one in flight holds its decoded audio, so memory stays bounded
// by that many of the largest sample.
constexpr unsigned SAMPLE_WORKERS = 4;

// Everything a worker needs for one sample, resolved beforehand, so that workers only read the job
// list.
struct SampleJob {
  fs::path target;
  std::string source;
  std::pair<int, int> transposition;
  Json trim = nullptr;
  Json cut_fade = nullptr;
  Json root_note = nullptr;
};

// Every sample synced and renamed in groups that share their syncs, in the
// order of its source and trim, whatever order they are made in.
void write_samples(const Plan& plan, Writing& writing, Json& warnings, Written& out) {
  // Pointers into the plan avoid copying the entries; they hold because the plan is const and
  // outlives this call.
  std::vector<const std::pair<PlanKey, std::string>*> entries;
  for (const auto& entry : plan.samples.sample_plan) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return std::make_pair(plan_source(a->first), plan_key_text(a->first)) <
           std::make_pair(plan_source(b->first), plan_key_text(b->first));
  });
  std::vector<SampleJob> jobs;
  jobs.reserve(entries.size());
  for (const auto* entry : entries) {
    const PlanKey& key = entry->first;
    // A source with a staged copy is read from that copy, because an earlier sample may already
    // have been published over the original.
    SampleJob job{
        plan.bundle_dir / entry->second, writing.staged_copy(plan_source(key)).value_or(plan_source(key)), {}};
    const auto tunes = plan.cell_tunes.find(key);
    job.transposition = model::wave_transposition(tunes != plan.cell_tunes.end() ? tunes->second : Json::array(), true);
    // An open end becomes null: a start of 100 without an end gives [100, null]. An untrimmed key
    // leaves the trim itself null, which means the whole file.
    if (key.trimmed)
      job.trim = Json::array({key.start ? Json(*key.start) : Json(nullptr), key.end ? Json(*key.end) : Json(nullptr)});
    if (const auto fade = plan.trim_fades.find(key); fade != plan.trim_fades.end()) job.cut_fade = fade->second;
    if (const auto note = plan.note_by_basename.find(last_component(entry->second));
        note != plan.note_by_basename.end())
      job.root_note = note->second;
    jobs.push_back(std::move(job));
  }
  using Made = std::pair<std::optional<DrumSampleCopy>, std::exception_ptr>;
  // Declared outside the parallel run so that samples published in different turns share its
  // groups.
  AtomicBatch batch;
  qm::ordered_parallel(
      jobs.size(), std::min(SAMPLE_WORKERS, qm::helper_threads()), 2 * SAMPLE_WORKERS,
      [&](std::size_t i) {
        const SampleJob& job = jobs[i];
        Made made;
        try {
          // Nothing is put in place here: the worker leaves a temporary, and any exception travels
          // with the result to the ordered step. The error that surfaces is therefore that of the
          // first failing sample in job order, not of the one that failed soonest.
          made.first = write_drum_sample(job.source, job.target.string(), job.trim, job.cut_fade, job.transposition,
                                         job.root_note);
        } catch (...) {
          made.second = std::current_exception();
        }
        return made;
      },
      [&](std::size_t i, Made made) {
        // Its target counts as created from its turn on, failed or not.
        const fs::path& target = writing.fresh(jobs[i].target);
        if (made.second) std::rethrow_exception(made.second);
        DrumSampleCopy& copy = *made.first;
        // Publishing belongs to the ordered step, which alone touches the batch, the warnings and
        // the reductions; the workers leave these shared objects alone.
        copy.pending.publish(target, &batch);
        if (!copy.report.is_null()) out.reductions.push_back(std::move(copy.report));
        // Missing sampler metadata costs a warning, not the export: the sample has already been
        // handed to the batch.
        if (copy.embed_error)
          warnings.push_back(target.filename().string() + ": could not embed sampler metadata (" + *copy.embed_error +
                             ")");
      });
  // Completes the last group, so the samples are in place before write_documents starts on the
  // files that refer to them.
  batch.commit();
}

void write_documents(const Json& model, const Plan& plan, bool matrices_subdir, bool write_manifest, Writing& writing,
                     Written& out) {
  AtomicBatch batch;
  for (const Json* key : keys_by_note(model)) {
    const std::int64_t note = model::entry(*key, "midiNote").get<std::int64_t>();
    // at() throws for a note that has no planned name, which ends in a rollback rather than in a
    // matrix with an empty name.
    const std::string& name = plan.names.at(note);
    const fs::path path = writing.fresh(plan.matrices_dir / (name + ".txmatrix"));
    batch.write(path, serialize_txmatrix(*key, name, plan.samples.wave_paths_by_note.at(note)));
    out.matrix_paths.push_back(path.string());
  }
  out.txprog = writing.fresh(plan.bundle_dir / (plan.kit_name + ".txprog"));
  batch.write(out.txprog, serialize_txprog(model, plan.names, matrices_subdir));
  out.txperf = writing.fresh(plan.bundle_dir / (plan.kit_name + ".txperf"));
  // The performance is given the program's bare file name, as both lie directly in the bundle
  // folder; the two names must change together.
  batch.write(out.txperf, serialize_txperf(model, plan.kit_name + ".txprog"));
  if (write_manifest) {
    out.manifest = writing.fresh(plan.bundle_dir / "manifest.txt");
    batch.write(*out.manifest, serialize_manifest(model, plan.names, plan.samples.wave_paths_by_note));
  }
  batch.commit();
}

// Sources at risk and every file the export will replace, copied aside.
void stage_files(const Json& model, const Plan& plan, bool write_manifest, Writing& writing) {
  // Holds just the sample targets while the sources at risk are determined; the document paths are
  // appended after that and matter only for the loop at the end.
  std::vector<std::string> targets;
  for (const auto& [key, target] : plan.samples.sample_plan) targets.push_back((plan.bundle_dir / target).string());
  for (const std::string& source : sources_inside_bundle(plan.sources, plan.bundle_dir.string(), targets))
    writing.stage_source(source);
  for (const Json* key : keys_by_note(model))
    targets.push_back(
        (plan.matrices_dir / (plan.names.at(model::entry(*key, "midiNote").get<std::int64_t>()) + ".txmatrix"))
            .string());
  targets.push_back((plan.bundle_dir / (plan.kit_name + ".txprog")).string());
  targets.push_back((plan.bundle_dir / (plan.kit_name + ".txperf")).string());
  if (write_manifest) targets.push_back((plan.bundle_dir / "manifest.txt").string());
  std::set<std::string> seen;
  for (const std::string& target : targets) {
    // Skips repeated targets, targets with no regular file to save, and files already staged as a
    // source, whose copy rollback restores anyway.
    if (!seen.insert(target).second || !plain_file(target) || writing.is_staged_file(target)) continue;
    writing.keep_previous(target);
  }
}

}  // namespace

Json export_txperf_drum_kit(const Json& model, const std::string& output_dir, bool strict_rectangular, bool validate,
                            bool matrices_subdir, bool write_manifest) {
  // Without validation this empty report stays in place, so the later loop over its warnings still
  // works.
  Json report = {{"errors", Json::array()}, {"warnings", Json::array()}};
  if (validate) {
    report = validate_txperf_drum_kit(model, strict_rectangular);
    if (!report["errors"].empty()) {
      std::string message;
      for (const Json& error : report["errors"]) message += (message.empty() ? "" : "\n") + error.get<std::string>();
      throw ValueError(message);
    }
  }
  // The same expression as in check, needed earlier because the lock must be held before the plan
  // is made.
  const fs::path bundle_dir(path_join(output_dir, sanitize_tx_name(model::entry(model, "kitName"), "Drum Kit")));
  // Locking on the real path makes two spellings of one folder, such as one through a link, wait
  // for each other.
  const std::lock_guard<std::mutex> one_at_a_time(bundle_lock(real_path(bundle_dir.string())));
  // Runs under the lock, so another export in this process cannot change the bundle between the
  // checks and the writing. A throw here needs no rollback, as the Writing object does not exist
  // yet.
  const Plan plan = check(model, output_dir, matrices_subdir);
  Json warnings = Json::array();
  // Warnings keep a fixed order: those from building the kit, from validation, from metadata
  // embedding, and last the dither summary.
  if (const Json& built = model::entry(model, model::KIT_BUILD_WARNINGS); built.is_array()) warnings = built;
  for (const Json& w : report["warnings"]) warnings.push_back(w);
  Written out;
  Writing writing;
  try {
    settle_debris(plan.samples_dir);
    // Has to come before the first target is written, since the copies must hold the old content.
    stage_files(model, plan, write_manifest, writing);
    // Parents come before children, so the reversed rollback empties inner folders first. Without
    // a matrices subfolder the bundle folder occurs twice; by the second time it exists and is not
    // recorded again.
    for (const fs::path& folder : {fs::path(output_dir), plan.bundle_dir, plan.matrices_dir, plan.samples_dir}) {
      writing.fresh(folder);
      fs::create_directories(folder);
    }
    write_samples(plan, writing, warnings, out);
    write_documents(model, plan, matrices_subdir, write_manifest, writing, out);
  } catch (...) {
    // The copies are still on disk here; they would be gone once the destructor had run. The
    // original exception is then passed on unchanged.
    writing.rollback();
    throw;
  }
  if (auto summary = dither_summary(out.reductions); summary && !summary->empty()) warnings.push_back(*summary);
  Json dither = Json::array();
  for (const Json& reduction : out.reductions) dither.push_back(dither_record(reduction));
  Json result = Json::object();
  // The key is present in every result and is null when no manifest was written.
  result["manifest_path"] = out.manifest ? Json(out.manifest->string()) : Json(nullptr);
  result["bundle_dir"] = plan.bundle_dir.string();
  result["txperf_path"] = out.txperf.string();
  result["txprog_path"] = out.txprog.string();
  result["matrix_paths"] = out.matrix_paths;
  result["matrix_count"] = out.matrix_paths.size();
  // Equal to the matrix count because write_documents makes one matrix for each key it visits.
  result["key_count"] = out.matrix_paths.size();
  result["sample_count"] = plan.samples.sample_plan.size();
  result["warnings"] = std::move(warnings);
  result["dither"] = std::move(dither);
  return result;
}

}  // namespace qm::formats::tx16wx
