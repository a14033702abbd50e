/*
 * Decides whether a sampling job list is worth spreading over several processes, and divides it if
 * so. The worker count comes from the request, the environment and the processor count, with 0
 * meaning no sharding. The split keeps neighbouring jobs of one root key together and preserves
 * job order across the shards.
 */
#include "sampling/shard_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "common/text.hpp"

namespace qm::sampling {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

ShardEnvironment ShardEnvironment::current() {
  ShardEnvironment env;
  env.parallel = env_value("BRANNOCK_PARALLEL");
  env.parallel_workers = env_value("BRANNOCK_PARALLEL_WORKERS");
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; the field then stays unset and 4
  // is assumed later.
  if (n > 0) env.processor_count = n;
  return env;
}

std::size_t parallel_worker_count(const Json& payload, std::size_t job_count, const ShardEnvironment& env) {
  return parallel_worker_count(ParallelRequest::from_payload(payload), job_count, env);
}

std::size_t parallel_worker_count(const ParallelRequest& request, std::size_t job_count, const ShardEnvironment& env) {
  if (strip(env.parallel.value_or("")) != "1") return 0;
  if (request.vetoed) return 0;
  if (job_count < PARALLEL_MIN_JOBS) return 0;

  std::int64_t requested = 0;
  if (request.workers) {
    requested = *request.workers;
  } else if (env.parallel_workers) {
    requested = ParallelRequest::count_of(Json(*env.parallel_workers));
  }
  std::int64_t processors = env.processor_count ? static_cast<std::int64_t>(*env.processor_count) : 4;
  if (requested <= 0) {
    requested = std::max<std::int64_t>(2, std::min<std::int64_t>(4, processors / 2));
  } else {
    // More shard processes than processors only adds contention: each shard
    // holds a whole instrument instance and renders flat out.
    requested = std::min(requested, processors);
  }
  // Allows at least four jobs per worker. A request for 16 on 8 processors with 20 jobs is capped
  // to 8, then to 20 / 4 = 5, provided 20 reaches PARALLEL_MIN_JOBS. A result of 1 becomes 0, as a
  // single shard gains nothing.
  std::int64_t workers = std::min<std::int64_t>(requested, static_cast<std::int64_t>(job_count / 4));
  return workers >= 2 ? static_cast<std::size_t>(workers) : 0;
}

std::vector<std::vector<Json>> split_jobs_for_shards(const std::vector<Json>& jobs, std::size_t workers) {
  if (jobs.empty()) return {};
  workers = std::max<std::size_t>(1, workers);
  std::vector<std::vector<const Json*>> groups;
  Json last_root;
  for (const Json& job : jobs) {
    const Json* root_ptr = find_key(job, "root_key");
    Json root = root_ptr == nullptr ? Json(nullptr) : *root_ptr;
    // last_root starts as null, so without the empty check a first job lacking a root_key would
    // match it and call back() on an empty list.
    if (!groups.empty() && root == last_root) {
      groups.back().push_back(&job);
    } else {
      groups.push_back({&job});
      last_root = root;
    }
  }
  std::vector<std::vector<Json>> shards(workers);
  std::size_t total = jobs.size();
  std::size_t cum = 0;
  for (const auto& group : groups) {
    // A group goes where its first job falls. With groups of 4, 3 and 3 and two workers, the
    // indexes are 0, 8 / 10 = 0 and 14 / 10 = 1, giving shards of 7 and 3.
    std::size_t index = std::min(workers - 1, (cum * workers) / total);
    for (const Json* job : group) shards[index].push_back(*job);
    cum += group.size();
  }
  // Large groups can leave shards without jobs, so fewer than workers may be returned.
  shards.erase(std::remove_if(shards.begin(), shards.end(), [](const auto& s) { return s.empty(); }), shards.end());
  return shards;
}

}  // namespace qm::sampling
