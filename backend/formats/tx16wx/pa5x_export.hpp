#pragma once
// What makes a sample safe for the Korg Pa5X arranger: which WAV files may be
// used as they are, the preparation of audio that may not (two channels at
// most, 44100 Hz, dithered 16-bit), the loop a written sample keeps, one
// record per written sample, and the check of a whole set against name
// collisions and the instrument's sample memory.
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "model/audio_io.hpp"

namespace qm::formats::tx16wx {

inline constexpr int PA5X_TARGET_SAMPLE_RATE = 44100;
inline constexpr std::int64_t PA5X_BYTES_PER_SAMPLE = 2;

// What a WAV may be to be used as it is: these rates, one or two channels,
// 16 or 24-bit PCM; the program export's own sources may be any of the
// uncompressed subtypes, its 16-bit copy converts them.
inline constexpr std::array<int, 2> SAFE_DEFAULT_SAMPLE_RATES = {44100, 48000};
inline constexpr std::array<int, 2> SAFE_DEFAULT_CHANNELS = {1, 2};
inline constexpr std::array<std::string_view, 2> SAFE_DEFAULT_SUBTYPES = {"PCM_16", "PCM_24"};
inline constexpr std::array<std::string_view, 7> TXPROG_SOURCE_SUBTYPES = {"PCM_S8", "PCM_U8", "PCM_16", "PCM_24",
                                                                           "PCM_32", "FLOAT",  "DOUBLE"};

// The default sample-memory limit in MB, read once from the environment
// variable PA5X_SAFE_PCM_LIMIT_MB (0.0 when unset; a text that is not a
// number also gives 0.0, no limit, with one log line naming the variable).
double pa5x_safe_pcm_limit_mb();
// The same from a given text (nullopt: unset).
double parse_pa5x_pcm_limit(const std::optional<std::string>& text);

// The output rate the TX16Wx program export picks for a source rate.
int txprog_output_rate(double sample_rate);

// (true, nullopt) when the WAV file may be used unchanged, else false and
// the reason. Reads only the header; never throws for an unreadable file.
std::pair<bool, std::optional<std::string>> validate_wav_format_default(const std::filesystem::path& path,
                                                                        bool any_depth = false);
// True exactly for a readable file refused for its sample rate alone.
bool wav_needs_only_rate_conversion(const std::filesystem::path& path, bool any_depth = false);

std::int64_t estimate_pcm_bytes(std::int64_t frame_count, std::int64_t channels,
                                std::int64_t bytes_per_sample = PA5X_BYTES_PER_SAMPLE);

struct Pa5xAudio {
  // frames x channels (always two dimensions), row-major.
  model::SampleArray<std::int16_t> pcm16;
  double sample_rate = 0.0;
  std::vector<std::string> warnings;
};

// Frame-major audio at `sample_rate` moved to 44100 Hz as the Pa5X step
// does it before its 16-bit reduction: above 44100 Hz a 127-tap Kaiser
// (beta 8) windowed-sinc low-pass whose edges repeat the first and last
// frames (a constant stays constant to its ends), then linear interpolation
// onto max(1, round_half_even(N / sr * 44100)) points from the first to the
// last frame. Unchanged at 44100 Hz or for fewer than two frames.
model::SampleArray<double> pa5x_resample(const model::SampleArray<double>& audio, double sample_rate);

// Frame-major audio (1-D mono or frames x channels, full scale +-1.0) made
// Pa5X-safe. `down`/`up` are the playback transposition in semitones and
// choose the dither. The dither report is appended to `reports` when given.
// ValueError for non-finite audio (from the 16-bit reduction).
Pa5xAudio sanitize_audio_for_pa5x(const model::SampleArray<double>& audio, double sample_rate, const Json& down = 0,
                                  const Json& up = 0, Json* reports = nullptr);

struct Pa5xLoop {
  bool ok = false;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::optional<std::string> warning;
};

// Keeps a loop unchanged or disables it with the reason; never moves a point.
Pa5xLoop validate_and_clamp_loop(const Json& loop_start, const Json& loop_end, std::int64_t frame_count,
                                 std::int64_t min_loop_frames = 32);

struct Pa5xSampleFields {
  Json sample_id;
  Json sample_name;
  Json source_path;
  Json final_export_path;
  Json sample_rate;
  Json bit_depth;
  Json pcm_format;
  std::int64_t channels = 0;
  std::int64_t frame_count = 0;
  std::optional<double> duration;
  Json file_size_bytes;
  Json loop_start;
  Json loop_end;
  Json sample_start;
  std::vector<std::string> warnings;
};

// The 22-key record of one written sample; musical fields from `region`.
Json build_pa5x_sample_entry(const Pa5xSampleFields& fields, const Json& region);

// Checks one export's sample records for duplicate names and for a total
// above the limit (`limit_mb` null: the environment's default; 0 or less:
// no size check), printing the diagnostics under "[PA5X PREFLIGHT]".
// KeyError when a record lacks one of the four keys it sums over.
Json run_pa5x_preflight(const Json& entries, const Json& limit_mb = nullptr, std::size_t top_n = 20);

// The same check made as the records come, each read once and let go: an
// export of thousands of waves holds a name and its ids per sample and the
// largest few, not every record until its last wave is written. `add`
// raises the KeyError at the record that lacks a key; `finish` prints what
// run_pa5x_preflight prints (without the per-sample lines of the debug
// level, which need the records) and answers its report.
class Pa5xPreflightTally {
 public:
  explicit Pa5xPreflightTally(std::size_t top_n = 20) : top_n_(top_n) {}
  void add(const Json& entry);
  Json finish(const Json& limit_mb = nullptr);

 private:
  friend Json run_pa5x_preflight(const Json&, const Json&, std::size_t);
  Json finish(const Json& limit_mb, bool heading);
  struct Sized {
    std::string name;
    Json name_value;
    std::int64_t bytes;
  };
  std::size_t top_n_;
  std::size_t count_ = 0;
  std::size_t warned_ = 0;
  std::int64_t total_ = 0;
  std::vector<std::pair<std::string, std::int64_t>> per_category_;
  // Each name with its ids in the order first met; the index finds a name
  // again without a walk over every earlier one.
  std::deque<std::pair<std::string, Json>> names_;
  std::unordered_map<std::string_view, std::size_t> name_index_;
  // The largest records so far, largest first, earlier first among equals.
  std::vector<Sized> largest_;
};

}  // namespace qm::formats::tx16wx
