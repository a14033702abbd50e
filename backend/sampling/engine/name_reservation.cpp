#include "sampling/engine/name_reservation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;

std::pair<std::string, std::string> split_stem_extension(const std::string& filename) {
  const std::size_t slash = filename.rfind('/');
  const std::string name = slash == std::string::npos ? filename : filename.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  for (std::size_t i = 0; i < dot; ++i) {
    if (name[i] != '.') return {name.substr(0, dot), name.substr(dot)};
  }
  return {name, ""};
}

namespace {

// 0: created; EEXIST: taken; any other errno: failure.
int create_placeholder(const fs::path& path) {
  // The owner's marker goes first and leaves last, so a placeholder never
  // exists without one: a killed run's empty claims can be told from the
  // claims of a run still at work. It is made exclusively: the threads of a
  // process share its owner tag, and a marker there already is another
  // claim of this process on the name, which this one must neither take nor
  // remove (a failed attempt removing it left that claim without one).
  const fs::path marker = claim_marker_path(path);
  const int mfd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (mfd < 0) return errno;
  ::close(mfd);
  // The placeholder is a second name of the marker's empty file, which
  // link() gives only when the name is free: the claim makes one file
  // instead of two, and leaves one freed inode instead of two once the take
  // replaces the placeholder and the marker goes (a file system without a
  // journal steps over each inode freed in the last half minute at every
  // file it creates). A file system without hard links gets a file of its
  // own.
  if (::link(marker.c_str(), path.c_str()) == 0) return 0;
  int err = errno;
  if (err == EPERM || err == EMLINK || err == EOPNOTSUPP || err == ENOSYS || err == EXDEV) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return 0;
    }
    err = errno;
  }
  ::unlink(marker.c_str());
  return err;
}

}  // namespace

namespace {

// The numbering every claim of sample names follows: attempt n tries the names
// stem + tag + part + extension (tag "" for n = 1, else "_n") for all parts
// at once through `take(path, part index)` (0: taken now; EEXIST: in use; any
// other errno: failure), and gives back the names of the first attempt that
// got all of them. An attempt that fails part-way is undone through
// `undo(path, part index)` before the next one. `stop(errno)` decides whether a failure
// other than EEXIST ends the claim without an error (std::nullopt). With
// `replace` the untagged names are first given up through `drop(path)`.
template <class Take, class Undo, class Stop, class Drop>
std::optional<std::vector<std::string>> claim_free_names(const fs::path& directory, const std::string& filename,
                                                         const std::vector<std::string>& companions, bool replace,
                                                         Take take, Undo undo, Stop stop, Drop drop) {
  const auto [stem, ext] = split_stem_extension(filename);
  if (replace) {
    for (const std::string& part : companions) drop(directory / (stem + part + ext));
  }
  if (companions.empty()) return std::vector<std::string>{};
  for (int n = 1; n <= MAX_NAME_ATTEMPTS; ++n) {
    const std::string tag = n == 1 ? std::string() : "_" + std::to_string(n);
    std::vector<std::string> names;
    names.reserve(companions.size());
    for (const std::string& part : companions) names.push_back(stem + tag + part + ext);
    std::vector<fs::path> created;
    int failure = 0;
    fs::path failed_path;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const fs::path path = directory / names[i];
      failure = take(path, i);
      if (failure != 0) {
        failed_path = path;
        break;
      }
      created.push_back(path);
    }
    if (failure == 0) return names;
    for (std::size_t i = 0; i < created.size(); ++i) undo(created[i], i);
    if (failure != EEXIST) {
      if (stop(failure)) return std::nullopt;
      throw_os_error(failure, failed_path);
    }
  }
  throw RuntimeError("No free sample file name left for " + qm::quoted(filename) + " in " +
                     qm::quoted(directory.string()));
}

// Failures of an exclusive rename that say the file system (or the kernel)
// cannot do one, not that anything is wrong with the folder.
bool no_exclusive_rename(int err) {
  return err == EINVAL || err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EXDEV;
}

// A replaced name on disk: its file goes (a missing file is no error).
void unlink_replaced(const fs::path& target) {
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) throw_os_error(errno, target);
}

}  // namespace

std::vector<std::string> reserve_sample_names(const fs::path& directory, const std::string& filename,
                                              const std::vector<std::string>& companions, bool replace) {
  return *claim_free_names(
      directory, filename, companions, replace,
      [](const fs::path& path, std::size_t) { return create_placeholder(path); },
      [](const fs::path& path, std::size_t) { discard_reserved_file(path); }, [](int) { return false; },
      unlink_replaced);
}

std::vector<std::string> take_private_names(std::set<std::string>& taken, const std::string& filename,
                                            const std::vector<std::string>& companions, bool replace) {
  return *claim_free_names(
      fs::path(), filename, companions, replace,
      [&taken](const fs::path& name, std::size_t) { return taken.insert(name.string()).second ? 0 : EEXIST; },
      [&taken](const fs::path& name, std::size_t) { taken.erase(name.string()); }, [](int) { return false; },
      [&taken](const fs::path& name) { taken.erase(name.string()); });
}

std::optional<std::vector<std::string>> move_under_free_names(const fs::path& directory, const std::string& filename,
                                                              const std::vector<std::string>& companions,
                                                              const std::vector<fs::path>& sources, bool replace,
                                                              const MoveNotice& notice) {
  if (sources.size() != companions.size()) throw ValueError("one source file per companion part is needed");
  const bool telling = notice.before && notice.withdrawn && !replace && !companions.empty() && companions[0].empty();
  // The notice of the number being tried, to take back if its names do not
  // all take their files.
  std::optional<std::int64_t> told;
  auto withdraw = [&] {
    if (told) notice.withdrawn(*told);
    told.reset();
  };
  // One exclusive rename per file: it fails on a taken name, and the file
  // leaves its old name as it takes the new one.
  return claim_free_names(
      directory, filename, companions, replace,
      [&](const fs::path& path, std::size_t i) {
        if (telling && i == 0) {
          // The number's names, told of once they are all free: the first
          // part's name is the number's stem with the file's extension.
          const auto [stem, ext] = split_stem_extension(path.filename().string());
          std::vector<std::string> names;
          for (const std::string& part : companions) {
            names.push_back(stem + part + ext);
            struct stat st {};
            if (::lstat((directory / names.back()).c_str(), &st) == 0) return EEXIST;
          }
          told = notice.before(names);
        }
        if (::renameat2(AT_FDCWD, sources[i].c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
        const int err = errno;
        if (i == 0) withdraw();
        return err;
      },
      // A part moved before its companion found its name taken goes back.
      [&](const fs::path& path, std::size_t i) {
        (void)::rename(path.c_str(), sources[i].c_str());
        if (i == 0) withdraw();
      },
      no_exclusive_rename, unlink_replaced);
}

namespace {

// This process's stamp tag, read once per process (a forked child reads its
// own): every marker of a claim must carry the same owner.
std::string this_process_tag() {
  static std::mutex mu;
  static pid_t tagged = 0;
  static std::string tag;
  std::lock_guard lock(mu);
  if (tagged != ::getpid()) {
    tag = process_stamp_tag(current_process_stamp());
    tagged = ::getpid();
  }
  return tag;
}

}  // namespace

fs::path claim_marker_path(const fs::path& path) {
  return path.parent_path() /
         ("." + path.filename().string() + "." + this_process_tag() + std::string(CLAIM_MARKER_SUFFIX));
}

void release_claim_marker(const fs::path& path) noexcept {
  try {
    ::unlink(claim_marker_path(path).c_str());
  } catch (...) {
  }
}

void discard_reserved_file(const fs::path& path) noexcept {
  ::unlink(path.c_str());
  release_claim_marker(path);
}

void discard_unwritten_reservation(const fs::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size == 0) ::unlink(path.c_str());
  release_claim_marker(path);
}

TakeClaim::TakeClaim(ClaimTurns& turns, fs::path directory, std::string base_name, std::vector<std::string> companions,
                     bool replace)
    : turns_(turns),
      ticket_(turns.next_ticket()),
      directory_(std::move(directory)),
      base_name_(std::move(base_name)),
      companions_(std::move(companions)),
      replace_(replace) {}

TakeClaim::~TakeClaim() {
  if (!settled_) turns_.pass(ticket_);
}

const std::vector<std::string>& TakeClaim::names() {
  std::lock_guard lock(mutex_);
  if (!settled_) {
    settled_ = true;
    try {
      turns_.in_turn(ticket_, [this] {
        if (turns_.private_names) {
          std::lock_guard names_lock(turns_.private_names_mutex);
          names_ = take_private_names(*turns_.private_names, base_name_, companions_, replace_);
        } else {
          names_ = reserve_sample_names(directory_, base_name_, companions_, replace_);
        }
      });
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  if (error_) std::rethrow_exception(error_);
  return names_;
}

void TakeClaim::give_up_unwritten(std::size_t part) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (!settled_ || error_ || part >= names_.size() || !turns_.private_names) return;
    struct stat st {};
    const fs::path path = directory_ / names_[part];
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return;
    std::lock_guard names_lock(turns_.private_names_mutex);
    turns_.private_names->erase(names_[part]);
  } catch (...) {
  }
}

}  // namespace qm::sampling
