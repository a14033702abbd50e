#pragma once
// Fitting regions into a KMP's shape: whether a region loops, its original
// key and fine tune, the non-overlapping zones of one velocity layer, and
// the 16-bit span of audio that becomes a zone's KSF.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "model/audio_io.hpp"

namespace qm::formats::korg {

// The region model's loop rule: a forward loop with integer points, end
// after start.
bool looping(const qm::Json& region);

// (original key 0..127, tune in cents -50..50): whole semitones of the
// tuning move the key, the rest stays as tune. A missing, null or empty
// root key counts as 60; 0 is key 0.
std::pair<std::int64_t, std::int64_t> pitch(const qm::Json& region);

// One region of a velocity layer: its position in the export's kept list
// (which identifies it, whatever its contents), the record and its audio
// (a path the caller holds while the entry is read: a bank's regions name
// a few hundred files tens of thousands of times).
struct LayerEntry {
  std::size_t index;
  const qm::Json* region;
  std::string_view path;
};

struct PlannedZone {
  std::size_t index;
  const qm::Json* region;
  std::string path;
  std::int64_t lokey, hikey;
  bool narrowed;  // its lowest keys were taken by another zone
};

// Zones in ascending key order, never overlapping (sorted stably by low
// key, high key, root; each starts above the keys taken, `narrowed` where
// that is above its own low key), and the number of regions left without a
// free key.
std::pair<std::vector<PlannedZone>, std::int64_t> layer_zones(const std::vector<LayerEntry>& entries);

// A zone's audio: frames x channels of 16-bit samples, its rate, and the
// loop relative to the span (end exclusive) when the region loops.
struct Span {
  model::SampleArray<std::int16_t> pcm;
  std::int64_t rate = 0;
  std::optional<std::int64_t> loop_start, loop_end;
  std::string subtype;       // the source's, to say what the 16-bit KSF changed
  std::int64_t clipped = 0;  // samples of a float source above full scale, clipped
};

// The region's exported span of `path` (trimmed, widened to its loop),
// read as 16-bit (float sources scaled to full scale), faded at cut ends.
Span read_span(const qm::Json& region, const std::string& path);

}  // namespace qm::formats::korg
