#pragma once
// The sample files of an SFZ drum-kit bundle: which WAV subtype keeps a
// source's precision, and writing one planned file (a byte copy, or a
// decoded WAV, reversed when the plan says so) with its conversion record.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::sfz {

// The WAV subtype written for a source subtype (libsndfile's name, any
// letter case, not trimmed); "FLOAT" for one the table does not list.
std::string wav_subtype_for_source(const Json& source_subtype);
// The precision of a subtype in bits; 32 for one the table does not list.
std::int64_t subtype_precision_bits(const Json& subtype);
// The sample type a source of that subtype is read in: "int16", "int32",
// "float32" or "float64"; "float32" for lossy and unlisted subtypes.
std::string read_dtype_for(const Json& subtype);

// Writes the plan entry's file at `destination` (replacing a file there):
// a byte copy with the source's permissions and times when the entry is
// neither reversed nor converted (null returned), else a decoded WAV at a
// subtype of at least the source's precision, reversed when asked, and its
// conversion record. Every file written reaches the disk before it returns,
// unless `sync` is false: then its write-back is only started and the caller
// syncs it before it takes a name that counts (a staged bundle is synced
// whole at its swap, one journal commit for all its files instead of one
// per file). ValueError for a source without an audio extension (before
// anything is written); RuntimeError for a WAV subtype libsndfile cannot
// write; libsndfile's and the file system's errors otherwise.
Json materialise_sample(const Json& entry, const std::filesystem::path& destination, bool sync = true);

// One file of many: a plan entry and where it goes (its folder exists).
struct SampleJob {
  const Json* entry;
  std::filesystem::path destination;
};
// Told, in the jobs' order, how many of them are written so far and of how
// many; called on the caller's thread.
using SampleProgress = std::function<void(std::size_t done, std::size_t total)>;
// materialise_sample for every job, a few at a time, writing the same files
// as one after the other would: the records (null for copies) come back in
// the jobs' order, and a failure throws the error of the first job in that
// order that failed, once no file is in progress any more.
std::vector<Json> materialise_samples(const std::vector<SampleJob>& jobs, bool sync = true,
                                      const SampleProgress& progress = {});

// The one-line text of a conversion record.
std::string format_conversion(const Json& detail);

}  // namespace qm::formats::sfz
