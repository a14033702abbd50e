#include "sampling/batch/region_organise.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "common/json_text.hpp"
#include "common/text.hpp"

namespace qm::sampling {

namespace {

std::optional<std::size_t> articulation_rank(std::string_view articulation) {
  for (std::size_t i = 0; i < ARTICULATION_ORDER.size(); ++i) {
    if (ARTICULATION_ORDER[i] == articulation) return i;
  }
  return std::nullopt;
}

std::string text_of(const Json* value) {
  if (value == nullptr || !truthy(*value)) return "";
  return value_text(*value);
}

// Values that compare equal as record values (60, 60.0 and true == 1) must
// land in the same zone, while 60 and "60" must not.
Json zone_member(const Json* value) {
  if (value == nullptr || value->is_null()) return nullptr;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_float()) {
    double d = value->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 9.0e15) return static_cast<std::int64_t>(d);
  }
  return *value;
}

std::string zone_key(const Json& region, const std::string& articulation) {
  Json key = Json::array();
  for (std::string_view field : {"pitch_keycenter", "lokey", "hikey", "lovel", "hivel"}) {
    key.push_back(zone_member(find_key(region, field)));
  }
  key.push_back(articulation);
  return to_json_text(key, JsonStyle::Canonical);
}

std::int64_t whole_or(const Json& region, std::string_view key, std::int64_t fallback) {
  const Json* v = find_key(region, key);
  if (v == nullptr || !truthy(*v)) return fallback;
  return strict_int(*v);
}

std::string lower_underscored(std::string_view articulation) {
  std::string out = to_lower(std::string(articulation));
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

}  // namespace

std::string_view layer_display_name(std::string_view articulation) {
  if (articulation == "Legato Up") return "LegatoUp";
  if (articulation == "Legato Down") return "LegatoDown";
  if (articulation == "Note Off") return "Release";
  return "Sustain";
}

std::int64_t region_rr(const Json& region) {
  const Json* v = first_truthy(region, {"roundRobin", "round_robin", "seq_position"});
  std::int64_t rr = v == nullptr ? 1 : strict_int(*v);
  return std::max<std::int64_t>(1, rr);
}

std::string region_articulation(const Json& region) {
  std::string name = strip(text_of(find_key(region, "layerName")));
  if (articulation_rank(name)) return name;
  std::string trigger = to_lower(strip(text_of(find_key(region, "trigger"))));
  if (trigger == "release") return "Note Off";
  std::int64_t index = whole_or(region, "layerIndex", 0);
  if (index >= 0 && index <= 3) return std::string(LAYER_NAMES[static_cast<std::size_t>(index)]);
  std::string type = to_lower(strip(text_of(find_key(region, "type"))));
  if (type == "legato up" || type == "legato_up") return "Legato Up";
  if (type == "legato down" || type == "legato_down") return "Legato Down";
  if (type == "release" || type == "note_off" || type == "note off") return "Note Off";
  return "Sustain";
}

std::string organised_articulation(const Json& region) {
  const Json* art = find_key(region, "articulation");
  if (art != nullptr && art->is_string() && articulation_rank(art->get<std::string>())) return art->get<std::string>();
  return region_articulation(region);
}

std::optional<std::string> legato_instrument_trigger(const Json& region) {
  const std::string art = organised_articulation(region);
  if (art == "Legato Up" || art == "Legato Down") return std::string("legato");
  if (art == "Sustain") return std::string("first");
  return std::nullopt;
}

void map_legato_over_sustains(std::vector<Json>& regions) {
  const auto note_of = [](const Json& region,
                          std::initializer_list<std::string_view> keys) -> std::optional<std::int64_t> {
    for (std::string_view key : keys) {
      const Json* v = find_key(region, key);
      if (v != nullptr && v->is_number_integer()) return v->get<std::int64_t>();
    }
    return std::nullopt;
  };
  const auto is_set = [](const Json& region, std::string_view key) {
    const Json* v = find_key(region, key);
    return v != nullptr && !v->is_null();
  };
  // The keys each sustain root spans, over all its layers.
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> spans;
  for (const Json& region : regions) {
    if (!region.is_object() || organised_articulation(region) != "Sustain") continue;
    const auto root = note_of(region, {"pitch_keycenter", "rootKey"});
    if (!root) continue;
    const std::int64_t lo = note_of(region, {"lokey", "loKey"}).value_or(*root);
    const std::int64_t hi = note_of(region, {"hikey", "hiKey"}).value_or(*root);
    auto [it, fresh] = spans.try_emplace(*root, lo, hi);
    if (!fresh) it->second = {std::min(it->second.first, lo), std::max(it->second.second, hi)};
  }
  // The transitions that sound on the same keys, velocities and turn, each
  // with the note it was recorded from.
  struct Transition {
    std::size_t index;
    std::int64_t source;
  };
  using Place = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string, std::string, std::string>;
  std::map<Place, std::vector<Transition>> places;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    Json& region = regions[i];
    if (!region.is_object()) continue;
    const std::string art = organised_articulation(region);
    if (art != "Legato Up" && art != "Legato Down") continue;
    const auto target = note_of(region, {"legatoTargetNote", "targetNote", "pitch_keycenter"});
    if (target) {
      if (auto span = spans.find(*target); span != spans.end()) {
        region["lokey"] = span->second.first;
        region["loKey"] = span->second.first;
        region["hikey"] = span->second.second;
        region["hiKey"] = span->second.second;
      }
    }
    const auto source = note_of(region, {"legatoSourceNote", "sourceNote"});
    // A range of previous notes given with the region, or a previous note
    // other than its own source, was chosen for it and is kept; one equal to
    // its source is what this mapping once wrote, and is widened below.
    if (!source || !target || is_set(region, "sw_lolast") || is_set(region, "sw_hilast")) continue;
    if (is_set(region, "sw_previous") && note_of(region, {"sw_previous"}) != source) continue;
    if (const auto it = region.find("sw_previous"); it != region.end()) region.erase(it);
    const std::int64_t lo = note_of(region, {"lokey", "loKey"}).value_or(*target);
    const std::int64_t hi = note_of(region, {"hikey", "hiKey"}).value_or(*target);
    std::string turn;
    for (std::string_view key : {"roundRobin", "round_robin", "seq_position"}) {
      if (const Json* v = find_key(region, key); v != nullptr && truthy(*v)) {
        turn = value_text(*v);
        break;
      }
    }
    places[{*target, lo, hi, text_of(find_key(region, "lovel")), text_of(find_key(region, "hivel")), turn}].push_back(
        {i, *source});
  }
  // A player's legato note may come from any note, while a transition was
  // recorded from one: each transition answers to the previous notes nearest
  // its source, split halfway between neighbouring sources of the same
  // direction, so that every legato into the keys plays one transition and
  // never two (the up and the down one into a key stay apart). The previous
  // notes are one range for all the keys a transition spans, which cannot
  // follow the played key: the transitions from below take every note up to
  // the target's root, those from above every note past it; where only one
  // direction was recorded, it takes every note from its side that is a
  // legato in that direction into one of its keys (below the highest, above
  // the lowest), and a legato the other way, never recorded, has none.
  for (auto& [place, transitions] : places) {
    const auto& [target, lo, hi, lovel, hivel, turn] = place;
    std::vector<std::int64_t> below, above;
    for (const Transition& t : transitions) (t.source <= target ? below : above).push_back(t.source);
    for (auto* side : {&below, &above}) {
      std::sort(side->begin(), side->end());
      side->erase(std::unique(side->begin(), side->end()), side->end());
    }
    const std::int64_t below_top = above.empty() ? hi - 1 : target;
    const std::int64_t above_bottom = below.empty() ? lo + 1 : target + 1;
    const auto range_of = [](const std::vector<std::int64_t>& side, std::int64_t source, std::int64_t first,
                             std::int64_t last) {
      const auto at = std::lower_bound(side.begin(), side.end(), source);
      const std::int64_t from = at == side.begin() ? std::min(first, source) : (*(at - 1) + source) / 2 + 1;
      const std::int64_t to = at + 1 == side.end() ? std::max(last, source) : (source + *(at + 1)) / 2;
      return std::make_pair(std::clamp<std::int64_t>(from, 0, 127), std::clamp<std::int64_t>(to, 0, 127));
    };
    for (const Transition& t : transitions) {
      const auto [from, to] = t.source <= target ? range_of(below, t.source, 0, below_top)
                                                 : range_of(above, t.source, above_bottom, 127);
      regions[t.index]["sw_lolast"] = from;
      regions[t.index]["sw_hilast"] = to;
    }
  }
}

std::vector<std::string> organize_regions_by_round_robin(std::vector<Json>& regions, const Json& rr_count,
                                                         bool split_layers_per_rr) {
  if (regions.empty()) return {};
  // Before the zones are keyed: a transition's zone is its sustain's.
  map_legato_over_sustains(regions);

  // Everything is derived before any record changes, so a bad value fails
  // with the list untouched.
  std::vector<std::int64_t> rrs;
  std::vector<std::string> arts;
  rrs.reserve(regions.size());
  arts.reserve(regions.size());
  std::set<std::pair<std::int64_t, std::string>> captured;
  std::set<std::int64_t> distinct_rrs;
  for (const Json& region : regions) {
    rrs.push_back(region_rr(region));
    arts.push_back(region_articulation(region));
    captured.emplace(rrs.back(), arts.back());
    distinct_rrs.insert(rrs.back());
  }

  std::int64_t effective = truthy(rr_count) ? strict_int(rr_count) : 1;
  effective = std::max<std::int64_t>(1, effective);
  effective = std::min<std::int64_t>(effective, static_cast<std::int64_t>(distinct_rrs.size()));

  struct Spec {
    std::optional<std::int64_t> rr;
    std::string articulation;
    std::string name;
  };
  std::vector<Spec> specs;
  if (!split_layers_per_rr) {
    for (std::string_view art : ARTICULATION_ORDER) {
      bool present = std::any_of(captured.begin(), captured.end(), [&](const auto& c) { return c.second == art; });
      if (present) specs.push_back({std::nullopt, std::string(art), std::string(layer_display_name(art))});
    }
  } else {
    std::vector<std::int64_t> rr_values;
    if (effective > 1) {
      for (std::int64_t r = 1; r <= effective; ++r) rr_values.push_back(r);
    } else {
      rr_values.assign(distinct_rrs.begin(), distinct_rrs.end());
      if (rr_values.empty()) rr_values.push_back(1);
    }
    for (std::int64_t r : rr_values) {
      for (std::string_view art : ARTICULATION_ORDER) {
        if (!captured.count({r, std::string(art)})) continue;
        std::string name = effective > 1 ? std::string(layer_display_name(art)) + "_RR" + std::to_string(r)
                                         : std::string(art);
        specs.push_back({r, std::string(art), name});
      }
    }
  }
  if (specs.empty()) specs.push_back({1, "Sustain", "Sustain"});

  std::map<std::pair<std::optional<std::int64_t>, std::string>, std::size_t> index_by_key;
  std::vector<std::string> layer_names;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    index_by_key.emplace(std::make_pair(specs[i].rr, specs[i].articulation), i);
    layer_names.push_back(specs[i].name);
  }

  std::vector<std::string> zone_keys;
  std::map<std::string, std::set<std::int64_t>> rr_sets;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    zone_keys.push_back(zone_key(regions[i], arts[i]));
    rr_sets[zone_keys.back()].insert(rrs[i]);
  }

  for (std::size_t i = 0; i < regions.size(); ++i) {
    Json& region = regions[i];
    std::int64_t rr = rrs[i];
    const std::string& art = arts[i];
    std::optional<std::int64_t> layer_rr = split_layers_per_rr ? std::optional<std::int64_t>(rr) : std::nullopt;
    auto found = index_by_key.find({layer_rr, art});
    std::size_t layer_index = found == index_by_key.end() ? 0 : found->second;
    std::vector<std::int64_t> zone_rrs(rr_sets[zone_keys[i]].begin(), rr_sets[zone_keys[i]].end());
    auto pos = std::find(zone_rrs.begin(), zone_rrs.end(), rr);
    std::int64_t seq_position = pos == zone_rrs.end() ? rr : 1 + (pos - zone_rrs.begin());

    // Room for the keys added below first: the record's map copies every
    // entry it holds each time it grows.
    if (region.is_object()) region.get_ref<Json::object_t&>().reserve(region.size() + 10);
    region["roundRobinIndex"] = rr;
    region["roundRobinName"] = effective > 1 ? Json("RR" + std::to_string(rr)) : Json(nullptr);
    region["roundRobin"] = rr;
    region["round_robin"] = rr;
    region["seq_position"] = seq_position;
    region["seq_length"] = static_cast<std::int64_t>(zone_rrs.size());
    region["articulation"] = art;
    const Json* own_type = find_key(region, "type");
    if (own_type == nullptr || !truthy(*own_type)) region["type"] = lower_underscored(art);
    region["layerIndex"] = static_cast<std::int64_t>(layer_index);
    region["layerName"] = layer_names[layer_index];
  }

  using SortKey = std::tuple<std::int64_t, std::size_t, std::int64_t, std::int64_t>;
  std::vector<std::pair<SortKey, std::size_t>> keyed;
  keyed.reserve(regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Json& r = regions[i];
    const Json* art = find_key(r, "articulation");
    std::size_t rank = 99;
    if (art != nullptr && art->is_string()) rank = articulation_rank(art->get<std::string>()).value_or(99);
    keyed.push_back(
        {{whole_or(r, "roundRobinIndex", 1), rank, whole_or(r, "pitch_keycenter", 0), whole_or(r, "lovel", 0)}, i});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> sorted;
  sorted.reserve(regions.size());
  for (const auto& [key, i] : keyed) sorted.push_back(std::move(regions[i]));
  regions = std::move(sorted);
  return layer_names;
}

}  // namespace qm::sampling
