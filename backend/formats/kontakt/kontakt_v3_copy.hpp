#pragma once
// Putting a region's sample into the instrument's samples folder: a WAV used
// whole is copied byte for byte; anything else (a trimmed span, another
// container, a WAV under another extension or in an encoding without a
// fixed sample size) is cut to a new WAV, and the region's loop points move
// with the span's start.
#include <cstdint>
#include <optional>
#include <string>

#include "common/files.hpp"
#include "common/value.hpp"
#include "model/cut_fade.hpp"

namespace qm::formats::kontakt {

struct CopyPlan {
  std::string subtype;  // the source's libsndfile encoding name
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool looping = false;
  model::FadeLengths fades{0, 0};
};

// Nothing for a whole-file copy, else the cut. Reads the header only; the
// reader's error for a file libsndfile cannot open.
std::optional<CopyPlan> copy_plan(const std::string& source, const qm::Json& region);

// Writes dest (atomically; with `batch`, through it, so dest takes its name
// at the batch's commit) and answers the zone's region where it is not the
// region itself: a copy whose loop points count frames of the cut; nullopt
// when the zone plays `region` as it is (no copy of it is made). Refuses a
// source whose name is not an audio sample's.
std::optional<qm::Json> copy_sample(const std::string& source, const std::string& dest, const qm::Json& region,
                                    const std::optional<CopyPlan>& plan, qm::AtomicBatch* batch = nullptr);

}  // namespace qm::formats::kontakt
