#include "formats/kontakt/kontakt_v3_export.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/background_release.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "formats/kontakt/kontakt_v3.hpp"
#include "formats/kontakt/kontakt_v3_copy.hpp"
#include "formats/kontakt/kontakt_v3_groups.hpp"
#include "formats/kontakt/kontakt_v3_rr.hpp"
#include "formats/kontakt/kontakt_v3_zones.hpp"
#include "model/midi_range.hpp"
#include "model/wide_sources.hpp"
#include "model/amp_envelope.hpp"
#include "model/key_tracking.hpp"
#include "model/export_plan.hpp"
#include "model/region_schema.hpp"
#include "model/span_writer.hpp"

namespace qm::formats::kontakt {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FORMAT_NAME = "Kontakt v3";

struct RegionOf {
  const qm::Json& operator()(const ExportItem& item) const { return *item.region; }
};

// (position, voice, envelope rank): the sort order of the Groups.
struct GroupKey {
  std::int64_t position = 0;
  std::optional<std::int64_t> voice;
  std::size_t envelope = 0;
  auto tie() const { return std::make_tuple(position, voice.has_value(), voice.value_or(0), envelope); }
  bool operator<(const GroupKey& o) const { return tie() < o.tie(); }
};

// Envelope values in order of first appearance; equal values share a rank.
class EnvelopeRanks {
 public:
  std::size_t rank(const qm::Json& envelope) {
    const std::string key = envelope.dump();
    auto [it, fresh] = ranks_.emplace(key, values_.size());
    if (fresh) values_.push_back(envelope);
    return it->second;
  }
  std::size_t size() const { return values_.size(); }
  const qm::Json& value(std::size_t rank) const { return values_.at(rank); }

 private:
  std::map<std::string, std::size_t> ranks_;
  std::vector<qm::Json> values_;
};

std::optional<std::int64_t> voice_key(const qm::Json& region) {
  const std::int64_t choke = choke_of(region);
  return choke != 0 ? std::optional<std::int64_t>(choke) : std::nullopt;
}

std::optional<std::string> default_resolve(const qm::Json& region) {
  const qm::Json* path = qm::find_key(region, "absolute_path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  std::string text = path->get<std::string>();
  // A relative path would be taken against whatever folder the backend runs
  // in: no file is safer than a guessed one.
  if (text.empty() || !fs::path(text).is_absolute()) return std::nullopt;
  return text;
}

// Each path a region names, and whether it is a file: an instrument of
// thousands of zones plays a few hundred files.
using NamedPaths = std::unordered_map<std::string, bool>;

std::vector<ExportItem> usable_items(const qm::Json& regions, const ResolvePath& resolve_path, NamedPaths& paths) {
  std::vector<ExportItem> items;
  if (!regions.is_array()) return items;
  for (const qm::Json& region : regions) {
    std::optional<std::string> path = resolve_path ? resolve_path(region) : default_resolve(region);
    if (!path || path->empty()) continue;
    auto [it, fresh] = paths.try_emplace(std::move(*path), false);
    if (fresh) {
      std::error_code ec;
      it->second = fs::is_regular_file(it->first, ec);
    }
    if (!it->second) continue;
    items.push_back({&region, &it->first});
  }
  return items;
}

model::FileKeys source_ids_of(const qm::Json& regions, const NamedPaths& paths) {
  // Both sides lvalues: a temporary on one would copy the whole list.
  static const qm::Json no_regions = qm::Json::array();
  model::FileKeys ids = model::source_keys(regions.is_array() ? regions : no_regions);
  for (const auto& [path, is_file] : paths) {
    if (!is_file) continue;
    const model::FileKeys keys = model::file_keys(path);
    ids.insert(keys.begin(), keys.end());
  }
  return ids;
}

std::int64_t cycle_length(const ExportRows& rows) {
  std::map<model::ExportChain, std::set<std::int64_t>> takes_of;
  for (const auto& row : rows) {
    if (row.in_round_robin) takes_of[row.chain].insert(row.round_robin);
  }
  std::int64_t takes = 1;
  for (const auto& [chain, takes_here] : takes_of)
    takes = std::max(takes, static_cast<std::int64_t>(takes_here.size()));
  return takes;
}

RoundRobinPlan plan_of(const std::vector<ExportItem>& usable, const ExportRows& rows, std::int64_t takes) {
  if (takes > 1) return round_robin_plan(usable, rows, takes);
  model::NoteOnPlan<ExportItem> kept = model::note_on_export_plan(usable, RegionOf{}, FORMAT_NAME);
  RoundRobinPlan plan;
  for (const ExportItem* item : kept.kept) plan.plan.push_back({item, {0}});
  plan.warnings = std::move(kept.report.warnings);
  return plan;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : std::string(sep)) + parts[i];
  return out;
}

fs::path instrument_path(const std::string& out_path) {
  fs::path path = fs::absolute(out_path).lexically_normal();
  if (path.filename().empty()) path = path.parent_path();
  if (!qm::to_lower(path.filename().string()).ends_with(".nki")) path += ".nki";
  return path;
}

std::string instrument_name_of(const qm::Json& instrument_name, const fs::path& out) {
  if (qm::truthy(instrument_name)) {
    return instrument_name.is_string() ? instrument_name.get<std::string>() : qm::value_text(instrument_name);
  }
  return out.stem().string();
}

struct Layout {
  std::map<GroupKey, std::int64_t> group_of_key;
  std::string xml;
};

std::vector<GroupKey> group_keys(const std::vector<PlanEntry>& plan, EnvelopeRanks& ranks) {
  std::set<GroupKey> keys;
  for (const PlanEntry& entry : plan) {
    const qm::Json& region = *entry.item->region;
    const std::size_t rank = ranks.rank(envelope_of(region));
    for (std::int64_t position : entry.positions) keys.insert({position, voice_key(region), rank});
  }
  return {keys.begin(), keys.end()};
}

Layout several_groups(std::string xml, const std::vector<GroupKey>& keys, const EnvelopeRanks& ranks,
                      const std::string& name, std::int64_t takes) {
  Layout layout;
  std::map<std::int64_t, std::int64_t> voice_index;
  qm::Json voice_groups = qm::Json::array();
  qm::Json specs = qm::Json::array();
  for (const GroupKey& key : keys) {
    std::string label = name;
    if (takes > 1) label += " RR" + std::to_string(key.position + 1);
    std::int64_t voice = -1;
    if (key.voice) {
      auto [it, fresh] = voice_index.emplace(*key.voice, static_cast<std::int64_t>(voice_index.size()) + 1);
      if (fresh) voice_groups.push_back({it->second, "Choke " + std::to_string(*key.voice), *key.voice - 1});
      voice = it->second;
      label += " Choke " + std::to_string(*key.voice);
    }
    if (ranks.size() > 1) label += " Env " + std::to_string(key.envelope + 1);
    layout.group_of_key[key] = static_cast<std::int64_t>(specs.size());
    specs.push_back({{"name", label},
                     {"position", takes > 1 ? qm::Json(key.position) : qm::Json(nullptr)},
                     {"voice", voice},
                     {"envelope", ranks.value(key.envelope)}});
  }
  layout.xml = splice_groups(xml, specs, voice_groups);
  return layout;
}

Layout single_group(std::string xml, const std::vector<GroupKey>& keys, const EnvelopeRanks& ranks) {
  Layout layout;
  for (const GroupKey& key : keys) layout.group_of_key[key] = 0;
  const qm::Json& envelope = ranks.value(0);
  if (!envelope.is_null()) {
    const std::size_t open = xml.find("<K2_Group ");
    const std::size_t close = open == std::string::npos ? std::string::npos : xml.find("</K2_Group>", open);
    if (close == std::string::npos) throw KontaktV3ExportError("Template is missing its <K2_Group>");
    xml = xml.substr(0, open) + set_envelope(xml.substr(open, close - open), envelope) + xml.substr(close);
  }
  layout.xml = std::move(xml);
  return layout;
}

struct ZoneEntry {
  std::int64_t group = 0;
  // The region the zone plays: the export's own record, or its copy with the
  // loop moved into the cut.
  const qm::Json* region = nullptr;
  std::optional<qm::Json> moved;
  std::string file_name;
  const qm::Json& played() const { return moved ? *moved : *region; }
};

// The place in `records` of a record that lies in it.
std::size_t record_of(const qm::Json& records, const qm::Json* record) {
  return static_cast<std::size_t>(record - records.get_ref<const qm::Json::array_t&>().data());
}

struct Copies {
  std::vector<ZoneEntry> zones;
  // The PCM bytes of every sample copied, read once all are on disk.
  std::int64_t sample_bytes = 0;
};

// The names given to the samples, each held as the first zone that plays it
// or, for a copy that failed or that no zone plays, as its own text, and
// looked up by the hashes of their keys, each match compared whole: a bank's
// thousands of copies are named apart without a set of their keys' texts.
class SampleNames {
 public:
  explicit SampleNames(const std::vector<ZoneEntry>& zones) : zones_(zones) {}
  bool taken(const std::string& key) const {
    const auto [from, to] = by_hash_.equal_range(std::hash<std::string>{}(key));
    for (auto it = from; it != to; ++it)
      if (model::name_key(name(names_[it->second])) == key) return true;
    return false;
  }
  // `zone`: the first zone that plays the copy, if one does; `copied`: the
  // copy is made.
  void add(const std::string& name, std::optional<std::size_t> zone, bool copied) {
    Name held{kNone, kNone, copied};
    if (zone) {
      held.zone = *zone;
    } else {
      held.own = own_.size();
      own_.push_back(name);
    }
    by_hash_.emplace(std::hash<std::string>{}(model::name_key(name)), names_.size());
    names_.push_back(held);
  }
  // The PCM bytes of every copy made, read once all are on disk.
  std::int64_t copied_bytes(const fs::path& samples_dir) const {
    std::int64_t total = 0;
    for (const Name& n : names_)
      if (n.copied) total += pcm_bytes((samples_dir / name(n)).string());
    return total;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Name {
    std::size_t zone, own;
    bool copied;
  };
  const std::string& name(const Name& n) const { return n.zone != kNone ? zones_[n.zone].file_name : own_[n.own]; }
  const std::vector<ZoneEntry>& zones_;
  std::vector<Name> names_;
  std::vector<std::string> own_;
  std::unordered_multimap<std::size_t, std::size_t> by_hash_;
};

// `taken(key)`: a name key another sample of the export holds.
template <class Taken>
std::string sample_name(const PlanEntry& entry, const std::optional<CopyPlan>& plan, const fs::path& samples_dir,
                        const model::FileKeys& source_ids, const Taken& taken) {
  const std::string base = fs::path(*entry.item->path).stem().string();
  std::string name = base + ".wav";
  for (std::int64_t suffix = 1;; ++suffix) {
    const std::string dest = (samples_dir / name).string();
    if (!taken(model::name_key(name))) {
      const model::FileKeys keys = model::file_keys(dest);
      const bool clear =
          std::none_of(keys.begin(), keys.end(), [&](const auto& k) { return source_ids.count(k) != 0; });
      if (clear || (!plan && model::same_file(*entry.item->path, dest))) return name;
    }
    name = base + "_" + std::to_string(suffix) + ".wav";
  }
}

// Copies made durable this many at a time: one sync of the file system's
// journal per group instead of one per copy.
constexpr std::size_t COPY_GROUP = 64;

// The copies one export added to a shared samples folder, taken back when
// it fails: no instrument names them.
struct SharedAdded {
  std::vector<std::string> audio;  // keys of SharedKontaktSamples::made
  std::vector<std::string> files;  // their files
  // Those of them that were not there before: a file an earlier export left
  // (which its instruments may name) or a source used where it lies stays.
  std::vector<std::string> created;
};

Copies copy_samples(const std::vector<PlanEntry>& plan, const Layout& layout, const EnvelopeRanks& ranks,
                    const fs::path& samples_dir, const model::FileKeys& source_ids, std::vector<std::string>& warnings,
                    SharedKontaktSamples* shared, SharedAdded& added) {
  Copies copies;
  SampleNames used(copies.zones);
  const auto taken = [&](const std::string& key) {
    return shared != nullptr ? shared->names.count(key) != 0 : used.taken(key);
  };
  const auto take = [&](const std::string& name, std::optional<std::size_t> zone, bool copied) {
    if (shared != nullptr) shared->names.insert(model::name_key(name));
    else used.add(name, zone, copied);
  };
  // The files this instrument's zones name, each once, for its header's
  // total of sample bytes.
  std::unordered_set<std::string> played;
  EnvelopeRanks lookup = ranks;
  // The batch never commits by itself: a failed commit loses every copy of
  // its group, so it fails the export instead of passing for the warning of
  // one copy. Copies still pending when the export fails are removed.
  qm::AtomicBatch batch(std::numeric_limits<std::size_t>::max());
  std::size_t pending = 0;
  std::size_t zones = 0;
  for (const PlanEntry& entry : plan) zones += entry.positions.size();
  copies.zones.reserve(zones);
  // The file made for each source and span: regions that play the same
  // audio (a bank's zones sharing a sample) share one file, its loop moved
  // for each region as the cut asks.
  std::unordered_map<std::string, std::string> own_made;
  std::unordered_map<std::string, std::string>& made = shared != nullptr ? shared->made : own_made;
  for (const PlanEntry& entry : plan) {
    if (pending == COPY_GROUP) {
      batch.commit();
      pending = 0;
    }
    const std::string& path = *entry.item->path;
    const std::string shown = fs::path(path).filename().string();
    std::optional<CopyPlan> copy;
    try {
      copy = copy_plan(path, *entry.item->region);
    } catch (const std::exception& e) {
      warnings.push_back(shown + ": could not copy \u2014 " + e.what());
      continue;
    }
    std::string audio = path;
    if (copy) {
      for (const std::int64_t v : {copy->start, copy->end, copy->fades.first, copy->fades.second})
        audio += '\n' + std::to_string(v);
      audio += '\n' + copy->subtype;
    }
    if (const auto made_file = made.find(audio); made_file != made.end()) {
      const qm::Json& region = *entry.item->region;
      std::optional<qm::Json> moved;
      if (copy && copy->looping && copy->start != 0) {
        moved = region;
        (*moved)["loop_start"] = std::max<std::int64_t>(0, qm::strict_int(region.at("loop_start")) - copy->start);
        (*moved)["loop_end"] = std::max<std::int64_t>(0, qm::strict_int(region.at("loop_end")) - copy->start);
      }
      const std::size_t rank = lookup.rank(envelope_of(region));
      if (!entry.positions.empty()) played.insert(made_file->second);
      for (std::int64_t position : entry.positions)
        copies.zones.push_back(
            {layout.group_of_key.at({position, voice_key(region), rank}), &region, moved, made_file->second});
      continue;
    }
    const std::string name = sample_name(entry, copy, samples_dir, source_ids, taken);
    const fs::path dest = samples_dir / name;
    std::optional<qm::Json> moved;
    std::error_code exists_ec;
    const bool existed = shared != nullptr && fs::exists(fs::symlink_status(dest, exists_ec));
    try {
      moved = copy_sample(path, dest.string(), *entry.item->region, copy, &batch);
    } catch (const std::exception& e) {
      // A full disk fails the whole set: every later copy would be lost too.
      if (qm::disk_full(e)) throw;
      take(name, std::nullopt, false);
      warnings.push_back(shown + ": could not copy \u2014 " + e.what());
      continue;
    }
    ++pending;
    if (shared != nullptr) {
      added.audio.push_back(audio);
      added.files.push_back(name);
      if (!existed) added.created.push_back(name);
    }
    made.emplace(std::move(audio), name);
    const qm::Json& region = *entry.item->region;
    const std::size_t rank = lookup.rank(envelope_of(region));
    take(name, entry.positions.empty() ? std::nullopt : std::optional<std::size_t>(copies.zones.size()), true);
    if (!entry.positions.empty()) played.insert(name);
    for (std::int64_t position : entry.positions) {
      copies.zones.push_back({layout.group_of_key.at({position, voice_key(region), rank}), &region, moved, name});
    }
  }
  // Every sample is on disk under its name before the instrument names it.
  batch.commit();
  if (shared == nullptr) {
    copies.sample_bytes = used.copied_bytes(samples_dir);
  } else {
    for (const std::string& file : added.files) shared->bytes.emplace(file, pcm_bytes((samples_dir / file).string()));
    for (const std::string& file : played) copies.sample_bytes += shared->bytes.at(file);
  }
  std::stable_sort(copies.zones.begin(), copies.zones.end(),
                   [](const ZoneEntry& a, const ZoneEntry& b) { return a.group < b.group; });
  return copies;
}

}  // namespace

std::string kontakt_v3_samples_folder_name(const std::string& out_path) {
  return instrument_path(out_path).stem().string() + " Samples";
}

KontaktV3ExportResult export_kontakt_v3(const qm::Json& given, const std::string& out_path,
                                        const qm::Json& instrument_name, std::string_view mode,
                                        const ResolvePath& resolve_path, const fs::path& template_file, qm::Json* owned,
                                        SharedKontaktSamples* shared) {
  if (mode != "patch_and_samples") {
    throw KontaktV3ExportError("mode " + qm::quoted(mode) + " is not implemented yet \u2014 only 'patch_and_samples'");
  }
  // A zone tracks a semitone a key here: one key's zone keeps its pitch in
  // its root and tune, a wider one is named.
  std::optional<qm::Json> folded;
  std::int64_t tracking_lost = 0;
  const qm::Json& regions = model::key_tracking_folded(given, owned, folded, tracking_lost);
  // A Group's envelope as written here has four stages, and no pitch
  // envelope, filter or sends.
  std::vector<std::string> voice_losses = model::voice_loss_warnings("Kontakt v3 as written here", regions, {});
  std::optional<std::string> midi_fitted = model::midi_range_warning("Kontakt v3", model::outside_midi_range(regions));
  NamedPaths paths;
  const std::vector<ExportItem> usable = usable_items(regions, resolve_path, paths);
  if (usable.empty()) throw KontaktV3ExportError("No region has a resolved audio file to export");
  model::FileKeys source_ids = source_ids_of(regions, paths);
  if (shared != nullptr) source_ids.insert(shared->source_ids.begin(), shared->source_ids.end());
  ExportRows rows = model::classify_for_export(usable, RegionOf{});
  const std::int64_t takes = cycle_length(rows);
  // The rows are read no more once the takes are counted, unless a round
  // robin is planned from them (the note-on plan classifies its own): a row
  // for every zone goes before the plan and the zones are made.
  if (takes <= 1) ExportRows().swap(rows);
  const RoundRobinPlan plan = plan_of(usable, rows, takes);
  ExportRows().swap(rows);
  if (plan.plan.empty()) {
    throw KontaktV3ExportError("Nothing Kontakt v3 can play at note-on: " + join(plan.warnings, " "));
  }

  // The template is read before any folder is made: an export refused for
  // want of it leaves nothing behind.
  const auto [header, template_xml] = load_template(template_file.empty() ? template_path() : template_file);
  const fs::path out = instrument_path(out_path);
  fs::create_directories(out.parent_path());
  const std::string name = instrument_name_of(instrument_name, out);
  const std::string samples_folder_name = shared != nullptr ? shared->folder_name
                                                            : kontakt_v3_samples_folder_name(out.string());
  const fs::path samples_dir = out.parent_path() / samples_folder_name;
  std::error_code exists_ec;
  const bool fresh_samples_dir = !fs::exists(fs::symlink_status(samples_dir, exists_ec));
  fs::create_directories(samples_dir);
  std::vector<std::string> warnings = plan.warnings;
  // The groups are written without start criteria: every articulation sounds.
  if (auto keyswitches = model::keyswitch_loss_warning("Kontakt v3 as written here", regions))
    warnings.push_back(std::move(*keyswitches));
  if (auto tracking = model::key_tracking_loss_warning("Kontakt v3 as written here", tracking_lost))
    warnings.push_back(std::move(*tracking));
  if (auto wide = model::wide_sources_warning("Kontakt v3 as written here", regions))
    warnings.push_back(std::move(*wide));
  if (auto longer = envelope_limit_warning(regions)) warnings.push_back(std::move(*longer));
  for (std::string& w : voice_losses) warnings.push_back(std::move(w));
  if (midi_fitted) warnings.push_back(std::move(*midi_fitted));
  std::size_t zone_count = 0;
  SharedAdded added;
  try {
    // Temporaries of an export killed in these folders go before new ones
    // come: a shared folder's once, before its first instrument.
    if (shared == nullptr || !shared->swept) {
      qm::sweep_stale_temporaries(out.parent_path());
      qm::sweep_stale_temporaries(samples_dir);
      if (shared != nullptr) shared->swept = true;
    }

    const std::string named = splice_names(template_xml, name);
    EnvelopeRanks ranks;
    const std::vector<GroupKey> keys = group_keys(plan.plan, ranks);
    const bool several = takes > 1 || ranks.size() > 1 ||
                         std::any_of(keys.begin(), keys.end(), [](const GroupKey& k) { return k.voice.has_value(); });
    Layout layout = several ? several_groups(named, keys, ranks, name, takes) : single_group(named, keys, ranks);

    Copies copies = copy_samples(plan.plan, layout, ranks, samples_dir, source_ids, warnings, shared, added);
    if (copies.zones.empty()) throw KontaktV3ExportError("No sample could be copied into the Samples folder");
    const std::int64_t sample_bytes = copies.sample_bytes;
    // The instrument's text is compressed as it is written, its zones one
    // piece after another: a large instrument's text is never held whole.
    // The head is the layout's own text cut at the zones (a layout of
    // hundreds of groups is not copied once more), the tail a copy.
    const auto [head_part, tail_part] = zones_split(layout.xml);
    std::string tail(tail_part);
    layout.xml.resize(head_part.size());
    std::string& head = layout.xml;
    if (!set_first_sample_total(head, sample_bytes) && !set_first_sample_total(tail, sample_bytes))
      throw KontaktV3ExportError("Template is missing numBytesSamplesTotal");
    const auto zones = static_cast<std::int64_t>(copies.zones.size());
    check_repack_limits(header, zones, sample_bytes);
    // Records handed over go once their last zone is made, their room given
    // back a few thousand at a time, so that the stream grows as they go.
    std::vector<std::uint32_t> zones_left;
    if (owned != nullptr && owned->is_array() && !owned->empty()) {
      zones_left.assign(owned->size(), 0);
      for (const ZoneEntry& z : copies.zones) ++zones_left[record_of(*owned, z.region)];
    }
    qm::ReturnFreedMemoryEvery returns;
    Level9Stream stream;
    stream.add(head);
    std::string piece;
    for (std::size_t i = 0; i < copies.zones.size(); ++i) {
      ZoneEntry& z = copies.zones[i];
      piece += zone_xml(static_cast<std::int64_t>(i), z.played(), samples_folder_name, z.file_name, z.group);
      z.moved.reset();
      if (!zones_left.empty()) {
        const std::size_t at = record_of(*owned, z.region);
        if (--zones_left[at] == 0) {
          (*owned)[at] = qm::Json();
          returns.count();
        }
      }
      if (piece.size() >= (std::size_t{64} << 10)) {
        stream.add(piece);
        piece.clear();
      }
    }
    stream.add(piece);
    stream.add(tail);
    const std::string compressed = stream.finish();
    const std::string packed_head = packed_header(header, compressed.size(), zones, sample_bytes);
    // The header holds 65535 zones, but the v3 reader refuses XML past its
    // limit: an instrument it cannot load again is refused here.
    if (stream.text_size() > V3_XML_MAX_BYTES) {
      throw KontaktV3ExportError(std::to_string(copies.zones.size()) + " zones make " +
                                 std::to_string(stream.text_size()) + " bytes of instrument XML, more than the " +
                                 std::to_string(V3_XML_MAX_BYTES) + " bytes a Kontakt v3 instrument is read back with");
    }
    // The header and the stream written as they are, not joined into one
    // more copy of the stream.
    qm::atomic_write(out, {packed_head, compressed});
    zone_count = copies.zones.size();
  } catch (...) {
    // A failed export takes back the samples folder it made, or in a shared
    // one the copies it added, which no instrument names.
    std::error_code ignored;
    if (fresh_samples_dir) {
      fs::remove_all(samples_dir, ignored);
    } else {
      for (const std::string& file : added.created) fs::remove(samples_dir / file, ignored);
    }
    if (shared != nullptr) {
      for (const std::string& audio : added.audio) shared->made.erase(audio);
      for (const std::string& file : added.files) {
        shared->bytes.erase(file);
        shared->names.erase(model::name_key(file));
      }
    }
    throw;
  }
  return KontaktV3ExportResult{out.string(), samples_dir.string(), static_cast<std::int64_t>(zone_count),
                               std::move(warnings)};
}

}  // namespace qm::formats::kontakt
