#include "formats/sf2/sf2_whole_sources.hpp"

#include <sndfile.h>

#include <algorithm>
#include <utility>

#include "common/ordered_parallel.hpp"
#include "model/record_fields.hpp"
#include "model/sf2_region.hpp"
#include "model/sf2_units.hpp"

namespace qm::formats::sf2 {

bool sf2_points_shared_by_format(int format_code) {
  return (format_code & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 || model::sf2_format_is_hi_res(format_code);
}

namespace {

// The guard points a region that loops over [start, end) of a file of
// `frames` frames needs (the loop its span holds, counted from the file's
// first frame) when fewer than 8 of the file's frames follow its loop.
Sf2Guards whole_file_guards(const Json& normalised, std::int64_t start, std::int64_t end, std::int64_t frames) {
  if (!model::sf2_export_loop_active(normalised, start, end)) return std::nullopt;
  const std::int64_t span = end - start;
  const std::int64_t ls = std::clamp<std::int64_t>(model::sf2_int(model::entry(normalised, "loop_start"), 0) - start, 0,
                                                   std::max<std::int64_t>(0, span - 2));
  const std::int64_t le =
      std::max(ls + 1, std::min(span, model::sf2_int(model::entry(normalised, "loop_end"), 0) - start));
  return model::sf2_loop_guard_indexes(true, ls + start, le + start, frames);
}

}  // namespace

Sf2WholeSources sf2_whole_sources(const std::vector<const Json*>& regions,
                                  const std::function<std::optional<Sf2SourceShape>(const Json& region)>& shape_of) {
  // Each region's file and span, worked out side by side (a whole bank has
  // tens of thousands), then met in order.
  struct Span {
    std::string file;
    std::int64_t frames = 0, start = 0, end = 0;
  };
  std::vector<std::optional<Span>> spans(regions.size());
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> first_span;
  std::unordered_set<std::string> several;
  qm::ordered_parallel_chunked(
      regions.size(), 256, qm::helper_threads(),
      [&](std::size_t i) {
        try {
          const Json& region = *regions[i];
          if (!region.is_object()) return true;
          std::optional<Sf2SourceShape> shape = shape_of(region);
          if (!shape || !shape->shared_points || shape->frames <= 0) return true;
          auto [start, end] = model::sf2_region_audio_bounds(region, shape->frames);
          spans[i] = Span{std::move(shape->file), shape->frames, start, std::min(end, shape->frames)};
        } catch (const std::exception&) {
          // A region whose values cannot be read fails the write in its own
          // words, not here.
        }
        return true;
      },
      [&](std::size_t i, bool) {
        const std::optional<Span>& span = spans[i];
        if (!span) return;
        const auto [at, added] = first_span.try_emplace(span->file, span->start, span->end);
        if (!added && at->second != std::pair(span->start, span->end)) several.insert(span->file);
        // One span short of its file, holding most of it, is an offset the
        // source played it at (a bank's zone past a sample's attack): the
        // file is kept whole, as its points, without a cut of its own. A
        // short take of a long recording is cut, as before, and faded where
        // the cut asks.
        if ((span->start > 0 || span->end < span->frames) && 2 * (span->end - span->start) >= span->frames)
          several.insert(span->file);
      });
  Sf2WholeSources whole;
  if (several.empty()) return whole;
  // The guard points each region of those files would need, then the first
  // file's guards decide: a region needing others is cut as before.
  std::vector<std::optional<Sf2Guards>> guards(regions.size());
  qm::ordered_parallel_chunked(
      regions.size(), 256, qm::helper_threads(),
      [&](std::size_t i) {
        const std::optional<Span>& span = spans[i];
        if (!span || !several.count(span->file)) return true;
        try {
          guards[i] = whole_file_guards(model::sf2_normalize_region(*regions[i]), 0, span->frames, span->frames);
        } catch (const std::exception&) {
        }
        return true;
      },
      [&](std::size_t i, bool) {
        if (!guards[i]) return;
        // The first region whose loop needs guard points sets the file's;
        // a later one needing others keeps a span of its own.
        const auto [at, added] = whole.files.try_emplace(spans[i]->file, std::nullopt);
        Sf2Guards& kept = at->second;
        const Sf2Guards& own = *guards[i];
        if (own && !kept) kept = own;
        if (!own || own == kept) whole.regions.insert(regions[i]);
      });
  return whole;
}

}  // namespace qm::formats::sf2
