/*
 * Holds the lookup tables that tie EXS24 numbers to names, and the parameter ids that make up each
 * modulation slot. Most are written out as literals, while the slot table is computed from a
 * numbering pattern when the program loads. The vector and the maps are also built at load time,
 * so a static initialiser in another source file must not count on them being filled. After that
 * they are constant and can be read from several threads.
 */
#include "formats/exs24/exs24_constants.hpp"

namespace qm::formats::exs24 {

const std::vector<std::pair<BlockType, std::string_view>> BLOCK_TYPE_NAMES = {
    {BlockType::INSTRUMENT, "instrument"},
    {BlockType::ZONE, "zone"},
    {BlockType::GROUP, "group"},
    {BlockType::SAMPLE, "sample"},
    {BlockType::PARAMETERS, "parameters"},
    {BlockType::UNKNOWN_ZERO, "unknown-zero"},
    {BlockType::SAMPLER_LAYOUT_BPLIST, "sampler-layout-bplist"},
    {BlockType::SAMPLE_INFO_BPLIST, "sample-info-bplist"},
};

// A linear search that takes the raw number, so values outside the enum are allowed: 10 finds its
// text, 9 gives nullptr. The loop must bind by reference, because the returned pointer refers to
// the table's own element and stays valid as long as the table does.
const std::string_view* block_type_name(std::int64_t block_type) {
  for (const auto& [type, name] : BLOCK_TYPE_NAMES) {
    if (block_type == type) return &name;
  }
  return nullptr;
}

// The little-endian magics below are these same four bytes reversed: "SOBJ" becomes "JBOS" and
// "SOBT" becomes "TBOS". A new magic needs an entry in both arrays, each kept sorted.
const std::array<std::string_view, 2> BIG_ENDIAN_MAGICS = {"SOBJ", "SOBT"};
const std::array<std::string_view, 2> LITTLE_ENDIAN_MAGICS = {"JBOS", "TBOS"};

// The ids are sparse, so a lookup must allow for an id without a name. The ids used by the
// modulation slots are not listed here; they are found through MODULATION_SLOT_IDS.
const std::map<std::int64_t, std::string_view> PARAMETER_NAMES = {
    {3, "pitch_bend_up"},
    {4, "pitch_bend_down"},
    {5, "polyphony_voices"},
    {7, "master_volume"},
    {8, "volume_keyscale"},
    {10, "mono_legato"},
    {14, "coarse_tune"},
    {15, "fine_tune"},
    {20, "glide"},
    {29, "filter1_resonance"},
    {30, "filter1_cutoff"},
    {44, "filter1_enabled"},
    {45, "transpose"},
    {46, "filter1_keytrack"},
    {56, "env2_hold"},
    {72, "portamento_down"},
    {73, "portamento_up"},
    {75, "filter1_drive"},
    {76, "env2_attack_high_velocity"},
    {77, "env2_attack_low_velocity"},
    {78, "env2_decay"},
    {79, "env2_sustain"},
    {80, "env2_release"},
    {81, "env1_sustain"},
    {82, "env1_attack_high_velocity"},
    {83, "env1_attack_low_velocity"},
    {84, "env1_decay"},
    {85, "env1_release"},
    {88, "env1_hold"},
    {89, "env1_volume_high"},
    {90, "env1_velocity_sensitivity"},
    {91, "env2_time_curve"},
    {95, "velocity_offset"},
    {97, "crossfade_amount"},
    {98, "random_pitch"},
    {107, "env1_type"},
    {163, "random_sample_select"},
    {164, "random_velocity"},
    {165, "crossfade_type"},
    {166, "coarse_tune_remote"},
    {167, "lfo3_rate"},
    {170, "filter1_fat"},
    {171, "unison_enabled"},
    {172, "hold_via_control"},
    {278, "midi_mono_mode"},
    {282, "midi_mono_pitch_range"},
    {343, "lfo3_fade"},
    {344, "lfo3_wave_shape"},
    {345, "lfo3_key_trigger"},
    {346, "lfo3_mono_poly"},
    {347, "lfo3_phase"},
    {348, "lfo3_positive_or_midpoint"},
    {349, "lfo3_tempo_sync"},
    {352, "master_pan"},
    {362, "env2_type"},
    {364, "env2_delay_start"},
    {365, "env1_delay_start"},
    {371, "filters_serial_parallel"},
    {372, "filter2_enabled"},
    {375, "filter2_cutoff"},
    {376, "filter2_resonance"},
    {377, "filter2_drive"},
    {378, "filters_blend"},
    {381, "env2_velocity_sensitivity"},
    {387, "amplitude_velocity_curve"},
    {390, "filter2_type"},
    {393, "lfo3_fade_direction"},
    {402, "env2_attack_curve"},
    {405, "env1_attack_curve"},
};

namespace {

// Slots 1 to 10 each take six consecutive ids from 173 on, plus one id from each of two separate
// runs. Slot 1 gets 173 to 178 with 233 and 244; slot 10 has base 227 and gets 227 to 232 with 242
// and 253.
std::array<ModulationSlotIds, 11> make_slots() {
  std::array<ModulationSlotIds, 11> slots{};
  for (std::int64_t slot = 1; slot <= 10; ++slot) {
    const std::int64_t base = 173 + 6 * (slot - 1);
    // The values follow the field order of ModulationSlotIds, which is why the list is not
    // ascending: source_invert comes from the run after 232, while via_invert takes base + 5.
    slots[static_cast<std::size_t>(slot - 1)] = {base,     base + 1,   base + 2, base + 3,
                                                 base + 4, 232 + slot, base + 5, 243 + slot};
  }
  // The eleventh slot breaks the pattern: its eight ids are consecutive, so its source_invert is
  // 416 and its bypass 418.
  slots[10] = {411, 412, 413, 414, 415, 416, 417, 418};
  return slots;
}

}  // namespace

// Indexed from zero, so slot n is at n - 1.
const std::array<ModulationSlotIds, 11> MODULATION_SLOT_IDS = make_slots();

// The keys are negative and have gaps, and "off" is -1 here but 0 among the destinations, so the
// two maps cannot share one test for an unused slot.
const std::map<std::int64_t, std::string_view> MOD_SOURCE_NAMES = {
    {-1, "off"},   {-3, "velocity"}, {-4, "key"},   {-7, "aftertouch"}, {-8, "release_velocity"},
    {-10, "lfo3"}, {-11, "lfo2"},    {-12, "lfo1"}, {-13, "env1"},      {-14, "env2"},
    {-20, "lfo4"}, {-21, "env3"},    {-22, "env4"}, {-23, "env5"},
};

const std::map<std::int64_t, std::string_view> MOD_DESTINATION_NAMES = {
    {0, "off"},           {2, "sample_select"},  {5, "glide_time"},        {6, "pitch"},
    {7, "filter1_drive"}, {8, "filter1_cutoff"}, {9, "filter1_resonance"}, {10, "volume"},
    {11, "pan"},          {18, "lfo3_rate"},     {36, "loop_position"},    {37, "loop_start"},
    {38, "loop_end"},     {40, "sample_start"},  {41, "sample_end"},       {60, "filter_blend"},
    {90, "flex_speed"},
};

}  // namespace qm::formats::exs24
