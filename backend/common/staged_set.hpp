#pragma once
// A set of files written beside their folder and published together: every
// file is made in a hidden folder inside the target folder (same file
// system), then moved under its final name by renames, the last named file
// after all the others. Before the first rename the plan is recorded in the
// hidden folder, so a process killed while publishing leaves a record that
// the next sweep uses to put the folder back as it was; a process killed
// before that leaves only its hidden folder. The hidden folder's name holds
// its owner's process stamp: a sweep touches only folders of owners that
// are gone.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::string_view STAGED_SET_PREFIX = ".qm-staged-";

class StagedSet {
 public:
  // Sweeps the folders of gone owners in `folder`, then makes this set's
  // own "<folder>/.qm-staged-<owner>-XXXXXX" (owner only). OSError when it
  // cannot be made.
  explicit StagedSet(const std::filesystem::path& folder);
  // Discards whatever is still staged.
  ~StagedSet();
  StagedSet(const StagedSet&) = delete;
  StagedSet& operator=(const StagedSet&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Where the file of final name `name` is written: one path component, or
  // a path of plain components down a folder the target folder holds.
  std::filesystem::path staged(std::string_view name) const;

  // Moves the staged files `names` (in that order) under their final names
  // in the folder; a folder named whole is moved as one and taken back
  // with its contents. A name that is a link is replaced where the link points;
  // a replaced file's mode is kept. On failure the files published so far
  // are put back as they were and the error is thrown (OSError).
  void publish(const std::vector<std::string>& names);
  // The same, taking the names into its record instead of copying them.
  void publish(std::vector<std::string>&& names);
  // Removes the hidden folder and everything in it. Never throws.
  void discard() noexcept;

 private:
  std::filesystem::path folder_;
  std::filesystem::path dir_;
};

// The hidden folders in `folder` of owners that are gone: one whose record
// says its set was published whole is removed; one killed while publishing
// first has the files it published taken back (a replaced file returns);
// one killed before is removed. Folders of live owners, and names that name
// no owner, stay. Returns how many went. Never throws.
std::size_t sweep_staged_sets(const std::filesystem::path& folder) noexcept;

// Called in publish() at each point a kill may fall on: 2i before the i-th
// file's old one is kept, 2i + 1 before its rename, 2n after the last. Tests
// kill the publishing process there; empty for everything else.
void set_publish_step_hook_for_testing(std::function<void(std::size_t step)> hook);

}  // namespace qm
