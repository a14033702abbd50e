/*
 * Turns a Medeli voice or drum kit into the editor's reply: a flat region list, one instrument
 * with its layers, a map mode and an import report. load_medeli_endpoint checks the path and
 * extension, reads the file through read_file and then groups the regions, by layer number for a
 * voice and by key for a kit. Both groupings write layerIndex into the shared region list and then
 * copy the regions into the layers, so they must run before that list goes into the reply. Reader
 * errors are sorted into 422 for malformed content and a general failure for the rest.
 */
#include "api/import/medeli_routes.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "api/import/import_result_guards.hpp"
#include "api/import/import_routes.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/medeli/medeli_format.hpp"
#include "formats/medeli/medeli_kit_reader.hpp"
#include "formats/medeli/medeli_voi_reader.hpp"
#include "model/decode_probe.hpp"
#include "model/import_report.hpp"
#include "sampling/engine/region_map_mode.hpp"

namespace qm::api {

namespace {

using qm::http::HttpError;

constexpr const char* LOG_TAG = "MEDELI LOAD";

// Splits at the last '/' only; a path without one is returned whole.
std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An integer field where missing, null and zero all count as 0.
std::int64_t int_or_zero(const Json& record, const char* key) {
  const Json* value = find_key(record, key);
  return truthy(value) ? strict_int(*value) : 0;
}

// The kit key of a region: its drum_key, else its lokey, else 60; null is 0.
std::int64_t kit_key(const Json& region) {
  const Json* value = find_key(region, "drum_key");
  // lokey is asked only when drum_key is missing. A drum_key that is present but null ends the
  // search: with drum_key null and lokey 38 the key is 0.
  if (value == nullptr) value = find_key(region, "lokey");
  if (value == nullptr) return 60;
  return value->is_null() ? 0 : strict_int(*value);
}

// A fixed verdict with full confidence: the file type itself says it is a drum kit, so the regions
// are not analysed.
Json drum_kit_verdict() {
  Json verdict = Json::object();
  verdict["mode"] = "drums";
  verdict["source"] = "file-declared";
  verdict["confidence"] = 1.0;
  verdict["auto_apply"] = true;
  verdict["reasons"] = Json::array({"MEDELI .kit: a drum kit, one section per key"});
  verdict["warnings"] = Json::array();
  return verdict;
}

// The voice's layers: one per distinct layer number, ascending, the numbers
// made dense in the regions' layerIndex.
Json voice_layers(const std::string& name, Json& regions) {
  // numbers keeps each region's original layer number by position, for the second pass; distinct
  // sorts them and drops duplicates. Regions with layer numbers 5, 2, 5 give numbers {5, 2, 5} and
  // distinct {2, 5}.
  std::vector<std::int64_t> numbers;
  std::set<std::int64_t> distinct;
  for (const Json& region : regions) {
    numbers.push_back(int_or_zero(region, "layerIndex"));
    distinct.insert(numbers.back());
  }
  std::map<std::int64_t, std::size_t> dense;
  Json layers = Json::array();
  for (const std::int64_t number : distinct) {
    // The size before the insertion is the next free index, so with layer numbers 2 and 5, 2
    // becomes 0 and 5 becomes 1.
    const std::size_t index = dense.size();
    dense[number] = index;
    Json layer = Json::object();
    // A single layer keeps the plain name; several are numbered from 1, as in "Piano 1" and "Piano
    // 2".
    layer["name"] = distinct.size() == 1 ? name : name + " " + std::to_string(index + 1);
    layer["regions"] = Json::array();
    layers.push_back(std::move(layer));
  }
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const std::size_t index = dense.at(numbers[i]);
    // Written before the region is copied into its layer, so the copy and the flat list carry the
    // same index.
    regions[i]["layerIndex"] = static_cast<std::int64_t>(index);
    layers[index]["regions"].push_back(regions[i]);
  }
  return layers;
}

Json read_file(const std::string& path, bool kit) {
  try {
    return kit ? formats::medeli::read_kit(path) : formats::medeli::read_voi(path);
  } catch (const HttpError&) {
    // An HttpError keeps the status it was thrown with.
    throw;
  } catch (const qm::ValueError& error) {  // VoiError among them
    // This and the next two handlers treat the error as bad file content and answer 422. They must
    // stay ahead of the std::exception handler, which would otherwise take these errors as a
    // reader failure.
    throw HttpError(422, std::string("Not a readable MEDELI file: ") + error.what());
  } catch (const qm::KeyError& error) {
    throw HttpError(422, std::string("Not a readable MEDELI file: ") + error.what());
  } catch (const std::out_of_range& error) {
    throw HttpError(422, std::string("Not a readable MEDELI file: ") + error.what());
  } catch (const std::exception& error) {
    throw http::reader_failure("Failed to read MEDELI file: ", error);
  }
}

}  // namespace

// The path is required; at() throws when the key is missing.
MedeliLoadRequest MedeliLoadRequest::from_json(const Json& payload) {
  return MedeliLoadRequest{payload.at("medeli_path").get<std::string>()};
}

Json medeli_kit_payload(const std::string& name, Json& regions) {
  // Maps each key to the positions of its regions, sorted by key and in file order within a key.
  // Regions on keys 38, 36, 38 give 36: {1} and 38: {0, 2}, so their layerIndex values become 1, 0
  // and 1.
  std::map<std::int64_t, std::vector<std::size_t>> by_key;
  for (std::size_t i = 0; i < regions.size(); ++i) by_key[kit_key(regions[i])].push_back(i);
  Json layers = Json::array();
  Json assignments = Json::object();
  std::int64_t layer_index = 0;
  for (const auto& [key, members] : by_key) {
    // A key enters the map together with its first region, so members is not empty and front() is
    // valid. That first region alone gives the layer its name and choke group.
    const Json& first = regions[members.front()];
    const Json* own_name = find_key(first, "name");
    const std::string label = truthy(own_name) ? value_text(*own_name) : "Key " + std::to_string(key);
    Json layer = Json::object();
    layer["name"] = label;
    layer["chokeGroup"] = int_or_zero(first, "chokeGroup");
    layer["regions"] = Json::array();
    for (const std::size_t i : members) {
      // The index is set first so that the copy pushed into the layer has it too.
      regions[i]["layerIndex"] = layer_index;
      layer["regions"].push_back(regions[i]);
    }
    layer["roundRobinCount"] = 1;
    layers.push_back(std::move(layer));
    // JSON object keys are text, so the key number is written as a string here and kept as a
    // number in midiNote.
    assignments[std::to_string(key)] = Json{{"midiNote", key}, {"iconType", "not-assigned"}, {"subName", label}};
    ++layer_index;
  }
  Json instrument = Json::object();
  instrument["name"] = name;
  instrument["voiceType"] = "DRUM_KIT";
  instrument["drumKeyAssignments"] = std::move(assignments);
  instrument["layers"] = std::move(layers);
  Json payload = Json::object();
  payload["mode"] = "drums";
  payload["instruments"] = Json::array({std::move(instrument)});
  payload["map_mode_detection"] = drum_kit_verdict();
  return payload;
}

Json load_medeli_endpoint(const MedeliLoadRequest& request) {
  const std::string& path = request.medeli_path;
  if (path.empty() || !exists_follow(path)) throw HttpError(404, "MEDELI file not found: " + path);
  const std::string file_name = file_name_of(path);
  const std::string ext = model::path_extension(file_name);
  // The extension also picks the reader, so anything else is refused before a file is opened for
  // reading.
  if (ext != ".voi" && ext != ".kit") throw HttpError(422, "Not a MEDELI .voi or .kit: " + file_name);
  const bool kit = ext == ".kit";
  log_line(LOG_TAG, "Selected: " + path);
  RequestRoots(path).source_folder(path);

  const Json result = read_file(path, kit);
  // A missing or null list becomes an empty array and gets the same 422 as a list without entries.
  Json regions = value_default(result, "regions", nullptr);
  if (regions.is_null()) regions = Json::array();
  if (!regions.is_array() || regions.empty()) throw HttpError(422, "'" + file_name + "' holds no playable zones.");
  // A missing or empty name in the file falls back to the file name without its extension.
  const Json* own_name = find_key(result, "name");
  const std::string name = truthy(own_name) ? value_text(*own_name) : model::path_stem(file_name);
  const Json samples_dir = value_default(result, "sample_dir", nullptr);

  Json report = Json::object();
  report["format"] = value_default(result, "format", nullptr);
  report["zones"] = static_cast<std::int64_t>(regions.size());
  report["extracted_samples_dir"] = samples_dir;
  model::add_audio_state_report(report, regions);

  // The layers first: they rewrite the layerIndex that the flat list shows too.
  Json tail = Json::object();
  if (kit) {
    tail = medeli_kit_payload(name, regions);
  } else {
    Json instrument = Json::object();
    instrument["name"] = name;
    instrument["voiceType"] = "NORMAL";
    instrument["layers"] = voice_layers(name, regions);
    tail["mode"] = "instrument";
    tail["instruments"] = Json::array({std::move(instrument)});
    // Runs after voice_layers, so the classifier sees the dense layer indexes.
    tail["map_mode_detection"] = sampling::detect_regions_map_mode(name, regions);
  }

  Json reply = Json::object();
  reply["project_name"] = name;
  reply["layer_group_name"] = name;
  // Copied, not moved, because the log line at the end still counts the regions.
  reply["regions"] = regions;
  reply["extracted_samples_dir"] = samples_dir;
  reply["import_report"] = std::move(report);
  // Both branches fill tail with mode, instruments and map_mode_detection, none of which the reply
  // holds yet.
  for (auto& [key, value] : tail.items()) reply[key] = std::move(value);
  register_nki_result_roots(reply);
  refuse_unplayable(reply, file_name);
  log_line(LOG_TAG, "OK - " + std::to_string(regions.size()) + " region(s), " + ext.substr(1));
  return reply;
}

void install_medeli_routes() {
  app::bind_json_route_handler("load_medeli_endpoint", [](const Json& payload, http::Request&) {
    return load_medeli_endpoint(MedeliLoadRequest::from_json(payload));
  });
}

}  // namespace qm::api
