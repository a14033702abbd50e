#pragma once
// Exclusive claims of sample file names. A claim creates an empty placeholder
// with exclusive creation, so no two writers (threads, runs, processes) ever
// get the same name and no existing file is overwritten: a taken name moves
// on to a numbered variant. A take's companion names are claimed together,
// all or nothing.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/turns.hpp"

namespace qm::sampling {

inline constexpr int MAX_NAME_ATTEMPTS = 9999;
// Every claim has a hidden marker ".<name>.<owner stamp tag>.claim" beside it
// until its take is written or the claim is discarded (older builds: the
// owner's pid alone).
inline constexpr std::string_view CLAIM_MARKER_SUFFIX = ".claim";
// A take written under a private name (a shard's staging folder) carries the
// file name it asked for under this key in its first part's region record
// until it moves to the output folder: a private name may have been numbered
// against a part that numbers differently there ("Hit_rel" beside Hit's
// release part), and a file whose name looks like another take's release part
// may be a take of its own. The key goes once the take is moved.
inline constexpr std::string_view STAGED_REQUEST_KEY = "staged_request";

// The marker of this process's claim of `path`.
std::filesystem::path claim_marker_path(const std::filesystem::path& path);
// Drops the marker once the claimed file holds its complete take.
void release_claim_marker(const std::filesystem::path& path) noexcept;

// The last path component split at its last dot; leading dots never split
// (".take.wav" -> {".take", ".wav"}, "..take" -> {"..take", ""}).
std::pair<std::string, std::string> split_stem_extension(const std::string& filename);

// Claims one name per companion part in `directory` and returns the names (no
// folder), in the order of `companions`. Attempt n uses the tag "" (n = 1) or
// "_n", placed before the part: stem + tag + part + extension. With `replace`
// the untagged names are removed first (a missing file is no error). Throws
// the OSError of any failure other than a taken name (after undoing the
// attempt), or RuntimeError "No free sample file name left for '<filename>'
// in '<directory>'" when every attempt is taken.
std::vector<std::string> reserve_sample_names(const std::filesystem::path& directory, const std::string& filename,
                                              const std::vector<std::string>& companions = {""}, bool replace = false);

// The names reserve_sample_names would claim, numbered the same way, in a
// folder that held nothing and that only the caller writes (a shard's
// private staging folder): `taken` holds the names given out so far and
// gets the new ones; nothing on disk is made. With `replace` the untagged
// names are given out again (their files are then written over).
std::vector<std::string> take_private_names(std::set<std::string>& taken, const std::string& filename,
                                            const std::vector<std::string>& companions, bool replace = false);

// Told of the names a set of files is about to take, before the first of
// them moves (`before`, which returns what `withdrawn` needs to take the
// notice back), and, when the move under those names did not happen, after
// it (`withdrawn`). Names that are not all free are not told of.
struct MoveNotice {
  std::function<std::optional<std::int64_t>(const std::vector<std::string>& names)> before;
  std::function<void(std::int64_t)> withdrawn;
};

// Moves finished files (one per companion part, in `sources`, on the file
// system of `directory`) to the names reserve_sample_names would claim for
// them, numbered the same way, each by a rename that fails on a taken name:
// no placeholder or marker is made, and a name only ever holds its complete
// file. std::nullopt (nothing moved) when the file system has no such
// rename; other failures throw as the claims do. With `notice` (and no
// replacing), each number's names are told of before its files move.
std::optional<std::vector<std::string>> move_under_free_names(const std::filesystem::path& directory,
                                                              const std::string& filename,
                                                              const std::vector<std::string>& companions,
                                                              const std::vector<std::filesystem::path>& sources,
                                                              bool replace = false, const MoveNotice& notice = {});

// Removes the file and its claim marker; every failure is ignored.
void discard_reserved_file(const std::filesystem::path& path) noexcept;

// Removes the file only while it is still empty, and its claim marker; every
// failure is ignored.
void discard_unwritten_reservation(const std::filesystem::path& path) noexcept;

// Hands out the turns in which the takes of a run claim their names: one
// take after another in the order they were handed over, whichever thread
// claims, so the numbering is the one a run claiming on its render thread
// would get. Waiting for a turn cannot deadlock only because the writer pool
// runs its tasks first in, first out and a take's tasks are all submitted
// before the next take draws its ticket: a pool with priorities or a submit
// that blocks would break that.
class ClaimTurns : public Turns {
 public:
  // The names given out so far when the output folder is the run's own:
  // then no claim is made on disk. Taken in turn, given back at any time.
  std::optional<std::set<std::string>> private_names;
  std::mutex private_names_mutex;
};

// The names of one take and its companions, claimed in the take's turn by
// the first of its writers (or the render thread) to need them; the others
// get the same names, or the same error. A claim dropped before anyone
// asked passes its turn on.
class TakeClaim {
 public:
  TakeClaim(ClaimTurns& turns, std::filesystem::path directory, std::string base_name,
            std::vector<std::string> companions, bool replace);
  ~TakeClaim();
  TakeClaim(const TakeClaim&) = delete;
  TakeClaim& operator=(const TakeClaim&) = delete;

  // Claims in turn on first use (reserve_sample_names, or take_private_names
  // with the turns' private names); the error of that claim on every call.
  const std::vector<std::string>& names();

  // A part that failed before its file was written gives its name up, as a
  // claim on disk does when its empty placeholder goes: a later take of the
  // same base name is then numbered as in any other folder.
  void give_up_unwritten(std::size_t part) noexcept;

 private:
  ClaimTurns& turns_;
  const std::size_t ticket_;
  const std::filesystem::path directory_;
  const std::string base_name_;
  const std::vector<std::string> companions_;
  const bool replace_;
  std::mutex mutex_;
  bool settled_ = false;
  std::vector<std::string> names_;
  std::exception_ptr error_;
};

}  // namespace qm::sampling
