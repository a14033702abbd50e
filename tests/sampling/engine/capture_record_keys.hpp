/*
 * Builds the ordered list of key names that a test can compare a captured take's record with. A
 * fixed list comes first and the caller's extras follow, so the roads can share one list and
 * differ in the tail alone. Each call returns a new vector of strings, which the caller may change
 * freely.
 */
#pragma once
// The keys of a captured take's region record, in their order, as every
// capture road (the live plug-in worker, the hardware worker) makes it.
#include <initializer_list>
#include <string>
#include <vector>

namespace qm::sampling::test {

// The record's own keys, then `extras`: the keys its road adds after them.
inline std::vector<std::string> capture_record_keys(std::initializer_list<const char*> extras) {
  // The order is part of the value: vectors compare element by element, so moving an entry changes
  // the expected record just as adding one does. Several entries are two spellings of one word,
  // such as lokey and loKey or peak_db and peakDb; each counts as a key of its own.
  std::vector<std::string> keys = {"id",
                                   "sample",
                                   "absolute_path",
                                   "path",
                                   "fileName",
                                   "filename",
                                   "pitch_keycenter",
                                   "rootKey",
                                   "key",
                                   "lokey",
                                   "loKey",
                                   "hikey",
                                   "hiKey",
                                   "lovel",
                                   "loVel",
                                   "hivel",
                                   "hiVel",
                                   "seq_length",
                                   "seq_position",
                                   "roundRobin",
                                   "round_robin",
                                   "loop_start",
                                   "loop_end",
                                   "loop_mode",
                                   "peak_db",
                                   "peakDb",
                                   "clipping",
                                   "clipped",
                                   "layerIndex",
                                   "layerName",
                                   "trigger",
                                   "volume",
                                   "pan",
                                   "fine_tune",
                                   "coarse_tune",
                                   "loop_crossfade",
                                   "ampeg_attack",
                                   "ampeg_decay",
                                   "ampeg_sustain",
                                   "ampeg_release",
                                   "attack",
                                   "decay",
                                   "sustain",
                                   "release",
                                   "captureVelocity",
                                   "capture_velocity",
                                   "numberOfChannels",
                                   "channels",
                                   "channels_str",
                                   "sampleRate",
                                   "format",
                                   "captureMode"};
  // Extras go in as given, with no check against the list above: an extra "pan" would stand there
  // twice. An empty list leaves the fixed keys alone. The C strings are copied into std::string,
  // so they need to live only until the call returns.
  keys.insert(keys.end(), extras.begin(), extras.end());
  return keys;
}

}  // namespace qm::sampling::test
