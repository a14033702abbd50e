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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::sf2 {

// What the choice needs of a region's file: the name its audio is read
// under (a named copy's source), its frames, and whether its points are the
// same whichever region reads them.
struct Sf2SourceShape {
  std::string file;
  std::int64_t frames = 0;
  bool shared_points = false;
};

using Sf2Guards = std::optional<std::vector<std::int64_t>>;

// The files written whole, each with the guard points that follow it (those
// of the first of its regions whose loop ends too near the file's end, or
// none), and the regions that play them at offsets, by their records: a
// region whose loop needs other guard points keeps a copy of its own span.
struct Sf2WholeSources {
  std::unordered_map<std::string, Sf2Guards> files;
  std::unordered_set<const Json*> regions;
  // The guard points of the file `region` plays whole, or null when it
  // plays a span of its own.
  const Sf2Guards* guards_of(const Json& region, const std::string& file) const {
    if (regions.empty() || !regions.count(&region)) return nullptr;
    const auto at = files.find(file);
    return at == files.end() ? nullptr : &at->second;
  }
};

// The record keys of a zone's offsets into its whole file, in points: its
// start (0 or more) and its end counted back from the end of the points
// written, guard points included (0 or less): a zone ends where its span
// ends in the file, as the source's did.
inline constexpr const char* SF2_ZONE_START_OFFSET = "_sf2ZoneStartOffset";
inline constexpr const char* SF2_ZONE_END_OFFSET = "_sf2ZoneEndOffset";

// The files regions play two or more spans of, or one span that holds most
// of the file but not all of it, and the regions that play them whole. Their zones start where the source's zones started, without
// the fade a cut of their own would get: the points are the file's, shared.
// `shape_of` gives none for a region whose file cannot be read (or throws):
// that region takes no part.
Sf2WholeSources sf2_whole_sources(const std::vector<const Json*>& regions,
                                  const std::function<std::optional<Sf2SourceShape>(const Json& region)>& shape_of);

// Whether a file of libsndfile format `format_code` gives the same points to
// every region that reads it: 16-bit words are taken as stored, and a file
// finer than 16 bits makes the bank a 24-bit one, whose points are seeded by
// the audio alone. Any other is reduced with a dither the region seeds.
bool sf2_points_shared_by_format(int format_code);

}  // namespace qm::formats::sf2
