#include "analysis/loop_search_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/json_text.hpp"

namespace qm::analysis {

namespace {

using Clock = std::chrono::steady_clock;

double monotonic_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::mutex& launcher_mutex() {
  static std::mutex m;
  return m;
}
LoopSearchLauncher& launcher() {
  static LoopSearchLauncher l;
  return l;
}

Json error_reply(std::size_t index, const std::string& detail) {
  Json reply = Json::object();
  reply["id"] = index;
  reply["ok"] = false;
  reply["status"] = 500;
  reply["detail"] = detail;
  return reply;
}

Json filler_reply(const char* detail) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["status"] = 500;
  reply["detail"] = detail;
  return reply;
}

}  // namespace

int default_size(unsigned processors) {
  const int n = processors == 0 ? 2 : static_cast<int>(std::min<unsigned>(processors, 1024));
  return std::clamp(n - 1, 1, MAX_WORKERS);
}

int default_size() { return default_size(std::thread::hardware_concurrency()); }

std::string loop_search_timeout_message(double timeout) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", timeout);
  return std::string("The loop search timed out after ") + buf + " s.";
}

// ---------------------------------------------------------------------------
// Worker handle

LoopSearchWorker::LoopSearchWorker(const std::vector<std::string>& cmd, const std::optional<WorkerEnv>& env)
    : lines_(std::make_shared<Lines>()) {
  WorkerSpawn spec;
  spec.argv = cmd;
  spec.env = env ? *env : environment_map();
  spec.log_tag = "LOOP SEARCH";
  spec.parse_json = false;
  auto push = [lines = lines_](std::string entry) {
    {
      std::lock_guard lock(lines->mu);
      lines->queue.push_back(std::move(entry));
    }
    lines->cv.notify_all();
  };
  // Blank lines never reach on_text, so "" can only be the end marker.
  spec.on_text = [push](const std::string& line) { push(line); };
  spec.on_exit = [push](int) { push(std::string()); };
  spec.on_stderr = [](const std::string&) {};
  proc_ = std::make_unique<WorkerProcess>(std::move(spec));
}

LoopSearchWorker::~LoopSearchWorker() {
  if (proc_ && proc_->running()) kill();
}

bool LoopSearchWorker::alive() const { return proc_->running(); }

int LoopSearchWorker::pid() const { return proc_->pid(); }

Json LoopSearchWorker::run(const Json& job_id, const Json& payload, std::optional<double> timeout) {
  Json request = Json::object();
  request["id"] = job_id;
  request["payload"] = payload;
  const std::string line = to_json_text(request, JsonStyle::Protocol);
  if (!proc_->send_line(line)) throw OSError("[Errno 32] Broken pipe", EPIPE);

  std::optional<Clock::time_point> deadline;
  if (timeout) {
    const double wait = std::max(0.0, *timeout);
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
  }
  for (;;) {
    std::string entry;
    {
      std::unique_lock lock(lines_->mu);
      auto ready = [this] { return !lines_->queue.empty(); };
      if (deadline) {
        if (!lines_->cv.wait_until(lock, *deadline, ready)) {
          lock.unlock();
          kill();
          throw TimeoutError(loop_search_timeout_message(*timeout));
        }
      } else {
        lines_->cv.wait(lock, ready);
      }
      entry = lines_->queue.front();
      // The end marker stays queued: every later call on this dead handle
      // fails at once instead of waiting for output that cannot come.
      if (!entry.empty()) lines_->queue.pop_front();
    }
    if (entry.empty()) throw RuntimeError("The loop search worker stopped.");
    std::optional<Json> message = try_parse_json(entry);
    if (!message || !message->is_object()) continue;
    auto id = message->find("id");
    if (id != message->end() && *id == job_id) return std::move(*message);
  }
}

void LoopSearchWorker::stop() {
  try {
    proc_->close_stdin();
    if (!proc_->wait(std::chrono::milliseconds(2000))) kill();
  } catch (...) {
    kill();
  }
}

void LoopSearchWorker::kill() {
  try {
    // No grace: the terminate signal is followed by the kill signal at once,
    // and the child is reaped before this returns.
    proc_->stop(std::chrono::milliseconds(0));
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Pool

void set_default_loop_search_launcher(LoopSearchLauncher l) {
  std::lock_guard lock(launcher_mutex());
  launcher() = std::move(l);
}

LoopSearchPool::LoopSearchPool(int size, std::function<std::vector<std::string>()> cmd_factory,
                               std::optional<std::map<std::string, std::string>> env)
    : size_(size > 0 ? size : default_size()), cmd_factory_(std::move(cmd_factory)), env_(std::move(env)) {}

LoopSearchPool::~LoopSearchPool() {
  {
    std::lock_guard lock(lock_);
    closing_ = true;
  }
  reaper_wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  shutdown();
}

std::vector<std::string> LoopSearchPool::cmd() const {
  if (cmd_factory_) return cmd_factory_();
  std::function<std::vector<std::string>()> bound;
  {
    std::lock_guard lock(launcher_mutex());
    bound = launcher().cmd;
  }
  if (!bound) throw RuntimeError("no loop search worker command is bound in this process");
  return bound();
}

std::optional<WorkerEnv> LoopSearchPool::env() const {
  if (env_) return env_;
  std::function<WorkerEnv()> bound;
  {
    std::lock_guard lock(launcher_mutex());
    bound = launcher().env;
  }
  if (bound) return bound();
  return std::nullopt;
}

std::size_t LoopSearchPool::worker_count() const {
  std::lock_guard lock(lock_);
  return workers_.size();
}

void LoopSearchPool::ensure(std::size_t wanted) {
  std::vector<std::shared_ptr<LoopSearchWorker>> live;
  for (auto& w : workers_) {
    if (w->alive()) live.push_back(w);
    else w->kill();
  }
  workers_ = std::move(live);
  while (workers_.size() < wanted) {
    workers_.push_back(std::make_shared<LoopSearchWorker>(cmd(), env()));
    idle_.push_back(workers_.back());
    ++started_;
  }
}

std::vector<std::shared_ptr<LoopSearchWorker>> LoopSearchPool::acquire(std::unique_lock<std::mutex>& lock,
                                                                       std::size_t wanted, bool rejoin) {
  // A batch that gave its workers up for waiting ones takes them again only
  // once those have theirs.
  if (rejoin) freed_.wait(lock, [&] { return waiting_ == 0; });
  std::vector<std::shared_ptr<LoopSearchWorker>> got;
  for (;;) {
    // Idle workers that died meanwhile are dropped, never handed out.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if ((*it)->alive()) {
        ++it;
        continue;
      }
      (*it)->kill();
      workers_.erase(std::remove(workers_.begin(), workers_.end(), *it), workers_.end());
      it = idle_.erase(it);
    }
    while (got.size() < wanted && !idle_.empty()) {
      got.push_back(idle_.back());
      idle_.pop_back();
    }
    if (got.size() < wanted && workers_.size() < static_cast<std::size_t>(size_)) {
      const std::size_t more = std::min(wanted - got.size(), static_cast<std::size_t>(size_) - workers_.size());
      ensure(workers_.size() + more);
      continue;
    }
    if (!got.empty()) return got;
    ++waiting_;
    freed_.wait(lock, [&] { return !idle_.empty() || workers_.size() < static_cast<std::size_t>(size_); });
    --waiting_;
    freed_.notify_all();
  }
}

void LoopSearchPool::give_back(const std::shared_ptr<LoopSearchWorker>& worker) {
  if (worker->alive()) {
    idle_.push_back(worker);
  } else {
    worker->kill();
    workers_.erase(std::remove(workers_.begin(), workers_.end(), worker), workers_.end());
  }
  freed_.notify_all();
}

std::vector<Json> LoopSearchPool::run(const std::vector<Json>& payloads,
                                      std::function<void(std::size_t, const Json&)> on_reply,
                                      const std::atomic<bool>* stop) {
  if (payloads.empty()) return {};
  std::unique_lock pool_lock(lock_);
  ++active_;
  // However the batch ends, the pool counts it gone and its workers back.
  struct Leave {
    LoopSearchPool& pool;
    std::unique_lock<std::mutex>& lock;
    ~Leave() {
      if (!lock.owns_lock()) lock.lock();
      --pool.active_;
      pool.last_used_ = monotonic_seconds();
      pool.arm_reaper();
      pool.freed_.notify_all();
    }
  } leave{*this, pool_lock};

  std::mutex queue_mu;
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < payloads.size(); ++i) queue.push_back(i);
  std::vector<std::optional<Json>> slots(payloads.size());
  const double limit = job_timeout;

  auto stopped = [stop] { return stop != nullptr && stop->load(); };
  auto notify = [&on_reply](std::size_t index, const Json& reply) {
    if (!on_reply) return;
    try {
      on_reply(index, reply);
    } catch (...) {
    }
  };
  auto left = [&] {
    std::lock_guard lock(queue_mu);
    return !queue.empty();
  };
  // Runs items on `worker` until none is left, the batch is stopped, the
  // worker dies, or another batch waits for a worker (it then gets this
  // one). Answers whether the worker died.
  auto drive = [&](const std::shared_ptr<LoopSearchWorker>& worker) {
    for (;;) {
      if (stopped()) return false;
      std::size_t index;
      {
        std::lock_guard lock(queue_mu);
        if (queue.empty()) return false;
        index = queue.front();
        queue.pop_front();
      }
      try {
        slots[index] = worker->run(Json(index), payloads[index], limit);
        notify(index, *slots[index]);
      } catch (const std::exception& e) {
        slots[index] = error_reply(index, e.what());
        notify(index, *slots[index]);
        if (!worker->alive()) return true;
      } catch (...) {
        slots[index] = error_reply(index, "unknown error");
        notify(index, *slots[index]);
        if (!worker->alive()) return true;
      }
      std::lock_guard lock(lock_);
      if (waiting_ > 0) return false;
    }
  };

  // Rounds of the workers this batch holds; a round whose every worker died
  // is followed by one more on a fresh worker, then what is left gets the
  // filler.
  bool retried = false;
  for (bool first = true; first || (left() && !stopped()); first = false) {
    std::vector<std::shared_ptr<LoopSearchWorker>> batch =
        acquire(pool_lock, std::min<std::size_t>(static_cast<std::size_t>(size_), payloads.size()), !first);
    pool_lock.unlock();
    std::vector<char> died(batch.size(), 0);
    {
      std::vector<std::thread> threads;
      threads.reserve(batch.size());
      try {
        for (std::size_t k = 0; k < batch.size(); ++k)
          threads.emplace_back([&drive, &died, &batch, k] { died[k] = drive(batch[k]) ? 1 : 0; });
      } catch (...) {
        {
          std::lock_guard lock(queue_mu);
          queue.clear();
        }
        for (auto& t : threads) t.join();
        pool_lock.lock();
        for (const auto& w : batch) give_back(w);
        throw;
      }
      for (auto& t : threads) t.join();
    }
    pool_lock.lock();
    for (const auto& w : batch) give_back(w);
    const bool all_died = std::all_of(died.begin(), died.end(), [](char d) { return d != 0; });
    if (all_died) {
      if (retried) break;
      retried = true;
    }
  }

  const char* filler = stopped() ? "Stopped." : "No result.";
  std::vector<Json> replies;
  replies.reserve(slots.size());
  for (auto& slot : slots) replies.push_back(slot ? std::move(*slot) : filler_reply(filler));
  return replies;
}

void LoopSearchPool::stop_all() {
  for (auto& w : workers_) w->stop();
  workers_.clear();
  idle_.clear();
}

void LoopSearchPool::shutdown() {
  std::lock_guard lock(lock_);
  stop_all();
}

void LoopSearchPool::shutdown_at_exit() {
  // A batch still running (a stream whose client left, say) would hold the
  // exit up to its items' time limit; its workers end by themselves once this
  // process is gone and their input closes. The idle reaper holds the lock
  // for moments only, so a few short retries tell it from a batch.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::unique_lock lock(lock_, std::try_to_lock);
    if (lock.owns_lock()) {
      if (active_ == 0) stop_all();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LoopSearchPool::arm_reaper() {
  if (reaper_running_ || closing_) return;
  if (reaper_.joinable()) reaper_.join();
  reaper_running_ = true;
  reaper_ = std::thread([this] { reap(); });
}

void LoopSearchPool::reap() {
  std::unique_lock lock(lock_);
  const auto tick = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(reap_interval));
  for (;;) {
    if (reaper_wake_.wait_for(lock, tick, [this] { return closing_; })) break;
    if (workers_.empty()) break;
    if (active_ == 0 && monotonic_seconds() - last_used_ >= idle_seconds) {
      stop_all();
      break;
    }
  }
  reaper_running_ = false;
}

LoopSearchPool& pool() {
  static LoopSearchPool* const the_pool = [] {
    // Never destroyed: threads of the pool may still look at it while the
    // process ends; its workers are stopped by the exit hook instead.
    auto* p = new LoopSearchPool();
    std::atexit([] { pool().shutdown_at_exit(); });
    return p;
  }();
  return *the_pool;
}

}  // namespace qm::analysis
