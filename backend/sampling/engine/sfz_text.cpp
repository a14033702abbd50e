/*
 * Turns one region record into SFZ text, either as a single line or as a block. Both builders
 * fetch the sample path, then the key and velocity mapping, and append the string that the shared
 * opcode generator assembles from the remaining fields. Nothing is kept between calls, so the
 * output depends on the record and the no-loop flag alone. Mapping, trim and loop positions are
 * converted strictly and throw, while level, pan, envelope and voice values that do not parse are
 * left out. End positions are exclusive in the record and inclusive in the text, hence the
 * subtractions of one.
 */
#include "sampling/engine/sfz_text.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "formats/sfz/sfz_project_parser.hpp"
#include "model/kit_drums.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"
#include "model/sf2_region.hpp"
#include "sampling/engine/sampling_prims_values.hpp"

namespace qm::sampling {

namespace {

// Strict integer of an SFZ field: null and non-numerals are invalid values
// (the common rule reports null as a type error).
std::int64_t sfz_int(const Json& value, std::string_view field) {
  if (value.is_null()) throw ValueError("SFZ field " + std::string(field) + " must be an integer, not None");
  try {
    return strict_int(value);
  } catch (const ValueError&) {
    // This handler must stay ahead of the general one: a ValueError leaves unchanged, while
    // another Error becomes a ValueError that names the field.
    throw;
  } catch (const Error& e) {
    throw ValueError("SFZ field " + std::string(field) + " must be an integer: " + e.what());
  }
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value_text(value); }

// The root key with the inclusive key and velocity ranges of a region. The numbers are kept as
// converted, neither clamped nor put in order.
struct Mapping {
  std::int64_t key, lo, hi, lovel, hivel;
};

// The root must be read first because both ends of the key range fall back to it. A record holding
// just rootKey 64 maps to keys 64..64 at velocities 0..127; with no root at all the key is 60.
Mapping read_mapping(const Json& region) {
  Mapping m{};
  const Json* k = first_present(region, {"pitch_keycenter", "rootKey"});
  m.key = k ? sfz_int(*k, "pitch_keycenter") : 60;
  const Json* lo = first_present(region, {"lokey", "loKey"});
  m.lo = lo ? sfz_int(*lo, "lokey") : m.key;
  const Json* hi = first_present(region, {"hikey", "hiKey"});
  m.hi = hi ? sfz_int(*hi, "hikey") : m.key;
  const Json* lv = first_present(region, {"lovel", "loVel"});
  m.lovel = lv ? sfz_int(*lv, "lovel") : 0;
  const Json* hv = first_present(region, {"hivel", "hiVel"});
  m.hivel = hv ? sfz_int(*hv, "hivel") : 127;
  return m;
}

std::string sample_text(const Json& region) {
  const Json* s = find_key(region, "sample");
  if (!s) throw KeyError("'sample'");
  std::string text = text_of(*s);
  if (text.find_first_of("\r\n") != std::string::npos)
    throw ValueError("SFZ sample path must not contain a line break: " + qm::quoted(text));
  return text;
}

// Length of the loop crossfade in seconds, from the first usable source: an exact sample count,
// then milliseconds, then a percentage of the loop. The first and last need a positive sample
// rate. The result is not capped here; the caller does that.
double xfade_seconds(const Json& region) {
  const Json* rate_key = find_key(region, "sampleRate");
  const Json& rate_value = truthy(rate_key) ? *rate_key : model::entry(region, "sample_rate");
  const double sample_rate = safe_float_parse(rate_value, 0.0);
  const Json* exact = find_key(region, "loopCrossfadeSamples");
  if (!exact || exact->is_null()) exact = find_key(region, "loop_crossfade_samples");
  // A set loopProcessedFile overrides every crossfade field, so no opcode is written for such a
  // region.
  if (truthy(find_key(region, "loopProcessedFile"))) return 0.0;
  // An exact count of 0 also ends the search here, so it switches the crossfade off even when a
  // milliseconds value is stored. 2400 samples at 48000 Hz give 0.05 s.
  if (exact && !exact->is_null() && sample_rate > 0.0)
    return std::max(0.0, safe_float_parse(*exact, 0.0) / sample_rate);
  const Json& ms = model::entry(region, "loop_crossfade_ms");
  if (!ms.is_null()) return std::max(0.0, safe_float_parse(ms, 0.0) / 1000.0);
  const Json& pct = model::entry(region, "loop_crossfade");
  const Json& ls = model::entry(region, "loop_start");
  const Json& le = model::entry(region, "loop_end");
  // For a loop from 1000 to 49000 at 48000 Hz, 10 percent is 4800 samples, or 0.1 s. A loop whose
  // end lies before its start counts as length 0.
  if (!pct.is_null() && sample_rate > 0.0 && !ls.is_null() && !le.is_null()) {
    const std::int64_t loop_length = std::max<std::int64_t>(0, sfz_int(le, "loop_end") - sfz_int(ls, "loop_start"));
    const double legacy_pct = std::max(0.0, safe_float_parse(pct, 0.0));
    return static_cast<double>(loop_length) * legacy_pct / 100.0 / sample_rate;
  }
  return 0.0;
}

}  // namespace

std::optional<std::string> sfz_float(const Json& value, int precision) {
  // The null default marks a failed parse, which keeps it apart from a real 0 that must still be
  // written.
  const Json parsed = safe_float_parse(value, Json(nullptr));
  if (parsed.is_null()) return std::nullopt;
  return fixed_trimmed(parsed.get<double>(), precision);
}

std::string sfz_loop_mode_opcodes(const Json& mode) {
  if (mode.is_string()) {
    const auto& m = mode.get_ref<const std::string&>();
    if (std::find(SFZ_LOOP_MODES.begin(), SFZ_LOOP_MODES.end(), m) != SFZ_LOOP_MODES.end()) return " loop_mode=" + m;
    // The direction goes into loop_type, since none of the plain loop modes expresses it.
    if (m == "loop_bidi") return " loop_mode=loop_continuous loop_type=alternate";
    if (m == "loop_back") return " loop_mode=loop_continuous loop_type=backward";
  }
  return " loop_mode=loop_continuous";
}

Json sfz_trim_value(const Json& region, std::initializer_list<std::string_view> keys) {
  const Json* v = first_non_null(region, keys);
  return v ? *v : Json(nullptr);
}

std::string sfz_region_extra_opcodes(const Json& region, bool state_no_loop) {
  std::string out;
  // Each opcode brings its own leading space, so the result can be appended directly to a region
  // line.
  auto add = [&out](std::string_view name, const std::string& value) {
    out += ' ';
    out += name;
    out += '=';
    out += value;
  };
  const Json trim_start = sfz_trim_value(region, {"start", "sample_start", "sampleStart", "trimStart"});
  const Json trim_end = sfz_trim_value(region, {"end", "sample_end", "sampleEnd", "trimEnd"});

  if (!trim_start.is_null()) {
    const std::int64_t s = sfz_int(trim_start, "start");
    // Playback starts at sample 0 without an offset, so 0 and negative starts are omitted.
    if (s > 0) add("offset", std::to_string(s));
  }
  if (!trim_end.is_null()) {
    const std::int64_t s = truthy(trim_start) ? sfz_int(trim_start, "start") : 0;
    // An exclusive end of 1000 is written as 999. The lower bound keeps the end from falling
    // before the start: start 500 with end 500 gives 500, not 499.
    add("end", std::to_string(std::max(s, sfz_int(trim_end, "end") - 1)));
  }

  const Json& loop_start = model::entry(region, "loop_start");
  const Json& loop_end = model::entry(region, "loop_end");
  if (!loop_start.is_null() && !loop_end.is_null()) {
    const std::int64_t a = sfz_int(loop_start, "loop_start");
    add("loop_start", std::to_string(a));
    // The same conversion as for the trim end: a loop from 100 to 200 is written as 100 and 199.
    // Both points must be present, or neither is written.
    add("loop_end", std::to_string(std::max(a, sfz_int(loop_end, "loop_end") - 1)));
  }

  const Json& loop_mode = model::entry(region, "loop_mode");
  const Json* drum = find_key(region, "drum_one_shot");
  bool drum_one_shot_written = false;
  // Only a boolean true counts. A drum region whose mode does loop keeps that mode, and the flag
  // below prevents a second loop_mode from following this one.
  if (drum && drum->is_boolean() && drum->get<bool>()) {
    const std::string mode_text = truthy(loop_mode) ? to_lower(text_of(loop_mode)) : std::string();
    if (std::find(SFZ_NOT_LOOPING.begin(), SFZ_NOT_LOOPING.end(), mode_text) != SFZ_NOT_LOOPING.end()) {
      out += " loop_mode=one_shot";
      drum_one_shot_written = true;
    }
  }
  const bool loop_off = loop_mode.is_string() && loop_mode.get<std::string>() == "loop_off";
  if (!drum_one_shot_written && truthy(loop_mode) && !loop_off) out += sfz_loop_mode_opcodes(loop_mode);
  if (!drum_one_shot_written && loop_off && state_no_loop) out += " loop_mode=no_loop";

  const double volume = safe_float_parse(model::entry(region, "volume"), 0.0);
  if (volume != 0.0) {
    if (auto t = sfz_float(volume, 3)) add("volume", *t);
  }
  const double pan = safe_float_parse(model::entry(region, "pan"), 0.0);
  if (pan != 0.0) {
    if (auto t = sfz_float(pan, 3)) add("pan", *t);
  }
  // The whole detune, whichever fields hold it ("tune" from readers that keep
  // semitones only).
  const model::TuneSplit tuning = model::split_tune(region);
  if (tuning.fine != 0) add("tune", std::to_string(tuning.fine));
  if (tuning.coarse != 0) add("transpose", std::to_string(tuning.coarse));
  // Key tracking other than a semitone a key (a bank's 50 cents, a drum's
  // 0): without it every key would play at a semitone a key.
  const double tracking = model::key_tracking_cents(region);
  // 100 cents a key is the SFZ default, so it is omitted; the tolerance absorbs floating-point
  // noise.
  if (std::fabs(tracking - 100.0) > 1e-9) {
    if (auto t = sfz_float(Json(tracking), 3)) add("pitch_keytrack", *t);
  }

  const Json& seq_length = model::entry(region, "seq_length");
  if (!seq_length.is_null()) add("seq_length", std::to_string(sfz_int(seq_length, "seq_length")));
  const Json& seq_position = model::entry(region, "seq_position");
  if (!seq_position.is_null()) add("seq_position", std::to_string(sfz_int(seq_position, "seq_position")));

  const Json& layer = model::entry(region, "layerIndex");
  if (!layer.is_null()) {
    // A false or empty layer counts as 0 here instead of reaching the strict conversion.
    const std::int64_t n = truthy(layer) ? sfz_int(layer, "layerIndex") : 0;
    if (n != 0) add("layer_index", std::to_string(n));
  }

  const std::int64_t choke = safe_int_parse(model::entry(region, "chokeGroup"), 0);
  if (choke >= 1) {
    // Using one number for both opcodes makes the regions of a choke group cut each other off.
    add("group", std::to_string(choke));
    add("off_by", std::to_string(choke));
  }

  const Json& trigger = model::entry(region, "trigger");
  // An explicit trigger wins; the articulation is consulted only when none is set.
  if (truthy(trigger)) {
    add("trigger", text_of(trigger));
  } else if (model::sf2_region_articulation(region) == "release") {
    add("trigger", "release");
  }

  // Key switches, each as the document that gave it wrote it (a note number
  // or a note name): the articulations stay apart in the written instrument.
  for (std::string_view field : model::KEYSWITCH_FIELDS) {
    const Json& value = model::entry(region, field);
    if (value.is_number()) {
      add(field, std::to_string(sfz_int(value, field)));
    } else if (value.is_string() && !strip(value.get<std::string>()).empty()) {
      const std::string note = strip(value.get<std::string>());
      // Inside a note, a blank or an equals sign could be read as the start of another opcode, and
      // an angle bracket as a header.
      if (note.find_first_of(" \t\r\n=<>") != std::string::npos)
        throw ValueError("SFZ field " + std::string(field) + " must be one note: " + qm::quoted(note));
      add(field, note);
    }
  }

  const double xfade = xfade_seconds(region);
  // The crossfade is limited to half a second, so a computed 0.8 s is written as 0.5.
  if (xfade > 0.0) {
    if (auto t = sfz_float(std::min(0.5, xfade), 6)) add("loop_crossfade", *t);
  }

  for (const auto& field : SFZ_ENVELOPE_FIELDS) {
    if (auto t = sfz_float(model::entry(region, field.key), field.precision)) add(field.key, *t);
  }
  for (const auto& field : formats::sfz::SFZ_VOICE_OPCODES) {
    if (auto t = sfz_float(model::entry(region, field.key), field.precision)) add(field.opcode, *t);
  }
  return out;
}

std::string build_sfz_region_line(const Json& region) {
  // The sample is read before the mapping, so a record with faults in both reports the sample
  // first.
  const std::string sample = sample_text(region);
  const Mapping m = read_mapping(region);
  std::string line = "<region> sample=" + sample;
  line += " pitch_keycenter=" + std::to_string(m.key);
  line += " lokey=" + std::to_string(m.lo);
  line += " hikey=" + std::to_string(m.hi);
  line += " lovel=" + std::to_string(m.lovel);
  line += " hivel=" + std::to_string(m.hivel);
  line += sfz_region_extra_opcodes(region);
  return line;
}

std::string build_sfz_region_block(const Json& region) {
  const std::string sample = sample_text(region);
  const Mapping m = read_mapping(region);
  std::string mapping;
  // In SFZ, key sets the range and the root together, so the short form fits only when all three
  // agree. A range of 60..60 with root 48 needs the long form.
  if (m.lo == m.hi && m.hi == m.key) {
    mapping = "key=" + std::to_string(m.key);
  } else {
    mapping = "lokey=" + std::to_string(m.lo) + " hikey=" + std::to_string(m.hi) +
              " pitch_keycenter=" + std::to_string(m.key);
  }
  if (!(m.lovel == 0 && m.hivel == 127))
    mapping += " lovel=" + std::to_string(m.lovel) + " hivel=" + std::to_string(m.hivel);
  std::string block = "<region>\nsample=" + sample + "\n" + mapping + "\n";
  // Stripping removes the generator's leading space, and an empty result adds no blank line to the
  // block.
  const std::string extra = strip(sfz_region_extra_opcodes(region, true));
  if (!extra.empty()) block += extra + "\n";
  return block;
}

}  // namespace qm::sampling
