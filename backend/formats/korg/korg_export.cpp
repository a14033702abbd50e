#include "formats/korg/korg_export.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "common/background_release.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "formats/korg/korg_files.hpp"
#include "formats/korg/korg_plan.hpp"
#include "model/midi_range.hpp"
#include "model/amp_envelope.hpp"
#include "model/export_plan.hpp"
#include "model/key_tracking.hpp"
#include "model/merged_presets.hpp"
#include "model/region_schema.hpp"
#include "model/sf2_region.hpp"

namespace qm::formats::korg {

namespace {

namespace fs = std::filesystem;

using SpanKey = std::pair<std::size_t, std::string>;
using SpanMap = std::map<SpanKey, Span>;

std::string file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// (stem, extension with its dot); leading dots begin no extension.
std::pair<std::string, std::string> split_ext(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_not_of('.') > dot) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

bool regular_file(const std::string& p) {
  struct stat st {};
  return p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t velocity(const Json& region, const char* key, std::int64_t fallback) {
  const Json* v = find_key(region, key);
  // A KMP velocity layer spans 1-127: a region's past it is held at the
  // nearest, and the export names the fields it moved.
  return std::clamp<std::int64_t>(truthy(v) ? strict_int(*v) : fallback, 1, 127);
}

std::string sample_name(const PlannedZone& zone, const std::string& suffix) {
  const Json* source = find_key(*zone.region, "export_source_path");
  const std::string path = truthy(source) && source->is_string() ? source->get<std::string>() : zone.path;
  std::string name = split_ext(file_name(path)).first;
  if (suffix.empty()) return name;
  std::u32string chars = utf8_decode(name);
  chars.resize(std::min<std::size_t>(chars.size(), 14));
  chars.resize(14, U' ');
  return utf8_encode(chars) + suffix;
}

Json write_kmp(const fs::path& out_path, const std::string& name, const std::vector<PlannedZone>& zones,
               const SpanMap& spans, std::optional<std::size_t> channel, const std::string& suffix) {
  const fs::path ksf_dir = out_path.parent_path() / split_ext(out_path.filename().string()).first;
  fs::create_directories(ksf_dir);
  std::vector<std::string> records;
  std::int64_t next_free = 0;
  for (const PlannedZone& zone : zones) {
    if (zone.lokey > next_free) records.push_back(rlp1_record(next_free, zone.lokey - 1, 0, SKIPPED_SAMPLE));
    const Span& span = spans.at({zone.index, zone.path});
    const std::size_t channels = span.pcm.channels();
    const std::size_t frames = span.pcm.frames();
    const std::size_t take = channel ? std::min(*channel, channels - 1) : 0;
    std::vector<std::int16_t> samples(frames);
    for (std::size_t f = 0; f < frames; ++f) samples[f] = span.pcm.data[f * channels + take];
    char ksf_name[32];
    std::snprintf(ksf_name, sizeof ksf_name, "MS%06zu.KSF", records.size());
    write_ksf((ksf_dir / ksf_name).string(), samples, span.rate, sample_name(zone, suffix), span.loop_start,
              span.loop_end);
    const auto [original_key, tune] = pitch(*zone.region);
    records.push_back(rlp1_record(original_key, zone.hikey, tune, ksf_name));
    next_free = zone.hikey + 1;
  }
  if (static_cast<std::int64_t>(records.size()) > MAX_ZONES)
    throw KorgKmpExportError(out_path.filename().string() + ": " + std::to_string(records.size()) +
                             " zones, a KMP holds at most " + std::to_string(MAX_ZONES) + ".");
  std::string rlp1;
  rlp1.reserve(records.size() * RLP1_RECORD_BYTES);
  for (const auto& r : records) rlp1 += r;
  atomic_write(out_path, chunk("MSP1", msp1(name, static_cast<std::int64_t>(records.size()))) + chunk("RLP1", rlp1));
  Json result = Json::object();
  result["kmp_path"] = out_path.string();
  result["ksf_dir"] = ksf_dir.string();
  result["zones"] = static_cast<std::int64_t>(zones.size());
  return result;
}

// GCC 12 with the sanitizers' instrumentation reports a compiler temporary
// of this function as maybe uninitialized at its closing brace; every value
// it builds is initialised before use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// `owned`: the records themselves, when the caller reads them no more.
Json write_kmp_set(const Json& given, Json* owned, const std::string& out_path,
                   const std::optional<std::string>& instrument_name,
                   const std::function<Json(const Json&)>& resolve_path) {
  // A KMP zone tracks a semitone a key: one key's region keeps its pitch in its root and tune, a wider
  // one is named.
  std::optional<qm::Json> folded;
  std::int64_t tracking_lost = 0;
  const qm::Json& regions = model::key_tracking_folded(given, owned, folded, tracking_lost);
  // The records the export may let go of once its zones are chosen: the
  // caller's when they were handed over (folded where they lie), else its
  // own folded copy.
  Json* releasable = folded ? &*folded : owned;
  auto path_of = [&](const Json& region) -> Json {
    if (resolve_path) return resolve_path(region);
    const Json* v = find_key(region, "absolute_path");
    return v == nullptr ? Json(nullptr) : *v;
  };
  // The plan refers to the records where they lie: a bank's regions are the
  // largest thing the export holds, and nothing here changes them.
  std::vector<const Json*> items;
  if (regions.is_array()) {
    items.reserve(regions.size());
    for (const Json& region : regions) items.push_back(&region);
  }
  const auto plan = model::note_on_export_plan(
      items, [](const Json* region) -> const Json& { return *region; }, "KMP");
  std::vector<const Json*> kept;
  std::vector<std::size_t> kept_at;  // their positions in the list
  kept.reserve(plan.kept.size());
  kept_at.reserve(plan.kept.size());
  for (const Json* const* item : plan.kept) {
    kept.push_back(*item);
    kept_at.push_back(static_cast<std::size_t>(item - items.data()));
  }
  std::vector<std::string> warnings = plan.report.warnings;
  // What a zone record has no field for is said, not dropped quietly.
  std::int64_t panned = 0, choked = 0, levelled = 0;
  for (const Json* region : kept) {
    const Json* pan = find_key(*region, "pan");
    if (pan != nullptr && pan->is_number() && pan->get<double>() != 0.0) ++panned;
    const Json* volume = find_key(*region, "volume");
    if (volume != nullptr && volume->is_number() && volume->get<double>() != 0.0) ++levelled;
    const Json* choke = find_key(*region, "chokeGroup");
    if (choke != nullptr && choke->is_number() && choke->get<double>() >= 1.0) ++choked;
  }
  if (panned > 0)
    warnings.push_back("KMP stores no pan: " + std::to_string(panned) + " region(s) were written centred.");
  // A zone record has no level either: a quieter layer or drum plays as
  // loud as its sample.
  if (levelled > 0)
    warnings.push_back("KMP stores no zone volume: " + std::to_string(levelled) +
                       " region(s) were written at 0 dB, their volume not written; set it on the keyboard.");
  if (choked > 0)
    warnings.push_back("KMP stores no choke groups: " + std::to_string(choked) +
                       " region(s) were written without theirs; set them on the keyboard.");
  if (auto keyswitches = model::keyswitch_loss_warning("KMP", regions)) warnings.push_back(std::move(*keyswitches));
  if (auto envelope = model::amp_envelope_loss_warning("KMP", regions)) warnings.push_back(std::move(*envelope));
  for (std::string& w : model::voice_loss_warnings("KMP", regions, {true, false, false, false}))
    warnings.push_back(std::move(w));
  if (auto tracking = model::key_tracking_loss_warning("KMP", tracking_lost)) warnings.push_back(std::move(*tracking));
  if (auto w = model::midi_range_warning("KMP", model::outside_midi_range(regions))) warnings.push_back(std::move(*w));
  if (auto merged = model::merged_presets_warning("KMP", regions)) warnings.push_back(std::move(*merged));

  Json skipped = Json::array();
  // The regions' files, each once, and whether it is a regular file.
  std::map<std::string, bool, std::less<>> files;
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<LayerEntry>> layers;
  for (std::size_t index = 0; index < kept.size(); ++index) {
    const Json& region = *kept[index];
    const Json* root = find_key(region, "pitch_keycenter");
    if (root == nullptr || root->is_null()) {
      // Said, not dropped silently: the user sees which zones were lost.
      Json entry = Json::object();
      entry["reason"] = "no root key";
      skipped.push_back(std::move(entry));
      continue;
    }
    const Json path = path_of(region);
    const std::string* file = nullptr;
    if (path.is_string() && !path.get_ref<const std::string&>().empty()) {
      const std::string& text = path.get_ref<const std::string&>();
      auto at = files.find(text);
      if (at == files.end()) at = files.emplace(text, regular_file(text)).first;
      if (at->second) file = &at->first;
    }
    if (file == nullptr) {
      Json entry = Json::object();
      entry["root_key"] = *root;
      entry["reason"] = "no audio file";
      skipped.push_back(std::move(entry));
      continue;
    }
    const std::int64_t lo = velocity(region, "lovel", 1);
    const std::int64_t hi = velocity(region, "hivel", 127);
    layers[{std::min(lo, hi), std::max(lo, hi)}].push_back({index, &region, *file});
  }
  if (layers.empty()) throw KorgKmpExportError("No regions with a resolvable root key and audio file.");

  // Every span is read before anything is written: a source that cannot be
  // read leaves no half export behind. Only what the warnings need of each
  // is kept; its audio is read again when its KSF is written, a velocity
  // layer at a time, so that a bank's samples are never all held at once.
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::vector<PlannedZone>>> layer_plan;
  struct SpanFacts {
    std::string subtype;
    std::int64_t clipped = 0;
  };
  std::map<SpanKey, SpanFacts> spans;
  bool stereo = false;
  std::int64_t covered = 0, narrowed = 0;
  for (const auto& [key, entries] : layers) {
    auto [zones, left_out] = layer_zones(entries);
    covered += left_out;
    for (const PlannedZone& zone : zones) narrowed += zone.narrowed ? 1 : 0;
    for (const auto& zone : zones) {
      const Span span = read_span(*zone.region, zone.path);
      stereo = stereo || span.pcm.channels() > 1;
      spans.insert_or_assign({zone.index, zone.path}, SpanFacts{span.subtype, span.clipped});
    }
    layer_plan.emplace_back(key, std::move(zones));
  }
  layers.clear();
  // Only the zones' records are read from here on.
  if (releasable != nullptr && releasable->is_array()) {
    std::vector<bool> zone_record(releasable->size(), false);
    for (const auto& [key, zones] : layer_plan)
      for (const PlannedZone& zone : zones) zone_record[kept_at[zone.index]] = true;
    for (std::size_t at = 0; at < zone_record.size(); ++at)
      if (!zone_record[at]) (*releasable)[at] = nullptr;
    // They lie in the arenas of the threads that read the request, which the
    // writing below does not take from: their pages go back first.
    qm::return_freed_memory();
  }
  // The regions whose keys were taken, after those without a root key or
  // audio file (a velocity layer's after the one below it's, which are all
  // alike).
  for (std::int64_t i = 0; i < covered; ++i) {
    Json entry = Json::object();
    entry["reason"] = "keys already covered in its velocity layer";
    skipped.push_back(std::move(entry));
  }

  const fs::path absolute = fs::absolute(out_path).lexically_normal();
  const fs::path folder = absolute.parent_path();
  auto [base_stem, ext] = split_ext(file_name(out_path));
  if (ext.empty()) ext = ".KMP";
  std::string name = instrument_name && !instrument_name->empty() ? strip(*instrument_name) : strip(base_stem);
  if (name.empty()) name = base_stem;

  struct Channel {
    std::optional<std::size_t> index;
    std::string file_tag, sample_tag, label;
  };
  const std::vector<Channel> channels = stereo ? std::vector<Channel>{{0, "_L", "-L", "L"}, {1, "_R", "-R", "R"}}
                                               : std::vector<Channel>{{std::nullopt, "", "", "mono"}};

  Json kmp_files = Json::array();
  std::int64_t zones_written = 0;
  for (std::size_t n = 0; n < layer_plan.size(); ++n) {
    const auto& [key, zones] = layer_plan[n];
    const std::string layer_tag = layer_plan.size() > 1 ? "_V" + std::to_string(n + 1) : "";
    SpanMap layer_spans;
    for (const auto& zone : zones)
      layer_spans.insert_or_assign({zone.index, zone.path}, read_span(*zone.region, zone.path));
    for (const auto& channel : channels) {
      const fs::path kmp = folder / (base_stem + layer_tag + channel.file_tag + ext);
      Json record =
          write_kmp(kmp, name + layer_tag + channel.file_tag, zones, layer_spans, channel.index, channel.sample_tag);
      record["velocity"] = Json::array({key.first, key.second});
      record["channel"] = channel.label;
      kmp_files.push_back(std::move(record));
    }
    zones_written += static_cast<std::int64_t>(zones.size());
  }

  if (layer_plan.size() > 1) {
    std::string items;
    for (std::size_t n = 0; n < layer_plan.size(); ++n) {
      const auto& key = layer_plan[n].first;
      items += (n == 0 ? "" : ", ") + ("V" + std::to_string(n + 1)) + " = " + std::to_string(key.first) + "-" +
               std::to_string(key.second);
    }
    warnings.push_back(
        "KMP stores no velocity: one KMP per velocity layer was written. Set each oscillator's velocity range on "
        "the keyboard: " +
        items + ".");
  }
  if (stereo)
    warnings.push_back(
        "KSF is mono: each stereo sample was written as an _L and an _R KMP. On the keyboard, put them on two "
        "oscillators panned left and right.");
  // What the 16-bit KSF changed in the samples, each named.
  std::vector<std::string> deeper, clipped;
  for (const auto& [key, span] : spans) {
    const std::string file = fs::path(key.second).filename().string();
    const auto add = [](std::vector<std::string>& list, std::string item) {
      if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
    };
    if (span.subtype != "PCM_16" && span.subtype != "PCM_S8" && span.subtype != "PCM_U8")
      add(deeper, file + " (" + span.subtype + ")");
    if (span.clipped > 0) add(clipped, file + ": " + std::to_string(span.clipped));
  }
  const auto joined_list = [](const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
  };
  if (!deeper.empty())
    warnings.push_back("KSF holds 16-bit samples: " + std::to_string(deeper.size()) +
                       " sample(s) were written at 16 bits: " + joined_list(deeper) + ".");
  if (!clipped.empty())
    warnings.push_back("Samples above full scale were clipped at 16 bits (" + joined_list(clipped) + ").");

  // A zone the source stacks on another (a bank's way of playing louder)
  // finds its keys taken: the level it added is lost, which is said.
  if (covered > 0)
    warnings.push_back(std::to_string(covered) +
                       " region(s) left out: their keys are already played by another region of the same velocity "
                       "layer, and a KMP plays one zone a key, so a region stacked on another to sound louder now "
                       "sounds once, quieter.");
  // One that overlaps another's keys keeps only the keys left to it: on the
  // others the zone below plays alone.
  if (narrowed > 0)
    warnings.push_back(std::to_string(narrowed) +
                       " region(s) play on part of their keys only: their lower keys are already played by another "
                       "region of the same velocity layer, and a KMP plays one zone a key.");

  Json report = Json::object();
  report["kmp_path"] = kmp_files[0]["kmp_path"];
  report["ksf_dir"] = kmp_files[0]["ksf_dir"];
  report["kmp_files"] = std::move(kmp_files);
  report["zones_written"] = zones_written;
  report["zones_skipped"] = std::move(skipped);
  report["warnings"] = warnings;
  return report;
}
#pragma GCC diagnostic pop

}  // namespace

Json export_kmp(const Json& regions, const std::string& out_path, const std::optional<std::string>& instrument_name,
                std::function<Json(const Json&)> resolve_path) {
  return write_kmp_set(regions, nullptr, out_path, instrument_name, resolve_path);
}

Json export_kmp_taking(Json& regions, const std::string& out_path, const std::optional<std::string>& instrument_name,
                       std::function<Json(const Json&)> resolve_path) {
  return write_kmp_set(regions, &regions, out_path, instrument_name, resolve_path);
}

}  // namespace qm::formats::korg
