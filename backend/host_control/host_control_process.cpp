// Starting live plug-in workers, ending them (stop, detach and reap), the
// orphan sweep and the standby pools.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "runtime/runtime_config.hpp"
#include "host_control/host_control.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Marks of a live plug-in worker's command line: the development module's
// name and the packaged worker selector.
constexpr std::string_view PLUGIN_HOST_ARGV_MARKERS[] = {"plugin_host_worker", app::PLUGIN_HOST_ARGV_MARKER};
constexpr std::string_view SHUTDOWN_LINE = R"({"type": "shutdown"})";

bool exited_within(const LiveProc& proc, double seconds) {
  return proc->process->wait_for_exit(std::chrono::milliseconds(static_cast<long>(seconds * 1000))).has_value();
}

// One command line straight into a worker's input, whole, under the stdin lock.
bool write_line(const LiveProc& proc, std::string_view line) {
  std::lock_guard in(app::live_worker().stdin_lock);
  return proc->process->send_line(line);
}

// The end of an escalation: SIGKILL and a short wait; the process object
// reaps it in any case.
void kill_and_wait(const LiveProc& proc, double seconds) {
  proc->process->kill();
  exited_within(proc, seconds);
}

// Held from a standby worker's start until it is in its pool. A sweep waits
// for it between listing the processes and taking the pids it spares, so a
// worker that was started before the listing is registered by then.
std::mutex& registration_lock() {
  static std::mutex lock;
  return lock;
}

bool sweep_listed(const std::function<std::set<int>()>& spared, const std::optional<std::string>& runtime_flag);

// The replacements a taken standby starts run on threads of their own. The
// exit path stops them and waits for those under way, so that none fills a
// pool that is being emptied or touches it after it is gone. (Both are
// trivially destroyed: a thread that starts late still reads them safely.)
std::atomic<int>& refills_under_way() {
  static std::atomic<int> count{0};
  return count;
}
std::atomic<bool>& refills_stopped() {
  static std::atomic<bool> stopped{false};
  return stopped;
}

bool spawn_detached(std::function<void()> job) {
  try {
    std::thread(std::move(job)).detach();
    return true;
  } catch (const std::system_error& e) {
    log_raw(std::string("[PluginHost] could not start a background thread: ") + e.what());
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Command lines and process start

const std::string& worker_runtime_marker() {
  static const std::string marker = runtime::worker_runtime_flag();
  return marker;
}

std::vector<std::string> host_worker_cmd(const std::string& name, const LaunchCmd& launch_cmd,
                                         const std::vector<std::string>& args) {
  if (!launch_cmd.empty() && launch_cmd.front() == current_executable().string()) {
    return runtime::worker_cmd(name, args);
  }
  return runtime::worker_cmd(name, args, launch_cmd);
}

std::vector<std::string> plugin_host_cmd(const LaunchCmd& launch_cmd, const std::vector<std::string>& args) {
  return host_worker_cmd("plugin_host", launch_cmd, args);
}

LiveProc spawn_live_worker(const std::vector<std::string>& argv, const std::optional<LiveReaderSpec>& readers) {
  auto host = std::make_shared<app::LiveHostProc>();
  if (readers) host->attach_readers(make_live_readers(host, readers->path, readers->generation));
  std::weak_ptr<app::LiveHostProc> weak = host;
  WorkerSpawn spec;
  spec.argv = argv;
  spec.env = runtime::worker_env();
  spec.cwd = current_executable().parent_path();
  spec.log_tag = "PluginHost";
  spec.exit_after_stderr = true;
  // A run's complete record is megabytes: in one or two writes, not dozens.
  spec.stdout_pipe_bytes = std::size_t{1} << 20;
  spec.on_message = [weak](const Json& message) {
    if (auto h = weak.lock()) h->deliver_event(message);
  };
  // The complete record of a capture is passed on as the worker wrote it.
  spec.take_line = [weak](std::string& line) {
    constexpr std::string_view complete = R"({"type": "capture_complete")";
    if (line.size() <= complete.size() || !line.starts_with(complete)) return false;
    if (line[complete.size()] != ',' && line[complete.size()] != '}') return false;
    auto h = weak.lock();
    return h && h->deliver_complete_text(line);
  };
  // Text a plug-in prints on standard output is no event: skipped.
  spec.on_text = [](const std::string&) {};
  spec.on_stderr = [weak](const std::string& line) {
    if (auto h = weak.lock()) {
      h->deliver_stderr(line);
    } else {
      log_worker_stderr_line("WORKER-STDERR", line);
    }
  };
  spec.on_exit_signal = [weak](int status, std::optional<int> signal) {
    if (auto h = weak.lock()) h->deliver_exit(app::live_return_code(status, signal));
  };
  host->process = std::make_shared<WorkerProcess>(std::move(spec));
  return host;
}

// ---------------------------------------------------------------------------
// Stop, detach, reap

std::set<int> protected_worker_pids(bool include_current) {
  std::set<int> pids;
  {
    auto& pool = app::standby_pool();
    std::lock_guard lock(pool.lock);
    for (const auto& [key, procs] : pool.procs) {
      for (const auto& p : procs) pids.insert(p->pid());
    }
  }
  auto& live = app::live_worker();
  std::lock_guard lock(live.lock);
  if (include_current && live.proc) pids.insert(live.proc->pid());
  for (const auto& [key, entry] : live.parked) {
    if (entry->proc) pids.insert(entry->proc->pid());
  }
  return pids;
}

void stop_plugin_host_locked() {
  auto& live = app::live_worker();
  LiveProc proc = std::move(live.proc);
  live.proc.reset();
  live.path.reset();
  app::set_plugin_meter();
  app::set_plugin_engine();
  const bool had_running = proc && proc->running();
  if (proc && proc->running()) {
    bool ended = false;
    if (write_line(proc, SHUTDOWN_LINE)) {
      ended = exited_within(proc, 1.0);
      if (!ended) {
        proc->process->terminate();
        ended = exited_within(proc, 1.0);
      }
    }
    if (!ended) {
      proc->process->terminate();
      if (!exited_within(proc, 1.0)) kill_and_wait(proc, 0.5);
    }
  }
  bool killed = false;
  try {
    killed = sweep_listed(
        [&live] {
          std::set<int> pids;
          {
            auto& pool = app::standby_pool();
            std::lock_guard lock(pool.lock);
            for (const auto& [key, procs] : pool.procs) {
              for (const auto& p : procs) pids.insert(p->pid());
            }
          }
          for (const auto& [key, entry] : live.parked) {
            if (entry->proc) pids.insert(entry->proc->pid());
          }
          return pids;
        },
        std::nullopt);
  } catch (const std::exception& e) {
    log_raw(std::string("[Server] Error during orphaned process cleanup: ") + e.what());
    killed = false;
  }
  if (had_running || killed) std::this_thread::sleep_for(200ms);
}

LiveProc detach_plugin_host_locked() {
  auto& live = app::live_worker();
  LiveProc proc = std::move(live.proc);
  live.proc.reset();
  live.path.reset();
  app::set_plugin_meter();
  app::set_plugin_engine();
  if (!proc || !proc->running()) return nullptr;
  write_line(proc, SHUTDOWN_LINE);
  return proc;
}

void reap_plugin_host_async(LiveProc proc) {
  spawn_detached([proc = std::move(proc)] {
    if (proc) {
      if (!exited_within(proc, 1.0)) {
        proc->process->terminate();
        if (!exited_within(proc, 1.0)) kill_and_wait(proc, 0.5);
      }
    }
    try {
      sweep_listed([] { return protected_worker_pids(true); }, std::nullopt);
    } catch (const std::exception& e) {
      log_raw(std::string("[Server] Error during orphaned process cleanup: ") + e.what());
    }
  });
}

// ---------------------------------------------------------------------------
// Orphan sweep

std::vector<ProcessRow> list_processes_for_sweep() {
  std::vector<ProcessRow> rows;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec), end;
  if (ec) return rows;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessRow row;
    // A process that ends while it is read leaves empty reads or a read that
    // fails (the file library throws on ESRCH): either way it is skipped.
    try {
      row.pid = std::stoi(name);
      std::ifstream status(it->path() / "status");
      std::string line;
      bool have_uid = false, have_ppid = false;
      while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "PPid:") have_ppid = static_cast<bool>(fields >> row.ppid);
        if (key == "Uid:") have_uid = static_cast<bool>(fields >> row.uid);
      }
      if (!have_uid || !have_ppid) continue;
      std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
      std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      while (!raw.empty() && raw.back() == '\0') raw.pop_back();
      if (raw.empty()) continue;
      for (char& c : raw) {
        if (c == '\0') c = ' ';
      }
      row.line = std::move(raw);
    } catch (const std::exception&) {
      continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void terminate_pid(int pid) {
  if (::kill(pid, SIGKILL) != 0) throw OSError(os_error_message(errno, "kill " + std::to_string(pid)), errno);
}

bool sweep_orphan_plugin_hosts(const std::set<int>& protected_pids, const std::optional<std::string>& runtime_flag) {
  return sweep_listed([&protected_pids] { return protected_pids; }, runtime_flag);
}

namespace {

bool sweep_listed(const std::function<std::set<int>()>& spared, const std::optional<std::string>& runtime_flag) {
  const std::string flag = runtime_flag.value_or(worker_runtime_marker());
  const int self = static_cast<int>(::getpid());
  const unsigned uid = static_cast<unsigned>(::getuid());
  bool killed = false;
  const std::vector<ProcessRow> rows = list_processes_for_sweep();
  // A worker listed above whose start is still being registered is in its
  // pool once this lock is free.
  { std::lock_guard barrier(registration_lock()); }
  const std::set<int> protected_pids = spared();
  for (const auto& row : rows) {
    if (!runtime::carries_runtime_flag(row.line, flag)) continue;
    bool marked = false;
    for (auto marker : PLUGIN_HOST_ARGV_MARKERS) marked = marked || row.line.find(marker) != std::string::npos;
    if (!marked) continue;
    if (row.line.find("grep") != std::string::npos) continue;
    if (row.pid == self || protected_pids.count(row.pid) != 0) continue;
    // Only our own children: a backend that shares the runtime id keeps its
    // workers, and a pid that was reused by someone else's process is never hit.
    if (row.uid != uid || row.ppid != self) continue;
    log_raw("[Server] Cleaning up orphaned plugin host worker process " + std::to_string(row.pid));
    try {
      terminate_pid(row.pid);
      killed = true;
    } catch (const OSError& e) {
      log_raw(std::string("[Server] could not signal orphaned plugin host worker: ") + e.what());
    }
  }
  return killed;
}

}  // namespace

// ---------------------------------------------------------------------------
// Standby pools

void spawn_standby(const LaunchCmd& launch_cmd) {
  LiveProc proc;
  std::string key;
  std::unique_lock registering(registration_lock());
  try {
    if (launch_cmd.empty()) throw ValueError("empty launch command");
    key = launch_cmd.front();
    // A pool set to keep no worker starts none (a taken worker's
    // replacement included).
    if (app::standby_pool_size(key) == 0) return;
    proc = spawn_live_worker(plugin_host_cmd(launch_cmd, {"--standby", worker_runtime_marker()}));
  } catch (const std::exception& e) {
    log_raw(std::string("[STANDBY HOST] spawn failed: ") + e.what());
    return;
  }
  bool excess = false;
  {
    auto& pool = app::standby_pool();
    std::lock_guard lock(pool.lock);
    auto it = std::find_if(pool.procs.begin(), pool.procs.end(), [&](const auto& p) { return p.first == key; });
    if (it == pool.procs.end()) it = pool.procs.insert(pool.procs.end(), {key, {}});
    auto& procs = it->second;
    std::erase_if(procs, [](const LiveProc& p) { return !p->running(); });
    if (procs.size() < app::standby_pool_size(key) && !refills_stopped().load()) {
      procs.push_back(proc);
    } else {
      excess = true;
    }
  }
  registering.unlock();
  if (excess) {
    // Dropping the handle reaps it on a thread of its own.
    proc->process->kill();
    return;
  }
  log_raw("[STANDBY HOST] prewarmed worker ready for " + key);
}

LiveProc take_standby(const LaunchCmd& launch_cmd) {
  LiveProc taken;
  std::vector<LiveProc> ended;
  const std::string key = launch_cmd.empty() ? std::string() : launch_cmd.front();
  {
    auto& pool = app::standby_pool();
    std::lock_guard lock(pool.lock);
    auto it = std::find_if(pool.procs.begin(), pool.procs.end(), [&](const auto& p) { return p.first == key; });
    if (it != pool.procs.end()) {
      // Only a worker that said it is ready is handed out: one still
      // starting stays, and one that ended (a standby that found no audio
      // output retires at once) leaves the pool.
      auto& procs = it->second;
      for (auto p = procs.begin(); p != procs.end();) {
        if (!(*p)->running()) {
          ended.push_back(std::move(*p));
          p = procs.erase(p);
        } else if (!taken && (*p)->standby_ready.load()) {
          taken = std::move(*p);
          p = procs.erase(p);
        } else {
          ++p;
        }
      }
    }
  }
  // One replacement for the worker taken and one for each that ended (a
  // standby that found no audio output retires at once): the pool is rebuilt
  // by workers that see the audio outputs of now.
  const std::size_t replacements = 1 + ended.size();
  for (std::size_t i = 0; i < replacements; ++i) {
    refills_under_way().fetch_add(1);
    const bool started = spawn_detached([launch_cmd] {
      if (!refills_stopped().load()) spawn_standby(launch_cmd);
      refills_under_way().fetch_sub(1);
    });
    if (!started) refills_under_way().fetch_sub(1);
  }
  for (const auto& p : ended) p->process->kill();
  return taken;
}

void shutdown_standby_hosts() {
  // Replacements under way finish (a worker start is short) before the
  // pools are emptied; those not yet started start nothing. Bounded: one
  // that has not finished by then still finds its worker refused a place.
  refills_stopped().store(true);
  const auto refills_until = std::chrono::steady_clock::now() + 2s;
  while (refills_under_way().load() > 0 && std::chrono::steady_clock::now() < refills_until)
    std::this_thread::sleep_for(5ms);
  const bool refills_done = refills_under_way().load() == 0;
  std::vector<LiveProc> doomed;
  {
    auto& pool = app::standby_pool();
    std::lock_guard lock(pool.lock);
    for (auto& [key, procs] : pool.procs) {
      for (auto& p : procs) doomed.push_back(std::move(p));
    }
    pool.procs.clear();
  }
  {
    // The exit path waits a little for a route that holds the lock (a stop
    // or a hand-off in progress), never without bound: a worker missed here
    // still ends by itself once its parent watch sees the backend gone.
    auto& live = app::live_worker();
    std::unique_lock lock(live.lock, std::defer_lock);
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (!lock.try_lock() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    if (lock.owns_lock() && live.proc) doomed.push_back(live.proc);
  }
  for (const auto& p : doomed) {
    if (p->process) p->process->kill();
  }
  shutdown_parked_hosts();

  std::shared_ptr<WorkerProcess> hardware;
  {
    auto& hw = app::hardware_capture();
    std::unique_lock lock(hw.lock, std::try_to_lock);
    if (lock.owns_lock()) hardware = hw.proc;
  }
  if (hardware && hardware->running()) {
    hardware->terminate();
    if (!hardware->wait_for_exit(2s)) hardware->kill();
  }
  // Killed workers are collected before the backend goes, so none is left
  // as a defunct entry behind it.
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  for (const auto& p : doomed) {
    if (!p->process) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    p->process->wait_for_exit(std::max(left, 0ms));
  }
  // The pools may fill again (a process that goes on after emptying them),
  // unless a replacement is still under way.
  if (refills_done) refills_stopped().store(false);
}

}  // namespace qm::sampling
