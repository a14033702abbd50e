#pragma once
// Verified WAV writing of takes and the write queue of a sampling run.
//
// A take is written over the placeholder that its name claim left: the audio
// goes to "<name>.part" first and is renamed over the claim, so a crash never
// leaves a truncated WAV under a valid name. 16-bit output is prepared
// deterministically: audio already on the 16-bit grid passes bit for bit,
// anything else gets triangular dither seeded from the audio itself.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/log.hpp"
#include "common/value.hpp"
#include "model/audio_io.hpp"

namespace qm::sampling {
// A performance line about one take (its render, its post-processing, its
// write): through `perf_log` at the debug level only, so the default log
// keeps a few lines per take.
inline void perf_detail(const std::function<void(const std::string&)>& perf_log, const std::string& message) {
  if (perf_log && log_detail_enabled()) perf_log(message);
}

// Seconds this process spent creating take files and making them durable
// (the sync thread's commits), summed over its takes: a shard reports them
// so that a run shows where its time goes.
struct TakeFileTimes {
  std::atomic<double> create_s{0.0};
  std::atomic<double> sync_s{0.0};
};
TakeFileTimes& take_file_times();

// Writer threads, and the takes whose writes may still be in flight while
// the next one renders.
inline constexpr int WRITE_QUEUE_DEPTH = 2;

// Frame-major audio (frames x channels) or one-dimensional mono, full scale
// +-1.0, as the WAV writer takes it.
template <typename T>
using WavAudio = model::SampleArray<T>;

// 16-bit samples of the same shape: NaN -> 0.0, +-inf -> +-1.0; on-grid audio
// exactly (1.0 -> 32767), otherwise TPDF-dithered with the seed of
// dither_seed(audio, sample_rate); frames (or 1-D samples) that are exactly
// 0.0 stay 0.
template <typename T>
model::SampleArray<std::int16_t> pcm16_for_write(const WavAudio<T>& audio_to_write, double sample_rate);

// Makes the takes of a run durable in groups, off the threads that write
// them: a take written to its ".part" is handed over open, and a thread of
// its own syncs everything handed over since its last round (and within a
// few milliseconds of the first of them) at once, renames each over its
// claimed name, syncs their folder once, and only then drops the claim
// markers. A take never holds its real name before
// its data is on disk; a killed run leaves ".part" files and claims that the
// next run sweeps.
class TakeSyncGroup {
 public:
  // A take that could not be made durable: its claim is discarded.
  struct Lost {
    std::filesystem::path target;
    std::string error;
  };
  // `in_place`: the takes go to a folder that only this run sees and that
  // is moved into its real place only once every take in it is durable (a
  // shard's staging folder): they are written under their names at once and
  // only synced here, with no temporary to rename, and only once someone
  // waits for them (wait_for: those it waits for; finish: the rest): one
  // round of syncs for a run's takes instead of one for every few takes,
  // each of which held up the creation of files while it ran.
  explicit TakeSyncGroup(bool in_place = false);
  ~TakeSyncGroup();  // finish()
  bool in_place() const { return in_place_; }
  TakeSyncGroup(const TakeSyncGroup&) = delete;
  TakeSyncGroup& operator=(const TakeSyncGroup&) = delete;

  // Takes over `fd` (open on `part`, fully written).
  void add(const std::filesystem::path& part, const std::filesystem::path& target, int fd);
  // Takes back a take handed over with add() that its writer gave up on
  // afterwards (its region could not be made), whether it is still queued,
  // being committed (then this waits for the commit) or committed: its
  // file, its temporary and its claim go, nothing of it is left under its
  // name, and it is not reported lost. false, touching nothing, when
  // `target` was not handed over (or was withdrawn already): what the
  // caller claimed is then still the caller's to discard.
  bool withdraw(const std::filesystem::path& target) noexcept;
  // The takes handed over whose outcome nobody has asked for yet: not yet
  // synced, or lost and not yet returned. Taken by the thread that hands
  // them over at the end of a run, so that they are that run's.
  std::vector<std::filesystem::path> pending() const;
  // Waits until each of `takes` is synced (and named) or lost, while the
  // thread goes on with takes added later; returns those of them that were
  // lost (each once: finish() does not return them again). A caller that
  // runs several runs into one group waits here for a run's takes off its
  // render thread instead of ending the group per run.
  std::vector<Lost> wait_for(const std::vector<std::filesystem::path>& takes) noexcept;
  // Commits what is left and stops the thread; returns the takes lost on the
  // way (each once; later calls return nothing new).
  std::vector<Lost> finish() noexcept;

 private:
  struct Entry {
    std::filesystem::path part, target;
    int fd;  // -1 in place: closed once handed over
    // In place: the written file, to sync again by its name, and the errno
    // of its hand-over (0 when none).
    dev_t dev = 0;
    ino_t ino = 0;
    int error = 0;
  };
  // Where a handed-over take is: queued or being committed, under its name,
  // or lost on the way.
  enum class Phase { Pending, Named, Lost };
  void run();
  // Commits a group taken from the queue and wakes withdraw() waiting for it.
  void commit_taken(std::vector<Entry>& group) noexcept;
  void commit(std::vector<Entry>& group) noexcept;
  void commit_group(std::vector<Entry>& group) noexcept;
  void sync_in_place(std::vector<Entry>& group) noexcept;
  // Syncs a take written in place through its name; 0 or the errno.
  static int sync_written_file(const Entry& e) noexcept;
  void settle(const std::filesystem::path& target, Phase phase) noexcept;
  // Logs a take that did not become durable and keeps it for finish().
  void report_lost(const std::filesystem::path& target, const std::string& why) noexcept;
  const bool in_place_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> queue_;
  std::map<std::filesystem::path, Phase> handed_;
  bool committing_ = false;
  std::condition_variable committed_;
  // Not in place: a group gathers the takes handed over within this long of
  // its first one, up to this many, unless someone waits for takes.
  static constexpr std::chrono::milliseconds GATHER_WINDOW{5};
  static constexpr std::size_t GATHER_TAKES = 16;
  std::chrono::steady_clock::time_point first_queued_at_;
  int waiting_ = 0;  // callers in wait_for
  bool stopping_ = false;
  // In place: the queued takes a caller waits for, which alone are synced
  // until the group finishes.
  std::set<std::filesystem::path> asked_;
  bool asked_entry_queued() const;  // mutex_ held
  std::mutex lost_mutex_;
  std::vector<Lost> lost_;
  std::thread thread_;
};

// Writes the take as a WAV file ("PCM_16", "PCM_24", "FLOAT", or another
// libsndfile subtype name) with its "smpl" chunk (root note and loop) in the
// same pass, checks that a non-empty file was written, and returns the
// seconds it took. Without `durable` the file is synced and then renamed over
// its name; with it, `durable` does both later (or, in place, writes the name
// itself and only syncs it later). On any failure the file is
// removed and the error passed on: RuntimeError "WAV was not created or is
// empty: <path>", model::SoundFileError for libsndfile's refusals, ValueError
// for an unusable shape or subtype. Integer subtypes other than PCM_16 get
// their samples clamped to [-1, 1] first, as libsndfile would wrap them.
// `on_complete` is called once the file is whole, before it can take its
// name (its ".part" file is complete; written in place, the name holds it):
// whoever it tells knows of the take before a kill can leave it named.
template <typename T>
double write_and_verify_wav(const std::filesystem::path& absolute_filepath, const WavAudio<T>& audio_to_write,
                            double sample_rate, const std::string& wav_subtype, const Json& note,
                            const Json& loop_start, const Json& loop_end, const Json& loop_mode,
                            TakeSyncGroup* durable = nullptr, const std::function<void()>& on_complete = {});

// Whether a channel-first take is written as its own channels, one row a
// channel (one or two rows of more than two frames, every take a run
// makes): the layout the interleaving for a WAV file gives it.
bool writes_as_its_channels(const AudioBuffer<float>& audio);
// write_and_verify_wav for such a take, channel-first: the same file as its
// interleaved copy gives, without the copy for 24-bit PCM. ValueError for a
// take not written as its channels.
double write_and_verify_wav(const std::filesystem::path& absolute_filepath, const AudioBuffer<float>& audio,
                            double sample_rate, const std::string& wav_subtype, const Json& note,
                            const Json& loop_start, const Json& loop_end, const Json& loop_mode, TakeSyncGroup* durable,
                            const std::function<void()>& on_complete = {});

// Drops the region records of `lost` takes from `regions` (matched by the
// file name of their "sample") and reports each lost take in `failed_jobs`.
void drop_lost_takes(const std::vector<TakeSyncGroup::Lost>& lost, std::vector<Json>& regions,
                     std::vector<Json>& failed_jobs);

// Drops from `regions` every take whose file ("absolute_path", else "path")
// is not on disk under its name as a regular file with audio after its
// header (its folder removed or changed while the run went on), and reports
// each in `failed_jobs`. A region that names no file is kept. Returns how
// many it dropped.
std::size_t drop_takes_not_on_disk(std::vector<Json>& regions, std::vector<Json>& failed_jobs);

// ---- Write queue ------------------------------------------------------------------

// A finished write: the region record of the take and the seconds its file
// write took; `processing` is the rest of the task's time on the take (its
// measuring, loop step, layout and record), when the task counts it.
// A `withdrawn` write wrote nothing and has no record (a release take whose
// note was refused).
struct WriteOutcome {
  Json info;
  double elapsed = 0.0;
  double processing = 0.0;
  bool withdrawn = false;
};

struct PendingWrite {
  std::future<WriteOutcome> task;
  std::string label_name;
  std::string part_suffix;  // "on", "rel", ...
  std::size_t take = 0;     // how many takes the run handed over before this one's
  Json note = nullptr;      // the take's note and velocity, for its failure
  Json velocity = nullptr;
};

using PendingWrites = std::deque<PendingWrite>;

// A fixed pool of writer threads running tasks in submission order.
class WriterPool {
 public:
  explicit WriterPool(int threads = WRITE_QUEUE_DEPTH);
  ~WriterPool();  // waits for every submitted task
  WriterPool(const WriterPool&) = delete;
  WriterPool& operator=(const WriterPool&) = delete;

  std::future<WriteOutcome> submit(std::function<WriteOutcome()> task);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<WriteOutcome()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Collects the oldest pending write: waits for it, appends its record to
// `sample_info_list` (a withdrawn write adds nothing and counts nothing)
// `sample_info_list`, adds its seconds to prof["write_time"] and 1 to
// prof["samples_written"], and logs "write wav ms <ms> note=<label>
// portion=<part>" through `perf_log`. A failed write's error is raised here
// after its entry was removed; nothing else changes then. Returns the
// write's `processing` seconds.
double drain_one_pending_write(PendingWrites& pending_writes, Json& prof,
                               const std::function<void(const std::string&)>& perf_log,
                               std::vector<Json>& sample_info_list);

}  // namespace qm::sampling
