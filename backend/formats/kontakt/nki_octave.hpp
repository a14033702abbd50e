#pragma once
// Which written octave holds MIDI 60 in a monolith's sample names: chosen
// per file from WAV metadata, checked per family against pitch measured in
// the audio; and the note names of the conventions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/value.hpp"

namespace qm::formats::kontakt {

inline constexpr std::string_view APP_NOTE_CONVENTION = "scientific_c4_60";
inline constexpr double PITCH_MIN_CONFIDENCE = 0.5;
inline constexpr std::size_t OCTAVE_PROBES = 6;
inline constexpr std::int64_t OCTAVE_PROBE_TOLERANCE = 1;
inline constexpr double OCTAVE_AGREEMENT = 0.6;

// Sharps only; an unknown convention reads as "scientific_c4_60".
std::string midi_to_note_name(std::int64_t midi, std::string_view convention = APP_NOTE_CONVENTION);
std::string format_source_note(std::int64_t semitone, std::int64_t octave);
// (root key or nullopt, confidence); never throws for a bad file.
std::pair<std::optional<std::int64_t>, double> detect_root_from_audio(const std::string& path);
// {shift, probes, agreed, deltas} for one family's members.
Json calibrate_family_octave(const Json& members);
// (octave shift, whether evidence supports it) for the file's sample items.
std::pair<int, bool> mono_calibrate_octave(const Json& samples);

}  // namespace qm::formats::kontakt
