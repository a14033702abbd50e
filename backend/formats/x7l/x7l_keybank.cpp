#include "formats/x7l/x7l_keybank.hpp"
#include "model/audio_io.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include <sndfile.h>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/dither.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::x7l {

namespace {

constexpr std::array<std::string_view, 3> EXACT_SUBTYPES = {"PCM_16", "PCM_S8", "PCM_U8"};

bool read_exactly(const std::string& subtype) {
  return std::find(EXACT_SUBTYPES.begin(), EXACT_SUBTYPES.end(), subtype) != EXACT_SUBTYPES.end();
}

[[noreturn]] void no_audio(const std::string& path) { throw X7LExportError(path + " contains no audio"); }

// One channel's samples, `stride` apart from `first`, as a little-endian
// blob in `out` (its storage reused).
void blob_into(std::string& out, const std::int16_t* first, std::size_t frames, std::size_t stride) {
  out.resize(frames * 2);
  char* dst = out.data();
  if constexpr (std::endian::native == std::endian::little) {
    // A sample's own bytes are already little-endian: copied whole, in
    // loops the compiler turns into vector moves (a fixed stride for the
    // usual stereo file). Splitting each sample into bytes took a tenth of
    // the export.
    if (stride == 2) {
      for (std::size_t f = 0; f < frames; ++f) std::memcpy(dst + 2 * f, first + 2 * f, 2);
    } else if (stride == 1) {
      std::memcpy(dst, first, frames * 2);
    } else {
      for (std::size_t f = 0; f < frames; ++f) std::memcpy(dst + 2 * f, first + f * stride, 2);
    }
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    const auto u = static_cast<std::uint16_t>(first[f * stride]);
    const unsigned char bytes[2] = {static_cast<unsigned char>(u & 0xFF), static_cast<unsigned char>(u >> 8)};
    std::memcpy(dst + 2 * f, bytes, 2);
  }
}

void set_blobs(ChannelData& data, const std::int16_t* samples, std::size_t frames, std::size_t channels,
               bool interleaved) {
  data.blobs.resize(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    if (interleaved) {
      blob_into(data.blobs[c], samples + c, frames, channels);
    } else {
      blob_into(data.blobs[c], samples + c * frames, frames, 1);
    }
  }
}

class OpenSound {
 public:
  OpenSound(const std::string& path, SF_INFO& info) : file_(qm::model::open_sound_file(path, &info)) {
    if (file_ == nullptr) {
      throw model::sound_file_error("Error opening " + qm::quoted(path) + ": " + sf_strerror(nullptr), nullptr, true);
    }
  }
  ~OpenSound() { sf_close(file_); }
  OpenSound(const OpenSound&) = delete;
  OpenSound& operator=(const OpenSound&) = delete;
  SNDFILE* get() const { return file_; }

 private:
  SNDFILE* file_;
};

// 8- and 16-bit files as libsndfile's 16-bit reading gives them (it widens
// 8-bit samples), through the caller's interleaved buffer.
void read_exact_pcm(const std::string& path, OpenSound& file, const SF_INFO& info, ChannelData& data,
                    std::vector<std::int16_t>& scratch) {
  const auto channels = static_cast<std::size_t>(info.channels);
  scratch.resize(static_cast<std::size_t>(info.frames) * channels);
  const std::int64_t got =
      model::read_frames_delivered(file.get(), reinterpret_cast<short*>(scratch.data()), info.frames, path);
  data.sample_rate = info.samplerate;
  data.frames = got;
  data.channels = info.channels;
  if (got == 0) no_audio(path);
  set_blobs(data, scratch.data(), static_cast<std::size_t>(got), channels, true);
}

void read_reduced_pcm(const std::string& path, const qm::Json& down, const qm::Json& up, ChannelData& data) {
  model::ChannelFirstRead read = model::read_channel_first(path);
  AudioBuffer<double>& audio = read.audio;
  data.sample_rate = read.sample_rate;
  data.frames = static_cast<std::int64_t>(audio.frames());
  data.channels = static_cast<std::int64_t>(audio.channels());
  if (audio.frames() == 0) no_audio(path);
  double peak = 0.0;
  const std::size_t total = audio.channels() * audio.frames();
  double* samples = audio.data();
  for (std::size_t i = 0; i < total; ++i) peak = std::max(peak, std::fabs(samples[i]));
  data.lowered_db = 0.0;
  if (peak > 1.0) {
    for (std::size_t i = 0; i < total; ++i) samples[i] /= peak;
    data.lowered_db = -20.0 * std::log10(peak);
  }
  const model::Int16Result reduced = model::reduce_to_int16(audio, static_cast<double>(read.sample_rate), down, up);
  audio = AudioBuffer<double>();  // the doubles are no longer needed while the blobs are made
  set_blobs(data, reduced.data.data(), static_cast<std::size_t>(data.frames), static_cast<std::size_t>(data.channels),
            false);
  const qm::Json* dither = qm::find_key(reduced.report, "dither");
  if (dither != nullptr && dither->is_string()) data.dither = dither->get<std::string>();
}

// A region value read as a real, as the key-bank rules read it: anything
// empty or unreadable is 0.0.
double real_or_zero(const qm::Json* value) {
  if (value == nullptr || !qm::truthy(*value)) return 0.0;
  try {
    return qm::strict_real(*value);
  } catch (const qm::Error&) {
    return 0.0;
  }
}

// The name the refusals give a region: its file's last path component.
std::string region_file_name(const qm::Json& region) {
  for (std::string_view key : {"absolute_path", "sample"}) {
    const qm::Json* value = qm::find_key(region, key);
    if (value != nullptr && value->is_string() && !value->get<std::string>().empty()) {
      const std::string name = qm::last_component(value->get<std::string>());
      if (!name.empty()) return name;
    }
  }
  return "region";
}

void require_finite(const qm::Json& region, std::string_view what, double value) {
  if (!std::isfinite(value)) {
    throw X7LExportError(fmt::format("{}: {} is not a finite number", region_file_name(region), what));
  }
}

// "X, else Y": the value of X whenever the region holds X (null included),
// Y only when X is absent.
const qm::Json& either(const qm::Json& region, std::string_view x, std::string_view y) {
  static const qm::Json absent;
  if (const qm::Json* v = qm::find_key(region, x)) return *v;
  if (const qm::Json* v = qm::find_key(region, y)) return *v;
  return absent;
}

const qm::Json& field(const qm::Json& region, std::string_view key) {
  static const qm::Json absent;
  const qm::Json* v = qm::find_key(region, key);
  return v == nullptr ? absent : *v;
}

std::pair<std::int64_t, std::int64_t> ordered_pair(std::int64_t low, std::int64_t high) {
  return high < low ? std::pair{high, low} : std::pair{low, high};
}

void put_u32(std::string& out, std::size_t at, std::int64_t value, std::string_view what) {
  if (value < 0 || value > std::int64_t{0xFFFFFFFF}) {
    throw qm::ValueError(fmt::format("Key-bank {} {} does not fit an unsigned 32-bit field", what, value));
  }
  const auto u = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

struct LoopFields {
  std::uint8_t mode = 1;
  std::int64_t start = 0, end = 0;
};

// The first frame played: the trim start, or the region's offset when no
// trim start is set and the trim was not baked into the audio.
std::int64_t play_start(const qm::Json& region, std::int64_t frames, std::int64_t trim_start) {
  qm::Json start = trim_start;
  bool trim_set = false;
  for (std::string_view key : model::TRIM_START_KEYS) {
    const qm::Json* v = qm::find_key(region, key);
    trim_set = trim_set || (v != nullptr && !v->is_null());
  }
  const qm::Json& offset = field(region, "offset");
  if (!trim_set && !offset.is_null() && !model::trim_baked_in(region)) start = offset;
  return model::clip_int(start, 0, std::max<std::int64_t>(frames - 1, 0), std::int64_t{0});
}

LoopFields loop_fields(const qm::Json& region, std::int64_t frames, std::int64_t trim_end, bool* loop_dropped) {
  const qm::Json& raw_start = field(region, "loop_start");
  const qm::Json& raw_end = field(region, "loop_end");
  LoopFields loop;
  if (model::canonical_loop_mode(field(region, "loop_mode"), raw_start, raw_end) != "loop_off") {
    const std::int64_t start = std::max<std::int64_t>(0, qm::strict_int(raw_start));
    const std::int64_t end = std::min(qm::strict_int(raw_end), std::max<std::int64_t>(frames - 1, 0));
    // A loop that would start at or past the last frame plays nothing a
    // device can repeat: the sample is written as a one-shot instead.
    if (start < end) return {0, start, end};
    if (loop_dropped != nullptr) *loop_dropped = true;
  }
  loop.end = std::max<std::int64_t>(trim_end - 1, 0);
  return loop;
}

}  // namespace

ChannelPlan plan_wav_channels(const std::string& path) {
  const model::SoundFileInfo info = model::sound_file_info(path);
  if (info.frames <= 0) no_audio(path);
  ChannelPlan plan;
  plan.channels = info.channels;
  plan.sample_rate = info.sample_rate;
  plan.frames = info.frames;
  plan.source_subtype = info.subtype;
  plan.converted_to_16bit = !read_exactly(info.subtype);
  return plan;
}

ChannelData read_wav_channels(const std::string& path, const qm::Json& down, const qm::Json& up) {
  ChannelData data;
  std::vector<std::int16_t> scratch;
  read_wav_channels_into(path, down, up, data, scratch);
  return data;
}

void read_wav_channels_into(const std::string& path, const qm::Json& down, const qm::Json& up, ChannelData& data,
                            std::vector<std::int16_t>& scratch) {
  SF_INFO info{};
  OpenSound file(path, info);
  data.source_subtype = model::sndfile_subtype_name(info.format).value_or("");
  data.converted_to_16bit = !read_exactly(data.source_subtype);
  data.dither.reset();
  data.lowered_db = 0.0;
  if (!data.converted_to_16bit) {
    read_exact_pcm(path, file, info, data, scratch);
    return;
  }
  read_reduced_pcm(path, down, up, data);
}

std::int64_t db_to_level(const qm::Json& volume) {
  const double db = real_or_zero(&volume);
  if (std::isnan(db)) return 127;
  if (db <= -96.0) return 0;
  // Every volume above 0 dB gives 127; holding it at +20 dB first keeps a
  // huge but finite volume from overflowing the power.
  return model::clip_int(qm::Json(127.0 * std::pow(10.0, std::min(db, 20.0) / 20.0)), 0, 127, std::int64_t{127});
}

// The fine tuning field's step.
constexpr double FINE_STEP_CENTS = 1.5625;

KeybankMoves keybank_moves(const qm::Json& region) {
  KeybankMoves moves;
  const double volume = real_or_zero(qm::find_key(region, "volume"));
  // Level 127 is 0 dB, the next one down 0.07 dB below it; level 1 is
  // -42.1 dB, and below half of it the key bank is silent.
  if (std::isfinite(volume)) {
    moves.louder = volume > -10.0 * std::log10(126.0 / 127.0);
    moves.silenced = volume > -96.0 && db_to_level(qm::Json(volume)) == 0;
  }
  const double tune = model::tune_semitones(region);
  if (std::isfinite(tune)) {
    const double coarse = std::trunc(tune) +
                          std::trunc(std::nearbyint((tune - std::trunc(tune)) * 100.0 / FINE_STEP_CENTS) / 64.0);
    moves.detuned = coarse < -64.0 || coarse > 63.0;
  }
  return moves;
}

std::int64_t scale_to_pan(const qm::Json& pan) {
  const double value = real_or_zero(&pan);
  return model::clip_int(qm::Json(64.0 + value * 0.63), 0, 127, std::int64_t{64});
}

std::string build_keybank(const qm::Json& region, std::int64_t channels, std::int64_t sample_rate, std::int64_t frames,
                          std::int64_t sample_number, bool* loop_dropped) {
  const double volume = real_or_zero(qm::find_key(region, "volume"));
  const double pan = real_or_zero(qm::find_key(region, "pan"));
  const double tune = model::tune_semitones(region);
  require_finite(region, "tune", tune);
  require_finite(region, "volume", volume);
  require_finite(region, "pan", pan);

  std::string out(KEYBANK_SIZE, '\0');
  const auto [key_low, key_high] =
      ordered_pair(model::clip_int(either(region, "lokey", "low_key"), 0, 127, std::int64_t{0}),
                   model::clip_int(either(region, "hikey", "high_key"), 0, 127, std::int64_t{127}));
  const auto [vel_low, vel_high] =
      ordered_pair(model::clip_int(either(region, "lovel", "low_vel"), 0, 127, std::int64_t{1}),
                   model::clip_int(either(region, "hivel", "high_vel"), 0, 127, std::int64_t{127}));
  out[0] = static_cast<char>(key_low);
  out[1] = static_cast<char>(key_high);
  out[2] = static_cast<char>(vel_low);
  out[3] = static_cast<char>(vel_high);
  out[4] = static_cast<char>(db_to_level(volume));
  out[5] = static_cast<char>(scale_to_pan(pan));
  out[8] = static_cast<char>(model::clip_int(either(region, "pitch_keycenter", "root_key"), 0, 127, std::int64_t{60}));
  // The fine field steps by 1.5625 cents: a tuning whose cents round to a
  // whole semitone is written as that semitone, where the fine field's top
  // (+98.4 c) would leave it up to 1.6 c flat.
  double coarse = std::trunc(tune);
  double steps = std::nearbyint((tune - coarse) * 100.0 / FINE_STEP_CENTS);
  if (std::fabs(steps) >= 64.0) {
    coarse += steps > 0 ? 1.0 : -1.0;
    steps = 0.0;
  }
  out[9] = static_cast<char>(model::clip_int(qm::Json(64.0 + coarse), 0, 127, std::int64_t{64}));
  out[10] = static_cast<char>(model::clip_int(qm::Json(64.0 + steps), 0, 127, std::int64_t{64}));
  out[11] = static_cast<char>(model::clip_int(qm::Json(channels), 1, 8, std::int64_t{1}));
  out[14] = static_cast<char>(WAVE_FORMAT_16BIT_LINEAR);

  const auto [trim_start, trim_end] = model::region_trim(region, frames);
  const LoopFields loop = loop_fields(region, frames, trim_end, loop_dropped);
  out[15] = static_cast<char>(loop.mode);
  out[18] = static_cast<char>(loop.start % 16);
  put_u32(out, 36, sample_rate, "sample rate");
  put_u32(out, 40, play_start(region, frames, trim_start), "play start");
  put_u32(out, 44, loop.start / 16, "loop start");
  put_u32(out, 48, loop.end, "loop end");
  put_u32(out, 56, sample_number, "sample number");
  put_u32(out, 60, frames, "sample count");
  return out;
}

}  // namespace qm::formats::x7l
