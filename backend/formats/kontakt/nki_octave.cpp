/*
 * Settles how written octaves map to MIDI keys, from two independent sources.
 * mono_calibrate_octave compares the notes in file names with the key stored in WAV metadata and
 * picks one convention for the whole file. calibrate_family_octave measures pitch in a few samples
 * of a family through detect_root_from_audio and reports how far the roots taken from names are
 * off. The two shifts differ in unit: the first counts octaves, the second semitones in multiples
 * of 12.
 */
#include "formats/kontakt/nki_octave.hpp"
#include "model/audio_io.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "analysis/pitch_root_key.hpp"
#include "common/numeric.hpp"
#include "formats/kontakt/nki_name_hints.hpp"
#include "model/sample_metadata.hpp"

namespace qm::formats::kontakt {

namespace {

// The number is the shift in key = (octave + 1 + shift) * 12 + semitone, so with shift 1 a written
// C3 is (3 + 1 + 1) * 12 = 60. The order matters: mono_calibrate_octave gives a tie to the earlier
// entry.
constexpr std::array<std::pair<int, std::string_view>, 4> OCTAVE_CONVENTIONS = {
    {{1, "kontakt_c3_60"}, {0, "scientific_c4_60"}, {2, "middle_c_c2_60"}, {-1, "middle_c_c5_60"}}};
constexpr std::array<std::string_view, 12> NOTE_SPELLING = {"C",  "C#", "D",  "D#", "E",  "F",
                                                            "F#", "G",  "G#", "A",  "A#", "B"};

// Closes the handle on each way out of the reader, exceptions included; a null handle from a
// failed open is left alone.
struct SndFile {
  SNDFILE* handle = nullptr;
  ~SndFile() {
    if (handle != nullptr) sf_close(handle);
  }
};

}  // namespace

std::string midi_to_note_name(std::int64_t midi, std::string_view convention) {
  // Clamping comes first because a negative number would give a negative index below. Key 60 then
  // reads "C4" with shift 0 and "C3" with shift 1.
  midi = std::clamp<std::int64_t>(midi, 0, 127);
  int shift = 0;
  for (const auto& [k, name] : OCTAVE_CONVENTIONS) {
    if (name == convention) shift = k;
  }
  return std::string(NOTE_SPELLING[static_cast<std::size_t>(midi % 12)]) + std::to_string(midi / 12 - 1 - shift);
}

std::string format_source_note(std::int64_t semitone, std::int64_t octave) {
  // Semitones from names can be -1 or 12. The remainder of a negative number is negative in C++,
  // so 12 is added before the second modulo: -1 becomes 11 and 12 becomes 0.
  return std::string(NOTE_SPELLING[static_cast<std::size_t>(((semitone % 12) + 12) % 12)]) + std::to_string(octave);
}

std::pair<std::optional<std::int64_t>, double> detect_root_from_audio(const std::string& path) {
  try {
    SF_INFO info{};
    SndFile file;
    file.handle = qm::model::open_sound_file(path, &info);
    if (file.handle == nullptr || info.channels <= 0 || info.frames <= 0) return {std::nullopt, 0.0};
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file.handle, interleaved.data(), info.frames);
    if (got <= 0) return {std::nullopt, 0.0};
    // Fewer frames may arrive than the header announced; the unread tail of zeros is cut so that
    // it does not count as audio.
    interleaved.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
    const auto audio = AudioBuffer<float>::from_interleaved(interleaved, static_cast<std::size_t>(info.channels));
    interleaved = {};
    analysis::RootKeyOptions fast;
    fast.quality = "fast";
    fast.allow_uncertain = true;
    analysis::RootKeyOptions high;
    high.quality = "high";
    high.allow_uncertain = true;
    high.fmin = 25.0;
    double best = 0.0;
    // The second, "high" pass runs when the first fails, throws or stays below
    // PITCH_MIN_CONFIDENCE. If neither is accepted, the better confidence still goes back with the
    // empty root: 0.3 and 0.45 give 0.45.
    for (const analysis::RootKeyOptions& options : {fast, high}) {
      Json result;
      try {
        result = analysis::detect_root_key(audio, info.samplerate, options);
      } catch (const std::exception&) {
        continue;
      }
      const Json conf = result.value("confidence", Json(nullptr));
      const double confidence = conf.is_number() ? conf.get<double>() : 0.0;
      best = std::max(best, confidence);
      const Json root = result.value("rootKey", Json(nullptr));
      if (result.value("success", false) == true && root.is_number() && confidence >= PITCH_MIN_CONFIDENCE) {
        return {static_cast<std::int64_t>(root.get<double>()), confidence};
      }
    }
    return {std::nullopt, best};
  } catch (const std::exception&) {
    return {std::nullopt, 0.0};
  }
}

// Only roots read from file names are in question here, so other members are left out, as are
// items that are not WAV. A candidate must carry a numeric "root". With fewer than two candidates
// nothing is measured and the shift is 0.
Json calibrate_family_octave(const Json& members) {
  const auto empty = [] { return Json{{"shift", 0}, {"probes", 0}, {"agreed", 0}, {"deltas", Json::array()}}; };
  std::vector<const Json*> candidates;
  for (const Json& member : members) {
    if (member.value("root_source", Json(nullptr)) == "filename" && member.contains("item") &&
        member["item"].value("kind", Json(nullptr)) == "wav") {
      candidates.push_back(&member);
    }
  }
  if (candidates.size() < 2) return empty();
  // Spreads the probes over the family and limits the decoding: 20 candidates give step 3 and the
  // indices 0, 3, 6, 9, 12 and 15.
  const std::size_t step = std::max<std::size_t>(1, candidates.size() / OCTAVE_PROBES);
  Json deltas = Json::array();
  for (std::size_t i = 0, taken = 0; i < candidates.size() && taken < OCTAVE_PROBES; i += step, ++taken) {
    const Json& member = *candidates[i];
    const auto [root, confidence] = detect_root_from_audio(member["item"].value("path", std::string()));
    (void)confidence;
    if (root) deltas.push_back(*root - member["root"].get<std::int64_t>());
  }
  if (deltas.empty()) return empty();
  std::vector<std::pair<std::int64_t, std::int64_t>> votes;  // nearest octave, votes, in first-vote order
  for (const Json& d : deltas) {
    const std::int64_t delta = d.get<std::int64_t>();
    // A delta of 13 is nearest to 12 and within the tolerance, so it votes for 12. A delta of 7
    // also rounds to 12 but is 5 away and casts no vote, though it still counts in probes.
    const std::int64_t nearest = 12 * round_to_int(static_cast<double>(delta) / 12.0);
    if (std::llabs(delta - nearest) > OCTAVE_PROBE_TOLERANCE) continue;
    auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == nearest; });
    if (it == votes.end()) votes.emplace_back(nearest, 1);
    else ++it->second;
  }
  const auto probes = static_cast<std::int64_t>(deltas.size());
  Json out = Json{{"shift", 0}, {"probes", probes}, {"agreed", 0}, {"deltas", deltas}};
  if (votes.empty()) return out;
  auto winner = votes.begin();
  for (auto it = votes.begin(); it != votes.end(); ++it) {
    if (it->second > winner->second) winner = it;
  }
  out["agreed"] = winner->second;
  // The share is taken of all measured deltas, not of the votes: with 6 probes 3.6 votes are
  // needed, so 4 pass and 3 do not. A tie goes to the octave that was voted for first.
  if (winner->first == 0 || static_cast<double>(winner->second) < static_cast<double>(probes) * OCTAVE_AGREEMENT)
    return out;
  out["shift"] = winner->first;
  return out;
}

std::pair<int, bool> mono_calibrate_octave(const Json& samples) {
  struct Evidence {
    int semitone, octave;
    std::int64_t centre;
  };
  std::vector<Evidence> evidence;
  for (const Json& item : samples) {
    if (item.value("kind", Json(nullptr)) != "wav") continue;
    const auto note = mono_note_from_name(item.value("file_name", std::string()));
    if (!note) continue;
    const auto meta = model::read_wav_sampler_metadata(item.value("path", std::string()));
    if (!meta || !meta->is_object() || meta->empty()) continue;
    const Json centre = meta->value("pitch_keycenter", Json(nullptr));
    if (!centre.is_number()) continue;
    const auto key = centre.get<std::int64_t>();
    // A stored key of 0 or above 127 is not taken as evidence.
    if (key >= 1 && key <= 127) evidence.push_back({note->first, note->second, key});
  }
  if (evidence.empty()) return {1, false};
  int best_shift = 1;
  std::int64_t best_hits = -1;
  for (const auto& [shift, name] : OCTAVE_CONVENTIONS) {
    (void)name;
    std::int64_t hits = 0;
    // The comparison adds 1 for each name that lands exactly on its stored key. "C3" with key 60
    // scores for shift 1 alone, as the others give 48, 72 and 36.
    for (const Evidence& e : evidence) hits += (e.octave + 1 + shift) * 12 + e.semitone == e.centre;
    if (hits > best_hits) {
      best_hits = hits;
      best_shift = shift;
    }
  }
  // Evidence that fits no convention counts like no evidence: shift 1, marked as unsupported.
  if (best_hits <= 0) return {1, false};
  return {best_shift, true};
}

}  // namespace qm::formats::kontakt
