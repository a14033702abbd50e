#pragma once
// A JACK dummy server of a test's own, under a unique name, for tests that
// stop the server under a client. Stopped (not killed) and reaped on every
// way out: a killed server keeps its slot in JACK's server registry, and
// after eight of them no further server can start.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "tests/tools/unique_name.hpp"

namespace qm::testtools {

// A killed server leaves its sockets and semaphores in /dev/shm, named after
// it: removes those of servers named `stem`<pid>… whose process is gone (or
// is this one).
inline void sweep_private_jack_files(const std::string& stem) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    const auto at = name.find(stem);
    if (at == std::string::npos || name.rfind("jack_", 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + at + stem.size(), nullptr, 10);
    if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) == 0) continue;  // a live run's
    std::filesystem::remove(entry.path(), ec);
  }
}

class PrivateJackServer {
 public:
  // Starts `jackd -n name --no-realtime -d dummy -r rate -p period` and waits
  // until a client can reach it (a bounded wait); `error()` tells why not.
  PrivateJackServer(std::string name, int rate = 48000, int period = 256) : name_(std::move(name)) {
    WorkerSpawn spec;
    spec.argv = {"/usr/bin/jackd",      "-n", name_, "--no-realtime", "-d", "dummy", "-r", std::to_string(rate), "-p",
                 std::to_string(period)};
    spec.env = environment_map();
    spec.parse_json = false;
    spec.log_tag = "JACKD";
    spec.on_text = [](const std::string&) {};
    auto said = said_;
    auto said_mutex = said_mutex_;
    spec.on_stderr = [said, said_mutex](const std::string& line) {
      std::lock_guard lock(*said_mutex);
      said->push_back(line);
    };
    process_ = std::make_unique<WorkerProcess>(std::move(spec));
    const std::string probe = "JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER=" + name_ +
                              " timeout 30 jack_lsp >/dev/null 2>&1";
    // A probe that got no answer in time, twice in a row, met a server that
    // takes clients but answers none: given up, as one that ended.
    int hung = 0;
    for (int i = 0; i < 300 && !up_ && hung < 2 && process_->running(); ++i) {
      const int status = std::system(probe.c_str());
      up_ = status == 0;
      hung = WIFEXITED(status) && WEXITSTATUS(status) == 124 ? hung + 1 : 0;
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PrivateJackServer() { stop(); }
  PrivateJackServer(const PrivateJackServer&) = delete;
  PrivateJackServer& operator=(const PrivateJackServer&) = delete;

  bool up() const { return up_; }
  const std::string& name() const { return name_; }
  // Its process, for a test that stops it with a signal; 0 once stopped.
  int pid() const { return process_ ? process_->pid() : 0; }
  std::string error() const {
    std::lock_guard lock(*said_mutex_);
    std::string text = "the private JACK server did not start:\n";
    for (const auto& l : *said_) text += l + "\n";
    return text;
  }
  // SIGTERM and reap, as a server that shuts down; SIGKILL only after 20 s.
  void stop() {
    if (!process_) return;
    process_->terminate();
    if (!process_->wait(std::chrono::seconds(20))) process_->stop(std::chrono::milliseconds(100));
    process_.reset();
    up_ = false;
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> said_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> said_mutex_ = std::make_shared<std::mutex>();
  std::unique_ptr<WorkerProcess> process_;
  bool up_ = false;
};

}  // namespace qm::testtools
