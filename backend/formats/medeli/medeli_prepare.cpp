#include "formats/medeli/medeli_prepare.hpp"
#include "model/audio_io.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <sndfile.h>

#include "common/numeric.hpp"
#include "common/text.hpp"
#include "formats/medeli/medeli_fingerprint.hpp"
#include "formats/medeli/medeli_format.hpp"
#include "formats/medeli/medeli_sound_region.hpp"
#include "model/audio_convert.hpp"
#include "model/cut_fade.hpp"
#include "model/dither.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::medeli {

namespace fs = std::filesystem;

namespace {

constexpr double FULL_SCALE = 32768.0;
constexpr std::uint64_t U32_MAX = 0xFFFFFFFFULL;
// Room behind every prepared channel for the longer of the two wave tails,
// so that wave_from can add it in place.
constexpr std::size_t WAVE_TAIL_ROOM =
    static_cast<std::size_t>(std::max(GUARD_FRAMES + ONE_SHOT_LOOP_FRAMES, 2 * ONE_SHOT_TAIL));

std::string region_name(const qm::Json& region) {
  const qm::Json* name = qm::find_key(region, "name");
  return qm::value_text(name == nullptr ? qm::Json(nullptr) : *name);
}

// Refusals that need no sample: a file without frames, a rate outside what
// any sample store holds, and a wave whose bytes would not fit the format's
// 32-bit sizes (checked before anything that large is allocated).
void check_source(const qm::Json& region, const fs::path& path, const qm::model::SoundFileInfo& info, bool keep_rate) {
  if (info.frames <= 0) throw VoiExportError(path.filename().string() + " contains no audio");
  if (info.sample_rate < MIN_SAMPLE_RATE || info.sample_rate > MAX_SAMPLE_RATE)
    throw VoiExportError(region_name(region) + ": sample rate " + std::to_string(info.sample_rate) + " is outside " +
                         std::to_string(MIN_SAMPLE_RATE) + "-" + std::to_string(MAX_SAMPLE_RATE) + " Hz");
  const auto target = static_cast<unsigned __int128>(keep_rate ? info.sample_rate : SAMPLE_RATE);
  const auto rate = static_cast<unsigned __int128>(info.sample_rate);
  const unsigned __int128 out_frames = (static_cast<unsigned __int128>(info.frames) * target + rate - 1) / rate;
  if (2 * (out_frames + static_cast<unsigned __int128>(GUARD_FRAMES)) > U32_MAX)
    throw VoiExportError(region_name(region) + ": the sample is too long for the format");
}

qm::Json initial_report(const qm::model::SoundFileInfo& info, bool resample, bool keep_rate) {
  qm::Json report = qm::Json::object();
  report["source_sample_rate"] = info.sample_rate;
  report["source_subtype"] = info.subtype;
  report["resampled"] = resample;
  report["dithered"] = false;
  report["dither"] = nullptr;
  report["sample_rate"] = keep_rate ? static_cast<std::int64_t>(info.sample_rate) : SAMPLE_RATE;
  return report;
}

// Interleaved frames pass through a block on the stack, where they stay in
// the reading core's cache while the first two channels are split out. A
// block on the heap would lie above the channels and be freed before them:
// with the channels it makes a top of the heap larger than the allocator's
// trim threshold, which then hands the pages back after every file and
// faults them in again for the next one.
constexpr std::size_t READ_BLOCK_BYTES = std::size_t{64} << 10;

// Every other sample of an interleaved stereo block, as an iterator that
// a row can be extended from: the row's new samples are written once, as
// they are copied, instead of cleared first and then written over.
template <typename T>
struct EveryOther {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = const T&;
  const T* at = nullptr;
  reference operator*() const { return *at; }
  reference operator[](difference_type n) const { return at[2 * n]; }
  EveryOther& operator++() {
    at += 2;
    return *this;
  }
  EveryOther operator++(int) {
    EveryOther old = *this;
    at += 2;
    return old;
  }
  EveryOther& operator--() {
    at -= 2;
    return *this;
  }
  EveryOther operator--(int) {
    EveryOther old = *this;
    at -= 2;
    return old;
  }
  EveryOther& operator+=(difference_type n) {
    at += 2 * n;
    return *this;
  }
  EveryOther& operator-=(difference_type n) {
    at -= 2 * n;
    return *this;
  }
  friend EveryOther operator+(EveryOther i, difference_type n) { return i += n; }
  friend EveryOther operator+(difference_type n, EveryOther i) { return i += n; }
  friend EveryOther operator-(EveryOther i, difference_type n) { return i -= n; }
  friend difference_type operator-(EveryOther a, EveryOther b) { return (a.at - b.at) / 2; }
  friend auto operator<=>(const EveryOther& a, const EveryOther& b) = default;
};

// A stereo block of 16-bit frames onto the ends of its two rows. Built for
// AVX2 as well, where the processor has it: the split is the one pass over
// the audio that a plain read does not make.
__attribute__((target_clones("avx2", "default"))) void append_stereo(const std::int16_t* block, std::size_t frames,
                                                                     std::vector<std::int16_t>& left,
                                                                     std::vector<std::int16_t>& right) {
  left.insert(left.end(), EveryOther<std::int16_t>{block}, EveryOther<std::int16_t>{block + 2 * frames});
  right.insert(right.end(), EveryOther<std::int16_t>{block + 1}, EveryOther<std::int16_t>{block + 1 + 2 * frames});
}

// Blocks of `all` interleaved channels that `read` fills (it answers the
// frames that came), each handed to `take(block, first frame, frames)`.
// Answers the frames read; fewer than the header's is a file shorter than
// it claims, and what came is kept.
template <typename T, typename Read, typename Take>
std::int64_t read_blocks(std::int64_t frames, std::size_t all, Read&& read, Take&& take) {
  alignas(64) unsigned char stack[READ_BLOCK_BYTES];
  std::vector<T> wide;  // only for a frame wider than the block
  T* block = reinterpret_cast<T*>(stack);
  std::size_t per_block = READ_BLOCK_BYTES / (all * sizeof(T));
  if (per_block == 0) {
    wide.resize(all);
    block = wide.data();
    per_block = 1;
  }
  std::int64_t done = 0;
  while (done < frames) {
    const std::int64_t want = std::min(frames - done, static_cast<std::int64_t>(per_block));
    const std::int64_t got = read(block, want);
    take(static_cast<const T*>(block), static_cast<std::size_t>(done), static_cast<std::size_t>(got));
    done += got;
    if (got < want) break;
  }
  return done;
}

// Channel `c` of `n` frames of `all` interleaved channels into `row`.
template <typename T>
void split_channel(const T* block, std::size_t all, std::size_t c, std::size_t n, T* row) {
  for (std::size_t f = 0; f < n; ++f) row[f] = block[f * all + c];
}

// glibc takes a block of its mmap threshold or more from mmap, whose pages
// go back to the system when it is freed, and hands back the top of the
// heap once it grows past the trim threshold. Both start at 128 KiB and
// rise only when a block from mmap is freed: to its size, and the trim
// threshold to twice that. A source's channels are two blocks of half its
// size, so sources read one at a time never raise the thresholds enough to
// keep them: the freed channels went back to the system and every page of
// the next source's channels was faulted in again, about 100 faults for a
// 3 s stereo source, four times the cost of its read. One block of twice
// both channels' size, from mmap and freed untouched, raises the thresholds
// far enough that what is freed with the channels is kept too (glibc
// raises the mmap threshold no further than 32 MiB); a process that set
// its own thresholds keeps them.
void keep_heap_for(std::size_t bytes) {
  static std::atomic<std::size_t> raised{0};
  constexpr std::size_t CEILING = (std::size_t{32} << 20) - (std::size_t{64} << 10);
  bytes = std::min(bytes, CEILING);
  std::size_t seen = raised.load(std::memory_order_relaxed);
  while (bytes > seen)
    if (raised.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
      void* volatile block = std::malloc(bytes);
      std::free(block);
      return;
    }
}

// The first two channels of a 16-bit file, each contiguous, with the values
// libsndfile's 16-bit read gives (a PCM_16 file's samples exactly). A mono
// file is read straight into its row.
std::vector<std::vector<std::int16_t>> read_ints(SourceFile& source) {
  const qm::model::SoundFileInfo& info = source.info();
  const auto all = static_cast<std::size_t>(info.channels);
  const std::size_t keep = std::min<std::size_t>(all, 2);
  const std::size_t row = static_cast<std::size_t>(info.frames) + WAVE_TAIL_ROOM;
  keep_heap_for(2 * keep * row * sizeof(std::int16_t));
  std::vector<std::vector<std::int16_t>> out(keep);
  for (auto& channel : out) channel.reserve(row);
  const auto read = [&](std::int16_t* block, std::int64_t want) {
    return qm::model::read_frames_delivered(source.handle(), reinterpret_cast<short*>(block), want, source.path());
  };
  std::int64_t done = 0;
  if (all == 1) {
    out[0].resize(static_cast<std::size_t>(info.frames));
    done = read(out[0].data(), info.frames);
  } else if (all == 2) {
    done =
        read_blocks<std::int16_t>(info.frames, all, read, [&](const std::int16_t* block, std::size_t, std::size_t n) {
          append_stereo(block, n, out[0], out[1]);
        });
  } else {
    done =
        read_blocks<std::int16_t>(info.frames, all, read, [&](const std::int16_t* block, std::size_t, std::size_t n) {
          for (std::size_t c = 0; c < keep; ++c) {
            out[c].resize(out[c].size() + n);
            split_channel(block, all, c, n, out[c].data() + out[c].size() - n);
          }
        });
  }
  for (auto& channel : out) channel.resize(static_cast<std::size_t>(done));
  return out;
}

// The first two channels as 64-bit floats (full scale 1.0, libsndfile's
// normalised read), channel-major.
qm::AudioBuffer<double> read_floats(SourceFile& source) {
  const qm::model::SoundFileInfo& info = source.info();
  const auto all = static_cast<std::size_t>(info.channels);
  const std::size_t keep = std::min<std::size_t>(all, 2);
  qm::AudioBuffer<double> out(keep, static_cast<std::size_t>(info.frames));
  const std::int64_t done = read_blocks<double>(
      info.frames, all,
      [&](double* block, std::int64_t want) {
        return qm::model::read_frames_delivered(source.handle(), block, want, source.path());
      },
      [&](const double* block, std::size_t at, std::size_t n) {
        for (std::size_t c = 0; c < keep; ++c) split_channel(block, all, c, n, out.channel(c).data() + at);
      });
  out.keep_frames(static_cast<std::size_t>(done));
  return out;
}

// The 16-bit channels as floats, full scale 1.0.
qm::AudioBuffer<double> widened(const std::vector<std::vector<std::int16_t>>& ints) {
  const std::size_t frames = ints.empty() ? 0 : ints.front().size();
  qm::AudioBuffer<double> out(ints.size(), frames);
  for (std::size_t c = 0; c < ints.size(); ++c) {
    auto row = out.channel(c);
    for (std::size_t f = 0; f < frames; ++f) row[f] = ints[c][f] / FULL_SCALE;
  }
  return out;
}

struct Span {
  std::int64_t start = 0, end = 0;
  FrameLoop loop;
  bool cut_end = false;
};

// The exported span and loop on the source's frames.
Span source_span(const qm::Json& region, std::int64_t frames) {
  const qm::Json* ls = qm::find_key(region, "loop_start");
  const qm::Json* le = qm::find_key(region, "loop_end");
  bool looping = false;
  std::int64_t loop_start = 0, loop_end = 0;
  if (loops(region) && ls != nullptr && !ls->is_null() && le != nullptr && !le->is_null()) {
    loop_start = qm::strict_int(*ls);
    loop_end = qm::strict_int(*le);
    looping = loop_end > loop_start;
  }
  Span s;
  std::tie(s.start, s.end) = qm::model::export_span(region, frames, looping);
  s.cut_end = s.end < frames;
  if (looping) {
    if (!(0 <= loop_start && loop_start < loop_end && loop_end <= frames))
      throw VoiExportError(region_name(region) + ": loop points lie outside the audio");
    s.loop = std::pair{loop_start, loop_end};
  }
  return s;
}

// The buffer at 44.1 kHz, the span and loop carried over: the loop end is
// placed first and the loop keeps its length rounded once.
void resample_span(qm::AudioBuffer<double>& audio, double source_rate, Span& span) {
  std::optional<std::pair<double, double>> loop;
  if (span.loop) loop = std::pair{static_cast<double>(span.loop->first), static_cast<double>(span.loop->second)};
  audio = qm::model::resample_looped(audio, source_rate, static_cast<double>(SAMPLE_RATE), loop).first;
  const double ratio = static_cast<double>(SAMPLE_RATE) / source_rate;
  if (span.loop) {
    const auto [ls, le] = *span.loop;
    const std::int64_t edge = qm::round_to_int(static_cast<double>(le) * ratio);
    span.loop = std::pair{edge - qm::round_to_int(static_cast<double>(le - ls) * ratio), edge};
  }
  span.start = qm::round_to_int(static_cast<double>(span.start) * ratio);
  span.end =
      std::min(qm::round_to_int(static_cast<double>(span.end) * ratio), static_cast<std::int64_t>(audio.frames()));
  if (span.loop) span.start = std::max<std::int64_t>(0, std::min(span.start, span.loop->first));
}

// Frames [from, to) of every channel through the cut fades.
void fade_frames(qm::AudioBuffer<double>& audio, std::int64_t from, std::int64_t to, qm::model::FadeLengths fades) {
  to = std::min(to, static_cast<std::int64_t>(audio.frames()));
  if (from < 0 || to <= from) return;
  const auto n = static_cast<std::size_t>(to - from), channels = audio.channels();
  qm::model::SampleArray<double> span;
  span.shape = {n, channels};
  span.data.resize(n * channels);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t f = 0; f < n; ++f)
      span.data[f * channels + c] = audio.channel(c)[static_cast<std::size_t>(from) + f];
  span = qm::model::fade_span(std::move(span), fades.first, fades.second);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t f = 0; f < n; ++f)
      audio.channel(c)[static_cast<std::size_t>(from) + f] = span.data[f * channels + c];
}

// The working buffer reduced to 16 bits under the dither policy, one
// contiguous vector per channel; the report records the reduction.
std::vector<std::vector<std::int16_t>> reduce(qm::AudioBuffer<double>&& audio, const qm::Json& region, qm::Json& report,
                                              bool one_shot) {
  const auto [down, up] = qm::model::wave_transposition(region, one_shot);
  const double rate = static_cast<double>(report["sample_rate"].get<std::int64_t>());
  qm::model::Int16Result reduced = qm::model::reduce_to_int16(audio, rate, qm::Json(down), qm::Json(up));
  const std::size_t channels = audio.channels(), frames = audio.frames();
  audio = {};
  const qm::Json& r = reduced.report;
  report["dither"] = r["dither"];
  report["dithered"] = !r["dither"].is_null();
  report["dither_policy"] = r["policy"];
  report["dither_down"] = r["down"];
  report["dither_up"] = r["up"];
  report["dither_seed"] = r["seed"];
  std::vector<std::vector<std::int16_t>> out(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    out[c].reserve(frames + WAVE_TAIL_ROOM);
    out[c].assign(reduced.data.begin() + static_cast<std::ptrdiff_t>(c * frames),
                  reduced.data.begin() + static_cast<std::ptrdiff_t>((c + 1) * frames));
  }
  return out;
}

}  // namespace

void guard_full_scale(qm::AudioBuffer<double>& audio, qm::Json& report,
                      std::optional<std::pair<std::int64_t, std::int64_t>> kept) {
  const auto frames = static_cast<std::int64_t>(audio.frames());
  const std::int64_t from = kept ? std::clamp<std::int64_t>(kept->first, 0, frames) : 0;
  const std::int64_t to = kept ? std::clamp<std::int64_t>(kept->second, from, frames) : frames;
  double peak = 0.0;
  for (std::size_t c = 0; c < audio.channels(); ++c)
    for (std::int64_t f = from; f < to; ++f)
      peak = std::max(peak, std::fabs(audio.channel(c)[static_cast<std::size_t>(f)]));
  if (peak > 1.0) {
    for (std::size_t c = 0; c < audio.channels(); ++c)
      for (double& v : audio.channel(c)) v /= peak;
    report["normalized_db"] = qm::round_to(-20.0 * std::log10(peak), 2);
  }
  for (std::size_t c = 0; c < audio.channels(); ++c)
    for (double& v : audio.channel(c)) v = v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v);
}

SourceFile::SourceFile(const fs::path& path) : path_(path) {
  SF_INFO sf{};
  file_ = qm::model::open_sound_file(path, &sf);
  if (file_ == nullptr)
    throw qm::model::sound_file_error("Error opening " + qm::quoted(path.string()) + ": " + sf_strerror(nullptr),
                                      nullptr, true);
  info_.sample_rate = sf.samplerate;
  info_.channels = sf.channels;
  info_.frames = sf.frames;
  info_.format = qm::model::sndfile_format_name(sf.format).value_or("");
  info_.subtype = qm::model::sndfile_subtype_name(sf.format).value_or("");
  info_.format_code = sf.format;
}

SourceFile::~SourceFile() {
  if (file_ != nullptr) sf_close(file_);
}

PreparedSample prepare(const qm::Json& region, const fs::path& path, bool keep_rate, bool one_shot) {
  SourceFile source(path);
  return prepare(region, source, keep_rate, one_shot);
}

PreparedSample prepare(const qm::Json& region, SourceFile& source, bool keep_rate, bool one_shot) {
  const qm::model::SoundFileInfo& info = source.info();
  const fs::path& path = source.path();
  check_source(region, path, info, keep_rate);
  const bool pcm16 = info.subtype.starts_with("PCM_16");
  const bool resample = !keep_rate && info.sample_rate != SAMPLE_RATE;
  PreparedSample out;
  out.report = initial_report(info, resample, keep_rate);
  std::vector<std::vector<std::int16_t>> ints;
  std::optional<qm::AudioBuffer<double>> work;
  if (pcm16 && !resample) ints = read_ints(source);
  else work = read_floats(source);
  const std::int64_t frames = work ? static_cast<std::int64_t>(work->frames())
                                   : static_cast<std::int64_t>(ints.empty() ? 0 : ints.front().size());
  if (frames == 0) throw VoiExportError(path.filename().string() + " contains no audio");
  Span span = source_span(region, frames);

  if (work) {
    if (resample) resample_span(*work, static_cast<double>(info.sample_rate), span);
    const std::int64_t kept_end = span.loop ? span.loop->second : span.end;
    guard_full_scale(*work, out.report, std::pair{span.start, kept_end});
  }

  const std::int64_t stop = span.loop ? span.loop->second : span.end;
  const std::int64_t out_frames = work ? static_cast<std::int64_t>(work->frames()) : frames;
  const double rate = static_cast<double>(out.report["sample_rate"].get<std::int64_t>());
  const std::optional<qm::Json> loop_start = span.loop ? std::optional<qm::Json>(qm::Json(span.loop->first))
                                                       : std::optional<qm::Json>(qm::Json(nullptr));
  const qm::model::FadeLengths fades = qm::model::span_fades(
      &region, rate, span.start, stop, span.cut_end ? out_frames : stop, span.loop.has_value(), loop_start);
  if (fades.first != 0 || fades.second != 0) {
    if (!work) {
      work = widened(ints);
      ints = {};
    }
    fade_frames(*work, span.start, stop, fades);
  }

  out.channels = work ? reduce(std::move(*work), region, out.report, one_shot) : std::move(ints);
  out.start = span.start;
  out.end = span.end;
  out.loop = span.loop;
  return out;
}

// The whole periods a loop of `period` frames is played through more, so
// that it comes out longer than a one-shot's loop.
static std::int64_t loop_repeats(std::int64_t period) {
  return period <= 0 || period > ONE_SHOT_LOOP_FRAMES ? 0 : ONE_SHOT_LOOP_FRAMES / period;
}

WaveFrom wave_from(std::span<const std::int16_t> channel, std::int64_t start, std::int64_t end, FrameLoop loop) {
  const auto size = static_cast<std::int64_t>(channel.size());
  const auto slice = [&](std::int64_t from, std::int64_t to) {
    from = std::clamp<std::int64_t>(from, 0, size);
    to = std::clamp<std::int64_t>(to, from, size);
    return channel.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  };
  WaveFrom out;
  if (loop) {
    const auto body = slice(start, loop->second);
    const auto period = slice(loop->first, loop->second);
    const std::int64_t repeats = loop_repeats(static_cast<std::int64_t>(period.size()));
    const auto added = static_cast<std::size_t>(repeats) * period.size();
    out.wave.reserve(body.size() + added + static_cast<std::size_t>(GUARD_FRAMES));
    out.wave.assign(body.begin(), body.end());
    for (std::int64_t r = 0; r < repeats; ++r) out.wave.insert(out.wave.end(), period.begin(), period.end());
    for (std::int64_t i = 0; i < GUARD_FRAMES; ++i)
      out.wave.push_back(period.empty() ? std::int16_t{0} : period[static_cast<std::size_t>(i) % period.size()]);
    out.loop_start = loop->first - start;
    out.loop_end = loop->second - start + static_cast<std::int64_t>(added);
    return out;
  }
  const auto body = slice(start, end);
  out.wave.reserve(body.size() + static_cast<std::size_t>(2 * ONE_SHOT_TAIL));
  out.wave.assign(body.begin(), body.end());
  out.wave.resize(body.size() + static_cast<std::size_t>(2 * ONE_SHOT_TAIL), 0);
  out.loop_start = static_cast<std::int64_t>(body.size());
  out.loop_end = out.loop_start + ONE_SHOT_TAIL;
  return out;
}

WaveFrom wave_from(std::vector<std::int16_t>&& channel, std::int64_t start, std::int64_t end, FrameLoop loop) {
  const auto size = static_cast<std::int64_t>(channel.size());
  const auto clamped = [&](std::int64_t from, std::int64_t to) {
    from = std::clamp<std::int64_t>(from, 0, size);
    return std::pair{from, std::clamp<std::int64_t>(to, from, size)};
  };
  WaveFrom out;
  const auto [from, to] = clamped(start, loop ? loop->second : end);
  // The guard frames are taken before the body moves within the memory.
  // A loop this short reads back as a wave played once: it is played
  // through whole periods more, which sounds the same, until it is longer.
  std::int16_t guard[GUARD_FRAMES + ONE_SHOT_LOOP_FRAMES] = {};
  std::int64_t added = 0;
  if (loop) {
    const auto [p_from, p_to] = clamped(loop->first, loop->second);
    added = loop_repeats(p_to - p_from) * (p_to - p_from);
    if (p_to > p_from)
      for (std::int64_t i = 0; i < added + GUARD_FRAMES; ++i)
        guard[i] = channel[static_cast<std::size_t>(p_from + i % (p_to - p_from))];
  }
  out.wave = std::move(channel);
  if (from > 0) out.wave.erase(out.wave.begin(), out.wave.begin() + static_cast<std::ptrdiff_t>(from));
  out.wave.resize(static_cast<std::size_t>(to - from));
  if (loop) {
    out.wave.insert(out.wave.end(), std::begin(guard), std::begin(guard) + added + GUARD_FRAMES);
    out.loop_start = loop->first - start;
    out.loop_end = loop->second - start + added;
    return out;
  }
  out.wave.resize(static_cast<std::size_t>(to - from + 2 * ONE_SHOT_TAIL), 0);
  out.loop_start = to - from;
  out.loop_end = out.loop_start + ONE_SHOT_TAIL;
  return out;
}

namespace {

const qm::Json& field(const qm::Json& record, std::string_view key) {
  static const qm::Json null_value;
  const qm::Json* v = qm::find_key(record, key);
  return v == nullptr ? null_value : *v;
}

// The dither named by a record, when it names one.
std::optional<std::string> dither_name(const qm::Json& record) {
  const qm::Json& d = field(record, "dither");
  if (!qm::truthy(d)) return std::nullopt;
  return d.is_string() ? d.get<std::string>() : qm::value_text(d);
}

}  // namespace

void ReductionLines::add(const qm::Json& reduction) {
  if (const auto name = dither_name(reduction)) {
    ++dither_counts_[*name];
    ++dithered_;
  }
  if (const qm::Json& db = field(reduction, "normalized_db"); db.is_number()) lowered_.push_back(db.get<double>());
}

std::optional<std::string> ReductionLines::dither_summary() const {
  if (dithered_ == 0) return std::nullopt;
  std::vector<std::pair<std::string, std::int64_t>> labels(dither_counts_.begin(), dither_counts_.end());
  std::stable_sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text;
  for (const auto& [name, count] : labels) text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(count);
  return std::to_string(dithered_) + " sample(s) reduced to 16-bit with dither (" + text + ")";
}

std::optional<std::string> ReductionLines::lowered_summary() const {
  // One line whatever their number: the gain, or the range of gains.
  if (lowered_.empty()) return std::nullopt;
  const auto [least, most] = std::minmax_element(lowered_.begin(), lowered_.end());
  const std::string first = fmt::format("{:.2f} dB", *most), last = fmt::format("{:.2f} dB", *least);
  const std::string gains = lowered_.size() == 1 ? first : first == last ? first + " each" : first + " to " + last;
  return std::to_string(lowered_.size()) + " sample(s) above full scale were lowered to it (" + gains + ").";
}

std::optional<std::string> dither_summary(const std::vector<qm::Json>& reductions) {
  ReductionLines lines;
  for (const qm::Json& r : reductions) lines.add(r);
  return lines.dither_summary();
}

std::optional<std::string> lowered_summary(const std::vector<qm::Json>& reductions) {
  ReductionLines lines;
  for (const qm::Json& r : reductions) lines.add(r);
  return lines.lowered_summary();
}

qm::Json dither_report(const std::vector<qm::Json>& reductions) {
  qm::Json out = qm::Json::object();
  const auto summary = dither_summary(reductions);
  out["summary"] = summary ? qm::Json(*summary) : qm::Json(nullptr);
  qm::Json waves = qm::Json::array();
  for (const qm::Json& r : reductions)
    if (auto w = dithered_wave(r)) waves.push_back(std::move(*w));
  out["waves"] = std::move(waves);
  return out;
}

std::optional<qm::Json> dithered_wave(const qm::Json& reduction) {
  if (!dither_name(reduction)) return std::nullopt;
  qm::Json w = qm::Json::object();
  w["region"] = field(reduction, "region");
  w["dither"] = field(reduction, "dither");
  w["down"] = field(reduction, "dither_down");
  w["up"] = field(reduction, "dither_up");
  return w;
}

std::optional<qm::Json> summarised_reduction(const qm::Json& record) {
  if (!dither_name(record) && !field(record, "normalized_db").is_number()) return std::nullopt;
  qm::Json out = qm::Json::object();
  for (const char* key : {"region", "dither", "dither_down", "dither_up", "normalized_db"})
    if (const qm::Json* v = qm::find_key(record, key)) out[key] = *v;
  return out;
}

}  // namespace qm::formats::medeli
