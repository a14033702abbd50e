#pragma once
// What no take file may hold in silence, measured as every writer of audio
// measures it (ClipMeter), for every road that writes a take: the offline
// take writer, the legato run, the real-time capture and the hardware
// capture. A take holding a sample that is no number is refused by name
// before anything is written; one holding full scale as DC is written and
// named, with its take's region record and with the run.
#include <string>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::sampling {

// Measures the take bound for `filename` (the file name it is written
// under). Throws ValueError "<filename>: <n> sample(s) are not numbers (NaN
// or infinity); nothing was written" when any sample is NaN or infinite;
// otherwise returns the warnings the take is written with ("<filename>: <n>
// sample(s) held at full scale (DC)"), empty when there are none.
std::vector<std::string> check_take_audio(const AudioBuffer<float>& audio, const std::string& filename);
// The same for the frames [begin, end) of `audio` (a part of a take as it
// was recorded, judged before its finishing).
std::vector<std::string> check_take_audio(const AudioBuffer<float>& audio, std::size_t begin, std::size_t end,
                                          const std::string& filename);

// Puts `warnings` on a take's region record as its "warnings" (a region
// with none gets no such key).
void note_take_warnings(Json& region, const std::vector<std::string>& warnings);

// Appends the "warnings" of every region record to `out`, in region order:
// what a take's file holds that it should not is named with the run as well
// as with its take.
void collect_take_warnings(const std::vector<Json>& regions, std::vector<std::string>& out);

}  // namespace qm::sampling
