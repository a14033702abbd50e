#include "formats/medeli/medeli_kit_writer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/background_release.hpp"
#include "common/json_text.hpp"
#include "common/ordered_parallel.hpp"
#include "common/packed_json.hpp"
#include "formats/medeli/medeli_envelope.hpp"
#include "formats/medeli/medeli_export_common.hpp"
#include "formats/medeli/medeli_export_file.hpp"
#include "formats/medeli/medeli_format.hpp"
#include "formats/medeli/medeli_kit_keys.hpp"
#include "formats/medeli/medeli_kit_reader.hpp"
#include "formats/medeli/medeli_layout.hpp"
#include "formats/medeli/medeli_prepare.hpp"
#include "formats/medeli/medeli_raw_copy.hpp"
#include "formats/medeli/medeli_squeezed_records.hpp"
#include "formats/medeli/medeli_zone_encode.hpp"
#include "model/audio_convert.hpp"
#include "model/kit_drums.hpp"
#include "model/export_plan.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::medeli {

namespace fs = std::filesystem;

namespace {

// Regions read and prepared at once: enough to keep the thread that places
// them busy, few enough that the prepared waves waiting stay a small part of
// the memory. Preparing, not placing, sets the pace of a bank's kit; with
// each waiting wave held at its own size, a fifth thread costs less memory
// than the runs' shared sample buffers did on four.
constexpr unsigned PREPARING_THREADS = 5;
// Regions go to the helpers in runs of about this many bytes of audio
// files: the hand-over, a wake-up of a thread each way, is paid once a run
// instead of once a region, and the runs waiting stay a few megabytes.
constexpr std::uintmax_t RUN_BYTES = std::uintmax_t{256} << 10;
// What the runs made ahead of their turn may hold at most, each as its
// prepared channels and its copy for a while: kits of long samples are
// prepared on fewer threads, down to one region at a time.
constexpr std::uintmax_t AHEAD_BYTES = std::uintmax_t{32} << 20;
// The bytes of audio files whose regions are placed between two hand-backs
// of the memory the helpers freed.
constexpr std::uintmax_t CONSUMED_BETWEEN_RETURNS = std::uintmax_t{16} << 20;
// The samples move through memory this much at a time when the front laid
// before them is longer or shorter than the room left for it: the move comes
// at the end of the build, when the kit holds the most of its report.
constexpr std::size_t FRONT_MOVE_BLOCK = std::size_t{1} << 20;

qm::Json name_of(const qm::Json& region) {
  const qm::Json* name = qm::find_key(region, "name");
  return name == nullptr ? qm::Json(nullptr) : *name;
}

const qm::Json* present(const qm::Json& region, std::string_view key) {
  const qm::Json* v = qm::find_key(region, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

const qm::Json* medeli_meta(const qm::Json& region) {
  const qm::Json* meta = qm::find_key(region, "medeli");
  return meta != nullptr && meta->is_object() ? meta : nullptr;
}

// The region's metadata when it was imported from the section of `key`.
const qm::Json* meta_of_key(const qm::Json& region, std::int64_t key) {
  const qm::Json* meta = medeli_meta(region);
  if (meta == nullptr) return nullptr;
  const qm::Json* kit_key = qm::find_key(*meta, "kit_key");
  if (kit_key == nullptr || !kit_key->is_number() || qm::strict_real(*kit_key) != static_cast<double>(key))
    return nullptr;
  return meta;
}

struct Grouping {
  std::map<std::int64_t, std::vector<const qm::Json*>> by_key;  // in input order within each key
  // The range regions, each listed on every key of its range: what is read
  // of them there reads the same on each key but the drum key, which is
  // given to a copy made in the region's turn.
  std::unordered_set<const qm::Json*> ranged;
  qm::Json skipped_round_robin = qm::Json::array();
  qm::Json skipped_key0 = qm::Json::array();
};

// Later round-robin takes are left out; a range region without a drum key
// plays every key of its range; key 0 is left out. The regions are pointed
// at, not copied, a range region's too: a copy for each key of a wide range
// held at once would cost the body many times over.
Grouping group_by_key(const qm::Json& regions) {
  Grouping g;
  if (!regions.is_array()) return g;
  for (const qm::Json& region : regions) {
    if (qm::model::export_round_robin(region) > 1) {
      g.skipped_round_robin.push_back(name_of(region));
      continue;
    }
    const qm::Json *lo = present(region, "lokey"), *hi = present(region, "hikey");
    if (present(region, "drum_key") == nullptr && lo != nullptr && hi != nullptr &&
        qm::strict_int(*hi) > qm::strict_int(*lo)) {
      const std::int64_t from = std::max<std::int64_t>(0, qm::strict_int(*lo));
      const std::int64_t to = std::min<std::int64_t>(127, qm::strict_int(*hi));
      for (std::int64_t key = from; key <= to; ++key) g.by_key[key].push_back(&region);
      g.ranged.insert(&region);
      continue;
    }
    g.by_key[drum_key(region)].push_back(&region);
  }
  if (const auto zero = g.by_key.find(0); zero != g.by_key.end()) {
    for (const qm::Json* region : zero->second) g.skipped_key0.push_back(name_of(*region));
    g.by_key.erase(zero);
  }
  return g;
}

// (lovel, hivel) as they stand -> layer index, in the order the pairs come.
using Layers = std::map<std::string, std::int64_t>;

std::int64_t layer_of(Layers& layers, const std::string& pair) {
  return layers.try_emplace(pair, static_cast<std::int64_t>(layers.size())).first->second;
}

// One key's zones as they are made.
struct KeyZones {
  std::int64_t key = 0;
  std::size_t section = 0;
  std::vector<EncodedZone> zones;
  std::vector<std::size_t> wave_of;
  Layers layers;  // of the newly encoded regions only
};

// The waves of a kit whose zones are all newly encoded come in table order
// (section by section, zone by zone), so each is written into the output in
// its turn, behind room left for the front, and the prepared channels are
// released at once: the samples are held in the output only, the file the
// export stages or the image a caller asked for. An imported zone's wave
// goes ahead of the new ones in the table; the first one turns the placed
// waves back into held waves, read back from the output and laid after the
// front at the end.
struct KitBuild {
  KitBuild(ImageOutput& output, const fs::path& spill_folder)
      : out(output), conversions(spill_folder), summaries(spill_folder) {}
  ImageOutput& out;
  WaveShare share;
  // What the report takes of the regions' reduction records, packed (see
  // qm::packed_json) until it is made: a kit's records, held as trees of
  // values, would grow beside its zones all through the build. A
  // conversion's record is kept whole; of every record, only what the
  // dither and level lines read, and only when they read something.
  SpilledRecords conversions;
  SpilledRecords summaries;

  bool placing = true;
  // Every wave of the kit is placed in its turn (no region can keep the
  // zones it was imported with): the placed waves are never turned back
  // into held ones, so what that would need is not kept.
  bool only_placed = false;
  bool started = false;
  std::uint64_t room = 0;  // bytes for the front, before the placed waves' samples
  std::uint64_t placed_bytes = 0;
  std::vector<WaveShape> placed;         // in table order
  std::vector<std::uint64_t> placed_at;  // byte position of each in the output
  std::vector<WaveOrderKey> placed_order;
  // The placed waves by their identity's text: a kit's tens of thousands
  // of waves are told apart without a tree and a list for each.
  std::unordered_multimap<std::string, std::size_t> placed_by_id;

  // What the placed waves were, once the front that points at them is in.
  void release_placed() {
    std::vector<WaveShape>().swap(placed);
    std::vector<std::uint64_t>().swap(placed_at);
    std::vector<WaveOrderKey>().swap(placed_order);
    std::unordered_multimap<std::string, std::size_t>().swap(placed_by_id);
  }

  // What the room and the reservation are guessed from, set before the first
  // region: the regions of each section and the sizes of their audio files.
  std::vector<std::size_t> regions_per_section;
  std::uintmax_t source_bytes = 0;

  // The zone and its samples: its own wave, or `samples` when it has none.
  void add(KeyZones& key, EncodedZone&& zone, WaveOrderKey order, std::span<const std::int16_t> samples = {}) {
    if (placing && order.group == 0) unplace();
    if (samples.empty()) samples = zone.wave;
    if (placing) {
      key.wave_of.push_back(place(zone, order, samples));
    } else {
      if (zone.wave.empty()) zone.wave.assign(samples.begin(), samples.end());
      key.wave_of.push_back(share.add(zone, order));
    }
    // Its wave is numbered now: what told waves apart is not read again,
    // nor the name of a zone whose level was not limited. A big kit holds
    // tens of thousands of zones until its front is laid.
    zone.wave_id = nullptr;
    if (!zone.level_clipped.value_or(false)) zone.name = nullptr;
    key.zones.push_back(std::move(zone));
  }

  // The room for the front as if every region made `zones_per_region` zones
  // of `block` bytes, and the output told about the sources' sizes, so that
  // an image in memory rarely grows. A guess only: a front of another length
  // moves the samples once when it is put in.
  void start(std::size_t zones_per_region, std::size_t block) {
    if (!placing || started) return;
    started = true;
    std::vector<std::vector<std::uint64_t>> blocks;
    std::size_t waves = 0;
    for (std::size_t n : regions_per_section) {
      blocks.emplace_back(n * zones_per_region, block);
      waves += n * zones_per_region;
    }
    room = kit_front_size(blocks, waves);
    out.expect(room + std::min<std::uintmax_t>(source_bytes, std::uintmax_t{1} << 34));
    // Room for a wave on each side of every region: what is reserved and
    // never written costs no memory, where doubling copies the lists.
    std::size_t regions = 0;
    for (std::size_t n : regions_per_section) regions += n;
    placed.reserve(2 * regions);
    placed_at.reserve(2 * regions);
    if (!only_placed) placed_order.reserve(2 * regions);
  }

 private:
  std::size_t place(EncodedZone& zone, WaveOrderKey order, std::span<const std::int16_t> samples) {
    const std::int64_t rate = zone.rate && *zone.rate != 0 ? *zone.rate : SAMPLE_RATE;
    std::string id = zone.wave_id.dump();
    // Waves placed under one identity all differ, so at most one of them
    // equals these samples, whatever order they are tried in.
    for (auto [at, end] = placed_by_id.equal_range(id); at != end; ++at) {
      const std::size_t w = at->second;
      if (placed[w].frames == samples.size() && stored_equal(placed_at[w], samples)) {
        std::vector<std::int16_t>().swap(zone.wave);
        return w;
      }
    }
    // Samples past the format's 32-bit offsets can only be refused: they
    // are, before they are written.
    if (placed_bytes + 2 * samples.size() > 0xFFFFFFFFULL)
      throw qm::ValueError("the kit does not fit the format's 32-bit offsets");
    placed_at.push_back(room + placed_bytes);
    out.write_samples(room + placed_bytes, samples);
    placed_bytes += 2 * samples.size();
    placed.push_back(WaveShape{samples.size(), rate});
    if (!only_placed) placed_order.push_back(order);
    placed_by_id.emplace(std::move(id), placed.size() - 1);
    std::vector<std::int16_t>().swap(zone.wave);
    return placed.size() - 1;
  }

  // A placed wave's samples, read back from the output a stretch at a time
  // and handed to `use` with the position of the first.
  template <typename Use>
  bool each_stored(std::uint64_t at, std::size_t frames, Use&& use) const {
    constexpr std::size_t STEP = std::size_t{1} << 15;
    std::vector<char> bytes(2 * std::min(STEP, frames));
    std::vector<std::int16_t> stretch;
    for (std::size_t from = 0; from < frames; from += STEP) {
      const std::size_t n = std::min(STEP, frames - from);
      out.read(at + 2 * from, std::span<char>(bytes.data(), 2 * n));
      stretch.resize(n);
      for (std::size_t f = 0; f < n; ++f)
        stretch[f] = static_cast<std::int16_t>(static_cast<std::uint16_t>(
            static_cast<unsigned char>(bytes[2 * f]) | (static_cast<unsigned char>(bytes[2 * f + 1]) << 8)));
      if (!use(from, std::span<const std::int16_t>(stretch))) return false;
    }
    return true;
  }

  bool stored_equal(std::uint64_t at, std::span<const std::int16_t> wave) const {
    return each_stored(at, wave.size(), [&](std::size_t from, std::span<const std::int16_t> stretch) {
      return std::equal(stretch.begin(), stretch.end(), wave.begin() + static_cast<std::ptrdiff_t>(from));
    });
  }

  // The placed waves handed to the share as held waves, under the same
  // numbers; what they took of the output is laid over at the end.
  void unplace() {
    placing = false;
    std::vector<const std::string*> id_of(placed.size());
    for (const auto& [id, w] : placed_by_id) id_of[w] = &id;
    for (std::size_t w = 0; w < placed.size(); ++w) {
      EncodedZone held;
      held.wave.resize(static_cast<std::size_t>(placed[w].frames));
      each_stored(placed_at[w], held.wave.size(), [&](std::size_t from, std::span<const std::int16_t> stretch) {
        std::copy(stretch.begin(), stretch.end(), held.wave.begin() + static_cast<std::ptrdiff_t>(from));
        return true;
      });
      held.rate = placed[w].rate;
      held.wave_id = qm::parse_json(*id_of[w]);
      share.add(held, placed_order[w]);
    }
    placed.clear();
    placed_at.clear();
    placed_order.clear();
    placed_by_id.clear();
    placed_bytes = 0;
  }
};

std::int64_t velocity_or(const qm::Json& region, std::string_view key, std::int64_t fallback) {
  const qm::Json* v = qm::find_key(region, key);
  return qm::truthy(v) ? qm::strict_int(*v) : fallback;
}

constexpr std::uint32_t NO_AUDIO = static_cast<std::uint32_t>(-1);

// One region as its zones are made from it: where it goes and what was read
// and prepared ahead of its turn. A kit holds one for each key of every
// range region, tens of thousands for a bank's: what repeats is held once
// in the kit's tables and named here by its place.
struct RegionWork {
  const qm::Json* region = nullptr;
  std::uint32_t section = 0;
  // Its audio file among the kit's (a range region's one on every key of
  // its range), or NO_AUDIO when not found.
  std::uint32_t audio = NO_AUDIO;
  // Its (lovel, hivel) as they stand, among the kit's distinct ones, and
  // the layer they make when every region of the key before it is newly
  // encoded too.
  std::uint32_t layer_key = 0;
  std::int32_t layer_guess = 0;
  bool ranged = false;  // a range region, played on the key of its section
  bool first_of_key = false, last_of_key = false;
};

// Where a record the writer let go of as a tree is held: record `index` of
// `records`, or the record in place when `records` is null.
struct HeldRecord {
  const SqueezedRecords* records = nullptr;
  std::size_t index = 0;
};

// The region as the key `key` plays it: a range region's copy, in `copy`,
// carries the key.
// A record held squeezed is read back into `copy` for each use.
const qm::Json& as_played(const RegionWork& work, std::int64_t key, std::optional<qm::Json>& copy,
                          HeldRecord held = {}) {
  if (held.records != nullptr) {
    copy.emplace(held.records->record(held.index));
    if (work.ranged) (*copy)["drum_key"] = key;
    return *copy;
  }
  if (!work.ranged) return *work.region;
  copy.emplace(*work.region);
  (*copy)["drum_key"] = key;
  return *copy;
}

// A prepared wave as it waits for its turn, in its own memory: the samples
// of the runs made ahead are held at their size, with nothing of an earlier
// run's beside them.
struct WaveAt {
  std::vector<std::int16_t> samples;
  std::int64_t loop_start = 0, loop_end = 0;
};

struct MadeRegion {
  // The imported zones kept, when they could be.
  std::optional<std::vector<EncodedZone>> copied;
  // Otherwise the prepared waves, right first, and their report.
  std::vector<WaveAt> waves;
  bool same_sides = false;  // two sides of the very same samples
  std::int64_t rate = 0;
  qm::Json record;
  bool conversion = false;
  std::int64_t frames_after_loop = 0;  // of a looped drum, past its loop end: not in the kit
  // Its zones encoded on the guessed layer, or what encoding them threw.
  std::vector<EncodedZone> zones;
  std::exception_ptr zones_error;
};

// The imported zones of a region still on its key, with the rates they were
// stored at. Taken only when the audio is still 16-bit at those very rates
// (a sample resampled since would play at the wrong pitch), and when a
// block whose length is no multiple of 4 ends the section.
std::optional<std::vector<EncodedZone>> copy_zones(const qm::Json& region, const qm::Json* meta, const fs::path& path,
                                                   const qm::model::SoundFileInfo& info, bool last_region) {
  if (!qm::truthy(meta) || !info.subtype.starts_with("PCM_16")) return std::nullopt;
  const auto channels = all_channels16(path, info.frames);
  if (!channels) return std::nullopt;
  auto zones = raw_zones(region, *channels, *meta, kit_fingerprint, "kit_fingerprint");
  if (!zones) return std::nullopt;
  const qm::Json* rates = qm::find_key(*meta, "rates");
  const bool has_rates = qm::truthy(rates) && rates->is_array();
  for (std::size_t j = 0; j < zones->size(); ++j) {
    EncodedZone& z = (*zones)[j];
    if (has_rates && j < rates->size()) z.rate = qm::strict_int((*rates)[j]);
    else if (!has_rates) z.rate = SAMPLE_RATE;
    if (z.rate.value_or(SAMPLE_RATE) != info.sample_rate) return std::nullopt;
    if (z.block.size() % 4 != 0 && !(last_region && j + 1 == zones->size())) return std::nullopt;
  }
  return zones;
}

// A region's (lovel, hivel) as a key's layers tell them apart: as they
// stand, so 64 and 64.0 are two layers.
std::string layer_key_of(const qm::Json& region) {
  const qm::Json* lovel = qm::find_key(region, "lovel");
  const qm::Json* hivel = qm::find_key(region, "hivel");
  return qm::Json::array({lovel == nullptr ? qm::Json(nullptr) : *lovel, hivel == nullptr ? qm::Json(nullptr) : *hivel})
      .dump();
}

// The prepared region's zones on the kit's block template, one per wave, on
// layer `layer`; their wave identities are given in their turn.
std::vector<EncodedZone> new_zones(const qm::Json& region, const MadeRegion& made, std::int64_t layer) {
  qm::Json as_zone = region;
  as_zone["lokey"] = 0;
  as_zone["hikey"] = 127;
  // A kit key plays its wave at the wave's own pitch: a drum whose root lies
  // elsewhere carries the distance from it, as its key tracking makes it, in
  // its tuning.
  const std::int64_t key = drum_key(region);
  const qm::Json* root = qm::find_key(region, "pitch_keycenter");
  qm::Json at_root = region;
  if (root != nullptr && root->is_number()) at_root["pitch_keycenter"] = qm::model::clip_int(*root, 0, 127, key);
  const double cents = qm::model::key_shift_cents(at_root, key) + qm::model::tune_cents(region);
  as_zone["tune"] = std::isfinite(cents) ? cents / 100.0 : 0.0;
  const std::int64_t coarse = split_tune(as_zone["tune"]).first;
  const auto envelope = kit_aeg_bytes_from_adsr(region);
  const bool stereo = made.waves.size() == 2;
  std::vector<EncodedZone> zones;
  for (std::size_t s = 0; s < made.waves.size(); ++s) {
    const WaveAt& w = made.waves[s];
    const std::optional<char> side = stereo ? std::optional<char>(s == 0 ? 'R' : 'L') : std::nullopt;
    EncodedZone z = computed_zone(as_zone, {}, w.loop_start, w.loop_end, side,
                                  2 * layer + 1 + static_cast<std::int64_t>(s), DEFAULT_KIT_BLOCK, coarse);
    z.block[AEG_SWITCH_OFFSET] = DEFAULT_KIT_BLOCK[AEG_SWITCH_OFFSET];
    if (envelope) z.block.replace(aeg_offset(z.block), envelope->size(), *envelope);
    z.rate = made.rate;
    zones.push_back(std::move(z));
  }
  return zones;
}

// What a region needs of its audio, read and prepared apart from every
// other region: the kept zones, else the region prepared (44.1 and 48 kHz
// kept) into one wave per channel, right first, each in the memory it was
// prepared in, and its zones encoded on the layer `layer_guess`.
MadeRegion make_region(const qm::Json& region, const fs::path& path, std::int64_t key, bool last_region,
                       std::int64_t layer_guess) {
  // Opened once: the header decides between the copy and the new encoding,
  // and the samples of a new encoding come from the same open.
  SourceFile source(path);
  MadeRegion made;
  made.copied = copy_zones(region, meta_of_key(region, key), path, source.info(), last_region);
  if (made.copied) return made;
  const int source_rate = source.info().sample_rate;
  const bool keep = std::find(KIT_RATES.begin(), KIT_RATES.end(), source_rate) != KIT_RATES.end();
  PreparedSample p = prepare(region, source, keep, true);
  made.record = reduction_record(region, p.report);
  made.conversion = is_conversion(p.report);
  made.rate = p.report["sample_rate"].get<std::int64_t>();
  if (p.loop && !p.channels.empty())
    made.frames_after_loop =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(p.channels.front().size()) - p.loop->second);
  const std::vector<std::size_t> sides = p.channels.size() == 2 ? std::vector<std::size_t>{1, 0}
                                                                : std::vector<std::size_t>{0};
  std::vector<WaveFrom> waves;
  for (std::size_t side : sides) waves.push_back(wave_from(std::move(p.channels[side]), p.start, p.end, p.loop));
  p.channels.clear();
  made.same_sides = waves.size() == 2 && waves[0].wave == waves[1].wave;
  for (WaveFrom& w : waves) {
    // A wave cut from a longer file is held at its own length while it
    // waits, not in the whole file's room.
    if (w.wave.capacity() - w.wave.size() > w.wave.size() / 4 + 4096) w.wave.shrink_to_fit();
    made.waves.push_back(WaveAt{std::move(w.wave), w.loop_start, w.loop_end});
  }
  // Encoded here, off the thread that places the regions one by one; a
  // refusal waits for the region's turn, and for the layer it turns out to
  // be on.
  try {
    made.zones = new_zones(region, made, layer_guess);
  } catch (...) {
    made.zones_error = std::current_exception();
  }
  return made;
}

// The prepared region's zones added in its turn. Their layer is the key's
// next (lovel, hivel) pair; when the key's copied zones made it differ from
// the guess they were encoded on, they are encoded again on it.
void encode_region(const RegionWork& work, HeldRecord held, const std::string& layer_key, MadeRegion&& made,
                   KeyZones& key, KitBuild& kit) {
  if (made.conversion) kit.conversions.push_back(made.record);
  if (auto kept = summarised_reduction(made.record)) kit.summaries.push_back(*kept);
  made.record = nullptr;

  const std::int64_t k = layer_of(key.layers, layer_key);
  std::vector<EncodedZone> zones;
  if (k != work.layer_guess) {
    std::optional<qm::Json> copy;
    zones = new_zones(as_played(work, key.key, copy, held), made, k);
  } else if (made.zones_error) {
    std::rethrow_exception(made.zones_error);
  } else {
    zones = std::move(made.zones);
  }
  for (std::size_t s = 0; s < zones.size(); ++s)
    zones[s].wave_id = s == 1 && made.same_sides
                           ? zones.front().wave_id
                           : qm::Json::array({"new", key.key, static_cast<std::int64_t>(key.zones.size() + s)});
  kit.start(zones.size(), zones.front().block.size());
  for (std::size_t s = 0; s < zones.size(); ++s) {
    const WaveOrderKey order{1, 0, static_cast<std::int64_t>(key.section), static_cast<std::int64_t>(key.zones.size())};
    kit.add(key, std::move(zones[s]), order, std::span<const std::int16_t>(made.waves[s].samples));
  }
  // Its samples are in the output now.
  made.waves.clear();
}

// An imported key keeps the byte it had while its regions keep their group;
// otherwise the group's kit number (0 for none).
std::int64_t key_byte(const std::vector<const qm::Json*>& regions, std::int64_t key, std::int64_t requested,
                      const ChokeMap& chokes) {
  for (const qm::Json* region : regions) {
    const qm::Json* meta = meta_of_key(*region, key);
    const qm::Json* kb = meta == nullptr ? nullptr : present(*meta, "kit_key_byte");
    if (kb == nullptr) continue;
    if (qm::strict_int(*kb) == requested) return qm::strict_int(*kb) & 0xFF;
    break;
  }
  const auto it = chokes.mapping.find(requested);
  return it == chokes.mapping.end() ? 0 : it->second & 0xFF;
}

std::string kit_header(const qm::Json& regions) {
  std::string header(DEFAULT_KIT_HEADER);
  if (!regions.is_array()) return header;
  for (const qm::Json& region : regions) {
    const qm::Json* meta = medeli_meta(region);
    const qm::Json* diff = meta == nullptr ? nullptr : present(*meta, "kit_header_diff");
    if (diff == nullptr) continue;
    apply_header_diff(header, *diff);
    break;
  }
  return header;
}

qm::Json string_list(const std::vector<std::string>& texts) {
  qm::Json out = qm::Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace

namespace {

// The kit of `regions` laid into `out`; the report, and the image's length
// in `bytes`.
// The report's records wait in `spill_folder` (see SpilledRecords).
qm::Json lay_kit(const qm::Json& regions, qm::Json* owned, ImageOutput& out, std::uint64_t& bytes,
                 KitReportLists* lists = nullptr, const fs::path& spill_folder = {}) {
  Grouping g = group_by_key(regions);
  if (g.by_key.empty()) throw VoiExportError("nothing to export");
  // Read before any record is let go.
  const std::string header = kit_header(regions);

  // A key holds one group for all its drums: the first drum's that has one.
  std::map<std::int64_t, std::int64_t> choke_of;
  std::vector<std::int64_t> groups;
  std::int64_t choke_apart = 0;  // drums written with another drum's group, or with one where they had none
  for (const auto& [key, list] : g.by_key) {
    std::int64_t group = 0;
    for (const qm::Json* region : list)
      if ((group = choke(*region)) != 0) break;
    choke_of[key] = group;
    groups.push_back(group);
    for (const qm::Json* region : list) choke_apart += choke(*region) != group ? 1 : 0;
  }
  const ChokeMap chokes = choke_map(groups);

  // Every region in its turn: key by key, each key's regions by velocity.
  KitBuild kit(out, spill_folder);
  std::vector<RegionWork> work;
  // The regions' audio files and their sizes, and each region's among them.
  std::vector<std::pair<std::string, std::uintmax_t>> audio_files;
  std::unordered_map<const qm::Json*, std::uint32_t> audio_of;
  // The distinct (lovel, hivel) texts, each held once.
  std::unordered_map<std::string, std::uint32_t> layer_ids;
  std::vector<const std::string*> layer_texts;
  std::vector<std::pair<std::int64_t, const std::vector<const qm::Json*>*>> keys;
  std::size_t pairs = 0;
  for (const auto& [key, list] : g.by_key) pairs += list.size();
  work.reserve(pairs);
  // Whether some region may keep the zones it was imported with on its key.
  bool may_copy = false;
  // Of each record the keys still to be made that list it, when the records
  // are the writer's to let go.
  std::vector<std::uint32_t> keys_left(owned != nullptr ? regions.size() : 0);
  const auto index_of = [&regions](const qm::Json* region) {
    return static_cast<std::size_t>(region - &regions.get_ref<const qm::Json::array_t&>().front());
  };
  for (const auto& [key, list] : g.by_key) {
    kit.regions_per_section.push_back(list.size());
    for (const qm::Json* region : list) {
      if (meta_of_key(*region, key) != nullptr) may_copy = true;
      if (owned != nullptr) ++keys_left[index_of(region)];
    }
    std::vector<const qm::Json*> ordered = list;
    std::stable_sort(ordered.begin(), ordered.end(), [](const qm::Json* a, const qm::Json* b) {
      return std::pair{velocity_or(*a, "lovel", 1), velocity_or(*a, "hivel", 127)} <
             std::pair{velocity_or(*b, "lovel", 1), velocity_or(*b, "hivel", 127)};
    });
    Layers layers;  // as if every region of the key were encoded anew
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      std::string layer_key = layer_key_of(*ordered[i]);
      const std::int64_t guess = layer_of(layers, layer_key);
      const auto [text, fresh_text] =
          layer_ids.try_emplace(std::move(layer_key), static_cast<std::uint32_t>(layer_texts.size()));
      if (fresh_text) layer_texts.push_back(&text->first);
      RegionWork& w = work.emplace_back(RegionWork{.region = ordered[i],
                                                   .section = static_cast<std::uint32_t>(keys.size()),
                                                   .audio = NO_AUDIO,
                                                   .layer_key = text->second,
                                                   .layer_guess = static_cast<std::int32_t>(guess),
                                                   .ranged = g.ranged.contains(ordered[i]),
                                                   .first_of_key = i == 0,
                                                   .last_of_key = i + 1 == ordered.size()});
      // Each region's audio file is looked up once, here, and held once
      // for all the keys of its range; one that is not found is refused in
      // its turn below.
      const auto [known, fresh] = audio_of.try_emplace(w.region, NO_AUDIO);
      if (fresh)
        if (auto found = region_audio_sized(*w.region)) {
          known->second = static_cast<std::uint32_t>(audio_files.size());
          audio_files.emplace_back(found->first.string(), found->second);
        }
      if (known->second != NO_AUDIO) {
        w.audio = known->second;
        kit.source_bytes +=
            audio_files[w.audio].second +
            4 * static_cast<std::uintmax_t>(std::max(GUARD_FRAMES + ONE_SHOT_LOOP_FRAMES, 2 * ONE_SHOT_TAIL));
      }
    }
    keys.emplace_back(key, &list);
  }
  std::unordered_map<const qm::Json*, std::uint32_t>().swap(audio_of);
  kit.only_placed = !may_copy;
  // A record that no key plays (a later round-robin take, a drum on key 0)
  // is read no more; the others go once the last key that lists them is
  // made.
  qm::ReturnFreedMemoryEvery give_back;
  // (Declared before the records are squeezed; a squeezed one goes too.)
  SqueezedRecords* packed_records = nullptr;
  const auto let_go = [&](const qm::Json* region) {
    (*owned)[index_of(region)] = qm::Json();
    if (packed_records != nullptr) packed_records->let_go(index_of(region));
    give_back.count();
  };
  if (owned != nullptr)
    for (std::size_t i = 0; i < keys_left.size(); ++i)
      if (keys_left[i] == 0) let_go(&regions[i]);
  // Each key's byte, read of its records' import notes before they are
  // squeezed.
  std::vector<std::int64_t> key_bytes;
  key_bytes.reserve(keys.size());
  for (const auto& [key, list] : keys) key_bytes.push_back(key_byte(*list, key, choke_of[key], chokes));
  // The records the writer may let go are held squeezed from here on (see
  // SqueezedRecords), each read back for every key that plays it: a bank's
  // records, held as trees until their last key, were most of what the kit
  // held while its samples were made, and packed, still a few megabytes.
  SqueezedRecords packed;
  if (owned != nullptr) {
    packed = SqueezedRecords(regions.size());
    for (std::size_t i = 0; i < keys_left.size(); ++i) {
      if (keys_left[i] == 0) continue;
      packed.hold(i, regions[i]);
      (*owned)[i] = qm::Json();
      give_back.count();
    }
    packed.stop_holding();
    qm::return_freed_memory();
  }
  if (packed.size() > 0) packed_records = &packed;
  const auto packed_of = [&](const RegionWork& w) {
    return HeldRecord{packed.size() > 0 ? &packed : nullptr, index_of(w.region)};
  };

  // The regions are read and prepared a few at a time on helper threads and
  // encoded and placed here strictly in their turn, so the image, its wave
  // order and the report are those of one region after another, and a
  // region's refusal comes in its turn with nothing of the later ones used.
  // The runs of regions handed to the helpers, and the bytes of their files.
  std::vector<std::size_t> run_starts;
  std::vector<std::uintmax_t> run_bytes;
  for (std::size_t i = 0; i < work.size(); ++i) {
    // The bytes of its audio file, or none when it has none.
    const std::uintmax_t bytes = work[i].audio == NO_AUDIO ? 0 : audio_files[work[i].audio].second;
    if (run_starts.empty() || run_bytes.back() + bytes > RUN_BYTES) {
      run_starts.push_back(i);
      run_bytes.push_back(0);
    }
    run_bytes.back() += bytes;
  }
  run_starts.push_back(work.size());
  struct Run {
    std::vector<MadeRegion> made;
    std::exception_ptr error;  // of the region after the last one made
  };

  std::vector<KitSection> sections;
  std::vector<std::vector<std::size_t>> wave_of;
  std::set<std::string> clipped;  // the names of zones whose level was limited, as level_clipped_names gives them
  std::size_t silenced = 0;       // zones written silent for a volume below the lowest level
  std::int64_t loops_cut = 0, frames_after_loops = 0;  // looped drums ending at their loop end, and what they lose
  // When every wave is placed in its turn, the wave table's order is known
  // as the zones are made: each key's section goes into the front as soon
  // as it is made, where the samples do not yet lie.
  std::optional<KitFrontInTurn> in_turn;
  if (kit.only_placed)
    in_turn.emplace(g.by_key.size(), [&out](std::uint64_t at, std::string_view piece) { out.write(at, piece); });
  std::size_t zone_count = 0;
  KeyZones zones;
  const auto consume = [&](std::size_t i, MadeRegion&& made) {
    const RegionWork& w = work[i];
    const std::int64_t key = keys[w.section].first;
    if (w.first_of_key) {
      zones = KeyZones{};
      zones.key = key;
      zones.section = w.section;
    }
    if (made.frames_after_loop > 0) {
      ++loops_cut;
      frames_after_loops += made.frames_after_loop;
    }
    if (made.copied) {
      for (auto& z : *made.copied) {
        const WaveOrderKey order{0, *z.order, 0, 0};
        kit.add(zones, std::move(z), order);
      }
    } else {
      encode_region(w, packed_of(w), *layer_texts[w.layer_key], std::move(made), zones, kit);
    }
    if (w.last_of_key) {
      // The key's zones are held as the front lays them, and their limited
      // levels named now: the rest of an encoded zone is read no more.
      for (std::string& name : level_clipped_names(zones.zones)) clipped.insert(std::move(name));
      for (const EncodedZone& z : zones.zones) silenced += z.silenced ? 1 : 0;
      std::vector<KitZone> laid;
      laid.reserve(zones.zones.size());
      for (EncodedZone& z : zones.zones) laid.emplace_back(std::move(z));
      std::vector<EncodedZone>().swap(zones.zones);
      zone_count += laid.size();
      KitSection section{key, std::move(laid), {}, key_bytes[w.section]};
      if (in_turn) {
        // The placed waves are the table, in its order.
        section.wave_index.assign(zones.wave_of.begin(), zones.wave_of.end());
        std::vector<std::size_t>().swap(zones.wave_of);
        in_turn->add(std::move(section), kit.placed, kit.placed_at, kit.room);
        // A wave's identity names its key: no later key's wave is told
        // apart from this key's.
        kit.placed_by_id.clear();
      } else {
        sections.push_back(std::move(section));
        wave_of.push_back(std::move(zones.wave_of));
      }
      if (owned != nullptr)
        for (const qm::Json* region : *keys[w.section].second)
          if (--keys_left[index_of(region)] == 0) let_go(region);
    }
  };
  const std::uintmax_t largest_run = std::max<std::uintmax_t>(1, *std::max_element(run_bytes.begin(), run_bytes.end()));
  const unsigned threads = static_cast<unsigned>(std::clamp<std::uintmax_t>(
      AHEAD_BYTES / (2 * largest_run) / 2, 1, std::min(PREPARING_THREADS, qm::helper_threads())));
  std::uintmax_t consumed_bytes = 0;
  // One run made ahead for each helper and one more: a run waiting for its
  // turn holds its samples, and twice as many waiting held a bank's kit
  // megabytes higher for little speed.
  qm::ordered_parallel(
      run_starts.size() - 1, threads, threads + 1,
      [&](std::size_t r) {
        Run run;
        run.made.reserve(run_starts[r + 1] - run_starts[r]);
        try {
          for (std::size_t i = run_starts[r]; i < run_starts[r + 1]; ++i) {
            const RegionWork& w = work[i];
            std::optional<qm::Json> copy;
            const std::int64_t key = keys[w.section].first;
            const qm::Json& record = as_played(w, key, copy, packed_of(w));
            const fs::path path = w.audio == NO_AUDIO ? region_audio(record) : fs::path(audio_files[w.audio].first);
            run.made.push_back(make_region(record, path, key, w.last_of_key, w.layer_guess));
          }
        } catch (...) {
          run.error = std::current_exception();
        }
        return run;
      },
      [&](std::size_t r, Run run) {
        for (std::size_t k = 0; k < run.made.size(); ++k) consume(run_starts[r] + k, std::move(run.made[k]));
        if (run.error) std::rethrow_exception(run.error);
        // What the helpers freed of their conversions stays resident in
        // their heaps beside the next ones' until it is handed back.
        if ((consumed_bytes += run_bytes[r]) >= CONSUMED_BETWEEN_RETURNS) {
          qm::return_freed_memory();
          consumed_bytes = 0;
        }
      });
  // The plans of the regions are read no more: the front, the wave table
  // and the report are made without them.
  std::vector<RegionWork>().swap(work);
  packed = SqueezedRecords();
  std::vector<std::pair<std::string, std::uintmax_t>>().swap(audio_files);
  std::vector<std::size_t>().swap(run_starts);
  std::vector<std::uintmax_t>().swap(run_bytes);
  qm::return_freed_memory();

  const bool placed = kit.placing && !kit.placed.empty();
  const std::size_t wave_count = placed ? kit.placed.size() : kit.share.count();
  auto [rank, waves] = kit.share.take_ordered();
  if (placed) {
    rank.resize(kit.placed.size());
    std::iota(rank.begin(), rank.end(), std::int64_t{0});
  }
  const std::vector<std::string> clipped_names(clipped.begin(), clipped.end());
  for (std::size_t s = 0; s < sections.size(); ++s)
    for (std::size_t w : wave_of[s]) sections[s].wave_index.push_back(rank[w]);
  // The front goes into the output a section at a time, each section's
  // zones let go as its body is written: a kit of tens of thousands of
  // zones holds neither its whole front nor its zones beside it.
  std::uint64_t front_at = 0;
  const auto put = [&](std::string_view piece) {
    out.write(front_at, piece);
    front_at += piece.size();
  };
  if (in_turn) {
    const std::uint64_t front = in_turn->finish(header, kit.placed, [&](std::uint64_t size) {
      if (size != kit.room) out.move(kit.room, size, kit.placed_bytes);
    });
    bytes = front + kit.placed_bytes;
  } else if (placed) {
    // A front of another length than the room left for it moves the samples
    // once, before any of it is written.
    const std::uint64_t front = put_kit_front(
        header, sections, kit.placed,
        [&](std::uint64_t size) {
          if (size != kit.room) out.move(kit.room, size, kit.placed_bytes);
        },
        put);
    bytes = front + kit.placed_bytes;
  } else {
    // Laid over whatever waves were placed before; each held wave goes as it
    // is written.
    std::vector<WaveShape> shapes;
    shapes.reserve(waves.size());
    for (const LaidWave& w : waves) shapes.push_back(WaveShape{w.samples.size(), w.rate});
    bytes = put_kit_front(header, sections, shapes, {}, put);
    for (LaidWave& w : waves) {
      out.write_samples(bytes, w.samples);
      bytes += 2 * w.samples.size();
      std::vector<std::int16_t>().swap(w.samples);
    }
  }
  out.finish(bytes);
  // The zones are in the file: what the report is made of next is held
  // without them.
  const std::size_t key_count = keys.size();
  std::vector<KitSection>().swap(sections);
  std::vector<std::vector<std::size_t>>().swap(wave_of);
  kit.release_placed();

  qm::Json remapped = qm::Json::object();
  for (const auto& [from, to] : chokes.mapping)
    if (from != to) remapped[std::to_string(from)] = to;
  qm::Json report = qm::Json::object();
  report["keys"] = static_cast<std::int64_t>(key_count);
  report["zones"] = static_cast<std::int64_t>(zone_count);
  report["waves"] = static_cast<std::int64_t>(wave_count);
  // The dither and level lines read their parts of every record first, and
  // those parts go before the conversions' records come back whole, one at
  // a time, into the report: the two are never held unpacked at once.
  qm::Json dither;
  std::optional<std::string> summary, lowered;
  if (lists != nullptr) {
    // Read back one at a time: a bank's records, unpacked together, held
    // several times what the kit held packed.
    ReductionLines lines;
    lists->dither_waves = SpilledRecords(spill_folder);
    kit.summaries.each([&](qm::Json&& record) {
      lines.add(record);
      if (auto w = dithered_wave(record)) lists->dither_waves.push_back(*w);
    });
    kit.summaries.clear();
    summary = lines.dither_summary();
    lowered = lines.lowered_summary();
    dither = qm::Json::object();
    dither["summary"] = summary ? qm::Json(*summary) : qm::Json(nullptr);
    dither["waves"] = qm::Json::array();
  } else {
    std::vector<qm::Json> summarised;
    summarised.reserve(kit.summaries.size());
    kit.summaries.each([&](qm::Json&& record) { summarised.push_back(std::move(record)); });
    kit.summaries.clear();
    summary = dither_summary(summarised);
    lowered = lowered_summary(summarised);
    dither = dither_report(summarised);
  }
  qm::Json conversions = qm::Json::array();
  if (lists != nullptr) {
    lists->conversions = std::move(kit.conversions);
  } else {
    conversions.get_ref<qm::Json::array_t&>().reserve(kit.conversions.size());
    kit.conversions.each([&](qm::Json&& record) { conversions.push_back(std::move(record)); });
  }
  kit.conversions.clear();
  // Held in its place and put in last: a member added after it would copy
  // it whole each time the report's members move to grow.
  report["conversions"] = nullptr;
  report["dither"] = std::move(dither);
  report["warnings"] = summary && !summary->empty() ? qm::Json::array({*summary}) : qm::Json::array();
  if (lowered) report["warnings"].push_back(std::move(*lowered));
  if (auto quiet = silenced_zones_warning(silenced)) report["warnings"].push_back(std::move(*quiet));
  // A looped drum's wave ends at its loop, as a voice zone's does.
  if (loops_cut > 0)
    report["warnings"].push_back(std::to_string(loops_cut) +
                                 " looped drum(s) end at their loop end: " + std::to_string(frames_after_loops) +
                                 " frame(s) after the loop ends are not in the kit.");
  if (choke_apart > 0)
    report["warnings"].push_back(std::to_string(choke_apart) +
                                 " drum(s) were written with another drum's choke group: a MEDELI kit key holds one "
                                 "Exclusive Group for all its drums.");
  report["skipped_round_robin"] = std::move(g.skipped_round_robin);
  report["skipped_key0"] = std::move(g.skipped_key0);
  report["level_clipped"] = string_list(clipped_names);
  report["choke_remapped"] = std::move(remapped);
  qm::Json merged = qm::Json::array();
  for (std::int64_t m : chokes.merged) merged.push_back(m);
  report["choke_merged"] = std::move(merged);
  report["conversions"] = std::move(conversions);
  return report;
}

}  // namespace

std::pair<std::string, qm::Json> build_kit(const qm::Json& regions) {
  MemoryImage out;
  std::uint64_t bytes = 0;
  qm::Json report = lay_kit(regions, nullptr, out, bytes);
  return {out.take(), std::move(report)};
}

namespace {

qm::Json write_kit(const qm::Json& regions, qm::Json* owned, const fs::path& out_path,
                   KitReportLists* lists = nullptr) {
  qm::Json report;
  std::uint64_t bytes = 0;
  // Laid straight into the temporary in the target's folder: a refusal or
  // a failure on the way leaves the old file and no temporary.
  qm::atomic_write_fd(out_path, [&](int fd) {
    FileImage out(fd, out_path, FRONT_MOVE_BLOCK);
    report = lay_kit(regions, owned, out, bytes, lists, out_path.parent_path());
  });
  report["path"] = out_path.string();
  report["bytes"] = static_cast<std::int64_t>(bytes);
  report["hardware_verified"] = false;
  return report;
}

}  // namespace

qm::Json export_kit(const qm::Json& regions, const fs::path& out_path) { return write_kit(regions, nullptr, out_path); }

qm::Json export_kit_letting_go(qm::Json& regions, const fs::path& out_path, KitReportLists* lists) {
  return write_kit(regions, regions.is_array() && !regions.empty() ? &regions : nullptr, out_path, lists);
}

}  // namespace qm::formats::medeli
