/*
 * Turns region records with loosely typed Json fields into the numbers, group keys and texts of a
 * TX16Wx program. The field readers give nullopt for a missing or unreadable value, so that a
 * default can take over. For the sound shape, region_sound_settings collects a region's values,
 * resolve_group_settings lays them over the defaults of a template and formats them, and
 * render_soundshape puts the texts into the template that choose_soundshape_template picked
 * together with its key. Apart from the last write error, kept per thread, the functions share no
 * changing state.
 */
#include "formats/tx16wx/tx_values.hpp"

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"
#include "model/sample_names.hpp"
#include "model/sf2_region.hpp"
#include "model/sf2_units.hpp"

namespace qm::formats::tx16wx {

namespace {

// The limit is kept as a double because 2^63 is exact there, while the largest int64 is not and
// would round up to this very value.
constexpr double INT64_LIMIT = 9223372036854775808.0;  // 2^63

// The integer conversion of region fields: integers, bools, finite floats
// cut toward zero and decimal integer texts; nullopt for everything else,
// an infinite float included.
std::optional<std::int64_t> opt_int(const Json* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case Json::value_t::boolean: return value->get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value->get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value->get<std::uint64_t>();
      // Larger values are refused, since the cast would wrap them into negative numbers.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = value->get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      const double t = std::trunc(d);
      // The two sides differ on purpose: -2^63 fits into an int64, +2^63 does not. A cast outside
      // the range would be undefined. After the cut, -3.9 gives -3.
      if (t < -INT64_LIMIT || t >= INT64_LIMIT) return std::nullopt;
      return static_cast<std::int64_t>(t);
    }
    case Json::value_t::string: return parse_int(value->get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

// A number unchanged or a decimal text; nullopt otherwise.
std::optional<double> read_real(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (auto number = real_of_number(*value)) return number;
  if (value->is_string()) return parse_real(value->get_ref<const std::string&>());
  return std::nullopt;
}

// A sound setting: absent also when it is not finite, so the template's
// default applies instead of a "nan dB" or a failed pan.
std::optional<double> read_setting(const Json& region, std::string_view key) {
  auto v = read_real(model::non_null_entry(region, key));
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Unlike read_setting, this has no test for finite values, so a NaN or infinite tuning makes
// round_to_int throw ValueError instead of falling back on the default.
std::optional<std::int64_t> read_tuning(const Json& region, std::string_view key) {
  auto v = read_real(model::non_null_entry(region, key));
  if (!v) return std::nullopt;
  return round_to_int(*v);
}

// A formatter's argument: a number or a decimal text.
double formatter_arg(const Json& value, std::string_view what) {
  if (auto v = read_real(&value)) return *v;
  throw ValueError(std::string(what) + ": expected a number, got " + value_repr(value));
}

// Stripping and lower case let the loop tests compare plain words: " Loop_Forward " becomes
// "loop_forward".
std::string mode_text(const Json* value) {
  return to_lower(strip(value_text(value == nullptr ? Json(nullptr) : *value)));
}

bool is_loop_off_mode(const std::string& mode) {
  return mode.empty() || mode == "loop_off" || mode == "off" || mode == "none";
}

std::string printf_text(const char* format, double value) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, format, value);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string format_ms_value(double seconds) {
  // The comparison is false for NaN, so NaN and negative times both become 0.
  const double ms = (seconds > 0.0 ? seconds : 0.0) * 1000.0;
  if (std::isinf(ms)) throw ValueError("cannot convert float infinity to integer");
  const double n = round_half_even(ms);
  // Times within 0.05 ms of a whole number print without a decimal: 12.04 gives "12ms", 12.3 gives
  // "12.3ms".
  if (std::fabs(ms - n) < 0.05) return std::to_string(static_cast<std::int64_t>(n)) + "ms";
  return printf_text("%.1f", ms) + "ms";
}

std::string format_sustain_value(double percent) {
  double p = percent < 100.0 ? percent : 100.0;  // NaN gives 100
  p = p > 0.0 ? p : 0.0;
  if (p >= 100.0) return "0 dB";
  // The logarithm of 0 is minus infinity, so the lower end needs a fixed text. In between, 50
  // percent gives 20 * log10(0.5), printed as "-6.0 dB".
  if (p <= 0.0) return "-96 dB";
  return printf_text("%.1f", 20.0 * std::log10(p / 100.0)) + " dB";
}

std::string format_gain_value(double db) {
  if (std::isnan(db)) return "nan dB";  // printf may say "-nan"
  // "%g" drops trailing zeros and keeps six significant digits, so -6.0 prints "-6 dB" and 1.25
  // prints "1.25 dB".
  return printf_text("%g", db) + " dB";
}

// Rounded half to even as a decimal integer: an integer has no negative
// zero, so -0.4 prints "0". ValueError for NaN and the infinities.
std::string whole_text(double value) { return std::to_string(round_to_int(value)); }

}  // namespace

// ---------------------------------------------------------------------------
// Namespaces and escaping

std::string tx_namespace(std::string_view kind) { return std::string(TX16WX_NS_BASE) + std::string(kind); }

std::string tx_schema_location(std::string_view kind) { return std::string(TX16WX_NS_BASE) + " " + std::string(kind); }

// Works byte by byte. The bytes of multi-byte UTF-8 characters are 0x80 or higher and pass through
// unchanged, apart from the two code points removed below.
std::string xml_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      default: break;
    }
    // XML 1.0 does not allow these control characters even as character references, so they are
    // dropped instead of escaped.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    // U+FFFE and U+FFFF are EF BF BE / EF BF BF in UTF-8.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      // Together with the loop's own step this passes over the three bytes of the character.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Strings go in as they are; other values take their value_text form first and are then escaped
// the same way.
std::string xml_attr(const Json& value) {
  if (value.is_string()) return xml_attr(std::string_view(value.get_ref<const std::string&>()));
  return xml_attr(std::string_view(value_text(value)));
}

// ---------------------------------------------------------------------------
// Note names

std::string tx_note_name(const Json& midi_value) { return model::sf2_note_name(midi_value); }

// Reads a letter, an optional sharp, an optional minus and a decimal octave, with C4 as 60. Flats
// are not read: in "Bb3" the second character is no digit, so the result is nullopt. The number is
// not limited to 0 to 127: "C-2" gives -12.
std::optional<std::int64_t> note_name_to_midi(const Json& name) {
  if (!name.is_string()) return std::nullopt;
  const std::string text = strip(name.get_ref<const std::string&>());
  // Two characters are the shortest name, and the check makes the access to text[1] below valid.
  if (text.size() < 2) return std::nullopt;
  static constexpr int SEMITONE[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G
  const char letter = text[0];
  int semitone;
  if (letter >= 'A' && letter <= 'G') {
    semitone = SEMITONE[letter - 'A'];
  } else if (letter >= 'a' && letter <= 'g') {
    semitone = SEMITONE[letter - 'a'];
  } else {
    return std::nullopt;
  }
  std::size_t i = 1;
  if (text[i] == '#') {
    ++semitone;
    ++i;
  }
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  // A name that ends after the sharp or the minus, such as "C#" or "C-", has no octave and is
  // refused.
  if (i >= text.size()) return std::nullopt;
  std::int64_t octave = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before the digit is added, so that neither octave * 10 nor the multiplication by 12
    // at the end can overflow.
    if (octave > (std::numeric_limits<std::int64_t>::max() / 12 - 24) / 10) return std::nullopt;
    octave = octave * 10 + (c - '0');
  }
  if (negative) octave = -octave;
  // "F#-1" gives 6 + 0 * 12 = 6. "B#3" has semitone 12 and gives 12 + 48 = 60, the same key as C4.
  return semitone + (octave + 1) * 12;
}

// ---------------------------------------------------------------------------
// Region fields

std::optional<std::int64_t> region_start_frames(const Json& region) {
  // The first key with a positive value wins. A sampleStart of 0 does not end the search: with
  // trimStart 480 the result is 480. Start 0 throughout gives nullopt, the same as no start.
  for (const std::string_view key : {"sampleStart", "trimStart", "start"}) {
    const auto v = opt_int(model::non_null_entry(region, key));
    if (v && *v > 0) return v;
  }
  return std::nullopt;
}

std::optional<std::int64_t> region_end_frames(const Json& region) {
  // The order of TRIM_END_KEYS decides which field wins; zero, negative and unreadable values are
  // passed over.
  for (const std::string_view key : model::TRIM_END_KEYS) {
    const auto v = opt_int(model::non_null_entry(region, key));
    if (v && *v > 0) return v;
  }
  return std::nullopt;
}

std::int64_t region_root(const Json& region) {
  // A missing or unreadable root becomes 60; a readable one is returned without a range check.
  return opt_int(model::non_null_entry(region, "pitch_keycenter")).value_or(60);
}

Json region_tx_loop(const Json& region) {
  const Json* loop_switch = model::non_null_entry(region, "loop_enabled");
  // The second spelling is consulted only when the first is missing or null, so a loop_enabled of
  // false cannot be overruled by loopEnabled.
  if (loop_switch == nullptr) loop_switch = model::non_null_entry(region, "loopEnabled");
  // A false switch ends the search whatever the mode says, while a missing switch leaves the
  // decision to the mode and the points.
  if (loop_switch != nullptr && !truthy(*loop_switch)) return nullptr;
  const std::string mode = mode_text(model::non_null_entry(region, "loop_mode"));
  if (is_loop_off_mode(mode)) return nullptr;
  const Json* start_value = model::non_null_entry(region, "loop_start");
  const Json* end_value = model::non_null_entry(region, "loop_end");
  if (start_value == nullptr || end_value == nullptr) return nullptr;
  const auto start = opt_int(start_value);
  const auto end = opt_int(end_value);
  // A loop needs two readable points with the end after the start; equal points give null.
  if (!start || !end || *end <= *start) return nullptr;
  // Searches for the word within the mode, so "forward" and "loop_forward" both pass, while
  // "loop_continuous" gives null.
  if (mode.find("forward") == std::string::npos) return nullptr;
  Json loop = Json::object();
  loop["name"] = "1";
  loop["start"] = *start;
  loop["end"] = *end;
  loop["mode"] = "Forward";
  return loop;
}

// Articulations other than the three tested here fall under "Sustain". A release region with round
// robin 2 becomes "Release_RR2".
std::string region_group_name(const Json& region) {
  const std::string articulation = model::sf2_region_articulation(region);
  std::string base = "Sustain";
  if (articulation == "release") base = "Release";
  else if (articulation == "legato_up") base = "LegatoUp";
  else if (articulation == "legato_down") base = "LegatoDown";
  if (model::sf2_region_has_round_robin(region)) base += "_RR" + std::to_string(model::sf2_region_rr(region));
  return base;
}

// The bounds are read independently, so a region with hivel 64 and no lovel gives 1 to 64.
std::pair<std::int64_t, std::int64_t> region_velocity_band(const Json& region) {
  return {opt_int(model::non_null_entry(region, "lovel")).value_or(1),
          opt_int(model::non_null_entry(region, "hivel")).value_or(127)};
}

// Regions with equal keys belong in one group. A choke class below 1 or not a number leaves the
// key's default. Larger ones are cut to an integer, 2.7 to 2, and are capped before the cast so
// that a huge value cannot overflow it.
TxGroupKey region_group_key(const Json& region) {
  TxGroupKey key;
  if (const Json* index = model::non_null_entry(region, "layerIndex")) {
    // A numeric text is turned into a number, so layerIndex "2" and 2 meet in the same group. An
    // index that is no number is kept as text.
    if (const auto n = opt_int(index)) key.layer = *n;
    else key.layer = value_text(*index);
  } else {
    const Json* name = find_key(region, "layerName");
    std::string cleaned = model::clean_live_layer_name(name == nullptr ? Json(nullptr) : *name);
    if (!cleaned.empty()) key.layer = std::move(cleaned);
  }
  key.articulation = model::sf2_region_articulation(region);
  // Left empty for a region without round robin, which keeps it apart from the regions of round
  // robin 1.
  if (model::sf2_region_has_round_robin(region)) key.round_robin = model::sf2_region_rr(region);
  std::tie(key.low_vel, key.high_vel) = region_velocity_band(region);
  // Regions of one exclusive class share a group: the class is the group's.
  if (const Json* choke = model::non_null_entry(region, "chokeGroup");
      choke && choke->is_number() && choke->get<double>() >= 1.0)
    key.choke = static_cast<std::int64_t>(std::min(choke->get<double>(), 1e9));
  return key;
}

// Equal keys must give equal hashes, so a field that is mixed in here must also take part in the
// key's equality. An absent round robin hashes like -1; such a clash costs time but cannot merge
// two unequal keys.
std::size_t TxGroupKeyHash::operator()(const TxGroupKey& key) const {
  std::size_t h = std::hash<std::size_t>{}(key.layer.index());
  // The shifts make the result depend on the order of the calls, so swapping low_vel and high_vel
  // normally changes the hash.
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  if (const auto* n = std::get_if<std::int64_t>(&key.layer)) mix(std::hash<std::int64_t>{}(*n));
  if (const auto* s = std::get_if<std::string>(&key.layer)) mix(std::hash<std::string>{}(*s));
  mix(std::hash<std::string>{}(key.articulation));
  mix(std::hash<std::int64_t>{}(key.round_robin.value_or(-1)));
  mix(std::hash<std::int64_t>{}(key.low_vel));
  mix(std::hash<std::int64_t>{}(key.high_vel));
  mix(std::hash<std::int64_t>{}(key.choke));
  return h;
}

std::pair<std::vector<Json*>, std::vector<Json*>> split_exportable_regions(Json& regions) {
  std::vector<Json*> exportable;
  if (regions.is_array()) {
    exportable.reserve(regions.size());
    // The pointers lead into the caller's array and let it change the regions in place. They
    // become invalid when elements are added to or removed from that array.
    for (auto& region : regions) exportable.push_back(&region);
  }
  return {std::move(exportable), {}};
}

namespace {
// One message per thread: the error has to be fetched on the thread that wrote the program, and
// writers on other threads cannot overwrite it.
thread_local std::optional<std::string> last_txprog_write_error;
}

std::optional<std::string> get_last_txprog_write_error() { return last_txprog_write_error; }

void set_last_txprog_write_error(std::optional<std::string> message) { last_txprog_write_error = std::move(message); }

// ---------------------------------------------------------------------------
// Sound settings

TxSoundSettings region_sound_settings(const Json& region) {
  TxSoundSettings s;
  s.attack = read_setting(region, "ampeg_attack");
  s.decay = read_setting(region, "ampeg_decay");
  s.sustain = read_setting(region, "ampeg_sustain");
  s.release = read_setting(region, "ampeg_release");
  s.volume = read_setting(region, "volume");
  s.pan = read_setting(region, "pan");
  // The tunings are rounded to integers here, while the settings above keep their fractions until
  // they are formatted.
  s.fine_tune = read_tuning(region, "fine_tune");
  s.coarse_tune = read_tuning(region, "coarse_tune");
  return s;
}

const TxResolvedSettings& template_default_settings(std::string_view template_key) {
  for (const auto& [key, settings] : TEMPLATE_DEFAULT_SETTINGS)
    if (key == template_key) return settings;
  // An unknown key is an error and gets no substitute, so callers should pass the key that
  // choose_soundshape_template returned.
  throw ValueError("Unknown soundshape template: " + quoted(template_key));
}

std::pair<TxFormattedSettings, TxResolvedSettings> resolve_group_settings(const TxSoundSettings& raw,
                                                                          std::string_view template_key) {
  // This is a copy, so the region's values replace defaults without changing the shared table. An
  // absent setting keeps the template's value.
  TxResolvedSettings r = template_default_settings(template_key);
  if (raw.attack) r.attack = *raw.attack;
  if (raw.decay) r.decay = *raw.decay;
  if (raw.sustain) r.sustain = *raw.sustain;
  if (raw.release) r.release = *raw.release;
  if (raw.volume) r.volume = *raw.volume;
  if (raw.pan) r.pan = *raw.pan;
  if (raw.fine_tune) r.fine_tune = *raw.fine_tune;
  if (raw.coarse_tune) r.coarse_tune = *raw.coarse_tune;
  TxFormattedSettings f;
  f.attack = format_ms_value(r.attack);
  f.decay1 = format_ms_value(r.decay);
  f.sustain = format_sustain_value(r.sustain);
  f.release = format_ms_value(r.release);
  f.volume = format_gain_value(r.volume);
  // A pan of 12.5 is halfway and goes to the even neighbour, giving "12%".
  f.pan = whole_text(r.pan) + "%";
  f.fine = std::to_string(r.fine_tune);
  f.coarse = std::to_string(r.coarse_tune);
  // The texts go into the template; the numbers behind them are returned too, so that a caller can
  // see which values applied.
  return {std::move(f), r};
}

std::string format_ms(const Json& seconds) { return format_ms_value(formatter_arg(seconds, "format_ms")); }

std::string format_sustain_db(const Json& percent) {
  return format_sustain_value(formatter_arg(percent, "format_sustain_db"));
}

std::string format_gain_db(const Json& db_value) {
  return format_gain_value(formatter_arg(db_value, "format_gain_db"));
}

std::string format_pan_percent(const Json& value) {
  // Integers skip the way through double, which would lose digits beyond 2^53.
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>()) + "%";
  return whole_text(formatter_arg(value, "format_pan_percent")) + "%";
}

std::string format_tune(const Json& value) {
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return whole_text(formatter_arg(value, "format_tune"));
}

// ---------------------------------------------------------------------------
// Sound-shape templates

std::pair<std::string_view, std::string_view> choose_soundshape_template(bool korg_strict_mode,
                                                                         std::string_view soundshape_template) {
  // Korg-strict mode overrides the requested template, and names other than "minimal" give the
  // full one. Text and key are returned as a pair because the defaults are looked up by the key
  // and must match the text they fill.
  if (korg_strict_mode) return {KORG_STRICT_SOUNDSHAPE_TEMPLATE, TEMPLATE_KORG_STRICT};
  if (soundshape_template == "minimal") return {MINIMAL_SOUNDSHAPE_TEMPLATE, TEMPLATE_MINIMAL};
  return {FULL_SOUNDSHAPE_TEMPLATE, TEMPLATE_FULL};
}

// Copies the template in one pass. Inserted values are not scanned again, so a sound named "{pan}"
// keeps that name instead of receiving the pan value.
std::string render_soundshape(std::string_view tmpl, std::string_view id, std::string_view display_name,
                              const TxFormattedSettings& formatted) {
  // Only the display name is escaped here; the id is inserted as given and must already be fit for
  // an attribute. The copy is a local because the table below holds views into it.
  const std::string name = xml_attr(display_name);
  const std::pair<std::string_view, std::string_view> values[] = {
      {"{id}", id},
      {"{name}", name},
      {"{volume}", formatted.volume},
      {"{pan}", formatted.pan},
      {"{attack}", formatted.attack},
      {"{decay1}", formatted.decay1},
      {"{sustain}", formatted.sustain},
      {"{release}", formatted.release},
  };
  std::string out;
  out.reserve(tmpl.size() + name.size() + 64);
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const std::size_t brace = tmpl.find('{', pos);
    if (brace == std::string_view::npos) break;
    out.append(tmpl, pos, brace - pos);
    bool replaced = false;
    for (const auto& [placeholder, value] : values) {
      if (tmpl.compare(brace, placeholder.size(), placeholder) == 0) {
        out += value;
        pos = brace + placeholder.size();
        replaced = true;
        break;
      }
    }
    // A brace that starts no known placeholder is copied as text. Moving on by one character
    // guarantees that the loop makes progress.
    if (!replaced) {
      out += '{';
      pos = brace + 1;
    }
  }
  // Adds what follows the last brace, or the whole template if it has none; at the very end of the
  // text this appends nothing.
  out.append(tmpl, pos, std::string_view::npos);
  return out;
}

}  // namespace qm::formats::tx16wx
