/*
 * Turns the JSON model of a drum kit into text: a wave matrix per drum key, the program that
 * places the matrices on notes, the performance that loads the program, and a plain-text manifest.
 * Each serializer collects finished lines and glues them together at its end, so the order of the
 * pushes is the order of the output. The program needs the map made by matrix_names() from the
 * same model, since it looks matrix names up by note. Matrices and manifest take the sample paths
 * by layer and round robin index. No call keeps state for the next; ids start afresh in each
 * document.
 */
#include "formats/tx16wx/txperf_documents.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <set>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "formats/tx16wx/tx_values.hpp"
#include "model/decode_probe.hpp"
#include "model/record_fields.hpp"

namespace qm::formats::tx16wx {

namespace {

// An absent key, a null or a value of another type reads as an empty list, so callers loop without
// checks. EMPTY is static because the result is a reference that has to outlive the call.
const Json& list_at(const Json& record, std::string_view key) {
  static const Json EMPTY = Json::array();
  const Json& value = model::entry(record, key);
  return truthy(value) && value.is_array() ? value : EMPTY;
}

// The strict counterpart of list_at(): a missing field ends the serialization with a KeyError that
// names the key, instead of reading as empty.
const Json& required(const Json& record, std::string_view key) {
  const Json* value = find_key(record, key);
  if (value == nullptr) throw KeyError(value_repr(Json(std::string(key))));
  return *value;
}

constexpr std::string_view DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>";

using Attrs = std::vector<std::pair<std::string_view, std::string>>;

// One element line: indentation, name, attributes; "/>" or ">".
std::string element(int depth, std::string_view name, const Attrs& attrs, bool empty) {
  // Three spaces per level. Values go out exactly as given, with no escaping here, so free text
  // such as kit names, file names and group names has to pass through xml_attr() first. Attributes
  // keep the order of `attrs`.
  std::string line(static_cast<std::size_t>(depth) * 3, ' ');
  line += '<';
  line += name;
  for (const auto& [key, value] : attrs) {
    line += ' ';
    line += key;
    line += "=\"";
    line += value;
    line += '"';
  }
  // With `empty` false the element stays open, and the caller has to push closing() with the same
  // depth and name after the children; nothing checks the nesting.
  line += empty ? "/>" : ">";
  return line;
}

std::string closing(int depth, std::string_view name) {
  return std::string(static_cast<std::size_t>(depth) * 3, ' ') + "</" + std::string(name) + ">";
}

// The namespace run every root starts with, then tx:created-by.
Attrs root_attrs(std::string_view kind) {
  // `kind` selects both the namespace and the schema location, so the two stay in step. Callers
  // append their own attributes, such as tx:name, behind these four.
  return {{"xmlns:tx", tx_namespace(kind)},
          {"xmlns:xsi", std::string(XSI_NAMESPACE)},
          {"xsi:schemaLocation", tx_schema_location(kind)},
          {"tx:created-by", std::string(CREATED_BY)}};
}

// Adds up the lengths first so that the text is allocated once. Every line ends in a newline, the
// last one too.
std::string joined(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const auto& line : lines) size += line.size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// "%g" keeps six significant digits and drops trailing zeros: -6.0 gives "-6", 0.5 gives "0.5",
// 12.3456789 gives "12.3457".
std::string general(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

double level_number(const Json& value) { return truthy(value) ? strict_real(value) : 0.0; }

// Used by the program, the performance and the manifest, so all three show the same name,
// including the "Drum Kit" fallback. The result is unescaped.
std::string kit_name(const Json& model) {
  const Json& name = model::entry(model, "kitName");
  if (!truthy(name)) return "Drum Kit";
  return name.is_string() ? name.get<std::string>() : value_text(name);
}

std::string text_form(const Json& value) { return value.is_string() ? value.get<std::string>() : value_text(value); }

}  // namespace

// Gives each key a distinct matrix name, which also becomes its file name in the program's
// tx:path. The first key to claim a name, in the order of keys_by_note(), keeps it plain; later
// ones get their note appended. If notes 36 and 38 both come to "B_Kick", they end as "B_Kick" and
// "B_Kick_N38".
MatrixNames matrix_names(const Json& model) {
  MatrixNames names;
  std::set<std::string> taken;
  for (const Json* key : keys_by_note(model)) {
    const std::int64_t note = model::entry(*key, "midiNote").get<std::int64_t>();
    const Json& name = model::entry(*key, "name");
    const Json base = truthy(name) ? name : Json("Note " + std::to_string(note));
    const std::string preferred = apply_tx_drum_family_prefix(base, model::entry(*key, "drumFamily"));
    std::string chosen = preferred;
    if (taken.count(chosen) > 0) {
      const std::string with_note = preferred + "_N" + std::to_string(note);
      chosen = with_note;
      // Runs only if the form with the note is taken as well, for instance by a key whose own name
      // already reads that way; the next tries are "..._N38_2", "..._N38_3" and so on until one is
      // free.
      for (int k = 2; taken.count(chosen) > 0; ++k) chosen = with_note + "_" + std::to_string(k);
    }
    taken.insert(chosen);
    names[note] = chosen;
  }
  return names;
}

// Values within 1e-9 of zero are written as a plain "0 dB"; otherwise rounding residue would show
// up as "1e-10 dB" and a negative zero as "-0 dB".
std::string db(const Json& value) {
  const double x = level_number(value);
  return std::fabs(x) < 1e-9 ? std::string("0 dB") : general(x) + " dB";
}

// The value is already a percentage and is not scaled: 50 gives "50%", 0.5 gives "0.5%".
std::string pct(const Json& value) {
  const double x = level_number(value);
  return std::fabs(x) < 1e-9 ? std::string("0%") : general(x) + "%";
}

// Velocity layers become rows and round robins become columns. The waves are declared first and
// the cells refer to them by id, so both loops have to walk the same cells. `wave_paths` needs an
// entry for each (layer, round robin) pair; a gap throws a KeyError and no text is returned.
std::string serialize_txmatrix(const Json& key, std::string_view matrix_name, const CellPaths& wave_paths) {
  const Json& layers = list_at(key, "velocityLayers");
  // The widest layer sets the number of columns; layers with fewer round robins simply write fewer
  // cells. A key without layers still counts one column.
  std::size_t column_count = layers.empty() ? 1 : 0;
  for (const Json& layer : layers) column_count = std::max(column_count, list_at(layer, "roundRobins").size());
  std::vector<std::string> lines{std::string(DECLARATION)};
  Attrs root = root_attrs("wavematrix");
  root.emplace_back("tx:name", xml_attr(matrix_name));
  lines.push_back(element(0, "tx:wavematrix", root, false));
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> wave_ids;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Json& cells = list_at(layers[i], "roundRobins");
    for (std::size_t j = 0; j < cells.size(); ++j) {
      const auto path = wave_paths.find({i, j});
      if (path == wave_paths.end())
        throw KeyError("no wave path for cell (" + std::to_string(i) + ", " + std::to_string(j) + ")");
      // Taken before the insertion, so ids run 0, 1, 2 in row order: layers of two and one cells
      // give (0,0) id 0, (0,1) id 1 and (1,0) id 2. Ids belong to cells, not to files, so a sample
      // used by two cells is declared twice.
      const std::size_t id = wave_ids.size();
      wave_ids[{i, j}] = id;
      lines.push_back(
          element(1, "tx:wave", {{"tx:id", std::to_string(id)}, {"tx:path", xml_attr(path->second)}}, true));
    }
  }
  const std::string curve = element(2, "tx:curve", {{"tx:shape", "Linear"}, {"tx:smooth", "true"}}, true);
  lines.insert(lines.end(), {element(1, "tx:xaxis", {{"tx:source", "--"}}, false), curve, closing(1, "tx:xaxis"),
                             element(1, "tx:yaxis", {{"tx:source", "Vel"}}, false), curve, closing(1, "tx:yaxis")});
  for (const std::int64_t boundary : tx_matrix_column_boundaries(Json(column_count)))
    lines.push_back(element(1, "tx:column", {{"tx:value", std::to_string(boundary)}}, true));
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // The manifest's "Matrix Row" column uses the same conversion of lowVelocity, which keeps the
    // listing in agreement with the matrix.
    const std::int64_t row = to_tx_matrix_velocity_boundary(model::entry(layers[i], "lowVelocity"));
    lines.push_back(element(1, "tx:row", {{"tx:value", std::to_string(row)}}, false));
    const Json& cells = list_at(layers[i], "roundRobins");
    for (std::size_t j = 0; j < cells.size(); ++j) {
      lines.push_back(element(2, "tx:cell",
                              {{"tx:pan", pct(model::entry(cells[j], "pan"))},
                               {"tx:attenuation", db(model::entry(cells[j], "attenuationDb"))},
                               {"tx:mode", "DFD"},
                               {"tx:wave", std::to_string(wave_ids.at({i, j}))}},
                              true));
    }
    lines.push_back(closing(1, "tx:row"));
  }
  lines.push_back(closing(0, "tx:wavematrix"));
  return joined(lines);
}

PlaybackEnvelope playback_envelope(const Json& envelope) {
  // A field that is absent, not a number or not finite takes its fallback, and the result is then
  // clamped. The finiteness test has to come first: NaN would slip through min and max unchanged.
  // An infinite value thus gives the fallback, not the upper limit.
  const auto stage = [&](std::string_view field, double fallback, double low, double high) {
    const std::optional<double> value = real_of_number(model::entry(envelope, field));
    const double v = value && std::isfinite(*value) ? *value : fallback;
    return std::max(std::min(v, high), low);
  };
  PlaybackEnvelope out;
  out.attack = stage("attack", 0.0, 0.0, ENVELOPE_LONGEST_SECONDS);
  out.decay = stage("decay", 0.0, 0.0, ENVELOPE_LONGEST_SECONDS);
  out.sustain = stage("sustain", 100.0, 0.0, 100.0);
  // Release is the one stage with a lower limit above zero: an explicit 0 becomes 0.005 s, while
  // an absent value becomes 0.045 s.
  out.release = stage("release", 0.045, 0.005, ENVELOPE_LONGEST_SECONDS);
  return out;
}

// Returns a finished element line indented for a soundshape. serialize_txprog() also compares this
// text to decide which keys share a soundshape and a group, so envelopes that differ by less than
// the formatting shows are merged.
std::string drum_aeg(const Json& envelope) {
  if (envelope.is_null()) return std::string(CONSTANT_AEG);
  constexpr double HOLD_DECAY2_SECONDS = 30.0;
  const PlaybackEnvelope env = playback_envelope(envelope);
  // Written to both tx:level2 and tx:sustain, so the 30-second second decay runs between equal
  // levels and the sound holds at its sustain level.
  const std::string level = format_sustain_db(Json(env.sustain));
  return element(2, "tx:aeg",
                 {{"tx:level2", level},
                  {"tx:level1", "0 dB"},
                  {"tx:release-shape", "-50%"},
                  {"tx:release", format_ms(Json(env.release))},
                  {"tx:decay2-shape", "-50%"},
                  {"tx:sustain", level},
                  {"tx:decay2", format_ms(Json(HOLD_DECAY2_SECONDS))},
                  {"tx:decay1-shape", "-50%"},
                  {"tx:decay1", format_ms(Json(env.decay))},
                  {"tx:attack-shape", "-50%"},
                  {"tx:attack", format_ms(Json(env.attack))}},
                 true);
}

namespace {

// Handed out by group position and reused in turn: the eleventh group gets the first color again.
constexpr std::array<std::string_view, 10> GROUP_COLORS = {"aliceblue",  "antiquewhite", "aqua",   "aquamarine",
                                                           "azure",      "beige",        "bisque", "blanchedalmond",
                                                           "blueviolet", "burlywood"};

// The whole family text has to match, case included: "B" gives "B_Kick", an unlisted "Z" gives
// "Z_Drums". The manifest's header text lists the same eight letters and has to follow a change
// here.
std::string group_name(const std::string& family) {
  static constexpr std::pair<std::string_view, std::string_view> NAMES[] = {
      {"B", "B_Kick"},    {"S", "S_Snare"},      {"H", "H_HiHat"},       {"T", "T_Toms"},
      {"C", "C_Cymbals"}, {"L", "L_Latin Perc"}, {"E", "E_Ethnic Perc"}, {"X", "X_SFX"}};
  for (const auto& [letter, name] : NAMES)
    if (letter == family) return std::string(name);
  return family + "_Drums";
}

// The counter, padded to twelve digits, fills the last part of the id, so the same model gives the
// same ids on each run. They are distinct within one program only; the first shape of any program
// ends in 000000000001.
std::string soundshape_id(std::size_t n) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%012zu", n);
  return "5a1b0c00-0000-4000-8000-" + std::string(digits);
}

// `aeg` is a line already rendered by drum_aeg(), or the constant one, and is inserted as it
// stands. `n` counts from 1 and drives both id and name: "New Sound", then "New Sound 2".
void write_soundshape(std::vector<std::string>& lines, const std::string& aeg, std::size_t n) {
  const std::string name = n == 1 ? std::string("New Sound") : "New Sound " + std::to_string(n);
  lines.push_back(element(1, "tx:soundshape",
                          {{"tx:unison-cyclic-spread", "false"},
                           {"tx:unison-spread", "0Ct"},
                           {"tx:unison-depth", "100%"},
                           {"tx:unison-pan", "100%"},
                           {"tx:glide-mode", "Held"},
                           {"tx:pwm", "0%"},
                           {"tx:volume", "0 dB"},
                           {"tx:id", soundshape_id(n)},
                           {"tx:unison-start", "0ms"},
                           {"tx:name", name},
                           {"tx:unison", "1"},
                           {"tx:pan", "0%"}},
                          false));
  lines.push_back(aeg);
  for (int i = 0; i < 3; ++i) lines.push_back(element(2, "tx:send", {{"tx:level", "0 dB"}}, true));
  lines.push_back(element(2, "tx:modulation", {}, true));
  lines.push_back(closing(1, "tx:soundshape"));
}

// What the program needs of one key. `key` is not owned and is used until the text is finished;
// `matrix_id` ties the region to its tx:wavematrix entry; `aeg` is the rendered envelope that
// selects the soundshape.
struct DrumKey {
  const Json* key;
  std::size_t matrix_id;
  std::string aeg;
};

// Low and high key are the same note, so a region sounds on exactly one key. It spans all
// velocities because the matrix rows do the velocity split.
void write_region(std::vector<std::string>& lines, const DrumKey& dk) {
  const Json& key = *dk.key;
  const std::string note = note_name(model::entry(key, "midiNote"));
  const std::int64_t fine = as_int(model::entry(key, "tune"), 0).get<std::int64_t>();
  const std::int64_t shift = as_int(model::entry(key, "transpose"), 0).get<std::int64_t>();
  Attrs attrs{{"tx:fine", std::to_string(fine)}};
  // Written only for a transposed key, whereas tx:fine is always present, as 0 if the key has no
  // tuning.
  if (shift != 0) attrs.emplace_back("tx:shift", std::to_string(shift));
  attrs.insert(attrs.end(), {{"tx:root", ""},
                             {"tx:matrix", std::to_string(dk.matrix_id)},
                             {"tx:pan", pct(model::entry(key, "pan"))},
                             {"tx:attenuation", db(model::entry(key, "attenuationDb"))},
                             {"tx:mode", "--"}});
  lines.push_back(element(2, "tx:region", attrs, false));
  const std::string bound = xml_attr(note);
  lines.push_back(element(3, "tx:bounds",
                          {{"tx:high-vel", "127"}, {"tx:high-key", bound}, {"tx:low-vel", "0"}, {"tx:low-key", bound}},
                          true));
  lines.push_back(closing(2, "tx:region"));
}

}  // namespace

// `matrix_names` has to cover the note of each key in the model, otherwise a KeyError is thrown.
// Matrices and soundshapes are written ahead of the groups and regions that refer to them by id.
std::string serialize_txprog(const Json& model, const MatrixNames& matrix_names, bool matrices_subdir) {
  const std::string prefix = matrices_subdir ? "Matrices/" : "";
  // Filled completely here and left alone afterwards: the groups below hold pointers to its
  // elements, which a later push_back could invalidate. Each matrix id is the key's position in
  // this list, counted from 0.
  std::vector<DrumKey> keys;
  for (const Json* key : keys_by_note(model))
    keys.push_back({key, keys.size(), drum_aeg(model::entry(*key, "envelope"))});
  std::vector<std::string> lines{std::string(DECLARATION)};
  Attrs root = root_attrs("program");
  root.emplace_back("tx:quality", "Default");
  root.emplace_back("tx:name", xml_attr(kit_name(model)));
  lines.push_back(element(0, "tx:program", root, false));
  for (const DrumKey& dk : keys) {
    const auto name = matrix_names.find(model::entry(*dk.key, "midiNote").get<std::int64_t>());
    if (name == matrix_names.end())
      throw KeyError("no matrix name for note " + value_text(model::entry(*dk.key, "midiNote")));
    lines.push_back(element(
        1, "tx:wavematrix",
        {{"tx:path", prefix + xml_attr(name->second) + ".txmatrix"}, {"tx:id", std::to_string(dk.matrix_id)}}, true));
  }
  lines.push_back(element(1, "tx:bounds",
                          {{"tx:high-vel", "127"}, {"tx:high-key", "G9"}, {"tx:low-vel", "0"}, {"tx:low-key", "C-1"}},
                          true));
  std::vector<std::string> aegs;
  for (const DrumKey& dk : keys) aegs.push_back(dk.aeg);
  // A kit without keys still gets one soundshape, though no group refers to it.
  if (keys.empty()) aegs.emplace_back(CONSTANT_AEG);
  // Maps envelope text to soundshape id, so keys with equal envelopes share one shape. With
  // envelopes A, B, A only shapes 1 and 2 are written, and the third key refers to shape 1.
  std::map<std::string, std::string> shape_ids;
  for (const std::string& aeg : aegs) {
    if (shape_ids.count(aeg) > 0) continue;
    const std::size_t n = shape_ids.size() + 1;
    shape_ids[aeg] = soundshape_id(n);
    write_soundshape(lines, aeg, n);
  }
  using GroupKey = std::tuple<std::string, std::int64_t, std::string>;
  // A group element carries one name, one choke group and one soundshape, so keys share a group
  // only if all three parts agree. Two "H" keys in choke group 1 with equal envelopes share one; a
  // third in choke group 0 opens a second group, also named "H_HiHat". A vector with a linear
  // search keeps the groups in order of first appearance, which a map would sort.
  std::vector<std::pair<GroupKey, std::vector<const DrumKey*>>> groups;
  for (const DrumKey& dk : keys) {
    GroupKey gk{text_form(model::entry(*dk.key, "drumFamily")),
                as_int(model::entry(*dk.key, "chokeGroup"), 0).get<std::int64_t>(), dk.aeg};
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == gk; });
    if (it == groups.end()) it = groups.insert(groups.end(), {gk, {}});
    it->second.push_back(&dk);
  }
  for (std::size_t p = 0; p < groups.size(); ++p) {
    const auto& [family, choke, aeg] = groups[p].first;
    // The lookup in `shape_ids` cannot miss, since the envelope of each key was entered above.
    lines.push_back(element(1, "tx:group",
                            {{"tx:soundshape", shape_ids.at(aeg)},
                             {"tx:color", std::string(GROUP_COLORS[p % GROUP_COLORS.size()])},
                             {"tx:scale", "100"},
                             {"tx:output", "--"},
                             {"tx:noteprio", "Last"},
                             {"tx:quality", "Default"},
                             {"tx:playback", "Resample"},
                             {"tx:polymode", "Poly"},
                             {"tx:playmode", "Oneshot"},
                             {"tx:fine", "0"},
                             {"tx:coarse", "0"},
                             {"tx:choke-group", std::to_string(choke)},
                             {"tx:pan", "0%"},
                             {"tx:volume", "0 dB"},
                             {"tx:name", xml_attr(group_name(family))}},
                            false));
    for (const DrumKey* dk : groups[p].second) write_region(lines, *dk);
    lines.push_back(closing(1, "tx:group"));
  }
  lines.push_back(closing(0, "tx:program"));
  return joined(lines);
}

// One slot on channel 1 that refers to the program by `txprog_filename`. The name is escaped here,
// so callers pass it raw.
std::string serialize_txperf(const Json& model, std::string_view txprog_filename) {
  Attrs root = root_attrs("performance");
  root.emplace_back("tx:name", xml_attr(kit_name(model)));
  std::vector<std::string> lines{std::string(DECLARATION), element(0, "tx:performance", root, false),
                                 element(1, "tx:slot",
                                         {{"tx:channel", "1"},
                                          {"tx:program", xml_attr(txprog_filename)},
                                          {"tx:color", "blue"},
                                          {"tx:output", "Out 1"},
                                          {"tx:name", "Ch01"}},
                                         false)};
  // In a slot these settings are child elements with a tx:value, not attributes as in a
  // soundshape. The sends below differ in the same way, with the level as a child, so the two send
  // forms are not interchangeable.
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"tx:volume", "0 dB"},
                                    {"tx:pan", "0%"},
                                    {"tx:transpose", "0"},
                                    {"tx:detune", "0"}})
    lines.push_back(element(2, name, {{"tx:value", std::string(value)}}, true));
  for (int i = 0; i < 3; ++i) {
    lines.push_back(element(2, "tx:send", {}, false));
    lines.push_back(element(3, "tx:level", {{"tx:value", "0 dB"}}, true));
    lines.push_back(closing(2, "tx:send"));
  }
  lines.push_back(closing(1, "tx:slot"));
  lines.push_back(closing(0, "tx:performance"));
  return joined(lines);
}

namespace {

// The order has to match the fields returned by manifest_row(), as titles and values are paired by
// position alone.
constexpr std::array<std::string_view, 9> MANIFEST_TITLES = {
    "MIDI Note",     "Layer Index",  "Velocity Low",
    "Velocity High", "RR Index",     "Matrix Row",
    "Matrix Column", "WAV Filename", "Expected Audible Identifier"};
using ManifestRow = std::array<std::string, 9>;

// Counts decoded characters instead of bytes, so a name with an accented letter, two bytes in
// UTF-8, does not shift the columns after it.
std::size_t width_of(const std::string& text) { return utf8_decode(text).size(); }

// Each width has to be at least that of its text: the subtraction is unsigned and would wrap to a
// huge padding. serialize_manifest() ensures this by taking the maximum over titles and rows. The
// final rstrip drops the padding of the last column.
std::string manifest_line(const ManifestRow& values, const std::array<std::size_t, 9>& widths) {
  std::string line;
  for (std::size_t c = 0; c < values.size(); ++c) {
    if (c > 0) line += "  ";
    line += values[c];
    line.append(widths[c] - width_of(values[c]), ' ');
  }
  return rstrip(line);
}

// A layer without lowVelocity or highVelocity, or a cell without rrIndex, throws a KeyError. The
// numbering is mixed on purpose of the columns: "Layer Index" counts from 1, "Matrix Column" from
// 0, and "Matrix Row" is the row's velocity boundary, not a position.
ManifestRow manifest_row(std::int64_t note, std::size_t i, const Json& layer, std::size_t j, const Json& cell,
                         const std::string& path) {
  const Json& low = required(layer, "lowVelocity");
  // Keeps what follows the last "/", or the whole text without one: "Samples/Kick.wav" gives
  // "Kick.wav". An empty path gives an empty name.
  const std::string file = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // A cell without an audibleId is identified by its file name without the extension.
  const Json& audible = model::entry(cell, "audibleId");
  return {std::to_string(note) + " (" + note_name(Json(note)) + ")",
          std::to_string(i + 1),
          value_text(low),
          value_text(required(layer, "highVelocity")),
          value_text(required(cell, "rrIndex")),
          std::to_string(to_tx_matrix_velocity_boundary(low)),
          std::to_string(j),
          file,
          truthy(audible) ? text_form(audible) : model::path_stem(file)};
}

}  // namespace

std::string serialize_manifest(const Json& model, const MatrixNames& /*matrix_names*/,
                               const WavePathsByNote& wave_paths_by_note) {
  // Stands in for a note with no paths, so that `paths` can be a reference in either case. A
  // missing path is no error here, unlike in serialize_txmatrix(): the cell is still listed, with
  // an empty file name.
  static const CellPaths NO_PATHS;
  std::vector<ManifestRow> rows;
  for (const Json* key : keys_by_note(model)) {
    const std::int64_t note = model::entry(*key, "midiNote").get<std::int64_t>();
    const auto found = wave_paths_by_note.find(note);
    const CellPaths& paths = found != wave_paths_by_note.end() ? found->second : NO_PATHS;
    const Json& layers = list_at(*key, "velocityLayers");
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const Json& cells = list_at(layers[i], "roundRobins");
      for (std::size_t j = 0; j < cells.size(); ++j) {
        const auto path = paths.find({i, j});
        rows.push_back(
            manifest_row(note, i, layers[i], j, cells[j], path != paths.end() ? path->second : std::string()));
      }
    }
  }
  // Widths can be settled only once all rows are collected, which is why no line is formatted
  // before this point. The titles are plain ASCII, so their byte length serves as their width.
  std::array<std::size_t, 9> widths{};
  ManifestRow titles;
  for (std::size_t c = 0; c < titles.size(); ++c) {
    titles[c] = std::string(MANIFEST_TITLES[c]);
    widths[c] = titles[c].size();
    for (const ManifestRow& row : rows) widths[c] = std::max(widths[c], width_of(row[c]));
  }
  std::string rule;
  // Uses the same two-space gap as manifest_line(), so the dashes sit exactly under the titles.
  for (std::size_t c = 0; c < widths.size(); ++c) rule += (c > 0 ? "  " : "") + std::string(widths[c], '-');
  // "Drum keys" counts the entries of the model's own list, "Cells" the rows collected above, so a
  // key without round robins raises only the first number.
  std::vector<std::string> lines{"TXPERF Drum Kit Manifest \u2014 " + kit_name(model),
                                 "",
                                 "Drum keys : " + std::to_string(list_at(model, "keys").size()),
                                 "Cells     : " + std::to_string(rows.size()),
                                 "",
                                 "Y axis = Velocity (matrix rows), X axis = Round Robin (matrix columns).",
                                 "Matrix names carry the drum family prefix (B/S/H/T/C/L/E/X).",
                                 "",
                                 manifest_line(titles, widths),
                                 rule};
  for (const ManifestRow& row : rows) lines.push_back(manifest_line(row, widths));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

}  // namespace qm::formats::tx16wx
