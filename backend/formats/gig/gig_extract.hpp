#pragma once
// Waves of one GIG import written out as WAV files: lazily, once per wave
// (or per pair of mono waves joined into stereo), losslessly, and each under
// a temporary name moved into place, so a name in the samples folder only
// ever shows a complete file. The files go through the caller's batch and
// may still be pending under their names until it is committed.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/value.hpp"
#include "formats/gig/gig_helper.hpp"

namespace qm::formats::gig {

struct ExtractedWave {
  std::string filename;
  std::string path;
  std::int64_t channels = 0;
  std::int64_t sample_rate = 0;
  std::int64_t frames = 0;
  std::optional<std::string> subtype;
  // filename, path, channels, sample_rate, frames, subtype.
  qm::Json to_json() const;
};

class WaveExtraction {
 public:
  WaveExtraction(std::string_view data, const std::vector<std::uint64_t>& wave_offsets,
                 const std::map<std::uint64_t, WaveEntry>& wave_pool, std::filesystem::path samples_dir,
                 qm::AtomicBatch& batch);

  // (pool offset, entry); both absent for an index outside the table, the
  // entry absent for an offset that names no wave of the pool.
  std::pair<std::optional<std::uint64_t>, const WaveEntry*> resolve_wave(std::int64_t wave_index) const;

  // (record, primary entry). The record is absent when the wave (or pair)
  // cannot be had; the entry only when the primary index resolves to none.
  // A failure to write one wave is that wave's extraction error; a failed
  // commit of the batch is thrown, since the waves it held are lost.
  std::pair<const ExtractedWave*, const WaveEntry*> ensure_extracted(
      std::int64_t primary_wave_index, std::optional<std::int64_t> channel_pair_wave_index = std::nullopt);

  const std::vector<std::string>& extraction_errors() const { return errors_; }

 private:
  using Key = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
  ExtractedWave extract(std::int64_t primary_index, const WaveEntry& primary, const WaveEntry* partner,
                        const std::string& label);

  std::string_view data_;
  const std::vector<std::uint64_t>& wave_offsets_;
  const std::map<std::uint64_t, WaveEntry>& wave_pool_;
  std::filesystem::path samples_dir_;
  qm::AtomicBatch& batch_;
  std::size_t uncommitted_ = 0;
  std::set<std::string> used_wav_names_;
  std::map<Key, ExtractedWave> wav_cache_;
  std::set<Key> failed_wave_keys_;
  std::vector<std::string> errors_;
};

}  // namespace qm::formats::gig
