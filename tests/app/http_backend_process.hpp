#pragma once
// Starts the real quillmere-backend on a free port for end-to-end tests and
// stops it with a signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

extern char** environ;

namespace qm::testing {

inline std::uint16_t free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline bool port_accepts(std::uint16_t port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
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
  // program folder).
  BackendProcess(const std::map<std::string, std::string>& env, std::uint16_t port,
                 const std::string& exe_path = QM_BACKEND_EXE)
      : port_(port),
        dir_(std::filesystem::temp_directory_path() /
             ("qm_backend_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.rfind("QM_", 0) == 0 || kv.rfind("QUILLMERE_", 0) == 0) continue;
      // A variable the test sets (PATH, say) replaces the inherited one:
      // with both in the list the program would read the first.
      if (env.count(kv.substr(0, kv.find('='))) != 0) continue;
      vars.push_back(kv);
    }
    vars.push_back("QM_BACKEND_PORT=" + std::to_string(port));
    // No standby workers unless a test asks for them.
    if (env.count("QUILLMERE_SKIP_PREWARM") == 0) vars.push_back("QUILLMERE_SKIP_PREWARM=1");
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string exe = exe_path;
    char* argv[] = {exe.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~BackendProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // Waits until the port accepts connections (or the process ended).
  bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (port_accepts(port_)) return true;
      if (poll_exit()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The exit status once the process ended, waiting at most `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll_exit()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  std::string out() const { return read_text(dir_ / "stdout"); }
  std::string err() const { return read_text(dir_ / "stderr"); }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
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
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// Whether a JACK server runs; in CI its absence is a failure, elsewhere the
// test that needs it is skipped.
inline bool jack_running() { return std::system("JACK_NO_START_SERVER=1 jack_lsp >/dev/null 2>&1") == 0; }

}  // namespace qm::testing
