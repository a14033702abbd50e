#include "formats/gig/gig_extract.hpp"

#include <sndfile.h>

#include <cstring>
#include <exception>

#include "common/audio_buffer.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/extracted_wav.hpp"

namespace qm::formats::gig {

namespace fs = std::filesystem;

namespace {

constexpr double INT32_SCALE = 2147483648.0;  // libsndfile's left-aligned full scale
constexpr std::size_t COMMIT_GROUP = 64;
// Waves held open in the staging folder before the samples folder is named
// regardless (each holds a descriptor until the commit).
constexpr std::size_t MAX_STAGED = 256;

// Samples of one wave as decoded: integers left-aligned in 32 bits (exact)
// or doubles, frame-major.
struct Audio {
  std::int64_t frames = 0;
  int channels = 0;
  bool integer = false;
  std::vector<std::int32_t> ints;
  std::vector<double> doubles;

  static Audio of(DecodedWave&& w) {
    Audio a;
    a.frames = w.frames;
    a.channels = w.channels;
    a.integer = w.is_integer();
    a.ints = std::move(w.ints);
    a.doubles = std::move(w.doubles);
    return a;
  }
  double at(std::size_t i) const { return integer ? ints[i] / INT32_SCALE : doubles[i]; }
  void make_doubles() {
    if (!integer) return;
    doubles.resize(ints.size());
    for (std::size_t i = 0; i < ints.size(); ++i) doubles[i] = ints[i] / INT32_SCALE;
    ints.clear();
    integer = false;
  }
};

// Two mono waves of one length as one stereo wave, channel 1 the primary.
Audio join_pair(Audio primary, Audio partner) {
  Audio out;
  out.frames = primary.frames;
  out.channels = 2;
  out.integer = primary.integer && partner.integer;
  if (!out.integer) {
    primary.make_doubles();
    partner.make_doubles();
  }
  const auto n = static_cast<std::size_t>(primary.frames);
  if (out.integer) {
    out.ints.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      out.ints[2 * i] = primary.ints[i];
      out.ints[2 * i + 1] = partner.ints[i];
    }
  } else {
    out.doubles.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      out.doubles[2 * i] = primary.doubles[i];
      out.doubles[2 * i + 1] = partner.doubles[i];
    }
  }
  return out;
}

// Writes through the open descriptor, which stays open (the batch syncs it).
void write_through_sndfile(int fd, const Audio& audio, int rate, int subtype_code) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = audio.channels;
  info.format = SF_FORMAT_WAV | subtype_code;
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (file == nullptr)
    throw model::SoundFileError(std::string("Error opening WAV for writing: ") + sf_strerror(nullptr));
  sf_count_t done = 0;
  if (audio.integer) done = sf_writef_int(file, audio.ints.data(), audio.frames);
  else done = sf_writef_double(file, audio.doubles.data(), audio.frames);
  const std::string error = done == audio.frames ? std::string() : sf_strerror(file);
  const int closed = sf_close(file);
  if (!error.empty()) throw model::SoundFileError("Error writing WAV: " + error);
  if (closed != 0) throw model::SoundFileError(std::string("Error closing WAV: ") + sf_error_number(closed));
}

// The wave in `subtype` (16-bit PCM when there is none). Integer samples
// into an integer subtype go to libsndfile as they are, float samples into a
// float subtype likewise: nothing passes through a rescaling.
void write_wave(AtomicBatch& batch, const fs::path& path, Audio audio, int rate,
                const std::optional<std::string>& subtype) {
  const std::string name = subtype.value_or("PCM_16");
  const auto code = model::sndfile_subtype_code(name);
  if (!code) throw qm::ValueError("Invalid subtype: " + quoted(name));
  const bool float_out = name == "FLOAT" || name == "DOUBLE";
  if (float_out || audio.integer) {
    if (float_out) audio.make_doubles();
    batch.write_fd(path, [&](int fd) { write_through_sndfile(fd, audio, rate, *code); });
    return;
  }
  // Floating-point samples into integer PCM (a pair of one integer and one
  // float wave): the system's one rule (scaled, rounded half to even,
  // clipped), which writes by name, so this rare file is replaced on its own.
  atomic_write_with(path, [&](const fs::path& tmp) {
    AudioBuffer<double> buffer(static_cast<std::size_t>(audio.channels), static_cast<std::size_t>(audio.frames));
    for (std::size_t f = 0; f < static_cast<std::size_t>(audio.frames); ++f)
      for (std::size_t c = 0; c < static_cast<std::size_t>(audio.channels); ++c)
        buffer.at(c, f) = audio.at(f * static_cast<std::size_t>(audio.channels) + c);
    model::write_audio_as(tmp, buffer, rate, "WAV", name);
  });
}

// Integer PCM that needs no conversion: its bytes go into the WAV as they
// are in the file (a pair interleaved), which is what decoding and writing
// them back gives, without the two passes through every sample.
void write_plain(AtomicBatch& batch, const fs::path& path, const PlainPcm& primary, const PlainPcm* partner) {
  const auto code = model::sndfile_subtype_code(primary.subtype);
  if (!code) throw qm::ValueError("Invalid subtype: " + quoted(primary.subtype));
  std::string joined;
  std::string_view bytes = primary.bytes;
  if (partner != nullptr) {
    const auto width = static_cast<std::size_t>(primary.sample_bytes);
    joined.resize(2 * bytes.size());
    for (std::size_t i = 0, o = 0; i < bytes.size(); i += width, o += 2 * width) {
      std::memcpy(joined.data() + o, bytes.data() + i, width);
      std::memcpy(joined.data() + o + width, partner->bytes.data() + i, width);
    }
    bytes = joined;
  }
  batch.write_fd(path, [&](int fd) {
    SF_INFO info{};
    info.samplerate = primary.sample_rate;
    info.channels = partner != nullptr ? 2 : primary.channels;
    info.format = SF_FORMAT_WAV | *code;
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr)
      throw model::SoundFileError(std::string("Error opening WAV for writing: ") + sf_strerror(nullptr));
    const auto wanted = static_cast<sf_count_t>(bytes.size());
    const sf_count_t done = bytes.empty() ? 0 : sf_write_raw(file, bytes.data(), wanted);
    const std::string error = done == wanted ? std::string() : sf_strerror(file);
    const int closed = sf_close(file);
    if (!error.empty()) throw model::SoundFileError("Error writing WAV: " + error);
    if (closed != 0) throw model::SoundFileError(std::string("Error closing WAV: ") + sf_error_number(closed));
  });
}

}  // namespace

qm::Json ExtractedWave::to_json() const {
  qm::Json j = qm::Json::object();
  j["filename"] = filename;
  j["path"] = path;
  j["channels"] = channels;
  j["sample_rate"] = sample_rate;
  j["frames"] = frames;
  j["subtype"] = subtype ? qm::Json(*subtype) : qm::Json(nullptr);
  return j;
}

WaveExtraction::WaveExtraction(std::string_view data, const std::vector<std::uint64_t>& wave_offsets,
                               const std::map<std::uint64_t, WaveEntry>& wave_pool, fs::path staging_dir,
                               AtomicBatch& batch, std::function<fs::path()> samples_folder)
    : data_(data),
      wave_offsets_(wave_offsets),
      wave_pool_(wave_pool),
      samples_dir_(std::move(staging_dir)),
      batch_(batch),
      samples_folder_(std::move(samples_folder)) {}

void WaveExtraction::name_waves() {
  if (named_) return;
  const fs::path folder = samples_folder_();
  for (auto& [key, wave] : wav_cache_) {
    const fs::path named = folder / wave.filename;
    batch_.retarget(wave.path, named);
    wave.path = named.string();
  }
  samples_dir_ = folder;
  named_ = true;
}

std::pair<std::optional<std::uint64_t>, const WaveEntry*> WaveExtraction::resolve_wave(std::int64_t wave_index) const {
  if (wave_index < 0 || static_cast<std::uint64_t>(wave_index) >= wave_offsets_.size()) return {std::nullopt, nullptr};
  const std::uint64_t offset = wave_offsets_[static_cast<std::size_t>(wave_index)];
  const auto it = wave_pool_.find(offset);
  return {offset, it == wave_pool_.end() ? nullptr : &it->second};
}

std::pair<const ExtractedWave*, const WaveEntry*> WaveExtraction::ensure_extracted(
    std::int64_t primary_wave_index, std::optional<std::int64_t> channel_pair_wave_index) {
  // Plain variables, not a structured binding: the lambdas below capture
  // `primary`, which clang 14 (the fuzz toolchain) refuses for a binding.
  const auto resolved_primary = resolve_wave(primary_wave_index);
  const std::optional<std::uint64_t> primary_offset = resolved_primary.first;
  const WaveEntry* const primary = resolved_primary.second;
  if (primary == nullptr) return {nullptr, nullptr};
  const WaveEntry* partner = nullptr;
  std::optional<std::uint64_t> partner_offset;
  if (channel_pair_wave_index) {
    const auto resolved = resolve_wave(*channel_pair_wave_index);
    partner = resolved.second;
    if (partner != nullptr) partner_offset = resolved.first;
  }
  const Key key{*primary_offset, partner_offset};
  if (auto it = wav_cache_.find(key); it != wav_cache_.end()) return {&it->second, primary};
  if (failed_wave_keys_.count(key) > 0) return {nullptr, primary};
  const std::string label = primary->name.empty() ? std::to_string(primary_wave_index) : primary->name;
  if (primary->compressed || (partner != nullptr && partner->compressed)) {
    failed_wave_keys_.insert(key);
    errors_.push_back("Compressed sample: " + label);
    return {nullptr, primary};
  }
  const auto failed = [&](const std::exception& e) -> std::pair<const ExtractedWave*, const WaveEntry*> {
    failed_wave_keys_.insert(key);
    errors_.push_back(label + ": " + e.what());
    return {nullptr, primary};
  };
  // A damaged fmt chunk's rate (0, 2^32 - 1) would be written into the WAV
  // and make every later conversion of it ask for absurd buffers.
  for (const WaveEntry* wave : {primary, partner}) {
    if (wave == nullptr) continue;
    const std::optional<std::uint32_t> rate = declared_wave_rate(data_, *wave);
    if (rate && !readable_sample_rate(static_cast<double>(*rate)))
      return failed(qm::ValueError(unreadable_rate_text(static_cast<double>(*rate))));
  }
  // With an image, the samples are read into buffers that the next wave
  // reuses, so that writing the waves takes no fresh memory.
  struct Samples {
    WaveExtraction& x;
    ~Samples() {
      x.primary_samples_.reset();
      x.partner_samples_.reset();
    }
  } samples{*this};
  std::optional<PlainSource> plain;
  try {
    if (image_ != nullptr) {
      if (primary->data) {
        image_->read_into(*primary->data, primary_buffer_);
        primary_samples_ = primary_buffer_;
      }
      if (partner != nullptr && partner->data) {
        image_->read_into(*partner->data, partner_buffer_);
        partner_samples_ = partner_buffer_;
      }
    }
    plain = plain_source(*primary, partner);
  } catch (const std::exception& e) {
    return failed(e);
  }
  // A wave that must be decoded is rare, and one of its writers names its
  // file directly: it waits for the samples folder (whose failure is the
  // run's, not this wave's).
  if (!plain) name_waves();
  const ExtractedWave* written = nullptr;
  try {
    written =
        &wav_cache_.emplace(key, extract(primary_wave_index, *primary, std::move(plain), partner, label)).first->second;
  } catch (const std::exception& e) {
    return failed(e);
  }
  // One journal commit per group of files instead of one per file; none
  // before the waves have their folder.
  ++uncommitted_;
  if (!named_ && uncommitted_ >= MAX_STAGED) name_waves();
  if (named_ && uncommitted_ >= COMMIT_GROUP) {
    uncommitted_ = 0;
    batch_.commit();
  }
  return {written, primary};
}

std::optional<WaveExtraction::PlainSource> WaveExtraction::plain_source(const WaveEntry& primary,
                                                                        const WaveEntry* partner) const {
  std::optional<PlainPcm> plain = plain_pcm(data_, primary, primary_samples_);
  if (!plain) return std::nullopt;
  std::optional<PlainPcm> other;
  if (partner != nullptr && plain->channels == 1) other = plain_pcm(data_, *partner, partner_samples_);
  const bool paired = other && other->channels == 1 && other->sample_rate == plain->sample_rate &&
                      other->frames == plain->frames && other->subtype == plain->subtype;
  if (partner != nullptr && plain->channels == 1 && !paired) return std::nullopt;
  return PlainSource{std::move(*plain), paired ? std::move(other) : std::nullopt};
}

ExtractedWave WaveExtraction::extract(std::int64_t primary_index, const WaveEntry& primary,
                                      std::optional<PlainSource> plain, const WaveEntry* partner,
                                      const std::string& label) {
  auto name_of = [&] {
    return model::safe_wav_name(primary.name.empty() ? "gig_wave_" + std::to_string(primary_index) : primary.name,
                                used_wav_names_);
  };
  if (plain) {
    ExtractedWave out;
    out.filename = name_of();
    out.path = (samples_dir_ / out.filename).string();
    out.channels = plain->partner ? 2 : plain->primary.channels;
    out.sample_rate = plain->primary.sample_rate;
    out.frames = plain->primary.frames;
    out.subtype = plain->primary.subtype;
    write_plain(batch_, out.path, plain->primary, plain->partner ? &*plain->partner : nullptr);
    return out;
  }
  std::optional<DecodedWave> decoded = extract_wave_pcm(data_, primary, primary_samples_);
  if (!decoded) throw qm::RuntimeError("missing or unsupported fmt/data chunks");
  const int rate = decoded->sample_rate;
  std::optional<std::string> subtype = decoded->subtype;
  Audio audio = Audio::of(std::move(*decoded));
  if (partner != nullptr && audio.channels == 1) {
    std::optional<DecodedWave> other = extract_wave_pcm(data_, *partner, partner_samples_);
    if (other && other->channels == 1 && other->sample_rate == rate && other->frames == audio.frames) {
      if (!subtype) subtype = other->subtype;
      audio = join_pair(std::move(audio), Audio::of(std::move(*other)));
    } else {
      errors_.push_back("Stereo pair mismatch; kept first channel: " + label);
    }
  }
  ExtractedWave out;
  out.filename = name_of();
  out.path = (samples_dir_ / out.filename).string();
  out.channels = audio.channels;
  out.sample_rate = rate;
  out.frames = audio.frames;
  out.subtype = subtype;
  write_wave(batch_, out.path, std::move(audio), rate, subtype);
  return out;
}

}  // namespace qm::formats::gig
