#pragma once
// The waves of a pack being written: each region's sample file becomes one
// 16-bit YTWV stream per channel, its tail trimmed where the region ends the
// sample early, reduced to 16 bits with the dither that the regions playing
// it call for, and identified by the SHA-1 of its stream. Each distinct file
// and mapping is converted once per export.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/ppf/ppf_container.hpp"

namespace qm::formats::ppf {

// One converted sample file: the EUIDs of its waves (one mono, two for a
// LEFT/RIGHT pair), the wave entries under them, the frames kept, the rate
// and the dither that brought it to 16 bits (none when none was needed).
// `frames` and `rate` are 0 when unknown.
struct WaveRecord {
  std::vector<std::string> euids;
  std::vector<PackWave> blobs;
  std::int64_t frames = 0;
  std::int64_t rate = 0;
  std::optional<std::string> dither;
};

// The six values that decide one converted wave: path, loop_start,
// loop_end, root, loops, sample_end (null when the mapping has none).
qm::Json _wave_key(const qm::Json& path, const qm::Json& info);

// The converted waves of one export by wave key. A record once stored is
// never changed or moved: every later region with its key gets the very
// same object. Given a stage, the cache sets each record's entries aside
// there as it is stored, so it holds no wave's bytes itself.
class WaveCache {
 public:
  WaveCache() = default;
  explicit WaveCache(WaveStage* stage) : stage_(stage) {}
  const WaveRecord* find(const qm::Json& key) const;
  const WaveRecord& store(const qm::Json& key, WaveRecord record);
  // Where the waves are set aside as they are made (on whichever thread
  // makes them), or none.
  WaveStage* stage() const { return stage_; }
  std::size_t size() const { return records_.size(); }
  // Every wave entry in the order the waves were converted, moved out, an
  // EUID made twice (two files of the same sound) once: a pack writer's
  // last use of the cache. Staged entries point into the stage, which must
  // outlive them.
  std::vector<PackWave> take_entries();

 private:
  WaveStage* stage_ = nullptr;
  std::map<std::string, std::unique_ptr<WaveRecord>> records_;
  std::vector<WaveRecord*> order_;
};

// (semitones down, semitones up) per wave key, over every region that
// plays the wave.
struct Transpositions {
  struct Wave {
    std::pair<int, int> range;
    std::size_t number = 0;  // the order in which the waves were first met
  };
  std::map<std::string, Wave> by_key;                 // by the key's JSON text
  std::pair<int, int> at(const qm::Json& key) const;  // (0, 0) for a key not seen
  // Widens the wave `key`'s transposition to take in `region`; true when
  // the region is the wave's first. `number`, when given, is set to the
  // wave's number.
  bool add(const qm::Json& key, const qm::Json& region, bool one_shot = false, std::size_t* number = nullptr);
  std::size_t size() const { return by_key.size(); }
};

// A region and its mapping record.
using RegionMapping = std::pair<const qm::Json*, const qm::Json*>;
Transpositions _wave_transpositions(const std::vector<RegionMapping>& entries, bool one_shot = false);

// The wave record of (path, info), converting the file on the first call
// for its key. PpfExportError "sample file is missing: <quoted path>" and
// "<name> has <n> channels; a Genos keybank holds mono or a LEFT/RIGHT
// pair"; the reader's and the reduction's errors pass through. A reduction
// to 16 bits appends one warning.
const WaveRecord& _wave_blobs_for(const qm::Json& path, const qm::Json& info, WaveCache& cache,
                                  std::vector<std::string>& warnings, std::pair<int, int> transposition = {0, 0});

// Converts every distinct wave of `entries` that the cache lacks on helper
// threads, storing the records and appending the warnings exactly as calls
// of _wave_blobs_for in entry order would; the first failure in that order
// is thrown. Later _wave_blobs_for calls for these entries hit the cache.
void _convert_ahead(const std::vector<RegionMapping>& entries, const Transpositions& transpositions, WaveCache& cache,
                    std::vector<std::string>& warnings);
// The same from the mappings alone: the regions need not be held.
void _convert_ahead(const std::vector<const qm::Json*>& mappings, const Transpositions& transpositions,
                    WaveCache& cache, std::vector<std::string>& warnings);

// The wave's title: the file's base name without its extension, cut to 20
// characters, "sample" when empty.
std::string _wave_title(const std::string& path);

}  // namespace qm::formats::ppf
