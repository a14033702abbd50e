#include "api/export/frame/kit_stereo_drums.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "api/export/frame/export_sources.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "model/kit_drums.hpp"
#include "model/region_schema.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;

// The region fields two halves must share to play as one stereo sample.
// Their loops need not agree: the kits merged here play each drum through
// once and write no loop, so halves a bank loops a few frames apart are
// still one drum, where apart the kit keeps the left half alone.
constexpr std::string_view SHARED_FIELDS[] = {"lokey",        "hikey",      "lovel",     "hivel",   "volume",
                                              "sample_start", "sample_end", "trimStart", "trimEnd", "start",
                                              "end",          "chokeGroup", "trigger"};

// Halves a bank tunes a few cents apart (each sample's own correction)
// still make one drum, written at the left half's tuning and said; halves
// further apart are two sounds.
constexpr double MERGED_DETUNE_CENTS = 10.0;

double cents_on_key(const Json& region, std::int64_t key) {
  return model::key_shift_cents(region, key) + model::tune_cents(region);
}

std::optional<std::int64_t> key_of(const Json& region) {
  for (std::string_view k : {"lokey", "loKey", "pitch_keycenter", "rootKey"}) {
    const Json& v = model::entry(region, k);
    if (v.is_number_integer()) return v.get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<fs::path> source_of(const Json& region) {
  return find_region_source(region, {"absolute_path", "filePath", "samplePath", "sample"}, std::nullopt, fs::path());
}

// Why the halves cannot be one stereo sample; nothing when they can.
std::optional<std::string> unmergeable(const Json& left, const Json& right) {
  for (std::string_view field : SHARED_FIELDS)
    if (model::entry(left, field) != model::entry(right, field)) return "their " + std::string(field) + " differ";
  const auto key = key_of(left);
  if (key && std::fabs(cents_on_key(left, *key) - cents_on_key(right, *key)) > MERGED_DETUNE_CENTS)
    return "they are tuned more than " + std::to_string(static_cast<int>(MERGED_DETUNE_CENTS)) + " cents apart";
  return std::nullopt;
}

struct Merger {
  const fs::path& dir;
  std::size_t written = 0;
  // The pairs left apart, each with the times it was met: a range drum
  // spread onto its keys meets its pair once a key.
  struct Apart {
    std::string label, why;
    std::size_t times = 0;
  };
  std::vector<Apart> apart;
  std::map<std::pair<std::string, std::string>, std::size_t> apart_at;  // by label and why
  std::vector<std::string> detuned;    // the pairs merged at their left half's tuning, with the cents apart
  std::set<std::string> detuned_seen;  // each once: a range drum's pair is merged on each of its keys

  // The stereo region of the pair, or nothing (and a warning) when the
  // halves cannot be merged.
  std::optional<Json> merge(const Json& left, const Json& right) {
    const std::string label = quoted(model::kit_region_label(left)) + " and " + quoted(model::kit_region_label(right));
    std::optional<std::string> why = unmergeable(left, right);
    const auto left_file = source_of(left), right_file = source_of(right);
    if (!why && (!left_file || !right_file)) why = "a sample file is missing";
    std::optional<std::pair<AudioBuffer<double>, int>> l, r;
    if (!why) {
      try {
        l = model::load_audio_as_channel_first(*left_file);
        r = model::load_audio_as_channel_first(*right_file);
      } catch (const std::exception& error) {
        why = std::string("a sample file does not read (") + error.what() + ")";
      }
    }
    if (!why && (l->first.channels() != 1 || r->first.channels() != 1)) why = "they are not both mono";
    if (!why && l->second != r->second) why = "their sample rates differ";
    if (why) {
      const auto [at, fresh] = apart_at.try_emplace({label, *why}, apart.size());
      if (fresh) apart.push_back({label, std::move(*why), 0});
      ++apart[at->second].times;
      return std::nullopt;
    }
    const std::size_t frames = std::max(l->first.frames(), r->first.frames());
    AudioBuffer<double> stereo(2, frames);
    std::copy(l->first.channel(0).begin(), l->first.channel(0).end(), stereo.channel(0).begin());
    std::copy(r->first.channel(0).begin(), r->first.channel(0).end(), stereo.channel(1).begin());
    std::string subtype = "PCM_24";
    try {
      const model::SoundFileInfo info = model::sound_file_info(*left_file);
      if (!info.subtype.empty()) subtype = info.subtype;
    } catch (const std::exception&) {
    }
    const fs::path out = dir / (std::to_string(++written) + "-" + left_file->stem().string() + "-stereo.wav");
    model::write_audio(out, stereo, l->second, subtype);
    if (const auto key = key_of(left)) {
      const double apart = cents_on_key(right, *key) - cents_on_key(left, *key);
      if (std::fabs(apart) >= 1.0) {
        std::string pair = label + " (" + std::to_string(static_cast<long long>(std::llround(apart))) + ")";
        if (detuned_seen.insert(pair).second) detuned.push_back(std::move(pair));
      }
    }
    Json merged = left;
    merged["absolute_path"] = out.string();
    for (std::string_view k : {"filePath", "samplePath"}) merged.erase(std::string(k));
    merged["sample"] = out.filename().string();
    merged["pan"] = 0.0;
    merged["channels"] = 2;
    merged["channel_count"] = 2;
    return merged;
  }

  // The warnings, the detuned pairs said last in one line.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (const Apart& a : apart)
      out.push_back("The stereo drum " + a.label + " stays two hard-panned halves" +
                    (a.times == 1 ? std::string() : ", " + std::to_string(a.times) + " times") + ": " + a.why + ".");
    apart.clear();
    apart_at.clear();
    if (!detuned.empty()) {
      std::string names;
      for (const std::string& pair : detuned) names += (names.empty() ? "" : ", ") + pair;
      out.push_back(std::to_string(detuned.size()) +
                    " stereo drum(s) play at their left half's tuning, their right half tuned the cents "
                    "given from it: " +
                    names + ".");
    }
    return out;
  }

  // The list with each pair of one key range (and one layer name for loose
  // regions) as one region, in the place of its left half. The list is
  // taken apart: its records are moved into the result.
  Json regions(Json&& list, bool by_layer_name) {
    if (!list.is_array()) return std::move(list);
    using Group = std::tuple<std::optional<std::int64_t>, Json, std::string>;
    std::map<Group, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_object()) continue;
      const std::string layer = by_layer_name ? text_or_empty(model::entry(list[i], "layerName")) : std::string();
      groups[{key_of(list[i]), model::entry(list[i], "hikey"), layer}].push_back(i);
    }
    std::map<std::size_t, Json> replaced;
    std::vector<bool> dropped(list.size(), false);
    for (const auto& [group, members] : groups) {
      std::vector<const Json*> records;
      for (std::size_t i : members) records.push_back(&list[i]);
      for (const auto& [left, right] : model::separate_stacked_drums(records).stereo_pairs) {
        if (auto merged = merge(list[members[left]], list[members[right]])) {
          replaced[members[left]] = std::move(*merged);
          dropped[members[right]] = true;
        }
      }
    }
    if (replaced.empty()) return std::move(list);
    Json out = Json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (dropped[i]) continue;
      const auto it = replaced.find(i);
      out.push_back(it != replaced.end() ? std::move(it->second) : std::move(list[i]));
    }
    return out;
  }
};

}  // namespace

StereoDrumMerge merge_stereo_drum_halves(const Json& layers, const Json& regions, const fs::path& dir) {
  Json layer_list = layers;
  Json loose = regions;
  return merge_stereo_drum_halves(std::move(layer_list), std::move(loose), dir);
}

StereoDrumMerge merge_stereo_drum_halves(Json&& layers, Json&& regions, const fs::path& dir) {
  Merger merger{dir, 0, {}, {}, {}, {}};
  StereoDrumMerge out;
  out.layers = std::move(layers);
  if (out.layers.is_array()) {
    for (Json& layer : out.layers) {
      if (!layer.is_object()) continue;
      const auto found = layer.find("regions");
      if (found != layer.end()) *found = merger.regions(std::move(*found), false);
    }
  }
  out.regions = merger.regions(std::move(regions), true);
  out.merged = merger.written;
  out.warnings = merger.said();
  return out;
}

Json drums_on_each_key(const Json& layers) {
  Json copy = layers;
  return drums_on_each_key(std::move(copy));
}

Json drums_on_each_key(Json&& layers) {
  if (!layers.is_array()) return std::move(layers);
  Json out = std::move(layers);
  for (Json& layer : out) {
    if (!layer.is_object()) continue;
    const auto found = layer.find("regions");
    if (found == layer.end() || !found->is_array()) continue;
    Json regions = Json::array();
    for (Json& region : *found) {
      const auto keys = model::drum_spread_keys(region);
      if (!keys) {
        regions.push_back(std::move(region));
        continue;
      }
      const auto [from, to] = *keys;
      for (std::int64_t key = from; key <= to; ++key) {
        Json copy = key == to ? std::move(region) : Json(region);
        copy["lokey"] = key;
        copy["hikey"] = key;
        regions.push_back(std::move(copy));
      }
    }
    *found = std::move(regions);
  }
  return out;
}

SpreadStereoDrums::SpreadStereoDrums(Json&& layers, const fs::path& dir) : layers_(std::move(layers)) {
  Merger merger{dir, 0, {}, {}, {}, {}};
  if (layers_.is_array()) {
    for (Json& layer : layers_) {
      Json* list = nullptr;
      if (layer.is_object()) {
        const auto found = layer.find("regions");
        if (found != layer.end() && found->is_array()) list = &*found;
      }
      lists_.push_back(list);
      items_.emplace_back();
      replaced_.emplace_back();
      if (list == nullptr) continue;
      // The spread, as drums_on_each_key makes it: a region over a key range
      // once on each key of it, every other one as it is.
      std::vector<Item>& items = items_.back();
      for (std::size_t r = 0; r < list->size(); ++r) {
        const auto at = static_cast<std::uint32_t>(r);
        const auto keys = model::drum_spread_keys((*list)[r]);
        if (!keys) {
          items.push_back({at, -1, false});
          continue;
        }
        for (std::int64_t key = keys->first; key <= keys->second; ++key)
          items.push_back({at, static_cast<std::int16_t>(key), false});
      }
      // Held to the end, tens of thousands for a bank's kit: at its size.
      items.shrink_to_fit();
      // The merge, as merge_stereo_drum_halves makes it, one group of the
      // spread list at a time, each group's records made for it alone.
      const std::size_t layer_at = items_.size() - 1;
      using Group = std::tuple<std::optional<std::int64_t>, Json, std::string>;
      std::map<Group, std::vector<std::size_t>> groups;
      for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        const Json& region = (*list)[it.region];
        if (!region.is_object()) continue;
        if (it.key >= 0) groups[{std::int64_t{it.key}, Json(std::int64_t{it.key}), std::string()}].push_back(i);
        else groups[{key_of(region), model::entry(region, "hikey"), std::string()}].push_back(i);
      }
      for (const auto& [group, members] : groups) {
        std::vector<Json> copies;
        copies.reserve(members.size());
        for (std::size_t i : members) copies.push_back(item(layer_at, i));
        std::vector<const Json*> records;
        for (const Json& copy : copies) records.push_back(&copy);
        for (const auto& [left, right] : model::separate_stacked_drums(records).stereo_pairs) {
          if (auto pair = merger.merge(copies[left], copies[right])) {
            replaced_[layer_at][members[left]] = std::move(*pair);
            items[members[right]].dropped = true;
          }
        }
      }
    }
  }
  merged = merger.written;
  warnings = merger.said();
}

void SpreadStereoDrums::let_go(std::size_t layer, std::size_t i, bool last_of_record) {
  replaced_[layer].erase(i);
  if (last_of_record) (*lists_[layer])[items_[layer][i].region] = nullptr;
}

Json SpreadStereoDrums::item(std::size_t layer, std::size_t i) const {
  const auto found = replaced_[layer].find(i);
  if (found != replaced_[layer].end()) return found->second;
  const Item& it = items_[layer][i];
  Json copy = (*lists_[layer])[it.region];
  if (it.key >= 0) {
    copy["lokey"] = std::int64_t{it.key};
    copy["hikey"] = std::int64_t{it.key};
  }
  return copy;
}

}  // namespace qm::api
