#pragma once
// Waits on a child that a busy machine cannot break. On a loaded machine a
// child may need minutes to start or to finish a step, yet it is not stuck
// while it works or waits its turn for a core or the disk. A wait built on
// this one keeps going while the child (or a process it started) uses CPU
// time or has a thread that is runnable or in an uninterruptible wait; it
// gives up once the child did none of that for the quiet limit (the limit
// the test would have on a quiet machine), and in any case after a cap that
// only a child spinning for ever reaches. Whether the child ended is for the
// caller to check: it ends the wait at once.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qm::testtools {

// What the process tree under `pid` has done so far.
struct ChildActivity {
  bool alive = false;            // the root is there and not a zombie
  unsigned long long ticks = 0;  // CPU time of the tree, reaped children included
  bool busy = false;             // a thread of the tree runs, wants a core or waits for the disk
};

namespace child_progress_detail {

// The text of a /proc file, empty when it cannot be read. Plain reads: a
// file of a task that ends while it is read fails with ESRCH, which a
// stream's buffer turns into an exception.
inline std::string proc_text(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Fields 3.. of /proc/<pid>[/task/<tid>]/stat (after the command's closing
// parenthesis, which may itself hold spaces and parentheses).
inline std::vector<std::string> stat_fields(const std::string& path) {
  const std::string text = proc_text(path);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

inline bool busy_state(const std::string& state) { return state == "R" || state == "D"; }

inline unsigned long long field_ticks(const std::vector<std::string>& f, std::size_t i) {
  return i < f.size() ? std::strtoull(f[i].c_str(), nullptr, 10) : 0;
}

// Adds process `pid` and (depth first, a bounded number of) its descendants.
inline void add_tree(pid_t pid, ChildActivity& a, int& budget, bool root) {
  if (budget-- <= 0) return;
  const std::string base = "/proc/" + std::to_string(pid);
  const auto f = stat_fields(base + "/stat");
  if (f.size() < 15) return;
  // Fields from 3 on: state is [0], utime [11], stime [12], cutime [13], cstime [14].
  if (root) a.alive = f[0] != "Z" && f[0] != "X";
  a.ticks += field_ticks(f, 11) + field_ticks(f, 12) + field_ticks(f, 13) + field_ticks(f, 14);
  std::error_code ec;
  std::vector<pid_t> children;
  for (std::filesystem::directory_iterator it(base + "/task", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string task = it->path().string();
    if (!a.busy) {
      const auto tf = stat_fields(task + "/stat");
      if (!tf.empty() && busy_state(tf[0])) a.busy = true;
    }
    std::istringstream kids(proc_text(task + "/children"));
    for (long child; kids >> child;) children.push_back(static_cast<pid_t>(child));
  }
  for (const pid_t child : children) add_tree(child, a, budget, false);
}

}  // namespace child_progress_detail

inline ChildActivity child_activity(pid_t pid) {
  ChildActivity a;
  if (pid <= 0) return a;
  int budget = 256;
  child_progress_detail::add_tree(pid, a, budget, true);
  return a;
}

// The longest any wait on a working child goes on: far beyond what any step
// takes on a loaded machine, well within a test's own time limit.
inline constexpr std::chrono::seconds kChildProgressCap{420};

class ChildProgress {
 public:
  // `quiet`: how long the child may do nothing before the wait gives up.
  ChildProgress(pid_t pid, std::chrono::milliseconds quiet, std::chrono::milliseconds cap = kChildProgressCap)
      : pid_(pid),
        quiet_(quiet),
        start_(std::chrono::steady_clock::now()),
        cap_(std::max(cap, std::chrono::duration_cast<std::chrono::milliseconds>(quiet))),
        last_progress_(start_),
        last_look_(start_) {
    const auto a = child_activity(pid_);
    ticks_ = a.ticks;
  }

  // Whether the wait should go on: false once the child did nothing for the
  // quiet limit (or is gone), or the cap passed.
  bool worth_waiting() {
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ >= cap_) return false;
    // Looking at the process tree costs a few file reads; a few times a
    // second is enough to see it work.
    if (now - last_look_ >= std::chrono::milliseconds(100) || now - last_progress_ >= quiet_) {
      last_look_ = now;
      const auto a = child_activity(pid_);
      if (a.alive && (a.busy || a.ticks != ticks_)) last_progress_ = now;
      ticks_ = a.ticks;
    }
    return now - last_progress_ < quiet_;
  }

  // Time spent waiting so far.
  std::chrono::milliseconds waited() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  }

  // The longest slice to sleep or poll for before asking worth_waiting()
  // again.
  std::chrono::milliseconds slice(std::chrono::milliseconds most = std::chrono::milliseconds(100)) const {
    return std::min(most, quiet_);
  }

 private:
  pid_t pid_;
  std::chrono::milliseconds quiet_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds cap_;
  std::chrono::steady_clock::time_point last_progress_, last_look_;
  unsigned long long ticks_ = 0;
};

// Waits until `done()` holds, `ended()` holds (the child is gone: at once),
// or the child shows no progress for `quiet`. Returns whether `done()` held.
template <typename Done, typename Ended>
bool wait_on_child(pid_t pid, std::chrono::milliseconds quiet, Done done, Ended ended,
                   std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  ChildProgress progress(pid, quiet);
  for (;;) {
    if (done()) return true;
    if (ended()) return done();
    if (!progress.worth_waiting()) return done();
    std::this_thread::sleep_for(std::min(poll, progress.slice()));
  }
}

}  // namespace qm::testtools
