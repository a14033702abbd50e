#include "formats/gig/gig_exporter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>

#include "common/background_release.hpp"
#include "common/files.hpp"
#include "common/numeric.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "formats/gig/gig_source.hpp"
#include "model/midi_range.hpp"
#include "model/amp_envelope.hpp"
#include "model/cut_fade.hpp"
#include "model/export_plan.hpp"
#include "model/key_tracking.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"
#include "model/sf2_region.hpp"

namespace qm::formats::gig {

namespace fs = std::filesystem;

namespace {

// ---- Plan records -----------------------------------------------------------

struct Item {
  const qm::Json* region;
  const std::string* path;  // as the resolver gave it, among the export's files
  std::size_t index;        // of the record in the export's list
};

struct Wave {
  std::string source;
  std::int64_t start = 0, end = 0;
  model::FadeLengths fades{0, 0};
  AudioFormat format;
  std::string name;
  std::optional<std::pair<std::int64_t, std::int64_t>> loop;
  std::int64_t root = 60;      // of the first region that plays the wave
  std::int64_t loop_type = 0;  // likewise: 0 forward, 1 bidirectional, 2 backward
};

struct Placement {
  std::int64_t pool_index = 0;
  std::int64_t span_start = 0;    // the wave's first frame in its source
  std::int64_t start_offset = 0;  // where the zone starts into the wave
};

struct Zone {
  std::int64_t lovel = 0, hivel = 127;
  std::string wsmp;
  std::int64_t pool_index = 0;
  std::int64_t start_offset = 0;
  std::int64_t pan = 0;
  std::int64_t key_group = 0;
  AmpEnvelope eg1;
  // The region, for the warnings: only while it has a key switch (its
  // record is then kept to be named).
  const qm::Json* region = nullptr;
  bool labelled = false;  // it answers to a key switch
  bool unheld = false;    // one a keyboard dimension cannot hold
  // The key switch that selects the zone's articulation (sw_last) and the
  // one that sounds at start (sw_default), as notes.
  std::optional<std::int64_t> switch_key, default_key;
};

struct KeyRangeGroup {
  std::int64_t instrument = 0, lokey = 0, hikey = 127;
  bool switched = false;  // its zones are articulations chosen by key switch
  std::vector<Zone> zones;
};

struct Instrument {
  std::string label;
  // The MIDI bank and program a bank's source preset gives the instrument;
  // unset, the instrument takes the next program in writing order.
  std::optional<std::pair<std::int64_t, std::int64_t>> bank_program;
  // Its key range groups, in writing order, and the count and bytes of the
  // "rgn " lists they make: the lists are made again as they are written,
  // where a bank's, held finished until then, cost about 500 bytes a region.
  std::vector<std::size_t> groups;
  std::int64_t region_count = 0, regions_size = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  // The keys of its key-switch dimensions (lowest, highest sw_last), and the
  // articulation at start when the regions name one.
  std::optional<std::pair<std::int64_t, std::int64_t>> switch_range;
  std::optional<std::int64_t> default_key;
  bool keyboard_written = false;  // a region has a keyboard dimension
};

struct Counters {
  std::int64_t velocity_edge_gaps = 0;
  std::int64_t mixed_choke_ranges = 0;
  std::int64_t overlapping_regions = 0;
  // Regions whose key switches the file does not hold, and why, one text
  // per key range.
  std::vector<const qm::Json*> switches_lost;
  std::vector<std::string> switch_refusals;
};

qm::Json loop_json(const std::optional<std::pair<std::int64_t, std::int64_t>>& loop, bool end) {
  if (!loop) return nullptr;
  return end ? loop->second : loop->first;
}

[[noreturn]] void refuse_unreadable(const std::string& path, const std::string& reason) {
  std::throw_with_nested(GIGExportError("Could not read " + fs::path(path).filename().string() + ": " + reason));
}

// ---- Resolving ---------------------------------------------------------------

std::optional<std::string> default_resolve(const qm::Json& region) {
  const qm::Json* path = qm::first_truthy(region, {"absolute_path"});
  if (path == nullptr) path = qm::find_key(region, "sample");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  const std::string text = path->get<std::string>();
  // A relative path would be taken against whatever folder the backend
  // runs in: no file is safer than a guessed one.
  if (text.empty() || !fs::path(text).is_absolute()) return std::nullopt;
  return text;
}

// The regions whose file is a regular file, each naming it among `files`
// (each path once, whether a file or not): a bank's tens of thousands of
// regions name a few hundred files, and a path held for each cost more than
// its record.
std::vector<Item> resolve_items(const qm::Json& regions, const ResolvePath& resolve,
                                std::map<std::string, bool>& files) {
  std::vector<Item> items;
  if (!regions.is_array()) return items;
  for (std::size_t index = 0; index < regions.size(); ++index) {
    const qm::Json& region = regions[index];
    std::optional<std::string> path = resolve ? resolve(region) : default_resolve(region);
    if (!path || path->empty()) continue;
    auto at = files.find(*path);
    if (at == files.end()) {
      std::error_code ec;
      const bool regular = fs::is_regular_file(*path, ec);
      at = files.emplace(std::move(*path), regular).first;
    }
    if (!at->second) continue;
    items.push_back({&region, &at->first, index});
  }
  return items;
}

// ---- Waves -------------------------------------------------------------------

// The first key that the record holds at all (null values included), else
// the second.
const qm::Json& key_or(const qm::Json& region, std::string_view key, std::string_view other) {
  static const qm::Json NONE = nullptr;
  if (const qm::Json* v = qm::find_key(region, key)) return *v;
  if (const qm::Json* v = qm::find_key(region, other)) return *v;
  return NONE;
}

using WaveIdentity = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

// What a zone plays of its source file: the span its own wave would hold,
// the fades that wave would get, and its loop in the file's frames.
struct ZoneSpan {
  const std::string* file = nullptr;  // canonical, among the plan's formats
  std::int64_t start = 0, end = 0;
  model::FadeLengths fades{0, 0};
  std::optional<std::pair<std::int64_t, std::int64_t>> loop;
};

// The span of the wave a zone plays from, where it is not its own.
struct SharedSpan {
  std::int64_t start = 0, end = 0;
};

// Zones that play spans of one file share a wave of it where the file can
// address what each one plays: a dimension region starts up to 65,535
// frames into its wave and plays on to the wave's end, or loops within it
// for as long as it sounds. So a zone shares a wave that begins at most that
// far before it and ends where it ends, or anywhere past its loop. A wave is
// shared only where it holds no more frames than the copies it replaces; its
// zones start into it without the fade a cut of their own would get, as the
// source's zones did. `order` holds the zones of one file by their start.
void share_spans(const std::vector<ZoneSpan>& zones, std::vector<std::size_t> order,
                 std::vector<std::optional<SharedSpan>>& shared) {
  std::size_t next = 0;
  while (next < order.size()) {
    // The zones that start close enough after the first one to reach.
    const std::int64_t first = zones[order[next]].start;
    std::size_t reach = next;
    while (reach < order.size() && zones[order[reach]].start - first <= EWA_SAMPLE_START_MAX) ++reach;
    const std::span<const std::size_t> window(order.data() + next, reach - next);
    next = reach;
    // The wave ends where the zones that play to their end end (the latest
    // of them), else where the latest looping zone ends.
    std::optional<std::int64_t> end;
    for (std::size_t i : window)
      if (!zones[i].loop) end = std::max(end.value_or(zones[i].end), zones[i].end);
    if (!end)
      for (std::size_t i : window) end = std::max(end.value_or(zones[i].end), zones[i].end);
    std::vector<std::size_t> members;
    for (std::size_t i : window) {
      const ZoneSpan& z = zones[i];
      if (z.end == *end || (z.loop && z.loop->second <= *end)) members.push_back(i);
    }
    if (members.empty()) continue;
    const std::int64_t start = zones[members.front()].start;
    std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> own;
    std::int64_t copied = 0;
    for (std::size_t i : members) {
      const ZoneSpan& z = zones[i];
      if (own.emplace(z.start, z.end, z.fades.first, z.fades.second).second) copied += z.end - z.start;
    }
    if (own.size() < 2 || *end - start > copied) continue;
    for (std::size_t i : members) shared[i] = SharedSpan{start, *end};
  }
}

std::vector<Placement> plan_waves(const std::vector<const Item*>& items, std::vector<Wave>& waves) {
  std::map<std::string, AudioFormat> formats;
  std::vector<ZoneSpan> spans;
  spans.reserve(items.size());
  std::map<const std::string*, std::vector<std::size_t>> zones_of_file;
  for (const Item* item : items) {
    const std::string& path = *item->path;
    const std::string canonical = qm::real_path(fs::absolute(path).string());
    auto cached = formats.find(canonical);
    if (cached == formats.end()) {
      try {
        cached = formats.emplace(canonical, audio_format(path)).first;
      } catch (const std::exception& e) {
        refuse_unreadable(path, e.what());
      }
    }
    const AudioFormat& format = cached->second;
    const auto [start, end] = region_span(*item->region, format.frames);
    ZoneSpan& z = spans.emplace_back();
    z.file = &cached->first;
    z.start = start;
    z.end = end;
    z.fades = model::span_fades(item->region, static_cast<double>(format.sample_rate), start, end, format.frames,
                                looping(*item->region));
    // A loop outside the zone's span is none a wave of another span holds.
    z.loop = rebased_loop(*item->region, 0);
    if (z.loop && (z.loop->first < start || z.loop->second > end || z.loop->second <= z.loop->first)) z.loop.reset();
    zones_of_file[z.file].push_back(spans.size() - 1);
  }
  std::vector<std::optional<SharedSpan>> shared(spans.size());
  for (auto& [file, order] : zones_of_file) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return spans[a].start < spans[b].start; });
    share_spans(spans, std::move(order), shared);
  }

  std::map<WaveIdentity, std::int64_t> pool;
  std::vector<Placement> placements;
  placements.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item* item = items[i];
    const ZoneSpan& z = spans[i];
    AudioFormat format = formats.at(*z.file);
    // The import links a source of more than two channels as its first
    // two, the pair every reader plays: the wave holds that pair.
    format.channels = std::min<std::int64_t>(format.channels, 2);
    const std::int64_t start = shared[i] ? shared[i]->start : z.start;
    const std::int64_t end = shared[i] ? shared[i]->end : z.end;
    const model::FadeLengths fades = shared[i] ? model::FadeLengths{0, 0} : z.fades;
    const WaveIdentity identity{*z.file, start, end, fades.first, fades.second};
    auto [at, fresh] = pool.emplace(identity, static_cast<std::int64_t>(waves.size()));
    if (fresh)
      waves.push_back({*item->path, start, end, fades, format, fs::path(*item->path).stem().string(),
                       rebased_loop(*item->region, start),
                       clip(key_or(*item->region, "pitch_keycenter", "root_key"), 0, 127, 60),
                       gig_loop_type(*item->region)});
    placements.push_back({at->second, start, z.start - start});
  }
  return placements;
}

// ---- Zones -------------------------------------------------------------------

std::pair<std::int64_t, std::int64_t> ordered_pair(std::int64_t lo, std::int64_t hi) {
  return hi < lo ? std::make_pair(hi, lo) : std::make_pair(lo, hi);
}

// A key-switch field as a note: a whole number or a note name within 0 to
// 127; nullopt when the region leaves it empty or it is neither.
std::optional<std::int64_t> switch_note(const qm::Json& region, std::string_view field) {
  const qm::Json* value = qm::find_key(region, field);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer() || (value->is_number_float() && std::isfinite(value->get<double>()) &&
                                     value->get<double>() == std::floor(value->get<double>()))) {
    const double note = value->get<double>();
    if (note < 0 || note > 127) return std::nullopt;
    return static_cast<std::int64_t>(note);
  }
  if (!value->is_string() || strip(value->get<std::string>()).empty()) return std::nullopt;
  const auto note = model::sfz_key_number(*value);
  if (!note || *note < 0 || *note > 127) return std::nullopt;
  return note;
}

// Key switches a keyboard dimension cannot hold: a note held, lifted or
// played before.
bool has_unheld_switches(const qm::Json& region) {
  for (std::string_view field : {"sw_up", "sw_down", "sw_previous", "sw_lolast", "sw_hilast"}) {
    const qm::Json& value = model::entry(region, field);
    if (value.is_string() ? !strip(value.get<std::string>()).empty() : value.is_number()) return true;
  }
  return false;
}

// Lets go of the record at `index` of `records` (nullptr: the caller's,
// kept) once nothing reads it: a record with a key switch stays, for the
// warning that names it.
void release_record(qm::Json* records, std::size_t index) {
  if (records == nullptr) return;
  qm::Json& record = (*records)[index];
  if (!record.is_object() || !model::keyswitch_label(record).empty() || has_unheld_switches(record)) return;
  record = nullptr;
}

// The zones; each record of `releasable` is let go once its zone is made.
std::vector<KeyRangeGroup> plan_zones(const std::vector<const Item*>& items, const std::vector<Placement>& placements,
                                      const std::string& export_name, std::map<std::int64_t, Instrument>& instruments,
                                      qm::Json* releasable) {
  std::vector<KeyRangeGroup> groups;
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t, bool>, std::size_t> group_of;
  // The records lie in the arenas of the threads that read the request,
  // which the zones do not take from: the pages the records let go of are
  // given back as the zones grow, not only once all are made.
  qm::ReturnFreedMemoryEvery give_back;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const qm::Json& region = *items[i]->region;
    const auto [lokey, hikey] = ordered_pair(clip(key_or(region, "lokey", "low_key"), 0, 127, 0),
                                             clip(key_or(region, "hikey", "high_key"), 0, 127, 127));
    const auto [lovel, hivel] = ordered_pair(clip(key_or(region, "lovel", "low_vel"), 0, 127, 0),
                                             clip(key_or(region, "hivel", "high_vel"), 0, 127, 127));
    const std::int64_t unity = clip(key_or(region, "pitch_keycenter", "root_key"), 0, 127, 60);
    const double tuning = model::tune_semitones(region);
    const auto loop = rebased_loop(region, placements[i].span_start);
    const qm::Json* volume = qm::find_key(region, "volume");
    const qm::Json* pan = qm::find_key(region, "pan");
    Zone zone;
    zone.lovel = lovel;
    zone.hivel = hivel;
    zone.wsmp = build_wsmp(unity, tuning * 100.0, wsmp_gain(volume ? *volume : qm::Json()), loop_json(loop, false),
                           loop_json(loop, true), gig_loop_type(region));
    zone.pool_index = placements[i].pool_index;
    zone.start_offset = placements[i].start_offset;
    zone.pan = gig_pan(pan ? *pan : qm::Json());
    zone.eg1 = amp_envelope_of(region);
    const qm::Json* choke = qm::find_key(region, "chokeGroup");
    zone.key_group = clip(choke ? *choke : qm::Json(), 0, 65535, 0);
    zone.region = &region;
    zone.labelled = !model::keyswitch_label(region).empty();
    zone.unheld = has_unheld_switches(region);
    zone.switch_key = switch_note(region, "sw_last");
    zone.default_key = switch_note(region, "sw_default");

    // A bank's region stays in the instrument of its source preset, with
    // that preset's bank and program, as the bank held it.
    const auto source = model::sf2_region_source_preset(region);
    const std::int64_t index = source ? model::SF2_SOURCE_PRESET_BASE + source->index : gig_instrument_index(region);
    auto [inst, fresh_instrument] = instruments.try_emplace(index);
    if (fresh_instrument) {
      const qm::Json* label = qm::find_key(region, "exportInstrumentName");
      std::string text = source                                  ? strip(source->name)
                         : label != nullptr && !label->is_null() ? strip(value_text(*label))
                                                                 : std::string();
      inst->second.label = text.empty() ? export_name : text;
      if (source) inst->second.bank_program = std::make_pair(source->bank, source->program);
    }
    const bool switched = zone.switch_key.has_value();
    if (switched) {
      auto& range = inst->second.switch_range;
      const std::int64_t key = *zone.switch_key;
      range = range ? std::make_pair(std::min(range->first, key), std::max(range->second, key))
                    : std::make_pair(key, key);
      if (!inst->second.default_key) inst->second.default_key = zone.default_key;
    }
    const auto key = std::make_tuple(index, lokey, hikey, switched);
    auto [at, fresh_group] = group_of.emplace(key, groups.size());
    if (fresh_group) groups.push_back({index, lokey, hikey, switched, {}});
    groups[at->second].zones.push_back(std::move(zone));
    release_record(releasable, items[i]->index);
    if (releasable != nullptr) give_back.count();
  }
  return groups;
}

// ---- Regions -----------------------------------------------------------------

bool splittable(const std::vector<Zone>& layers) {
  if (layers.size() < 2 || static_cast<std::int64_t>(layers.size()) > LNK_MAX_DIMENSION_REGIONS_V2) return false;
  if (layers.front().hivel < 1) return false;
  for (std::size_t i = 1; i < layers.size(); ++i)
    if (layers[i].lovel != layers[i - 1].hivel + 1) return false;
  return true;
}

// The key group most layers use; a tie goes to the value of the lowest layer.
std::int64_t majority_key_group(const std::vector<Zone>& layers, bool& mixed) {
  std::map<std::int64_t, std::int64_t> counts;
  for (const Zone& z : layers) ++counts[z.key_group];
  mixed = counts.size() > 1;
  std::int64_t best = 0;
  for (const auto& [group, n] : counts) best = std::max(best, n);
  for (const Zone& z : layers)
    if (counts[z.key_group] == best) return z.key_group;
  return 0;
}

std::string region_list(const KeyRangeGroup& group, const std::vector<Zone>& zones, Counters& counters) {
  const Zone& first = zones.front();
  std::int64_t key_group = first.key_group;
  std::string lnk, prg;
  if (zones.size() > 1) {
    if (first.lovel > 1 || zones.back().hivel < 127) ++counters.velocity_edge_gaps;
    bool mixed = false;
    key_group = majority_key_group(zones, mixed);
    if (mixed) ++counters.mixed_choke_ranges;
    const std::size_t count = std::bit_ceil(zones.size());
    std::vector<std::int64_t> pool;
    std::vector<std::string> wsmps, ewas;
    for (std::size_t i = 0; i < count; ++i) {
      const Zone& z = zones[std::min(i, zones.size() - 1)];
      const std::int64_t limit = i + 1 < zones.size() ? z.hivel : 127;
      pool.push_back(z.pool_index);
      wsmps.push_back(z.wsmp);
      ewas.push_back(build_3ewa(z.pan, limit, z.eg1, z.start_offset));
    }
    lnk = build_3lnk(pool, static_cast<std::int64_t>(zones.size()));
    prg = build_3prg(wsmps, ewas);
  } else {
    lnk = build_3lnk({first.pool_index});
    prg = build_3prg(first.wsmp, 1, build_3ewa(first.pan, 0, first.eg1, first.start_offset));
  }
  std::string body = chunk("rgnh", build_rgnh(group.lokey, group.hikey, first.lovel, zones.back().hivel, key_group));
  body += chunk("wsmp", first.wsmp);
  body += chunk("wlnk", build_wlnk(first.pool_index));
  body += chunk("3lnk", lnk);
  body += prg;
  return list("rgn ", body);
}

// ---- Key switches --------------------------------------------------------------

// The articulations of one key range by their key switch, each its velocity
// layers from the lowest up.
using Articulations = std::map<std::int64_t, std::vector<Zone>>;

struct ArticulatedShape {
  std::int64_t velocity_bits = 0, velocity_zones = 1;
  std::int64_t keyboard_bits = 0, keyboard_zones = 1;
};

std::int64_t bit_length(std::int64_t n) {
  return static_cast<std::int64_t>(std::bit_width(static_cast<std::uint64_t>(n)));
}

// The dimensions that hold `articulations` under a key-switch range of
// `range`: one keyboard zone per key of the range, so that each key selects
// its own zone however the player splits the range, and a velocity dimension
// as wide as the most layers of one articulation. The reason, when they do
// not fit one region.
std::optional<std::string> articulated_shape(const Articulations& articulations,
                                             std::pair<std::int64_t, std::int64_t> range, ArticulatedShape& shape) {
  for (const auto& [key, layers] : articulations) {
    if (layers.size() > 1 && !splittable(layers))
      return "the velocity layers of the articulation on key " + std::to_string(key) +
             " overlap, leave gaps or number more than " + std::to_string(LNK_MAX_DIMENSION_REGIONS_V2);
    shape.velocity_zones = std::max<std::int64_t>(shape.velocity_zones, static_cast<std::int64_t>(layers.size()));
  }
  shape.velocity_bits = shape.velocity_zones > 1 ? bit_length(shape.velocity_zones - 1) : 0;
  shape.keyboard_zones = range.second - range.first + 1;
  shape.keyboard_bits = std::max<std::int64_t>(1, bit_length(shape.keyboard_zones - 1));
  const std::int64_t needed = std::int64_t{1} << (shape.velocity_bits + shape.keyboard_bits);
  if (needed > MAX_DIMENSION_REGIONS)
    return std::to_string(shape.keyboard_zones) + " key-switch key(s) x " + std::to_string(shape.velocity_zones) +
           " velocity layer(s) need " + std::to_string(needed) + " dimension regions, more than the " +
           std::to_string(MAX_DIMENSION_REGIONS) + " of a GIG region";
  return std::nullopt;
}

// One region whose keyboard dimension selects the articulation and whose
// velocity dimension, when there is one, the layer within it. Keys of the
// range that select no articulation, and the zones the dimension bits add,
// play the articulation at start.
std::string articulated_region_list(const KeyRangeGroup& group, const Articulations& articulations,
                                    const ArticulatedShape& shape, std::int64_t low_key,
                                    std::optional<std::int64_t> default_key, Counters& counters) {
  const auto at_start = default_key ? articulations.find(*default_key) : articulations.end();
  const std::vector<Zone>& fallback = at_start != articulations.end() ? at_start->second
                                                                      : articulations.begin()->second;
  std::vector<Zone> every;
  for (const auto& [key, layers] : articulations) every.insert(every.end(), layers.begin(), layers.end());
  bool mixed = false;
  const std::int64_t key_group = majority_key_group(every, mixed);
  if (mixed) ++counters.mixed_choke_ranges;
  std::int64_t lovel = 127, hivel = 0;
  for (const Zone& z : every) {
    lovel = std::min(lovel, z.lovel);
    hivel = std::max(hivel, z.hivel);
  }
  // A velocity dimension covers every velocity; without one the region's
  // range covers every articulation's.
  const bool velocity_split = shape.velocity_zones > 1;
  const bool short_edges = std::any_of(articulations.begin(), articulations.end(), [&](const auto& a) {
    const std::vector<Zone>& layers = a.second;
    return velocity_split ? layers.front().lovel > 1 || layers.back().hivel < 127
                          : layers.front().lovel != lovel || layers.front().hivel != hivel;
  });
  if (short_edges) ++counters.velocity_edge_gaps;

  const std::int64_t count = std::int64_t{1} << (shape.velocity_bits + shape.keyboard_bits);
  const std::int64_t velocity_mask = (std::int64_t{1} << shape.velocity_bits) - 1;
  std::vector<std::int64_t> pool;
  std::vector<std::string> wsmps, ewas;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t velocity_zone = i & velocity_mask;
    const std::int64_t keyboard_zone = i >> shape.velocity_bits;
    const auto chosen = keyboard_zone < shape.keyboard_zones ? articulations.find(low_key + keyboard_zone)
                                                             : articulations.end();
    const std::vector<Zone>& layers = chosen != articulations.end() ? chosen->second : fallback;
    const auto layer = static_cast<std::size_t>(std::min<std::int64_t>(velocity_zone, std::ssize(layers) - 1));
    const Zone& z = layers[layer];
    const std::int64_t limit = !velocity_split ? 0 : layer + 1 < layers.size() ? z.hivel : 127;
    pool.push_back(z.pool_index);
    wsmps.push_back(z.wsmp);
    ewas.push_back(build_3ewa(z.pan, limit, z.eg1, z.start_offset));
  }
  std::vector<DimensionSpec> dims;
  if (velocity_split) dims.push_back({DIMENSION_VELOCITY, shape.velocity_bits, shape.velocity_zones});
  dims.push_back({DIMENSION_KEYBOARD, shape.keyboard_bits, shape.keyboard_zones});
  std::string body = chunk("rgnh", build_rgnh(group.lokey, group.hikey, lovel, hivel, key_group));
  body += chunk("wsmp", wsmps.front());
  body += chunk("wlnk", build_wlnk(pool.front()));
  body += chunk("3lnk", build_3lnk(pool, dims));
  body += build_3prg(wsmps, ewas);
  return list("rgn ", body);
}

std::string articulation_labels(const Articulations& articulations) {
  std::string out;
  for (const auto& [key, layers] : articulations)
    out += (out.empty() ? "sw_last=" : ", sw_last=") + std::to_string(key);
  return out;
}

// Each "rgn " list made, in writing order, and whether it holds a
// keyboard dimension.
using RegionListSink = std::function<void(std::string&& list, bool keyboard)>;

// Makes a key range's articulations one region with a keyboard dimension;
// false (with the reason kept) when they do not fit one.
bool add_articulated(const KeyRangeGroup& group, const Instrument& inst, Counters& counters,
                     const RegionListSink& emit) {
  Articulations articulations;
  for (const Zone& z : group.zones) articulations[*z.switch_key].push_back(z);
  for (auto& [key, layers] : articulations)
    std::stable_sort(layers.begin(), layers.end(), [](const Zone& a, const Zone& b) { return a.lovel < b.lovel; });
  ArticulatedShape shape;
  if (auto reason = articulated_shape(articulations, *inst.switch_range, shape)) {
    counters.switch_refusals.push_back("Keys " + std::to_string(group.lokey) + "-" + std::to_string(group.hikey) +
                                       " (" + articulation_labels(articulations) + "): " + *reason +
                                       "; their regions are written as overlapping regions and sound together.");
    return false;
  }
  emit(articulated_region_list(group, articulations, shape, inst.switch_range->first, inst.default_key, counters),
       true);
  for (const Zone& z : group.zones)
    if (z.unheld) counters.switches_lost.push_back(z.region);
  return true;
}

// The "rgn " lists of one key range group.
void make_region_lists(const KeyRangeGroup& group, const Instrument& inst, Counters& counters,
                       const RegionListSink& emit) {
  if (group.switched && add_articulated(group, inst, counters, emit)) return;
  for (const Zone& z : group.zones)
    if (z.labelled) counters.switches_lost.push_back(z.region);
  std::vector<Zone> layers = group.zones;
  std::stable_sort(layers.begin(), layers.end(), [](const Zone& a, const Zone& b) { return a.lovel < b.lovel; });
  if (splittable(layers)) {
    emit(region_list(group, layers, counters), false);
  } else {
    for (const Zone& z : group.zones) emit(region_list(group, {z}, counters), false);
  }
}

// Each instrument's groups, and the count, sizes and ranges of their lists,
// which are let go once measured; the counters of what the file cannot hold.
void plan_regions(const std::vector<KeyRangeGroup>& groups, std::map<std::int64_t, Instrument>& instruments,
                  Counters& counters) {
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const KeyRangeGroup& group = groups[g];
    Instrument& inst = instruments.at(group.instrument);
    inst.groups.push_back(g);
    make_region_lists(group, inst, counters, [&](std::string&& list, bool keyboard) {
      ++inst.region_count;
      inst.regions_size += static_cast<std::int64_t>(list.size());
      inst.ranges.emplace_back(group.lokey, group.hikey);
      inst.keyboard_written = inst.keyboard_written || keyboard;
    });
  }
  for (const auto& [index, inst] : instruments) counters.overlapping_regions += count_overlapping_ranges(inst.ranges);
}

// An instrument's "rgn " lists made again, in the order they were measured,
// each handed to `write` and let go.
void write_region_lists(const std::vector<KeyRangeGroup>& groups, const Instrument& inst,
                        const std::function<void(std::string_view)>& write) {
  // Counted once already, by the plan.
  Counters again;
  std::int64_t written = 0;
  for (std::size_t g : inst.groups)
    make_region_lists(groups[g], inst, again, [&](std::string&& list, bool) {
      written += static_cast<std::int64_t>(list.size());
      write(list);
    });
  // The lists' sizes are in the heads written before them: lists made
  // otherwise the second time would leave a file no reader could walk.
  if (written != inst.regions_size)
    throw qm::RuntimeError("the GIG regions were made again at " + std::to_string(written) + " bytes where " +
                           std::to_string(inst.regions_size) + " were planned");
}

// The header of a LIST whose payload after its type is `payload_size`
// bytes, and whether a pad byte follows that payload (a RIFF chunk's size
// is even on disk).
struct ListFrame {
  std::string head;
  bool padded = false;
  std::int64_t size() const { return static_cast<std::int64_t>(head.size()) + padded; }
};

ListFrame list_frame(std::string_view list_type, std::int64_t payload_size) {
  ListFrame frame;
  frame.head = "LIST";
  put_u32(frame.head, 4 + payload_size, "chunk size");
  frame.head.append(list_type);
  frame.padded = payload_size % 2 == 1;
  return frame;
}

// One "ins " list as written: its head (up to the first region), the
// instrument whose "rgn " lists follow, made as they are written, and what
// follows them.
struct InstrumentPart {
  std::string head;
  const Instrument* instrument = nullptr;
  std::string tail;
};

// The "lins" list in the order it is written, its size known before any of
// it is: the regions of a large bank are written as they are made instead
// of being joined into one text (and that copied again per enclosing list).
struct InstrumentLists {
  ListFrame frame;
  std::vector<InstrumentPart> instruments;
  std::int64_t size() const {
    std::int64_t total = frame.size();
    for (const InstrumentPart& part : instruments)
      total += static_cast<std::int64_t>(part.head.size() + part.tail.size()) + part.instrument->regions_size;
    return total;
  }
};

// The "ins " lists in program order and their labels.
std::pair<InstrumentLists, std::vector<std::string>> instrument_lists(
    const std::map<std::int64_t, Instrument>& instruments, const std::string& export_name) {
  InstrumentLists lins;
  std::vector<std::string> names;
  std::int64_t program = 0;
  std::int64_t lins_payload = 0;
  for (const auto& [index, inst] : instruments) {
    const std::string label = instruments.size() == 1 && !inst.bank_program ? export_name : inst.label;
    const std::int64_t regions_size = inst.regions_size;
    // The key-switch range lives with the instrument's own parameters; an
    // instrument without key switches keeps the player's defaults.
    const std::string lart =
        inst.keyboard_written
            ? list("lart", chunk("3ewg", build_3ewg(inst.switch_range->first, inst.switch_range->second)))
            : std::string();
    const auto [bank, midi_program] = inst.bank_program.value_or(std::make_pair(std::int64_t{0}, program));
    const std::string insh = chunk("insh", build_insh(inst.region_count, gig_bank_word(bank), midi_program));
    const ListFrame lrgn = list_frame("lrgn", regions_size);
    const std::string tail = lart + info(label);
    const std::int64_t ins_payload = static_cast<std::int64_t>(insh.size() + tail.size()) + lrgn.size() + regions_size;
    const ListFrame ins = list_frame("ins ", ins_payload);
    InstrumentPart part;
    part.head = ins.head + insh + lrgn.head;
    part.instrument = &inst;
    part.tail = (lrgn.padded ? std::string(1, '\0') : std::string()) + tail +
                (ins.padded ? std::string(1, '\0') : std::string());
    lins_payload += ins.size() + ins_payload;
    lins.instruments.push_back(std::move(part));
    names.push_back(label);
    ++program;
  }
  lins.frame = list_frame("lins", lins_payload);
  return {std::move(lins), names};
}

// ---- Writing -----------------------------------------------------------------

// Sequential writes through the temporary's descriptor, with the position
// kept, and in-place patches by offset.
class FdWriter {
 public:
  FdWriter(int fd, fs::path target) : fd_(fd), target_(std::move(target)), behind_(fd) {}
  void write(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, target_);
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    pos_ += static_cast<std::int64_t>(bytes.size());
    behind_.advanced(pos_);
  }
  void patch(std::int64_t at, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at) + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, target_);
      }
      done += static_cast<std::size_t>(n);
    }
  }
  std::int64_t pos() const { return pos_; }

 private:
  int fd_;
  fs::path target_;
  qm::WriteBehind behind_;
  std::int64_t pos_ = 0;
};

std::string u32_word(std::int64_t value, std::string_view field) {
  std::string out;
  put_u32(out, value, field);
  return out;
}

std::string gigabytes(std::int64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1073741824.0);
  return buf;
}

struct FileParts {
  std::string head;  // colh + vers
  InstrumentLists lins;
  std::string trailer;
};

std::int64_t planned_size(const FileParts& parts, const std::vector<Wave>& waves) {
  std::int64_t size = 12 + static_cast<std::int64_t>(parts.head.size()) + 16 +
                      4 * static_cast<std::int64_t>(waves.size()) + parts.lins.size() + 12 +
                      static_cast<std::int64_t>(parts.trailer.size());
  for (const Wave& w : waves) {
    const std::int64_t pcm_len = (w.end - w.start) * w.format.channels * (w.format.bits / 8);
    const auto [head, tail] = wave_entry_parts(pcm_len, w.format.channels, w.format.sample_rate, w.format.bits, w.name,
                                               loop_json(w.loop, false), loop_json(w.loop, true), w.root, w.loop_type);
    size += static_cast<std::int64_t>(head.size()) + pcm_len + static_cast<std::int64_t>(tail.size());
  }
  return size;
}

// Frames of `rec` cut to their first two channels.
void keep_first_pair(PcmRecord& rec) {
  if (rec.channels <= 2) return;
  const auto width = static_cast<std::size_t>(rec.bits / 8);
  const std::size_t frame = static_cast<std::size_t>(rec.channels) * width;
  std::string pair;
  pair.reserve(static_cast<std::size_t>(rec.frames) * 2 * width);
  for (std::size_t at = 0; at + frame <= rec.pcm.size(); at += frame) pair.append(rec.pcm, at, 2 * width);
  rec.pcm = std::move(pair);
  rec.channels = 2;
}

PcmRecord read_wave(const Wave& w) {
  PcmRecord rec;
  try {
    rec = read_pcm(w.source, w.start, w.end, w.fades);
  } catch (const std::exception& e) {
    refuse_unreadable(w.source, e.what());
  }
  keep_first_pair(rec);
  // Every loop and region chunk was built from the header's frame count: a
  // shorter wave would leave them pointing past its end.
  if (rec.frames != w.end - w.start) {
    try {
      throw qm::RuntimeError("decoded " + std::to_string(rec.frames) + " frames where the header announced " +
                             std::to_string(w.end - w.start));
    } catch (const std::exception& e) {
      refuse_unreadable(w.source, e.what());
    }
  }
  return rec;
}

// What writing the waves found: the float sources' points above full scale
// (clipped at `bits`) and the waves they lay in.
struct Clipping {
  std::int64_t points = 0, waves = 0, bits = 0;
};

// Writes the file body; answers the wave pool's byte count.
std::int64_t write_gig(int fd, const fs::path& target, const FileParts& parts, const std::vector<KeyRangeGroup>& groups,
                       const std::vector<Wave>& waves, Clipping& clipping) {
  FdWriter out(fd, target);
  out.write("RIFF");
  out.write(std::string(4, '\0'));
  out.write("DLS ");
  out.write(parts.head);
  const std::int64_t ptbl_at = out.pos();
  out.write(std::string(16 + 4 * waves.size(), '\0'));
  out.write(parts.lins.frame.head);
  for (const InstrumentPart& part : parts.lins.instruments) {
    out.write(part.head);
    write_region_lists(groups, *part.instrument, [&out](std::string_view list) { out.write(list); });
    out.write(part.tail);
  }
  if (parts.lins.frame.padded) out.write(std::string(1, '\0'));
  const std::int64_t wvpl_at = out.pos();
  out.write("LIST");
  out.write(std::string(4, '\0'));
  out.write("wvpl");
  const std::int64_t data_start = out.pos();
  std::vector<std::int64_t> offsets;
  offsets.reserve(waves.size());
  for (const Wave& w : waves) {
    const PcmRecord rec = read_wave(w);
    if (rec.clipped > 0) {
      clipping.points += rec.clipped;
      ++clipping.waves;
      clipping.bits = rec.bits;
    }
    offsets.push_back(out.pos() - data_start);
    const auto [head, tail] = wave_entry_parts(static_cast<std::int64_t>(rec.pcm.size()), rec.channels, rec.sample_rate,
                                               rec.bits, w.name, loop_json(w.loop, false), loop_json(w.loop, true),
                                               w.root, w.loop_type);
    out.write(head);
    out.write(rec.pcm);
    out.write(tail);
  }
  const std::int64_t wvpl_end = out.pos();
  out.write(parts.trailer);
  const std::int64_t riff_end = out.pos();
  if (static_cast<std::uint64_t>(riff_end - 8) > RIFF_SIZE_LIMIT)
    throw GIGExportError(
        "The .gig grew past the 4 GB RIFF limit while writing (a source decoded longer than its header said).");
  std::string ptbl_payload = u32_word(8, "ptbl header size");
  ptbl_payload += u32_word(static_cast<std::int64_t>(waves.size()), "wave count");
  ptbl_payload += pool_offset_words(offsets);
  out.patch(ptbl_at, chunk("ptbl", ptbl_payload));
  out.patch(wvpl_at + 4, u32_word(wvpl_end - wvpl_at - 8, "wave pool size"));
  out.patch(4, u32_word(riff_end - 8, "RIFF size"));
  return wvpl_end - data_start;
}

std::vector<std::string> summary_warnings(std::int64_t skipped, const Counters& c) {
  std::vector<std::string> out;
  if (skipped > 0) out.push_back(std::to_string(skipped) + " region(s) had no resolved audio file and were skipped.");
  if (c.velocity_edge_gaps > 0)
    out.push_back(std::to_string(c.velocity_edge_gaps) +
                  " key range(s) have velocity layers that do not reach velocity 1 or 127; a GIG velocity dimension "
                  "covers every velocity, so the lowest / highest layer also plays where the app plays nothing.");
  if (c.mixed_choke_ranges > 0)
    out.push_back(std::to_string(c.mixed_choke_ranges) +
                  " key range(s) have velocity layers in different choke groups; a GIG region has one choke group, "
                  "so each was written with the group most of its layers use, and the other layers lose theirs.");
  if (c.overlapping_regions > 0)
    out.push_back(std::to_string(c.overlapping_regions) +
                  " region(s) share keys with another region but could not become a GIG velocity dimension "
                  "(velocity ranges overlap, leave gaps, or the key ranges differ); they are written as overlapping "
                  "regions, and a GIG player may sound only one of them on those keys.");
  return out;
}

// What the keyboard dimensions could not hold: key ranges whose articulations
// did not fit one region, switches other than the last key played, and an
// articulation at start that is not the lowest key switch (a player starts
// on the lowest).
std::vector<std::string> switch_warnings(const std::map<std::int64_t, Instrument>& instruments, Counters& c) {
  std::vector<std::string> out = std::move(c.switch_refusals);
  qm::Json lost = qm::Json::array();
  for (const qm::Json* region : c.switches_lost) lost.push_back(*region);
  if (auto w = model::keyswitch_loss_warning("GIG as written here", lost)) out.push_back(std::move(*w));
  for (const auto& [index, inst] : instruments) {
    if (!inst.keyboard_written || !inst.default_key || *inst.default_key == inst.switch_range->first) continue;
    out.push_back("A GIG player starts a key-switched instrument on its lowest key switch (" +
                  std::to_string(inst.switch_range->first) + "), not on the articulation chosen at start (sw_default " +
                  std::to_string(*inst.default_key) + "), until a key switch is played.");
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::int64_t count_overlapping_ranges(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
  std::int64_t count = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto [lo, hi] = ranges[i];
    for (std::size_t j = 0; j < ranges.size(); ++j) {
      if (j != i && lo <= ranges[j].second && ranges[j].first <= hi) {
        ++count;
        break;
      }
    }
  }
  return count;
}

std::string pool_offset_words(const std::vector<std::int64_t>& offsets) {
  std::string out;
  out.reserve(4 * offsets.size());
  for (std::int64_t o : offsets) put_u32(out, o, "pool offset");
  return out;
}

namespace {

// `owned`: the records themselves, when the caller reads them no more.
qm::Json write_gig_file(const qm::Json& given, qm::Json* owned, const fs::path& out_path,
                        const qm::Json& instrument_name, const ResolvePath& resolve_path) {
  // A GIG region tracks a semitone a key: one key's region keeps its pitch
  // in its root and tune, a wider one is named.
  std::optional<qm::Json> folded;
  std::int64_t tracking_lost = 0;
  const qm::Json& regions = model::key_tracking_folded(given, owned, folded, tracking_lost);
  // The records the plan may let go of once it has read them: the caller's
  // when they were handed over (folded where they lie), else its own
  // folded copy.
  qm::Json* releasable = folded ? &*folded : owned;
  // Read while every record is whole: a GIG region's envelope has no delay
  // and no timed hold, and it has no pitch envelope, filter or sends here.
  std::vector<std::string> voice_losses = model::voice_loss_warnings("GIG as written here", regions, {});
  std::optional<std::string> midi_fitted = model::midi_range_warning("GIG", model::outside_midi_range(regions));
  std::map<std::string, bool> files;
  const std::vector<Item> items = resolve_items(regions, resolve_path, files);
  if (items.empty()) throw GIGExportError("No region has a resolved audio file to export");
  const auto plan = model::note_on_export_plan(
      items, [](const Item& item) -> const qm::Json& { return *item.region; }, "GIG");
  if (plan.kept.empty()) throw GIGExportError("Nothing GIG can play at note-on: " + join(plan.report.warnings, " "));

  const fs::path target = fs::absolute(out_path);
  fs::create_directories(target.parent_path());
  const std::string name_text = instrument_name.is_string()
                                    ? instrument_name.get<std::string>()
                                    : (qm::truthy(instrument_name) ? value_text(instrument_name) : std::string());
  const std::string export_name = name_text.empty() ? target.stem().string() : name_text;

  std::vector<Wave> waves;
  const std::vector<Placement> placements = plan_waves(plan.kept, waves);
  std::map<std::int64_t, Instrument> instruments;
  const std::vector<KeyRangeGroup> groups = plan_zones(plan.kept, placements, export_name, instruments, releasable);
  // What the plan left out is read no more either. The records lie in the
  // arenas of the threads that read the request, which the writing below
  // does not take from: their pages go back before the file is made.
  if (releasable != nullptr && releasable->is_array()) {
    for (std::size_t index = 0; index < releasable->size(); ++index) release_record(releasable, index);
    qm::return_freed_memory();
  }
  Counters counters;
  plan_regions(groups, instruments, counters);

  FileParts parts;
  parts.head = chunk("colh", u32_word(static_cast<std::int64_t>(instruments.size()), "instrument count")) +
               chunk("vers", std::string("\0\0", 2) + std::string(1, static_cast<char>(DLS_VERSION_MAJOR)) +
                                 std::string(5, '\0'));
  auto [lins, names] = instrument_lists(instruments, export_name);
  parts.lins = std::move(lins);
  parts.trailer = info(export_name);
  const std::int64_t planned = planned_size(parts, waves);
  if (static_cast<std::uint64_t>(planned - 8) > RIFF_SIZE_LIMIT)
    throw GIGExportError("This instrument would make a " + gigabytes(planned) +
                         " GB .gig; a GIG (RIFF) file cannot be larger than 4 GB. Export fewer or shorter samples.");

  std::int64_t pcm_bytes = 0;
  Clipping clipping;
  atomic_write_fd(target, [&](int fd) {
    clipping = {};
    pcm_bytes = write_gig(fd, target, parts, groups, waves, clipping);
  });

  std::vector<std::string> warnings = plan.report.warnings;
  if (clipping.points > 0)
    warnings.push_back(std::to_string(clipping.points) + " sample(s) of " + std::to_string(clipping.waves) +
                       " wave(s) above full scale clipped at " + std::to_string(clipping.bits) +
                       " bits: their float sources went over it.");
  std::int64_t wide_sources = 0;
  {
    std::set<std::string> seen;
    for (const Wave& w : waves)
      if (seen.insert(w.source).second && audio_format(w.source).channels > 2) ++wide_sources;
  }
  if (wide_sources > 0)
    warnings.push_back(std::to_string(wide_sources) +
                       " source(s) of more than two channels were written as their first two channels, the pair "
                       "the import plays.");
  const auto input_count = static_cast<std::int64_t>(regions.is_array() ? regions.size() : 0);
  for (std::string& w : summary_warnings(input_count - static_cast<std::int64_t>(items.size()), counters))
    warnings.push_back(std::move(w));
  for (std::string& w : switch_warnings(instruments, counters)) warnings.push_back(std::move(w));
  if (auto w = model::key_tracking_loss_warning("GIG as written here", tracking_lost))
    warnings.push_back(std::move(*w));
  for (std::string& w : voice_losses) warnings.push_back(std::move(w));
  if (midi_fitted) warnings.push_back(std::move(*midi_fitted));

  qm::Json result = qm::Json::object();
  result["path"] = target.string();
  result["instrument_name"] = export_name;
  result["instrument_count"] = static_cast<std::int64_t>(instruments.size());
  result["instrument_names"] = names;
  result["size_bytes"] = static_cast<std::int64_t>(fs::file_size(target));
  result["regions_exported"] = static_cast<std::int64_t>(plan.kept.size());
  result["regions_skipped"] = input_count - static_cast<std::int64_t>(items.size());
  result["release_regions_skipped"] = plan.report.release_regions_skipped;
  result["legato_regions_skipped"] = plan.report.legato_regions_skipped;
  result["round_robin_takes_skipped"] = plan.report.round_robin_takes_skipped;
  result["waves"] = static_cast<std::int64_t>(waves.size());
  result["pcm_bytes"] = pcm_bytes;
  result["warnings"] = warnings;
  result["hardware_verified"] = false;
  return result;
}

}  // namespace

qm::Json export_gig(const qm::Json& regions, const fs::path& out_path, const qm::Json& instrument_name,
                    const ResolvePath& resolve_path) {
  return write_gig_file(regions, nullptr, out_path, instrument_name, resolve_path);
}

qm::Json export_gig_taking(qm::Json& regions, const fs::path& out_path, const qm::Json& instrument_name,
                           const ResolvePath& resolve_path) {
  return write_gig_file(regions, &regions, out_path, instrument_name, resolve_path);
}

}  // namespace qm::formats::gig
