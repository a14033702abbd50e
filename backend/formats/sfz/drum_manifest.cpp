/*
 * Writes the bundle's plain-text manifest: a summary, a table with one row per take, and sections
 * on choke numbers, capabilities, conversions, warnings and source paths. The table's rows are
 * generated twice by one lambda; the first pass sets the column widths and gathers the counts that
 * the summary above the table needs, the second writes the lines. The groups, plan, path map and
 * choke numbers should be the ones the SFZ text was built from, as nothing here filters or
 * recomputes them.
 */
#include "formats/sfz/drum_manifest.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/sfz/drum_values.hpp"
#include "formats/sfz/drum_vocab.hpp"
#include "model/record_fields.hpp"

namespace qm::formats::sfz {

namespace {

// Ties together the row type, the headings and the widths. A new column also needs its heading and
// its cell in `each_row`; a heading left out would compile and show as an empty one.
constexpr std::size_t COLUMNS = 11;
using Row = std::array<std::string, COLUMNS>;

constexpr std::array<std::string_view, COLUMNS> HEADERS = {"MIDI Key",  "Drum",       "Vel Low",        "Vel High",
                                                           "RR",        "RR Count",   "Trigger",        "Choke Group",
                                                           "SFZ group", "SFZ off_by", "Exported Sample"};

const Json& required(const Json& record, std::string_view key, std::string_view what) {
  const Json* v = qm::find_key(record, key);
  if (v == nullptr) throw KeyError(std::string(what) + " has no '" + std::string(key) + "'");
  return *v;
}

std::string text(const Json& value) { return qm::value_text(value); }

// Counts code points, not bytes, so that "é", two bytes in UTF-8, takes up one column when
// padding.
std::size_t chars(std::string_view s) { return qm::utf8_decode(s).size(); }

// Pads the name to 22 characters so the colons line up. The resize would also cut a longer name;
// the longest in use, "Copied/rendered files", has 21.
std::string label(std::string_view name, const std::string& value) {
  std::string line(name);
  line.resize(22, ' ');
  return line + ": " + value;
}

// An id without a number shows as "-", the same mark as a drum with no choke group.
std::string choke_number(const Json& choke_numbers, const std::string& id) {
  const Json* n = qm::find_key(choke_numbers, id);
  return n != nullptr ? text(*n) : std::string("-");
}

struct Table {
  std::array<std::size_t, COLUMNS> widths{};

  // Widths start at the headings, so a column of short values is still as wide as its title. All
  // rows must go through `fit` before the first `line`, or the columns would shift.
  Table() {
    for (std::size_t c = 0; c < COLUMNS; ++c) widths[c] = chars(HEADERS[c]);
  }
  void fit(const Row& row) {
    for (std::size_t c = 0; c < COLUMNS; ++c) widths[c] = std::max(widths[c], chars(row[c]));
  }
  std::string line(const Row& values) const {
    std::string out;
    for (std::size_t c = 0; c < COLUMNS; ++c) {
      if (c > 0) out += "  ";
      out += values[c];
      // The minimum keeps the unsigned subtraction from wrapping when a value is wider than its
      // column; such a value gets no padding.
      out.append(widths[c] - std::min(widths[c], chars(values[c])), ' ');
    }
    // Drops the padding of the last column, and the gaps before it when the trailing cells are
    // empty.
    return qm::rstrip(out);
  }
  std::string separator() const {
    std::string out;
    for (std::size_t c = 0; c < COLUMNS; ++c) {
      if (c > 0) out += "  ";
      out.append(widths[c], '-');
    }
    return out;
  }
};

}  // namespace

std::string serialize_manifest(const Json& kit, const std::vector<PlannedGroup>& groups, const Json& plan,
                               const Json& paths_by_region, std::string_view profile, std::string_view sfz_filename,
                               const Json& choke_numbers, const Json& capabilities, const Json& warnings,
                               const Json& conversions, bool include_source_paths) {
  // The table's rows are made twice, once to size its columns and once as
  // they are written, where a bank's rows were all held at once.
  Table table;
  // Pairs of drum id and layer id, so groups that share a layer of one drum count once while equal
  // layer ids on two drums count twice. The layer id is dumped as JSON, which keeps the text "1"
  // apart from the number 1.
  std::set<std::pair<std::string, std::string>> layers;
  bool release_note = false;
  std::size_t row_count = 0;
  // Both passes must yield the same rows, because the second relies on widths measured in the
  // first. `first` limits the gathering of layers and the release note to one pass.
  const auto each_row = [&](bool first, const auto& use) {
    for (const PlannedGroup& group : groups) {
      if (group.assignment == nullptr) throw KeyError("region group has no 'assignment'");
      const Json& assignment = *group.assignment;
      const Json& choke = model::entry(assignment, "chokeGroupId");
      const bool active = is_active_choke(choke);
      const Json choked_by = ordered_choked_by(assignment);
      if (first) {
        layers.emplace(text(model::entry(assignment, "id")), group.layer_id.dump());
        if (text(group.trigger) != TRIGGER_ATTACK) release_note = true;
      }
      const Json& name = model::entry(assignment, "name");
      // Takes are listed just as the group holds them, with no omission test, so omitted takes
      // must have been removed beforehand or they would show up here and in the region count.
      for (const Json& take : group.round_robins) {
        const Json& own_trigger = model::entry(take, "triggerMode");
        Row row;
        row[0] = text(model::entry(assignment, "midiKey"));
        row[1] = qm::truthy(name) ? text(name) : std::string("Unnamed");
        row[2] = text(group.velocity_low);
        row[3] = text(group.velocity_high);
        row[4] = text(required(take, "index", "round-robin take"));
        // This is the group's stored count, which apply_capability_omissions brings up to date.
        row[5] = std::to_string(group.seq_length);
        row[6] = text(qm::truthy(own_trigger) ? own_trigger : model::entry(assignment, "triggerMode"));
        row[7] = active ? text(choke) : std::string("-");
        row[8] = active ? choke_number(choke_numbers, text(choke)) : std::string("-");
        // Shows the first source alone, matching the single `off_by` the SFZ group carries.
        row[9] = choked_by.is_array() && !choked_by.empty() ? choke_number(choke_numbers, text(choked_by[0]))
                                                            : std::string("-");
        // A take without a planned file gets an empty cell, whereas one without an id throws.
        const Json* path = qm::find_key(paths_by_region, text(required(take, "id", "round-robin take")));
        row[10] = path != nullptr ? text(*path) : std::string();
        use(row);
      }
    }
  };
  // Has to run before any summary line is made, since the layer and region counts come out of it.
  each_row(true, [&](const Row& row) {
    table.fit(row);
    ++row_count;
  });

  // Each line goes into the text as it is made.
  std::string out;
  const auto put = [&out](std::string_view line) {
    out += line;
    out += '\n';
  };
  const Json& assignments = model::entry(kit, "drumAssignments");
  const Json& kit_name = model::entry(kit, "name");
  put(std::string(EXPORTER_NAME) + " " + std::string(EXPORTER_VERSION));
  put("");
  put(label("Export profile", std::string(profile)));
  put(label("Instrument name", qm::truthy(kit_name) ? text(kit_name) : std::string("Drum Kit")));
  put(label("SFZ filename", std::string(sfz_filename)));
  put(label("Sample handling mode", std::string(SAMPLE_MODE_COPY)));
  put(label("Drum assignments", std::to_string(assignments.is_array() ? assignments.size() : 0)));
  put(label("Velocity layers", std::to_string(layers.size())));
  put(label("Regions", std::to_string(row_count)));
  put(label("Copied/rendered files", std::to_string(plan.is_array() ? plan.size() : 0)));
  put("");
  put("Velocity boundaries are inclusive. `end` is inclusive. `loop_end` is written");
  put("inclusive (SFZ), converted from the project's exclusive loop end.");
  put("");
  Row header;
  for (std::size_t c = 0; c < COLUMNS; ++c) header[c] = std::string(HEADERS[c]);
  put(table.line(header));
  put(table.separator());
  each_row(false, [&](const Row& row) { put(table.line(row)); });

  if (choke_numbers.is_object() && !choke_numbers.empty()) {
    put("");
    put("Choke group mapping (canonical id -> SFZ integer):");
    // The numbers object is walked in its own order, so the ids are sorted to give a listing that
    // does not depend on it.
    std::vector<std::string> ids;
    for (auto it = choke_numbers.begin(); it != choke_numbers.end(); ++it) ids.push_back(it.key());
    std::sort(ids.begin(), ids.end());  // UTF-8 byte order is code-point order
    for (const std::string& id : ids) put("  " + id + " -> " + text(choke_numbers[id]));
  }

  put("");
  put("Capability report:");
  // An empty or missing report is stated as a positive result, so the caller must pass its
  // findings for this line to be true. The conversions and warnings below work the same way.
  if (capabilities.is_array() && !capabilities.empty()) {
    for (const Json& c : capabilities) {
      put("  [" + text(model::entry(c, "status")) + "] " + text(model::entry(c, "property")) + ": " +
          text(model::entry(c, "detail")));
    }
  } else {
    put("  [PRESERVED] Every source property was expressed natively.");
  }
  put("");
  put("Audio conversions:");
  if (conversions.is_array() && !conversions.empty()) {
    for (const Json& c : conversions) put("  " + text(c));
  } else {
    put("  None. Every sample was copied byte-for-byte.");
  }
  put("");
  put("Warnings:");
  if (warnings.is_array() && !warnings.empty()) {
    for (const Json& w : warnings) put("  " + text(w));
  } else {
    put("  None.");
  }
  // Set when a group's trigger is anything but attack, so a kit with attack groups alone gets no
  // such note.
  if (release_note) {
    put("");
    put("Release-trigger compatibility:");
    put("  Players differ in how release regions are voiced (whether the release sample");
    put("  inherits the note's velocity, and whether it is retriggered by a sustain");
    put("  pedal). Check release samples in the target player before shipping the kit.");
  }
  // With this switched off, the section that lists the plan's source paths is left out, heading
  // included.
  if (include_source_paths) {
    put("");
    put("Source -> exported sample paths:");
    if (plan.is_array()) {
      for (const Json& entry : plan) {
        // The comparison matches a boolean true and nothing else. Reversal is tested first, so an
        // entry that is both reversed and converted carries the reversed mark alone.
        const std::string mark = model::entry(entry, "reverse") == true   ? "   [rendered reversed]"
                                 : model::entry(entry, "convert") == true ? "   [converted to WAV]"
                                                                          : "";
        put("  " + text(required(entry, "source", "sample plan entry")));
        put("    -> " + text(required(entry, "target", "sample plan entry")) + mark);
      }
    }
  }

  return out;
}

}  // namespace qm::formats::sfz
