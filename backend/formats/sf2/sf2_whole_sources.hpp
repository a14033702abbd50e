#pragma once
// Files a bank writes whole, once, for regions that play several spans of
// them: each such region's zone starts (and ends) at offsets into the whole
// file instead of holding a copy of its own span. A bank read from another
// editor points many zones into one sample this way, and a copy per span
// wrote its shared samples over and again.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::sf2 {

// What the choice needs of a region's file: the name its audio is read
// under (a named copy's source), its frames, and whether its points are the
// same whichever region reads them (16-bit words as stored, or any file of
// a 24-bit bank: no dither seeded by the region).
struct Sf2SourceShape {
  std::string file;
  std::int64_t frames = 0;
  bool shared_points = false;
};

using Sf2WholeSources = std::unordered_set<std::string>;

// The record keys of a zone's offsets into its whole file, in points: its
// start (0 or more) and its end counted back from the file's end (0 or less).
inline constexpr const char* SF2_ZONE_START_OFFSET = "_sf2ZoneStartOffset";
inline constexpr const char* SF2_ZONE_END_OFFSET = "_sf2ZoneEndOffset";

// The files regions play two or more spans of. Their zones start where the
// source's zones started, without the fade a cut of their own would get:
// the points are the file's, shared. `shape_of` gives none for a region whose file cannot be read: that region
// takes no part.
Sf2WholeSources sf2_whole_sources(const std::vector<const Json*>& regions,
                                  const std::function<std::optional<Sf2SourceShape>(const Json& region)>& shape_of);

// Whether a region whose audio is read from `file` plays that file whole at
// offsets.
bool sf2_plays_whole_source(const std::string& file, const Sf2WholeSources* whole);

// The guard points a region that loops over [start, end) of a file of
// `frames` frames needs when the file is written whole: the loop its span
// holds, counted from the file's first frame, followed by fewer than 8 of
// the file's frames. `normalised`: the region as sf2_normalize_region gives it.
std::int64_t sf2_whole_source_guard_count(const Json& normalised, std::int64_t start, std::int64_t end,
                                          std::int64_t frames);

// Whether a file of libsndfile format `format_code` gives the same points to
// every region that reads it: 16-bit words are taken as stored, and a file
// finer than 16 bits makes the bank a 24-bit one, whose points are seeded by
// the audio alone. Any other is reduced with a dither the region seeds.
bool sf2_points_shared_by_format(int format_code);

}  // namespace qm::formats::sf2
