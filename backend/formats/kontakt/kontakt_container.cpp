/*
 * Recognises a chunk-tree patch and builds an import result for it that holds no regions. The
 * reader gathers its facts first (kind, chunk tags, zone list, sample folder, number of audio
 * files) and then writes them into one report, where the order counts: its own fields, the generic
 * report merged over them, then the payload, mapping and audio-state parts. The folder search
 * works from the patch path alone and also serves the v3 reader. The loop check stands apart and
 * looks at nothing but the record it is given.
 */
#include "formats/kontakt/kontakt_container.hpp"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "formats/kontakt/kontakt_chunks.hpp"
#include "model/decode_probe.hpp"
#include "model/import_report.hpp"

namespace qm::formats::kontakt {

namespace {

// The minimum also keeps the tag at offset 12 and the four size bytes inside the data.
constexpr std::size_t CONTAINER_MIN_BYTES = 64;
constexpr std::size_t KONTAKT_HSIN_OFFSET = 12;
constexpr std::array<std::string_view, 5> LINKED_AUDIO_EXTS = {".wav", ".aif", ".aiff", ".ncw", ".flac"};

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sorted entry names of a folder; a folder that cannot be listed is an
// error the import entry reports.
std::vector<std::string> list_names(const std::string& folder) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // The deleter does not run for a null pointer, so a failed opendir never reaches closedir, while
  // an open folder is closed even if adding a name throws.
  std::unique_ptr<DIR, Closer> dir(::opendir(folder.c_str()));
  if (!dir) throw OSError("cannot list the sample folder " + folder);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // readdir promises no order; sorting makes the result the same on each run.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool is_kontakt_container(std::string_view data) {
  // The length test has to come first: substr throws when its offset lies past the end.
  if (data.size() < CONTAINER_MIN_BYTES || data.substr(KONTAKT_HSIN_OFFSET, 4) != "hsin") return false;
  std::uint32_t size = 0;
  // Least significant byte first: 00 10 00 00 reads as 4096. The cast through unsigned char keeps
  // a byte of 0x80 or more from being sign-extended over the higher bits.
  for (std::size_t i = 0; i < 4; ++i)
    size |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  return size == data.size();
}

std::string kontakt_container_kind(const std::string& path) {
  return model::path_extension(file_name_of(path)) == ".nkm" ? "multi" : "instrument";
}

std::optional<std::string> find_linked_samples_dir(const std::string& patch_path) {
  const std::string base = model::path_stem(file_name_of(patch_path));
  std::string parent = parent_folder(patch_path);
  // A bare file name has no parent, so the search runs in the current folder.
  if (parent.empty()) parent.push_back('.');
  // Folders named after the patch come before the shared ones, so two patches side by side each
  // get their own. For /lib/Piano.nki the order is "Piano Samples", "Piano_Samples", "Samples",
  // "Sample", all in /lib.
  for (const std::string& name :
       {base + " Samples", base + "_Samples", std::string("Samples"), std::string("Sample")}) {
    const std::string candidate = path_join(parent, name);
    if (is_directory_follow(candidate)) return abs_path(candidate);
  }
  return std::nullopt;
}

Json read_kontakt_container(std::string_view data, const std::string& patch_path, const std::string& project_name) {
  const std::string kind = kontakt_container_kind(patch_path);
  const Json tags = kontakt_tree_tags(kontakt_tree_for_patch(data));
  const Json zones = parse_kontakt_zones(data);
  const std::optional<std::string> samples_dir = find_linked_samples_dir(patch_path);
  std::int64_t linked = 0;
  if (samples_dir) {
    // Only the names directly in the folder are looked at; subfolders are not entered. An
    // unlistable folder throws from here, and then no result is returned at all.
    for (const std::string& name : list_names(*samples_dir)) {
      const std::string ext = model::path_extension(name);
      linked += std::find(LINKED_AUDIO_EXTS.begin(), LINKED_AUDIO_EXTS.end(), ext) != LINKED_AUDIO_EXTS.end();
    }
  }
  const bool container = is_kontakt_container(data);

  Json report = Json::object();
  report["instruments_found"] = 0;
  report["zones_seen"] = 0;
  report["zones_skipped"] = 0;
  report["encrypted"] = false;
  report["monolith"] = false;
  report["kontakt_patch"] = true;
  report["kontakt_container"] = container;
  report["container_kind"] = kind;
  report["patch_chunk_tags"] = tags;
  report["zone_mapping_readable"] = !zones.is_null();
  report["zone_mapping_fallback"] = false;
  report["linked_samples_dir"] = samples_dir ? Json(*samples_dir) : Json(nullptr);
  report["linked_samples_found"] = linked;
  report["is_linked"] = true;
  const std::string folder = samples_dir ? file_name_of(*samples_dir) : std::string();
  if (zones.is_null()) {
    std::string error = std::string("This Kontakt ") + (kind == "multi" ? "Multi" : "instrument") +
                        " stores its zone map in a compressed preset payload that Quillmere cannot decode yet, so no "
                        "mapping could be read. ";
    error += samples_dir
                 ? std::to_string(linked) + " sample files were found in '" + folder +
                       "' but were left untouched \u2014 regions are only created from a real mapping, never one "
                       "per file."
                 : "No external sample folder was found next to the patch.";
    report["error"] = error;
  }
  Json warnings = Json::array();
  if (samples_dir)
    warnings.push_back(std::to_string(linked) + " audio file(s) found in '" + folder + "' were left untouched.");
  Json errors = Json::array();
  // The message is copied into the error list before the generic report is built, so it appears
  // both under "error" and in that list.
  if (report.contains("error") && report["error"].is_string() && !report["error"].get<std::string>().empty()) {
    errors.push_back(report["error"]);
  }
  const Json base = model::build_import_report(0, 0, 0, 0, Json::array(), warnings, errors);
  // Merging replaces any field of the same name set above, so a value that must win over the
  // generic report has to be written after this loop.
  for (const auto& item : base.items()) report[item.key()] = item.value();
  report["kontakt_zone_payload"] = locate_zone_payload(data);
  model::add_mapping_report(report, Json::array(), "none:zone_map_not_decoded");
  model::add_audio_state_report(report, Json::array(), Json::array());
  report["sample_storage"] = container ? "kontakt_container" : "kontakt_patch";

  Json result = Json::object();
  result["project_name"] = project_name;
  result["layer_group_name"] = project_name;
  result["regions"] = Json::array();
  result["layers"] = Json::array();
  result["instruments"] = Json::array();
  result["activeInstrumentId"] = nullptr;
  result["unresolved_regions"] = Json::array();
  result["extracted_samples_dir"] = nullptr;
  result["import_report"] = std::move(report);
  return result;
}

// Any mode other than a missing, null or "loop_off" one counts as on, but both ends must be
// numbers and the end must lie past the start: 100 to 101 is a loop, 100 to 100 is not.
bool smpl_loop_on(const Json& meta) {
  if (!meta.is_object() || meta.empty()) return false;
  const auto mode = meta.find("loop_mode");
  if (mode == meta.end() || mode->is_null() || *mode == "loop_off") return false;
  const auto start = meta.find("loop_start");
  const auto end = meta.find("loop_end");
  if (start == meta.end() || end == meta.end() || start->is_null() || end->is_null()) return false;
  if (!start->is_number() || !end->is_number()) return false;
  return end->get<double>() > start->get<double>();
}

}  // namespace qm::formats::kontakt
