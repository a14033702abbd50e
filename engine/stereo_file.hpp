#pragma once
// Audio files to and from the engine's working form: interleaved stereo
// 32-bit float at a given rate. Decoding is libsndfile's (WAV, AIFF, FLAC,
// CAF, Ogg, ...); a mono file is copied to both sides and a file with more
// than two channels keeps its first two; rate conversion is libsoxr's
// very-high-quality recipe. Every failure is a false result with one English
// sentence in `error`; nothing throws.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clip_meter.hpp"

namespace qm::audio {

// Longest audio a load accepts, in seconds at the target rate.
inline constexpr double MAX_LOAD_SECONDS = 600.0;

// Decodes `path` at `target_rate` (8,000..384,000 Hz). `source_rate`, when
// given, receives the file's own rate (48,000 when it reports none). The
// length limit holds for the file's reported length and again while frames
// arrive, so a file that misreports its length cannot fill memory.
bool load_stereo(const std::string& path, double target_rate, std::vector<float>& audio, std::string& error,
                 double* source_rate = nullptr);

// load_stereo for the voice sample cache: the audio arrives at `rate`, so
// the ratio is always 1.0.
bool load_stereo_for_voice(const std::string& path, double rate, std::vector<float>& audio, std::string& error,
                           double& rate_ratio);

// Writes `audio` (at `data_rate`) as a 24-bit stereo WAV at `file_rate`,
// converting the rate when the two differ; samples round to nearest and clip
// to the 24-bit range. The file appears whole or not at all: a temporary in
// the target's folder replaces the path only after a complete write.
bool save_stereo_24(const std::string& path, double file_rate, double data_rate, const std::vector<float>& audio,
                    std::string& error);

// load_stereo block by block, for audio that is to be worked on while the
// rest of the file still decodes: open checks what load_stereo checks before
// reading (with the same texts), stream hands every decoded block to `sink`
// (false from the sink stops it) and fails as load_stereo does; a file with
// no frames fails there too.
class StereoSource {
 public:
  StereoSource();
  ~StereoSource();
  StereoSource(const StereoSource&) = delete;
  StereoSource& operator=(const StereoSource&) = delete;

  bool open(const std::string& path, double target_rate, std::string& error, double* source_rate = nullptr);
  bool stream(const std::function<bool(const float* data, std::size_t frames)>& sink, std::string& error);
  // The frames at the target rate that the header promises (0 when unknown).
  std::size_t estimated_frames() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// save_stereo_24 block by block, into a descriptor the caller opened for
// reading and writing at offset 0 (the temporary of an atomic write): the
// same header, conversion and rounding, the same texts on failure. The
// kernel is asked to start writing back as the file grows, so the sync
// before the rename finds little left.
// The sentence a writer refuses audio with when `count` of its samples are
// no number (NaN or infinity), and whether an error is that sentence.
std::string nonfinite_refusal_text(std::int64_t count);
bool is_nonfinite_refusal(const std::string& error);

class StereoWav24Writer {
 public:
  StereoWav24Writer();
  ~StereoWav24Writer();
  StereoWav24Writer(const StereoWav24Writer&) = delete;
  StereoWav24Writer& operator=(const StereoWav24Writer&) = delete;

  bool open(int fd, double file_rate, double data_rate, std::string& error);
  bool write(const float* data, std::size_t frames, std::string& error);
  bool finish(std::string& error);
  // The overs the 24-bit samples clipped, of everything written since open.
  const ClipMeter& clip() const { return clip_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  ClipMeter clip_;
};

// Removes, in the folder of `target`, the temporaries that a killed write
// left there (the shared atomic writer's, and the ".qmtmp-" ones of earlier
// versions of this program) once they are a minute old and no live writer
// holds them. Every write of this program into a folder sweeps it first, so
// a kill at any moment leaves debris only until the next write there.
void sweep_abandoned_writes(const std::string& target) noexcept;

}  // namespace qm::audio
