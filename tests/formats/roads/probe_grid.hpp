#pragma once
// What a player hears of an instrument held as region records: at each key
// 0-127 and each probed velocity (and each key-switch state, each previous
// note for legato), the voices that sound, each with its sample (how long
// the span it plays lasts, its channels and level), its pitch in cents, its
// loop, amplitude envelope, pan, volume, choke group, trigger and turn.
// Two grids compared within a writer's resolution give the differences by
// kind, with a count and the first probe of each.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::roads::grid {

using Json = qm::Json;

// What differs between two voices, or between the voices of two probes.
enum class Kind {
  Voices,      // another number of voices sounds
  RoundRobin,  // a take of a turn is missing or added
  KeySwitch,   // articulations chosen by key switch sound otherwise
  Legato,      // transitions from a previous note sound otherwise
  Sample,      // the span played, its length, channels or level
  Pitch,
  Loop,
  Envelope,
  Pan,
  Volume,
  Choke,
  Trigger,
  Count
};
const char* name_of(Kind kind);

// A region as a player plays it, the parts that do not depend on the key.
struct Voice {
  double seconds = 0.0;  // the span played
  int channels = 0;
  double level_db = -200.0;  // the span's RMS
  double cents = 0.0;        // away from the sample's recorded pitch, on the probed key
  std::string loop;          // "off", "loop_forward", "loop_bidi", "loop_back"
  double loop_start = 0.0;   // seconds from the span's start
  double loop_end = 0.0;
  std::array<double, 4> envelope{};  // attack, decay (s), sustain (%), release (s)
  double pan = 0.0;                  // -100..100
  double volume = 0.0;               // dB
  std::int64_t choke = 0;
  std::string trigger;  // "attack", "release", "legato", "first"
  std::int64_t turn = 1;
  bool switched = false;  // chosen by a key switch
  bool legato = false;    // chosen by the previous note
  // The two mono halves, panned apart, this voice of two channels was
  // joined from; none for a voice as its region plays it.
  std::vector<Voice> halves;
};

// One point of the grid.
struct Probe {
  int key = 60;
  int velocity = 100;
  std::optional<int> state;     // the last key switch pressed
  std::optional<int> previous;  // the note held before, for legato
  auto operator<=>(const Probe&) const = default;
};

// The probe points of an instrument: its velocity layers' lowest velocity
// (each layer is heard), its key-switch keys and, where it holds legato
// regions, every previous note, taken from the source so that a writer's
// result is probed where the source is.
struct Axes {
  std::vector<int> velocities;
  std::vector<std::optional<int>> states{std::nullopt};
  std::vector<std::optional<int>> previous{std::nullopt};
};
Axes axes_of(const Json& regions);

using Grid = std::map<Probe, std::vector<Voice>>;
Grid probe_grid(const Json& regions, const Axes& axes);

// How closely a format holds each property; what lies within is the same.
struct Resolution {
  double cents = 1.5;
  double pan = 2.0;
  double volume_db = 0.6;
  double span_fraction = 0.01;  // of the span's length (a rate converted)
  double span_seconds = 0.002;
  double level_db = 1.5;
  double envelope_fraction = 0.1;  // of a stage's time
  double envelope_seconds = 0.06;  // a time stage (a template's default release)
  double sustain_percent = 2.0;
  bool compare_volume = true;
  // Where a format's volume steps vary with the level (linear levels): the
  // volume in dB it holds nearest a source's, within its range; that one is
  // the same.
  std::function<double(double)> volume_held;
};

struct Differences {
  std::map<Kind, std::int64_t> count;  // the probes differing by each kind
  std::map<Kind, std::string> first;   // the first such probe, as text
  bool any() const { return !count.empty(); }
  std::string text() const;
};
Differences compare(const Grid& before, const Grid& after, const Resolution& resolution);

}  // namespace qm::formats::roads::grid
