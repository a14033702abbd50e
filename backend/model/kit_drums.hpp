#pragma once
// Rules every drum-kit writer applies to the regions it is given: where a
// layer starts at velocity 0, and which regions stacked on one key are takes
// of one drum and which are other drums that the source laid over each
// other (a General MIDI bank's overlapping zones).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "model/amp_envelope.hpp"

namespace qm::model {

// The key of a kit model under which its builder leaves the warnings of what
// it left out or changed, for the export's answer.
inline constexpr std::string_view KIT_BUILD_WARNINGS = "buildWarnings";

// Whether the region states its place in a round robin (roundRobinIndex,
// roundRobin, round_robin, seq_position or rr of 1 or more).
bool has_round_robin_field(const Json& region);

// The low velocity of a kit region (lovel, loVel, low_vel; 1 when absent): velocity 0
// is a note-off, so a layer from 0, SoundFont 2's default range, plays
// exactly the notes of one from 1.
std::int64_t kit_low_velocity(const Json& region);
// Whether the region's stated low velocity is 0.
bool starts_at_velocity_zero(const Json& region);

// Whether the region sounds when its key is let go (trigger "release" or
// "release_key", under triggerMode or trigger): a drum's release take.
bool is_release_take(const Json& region);

// The half of a stereo drum a region is: -1 panned hard left, +1 hard right,
// 0 anything else. A bank's stereo drum read as two mono zones comes as one
// of each, on one key and velocities.
int stereo_side(const Json& region);

// The cents a region plays away from its sample's pitch on `key`, leaving
// its own detune aside: (key - root) times its key tracking (pitchTracking,
// else pitch_keytrack, else 0 for a fixed pitch, else 100 cents a key, the
// region record's default). A region without a root plays its key as root.
double key_shift_cents(const Json& region, std::int64_t key);
// That key tracking alone, in cents a key.
double key_tracking_cents(const Json& region);

// The regions of one drum key, split into those kept and those left out. A
// region that states no round-robin place, of the same layer (`layers`, one
// name per region; empty: all of one layer), on the same velocities and of
// the same trigger (attack or release) as an earlier kept region of the key
// is another drum stacked there, not a take of it: the earlier one keeps the
// key, the later one is left out. A hard-panned region meeting an earlier
// kept one of the other side, not yet paired, is that drum's other stereo
// half and is kept, the pair named in `stereo_pairs` (left, right). Regions
// whose velocities only partly meet are left to the kit's validation.
// Positions index `regions`.
struct DrumStack {
  std::vector<std::size_t> kept;
  std::vector<std::size_t> left_out;
  std::vector<std::pair<std::size_t, std::size_t>> stereo_pairs;
};
DrumStack separate_stacked_drums(std::span<const Json* const> regions, std::span<const std::string> layers = {});

// The keys, first and last, a kit's drum over a key range (an integer lokey
// below an integer hikey, each held within the keyboard) plays on, one
// drum a key; none for any other region, which plays as it is.
std::optional<std::pair<std::int64_t, std::int64_t>> drum_spread_keys(const Json& region);

// How a region is named in a warning: its name, sample name or file name.
std::string kit_region_label(const Json& region);

// "<label>: <name> was left out: ..." for one left-out region.
std::string stacked_drum_warning(const std::string& drum_label, const Json& left_out, const Json& kept);
// The lines for the regions of a drum that `stack` leaves out (positions in
// `regions`), each kept for `kept`: one line for each name left out, its
// regions counted, in the order first met. A bank's drum stacks many
// regions of one name (a sample's velocity splits) on one key.
std::vector<std::string> stacked_drum_warnings(const std::string& drum_label, std::span<const Json* const> regions,
                                               std::span<const std::size_t> left_out, const Json& kept);
// The one answer line for `count` regions that started at velocity 0.
std::string velocity_zero_warning(std::size_t count);

// What a kit format keeps of a drum beside its keys, velocities and takes.
struct KitHolds {
  bool loops = false;           // a drum's loop (else every drum plays through once)
  bool copies_channels = true;  // a sample file copied as it is, every channel kept
  bool envelope = true;         // a drum's amp envelope
  VoiceHolds voice{};           // what it holds past the four-stage envelope
};

// The lines of a kit export's answer for what the kit `kit` (a capitalised
// article and name, "An SFZ drum kit") cannot hold of the regions of
// `layers` (each layer's "regions"): the source presets of a bank merged
// into the one kit, articulations chosen by key switch now sounding
// together, loops a kit plays through once, envelopes it leaves to the
// instrument, and sources of more than two
// channels copied whole where the import plays their first two. One line a
// kind, with its count; none when nothing is lost.
std::vector<std::string> kit_loss_warnings(std::string_view kit, const Json& layers, const KitHolds& holds);
// The same over the kit's regions where they lie, a region as many times as
// the kit plays it (a drum over a key range once on each of its keys).
std::vector<std::string> kit_loss_warnings(std::string_view kit, std::span<const Json* const> regions,
                                           const KitHolds& holds);

}  // namespace qm::model
