#pragma once
// A region's audio file as the 16-bit waves a Medeli voice or kit stores:
// the exported span and loop settled on the source's frames, the rate
// brought to 44.1 kHz (a kit keeps 44.1 or 48 kHz), a full-scale guard, cut
// fades where the region asks for them and a dither chosen by how far the
// wave will be transposed. A 16-bit file that needs neither a conversion nor
// a fade passes bit for bit and never goes through floating point.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "model/audio_convert.hpp"

namespace qm::formats::medeli {

using FrameLoop = std::optional<std::pair<std::int64_t, std::int64_t>>;

// The audio of one region, at the wave's rate, over the whole file.
struct PreparedSample {
  // One channel (mono) or two (left, then right), each contiguous.
  std::vector<std::vector<std::int16_t>> channels;
  std::int64_t start = 0;  // first frame of the exported span
  std::int64_t end = 0;    // one past its last frame
  FrameLoop loop;          // absolute frames of `channels`
  // source_sample_rate, source_subtype, resampled, dithered, dither,
  // sample_rate, [normalized_db], [dither_policy, dither_down, dither_up,
  // dither_seed], in this order.
  qm::Json report;
};

// The audio the region plays, read from `path`. `keep_rate` keeps the
// file's own rate (the kit's rates), `one_shot` tells the dither choice that
// the wave plays at one pitch. Refusals (VoiExportError): "<file name>
// contains no audio", "<name>: sample rate <rate> is outside 1000-768000
// Hz" and "<name>: the sample is too long for the format", all before a
// sample is read, and "<name>: loop points lie outside the audio". A loop
// point that does not convert fails with the conversion's error, non-finite
// samples with the reduction's own.
PreparedSample prepare(const qm::Json& region, const std::filesystem::path& path, bool keep_rate = false,
                       bool one_shot = false);

// A region's audio file opened once: what its header says is known before
// a sample is read, and the samples then come from the same open file, so
// a builder that needs the header first opens each source a single time.
// Opening fails with SoundFileError as sound_file_info does.
class SourceFile {
 public:
  explicit SourceFile(const std::filesystem::path& path);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  const qm::model::SoundFileInfo& info() const { return info_; }
  SNDFILE* handle() const { return file_; }

 private:
  std::filesystem::path path_;
  SNDFILE* file_ = nullptr;
  qm::model::SoundFileInfo info_;
};

// prepare() on a source already open. Its samples are read to the end, so a
// SourceFile is prepared once.
PreparedSample prepare(const qm::Json& region, SourceFile& source, bool keep_rate = false, bool one_shot = false);

// The buffer divided by its peak over frames [kept.first, kept.second) (the
// whole buffer when none) when that peak is above full scale, the gain
// recorded in the report as normalized_db; then clipped to +-1.0.
void guard_full_scale(qm::AudioBuffer<double>& audio, qm::Json& report,
                      std::optional<std::pair<std::int64_t, std::int64_t>> kept = std::nullopt);

// One prepared channel as the stored wave and its loop, in frames of the wave.
struct WaveFrom {
  std::vector<std::int16_t> wave;
  std::int64_t loop_start = 0;
  std::int64_t loop_end = 0;
};
// A looping wave runs from `start` to the loop end and goes on with
// GUARD_FRAMES frames taken cyclically from the loop; a loop of at most
// ONE_SHOT_LOOP_FRAMES frames is first played through whole periods more,
// until it is longer, as a shorter one reads as a one-shot; a one-shot runs from
// `start` to `end` (cut at the channel's end) with 2 * ONE_SHOT_TAIL silent
// frames, looped over the first ONE_SHOT_TAIL of them.
WaveFrom wave_from(std::span<const std::int16_t> channel, std::int64_t start, std::int64_t end, FrameLoop loop);
// The same wave made in the channel's own memory: a builder that is done
// with the prepared channel stores it without copying it. prepare() leaves
// room behind every channel for the longest tail, so the tail is added in
// place.
WaveFrom wave_from(std::vector<std::int16_t>&& channel, std::int64_t start, std::int64_t end, FrameLoop loop);

// Reduction records are sample reports with the region's name in front
// ("region"). "<total> sample(s) reduced to 16-bit with dither (<name> xN,
// ...)", most used first, then by name; nullopt when nothing was dithered.
std::optional<std::string> dither_summary(const std::vector<qm::Json>& reductions);
// "<n> sample(s) above full scale were lowered to it (<gain>, or <most> to
// <least>)." over the records a float source above full scale was lowered
// in ("normalized_db"); nullopt when none was.
std::optional<std::string> lowered_summary(const std::vector<qm::Json>& reductions);
// The same two lines over records read one at a time, so that a builder of
// tens of thousands of them holds only what the lines count.
class ReductionLines {
 public:
  void add(const qm::Json& reduction);
  std::optional<std::string> dither_summary() const;
  std::optional<std::string> lowered_summary() const;

 private:
  std::map<std::string, std::int64_t> dither_counts_;
  std::int64_t dithered_ = 0;
  std::vector<double> lowered_;
};
// {summary, waves: [{region, dither, down, up}] for each dithered record}.
qm::Json dither_report(const std::vector<qm::Json>& reductions);
// The entry of `waves` for one record; nullopt for a record not dithered.
std::optional<qm::Json> dithered_wave(const qm::Json& reduction);
// The part of a reduction record that the three above read (its region,
// dither and level entries), for a builder that keeps many; nullopt for a
// record they read nothing of (neither dithered nor lowered).
std::optional<qm::Json> summarised_reduction(const qm::Json& record);

}  // namespace qm::formats::medeli
