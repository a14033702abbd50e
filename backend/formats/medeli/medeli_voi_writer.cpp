#include "formats/medeli/medeli_voi_writer.hpp"

#include <map>
#include <optional>
#include <vector>

#include "common/ordered_parallel.hpp"
#include "formats/medeli/medeli_export_common.hpp"
#include "formats/medeli/medeli_export_file.hpp"
#include "formats/medeli/medeli_format.hpp"
#include "formats/medeli/medeli_layout.hpp"
#include "formats/medeli/medeli_playable.hpp"
#include "formats/medeli/medeli_prepare.hpp"
#include "formats/medeli/medeli_raw_copy.hpp"
#include "formats/medeli/medeli_zone_encode.hpp"
#include "model/audio_convert.hpp"
#include "model/export_plan.hpp"

namespace qm::formats::medeli {

namespace fs = std::filesystem;

namespace {

// The zones of the voice as they are made, each wave held once.
struct VoiceZones {
  std::vector<EncodedZone> zones;
  std::vector<std::size_t> wave_of;  // the WaveShare number of each zone's wave
  WaveShare share;
  std::vector<qm::Json> reductions;
  qm::Json conversions = qm::Json::array();
  std::map<std::string, std::int64_t> layers;  // (lovel, hivel, articulation) -> layer index

  void add(EncodedZone&& zone, WaveOrderKey key) {
    wave_of.push_back(share.add(zone, key));
    zones.push_back(std::move(zone));
  }
};

const qm::Json* medeli_meta(const qm::Json& region) {
  const qm::Json* meta = qm::find_key(region, "medeli");
  return meta != nullptr && meta->is_object() ? meta : nullptr;
}

// What one region gives the voice, made off the thread that adds it: the
// zones its import kept, or its channels prepared for encoding.
struct RegionWork {
  std::optional<std::vector<EncodedZone>> copied;
  std::vector<std::pair<std::optional<char>, WaveFrom>> sides;  // in zone order
  qm::Json reduction;
  bool conversion = false;
};

// The region's zones copied from what its import kept, when its audio is
// still the 44.1 kHz 16-bit file and nothing the writer encodes changed. A
// block whose length is no multiple of 4 can only end the voice; elsewhere
// the region is encoded anew.
std::optional<std::vector<EncodedZone>> copied_zones(const qm::Json& region, const fs::path& path, bool last_region) {
  const qm::Json* meta = medeli_meta(region);
  if (!qm::truthy(meta)) return std::nullopt;
  const qm::model::SoundFileInfo info = qm::model::sound_file_info(path);
  if (info.sample_rate != SAMPLE_RATE || !info.subtype.starts_with("PCM_16")) return std::nullopt;
  const auto channels = all_channels16(path, info.frames);
  if (!channels) return std::nullopt;
  auto zones = raw_zones(region, *channels, *meta);
  if (!zones) return std::nullopt;
  for (std::size_t j = 0; j < zones->size(); ++j)
    if ((*zones)[j].block.size() % 4 != 0 && !(last_region && j + 1 == zones->size())) return std::nullopt;
  return zones;
}

// The region read and prepared at 44.1 kHz 16-bit (the work that takes the
// time), or its kept zones.
RegionWork region_work(const qm::Json& region, const fs::path& path, bool last_region) {
  RegionWork work;
  work.copied = copied_zones(region, path, last_region);
  if (work.copied) return work;
  PreparedSample p = prepare(region, path);
  work.reduction = reduction_record(region, p.report);
  work.conversion = is_conversion(p.report);
  // One zone per channel: the right channel first, then the left.
  std::vector<std::pair<std::optional<char>, std::size_t>> sides;
  if (p.channels.size() == 2) sides = {{'R', 1}, {'L', 0}};
  else sides = {{std::nullopt, 0}};
  for (const auto& [side, channel] : sides)
    work.sides.emplace_back(side, wave_from(std::move(p.channels[channel]), p.start, p.end, p.loop));
  return work;
}

std::int64_t layer_index(const qm::Json& region, VoiceZones& out) {
  const qm::Json* lovel = qm::find_key(region, "lovel");
  const qm::Json* hivel = qm::find_key(region, "hivel");
  const qm::Json key =
      qm::Json::array({lovel == nullptr ? qm::Json(nullptr) : *lovel, hivel == nullptr ? qm::Json(nullptr) : *hivel,
                       qm::model::export_articulation(region)});
  return out.layers.try_emplace(key.dump(), static_cast<std::int64_t>(out.layers.size())).first->second;
}

// The region's zones added in its turn: layers are numbered, and waves and
// order keys counted, over the regions before it. An encoded region's zones
// sit on layer 2k + 1 (right or mono) and 2k + 2 (left).
void add_region(const qm::Json& region, RegionWork&& work, VoiceZones& out) {
  if (work.copied) {
    for (auto& z : *work.copied) {
      const WaveOrderKey key{0, *z.order, static_cast<std::int64_t>(out.zones.size()), 0};
      out.add(std::move(z), key);
    }
    return;
  }
  if (work.conversion) out.conversions.push_back(work.reduction);
  out.reductions.push_back(std::move(work.reduction));
  const std::int64_t k = layer_index(region, out);
  std::vector<EncodedZone> made;
  for (std::size_t s = 0; s < work.sides.size(); ++s) {
    auto& [side, w] = work.sides[s];
    // The wave the voice keeps is copied into memory of this thread and the
    // helper's freed: kept where the helper made it, the waves fill the
    // helpers' heaps, whose trimming then hands back the scratch memory of
    // every later region to fault it in again (a third of the build's time).
    w.wave = std::vector<std::int16_t>(w.wave.begin(), w.wave.end());
    EncodedZone z = computed_zone(region, std::move(w.wave), w.loop_start, w.loop_end, side,
                                  2 * k + 1 + static_cast<std::int64_t>(s));
    z.side = side;
    z.wave_id = qm::Json::array({"new", static_cast<std::int64_t>(out.zones.size() + s)});
    if (s == 1 && z.wave == made.front().wave) z.wave_id = made.front().wave_id;
    made.push_back(std::move(z));
  }
  for (auto& z : made) {
    const WaveOrderKey key{1, 0, static_cast<std::int64_t>(out.zones.size()), 0};
    out.add(std::move(z), key);
  }
}

// The template: a 240-byte header argument as it is; without one, the
// default with the first playable region's imported differences.
std::string voice_header(const std::optional<std::string>& given, const std::vector<const qm::Json*>& regions) {
  std::string header;
  if (given) {
    header = *given;
  } else {
    for (const qm::Json* region : regions) {
      const qm::Json* meta = medeli_meta(*region);
      const qm::Json* diff = meta == nullptr ? nullptr : qm::find_key(*meta, "header_diff");
      if (diff == nullptr || diff->is_null()) continue;
      header = std::string(DEFAULT_HEADER);
      apply_header_diff(header, *diff);
      break;
    }
  }
  if (header.size() != static_cast<std::size_t>(HEADER_SIZE)) header = std::string(DEFAULT_HEADER);
  if (header.substr(0, 8) != MAGIC) throw VoiExportError("header template is not a VOI V01 header");
  return header;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : " ") + t;
  return out;
}

qm::Json string_list(const std::vector<std::string>& texts) {
  qm::Json out = qm::Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace

std::pair<std::string, qm::Json> build_voi(const qm::Json& regions, std::optional<std::string> header) {
  std::vector<qm::Json> list;
  if (regions.is_array()) list.assign(regions.begin(), regions.end());
  const PlayableSelection selection = playable(list);
  if (selection.kept.empty() && !selection.warnings.empty())
    throw VoiExportError("Nothing the MEDELI voice can play: " + joined(selection.warnings));
  std::vector<const qm::Json*> kept;
  for (std::size_t i : selection.kept) kept.push_back(&list[i]);

  // Each region is read and prepared on a helper thread; its zones join the
  // voice in region order, which is all that depends on order.
  VoiceZones voice;
  const unsigned threads = qm::helper_threads();
  qm::ordered_parallel(
      kept.size(), threads, 2 * static_cast<std::size_t>(threads),
      [&](std::size_t k) { return region_work(*kept[k], region_audio(*kept[k]), k + 1 == kept.size()); },
      [&](std::size_t k, RegionWork work) { add_region(*kept[k], std::move(work), voice); });
  if (voice.zones.empty()) throw VoiExportError("nothing to export");
  if (voice.zones.size() > 65535) throw VoiExportError("too many zones for the format");

  const std::string chosen = voice_header(header, kept);
  const std::vector<std::string> clipped = level_clipped_names(voice.zones);
  const std::size_t wave_count = voice.share.count();
  auto [rank, waves] = voice.share.take_ordered();
  std::vector<std::int64_t> wave_index;
  wave_index.reserve(voice.zones.size());
  for (std::size_t w : voice.wave_of) wave_index.push_back(rank[w]);
  std::string image = lay_voi_image(chosen, voice.zones, wave_index, std::move(waves));

  qm::Json report = qm::Json::object();
  report["zones"] = static_cast<std::int64_t>(voice.zones.size());
  report["waves"] = static_cast<std::int64_t>(wave_count);
  report["conversions"] = std::move(voice.conversions);
  report["dither"] = dither_report(voice.reductions);
  const auto summary = dither_summary(voice.reductions);
  report["warnings"] = summary && !summary->empty() ? qm::Json::array({*summary}) : qm::Json::array();
  report["level_clipped"] = string_list(clipped);
  report["skipped_note_on"] = selection.left_out;
  report["note_on_warnings"] = string_list(selection.warnings);
  return {std::move(image), std::move(report)};
}

qm::Json export_voi(const qm::Json& regions, const fs::path& out_path, std::optional<std::string> header) {
  auto [image, report] = build_voi(regions, std::move(header));
  write_export_image(out_path, image);
  report["path"] = out_path.string();
  report["bytes"] = static_cast<std::int64_t>(image.size());
  report["hardware_verified"] = false;
  return report;
}

}  // namespace qm::formats::medeli
