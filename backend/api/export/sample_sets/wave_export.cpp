/*
 * Turns one wave export request into the decisions the writer needs: where each region's sample is
 * read from, what its output file is called and which frames of it are kept. The request is read
 * once into settings, and the constructor fixes container and extension from them, so everything
 * later works on those values rather than on the request. Naming goes through a set of used names
 * that the caller passes in, which keeps files of one export apart. Source lookup tries the
 * region's own paths and the output folder first, then the other allowed roots for a bare name;
 * its const methods still fill caches held by the object. The free functions at the end choose the
 * sample format for the SFZ project export.
 */
#include "api/export/sample_sets/wave_export.hpp"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "api/export/frame/export_sources.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "app/storage/storage_paths.hpp"
#include "app/storage/workspace.hpp"
#include "common/log.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/export_naming.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace fs = std::filesystem;

namespace {

// Caps the paths listed in an error answer; further ones are dropped from the list without a note.
constexpr std::size_t MAX_TRIED = 20;

// The region fields that naming may look at. A field the name builder should start to use has to
// be added here too, or output_name passes a record without it.
constexpr std::array<const char*, 25> NAMING_KEYS = {
    "sample",     "absolute_path", "filePath",     "samplePath",      "regionName",
    "imported",   "displayName",   "waveName",     "pitch_keycenter", "lokey",
    "hikey",      "lovel",         "hivel",        "layerIndex",      "layerName",
    "trigger",    "articulation",  "type",         "legatoDirection", "roundRobinIndex",
    "roundRobin", "round_robin",   "seq_position", "seq_length",      "captureVelocity"};

// The check follows links, so a link to a file passes while a folder or a dangling link does not.
// The error code overload makes an unreachable path read as false instead of throwing.
bool is_file_or_link_to_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

std::string basename_of(const std::string& path) { return app::last_component(path); }

// The storage rule for a file the export reads: inside an allowed root, the
// private audio store or this export's own bake folder.
bool readable_source(const std::string& real, const fs::path& bake_dir) {
  // Takes the real path, since a link inside an allowed root can point outside it. The bake folder
  // counts only when one is set.
  return app::inside_allowed_root(real) || app::in_private_audio_store(real) ||
         (!bake_dir.empty() && path_within(fs::path(real), bake_dir));
}

// Answers 400 with the message, the sample as it was sent and the first paths tried, so the user
// can see where the search looked. It never returns, which is why resolve_region_sample_path can
// end on it without a return.
[[noreturn]] void fail_sample(const std::string& message, const Json& sample, const std::vector<std::string>& tried) {
  Json detail = Json::object();
  detail["message"] = message;
  detail["sample"] = sample;
  Json list = Json::array();
  for (std::size_t i = 0; i < tried.size() && i < MAX_TRIED; ++i) list.push_back(tried[i]);
  detail["tried"] = std::move(list);
  throw http::HttpError(400, std::move(detail));
}

}  // namespace

WaveExportSettings WaveExportSettings::from_payload(const Json& payload) {
  WaveExportSettings s;
  const Json& instrument_name = model::entry(payload, "instrument_name");
  // Only a missing project name takes the default here. One sent as null stays null: project_name
  // still ends as the default below, but file_instrument_name keeps the null.
  const Json sent_project_name = payload.contains("project_name") ? payload["project_name"]
                                                                  : Json(WAVE_EXPORT_DEFAULT_NAME);
  // The first value that is not empty is taken before blanks are removed, so
  // an instrument name of blanks leaves the default rather than the project.
  std::string name;
  if (qm::truthy(instrument_name)) {
    name = qm::strip(text_or_empty(instrument_name));
  } else if (qm::truthy(sent_project_name)) {
    name = qm::strip(text_or_empty(sent_project_name));
  }
  s.project_name = name.empty() ? std::string(WAVE_EXPORT_DEFAULT_NAME) : name;
  // The name used in file names is kept as sent, blanks included, unlike project_name, which is
  // stripped.
  s.file_instrument_name = qm::truthy(instrument_name) ? instrument_name : sent_project_name;

  // An empty folder is allowed at this point; the sample lookup then leaves out the candidates
  // built from it.
  s.output_dir = qm::strip(text_or_empty(model::entry(payload, "output_dir")));

  s.add_instrument_name = flag_or_default(payload, "add_instrument_name", false);
  s.add_layer_name = flag_or_default(payload, "add_layer_name", true);
  s.add_velocity = flag_or_default(payload, "add_velocity", true);
  s.add_root_key_name = flag_or_default(payload, "add_root_key_name", true);
  s.keep_original_names = flag_or_default(payload, "keep_original_names", false);
  s.remove_token_names = flag_or_default(payload, "remove_token_names", true);
  s.use_logic_id_name = flag_or_default(payload, "use_logic_id_name", false);
  s.include_metadata = flag_or_default(payload, "include_metadata", true);
  s.include_loop_metadata = flag_or_default(payload, "include_loop_metadata", true);
  s.apply_region_trim = flag_or_default(payload, "apply_region_trim", true);
  s.pa5x_safe = flag_or_default(payload, "pa5x_safe", false);
  s.overwrite = flag_or_default(payload, "overwrite", false);
  // A request that sets no limit (or 0) takes the environment's default.
  const Json& limit = model::entry(payload, "pa5x_safe_pcm_limit_mb");
  s.pa5x_safe_pcm_limit_mb = qm::truthy(limit) ? limit : Json(nullptr);

  const Json* format = qm::find_key(payload, "audio_format");
  // A missing, null or empty format means WAV. Case and outer blanks do not matter, so " AIFF "
  // becomes "aiff", but a format of blanks alone becomes "" and format_supported refuses it.
  const std::string sent_format = format != nullptr && qm::truthy(*format) ? text_or_empty(*format)
                                                                           : std::string("wav");
  s.audio_format = qm::to_lower(qm::strip(sent_format));

  return s;
}

WaveExport::WaveExport(const Json& payload) : WaveExport(WaveExportSettings::from_payload(payload)) {}

// With pa5x_safe set the output is WAV whatever format was asked for, so "aiff" plus pa5x_safe
// gives ".wav" files. Code that needs the real output type should use is_aiff_ or out_extension_,
// not audio_format.
WaveExport::WaveExport(WaveExportSettings settings) : settings_(std::move(settings)) {
  const std::string& format = settings_.audio_format;
  is_aiff_ = (format == "aiff" || format == "aif") && !settings_.pa5x_safe;
  out_extension_ = is_aiff_ ? ".aif" : ".wav";
}

// Judges the format as requested, before pa5x_safe has its say, so "aiff" passes even when WAV is
// what gets written.
bool WaveExport::format_supported() const {
  const std::string& format = settings_.audio_format;
  return format == "wav" || format == "aiff" || format == "aif";
}

std::optional<std::string> WaveExport::out_container() const {
  if (is_aiff_) return std::string("AIFF");
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Naming

std::string WaveExport::clean_name(const Json& value) {
  std::string text;
  // A value that is not text is turned into text first; an empty value, or one of which safe_stem
  // leaves nothing, ends as "Region", so a file name never lacks a stem.
  if (qm::truthy(value)) text = value.is_string() ? value.get<std::string>() : qm::value_text(value);
  std::string cleaned = app::safe_stem(text);
  return cleaned.empty() ? std::string("Region") : cleaned;
}

Json WaveExport::region_to_naming_dict(const Json& region) {
  Json record = Json::object();
  // Every key is set even when the region lacks it, so the name builder always gets the same set
  // of fields.
  for (const char* key : NAMING_KEYS) record[key] = model::entry(region, key);
  return record;
}

// Regions of one export must share the same `used`, because a clash is only noticed against names
// already recorded there. The order of calls matters too: the later of two like-named regions is
// the one that gets the suffix.
std::string WaveExport::output_name(const Json& region, std::int64_t index, qm::model::UsedNames& used) {
  const Json naming = region_to_naming_dict(region);
  model::ExportStemOptions options;
  options.index = index;
  options.add_instrument_name = settings_.add_instrument_name;
  options.instrument_name = settings_.file_instrument_name;
  options.add_layer_name = settings_.add_layer_name;
  options.add_root_key_name = settings_.add_root_key_name;
  options.add_velocity = settings_.add_velocity;
  options.keep_original_name = settings_.keep_original_names;
  options.remove_token_names = settings_.remove_token_names;
  options.canonical_articulation = true;
  // The stem is cleaned before the file name is made unique. Cleaning afterwards could turn two
  // different names into the same one again.
  const std::string base = clean_name(model::build_canonical_export_sample_stem(naming, options));
  const std::string name =
      model::build_export_sample_filename(base, naming, used, out_extension_, settings_.use_logic_id_name);
  // The name the region would have without a clash, rebuilt only to detect a rename. It has to
  // mirror how build_export_sample_filename joins the parts, for example "Piano" and id "x1" as
  // "Piano-x1.wav"; otherwise the collision line is logged for names that never clashed.
  const std::string expected = settings_.use_logic_id_name
                                   ? base + "-" + model::export_region_logic_id(naming) + out_extension_
                                   : base + out_extension_;
  // One line per renamed region: below the default level, like the naming
  // line after it (a bank of many like-named layers renames hundreds).
  if (name != expected) qm::log_raw_detail("[EXPORT WAVE] naming collision — appended suffix: " + name);

  const Json& region_name = model::entry(region, "regionName");
  const Json& id = qm::truthy(region_name) ? region_name : model::entry(region, "sample");
  // One line per region: below the default level.
  qm::log_detail("EXPORT WAVE NAMING", "regionId=" + qm::value_text(id) +
                                           " sampleId=" + qm::value_text(model::entry(region, "samplePoolItemId")) +
                                           " layerIndex=" + qm::value_text(model::entry(region, "layerIndex")) +
                                           " layerNameReceived=" + qm::value_repr(model::entry(region, "layerName")) +
                                           " finalFilename=" + name);
  return name;
}

// Unlike output_name, this takes the record as given, always ends in ".wav" and does not pass on
// the settings that add instrument, layer, root key or velocity, so those options stay at their
// own defaults.
std::string WaveExport::pa5x_output_name(const Json& region_dict, qm::model::UsedNames& used) {
  model::ExportStemOptions options;
  options.keep_original_name = settings_.keep_original_names;
  options.remove_token_names = settings_.remove_token_names;
  options.canonical_articulation = true;
  const std::string base = clean_name(model::build_canonical_export_sample_stem(region_dict, options));
  return model::build_export_sample_filename(base, region_dict, used, ".wav", settings_.use_logic_id_name);
}

// The first field holding an integer decides, even when it is out of range: roundRobinIndex 0 with
// seq_position 3 gives 1, not 3. Null and non-integer values fall through to the next field, and
// with none left the answer is 1.
std::int64_t WaveExport::rr_value(const Json& region) {
  for (const char* key : {"roundRobinIndex", "roundRobin", "round_robin", "seq_position"}) {
    const Json& value = model::entry(region, key);
    if (value.is_null()) continue;
    try {
      const std::int64_t rr = qm::strict_int(value);
      return rr < 1 ? 1 : rr;
    } catch (const qm::Error&) {
      // A value that is no integer is passed over.
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Sample resolution

const qm::model::FileKeys& WaveExport::cached_file_keys(const std::string& path) const {
  // The keys of a path are computed once and then reused, so a file replaced during the request
  // keeps the keys it had at first.
  auto hit = file_keys_cache_.find(path);
  if (hit == file_keys_cache_.end()) hit = file_keys_cache_.emplace(path, model::file_keys(path)).first;
  return hit->second;
}

// The real path of a regular file inside the storage roots at `path`, once
// per request.
bool WaveExport::listed_absent(const std::string& path) const {
  // A folder past this many names is left to per-file probes rather than
  // held in memory for the request.
  constexpr std::size_t MAX_LISTED_NAMES = 200000;
  // True is a firm "not there"; false only means "present or unknown", and the caller must still
  // test the file. A path without a folder part or without a name after its last slash is left
  // unknown.
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return false;
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  // The new entry starts without a listing, which stands for "unknown". It stays in the cache even
  // if listing fails below, so each folder is opened at most once, and files added after that are
  // not seen.
  auto [entry, inserted] = folder_names_cache_.try_emplace(folder);
  if (inserted) {
    if (DIR* dir = ::opendir(folder.c_str())) {
      std::unordered_set<std::string> names;
      bool complete = true;
      while (const dirent* item = ::readdir(dir)) {
        // Checked before adding, so a folder of exactly the maximum is still listed whole. A
        // partial listing must not be kept, as names beyond the cut would wrongly count as absent.
        if (names.size() >= MAX_LISTED_NAMES) {
          complete = false;
          break;
        }
        names.emplace(item->d_name);
      }
      ::closedir(dir);
      if (complete) entry->second = std::move(names);
    } else if (errno == ENOENT || errno == ENOTDIR) {
      entry->second.emplace();  // no such folder: nothing in it can be found
    }
  }
  return entry->second.has_value() && entry->second->count(path.substr(slash + 1)) == 0;
}

// Answers the real path, not the one asked for, so that stage_two can recognise one file reached
// by two routes. The folder listing goes first because it spares a file system call for each
// missing candidate.
std::optional<std::string> WaveExport::probe(const std::string& path) const {
  auto hit = probe_cache_.find(path);
  if (hit != probe_cache_.end()) return hit->second;
  std::optional<std::string> found;
  if (!listed_absent(path) && is_file_or_link_to_file(path)) {
    const std::string real = qm::real_path(path);
    // A sample name with ".." or an absolute path can leave the root it was
    // joined to: only files the backend may read count as found.
    if (readable_source(real, bake_dir_)) found = real;
  }
  // Misses are stored as well, so regions sharing a lost sample do not repeat the search.
  probe_cache_.emplace(path, found);
  return found;
}

// Looks in every other allowed root and accepts the sample only if exactly one distinct file turns
// up. It does not stop at the first hit; `matches` keeps them all so that the caller can tell an
// ambiguous sample from a missing one.
std::optional<std::string> WaveExport::stage_two(const std::string& sample, std::vector<std::string>& matches) const {
  const std::string name = basename_of(sample);
  for (const std::string& root : app::allowed_roots_snapshot()) {
    // The output folder was already covered by the caller's own candidates.
    if (!settings_.output_dir.empty() && root == settings_.output_dir) continue;
    for (const std::string& candidate :
         {app::path_join(root, sample), app::path_join({root, "Samples", name}), app::path_join(root, name)}) {
      // Duplicates are judged by real path: a file and a link to it in another root count as one
      // match, not as an ambiguity.
      if (auto real = probe(candidate); real && std::find(matches.begin(), matches.end(), *real) == matches.end()) {
        matches.push_back(*real);
      }
    }
  }
  if (matches.size() == 1) return matches.front();
  return std::nullopt;
}

std::string WaveExport::resolve_region_sample_path(const Json& region) const {
  const std::string sample = text_or_empty(model::entry(region, "sample"));
  // Candidates run from most to least specific, and the first existing file wins. With output
  // folder "/out" and sample "kit/a.wav" the order after the region's path fields is "kit/a.wav",
  // "/out/kit/a.wav", "/out/Samples/a.wav", "/out/a.wav".
  std::vector<std::string> candidates;
  for (const char* key : {"absolute_path", "filePath", "samplePath"}) {
    const std::string value = text_or_empty(model::entry(region, key));
    if (!value.empty()) candidates.push_back(value);
  }
  if (!sample.empty()) {
    candidates.push_back(sample);
    if (!settings_.output_dir.empty()) {
      candidates.push_back(app::path_join(settings_.output_dir, sample));
      candidates.push_back(app::path_join({settings_.output_dir, "Samples", basename_of(sample)}));
      candidates.push_back(app::path_join(settings_.output_dir, basename_of(sample)));
    }
  }

  std::vector<std::string> tried;
  std::vector<std::string> seen;
  for (const std::string& candidate : candidates) {
    const std::string expanded = app::expand_user(candidate);
    // Absolute paths are compared by real path, so two spellings of one file are tried once;
    // relative ones are compared as text. The list of tried paths keeps the expanded spelling,
    // which is also what is returned and reported.
    const std::string key = !expanded.empty() && expanded.front() == '/' ? qm::real_path(expanded) : expanded;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    tried.push_back(expanded);
  }

  for (const std::string& path : tried) {
    // A folder is never a sample: the read would fail later without a word.
    if (!is_file_or_link_to_file(path)) continue;
    // The first file that exists settles the matter: if it may not be read the request fails,
    // rather than going on to a later candidate that could be a different sound.
    if (!readable_source(qm::real_path(path), bake_dir_)) {
      throw app::outside_allowed_roots();
    }
    return path;
  }

  // A sample named by its full path is that file or none: another root's
  // file of the same name is another sound, and the set would be written
  // from it. Only a name alone is looked for in the known folders.
  bool named_by_path = !sample.empty() && sample.front() == '/';
  // A filled path field counts as naming the file in full, even if `sample` itself is a bare name.
  for (const char* key : {"absolute_path", "filePath", "samplePath"})
    named_by_path = named_by_path || !text_or_empty(model::entry(region, key)).empty();
  std::vector<std::string> matches;
  if (!sample.empty() && !named_by_path) {
    if (auto found = stage_two(sample, matches)) return *found;
  }
  // Only filled when the search of the other roots ran and found more than one file, so an empty
  // list here means missing.
  if (matches.size() > 1) {
    fail_sample("Sample file ambiguous: " + basename_of(sample) +
                    " exists in several known folders and none of them is this project — re-link the sample.",
                model::entry(region, "sample"), tried);
  }
  std::string name = basename_of(sample);
  // Without a sample name the message falls back to the file name in `absolute_path`, then to
  // "unknown".
  if (sample.empty()) {
    const std::string absolute = text_or_empty(model::entry(region, "absolute_path"));
    name = absolute.empty() ? std::string("unknown") : basename_of(absolute);
  }
  fail_sample("Sample file missing: " + name, model::entry(region, "sample"), tried);
}

// ---------------------------------------------------------------------------
// Bounds and claims

std::pair<std::int64_t, std::int64_t> WaveExport::region_bounds(const Json& region, std::int64_t frame_count) const {
  // The range is half open, from start up to but not including end, and covers the whole file
  // unless trimming applies.
  std::int64_t start = 0;
  std::int64_t end = frame_count;
  // A region marked as cut after its loop uses its trim fields even when trimming is switched off
  // for the export.
  if (settings_.apply_region_trim || qm::truthy(model::entry(region, "cutAfterLoopApplied"))) {
    // The first field that is not null is used, and a value that is no integer throws out of this
    // method instead of being skipped as in rr_value.
    if (const Json* s = qm::first_non_null(region, {"sampleStart", "trimStart", "start"})) start = qm::strict_int(*s);
    if (const Json* e = qm::first_non_null(region, {"sampleEnd", "trimEnd", "end"})) end = qm::strict_int(*e);
  }
  start = std::max<std::int64_t>(0, std::min(frame_count, start));
  // Start is clamped first because end depends on it. With 1000 frames, -5 to 5000 becomes 0 to
  // 1000, and 400 to 300 becomes 400 to 401.
  end = std::max(start + 1, std::min(frame_count, end));
  return {start, end};
}

// Must be called before the file is written: afterwards the path exists and would not be recorded.
// A file that was there before the export is left out, so created_paths_ does not claim it.
void WaveExport::claim_output(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec))) created_paths_.push_back(path);
}

// ---------------------------------------------------------------------------
// SFZ project export sample format

ExportWavDepth export_wav_depth(const Json& bit_depth) {
  // The text "source" is matched in any case, but 16 and 24 count only when sent as text: "16"
  // gives 16-bit samples while the number 16, null or an unknown value gives float.
  const std::string depth = bit_depth.is_null() ? std::string() : qm::value_text(bit_depth);
  if (qm::to_lower(depth) == "source") return ExportWavDepth::Source;
  if (bit_depth.is_string() && depth == "16") return ExportWavDepth::Pcm16;
  return bit_depth.is_string() && depth == "24" ? ExportWavDepth::Pcm24 : ExportWavDepth::Float;
}

// The source is opened only for the Source depth. Its format is kept when it is one of the four
// listed; 64-bit float drops to 32-bit, and anything else, such as 8-bit, is written as PCM_24.
std::string export_wav_subtype(const std::string& src_path, ExportWavDepth depth) {
  if (depth == ExportWavDepth::Source) {
    try {
      const std::string subtype = model::sound_file_info(src_path).subtype;
      if (subtype == "PCM_16" || subtype == "PCM_24" || subtype == "PCM_32" || subtype == "FLOAT") return subtype;
      if (subtype == "DOUBLE") return "FLOAT";
    } catch (const std::exception&) {
      // An unreadable source is written at 24 bits.
    }
    return "PCM_24";
  }
  if (depth == ExportWavDepth::Pcm16) return "PCM_16";
  return depth == ExportWavDepth::Pcm24 ? "PCM_24" : "FLOAT";
}

std::string export_wav_subtype(const std::string& src_path, const Json& bit_depth) {
  return export_wav_subtype(src_path, export_wav_depth(bit_depth));
}

}  // namespace qm::api
