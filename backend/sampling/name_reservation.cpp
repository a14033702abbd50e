/*
 * Claims sample file names on disk by creating empty placeholder files, so that runs writing to
 * one directory do not pick the same names. A reservation takes all its companion names under one
 * shared number or gives them all back and tries the next number. Beside each placeholder lies a
 * hidden marker that carries the process id. The functions that release or discard a claim compute
 * that marker path again, so they must run in the process that made the claim.
 */
#include "sampling/name_reservation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;

// The last dot splits only when something other than a dot stands before it: "a.b.wav" gives "a.b"
// and ".wav", while ".wav" and "..wav" stay whole with an empty extension.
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
  // claims of a run still at work.
  const fs::path marker = claim_marker_path(path);
  const int mfd = ::open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (mfd < 0) return errno;
  ::close(mfd);
  // O_EXCL makes the creation itself the test, leaving no gap between checking a name and taking
  // it.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved first because the unlink may overwrite errno.
    const int err = errno;
    ::unlink(marker.c_str());
    return err;
  }
  ::close(fd);
  return 0;
}

}  // namespace

std::vector<std::string> reserve_sample_names(const fs::path& directory, const std::string& filename,
                                              const std::vector<std::string>& companions, bool replace) {
  const auto [stem, ext] = split_stem_extension(filename);
  if (replace) {
    for (const std::string& part : companions) {
      const fs::path target = directory / (stem + part + ext);
      if (::unlink(target.c_str()) != 0 && errno != ENOENT) throw_os_error(errno, target);
    }
  }
  if (companions.empty()) return {};
  for (int n = 1; n <= MAX_NAME_ATTEMPTS; ++n) {
    // With stem "a", part "_L" and extension ".wav", the attempts are "a_L.wav", "a_2_L.wav",
    // "a_3_L.wav" and so on.
    const std::string tag = n == 1 ? std::string() : "_" + std::to_string(n);
    std::vector<std::string> names;
    names.reserve(companions.size());
    for (const std::string& part : companions) names.push_back(stem + tag + part + ext);
    std::vector<fs::path> created;
    int failure = 0;
    fs::path failed_path;
    for (const std::string& name : names) {
      const fs::path path = directory / name;
      failure = create_placeholder(path);
      if (failure != 0) {
        failed_path = path;
        break;
      }
      created.push_back(path);
    }
    if (failure == 0) return names;
    // A partial set is given back before the next number, so companions never end up with
    // different numbers.
    for (const fs::path& path : created) discard_reserved_file(path);
    if (failure != EEXIST) throw_os_error(failure, failed_path);
  }
  throw RuntimeError("No free sample file name left for " + qm::quoted(filename) + " in " +
                     qm::quoted(directory.string()));
}

fs::path claim_marker_path(const fs::path& path) {
  return path.parent_path() /
         ("." + path.filename().string() + "." + std::to_string(::getpid()) + std::string(CLAIM_MARKER_SUFFIX));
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
  // A file that already holds bytes is kept; only its marker goes.
  if (::stat(path.c_str(), &st) == 0 && st.st_size == 0) ::unlink(path.c_str());
  release_claim_marker(path);
}

}  // namespace qm::sampling
