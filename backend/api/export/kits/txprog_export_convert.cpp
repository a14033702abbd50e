// The three paths of the TX16Wx program export that change a source:
// Maximum Compatibility Mode (any readable source made 16-bit 44.1 kHz with
// at most two channels), the rate conversion of a source whose only fault is
// its rate (its loop carried across, cut and faded when a strict cut asks
// for it), and the trimmed copy of a safe source that must be cut. Each
// leaves one 16-bit WAV at the region's write path and touches nothing but
// its region, so a few run side by side; each source is released as soon
// as its wave is written.
#include <algorithm>
#include <cmath>

#include "api/export/frame/export_sources.hpp"
#include "api/export/sample_sets/pa5x_wave.hpp"
#include "api/export/kits/txprog_export.hpp"
#include "model/channel_diag.hpp"
#include "common/numeric.hpp"
#include "common/value.hpp"
#include "formats/tx16wx/pa5x_export.hpp"
#include "formats/tx16wx/tx_values.hpp"
#include "model/audio_convert.hpp"
#include "model/cut_fade.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

namespace tx = formats::tx16wx;

const Json* first_present(const Json& r, std::initializer_list<std::string_view> keys) {
  return qm::first_non_null(r, keys);
}

// The start search: the first present start key, on a frame of the source.
std::int64_t trim_start(const Json& r, std::int64_t frame_count) {
  // The first spelling with a value decides alone. Without one the start is frame 0.
  const Json* val = first_present(r, {"sampleStart", "trimStart", "start"});
  if (val == nullptr) return 0;
  // Clamps into the source: with 1000 frames a start of 1500 becomes 999 and one of -5 becomes 0.
  // The inner max keeps the upper bound from reaching -1 on an empty source.
  return std::max<std::int64_t>(0, std::min<std::int64_t>(std::max<std::int64_t>(0, frame_count - 1),
                                                          qm::strict_int(*val)));
}

// The end search over `keys`: at least one frame after the start.
std::int64_t trim_end(const Json& r, const std::vector<std::string>& keys, std::int64_t start,
                      std::int64_t frame_count) {
  // An empty key list skips the search and gives the source's end. That is the case for a strict
  // cut, since prepare_region fills cut_end_keys just when cutAfterLoopApplied is set.
  for (const std::string& key : keys) {
    const Json* val = qm::find_key(r, key);
    if (val == nullptr || val->is_null()) continue;
    // The lower bound wins over both other limits: start 500 with an end of 300 gives 501. On an
    // empty source it gives 1, past the last frame, so callers must clamp again before they index.
    return std::max(start + 1, std::min(frame_count, qm::strict_int(*val)));
  }
  return frame_count;
}

// The strict loop checked at the source rate; a refusal is silent.
bool strict_loop_fits(const Json& strict_loop, std::int64_t frame_count) {
  if (strict_loop.is_null()) return false;
  // The clamped values are dropped. Callers that get true read the raw start and end from
  // strict_loop.
  return tx::validate_and_clamp_loop(strict_loop["start"], strict_loop["end"], frame_count).ok;
}

std::int64_t round_scaled(double value) { return qm::round_to_int(value); }

// Frames [from, to) of channel-first audio, frame-major with two dimensions.
model::SampleArray<double> frames_of(const AudioBuffer<double>& audio, std::size_t from, std::size_t to) {
  model::SampleArray<double> out;
  const std::size_t channels = audio.channels();
  // The upper bound is clamped first and the lower one to it, so to - from can't wrap below zero.
  // A start past the audio gives an empty result.
  to = std::min(to, audio.frames());
  from = std::min(from, to);
  out.shape = {to - from, channels};
  out.data.resize((to - from) * channels);
  for (std::size_t c = 0; c < channels; ++c) {
    const auto row = audio.channel(c);
    // With two channels and from = 10, frame 12 of channel 1 lands at index (12 - 10) * 2 + 1 = 5.
    for (std::size_t f = from; f < to; ++f) out.data[(f - from) * channels + c] = row[f];
  }
  return out;
}

AudioBuffer<double> channels_of(const model::SampleArray<double>& frames) {
  return AudioBuffer<double>::from_interleaved(frames.data, frames.channels());
}

// Sets all three spellings, also those the record lacked, so a search that takes the first one
// with a value finds 0 whichever it meets.
void zero_start_keys(Json& region_dict) {
  for (const char* key : {"sampleStart", "trimStart", "start"}) region_dict[key] = 0;
}

}  // namespace

// M1 to M9: the whole source, trimmed, through the Pa5X preparation.
void TxprogExport::max_compatibility_path(TxprogRegion& g) {
  std::vector<double> samples;
  const model::SoundFileInfo info = model::read_interleaved(g.src_path, samples);
  const int sr = info.sample_rate;
  const std::int64_t frame_count = info.frames;
  const auto channels = static_cast<std::size_t>(std::max(1, info.channels));
  const std::int64_t start = trim_start(g.r, frame_count);
  std::int64_t end = frame_count;
  // The end trim counts here whether or not cutAfterLoopApplied is set, unlike in the other two
  // paths, which look for it under cut_end_keys.
  if (const Json* val = first_present(g.r, {"sampleEnd", "trimEnd", "end"}); val != nullptr) {
    end = std::max(start + 1, std::min(frame_count, qm::strict_int(*val)));
  }
  model::SampleArray<double> trimmed;
  // Keeps from <= to <= frame_count for the iterators below. On an empty source start is 0 and end
  // is 1, and both come out as 0.
  const auto from = static_cast<std::size_t>(std::min(start, frame_count));
  const auto to =
      static_cast<std::size_t>(std::max<std::int64_t>(static_cast<std::int64_t>(from), std::min(end, frame_count)));
  trimmed.shape = {to - from, channels};
  trimmed.data.assign(samples.begin() + static_cast<std::ptrdiff_t>(from * channels),
                      samples.begin() + static_cast<std::ptrdiff_t>(to * channels));
  // Swapping with an empty vector gives the memory back, which clear() need not do, so the full
  // source isn't held beside the trimmed copy during the conversion.
  std::vector<double>().swap(samples);

  const Pa5xWrittenWave written = write_pa5x_wave(g.write_path, trimmed, sr, g.wave_down, g.wave_up, &g.dither_reports);
  // Replaces the list where the other paths append to it; prepare_region has emptied it before.
  g.pa5x_warnings = written.warnings;
  g.out_sr = written.out_sr;
  // region_finish doesn't call read_back for this path, so the facts of the written wave must all
  // be set here. max_compatibility_loop then needs out_sr, out_frame_count, source_info and start.
  g.out_bit_depth = app::bit_depth_from_subtype(std::string_view("PCM_16"));
  g.out_pcm_format = "PCM_16";
  g.out_channels = written.channels;
  g.out_frame_count = written.frame_count;
  g.source_info = info;
  g.start = start;
  // The written wave begins at the trim start.
  zero_start_keys(g.region_dict);
}

// M8: the loop scaled to the written wave.
void TxprogExport::max_compatibility_loop(TxprogRegion& g) {
  const int sr = g.source_info.sample_rate;
  const std::int64_t start = g.start;
  // Null is the answer for a region without a complete loop and for an end that the check below
  // doesn't return.
  g.rel_loop_start = nullptr;
  g.rel_loop_end = nullptr;
  const Json& ls = model::entry(g.r, "loop_start");
  const Json& le = model::entry(g.r, "loop_end");
  if (!ls.is_null() && !le.is_null()) {
    // A source rate of 0 would divide by zero, so the positions are then taken unscaled.
    const double scale = sr == 0 ? 1.0 : static_cast<double>(g.out_sr) / static_cast<double>(sr);
    const std::int64_t loop_start = qm::strict_int(ls);
    const std::int64_t loop_end = qm::strict_int(le);
    // The start rounded first, the length rounded by itself.
    const std::int64_t candidate_start = round_scaled(static_cast<double>(loop_start - start) * scale);
    // The length doesn't depend on where the loop lies. From 48000 to 44100 Hz, a loop 1001 frames
    // after the trim start and 1000 long starts at 920, is 919 long and ends at 1839; rounding its
    // end directly would give 1838.
    const std::int64_t candidate_end = candidate_start +
                                       round_scaled(static_cast<double>(loop_end - loop_start) * scale);
    const tx::Pa5xLoop loop = pa5x_checked_loop(candidate_start, candidate_end, g.out_frame_count,
                                                "TX16Wx loop warning", g.candidate, g.pa5x_warnings);
    if (loop.start) g.rel_loop_start = *loop.start;
    if (loop.end) g.rel_loop_end = *loop.end;
  }
}

// R1 to R18: resampled to the output rate with the loop carried across.
void TxprogExport::rate_conversion_path(TxprogRegion& g) {
  model::ChannelFirstRead read = model::read_channel_first(g.src_path);
  const int sr = read.sample_rate;
  const auto frame_count = static_cast<std::int64_t>(read.audio.frames());
  const double target = static_cast<double>(g.out_target);
  const double source = static_cast<double>(sr);
  std::int64_t start = 0;
  std::int64_t end = frame_count;

  // The strict loop has to fit twice, at the source rate here and at the output rate below,
  // because rounding can move its ends. If either check fails it has no say in where the cut
  // starts.
  bool keeps_loop = strict_loop_fits(g.strict_loop, frame_count);
  if (keeps_loop) {
    const std::int64_t strict_start = qm::strict_int(g.strict_loop["start"]);
    const std::int64_t strict_end = qm::strict_int(g.strict_loop["end"]);
    const std::int64_t le_out = round_scaled(static_cast<double>(strict_end) * target / source);
    // Counted back from the rounded end, the same way loop_out is made further down, so the check
    // sees the positions that rounding will really give.
    const std::int64_t ls_out = le_out - round_scaled(static_cast<double>(strict_end - strict_start) * target / source);
    const std::int64_t expected = round_scaled(static_cast<double>(frame_count) * target / source);
    keeps_loop = tx::validate_and_clamp_loop(ls_out, le_out, expected).ok;
  }
  if (g.cut_copy) {
    start = trim_start(g.r, frame_count);
    // The start can move only earlier, so the cut doesn't take away the beginning of a loop that
    // is kept.
    if (keeps_loop) start = std::min(start, qm::strict_int(g.strict_loop["start"]));
    end = trim_end(g.r, g.cut_end_keys, start, frame_count);
  }
  const double ratio = target / source;
  std::int64_t start_out = round_scaled(static_cast<double>(start) * ratio);
  const std::int64_t end_out = round_scaled(static_cast<double>(end) * ratio);

  // Held in frames of the converted but uncut wave. read_back takes start_out off both ends to get
  // positions in the written file.
  std::optional<std::pair<std::int64_t, std::int64_t>> loop_out;
  std::int64_t ls = 0;
  std::int64_t le = 0;
  const Json& loop_start = model::entry(g.r, "loop_start");
  const Json& loop_end = model::entry(g.r, "loop_end");
  if (!loop_start.is_null() && !loop_end.is_null()) {
    ls = qm::strict_int(loop_start);
    le = qm::strict_int(loop_end);
    const std::int64_t edge = round_scaled(static_cast<double>(le) * ratio);
    // The end is fixed and the start follows from the rounded length. From 96000 to 44100 Hz, a
    // loop from 1001 to 2008 ends at 922 and is 463 long, so it starts at 459, while 1001 rounded
    // by itself gives 460.
    loop_out = std::make_pair(edge - round_scaled(static_cast<double>(le - ls) * ratio), edge);
    // A cut made at the loop's start begins on the loop, not one frame before.
    if (g.cut_copy && ls >= start && loop_out->first == start_out - 1) start_out = loop_out->first;
    if (le > frame_count) {
      g.pa5x_warnings.push_back("loop_end " + std::to_string(le) + " > frame_count " + std::to_string(frame_count) +
                                " \u2014 loop disabled");
      // With no loop_out, read_back hands null ends to the loop check.
      loop_out.reset();
    }
  }
  // The loop must be judged before the resampler runs, so the length of the written wave is worked
  // out from the rounded positions.
  const std::int64_t predicted = g.cut_copy ? end_out - start_out
                                            : round_scaled(static_cast<double>(frame_count) * ratio);

  std::optional<std::pair<double, double>> sounding_loop;
  // The resampler is told of the loop when the region has a TX loop and it fits both the source
  // and the predicted wave. Otherwise it gets none, but loop_out stays set for read_back.
  if (loop_out && !tx::region_tx_loop(g.region_dict).is_null() && 0 <= ls && ls < le && le <= frame_count &&
      tx::validate_and_clamp_loop(loop_out->first - start_out, loop_out->second - start_out, predicted).ok) {
    sounding_loop = std::make_pair(static_cast<double>(ls), static_cast<double>(le));
  }
  // The whole source is converted and cut afterwards, so that converted, start_out, end_out and
  // loop_out count frames from the same origin.
  auto [converted, out_rate_wide] = model::resample_looped(read.audio, source, target, sounding_loop);
  read.audio = AudioBuffer<double>();
  const int out_rate = static_cast<int>(out_rate_wide);

  if (g.cut_copy) {
    const auto n = static_cast<std::int64_t>(converted.frames());
    // The converted length n can differ from the predicted one, so the end is held to it. The
    // one-frame minimum may still pass n, which frames_of clamps.
    const std::int64_t to = std::max(start_out + 1, std::min(n, end_out));
    model::SampleArray<double> kept = frames_of(converted,
                                                static_cast<std::size_t>(std::max<std::int64_t>(0, start_out)),
                                                static_cast<std::size_t>(std::max<std::int64_t>(0, to)));
    // A cut with cutAfterLoopApplied set is left unfaded. Any other cut gets a fade at its start,
    // and the fade at its end is fixed at 0.
    if (!qm::truthy(model::entry(g.r, "cutAfterLoopApplied"))) {
      const auto length = static_cast<std::int64_t>(kept.frames());
      std::optional<Json> fade_loop_start;
      // Given in output frames, since the positions passed to span_fades are output frames too
      // while the record's own loop is in source frames.
      if (loop_out) fade_loop_start = Json(loop_out->first);
      const std::int64_t fade_in = model::span_fades(&g.r, out_rate, start_out, start_out + length, start_out + length,
                                                     keeps_loop, fade_loop_start)
                                       .first;
      kept = model::fade_span(std::move(kept), fade_in, 0);
    }
    converted = channels_of(kept);
  }

  // Measured after the cut, so a peak in the part cut away doesn't lower what is kept.
  double peak = 0.0;
  for (std::size_t c = 0; c < converted.channels(); ++c) {
    for (const double v : converted.channel(c)) peak = std::max(peak, std::fabs(v));
  }
  // One divisor for all channels keeps their balance: with a peak of 1.25 a sample of 1.0 becomes
  // 0.8. It has to come before the 16-bit reduction, and a wave within full scale is left alone.
  if (peak > 1.0) {
    for (std::size_t c = 0; c < converted.channels(); ++c) {
      for (double& v : converted.channel(c)) v /= peak;
    }
  }
  const AudioBuffer<std::int16_t> pcm =
      reduce_wave(std::move(converted), out_rate, g.wave_down, g.wave_up, g.pa5x_warnings, g.dither_reports);
  write_pcm16_wav(g.write_path, pcm.interleaved(), pcm.channels(), out_rate);
  g.pa5x_warnings.push_back("resampled " + std::to_string(sr) + "Hz -> " + std::to_string(out_rate) + "Hz");

  for (const char* key : {"sampleStart", "trimStart", "start", "sampleEnd", "trimEnd", "end"}) {
    const bool start_key = std::string_view(key) == "sampleStart" || std::string_view(key) == "trimStart" ||
                           std::string_view(key) == "start";
    if (g.cut_copy) {
      if (start_key) g.region_dict[key] = 0;
    } else if (const Json& value = model::entry(g.region_dict, key); !value.is_null()) {
      // Without a cut the span is carried to the new rate: an end of 96000 becomes 44100 from
      // 96000 to 44100 Hz. Fields that are null stay so.
      g.region_dict[key] = round_scaled(static_cast<double>(qm::strict_int(value)) * ratio);
    }
  }
  // A value other than 1.0 makes read_back take the loop from loop_out and start_out instead of
  // the record.
  g.rate_scale = ratio;
  g.loop_out = loop_out;
  g.start_out = start_out;
  g.start = start;
}

// T1 to T11: cut at the source's own rate.
void TxprogExport::trimmed_copy_path(TxprogRegion& g) {
  const bool cut_after_loop = qm::truthy(model::entry(g.r, "cutAfterLoopApplied"));
  // Written sample for sample only when no fade is applied.
  g.src_is_16 = g.src_is_16 && cut_after_loop;
  int sr = 0;
  std::int64_t frame_count = 0;
  std::size_t channels = 1;
  model::SampleArray<std::int16_t> words;
  std::vector<double> floats;
  // Also taken by 8-bit sources, which choose_wave_path counts as 16-bit. The samples stay
  // integers here and pass neither fade nor reduce_wave.
  if (g.src_is_16) {
    model::PcmReadOptions options;
    options.always_2d = true;
    auto [read, rate] = model::read_int_pcm<std::int16_t>(g.src_path, options);
    words = std::move(read);
    sr = rate;
    frame_count = static_cast<std::int64_t>(words.frames());
    channels = words.channels();
  } else {
    const model::SoundFileInfo info = model::read_interleaved(g.src_path, floats);
    sr = info.sample_rate;
    // At least 1, because the next line divides by it.
    channels = static_cast<std::size_t>(std::max(1, info.channels));
    // Counted from the samples really read, so the slice below can't run past them.
    frame_count = static_cast<std::int64_t>(floats.size() / channels);
  }
  std::int64_t start = trim_start(g.r, frame_count);
  const bool keeps_loop = strict_loop_fits(g.strict_loop, frame_count);
  if (keeps_loop) start = std::min(start, qm::strict_int(g.strict_loop["start"]));
  const std::int64_t end = trim_end(g.r, g.cut_end_keys, start, frame_count);
  const auto from = static_cast<std::size_t>(std::min(start, frame_count));
  const auto to =
      static_cast<std::size_t>(std::max<std::int64_t>(static_cast<std::int64_t>(from), std::min(end, frame_count)));

  if (g.src_is_16) {
    // A view into words, not a copy, so words must outlive the write.
    const std::span<const std::int16_t> span(words.data.data() + from * channels, (to - from) * channels);
    write_pcm16_wav(g.write_path, span, channels, sr);
  } else {
    model::SampleArray<double> kept;
    kept.shape = {to - from, channels};
    kept.data.assign(floats.begin() + static_cast<std::ptrdiff_t>(from * channels),
                     floats.begin() + static_cast<std::ptrdiff_t>(to * channels));
    std::vector<double>().swap(floats);
    if (!cut_after_loop) {
      // Nothing was rescaled, so the record's loop already counts in the same frames as start and
      // end, and no converted loop start is passed as in the rate conversion.
      const std::int64_t fade_in = model::span_fades(&g.r, sr, start, end, frame_count, keeps_loop).first;
      kept = model::fade_span(std::move(kept), fade_in, 0);
    }
    const AudioBuffer<std::int16_t> pcm =
        reduce_wave(channels_of(kept), sr, g.wave_down, g.wave_up, g.pa5x_warnings, g.dither_reports);
    write_pcm16_wav(g.write_path, pcm.interleaved(), pcm.channels(), sr);
  }
  zero_start_keys(g.region_dict);
  // With 1.0, read_back takes the record's loop and subtracts g.start: a loop from 5000 to 9000 in
  // a wave cut at 4800 becomes 200 to 4200.
  g.rate_scale = 1.0;
  g.start = start;
}

}  // namespace qm::api
