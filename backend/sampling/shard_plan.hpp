#pragma once
// Shard planning of a parallel sustain layer: how many shard processes a
// batch may use, and which jobs each renders. No side effects apart from
// reading the environment and the processor count.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "sampling/sampling_settings.hpp"

namespace qm::sampling {

// Fewest sustain jobs for which shards are used.
inline constexpr std::size_t PARALLEL_MIN_JOBS = 8;

// What the decision reads outside the payload.
struct ShardEnvironment {
  std::optional<std::string> parallel;          // BRANNOCK_PARALLEL
  std::optional<std::string> parallel_workers;  // BRANNOCK_PARALLEL_WORKERS
  std::optional<unsigned> processor_count;      // absent: the system reports none
  // This process's environment and processor count.
  static ShardEnvironment current();
};

// 0 (render serially) or the number of shard processes, at least 2. Only
// BRANNOCK_PARALLEL = "1" switches shards on; the payload's "parallel_render"
// false vetoes them; fewer than PARALLEL_MIN_JOBS jobs render serially. A
// request ("parallel_render_workers", else BRANNOCK_PARALLEL_WORKERS) is held
// to the processor count; without one the count is half the processors,
// within 2..4. Every shard gets four jobs on average at least.
std::size_t parallel_worker_count(const ParallelRequest& request, std::size_t job_count,
                                  const ShardEnvironment& env = ShardEnvironment::current());
// The same for a payload's own keys.
std::size_t parallel_worker_count(const Json& payload, std::size_t job_count,
                                  const ShardEnvironment& env = ShardEnvironment::current());

// The jobs cut into at most `workers` shards by job count, never splitting a
// run of consecutive jobs with one root key; empty shards are dropped. The
// shards read in order give the jobs in their order.
std::vector<std::vector<Json>> split_jobs_for_shards(const std::vector<Json>& jobs, std::size_t workers);

}  // namespace qm::sampling
