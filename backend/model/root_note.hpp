#pragma once
// A sample's root note: from its embedded sampler metadata, a note name in
// its file name, pitch detection of its audio, or a fallback, in that order.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/audio_buffer.hpp"

namespace qm::app {

// The pitch detector: a MIDI note (two decimals) for channel-first audio at a
// rate, or nullopt when no pitch is found.
using PitchDetector = std::function<std::optional<double>(const AudioBuffer<double>& audio, int sample_rate)>;
// The detector the pitch analysis installs at start; without one, detection
// finds nothing and the inference goes on to its fallback.
void set_pitch_detector(PitchDetector detector);
PitchDetector pitch_detector();

// The last note name (A-G, optional "#", "s" or "b", a one-digit octave with
// an optional minus) that starts a token of the last path component less its
// extension (no letter or digit before it), as a MIDI note clipped to 0..127
// (C4 = 60); nullopt when there is none.
std::optional<std::int64_t> note_from_filename(std::string_view filename);

// The root a sample file's sampler chunk stores when no MIDI note is it
// (outside 0..127): such a root is passed over when the root is inferred, and
// the import says so. nullopt for a usable root or none.
std::optional<std::int64_t> unusable_metadata_root(std::string_view original_path);

// What an answer says when a sample file's sampler chunk is there but names
// no root: its root is no MIDI note, or the chunk is cut short. `shown`
// names the file, `source` is where the root came from instead ("filename",
// "pitch", "fallback", or "" when none was taken). nullopt when the chunk
// names a usable root or there is none.
std::optional<std::string> unusable_root_warning(std::string_view original_path, std::string_view shown,
                                                 std::string_view source);

struct RootNote {
  std::int64_t note = 60;
  std::string source;  // "metadata", "filename", "pitch" or "fallback"
};

// `audio_data` is channel-first. `detector` defaults to pitch_detector().
RootNote infer_root_note_with_source(std::string_view original_path, const AudioBuffer<double>& audio_data,
                                     int sample_rate, std::int64_t fallback_note, bool detect,
                                     const PitchDetector& detector = nullptr);
std::int64_t infer_root_note(std::string_view original_path, const AudioBuffer<double>& audio_data, int sample_rate,
                             std::int64_t fallback_note, bool detect, const PitchDetector& detector = nullptr);

// (root note, fine tune in cents): the metadata's fine tune when the root came
// from metadata, a tune below -50 cents moved to the next note up.
std::pair<std::int64_t, std::int64_t> metadata_root_and_fine_tune(std::string_view original_path,
                                                                  std::int64_t root_note, std::string_view root_source);

}  // namespace qm::app
