#pragma once
// The sample side of the X7L writer: a project sample file as 16-bit PCM, one
// byte string per channel, and the 64-byte MONTAGE key-bank record that maps
// one such channel from the region that plays it. The records read back
// through the reader's parse_keybank field for field.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace qm::formats::x7l {

// Every refusal of the X7L writer: one complete sentence for the user.
class X7LExportError : public qm::Error {
 public:
  using qm::Error::Error;
};

inline constexpr std::size_t KEYBANK_SIZE = 64;
inline constexpr std::uint8_t WAVE_FORMAT_16BIT_LINEAR = 5;

// What read_wav_channels will give for a file, from its header alone.
struct ChannelPlan {
  std::int64_t channels = 0, sample_rate = 0, frames = 0;
  std::string source_subtype;
  bool converted_to_16bit = false;
};
// X7LExportError "<path> contains no audio" for a file of no frames; the
// sample-file library's error for a file it cannot open.
ChannelPlan plan_wav_channels(const std::string& path);

struct ChannelData {
  std::int64_t channels = 0, sample_rate = 0, frames = 0;
  std::vector<std::string> blobs;  // one per channel: frames x int16 little-endian
  std::string source_subtype;
  bool converted_to_16bit = false;
  std::optional<std::string> dither;
  double lowered_db = 0.0;  // the gain that brought a source above full scale down to it (0: none)
};
// The whole file as 16-bit PCM: 8- and 16-bit files exactly, everything else
// through the 16-bit reduction (scaled down first when it peaks above full
// scale), whose dither `down` and `up` (semitones of transposition) choose.
ChannelData read_wav_channels(const std::string& path, const qm::Json& down = 0, const qm::Json& up = 0);
// The same into `data`, reusing the storage of its blobs and of `scratch`:
// a caller reading file after file pages in no fresh memory for each.
void read_wav_channels_into(const std::string& path, const qm::Json& down, const qm::Json& up, ChannelData& data,
                            std::vector<std::int16_t>& scratch);

// The key-bank record of one channel of a sample of `channels` channels and
// `frames` frames played by `region`. A loop that starts at or past the last
// frame is written as a one-shot and `*loop_dropped` is set (when given).
// X7LExportError for a tuning, volume or pan that is not a finite number.
std::string build_keybank(const qm::Json& region, std::int64_t channels, std::int64_t sample_rate, std::int64_t frames,
                          std::int64_t sample_number, bool* loop_dropped = nullptr);

// A region volume in dB as a key-bank level 0..127 (0 dB = 127).
std::int64_t db_to_level(const qm::Json& volume);

// What a key bank holds of a region further than half its step from what
// the region asks (the nearest value within its range is always written):
// a volume above 0 dB, one too quiet for level 1 (written silent), a tuning
// past the coarse field's -64 to +63 semitones.
struct KeybankMoves {
  bool louder = false, silenced = false, detuned = false;
};
KeybankMoves keybank_moves(const qm::Json& region);
// A region pan, -100 full left .. 100 full right, as a key-bank pan 0..127.
std::int64_t scale_to_pan(const qm::Json& pan);

}  // namespace qm::formats::x7l
