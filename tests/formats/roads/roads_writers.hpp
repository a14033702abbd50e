#pragma once
// The table of the instrument writers: every writer of the export registry
// is a row, with the round trip that writes an instrument through it and
// reads it back through our reader of the same format, and its cells (what
// it keeps of each property, or the words its warnings name a loss by).
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "probe_grid.hpp"
#include "roads_support.hpp"

namespace qm::formats::roads {

enum class Property {
  Presets,       // two source presets with their bank and program, and a kit in bank 128
  KeySwitches,   // two articulations chosen by key switch
  KeyTracking,   // 50 cents a key, on a drum key and over an octave
  Envelope,      // an amplitude envelope
  ForwardLoop,   // a forward loop
  PingPongLoop,  // a loop played back and forth
  FloatOvers,    // a float source above full scale
  RoundRobins,   // two takes in turn
  Choke,         // a choke group
  Pan,           // a pan
  Cents,         // a detune in cents either way
  Stacked,       // one zone stacked twice, to play louder
  OffsetZones,   // zones starting at offsets into one shared sample
  SixChannels,   // a source of six channels
  Count
};

const char* name_of(Property p);

// What a cell allows: the property read back as it went in; its loss named
// in the warnings by these words, on a line that counts it; read back by
// another test than this table (the reason says which), where our reader of
// the format does not give the property back as a region field; or a loss
// not yet mended, still unsaid (the words say what is lost): the table fails
// once the writer keeps or names it, so that the cell is brought up to date.
struct Cell {
  enum Kind { Kept, Named, Elsewhere, Open, Refused } kind = Kept;
  std::string words;
};
// What a writer's round trip gives back: the regions our reader finds, each
// with "presetKey" ("<bank>:<program>") where the reader tells the preset it
// plays in, and the export's warnings.
struct Back {
  Json regions = Json::array();
  Json warnings = Json::array();
};

struct Writer {
  const char* name;
  std::function<Back(const Json& regions, const fs::path& dir)> round_trip;
  std::map<Property, Cell> cells;
};

// Every writer, with its cells.
const std::vector<Writer>& writers();

// The cents a region plays away from its sample's pitch on `key`.
double played_cents(const Json& r, std::int64_t key);

// A writer's row of the probe grid's table: how closely its format holds
// what the grid compares, the words beside its cells' that its warnings
// name a kind of difference by, and the losses not mended yet that nothing
// names (what is lost, and the banks it shows in): a case fails once such a
// loss no longer shows, so that its entry is brought up to date.
struct Open {
  std::string loss;
  std::set<std::string> banks{"TimGM6mb", "FluidR3_GM"};
};
struct GridRow {
  grid::Resolution resolution;
  std::map<grid::Kind, std::vector<std::string>> words;
  std::map<grid::Kind, Open> open;
};
const GridRow& row_of(const std::string& writer);

// The properties of the writers' table whose cells say how a writer holds
// each kind of difference the grid finds.
std::vector<Property> properties_of(grid::Kind kind);

// Whether the warnings name a difference of this kind: a line with the
// words of one of the writer's cells for it, or of its row, and a count.
bool grid_named(const Writer& writer, const GridRow& row, grid::Kind kind, const Json& warnings);

// What the probe grid hears differ between `regions` and what the writer
// read back is within its row's resolution, held elsewhere by the table,
// open on its row, or named by a counted warning (a failure of the running
// test otherwise).
void expect_grid_kept_or_named(const Writer& writer, const GridRow& row, const Json& regions, const Back& back);

}  // namespace qm::formats::roads

namespace qm::formats::roads {

// The saved-region record's fields, read from the model's table when the
// test runs, as the writers' table sees them: each one that changes what a
// player hears is a column, in a group of columns a writer holds alike; the
// rest are listed with the reason they change nothing a player hears.
std::vector<std::string> region_fields();
// The group of columns a field belongs to, or nothing where it is no column.
const std::string* column_group(const std::string& field);
// The fields that are no column, each with its reason.
const std::map<std::string, std::string>& unheard_fields();
// Every group of columns, with its fields.
const std::map<std::string, std::vector<std::string>>& column_groups();

// How a writer holds a group of columns: kept (read back within
// `resolution`, or as it went in where that is none), named (a counted
// warning holds `words`), not a field of the format (`words` says why), or
// held as one of the properties of the table above (its cell decides).
struct ColumnCell {
  enum Kind { Kept, Named, NotAField, AsProperty } kind = Kept;
  std::string words;
  double resolution = 0.0;
  Property property = Property::Count;
};
// The writer's cell for a group of columns; nothing where it has none.
std::optional<ColumnCell> column_cell(const std::string& writer, const std::string& group);

}  // namespace qm::formats::roads
