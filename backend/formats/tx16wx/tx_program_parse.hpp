#pragma once
// A TX16Wx program document as a model: its waves with the sample files
// found on this machine, sound shapes, groups with their zones, and the wave
// matrices it names, loaded and expanded into velocity layers x round
// robins. References written on another machine (drive letters,
// backslashes, file URLs, "..") are looked for where they point, beside the
// document and in its Samples/Matrices folders; only regular files count.
// Reads metadata and documents only; writes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/tx16wx/tx_xml.hpp"

namespace qm::formats::tx16wx {

// An insertion-ordered map keyed by an id that may be absent: a later entry
// with the same key replaces the value and keeps the first position.
template <typename V>
class TxIdMap {
 public:
  using Key = std::optional<std::string>;
  void set(const Key& key, V value) {
    if (V* existing = find_mut(key)) {
      *existing = std::move(value);
      return;
    }
    if (key) index_.emplace(*key, entries_.size());
    else absent_ = entries_.size();
    entries_.emplace_back(key, std::move(value));
  }
  const V* find(const Key& key) const { return const_cast<TxIdMap*>(this)->find_mut(key); }
  const std::vector<std::pair<Key, V>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  V* find_mut(const Key& key) {
    if (!key) return absent_ ? &entries_[*absent_].second : nullptr;
    const auto it = index_.find(*key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  std::vector<std::pair<Key, V>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
  std::optional<std::size_t> absent_;
};

struct TxLoop {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const TxLoop&) const = default;
};

struct TxWave {
  std::optional<std::string> id;
  std::string path;           // as written
  std::string resolved_path;  // the file found, absolute; `path` when none
  std::optional<std::int64_t> root_key;
  std::optional<TxLoop> loop;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;  // the frame after the last one played
};

// Where a wave's sample is looked for: an empty first entry for a relative
// reference (its absolute portable form otherwise), then per folder the
// reference, Samples/<leaf> and <leaf>. Empty for an empty reference.
std::vector<std::string> wave_candidates(const std::string& rel_path, const std::vector<std::string>& search_dirs);
// The first regular file among the reference (absolute), then per folder the
// reference, <subdir>/<leaf> for each sub-folder and <leaf>; absolute form.
std::optional<std::string> resolve_tx_file(const std::string& rel_path, const std::vector<std::string>& search_dirs,
                                           const std::vector<std::string>& subdirs = {});
// A wave element (any tag) with its sample found among its candidates.
TxWave parse_wave_element(const TxElement& elem, const std::vector<std::string>& search_dirs);

struct TxMatrixRow {
  std::int64_t value = 0;  // saturated to the 32-bit range
  std::int64_t order = 0;
  std::vector<Json> cells;  // attribute records
};

struct TxWaveMatrix {
  std::string name;
  TxIdMap<TxWave> waves;
  std::vector<TxMatrixRow> rows;  // ascending by (value, order)
  std::optional<std::string> y_source;
};

struct TxMatrixCell {
  std::int64_t layer = 0;
  std::int64_t rr = 1;
  std::int64_t row_size = 0;
  std::int64_t low_vel = 1;
  std::int64_t high_vel = 127;
  std::optional<std::string> wave_ref;
  double pan = 0.0;
  double attenuation = 0.0;
};

// Nothing when the file cannot be loaded (one "[TXMATRIX IMPORTER]" line).
// Waves are looked for beside the matrix first, then in `search_dirs`.
std::optional<TxWaveMatrix> load_txmatrix(const std::string& matrix_path, const std::vector<std::string>& search_dirs);
// Rows as velocity layers (a row covers its value + 1 up to the next row's
// value, the top row to 127), the cells of a row as round robins.
std::vector<TxMatrixCell> matrix_cells(const TxWaveMatrix& matrix);

struct TxSoundshape {
  std::optional<double> ampeg_attack;
  std::optional<double> ampeg_decay;
  std::optional<double> ampeg_sustain;
  std::optional<double> ampeg_release;
  std::optional<double> volume;
  std::optional<double> pan;
  Json aeg_attrs;  // the last envelope child's attributes; null without one
};

struct TxZone {
  std::optional<std::string> wave_ref;
  TxBounds bounds;
  std::int64_t fine_tune = 0;
  std::int64_t coarse_tune = 0;
  std::optional<std::string> soundshape_ref;
  double volume_offset = 0.0;
  double pan_offset = 0.0;
  std::optional<std::string> matrix_ref;
  double group_pan = 0.0;
  double region_pan = 0.0;
  std::int64_t shift = 0;
};

struct TxGroup {
  std::string name;
  bool release = false;
  std::optional<TxBounds> group_bounds;
  std::vector<TxZone> regions;
  std::int64_t choke = 0;
};

struct TxProgram {
  std::string txprog_dir;
  std::string project_name;
  std::string extract_dir;
  std::optional<std::string> root_name;  // the root element's name attribute
  TxIdMap<TxWave> waves;
  TxIdMap<TxSoundshape> soundshapes;
  std::vector<TxGroup> groups;
  TxIdMap<std::string> matrix_paths;
  TxIdMap<std::optional<TxWaveMatrix>> matrices;
  std::vector<std::string> matrix_warnings;
  // (group index, zone index) for every zone, in document order.
  std::vector<std::pair<std::size_t, std::size_t>> zone_jobs;

  std::vector<std::string> search_dirs() const { return {txprog_dir, extract_dir}; }
};

// The program at `txprog_path` with its wave matrices loaded; nothing when no
// file exists there ("[TXPROG IMPORTER] File not found: <path>") or the
// document cannot be loaded.
std::optional<TxProgram> parse_txprog_document(const std::string& txprog_path,
                                               const std::optional<std::string>& extract_dir = std::nullopt);

}  // namespace qm::formats::tx16wx
