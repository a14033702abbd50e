// The instrument zones of one write_sf2 call, with their duplicates left
// out; its presets and the bank file are made in sf2_bank_presets.cpp.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <unordered_set>
#include <map>

#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/ordered_parallel.hpp"
#include "common/text.hpp"
#include "formats/sf2/sf2_bytes.hpp"
#include "formats/sf2/sf2_instrument_sharing.hpp"
#include "formats/sf2/sf2_rules.hpp"
#include "formats/sf2/sf2_whole_sources.hpp"
#include "formats/sf2/sf2_writer_state.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"
#include "model/sf2_units.hpp"

namespace qm::formats::sf2::detail {

bool operator==(const ZoneKey& a, const ZoneKey& b) { return a.key == b.key && a.side == b.side; }
bool operator<(const ZoneKey& a, const ZoneKey& b) {
  if (a.key < b.key) return true;
  if (b.key < a.key) return false;
  return a.side < b.side;
}

namespace {

// Generator operators.
enum Gen : std::int64_t {
  START_ADDRS_OFFSET = 0,
  END_ADDRS_OFFSET = 1,
  START_ADDRS_COARSE_OFFSET = 4,
  END_ADDRS_COARSE_OFFSET = 12,
  MOD_ENV_TO_PITCH = 7,
  INITIAL_FILTER_FC = 8,
  INITIAL_FILTER_Q = 9,
  CHORUS_SEND = 15,
  REVERB_SEND = 16,
  PAN = 17,
  DELAY_MOD_ENV = 25,
  ATTACK_MOD_ENV = 26,
  HOLD_MOD_ENV = 27,
  DECAY_MOD_ENV = 28,
  SUSTAIN_MOD_ENV = 29,
  RELEASE_MOD_ENV = 30,
  DELAY_VOL_ENV = 33,
  ATTACK_VOL_ENV = 34,
  HOLD_VOL_ENV = 35,
  DECAY_VOL_ENV = 36,
  SUSTAIN_VOL_ENV = 37,
  RELEASE_VOL_ENV = 38,
  KEY_RANGE = 43,
  VEL_RANGE = 44,
  INITIAL_ATTENUATION = 48,
  COARSE_TUNE = 51,
  FINE_TUNE = 52,
  SAMPLE_ID = 53,
  SAMPLE_MODES = 54,
  SCALE_TUNING = 56,
  EXCLUSIVE_CLASS = 57,
  OVERRIDING_ROOT_KEY = 58,
};

// A region field read as an integer: absent gives the default, anything
// that is not a whole number (null, other text) is an error.
std::int64_t field_int(const Json& region, std::string_view key, std::int64_t fallback) {
  const Json* v = find_key(region, key);
  return v == nullptr ? fallback : strict_int(*v);
}

// A region field read as a number of decibels or seconds (default 0).
double field_number(const Json& region, std::string_view key) {
  const Json* v = find_key(region, key);
  if (v == nullptr) return 0.0;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (!v->is_number()) throw TypeError("'" + std::string(key) + "' is not a number: " + value_repr(*v));
  return v->get<double>();
}

std::string file_name_of(const Json& region) {
  const std::string path = model::text_or_empty(model::entry(region, "absolute_path"));
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string layer_name_or(const Json& region, const std::string& fallback) {
  const Json& name = model::entry(region, "layerName");
  return truthy(name) ? model::text_form(name) : fallback;
}

// One generator record as it stands in "igen": operator and raw 16-bit amount.
struct GenRecord {
  std::uint16_t op = 0;
  std::uint16_t amount = 0;
  bool operator==(const GenRecord&) const = default;
};

// Packs through the checked field writers, so an amount that does not fit
// its field fails here as it would in the table.
GenRecord gen_record(std::int64_t op, std::int64_t amount, bool is_signed = false) {
  std::string packed;
  put_u16(packed, op);
  if (is_signed) put_i16(packed, amount);
  else put_u16(packed, amount);
  return {get_u16(packed, 0), get_u16(packed, 2)};
}

GenRecord range_record(std::int64_t op, std::int64_t lo, std::int64_t hi) {
  std::string packed;
  put_u16(packed, op);
  put_u8(packed, lo);
  put_u8(packed, hi);
  return {get_u16(packed, 0), get_u16(packed, 2)};
}

// What a player assumes for a generator that no zone of the instrument
// writes; nullopt where no value means "absent" (the sample ID).
std::optional<std::uint16_t> format_default(std::uint16_t op) {
  switch (op) {
    case KEY_RANGE:
    case VEL_RANGE: return static_cast<std::uint16_t>(127 << 8);
    case OVERRIDING_ROOT_KEY: return static_cast<std::uint16_t>(0xFFFF);  // -1: the sample header's root
    case SCALE_TUNING: return static_cast<std::uint16_t>(100);
    case INITIAL_FILTER_FC: return static_cast<std::uint16_t>(13500);  // open
    case DELAY_MOD_ENV:
    case ATTACK_MOD_ENV:
    case HOLD_MOD_ENV:
    case DECAY_MOD_ENV:
    case RELEASE_MOD_ENV:
    case DELAY_VOL_ENV:
    case ATTACK_VOL_ENV:
    case HOLD_VOL_ENV:
    case DECAY_VOL_ENV:
    case RELEASE_VOL_ENV: return static_cast<std::uint16_t>(-12000);
    case SAMPLE_ID: return std::nullopt;
    default: return static_cast<std::uint16_t>(0);
  }
}

// The region's pan (-100..100) in the generator's units of 0.1 %, to the
// nearest unit: cutting -18.8 to -18 first moved every fractional pan
// toward the centre.
std::int64_t pan_units(const Json& region) {
  const Json* v = find_key(region, "pan");
  if (v == nullptr || !v->is_number_float()) return 5 * field_int(region, "pan", 0);
  const double units = std::nearbyint(5.0 * v->get<double>());
  if (std::isnan(units)) return 0;
  return static_cast<std::int64_t>(std::clamp(units, -500.0, 500.0));
}

std::int64_t sample_modes(const Zone& zone) {
  if (!zone.has_loop) return 0;
  const Json& sf2_mode = model::entry(zone.region(), "sf2LoopMode");
  const bool sustain = sf2_mode.is_string() && sf2_mode.get<std::string>() == "loop_sustain";
  const bool forward = to_lower(model::text_or_empty(model::entry(zone.region(), "loop_mode"))) == "loop_forward";
  return sustain && forward ? 3 : 1;
}

// The region's low-pass filter: its cutoff in Hz as absolute cents (6900 is
// 440 Hz), its resonance in dB as centibels, in the ranges players keep.
void filter_generators(const Json& region, std::vector<GenRecord>& out) {
  if (!model::entry(region, "cutoff").is_null()) {
    const double hz = field_number(region, "cutoff");
    const double cents = hz > 0.0 ? std::nearbyint(6900.0 + 1200.0 * std::log2(hz / 440.0)) : 1500.0;
    out.push_back(gen_record(
        INITIAL_FILTER_FC, std::isnan(cents) ? 13500 : static_cast<std::int64_t>(std::clamp(cents, 1500.0, 13500.0))));
  }
  if (!model::entry(region, "resonance").is_null()) {
    const double cb = std::nearbyint(field_number(region, "resonance") * 10.0);
    out.push_back(
        gen_record(INITIAL_FILTER_Q, std::isnan(cb) ? 0 : static_cast<std::int64_t>(std::clamp(cb, 0.0, 960.0))));
  }
}

// The region's pitch envelope as the modulation envelope bending the pitch:
// its depth in cents, each stage it gives in seconds, its sustain level in
// percent of the depth (the generator counts the fall, in 0.1 % steps).
void pitch_envelope_generators(const Json& region, std::vector<GenRecord>& out) {
  const Json& depth = model::entry(region, "pitcheg_depth");
  if (depth.is_null()) return;
  const double cents = std::nearbyint(field_number(region, "pitcheg_depth"));
  if (!std::isfinite(cents)) throw model::OverflowError("cannot convert float infinity to integer");
  out.push_back(gen_record(MOD_ENV_TO_PITCH, static_cast<std::int64_t>(std::clamp(cents, -12000.0, 12000.0)), true));
  for (auto [key, op] : {std::pair{"pitcheg_delay", DELAY_MOD_ENV}, std::pair{"pitcheg_attack", ATTACK_MOD_ENV},
                         std::pair{"pitcheg_hold", HOLD_MOD_ENV}, std::pair{"pitcheg_decay", DECAY_MOD_ENV},
                         std::pair{"pitcheg_release", RELEASE_MOD_ENV}}) {
    const Json& v = model::entry(region, key);
    if (!v.is_null()) out.push_back(gen_record(op, model::sf2_timecents(v), true));
  }
  if (const Json& v = model::entry(region, "pitcheg_sustain"); !v.is_null()) {
    const double fall = std::nearbyint((100.0 - field_number(region, "pitcheg_sustain")) * 10.0);
    out.push_back(
        gen_record(SUSTAIN_MOD_ENV, std::isnan(fall) ? 0 : static_cast<std::int64_t>(std::clamp(fall, 0.0, 1000.0))));
  }
}

// The region's reverb and chorus sends (percent) in the generators' 0.1 %
// steps: a player mixes that much of the voice into its effects.
void effect_send_generators(const Json& region, std::vector<GenRecord>& out) {
  for (auto [key, op] : {std::pair{"chorus_send", CHORUS_SEND}, std::pair{"reverb_send", REVERB_SEND}}) {
    if (model::entry(region, key).is_null()) continue;
    const double units = std::nearbyint(field_number(region, key) * 10.0);
    out.push_back(gen_record(op, std::isnan(units) ? 0 : static_cast<std::int64_t>(std::clamp(units, 0.0, 1000.0))));
  }
}

// Where a zone that plays its file whole at offsets starts and ends in its
// sample: a fine part and, past 32,767 points, a coarse part of 32,768
// points each, as players add them.
void address_offset_generators(const Json& region, std::vector<GenRecord>& out) {
  for (auto [key, fine_op, coarse_op] :
       {std::tuple{SF2_ZONE_START_OFFSET, START_ADDRS_OFFSET, START_ADDRS_COARSE_OFFSET},
        std::tuple{SF2_ZONE_END_OFFSET, END_ADDRS_OFFSET, END_ADDRS_COARSE_OFFSET}}) {
    const Json* value = find_key(region, key);
    if (value == nullptr || !value->is_number_integer()) continue;
    const std::int64_t points = value->get<std::int64_t>();
    if (points == 0) continue;
    const std::int64_t magnitude = points < 0 ? -points : points;
    const std::int64_t sign = points < 0 ? -1 : 1;
    if (magnitude / 32768 > 32767)
      throw ValueError("a zone offset of " + std::to_string(points) + " points lies past what a bank holds");
    out.push_back(gen_record(fine_op, sign * (magnitude % 32768), true));
    if (magnitude >= 32768) out.push_back(gen_record(coarse_op, sign * (magnitude / 32768), true));
  }
}

std::int64_t attenuation_cb(const Json& region) {
  const double vol = field_number(region, "volume");
  const double att = std::max(0.0, -vol) * 10.0;
  if (std::isnan(att)) return 0;
  if (!std::isfinite(att)) throw model::OverflowError("cannot convert float infinity to integer");
  return static_cast<std::int64_t>(att);
}

// Every generator the zone's region calls for, in the order of the zone's
// records (key range first, velocity range second, sample ID last), values
// equal to the format's defaults included: the instrument decides which of
// them are written where.
std::vector<GenRecord> zone_generators(const WriteState& s, const Zone& zone) {
  const Json& r = zone.region();
  std::vector<GenRecord> out;
  const std::int64_t lokey = field_int(r, "lokey", 0), hikey = field_int(r, "hikey", 127);
  const std::int64_t lovel = field_int(r, "lovel", 0), hivel = field_int(r, "hivel", 127);
  const std::int64_t root = field_int(r, "pitch_keycenter", 60);
  // Far beyond what a generator holds, and small enough to count in cents.
  constexpr std::int64_t kTuneBound = 1'000'000'000;
  std::int64_t fine = std::clamp<std::int64_t>(field_int(r, "fine_tune", 0), -kTuneBound, kTuneBound);
  std::int64_t coarse = std::clamp<std::int64_t>(field_int(r, "coarse_tune", 0), -kTuneBound, kTuneBound);
  // A region whose detune lives elsewhere ("tune", from readers that keep
  // semitones only) gets it split over the two generators.
  if (const model::TuneSplit tuning = model::split_tune(r); tuning.coarse * 100 + tuning.fine != coarse * 100 + fine) {
    coarse = tuning.coarse;
    fine = tuning.fine;
  }
  // The generators hold at most ten octaves and 99 cents either way, as a
  // player reads them: a detune beyond that is taken at the nearest value a
  // SoundFont can hold, as the pan is, instead of failing the whole bank.
  coarse = std::clamp<std::int64_t>(coarse + fine / 100, -120, 120);
  fine = std::clamp<std::int64_t>(fine % 100, -99, 99);
  const std::int64_t pan = std::clamp<std::int64_t>(zone.pan_offset + pan_units(r), -500, 500);

  out.push_back(range_record(KEY_RANGE, lokey, hikey));
  out.push_back(range_record(VEL_RANGE, lovel, hivel));
  // The zone's sample header carries its root; the generator is needed
  // only where the two differ. A plan holds no headers: a header's root is
  // its zone record's.
  const std::int64_t header_root = zone.sample_header_index < s.sample_headers.size()
                                       ? s.sample_headers[zone.sample_header_index].root
                                       : model::sf2_int(model::entry(r, "pitch_keycenter"), 60);
  out.push_back(root == header_root ? GenRecord{OVERRIDING_ROOT_KEY, *format_default(OVERRIDING_ROOT_KEY)}
                                    : gen_record(OVERRIDING_ROOT_KEY, root));
  out.push_back(gen_record(FINE_TUNE, fine, true));
  out.push_back(gen_record(COARSE_TUNE, coarse, true));
  out.push_back(gen_record(PAN, pan, true));
  out.push_back(gen_record(INITIAL_ATTENUATION, attenuation_cb(r)));
  out.push_back(gen_record(SAMPLE_MODES, sample_modes(zone)));
  if (const auto keytrack = model::sf2_scale_tuning(r)) out.push_back(gen_record(SCALE_TUNING, *keytrack));
  const std::int64_t choke = model::sf2_int(model::entry(r, "chokeGroup"), 0);
  if (choke >= 1 && choke <= 127) out.push_back(gen_record(EXCLUSIVE_CLASS, choke));
  for (auto [key, op] : {std::pair{"ampeg_delay", DELAY_VOL_ENV}, std::pair{"ampeg_attack", ATTACK_VOL_ENV},
                         std::pair{"ampeg_hold", HOLD_VOL_ENV}, std::pair{"ampeg_decay", DECAY_VOL_ENV}}) {
    const Json& v = model::entry(r, key);
    if (!v.is_null()) out.push_back(gen_record(op, model::sf2_timecents(v), true));
  }
  if (const Json& v = model::entry(r, "ampeg_sustain"); !v.is_null())
    out.push_back(gen_record(SUSTAIN_VOL_ENV, model::sf2_sustain_attenuation(v)));
  Json release = model::entry(r, "ampeg_release");
  // A drum without a loop rings out when its key is let go, unless it
  // states its own release: that one is what it plays.
  if (release.is_null() && s.drum_instrument_indexes.count(zone.group_key.key.instrument) && !zone.has_loop)
    release = model::SF2_ONE_SHOT_RELEASE_SECONDS;
  if (!release.is_null()) out.push_back(gen_record(RELEASE_VOL_ENV, model::sf2_timecents(release), true));
  filter_generators(r, out);
  pitch_envelope_generators(r, out);
  effect_send_generators(r, out);
  address_offset_generators(r, out);
  out.push_back(gen_record(SAMPLE_ID, static_cast<std::int64_t>(zone.sample_header_index)));
  return out;
}

// The generators of one instrument's zones, written as the format reads
// them: a value the instrument's global zone holds, or the format's default,
// is not repeated in a zone. The global zone takes a generator's most common
// value when that saves records over leaving it to each zone. A bank of
// thousands of zones fits the 16-bit generator index this way; a record per
// generator per zone did not.
struct InstrumentRecords {
  std::vector<GenRecord> global;
  std::vector<std::vector<GenRecord>> zones;
};

InstrumentRecords instrument_records(const std::vector<std::vector<GenRecord>>& wanted) {
  // The operators in the order zones write them.
  std::vector<std::uint16_t> ops;
  for (const auto& zone : wanted)
    for (const GenRecord& g : zone)
      if (g.op != SAMPLE_ID && std::find(ops.begin(), ops.end(), g.op) == ops.end()) ops.push_back(g.op);
  auto value_in = [](const std::vector<GenRecord>& zone, std::uint16_t op) {
    for (const GenRecord& g : zone)
      if (g.op == op) return g.amount;
    return *format_default(op);
  };
  // Key and velocity ranges lead every zone; the others keep the order in
  // which zones list them.
  std::stable_sort(ops.begin(), ops.end(), [](std::uint16_t a, std::uint16_t b) {
    auto rank = [](std::uint16_t op) { return op == KEY_RANGE ? 0 : op == VEL_RANGE ? 1 : 2; };
    return rank(a) < rank(b);
  });
  InstrumentRecords out;
  std::map<std::uint16_t, std::uint16_t> shared;  // operator -> the global zone's value
  for (const std::uint16_t op : ops) {
    // Players do not agree on a global zone's key and velocity ranges
    // (fluidsynth gives a zone without its own range every key): each zone
    // keeps its own.
    if (op == KEY_RANGE || op == VEL_RANGE) continue;
    std::map<std::uint16_t, std::size_t> counts;
    for (const auto& zone : wanted) ++counts[value_in(zone, op)];
    const std::uint16_t fallback = *format_default(op);
    auto best = counts.end();
    for (auto it = counts.begin(); it != counts.end(); ++it)
      if (it->first != fallback && (best == counts.end() || it->second > best->second)) best = it;
    const std::size_t at_default = counts.count(fallback) ? counts[fallback] : 0;
    // Moving the value saves a record in every zone that holds it, costs
    // one in the global zone and one in every zone that holds the default.
    if (best != counts.end() && best->second >= at_default + 2) {
      shared[op] = best->first;
      out.global.push_back({op, best->first});
    }
  }
  for (const auto& zone : wanted) {
    std::vector<GenRecord> own;
    for (const GenRecord& g : zone) {
      if (g.op == SAMPLE_ID) continue;
      const auto in_global = shared.find(g.op);
      const std::uint16_t inherited = in_global != shared.end() ? in_global->second : *format_default(g.op);
      if (g.amount != inherited) own.push_back(g);
    }
    // A zone holding the default where the global zone holds another value
    // must say so.
    for (const auto& [op, value] : shared)
      if (value_in(zone, op) == *format_default(op) &&
          std::none_of(zone.begin(), zone.end(), [op = op](const GenRecord& g) { return g.op == op; }))
        own.push_back({op, *format_default(op)});
    std::stable_sort(own.begin(), own.end(), [](const GenRecord& a, const GenRecord& b) {
      auto rank = [](std::uint16_t op) { return op == KEY_RANGE ? 0 : op == VEL_RANGE ? 1 : 2; };
      return rank(a.op) < rank(b.op);
    });
    own.push_back(zone.back());  // the sample ID, last
    out.zones.push_back(std::move(own));
  }
  return out;
}

// Generators a source preset's zone gives all its instrument's zones alike
// are written once, in the preset zone, which players add to the value the
// instrument's zones then leave to the format's default: a bank of a
// thousand velocity layers fits the 16-bit generator index this way. Only
// generators no layer check reads and whose default is 0, so that the
// offset is the value itself, in the generator's own range (a time's offset
// from the default's -12000 would pass the range a reader expects).
bool preset_level(std::uint16_t op) {
  switch (op) {
    case INITIAL_FILTER_Q:
    case CHORUS_SEND:
    case REVERB_SEND:
    case SUSTAIN_VOL_ENV:
    case INITIAL_ATTENUATION: return true;
    default: return false;
  }
}

// Takes out of `wanted` the preset-level generators every zone holds at one
// value away from the default, and returns them as preset-zone offsets.
std::vector<std::pair<std::uint16_t, std::uint16_t>> hoist_to_preset(std::vector<std::vector<GenRecord>>& wanted) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
  if (wanted.empty()) return out;
  auto value_in = [](const std::vector<GenRecord>& zone, std::uint16_t op) {
    for (const GenRecord& g : zone)
      if (g.op == op) return g.amount;
    return *format_default(op);
  };
  std::vector<std::uint16_t> ops;
  for (const GenRecord& g : wanted.front())
    if (preset_level(g.op) && std::find(ops.begin(), ops.end(), g.op) == ops.end()) ops.push_back(g.op);
  for (const std::uint16_t op : ops) {
    const std::uint16_t value = value_in(wanted.front(), op), fallback = *format_default(op);
    if (value == fallback) continue;
    if (!std::all_of(wanted.begin(), wanted.end(), [&](const auto& zone) { return value_in(zone, op) == value; }))
      continue;
    // Both read as the signed amounts players add.
    const auto offset = static_cast<std::int64_t>(static_cast<std::int16_t>(value)) -
                        static_cast<std::int64_t>(static_cast<std::int16_t>(fallback));
    if (offset < -32768 || offset > 32767) continue;
    const GenRecord record = gen_record(op, offset, true);
    out.emplace_back(record.op, record.amount);
    for (auto& zone : wanted)
      zone.erase(std::remove_if(zone.begin(), zone.end(), [op](const GenRecord& g) { return g.op == op; }), zone.end());
  }
  return out;
}

// One text per distinct zone record (the two zones of a stereo region share
// theirs), made side by side: the sound and share keys of a whole bank's
// zones took most of the time its tables did.
template <typename List, typename Text>
std::unordered_map<const Json*, std::string> record_texts(const List& zones, Text text) {
  return distinct_record_values<std::string>(zones, text);
}

// What `make` gives for every zone, made a batch of zones at a time on the
// helper threads: each zone's value, or the exception it threw, kept by the
// zone's place, so the caller meets them in its own order and only for the
// zones it reads (a zone it skips fails nothing, as before).
template <typename T>
class PerZone {
 public:
  template <typename Make>
  PerZone(std::size_t zones, Make make) : values_(zones), errors_(zones) {
    constexpr std::size_t kBatch = 256;
    const unsigned threads = qm::helper_threads();
    qm::ordered_parallel((zones + kBatch - 1) / kBatch, threads, 2 * static_cast<std::size_t>(threads),
                         [&](std::size_t b) {
                           // Written in place: each batch has zones of its own.
                           for (std::size_t z = b * kBatch; z < std::min(zones, (b + 1) * kBatch); ++z) {
                             try {
                               values_[z].emplace(make(z));
                             } catch (...) {
                               errors_[z] = std::current_exception();
                             }
                           }
                           return true;
                         },
                         [](std::size_t, bool) {});
  }
  // Zone z's value before it is taken, or null for a zone that failed.
  const T* peek(std::size_t z) const { return values_[z] ? &*values_[z] : nullptr; }
  // Zone z's value, taken once, or its exception.
  T take(std::size_t z) {
    if (errors_[z]) std::rethrow_exception(errors_[z]);
    return std::move(*values_[z]);
  }

 private:
  std::vector<std::optional<T>> values_;
  std::vector<std::exception_ptr> errors_;
};

void order_zones(WriteState& s) {
  // Read from each zone's record on the helpers: a whole bank's tens of
  // thousands of zones took a fifth of its tables' time here.
  PerZone<model::Sf2GroupKey> keys(s.zones.size(),
                                   [&](std::size_t z) { return model::sf2_region_group_key(s.zones[z].region()); });
  for (std::size_t z = 0; z < s.zones.size(); ++z) {
    Zone& zone = s.zones[z];
    zone.group_key.key = keys.take(z);
    zone.group_key.side = (s.options.split_stereo_to_mono && zone.stereo_side == "R") ? 1 : 0;
  }
  // A bank read back comes in its presets' order, mostly ordered already:
  // then nothing moves. Otherwise the zones' places are sorted and each zone
  // moved once (a zone moved at every step of the sort cost more than it).
  const auto before = [](const Zone& a, const Zone& b) { return a.group_key < b.group_key; };
  if (std::is_sorted(s.zones.begin(), s.zones.end(), before)) return;
  std::vector<std::size_t> order(s.zones.size());
  for (std::size_t z = 0; z < order.size(); ++z) order[z] = z;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return before(s.zones[a], s.zones[b]); });
  std::vector<Zone> sorted;
  sorted.reserve(s.zones.size());
  for (const std::size_t z : order) sorted.push_back(std::move(s.zones[z]));
  s.zones = std::move(sorted);
}

// The duplicates left out: counted and named in the write's answer (a zone
// played twice sounds louder, so leaving one out changes the level), the
// count in the log and each zone at the detail level only.
void note_dropped_zones(WriteState& s, const DroppedZones& dropped) {
  s.summary.duplicate_zones_dropped = static_cast<std::int64_t>(dropped.count);
  if (dropped.count == 0) return;
  log_raw("[SF2 EXPORT] dropped " + std::to_string(dropped.count) + " duplicate zone(s)");
  for (const auto& line : dropped.lines) log_raw_detail("  - " + line);
  add_sf2_warning(s.summary, "duplicate_zones_dropped", static_cast<std::int64_t>(dropped.count),
                  std::to_string(dropped.count) +
                      " duplicate zone(s) (the same sample, keys, velocities and sound as another zone of their "
                      "instrument) were left out; where they were stacked to play louder, those keys now play "
                      "quieter.");
}

// Whether the canonical text of `value`, a member of a record, can be made
// (sf2_zone_sound_key throws for nothing else: a value nested past the
// writer's depth or one no JSON text holds).
bool text_can_be_made(const Json& value, int level = 1) {
  if (level >= JSON_MAX_NESTING) return false;
  switch (value.type()) {
    case Json::value_t::binary:
    case Json::value_t::discarded: return false;
    case Json::value_t::array:
    case Json::value_t::object:
      for (const Json& item : value)
        if (!text_can_be_made(item, level + 1)) return false;
      return true;
    default: return true;
  }
}

// The first and end zone of each group: the ordered zones hold each group
// in one run.
SharedInstruments::Runs group_runs(const std::vector<Zone>& zones) {
  SharedInstruments::Runs runs;
  for (std::size_t first = 0; first < zones.size();) {
    std::size_t last = first + 1;
    while (last < zones.size() && zones[last].group_key == zones[first].group_key) ++last;
    runs.emplace_back(first, last);
    first = last;
  }
  return runs;
}

void drop_duplicates(WriteState& s) {
  DroppedZones dropped;
  // Read once: a level turned on meanwhile names the zones of the next bank.
  const bool named = log_detail_enabled();
  // A zone whose keys no other zone of its group has is kept whatever its
  // sound key: only the zones that share their keys with another of their
  // group need theirs (in a whole bank, few). Every record's text is made
  // first, as before, when one of them cannot be made: the call then fails
  // as it did.
  std::atomic<bool> all_texts_made{true};
  qm::ordered_parallel_chunked(
      s.zones.size(), 512, qm::helper_threads(),
      [&](std::size_t z) {
        if (z > 0 && &s.zones[z - 1].region() == &s.zones[z].region()) return true;
        for (const Json& member : s.zones[z].region())
          if (!text_can_be_made(member)) all_texts_made = false;
        return true;
      },
      [](std::size_t, bool) {});
  // A value no text holds fails the call here, as it did.
  if (!all_texts_made) release_in_background(record_texts(s.zones, sf2_zone_sound_key));
  PerZone<ZoneKeys> keys(s.zones.size(), [&](std::size_t z) {
    const Json& r = s.zones[z].region();
    return ZoneKeys{field_int(r, "pitch_keycenter", 60), field_int(r, "lokey", 0),
                    field_int(r, "hikey", 127),          field_int(r, "lovel", 0),
                    field_int(r, "hivel", 127),          s.zones[z].stereo_side};
  });
  // The zones of each group (the ordered zones hold each group in one run)
  // whose keys another zone of the group shares; every zone when a record's
  // text cannot be made.
  std::vector<char> shares_keys(s.zones.size(), all_texts_made ? 0 : 1);
  if (all_texts_made) {
    // Zones of equal sound keys name one file: a zone is told apart by its
    // keys and its file's name (any name that is no text is taken as one).
    struct Met {
      const ZoneKeys* key;
      std::string_view file;
      std::size_t zone;
      bool operator<(const Met& o) const { return *key != *o.key ? *key < *o.key : file < o.file; }
      bool operator==(const Met& o) const { return *key == *o.key && file == o.file; }
    };
    const SharedInstruments::Runs runs = group_runs(s.zones);
    // Each group's zones are compared among themselves, a few groups at a
    // time on the helpers.
    qm::ordered_parallel_chunked(
        runs.size(), 16, qm::helper_threads(),
        [&](std::size_t g) {
          std::vector<Met> run;
          std::deque<std::string> repaired;  // the names that are no UTF-8, as the sound keys write them
          for (std::size_t z = runs[g].first; z < runs[g].second; ++z) {
            const ZoneKeys* key = keys.peek(z);
            if (key == nullptr) continue;
            const Json* file = find_key(s.zones[z].region(), "absolute_path");
            // Its ill-formed bytes replaced, a name that is no UTF-8 can be
            // written as another one is.
            std::string_view name;
            if (file != nullptr && file->is_string()) {
              const std::string& text = file->get_ref<const std::string&>();
              name = is_valid_utf8(text) ? std::string_view(text) : written_text(text, repaired.emplace_back());
            }
            run.push_back({key, name, z});
          }
          std::sort(run.begin(), run.end());
          for (std::size_t k = 1; k < run.size(); ++k)
            if (run[k] == run[k - 1]) shares_keys[run[k].zone] = shares_keys[run[k - 1].zone] = 1;
          return true;
        },
        [](std::size_t, bool) {});
  }
  // The sound key (sf2_zone_sound_key: the sample and every generator) tells
  // zones of equal keys apart.
  std::vector<const ZoneKeys*> compared(s.zones.size(), nullptr);
  for (std::size_t z = 0; z < s.zones.size(); ++z)
    if (shares_keys[z]) compared[z] = keys.peek(z);
  const std::vector<const Json*> repeats = repeated_sounds(s.zones, compared);
  // The zones kept close up in place: a whole bank's, moved one by one into
  // another list, took a while, and few are dropped.
  std::size_t kept_zones = 0;
  const auto keep = [&](std::size_t z) {
    if (kept_zones != z) s.zones[kept_zones] = std::move(s.zones[z]);
    ++kept_zones;
  };
  for (std::size_t z = 0; z < s.zones.size(); ++z) {
    Zone& zone = s.zones[z];
    const Json& r = zone.region();
    const ZoneKeys key = keys.take(z);
    const auto drop = [&] {
      ++dropped.count;
      if (!named) return;
      dropped.lines.push_back(
          "RR" + std::to_string(zone.group_key.key.round_robin) + " " + layer_name_or(r, s.project_name) +
          ": Root=" + std::to_string(key.root) + " Key=" + std::to_string(key.lokey) + "-" + std::to_string(key.hikey) +
          " Vel=" + std::to_string(key.lovel) + "-" + std::to_string(key.hivel) + " (" + file_name_of(r) + ")");
    };
    // A bank's own zone stacked on another is the bank's way of playing
    // louder: kept as the source holds it.
    if (repeats[z] != nullptr && !model::sf2_region_source_preset(r)) {
      drop();
      continue;
    }
    keep(z);
  }
  s.zones.erase(s.zones.begin() + static_cast<std::ptrdiff_t>(kept_zones), s.zones.end());
  if (s.planning) {
    s.summary.duplicate_zones_dropped = static_cast<std::int64_t>(dropped.count);
    s.dropped_zones = std::move(dropped);
  } else {
    note_dropped_zones(s, dropped);
  }
}

void mark_drum_instruments(WriteState& s) {
  for (const Zone& zone : s.zones) {
    const std::int64_t index = zone.group_key.key.instrument;
    if (index >= model::SF2_SOURCE_PRESET_BASE) {
      // A source preset keeps its bank: the percussion bank is its drum kits.
      if (!s.source_presets.count(index))
        if (auto preset = model::sf2_region_source_preset(zone.region())) s.source_presets.emplace(index, *preset);
      const auto found = s.source_presets.find(index);
      if (found != s.source_presets.end() && found->second.bank == 128) s.drum_instrument_indexes.insert(index);
      continue;
    }
    if (model::sf2_region_drum_kit(zone.region(), s.options.drum_kit)) s.drum_instrument_indexes.insert(index);
  }
}

// The instrument bags and generators of the ordered zones: per instrument
// its global zone (when it holds anything), then its zones. Fills
// `group_keys` and returns each instrument's first bag and first zone.
struct InstrumentStart {
  std::int64_t bag = 0;
  std::size_t zone = 0;
};
std::vector<InstrumentStart> emit_instrument_zones(WriteState& s) {
  std::vector<InstrumentStart> starts;
  std::int64_t bags = 0;
  // A dry run counts past the 16-bit bag fields to say by how much; the bags
  // it makes are kept only when none passes them.
  const auto put_bag = [&] { return !s.planning || s.igen.size() / 4 <= 0xFFFF; };
  auto put_records = [&](const std::vector<GenRecord>& records) {
    if (put_bag()) {
      put_u16(s.ibag, static_cast<std::int64_t>(s.igen.size() / 4));
      put_u16(s.ibag, 0);  // release zones, the only ones with modulators, never reach the bank
    }
    for (const GenRecord& g : records) {
      put_u16(s.igen, g.op);
      put_u16(s.igen, g.amount);
    }
    ++bags;
  };
  // Which groups share an earlier group's instrument is decided first, in
  // order; the generators of the instruments written are then made side by
  // side, a few instruments at a time, and written in order. A whole bank's
  // zones are mostly in shared instruments, whose generators were made for
  // nothing, and the instruments' records took a tenth of its plan here.
  struct Group {
    std::size_t first = 0, last = 0;
    std::optional<std::int64_t> earlier;  // the instrument it shares
  };
  std::vector<Group> groups;
  std::exception_ptr sharing_error;  // of the group after the last one in `groups`
  {
    const SharedInstruments::Runs runs = group_runs(s.zones);
    SharedInstruments shared;
    try {
      const std::vector<std::optional<std::int64_t>> earlier = shared.decide(s, runs);
      for (std::size_t g = 0; g < runs.size(); ++g) groups.push_back({runs[g].first, runs[g].second, earlier[g]});
    } catch (...) {
      // The texts of the records failed: the groups before the first of a
      // source preset, which needs them, are written.
      sharing_error = std::current_exception();
      for (const auto& [first, last] : runs) {
        if (s.zones[first].group_key.key.instrument >= model::SF2_SOURCE_PRESET_BASE) break;
        groups.push_back({first, last, std::nullopt});
      }
    }
  }
  // Each zone's generators depend on its record, its sample header and its
  // instrument's drum mark alone.
  struct Made {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> offsets;
    InstrumentRecords records;
    std::exception_ptr error;  // of the first zone whose generators failed
  };
  std::vector<std::size_t> written;  // the groups that write an instrument
  for (std::size_t g = 0; g < groups.size(); ++g)
    if (!groups[g].earlier) written.push_back(g);
  // The zones' generators a few hundred zones at a time (an instrument may
  // hold thousands), then each instrument's records a few instruments at a
  // time.
  std::vector<char> needed(s.zones.size(), 0);
  for (const std::size_t g : written)
    for (std::size_t z = groups[g].first; z < groups[g].last; ++z) needed[z] = 1;
  PerZone<std::vector<GenRecord>> generators(s.zones.size(), [&](std::size_t z) {
    return needed[z] ? zone_generators(s, s.zones[z]) : std::vector<GenRecord>{};
  });
  std::vector<Made> made(written.size());
  qm::ordered_parallel_chunked(
      written.size(), 8, qm::helper_threads(),
      [&](std::size_t w) {
        const Group& group = groups[written[w]];
        Made& out = made[w];
        try {
          std::vector<std::vector<GenRecord>> wanted;
          for (std::size_t z = group.first; z < group.last; ++z) wanted.push_back(generators.take(z));
          if (s.zones[group.first].group_key.key.instrument >= model::SF2_SOURCE_PRESET_BASE)
            out.offsets = hoist_to_preset(wanted);
          out.records = instrument_records(wanted);
        } catch (...) {
          out.error = std::current_exception();
        }
        return true;
      },
      [](std::size_t, bool) {});
  std::vector<std::vector<std::pair<std::uint16_t, std::uint16_t>>> instrument_offsets;  // by instrument
  for (std::size_t g = 0, w = 0; g < groups.size(); ++g) {
    const Group& group = groups[g];
    s.bag_groups.push_back(s.zones[group.first].group_key);
    if (group.earlier) {
      s.bag_instruments.push_back(*group.earlier);
      // The same zones: the same preset-zone offsets.
      s.bag_generators.push_back(instrument_offsets[static_cast<std::size_t>(*group.earlier)]);
      continue;
    }
    Made& out = made[w++];
    if (out.error) std::rethrow_exception(out.error);
    s.bag_instruments.push_back(static_cast<std::int64_t>(s.group_keys.size()));
    s.group_keys.push_back(s.zones[group.first].group_key);
    starts.push_back({bags, group.first});
    instrument_offsets.push_back(std::move(out.offsets));
    s.bag_generators.push_back(instrument_offsets.back());
    if (!out.records.global.empty()) put_records(out.records.global);
    for (const auto& zone : out.records.zones) put_records(zone);
  }
  if (sharing_error) std::rethrow_exception(sharing_error);
  if (put_bag()) {
    put_u16(s.ibag, static_cast<std::int64_t>(s.igen.size() / 4));
    put_u16(s.ibag, 0);
  }
  s.instrument_bags = bags;
  return starts;
}

// The instrument headers, named after each instrument's first zone.
void name_instruments(WriteState& s, const std::vector<InstrumentStart>& starts) {
  for (std::size_t g = 0; g < s.group_keys.size(); ++g) {
    const ZoneKey& key = s.group_keys[g];
    const Json& first = s.zones[starts[g].zone].region();
    const std::string rr = std::to_string(key.key.round_robin);
    std::string joined = layer_name_or(first, s.project_name) + " R" + rr;
    if (key.key.stack != 0) joined += " Stack " + std::to_string(key.key.stack + 1);
    if (key.side == 1) joined += " Right";
    put_name20(s.inst, model::sf2_name_bytes(model::first_chars(joined, 19), "Inst R" + rr));
    put_u16(s.inst, starts[g].bag);
  }
  put_name20(s.inst, "");
  put_u16(s.inst, s.instrument_bags);
}

}  // namespace

namespace {

std::optional<std::string> first_limit_problem(WriteState& s, bool name) {
  constexpr std::int64_t kLimit = 0xFFFF;
  s.planning = true;
  const auto refusal = [&](const std::string& what, std::int64_t count) {
    return "The SoundFont 2 bank would need " + std::to_string(count) + " " + what + "; the format allows at most " +
           std::to_string(kLimit) + ".";
  };
  order_zones(s);
  drop_duplicates(s);
  mark_drum_instruments(s);
  // Generators and zones are counted as the terminal bag and instrument
  // records give their totals, in 16-bit fields.
  const std::vector<InstrumentStart> starts = emit_instrument_zones(s);
  const auto generators = static_cast<std::int64_t>(s.igen.size() / 4);
  if (generators > kLimit) return refusal("instrument generators", generators);
  if (s.instrument_bags > kLimit) return refusal("instrument zones", s.instrument_bags);
  // Each sample header, a dropped zone's too, is addressed by a 16-bit
  // sample ID and a stereo half by its twin's 16-bit link.
  const auto headers = static_cast<std::int64_t>(s.sample_headers.size() + s.planned_sample_headers);
  if (headers > kLimit) return refusal("sample headers", headers);
  if (name) name_instruments(s, starts);
  return std::nullopt;
}

std::shared_ptr<const PlannedTables> planned_tables(WriteState& s) {
  auto t = std::make_shared<PlannedTables>();
  t->regions = std::move(s.planned_regions);
  t->split_stereo_to_mono = s.options.split_stereo_to_mono;
  t->hard_pan_split = s.options.hard_pan_split;
  t->drum_kit = s.options.drum_kit;
  t->project_name = s.project_name;
  t->kept.reserve(s.zones.size());
  // A planned zone's sample header is its place among the zones as planned.
  for (const Zone& zone : s.zones) {
    if (t->kept_keys.empty() || !(t->kept_keys.back() == zone.group_key)) t->kept_keys.push_back(zone.group_key);
    t->kept.emplace_back(zone.sample_header_index, static_cast<std::uint32_t>(t->kept_keys.size() - 1));
  }
  t->dropped_zones = std::move(s.dropped_zones);
  t->group_keys = std::move(s.group_keys);
  t->bag_groups = std::move(s.bag_groups);
  t->bag_instruments = std::move(s.bag_instruments);
  t->bag_generators = std::move(s.bag_generators);
  t->source_presets = std::move(s.source_presets);
  t->drum_instrument_indexes = std::move(s.drum_instrument_indexes);
  t->instrument_bags = s.instrument_bags;
  t->ibag = std::move(s.ibag);
  t->igen = std::move(s.igen);
  t->inst = std::move(s.inst);
  return t;
}

// Whether the write's zones, as its regions made them, are the zones the
// plan of `t` built its tables of: the same records (the plan's own, taken
// by the write where its record was equal), in the same order, with the
// same sample headers, roots, loops, sides and pans, under the same options.
bool zones_as_planned(const WriteState& s, const PlannedTables& t) {
  if (t.split_stereo_to_mono != s.options.split_stereo_to_mono || t.hard_pan_split != s.options.hard_pan_split ||
      t.drum_kit != s.options.drum_kit || t.project_name != s.project_name)
    return false;
  if (t.regions.size() != s.regions.size() || s.sample_headers.size() != s.zones.size()) return false;
  const std::int64_t pan = s.options.hard_pan_split ? 500 : 0;
  std::size_t z = 0;
  for (const PlannedTables::Region& region : t.regions) {
    for (int k = 0; k < region.zones; ++k, ++z) {
      if (z >= s.zones.size()) return false;
      const Zone& zone = s.zones[z];
      const bool pair = region.zones == 2;
      const ZoneSide side = pair ? ZoneSide(k == 0 ? 'L' : 'R') : ZoneSide();
      if (region.record == nullptr || zone.shared_region != region.record || zone.sample_header_index != z ||
          zone.has_loop != region.loop || zone.stereo_side != side ||
          zone.pan_offset != (pair ? (k == 0 ? -pan : pan) : 0) || s.sample_headers[z].root != region.root ||
          !(zone.group_key == ZoneKey{}))
        return false;
    }
  }
  if (z != s.zones.size()) return false;
  for (const auto& [place, key] : t.kept)
    if (place >= s.zones.size()) return false;
  return true;
}

// The write's zones in the tables' order, the duplicates left out, and the
// tables themselves, from the plan.
// The zones the plan kept, in its order, moved into place within the
// write's own list: gathered into a list of their own, a whole bank's zones
// were held twice while its instruments were built.
void take_planned_tables(WriteState& s, const PlannedTables& t) {
  std::vector<std::size_t> places;
  places.reserve(t.kept.size());
  for (const auto& [place, key] : t.kept) places.push_back(place);
  if (!gather_in_place(s.zones, places)) throw RuntimeError("SF2 planned zones do not match the bank's zones");
  for (std::size_t i = 0; i < t.kept.size(); ++i) s.zones[i].group_key = t.kept_keys[t.kept[i].second];
  note_dropped_zones(s, t.dropped_zones);
}

}  // namespace

std::optional<std::string> index_limit_problem(WriteState s, bool release_here,
                                               std::shared_ptr<const PlannedTables>* kept) {
  std::optional<std::string> problem = first_limit_problem(s, kept != nullptr);
  if (kept != nullptr && !problem) *kept = planned_tables(s);
  if (release_here) {
    // The zones' records, made on the helpers, are freed there, side by
    // side, before the caller goes on.
    constexpr std::size_t kBatch = 512;
    const std::size_t zones = s.zones.size();
    const unsigned threads = qm::helper_threads();
    qm::ordered_parallel((zones + kBatch - 1) / kBatch, threads, 2 * static_cast<std::size_t>(threads),
                         [&](std::size_t b) {
                           for (std::size_t z = b * kBatch; z < std::min(zones, (b + 1) * kBatch); ++z)
                             s.zones[z].shared_region.reset();
                           return true;
                         },
                         [](std::size_t, bool) {});
    return problem;
  }
  // A whole bank's planned zones and tables take a while to free.
  release_in_background(std::move(s));
  return problem;
}

void build_instruments(WriteState& s) {
  const PlannedTables* planned = s.beside_tables           ? s.beside_tables.get()
                                 : s.options.region_choice ? s.options.region_choice->tables.get()
                                                           : nullptr;
  if (planned != nullptr && !zones_as_planned(s, *planned)) planned = nullptr;
  if (planned != nullptr) {
    take_planned_tables(s, *planned);
  } else {
    order_zones(s);
    drop_duplicates(s);
  }
  if (s.zones.empty()) {
    log_raw("No zones left to write to SF2 after removing duplicates.");
    throw QuietFailure{
        "Every mapped region was a duplicate zone (identical root/key/velocity range within the same layer) — "
        "nothing left to export.",
        true};
  }
  if (planned != nullptr) {
    // The plan made beside the write is the write's alone once taken (made
    // as tables of its own, then held as read only): its tables are moved
    // over, where a copy held them twice while the instruments were built.
    // A plan the caller holds is copied.
    if (s.beside_tables != nullptr && s.beside_tables.get() == planned && s.beside_tables.use_count() == 1) {
      PlannedTables& own = const_cast<PlannedTables&>(*planned);
      s.group_keys = std::move(own.group_keys);
      s.bag_groups = std::move(own.bag_groups);
      s.bag_instruments = std::move(own.bag_instruments);
      s.bag_generators = std::move(own.bag_generators);
      s.source_presets = std::move(own.source_presets);
      s.drum_instrument_indexes = std::move(own.drum_instrument_indexes);
      s.ibag = std::move(own.ibag);
      s.igen = std::move(own.igen);
      s.inst = std::move(own.inst);
    } else {
      s.group_keys = planned->group_keys;
      s.bag_groups = planned->bag_groups;
      s.bag_instruments = planned->bag_instruments;
      s.bag_generators = planned->bag_generators;
      s.source_presets = planned->source_presets;
      s.drum_instrument_indexes = planned->drum_instrument_indexes;
      s.ibag = planned->ibag;
      s.igen = planned->igen;
      s.inst = planned->inst;
    }
    s.instrument_bags = planned->instrument_bags;
    put_u16(s.igen, 0);
    put_u16(s.igen, 0);
    // The plan made beside the write is let go before the presets, the head
    // and the checks, which would hold it beside their own.
    if (s.beside_tables) release_in_background(std::move(s.beside_tables));
    return;
  }
  mark_drum_instruments(s);
  const std::vector<InstrumentStart> starts = emit_instrument_zones(s);
  put_u16(s.igen, 0);
  put_u16(s.igen, 0);
  name_instruments(s, starts);
}

std::size_t sound_digest(const std::string& sound) { return std::hash<std::string>{}(sound); }

std::vector<const Json*> repeated_sounds(const std::vector<Zone>& zones, const std::vector<const ZoneKeys*>& keys,
                                         std::size_t (*digest)(const std::string&)) {
  std::vector<const Json*> compared;  // the records, in zone order (the two zones of a stereo region share theirs)
  for (std::size_t z = 0; z < zones.size() && z < keys.size(); ++z)
    if (keys[z] != nullptr) compared.push_back(&zones[z].region());
  const std::unordered_map<const Json*, std::size_t> digests = distinct_record_values<std::size_t>(
      compared, [digest](const Json& record) { return digest(sf2_zone_sound_key(record)); });
  // The rule over the zones in order, `same(z, earlier)` telling sounds of
  // an equal digest apart. Few groups: a list keeps ZoneKey's order rules.
  const auto first_only = [&](const auto& same) {
    std::vector<const Json*> repeats(zones.size(), nullptr);
    std::vector<std::pair<ZoneKey, Sf2SeenSounds<ZoneKeys>>> seen;
    for (std::size_t z = 0; z < zones.size() && z < keys.size(); ++z) {
      if (keys[z] == nullptr) continue;
      const Json* record = &zones[z].region();
      auto group =
          std::find_if(seen.rbegin(), seen.rend(), [&](const auto& g) { return g.first == zones[z].group_key; });
      Sf2SeenSounds<ZoneKeys>& met = group == seen.rend()
                                         ? seen.emplace_back(zones[z].group_key, Sf2SeenSounds<ZoneKeys>{}).second
                                         : group->second;
      repeats[z] = met.repeated_or_added(*keys[z], digests.at(record), record,
                                         [&](const Json& earlier) { return same(z, earlier); });
    }
    return repeats;
  };
  // Each group and digest holds one record when every sound of a digest is
  // the first one's: the repeats are taken so, then their texts compared.
  std::vector<const Json*> repeats = first_only([](std::size_t, const Json&) { return true; });
  std::vector<std::size_t> repeating;
  for (std::size_t z = 0; z < repeats.size(); ++z)
    if (repeats[z] != nullptr) repeating.push_back(z);
  std::atomic<bool> hold{true};
  qm::ordered_parallel_chunked(
      repeating.size(), 32, qm::helper_threads(),
      [&](std::size_t i) {
        const std::size_t z = repeating[i];
        return sf2_zone_sound_key(zones[z].region()) == sf2_zone_sound_key(*repeats[z]);
      },
      [&](std::size_t, bool equal) {
        if (!equal) hold = false;
      });
  if (hold) return repeats;
  // Other sounds of one digest: the texts tell every match apart.
  std::unordered_map<const Json*, std::string> texts = record_texts(compared, sf2_zone_sound_key);
  repeats = first_only(
      [&](std::size_t z, const Json& earlier) { return texts.at(&zones[z].region()) == texts.at(&earlier); });
  // Made on the helpers: freed in the background.
  release_in_background(std::move(texts));
  return repeats;
}

}  // namespace qm::formats::sf2::detail
