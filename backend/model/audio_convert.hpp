#pragma once
// Sample-file input and output on channel-first 64-bit float audio, peaks,
// normalising gains and stereo channel utilities, bit-depth and sample-rate
// conversion in one call, and resampling of looped samples so that the loop
// seam lands on whole frames at the new rate.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "model/audio_io.hpp"

struct sf_private_tag;
typedef struct sf_private_tag SNDFILE;
struct SF_INFO;

namespace qm::model {

namespace fs = std::filesystem;

// ---- libsndfile names -------------------------------------------------------

// libsndfile's major-format and subtype names without their common prefix
// ("WAV", "AIFF", "PCM_16", "FLOAT", ...); nullopt for unknown codes / names.
std::optional<std::string> sndfile_format_name(int format);
std::optional<std::string> sndfile_subtype_name(int format);
std::optional<int> sndfile_format_code(std::string_view name);
std::optional<int> sndfile_subtype_code(std::string_view name);

// The PCM subtype a file of a lossy sample coding (ADPCM, mu-law, A-law,
// GSM, G.72x) is written at in its place, "PCM_16": coding it again would
// add a second generation of loss. nullopt for any other subtype (the
// stream codings Vorbis, Opus and MPEG are the writers' own business).
std::optional<std::string> pcm_for_coded_subtype(std::string_view subtype);

// What libsndfile's inspection of a file reports.
struct SoundFileInfo {
  int sample_rate = 0;
  int channels = 0;
  std::int64_t frames = 0;
  std::string format;   // major-format name
  std::string subtype;  // subtype name ("" when libsndfile names none)
  int format_code = 0;  // libsndfile's combined format value
};

// Stream information only; no sample is decoded. Throws SoundFileError with
// libsndfile's own message.
SoundFileInfo sound_file_info(const fs::path& path);

// ---- Sample input and output ------------------------------------------------

inline constexpr std::array<std::string_view, 2> FLOAT_SUBTYPES = {"FLOAT", "DOUBLE"};
// Whether a subtype name (any case) stores floats, which keep what lies
// above full scale; every other storage clips it.
bool is_float_subtype(std::string_view subtype);
// The float storage a rewrite into float keeps `subtype` (any case) in:
// "DOUBLE" for doubles, which a float would narrow, "FLOAT" for the rest
// (every integer sample's level, a 24-bit one exactly).
std::string float_storage_for(std::string_view subtype);
inline constexpr double IDENTICAL_CHANNEL_THRESHOLD = 0.0001;

// Frame range and layout of read_int_pcm: frames [start, stop) (stop < 0 means
// to the end); `always_2d` keeps a mono file two-dimensional.
struct PcmReadOptions {
  std::int64_t start = 0;
  std::int64_t stop = -1;
  bool always_2d = false;
};

// The file as integer PCM on the full grid of T (int16 or int32), frame-major
// (frames x channels, or 1-D for mono without always_2d), with its rate.
// Integer files come from libsndfile with the samples in the high bits; float
// files are scaled by max + 1, rounded half to even and clipped.
template <typename T>
std::pair<SampleArray<T>, int> read_int_pcm(const fs::path& path, const PcmReadOptions& options = {});

// Reads up to `frames` frames into `out` (interleaved) and answers how many
// came. Fewer than asked is a file shorter than its header claims (a
// truncated MP3 or FLAC): the frames delivered are kept. Only an error that
// libsndfile reports is one: SoundFileError "Error reading <path>: <error>".
// T is short, int, float or double.
template <typename T>
std::int64_t read_frames_delivered(SNDFILE* file, T* out, std::int64_t frames, const fs::path& path);

struct ChannelFirstRead {
  AudioBuffer<double> audio;
  int sample_rate = 0;
  SoundFileInfo info;
};
// The whole file as channel-first 64-bit floats (a mono file gives one row).
ChannelFirstRead read_channel_first(const fs::path& path);
// The file read as read_channel_first reads it (the same refusals), its
// samples dropped a block at a time: its information, `frames` being what
// was read.
SoundFileInfo read_channel_first_info(const fs::path& path);
// The same samples frame-major (interleaved) into `out`, whose capacity is
// kept: one buffer read file after file pages in no fresh memory. Answers
// the file's information, `frames` being what was read.
SoundFileInfo read_interleaved(const fs::path& path, std::vector<double>& out);

// Frames [start, end) of a file as channel-first 32-bit floats: the values
// read_channel_first gives, narrowed, with `start` and `end` (no end: the
// file's end) clamped to the frames the file delivers as it would clamp
// them; an end at or before the start gives no frames. Only the frames
// before the end are decoded, and no 64-bit copy of the file is made.
struct ChannelFirstSpan {
  AudioBuffer<float> audio;
  int sample_rate = 0;
  std::int64_t start = 0;  // the first frame kept, after clamping
};
ChannelFirstSpan read_channel_first_span(const fs::path& path, std::int64_t start, std::optional<std::int64_t> end);

// Frames of channel-first 32-bit rows (one pointer per channel, from the
// same frame) as interleaved 24-bit little-endian bytes, the ones libsndfile
// writes for them widened to 64 bits with clipping on: scaled to 32 bits,
// rounded half to even, clipped to the edges (NaN to the negative one) and
// the low byte dropped. `out` holds frames * rows.size() * 3 bytes.
void pack_pcm24_clipped(std::span<const float* const> rows, std::size_t frames, unsigned char* out);
// The same bytes as libsndfile's default (non-clipping) writer makes from the
// rows clamped to +-1.0 first: scaled by 2^23 - 1 in 32 bits and rounded
// half to even; NaN, which a clamp leaves, gives 0.
void pack_pcm24_clamped(std::span<const float* const> rows, std::size_t frames, unsigned char* out);

// Writes channel-first audio (`mono_1d` writes its single row as a mono file;
// a one-row buffer is mono anyway). Integer subtypes are scaled by
// 2^(bits-1), rounded half to even and clipped (never wrapped), then placed
// in the high bits of 16- or 32-bit words; other subtypes get 32-bit floats.
// The container follows the extension as libsndfile names its formats
// (".wav", ".aiff", ".flac", ...). Throws SoundFileError / ValueError.
void write_audio(const fs::path& path, const AudioBuffer<double>& audio, double sr,
                 std::optional<std::string_view> subtype);
// The same in the container that libsndfile names `format` ("WAV", "AIFF",
// ...), whatever the path's extension (a temporary, a name without one).
void write_audio_as(const fs::path& path, const AudioBuffer<double>& audio, double sr, std::string_view format,
                    std::optional<std::string_view> subtype);
// The same file made in memory and returned whole (answers that are sent,
// not stored).
std::string encode_audio_as(const AudioBuffer<double>& audio, double sr, std::string_view format,
                            std::optional<std::string_view> subtype);
// A sound file that libsndfile's writer makes in memory: `bytes` is the
// whole file once it is closed. Opening starts it empty but keeps the
// capacity, so one buffer used for file after file pages in no fresh memory.
struct MemorySoundFile {
  std::string bytes;
  std::int64_t pos = 0;
  // sf_open_virtual for SFM_WRITE (null and sf_strerror(nullptr) on failure,
  // as sf_open); the object must outlive the handle.
  SNDFILE* open_for_write(SF_INFO& info);
};
// Fills the block with up to `max_frames` interleaved frames and returns how
// many it gave; 0 ends the audio.
using InterleavedFrameSource = std::function<std::int64_t(std::span<double> block, std::int64_t max_frames)>;
// The same written from a source one block at a time, so audio longer than
// memory is never held whole.
void write_audio_frames_as(const fs::path& path, std::size_t channels, double sr, std::string_view format,
                           std::optional<std::string_view> subtype, const InterleavedFrameSource& source);

// A sound file read a block at a time, as channel-first 64-bit floats with
// the values read_channel_first gives: a file longer than memory is never
// held whole.
class SoundFileBlockReader {
 public:
  explicit SoundFileBlockReader(const fs::path& path);
  ~SoundFileBlockReader();
  SoundFileBlockReader(const SoundFileBlockReader&) = delete;
  SoundFileBlockReader& operator=(const SoundFileBlockReader&) = delete;
  // What the header says (frames as it claims them).
  const SoundFileInfo& info() const { return info_; }
  // The next frames, at most `max_frames`, into `out` (reshaped, its
  // storage kept when large enough); 0 once the file has delivered all it
  // holds, which may be fewer frames than its header claims.
  std::size_t read(AudioBuffer<double>& out, std::size_t max_frames);

 private:
  fs::path path_;
  SoundFileInfo info_;
  struct Open;
  std::unique_ptr<Open> file_;
  std::vector<double> interleaved_;
  bool ended_ = false;
};

// A sound file written a block at a time, with the sample rule of
// write_audio_as (integers scaled, rounded half to even and clipped; float
// otherwise). close() finishes it; a writer destroyed unclosed leaves an
// unfinished file for its caller to remove.
class SoundFileBlockWriter {
 public:
  SoundFileBlockWriter(const fs::path& path, std::size_t channels, double sr, std::string_view format,
                       std::optional<std::string_view> subtype);
  ~SoundFileBlockWriter();
  SoundFileBlockWriter(const SoundFileBlockWriter&) = delete;
  SoundFileBlockWriter& operator=(const SoundFileBlockWriter&) = delete;
  // The next frames from channel-first rows (one pointer per channel).
  void write(std::span<const double* const> rows, std::size_t frames);
  void close();
  std::int64_t frames_written() const { return written_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::int64_t written_ = 0;
};

double peak_amplitude(const AudioBuffer<double>& audio);
double peak_amplitude(std::span<const double> samples);

// Gains in dB that bring each peak to the ceiling ("per_sample") or the
// loudest to it with the levels kept ("preserve_relative"). Peaks that are not
// above zero (or NaN) get 0.0.
std::vector<double> maximize_gain_db(std::span<const double> peaks, std::string_view mode = "per_sample",
                                     double ceiling_db = 0.0);

double channel_difference(const AudioBuffer<double>& audio);
bool channels_are_identical(const AudioBuffer<double>& audio, double threshold = IDENTICAL_CHANNEL_THRESHOLD);
AudioBuffer<double> merge_to_mono(const AudioBuffer<double>& audio);
std::vector<AudioBuffer<double>> split_channels(const AudioBuffer<double>& audio);

// ---- Bit-depth and sample-rate conversion -------------------------------------

struct ConvertOptions {
  std::optional<double> sr_to = std::nullopt;        // absent or 0: no resampling
  std::optional<double> source_bits = std::nullopt;  // both bit depths present, non-zero and
  std::optional<double> target_bits = std::nullopt;  // target < source: dithered reduction
  std::uint64_t seed = 0;
  std::string dither_mode = "tpdf";  // "tpdf" or "shaped"; anything else is "tpdf"
};

struct ConvertResult {
  AudioBuffer<double> audio;
  std::int64_t sample_rate = 0;
  Json report;  // resampled, dithered, dither_mode, source_sample_rate, sample_rate
};

// Resampling first (peak-limited to 1.0 afterwards), then the dithered
// reduction; the result stays normalised, on the target grid when reduced.
ConvertResult convert_audio(const AudioBuffer<double>& audio, double sr_from, const ConvertOptions& options = {});

// ---- Looped resampling ----------------------------------------------------------

// The converted audio and trunc(sr_to). With a loop [start, end) inside the
// audio, the frames before the new loop end come from renderings in which the
// loop keeps repeating, so the converter's filter sees the loop's own
// continuation at the seam. The new loop is [head, edge): edge = round(end *
// r), head = edge - round((end - start) * r), r = trunc(sr_to) / sr_from.
std::pair<AudioBuffer<double>, std::int64_t> resample_looped(
    const AudioBuffer<double>& audio, double sr_from, double sr_to,
    std::optional<std::pair<double, double>> loop = std::nullopt);

}  // namespace qm::model
