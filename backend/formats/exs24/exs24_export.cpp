#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "common/files.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "formats/exs24/exs24_constants.hpp"
#include "formats/exs24/exs24_exporter.hpp"
#include "model/midi_range.hpp"
#include "model/wide_sources.hpp"
#include "model/amp_envelope.hpp"
#include "model/export_plan.hpp"
#include "model/key_tracking.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::exs24 {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_NAME_CHARS = 63;

struct Item {
  const qm::Json* region;
  const std::string* path;  // as the resolver gave it, held once for every zone naming it
};
using Row = model::ExportRow<Item>;

struct RegionOf {
  const qm::Json& operator()(const Item& item) const { return *item.region; }
};

struct GroupKey {
  std::optional<qm::Json> layer;  // compared as a JSON value: 1 and "1" differ
  std::string articulation;
  std::optional<std::int64_t> take;
  // The exclusive class lives on the group: zones that choke differently
  // need groups of their own, or one of them gains or loses its choke.
  std::int64_t choke = 0;
  bool operator==(const GroupKey& o) const {
    return layer.has_value() == o.layer.has_value() && (!layer || *layer == *o.layer) &&
           articulation == o.articulation && take == o.take && choke == o.choke;
  }
};

// A zone as its writing reads it.
struct Zone {
  const qm::Json* region;
  const std::string* path;
  std::size_t group;
};

struct Group {
  GroupKey key;
  std::vector<const Row*> rows;
};

std::string text_of(const qm::Json& value) {
  return value.is_string() ? value.get<std::string>() : qm::value_text(value);
}

// The extension from the last dot, unless only dots stand before it.
std::string extension_of(const std::string& base) {
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || base.find_first_not_of('.') >= dot) return "";
  return base.substr(dot);
}

std::string stem_of(const std::string& base) { return base.substr(0, base.size() - extension_of(base).size()); }

void check_samples_dir_name(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    throw EXS24ExportError("Invalid samples folder name: " + qm::quoted(name));
  }
}

qm::Json default_resolve(const qm::Json& region) {
  const qm::Json* path = qm::find_key(region, "absolute_path");
  if (path != nullptr && qm::truthy(*path)) return *path;
  const qm::Json* sample = qm::find_key(region, "sample");
  return sample != nullptr ? *sample : qm::Json(nullptr);
}

// The regions with an audio file, each naming its path in `paths`: an
// instrument of thousands of zones plays a few hundred files.
std::vector<Item> resolve_items(const qm::Json& regions, const ExportOptions& options,
                                std::unordered_map<std::string, bool>& paths) {
  std::vector<Item> items;
  if (!regions.is_array()) return items;
  for (const qm::Json& region : regions) {
    const qm::Json path = options.resolve_path ? options.resolve_path(region) : default_resolve(region);
    if (!path.is_string() || path.get<std::string>().empty()) continue;
    auto [it, fresh] = paths.try_emplace(path.get<std::string>(), false);
    if (fresh) {
      std::error_code ec;
      it->second = fs::is_regular_file(it->first, ec);
    }
    if (!it->second) continue;
    items.push_back({&region, &it->first});
  }
  return items;
}

std::vector<Group> gather_groups(const std::vector<Row>& rows, std::vector<std::size_t>& group_of_row) {
  std::vector<Group> groups;
  for (const Row& row : rows) {
    const qm::Json* layer = qm::find_key(*row.region, "layerIndex");
    GroupKey key{layer == nullptr || layer->is_null() ? std::nullopt : std::optional<qm::Json>(*layer),
                 row.articulation, row.in_round_robin ? std::optional<std::int64_t>(row.round_robin) : std::nullopt,
                 group_choke({row.region})};
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
    if (it == groups.end()) {
      groups.push_back({std::move(key), {}});
      it = groups.end() - 1;
    }
    it->rows.push_back(&row);
    group_of_row.push_back(static_cast<std::size_t>(it - groups.begin()));
  }
  return groups;
}

// The round-robin link of every group in a rotation of two or more: nullopt
// for the head, else the position of the group before it.
std::map<std::size_t, std::optional<std::int64_t>> rotation_links(const std::vector<Group>& groups) {
  std::vector<std::pair<model::ExportChain, std::vector<std::size_t>>> chains;
  for (std::size_t p = 0; p < groups.size(); ++p) {
    if (!groups[p].key.take) continue;
    const model::ExportChain& chain = groups[p].rows.front()->chain;
    auto it = std::find_if(chains.begin(), chains.end(), [&](const auto& c) { return c.first == chain; });
    if (it == chains.end()) {
      chains.push_back({chain, {}});
      it = chains.end() - 1;
    }
    it->second.push_back(p);
  }
  struct SubChain {
    std::set<std::int64_t> takes;
    std::vector<model::ZoneBox> boxes;
    std::vector<std::size_t> keys;
  };
  std::map<std::size_t, std::optional<std::int64_t>> links;
  for (auto& [chain, members] : chains) {
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      return std::make_pair(*groups[a].key.take, a) < std::make_pair(*groups[b].key.take, b);
    });
    std::vector<SubChain> subs;
    for (std::size_t p : members) {
      const std::int64_t take = *groups[p].key.take;
      std::vector<model::ZoneBox> boxes;
      for (const Row* row : groups[p].rows) boxes.push_back(row->box);
      SubChain* joined = nullptr;
      for (SubChain& sub : subs) {
        if (sub.takes.count(take) != 0) continue;
        const bool overlaps = std::any_of(boxes.begin(), boxes.end(), [&](const model::ZoneBox& b) {
          return std::any_of(sub.boxes.begin(), sub.boxes.end(),
                             [&](const model::ZoneBox& o) { return model::boxes_overlap(b, o); });
        });
        if (overlaps) {
          joined = &sub;
          break;
        }
      }
      if (joined == nullptr) joined = &subs.emplace_back();
      joined->takes.insert(take);
      joined->boxes.insert(joined->boxes.end(), boxes.begin(), boxes.end());
      joined->keys.push_back(p);
    }
    for (const SubChain& sub : subs) {
      if (sub.keys.size() < 2) continue;
      links[sub.keys.front()] = std::nullopt;
      for (std::size_t i = 1; i < sub.keys.size(); ++i) links[sub.keys[i]] = static_cast<std::int64_t>(sub.keys[i - 1]);
    }
  }
  return links;
}

std::string group_blocks(const std::vector<Group>& groups,
                         const std::map<std::size_t, std::optional<std::int64_t>>& links) {
  const bool extended = !links.empty();
  // Every take value (absent counts) of each (layer, articulation).
  std::vector<std::pair<const Group*, std::set<std::optional<std::int64_t>>>> layer_takes;
  const auto takes_of = [&](const Group& g) -> std::set<std::optional<std::int64_t>>& {
    for (auto& [first, takes] : layer_takes) {
      const bool same_layer = first->key.layer.has_value() == g.key.layer.has_value() &&
                              (!g.key.layer || *first->key.layer == *g.key.layer);
      if (same_layer && first->key.articulation == g.key.articulation) return takes;
    }
    return layer_takes.emplace_back(&g, std::set<std::optional<std::int64_t>>{}).second;
  };
  for (const Group& g : groups) takes_of(g).insert(g.key.take);

  std::string out;
  for (std::size_t p = 0; p < groups.size(); ++p) {
    const Group& g = groups[p];
    std::vector<const qm::Json*> regions;
    for (const Row* row : g.rows) regions.push_back(row->region);
    std::string name = group_name(regions, g.key.layer, static_cast<std::int64_t>(p));
    if (g.key.take && takes_of(g).size() > 1) name += " RR" + std::to_string(*g.key.take);
    const auto link = links.find(p);
    qm::Json record = {{"exclusive", group_choke(regions)},
                       {"release_trigger", g.key.articulation == model::ARTICULATION_RELEASE},
                       {"round_robin", link != links.end()},
                       {"round_robin_link",
                        link != links.end() && link->second ? qm::Json(*link->second) : qm::Json(nullptr)}};
    out += encode_block(static_cast<std::int64_t>(BlockType::GROUP), static_cast<std::int64_t>(p),
                        qm::utf8_head(name, MAX_NAME_CHARS), build_group_payload(record, extended));
  }
  return out;
}

struct Samples {
  std::map<std::string, std::int64_t> index_by_source;                 // real path -> sample index
  std::unordered_map<const std::string*, std::int64_t> index_by_path;  // a zone's path -> sample index
  std::vector<std::int64_t> frames;                                    // by sample index
  std::string blocks;
  std::int64_t count = 0, copied = 0, reused = 0;
  bool any_copied = false;
};

[[noreturn]] void refuse_copy(const std::string& name, const std::string& why) {
  std::throw_with_nested(EXS24ExportError("Could not copy " + name + ": " + why));
}

// Picks the name in the samples folder and copies the source there (or takes
// the copy already there); answers the path the instrument references.
std::string copy_one(const std::string& path, const std::string& base, const fs::path& samples_dir,
                     std::set<std::string>& taken, const SampleClaims& claims, const model::FileKeys& sources,
                     Samples& samples, qm::AtomicBatch& copies) {
  fs::create_directories(samples_dir);
  std::string name = base;
  try {
    auto [picked, is_same_copy] =
        pick_sample_name(samples_dir.string(), base, path, taken, claims.own, claims.others, sources);
    name = picked;
    taken.insert(model::name_key(name));
    const fs::path target = samples_dir / name;
    if (is_same_copy) {
      ++samples.reused;
    } else {
      if (!model::is_audio_sample_path(path)) throw EXS24ExportError("Refusing to copy a non-audio file as a sample");
      // Through a temporary synced before it takes the name: a failed copy
      // never truncates a sample that the replaced instrument still
      // references. The batch shares one sync among many copies.
      copies.copy_file(path, target);
      ++samples.copied;
      samples.any_copied = true;
    }
    return target.string();
  } catch (const std::exception& e) {
    refuse_copy(name, e.what());
  }
}

}  // namespace

qm::Json export_exs24(const qm::Json& given, const std::string& out_path, const ExportOptions& options,
                      qm::Json* owned) {
  // An EXS24 zone as written here tracks a semitone a key: one key's region keeps its pitch in its root and tune, a wider
  // one is named.
  std::optional<qm::Json> folded;
  std::int64_t tracking_lost = 0;
  const qm::Json& regions = model::key_tracking_folded(given, owned, folded, tracking_lost);
  check_samples_dir_name(options.samples_dir_name);
  std::unordered_map<std::string, bool> paths;  // a path named, and whether it is a file
  const std::vector<Item> usable = resolve_items(regions, options, paths);
  if (usable.empty()) throw EXS24ExportError("No region has a resolved audio file to export");
  const std::int64_t resolved_count = static_cast<std::int64_t>(usable.size());
  // Both sides lvalues: a temporary on one would copy the whole list.
  static const qm::Json no_regions = qm::Json::array();
  model::FileKeys source_ids = model::source_keys(regions.is_array() ? regions : no_regions);
  for (const auto& [path, is_file] : paths) {
    if (!is_file) continue;
    const model::FileKeys keys = model::file_keys(path);
    source_ids.insert(keys.begin(), keys.end());
  }

  // The legato rows go where they lie: each kept row still names its item.
  std::vector<Row> rows = model::classify_for_export(usable, RegionOf{});
  std::erase_if(rows, [](const Row& row) {
    return row.articulation == model::ARTICULATION_LEGATO_UP || row.articulation == model::ARTICULATION_LEGATO_DOWN;
  });
  const std::int64_t legato_skipped = resolved_count - static_cast<std::int64_t>(rows.size());
  if (rows.empty()) {
    throw EXS24ExportError("Only legato regions have audio, and EXS24 as written here has no legato trigger");
  }

  // The groups, then each zone as what its writing reads: the rows, one for
  // every zone, go before the samples are copied and the zones written.
  std::vector<Zone> zones;
  std::size_t group_count = 0;
  std::int64_t release_groups = 0, round_robin_groups = 0;
  std::string groups_bytes;
  {
    std::vector<std::size_t> group_of_row;
    const std::vector<Group> groups = gather_groups(rows, group_of_row);
    const auto links = rotation_links(groups);
    groups_bytes = group_blocks(groups, links);
    group_count = groups.size();
    for (const Group& g : groups) release_groups += g.key.articulation == model::ARTICULATION_RELEASE ? 1 : 0;
    round_robin_groups = static_cast<std::int64_t>(links.size());
    zones.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      zones.push_back({rows[i].region, rows[i].item->path, group_of_row[i]});
  }
  std::vector<Row>().swap(rows);

  const fs::path out = fs::absolute(out_path).lexically_normal();
  const fs::path out_dir = out.parent_path();
  fs::create_directories(out_dir);
  const std::string instrument_name = qm::truthy(options.instrument_name) ? text_of(options.instrument_name)
                                                                          : out.stem().string();
  const fs::path samples_dir = out_dir / options.samples_dir_name;
  if (options.copy_samples) fs::create_directories(samples_dir);
  // Temporaries of an export killed in these folders go before new ones come.
  qm::sweep_stale_temporaries(out_dir);
  qm::sweep_stale_temporaries(samples_dir);
  const bool may_copy = options.copy_samples || (options.must_copy_under && !options.must_copy_under->empty());
  const SampleClaims claims = may_copy ? sample_claims(out_dir.string(), out.string())
                                       : SampleClaims{{}, std::set<std::string>{}};

  std::vector<std::string> warnings;
  std::set<std::string> taken;
  Samples samples;
  // Copies still pending when the export fails are removed with the batch.
  qm::AtomicBatch copies;
  const std::string ephemeral_root =
      options.must_copy_under && !options.must_copy_under->empty() ? qm::real_path(*options.must_copy_under) + "/" : "";
  for (const Zone& zone : zones) {
    const std::string& path = *zone.path;
    if (samples.index_by_path.count(&path) != 0) continue;
    const std::string source = qm::real_path(fs::absolute(path).string());
    const auto [known, fresh] = samples.index_by_source.try_emplace(source, samples.count);
    samples.index_by_path.emplace(&path, known->second);
    if (!fresh) continue;
    const std::string base = fs::path(path).filename().string();
    const std::string ext = extension_of(base);
    if (std::find(AUDIO_EXTS.begin(), AUDIO_EXTS.end(), qm::to_lower(ext)) == AUDIO_EXTS.end()) {
      warnings.push_back(base + ": EXS24 references audio in place; Logic may not read " + ext + ".");
    }
    const bool ephemeral = !ephemeral_root.empty() && source.starts_with(ephemeral_root);
    if (ephemeral && !options.copy_samples) {
      warnings.push_back(base +
                         ": linked export cannot point at a baked loop crossfade (the temp file is deleted after "
                         "export) \u2014 copied instead.");
    }
    const std::string referenced = options.copy_samples || ephemeral
                                       ? copy_one(path, base, samples_dir, taken, claims, source_ids, samples, copies)
                                       : path;
    bool readable = true;
    const qm::Json info = audio_info(path, &readable);
    if (!readable) {
      warnings.push_back(base + ": the audio file could not be read; its length and format were written as unknown.");
    }
    SampleFacts facts;
    facts.path = referenced;
    // A copy in a staging folder is recorded where it is published.
    if (options.published_dir && referenced.starts_with(out_dir.string() + "/"))
      facts.path = (fs::path(*options.published_dir) / fs::relative(referenced, out_dir)).string();
    facts.frames = info.at("frames").get<std::int64_t>();
    facts.sample_rate = info.at("sample_rate").get<std::int64_t>();
    facts.bit_depth = info.at("bit_depth").get<std::int64_t>();
    facts.channels = info.at("channels").get<std::int64_t>();
    facts.byte_size = static_cast<std::int64_t>(fs::file_size(path));
    samples.frames.push_back(facts.frames);
    samples.blocks += encode_block(static_cast<std::int64_t>(BlockType::SAMPLE), samples.count,
                                   fs::path(referenced).filename().string(), build_sample_payload(facts));
    ++samples.count;
  }

  const std::string instrument_block =
      encode_block(static_cast<std::int64_t>(BlockType::INSTRUMENT), 0, instrument_name,
                   build_instrument_payload(static_cast<std::int64_t>(zones.size()),
                                            static_cast<std::int64_t>(group_count), samples.count));
  // Each zone is written to the file as it is made: an instrument of
  // thousands of zones is never held whole beside its records. The
  // instrument names its samples only once they are all on disk: their
  // copies are committed once its bytes are written, before it takes its
  // name, and a zone refused on the way takes them back with it.
  qm::atomic_write_fd(out, [&](int fd) {
    constexpr std::size_t kPiece = 64 * 1024;
    std::string piece = instrument_block + groups_bytes;
    for (std::size_t i = 0; i < zones.size(); ++i) {
      const qm::Json& region = *zones[i].region;
      const std::string& path = *zones[i].path;
      const std::int64_t sample = samples.index_by_path.at(&path);
      std::string zone_name;
      if (const qm::Json* v = qm::find_key(region, "regionName"); v != nullptr && qm::truthy(*v)) {
        zone_name = text_of(*v);
      } else if (const qm::Json* n = qm::find_key(region, "name"); n != nullptr && qm::truthy(*n)) {
        zone_name = text_of(*n);
      } else {
        zone_name = stem_of(fs::path(path).filename().string());
      }
      zone_name = qm::utf8_head(zone_name, MAX_NAME_CHARS);
      bool loop_dropped = false;
      const std::string payload = build_zone_payload(region, static_cast<std::int64_t>(zones[i].group), sample,
                                                     samples.frames.at(static_cast<std::size_t>(sample)),
                                                     &loop_dropped);
      if (loop_dropped)
        warnings.push_back(zone_name + ": loop points lie outside the sample file; exported without a loop.");
      piece +=
          encode_block(static_cast<std::int64_t>(BlockType::ZONE), static_cast<std::int64_t>(i), zone_name, payload);
      if (piece.size() >= kPiece) {
        qm::write_piece_to(fd, out, piece);
        piece.clear();
      }
    }
    qm::write_piece_to(fd, out, piece);
    qm::write_piece_to(fd, out, samples.blocks);
    copies.commit();
  });

  const std::int64_t skipped = (regions.is_array() ? static_cast<std::int64_t>(regions.size()) : 0) - resolved_count;
  if (skipped != 0)
    warnings.push_back(std::to_string(skipped) + " region(s) had no resolved audio file and were skipped.");
  if (legato_skipped != 0) {
    warnings.push_back(std::to_string(legato_skipped) +
                       " legato region(s) were left out: EXS24 as written here has no legato trigger, so they would "
                       "sound on every note.");
  }
  // Written as one instrument of plain groups: every articulation sounds.
  if (auto keyswitches = model::keyswitch_loss_warning("EXS24 as written here", regions))
    warnings.push_back(std::move(*keyswitches));
  // The groups' envelope offsets stay zero: the instrument's own envelope plays.
  if (auto envelope = model::amp_envelope_loss_warning("EXS24 as written here", regions))
    warnings.push_back(std::move(*envelope));
  for (std::string& w : model::voice_loss_warnings("EXS24 as written here", regions, {true, false, false, false}))
    warnings.push_back(std::move(w));
  if (auto tracking = model::key_tracking_loss_warning("EXS24 as written here", tracking_lost))
    warnings.push_back(std::move(*tracking));
  if (auto w = model::midi_range_warning("EXS24", model::outside_midi_range(regions)))
    warnings.push_back(std::move(*w));
  // A zone's volume is a whole dB from -96 to +24: one past that range by
  // more than half a step is written at its nearest end, and named.
  {
    std::int64_t past = 0;
    if (regions.is_array())
      for (const qm::Json& region : regions) {
        const qm::Json* volume = qm::find_key(region, "volume");
        if (volume != nullptr && volume->is_number() && std::isfinite(volume->get<double>()) &&
            (volume->get<double>() < -96.5 || volume->get<double>() > 24.5))
          ++past;
      }
    if (past > 0)
      warnings.push_back("EXS24 holds a zone volume of -96 to +24 dB: " + std::to_string(past) +
                         " region(s) were written at the nearest end of it.");
  }
  if (auto wide = model::wide_sources_warning("EXS24 as written here", regions)) warnings.push_back(std::move(*wide));

  qm::Json result = qm::Json::object();
  result["path"] = out.string();
  result["instrument_name"] = instrument_name;
  result["samples_dir"] = options.copy_samples || samples.any_copied ? qm::Json(samples_dir.string())
                                                                     : qm::Json(nullptr);
  result["size_bytes"] = static_cast<std::int64_t>(fs::file_size(out));
  result["zones"] = static_cast<std::int64_t>(zones.size());
  result["groups"] = static_cast<std::int64_t>(group_count);
  result["samples"] = samples.count;
  result["regions_exported"] = static_cast<std::int64_t>(zones.size());
  result["regions_skipped"] = skipped;
  result["samples_copied"] = samples.copied;
  result["samples_reused"] = samples.reused;
  result["link_only"] = !options.copy_samples;
  result["release_groups"] = release_groups;
  result["round_robin_groups"] = round_robin_groups;
  result["legato_regions_skipped"] = legato_skipped;
  result["warnings"] = warnings;
  result["hardware_verified"] = false;
  return result;
}

}  // namespace qm::formats::exs24
