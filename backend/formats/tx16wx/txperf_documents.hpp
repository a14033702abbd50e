#pragma once
// The four text documents of a TX16Wx drum-kit bundle, made in memory from
// the drum-kit model: one wave matrix per key (velocity layers as rows,
// round robins as cells), the program that groups the keys by family, choke
// group and envelope, the performance that loads the program in slot 1,
// and the fixed-width manifest. Pure: nothing is read or written.
//
// Documents are written line by line: three blanks per depth, attributes
// in a fixed order, names through xml_attr, LF line ends and one final LF.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/value.hpp"
#include "formats/tx16wx/txperf_sample_plan.hpp"

namespace qm::formats::tx16wx {

// MIDI note to a family-prefixed matrix name unique in the kit
// (case-sensitive: "_N<note>", then "_2", "_3"), for keys with an integer
// note. ValueError "Unknown drum family: ..." for a key outside the eight.
MatrixNames matrix_names(const Json& model);

// One key's .txmatrix text. KeyError when `wave_paths` lacks a cell.
std::string serialize_txmatrix(const Json& key, std::string_view matrix_name, const CellPaths& wave_paths);

// A level as "0 dB" (also for empty values and |x| < 1e-9) or "%g dB", and a
// percentage as "0%" or "%g%". ValueError for a value that is no number.
std::string db(const Json& value);
std::string pct(const Json& value);

// An envelope's four values bounded for playback: attack and decay 0..30 s
// (0 s when missing), sustain 0..100 % (100 %), release 0.005..30 s
// (0.045 s). Missing, non-numeric and non-finite values take the fallback.
// The longest attack, decay or release a kit key's envelope holds.
inline constexpr double ENVELOPE_LONGEST_SECONDS = 30.0;
struct PlaybackEnvelope {
  double attack = 0.0;
  double decay = 0.0;
  double sustain = 100.0;
  double release = 0.045;
};
PlaybackEnvelope playback_envelope(const Json& envelope);
// The tx:aeg line of a key (six blanks, no line end): CONSTANT_AEG for a
// null envelope, otherwise the bounded values with a 30 s second decay.
std::string drum_aeg(const Json& envelope);

// The .txprog text. KeyError when `matrix_names` lacks a key's note.
std::string serialize_txprog(const Json& model, const MatrixNames& matrix_names, bool matrices_subdir = true);
// The 18-line .txperf text that loads `txprog_filename` in slot 1.
std::string serialize_txperf(const Json& model, std::string_view txprog_filename);
// manifest.txt: every cell of every key with an integer note, in a table
// whose columns are as wide as their widest value.
std::string serialize_manifest(const Json& model, const MatrixNames& matrix_names,
                               const WavePathsByNote& wave_paths_by_note);

}  // namespace qm::formats::tx16wx
