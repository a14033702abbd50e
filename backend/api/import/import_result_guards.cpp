/*
 * Decides whether an importer's result may be handed on, and words the refusal when it may not. A
 * shared pass sorts the silent regions by cause and stops at the first one that may play; its
 * counts and names become the text of an HttpError 422. The Kontakt and X7L guards first look in
 * the import report for a cause that explains more, then use that shared pass, and return the
 * record they were given. A result that names no regions or missing samples at all passes the
 * shared check, so its callers must refuse an empty import themselves.
 */
#include "api/import/import_result_guards.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/storage/allowed_roots.hpp"
#include "model/decode_probe.hpp"
#include "http/http_core.hpp"
#include "common/text.hpp"
#include "formats/kontakt/nki_importer.hpp"

namespace qm::api {

namespace {

using qm::http::HttpError;

// The reference points into `result` or is `empty` itself, so both must outlive its use. That is
// why callers keep `empty` as a named local instead of passing a temporary.
const Json& report_of(const Json& result, const Json& empty) {
  const Json* report = find_key(result, "import_report");
  return report != nullptr && report->is_object() ? *report : empty;
}

// A key that is present wins even when its text is an empty string; text_or_empty is the one that
// takes the fallback there.
std::string text_or(const Json& record, std::string_view key, const std::string& fallback) {
  const Json* value = find_key(record, key);
  if (value == nullptr) return fallback;
  return value->is_string() ? value->get<std::string>() : value_text(*value);
}

// The value as text, `fallback` when it is missing or empty.
std::string text_or_empty(const Json& record, std::string_view key, const std::string& fallback) {
  const Json* value = find_key(record, key);
  if (!truthy(value)) return fallback;
  return value->is_string() ? value->get<std::string>() : value_text(*value);
}

// A count as the report holds it; empty or missing is 0, and a count that
// is not a number at all is 0 too rather than a failure of the guard.
std::int64_t count_of(const Json& report, std::string_view key) {
  const Json* value = find_key(report, key);
  if (value == nullptr || !truthy(*value)) return 0;
  return lenient_int(*value, 0);
}

// The report's first three warnings, each on a line of its own.
std::string first_warnings(const Json& report) {
  std::string lines;
  const Json* warnings = find_key(report, "warnings");
  if (warnings == nullptr || !warnings->is_array()) return lines;
  std::size_t shown = 0;
  for (const Json& warning : *warnings) {
    // The count is compared before it rises: warnings 0, 1 and 2 are added and the fourth ends the
    // loop.
    if (shown++ == 3) break;
    lines += "\n" + (warning.is_string() ? warning.get<std::string>() : value_text(warning));
  }
  return lines;
}

// The regions of a result: its own, else those of its instruments (a Korg
// set answers its instruments' regions only there).
std::vector<const Json*> result_regions(const Json& result) {
  // The pointers borrow from `result`: they hold only while it lives and is not changed.
  std::vector<const Json*> regions;
  const Json* own = find_key(result, "regions");
  // An array under "regions" settles the matter even when it is empty; the instruments are asked
  // only when the key is missing or holds something else.
  if (own != nullptr && own->is_array()) {
    for (const Json& region : *own) regions.push_back(&region);
    return regions;
  }
  const Json* instruments = find_key(result, "instruments");
  if (instruments == nullptr || !instruments->is_array()) return regions;
  for (const Json& instrument : *instruments) {
    const Json* list = instrument.is_object() ? find_key(instrument, "regions") : nullptr;
    if (list != nullptr && list->is_array())
      for (const Json& region : *list) regions.push_back(&region);
  }
  return regions;
}

// The type is tested first because get_ref throws on a value that is not a string.
bool text_is(const Json* value, std::string_view constant) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == constant;
}

// What keeps one region silent, as the import report counts it.
enum class Silence { MayPlay, Missing, Unsupported, Failed, Generator };

// `unresolved` tells which list the region came from and decides only when its statuses name no
// cause. A region of the main list without a status therefore counts as able to play, while the
// same record in the unresolved list counts as missing. The resolution is asked before the decode
// status, so a region both missing and failed to decode is counted once, as missing.
Silence silence_of(const Json& region, bool unresolved) {
  if (!region.is_object()) return unresolved ? Silence::Missing : Silence::MayPlay;
  const Json* resolution = find_key(region, "resolution_status");
  const Json* decode = find_key(region, "decode_status");
  if (text_is(resolution, model::RESOLUTION_GENERATOR)) return Silence::Generator;
  if (text_is(resolution, model::RESOLUTION_MISSING)) return Silence::Missing;
  if (text_is(resolution, model::RESOLUTION_UNSUPPORTED_CONTAINER) || text_is(decode, model::DECODE_UNSUPPORTED_CODEC))
    return Silence::Unsupported;
  if (text_is(decode, model::DECODE_FAILED)) return Silence::Failed;
  return unresolved ? Silence::Missing : Silence::MayPlay;
}

// The name a user can look for: the reference the instrument wrote.
std::string reference_of(const Json& region) {
  if (!region.is_object()) return {};
  for (const char* key : {"sample", "originalSampleReference", "original_path", "original_reference"}) {
    const Json* value = find_key(region, key);
    // A blank reference is passed over for the next key, but the one chosen is returned untrimmed,
    // as it was written.
    if (value != nullptr && value->is_string() && !strip(value->get<std::string>()).empty())
      return value->get<std::string>();
  }
  return {};
}

// A few names in a row and a count of the rest, so a library of thousands
// of missing files answers one readable line.
std::string named_few(const std::vector<std::string>& names) {
  constexpr std::size_t MAX_NAMED = 10;
  std::string text;
  // Three names give "a, b and c". Twelve give the first ten parted by commas, then " and 2 more";
  // the last shown name gets its "and" only when nothing follows it, so the line never has two.
  const std::size_t shown = std::min(names.size(), MAX_NAMED);
  for (std::size_t i = 0; i < shown; ++i)
    text += (i == 0 ? "" : i + 1 == shown && shown == names.size() ? " and " : ", ") + names[i];
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

// The vector keeps the order of first sight and the set drops repeats, so the same list must
// always come with the same set. Names are compared untrimmed; blank ones are ignored.
void add_name(std::vector<std::string>& names, std::set<std::string>& seen, const Json& value) {
  if (!value.is_string()) return;
  const std::string& name = value.get_ref<const std::string&>();
  if (!strip(name).empty() && seen.insert(name).second) names.push_back(name);
}

// The first three warnings of the result, else of its report, each on a
// line of its own; the report's count of regions that are not playable says
// again what the refusal says, and is left out.
std::string result_warnings(const Json& result) {
  const Json empty = Json::object();
  const Json* own = find_key(result, "warnings");
  // An empty list in the result counts as none, so the report's warnings still get their turn.
  const Json* list =
      own != nullptr && own->is_array() && !own->empty() ? own : find_key(report_of(result, empty), "warnings");
  std::string lines;
  if (list == nullptr || !list->is_array()) return lines;
  std::size_t shown = 0;
  for (const Json& warning : *list) {
    const std::string text = warning.is_string() ? warning.get<std::string>() : value_text(warning);
    // Tested before the count, so a line left out here takes none of the three places. The match
    // is on the wording itself: a reader that words it differently gets its line shown.
    if (text.find(" region(s) are not playable (") != std::string::npos) continue;
    if (shown++ == 3) break;
    lines += "\n" + text;
  }
  return lines;
}

}  // namespace

namespace {

// What keeps a result's regions silent, counted, and the names a user can
// look for: the files the reader's report lists, else the references of the
// regions themselves.
struct Silences {
  // Once this is true the counts stop short, since the walk ended at that region; test it before
  // reading them.
  bool may_play = false;
  // While may_play is false, total equals the sum of the other four.
  std::size_t total = 0, missing = 0, unsupported = 0, failed = 0, generators = 0;
  std::vector<std::string> missing_names;
};

// A result that is not an object gives a total of zero, which the callers take as nothing to
// refuse.
Silences silences_of(const Json& result) {
  Silences out;
  if (!result.is_object()) return out;
  std::vector<std::string> references;
  std::set<std::string> seen, seen_references;
  // Returns false for a region that may play and true for a silent one it has counted.
  const auto count = [&](const Json& region, bool unresolved) {
    ++out.total;
    switch (silence_of(region, unresolved)) {
      case Silence::MayPlay: return false;
      case Silence::Missing:
        ++out.missing;
        add_name(references, seen_references, Json(reference_of(region)));
        break;
      case Silence::Unsupported: ++out.unsupported; break;
      case Silence::Failed: ++out.failed; break;
      case Silence::Generator: ++out.generators; break;
    }
    return true;
  };
  // One region that may play clears the whole result, so the unresolved and missing lists are not
  // even read then.
  for (const Json* region : result_regions(result))
    if (!count(*region, false)) {
      out.may_play = true;
      return out;
    }
  // With `unresolved` set no region can come out as MayPlay, so the return value has nothing to
  // tell here.
  if (const Json* unresolved = find_key(result, "unresolved_regions"); unresolved != nullptr && unresolved->is_array())
    for (const Json& region : *unresolved) count(region, true);
  // A reader that keeps only the regions it found names the others here.
  const Json* missing_samples = find_key(result, "missing_samples");
  // Read only when no region was counted, or a sample could be counted both as a region and as a
  // name. Each entry adds to the total, while a repeated name is listed once.
  if (out.total == 0 && missing_samples != nullptr && missing_samples->is_array()) {
    for (const Json& name : *missing_samples) {
      ++out.total, ++out.missing;
      // An entry may be a plain name or a record like a region; one without a usable reference is
      // still counted but adds no name.
      add_name(out.missing_names, seen, name.is_string() ? name : Json(reference_of(name)));
    }
  }
  const Json empty = Json::object();
  // These share `seen` with the names above, so a file given in both lists is named once.
  if (const Json* files = find_key(report_of(result, empty), "missingFiles"); files != nullptr && files->is_array())
    for (const Json& name : *files) add_name(out.missing_names, seen, name);
  if (out.missing_names.empty()) out.missing_names = std::move(references);
  return out;
}

}  // namespace

// No value means either that something may play or that there was nothing to count. Two missing
// regions for kick.wav and snare.wav and one with an unsupported codec give "none of its 3
// region(s) is playable: 2 missing (kick.wav and snare.wav), 1 unsupported codec."
std::optional<std::string> unplayable_reason(const Json& result) {
  const Silences s = silences_of(result);
  if (s.may_play || s.total == 0) return std::nullopt;
  std::vector<std::string> parts;
  if (s.missing != 0) {
    std::string part = std::to_string(s.missing) + " missing";
    if (!s.missing_names.empty()) part += " (" + named_few(s.missing_names) + ")";
    parts.push_back(std::move(part));
  }
  if (s.unsupported != 0) parts.push_back(std::to_string(s.unsupported) + " unsupported codec");
  if (s.failed != 0) parts.push_back(std::to_string(s.failed) + " failed to decode");
  if (s.generators != 0)
    parts.push_back(std::to_string(s.generators) + (s.generators == 1 ? " plays" : " play") +
                    " a generator this build does not render");
  std::string reason = "none of its " + std::to_string(s.total) + " region(s) is playable: ";
  for (std::size_t i = 0; i < parts.size(); ++i) reason += (i == 0 ? "" : ", ") + parts[i];
  return reason + ".";
}

// Does not ask for a total: names from the report's missing files are given even when the result
// has no region. The leading space lets the text follow a finished sentence, and an empty answer
// adds nothing to it.
std::string missing_samples_named(const Json& result) {
  const Silences s = silences_of(result);
  if (s.may_play || s.missing_names.empty()) return {};
  return " Not found: " + named_few(s.missing_names) + ".";
}

void refuse_unplayable(const Json& result, const std::string& name) {
  std::optional<std::string> reason = unplayable_reason(result);
  if (!reason) return;
  // Each warning brings its own line break, so the reason needs no separator after it.
  throw HttpError(422, name + ": " + *reason + result_warnings(result));
}

void register_nki_result_roots(const Json& result) {
  const Json empty = Json::object();
  const Json& report = report_of(result, empty);
  for (const char* key : {"extracted_samples_dir", "linked_samples_dir"}) {
    const Json* own = find_key(result, key);
    // The result's own entry goes before the report's; an empty one counts as absent.
    const Json* folder = truthy(own) ? own : find_key(report, key);
    if (truthy(folder) && folder->is_string())
      app::keep_place(folder->get<std::string>(), std::string_view(key) == "extracted_samples_dir"
                                                      ? app::PlaceOrigin::Made
                                                      : app::PlaceOrigin::Picked);
  }
  const Json* regions = find_key(result, "regions");
  if (regions == nullptr || !regions->is_array()) return;
  for (const Json& region : *regions) {
    const Json* path = find_key(region, "absolute_path");
    app::keep_sample_folder(path != nullptr && path->is_string() ? path->get<std::string>() : std::string());
  }
}

// Only the exact text "not_kontakt" refuses; a report without a storage entry passes. The status
// is 400, where the other guards answer 422.
void refuse_foreign_kontakt_file(const Json& result) {
  const Json empty = Json::object();
  const Json& report = report_of(result, empty);
  const Json* storage = find_key(report, "sample_storage");
  if (storage == nullptr || !storage->is_string() || storage->get<std::string>() != "not_kontakt") return;
  throw HttpError(400, text_or(report, "error", "This file is not a Kontakt instrument."));
}

// Returns the reference it was given, so the argument must outlive the use of the answer. The
// order matters: encryption and an unreadable mapping are named first, since either would
// otherwise surface as samples that could not be resolved.
const Json& guard_nki_result(const Json& result) {
  const Json empty = Json::object();
  const Json& report = report_of(result, empty);
  if (truthy(find_key(report, "encrypted")))
    throw HttpError(422, text_or(report, "error", "Kontakt file is DRM encrypted."));
  // A missing "zone_mapping_readable" counts as unreadable, but only for a report that marks a
  // Kontakt patch.
  if (truthy(find_key(report, "kontakt_patch")) && !truthy(find_key(report, "zone_mapping_readable")))
    throw HttpError(422, text_or(report, "error", "Kontakt mapping could not be read."));
  const std::int64_t total = count_of(report, "totalSampleReferences");
  // One resolved sample is enough to leave the verdict to the regions. With none, or with the
  // count missing, everything below ends in a refusal.
  if (count_of(report, "resolvedSamples") != 0) {
    refuse_unplayable(result, text_or_empty(result, "project_name", "The Kontakt instrument"));
    return result;
  }

  const Json* storage_value = find_key(report, "sample_storage");
  const std::string storage = truthy(storage_value) ? (storage_value->is_string() ? storage_value->get<std::string>()
                                                                                  : value_text(*storage_value))
                                                    : std::string("unknown");
  std::string detail =
      total != 0 ? "Kontakt instrument structure was read, but none of its " + std::to_string(total) +
                       " sample references could be resolved. The project was not loaded as a playable instrument."
                 : std::string("Kontakt instrument contains no sample references.");
  if (const std::int64_t unsupported = count_of(report, "unsupportedSamples"); unsupported != 0)
    detail += " " + std::to_string(unsupported) + " reference(s) are in an unsupported container/format.";
  detail += " (sample storage: " + storage + ")";
  // The reason closes with its own full stop, so it has to come last in the sentence, before the
  // warnings on their lines.
  if (std::optional<std::string> why = unplayable_reason(result)) detail += "; " + *why;
  throw HttpError(422, detail + first_warnings(report));
}

const Json& guard_x7l_result(const Json& result) {
  const Json empty = Json::object();
  const Json& report = report_of(result, empty);
  const std::string name = "'" + text_or_empty(report, "performance_name", "This performance") + "'";
  // A list with at least one region goes to the shared check; from here on without one, the
  // function always throws and only the wording is open.
  if (truthy(find_key(result, "regions"))) {
    refuse_unplayable(result, name);
    return result;
  }
  const std::int64_t rom = count_of(report, "preset_rom_elements");
  const std::int64_t fm = count_of(report, "fm_x_parts");
  std::string detail;
  // The first cause that fits wins: 8 ROM elements with no waveform extracted give the ROM text
  // even if FM-X parts exist too. With 2 waveforms extracted the FM-X test follows, and it needs
  // FM-X parts and no AWM part. A missing count reads as 0.
  if (rom != 0 && count_of(report, "waveforms_extracted") == 0)
    detail = name + " plays only Yamaha preset ROM waveforms (" + std::to_string(rom) +
             " element(s)). That audio lives in the instrument itself, not in the .X7L file, so there is nothing to "
             "import. Choose a performance that uses the library's own waveforms.";
  else if (fm != 0 && count_of(report, "awm_parts") == 0)
    detail = name + " is an FM-X performance (" + std::to_string(fm) +
             " part(s)). FM-X is synthesised and carries no samples, so there is nothing to import.";
  else if (std::optional<std::string> why = unplayable_reason(result)) detail = name + ": " + *why;
  else detail = name + " produced no playable regions.";
  throw HttpError(422, detail + first_warnings(report));
}

// The reason comes from what the reader kept of its last read, not from an argument, so call this
// before another instrument is read. `opening` is joined as it stands and must bring its own
// closing space; the full stop is added here.
std::string kontakt_refusal(std::string_view opening) {
  const std::string reason = formats::kontakt::last_nki_read_refusal();
  return std::string(opening) +
         (reason.empty() ? std::string("the file is no Kontakt instrument the reader can read") : reason) + ".";
}

}  // namespace qm::api
