#pragma once
// The files of one TX16Wx program export while it runs: each wave and the
// program are written beside their target as ".qm-txprog-<owner>-<name>.part",
// flushed, and renamed into place; a file already there is first moved into
// the export's backup folder ".qm-txprog-backup-<owner>-<n>/" inside the
// export folder, which also journals every file the export adds. A refused
// or failed export puts the earlier files back; success drops the backup
// folder. An export killed half-way is settled by the next export into the
// same folder once its owner no longer runs: its new files go (with a
// samples folder it filled hidden and published), the earlier ones return,
// so the folder holds the earlier bundle or the finished one.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qm::api {

namespace fs = std::filesystem;

class TxprogFileSet {
 public:
  // Opens the set for one export into `export_root` (an existing folder):
  // its backup folder with the journal, which notes `samples_dir` when the
  // export is about to create it. Throws the OSError family.
  TxprogFileSet(fs::path export_root, const fs::path& samples_dir, bool samples_dir_existed);
  TxprogFileSet(const TxprogFileSet&) = delete;
  TxprogFileSet& operator=(const TxprogFileSet&) = delete;

  // Where the file bound for `target` is written first; remembered until it
  // is placed or discarded.
  fs::path part_path(const fs::path& target);
  // Flushes `part` and renames it to `target` (inside the export folder): an
  // entry already at `target` is moved into the backup folder first, a new
  // one is journalled first.
  void place(const fs::path& part, const fs::path& target);
  // Like place, deferred: the disk starts writing `part` back now, and the
  // syncs, the journal and the renames of every deferred file happen
  // together at place_deferred(), so that a bundle of many waves waits for
  // the journal once, not once per wave. Until then `target` is untouched
  // and `part` is still in flight (discard_parts removes it). `part` is the
  // one part_path(target) named (std::logic_error otherwise).
  void place_later(const fs::path& part, const fs::path& target);
  // Places every file handed to place_later, in the order given.
  void place_deferred();
  // Renames the folder `staged` (inside the export folder, holding files
  // placed there) to the new samples folder `target`, journalled first: the
  // files placed in `staged` are then this export's under `target`.
  void publish_folder(const fs::path& staged, const fs::path& target);
  // The files still in flight removed. Never fails.
  void discard_parts() noexcept;
  // The files moved aside put back at their names and the backup folder
  // removed. Never fails; what cannot be put back stays in the backup folder
  // for the next export's settling.
  void restore() noexcept;
  // Success: the backup folder goes, with the earlier files in it.
  void commit() noexcept;

  const fs::path& backup_dir() const { return backup_dir_; }

  // Settles the interrupted exports whose owner no longer runs in
  // `export_root` (and the ".part" files in its "<name> Samples" folders),
  // with one "[TXPROG EXPORT]" line when there was any. Answers how many
  // were settled. Never fails.
  static std::size_t settle_interrupted(const fs::path& export_root) noexcept;

 private:
  void journal(const std::string& line);
  // The name part_path gives the file bound for `target`.
  fs::path part_of(const fs::path& target) const;
  // A deferred target as held (its place in the export folder, which holds
  // it, or its path), and back.
  struct HeldTarget {
    std::string text;
    bool in_folder = false;
  };
  HeldTarget held_target(const fs::path& target) const;
  std::string target_of(const HeldTarget& held) const;

  fs::path export_root_;
  fs::path backup_dir_;
  std::string owner_;
  // As texts: a bank's waves are thousands of each. A deferred file is
  // held by its target alone, its part named from it, and the target by its
  // place in the export folder.
  std::set<std::string> parts_;
  std::vector<HeldTarget> deferred_;
  std::vector<fs::path> moved_;  // relative to export_root_
  bool closed_ = false;
};

}  // namespace qm::api
