#include "formats/ppf/ppf_importer.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/hash.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_notes.hpp"
#include "formats/ppf/ppf_scales.hpp"
#include "formats/ppf/ppf_voice_reader.hpp"
#include "model/decode_probe.hpp"
#include "formats/ppf/ppf_nested.hpp"
#include "model/region_schema.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::formats::ppf {

namespace {

namespace fs = std::filesystem;
using qm::Json;

std::string absolute_text(const fs::path& p) {
  std::string out = fs::absolute(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::vector<std::int64_t> sorted_distinct(const std::vector<std::int64_t>& values) {
  std::set<std::int64_t> s(values.begin(), values.end());
  return {s.begin(), s.end()};
}

struct Layers {
  Json names = Json::array();
  std::map<std::int64_t, std::int64_t> by_element, by_drum;
};

Layers layers_of(const Json& raw_regions, const std::string& mode) {
  Layers out;
  std::vector<std::int64_t> keys;
  for (const Json& raw : raw_regions) {
    if (mode == "melodic") {
      const Json& element = raw["element"];
      keys.push_back(qm::truthy(element) ? qm::strict_int(element) : 1);
    } else if (!raw["drum_key"].is_null()) {
      keys.push_back(qm::strict_int(raw["drum_key"]));
    }
  }
  keys = sorted_distinct(keys);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto position = static_cast<std::int64_t>(i);
    if (mode == "melodic") {
      out.names.push_back("Element " + std::to_string(keys[i]));
      out.by_element[keys[i]] = position;
    } else {
      out.names.push_back(midi_to_note_name(keys[i]));
      out.by_drum[keys[i]] = position;
    }
  }
  if (out.names.empty()) out.names.push_back("Layer 1");
  return out;
}

Json region_record(const Json& raw, std::int64_t voice_index, std::size_t n, std::int64_t layer,
                   const Json& layer_name) {
  const std::string asset = raw["asset"].get<std::string>();
  const Json& start = raw["sample_start"];
  Json r = Json::object();
  r["id"] = "ppf_rgn_v" + std::to_string(voice_index) + "_" + std::to_string(n);
  r["name"] = qm::model::path_stem(asset);
  r["absolute_path"] = asset;
  r["low_key"] = raw["lokey"];
  r["high_key"] = raw["hikey"];
  r["root_key"] = raw["root"];
  r["low_vel"] = raw["lovel"];
  r["high_vel"] = raw["hivel"];
  r["volume"] = raw["volume"];
  r["pan"] = raw["pan"];
  r["coarse_tune"] = _coarse_semitones(raw["tune"]);
  r["fine_tune"] = _fine_cents(raw["tune"]);
  r["loop_mode"] = raw["loop_mode"];
  r["loop_start"] = raw["loop_start"];
  r["loop_end"] = raw["loop_end"];
  r["sample_start"] = start;
  r["trimStart"] = qm::truthy(start) ? start : Json();
  r["layerIndex"] = layer;
  r["layerName"] = layer_name;
  r["channels"] = raw["channels"];
  r["sample_rate"] = raw["sample_rate"];
  r["fixed_pitch"] = raw["fixed_pitch"];
  r["one_shot"] = raw["one_shot"];
  r["ppf_keybank"] = raw["keybank"];
  r["ppf_wave_euid"] = raw["ppf_wave_euid"];
  r["ppf_center_note"] = raw["center_note"];
  return r;
}

// One probe per sample file: keybanks of one wave share their file.
class ProbeMemo {
 public:
  qm::model::NormalizeOptions options_for(const std::string& name, const std::string& asset) {
    qm::model::NormalizeOptions o;
    o.original_reference = name;
    o.resolved_path = asset;
    o.mapping_source = std::string(qm::model::MAPPING_NATIVE);
    o.probe_lookup = [this](const std::string& path) -> const Json* {
      const auto it = memo_.find(path);
      return it == memo_.end() ? nullptr : &it->second;
    };
    o.probe = [this](const std::string& path) { return memo_[path] = qm::model::probe_audio(path); };
    return o;
  }

 private:
  std::map<std::string, Json> memo_;
};

std::string skip_text(std::int64_t index, const std::exception& e, bool ppf) {
  const std::string head = "voice " + std::to_string(index + 1) + ": ";
  return ppf ? head + e.what() : head + qm::error_type_name(e) + ": " + e.what();
}

// Puts a layer's envelope and choke group on the nested layer, and the
// envelope's region fields on its regions.
void layer_extras(Json& nested, const Json& layer_adsr, const Json& layer_choke) {
  Json& layers = nested["layers"];
  const std::size_t n = std::min({layers.size(), layer_adsr.size(), layer_choke.size()});
  for (std::size_t i = 0; i < n; ++i) {
    Json& layer = layers[i];
    if (!layer_adsr[i].is_null()) {
      layer["adsr"] = layer_adsr[i];
      const Json fields = region_envelope_fields(layer_adsr[i]);
      for (Json& region : layer["regions"]) {
        for (const auto& [k, v] : fields.items()) region[k] = v;
        region["ppf_eg_fields"] = fields;
      }
    }
    if (!layer_choke[i].is_null() && qm::truthy(layer_choke[i])) layer["chokeGroup"] = layer_choke[i];
  }
}

}  // namespace

namespace {

// The sample files go into the backend's materialized-audio folder for PPF,
// which the backend empties at every start (and again at its orderly exit):
// no file there is ever read by a later run, so syncing them would only wait
// for the disk. The renames still publish each file whole, and the temporary
// files of a killed import go with the folder at the next start.
using MaterializedWrites = _UnsyncedWavWrites;

// One voice's import up to its raw regions, and the private folder they are in.
struct VoiceImport {
  Json voice;
  std::string folder;
};

VoiceImport start_instrument(const fs::path& ppf_path, const PpfInstrumentOptions& options) {
  // The pack as its structure, its waves read as they are used; opened
  // first, so that anything but a regular file is refused before the hash
  // reads it.
  std::optional<PpfPack> own;
  if (options.pack == nullptr) own = parse_ppf(read_pack_image(ppf_path));
  const std::string digest = options.digest ? *options.digest : qm::sha256_file_hex(ppf_path);
  const std::string identity = qm::runtime::materialization_identity(digest, PPF_MATERIALIZER_VERSION);
  std::error_code probe;
  const bool fresh = !fs::exists(qm::runtime::get_materialized_audio_dir("PPF", identity, std::nullopt, false), probe);
  const std::string folder = qm::runtime::get_materialized_audio_dir("PPF", identity);
  const PpfPack* pack = options.pack != nullptr ? options.pack : &*own;
  try {
    return {read_ppf(ppf_path, folder, {options.voice_index, pack, options.claimed_titles}), folder};
  } catch (...) {
    // A refused voice leaves no folder of its own behind.
    if (fresh) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
    throw;
  }
}

// The rest, once the voice's sample files are written: layers, normalised
// regions (probing the files), envelopes and the report.
Json finish_instrument(VoiceImport started, const fs::path& ppf_path, const PpfInstrumentOptions& options) {
  Json& voice = started.voice;
  const std::string& folder = started.folder;
  const std::string mode = voice["mode"].get<std::string>();
  const Json& raws = voice["regions"];
  const Layers layers = layers_of(raws, mode);
  ProbeMemo probes;
  Json regions = Json::array();
  std::size_t n = 0;
  for (const Json& raw : raws) {
    const std::int64_t layer = _layer_index_for(raw, layers.by_element, layers.by_drum);
    const Json& layer_name = layers.names[static_cast<std::size_t>(layer)];
    Json record = region_record(raw, options.voice_index, ++n, layer, layer_name);
    const std::string name = record["name"].get<std::string>();
    regions.push_back(
        qm::model::normalize_region(std::move(record), probes.options_for(name, raw["asset"].get<std::string>())));
  }

  Json layer_adsr = Json::array(), layer_choke = Json::array();
  for (std::size_t i = 0; i < layers.names.size(); ++i) {
    layer_adsr.push_back(nullptr);
    layer_choke.push_back(nullptr);
  }
  for (std::size_t i = 0; i < raws.size(); ++i) {
    const Json* index = qm::find_key(regions[i], "layerIndex");
    const std::int64_t at = index != nullptr ? qm::lenient_int(*index, 0) : 0;
    if (at < 0 || at >= static_cast<std::int64_t>(layers.names.size())) continue;
    const auto slot = static_cast<std::size_t>(at);
    if (layer_adsr[slot].is_null()) layer_adsr[slot] = raws[i]["adsr"];
    if (layer_choke[slot].is_null()) layer_choke[slot] = raws[i]["choke_group"];
    // A drum's choke group is its regions' too, as every other reader gives it.
    if (qm::truthy(raws[i]["choke_group"])) regions[i]["chokeGroup"] = raws[i]["choke_group"];
  }
  std::int64_t playable = 0;
  for (const Json& r : regions) playable += qm::truthy(qm::find_key(r, "playable")) ? 1 : 0;
  const auto total = static_cast<std::int64_t>(regions.size());

  Json report = Json::object();
  report["instrumentName"] = voice["voice_name"];
  report["packTitle"] = voice["pack_title"];
  report["format"] = "ppf";
  report["voiceType"] = voice["voice_type"];
  report["mode"] = mode;
  report["voiceCount"] = voice["voice_count"];
  report["voiceIndex"] = options.voice_index;
  report["sampleCount"] = static_cast<std::int64_t>(voice["assets"].size());
  report["totalRegions"] = total;
  report["playableRegions"] = playable;
  report["diagnostics"] = std::move(voice["diagnostics"]);
  report["extracted_samples_dir"] = folder;

  Json out = Json::object();
  out["format"] = "ppf";
  out["project_name"] = voice["voice_name"];
  out["regions"] = std::move(regions);
  out["layers"] = layers.names;
  out["layer_adsr"] = std::move(layer_adsr);
  out["layer_choke"] = std::move(layer_choke);
  out["ppf_uvf_key"] = voice["uvf_key"];
  out["ppf_source_path"] = absolute_text(ppf_path);
  out["ppf_voice_index"] = options.voice_index;
  out["extracted_samples_dir"] = folder;
  out["mode"] = mode;
  out["import_report"] = std::move(report);
  return out;
}

}  // namespace

Json read_ppf_instrument(const fs::path& ppf_path, const fs::path& output_dir, const PpfInstrumentOptions& options) {
  (void)output_dir;  // the caller's folder: nothing goes there
  const MaterializedWrites unsynced;
  return finish_instrument(start_instrument(ppf_path, options), ppf_path, options);
}

Json read_ppf_all(const fs::path& ppf_path, const fs::path& output_dir) {
  // The pack is held as its structure, each wave read while it is checked
  // and again while its file is written: the memory is the structure and
  // the waves in hand, whatever the pack's size. The digest is worked out
  // from the file's own reads meanwhile, on a thread of its own.
  std::string digest;
  std::exception_ptr hash_error;
  std::thread hasher([&] {
    try {
      digest = qm::sha256_file_hex(ppf_path);
    } catch (...) {
      hash_error = std::current_exception();
    }
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{hasher};
  std::optional<PpfPack> parsed = parse_ppf(read_pack_image(ppf_path));
  const PpfPack& pack = *parsed;
  hasher.join();
  if (hash_error) std::rethrow_exception(hash_error);
  const auto count = static_cast<std::int64_t>(pack.voices.size());

  Json instruments = Json::array();
  std::set<std::string> claimed;
  std::vector<std::string> skipped;
  std::vector<std::pair<std::string, std::int64_t>> modes;
  std::int64_t total = 0;
  (void)output_dir;  // the caller's folder: nothing goes there
  // Every voice is read first, in order (names and titles are claimed in that
  // order), its sample files left to one batch that writes them side by side;
  // then each voice is finished on its files. A voice fails as it would alone.
  std::vector<std::optional<VoiceImport>> started(static_cast<std::size_t>(count));
  std::vector<std::optional<std::string>> failed(static_cast<std::size_t>(count));
  auto failure_of = [](std::int64_t i, const std::exception_ptr& error) -> std::string {
    std::string text;
    try {
      std::rethrow_exception(error);
    } catch (const PpfError& e) {
      text = skip_text(i, e, true);
    } catch (const std::exception& e) {
      text = skip_text(i, e, false);
    }
    return text;
  };
  {
    const MaterializedWrites unsynced;
    _DeferredWavWrites deferred;
    std::vector<std::int64_t> read_voice;  // the voice of each deferred read
    for (std::int64_t i = 0; i < count; ++i) {
      const auto at = static_cast<std::size_t>(i);
      const std::size_t reads = deferred.reads.size();
      try {
        started[at] = start_instrument(ppf_path, {i, &pack, digest, &claimed});
      } catch (...) {
        failed[at] = failure_of(i, std::current_exception());
      }
      if (deferred.reads.size() > reads) read_voice.push_back(i);
    }
    const auto errors = deferred.write_all();
    for (std::size_t r = 0; r < errors.size(); ++r) {
      if (!errors[r]) continue;
      const auto at = static_cast<std::size_t>(read_voice[r]);
      started[at].reset();
      failed[at] = failure_of(read_voice[r], errors[r]);
    }
  }
  // Nothing needs the pack once its files are written, and handing back the
  // memory of a pack of hundreds of megabytes takes longer than finishing
  // its voices.
  qm::release_in_background(std::move(parsed));
  for (std::int64_t i = 0; i < count; ++i) {
    const auto at = static_cast<std::size_t>(i);
    Json flat;
    if (failed[at]) {
      skipped.push_back(std::move(*failed[at]));
      continue;
    }
    try {
      flat = finish_instrument(std::move(*started[at]), ppf_path, {i, nullptr, digest, &claimed});
    } catch (const PpfError& e) {
      skipped.push_back(skip_text(i, e, true));
      continue;
    } catch (const std::exception& e) {
      skipped.push_back(skip_text(i, e, false));
      continue;
    }
    const Json layer_adsr = flat.value("layer_adsr", Json::array());
    const Json layer_choke = flat.value("layer_choke", Json::array());
    const std::string voice_type = flat["import_report"].value("voiceType", "");
    const std::string mode = flat["mode"].get<std::string>();
    const auto regions = static_cast<std::int64_t>(flat["regions"].size());
    Json extra = {{"ppfUvfKey", flat["ppf_uvf_key"]},
                  {"ppfSourcePath", flat["ppf_source_path"]},
                  {"ppfVoiceIndex", flat["ppf_voice_index"]}};
    Json nested = flat_to_nested_instrument(std::move(flat), i, "ppf");
    layer_extras(nested, layer_adsr, layer_choke);
    for (auto& [k, v] : extra.items()) nested[k] = v;
    if (!voice_type.empty()) nested["voiceType"] = voice_type;
    instruments.push_back(std::move(nested));
    total += regions;
    auto tally = std::find_if(modes.begin(), modes.end(), [&](const auto& m) { return m.first == mode; });
    if (tally == modes.end()) modes.emplace_back(mode, 1);
    else ++tally->second;
  }
  if (instruments.empty()) {
    std::vector<std::string> first(skipped.begin(), skipped.begin() + std::min<std::size_t>(5, skipped.size()));
    std::string reasons;
    for (std::size_t k = 0; k < first.size(); ++k) reasons += (k ? "; " : "") + first[k];
    throw PpfError("no voice in this pack could be imported; " + reasons);
  }
  std::string mode = modes.front().first;
  std::int64_t best = modes.front().second;
  for (const auto& [m, c] : modes)
    if (c > best) {
      best = c;
      mode = m;
    }
  const std::string project_name = qm::model::path_stem(ppf_path.string());
  Json tally = Json::object();
  for (const auto& [m, c] : modes) tally[m] = c;

  Json report = Json::object();
  report["format"] = "ppf";
  report["instrumentName"] = project_name;
  report["voiceCount"] = count;
  report["instruments_created"] = static_cast<std::int64_t>(instruments.size());
  report["totalRegions"] = total;
  report["modes"] = std::move(tally);
  report["skipped"] = skipped;

  Json out = Json::object();
  const std::string active = instruments[0]["instrumentId"].get<std::string>();
  out["instruments"] = std::move(instruments);
  out["activeInstrumentId"] = active;
  out["project_name"] = project_name;
  out["mode"] = mode;
  out["import_report"] = std::move(report);
  return out;
}

}  // namespace qm::formats::ppf
