#include "common/process.hpp"
#include "common/thread_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/child_spawn.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/sigpipe_hold.hpp"
#include "common/text.hpp"

extern char** environ;

namespace qm {

namespace {

// Writes everything, or returns the errno that stopped it. A reader that went
// away must not kill the whole process with SIGPIPE.
int write_all_no_sigpipe(int fd, std::string_view text, std::string_view end = {}, std::string_view head = {}) {
  const SigpipeHold hold;

  // The text, its head and its end go out in one gathered write: a line's
  // parts are never joined into a copy (a record of megabytes would be
  // copied for one byte).
  iovec iov[3];
  std::size_t count = 0;
  for (std::string_view part : {head, text, end}) {
    if (!part.empty()) iov[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  iovec* next = iov;
  int err = 0;
  while (count > 0) {
    ssize_t n = ::writev(fd, next, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor: wait for room rather than leave half a
        // line behind.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      err = errno;
      break;
    }
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return err;
}

int exit_status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return wstatus;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw_os_error(ec.value(), "/proc/self/exe");
  return p;
}

std::map<std::string, std::string> environment_map() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // getenv answers with the first of duplicated names; so do we.
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

// Everything the reader threads share with the owner. The threads hold it by
// shared_ptr, so a WorkerProcess destroyed from inside one of its own
// callbacks does not pull the state from under that thread.
struct ProcessState {
  pid_t pid = -1;
  std::string tag;
  std::function<void(const Json&)> on_message;
  std::function<void(const std::string&)> on_text;
  std::function<bool(std::string&)> take_line;
  std::function<void(int)> on_exit;
  std::function<void(int, std::optional<int>)> on_exit_signal;
  std::function<void(const std::string&)> on_stderr;
  bool parse_json = true;
  bool keep_blank_lines = false;
  bool own_group = false;
  bool exit_after_stderr = false;

  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  int status = 0;
  std::optional<int> signal;
  bool stdout_done = false;
  bool stderr_done = false;
  std::thread::id stdout_thread;

  // Written once the child is reaped: the readers then take what is left in
  // their pipes and stop, even if a grandchild still holds the write ends.
  int wake_r = -1;
  int wake_w = -1;

  std::mutex stdin_mu;
  int stdin_fd = -1;
  // Why the input can no longer be written: the error of the write that
  // failed, or the closing that came first (see last_send_error). Written
  // under stdin_mu; read without it, as a sender may hold it for long.
  std::atomic<int> stdin_error{0};

  ~ProcessState() {
    close_fd(wake_r);
    close_fd(wake_w);
    close_fd(stdin_fd);
  }

  void report(const std::string& what) { log_line(tag, what, LogStream::Err); }

  template <typename Fn>
  void guarded(const char* name, Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      // The report itself may find no memory: it never leaves the thread.
      run_guarded(name, [&] { report(std::string(name) + " failed: " + e.what()); });
    } catch (...) {
      run_guarded(name, [&] { report(std::string(name) + " failed"); });
    }
  }

  // read_lines that outlives a failure of its own (a line too long for the
  // memory left): that line is lost, the rest of the pipe is still read, so
  // the child is never left blocked on a full pipe and the state reaches
  // its end.
  template <typename OnLine>
  void read_all_lines(int fd, const char* what, OnLine&& on_line) noexcept {
    for (;;) {
      try {
        read_lines(fd, on_line);
        return;
      } catch (...) {
        note_thread_failure(what, std::current_exception());
      }
    }
  }

  void handle_stdout_line(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // A line that opens with a visible character (a record, of megabytes
    // perhaps) is not blank: only the others are stripped, into a copy.
    const bool visible_first = !line.empty() && static_cast<unsigned char>(line.front()) < 0x80 &&
                               !is_space(static_cast<char32_t>(line.front()));
    if (!visible_first && strip(line).empty() && !(keep_blank_lines && !parse_json && on_text)) return;
    bool taken = false;
    if (take_line) guarded("line handler", [&] { taken = take_line(line); });
    if (taken) return;
    if (auto message = parse_json ? try_parse_json(line) : std::nullopt) {
      if (on_message) guarded("message handler", [&] { on_message(*message); });
      return;
    }
    if (on_text) {
      guarded("text handler", [&] { on_text(line); });
    } else {
      log_line(tag, utf8_sanitize(line), LogStream::Err);
    }
  }

  void handle_stderr_line(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (on_stderr) {
      guarded("stderr handler", [&] { on_stderr(line); });
    } else {
      log_line(tag, utf8_sanitize(line), LogStream::Err);
    }
  }

  // Reads `fd` to its end, handing over each whole line; a final line without
  // a newline is handed over too.
  template <typename OnLine>
  void read_lines(int fd, OnLine&& on_line) {
    std::string buffer;
    std::size_t scanned = 0;
    char chunk[65536];
    bool draining = false;
    auto take_lines = [&] {
      std::size_t begin = 0;
      for (;;) {
        std::size_t nl = buffer.find('\n', scanned);
        if (nl == std::string::npos) break;
        if (begin == 0 && nl + 1 == buffer.size()) {
          // The buffer is this one line (a record of megabytes, often): it
          // is handed over as it is instead of copied.
          buffer.pop_back();
          on_line(std::move(buffer));
          buffer.clear();
          scanned = 0;
          return;
        }
        on_line(buffer.substr(begin, nl - begin));
        begin = nl + 1;
        scanned = begin;
      }
      buffer.erase(0, begin);
      scanned = buffer.size();
    };
    for (;;) {
      if (!draining) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_r, POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) draining = true;
        if (fds[0].revents == 0) continue;
      }
      // A pipe that holds more than a chunk (a record of megabytes, in a
      // pipe made that large) is read whole, straight behind what the
      // buffer holds: a chunk at a time, writer and reader would wake each
      // other for every chunk of it.
      int waiting = 0;
      if (::ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
      const bool whole = static_cast<std::size_t>(waiting) > sizeof chunk;
      const std::size_t held = buffer.size();
      if (whole) buffer.resize(held + static_cast<std::size_t>(waiting));
      ssize_t n = whole ? ::read(fd, buffer.data() + held, static_cast<std::size_t>(waiting))
                        : ::read(fd, chunk, sizeof chunk);
      if (whole) buffer.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (draining) break;
          continue;
        }
        break;
      }
      if (n == 0) break;
      if (!whole) buffer.append(chunk, static_cast<std::size_t>(n));
      take_lines();
    }
    if (!buffer.empty()) on_line(std::move(buffer));
  }

  void stdout_main(int fd) {
    {
      // Set before any callback runs, so one that calls wait() is known.
      std::lock_guard lock(mu);
      stdout_thread = std::this_thread::get_id();
    }
    read_all_lines(fd, "the reader of a child's output",
                   [this](std::string line) { handle_stdout_line(std::move(line)); });
    ::close(fd);
    int code;
    std::optional<int> sig;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return exited && (!exit_after_stderr || stderr_done); });
      code = status;
      sig = signal;
    }
    if (on_exit) guarded("exit handler", [&] { on_exit(code); });
    if (on_exit_signal) guarded("exit handler", [&] { on_exit_signal(code, sig); });
    {
      std::lock_guard lock(mu);
      stdout_done = true;
    }
    cv.notify_all();
  }

  void stderr_main(int fd) {
    read_all_lines(fd, "the reader of a child's errors",
                   [this](std::string line) { handle_stderr_line(std::move(line)); });
    ::close(fd);
    {
      std::lock_guard lock(mu);
      stderr_done = true;
    }
    cv.notify_all();
  }

  // The only place that reaps. It waits without reaping first, so that a
  // signal sent under `mu` while `exited` is false can never reach a
  // recycled pid.
  void waiter_main() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int wstatus = 0;
    {
      std::lock_guard lock(mu);
      pid_t r;
      while ((r = ::waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
      }
      status = r == pid ? exit_status_of(wstatus) : -1;
      if (r == pid && WIFSIGNALED(wstatus)) signal = WTERMSIG(wstatus);
      exited = true;
    }
    cv.notify_all();
    char one = 1;
    while (::write(wake_w, &one, 1) < 0 && errno == EINTR) {
    }
  }

  void signal_child(int sig) {
    std::lock_guard lock(mu);
    if (!exited) ::kill(pid, sig);
  }

  // The group keeps its id while any member lives, even once the leader is
  // reaped, so the id can be signalled until the group is empty.
  void signal_group(int sig) {
    std::lock_guard lock(mu);
    ::kill(-pid, sig);
  }
  bool group_alive() {
    std::lock_guard lock(mu);
    return !exited || ::kill(-pid, 0) == 0 || errno != ESRCH;
  }
};

struct WorkerProcess::Impl {
  std::shared_ptr<ProcessState> state;
  std::thread out_thread;
  std::thread err_thread;
  std::thread waiter_thread;
};

namespace {

struct SpawnResources {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int wake[2] = {-1, -1};
  ~SpawnResources() {
    for (int* p : {in, out, err, wake}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  }
};

}  // namespace

WorkerProcess::WorkerProcess(WorkerSpawn spec) : impl_(std::make_unique<Impl>()) {
  if (spec.argv.empty() || spec.argv[0].empty()) throw ValueError("worker command line is empty");
  SpawnResources res;
  make_cloexec_pipe(res.in);
  make_cloexec_pipe(res.out);
  make_cloexec_pipe(res.err);
  make_cloexec_pipe(res.wake);
  for (int fd : {res.out[0], res.err[0], res.wake[0]}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  // Refused past the system's limit: the pipe keeps its size then.
  if (spec.stdout_pipe_bytes > 0) (void)::fcntl(res.out[0], F_SETPIPE_SZ, static_cast<int>(spec.stdout_pipe_bytes));

  std::vector<char*> argv;
  for (auto& a : spec.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  env_entries.reserve(spec.env.size());
  for (const auto& [k, v] : spec.env) env_entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildPlan plan;
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
  plan.stdio[0] = res.in[0];
  plan.stdio[1] = res.out[1];
  plan.stdio[2] = res.err[1];
  plan.search_path = spec.argv[0].find('/') == std::string::npos;
  plan.own_group = spec.own_process_group;
  plan.death_signal = spec.parent_death_signal;
  const pid_t pid = spawn_child(plan, spec.argv[0]);

  auto st = std::make_shared<ProcessState>();
  st->pid = pid;
  st->tag = spec.log_tag;
  st->on_message = std::move(spec.on_message);
  st->on_text = std::move(spec.on_text);
  st->take_line = std::move(spec.take_line);
  st->on_exit = std::move(spec.on_exit);
  st->on_exit_signal = std::move(spec.on_exit_signal);
  st->exit_after_stderr = spec.exit_after_stderr;
  st->on_stderr = std::move(spec.on_stderr);
  st->parse_json = spec.parse_json;
  st->keep_blank_lines = spec.keep_blank_lines;
  st->own_group = spec.own_process_group;
  st->stdin_fd = std::exchange(res.in[1], -1);
  st->wake_r = std::exchange(res.wake[0], -1);
  st->wake_w = std::exchange(res.wake[1], -1);
  impl_->state = st;

  try {
    impl_->waiter_thread = std::thread([st] { st->waiter_main(); });
    impl_->out_thread = std::thread([st, fd = res.out[0]] { st->stdout_main(fd); });
    res.out[0] = -1;  // the reader owns it now
    impl_->err_thread = std::thread([st, fd = res.err[0]] { st->stderr_main(fd); });
    res.err[0] = -1;
  } catch (...) {
    // Without its threads the child could be neither watched nor reaped
    // later: end it now. Started readers stop once the reap wakes them.
    ::kill(pid, SIGKILL);
    if (!impl_->waiter_thread.joinable()) {
      ::waitpid(pid, nullptr, 0);
      {
        std::lock_guard lock(st->mu);
        st->exited = true;
        st->status = 128 + SIGKILL;
      }
      st->cv.notify_all();
      char one = 1;
      (void)!::write(st->wake_w, &one, 1);
    }
    for (std::thread* t : {&impl_->waiter_thread, &impl_->out_thread, &impl_->err_thread})
      if (t->joinable()) t->join();
    throw;
  }
}

WorkerProcess::~WorkerProcess() {
  if (!impl_) return;
  stop();
  const auto self = std::this_thread::get_id();
  for (std::thread* t : {&impl_->out_thread, &impl_->err_thread, &impl_->waiter_thread}) {
    if (!t->joinable()) continue;
    // Destroyed from inside one of our own callbacks: that thread ends on its
    // own right after, holding the shared state.
    if (t->get_id() == self) t->detach();
    else t->join();
  }
}

int WorkerProcess::pid() const { return impl_->state->pid; }

namespace {

bool send_to_stdin(ProcessState& st, std::string_view text, std::string_view end) {
  std::lock_guard lock(st.stdin_mu);
  if (st.stdin_fd < 0) return false;
  int err = write_all_no_sigpipe(st.stdin_fd, text, end);
  if (err == 0) return true;
  st.stdin_error = err;
  if (err == EPIPE || err == EBADF) close_fd(st.stdin_fd);
  return false;
}

}  // namespace

bool WorkerProcess::send_line(std::string_view line) { return send_to_stdin(*impl_->state, line, "\n"); }

bool WorkerProcess::send_raw(std::string_view text) { return send_to_stdin(*impl_->state, text, {}); }

int WorkerProcess::last_send_error() const { return impl_->state->stdin_error.load(); }

bool WorkerProcess::send_json(const Json& message) { return send_line(to_json_text(message, JsonStyle::Protocol)); }

void WorkerProcess::close_stdin() {
  ProcessState& st = *impl_->state;
  std::lock_guard lock(st.stdin_mu);
  if (st.stdin_fd >= 0 && st.stdin_error == 0) st.stdin_error = EBADF;
  close_fd(st.stdin_fd);
}

std::optional<int> WorkerProcess::exit_signal() const {
  ProcessState& st = *impl_->state;
  std::lock_guard lock(st.mu);
  return st.signal;
}

bool WorkerProcess::running() const {
  ProcessState& st = *impl_->state;
  std::lock_guard lock(st.mu);
  return !st.exited;
}

std::optional<int> WorkerProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  ProcessState& st = *impl_->state;
  std::unique_lock lock(st.mu);
  // Outside the stdout reader, wait also for every output line to be
  // handled, so that a caller sees all messages once wait returns. A callback
  // that calls wait (or stop) only needs the exit.
  const bool on_reader = std::this_thread::get_id() == st.stdout_thread;
  auto done = [&] { return st.exited && (on_reader || (st.stdout_done && st.stderr_done)); };
  if (timeout) {
    if (!st.cv.wait_for(lock, *timeout, done)) return std::nullopt;
  } else {
    st.cv.wait(lock, done);
  }
  return st.status;
}

std::optional<int> WorkerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  ProcessState& st = *impl_->state;
  std::unique_lock lock(st.mu);
  if (!st.cv.wait_for(lock, timeout, [&] { return st.exited; })) return std::nullopt;
  return st.status;
}

void WorkerProcess::terminate() { impl_->state->signal_child(SIGTERM); }

void WorkerProcess::kill() { impl_->state->signal_child(SIGKILL); }

int WorkerProcess::stop(std::chrono::milliseconds grace) {
  ProcessState& st = *impl_->state;
  std::optional<int> status;
  if (st.own_group) {
    st.signal_group(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (st.group_alive() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (st.group_alive()) st.signal_group(SIGKILL);
    status = wait();
  } else {
    st.signal_child(SIGTERM);
    status = wait(grace);
    if (!status) {
      st.signal_child(SIGKILL);
      status = wait();
    }
  }
  // A sender blocked on a full pipe holds the lock until the dead child's
  // pipe fails its write; it closes the descriptor itself then.
  if (std::unique_lock lock(st.stdin_mu, std::try_to_lock); lock.owns_lock()) {
    // The child is gone: a later write would have met a pipe with no reader.
    if (st.stdin_fd >= 0 && st.stdin_error == 0) st.stdin_error = EPIPE;
    close_fd(st.stdin_fd);
  }
  return *status;
}

namespace {

// A stream's text as the child wrote it, line ends restored, keeping only
// the newest `limit` bytes.
class BoundedText {
 public:
  explicit BoundedText(std::size_t limit) : limit_(limit) {}
  void add_line(const std::string& line) {
    std::lock_guard lock(mu_);
    text_ += line;
    text_ += '\n';
    if (text_.size() > limit_ + limit_ / 4) text_.erase(0, text_.size() - limit_);
  }
  std::string take() {
    std::lock_guard lock(mu_);
    if (text_.size() > limit_) text_.erase(0, text_.size() - limit_);
    return std::move(text_);
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::size_t limit_;
};

}  // namespace

OneShotResult run_one_shot(const OneShotSpec& spec) {
  auto out = std::make_shared<BoundedText>(spec.max_stream_bytes);
  auto err = std::make_shared<BoundedText>(spec.max_stream_bytes);
  WorkerSpawn ws;
  ws.argv = spec.argv;
  ws.env = spec.env;
  ws.cwd = spec.cwd;
  ws.log_tag = "ONE-SHOT";
  ws.parse_json = false;
  ws.keep_blank_lines = true;
  ws.on_text = [out](const std::string& line) { out->add_line(line); };
  ws.on_stderr = [err](const std::string& line) { err->add_line(line); };
  ws.exit_after_stderr = true;
  ws.parent_death_signal = spec.parent_death_signal;
  WorkerProcess proc(std::move(ws));

  // A child that never reads would hold a blocking write for ever; on its
  // own thread the write ends with the child (EPIPE) at the latest.
  std::thread writer([&proc, &spec] {
    proc.send_raw(spec.input);
    proc.close_stdin();
  });
  OneShotResult result;
  std::optional<int> status = proc.wait(spec.timeout);
  if (!status) {
    result.timed_out = true;
    status = proc.stop(spec.term_grace);
  }
  writer.join();
  result.exit_status = *status;
  result.exit_signal = proc.exit_signal();
  const char* replacement = "\xEF\xBF\xBD";
  result.out = utf8_sanitize(out->take(), replacement);
  result.err = utf8_sanitize(err->take(), replacement);
  return result;
}

PlainRunResult run_without_pipes(const PlainRunSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) throw ValueError("command line is empty");
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  for (const auto& [k, v] : spec.env) env_entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const bool search_path = spec.argv[0].find('/') == std::string::npos;
  const int rc = search_path ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                             : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw_os_error(rc, spec.argv[0]);

  // Polled rather than waited for on a thread: the child has no pipe that
  // could wake us, and its end is all that is waited for.
  PlainRunResult result;
  const auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      result.wait_error = errno;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.exit_status = exit_status_of(status);
  return result;
}

JsonLinesWriter::JsonLinesWriter(int fd) : fd_(fd) {}

bool JsonLinesWriter::write(const Json& message) { return write_raw_line(to_json_text(message, JsonStyle::Protocol)); }

bool JsonLinesWriter::write_raw_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  return write_all_no_sigpipe(fd_, line, "\n") == 0;
}

bool JsonLinesWriter::write_raw_line(std::string_view head, std::string_view rest) {
  std::lock_guard lock(mutex_);
  return write_all_no_sigpipe(fd_, rest, "\n", head) == 0;
}

JsonLinesWriter& protocol_stdout() {
  static JsonLinesWriter* writer = [] {
    std::fflush(stdout);
    const int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) ::dup2(2, 1);
    // Never destroyed: detached threads may emit while the process exits.
    return new JsonLinesWriter(fd >= 0 ? fd : 1);
  }();
  return *writer;
}

namespace {

// Field 3 (state) and field 22 (start time) of /proc/<pid>/stat; the name
// before them may hold spaces and parentheses, so fields count from the last ')'.
std::optional<std::pair<char, std::uint64_t>> proc_state_and_start(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // A process that ends between the open and the read fails the read (the
  // file library throws on ESRCH): it is gone, as for a file never opened.
  try {
    if (!std::getline(stat, text)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(paren + 1));
  std::string state;
  std::string skipped;
  fields >> state;
  for (int i = 4; i < 22 && fields >> skipped;) ++i;
  std::uint64_t start = 0;
  if (state.empty() || !(fields >> start)) return std::nullopt;
  return std::make_pair(state[0], start);
}

}  // namespace

ProcessStamp current_process_stamp() { return process_stamp(::getpid()); }

ProcessStamp process_stamp(pid_t pid) {
  ProcessStamp stamp;
  stamp.pid = pid;
  if (const auto read = proc_state_and_start(pid)) stamp.start_ticks = read->second;
  return stamp;
}

bool process_stamp_alive(const ProcessStamp& stamp) {
  if (stamp.pid <= 0) return false;
  if (::kill(stamp.pid, 0) != 0 && errno != EPERM) return false;
  const auto read = proc_state_and_start(stamp.pid);
  if (!read) return true;
  if (read->first == 'Z') return false;
  return stamp.start_ticks == 0 || read->second == stamp.start_ticks;
}

std::string process_stamp_tag(const ProcessStamp& stamp) {
  return std::to_string(stamp.pid) + "-" + std::to_string(stamp.start_ticks);
}

std::optional<ProcessStamp> parse_process_stamp_tag(std::string_view tag, bool allow_bare_pid) {
  // Digits only, at most 19 of them, so that neither number can overflow.
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  };
  const std::size_t dash = tag.find('-');
  if (dash == std::string_view::npos && !allow_bare_pid) return std::nullopt;
  const auto pid = number(tag.substr(0, dash));
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  std::uint64_t start = 0;
  if (dash != std::string_view::npos) {
    const auto ticks = number(tag.substr(dash + 1));
    if (!ticks) return std::nullopt;
    start = *ticks;
  }
  return ProcessStamp{static_cast<pid_t>(*pid), start};
}

}  // namespace qm
