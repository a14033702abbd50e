#include "sampling/batch/shard_plan.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/errors.hpp"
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
  std::int64_t workers = std::min<std::int64_t>(requested, static_cast<std::int64_t>(job_count / 4));
  return workers >= 2 ? static_cast<std::size_t>(workers) : 0;
}

std::vector<JobGroup> job_groups(const std::vector<Json>& jobs) {
  std::vector<JobGroup> groups;
  Json last_root;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Json* root_ptr = find_key(jobs[i], "root_key");
    Json root = root_ptr == nullptr ? Json(nullptr) : *root_ptr;
    if (!groups.empty() && root == last_root) {
      ++groups.back().count;
    } else {
      groups.push_back({i, 1});
      last_root = std::move(root);
    }
  }
  return groups;
}

std::vector<GroupRange> group_shares(const std::vector<JobGroup>& groups, std::size_t workers) {
  workers = std::max<std::size_t>(1, workers);
  std::size_t total = 0;
  for (const JobGroup& g : groups) total += g.count;
  std::vector<GroupRange> shares(workers, {0, 0});
  std::size_t cum = 0;
  std::vector<bool> used(workers, false);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::size_t index = std::min(workers - 1, (cum * workers) / total);
    if (!used[index]) shares[index] = {g, g};
    used[index] = true;
    shares[index].second = g + 1;
    cum += groups[g].count;
  }
  std::vector<GroupRange> kept;
  for (std::size_t i = 0; i < workers; ++i)
    if (used[i]) kept.push_back(shares[i]);
  return kept;
}

std::vector<std::vector<Json>> split_jobs_for_shards(const std::vector<Json>& jobs, std::size_t workers) {
  if (jobs.empty()) return {};
  const std::vector<JobGroup> groups = job_groups(jobs);
  std::vector<std::vector<Json>> shards;
  for (const auto& [first, end] : group_shares(groups, workers)) {
    std::vector<Json>& shard = shards.emplace_back();
    for (std::size_t g = first; g < end; ++g)
      shard.insert(shard.end(), jobs.begin() + static_cast<std::ptrdiff_t>(groups[g].first),
                   jobs.begin() + static_cast<std::ptrdiff_t>(groups[g].first + groups[g].count));
  }
  return shards;
}

std::size_t shard_count_for(const std::vector<Json>& jobs, std::size_t workers) {
  if (jobs.empty()) return 0;
  return group_shares(job_groups(jobs), workers).size();
}

namespace {

unsigned char* map_claims(int fd, std::size_t groups, const std::filesystem::path& path) {
  void* bytes = ::mmap(nullptr, std::max<std::size_t>(1, groups), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  ::close(fd);
  if (bytes == MAP_FAILED)
    throw OSError("cannot map the shard claims " + quoted(path.string()) + ": " + std::strerror(err), err);
  return static_cast<unsigned char*>(bytes);
}

}  // namespace

GroupClaims GroupClaims::create(const std::filesystem::path& path, std::size_t groups) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(std::max<std::size_t>(1, groups))) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    throw OSError("cannot create the shard claims " + quoted(path.string()) + ": " + std::strerror(err), err);
  }
  return GroupClaims(map_claims(fd, groups, path), groups);
}

GroupClaims GroupClaims::open(const std::filesystem::path& path, std::size_t groups) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    throw OSError("cannot open the shard claims " + quoted(path.string()) + ": " + std::strerror(err), err);
  }
  // Touching a page past the file's end would kill the process.
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) < std::max<std::size_t>(1, groups)) {
    ::close(fd);
    throw ValueError("the shard claims " + quoted(path.string()) + " do not cover " + std::to_string(groups) +
                     " group(s)");
  }
  return GroupClaims(map_claims(fd, groups, path), groups);
}

GroupClaims::GroupClaims(GroupClaims&& other) noexcept : bytes_(other.bytes_), size_(other.size_) {
  other.bytes_ = nullptr;
  other.size_ = 0;
}

GroupClaims::~GroupClaims() {
  if (bytes_ != nullptr) ::munmap(bytes_, std::max<std::size_t>(1, size_));
}

bool GroupClaims::claim(std::size_t group, std::size_t shard) {
  if (group >= size_ || shard >= MAX_SHARDS) return false;
  unsigned char expected = 0;
  return __atomic_compare_exchange_n(bytes_ + group, &expected, static_cast<unsigned char>(shard + 1), false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

std::optional<std::size_t> GroupClaims::owner(std::size_t group) const {
  if (group >= size_) return std::nullopt;
  unsigned char v = __atomic_load_n(bytes_ + group, __ATOMIC_ACQUIRE);
  if (v == 0) return std::nullopt;
  return static_cast<std::size_t>(v - 1);
}

namespace {

// Groups left of a share below which its owner claims one at a time.
constexpr std::size_t SINGLE_CLAIMS_LEFT = 4;

}  // namespace

std::vector<std::size_t> take_next_groups(GroupClaims& claims, const std::vector<GroupRange>& shares, std::size_t me,
                                          std::size_t& next_own) {
  std::vector<std::size_t> taken;
  if (me < shares.size()) {
    const std::size_t end = std::min(shares[me].second, claims.size());
    next_own = std::max(next_own, shares[me].first);
    // Half of what is left of the share at a time, the larger half first,
    // while more than a few groups are left, then one at a time: each claim
    // is a run of its own (a folder, a round of syncs, a report, a move),
    // so a long share goes in a few runs, and the shards near their ends
    // share the last groups one by one and end about together. Beside
    // other shards a short share goes one group at a time from the start:
    // a shard on a slower core (a process keeps its core, and one renders
    // at half the pace of another) then holds no more than the group it
    // renders out of the others' reach; half of a share of four held a
    // slow shard on its second group long after the others had nothing
    // left to take. A shard alone takes half even of a short share at
    // first: nobody would take the rest sooner.
    const std::size_t left = end > next_own ? end - next_own : 0;
    const bool first_claim = next_own == shares[me].first;
    const bool alone = shares.size() == 1;
    const std::size_t want = (alone && first_claim) || left > SINGLE_CLAIMS_LEFT ? (left + 1) / 2 : 1;
    while (next_own < end && taken.size() < want) {
      if (!claims.claim(next_own, me)) {
        // Helpers took the rest of the share from its back.
        next_own = end;
        break;
      }
      taken.push_back(next_own++);
    }
    if (!taken.empty()) return taken;
  }
  while (true) {
    std::size_t best_free = 0;
    std::size_t best_last = 0;
    for (const auto& [first, end] : shares) {
      std::size_t free = 0;
      std::size_t last = 0;
      for (std::size_t g = first; g < std::min(end, claims.size()); ++g)
        if (!claims.owner(g)) {
          ++free;
          last = g;
        }
      if (free > best_free) {
        best_free = free;
        best_last = last;
      }
    }
    if (best_free == 0) return taken;
    if (claims.claim(best_last, me)) {
      taken.push_back(best_last);
      return taken;
    }
  }
}

}  // namespace qm::sampling
