#include "formats/x7l/x7l_export.hpp"

#include <algorithm>
#include <filesystem>
#include <list>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "common/background_release.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/x7l/x7l_file.hpp"
#include "formats/x7l/x7l_keybank.hpp"
#include "formats/x7l/x7l_mute.hpp"
#include "formats/x7l/x7l_rewrite.hpp"
#include "formats/x7l/x7l_target.hpp"
#include "formats/x7l/x7l_voicing.hpp"
#include "model/midi_range.hpp"
#include "model/amp_envelope.hpp"
#include "model/region_schema.hpp"
#include "model/wide_sources.hpp"
#include "model/dither.hpp"
#include "model/export_plan.hpp"
#include "model/key_tracking.hpp"
#include "model/merged_presets.hpp"
#include "model/sf2_region.hpp"
#include "model/span_writer.hpp"

namespace qm::formats::x7l {

namespace {

constexpr std::uint64_t COPY_CHUNK = std::uint64_t{4} << 20;

std::string be32_bytes(std::uint64_t v) {
  return {static_cast<char>((v >> 24) & 0xFF), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>(v & 0xFF)};
}
std::string le32_bytes(std::uint64_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>((v >> 24) & 0xFF)};
}

bool shares(const model::FileKeys& a, const model::FileKeys& b) {
  return std::any_of(a.begin(), a.end(), [&](const model::FileKey& k) { return b.count(k) != 0; });
}

// One audio file and the regions that play it.
struct Group {
  model::FileKeys keys;
  std::vector<std::size_t> members;  // positions in the usable regions
  ChannelPlan plan;
  qm::Json down = 0, up = 0;
};

// Everything known before a sample is read: the regions, their files and
// the key banks, from the files' headers. The regions are the records the
// export was given, where they lie: a bank's records are not held twice.
struct ExportPlan {
  std::vector<const qm::Json*> usable;
  // Each region's audio file as text, held once per file: a bank's regions
  // name a few hundred files thousands of times.
  std::vector<std::string> files;
  std::vector<std::uint32_t> file_of;
  const std::string& path(std::size_t region) const { return files[file_of[region]]; }
  std::vector<std::size_t> group_of;
  std::vector<Group> groups;
  std::vector<std::string> keybanks;
  std::vector<Zone> zones;  // what each region plays, as the element limits are compared
  std::uint64_t pcm_bytes = 0;
  std::set<std::int64_t> rates;
  std::int64_t converted = 0, loops_dropped = 0;
  std::int64_t louder = 0, silenced = 0, detuned = 0;  // regions a key bank holds further than half a step away
  std::vector<std::string> warnings;                   // the note-on plan's
};

std::string path_text(const qm::Json& value) {
  return value.is_string() ? value.get<std::string>() : qm::value_text(value);
}

std::vector<const qm::Json*> usable_regions(const qm::Json& regions, const X7LExportOptions& options,
                                            ExportPlan& plan) {
  const auto resolve = [&](const qm::Json& region) -> qm::Json {
    if (options.resolve_path) return options.resolve_path(region);
    const qm::Json* path = qm::find_key(region, "absolute_path");
    return path == nullptr ? qm::Json(nullptr) : *path;
  };
  std::vector<const qm::Json*> with_audio;
  if (regions.is_array()) {
    for (const qm::Json& region : regions) {
      if (qm::truthy(resolve(region))) with_audio.push_back(&region);
    }
  }
  if (with_audio.empty()) throw X7LExportError("No region has a resolved audio file to export");
  const auto note_on = model::note_on_export_plan(
      with_audio, [](const qm::Json* region) -> const qm::Json& { return *region; }, "X7L");
  std::vector<const qm::Json*> kept;
  kept.reserve(note_on.kept.size());
  for (const qm::Json* const* region : note_on.kept) kept.push_back(*region);
  if (kept.empty()) {
    throw X7LExportError(fmt::format("Nothing X7L can play at note-on: {}", fmt::join(note_on.report.warnings, " ")));
  }
  plan.warnings = note_on.report.warnings;
  // Key banks have no exclusive class; a performance's elements choke nothing.
  std::size_t choked = 0;
  for (const qm::Json* region : kept) {
    const qm::Json* choke = qm::find_key(*region, "chokeGroup");
    if (choke != nullptr && choke->is_number() && choke->get<double>() >= 1.0) ++choked;
  }
  if (choked != 0)
    plan.warnings.push_back(std::to_string(choked) +
                            " region(s) with a choke group were written without it: an X7L waveform has none.");
  std::unordered_map<std::string, std::uint32_t> known;
  plan.file_of.reserve(kept.size());
  for (const qm::Json* region : kept) {
    const auto [at, fresh] = known.emplace(path_text(resolve(*region)), static_cast<std::uint32_t>(plan.files.size()));
    if (fresh) plan.files.push_back(at->first);
    plan.file_of.push_back(at->second);
  }
  return kept;
}

void group_by_file(ExportPlan& plan) {
  for (std::size_t i = 0; i < plan.usable.size(); ++i) {
    model::FileKeys keys = model::file_keys(plan.path(i));
    auto found =
        std::find_if(plan.groups.begin(), plan.groups.end(), [&](const Group& g) { return shares(g.keys, keys); });
    if (found == plan.groups.end()) {
      plan.groups.push_back({std::move(keys), {}, {}, 0, 0});
      found = plan.groups.end() - 1;
    } else {
      found->keys.insert(keys.begin(), keys.end());
    }
    found->members.push_back(i);
    plan.group_of.push_back(static_cast<std::size_t>(found - plan.groups.begin()));
  }
}

Zone zone_of(const qm::Json& region) {
  const model::ZoneBox box = model::zone_box(region);
  return {limit_mask(box.lokey, box.hikey), limit_mask(std::max<std::int64_t>(1, box.lovel), box.hivel)};
}

// A group planned from its regions and its file's header.
void plan_group(const ExportPlan& plan, Group& g) {
  std::vector<const qm::Json*> members;
  members.reserve(g.members.size());
  for (const std::size_t i : g.members) members.push_back(plan.usable[i]);
  const auto [down, up] = model::wave_transposition(std::span<const qm::Json* const>(members));
  g.down = down;
  g.up = up;
  g.plan = plan_wav_channels(plan.path(g.members.front()));
}

// Every group planned from its first region's file header, and every key
// bank built: the new DWFM item and the size of the new DWIM item are known
// before any sample is read, and the regions are read no more. Records of
// our own (`owned`, the list the usable regions lie in) are let go each
// once its key bank is built. A group is planned at its first region,
// before any of its records goes: the headers are read as the records
// before them go, not while all of them are held.
void plan_key_banks(ExportPlan& plan, qm::Json* owned) {
  qm::Json::array_t* records = owned != nullptr && owned->is_array() ? &owned->get_ref<qm::Json::array_t&>() : nullptr;
  // They lie in the arenas of the threads that read the request, which
  // the plan does not take from: they are let go off this thread, so that
  // the key banks' small blocks are not made of theirs, and their pages
  // given back now and then.
  qm::LetGoOffThread<qm::Json> let_go;
  plan.zones.reserve(plan.usable.size());
  for (std::size_t i = 0; i < plan.usable.size(); ++i) {
    Group& group = plan.groups[plan.group_of[i]];
    if (group.members.front() == i) plan_group(plan, group);
    const ChannelPlan& audio = group.plan;
    plan.rates.insert(audio.sample_rate);
    if (audio.converted_to_16bit) ++plan.converted;
    bool dropped = false;
    for (std::int64_t c = 0; c < audio.channels; ++c) {
      plan.keybanks.push_back(build_keybank(*plan.usable[i], audio.channels, audio.sample_rate, audio.frames,
                                            static_cast<std::int64_t>(plan.keybanks.size()) + 1, &dropped));
      plan.pcm_bytes += static_cast<std::uint64_t>(audio.frames) * 2;
    }
    if (dropped) ++plan.loops_dropped;
    const KeybankMoves moves = keybank_moves(*plan.usable[i]);
    plan.louder += moves.louder ? 1 : 0;
    plan.silenced += moves.silenced ? 1 : 0;
    plan.detuned += moves.detuned ? 1 : 0;
    plan.zones.push_back(zone_of(*plan.usable[i]));
    if (records != nullptr) {
      let_go.take(std::move((*records)[static_cast<std::size_t>(plan.usable[i] - records->data())]));
      plan.usable[i] = nullptr;
    }
  }
  if (records != nullptr) {
    let_go.finish();
    plan.usable = {};
    *owned = qm::Json();
    qm::return_freed_memory();
  }
}

// The 16-bit channels of the groups whose later regions still need them,
// within a byte budget; the group used longest ago goes first.
class GroupCache {
 public:
  explicit GroupCache(std::uint64_t budget) : budget_(budget) {}
  const ChannelData* find(std::size_t group) {
    const auto it = entries_.find(group);
    if (it == entries_.end()) return nullptr;
    order_.remove(group);
    order_.push_back(group);
    return &it->second;
  }
  const ChannelData& put(std::size_t group, ChannelData data) {
    std::uint64_t size = 0;
    for (const std::string& b : data.blobs) size += b.size();
    sizes_[group] = size;
    held_ += size;
    order_.push_back(group);
    return entries_.emplace(group, std::move(data)).first->second;
  }
  void drop(std::size_t group) {
    if (entries_.erase(group) == 0) return;
    held_ -= sizes_[group];
    order_.remove(group);
  }
  void trim() {
    while (held_ > budget_ && !order_.empty()) drop(order_.front());
  }

 private:
  std::uint64_t budget_, held_ = 0;
  std::map<std::size_t, ChannelData> entries_;
  std::map<std::size_t, std::uint64_t> sizes_;
  std::list<std::size_t> order_;
};

// The new DWIM item, region by region: each group's file is read and
// reduced when a region needs it and is not kept.
class PcmWriter {
 public:
  PcmWriter(const ExportPlan& plan, const X7LExportOptions& options)
      : plan_(plan), options_(options), cache_(options.group_cache_bytes) {
    for (std::size_t i = 0; i < plan.group_of.size(); ++i) last_use_[plan.group_of[i]] = i;
  }
  std::uint64_t size() const { return 4 + 4 * plan_.keybanks.size() + plan_.pcm_bytes; }
  const std::map<std::string, std::int64_t>& dithers() const { return dithers_; }
  // A line per source above full scale, with the gain that lowered it.
  const std::vector<std::string>& lowered() const { return lowered_; }

  void write(const ItemPayload::Sink& sink) {
    sink(be32_bytes(plan_.keybanks.size()));
    for (std::size_t i = 0; i < plan_.group_of.size(); ++i) {
      if (options_.on_region) options_.on_region(i);
      const std::size_t g = plan_.group_of[i];
      const ChannelData& audio = channels_of(g, i);
      if (audio.converted_to_16bit && audio.dither && !audio.dither->empty()) ++dithers_[*audio.dither];
      if (audio.lowered_db != 0.0) {
        const std::string line = fmt::format(
            "{}: lowered by {:.2f} dB to full scale (the source peaked above it)",
            std::filesystem::path(plan_.path(plan_.groups[g].members.front())).filename().string(), -audio.lowered_db);
        if (std::find(lowered_.begin(), lowered_.end(), line) == lowered_.end()) lowered_.push_back(line);
      }
      for (const std::string& blob : audio.blobs) {
        sink(be32_bytes(blob.size()));
        sink(blob);
      }
      if (last_use_[g] == i) {
        cache_.drop(g);
      } else {
        cache_.trim();
      }
    }
  }

 private:
  // A group's channels: kept ones, else read; a group whose last region
  // this is reads into the reused buffers instead of the cache.
  const ChannelData& channels_of(std::size_t g, std::size_t region) {
    if (const ChannelData* held = cache_.find(g)) return *held;
    const Group& group = plan_.groups[g];
    const std::string& path = plan_.path(group.members.front());
    const bool once = last_use_[g] == region;
    ChannelData fresh;
    ChannelData& data = once ? spare_ : fresh;
    read_wav_channels_into(path, group.down, group.up, data, scratch_);
    if (data.frames != group.plan.frames || data.channels != group.plan.channels ||
        data.sample_rate != group.plan.sample_rate) {
      throw X7LExportError(path + " changed while it was exported; nothing was written.");
    }
    if (once) return spare_;
    return cache_.put(g, std::move(fresh));
  }

  const ExportPlan& plan_;
  const X7LExportOptions& options_;
  GroupCache cache_;
  std::map<std::size_t, std::size_t> last_use_;
  std::map<std::string, std::int64_t> dithers_;
  std::vector<std::string> lowered_;
  ChannelData spare_;
  std::vector<std::int16_t> scratch_;
};

// The template's PCM of a waveform that stays, copied from the file piece
// by piece as the rewrite reaches it.
ItemPayload template_pcm(const X7LFile& x7l, const Item& item) {
  return {item.payload_length, [&x7l, item](const ItemPayload::Sink& sink) {
            std::string chunk;
            for (std::uint64_t at = 0; at < item.payload_length; at += COPY_CHUNK) {
              const std::uint64_t want = std::min(COPY_CHUNK, item.payload_length - at);
              x7l.bytes().read_into(chunk, item.payload_offset + at, want);
              if (chunk.size() != want) {
                throw qm::RuntimeError("The template " + qm::quoted(x7l.path) + " was cut short while it was copied");
              }
              sink(chunk);
            }
          }};
}

std::vector<Item> items_of(const X7LFile& x7l, std::string_view tag) {
  const std::uint64_t* at = x7l.block_offset(tag);
  if (at == nullptr) throw X7LExportError("Template has no " + std::string(tag) + " block to replace");
  return iter_items(x7l.bytes(), *at);
}

struct WaveformBlocks {
  Replacements replacements;
  std::string template_dwfm;  // the target's own key-bank table in the template
};

WaveformBlocks waveform_blocks(const X7LFile& x7l, std::size_t target, const ExportPlan& plan, PcmWriter& pcm,
                               const X7LExportOptions& options) {
  WaveformBlocks out;
  std::vector<ItemPayload> dwfm, dwim, ewfm;
  const std::vector<Item> meta = items_of(x7l, "DWFM");
  for (const Item& item : meta) {
    std::string payload = record_payload(x7l.bytes(), item);
    if (item.index == target) {
      out.template_dwfm = std::move(payload);
      payload = le32_bytes(plan.keybanks.size());
      for (const std::string& kb : plan.keybanks) payload += kb;
    }
    dwfm.emplace_back(std::move(payload));
  }
  for (const Item& item : items_of(x7l, "DWIM")) {
    if (item.index == target) {
      dwim.emplace_back(pcm.size(), [&pcm](const ItemPayload::Sink& sink) { pcm.write(sink); });
    } else {
      dwim.push_back(template_pcm(x7l, item));
    }
  }
  const bool rename = options.waveform_name && !options.waveform_name->empty();
  for (const Item& item : items_of(x7l, "EWFM")) {
    std::string payload = record_payload(x7l.bytes(), item);
    if (rename && item.index == target) payload = rename_entry(payload, *options.waveform_name);
    ewfm.emplace_back(std::move(payload));
  }
  if (target >= meta.size() || target >= dwim.size()) {
    throw X7LExportError("Could not locate the performance's waveform in the template");
  }
  out.replacements = {{"EWFM", std::move(ewfm)}, {"DWFM", std::move(dwfm)}, {"DWIM", std::move(dwim)}};
  return out;
}

void sample_warnings(const ExportPlan& plan, const PcmWriter& pcm, std::vector<std::string>& warnings) {
  if (plan.converted != 0) {
    warnings.push_back(fmt::format("{} sample(s) were converted to 16-bit: the container's wave format is 16-bit "
                                   "linear and cannot hold more.",
                                   plan.converted));
    if (!pcm.dithers().empty()) {
      std::int64_t total = 0;
      std::vector<std::string> listed;
      for (const auto& [name, count] : pcm.dithers()) {
        total += count;
        listed.push_back(fmt::format("{} x{}", name, count));
      }
      warnings.push_back(
          fmt::format("{} sample(s) reduced to 16-bit with dither ({}).", total, fmt::join(listed, ", ")));
    }
  }
  // A lone source named with its gain; many counted in one line with the
  // range of gains and the first names.
  const std::vector<std::string>& lowered = pcm.lowered();
  if (lowered.size() == 1) {
    warnings.push_back(lowered.front());
  } else if (!lowered.empty()) {
    std::string names;
    for (std::size_t i = 0; i < lowered.size() && i < 3; ++i)
      names += (i > 0 ? ", " : "") + lowered[i].substr(0, lowered[i].find(": lowered by "));
    if (lowered.size() > 3) names += " and " + std::to_string(lowered.size() - 3) + " more";
    warnings.push_back(std::to_string(lowered.size()) + " source(s) peaked above full scale and were lowered to it (" +
                       names + ").");
  }
  if (plan.rates.size() > 1) {
    std::vector<std::string> listed;
    for (const std::int64_t rate : plan.rates) listed.push_back(fmt::format("{} Hz", rate));
    warnings.push_back(fmt::format("Samples use more than one sample rate ({}); each key bank keeps its own rate, "
                                   "which some hardware may not expect.",
                                   fmt::join(listed, ", ")));
  }
  if (plan.loops_dropped != 0) {
    warnings.push_back(fmt::format("{} region(s) loop past the end of their sample; they were written without a loop.",
                                   plan.loops_dropped));
  }
  if (plan.louder != 0)
    warnings.push_back(fmt::format("{} region(s) with a volume above 0 dB were written at 0 dB, the loudest level a "
                                   "key bank holds.",
                                   plan.louder));
  if (plan.silenced != 0)
    warnings.push_back(fmt::format("{} region(s) with a volume below -48 dB were written silent: a key bank's lowest "
                                   "level above silence is -42 dB.",
                                   plan.silenced));
  if (plan.detuned != 0)
    warnings.push_back(fmt::format("{} region(s) tuned beyond -64 to +63 semitones were written at the nearest end of "
                                   "that range.",
                                   plan.detuned));
}

void layout_warning(const std::string& template_dwfm, const std::string& name, std::vector<std::string>& warnings) {
  const DwfmLayout layout = detect_dwfm_layout(template_dwfm.size() >= 4 ? template_dwfm : std::string(4, '\0'));
  if (layout.name == DWFM_LAYOUT_MONTAGE) return;
  warnings.push_back(fmt::format("The template's waveform {} uses the {} key-bank layout, but the new key banks are "
                                 "written in the MONTAGE layout; an instrument of that family may not read this "
                                 "library.",
                                 qm::quoted(name), qm::to_upper(layout.name)));
}

void check_paths(const std::string& template_path, const std::string& out_path) {
  if (!qm::exists_follow(template_path)) throw X7LExportError("Template X7L not found: " + template_path);
  if (shares(model::file_keys(template_path), model::file_keys(out_path))) {
    throw X7LExportError("'" + qm::last_component(out_path) +
                         "' is the template library itself; choose another project name or folder.");
  }
}

std::int64_t stereo_regions(const ExportPlan& plan) {
  std::int64_t multi = 0;
  for (const std::string& kb : plan.keybanks) multi += static_cast<unsigned char>(kb[11]) > 1 ? 1 : 0;
  return multi / 2;
}

}  // namespace

namespace {

qm::Json write_x7l(const std::string& template_path, const qm::Json& given, qm::Json* owned,
                   const std::string& out_path, const X7LExportOptions& options) {
  // An X7L key bank tracks a semitone a key: one key's region keeps its pitch in its root and tune, a wider
  // one is named.
  std::optional<qm::Json> folded;
  std::int64_t tracking_lost = 0;
  const qm::Json& regions = model::key_tracking_folded(given, owned, folded, tracking_lost);
  check_paths(template_path, out_path);
  ExportPlan plan;
  plan.usable = usable_regions(regions, options, plan);
  std::vector<std::string> warnings = plan.warnings;
  if (auto w = model::key_tracking_loss_warning("An X7L waveform", tracking_lost)) warnings.push_back(std::move(*w));
  if (auto w = model::merged_presets_warning("An X7L waveform", regions)) warnings.push_back(std::move(*w));
  // A key bank answers to its keys alone, and the element's own envelope
  // plays every key bank of the waveform.
  if (auto w = model::keyswitch_loss_warning("An X7L waveform", regions)) warnings.push_back(std::move(*w));
  if (auto w = model::amp_envelope_loss_warning("An X7L waveform", regions)) warnings.push_back(std::move(*w));
  for (std::string& w : model::voice_loss_warnings("An X7L waveform", regions, {true, false, false, false}))
    warnings.push_back(std::move(w));
  if (auto w = model::wide_sources_warning("An X7L waveform", regions)) warnings.push_back(std::move(*w));
  if (auto w = model::midi_range_warning("An X7L waveform", model::outside_midi_range(regions)))
    warnings.push_back(std::move(*w));
  std::vector<std::string> later;  // the muting step's warnings and the voicing notes
  qm::Json result;
  std::size_t target = 0;
  std::string replaced_name;
  std::int64_t template_keybanks = 0;
  qm::Json muted_names = qm::Json::array();
  std::string template_dwfm;
  {
    group_by_file(plan);
    plan_key_banks(plan, owned);
    // The template is read once the key banks are built and the records
    // they were built from are gone: its reading no longer adds to the
    // moment the export holds most, all the records and their plan.
    const X7LFile x7l(template_path);
    target = target_waveform_index(x7l, options.performance, options.waveform);
    const qm::Json& target_waveform = x7l.waveforms.at(target);
    template_keybanks = target_waveform.value("keybank_count", std::int64_t{0});
    replaced_name = target_waveform.value("name", std::string());
    PcmWriter pcm(plan, options);
    WaveformBlocks blocks = waveform_blocks(x7l, target, plan, pcm, options);
    template_dwfm = std::move(blocks.template_dwfm);
    const std::optional<MuteResult> muted = mute_other_elements(x7l, options.performance, target_waveform, later);
    if (muted) {
      std::vector<ItemPayload> dpfm(muted->dpfm_items.begin(), muted->dpfm_items.end());
      blocks.replacements.emplace_back("DPFM", std::move(dpfm));
      muted_names = qm::Json(muted->names);
    }
    if (auto clipped = clipped_regions_warning(x7l, options.performance, target_waveform, muted, plan.zones))
      later.push_back(std::move(*clipped));
    for (std::string& note : kept_element_voicing(x7l, options.performance, target_waveform)) {
      later.push_back(std::move(note));
    }
    result = rewrite_x7l(template_path, out_path, blocks.replacements);
    sample_warnings(plan, pcm, warnings);
  }
  layout_warning(template_dwfm, replaced_name, warnings);
  warnings.insert(warnings.end(), later.begin(), later.end());
  result["template"] = template_path;
  result["waveform_index"] = static_cast<std::int64_t>(target);
  result["waveform_replaced"] = replaced_name;
  result["waveform_name"] = options.waveform_name && !options.waveform_name->empty() ? *options.waveform_name
                                                                                     : replaced_name;
  result["regions_exported"] = static_cast<std::int64_t>(plan.group_of.size());
  result["keybanks_written"] = static_cast<std::int64_t>(plan.keybanks.size());
  result["stereo_regions"] = stereo_regions(plan);
  result["template_keybanks_replaced"] = template_keybanks;
  result["template_elements_muted"] = muted_names;
  result["pcm_bytes"] = static_cast<std::int64_t>(plan.pcm_bytes);
  result["warnings"] = qm::Json(warnings);
  result["hardware_verified"] = false;
  return result;
}

}  // namespace

qm::Json export_x7l(const std::string& template_path, const qm::Json& regions, const std::string& out_path,
                    const X7LExportOptions& options) {
  return write_x7l(template_path, regions, nullptr, out_path, options);
}

qm::Json export_x7l_taking(const std::string& template_path, qm::Json& regions, const std::string& out_path,
                           const X7LExportOptions& options) {
  return write_x7l(template_path, regions, &regions, out_path, options);
}

}  // namespace qm::formats::x7l
