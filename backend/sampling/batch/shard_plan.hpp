#pragma once
// Shard planning of a parallel sustain layer: how many shard processes a
// batch may use, and which jobs each renders. No side effects apart from
// reading the environment and the processor count.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "sampling/engine/sampling_settings.hpp"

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
// How many shards split_jobs_for_shards makes of the jobs, without copying them.
std::size_t shard_count_for(const std::vector<Json>& jobs, std::size_t workers);

// A run of consecutive jobs with one root key: the least a shard takes on.
struct JobGroup {
  std::size_t first = 0;
  std::size_t count = 0;
};
std::vector<JobGroup> job_groups(const std::vector<Json>& jobs);

// The groups [first, end) each shard starts on: the shares of
// split_jobs_for_shards, as group ranges.
using GroupRange = std::pair<std::size_t, std::size_t>;
std::vector<GroupRange> group_shares(const std::vector<JobGroup>& groups, std::size_t workers);

// Which shard took each group of a round, in a file every shard of the round
// maps: a group is taken once, by whichever shard sets its byte first. The
// shards are numbered from 0 and at most MAX_SHARDS.
class GroupClaims {
 public:
  static constexpr std::size_t MAX_SHARDS = 254;
  // Makes the file (which must not exist) with every group free.
  static GroupClaims create(const std::filesystem::path& path, std::size_t groups);
  // Maps a file made by create for as many groups.
  static GroupClaims open(const std::filesystem::path& path, std::size_t groups);
  GroupClaims(GroupClaims&& other) noexcept;
  GroupClaims& operator=(GroupClaims&&) = delete;
  GroupClaims(const GroupClaims&) = delete;
  ~GroupClaims();

  std::size_t size() const { return size_; }
  // True when `shard` took the group now; false when it was taken before.
  bool claim(std::size_t group, std::size_t shard);
  std::optional<std::size_t> owner(std::size_t group) const;

 private:
  GroupClaims(unsigned char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
  unsigned char* bytes_ = nullptr;
  std::size_t size_ = 0;
};

// The groups shard `me` renders next, ascending and consecutive: from its own
// share forward (`next_own` is where it stands), half of what is left of it
// at a time (the larger half) while more than a few are left, then one at a
// time (a shard alone also takes half of a short share at first); once its
// share is gone, the last free group of the share with the most free
// groups. Owners take from the front
// and helpers from the back, so a share's free groups stay one run and an
// owner that finds a group taken has no group of its share left. Empty when
// every group is taken.
std::vector<std::size_t> take_next_groups(GroupClaims& claims, const std::vector<GroupRange>& shares, std::size_t me,
                                          std::size_t& next_own);

}  // namespace qm::sampling
