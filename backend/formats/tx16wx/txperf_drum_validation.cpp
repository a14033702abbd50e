// The rules a drum-kit model must meet before the TX16Wx bundle is written,
// and the header checks of its sample files.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/pa5x_export.hpp"
#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"
#include "model/audio_convert.hpp"
#include "model/record_fields.hpp"

namespace qm::formats::tx16wx {

namespace {

// A missing, null or wrong-kind list reads as empty, so callers loop without checks of their own
// and report the absence in their own words. The fallback is static because the function returns a
// reference that must outlive the call.
const Json& list_at(const Json& record, std::string_view key) {
  static const Json EMPTY = Json::array();
  const Json& value = model::entry(record, key);
  return truthy(value) && value.is_array() ? value : EMPTY;
}

std::string plain(const Json& value) { return value_text(value); }
std::string plain(std::int64_t value) { return std::to_string(value); }
std::string repr(const Json& value) { return value_repr(value); }

// "%g" drops trailing zeros, so 6.0 prints as "6" and 7.5 as "7.5".
std::string general(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

// The value must be stored as an integer: 64.0 and the text "64" are both refused.
bool int_in(const Json& value, std::int64_t low, std::int64_t high) {
  if (!value.is_number_integer()) return false;
  // Compared as unsigned, so a number above the signed 64-bit maximum is not read as a negative
  // one.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high);
  const std::int64_t v = value.get<std::int64_t>();
  return v >= low && v <= high;
}

bool is_int(const Json& value) { return value.is_number_integer(); }
// Call it only after is_int or int_in has accepted the value, since a text here would throw.
std::int64_t int_of(const Json& value) { return value.get<std::int64_t>(); }

std::string families_text() {
  std::string out;
  for (const auto family : DRUM_FAMILIES) {
    if (!out.empty()) out += ", ";
    out += family;
  }
  return out;
}

// The match is exact, including upper and lower case.
bool is_family_code(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (const auto family : DRUM_FAMILIES)
    if (family == text) return true;
  return false;
}

// A key setting as a number: numbers and bools as they are, decimal texts
// read; nullopt for anything else.
std::optional<double> setting_number(const Json& value) {
  if (auto number = real_of_number(value)) return number;
  if (value.is_string()) return parse_real(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::string path_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value_text(value); }

// Looks for a ".." part between separators, with backslashes counted as separators.
// "kits\..\a.wav" is caught, while "a..b/c.wav" is not, because its dots are only part of a name.
// A ".." counts even where the path would stay inside its folder.
bool escapes_folder(std::string raw) {
  for (char& c : raw)
    if (c == '\\') c = '/';
  std::size_t pos = 0;
  // The bound includes raw.size() so that an empty last part is handled like the others; pos then
  // moves past the end and the loop stops.
  while (pos <= raw.size()) {
    std::size_t next = raw.find('/', pos);
    if (next == std::string::npos) next = raw.size();
    if (raw.compare(pos, next - pos, "..") == 0 && next - pos == 2) return true;
    pos = next + 1;
  }
  return false;
}

bool ends_with_wav(const std::string& path) {
  const std::string lower = to_lower(path);
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".wav") == 0;
}

// The state of one validation run. The notes, sample ids, probe results and iconless labels build
// up across the keys of the kit, so one object must see all of them, and a new run needs a new
// object.
struct Validation {
  Validation(bool strict, bool files, const SourceProbe& header_probe)
      : strict_rectangular(strict), check_files(files), probe(header_probe) {}

  bool strict_rectangular;
  bool check_files;
  // Held by reference, so the caller's probe must live as long as this object.
  const SourceProbe& probe;
  Json errors = Json::array();
  Json warnings = Json::array();
  std::vector<std::string> iconless;  // the keys exported as SFX, said in one line
  // Each valid note with the name of the first key that used it.
  std::map<std::int64_t, Json> seen_notes;
  std::map<Json, Json> sample_id_paths;
  // Probe results by normalised path; nullopt is stored too and means that the probe found no
  // problem.
  std::map<std::string, std::optional<std::string>> wav_format_reasons;

  void error(std::string text) { errors.push_back(std::move(text)); }

  // An invalid note is reported and not recorded, so it can't also count as a duplicate. The map
  // keeps the first name: with Kick, Snare and Clap all on note 36, the lines name Kick and Snare,
  // then Kick and Clap.
  void check_note(const Json& key, const std::string& label) {
    const Json& note = model::entry(key, "midiNote");
    if (!int_in(note, MIN_MIDI_NOTE, MAX_MIDI_NOTE)) {
      error(label + ": invalid MIDI note " + repr(note) + " (expected " + plain(MIN_MIDI_NOTE) + "-" +
            plain(MAX_MIDI_NOTE) + ").");
      return;
    }
    const auto [it, fresh] = seen_notes.try_emplace(int_of(note), model::entry(key, "name"));
    if (!fresh) {
      error("MIDI note " + plain(note) + " is exported by two different drum keys ('" + plain(it->second) + "' and '" +
            plain(model::entry(key, "name")) + "'). Each drum key needs its own note.");
    }
  }

  // A missing or unknown family is an error. A valid family that was only filled in by default is
  // no error: the label is set aside here and becomes a warning in say_iconless.
  void check_family(const Json& key, const std::string& label) {
    const Json& family = model::entry(key, "drumFamily");
    if (!truthy(family)) {
      error(label + ": no drum family. Assign a drum icon to this key, or set an explicit drum family (" +
            families_text() + ").");
    } else if (!is_family_code(family)) {
      error(label + ": invalid drum family " + repr(family) + " (expected one of " + families_text() + ").");
    } else if (truthy(model::entry(key, "familyDefaulted"))) {
      iconless.push_back(label);
    }
  }

  // One key is named as it is; many are counted, a kit of a bank's drums
  // without icons gets one line rather than one a key.
  void say_iconless() {
    const std::string sfx = "exported as SFX (" + std::string(DEFAULT_DRUM_FAMILY) + "_).";
    if (iconless.size() == 1) warnings.push_back(iconless.front() + ": no drum icon - " + sfx);
    if (iconless.size() < 2) return;
    // With five such keys the line reads "5 key(s) without a drum icon (A; B; C and 2 more)",
    // where A, B and C stand for the first three labels.
    constexpr std::size_t SHOWN = 3;
    std::string shown;
    for (std::size_t i = 0; i < iconless.size() && i < SHOWN; ++i) shown += (i > 0 ? "; " : "") + iconless[i];
    if (iconless.size() > SHOWN) shown += " and " + std::to_string(iconless.size() - SHOWN) + " more";
    warnings.push_back(std::to_string(iconless.size()) + " key(s) without a drum icon (" + shown + ") - " + sfx);
  }

  void check_choke_and_settings(const Json& key, const std::string& label) {
    const Json* raw_choke = find_key(key, "chokeGroup");
    // A missing or null choke group means 0, no group. Unlike the settings below, a text such as
    // "3" is not read as a number here and is reported.
    const Json choke = raw_choke == nullptr || raw_choke->is_null() ? Json(0) : *raw_choke;
    if (!int_in(choke, MIN_CHOKE_GROUP, MAX_CHOKE_GROUP)) {
      error(label + ": choke group " + repr(choke) + " is out of range (" + plain(MIN_CHOKE_GROUP) + " = none, " +
            plain(MIN_CHOKE_GROUP + 1) + "-" + plain(MAX_CHOKE_GROUP) + " = exclusive group).");
    }
    static constexpr struct {
      std::string_view field;
      int low, high;
    } RANGES[] = {{"pan", -100, 100}, {"transpose", -12, 12}, {"tune", -50, 50}, {"attenuationDb", -96, 12}};
    // Both ends of each range are allowed. Decimal texts are accepted through setting_number, so
    // "-12" is a valid transpose.
    for (const auto& range : RANGES) {
      const Json* raw = find_key(key, range.field);
      // An explicit null is skipped, and a missing field becomes 0, which lies inside all four
      // ranges, so neither gives an error.
      if (raw != nullptr && raw->is_null()) continue;
      const Json value = raw == nullptr ? Json(0) : *raw;
      const std::optional<double> number = setting_number(value);
      const std::string field(range.field);
      // NaN makes both range comparisons false, so it needs its own test or it would pass as in
      // range.
      if (!number) {
        error(label + ": " + field + " " + repr(value) + " is not a number.");
      } else if (std::isnan(*number) || *number < range.low || *number > range.high) {
        error(label + ": " + field + " " + plain(value) + " is outside the supported range " +
              std::to_string(range.low) + ".." + std::to_string(range.high) + ".");
      }
    }
  }

  // Only the upper limit is checked: exactly 6 dB passes, 6.5 dB is reported. The exception for a
  // level that is no number leaves the whole validation, so the caller then gets no report at all.
  void check_cell_levels(const Json& layers, const std::string& label) {
    for (const Json& layer : layers) {
      for (const Json& cell : list_at(layer, "roundRobins")) {
        const Json& level = model::entry(cell, "attenuationDb");
        if (level.is_null()) continue;
        const double db = strict_real(level);
        if (db > MAX_CELL_GAIN_DB) {
          error(label + ": sample level " + general(db) + " dB is above the Pa5X limit of +" +
                general(MAX_CELL_GAIN_DB) + " dB.");
        }
      }
    }
  }

  // Checks the two outer ends of the velocity range; gaps and overlaps between neighbours belong
  // to check_bounds. A single layer 20-100 gives two errors, one for velocities 1-19 and one for
  // 101-127. Layers without two integer bounds are left out here, as check_bounds reports them.
  void check_coverage(const Json& layers, const std::string& label) {
    std::vector<const Json*> sorted;
    for (const Json& layer : layers)
      if (is_int(model::entry(layer, "lowVelocity")) && is_int(model::entry(layer, "highVelocity")))
        sorted.push_back(&layer);
    if (sorted.empty()) return;
    // The list may be out of order, so the sort works on pointers and leaves the model's own
    // order, which check_bounds judges, untouched.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json* a, const Json* b) {
      return int_of(model::entry(*a, "lowVelocity")) < int_of(model::entry(*b, "lowVelocity"));
    });
    const std::int64_t first_low = int_of(model::entry(*sorted.front(), "lowVelocity"));
    const std::int64_t last_high = int_of(model::entry(*sorted.back(), "highVelocity"));
    if (first_low > MIN_VELOCITY) {  // below it the bounds check has said so
      error(label + ": the lowest velocity layer starts at " + plain(first_low) + ", so velocities " +
            plain(MIN_VELOCITY) + "-" + plain(first_low - 1) + " belong to no layer. The first layer must start at " +
            plain(MIN_VELOCITY) + ".");
    }
    // An end above 127 is not repeated here, because check_bounds reports it as invalid.
    if (last_high < MAX_VELOCITY) {
      error(label + ": the highest velocity layer ends at " + plain(last_high) + ", so velocities " +
            plain(last_high + 1) + "-" + plain(MAX_VELOCITY) + " belong to no layer. The last layer must end at " +
            plain(MAX_VELOCITY) + ".");
    }
  }

  // Compares a layer with the one before it in list order, through prev_low and prev_high, which
  // the caller keeps for the length of one key. The tests are independent, so one layer can give
  // several lines: 64-127 followed by 1-63 is reported both as unsorted and as an overlap.
  void check_bounds(const Json& low, const Json& high, const std::string& label, std::optional<std::int64_t>& prev_low,
                    std::optional<std::int64_t>& prev_high, const std::string& band) {
    const std::string expected = " (expected " + plain(MIN_VELOCITY) + "-" + plain(MAX_VELOCITY) + ").";
    if (!int_in(low, MIN_VELOCITY, MAX_VELOCITY)) error(label + ": invalid low velocity " + repr(low) + expected);
    if (!int_in(high, MIN_VELOCITY, MAX_VELOCITY)) error(label + ": invalid high velocity " + repr(high) + expected);
    if (is_int(low) && is_int(high) && int_of(low) > int_of(high)) {
      error(label + ": low velocity " + plain(low) + " is greater than high velocity " + plain(high) + ".");
    }
    if (prev_low && is_int(low) && int_of(low) < *prev_low) {
      error(label + ": velocity layers are not sorted by low velocity.");
    }
    // After a layer ending at 63, a start at 64 fits, a start at 60 overlaps, and a start at 70
    // leaves 64-69 silent.
    if (prev_high && is_int(low)) {
      const std::int64_t l = int_of(low);
      if (l <= *prev_high) {
        error(label + ": velocity layers overlap \u2014 " + band + " starts at " + plain(l) +
              " but the previous layer already covers up to " + plain(*prev_high) + ".");
      } else if (l > *prev_high + 1) {
        error(label + ": velocity gap between " + plain(*prev_high) + " and " + plain(l) + " \u2014 velocities " +
              plain(*prev_high + 1) + "-" + plain(l - 1) + " would be silent.");
      }
    }
    // A bound that is no integer leaves the previous value standing, so the next layer is compared
    // with the last bound that could be read.
    if (is_int(high)) prev_high = int_of(high);
    if (is_int(low)) prev_low = int_of(low);
  }

  std::optional<std::string> probed(const std::string& normalised) {
    const auto it = wav_format_reasons.find(normalised);
    // The test is for the entry and not for a reason, so a file without a problem isn't probed
    // again either.
    if (it != wav_format_reasons.end()) return it->second;
    std::optional<std::string> reason = probe(normalised);
    wav_format_reasons.emplace(normalised, reason);
    return reason;
  }

  // Whether the cell names a sample file; its file problems are reported.
  bool check_sample_file(const Json& path, const std::string& where) {
    // The chain below reports at most one problem per cell, the first that applies, and the header
    // is probed only once the path has passed the tests before it.
    if (!truthy(path)) {
      error(where + " has no sample file.");
      return false;
    }
    const std::string text = path_text(path);
    const std::string normalised = posix_normpath(text);
    // Tested on the text as given, because normalising would fold "a/../b.wav" into "b.wav" and
    // hide the "..".
    if (escapes_folder(text)) {
      error(where + " sample path escapes its folder: " + plain(path));
    } else if (check_files && !is_regular_file_follow(normalised)) {
      error(where + " sample file is missing: " + plain(path));
    } else if (!ends_with_wav(normalised)) {
      error(where + " is not a WAV file: " + plain(path));
    } else if (check_files) {
      const std::optional<std::string> reason = probed(normalised);
      if (reason && !reason->empty()) {
        error(where + " " + last_component(normalised) + " is not TX16Wx-safe (" + *reason + ") \u2014 " +
              std::string(TXPERF_WAV_FORMAT_ADVICE) + ".");
      }
    }
    // True even when a problem was reported: the cell does name a file, so its sample id can still
    // be compared.
    return true;
  }

  // Ids are compared across the whole kit, not just within one key. Cells without an id are
  // skipped.
  void check_sample_id(const Json& cell, const Json& path) {
    const Json& id = model::entry(cell, "sampleId");
    if (!truthy(id)) return;
    const auto it = sample_id_paths.find(id);
    if (it != sample_id_paths.end() && it->second != path) {
      error("Sample id " + repr(id) + " points at two different files (" + plain(it->second) + " and " + plain(path) +
            ").");
    }
    // The latest path replaces the earlier one, so an id used for a, b and a again gives two
    // errors, each naming the two neighbouring uses.
    sample_id_paths[id] = path;
  }

  // The layer's cell count.
  std::size_t check_cells(const Json& layer, const std::string& label, const std::string& band) {
    const Json& cells = list_at(layer, "roundRobins");
    if (cells.empty()) error(label + ": " + band + " has no samples.");
    if (cells.size() > MAX_ROUND_ROBINS) {
      error(label + ": " + band + " has " + std::to_string(cells.size()) +
            " round robins, but TXPERF supports at most " + std::to_string(MAX_ROUND_ROBINS) + ".");
    }
    // Holds Json values rather than integers, as an index of any kind is recorded. A repeated
    // invalid index is reported as invalid each time, not as a duplicate.
    std::vector<Json> seen_rr;
    for (const Json& cell : cells) {
      const Json& index = model::entry(cell, "rrIndex");
      if (!int_in(index, 1, static_cast<std::int64_t>(MAX_ROUND_ROBINS))) {
        error(label + ": " + band + " has round robin index " + repr(index) + " (expected 1-" +
              std::to_string(MAX_ROUND_ROBINS) + ").");
      } else if (std::find(seen_rr.begin(), seen_rr.end(), index) != seen_rr.end()) {
        error(label + ": " + band + " has two samples with round robin index " + plain(index) + ".");
      }
      seen_rr.push_back(index);
      const Json& path = model::entry(cell, "sourcePath");
      if (check_sample_file(path, label + ": " + band + " RR" + plain(index))) check_sample_id(cell, path);
    }
    return cells.size();
  }

  // Expects counts[i] to be the cell count of layers[i], as check_key builds it. Reports one line
  // per key, naming the first widest and the first narrowest layer: counts of 4, 2, 4 name the
  // first and second layers. A layer without samples counts as 0 and so also breaks the rectangle.
  void check_rectangular(const Json& layers, const std::vector<std::size_t>& counts, const std::string& label) {
    if (!strict_rectangular || counts.empty()) return;
    const auto [low_it, high_it] = std::minmax_element(counts.begin(), counts.end());
    if (*low_it == *high_it) return;
    const auto first_with = [&](std::size_t count) -> const Json& {
      for (std::size_t i = 0; i < counts.size(); ++i)
        if (counts[i] == count) return layers[i];
      // Not reached for the two counts asked for below, since both come from the list; the lambda
      // just needs a return on this path.
      return layers[0];
    };
    const Json& wide = first_with(*high_it);
    const Json& narrow = first_with(*low_it);
    error(label + " contains " + std::to_string(*high_it) + " round robins in velocity " +
          plain(model::entry(wide, "lowVelocity")) + "-" + plain(model::entry(wide, "highVelocity")) + ", but only " +
          std::to_string(*low_it) + " round robins in velocity " + plain(model::entry(narrow, "lowVelocity")) + "-" +
          plain(model::entry(narrow, "highVelocity")) + ". TXPERF export requires a rectangular matrix.");
  }

  void check_key(const Json& key) {
    const Json& name = model::entry(key, "name");
    // Built from the raw note before it is checked, so that even a key with an invalid note can be
    // identified in its error lines.
    const std::string label = "Key " + plain(model::entry(key, "midiNote")) + " / " +
                              (truthy(name) ? plain(name) : std::string("Unnamed"));
    check_note(key, label);
    check_family(key, label);
    check_choke_and_settings(key, label);
    const Json& layers = list_at(key, "velocityLayers");
    check_cell_levels(layers, label);
    // The note, family and settings have been checked by now, so a key without layers still gets
    // those errors. The checks below need at least one layer.
    if (layers.empty()) {
      error(label + ": has no velocity layers.");
      return;
    }
    if (layers.size() > MAX_VELOCITY_LAYERS) {
      error(label + ": " + std::to_string(layers.size()) + " velocity layers, but TXPERF supports at most " +
            std::to_string(MAX_VELOCITY_LAYERS) + ".");
    }
    check_coverage(layers, label);
    std::vector<std::size_t> rr_counts;
    // Start empty for each key, so its first layer isn't compared with the last layer of the key
    // before.
    std::optional<std::int64_t> prev_low;
    std::optional<std::int64_t> prev_high;
    for (const Json& layer : layers) {
      const Json& low = model::entry(layer, "lowVelocity");
      const Json& high = model::entry(layer, "highVelocity");
      const std::string band = "velocity " + plain(low) + "-" + plain(high);
      check_bounds(low, high, label, prev_low, prev_high, band);
      rr_counts.push_back(check_cells(layer, label, band));
    }
    check_rectangular(layers, rr_counts, label);
  }
};

// Returns the first problem found. With export_check off, the container format and the channel
// count are let through: a six-channel file at 48000 Hz gives no reason at validation but is
// refused before writing.
std::optional<std::string> header_problem(const std::string& path, bool export_check) {
  model::SoundFileInfo info;
  // A header that can't be read becomes a reason like the others, so one bad file doesn't end the
  // validation of a whole kit.
  try {
    info = model::sound_file_info(path);
  } catch (const std::exception& error) {
    return "could not read WAV header (" + std::string(error.what()) + ")";
  }
  if (export_check && info.format != "WAV") {
    // Without a format name the numeric code stands in, so the message still says what was found.
    const std::string name = info.format.empty() ? std::to_string(info.format_code) : info.format;
    return "format " + name + " is not plain RIFF/WAVE";
  }
  const bool rate_ok = std::find(SAFE_DEFAULT_SAMPLE_RATES.begin(), SAFE_DEFAULT_SAMPLE_RATES.end(),
                                 info.sample_rate) != SAFE_DEFAULT_SAMPLE_RATES.end();
  if (!rate_ok) return std::to_string(info.sample_rate) + "Hz is not 44.1kHz or 48kHz";
  const bool channels_ok = std::find(SAFE_DEFAULT_CHANNELS.begin(), SAFE_DEFAULT_CHANNELS.end(), info.channels) !=
                           SAFE_DEFAULT_CHANNELS.end();
  if (export_check && !channels_ok) return std::to_string(info.channels) + " channels is not mono or stereo";
  return std::nullopt;
}

}  // namespace

Json validate_txperf_drum_kit(const Json& model, bool strict_rectangular, bool check_files) {
  // The function is wrapped in a temporary SourceProbe that lasts until this call returns, which
  // is long enough for the reference Validation keeps.
  return validate_txperf_drum_kit(model, strict_rectangular, check_files, txperf_source_problem);
}

Json validate_txperf_drum_kit(const Json& model, bool strict_rectangular, bool check_files, const SourceProbe& probe) {
  static const Json EMPTY = Json::object();
  // A null or empty model is read as an empty kit, which gives two errors: no kit name and no drum
  // keys.
  const Json& kit = truthy(model) ? model : EMPTY;
  Validation v(strict_rectangular, check_files, probe);
  const Json& kit_name = model::entry(kit, "kitName");
  // A name made only of whitespace counts as missing.
  if (strip(truthy(kit_name) ? path_text(kit_name) : std::string()).empty()) v.error("Kit name is missing.");
  const Json& keys = list_at(kit, "keys");
  if (keys.empty()) v.error("The drum kit contains no active drum keys.");
  for (const Json& key : keys) v.check_key(key);
  // Must come after the loop, because it words its single line from the labels collected over all
  // the keys.
  v.say_iconless();
  Json result = Json::object();
  // Both lists are present in the result even when empty, so callers can read them without a
  // check.
  result["errors"] = std::move(v.errors);
  result["warnings"] = std::move(v.warnings);
  return result;
}

std::optional<std::string> txperf_source_problem(const std::string& path) { return header_problem(path, false); }

std::optional<std::string> txperf_export_problem(const std::string& path) { return header_problem(path, true); }

std::string txperf_wav_format_reason(const std::optional<std::string>& reason) {
  // Matches a bracketed hint with no brackets inside it that ends in those words, plus the
  // whitespace before it: "wrong rate (use Maximum Compatibility Mode)" becomes "wrong rate".
  static const Regex MAX_COMPAT_HINT(R"(\s*\([^()]*Maximum Compatibility Mode\))");
  // An empty reason is treated like an absent one.
  const std::string text = reason && !reason->empty() ? *reason : std::string("unreadable WAV");
  return MAX_COMPAT_HINT.sub("", text);
}

// A null or empty value counts as no reason, and a value that is no string is turned into text
// first. The explicit optional selects the overload above, where the work is done.
std::string txperf_wav_format_reason(const Json& reason) {
  if (!truthy(reason)) return txperf_wav_format_reason(std::optional<std::string>());
  return txperf_wav_format_reason(std::optional<std::string>(path_text(reason)));
}

}  // namespace qm::formats::tx16wx
