#pragma once
// The parent's side of the loop search workers: the handle on one worker
// process, and the pool that runs batches of loop search requests over a set
// of workers kept warm between batches.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/process.hpp"
#include "common/value.hpp"

namespace qm::analysis {

using WorkerEnv = std::map<std::string, std::string>;

inline constexpr int MAX_WORKERS = 8;
inline constexpr double IDLE_SECONDS = 300.0;
inline constexpr double JOB_TIMEOUT_SECONDS = 180.0;
inline constexpr double REAP_INTERVAL_SECONDS = 5.0;

// Processors - 1, within 1 .. MAX_WORKERS; `processors` 0 means unknown (2).
int default_size(unsigned processors);
int default_size();

// The "The loop search timed out after <limit> s." text (limit in %g form).
std::string loop_search_timeout_message(double timeout);

// One loop search worker process: requests go to its standard input, its
// reply lines are queued by a reader thread, its standard error is dropped.
class LoopSearchWorker {
 public:
  // Starts the process; a start failure is thrown and no handle results.
  // An absent env inherits this process's environment.
  LoopSearchWorker(const std::vector<std::string>& cmd, const std::optional<WorkerEnv>& env);
  ~LoopSearchWorker();  // kills a worker still running
  LoopSearchWorker(const LoopSearchWorker&) = delete;
  LoopSearchWorker& operator=(const LoopSearchWorker&) = delete;

  bool alive() const;
  int pid() const;
  // Sends {"id", "payload"} and answers the reply object whose "id" equals
  // job_id, skipping anything else. Past the timeout (seconds; none: no
  // limit) the worker is killed and TimeoutError is thrown; a worker whose
  // output ended gives RuntimeError "The loop search worker stopped.".
  Json run(const Json& job_id, const Json& payload, std::optional<double> timeout = std::nullopt);
  // Closes the worker's input and kills it when it has not exited within 2 s.
  void stop();
  // Kills the worker and waits for it to be reaped.
  void kill();

 private:
  struct Lines {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;  // "" marks the end of the output
  };
  std::shared_ptr<Lines> lines_;
  std::unique_ptr<WorkerProcess> proc_;
};

// Where pools without their own command line or environment take them: the
// backend binds worker_cmd("loop_search") and the worker environment here.
struct LoopSearchLauncher {
  std::function<std::vector<std::string>()> cmd;
  std::function<WorkerEnv()> env;
};
void set_default_loop_search_launcher(LoopSearchLauncher launcher);

class LoopSearchPool {
 public:
  // size 0 (or negative) takes default_size(). An empty cmd_factory and an
  // absent env take the bound launcher's (an unbound environment is this
  // process's own).
  explicit LoopSearchPool(int size = 0, std::function<std::vector<std::string>()> cmd_factory = {},
                          std::optional<std::map<std::string, std::string>> env = {});
  ~LoopSearchPool();
  LoopSearchPool(const LoopSearchPool&) = delete;
  LoopSearchPool& operator=(const LoopSearchPool&) = delete;

  // One reply per payload, in payload order. on_reply sees each item that ran
  // as soon as its reply is known (finishing order, from several threads);
  // items never run get {"ok": false, "status": 500, "detail": "Stopped." or
  // "No result."} without "id". A worker that cannot be started ends the
  // call with its error. Batches of one pool share its workers: a batch that
  // finds them all busy is handed one as soon as an item of another batch
  // ends, so a short batch never waits for a long one to finish.
  std::vector<Json> run(const std::vector<Json>& payloads, std::function<void(std::size_t, const Json&)> on_reply = {},
                        const std::atomic<bool>* stop = nullptr);
  // Stops every worker; the pool stays usable.
  void shutdown();
  // shutdown() unless a batch holds the pool: the process-wide pool's exit
  // hook never waits for a batch.
  void shutdown_at_exit();

  int size() const { return size_; }
  // Live workers held now, and worker processes started over the pool's life.
  std::size_t worker_count() const;
  std::size_t workers_started() const { return started_.load(); }

  double job_timeout = JOB_TIMEOUT_SECONDS;
  // The idle time after which the reaper stops every worker, and how often it
  // looks; set before the first batch.
  double idle_seconds = IDLE_SECONDS;
  double reap_interval = REAP_INTERVAL_SECONDS;

 private:
  std::vector<std::string> cmd() const;
  std::optional<WorkerEnv> env() const;
  void ensure(std::size_t wanted);
  void arm_reaper();
  void reap();
  void stop_all();

  int size_;
  std::function<std::vector<std::string>()> cmd_factory_;
  std::optional<WorkerEnv> env_;
  // Hands this batch up to `wanted` workers (at least one, waiting while
  // every worker is busy with another batch), under `lock`; a batch that
  // gave its workers up (`rejoin`) first lets the waiting batches take theirs.
  std::vector<std::shared_ptr<LoopSearchWorker>> acquire(std::unique_lock<std::mutex>& lock, std::size_t wanted,
                                                         bool rejoin);
  // Gives a worker back (a dead one is dropped), under the lock.
  void give_back(const std::shared_ptr<LoopSearchWorker>& worker);

  std::vector<std::shared_ptr<LoopSearchWorker>> workers_;  // every live worker, busy or not
  std::vector<std::shared_ptr<LoopSearchWorker>> idle_;     // those no batch holds
  std::size_t active_ = 0;                                  // batches running
  std::size_t waiting_ = 0;                                 // batches waiting for a worker
  std::condition_variable freed_;
  mutable std::mutex lock_;
  std::condition_variable reaper_wake_;
  double last_used_ = 0.0;
  std::thread reaper_;
  bool reaper_running_ = false;
  bool closing_ = false;
  std::atomic<std::size_t> started_{0};
};

// The process-wide pool, made on first use; its workers stop at normal exit.
LoopSearchPool& pool();

}  // namespace qm::analysis
