#include "formats/nord/nsmpproj_export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/background_release.hpp"
#include "common/files.hpp"
#include "common/numeric.hpp"
#include "common/staged_set.hpp"
#include "common/text.hpp"
#include "formats/nord/nsmpproj_names.hpp"
#include "formats/nord/nsmpproj_staging.hpp"
#include "formats/nord/nsmpproj_text.hpp"
#include "model/midi_range.hpp"
#include "model/amp_envelope.hpp"
#include "model/wide_sources.hpp"
#include "model/export_plan.hpp"
#include "model/key_tracking.hpp"
#include "model/merged_presets.hpp"
#include "model/sf2_region.hpp"
#include "model/region_schema.hpp"
#include "model/span_writer.hpp"

namespace qm::formats::nord {

namespace {

namespace fs = std::filesystem;

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value_text(value); }

std::string last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Each run of control characters becomes one "_": names are written bare
// into the project, where a line break would start a new entry.
std::string without_controls(const std::string& name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      if (!in_run) out += '_';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

// The name split at its last dot; leading dots begin no extension.
std::pair<std::string, std::string> split_ext(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_not_of('.') > dot) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

bool anything_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool regular_file(const std::string& p) {
  struct stat st {};
  return p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool shares_key(const model::FileKeys& a, const model::FileKeys& b) {
  for (const auto& k : a)
    if (b.count(k) != 0) return true;
  return false;
}

std::optional<std::int64_t> velocity(const Json& region, const char* key) {
  const Json* v = find_key(region, key);
  if (v == nullptr) return std::nullopt;
  try {
    const double x = strict_real(*v);
    if (!std::isfinite(x)) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(x));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> velocity_layers_warning(const std::vector<Json>& regions) {
  std::set<std::pair<std::int64_t, std::int64_t>> ranges;
  std::size_t count = 0;
  for (const Json& r : regions) {
    const std::int64_t lo = velocity(r, "lovel").value_or(1);
    const std::int64_t hi = velocity(r, "hivel").value_or(127);
    if (lo > 1 || hi < 127) {
      ++count;
      ranges.insert({lo, hi});
    }
  }
  if (count == 0) return std::nullopt;
  std::string shown;
  std::size_t i = 0;
  for (const auto& [lo, hi] : ranges) {
    if (i == 4) {
      shown += ", ...";
      break;
    }
    shown += (i == 0 ? "" : ", ") + std::to_string(lo) + "-" + std::to_string(hi);
    ++i;
  }
  return std::to_string(count) + " zone(s) have a velocity range (" + shown +
         "); a Nord project is written here without velocity ranges, so velocity layers play together at every "
         "velocity. Keep one layer per key before exporting to Nord.";
}

double num(const Json* v) {
  if (!truthy(v)) return 0.0;
  try {
    return strict_real(*v);
  } catch (const std::exception&) {
    return 0.0;
  }
}

// A zone has no choke group; dropping a hi-hat's quietly would leave the
// open hat ringing under the closed one.
std::optional<std::string> choke_groups_warning(const std::vector<Json>& regions) {
  const auto choked = std::count_if(regions.begin(), regions.end(),
                                    [](const Json& r) { return num(find_key(r, "chokeGroup")) >= 1.0; });
  if (choked == 0) return std::nullopt;
  return "A Nord project stores no choke groups: " + std::to_string(choked) +
         " zone(s) were written without theirs; set them in Nord Sample Editor.";
}

std::optional<std::string> zone_levels_warning(const std::vector<Json>& regions) {
  std::int64_t volume = 0, pan = 0, tune = 0;
  for (const Json& r : regions) {
    volume += num(find_key(r, "volume")) != 0.0;
    pan += num(find_key(r, "pan")) != 0.0;
    tune += round_to(model::tune_semitones(r), 4) != 0.0;
  }
  std::vector<std::string> parts;
  if (volume > 0) parts.push_back(std::to_string(volume) + " with volume");
  if (pan > 0) parts.push_back(std::to_string(pan) + " with pan");
  if (tune > 0) parts.push_back(std::to_string(tune) + " with tune");
  if (parts.empty()) return std::nullopt;
  std::string counts;
  for (const auto& p : parts) counts += (counts.empty() ? "" : ", ") + p;
  return "Zone volume, pan and tune are not written to a Nord project (" + counts +
         "); those zones are written at the default level, pan and tuning. Set them in Nord Sample Editor after "
         "opening the project.";
}

std::optional<std::string> loop_warning(const Json& region, const std::string& base) {
  const Json* raw = find_key(region, "loop_mode");
  std::string mode = truthy(raw) ? to_lower(text_of(*raw)) : "loop_off";
  for (std::string_view plain : {"", "off", "none", "no_loop", "loop_off", "one_shot", "loop_forward"})
    if (mode == plain) return std::nullopt;
  const Json* end = find_key(region, "loop_end");
  if (end == nullptr || end->is_null()) return std::nullopt;
  try {
    const Json* start = find_key(region, "loop_start");
    if (!(strict_real(*end) > (truthy(start) ? strict_real(*start) : 0.0))) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return base + ": a Nord zone loops forward only, so its '" + text_of(*raw) +
         "' loop was not exported; it plays as a one-shot.";
}

// The export of `given`; `own` is `given` itself when the caller hands its
// records over (the zones kept are then taken from it, not copied), else
// null.
Json write_project(const Json& given, Json* own, const std::string& dest_dir, std::string_view instrument_name,
                   std::int64_t modify_date) {
  // A Nord zone tracks a semitone a key: one key's region keeps its pitch in its root and tune, a wider
  // one is named.
  std::optional<qm::Json> folded;
  std::int64_t tracking_lost = 0;
  const qm::Json& regions = model::key_tracking_folded(given, own, folded, tracking_lost);
  if (!regions.is_array() || regions.empty())
    throw NsmpprojExportError("Nothing to export: the instrument has no regions.");
  // Handed over, the caller's list is folded where it lies; else a folded
  // list is this call's own copy.
  Json* takeable = folded ? &*folded : own;
  const model::FileKeys source_ids = model::source_keys(regions);
  // Read of the whole list before the kept zones leave it.
  std::optional<std::string> merged_warning = model::merged_presets_warning("A Nord project", regions);
  // The plan reads the regions where they lie; the zones it keeps become
  // the list every warning below reads: taken from a list this export may
  // take apart, else copied once.
  const std::vector<Json>& items = regions.get_ref<const Json::array_t&>();
  auto plan = model::note_on_export_plan(items, model::IdentityRegion{}, "the Nord project");
  Json kept_list = Json::array();
  std::vector<Json>& kept = kept_list.get_ref<Json::array_t&>();
  kept.reserve(plan.kept.size());
  for (const Json* r : plan.kept) {
    if (takeable != nullptr) kept.push_back(std::move((*takeable)[static_cast<std::size_t>(r - items.data())]));
    else kept.push_back(*r);
  }
  if (kept.empty()) {
    std::string joined;
    for (const auto& w : plan.report.warnings) joined += (joined.empty() ? "" : " ") + w;
    throw NsmpprojExportError("Nothing a Nord can play at note-on: " + joined);
  }

  const std::string stem = project_stem(Json(std::string(instrument_name)));
  const fs::path dest(dest_dir);
  fs::path project_path = dest / (stem + ".nsmpproj");
  if (shares_key(model::file_keys(project_path.string()), source_ids))
    throw NsmpprojExportError("'" + project_path.filename().string() +
                              "' in the export folder is one of the exported samples; choose another project name.");

  std::vector<std::string> warnings = plan.report.warnings;
  if (auto w = velocity_layers_warning(kept)) warnings.push_back(*w);
  if (auto w = zone_levels_warning(kept)) warnings.push_back(*w);
  if (auto w = choke_groups_warning(kept)) warnings.push_back(*w);
  if (auto w = model::key_tracking_loss_warning("A Nord project", tracking_lost)) warnings.push_back(std::move(*w));
  if (merged_warning) warnings.push_back(std::move(*merged_warning));
  // A zone answers to every key it spans: articulations chosen by key
  // switch sound together.
  if (auto w = model::keyswitch_loss_warning("A Nord project", kept_list)) warnings.push_back(std::move(*w));
  // The instrument's envelope is set on the keyboard, not in the project.
  if (auto w = model::amp_envelope_loss_warning("A Nord project", kept_list)) warnings.push_back(std::move(*w));
  for (std::string& w : model::voice_loss_warnings("A Nord project", kept_list, {true, false, false, false}))
    warnings.push_back(std::move(w));
  if (auto w = model::wide_sources_warning("A Nord project", kept_list)) warnings.push_back(std::move(*w));
  if (auto w = model::midi_range_warning("A Nord project", model::outside_midi_range(kept_list)))
    warnings.push_back(std::move(*w));

  std::optional<std::string> kept_project;
  for (std::int64_t n = 2; anything_at(project_path) && !written_by_quillmere(project_path.string()); ++n) {
    if (!kept_project) kept_project = project_path.filename().string();
    project_path = dest / (stem + "_" + std::to_string(n) + ".nsmpproj");
  }
  if (kept_project)
    warnings.push_back("'" + *kept_project +
                       "' in the export folder was not written by Quillmere, so it was kept; "
                       "this project is '" +
                       project_path.filename().string() + "'.");

  fs::create_directories(dest);
  const auto [own_names, other_names] = wav_claims(dest_dir, project_path.string());
  std::set<std::string> taken = {model::name_key(project_path.filename().string())};
  std::map<std::string, std::int64_t> used_names;
  std::vector<std::string> copied;
  // The file staged for each sample name, source and span, with what the
  // cut made of its region: zones that play the same audio under the same
  // name (a bank's zones of one sample) share one file instead of a copy
  // each; a zone naming its sample otherwise keeps a file of that name.
  struct Staged {
    std::string filename;
    Json fields;  // the cut's loop, length and loop mode
  };
  std::map<std::string, Staged> staged_files;
  // The zones whose loop the project cannot hold, by loop kind, in the
  // order first met.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> loop_lines;
  std::vector<std::string> loop_order;
  Json missing = Json::array();
  // Each zone staged goes into the document as soon as it is staged, and
  // its record goes: a bank's records are not all held twice. A value the
  // document cannot convert fails the export where the whole document
  // would have been made, after the samples' own failures and refusals.
  NsmpprojDocument document;
  document.modify_date = modify_date;
  document.zones.reserve(kept.size());
  std::exception_ptr zone_failure;
  const auto stage = [&](const Json& region, std::size_t index) {
    if (zone_failure) return;
    try {
      document.zones.push_back(nsmpproj_zone(region, static_cast<std::int64_t>(index)));
    } catch (...) {
      zone_failure = std::current_exception();
    }
  };
  // The samples and the project are written in a hidden folder of the
  // export folder and published together, the project last: a kill or a
  // failure leaves no part of this set under a final name beside an
  // earlier export's files. The names are still chosen by what the export
  // folder holds. The samples share their syncs.
  qm::StagedSet set(dest);
  AtomicBatch batch;
  // Where the file of `filename` can be read while the export runs: its
  // staged copy, else the file the export folder already holds.
  const auto readable_as = [&](const std::string& filename) {
    const fs::path staged = set.staged(filename);
    if (const auto pending = batch.pending(staged)) return *pending;
    return anything_at(staged) ? staged : dest / filename;
  };
  // The records let go of here lie in the arenas of the threads that read
  // the request, which nothing below takes from: their pages go back as the
  // zones are staged, not only when the project is written.
  qm::ReturnFreedMemoryEvery returns;

  for (std::size_t index = 0; index < kept.size(); ++index) {
    if (index > 0 && takeable != nullptr) returns.count();  // the record before this one is gone
    // Each zone's record is staged itself, with room for the sample's rate,
    // its length and its file name, so no record doubles to take them.
    Json region = std::move(kept[index]);
    if (region.is_object()) {
      auto& members = static_cast<Json::object_t::Container&>(region.get_ref<Json::object_t&>());
      members.reserve(members.size() + 3);
    }
    const Json* source_value = first_truthy(region, {"absolute_path", "resolved_path", "sample"});
    const std::string source = source_value == nullptr ? "" : text_of(*source_value);
    const Json* base_value = first_truthy(region, {"sample", "original_reference"});
    const std::string base = base_value == nullptr ? "zone_" + std::to_string(index + 1) + ".wav"
                                                   : without_controls(last_component(text_of(*base_value)));
    const bool readable = !source.empty() && regular_file(source);
    const auto span = readable ? trim_span(source, region) : std::nullopt;
    // A cut's loop is moved and its fades follow the loop: a cut is shared
    // by zones of the same loop only.
    std::string audio = base + '\n' + source;
    if (span) {
      audio += '\n' + std::to_string(span->first) + ',' + std::to_string(span->second);
      for (const char* key : {"loop_start", "loop_end", "loop_mode", "cutFade"})
        audio += '\n' + value_default(region, key, nullptr).dump();
    }
    if (const auto shared = staged_files.find(audio); readable && shared != staged_files.end()) {
      for (const auto& [key, value] : shared->second.fields.items()) region[key] = value;
      region = describe_copy(readable_as(shared->second.filename).string(), std::move(region));
      if (auto w = loop_warning(region, base)) {
        const std::string mode = text_of(*find_key(region, "loop_mode"));
        auto [at, fresh] = loop_lines.try_emplace(mode);
        if (fresh) loop_order.push_back(mode);
        at->second.push_back({base, std::move(*w)});
      }
      region["_export_filename"] = shared->second.filename;
      stage(region, index);
      continue;
    }
    auto [name_stem, ext] = split_ext(base);
    if (ext.empty()) ext = ".wav";
    const std::int64_t seen = used_names[base]++;
    std::string filename = seen == 0 ? base : name_stem + "_" + std::to_string(seen + 1) + ext;

    if (!readable) {
      missing.push_back(base);
      taken.insert(model::name_key(filename));
      region["_export_filename"] = filename;
      stage(region, index);
      continue;
    }

    const bool unnamed = !names_its_own_file(region, name_stem + ext);
    for (std::int64_t n = 1;; ++n) {
      const fs::path target = dest / filename;
      const bool guarded = unnamed || filename != base;
      const std::string key = model::name_key(filename);
      bool accept = false;
      if (taken.count(key) == 0) {
        bool clash = false;
        if (shares_key(model::file_keys(target.string()), source_ids))
          clash = span.has_value() || !model::same_file(source, target.string());
        if (!clash) {
          if (!anything_at(target)) accept = true;
          else if (!span && same_bytes(source, target.string())) accept = true;
          else if (!guarded && own_names.count(key) != 0 && other_names && other_names->count(key) == 0) accept = true;
        }
      }
      if (accept) break;
      if (span) filename = name_stem + "_trim" + (n == 1 ? "" : std::to_string(n)) + ext;
      else filename = name_stem + "_" + std::to_string(seen + 1 + n) + ext;
    }

    taken.insert(model::name_key(filename));
    const fs::path target = dest / filename;
    const fs::path staged = set.staged(filename);
    const bool guarded = unnamed || filename != base;
    Json cut_fields = Json::object();
    if (!span) {
      if (!model::same_file(source, target.string()) && !(guarded && anything_at(target)))
        batch.copy_file(source, staged);
    } else {
      try {
        region = write_trimmed(source, staged.string(), region, *span, &batch);
        for (const char* key : {"loop_start", "loop_end", "frames", "loop_mode"})
          if (const Json* v = find_key(region, key)) cut_fields[key] = *v;
      } catch (const std::exception& e) {
        batch.copy_file(source, staged);
        warnings.push_back(base + ": the trim could not be cut (" + e.what() + "); exported untrimmed.");
      }
    }
    staged_files.emplace(std::move(audio), Staged{filename, std::move(cut_fields)});
    region = describe_copy(readable_as(filename).string(), std::move(region));
    copied.push_back(filename);
    if (auto w = loop_warning(region, base)) {
      const std::string mode = text_of(*find_key(region, "loop_mode"));
      auto [at, fresh] = loop_lines.try_emplace(mode);
      if (fresh) loop_order.push_back(mode);
      at->second.push_back({base, std::move(*w)});
    }
    region["_export_filename"] = filename;
    stage(region, index);
  }

  // One line a loop kind: a lone zone's with its name, many counted with
  // the first few names.
  for (const std::string& mode : loop_order) {
    const auto& lines = loop_lines.at(mode);
    if (lines.size() == 1) {
      warnings.push_back(lines.front().second);
      continue;
    }
    std::string names;
    for (std::size_t n = 0; n < lines.size() && n < 3; ++n) names += (n > 0 ? ", " : "") + lines[n].first;
    if (lines.size() > 3) names += " and " + std::to_string(lines.size() - 3) + " more";
    warnings.push_back(std::to_string(lines.size()) + " zone(s) (" + names +
                       "): a Nord zone loops forward only, so "
                       "their '" +
                       mode + "' loops were not exported; they play as one-shots.");
  }
  if (copied.empty())
    throw NsmpprojExportError("Export produced no audio: none of the regions resolved to a readable file.");
  // Checked whole before the samples are placed; its text then goes to
  // the file a piece at a time, where the whole was first held in memory.
  if (zone_failure) std::rethrow_exception(zone_failure);
  check_nsmpproj_document(document, stem);
  batch.commit();
  const fs::path staged_project = set.staged(project_path.filename().string());
  atomic_write_fd(staged_project, [&](int fd) {
    write_nsmpproj_text(document, [&](std::string_view piece) { qm::write_piece_to(fd, staged_project, piece); });
  });
  std::vector<std::string> names;
  std::set<std::string> listed;
  for (const std::string& filename : copied)
    if (anything_at(set.staged(filename)) && listed.insert(filename).second) names.push_back(filename);
  names.push_back(project_path.filename().string());
  set.publish(std::move(names));

  Json report = Json::object();
  report["project_path"] = project_path.string();
  report["output_directory"] = dest_dir;
  report["zones_written"] = static_cast<std::int64_t>(document.zones.size());
  report["samples_written"] = static_cast<std::int64_t>(copied.size());
  const auto missing_count = static_cast<std::int64_t>(missing.size());
  report["missingFiles"] = std::move(missing);
  report["missingFilesCount"] = missing_count;
  report["format"] = "nsmpproj";
  report["release_regions_skipped"] = plan.report.release_regions_skipped;
  report["legato_regions_skipped"] = plan.report.legato_regions_skipped;
  report["round_robin_takes_skipped"] = plan.report.round_robin_takes_skipped;
  report["warnings"] = warnings;
  return report;
}

}  // namespace

Json write_nsmpproj(const Json& regions, const std::string& dest_dir, std::string_view instrument_name,
                    std::int64_t modify_date) {
  return write_project(regions, nullptr, dest_dir, instrument_name, modify_date);
}

Json write_nsmpproj(Json&& regions, const std::string& dest_dir, std::string_view instrument_name,
                    std::int64_t modify_date) {
  return write_project(regions, &regions, dest_dir, instrument_name, modify_date);
}

}  // namespace qm::formats::nord
