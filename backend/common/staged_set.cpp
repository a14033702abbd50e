#include "common/staged_set.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <utility>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/value.hpp"

namespace qm {

namespace {

// The plan lies beside the staged files; no export names a file with a
// leading dot.
constexpr const char* PLAN_NAME = ".qm-plan.json";

std::function<void(std::size_t)>& step_hook() {
  static std::function<void(std::size_t)> hook;
  return hook;
}

void step(std::size_t at) {
  if (step_hook()) step_hook()(at);
}

std::string backup_name(std::size_t index) { return ".qm-old-" + std::to_string(index); }

// Where writing to `path` lands: the end of its chain of links.
fs::path link_end(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::error_code ec;
    const fs::path to = fs::read_symlink(path, ec);
    if (ec) break;
    path = (to.is_absolute() ? to : path.parent_path() / to).lexically_normal();
  }
  return path;
}

// A name of the set: one component, or a path of plain components down a
// folder of the set that the target folder holds already.
bool plain_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (const auto& part : fs::path(std::string(name))) {
    const std::string text = part.string();
    if (text.empty() || text == "." || text == "..") return false;
  }
  return true;
}

struct PlanEntry {
  std::string name;
  // Where the name lands, as text (a path object holds each of its parts
  // apart); empty where that is the name in the set's folder itself, as for
  // all but a link: a set of a wave per region held a whole path for each.
  std::string target;
  std::uint64_t ino = 0;              // the staged file's, kept by the rename
  std::optional<std::string> backup;  // the replaced file, kept in the hidden folder
  bool copy = false;                  // the target is on another file system
};

// Where `e` lands for a set published into `folder`.
std::string target_of(const PlanEntry& e, const fs::path& folder) {
  return e.target.empty() ? (folder / e.name).native() : e.target;
}

// The record, written to `fd` an entry at a time in pieces of about 64 KiB:
// a set of a file per region (a bank's waves) held its whole text, megabytes
// of it, while its files were published; a set's record built as one
// document first cost several times that again.
void write_plan(int fd, const std::vector<PlanEntry>& plan, const fs::path& folder, const fs::path& path) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string text = "{\"entries\": [";
  text.reserve(kPiece + 4096);
  const auto flush = [&] {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, path);
      }
      done += static_cast<std::size_t>(n);
    }
    text.clear();
  };
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlanEntry& e = plan[i];
    if (i > 0) text += ", ";
    text += to_json_text(Json{{"name", e.name},
                              {"target", target_of(e, folder)},
                              {"ino", e.ino},
                              {"backup", e.backup ? Json(*e.backup) : Json(nullptr)},
                              {"copy", e.copy}},
                         JsonStyle::Protocol);
    if (text.size() >= kPiece) flush();
  }
  text += "]}";
  flush();
}

std::optional<std::vector<PlanEntry>> read_plan(const fs::path& dir) {
  try {
    const Json record = Json::parse(read_file(dir / PLAN_NAME));
    std::vector<PlanEntry> plan;
    for (const Json& e : record.at("entries")) {
      PlanEntry entry;
      entry.name = e.at("name").get<std::string>();
      entry.target = e.at("target").get<std::string>();
      entry.ino = e.at("ino").get<std::uint64_t>();
      if (e.at("backup").is_string()) entry.backup = e.at("backup").get<std::string>();
      entry.copy = e.at("copy").get<bool>();
      // Only names inside the hidden folder are ever taken from a record.
      if (!plain_relative(entry.name) || (entry.backup && entry.backup->find('/') != std::string::npos))
        return std::nullopt;
      plan.push_back(std::move(entry));
    }
    return plan;
  } catch (...) {
    return std::nullopt;
  }
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void copy_into(const fs::path& from, const fs::path& to) { write_file(to, read_file(from)); }

void remove_dir(const fs::path& dir) noexcept {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Takes back what a publication moved, last first: a replaced file returns
// from its backup, a new one goes when it still is the file published.
void roll_back(const fs::path& dir, const fs::path& folder, const std::vector<PlanEntry>& plan) noexcept {
  for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
    const PlanEntry& e = *it;
    if (exists_no_follow(dir / e.name)) continue;  // never published
    try {
      const std::string target = target_of(e, folder);
      if (e.copy) {
        if (e.backup && exists_no_follow(dir / *e.backup)) copy_into(dir / *e.backup, target);
        else if (!e.backup) ::unlink(target.c_str());
        continue;
      }
      if (e.backup && exists_no_follow(dir / *e.backup)) {
        ::rename((dir / *e.backup).c_str(), target.c_str());
        continue;
      }
      struct stat st {};
      if (!e.backup && ::lstat(target.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == e.ino) {
        // A folder of the set goes with what the writer put in it.
        if (S_ISDIR(st.st_mode)) remove_dir(target);
        else ::unlink(target.c_str());
      }
    } catch (...) {
      // What cannot be taken back stays as published.
    }
  }
}

// The owner stamp in "<prefix><pid>-<ticks>-XXXXXX".
std::optional<ProcessStamp> owner_of(std::string_view name) {
  std::string_view rest = name.substr(STAGED_SET_PREFIX.size());
  const std::size_t cut = rest.rfind('-');
  if (cut == std::string_view::npos) return std::nullopt;
  return parse_process_stamp_tag(rest.substr(0, cut), false);
}

}  // namespace

StagedSet::StagedSet(const fs::path& folder) : folder_(folder) {
  sweep_staged_sets(folder_);
  std::string pattern =
      (folder_ / (std::string(STAGED_SET_PREFIX) + process_stamp_tag(current_process_stamp()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw_os_error(errno, pattern);
  dir_ = pattern;
}

StagedSet::~StagedSet() { discard(); }

fs::path StagedSet::staged(std::string_view name) const { return dir_ / std::string(name); }

void StagedSet::discard() noexcept {
  if (!dir_.empty()) remove_dir(dir_);
}

void StagedSet::publish(const std::vector<std::string>& names) { publish(std::vector<std::string>(names)); }

void StagedSet::publish(std::vector<std::string>&& names) {
  struct stat here {};
  if (::stat(dir_.c_str(), &here) != 0) throw_os_error(errno, dir_.string());
  std::vector<PlanEntry> plan;
  plan.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    PlanEntry e;
    e.name = std::move(names[i]);
    if (!plain_relative(e.name)) throw OSError("Not a name of the set: " + quoted(e.name));
    const fs::path staged_path = staged(e.name);
    struct stat st {};
    if (::lstat(staged_path.c_str(), &st) != 0) throw_os_error(errno, staged_path.string());
    e.ino = static_cast<std::uint64_t>(st.st_ino);
    const fs::path plain = folder_ / e.name;
    const fs::path target = link_end(plain);
    if (target.native() != plain.native()) e.target = target.native();
    const fs::path parent_path = target.parent_path();
    struct stat parent {};
    if (::stat(parent_path.c_str(), &parent) != 0) throw_os_error(errno, parent_path.string());
    e.copy = parent.st_dev != here.st_dev;
    if (exists_no_follow(target)) e.backup = backup_name(i);
    plan.push_back(std::move(e));
  }
  // The record first: from here on a kill is undone by the next sweep.
  const fs::path record = dir_ / PLAN_NAME;
  atomic_write_fd(record, [&](int fd) { write_plan(fd, plan, folder_, record); });
  try {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const PlanEntry& e = plan[i];
      const fs::path staged_path = staged(e.name);
      const std::string target = target_of(e, folder_);
      step(2 * i);
      if (e.copy) {
        if (e.backup) copy_into(target, dir_ / *e.backup);
        copy_into(staged_path, target);
        if (::unlink(staged_path.c_str()) != 0) throw_os_error(errno, staged_path.string());
        continue;
      }
      if (e.backup) {
        struct stat old {};
        if (::stat(target.c_str(), &old) == 0) ::chmod(staged_path.c_str(), old.st_mode & 07777);
        if (::link(target.c_str(), (dir_ / *e.backup).c_str()) != 0) throw_os_error(errno, target);
      }
      step(2 * i + 1);
      if (::rename(staged_path.c_str(), target.c_str()) != 0) throw_os_error(errno, target);
    }
    step(2 * plan.size());
  } catch (...) {
    roll_back(dir_, folder_, plan);
    throw;
  }
  discard();
}

void set_publish_step_hook_for_testing(std::function<void(std::size_t)> hook) { step_hook() = std::move(hook); }

std::size_t sweep_staged_sets(const fs::path& folder) noexcept {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    try {
      const std::string name = it->path().filename().string();
      if (name.rfind(STAGED_SET_PREFIX, 0) != 0) continue;
      const std::optional<ProcessStamp> owner = owner_of(name);
      if (!owner || process_stamp_alive(*owner)) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
      // Two sweeps of one folder: the second finds it held and leaves it.
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      const fs::path dir = it->path();
      if (const auto plan = read_plan(dir); plan && !plan->empty() && exists_no_follow(dir / plan->back().name)) {
        // Killed while publishing: the folder returns to what it was.
        roll_back(dir, folder, *plan);
      }
      remove_dir(dir);
      ::close(fd);
      ++removed;
    } catch (...) {
    }
  }
  return removed;
}

}  // namespace qm
