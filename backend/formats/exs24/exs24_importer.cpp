#include "formats/exs24/exs24_importer.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "analysis/map_mode.hpp"
#include "common/background_release.hpp"
#include "common/hash.hpp"
#include "common/numeric.hpp"
#include "common/ordered_parallel.hpp"
#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "formats/exs24/exs24_resolver.hpp"
#include "formats/exs24/exs24_service.hpp"
#include "model/decode_probe.hpp"
#include "model/import_report.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::exs24 {

using qm::Json;

namespace importer_detail {

namespace {

// The 44 keys of a region record and the ones normalisation adds to them.
constexpr std::size_t REGION_RECORD_CAPACITY = 64;
// The entries of read_exs24's answer.
constexpr std::size_t RESULT_KEY_COUNT = 15;
// Zones built per helper task: enough to outweigh handing the task over.
constexpr std::size_t REGIONS_PER_TASK = 32;

// One zone's normalised record, with its layer's own copy when it plays.
struct BuiltRegion {
  Json record;
  Json layer_copy;
  std::size_t layer = 0;
  model::AudioStateTally tally;  // the record's share of the report
};

// The probe answer of every file the zones play, read by the helper threads
// only after it is complete.
struct ProbeMemo {
  using Answer = std::pair<Json, std::exception_ptr>;

  // The answer held for `path`, read where it lies; nullptr for a file not
  // probed ahead, which `probe` then answers.
  const Json* held(const std::string& path) const {
    const auto it = answers.find(path);
    if (it == answers.end()) return nullptr;
    if (it->second.second) std::rethrow_exception(it->second.second);
    return &it->second.first;
  }

  model::DecodeProbe probe;
  std::unordered_map<std::string, Answer> answers;
};

// The files the zones will play, as the normaliser asks for them: every
// path the resolution found (a zone's resolved path is its sample's).
std::vector<std::string> found_files(const Json& report) {
  std::vector<std::string> files;
  std::unordered_set<std::string_view> seen;
  const Json* samples = find_key(report, "samples");
  if (samples == nullptr || !samples->is_array()) return files;
  seen.reserve(samples->size());
  files.reserve(samples->size());
  for (const auto& entry : *samples) {
    const Json* path = find_key(entry, "resolved_path");
    if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>().empty()) continue;
    if (seen.insert(path->get_ref<const std::string&>()).second) files.push_back(path->get<std::string>());
  }
  return files;
}

// Probes the files a resolution found on helpers while the plan is made;
// nothing of it runs after the import has left. It takes half of the
// helpers, and the plan's zones the others, so that no more than the helper
// count run. Each helper is offered on its own and takes files one at a time
// from a shared count, so the probing starts with the first helper woken
// and goes on with whichever helpers come: one woken first to hand the
// files out to the others would hold all of them up while it is late.
class EarlyProbes {
 public:
  EarlyProbes(unsigned threads, model::DecodeProbe probe) : helpers_(threads <= 1 ? 0 : std::max(1u, threads / 2)) {
    memo_.probe = probe ? std::move(probe) : model::DecodeProbe(model::probe_audio);
  }
  EarlyProbes(const EarlyProbes&) = delete;
  EarlyProbes& operator=(const EarlyProbes&) = delete;

  // The helpers taken from the plan's zones.
  unsigned start(const Json& report) {
    files_ = found_files(report);
    answers_.resize(files_.size());
    if (helpers_ == 0) {
      probe_unclaimed();
      return 0;
    }
    probing_.emplace(helpers_, [this] { probe_unclaimed(); });
    return helpers_;
  }

  // The files still unclaimed are probed here, beside the helpers.
  ProbeMemo finish() {
    probe_unclaimed();
    if (probing_) probing_->wait();
    probing_.reset();
    memo_.answers.reserve(files_.size());
    // Nothing probes after this: the names move into the memo.
    for (std::size_t i = 0; i < files_.size(); ++i) {
      memo_.answers.emplace(std::move(files_[i]), std::move(answers_[i]));
    }
    return std::move(memo_);
  }

 private:
  void probe_unclaimed() {
    for (std::size_t i = next_++; i < files_.size(); i = next_++) {
      try {
        answers_[i] = {memo_.probe(files_[i]), nullptr};
      } catch (...) {
        answers_[i] = {nullptr, std::current_exception()};
      }
    }
  }

  unsigned helpers_;
  std::vector<std::string> files_;
  std::vector<ProbeMemo::Answer> answers_;
  std::atomic<std::size_t> next_{0};
  ProbeMemo memo_;
  std::optional<BesideCopies> probing_;  // last: gone before what it fills
};

Json opt(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

Json layer_record(const std::string& name, const Json& choke, const Json& position, bool round_robin, bool release,
                  const Json& channel, const Json& source) {
  Json out = Json::object();
  out["name"] = name;
  out["chokeGroup"] = choke;
  out["roundRobinPosition"] = position;
  out["roundRobinEnabled"] = round_robin;
  out["releaseTrigger"] = release;
  out["midiChannel"] = channel;
  out["sourceGroupIndex"] = source;
  return out;
}

Json fixed_layer(std::string_view name) {
  return layer_record(std::string(name), nullptr, nullptr, false, false, nullptr, nullptr);
}

// Stored values are integers; the zone's own rule for reading them is the
// plan's strict conversion with a fallback.
std::int64_t clip(const Json& value, std::int64_t low, std::int64_t high, std::int64_t fallback = 0) {
  return plan_detail::clamp(value, low, high, fallback);
}

}  // namespace

LayerTable layer_table(const EXS24ImportPlan& plan) {
  LayerTable table;
  for (const auto& group : plan.groups) {
    table.index_by_group[group.source_group_index] = static_cast<std::int64_t>(table.layers.size());
    const std::string name = group.name.empty() ? "Group " + std::to_string(group.source_group_index) : group.name;
    table.layers.push_back(layer_record(name, opt(group.choke_group), opt(group.round_robin_position),
                                        group.round_robin_enabled, group.release_trigger, opt(group.midi_channel),
                                        group.source_group_index));
  }
  for (const auto& region : plan.regions) {
    if (!region.source_group_index) {
      table.index_by_group[std::nullopt] = static_cast<std::int64_t>(table.layers.size());
      table.layers.push_back(fixed_layer(UNGROUPED_LAYER_NAME));
      break;
    }
  }
  if (table.layers.empty()) table.layers.push_back(fixed_layer("Sustain"));
  return table;
}

std::map<std::int64_t, TakePair> round_robin_takes(const std::vector<ImportPlanGroup>& groups) {
  std::unordered_map<std::int64_t, std::optional<std::int64_t>> link_of;
  for (const auto& group : groups) link_of[group.source_group_index] = group.round_robin_position;
  const auto index_at = [&groups](std::int64_t position) -> std::optional<std::int64_t> {
    if (position < 0 || position >= static_cast<std::int64_t>(groups.size())) return std::nullopt;
    return groups[static_cast<std::size_t>(position)].source_group_index;
  };
  std::map<std::int64_t, TakePair> takes;
  for (const auto& group : groups) {
    const TakePair not_in_chain{group.round_robin_position, std::nullopt};
    if (!group.round_robin_enabled) {
      takes[group.source_group_index] = not_in_chain;
      continue;
    }
    std::int64_t take = 1;
    std::int64_t current = group.source_group_index;
    std::set<std::int64_t> seen{current};
    bool broken = false;
    // Each walk visits a group at most once, so it ends within the group count.
    for (auto link = link_of.find(current); link != link_of.end() && link->second; link = link_of.find(current)) {
      const auto next = index_at(*link->second);
      if (!next || seen.count(*next) != 0) {
        broken = true;
        break;
      }
      current = *next;
      seen.insert(current);
      ++take;
    }
    takes[group.source_group_index] = broken ? not_in_chain : TakePair{take, current};
  }
  return takes;
}

Json region_record(const ImportPlanRegion& region, const ImportPlanSample* sample, std::int64_t layer_index,
                   const std::string& layer_name, const ImportPlanGroup* group, const TakePair& round_robin,
                   const std::string& chain_scope) {
  const bool has_loop = region.loop_enabled && region.loop_end > region.loop_start;
  Json velocity_low = opt(region.effective_velocity_low);
  Json velocity_high = opt(region.effective_velocity_high);
  if (velocity_low.is_null() || velocity_high.is_null()) {
    velocity_low = region.zone_velocity_low;
    velocity_high = region.zone_velocity_high;
  }
  Json channels = nullptr;
  Json sample_rate = nullptr;
  if (sample != nullptr) {
    channels = value_default(sample->metadata, "channels", nullptr);
    sample_rate = value_default(sample->metadata, "sample_rate", nullptr);
  }
  Json path = region.resolved_sample_path ? Json(*region.resolved_sample_path) : Json(nullptr);
  Json take = nullptr;
  Json chain = nullptr;
  if (group != nullptr) {
    take = opt(round_robin.first);
    if (round_robin.second) {
      // One buffer of its final size: the joined pieces would grow it twice.
      constexpr std::string_view PREFIX = "exs_rr_";
      const std::string head = std::to_string(*round_robin.second);
      std::string id;
      id.reserve(PREFIX.size() + chain_scope.size() + head.size());
      id.append(PREFIX).append(chain_scope).append(head);
      chain = std::move(id);
    }
  }

  // 44 distinct keys: written straight into reserved storage, in order,
  // instead of a key search per entry. The room beyond them takes the keys
  // the normaliser adds where the record lies.
  Json r = qm::object_with_room(REGION_RECORD_CAPACITY);
  const auto put = [&r](const char* key, Json value) { qm::append_new(r, key, std::move(value)); };
  put("id", "exs_" + std::to_string(region.source_zone_index));
  put("name", region.name);
  put("sample", path);
  put("absolute_path", std::move(path));
  put("is_linked", true);
  put("pitch_keycenter", clip(region.root_key, 0, 127, 60));
  put("lokey", clip(region.key_low, 0, 127, 0));
  put("hikey", clip(region.key_high, 0, 127, 127));
  put("lovel", clip(velocity_low, 0, 127, 1));
  put("hivel", clip(velocity_high, 0, 127, 127));
  put("loop_start", has_loop ? Json(region.loop_start) : Json(nullptr));
  put("loop_end", has_loop ? Json(region.loop_end) : Json(nullptr));
  put("loop_mode", has_loop ? "loop_forward" : "loop_off");
  put("loop_crossfade", has_loop ? Json(region.loop_crossfade) : Json(nullptr));
  put("start", region.sample_start != 0 ? Json(region.sample_start) : Json(nullptr));
  // The zone stores the last frame played; a region's end is exclusive.
  put("end", region.sample_end != 0 ? Json(region.sample_end + 1) : Json(nullptr));
  put("volume", round_to(region.effective_gain_db, 2));
  put("pan", clip(region.zone_pan, -PAN_LIMIT, PAN_LIMIT, 0));
  put("fine_tune", clip(region.fine_tune, -FINE_TUNE_LIMIT, FINE_TUNE_LIMIT, 0));
  put("coarse_tune", clip(region.coarse_tune, -COARSE_TUNE_LIMIT, COARSE_TUNE_LIMIT, 0));
  put("ampeg_attack", nullptr);
  put("ampeg_decay", nullptr);
  put("ampeg_sustain", nullptr);
  put("ampeg_release", nullptr);
  put("oneShot", region.one_shot);
  put("reverse", region.reverse);
  put("pitch_keytrack", region.pitch_tracking ? 100 : 0);
  put("trigger", region.release_trigger ? Json("release") : Json(nullptr));
  put("roundRobinIndex", take);
  put("seq_position", take);
  put("roundRobinChain", chain);
  put("chokeGroup", group != nullptr ? opt(group->choke_group) : Json(nullptr));
  put("layerIndex", layer_index);
  put("layerName", layer_name);
  put("type", FORMAT_NAME);
  put("channels", channels);
  put("channel_count", channels);
  put("sampleRate", sample_rate);
  put("sample_rate", sample_rate);
  put("sourceFormat", FORMAT_NAME);
  put("sourceZoneIndex", region.source_zone_index);
  put("sourceGroupIndex", opt(region.source_group_index));
  put("sourceSampleIndex", opt(region.source_sample_index));
  put("exsLoopDirection", region.loop_direction);
  return r;
}

std::string safe_token(const std::optional<std::string>& name) {
  const std::string start = name && !name->empty() ? *name : "instrument";
  std::u32string out;
  for (char32_t cp : utf8_decode(start)) {
    const auto c = static_cast<UChar32>(cp);
    const bool letter = (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
    const bool numeric = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    out.push_back(letter || numeric ? cp : U'_');
  }
  const auto first = out.find_first_not_of(U'_');
  if (first == std::u32string::npos) return "instrument";
  const auto last = out.find_last_not_of(U'_');
  const std::string token = to_lower(utf8_encode(out.substr(first, last - first + 1)));
  return token.empty() ? "instrument" : token;
}

Json map_mode_payload(const EXS24ImportPlan& plan) {
  Json detection = Json::object();
  if (const Json* found = find_key(plan.diagnostics, "map_mode_detection"); found != nullptr && truthy(*found)) {
    detection = *found;
  }
  const Json mode = value_default(detection, "mode", "instrument");
  const Json source = value_default(detection, "source", "default");
  const double confidence = strict_real(value_default(detection, "confidence", 0.2));
  const Json drum_score = value_default(detection, "drum_score", 0.0);
  const Json instrument_score = value_default(detection, "instrument_score", 0.0);
  const auto list_of = [&detection](std::string_view key) {
    const Json* value = find_key(detection, key);
    return value != nullptr && truthy(*value) ? *value : Json::array();
  };

  Json out = Json::object();
  if (plan.map_mode_source == MAP_MODE_SOURCE_USER) {
    out["mode"] = plan.suggested_map_mode;
    out["source"] = plan.map_mode_source;
    out["confidence"] = plan.map_mode_confidence;
    out["drum_score"] = drum_score;
    out["instrument_score"] = instrument_score;
    out["auto_apply"] = true;
    out["reasons"] = Json(plan.map_mode_reasons);
    out["warnings"] = list_of("warnings");
    return out;
  }
  qm::analysis::MapModeDetectionResult result;
  result.mode = mode.is_string() ? mode.get<std::string>() : value_text(mode);
  result.source = source.is_string() ? source.get<std::string>() : value_text(source);
  result.confidence = confidence;
  result.drum_score = strict_real(drum_score);
  result.instrument_score = strict_real(instrument_score);
  out["mode"] = mode;
  out["source"] = source;
  out["confidence"] = confidence;
  out["drum_score"] = drum_score;
  out["instrument_score"] = instrument_score;
  out["auto_apply"] = qm::analysis::should_auto_apply_detection(result);
  out["reasons"] = list_of("reasons");
  out["warnings"] = list_of("warnings");
  return out;
}

Json read_exs24_with(const std::string& exs_path, const std::optional<std::string>& extract_dir,
                     const ReadOptions& options, unsigned threads, const model::DecodeProbe& probe) {
  std::vector<std::string> roots = options.search_roots.value_or(std::vector<std::string>{});
  if (extract_dir && !extract_dir->empty()) roots.push_back(*extract_dir);
  const std::optional<std::vector<std::string>> service_roots =
      roots.empty() ? std::nullopt : std::optional<std::vector<std::string>>(roots);

  // The files are probed while the plan is made from their resolution.
  EarlyProbes early(threads, probe);
  EXS24PreparationResult prepared =
      service_detail::prepare_with_threads(exs_path, service_roots, options.user_selected_map_mode, threads,
                                           [&early](const Json& report) { return early.start(report); });
  const EXS24ImportPlan& plan = prepared.plan;

  const LayerTable table = layer_table(plan);
  std::map<std::int64_t, const ImportPlanSample*> samples_by_index;
  for (const auto& sample : plan.samples) samples_by_index[sample.source_sample_index] = &sample;
  std::map<std::int64_t, const ImportPlanGroup*> groups_by_index;
  for (const auto& group : plan.groups) groups_by_index[group.source_group_index] = &group;
  const auto takes = round_robin_takes(plan.groups);

  // The same file gets the same scope whichever path or link reaches it;
  // a "~" path names the file the service read, so it is expanded here too.
  const std::string chain_scope = sha1_hex(real_path(expand_user(exs_path))).substr(0, 8) + "_";

  // Many zones play one file: each file is probed once per import, the
  // files side by side before any record needs them.
  ProbeMemo probes = early.finish();
  model::NormalizeOptions normalize;
  normalize.mapping_source = std::string(model::MAPPING_NATIVE);
  normalize.probe_lookup = [&probes](const std::string& path) { return probes.held(path); };
  normalize.probe = probes.probe;

  // Each record is built and normalised, and a playable one copied for its
  // layer, on the helper threads: every input is read only. The records are
  // taken in zone order, so the answer is the one a plain loop gives.
  const auto build = [&](const ImportPlanRegion& region) {
    BuiltRegion out;
    const auto layer_it = table.index_by_group.find(region.source_group_index);
    const std::int64_t layer_index = layer_it == table.index_by_group.end() ? 0 : layer_it->second;
    const std::string& layer_name =
        table.layers.at(static_cast<std::size_t>(layer_index))["name"].get_ref<const std::string&>();
    const ImportPlanGroup* group = nullptr;
    TakePair round_robin{std::nullopt, std::nullopt};
    if (region.source_group_index) {
      if (auto it = groups_by_index.find(*region.source_group_index); it != groups_by_index.end()) group = it->second;
      if (auto it = takes.find(*region.source_group_index); it != takes.end()) round_robin = it->second;
    }
    const ImportPlanSample* sample = nullptr;
    if (region.source_sample_index) {
      if (auto it = samples_by_index.find(*region.source_sample_index); it != samples_by_index.end()) {
        sample = it->second;
      }
    }
    Json record = region_record(region, sample, layer_index, layer_name, group, round_robin, chain_scope);
    model::NormalizeOptions own = normalize;
    own.original_reference = sample != nullptr ? Json(sample->original_path) : Json(region.name);
    own.resolved_path = region.resolved_sample_path ? Json(*region.resolved_sample_path) : Json(nullptr);
    out.record = model::normalize_region(std::move(record), std::move(own));
    out.layer = static_cast<std::size_t>(layer_index);
    if (region.playable) {
      out.layer_copy = out.record;
    } else {
      out.record["resolution_status"] = region.sample_resolution_status;
      out.record["warnings"] = Json(region.warnings);
      out.record["candidates"] = sample != nullptr ? Json(sample->candidates) : Json::array();
      out.record["original_path"] = sample != nullptr ? sample->original_path : std::string();
    }
    out.tally.add(out.record);
    return out;
  };

  Json regions = Json::array();
  regions.get_ref<Json::array_t&>().reserve(plan.regions.size());
  Json unresolved = Json::array();
  // The members of each layer, in the order of `regions`: the normaliser
  // keeps "layerIndex" as the record gave it.
  std::vector<Json> members(table.layers.size(), Json::array());
  model::AudioStateTally audio_state;
  std::int64_t native_regions = 0;  // of the playable ones, for the mapping report
  ordered_parallel_chunked(
      plan.regions.size(), REGIONS_PER_TASK, threads, [&](std::size_t i) { return build(plan.regions[i]); },
      [&](std::size_t i, BuiltRegion one) {
        const std::int64_t native = one.tally.native;
        audio_state.merge(std::move(one.tally));
        if (!plan.regions[i].playable) {
          unresolved.push_back(std::move(one.record));
          return;
        }
        native_regions += native;
        regions.push_back(std::move(one.record));
        if (one.layer < members.size()) members[one.layer].push_back(std::move(one.layer_copy));
      });

  Json layer_names = Json::array();
  for (const auto& layer : table.layers) layer_names.push_back(layer["name"]);
  const std::string absolute = abs_path(expand_user(exs_path));
  const std::string exs_dir = parent_folder(absolute);

  std::set<std::int64_t> referenced;
  for (const auto& region : plan.regions) {
    if (region.source_sample_index) referenced.insert(*region.source_sample_index);
  }
  std::int64_t played = 0;
  std::int64_t missing = 0;
  std::int64_t ambiguous = 0;
  Json missing_refs = Json::array();
  for (const auto& sample : plan.samples) {
    if (referenced.count(sample.source_sample_index) == 0) continue;
    ++played;
    if (sample.resolution_status == STATUS_MISSING) {
      ++missing;
      missing_refs.push_back(sample.original_path.empty() ? sample.name : sample.original_path);
    } else if (sample.resolution_status == STATUS_AMBIGUOUS) {
      ++ambiguous;
    }
  }
  std::int64_t broken_samples = 0;
  for (const auto& region : plan.regions) broken_samples += region.sample_resolution_status == STATUS_BROKEN_REFERENCE;

  Json search_roots = Json::array();
  if (const Json* listed = find_key(plan.diagnostics, "search_roots"); listed != nullptr && truthy(*listed)) {
    search_roots = *listed;
  }
  Json report = Json::object();
  report["instruments_found"] = plan.regions.empty() ? 0 : 1;
  report["zones_seen"] = plan.regions.size();
  report["zones_skipped"] = unresolved.size();
  report["groups_found"] = plan.groups.size();
  report["samples_found"] = plan.samples.size();
  report["samples_resolved"] = value_default(prepared.summary, "resolved_sample_count", 0);
  report["samples_missing"] = missing;
  report["samples_ambiguous"] = ambiguous;
  report["samples_unreferenced"] = static_cast<std::int64_t>(plan.samples.size()) - played;
  report["broken_sample_references"] = broken_samples;
  report["broken_group_references"] = value_default(prepared.diagnostics, "broken_group_reference_count", 0);
  report["linked"] = true;
  report["search_roots"] = std::move(search_roots);
  const Json base = model::build_import_report(regions.size(), plan.regions.size(), regions.size(), 0, missing_refs,
                                               Json::array(), Json::array());
  for (auto it = base.begin(); it != base.end(); ++it) report[it.key()] = it.value();
  report["sample_storage"] = "external";
  model::add_mapping_report(report,
                            model::classify_mapping_mode(native_regions, static_cast<std::int64_t>(regions.size())),
                            regions.size(), "exs24_zones");
  model::add_audio_state_report(report, audio_state);

  const std::string instrument_id = "exs_inst_" + safe_token(plan.instrument_name);
  Json layer_entries = Json::array();
  for (std::size_t i = 0; i < table.layers.size(); ++i) {
    Json entry = table.layers[i];
    entry["layerId"] = "exs_layer_" + std::to_string(i);
    entry["regions"] = std::move(members[i]);
    entry["samples"] = Json::array();
    layer_entries.push_back(std::move(entry));
  }
  Json instrument = Json::object();
  instrument["instrumentId"] = instrument_id;
  instrument["name"] = plan.instrument_name;
  instrument["layers"] = std::move(layer_entries);

  // A growth of the answer after the region list is in would copy every
  // region once more.
  Json result = qm::object_with_room(RESULT_KEY_COUNT);
  result["success"] = true;
  result["format"] = FORMAT_NAME;
  result["project_name"] = plan.instrument_name;
  result["layer_group_name"] = plan.instrument_name;
  result["exs_path"] = absolute;
  result["regions"] = std::move(regions);
  result["unresolved_regions"] = std::move(unresolved);
  result["layers"] = std::move(layer_names);
  result["instruments"] = Json::array({std::move(instrument)});
  result["activeInstrumentId"] = instrument_id;
  result["extracted_samples_dir"] = exs_dir;
  result["import_report"] = std::move(report);
  result["map_mode_detection"] = map_mode_payload(plan);
  result["warnings"] = Json(prepared.warnings);
  result["summary"] = prepared.summary;
  // The plan and the probe answers are as large as the answer's regions.
  release_in_background(std::move(prepared));
  release_in_background(std::move(probes));
  return result;
}

}  // namespace importer_detail

Json read_exs24(const std::string& exs_path, const std::optional<std::string>& extract_dir,
                const ReadOptions& options) {
  return importer_detail::read_exs24_with(exs_path, extract_dir, options, import_helper_threads());
}

}  // namespace qm::formats::exs24
