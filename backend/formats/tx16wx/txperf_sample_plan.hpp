#pragma once
// Which 16-bit file of a TX16Wx drum-kit bundle every round-robin cell
// plays: readable drum names (BD_Kick_V127_RR1.wav) unique without regard
// to letter case, one file for cells that share a source and a trim, and
// the path each key's wave matrix writes for each cell. Pure: no file is
// read or written.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"

namespace qm::formats::tx16wx {

// MIDI note to wave-matrix name.
using MatrixNames = std::map<std::int64_t, std::string>;
// (layer position, round-robin position), both from 0, to a cell's path.
using CellPaths = std::map<std::pair<std::size_t, std::size_t>, std::string>;
// MIDI note to the cell paths of its key.
using WavePathsByNote = std::map<std::int64_t, CellPaths>;

struct SamplePlanResult {
  // Plan key to "Samples/<file>.wav", in the order first planned.
  std::vector<std::pair<PlanKey, std::string>> sample_plan;
  WavePathsByNote wave_paths_by_note;
};

// Keys with an integer midiNote, by note (stable); cells in list order.
// Cell paths carry "../" when the matrices lie in "Matrices". `matrix_names`
// does not change the plan. ValueError for a cell that needs a new name and
// has no rrIndex, or whose velocity is no integer.
SamplePlanResult plan_sample_files(const Json& model, const MatrixNames& matrix_names, bool matrices_subdir = true);

// The model's keys whose midiNote is an integer, stably sorted by note.
std::vector<const Json*> keys_by_note(const Json& model);

}  // namespace qm::formats::tx16wx
