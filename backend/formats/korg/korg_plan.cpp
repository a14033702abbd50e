/*
 * Reduces regions to what a Korg multisample can hold: key zones that do not overlap, a root key
 * with a cents remainder, and 16-bit audio cut to the used span. layer_zones orders and trims the
 * regions of a layer, pitch gives a region's root and tuning, and read_span loads its audio; the
 * three do not call each other. looping tells read_span how to take the span and its fades and
 * whether to set loop points.
 */
#include "formats/korg/korg_plan.hpp"

#include <algorithm>

#include "common/numeric.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "model/cut_fade.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::korg {

namespace {

// Only an absent root key is the default: key 0 is a real key.
std::int64_t root_key(const Json& region) {
  const Json* v = find_key(region, "pitch_keycenter");
  if (v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) return 60;
  return strict_int(*v);
}

// An absent or null bound leaves that side open; the rest is limited to 0..127 and put in order,
// so 72 and 60 give (60, 72).
std::pair<std::int64_t, std::int64_t> keys(const Json& region) {
  const Json* lo_value = find_key(region, "lokey");
  const Json* hi_value = find_key(region, "hikey");
  std::int64_t lo = lo_value == nullptr || lo_value->is_null() ? 0 : strict_int(*lo_value);
  std::int64_t hi = hi_value == nullptr || hi_value->is_null() ? 127 : strict_int(*hi_value);
  lo = std::clamp<std::int64_t>(lo, 0, 127);
  hi = std::clamp<std::int64_t>(hi, 0, 127);
  if (lo > hi) std::swap(lo, hi);
  return {lo, hi};
}

}  // namespace

bool looping(const Json& region) {
  try {
    return model::canonical_loop_mode(model::entry(region, "loop_mode"), model::entry(region, "loop_start"),
                                      model::entry(region, "loop_end")) != "loop_off";
  } catch (const std::exception&) {
    return false;  // an infinite loop point is no loop
  }
}

std::pair<std::int64_t, std::int64_t> pitch(const Json& region) {
  const std::int64_t root = root_key(region);
  // Whole semitones move into the root with the sign reversed, because a lower root plays higher:
  // root 60 tuned up 1.3 semitones gives 130 cents, 1 semitone and (59, 30).
  const std::int64_t cents = round_to_int(model::tune_semitones(region) * 100.0);
  const std::int64_t semis = round_to_int(static_cast<double>(cents) / 100.0);
  return {std::clamp<std::int64_t>(root - semis, 0, 127), cents - 100 * semis};
}

std::pair<std::vector<PlannedZone>, std::int64_t> layer_zones(const std::vector<LayerEntry>& entries) {
  struct Keyed {
    std::int64_t lo, hi, root;
    const LayerEntry* entry;
  };
  std::vector<Keyed> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) {
    const auto [lo, hi] = keys(*e.region);
    sorted.push_back({lo, hi, root_key(*e.region), &e});
  }
  // Stable, so of regions with equal keys and root the first in the input gets the keys.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.lo, a.hi, a.root) < std::tie(b.lo, b.hi, b.root);
  });
  std::vector<PlannedZone> zones;
  std::int64_t next_free = 0, skipped = 0;
  for (const auto& k : sorted) {
    // next_free is the first key above the zones placed so far. 0-60, 48-72 and 50-60 become 0-60
    // and 61-72; the third has no key left and counts as skipped.
    const std::int64_t lo = std::max(k.lo, next_free);
    if (lo > k.hi) {
      ++skipped;
      continue;
    }
    zones.push_back({k.entry->index, k.entry->region, std::string(k.entry->path), lo, k.hi, lo > k.lo});
    next_free = k.hi + 1;
  }
  return {std::move(zones), skipped};
}

Span read_span(const Json& region, const std::string& path) {
  const model::SoundFileInfo info = model::sound_file_info(path);
  const bool loops = looping(region);
  const auto [start, end] = model::export_span(region, info.frames, loops);
  const auto [fade_in, fade_out] = model::span_fades(&region, info.sample_rate, start, end, info.frames, loops);
  model::PcmReadOptions options;
  options.start = start;
  options.stop = end;
  options.always_2d = true;
  auto [pcm, rate] = model::read_int_pcm<std::int16_t>(path, options);
  Span span;
  span.pcm = model::fade_span(std::move(pcm), fade_in, fade_out);
  span.rate = rate;
  span.subtype = info.subtype;
  // The second read, as doubles, only counts the samples beyond -1.0..1.0, each channel for
  // itself; span.pcm is not changed by it.
  if (info.subtype == "FLOAT" || info.subtype == "DOUBLE") {
    std::vector<double> samples;
    const model::InterleavedRead read = model::load_audio_interleaved(path, samples);
    const std::size_t channels = std::max<std::size_t>(read.channels, 1);
    const std::size_t from = static_cast<std::size_t>(std::max<std::int64_t>(start, 0)) * channels;
    const std::size_t to =
        std::min(samples.size(), static_cast<std::size_t>(std::max<std::int64_t>(end, 0)) * channels);
    for (std::size_t i = from; i < to; ++i) span.clipped += (samples[i] > 1.0 || samples[i] < -1.0) ? 1 : 0;
  }
  if (loops) {
    // Relative to the span: a loop start at frame 1500 in a span from 1000 becomes 500.
    span.loop_start = strict_int(region["loop_start"]) - start;
    span.loop_end = strict_int(region["loop_end"]) - start;
  }
  return span;
}

}  // namespace qm::formats::korg
