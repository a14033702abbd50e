/*
 * Settles which MIDI note a sample file is rooted at by trying sources in a fixed order and
 * stopping at the first that answers. The name of the winning source travels with the note, and
 * later steps depend on it: a fine tune is looked up only for a "metadata" root, and the warning
 * text picks its ending by it. A stored root outside 0..127 is passed over during inference, so
 * the warning helpers read the file again to report it. The installed detector is state shared by
 * the whole process, behind a mutex.
 */
#include "model/root_note.hpp"

#include <algorithm>
#include <mutex>

#include "common/numeric.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "model/sample_metadata.hpp"

namespace qm::app {

namespace {

std::mutex g_detector_mutex;
PitchDetector g_detector;

std::int64_t clip_note(std::int64_t note) { return std::clamp<std::int64_t>(note, 0, 127); }

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

void set_pitch_detector(PitchDetector detector) {
  std::lock_guard lock(g_detector_mutex);
  g_detector = std::move(detector);
}

// Hands out a copy made under the lock, so a detector runs with no lock held and a later
// set_pitch_detector does not disturb a run in progress.
PitchDetector pitch_detector() {
  std::lock_guard lock(g_detector_mutex);
  return g_detector;
}

std::optional<std::int64_t> unusable_metadata_root(std::string_view original_path) {
  try {
    auto meta = model::read_sampler_metadata(std::string(original_path));
    if (!meta || !meta->is_object()) return std::nullopt;
    auto it = meta->find("pitch_keycenter");
    // A record without a root holds null here, which is no integer and so counts as nothing to
    // report.
    if (it == meta->end() || !it->is_number_integer()) return std::nullopt;
    const std::int64_t stored = it->get<std::int64_t>();
    if (stored < 0 || stored > 127) return stored;
  } catch (const std::exception&) {
    // A file without readable metadata names no root at all.
  }
  return std::nullopt;
}

std::optional<std::string> unusable_root_warning(std::string_view original_path, std::string_view shown,
                                                 std::string_view source) {
  std::string what;
  // The stored root is asked first; a chunk too short for its header gives no record, so only the
  // second question finds it.
  if (const auto stored = unusable_metadata_root(original_path)) {
    what = " stores root key " + std::to_string(*stored) + " in its sampler chunk, which is no MIDI note";
  } else if (const auto cut = model::cut_short_wav_sampler_chunk(std::string(original_path))) {
    what = " has a sampler chunk cut short (its size says " + std::to_string(cut->stated) + " bytes, " +
           std::to_string(cut->present) + " are there), which holds no root key";
  } else {
    return std::nullopt;
  }
  const std::string instead = source == "filename" ? "; the root was taken from the file name instead."
                              : source == "pitch"  ? "; the root was taken from the detected pitch instead."
                              : source.empty()     ? "; no root was taken."
                                                   : "; the root was taken from the fallback note instead.";
  return "'" + std::string(shown) + "'" + what + instead;
}

std::optional<std::int64_t> note_from_filename(std::string_view filename) {
  std::size_t slash = filename.rfind('/');
  std::string name(slash == std::string_view::npos ? filename : filename.substr(slash + 1));
  std::size_t dot = name.rfind('.');
  // The extension goes only when something other than dots stands before it: "kick.C4.wav" becomes
  // "kick.C4", while ".C4" stays whole.
  if (dot != std::string::npos && name.find_first_not_of('.') < dot) name.resize(dot);

  // A note name only where it starts a token of its own: "take3" holds no
  // E3 and "stream_data0" no A0. A suffix may follow it ("C4v3").
  static const Regex note_re("(?<![\\p{L}\\p{N}])([A-Ga-g])([#sb]?)(-?\\d)(?!\\d)");
  auto matches = note_re.find_all(name);
  if (matches.empty()) return std::nullopt;
  // The last name wins: "C1_kick_D2" gives D2, which is (2 + 1) * 12 + 2 = 38.
  const RegexMatch& m = matches.back();
  static const int NOTE_BASE[7] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
  // Clearing bit 0x20 turns a lower-case ASCII letter into its capital, so the index below stays
  // within 0..6.
  char letter = static_cast<char>(m.group_or(1)[0] & ~0x20);
  std::int64_t semitone = NOTE_BASE[letter - 'A'];
  std::string accidental = m.group_or(2);
  if (accidental == "#" || accidental == "s") semitone += 1;
  if (accidental == "b") semitone -= 1;
  auto octave = parse_int(m.group_or(3));  // a digit of any script, as the pattern's \d
  if (!octave) return std::nullopt;
  // "Bb3" gives (3 + 1) * 12 + 11 - 1 = 58; "A9" would be 129 and is clipped to 127.
  return clip_note((*octave + 1) * 12 + semitone);
}

RootNote infer_root_note_with_source(std::string_view original_path, const AudioBuffer<double>& audio_data,
                                     int sample_rate, std::int64_t fallback_note, bool detect,
                                     const PitchDetector& detector_in) {
  std::string lowered = to_lower(original_path);
  if (ends_with(lowered, ".wav") || ends_with(lowered, ".aif") || ends_with(lowered, ".aiff")) {
    // This read stands outside the try below, so an error thrown here reaches the caller, unlike a
    // failed detection.
    auto meta = model::read_sampler_metadata(std::string(original_path));
    if (meta && meta->is_object() && !meta->empty()) {
      auto it = meta->find("pitch_keycenter");
      // A root no MIDI note is (a damaged chunk's) names no root: the
      // name or the audio decides, never the nearest end of the keyboard.
      if (it != meta->end() && !it->is_null()) {
        const std::int64_t stored = strict_int(*it);
        if (stored >= 0 && stored <= 127) return {stored, "metadata"};
      }
    }
  }
  if (auto note = note_from_filename(original_path)) return {*note, "filename"};
  if (detect) {
    try {
      // A detector passed by the caller goes before the installed one; with neither, the fallback
      // decides.
      PitchDetector detector = detector_in ? detector_in : pitch_detector();
      if (detector) {
        if (auto detected = detector(audio_data, sample_rate)) {
          return {clip_note(round_to_int(*detected)), "pitch"};
        }
      }
    } catch (...) {
      // A failed detection falls through to the fallback.
    }
  }
  return {clip_note(fallback_note), "fallback"};
}

std::int64_t infer_root_note(std::string_view original_path, const AudioBuffer<double>& audio_data, int sample_rate,
                             std::int64_t fallback_note, bool detect, const PitchDetector& detector) {
  return infer_root_note_with_source(original_path, audio_data, sample_rate, fallback_note, detect, detector).note;
}

std::pair<std::int64_t, std::int64_t> metadata_root_and_fine_tune(std::string_view original_path,
                                                                  std::int64_t root_note,
                                                                  std::string_view root_source) {
  // The stored tune belongs to the stored root, so a root from elsewhere takes none.
  if (root_source != "metadata") return {root_note, 0};
  std::int64_t fine = 0;
  try {
    auto meta = model::read_sampler_metadata(std::string(original_path));
    if (meta && meta->is_object()) {
      auto it = meta->find("fine_tune");
      if (it != meta->end() && truthy(*it)) fine = strict_int(*it);
    }
  } catch (...) {
    return {root_note, 0};
  }
  // Root 60 with -70 cents becomes 61 with +30, the same pitch. Root 127 has no note above it and
  // keeps its tune as stored.
  if (fine < -50 && root_note < 127) return {root_note + 1, fine + 100};
  return {root_note, fine};
}

}  // namespace qm::app
