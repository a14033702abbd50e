#pragma once
// Starts the real quillmere-backend on a free port for end-to-end tests and
// stops it with a signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_spawn.hpp"
#include "http_test_client.hpp"
#include "tests/common/child_progress.hpp"
#include "tests/common/ended_runs.hpp"
#include "tests/tools/jack_required.hpp"

extern char** environ;

namespace qm::testing {

// Whether process `pid` holds the socket listening on 127.0.0.1:`port`
// (a parallel test's backend on the same port must not pass for ours).
inline bool process_listens_on(pid_t pid, std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::vector<std::string> inodes;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local == want && state == "0A") inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(it->path(), lec).string();
    if (lec) continue;
    for (const auto& i : inodes)
      if (target == i) return true;
  }
  return false;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class BackendProcess {
 public:
  // `env` is added to (or, with an empty value and `unset`, removed from) the
  // test's own environment; the QM_/QUILLMERE_ variables of the test
  // process are not inherited.
  // `exe_path` runs in place of the built backend (a copy elsewhere has its own
  // program folder). `working_folder`, when given, is where the backend
  // works; otherwise it inherits the test's (inside the build tree, which
  // may lie anywhere: a test whose answers depend on the backend's working
  // folder names one).
  BackendProcess(const std::map<std::string, std::string>& env, std::uint16_t port,
                 const std::string& exe_path = QM_BACKEND_EXE, const std::filesystem::path& working_folder = {})
      : port_(port),
        dir_(std::filesystem::temp_directory_path() /
             ("qm_backend_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++))),
        env_(env),
        exe_(exe_path),
        cwd_(working_folder.string()) {
    qm::test::sweep_ended_runs("qm_backend_");
    spawn();
  }

  ~BackendProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // Waits until this process listens on its port, failing at once when it
  // ended. `limit` is how long it may show no progress (no CPU time, no
  // thread wanting a core): a loaded machine may take minutes to start it,
  // which is no fault of the backend. A port a parallel test took first
  // starts the backend again on another one, so read `port()` after this.
  bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(20)) {
    int respawns = 0;
    qm::testtools::ChildProgress progress(pid_, limit);
    while (progress.worth_waiting()) {
      if (port_accepts(port_) && process_listens_on(pid_, port_)) return true;
      if (poll_exit()) {
        if (status_ != 1 || err().find("could not listen on") == std::string::npos || ++respawns > 3) return false;
        port_ = free_port();
        spawn();
        progress = qm::testtools::ChildProgress(pid_, limit);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return port_accepts(port_) && process_listens_on(pid_, port_);
  }

  // The exit status once the process ended; nullopt when it showed no
  // progress for `limit` (see wait_ready) and is still there. A limit under
  // a second is a look at whether it still runs, and ends after that time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto look_until = std::chrono::steady_clock::now() + limit;
    qm::testtools::ChildProgress progress(pid_, limit);
    while (limit < std::chrono::seconds(1) ? std::chrono::steady_clock::now() < look_until : progress.worth_waiting()) {
      if (poll_exit()) return status_;
      std::this_thread::sleep_for(std::min(std::chrono::milliseconds(10), progress.slice()));
    }
    if (poll_exit()) return status_;
    return std::nullopt;
  }

  // Whether the process ended (reaping it when it did).
  bool ended() { return poll_exit(); }
  // Waits until `done()` holds while the backend lives and works (see
  // wait_ready): for what it does at its own pace, such as loading a
  // plug-in in a worker of its own.
  template <typename Done>
  bool wait_until(Done done, std::chrono::milliseconds quiet = std::chrono::seconds(20)) {
    return qm::testtools::wait_on_child(
        pid_, quiet, done, [&] { return poll_exit(); }, std::chrono::milliseconds(50));
  }

  void signal(int sig) { ::kill(pid_, sig); }
  std::string out() const { return read_text(dir_ / "stdout"); }
  std::string err() const { return read_text(dir_ / "stderr"); }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  void spawn() {
    exited_ = false;
    status_ = -1;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.rfind("QM_", 0) == 0 || kv.rfind("QUILLMERE_", 0) == 0) continue;
      // A variable the test sets (PATH, say) replaces the inherited one:
      // with both in the list the program would read the first.
      if (env_.count(kv.substr(0, kv.find('='))) != 0) continue;
      vars.push_back(kv);
    }
    vars.push_back("QM_BACKEND_PORT=" + std::to_string(port_));
    // No standby workers unless a test asks for them.
    if (env_.count("QUILLMERE_SKIP_PREWARM") == 0) vars.push_back("QUILLMERE_SKIP_PREWARM=1");
    for (const auto& [k, v] : env_) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    // The backend goes with the test: a test that aborts (a failed ASSERT in
    // a helper thread, a sanitizer report) leaves no server behind it on the
    // machine, holding a port and a data folder.
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string exe = exe_;
    char* argv[] = {exe.data(), nullptr};
    ChildPlan plan;
    plan.argv = argv;
    plan.envp = envp.data();
    if (!cwd_.empty()) plan.cwd = cwd_.c_str();
    plan.stdio[0] = null_in;
    plan.stdio[1] = out_fd;
    plan.stdio[2] = err_fd;
    plan.death_signal = SIGKILL;
    try {
      pid_ = spawn_child(plan, exe);
    } catch (const std::exception&) {
      pid_ = -1;
    }
    for (const int fd : {null_in, out_fd, err_fd})
      if (fd >= 0) ::close(fd);
  }

  static int& counter() {
    static int n = 0;
    return n;
  }
  bool poll_exit() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }

  std::uint16_t port_;
  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  std::string exe_;
  std::string cwd_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// Makes `allowed` (created when missing) the only allowed root of the data
// folder `data`.
inline void write_allowed_roots(const std::filesystem::path& data, const std::filesystem::path& allowed) {
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(allowed);
  std::ofstream(data / ".allowed_roots.json") << "[\"" << std::filesystem::canonical(allowed).string() << "\"]";
}

// A backend guarded by `token` on the data folder `data`, whose only allowed
// root is `allowed`; call wait_ready() before talking to it.
inline std::unique_ptr<BackendProcess> backend_with_allowed_root(const std::string& token,
                                                                 const std::filesystem::path& data,
                                                                 const std::filesystem::path& allowed) {
  write_allowed_roots(data, allowed);
  return std::make_unique<BackendProcess>(std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", token},
                                                                             {"QUILLMERE_USER_DATA", data.string()}},
                                          free_port());
}

using qm::testtools::jack_running;

}  // namespace qm::testing
