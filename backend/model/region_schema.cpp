#include "model/region_schema.hpp"

#include <algorithm>
#include <memory>
#include <cmath>
#include <limits>
#include <optional>

#include "common/numeric.hpp"
#include "common/ordered_parallel.hpp"
#include "common/paths.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "model/record_fields.hpp"

namespace qm::model {

namespace {

bool present(const Json& record, std::string_view key) {
  const Json* v = find_key(record, key);
  return v != nullptr && !v->is_null();
}

std::string stripped_lower(const Json& value) { return to_lower(strip(text_or_empty(value))); }

bool in_no_loop(std::string_view text) { return std::find(NO_LOOP.begin(), NO_LOOP.end(), text) != NO_LOOP.end(); }

// A real as the region rules read one; nullopt when the value is no number.
std::optional<double> read_real(const Json& value) {
  if (value.is_null()) return std::nullopt;
  try {
    return strict_real(value);
  } catch (const qm::Error&) {
    return std::nullopt;
  }
}

// Strict integer conversion of a loop point: an integer, a finite real cut
// toward zero, a bool, or a text spelling a whole number; nullopt otherwise.
// An infinite real is no "bad value": it reaches the caller.
std::optional<std::int64_t> loop_point_int(const Json& value) {
  if (value.is_number_float() && std::isinf(value.get<double>()))
    throw OverflowError("cannot convert float infinity to integer");
  if (value.is_null()) return std::nullopt;
  try {
    return strict_int(value);
  } catch (const qm::Error&) {
    return std::nullopt;
  }
}

// The region's label in a report line: its sample name when it has one.
std::string region_label(const Json& region) {
  for (std::string_view key : {"sample", "name", "sample_path", "absolute_path"}) {
    const Json& value = entry(region, key);
    if (truthy(value)) return value_repr(Json(text_form(value)));
  }
  return "without a sample name";
}

// A key, velocity or loop point that reads as NaN or an infinity.
void refuse_non_finite(const Json& region, std::string_view field, const Json& value) {
  const auto real = read_real(value);
  if (real && !std::isfinite(*real)) {
    throw UnusableRegionError("Region " + region_label(region) + " was left out: its " + std::string(field) + " is " +
                              value_repr(value) + ", not a finite number.");
  }
}

// A level that reads as NaN or an infinity would poison every answer that
// carries the region; it falls back to `fallback`.
double finite_level(const Json& region, std::string_view field, double level, double fallback,
                    std::vector<std::string>* warnings) {
  if (std::isfinite(level)) return level;
  if (warnings != nullptr) {
    warnings->push_back("Region " + region_label(region) + ": " + std::string(field) + " " + value_repr(Json(level)) +
                        " is not a finite number; " + value_repr(Json(fallback)) + " is used instead.");
  }
  return fallback;
}

bool has_ext(std::optional<std::string_view> path, const auto& exts) {
  if (!path || path->empty()) return false;
  const std::string ext = path_extension(*path);
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

// Reference text: empty values give "", then blanks and NULs off both ends.
std::string reference_text(const Json& ref) {
  std::string text = strip(text_or_empty(ref));
  const auto first_kept = text.find_first_not_of('\0');
  if (first_kept == std::string::npos) return {};
  const auto last_kept = text.find_last_not_of('\0');
  return text.substr(first_kept, last_kept - first_kept + 1);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URL path decoding: each run of %XX escapes becomes bytes read as UTF-8
// (invalid sequences give U+FFFD); a "%" without two hex digits and "+" stay.
std::string percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::string run;
    while (i + 2 < text.size() && text[i] == '%' && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      run.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 3;
    }
    if (!run.empty()) {
      out += utf8_encode(utf8_decode(run));
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

bool starts_with_file_url(std::string_view text) {
  if (text.size() < 7) return false;
  return to_lower(text.substr(0, 7)) == "file://";
}

const Regex& drive_prefix() {
  static const Regex re("^/?([A-Za-z]):/");
  return re;
}

const Regex& url_drive_prefix() {
  static const Regex re(R"(^/[A-Za-z]:[\\/])");
  return re;
}

}  // namespace

// ---------------------------------------------------------------------------

Json first(const Json& region, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    const Json* v = find_key(region, name);
    if (v != nullptr && !v->is_null()) return *v;
  }
  return nullptr;
}

Json first(const Json& region, std::initializer_list<std::string_view> names) {
  return first(region, std::span<const std::string_view>(names.begin(), names.size()));
}

Json clip_int(const Json& value, std::int64_t low, std::int64_t high, const Json& fallback) {
  const std::optional<double> real = read_real(value);
  if (!real || std::isnan(*real)) return fallback;
  if (std::isinf(*real)) throw OverflowError("cannot convert float infinity to integer");
  const double rounded = round_half_even(*real);
  std::int64_t result;
  if (rounded >= static_cast<double>(high)) {
    result = high;
  } else if (rounded <= static_cast<double>(low)) {
    result = low;
  } else {
    result = static_cast<std::int64_t>(rounded);
  }
  result = std::min(result, high);
  return std::max(result, low);
}

std::int64_t clip_int(const Json& value, std::int64_t low, std::int64_t high, std::int64_t fallback) {
  return clip_int(value, low, high, Json(fallback)).get<std::int64_t>();
}

bool flag_on(const Json& value) {
  if (value.is_string()) {
    const std::string text = to_lower(strip(value.get<std::string>()));
    return text == "true" || text == "1" || text == "yes" || text == "on";
  }
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  return false;
}

std::string canonical_loop_mode(const Json& raw, const Json& loop_start, const Json& loop_end) {
  const std::string mode = stripped_lower(raw);
  if (in_no_loop(mode)) return "loop_off";
  if (loop_start.is_null() || loop_end.is_null()) return "loop_off";
  const auto start = loop_point_int(loop_start);
  const auto end = loop_point_int(loop_end);
  if (!start || !end) return "loop_off";
  if (*end <= *start) return "loop_off";
  // The kind of a loop is the sampler's as much as its points are: a
  // ping-pong or reverse loop stays one on its way to every writer.
  return loop_kind(mode);
}

std::string loop_kind(std::string_view mode) {
  if (mode == "loop_bidi" || mode == "bidi" || mode == "pingpong" || mode == "ping_pong" || mode == "alternating" ||
      mode == "loop_alternate" || mode == "loop_pingpong")
    return "loop_bidi";
  if (mode == "loop_back" || mode == "loop_reverse" || mode == "loop_backward" || mode == "reverse" ||
      mode == "backward")
    return "loop_back";
  return "loop_forward";
}

double tune_semitones(const Json& region) {
  const Json& explicit_tune = entry(region, "tune");
  if (!explicit_tune.is_null() && explicit_tune != Json("")) {
    if (auto value = read_real(explicit_tune)) return *value;
  }
  const Json coarse_raw = truthy(entry(region, "coarse_tune")) ? entry(region, "coarse_tune") : Json(0);
  const Json fine_raw = truthy(entry(region, "fine_tune")) ? entry(region, "fine_tune") : Json(0);
  const auto coarse = read_real(coarse_raw);
  const auto fine = read_real(fine_raw);
  if (!coarse || !fine) return 0.0;
  return *coarse + *fine / 100.0;
}

double tune_cents(const Json& region) { return tune_semitones(region) * 100.0; }

TuneSplit split_tune(const Json& region) {
  double cents = round_half_even(tune_cents(region));
  if (std::isnan(cents)) cents = 0.0;
  // Far beyond any format's range; kept finite so the integer cast is defined.
  const auto total = static_cast<std::int64_t>(std::clamp(cents, -1.0e12, 1.0e12));
  return {total / 100, total % 100};
}

// ---------------------------------------------------------------------------

std::optional<std::int64_t> sfz_key_number(const Json& value) {
  const std::string text = strip(value_text(value));
  if (auto number = parse_int(text)) return *number;
  static const Regex note_re("^([A-Ga-g])([#b]?)(-?[0-9]+)$");
  const auto m = note_re.match(text);
  if (!m) return std::nullopt;
  const std::optional<std::int64_t> octave = parse_int(m->group_or(3));
  if (!octave || *octave > 100000000 || *octave < -100000000) return std::nullopt;
  static const int NOTE_BASE[7] = {9, 11, 0, 2, 4, 5, 7};  // a b c d e f g
  std::int64_t midi = NOTE_BASE[(m->group_or(1)[0] | 0x20) - 'a'];
  const std::string accidental = m->group_or(2);
  if (accidental == "#") midi += 1;
  if (accidental == "b") midi -= 1;
  midi += (*octave + 1) * 12;
  return std::clamp<std::int64_t>(midi, 0, 127);
}

std::string keyswitch_label(const Json& region) {
  std::string label;
  for (std::string_view field : KEYSWITCH_FIELDS) {
    const Json& value = entry(region, field);
    // Note 0 is a key switch; null, an empty text or another kind is none.
    if (value.is_string() ? strip(value.get<std::string>()).empty() : !value.is_number()) continue;
    if (!label.empty()) label += ' ';
    label += field;
    label += '=';
    label += value.is_string() ? strip(value.get<std::string>()) : value_text(value);
  }
  return label;
}

namespace {

// The sample a warning names a region by: its file name.
std::string region_sample_name(const Json& region) {
  for (std::string_view key : {"sample", "absolute_path"}) {
    const Json& value = entry(region, key);
    if (!value.is_string() || value.get<std::string>().empty()) continue;
    const std::string& text = value.get<std::string>();
    const std::size_t slash = text.find_last_of("/\\");
    return slash == std::string::npos ? text : text.substr(slash + 1);
  }
  return "(no sample)";
}

// `at(i)` is the i-th of `total` region records.
template <typename At>
std::optional<std::string> keyswitch_loss_of(std::string_view format, std::size_t total, At at) {
  // Articulations in the order the regions first name them.
  std::vector<std::pair<std::string, std::vector<std::string>>> articulations;
  std::size_t count = 0;
  // Read on the helpers, taken in order: a whole bank's tens of thousands of
  // regions, each looked up field by field, took milliseconds on one thread.
  // A region without a label answers nothing but an empty pointer: a
  // batch's answers are held together on the helper that read them, and
  // most regions of a bank have none.
  using Labelled = std::unique_ptr<std::pair<std::string, std::string>>;
  qm::ordered_parallel_chunked(
      total, 1024, qm::helper_threads(),
      [&](std::size_t i) -> Labelled {
        const Json& region = at(i);
        std::string label = keyswitch_label(region);
        if (label.empty()) return nullptr;
        return std::make_unique<std::pair<std::string, std::string>>(std::move(label), region_sample_name(region));
      },
      [&](std::size_t, Labelled labelled) {
        if (!labelled) return;
        ++count;
        // Named, not bound: a lambda may not capture a structured binding
        // in every compiler the project builds with.
        std::string& label = labelled->first;
        std::string& sample = labelled->second;
        auto it =
            std::find_if(articulations.begin(), articulations.end(), [&](const auto& a) { return a.first == label; });
        if (it == articulations.end()) it = articulations.insert(articulations.end(), {std::move(label), {}});
        it->second.push_back(std::move(sample));
      });
  if (count == 0) return std::nullopt;
  // A few samples of each articulation: a library of hundreds of regions
  // stays one readable line.
  constexpr std::size_t NAMED = 3;
  std::string listed;
  for (const auto& [label, samples] : articulations) {
    if (!listed.empty()) listed += "; ";
    listed += label + ": ";
    for (std::size_t i = 0; i < samples.size() && i < NAMED; ++i) listed += (i ? ", " : "") + samples[i];
    if (samples.size() > NAMED) listed += " and " + std::to_string(samples.size() - NAMED) + " more";
  }
  return std::string(format) + " stores no key switches: " + std::to_string(count) + " region(s) of " +
         std::to_string(articulations.size()) + " articulation(s) now sound together (" + listed + ").";
}

}  // namespace

std::optional<std::string> keyswitch_loss_warning(std::string_view format, const Json& regions) {
  if (!regions.is_array()) return std::nullopt;
  return keyswitch_loss_of(format, regions.size(), [&](std::size_t i) -> const Json& { return regions[i]; });
}

std::optional<std::string> keyswitch_loss_warning(std::string_view format, std::span<const Json* const> regions) {
  return keyswitch_loss_of(format, regions.size(), [&](std::size_t i) -> const Json& { return *regions[i]; });
}

// ---------------------------------------------------------------------------

namespace {

// The field `key` of `out`, found without a key text made for the search;
// nullptr when it has none.
Json* held_field(Json& out, std::string_view key) {
  for (auto& [name, held] : out.get_ref<Json::object_t&>())
    if (name == key) return &held;
  return nullptr;
}

// out[key] = text, as the ordered record does it (a new key goes last); a
// text already equal is kept, which leaves the same record and makes no value.
void set_text(Json& out, std::string_view key, std::string_view text) {
  Json* held = held_field(out, key);
  if (held == nullptr) {
    out.get_ref<Json::object_t&>().emplace_back(std::string(key), Json(std::string(text)));
  } else if (!(held->is_string() && held->get_ref<const std::string&>() == text)) {
    *held = std::string(text);
  }
}

// out[key] = value, with a text set as set_text sets it.
void set_field(Json& out, std::string_view key, Json&& value) {
  if (Json* held = held_field(out, key)) {
    *held = std::move(value);
  } else {
    out.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
  }
}

// out[key] = value, with a text set as set_text sets it.
void set_field(Json& out, std::string_view key, const Json& value) {
  if (value.is_string()) {
    set_text(out, key, value.get_ref<const std::string&>());
  } else {
    set_field(out, key, Json(value));
  }
}

// Everything read from the input is read before the first write, so `out`
// may be the input itself: the record is then normalised where it lies, with
// the same result as on a copy (labels in messages and warnings included).
// `movable_reference`, when given, is the options' own reference, which the
// caller gave up: it is moved into the record instead of copied.
void normalize_into(const Json& region, Json& out, const NormalizeOptions& options, Json* movable_reference) {
  Json from_record;  // only searched for when no path is given
  if (options.resolved_path.is_null()) from_record = first(region, ABSOLUTE_PATH_KEYS);
  const Json& path_value = options.resolved_path.is_null() ? from_record : options.resolved_path;
  // A path text is read where it lies: neither `from_record` nor the
  // options are written below.
  Json converted;
  if (truthy(path_value) && !path_value.is_string()) converted = value_text(path_value);
  const Json& given_path = !truthy(path_value) || !path_value.is_string() ? converted : path_value;
  // A file whose name is not UTF-8 cannot be named back: answered, its path
  // would read with replacement characters, naming a file that does not
  // exist, and every later use of it would fail. It is left unresolved.
  static const Json no_path;
  const bool unnameable = given_path.is_string() && !qm::is_valid_utf8(given_path.get_ref<const std::string&>());
  const Json& path = unnameable ? no_path : given_path;
  if (unnameable && options.warnings != nullptr) {
    options.warnings->push_back(
        "Region " + region_label(region) + ": its sample file " +
        value_repr(Json(qm::utf8_sanitize(given_path.get_ref<const std::string&>(), "\xEF\xBF\xBD"))) +
        " has a name that is not valid UTF-8, so it is left unresolved: names with such "
        "bytes cannot be answered back. Rename the file or folder.");
  }

  Json reference;
  if (movable_reference != nullptr && !movable_reference->is_null()) {
    reference = std::move(*movable_reference);
  } else if (!options.original_reference.is_null()) {
    reference = options.original_reference;
  } else {
    reference = "";
    for (const Json* candidate :
         {&entry(region, "originalSampleReference"), &entry(region, "sample_id"), &entry(region, "name"), &path}) {
      if (truthy(*candidate)) {
        reference = text_form(*candidate);
        break;
      }
    }
  }

  // Each alias list is read once, for the finiteness check and the clip.
  const Json raw_root = first(region, PITCH_KEYCENTER_KEYS);
  const Json raw_lokey = first(region, LOKEY_KEYS);
  const Json raw_hikey = first(region, HIKEY_KEYS);
  const Json raw_lovel = first(region, LOVEL_KEYS);
  const Json raw_hivel = first(region, HIVEL_KEYS);
  refuse_non_finite(region, "root key", raw_root);
  refuse_non_finite(region, "low key", raw_lokey);
  refuse_non_finite(region, "high key", raw_hikey);
  refuse_non_finite(region, "low velocity", raw_lovel);
  refuse_non_finite(region, "high velocity", raw_hivel);
  refuse_non_finite(region, "loop start", entry(region, "loop_start"));
  refuse_non_finite(region, "loop end", entry(region, "loop_end"));
  const std::int64_t root = clip_int(raw_root, 0, 127, std::int64_t{60});
  std::int64_t lokey = clip_int(raw_lokey, 0, 127, root);
  std::int64_t hikey = clip_int(raw_hikey, 0, 127, root);
  std::int64_t lovel = clip_int(raw_lovel, 0, 127, std::int64_t{1});
  std::int64_t hivel = clip_int(raw_hivel, 0, 127, std::int64_t{127});
  if (hikey < lokey) std::swap(lokey, hikey);
  if (hivel < lovel) std::swap(lovel, hivel);

  double levels[2] = {0.0, 0.0};
  const std::string_view level_keys[2] = {"volume", "pan"};
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& raw = entry(region, level_keys[i]);
    double level = 0.0;
    if (truthy(raw)) level = read_real(raw).value_or(0.0);
    levels[i] = finite_level(region, level_keys[i], level, 0.0, options.warnings);
  }
  // Neither the writes nor the dropped aliases below touch the tune fields.
  const double tune = finite_level(region, "tune", tune_semitones(region), 0.0, options.warnings);
  const bool named = truthy(entry(region, "name"));

  set_field(out, "absolute_path", path);
  set_field(out, "resolvedAudioPath", path);
  const bool sample_is_reference = !truthy(path) && !named;
  if (sample_is_reference) {
    set_field(out, "originalSampleReference", reference);
  } else {
    set_field(out, "originalSampleReference", std::move(reference));
  }
  if (truthy(path)) {
    set_field(out, "sample", path);
  } else if (named) {
    // "name" is never written here, so the input still holds it.
    set_field(out, "sample", Json(entry(out, "name")));
  } else {
    set_field(out, "sample", std::move(reference));
  }
  set_field(out, "is_linked", true);

  set_field(out, "lokey", lokey);
  set_field(out, "hikey", hikey);
  set_field(out, "pitch_keycenter", root);
  set_field(out, "lovel", lovel);
  set_field(out, "hivel", hivel);

  // Most records hold none of the dropped aliases: one pass over the record
  // tells, instead of a search and a key text per alias.
  const auto& fields = out.get_ref<const Json::object_t&>();
  const bool holds_dropped = std::any_of(fields.begin(), fields.end(), [](const auto& field) {
    return std::find(DROPPED_AFTER_NORMALIZE.begin(), DROPPED_AFTER_NORMALIZE.end(), field.first) !=
           DROPPED_AFTER_NORMALIZE.end();
  });
  if (holds_dropped) {
    for (std::string_view key : DROPPED_AFTER_NORMALIZE) out.erase(std::string(key));
  }

  for (std::size_t i = 0; i < 2; ++i) set_field(out, level_keys[i], levels[i]);

  set_field(out, "tune", tune);

  static const Json forward_mode = "loop_forward";
  const Json loop_start = entry(out, "loop_start");
  const Json loop_end = entry(out, "loop_end");
  // Read in place: "loop_mode" is written only once the mode is known.
  const Json* raw_mode = &entry(out, "loop_mode");
  // The legacy flags are read once: the writes below until their own leave
  // them where they are.
  const Json* enabled = find_key(out, "loop_enabled");
  const Json* enabled_alias = find_key(out, "loopEnabled");
  const bool has_enabled = enabled != nullptr && !enabled->is_null();
  const bool has_enabled_alias = enabled_alias != nullptr && !enabled_alias->is_null();
  const bool legacy_on = has_enabled ? flag_on(*enabled) : enabled_alias != nullptr && flag_on(*enabled_alias);
  const bool explicit_off = (has_enabled && !flag_on(*enabled)) || (has_enabled_alias && !flag_on(*enabled_alias));
  if (legacy_on && !explicit_off && in_no_loop(stripped_lower(*raw_mode))) raw_mode = &forward_mode;
  const std::string mode = canonical_loop_mode(*raw_mode, loop_start, loop_end);
  set_text(out, "loop_mode", mode);
  if (mode == "loop_off") {
    set_field(out, "loop_start", nullptr);
    set_field(out, "loop_end", nullptr);
  } else {
    set_field(out, "loop_start", loop_start);
    set_field(out, "loop_end", loop_end);
  }
  if (has_enabled) set_field(out, "loop_enabled", mode != "loop_off");
  if (has_enabled_alias) set_field(out, "loopEnabled", mode != "loop_off");

  set_field(out, "mapping_source", options.mapping_source);

  std::string resolution;
  if (path.is_null()) {
    resolution = RESOLUTION_MISSING;
  } else if (is_unsupported_container(path.get<std::string>())) {
    resolution = RESOLUTION_UNSUPPORTED_CONTAINER;
  } else {
    resolution = RESOLUTION_RESOLVED;
  }
  set_field(out, "resolution_status", Json(resolution));
  set_field(out, "sourceAudioPath", path);
  if (held_field(out, "playableAudioPath") == nullptr) {
    out.get_ref<Json::object_t&>().emplace_back("playableAudioPath", path);
  }

  Json probed = nullptr;
  const Json* decode_record = &probed;
  if (!path.is_null()) {
    const std::string& audio = path.get_ref<const std::string&>();
    const Json* held = options.probe_lookup ? options.probe_lookup(audio) : nullptr;
    if (held != nullptr) {
      decode_record = held;
    } else if (options.probe) {
      probed = options.probe(audio);
    }
  }
  if (decode_record->is_object()) {
    const Json* status = find_key(*decode_record, "decode_status");
    if (status != nullptr) {
      set_field(out, "decode_status", *status);
    } else {
      set_field(out, "decode_status", Json(DECODE_NOT_TESTED));
    }
    const Json* error = find_key(*decode_record, "decode_error");
    if (error != nullptr) {
      set_field(out, "decode_error", *error);
    } else {
      set_field(out, "decode_error", nullptr);
    }
    const Json& rate = entry(*decode_record, "sample_rate");
    if (truthy(rate)) {
      set_field(out, "sample_rate", rate);
      set_field(out, "sampleRate", rate);
    }
    const Json& channels = entry(*decode_record, "channels");
    if (truthy(channels)) {
      set_field(out, "channels", channels);
      set_field(out, "channel_count", channels);
    }
    const Json& frames = entry(*decode_record, "frames");
    if (truthy(frames)) set_field(out, "sample_length", frames);
  } else {
    set_field(out, "decode_status",
              Json(resolution == RESOLUTION_UNSUPPORTED_CONTAINER ? DECODE_UNSUPPORTED_CODEC : DECODE_NOT_TESTED));
    set_field(out, "decode_error", nullptr);
  }
  const Json& decode_status = entry(out, "decode_status");
  set_field(out, "playable", decode_status.is_string() && decode_status.get_ref<const std::string&>() == DECODE_OK);

  apply_compat_field_invariants(out);
}

// The record handed over, normalised where it lies.
Json normalized_in_place(Json&& region, const NormalizeOptions& options, Json* movable_reference) {
  if (!region.is_object()) throw TypeError("a region must be a key/value record, not " + value_repr(region));
  Json out = std::move(region);
  normalize_into(out, out, options, movable_reference);
  return out;
}

}  // namespace

Json normalize_region(const Json& region, const NormalizeOptions& options) {
  if (!region.is_object()) throw TypeError("a region must be a key/value record, not " + value_repr(region));
  Json out = region;
  normalize_into(region, out, options, nullptr);
  return out;
}

Json normalize_region(Json&& region, const NormalizeOptions& options) {
  return normalized_in_place(std::move(region), options, nullptr);
}

Json normalize_region(Json&& region, NormalizeOptions&& options) {
  return normalized_in_place(std::move(region), options, &options.original_reference);
}

void reset_non_finite_levels(Json& region, std::vector<std::string>* warnings) {
  if (!region.is_object()) return;
  for (const char* key : {"volume", "pan", "tune", "coarse_tune", "fine_tune"}) {
    Json* held = held_field(region, key);
    if (held == nullptr) continue;
    const std::optional<double> level = read_real(*held);
    if (!level || std::isfinite(*level)) continue;
    *held = finite_level(region, key, *level, 0.0, warnings);
  }
}

Json normalize_regions(const Json& regions, std::string_view mapping_source, std::vector<std::string>* warnings) {
  Json out = Json::array();
  if (!truthy(regions)) return out;
  if (!regions.is_array()) throw TypeError("regions must be a list, not " + value_repr(regions));
  for (const Json& region : regions) {
    NormalizeOptions options;
    const Json& own = entry(region, "mapping_source");
    options.mapping_source = truthy(own) ? text_form(own) : std::string(mapping_source);
    options.warnings = warnings;
    try {
      out.push_back(normalize_region(region, options));
    } catch (const UnusableRegionError& error) {
      if (warnings != nullptr) warnings->emplace_back(error.what());
    }
  }
  return out;
}

void apply_compat_field_invariants(Json& out) {
  const Json& path = entry(out, "absolute_path");
  if (truthy(path)) {
    Json copy = path;
    set_field(out, "filePath", copy);
    set_field(out, "samplePath", std::move(copy));
  } else {
    out.erase("filePath");
    out.erase("samplePath");
  }
  if (present(out, "unity_note")) out["unity_note"] = out.at("pitch_keycenter");
}

std::vector<std::string> compat_field_violations(const Json& region) {
  std::vector<std::string> problems;
  const Json& path = entry(region, "absolute_path");
  for (std::string_view field : {"filePath", "samplePath"}) {
    const Json& value = entry(region, field);
    const std::string name(field);
    if (value.is_null() && truthy(path)) {
      problems.push_back(name + " missing while absolute_path is set");
    } else if (!value.is_null() && !truthy(path)) {
      problems.push_back(name + " is set while there is no resolved audio path");
    } else if (!value.is_null() && value != path) {
      problems.push_back(name + " (" + value_text(value) + ") contradicts absolute_path (" + value_text(path) + ")");
    }
  }
  if (entry(region, "resolvedAudioPath") != path) problems.emplace_back("resolvedAudioPath contradicts absolute_path");
  if (entry(region, "sourceAudioPath") != path) problems.emplace_back("sourceAudioPath contradicts absolute_path");
  const Json& unity = entry(region, "unity_note");
  const Json& root = entry(region, "pitch_keycenter");
  if (!unity.is_null() && unity != root)
    problems.push_back("unity_note (" + value_text(unity) + ") contradicts pitch_keycenter (" + value_text(root) + ")");
  if (truthy(entry(region, "playable")) && entry(region, "decode_status") != Json(DECODE_OK))
    problems.emplace_back("playable is true without a successful decode");
  return problems;
}

// ---------------------------------------------------------------------------

std::string collapse_path_segments(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  return resolve_path_segments(path, absolute ? "/" : "");
}

std::string normalize_sample_reference(const Json& ref) {
  std::string text = reference_text(ref);
  if (text.empty()) return {};
  if (starts_with_file_url(text)) text.erase(0, 7);
  text = percent_decode(text);
  // A NUL inside the text would name one file to a check and another to open().
  if (text.find('\0') != std::string::npos) return {};
  std::replace(text.begin(), text.end(), '\\', '/');
  if (auto m = drive_prefix().match(text)) text.erase(0, m->end(0));
  while (text.find("//") != std::string::npos) {
    std::string collapsed;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/') {
        collapsed.push_back('/');
        ++i;
      } else {
        collapsed.push_back(text[i]);
      }
    }
    text = std::move(collapsed);
  }
  return collapse_path_segments(text);
}

std::optional<std::string> native_absolute_reference(const Json& ref) {
  std::string text = reference_text(ref);
  const bool url = starts_with_file_url(text);
  if (url) text.erase(0, 7);
  text = percent_decode(text);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (url && url_drive_prefix().match(text)) text.erase(0, 1);
  if (text.empty() || text.front() != '/') return std::nullopt;
  return posix_normpath(text);
}

bool is_audio_sample_path(std::optional<std::string_view> path) { return has_ext(path, AUDIO_SAMPLE_EXTS); }

bool is_playable_sample(std::optional<std::string_view> path) { return has_ext(path, PLAYABLE_SAMPLE_EXTS); }

// ---------------------------------------------------------------------------

bool trim_baked_in(const Json& region) {
  if (!truthy(entry(region, "fxBaked"))) return false;
  const std::string mode = stripped_lower(entry(region, "loop_mode"));
  if (mode.empty() || mode == "loop_off" || mode == "no_loop" || mode == "none") return true;
  const auto end = loop_point_int(entry(region, "loop_end"));
  if (!end) return true;
  const auto start = loop_point_int(entry(region, "loop_start"));
  if (!start) return true;
  return *end <= *start;
}

FrameSpan region_trim(const Json& region, std::int64_t frames) {
  if (trim_baked_in(region)) return {0, frames};
  const Json raw_start = first(region, TRIM_START_KEYS);
  const Json raw_end = first(region, TRIM_END_KEYS);
  const std::int64_t limit = std::max<std::int64_t>(frames, 0);
  const std::int64_t start = clip_int(raw_start.is_null() ? Json(0) : raw_start, 0, limit, std::int64_t{0});
  std::int64_t end = clip_int(raw_end.is_null() ? Json(frames) : raw_end, 0, limit, frames);
  if (end <= start) end = frames;
  return {start, end};
}

FrameSpan export_span(const Json& region, std::int64_t frames, bool looping) {
  auto [start, end] = region_trim(region, frames);
  if (!looping) return {start, end};
  const auto loop_start = loop_point_int(entry(region, "loop_start"));
  const auto loop_end = loop_point_int(entry(region, "loop_end"));
  if (!loop_start || !loop_end) return {start, end};
  if (*loop_end > *loop_start) {
    start = std::max<std::int64_t>(0, std::min(start, *loop_start));
    end = std::min(std::max<std::int64_t>(frames, 0), std::max(end, *loop_end));
  }
  return {start, end};
}

}  // namespace qm::model
