#pragma once
// How one SoundFont 2 zone sounds: the four generator levels of a preset zone
// and an instrument zone merged into one set of values, and the drum-mode
// fields (root key, key tracking, choke group, loop mode, tuning) derived
// from them. Everything here is pure.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::sf2 {

// Generator number -> amount. Read from a bank the amounts are the stored
// 16-bit words, unsigned; merged values are signed where the generator is.
using GeneratorMap = std::map<int, std::int64_t>;
using Range = std::pair<int, int>;  // inclusive low, high

constexpr int GEN_KEY_RANGE = 43;
constexpr int GEN_VEL_RANGE = 44;
constexpr int GEN_INITIAL_ATTENUATION = 48;
constexpr int GEN_COARSE_TUNE = 51;
constexpr int GEN_FINE_TUNE = 52;
constexpr int GEN_SAMPLE_ID = 53;
constexpr int GEN_SAMPLE_MODES = 54;
constexpr int GEN_SCALE_TUNING = 56;
constexpr int GEN_EXCLUSIVE_CLASS = 57;
constexpr int GEN_OVERRIDING_ROOT_KEY = 58;
constexpr int GEN_INSTRUMENT = 41;
constexpr int GEN_SUSTAIN_VOL_ENV = 37;

std::int64_t signed16(std::int64_t value);
// The value of `raw` for generator `op`: signed 16-bit for the signed
// generators, else the low 16 bits unsigned.
std::int64_t generator_value(int op, std::int64_t raw);
Range unpack_sf2_range(std::int64_t value);
std::optional<Range> intersect_sf2_ranges(const std::optional<Range>& first, const std::optional<Range>& second);

struct SF2MergedGenerators {
  GeneratorMap values;  // never holds 43 or 44
  std::optional<Range> key_range;
  std::optional<Range> vel_range;
  bool playable;
  GeneratorMap preset_offsets;
  GeneratorMap instrument_values;
};

// Preset-level generators are offsets added to the instrument level. The
// attenuation, sustain and scale-tuning offsets are signed (a preset may make
// a zone louder), and their sums are held inside the generators' legal ranges.
SF2MergedGenerators merge_sf2_generators(const GeneratorMap& preset_global, const GeneratorMap& preset_local,
                                         const GeneratorMap& instrument_global, const GeneratorMap& instrument_local);

struct SF2DrumFields {
  bool is_drum_preset;
  int root_key;
  int pitch_keytrack;
  std::optional<int> choke_group;
  std::string loop_mode;  // "loop_off", "loop_continuous" or "loop_sustain"
  bool loop_enabled;
  int sf2_sample_mode;
  int sample_pitch_correction;
  std::int64_t total_tune_cents;
  std::vector<std::string> warnings;
};

bool is_sf2_drum_preset(const Json& bank);
std::pair<int, std::vector<std::string>> normalize_sf2_root_key(const Json& overriding_root_key,
                                                                const Json& sample_original_pitch);
struct SampleMode {
  int mode;
  std::string loop_mode;
  bool loop_enabled;
};
SampleMode decode_sf2_sample_mode(const Json& value);
std::optional<int> normalize_exclusive_class(const Json& value);
int normalize_scale_tuning(const Json& value);

struct DrumFieldInputs {
  Json preset_bank;
  Json sample_modes = 0;
  Json scale_tuning = 100;
  Json exclusive_class = 0;
  Json overriding_root_key = -1;
  Json sample_original_pitch;
  Json sample_pitch_correction = 0;
  Json coarse_tune = 0;
  Json fine_tune = 0;
};
SF2DrumFields build_sf2_drum_fields(const DrumFieldInputs& in);

// A copy of `region` with the drum-mode keys written (see the reader).
Json apply_sf2_drum_fields_to_region(Json region, const SF2DrumFields& fields);
// The same, with the bank's loop-mode name kept in "sf2LoopMode" and
// "loop_mode" translated to the region vocabulary.
Json apply_sf2_drum_fields_preserving_app_loop_mode(Json region, const SF2DrumFields& fields);

// The drums detection for bank 128; else a copy of `generic_detection`, or
// the default detection when it is null.
Json build_sf2_map_mode_detection(const Json& preset_bank, const Json& generic_detection = nullptr);

}  // namespace qm::formats::sf2
