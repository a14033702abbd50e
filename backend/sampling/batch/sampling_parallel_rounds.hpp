#pragma once
// The parts of parallel rendering its entries share with the rounds of
// shards they run: the private folders, the state and cancel files, how a
// shard process starts, how a completed shard's takes move into the output
// folder, and the rounds themselves. Only the parallel rendering uses them.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "sampling/engine/run_debris.hpp"
#include "sampling/batch/sampling_parallel.hpp"
#include "sampling/engine/sampling_settings.hpp"

namespace qm::sampling::shard_detail {

namespace fs = std::filesystem;

inline std::string error_text(const std::exception& e) { return e.what(); }
inline double now_s() { return wall_seconds(); }

// A private folder (0700) from mkdtemp; removed with everything in it.
class PrivateFolder {
 public:
  PrivateFolder(const fs::path& parent, const std::string& prefix) {
    std::string templ = (parent / (prefix + "XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      int err = errno;
      throw OSError("cannot create a private folder in " + quoted(parent.string()) + ": " + std::strerror(err), err);
    }
    path_ = buf.data();
  }
  ~PrivateFolder() { remove(); }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }

 private:
  fs::path path_;
};

// The state file the shards restore and the file whose creation cancels
// them, in a folder only this user can enter.
class ShardFiles {
 public:
  explicit ShardFiles(const std::string& state)
      : folder_(fs::temp_directory_path(), state_folder_prefix_of_this_process()),
        state_path_(folder_.path() / "state.bin"),
        cancel_path_(state_path_.string() + ".cancel") {
    int fd = create_exclusive(state_path_, 0600);
    const char* data = state.data();
    std::size_t left = state.size();
    while (left > 0) {
      ssize_t n = ::write(fd, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        throw OSError("cannot write the shard state file: " + std::string(std::strerror(err)), err);
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  const fs::path& state_path() const { return state_path_; }
  const fs::path& cancel_path() const { return cancel_path_; }
  fs::path claims_path() const { return folder_.path() / "claims"; }

 private:
  PrivateFolder folder_;
  fs::path state_path_;
  fs::path cancel_path_;
};

// Who hears of a take's regions (its release part's too, pointing at their
// new places) as it moves into the output folder: `told` with its files'
// sizes before it moves under the names the regions give, when
// `not_moved` is there to take a notice back (told the mark `told`
// returned) if it does not; else `told` without sizes once its files are
// there, before the next take moves. `moved`, when there, is told once a
// take is under its names (after `told`).
struct TakeNotices {
  std::function<std::optional<std::int64_t>(const std::vector<Json>& regions, const std::vector<std::int64_t>& sizes)>
      told;
  std::function<void(std::int64_t mark)> not_moved;
  std::function<void(const std::vector<Json>& regions)> moved;
};

// One set of shard rounds: the items of each share (sustain jobs or legato
// pairs) and how a shard is told about them.
struct ShardWork {
  std::vector<std::vector<Json>> plan;
  // The payload of the shard rendering `share` into the folder `staging`.
  std::function<Json(const std::vector<Json>& share, const std::string& staging)> payload;
  // The key of the item a shard's "job_started" record names, and whether an
  // item of a share is that item.
  std::function<JobKey(const Json& started)> started_key;
  std::function<bool(const Json& item, const JobKey& key)> is_item;
  // The failed-job record of an item that produced no take.
  std::function<Json(const Json& item, const std::string& error)> failed_record;
  bool replace_existing = false;
  double per_item_audio = 0.0;
  // The first round's shards take its groups of jobs as they go, one that
  // ends early helping out with the others' shares, instead of each
  // rendering its share alone. A shard alone in its round takes them the
  // same way: it reports its runs as they end, so what it rendered first is
  // read and moved into place while it renders its last group, not all at
  // once after it.
  bool share_groups = false;
};

// Runs the shards of `work` until every share completed, failed for good or
// was handed back (the result's leftover items). Every shard started is
// ended and reaped before this returns, on every path.
ParallelSustainResult run_shard_rounds(const ParallelSustainCall& call, const ShardWork& work, const ShardFiles& files);

// Moves every file of a completed shard's staging folder into the output
// folder under names numbered and taken as exclusively as a serial run's
// claims (a take and its release part under one number, never over another
// run's file unless replacing is allowed) and points the shard's records at
// the files' new places. The folders whose entries changed are synced here,
// or, with `unsynced`, added to it for the caller to sync. `notices` hears
// of each take as it moves (see TakeNotices).
void promote_staging(const fs::path& staging, const std::string& output_dir, bool replace_existing,
                     std::vector<Json>& regions, Json& ambience_files, Json& failed_jobs,
                     std::set<fs::path>* unsynced = nullptr, const TakeNotices& notices = {});

// The command line of a shard process: this executable as the shard worker.
std::vector<std::string> default_shard_command();
// How every shard process starts: in this executable's folder, with the
// workers' environment, its standard error logged under its index.
WorkerSpawn shard_spawn(const std::vector<std::string>& command, std::size_t index);

}  // namespace qm::sampling::shard_detail
