#pragma once
// Audio files to and from the engine's working form: interleaved stereo
// 32-bit float at a given rate. Decoding is libsndfile's (WAV, AIFF, FLAC,
// CAF, Ogg, ...); a mono file is copied to both sides and a file with more
// than two channels keeps its first two; rate conversion is libsoxr's
// very-high-quality recipe. Every failure is a false result with one English
// sentence in `error`; nothing throws.
#include <string>
#include <vector>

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

// Removes, in the folder of `target`, the temporaries that a killed write
// left there (the shared atomic writer's, and the ".qmtmp-" ones of earlier
// versions of this program) once they are a minute old and no live writer
// holds them. Every write of this program into a folder sweeps it first, so
// a kill at any moment leaves debris only until the next write there.
void sweep_abandoned_writes(const std::string& target) noexcept;

}  // namespace qm::audio
