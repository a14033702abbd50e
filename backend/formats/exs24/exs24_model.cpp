/*
 * Supplies the small accessors of the parsed EXS24 records and turns those records, and the QM
 * instrument model, into JSON trees. Each json_safe overload writes one record type and calls the
 * overloads of the records nested in it, so a document or an instrument is converted from the top
 * down. Plist values and parsed block records are variants, dispatched through the visitors
 * PlistJson and ParsedJson. Raw bytes become hex text and absent optionals become null, so nothing
 * stored has to be valid text. The conversions read their input without changing it and keep no
 * state between calls.
 */
#include "formats/exs24/exs24_model.hpp"

#include <cmath>
#include <cstdio>

#include "common/text.hpp"

namespace qm::formats::exs24 {

// Shares ownership of the buffer, so many views can cut up one file without copying it. The range
// is not checked here; a bad offset shows up only in view().
ByteView::ByteView(std::shared_ptr<const std::string> buffer, std::int64_t offset, std::int64_t length)
    : buffer_(std::move(buffer)), offset_(offset), length_(length) {}

// The text has been moved away by the time the length is needed, so the size is read from buffer_.
// Members are initialised in the order the class declares them, so buffer_ must stay declared
// before length_.
ByteView::ByteView(std::string bytes)
    : buffer_(std::make_shared<const std::string>(std::move(bytes))),
      offset_(0),
      length_(static_cast<std::int64_t>(buffer_->size())) {}

std::string_view ByteView::view() const {
  // A view without a buffer reads as empty, so callers need no test of their own.
  if (!buffer_) return {};
  // substr throws std::out_of_range when the offset lies past the buffer's end, and cuts a length
  // that runs over it. The result points into the shared buffer and must not outlive the last
  // owner of it.
  return std::string_view(*buffer_).substr(static_cast<std::size_t>(offset_), static_cast<std::size_t>(length_));
}

// Searches linearly and returns the first match, or null both for a missing key and for a value
// that is not a dictionary. The pointer leads into the dictionary itself, so it is good only while
// that stays alive and unmodified.
const PlistValue* PlistValue::get(std::string_view key) const {
  if (const auto* dict = std::get_if<PlistDict>(&value)) {
    for (const auto& [k, v] : *dict) {
      if (k == key) return &v;
    }
  }
  return nullptr;
}

// The fallback answers only for an id that is absent: a stored 0 is returned as 0. Without a
// fallback the caller can tell "not stored" from any stored number.
std::optional<std::int64_t> EXSParameters::get(std::int64_t parameter_id, std::optional<std::int64_t> fallback) const {
  auto it = entries.find(parameter_id);
  if (it == entries.end()) return fallback;
  return it->second.value;
}

std::string hex_text(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned on purpose: where char is signed, a byte such as 0xff would be
  // negative and index before DIGITS. High digit first, so 0x0a 0xff gives "0aff".
  for (unsigned char b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

namespace {

// Writes null for an absent value instead of leaving the key out, so a record type has the same
// keys whatever it holds.
template <class T>
Json opt(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json bytes_map(const OrderedMap<std::string, std::string>& map) {
  Json out = Json::object();
  // Stored bytes need not be valid UTF-8, which JSON text has to be; hex carries any byte.
  for (const auto& [key, bytes] : map) out[key] = hex_text(bytes);
  return out;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day is the
  // last day of its year, so the month arithmetic below needs no leap-year case.
  z += 719468;
  // Rounds down for negative days too, which keeps doe within 0..146096. Day 0 becomes 719468,
  // which is era 4 and doe 135080.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era only: doe 146096 gives 145999 / 365 = 399, where without it 146000 / 365 would give year
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five of them in a row (31, 30, 31, 30, 31) make 153 days.
  // For 1970-01-01 doy is 306, so mp is 10, the day 306 - 306 + 1 = 1 and the month 10 - 9 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year: 1969
  // becomes 1970 in the example.
  if (m <= 2) ++y;
}

std::string date_text(double seconds_since_2001) {
  // Beyond years 0..9999 an ISO date has no form; the number itself is shown.
  constexpr double UNIX_OFFSET = 978307200.0;
  const double unix_seconds = seconds_since_2001 + UNIX_OFFSET;
  // Accepts the start of year 1 up to, but not including, the start of year 10000. The test must
  // come before the rounding: NaN, infinities and huge values have no 64-bit microsecond count,
  // while everything let through stays below 2.6e17.
  if (!std::isfinite(unix_seconds) || unix_seconds < -62135596800.0 || unix_seconds >= 253402300800.0) {
    return float_text(seconds_since_2001);
  }
  // Rounding the whole time to microseconds before splitting it lets the carry reach the seconds:
  // 0.9999999 becomes the next full second, never a seven-digit fraction.
  auto micros = static_cast<std::int64_t>(std::llround(unix_seconds * 1e6));
  // Plain division rounds towards zero, so times before 1970 are rounded down by hand here and for
  // the days below. For micros = -1, secs is -1 and frac 999999, then days is -1 and in_day 86399:
  // 1969-12-31T23:59:59.999999Z.
  std::int64_t secs = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
  const std::int64_t frac = micros - secs * 1000000;
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  const std::int64_t in_day = secs - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(year), month, day,
                static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                static_cast<long long>(in_day % 60));
  std::string out = buf;
  // Whole seconds carry no fraction: 0 gives 2001-01-01T00:00:00Z and 0.5 gives
  // 2001-01-01T00:00:00.500000Z.
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out += buf;
  }
  return out + "Z";
}

// std::visit needs a match for every alternative, so a new kind of plist value needs an overload
// here. The exact types matter: they keep true a boolean and an integer from turning into a
// double. Containers recurse through json_safe, one level of calls per level of nesting.
struct PlistJson {
  Json operator()(const PlistDict& dict) const {
    Json out = Json::object();
    for (const auto& [key, value] : dict) out[key] = json_safe(value);
    return out;
  }
  Json operator()(const PlistArray& array) const {
    Json out = Json::array();
    for (const auto& value : array) out.push_back(json_safe(value));
    return out;
  }
  Json operator()(const std::string& text) const { return text; }
  Json operator()(std::int64_t n) const { return n; }
  Json operator()(double x) const { return x; }
  Json operator()(bool b) const { return b; }
  // Dates and data both come out as plain strings, so the JSON alone does not tell them from text.
  Json operator()(const PlistDate& date) const { return date_text(date.seconds); }
  Json operator()(const PlistData& data) const { return hex_text(data.bytes); }
  // Wrapped in an object so that a UID of 5 stays distinct from the integer 5.
  Json operator()(const PlistUid& uid) const { return Json{{"CF$UID", uid.value}}; }
};

// Both a block with no parsed record (monostate) and a null record pointer give null. The template
// picks the json_safe overload by the record's type, so a new record type needs its own overload
// declared.
struct ParsedJson {
  Json operator()(std::monostate) const { return nullptr; }
  template <class T>
  Json operator()(const std::shared_ptr<T>& record) const {
    return record ? json_safe(*record) : Json(nullptr);
  }
};

}  // namespace

Json json_safe(const PlistValue& value) { return std::visit(PlistJson{}, value.value); }
Json json_safe(const ParsedRecord& value) { return std::visit(ParsedJson{}, value); }

Json json_safe(const ValidationIssue& v) {
  return Json{
      {"severity", v.severity}, {"code", v.code}, {"message", v.message}, {"block_offset", opt(v.block_offset)}};
}

// The byte views are written in full at two characters per byte, and the parsed record is nested
// beside them, so the result is several times the size of the block.
Json json_safe(const EXSBlock& v) {
  Json out = Json::object();
  out["file_offset"] = v.file_offset;
  out["big_endian"] = v.big_endian;
  out["version_major"] = v.version_major;
  out["version_minor"] = v.version_minor;
  out["raw_type"] = v.raw_type;
  out["block_type"] = v.block_type;
  out["payload_size"] = v.payload_size;
  out["index"] = v.index;
  out["flags"] = v.flags;
  out["magic"] = hex_text(v.magic);
  out["name"] = v.name;
  out["raw_name"] = hex_text(v.raw_name.view());
  out["payload"] = hex_text(v.payload.view());
  out["raw_bytes"] = hex_text(v.raw_bytes.view());
  out["parsed"] = json_safe(v.parsed);
  out["dirty"] = v.dirty;
  return out;
}

Json json_safe(const EXSInstrument& v) {
  Json out = Json::object();
  out["block_index"] = v.block_index;
  out["name"] = v.name;
  out["unknown0"] = v.unknown0;
  out["zone_count"] = v.zone_count;
  out["group_count"] = v.group_count;
  out["sample_count"] = v.sample_count;
  out["parameter_count"] = v.parameter_count;
  out["unknown_counts"] = Json(v.unknown_counts);
  out["tail"] = hex_text(v.tail);
  return out;
}

// Values go out as held, with no clamping or swapping: a key_low of 200 stays 200 here, while the
// map-mode adapter reads it as 127.
Json json_safe(const EXSZone& v) {
  Json out = Json::object();
  out["block_index"] = v.block_index;
  out["name"] = v.name;
  out["options_raw"] = v.options_raw;
  out["pitch_enabled"] = v.pitch_enabled;
  out["one_shot"] = v.one_shot;
  out["reverse"] = v.reverse;
  out["velocity_range_enabled"] = v.velocity_range_enabled;
  out["root_key"] = v.root_key;
  out["fine_tune"] = v.fine_tune;
  out["pan"] = v.pan;
  out["volume_adjust_db"] = v.volume_adjust_db;
  out["volume_scale"] = v.volume_scale;
  out["key_low"] = v.key_low;
  out["key_high"] = v.key_high;
  out["velocity_low"] = v.velocity_low;
  out["velocity_high"] = v.velocity_high;
  out["sample_start"] = v.sample_start;
  out["sample_end"] = v.sample_end;
  out["loop_start"] = v.loop_start;
  out["loop_end"] = v.loop_end;
  out["loop_crossfade"] = v.loop_crossfade;
  out["loop_tune_raw"] = v.loop_tune_raw;
  out["loop_options_raw"] = v.loop_options_raw;
  out["loop_enabled"] = v.loop_enabled;
  out["loop_equal_power"] = v.loop_equal_power;
  out["loop_play_to_end_on_release"] = v.loop_play_to_end_on_release;
  out["loop_direction"] = v.loop_direction;
  out["flex_options"] = v.flex_options;
  out["flex_speed"] = v.flex_speed;
  out["tail_tune_raw"] = v.tail_tune_raw;
  out["coarse_tune"] = v.coarse_tune;
  out["output_enabled"] = v.output_enabled;
  out["output"] = opt(v.output);
  out["group_index"] = v.group_index;
  out["sample_index"] = v.sample_index;
  out["reserved"] = bytes_map(v.reserved);
  out["tail"] = hex_text(v.tail);
  return out;
}

// Like the zone, a group keeps its stored numbers: an exclusive_group of 0 stays 0, although the
// map-mode adapter reads it as no choke group.
Json json_safe(const EXSGroup& v) {
  Json out = Json::object();
  out["block_index"] = v.block_index;
  out["name"] = v.name;
  out["volume_db"] = v.volume_db;
  out["pan"] = v.pan;
  out["polyphony"] = v.polyphony;
  out["options_raw"] = v.options_raw;
  out["muted"] = v.muted;
  out["release_trigger_decay"] = v.release_trigger_decay;
  out["fixed_sample_select"] = v.fixed_sample_select;
  out["exclusive_group"] = v.exclusive_group;
  out["velocity_low"] = v.velocity_low;
  out["velocity_high"] = v.velocity_high;
  out["sample_select_random_offset"] = v.sample_select_random_offset;
  out["release_trigger_time"] = v.release_trigger_time;
  out["velocity_crossfade"] = v.velocity_crossfade;
  out["velocity_crossfade_type"] = v.velocity_crossfade_type;
  out["key_crossfade_type"] = v.key_crossfade_type;
  out["key_crossfade"] = v.key_crossfade;
  out["tempo_low"] = v.tempo_low;
  out["tempo_high"] = v.tempo_high;
  out["cutoff_offset_raw"] = v.cutoff_offset_raw;
  out["resonance_offset_raw"] = v.resonance_offset_raw;
  out["env1_attack_offset"] = v.env1_attack_offset;
  out["env1_decay_offset"] = v.env1_decay_offset;
  out["env1_sustain_offset"] = v.env1_sustain_offset;
  out["env1_release_offset"] = v.env1_release_offset;
  out["release_trigger"] = v.release_trigger;
  out["output"] = v.output;
  out["enable_by_note_value"] = v.enable_by_note_value;
  // Null and 0 must stay apart: the map-mode adapter counts a group as round robin as soon as a
  // position is present, whatever its value.
  out["round_robin_position"] = opt(v.round_robin_position);
  out["enable_by_type"] = v.enable_by_type;
  out["enable_by_control_value"] = v.enable_by_control_value;
  out["enable_by_control_low"] = v.enable_by_control_low;
  out["enable_by_control_high"] = v.enable_by_control_high;
  out["start_note"] = v.start_note;
  out["end_note"] = v.end_note;
  out["midi_channel"] = v.midi_channel;
  out["articulation_value"] = v.articulation_value;
  out["reserved"] = bytes_map(v.reserved);
  out["tail"] = hex_text(v.tail);
  return out;
}

Json json_safe(const EXSSample& v) {
  Json out = Json::object();
  out["block_index"] = v.block_index;
  out["name"] = v.name;
  out["wave_data_start"] = v.wave_data_start;
  out["length_frames"] = v.length_frames;
  out["sample_rate"] = v.sample_rate;
  out["bit_depth"] = v.bit_depth;
  out["channels"] = v.channels;
  out["channels_secondary"] = v.channels_secondary;
  out["sample_type"] = v.sample_type;
  out["declared_size"] = v.declared_size;
  out["compressed"] = v.compressed;
  out["file_path"] = v.file_path;
  out["file_name"] = v.file_name;
  // A single byte string here, unlike the named pieces under the same key in zones and groups.
  out["reserved"] = hex_text(v.reserved);
  out["tail"] = hex_text(v.tail);
  // Null means no file has been found for the sample; the map-mode adapter counts such samples as
  // unresolved.
  out["resolved_path"] = opt(v.resolved_path);
  out["embedded_offset"] = opt(v.embedded_offset);
  return out;
}

Json json_safe(const ParameterEntry& v) {
  return Json{{"parameter_id", v.parameter_id},     {"value", v.value},
              {"unsigned_value", v.unsigned_value}, {"section", v.section},
              {"value_offset", v.value_offset},     {"name", v.name}};
}

Json json_safe(const EXSParameters& v) {
  Json entries = Json::object();
  // JSON object keys are strings, so the numeric id is written in decimal: id 7 is found under
  // "7".
  for (const auto& [id, entry] : v.entries) entries[std::to_string(id)] = json_safe(entry);
  Json out = Json::object();
  out["block_index"] = v.block_index;
  out["name"] = v.name;
  out["entries"] = std::move(entries);
  out["old_count"] = v.old_count;
  out["new_count"] = v.new_count;
  out["tail"] = hex_text(v.tail);
  return out;
}

Json json_safe(const EXSModulation& v) {
  Json out = Json::object();
  out["slot"] = v.slot;
  out["source"] = v.source;
  out["destination"] = v.destination;
  out["via"] = opt(v.via);
  out["amount_low"] = v.amount_low;
  out["amount_high"] = v.amount_high;
  out["source_inverted"] = v.source_inverted;
  out["via_inverted"] = v.via_inverted;
  out["bypassed"] = v.bypassed;
  out["source_name"] = v.source_name;
  out["destination_name"] = v.destination_name;
  return out;
}

namespace {

// Writes an index-to-record map as an object with decimal keys. Records are dereferenced without a
// test, so the map must not hold null pointers.
template <class Map>
Json keyed(const Map& map) {
  Json out = Json::object();
  for (const auto& [key, record] : map) out[std::to_string(key)] = json_safe(*record);
  return out;
}

}  // namespace

Json json_safe(const EXSDocument& v) {
  Json out = Json::object();
  out["source_path"] = opt(v.source_path);
  // No source bytes gives an empty string, not null, so it looks the same as an empty source.
  out["source_bytes"] = v.source_bytes ? hex_text(*v.source_bytes) : std::string();
  // Starting from an explicit array makes an empty list come out as [] instead of null; the other
  // lists are started the same way.
  Json blocks = Json::array();
  for (const auto& block : v.blocks) blocks.push_back(json_safe(block));
  out["blocks"] = std::move(blocks);
  out["instrument"] = v.instrument ? json_safe(*v.instrument) : Json(nullptr);
  out["zones"] = keyed(v.zones);
  out["groups"] = keyed(v.groups);
  out["samples"] = keyed(v.samples);
  out["parameters"] = v.parameters ? json_safe(*v.parameters) : Json(nullptr);
  Json modulations = Json::array();
  for (const auto& m : v.modulations) modulations.push_back(json_safe(m));
  out["modulations"] = std::move(modulations);
  Json plists = Json::array();
  // A null entry is written as null instead of skipped, so positions in the list match those in
  // plist_blocks.
  for (const auto& p : v.plist_blocks) plists.push_back(p ? json_safe(*p) : Json(nullptr));
  out["plist_blocks"] = std::move(plists);
  Json unknown = Json::array();
  // unknown_blocks holds positions in blocks, not records; each block is written out again in
  // full. A position past the end gives null and keeps its place in the list.
  for (auto i : v.unknown_blocks) unknown.push_back(i < v.blocks.size() ? json_safe(v.blocks[i]) : Json(nullptr));
  out["unknown_blocks"] = std::move(unknown);
  out["trailing_data"] = hex_text(v.trailing_data.view());
  out["trailing_offset"] = opt(v.trailing_offset);
  Json issues = Json::array();
  for (const auto& issue : v.issues) issues.push_back(json_safe(issue));
  out["issues"] = std::move(issues);
  return out;
}

Json json_safe(const QMLoop& v) {
  return Json{{"enabled", v.enabled},
              {"start_frame", v.start_frame},
              {"end_frame", v.end_frame},
              {"crossfade_frames", v.crossfade_frames},
              {"direction", v.direction},
              {"equal_power", v.equal_power},
              {"play_to_end_on_release", v.play_to_end_on_release},
              {"tune_raw", v.tune_raw}};
}

Json json_safe(const QMRegion& v) {
  Json out = Json::object();
  out["id"] = v.id;
  out["name"] = v.name;
  out["sample_id"] = v.sample_id;
  out["sample_path"] = opt(v.sample_path);
  out["root_key"] = v.root_key;
  out["key_low"] = v.key_low;
  out["key_high"] = v.key_high;
  out["velocity_low"] = v.velocity_low;
  out["velocity_high"] = v.velocity_high;
  out["coarse_tune"] = v.coarse_tune;
  out["fine_tune"] = v.fine_tune;
  out["gain_db"] = v.gain_db;
  out["pan"] = v.pan;
  out["sample_start"] = v.sample_start;
  out["sample_end"] = v.sample_end;
  // A region without a loop gives null, while a loop that is switched off still gives its whole
  // record with enabled false.
  out["loop"] = v.loop ? json_safe(*v.loop) : Json(nullptr);
  out["trigger"] = v.trigger;
  out["one_shot"] = v.one_shot;
  out["reverse"] = v.reverse;
  out["pitch_tracking"] = v.pitch_tracking;
  out["choke_group"] = opt(v.choke_group);
  out["round_robin_position"] = opt(v.round_robin_position);
  out["output"] = opt(v.output);
  // Metadata goes in without a json_safe call, so whatever is put there must already be fit for
  // JSON, with raw bytes turned into text beforehand. The same holds for layers and samples.
  out["metadata"] = v.metadata;
  return out;
}

Json json_safe(const QMLayer& v) {
  Json out = Json::object();
  out["id"] = v.id;
  out["name"] = v.name;
  out["muted"] = v.muted;
  out["polyphony"] = opt(v.polyphony);
  out["gain_db"] = v.gain_db;
  out["pan"] = v.pan;
  out["trigger"] = v.trigger;
  out["round_robin_position"] = opt(v.round_robin_position);
  out["conditions"] = v.conditions;
  Json regions = Json::array();
  // Regions are nested inside their layer, so their order in the output is the layer's own.
  for (const auto& r : v.regions) regions.push_back(json_safe(r));
  out["regions"] = std::move(regions);
  out["metadata"] = v.metadata;
  return out;
}

Json json_safe(const QMSample& v) {
  Json out = Json::object();
  out["id"] = v.id;
  out["name"] = v.name;
  out["path"] = opt(v.path);
  out["sample_rate"] = v.sample_rate;
  out["bit_depth"] = v.bit_depth;
  out["channels"] = v.channels;
  out["length_frames"] = v.length_frames;
  out["compressed"] = v.compressed;
  out["missing"] = v.missing;
  out["metadata"] = v.metadata;
  return out;
}

Json json_safe(const QMInstrument& v) {
  Json out = Json::object();
  out["name"] = v.name;
  out["source_format"] = v.source_format;
  Json layers = Json::array();
  for (const auto& l : v.layers) layers.push_back(json_safe(l));
  out["layers"] = std::move(layers);
  Json samples = Json::array();
  // Regions carry a sample_id and not the sample itself; the sample records are written here,
  // beside the layers.
  for (const auto& s : v.samples) samples.push_back(json_safe(s));
  out["samples"] = std::move(samples);
  out["global_parameters"] = v.global_parameters;
  out["modulation"] = v.modulation;
  out["warnings"] = v.warnings;
  out["source_metadata"] = v.source_metadata;
  return out;
}

}  // namespace qm::formats::exs24
