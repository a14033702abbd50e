#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/process.hpp"
#include "runtime/runtime_config.hpp"
#include "sampling/engine/run_debris.hpp"
#include "sampling/batch/sampling_parallel.hpp"
#include "sampling/batch/sampling_parallel_rounds.hpp"

namespace qm::sampling {

namespace shard_detail {

std::vector<std::string> default_shard_command() {
  return runtime::worker_cmd("sampling", {"--shard", runtime::worker_runtime_flag()});
}

// How every shard process starts: in this executable's folder, with the
// workers' environment, its standard error logged under its index.
WorkerSpawn shard_spawn(const std::vector<std::string>& command, std::size_t index) {
  WorkerSpawn spec;
  spec.argv = command;
  spec.env = runtime::worker_env();
  spec.cwd = current_executable().parent_path();
  spec.log_tag = "SHARD " + std::to_string(index);
  // No death signal: a shard whose batch worker was killed notices on its own
  // and sweeps its staging first, which a signal would cut short.
  spec.parent_death_signal = 0;
  return spec;
}

}  // namespace shard_detail

namespace {

// A started shard's output and exit, handed to whoever takes the shard; what
// arrives before is kept, in order, and handed over when it is taken.
struct ShardRelay {
  std::mutex mu;
  bool attached = false;
  std::function<void(const Json&)> on_message;
  std::function<void(const std::string&)> on_text;
  std::function<void(int)> on_exit;
  // Each line as it came: a message, or a text line.
  std::vector<std::variant<Json, std::string>> early;
  std::optional<int> early_exit;

  void message(const Json& line) { pass(on_message, line); }
  void text(const std::string& line) { pass(on_text, line); }
  void exit(int status) {
    std::lock_guard lock(mu);
    if (!attached) {
      early_exit = status;
    } else if (on_exit) {
      on_exit(status);
    }
  }
  // A line to its handler once attached, else kept in its place.
  template <typename Handler, typename Line>
  void pass(const Handler& handler, const Line& line) {
    std::lock_guard lock(mu);
    if (!attached) {
      early.emplace_back(line);
    } else if (handler) {
      handler(line);
    }
  }
  // A handler that fails is skipped, as the process's own reader does.
  template <typename Fn>
  static void quietly(Fn&& fn) {
    try {
      fn();
    } catch (...) {
    }
  }
  void attach(const WorkerSpawn& handlers) {
    std::lock_guard lock(mu);
    on_message = handlers.on_message;
    on_text = handlers.on_text;
    on_exit = handlers.on_exit;
    for (auto& line : early) {
      if (const Json* message = std::get_if<Json>(&line)) {
        if (on_message) quietly([&] { on_message(*message); });
      } else if (on_text) {
        quietly([&] { on_text(std::get<std::string>(line)); });
      }
    }
    early.clear();
    if (early_exit && on_exit) quietly([&] { on_exit(*early_exit); });
    attached = true;
  }
  // Nothing more is handed over; a handler running now ends first.
  void detach() {
    std::lock_guard lock(mu);
    on_message = nullptr;
    on_text = nullptr;
    on_exit = nullptr;
  }
};

}  // namespace

using shard_detail::default_shard_command;
using shard_detail::shard_spawn;

struct StartedShards::Start {
  std::vector<std::string> command;
  std::shared_ptr<ShardRelay> relay = std::make_shared<ShardRelay>();
  std::unique_ptr<WorkerProcess> process;
  std::thread thread;
  // Given back by let_finish: waited for until then.
  std::optional<std::chrono::steady_clock::time_point> exit_by;
};

StartedShards::StartedShards(std::size_t count, std::vector<std::string> command) {
  if (command.empty()) command = default_shard_command();
  // Every entry first: nothing here throws once a thread runs.
  for (std::size_t i = 0; i < count; ++i) {
    starts_.push_back(std::make_unique<Start>());
    starts_.back()->command = command;
  }
  for (std::size_t i = 0; i < count; ++i) {
    Start* start = starts_[i].get();
    try {
      start->thread = std::thread([start, i] {
        try {
          WorkerSpawn spec = shard_spawn(start->command, i);
          spec.on_message = [relay = start->relay](const Json& line) { relay->message(line); };
          spec.on_text = [relay = start->relay](const std::string& line) { relay->text(line); };
          spec.on_exit = [relay = start->relay](int status) { relay->exit(status); };
          start->process = std::make_unique<WorkerProcess>(std::move(spec));
          register_run_child(start->process->pid());
        } catch (...) {
          // Not started: whoever takes this shard starts it then, and
          // reports why that failed.
        }
      });
    } catch (...) {
    }
  }
}

StartedShards::~StartedShards() {
  for (auto& start : starts_)
    if (start->thread.joinable()) start->thread.join();
  // Not taken: it read no payload, so it leaves nothing behind.
  for (auto& start : starts_)
    if (start->process && !start->exit_by) start->process->kill();
  for (auto& start : starts_) {
    if (!start->process) continue;
    try {
      if (start->exit_by) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*start->exit_by - std::chrono::steady_clock::now());
        if (left.count() > 0) start->process->wait(left);
      }
      start->process->stop(std::chrono::milliseconds(0));
    } catch (...) {
    }
    unregister_run_child(start->process->pid());
    start->process.reset();
  }
}

std::unique_ptr<WorkerProcess> StartedShards::take(std::size_t index, const std::vector<std::string>& command,
                                                   const WorkerSpawn& handlers) {
  if (index >= starts_.size()) return nullptr;
  Start& start = *starts_[index];
  if (start.thread.joinable()) start.thread.join();
  if (!start.process || start.command != command) return nullptr;
  start.relay->attach(handlers);
  return std::move(start.process);
}

void StartedShards::let_finish(std::size_t index, std::unique_ptr<WorkerProcess> process,
                               std::chrono::steady_clock::time_point exit_by) {
  if (!process) return;
  Start* start = index < starts_.size() ? starts_[index].get() : nullptr;
  if (start == nullptr || start->process) {
    // Not one of these: it is stopped at once.
    try {
      process->stop(std::chrono::milliseconds(0));
    } catch (...) {
    }
    unregister_run_child(process->pid());
    return;
  }
  start->relay->detach();
  start->exit_by = exit_by;
  start->process = std::move(process);
}

}  // namespace qm::sampling
