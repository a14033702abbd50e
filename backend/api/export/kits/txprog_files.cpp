/*
 * Lets an export write many files into a folder so that a crash can be undone from what lies on
 * disk. Each file is written under a part name, then renamed to its target; before that rename the
 * code either moves the existing entry below the backup folder or syncs a journal line naming the
 * new file. The backup folder is therefore the whole undo record: settle_interrupted reads it back
 * when its owner is dead, while restore works from the moved_ list in memory. commit and restore
 * share closed_, so just the first of them acts. Settling tells dead exports from running ones by
 * the process stamp in each name.
 */
#include "api/export/kits/txprog_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/value.hpp"
#include "app/storage/write_gate.hpp"

namespace qm::api {

namespace {

// The backup and done prefixes both begin with this one, so a test for PREFIX alone matches those
// names too.
constexpr std::string_view PREFIX = ".qm-txprog-";
constexpr std::string_view BACKUP_PREFIX = ".qm-txprog-backup-";
constexpr std::string_view DONE_PREFIX = ".qm-txprog-done-";
constexpr std::string_view PART_SUFFIX = ".part";
constexpr std::string_view SAMPLES_SUFFIX = " Samples";
constexpr const char* JOURNAL = "journal";
constexpr const char* PREVIOUS = "previous";

// Exports of one process into one folder tell their backup folders apart.
std::atomic<std::uint64_t> g_next_set{0};

// symlink_status does not follow links, so a symlink whose target is missing still counts as an
// entry and gets moved aside, not overwritten.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A symlink to a folder does not pass, so settling neither walks nor removes a folder through a
// link.
bool plain_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// A journalled path: relative, inside the export folder, at most one folder
// deep (the samples folder).
std::optional<fs::path> safe_relative(const std::string& text) {
  const fs::path rel(text);
  if (text.empty() || rel.is_absolute()) return std::nullopt;
  int depth = 0;
  for (const fs::path& part : rel) {
    // Iterating "S/" yields an empty last part, so a trailing slash is refused along with "." and
    // "..".
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
    ++depth;
  }
  // "S/kick.wav" counts 2 and passes; "a/b/kick.wav" counts 3 and is refused.
  if (depth > 2) return std::nullopt;
  return rel;
}

// The owner of a name "<prefix><pid>-<ticks>-<rest>"; nullopt for others.
std::optional<ProcessStamp> owner_of(std::string_view name, std::string_view prefix) {
  // With PREFIX, ".qm-txprog-77-1234-kick.wav.part" leaves the rest "77-1234-kick.wav.part"; the
  // dashes sit at 2 and 7, so the tag handed to the parser is "77-1234". Later dashes belong to
  // the file's own name and do not matter.
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  const std::size_t first = rest.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = rest.find('-', first + 1);
  if (second == std::string_view::npos || second + 1 >= rest.size()) return std::nullopt;
  return parse_process_stamp_tag(rest.substr(0, second), false);
}

// A name without a readable stamp has no owner and is not dead, so files that merely resemble ours
// are left alone.
bool dead_owner(std::string_view name, std::string_view prefix) {
  const std::optional<ProcessStamp> owner = owner_of(name, prefix);
  return owner && !process_stamp_alive(*owner);
}

bool is_part_name(std::string_view name) {
  return name.size() > PART_SUFFIX.size() && name.substr(name.size() - PART_SUFFIX.size()) == PART_SUFFIX;
}

// Removes the ".part" files of dead owners directly inside `folder`.
std::size_t remove_dead_parts(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Backup and done names also start with PREFIX, so they are ruled out before the owner is
    // read.
    if (!is_part_name(name) || name.rfind(BACKUP_PREFIX, 0) == 0 || name.rfind(DONE_PREFIX, 0) == 0) continue;
    if (!dead_owner(name, PREFIX)) continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), type_ec)) || type_ec) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) ++removed;
  }
  return removed;
}

// Puts every entry below `previous` back at its name in `export_root`.
bool restore_previous(const fs::path& previous, const fs::path& export_root) {
  bool all = true;
  // The entries are collected first and renamed afterwards, because moving files out of a tree
  // while iterating it could make the iterator skip some.
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(previous, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    const fs::file_type type = it->symlink_status(type_ec).type();
    // Folders are not moved themselves; the loop below recreates the parent of each file it puts
    // back.
    if (type == fs::file_type::directory) continue;
    entries.push_back(it->path());
  }
  // A walk that stopped early may have missed entries, so the result must be false and the backup
  // must stay.
  if (ec) all = false;
  for (const fs::path& entry : entries) {
    const std::optional<fs::path> rel = safe_relative(entry.lexically_relative(previous).string());
    if (!rel) continue;
    const fs::path target = export_root / *rel;
    std::error_code move_ec;
    fs::create_directories(target.parent_path(), move_ec);
    fs::rename(entry, target, move_ec);
    if (move_ec) all = false;
  }
  return all;
}

// A dead owner's backup folder: its new files go, the earlier ones return,
// a samples folder it created goes when empty.
bool settle_backup(const fs::path& export_root, const fs::path& backup) {
  std::vector<fs::path> created;
  std::optional<fs::path> samples_dir;
  // A hidden folder published as the samples folder: its files went with it.
  std::vector<std::pair<fs::path, fs::path>> published;  // (from, to)
  try {
    const std::string text = qm::read_file(backup / JOURNAL);
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) break;  // a line cut short by the kill
      // Parsing with exceptions off gives a discarded value for bad text. That is not an object,
      // so reading stops there and the lines before it still count.
      const Json line = Json::parse(text.substr(at, nl - at), nullptr, false);
      at = nl + 1;
      if (!line.is_object()) break;
      if (const Json* added = qm::find_key(line, "new"); added != nullptr && added->is_string()) {
        if (auto rel = safe_relative(added->get<std::string>())) created.push_back(export_root / *rel);
      } else if (const Json* dir = qm::find_key(line, "samples_dir"); dir != nullptr && dir->is_string()) {
        if (auto rel = safe_relative(dir->get<std::string>())) samples_dir = export_root / *rel;
      } else if (const Json* to = qm::find_key(line, "published"); to != nullptr && to->is_string()) {
        const Json* from = qm::find_key(line, "from");
        auto to_rel = safe_relative(to->get<std::string>());
        auto from_rel = from != nullptr && from->is_string() ? safe_relative(from->get<std::string>()) : std::nullopt;
        if (to_rel && from_rel) published.emplace_back(*from_rel, *to_rel);
      }
    }
  } catch (const std::exception&) {
    // No journal: nothing was added yet.
  }
  // Files journalled under the staged folder now sit under the published name, so both places are
  // listed. With "tmp" published as "S", "tmp/a.wav" gives the inside path "a.wav" and adds
  // "S/a.wav"; a path outside "tmp" begins with ".." and is passed over. n is fixed beforehand so
  // that the added paths are not mapped again.
  for (std::size_t i = 0, n = created.size(); i < n; ++i) {
    const fs::path rel = created[i].lexically_relative(export_root);
    for (const auto& [from, to] : published) {
      const fs::path inside = rel.lexically_relative(from);
      if (!inside.empty() && *inside.begin() != ".." && inside != ".") created.push_back(export_root / to / inside);
    }
  }
  for (const fs::path& path : created) {
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    // A journalled file may never have been renamed into place, or may be listed at its old
    // location; such a path has neither type and is skipped.
    if (type == fs::file_type::regular || type == fs::file_type::symlink) fs::remove(path, ec);
  }
  // On failure the backup folder stays with its journal, so a later settling can try again.
  // Deleting it here would lose the earlier files still inside.
  if (!restore_previous(backup / PREVIOUS, export_root)) return false;
  if (samples_dir && plain_directory(*samples_dir)) {
    std::error_code ec;
    // A samples folder that still holds something, such as a file put there by someone else, is
    // kept.
    if (fs::is_empty(*samples_dir, ec) && !ec) fs::remove(*samples_dir, ec);
  }
  std::error_code ec;
  fs::remove_all(backup, ec);
  qm::fsync_dir(export_root);
  return !ec;
}

}  // namespace

// The counter value ends the name, as in "<owner>-0", which keeps two sets of one process apart.
// It also supplies the text that owner_of requires after the second dash.
TxprogFileSet::TxprogFileSet(fs::path export_root, const fs::path& samples_dir, bool samples_dir_existed)
    : export_root_(std::move(export_root)), owner_(process_stamp_tag(current_process_stamp())) {
  const std::uint64_t n = g_next_set.fetch_add(1);
  backup_dir_ = export_root_ / (std::string(BACKUP_PREFIX) + owner_ + "-" + std::to_string(n));
  fs::create_directory(backup_dir_);
  fs::create_directory(backup_dir_ / PREVIOUS);
  // An empty line creates and syncs the journal without adding a record.
  journal("");
  if (!samples_dir_existed) {
    journal(qm::to_json_text(Json{{"samples_dir", samples_dir.lexically_relative(export_root_).string()}},
                             qm::JsonStyle::Protocol));
  }
  qm::fsync_dir(export_root_);
}

// Appends one or more lines and returns only after fsync, so a caller may make the change on disk
// that the line announces. `line` carries no final newline; it is added here, and the reader
// treats a line without one as cut short.
void TxprogFileSet::journal(const std::string& line) {
  const fs::path path = backup_dir_ / JOURNAL;
  const int fd = app::open_for_writing(path.string(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) qm::throw_os_error(errno, path);
  try {
    // The write gets its own duplicate of the descriptor, which leaves fd open for the fsync
    // below.
    if (!line.empty()) qm::write_file_to(::dup(fd), path, line + "\n");
    if (::fsync(fd) != 0) qm::throw_os_error(errno, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// The part lies in the target's own folder, so the final rename stays within one file system and
// swaps the file in as a single step. For owner "77-1234", "S/kick.wav" becomes
// "S/.qm-txprog-77-1234-kick.wav.part", a name remove_dead_parts can recognise.
fs::path TxprogFileSet::part_of(const fs::path& target) const {
  return target.parent_path() /
         (std::string(PREFIX) + owner_ + "-" + target.filename().string() + std::string(PART_SUFFIX));
}

fs::path TxprogFileSet::part_path(const fs::path& target) {
  fs::path part = part_of(target);
  parts_.insert(part.string());
  return part;
}

// The order matters: content is synced first, then the undo record is made, then the part takes
// the name. A kill after the record but before the last rename leaves either an earlier file to
// put back or a journal line for a file that does not exist, and settling copes with both. If a
// step throws before the end, the part is still in parts_ for discard_parts.
void TxprogFileSet::place(const fs::path& part, const fs::path& target) {
  qm::fsync_file(part);
  const fs::path rel = target.lexically_relative(export_root_);
  if (entry_exists(target)) {
    const fs::path aside = backup_dir_ / PREVIOUS / rel;
    fs::create_directories(aside.parent_path());
    fs::rename(target, aside);
    // Noted only after the rename succeeded, so restore does not look for a file that never moved.
    moved_.push_back(rel);
  } else {
    journal(qm::to_json_text(Json{{"new", rel.string()}}, qm::JsonStyle::Protocol));
  }
  fs::rename(part, target);
  parts_.erase(part.string());
}

void TxprogFileSet::place_later(const fs::path& part, const fs::path& target) {
  // A deferred file is held by its target alone: its part is named from it.
  if (part.string() != part_of(target).string())
    throw std::logic_error("place_later: " + part.string() + " is not the part of " + target.string());
  const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) qm::throw_os_error(errno, part);
  // Advisory: the sync at place_deferred reports every write error.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
  // Added to deferred_ before it leaves parts_, so a failed allocation cannot leave the part in
  // neither list.
  deferred_.push_back(held_target(target));
  parts_.erase(part.string());
}

// With the export folder "/e", "/e/S/a.wav" is held as "S/a.wav" with in_folder set; a path
// outside is held whole. The slash added to the folder keeps "/e2/a.wav" from matching "/e".
TxprogFileSet::HeldTarget TxprogFileSet::held_target(const fs::path& target) const {
  std::string folder = export_root_.native();
  if (folder.empty() || folder.back() != '/') folder += '/';
  const std::string& path = target.native();
  if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0)
    return {path.substr(folder.size()), true};
  return {path, false};
}

std::string TxprogFileSet::target_of(const HeldTarget& held) const {
  if (!held.in_folder) return held.text;
  std::string folder = export_root_.native();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + held.text;
}

// A throw part-way leaves deferred_ filled. discard_parts then removes the parts still waiting,
// and those already renamed are simply not found.
void TxprogFileSet::place_deferred() {
  // Every sync first: the first commits the journal for all of them.
  for (const HeldTarget& held : deferred_) qm::fsync_file(part_of(target_of(held)));
  std::string added;
  // Runs parallel to deferred_ and keeps the answer from before any rename, so the second loop
  // moves aside exactly the entries that were not journalled as new.
  std::vector<bool> fresh;
  fresh.reserve(deferred_.size());
  for (const HeldTarget& held : deferred_) {
    const std::string target = target_of(held);
    fresh.push_back(!entry_exists(target));
    if (fresh.back()) {
      added += (added.empty() ? "" : "\n") +
               qm::to_json_text(Json{{"new", fs::path(target).lexically_relative(export_root_).string()}},
                                qm::JsonStyle::Protocol);
    }
  }
  // One journal write for every new file, before any of them appears.
  if (!added.empty()) journal(added);
  for (std::size_t i = 0; i < deferred_.size(); ++i) {
    const std::string target = target_of(deferred_[i]);
    if (!fresh[i]) {
      const fs::path rel = fs::path(target).lexically_relative(export_root_);
      const fs::path aside = backup_dir_ / PREVIOUS / rel;
      fs::create_directories(aside.parent_path());
      fs::rename(target, aside);
      moved_.push_back(rel);
    }
    fs::rename(part_of(target), target);
  }
  deferred_.clear();
}

// The line is on disk before the rename, so settling can find the files under either name. rename
// accepts an empty folder at `target` but fails on a filled one.
void TxprogFileSet::publish_folder(const fs::path& staged, const fs::path& target) {
  journal(qm::to_json_text(Json{{"published", target.lexically_relative(export_root_).string()},
                                {"from", staged.lexically_relative(export_root_).string()}},
                           qm::JsonStyle::Protocol));
  if (::rename(staged.c_str(), target.c_str()) != 0) qm::throw_os_error(errno, target);
  qm::fsync_dir(export_root_);
}

void TxprogFileSet::discard_parts() noexcept {
  for (const std::string& part : parts_) {
    std::error_code ec;
    fs::remove(part, ec);
  }
  for (const HeldTarget& held : deferred_) {
    std::error_code ec;
    try {
      fs::remove(part_of(target_of(held)), ec);
    } catch (...) {
      // Without room for its name the part stays for the next export's settling.
    }
  }
  parts_.clear();
  deferred_.clear();
}

// Puts back what moved_ lists, each rename replacing the file this export left at that name. Files
// the export added are not removed here.
void TxprogFileSet::restore() noexcept {
  if (closed_) return;
  closed_ = true;
  bool all = true;
  for (const fs::path& rel : moved_) {
    std::error_code ec;
    fs::rename(backup_dir_ / PREVIOUS / rel, export_root_ / rel, ec);
    if (ec) all = false;
  }
  // What could not go back stays for the next export's settling; the
  // journal then no longer names this export's files, which are gone.
  if (all) {
    std::error_code ec;
    fs::remove_all(backup_dir_, ec);
  } else {
    std::error_code ec;
    fs::remove(backup_dir_ / JOURNAL, ec);
  }
  qm::fsync_dir(export_root_);
}

// ".qm-txprog-backup-77-1234-0" becomes ".qm-txprog-done-77-1234-0". Deleting the backup folder
// under its old name could be cut short, and settling would then undo a finished export; a done
// folder is just deleted.
void TxprogFileSet::commit() noexcept {
  if (closed_) return;
  closed_ = true;
  // One rename makes the finished bundle the one a later settling keeps.
  const fs::path done = export_root_ /
                        (std::string(DONE_PREFIX) + backup_dir_.filename().string().substr(BACKUP_PREFIX.size()));
  std::error_code ec;
  fs::rename(backup_dir_, done, ec);
  qm::fsync_dir(export_root_);
  fs::remove_all(ec ? backup_dir_ : done, ec);
}

std::size_t TxprogFileSet::settle_interrupted(const fs::path& export_root) noexcept {
  std::size_t settled = 0;
  std::size_t parts = 0;
  try {
    // Sorted into lists first, because the steps below add and remove entries in the folder being
    // iterated.
    std::vector<fs::path> backups, done, samples_dirs;
    std::error_code ec;
    for (fs::directory_iterator it(export_root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!plain_directory(it->path())) continue;
      if (dead_owner(name, BACKUP_PREFIX)) {
        backups.push_back(it->path());
      } else if (dead_owner(name, DONE_PREFIX)) {
        done.push_back(it->path());
      } else if (name.size() > SAMPLES_SUFFIX.size() &&
                 name.compare(name.size() - SAMPLES_SUFFIX.size(), SAMPLES_SUFFIX.size(), SAMPLES_SUFFIX) == 0) {
        samples_dirs.push_back(it->path());
      }
    }
    // A backup that could not be fully settled is not counted and remains for another call.
    for (const fs::path& backup : backups) settled += settle_backup(export_root, backup) ? 1 : 0;
    for (const fs::path& folder : done) {
      std::error_code rm_ec;
      fs::remove_all(folder, rm_ec);
    }
    parts += remove_dead_parts(export_root);
    for (const fs::path& folder : samples_dirs) parts += remove_dead_parts(folder);
  } catch (...) {
  }
  if (settled + parts > 0) {
    qm::log_line("TXPROG EXPORT", "settled " + std::to_string(settled) + " interrupted export(s) in " +
                                      export_root.string() + ": earlier files restored, " + std::to_string(parts) +
                                      " unfinished file(s) removed");
  }
  return settled;
}

}  // namespace qm::api
