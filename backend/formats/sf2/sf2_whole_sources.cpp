#include "formats/sf2/sf2_whole_sources.hpp"

#include <sndfile.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "common/ordered_parallel.hpp"
#include "model/record_fields.hpp"
#include "model/sf2_region.hpp"
#include "model/sf2_units.hpp"

namespace qm::formats::sf2 {

bool sf2_points_shared_by_format(int format_code) {
  return (format_code & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 || model::sf2_format_is_hi_res(format_code);
}

Sf2WholeSources sf2_whole_sources(const std::vector<const Json*>& regions,
                                  const std::function<std::optional<Sf2SourceShape>(const Json& region)>& shape_of) {
  // Each region's file and span, worked out side by side (a whole bank has
  // tens of thousands), then met in order.
  struct Span {
    std::string file;
    std::int64_t start = 0, end = 0;
  };
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> first_span;
  Sf2WholeSources whole;
  qm::ordered_parallel_chunked(
      regions.size(), 256, qm::helper_threads(),
      [&](std::size_t i) -> std::optional<Span> {
        try {
          const Json& region = *regions[i];
          if (!region.is_object()) return std::nullopt;
          std::optional<Sf2SourceShape> shape = shape_of(region);
          if (!shape || !shape->shared_points || shape->frames <= 0) return std::nullopt;
          auto [start, end] = model::sf2_region_audio_bounds(region, shape->frames);
          return Span{std::move(shape->file), start, std::min(end, shape->frames)};
        } catch (const std::exception&) {
          // A region whose values cannot be read fails the write in its own
          // words, not here.
          return std::nullopt;
        }
      },
      [&](std::size_t, std::optional<Span> span) {
        if (!span) return;
        const auto [at, added] = first_span.try_emplace(span->file, span->start, span->end);
        if (!added && at->second != std::pair(span->start, span->end)) whole.insert(span->file);
      });
  return whole;
}

std::int64_t sf2_whole_source_guard_count(const Json& normalised, std::int64_t start, std::int64_t end,
                                          std::int64_t frames) {
  if (!model::sf2_export_loop_active(normalised, start, end)) return 0;
  const std::int64_t span = end - start;
  const std::int64_t ls = std::clamp<std::int64_t>(model::sf2_int(model::entry(normalised, "loop_start"), 0) - start, 0,
                                                   std::max<std::int64_t>(0, span - 2));
  const std::int64_t le =
      std::max(ls + 1, std::min(span, model::sf2_int(model::entry(normalised, "loop_end"), 0) - start));
  const auto guards = model::sf2_loop_guard_indexes(true, ls + start, le + start, frames);
  return guards ? static_cast<std::int64_t>(guards->size()) : 0;
}

bool sf2_plays_whole_source(const std::string& file, const Sf2WholeSources* whole) {
  return whole != nullptr && !whole->empty() && whole->count(file) > 0;
}

}  // namespace qm::formats::sf2
