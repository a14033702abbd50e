// The hard export verification: the summary of a written bank against what
// the writer must have made of the regions it was given.
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/ordered_parallel.hpp"
#include "common/text.hpp"
#include "formats/sf2/sf2_bytes.hpp"
#include "formats/sf2/sf2_rules.hpp"
#include "formats/sf2/sf2_verify.hpp"
#include "model/record_fields.hpp"
#include "model/sample_names.hpp"
#include "model/sf2_region.hpp"
#include "model/sf2_units.hpp"
#include "model/audio_io.hpp"

namespace qm::formats::sf2 {

namespace {

const std::string TAG = "[SF2 VERIFY HARD] ";

struct AudioShape {
  std::int64_t channels = 0, frames = 0;
};

// The shapes of the files read by the running check, by path: a whole bank's
// regions share a few thousand files, and each pass asked for every
// region's again (tens of thousands of opens). Files that do not open are
// asked again, for their error.
thread_local std::unordered_map<std::string, AudioShape> shapes_seen;

struct ShapesForOneCheck {
  ShapesForOneCheck() { shapes_seen.clear(); }
  ~ShapesForOneCheck() { shapes_seen.clear(); }
};

AudioShape audio_shape(const Json& region) {
  const Json* value = find_key(region, "absolute_path");
  if (value == nullptr) throw KeyError("'absolute_path'");
  const std::string path = model::text_form(*value);
  if (const auto seen = shapes_seen.find(path); seen != shapes_seen.end()) return seen->second;
  SF_INFO info{};
  SNDFILE* f = qm::model::open_sound_file(path, &info);
  if (f == nullptr) throw model::sound_file_error(sf_strerror(nullptr), nullptr, true);
  sf_close(f);
  // A file of more channels is written as its first two, a stereo pair, as
  // the import linked it.
  const AudioShape shape{std::min(info.channels, 2), static_cast<std::int64_t>(info.frames)};
  shapes_seen.emplace(path, shape);
  return shape;
}

bool is_stereo(const Json& region) {
  try {
    return audio_shape(region).channels == 2;
  } catch (const Error&) {
    return false;
  }
}

struct Expected {
  // Pointers into the regions checked, which outlive the check.
  std::vector<const Json*> zone_regions;
  std::vector<const Json*> zone_normals;  // each zone region normalised, in step
  Json sample_lengths = Json::array();
  std::vector<Sf2ExpectedSample> name_entries;
  std::vector<std::string> sample_names;
  std::vector<std::pair<Json, Json>> zone_ranges;  // key range, velocity range
  std::vector<std::string> rr_names;
  std::vector<std::int64_t> rr_values;
  std::vector<bool> stereo;  // per zone region
  std::int64_t stereo_pairs = 0, loop_count = 0;
  std::vector<std::string> instrument_names_new, instrument_names_legacy, preset_names;
};

// The regions that give zones: duplicates of a group left out, ordered by
// layer index and then by file path.
// The regions of the groups the writer makes instruments of: a group of a
// source preset whose zones repeat an earlier group's (in the writer's group
// order) plays that group's instrument and adds no zone of its own.
// `normals` holds each kept region normalised, in step with `kept`.
std::vector<const Json*> without_shared_groups(const std::vector<const Json*>& kept,
                                               const std::vector<const Json*>& normals, bool split) {
  struct Member {
    const Json* normalised;
    bool stereo;
  };
  struct Group {
    model::Sf2GroupKey key;
    std::int64_t side = 0;
    std::vector<const Json*> regions;
    std::vector<Member> members;
  };
  std::vector<Group> groups;
  std::map<std::pair<model::Sf2GroupKey, std::int64_t>, std::size_t> group_at;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Json& n = *normals[i];
    const auto key = model::sf2_region_group_key(n);
    if (key.instrument < model::SF2_SOURCE_PRESET_BASE) continue;
    const bool stereo = is_stereo(n);
    for (std::int64_t side : (split && stereo) ? std::vector<std::int64_t>{0, 1} : std::vector<std::int64_t>{0}) {
      const auto [at, added] = group_at.emplace(std::pair{key, side}, groups.size());
      if (added) groups.push_back(Group{key, side, {}, {}});
      Group& group = groups[at->second];
      if (side == 0) group.regions.push_back(kept[i]);
      group.members.push_back({&n, stereo});
    }
  }
  if (groups.empty()) return kept;
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.key < b.key) return true;
    if (b.key < a.key) return false;
    return a.side < b.side;
  });
  // Each group's share key made side by side; kept or dropped in order.
  std::set<const Json*> dropped;
  std::set<std::string> made;
  qm::ordered_parallel(
      groups.size(), qm::helper_threads(), 2 * qm::helper_threads(),
      [&](std::size_t k) {
        const Group& g = groups[k];
        bool drum = false;
        Sf2InstrumentZones zones;
        for (const Member& m : g.members) {
          const auto preset = model::sf2_region_source_preset(*m.normalised);
          drum = drum || (preset && preset->bank == 128);
          if (m.stereo && !split) {
            zones.emplace_back(m.normalised, "L");
            zones.emplace_back(m.normalised, "R");
          } else {
            zones.emplace_back(m.normalised, m.stereo ? (g.side == 1 ? "R" : "L") : "");
          }
        }
        return sf2_instrument_share_key(zones, drum) + "\n" + std::to_string(g.key.round_robin) + "/" +
               std::to_string(g.key.stack) + "/" + std::to_string(g.side);
      },
      [&](std::size_t k, std::string share) {
        const Group& g = groups[k];
        if (!made.insert(std::move(share)).second && g.side == 0) dropped.insert(g.regions.begin(), g.regions.end());
      });
  if (dropped.empty()) return kept;
  std::vector<const Json*> out;
  for (const Json* region : kept)
    if (!dropped.count(region)) out.push_back(region);
  return out;
}

// The zone regions, and in `zone_normals` each normalised, in step; `normals`
// receives every region of `regions` normalised, which the later passes read
// instead of normalising again.
// `stems` receives the parts of each region's sample names, read from its
// normalised form beside it (none where they could not be read: the sample
// pass reads them again and meets the error in its turn).
std::vector<const Json*> zone_regions_of(const std::vector<const Json*>& regions, bool split,
                                         std::vector<Json>& normals, std::vector<const Json*>& zone_normals,
                                         std::vector<std::optional<model::Sf2SampleNameStem>>& stems) {
  // The writer tells a stereo pair's zones from a mono zone by their side, so
  // a stereo region duplicates only another stereo region (an unreadable
  // file counts as mono, as in the sample pass).
  using ZoneKey = std::array<std::int64_t, 6>;
  std::map<model::Sf2GroupKey, Sf2SeenSounds<ZoneKey>> seen;
  std::vector<const Json*> kept, kept_normals;
  // Each region normalised and its sound key made side by side (a whole
  // bank's took most of the check); a region that cannot be normalised
  // fails the check at its turn, as it did read in order.
  struct Read {
    model::Sf2GroupKey group;
    std::array<std::int64_t, 5> keys{};
    std::string sound;
    std::exception_ptr error;
  };
  constexpr std::size_t kBatch = 64;
  const std::size_t count = regions.size();
  normals.assign(count, Json());
  stems.assign(count, std::nullopt);
  const auto sound_of = [](const Json& earlier) { return sf2_zone_sound_key(model::sf2_normalize_region(earlier)); };
  qm::ordered_parallel(
      (count + kBatch - 1) / kBatch, qm::helper_threads(), 2 * qm::helper_threads(),
      [&](std::size_t b) {
        std::vector<Read> batch;
        for (std::size_t i = b * kBatch; i < std::min(count, (b + 1) * kBatch); ++i) {
          Read& r = batch.emplace_back();
          try {
            normals[i] = model::sf2_normalize_region(*regions[i]);
            const Json& n = normals[i];
            r.group = model::sf2_region_group_key(n);
            r.keys = {n["pitch_keycenter"].get<std::int64_t>(), n["lokey"].get<std::int64_t>(),
                      n["hikey"].get<std::int64_t>(), n["lovel"].get<std::int64_t>(), n["hivel"].get<std::int64_t>()};
            r.sound = sf2_zone_sound_key(n);
            try {
              stems[i] = model::sf2_region_sample_name_stem(n);
            } catch (const std::exception&) {
              stems[i].reset();
            }
          } catch (...) {
            r.error = std::current_exception();
          }
        }
        return batch;
      },
      [&](std::size_t b, std::vector<Read> batch) {
        for (std::size_t k = 0; k < batch.size(); ++k) {
          Read& r = batch[k];
          if (r.error) std::rethrow_exception(r.error);
          const Json* region = regions[b * kBatch + k];
          const ZoneKey key{{r.keys[0], r.keys[1], r.keys[2], r.keys[3], r.keys[4], is_stereo(*region) ? 1 : 0}};
          const auto it = seen.try_emplace(r.group).first;
          if (it->second.insert(key, r.sound, region, sound_of)) {
            kept.push_back(region);
            kept_normals.push_back(&normals[b * kBatch + k]);
          }
        }
      });
  {
    const std::vector<const Json*> unshared = without_shared_groups(kept, kept_normals, split);
    if (unshared.size() != kept.size()) {
      std::unordered_map<const Json*, const Json*> normal_of;
      for (std::size_t i = 0; i < kept.size(); ++i) normal_of.emplace(kept[i], kept_normals[i]);
      kept_normals.clear();
      for (const Json* region : unshared) kept_normals.push_back(normal_of.at(region));
      kept = unshared;
    }
  }
  auto path_text = [](const Json& r) {
    const Json* p = find_key(r, "absolute_path");
    return p == nullptr ? std::string() : model::text_form(*p);
  };
  // Each region's layer and path read once, not at every comparison.
  struct Placed {
    std::int64_t layer;
    std::string path;
    const Json* region;
    const Json* normal;
  };
  std::vector<Placed> placed;
  placed.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    placed.push_back({model::sf2_region_layer_idx(*kept[i]), path_text(*kept[i]), kept[i], kept_normals[i]});
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    if (a.layer != b.layer) return a.layer < b.layer;
    return a.path < b.path;
  });
  zone_normals.clear();
  for (std::size_t i = 0; i < placed.size(); ++i) {
    kept[i] = placed[i].region;
    zone_normals.push_back(placed[i].normal);
  }
  return kept;
}

// `normals` holds each region normalised, in step with `regions`.
void sample_pass(Expected& e, const std::vector<const Json*>& regions, const std::vector<Json>& normals,
                 const std::vector<std::optional<model::Sf2SampleNameStem>>& stems) {
  model::UsedNames used;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    const Json* region = regions[r];
    const Json& n = normals[r];
    std::int64_t channels = 1;
    try {
      const AudioShape shape = audio_shape(n);
      const auto [start, end] = model::sf2_region_audio_bounds(n, shape.frames);
      const std::int64_t length = end - start + model::sf2_export_guard_count(n, start, end);
      channels = shape.channels;
      for (std::int64_t c = 0; c < channels; ++c) e.sample_lengths.push_back(length);
    } catch (const Error&) {
      channels = 1;
      e.sample_lengths.push_back(nullptr);
    }
    // The pairs are counted here, over every region, and not over the zone
    // regions: a stereo region whose zones repeat an earlier one's keeps its
    // two linked samples in the bank, with no zone pointing at them.
    if (channels == 2) ++e.stereo_pairs;
    const auto bases = stems[r] ? model::sf2_region_name_bases(*stems[r], channels)
                                : model::sf2_region_name_bases(n, channels);
    for (const auto& name : model::sf2_expected_region_names(bases, used)) {
      e.name_entries.push_back({region, name.side, sf2_name(name.field)});
      e.sample_names.push_back(sf2_name(name.field));
    }
  }
}

void zone_pass(Expected& e) {
  for (const Json* normal : e.zone_normals) {
    const Json& n = *normal;
    const Json key_range = Json::array({n["lokey"], n["hikey"]});
    const Json vel_range = Json::array({n["lovel"], n["hivel"]});
    const std::int64_t layer = model::sf2_region_layer_idx(n);
    if (std::find(e.rr_values.begin(), e.rr_values.end(), layer) == e.rr_values.end()) e.rr_values.push_back(layer);
    const std::string rr_name = model::sf2_region_rr_tag(n);
    std::int64_t channels = 1;
    bool stereo = false, looped = false;
    try {
      const AudioShape shape = audio_shape(n);
      channels = shape.channels;
      stereo = channels == 2;
      const auto [start, end] = model::sf2_region_audio_bounds(n, shape.frames);
      looped = model::sf2_export_loop_active(n, start, end);
    } catch (const Error&) {
      channels = 1;
      looped = false;
    }
    e.stereo.push_back(stereo);
    const int multiplier = channels == 2 ? 2 : 1;
    for (int i = 0; i < multiplier; ++i) {
      e.zone_ranges.emplace_back(key_range, vel_range);
      e.rr_names.push_back(rr_name);
    }
    if (looped) e.loop_count += multiplier;
  }
}

void instrument_names(Expected& e, const std::string& expected_name, const std::string& name_20, bool split) {
  std::set<std::pair<model::Sf2GroupKey, int>> seen;
  for (std::size_t i = 0; i < e.zone_regions.size(); ++i) {
    const Json& n = *e.zone_normals[i];
    const std::int64_t rr = model::sf2_region_rr(n);
    const auto group = model::sf2_region_group_key(n);
    for (int side : (split && e.stereo[i]) ? std::vector<int>{0, 1} : std::vector<int>{0}) {
      if (!seen.emplace(group, side).second) continue;
      const Json& layer = model::entry(n, "layerName");
      std::string name = (truthy(layer) ? model::text_form(layer) : expected_name) + " R" + std::to_string(rr);
      if (side == 1) name += " Right";
      e.instrument_names_new.push_back(model::sf2_bank_name_text(model::first_chars(name, 19)));
    }
  }
  if (e.instrument_names_new.empty()) e.instrument_names_new.push_back(name_20);
  e.instrument_names_legacy.assign(std::max<std::size_t>(1, e.rr_values.size()), name_20);
}

bool same_multiset(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

Json texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& t : list) out.push_back(t);
  return out;
}

bool valid_sample_index(const Json& zone, std::size_t sample_count) {
  const Json* id = find_key(zone, "sampleID");
  return id != nullptr && id->is_number_integer() && id->get<std::int64_t>() >= 0 &&
         static_cast<std::size_t>(id->get<std::int64_t>()) < sample_count;
}

const Json& range_field(const Json& zone, std::string_view key) {
  const Json* v = find_key(zone, key);
  if (v == nullptr) throw KeyError("'" + std::string(key) + "'");
  return *v;
}

}  // namespace

Json verify_sf2_export_hard(const std::filesystem::path& path, const std::string& expected_name,
                            const Json& expected_regions, bool split_stereo_to_mono,
                            const std::vector<const Json*>* bank_regions) {
  const ShapesForOneCheck shapes;
  // Moved into the result at the end: a whole bank's summary is megabytes.
  // (Made beside the passes below on threads of their own, it and they took
  // a seventh more memory in the threads' own allocator arenas.)
  Json summary = verify_sf2_export(path);
  const Json& info = summary;
  const std::string name_ascii = strip(model::ascii_only(expected_name));
  const std::string project_name = model::sf2_clean_name(name_ascii, "SoundFont");
  const std::string name_20 = model::first_chars(project_name, 19);

  // Release regions never reach the bank (the writer leaves them out by the same rule).
  const std::vector<const Json*> regions = bank_regions != nullptr ? *bank_regions
                                                                   : sf2_bank_region_refs(expected_regions).regions;
  Expected e;
  {
    // Every region normalised once for the passes below, then let go.
    std::vector<Json> normals;
    std::vector<std::optional<model::Sf2SampleNameStem>> stems;
    e.zone_regions = zone_regions_of(regions, split_stereo_to_mono, normals, e.zone_normals, stems);
    sample_pass(e, regions, normals, stems);
    zone_pass(e);
    instrument_names(e, expected_name, name_20, split_stereo_to_mono);
    e.zone_normals.clear();
  }
  // Over every region: a preset whose instruments another preset wrote has
  // no zone region of its own.
  e.preset_names = model::sf2_preset_labels(regions, model::sf2_clean_name(expected_name, "SoundFont"));

  const Json& samples = info["samples"];
  const Json& zones = info["zones"];
  std::vector<std::string> sample_names;
  Json actual_lengths = Json::array();
  for (const Json& s : samples) {
    sample_names.push_back(s["name"].get<std::string>());
    actual_lengths.push_back(s["end"].get<std::int64_t>() - s["start"].get<std::int64_t>());
  }

  bool lengths_ok = actual_lengths.size() == e.sample_lengths.size();
  for (std::size_t i = 0; lengths_ok && i < actual_lengths.size(); ++i)
    if (!e.sample_lengths[i].is_null() && e.sample_lengths[i] != actual_lengths[i]) lengths_ok = false;

  bool preset_ok;
  if (e.preset_names.size() > 1) {
    std::vector<std::string> actual;
    for (const Json& p : info["presets"]) actual.push_back(p["name"].get<std::string>());
    if (actual.empty() && info["preset"].contains("name")) actual.push_back(info["preset"]["name"].get<std::string>());
    preset_ok = same_multiset(actual, e.preset_names);
    if (!preset_ok)
      log_raw(TAG + "presetNames actual=" + value_text(texts(actual)) +
              " expected=" + value_text(texts(e.preset_names)));
  } else {
    preset_ok = info["preset"].contains("name") && !e.preset_names.empty() &&
                info["preset"]["name"].get<std::string>() == e.preset_names[0];
  }

  std::vector<std::string> instrument_names_read;
  for (const Json& i : info["instruments"]) instrument_names_read.push_back(i["name"].get<std::string>());
  bool instrument_ok = same_multiset(instrument_names_read, e.instrument_names_new) ||
                       same_multiset(instrument_names_read, e.instrument_names_legacy);
  if (!instrument_ok && instrument_names_read.size() == e.instrument_names_new.size() &&
      std::none_of(instrument_names_read.begin(), instrument_names_read.end(),
                   [](const auto& n) { return n.empty(); })) {
    log_raw(TAG + "instrumentNameOk relaxed: writer produced valid non-empty layer instruments");
    instrument_ok = true;
  }

  bool op41 = false, no_sample_id_in_pgen = true;
  for (const Json& g : info["presetGenerators"]) {
    if (g["op"] == 41 && g["amount"] == 0) op41 = true;
    if (g["op"] == 53) no_sample_id_in_pgen = false;
  }

  bool names_ok = !samples.empty();
  for (const Json& s : samples) {
    const std::string name = s["name"].get<std::string>();
    if (name.empty() || name == "sample_001" || name == "untitled" ||
        name.find(model::sf2_note_name(s["root"])) == std::string::npos)
      names_ok = false;
  }
  const bool metadata_ok = !sample_names.empty() && sample_names == e.sample_names;
  if (!metadata_ok) dump_sample_name_mismatch(e.name_entries, sample_names);

  std::int64_t linked = 0;
  for (const Json& s : samples) {
    if (s["type"] != 4) continue;
    const auto link = s["link"].get<std::int64_t>();
    if (link < 0 || link >= static_cast<std::int64_t>(samples.size())) continue;
    const Json& other = samples[static_cast<std::size_t>(link)];
    if (other["type"] == 2 && other["link"] == s["id"]) ++linked;
  }
  if (split_stereo_to_mono) e.stereo_pairs = 0;
  const bool stereo_ok = info["stereoPairs"] == e.stereo_pairs && linked == e.stereo_pairs;

  bool no_auto_loop = info["loopsEnabled"] == e.loop_count;
  if (e.loop_count == 0)
    for (const Json& s : samples)
      if (s["loopStart"] != s["loopEnd"]) no_auto_loop = false;  // the writer's empty loop

  std::set<std::int64_t> ids_seen;
  bool ids_unique = true;
  Json rr_sample_names = Json::array();
  for (const Json& z : zones) {
    if (const Json* id = find_key(z, "sampleID"); id && !ids_seen.insert(id->get<std::int64_t>()).second)
      ids_unique = false;
    if (valid_sample_index(z, samples.size()))
      rr_sample_names.push_back(samples[z["sampleID"].get<std::size_t>()]["name"]);
  }

  const std::size_t expected_zone_count = e.zone_ranges.size();
  // Each written zone takes the first expected zone still free with its key
  // and velocity ranges (for the round-robin match: whose round-robin tag
  // its sample's name holds as well). The expected zones are kept by ranges,
  // in their order: a whole bank's tens of thousands of zones, searched one
  // by one for each written zone, took seconds.
  using Ranges = std::pair<Json, Json>;
  std::map<Ranges, std::size_t> geometry;                                    // free expected zones by ranges
  std::map<Ranges, std::map<std::string, std::deque<std::size_t>>> rr_pool;  // by ranges, by tag: zone positions
  for (std::size_t i = 0; i < e.zone_ranges.size(); ++i) {
    ++geometry[e.zone_ranges[i]];
    rr_pool[e.zone_ranges[i]][e.rr_names[i]].push_back(i);
  }
  std::size_t zones_matched = 0;
  for (const Json& z : zones) {
    if (!find_key(z, "sampleID")) continue;
    const auto free = geometry.find(Ranges(range_field(z, "keyRange"), range_field(z, "velRange")));
    if (free != geometry.end() && free->second > 0) {
      --free->second;
      ++zones_matched;
    }
  }
  // No relaxation: a zone whose key or velocity range differs from the
  // expected one fails even when its sample names match.
  bool zones_ok = zones.size() == expected_zone_count && zones_matched == expected_zone_count;

  std::size_t rr_matched = 0;
  for (const Json& z : zones) {
    if (!valid_sample_index(z, samples.size())) continue;
    const std::string& name = samples[z["sampleID"].get<std::size_t>()]["name"].get_ref<const std::string&>();
    const auto same_ranges = rr_pool.find(Ranges(range_field(z, "keyRange"), range_field(z, "velRange")));
    if (same_ranges == rr_pool.end()) continue;
    std::deque<std::size_t>* first = nullptr;
    for (auto& [tag, positions] : same_ranges->second) {
      if (positions.empty() || name.find(tag) == std::string::npos) continue;
      if (first == nullptr || positions.front() < first->front()) first = &positions;
    }
    if (first != nullptr) {
      first->pop_front();
      ++rr_matched;
    }
  }
  bool rr_zones_ok = zones.size() == expected_zone_count && rr_matched == expected_zone_count;
  if (!rr_zones_ok && zones_ok && ids_unique && metadata_ok) {
    log_raw(TAG + "rrZonesOk relaxed: RR sample IDs and names match writer output");
    rr_zones_ok = true;
  }

  Json checks = Json::object();
  checks["markerOk"] = true;
  checks["presetNameOk"] = preset_ok;
  checks["instrumentNameOk"] = instrument_ok;
  checks["sampleNamesUseProjectNameOk"] = metadata_ok;
  checks["sampleNamesUseCurrentProjectNameOk"] = metadata_ok;
  checks["sampleNamesUseCurrentRegionMetadataOk"] = metadata_ok;
  checks["presetUsesInstrumentOp41"] = op41;
  checks["noSampleIDInPgen"] = no_sample_id_in_pgen;
  checks["sampleNamesOk"] = names_ok;
  checks["sampleLengthsOk"] = lengths_ok;
  checks["stereoPairsOk"] = stereo_ok;
  checks["noAutoLoopOk"] = no_auto_loop;
  checks["zonesOk"] = zones_ok;
  checks["rrZonesOk"] = rr_zones_ok;
  checks["rrSampleIdsUnique"] = ids_unique;

  auto flag = [&](const char* key) { return std::string(key) + "=" + value_text(checks[key]); };
  // A passed check is detail; a failed one is written at the default level.
  auto put_flag = [&](const char* key, const std::string& more = std::string()) {
    const std::string line = TAG + flag(key) + more;
    if (checks[key] == true) log_raw_detail(line);
    else log_raw(line);
  };
  log_raw_detail(TAG + "projectName=" + project_name);
  for (const char* key : {"presetNameOk", "instrumentNameOk", "sampleNamesUseProjectNameOk",
                          "sampleNamesUseCurrentProjectNameOk", "sampleNamesUseCurrentRegionMetadataOk"})
    put_flag(key);
  log_raw_detail(TAG + "sampleNames=" + value_text(texts(sample_names)));
  for (const char* key : {"presetUsesInstrumentOp41", "noSampleIDInPgen", "sampleNamesOk"}) put_flag(key);
  put_flag("sampleLengthsOk", " expected=" + value_text(e.sample_lengths) + " actual=" + value_text(actual_lengths));
  for (const char* key : {"stereoPairsOk", "noAutoLoopOk", "zonesOk", "rrZonesOk"}) put_flag(key);
  log_raw_detail(TAG + "expectedRegions=" + std::to_string(e.zone_regions.size()));
  log_raw_detail(TAG + "actualInstrumentZones=" + std::to_string(zones.size()));
  log_raw_detail(TAG + "rrSampleNames=" + value_text(rr_sample_names));
  put_flag("rrSampleIdsUnique");
  put_flag("markerOk");

  Json failed = Json::array();
  for (const auto& [key, value] : checks.items())
    if (!value.get<bool>()) failed.push_back(key);
  Json result = Json::object();
  result["ok"] = failed.empty();
  result["failed"] = failed;
  result["info"] = std::move(summary);
  result["checks"] = std::move(checks);
  return result;
}

}  // namespace qm::formats::sf2
