#pragma once
// Verified WAV writing of takes and the write queue of a sampling run.
//
// A take is written over the placeholder that its name claim left: the audio
// goes to "<name>.part" first and is renamed over the claim, so a crash never
// leaves a truncated WAV under a valid name. 16-bit output is prepared
// deterministically: audio already on the 16-bit grid passes bit for bit,
// anything else gets triangular dither seeded from the audio itself.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/value.hpp"
#include "model/audio_io.hpp"

namespace qm::sampling {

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

// Writes the take as a WAV file ("PCM_16", "PCM_24", "FLOAT", or another
// libsndfile subtype name) with its "smpl" chunk (root note and loop) in the
// same pass, checks that a non-empty file exists, and returns the seconds it
// took. Without a TakeBatch the caller makes it durable with sync_sample_folder. On any failure the
// file is removed and the error passed on: RuntimeError "WAV was not created
// or is empty: <path>", model::SoundFileError for libsndfile's refusals,
// ValueError for an unusable shape or subtype. Integer subtypes other than
// PCM_16 get their samples clamped to [-1, 1] first, as libsndfile would wrap
// them.
// The takes of one run made durable together: each take is written to a
// hidden temporary at once and takes its claimed name only after its data
// was synced (in groups, see AtomicBatch), so the run syncs its own files
// instead of the whole file system and no take is named before it is on
// disk. Claims are released once their takes are named. Shared by the run's
// writer threads.
class TakeBatch {
 public:
  TakeBatch() = default;
  // Without commit(): the pending takes and their empty claims go.
  ~TakeBatch();
  TakeBatch(const TakeBatch&) = delete;
  TakeBatch& operator=(const TakeBatch&) = delete;
  void write(const std::filesystem::path& target, const std::function<void(int fd)>& fill);
  // Syncs and names every pending take, syncs their folder, then releases
  // their claims. Throws OSError; pending takes are then removed.
  void commit();

 private:
  std::mutex lock_;
  std::optional<AtomicBatch> files_{std::in_place};
  std::vector<std::filesystem::path> claims_;
};

// With `batch`, the take goes into it instead of being renamed at once.
template <typename T>
double write_and_verify_wav(const std::filesystem::path& absolute_filepath, const WavAudio<T>& audio_to_write,
                            double sample_rate, const std::string& wav_subtype, const Json& note,
                            const Json& loop_start, const Json& loop_end, const Json& loop_mode,
                            TakeBatch* batch = nullptr);

// Makes the takes written into `folder` durable, their data and their
// names: a run calls it once after its last take and before its instrument
// file names them (a take is not synced on its own, so writing keeps pace
// with rendering).
void sync_sample_folder(const std::filesystem::path& folder) noexcept;

// ---- Write queue ------------------------------------------------------------------

// A finished write: the region record of the take and the seconds it took.
struct WriteOutcome {
  Json info;
  double elapsed = 0.0;
};

struct PendingWrite {
  std::future<WriteOutcome> task;
  std::string label_name;
  std::string part_suffix;  // "on", "rel", ...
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
// `sample_info_list`, adds its seconds to prof["write_time"] and 1 to
// prof["samples_written"], and logs "write wav ms <ms> note=<label>
// portion=<part>" through `perf_log`. A failed write's error is raised here
// after its entry was removed; nothing else changes then.
void drain_one_pending_write(PendingWrites& pending_writes, Json& prof,
                             const std::function<void(const std::string&)>& perf_log,
                             std::vector<Json>& sample_info_list);

}  // namespace qm::sampling
