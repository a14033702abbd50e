#pragma once
// Waves of one GIG import written out as WAV files: lazily, once per wave
// (or per pair of mono waves joined into stereo), losslessly, and each under
// a temporary name moved into place, so a name in the samples folder only
// ever shows a complete file. The files go through the caller's batch and
// may still be pending under their names until it is committed. Until the
// samples folder has its name, the waves are written in a staging folder on
// the same file system and held pending; they move into the samples folder
// when it is named.
#include <cstdint>
#include <filesystem>
#include <functional>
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
#include "formats/gig/gig_image.hpp"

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
                 const std::map<std::uint64_t, WaveEntry>& wave_pool, std::filesystem::path staging_dir,
                 qm::AtomicBatch& batch, std::function<std::filesystem::path()> samples_folder);

  // Names the samples folder (asks `samples_folder` for it, once) and points
  // every wave written so far at its place there; later waves go there
  // directly. Happens on its own when too many waves are waiting for it.
  void name_waves();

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

  // The image `data` lies in, when it leaves the samples out: each wave's
  // bytes are read into a buffer kept from wave to wave while it is written.
  void use_image(const GigImage* image) { image_ = image; }

 private:
  using Key = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
  // A wave (or pair) whose integer PCM goes into its WAV as it is.
  struct PlainSource {
    PlainPcm primary;
    std::optional<PlainPcm> partner;
  };
  std::optional<PlainSource> plain_source(const WaveEntry& primary, const WaveEntry* partner) const;
  ExtractedWave extract(std::int64_t primary_index, const WaveEntry& primary, std::optional<PlainSource> plain,
                        const WaveEntry* partner, const std::string& label);

  std::string_view data_;
  const GigImage* image_ = nullptr;
  // The samples of the wave (and its partner) being written, with an image.
  std::string primary_buffer_, partner_buffer_;
  std::optional<std::string_view> primary_samples_, partner_samples_;
  const std::vector<std::uint64_t>& wave_offsets_;
  const std::map<std::uint64_t, WaveEntry>& wave_pool_;
  std::filesystem::path samples_dir_;  // the staging folder until named
  qm::AtomicBatch& batch_;
  std::function<std::filesystem::path()> samples_folder_;
  bool named_ = false;
  std::size_t uncommitted_ = 0;
  std::set<std::string> used_wav_names_;
  std::map<Key, ExtractedWave> wav_cache_;
  std::set<Key> failed_wave_keys_;
  std::vector<std::string> errors_;
};

}  // namespace qm::formats::gig
