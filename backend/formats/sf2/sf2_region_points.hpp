#pragma once
// The regions' sample points as the SF2 writer makes them: each region read,
// cut, faded and encoded on a helper, then placed in "smpl" in the regions'
// order, sharing the points of an earlier region of the same file and span.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/value.hpp"
#include "formats/sf2/sf2_writer_state.hpp"
#include "model/audio_io.hpp"
#include "model/record_fields.hpp"

namespace qm::formats::sf2::detail {

// Set by tests: every source read as floats, none taken as stored words.
extern std::atomic<bool> plain_sample_reading;

// The loop points of a region in the frames of its exported span.
struct SpanLoop {
  bool active = false;
  std::int64_t start = 0, end = 0;
};

// Everything that decides a region's sample points besides its file's audio:
// two regions of one file with equal recipes get the same points (as long
// as the points do not depend on the region itself, see PreparedRegion).
// The loop is the region's own, held by its sample header: it takes part in
// the points only through the fades and guard points it calls for, so
// regions of one span looping apart share their points.
struct SpanRecipe {
  std::int64_t source_frames = 0, start = 0, end = 0;
  std::int64_t rate = 0;
  SpanLoop loop;
  std::int64_t fade_in = 0, fade_out = 0;
  std::optional<std::vector<std::int64_t>> guards;
  bool operator==(const SpanRecipe& o) const {
    return source_frames == o.source_frames && start == o.start && end == o.end && rate == o.rate &&
           fade_in == o.fade_in && fade_out == o.fade_out && guards == o.guards;
  }
  std::int64_t frames() const { return std::max<std::int64_t>(0, end - start); }
};

using SameAudio = std::unordered_map<std::string, std::string>;

// The buffers of sample points once their points are in the file, kept for
// the next samples to be read and encoded into. A whole bank's points ran to
// more than its sample data in fresh pages: each buffer of a megabyte or
// more was a mapping of its own, faulted in page by page where it was read
// and unmapped once written (a flush of every helper's address translations
// each time), and a smaller one was a block of a helper's arena that the
// trims gave back and the next sample faulted in again. At most `most_bytes`
// of buffers wait; what comes back past that is freed. The buffers go with
// the write.
class PointBuffers {
 public:
  explicit PointBuffers(std::size_t most_bytes) : most_(most_bytes) {}
  PointBuffers(const PointBuffers&) = delete;
  PointBuffers& operator=(const PointBuffers&) = delete;

  // An empty buffer with room for at least `words` points: the smallest
  // waiting one that has it and is at most twice that (a long sample's
  // buffer lent to a short one would hold its room unused while it waits to
  // be written), else a new one with that room.
  std::vector<std::int16_t> take(std::size_t words) {
    {
      std::lock_guard lock(mutex_);
      const auto at = spare_.lower_bound(words);
      if (at != spare_.end() && at->first / 2 <= words) {
        std::vector<std::int16_t> buffer = std::move(at->second);
        bytes_ -= at->first * sizeof(std::int16_t);
        spare_.erase(at);
        buffer.clear();
        return buffer;
      }
    }
    std::vector<std::int16_t> buffer;
    buffer.reserve(words);
    return buffer;
  }
  // Kept for a later take while the waiting buffers stay within the bound.
  void give(std::vector<std::int16_t>&& buffer) {
    const std::size_t words = buffer.capacity();
    if (words == 0) return;
    std::vector<std::int16_t> freed;
    std::lock_guard lock(mutex_);
    if (bytes_ + words * sizeof(std::int16_t) > most_) {
      freed.swap(buffer);  // freed once the lock is let go
      return;
    }
    bytes_ += words * sizeof(std::int16_t);
    spare_.emplace(words, std::move(buffer));
  }
  // Frees the buffers waiting; later ones are kept as before.
  void let_go() {
    std::multimap<std::size_t, std::vector<std::int16_t>> spare;
    std::lock_guard lock(mutex_);
    spare.swap(spare_);
    bytes_ = 0;
  }
  // The room of the buffers waiting, in bytes.
  std::size_t waiting_bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  const std::size_t most_;
  std::mutex mutex_;
  std::multimap<std::size_t, std::vector<std::int16_t>> spare_;  // by room
  std::size_t bytes_ = 0;
};

// Writes the sample data of a scratch bank on a thread of its own, each block
// at the place in "smpl" the adding thread gave it: that thread then only
// decides where the points go, which is what paces a whole bank. At most
// kMaxPending bytes wait. A write failure is thrown by the next call (or by
// finish()); the thread is joined however the bank's writing ends.
class PcmWriter {
 public:
  using Points = std::shared_ptr<const std::vector<std::int16_t>>;

  // `buffers`: where a block's buffer goes once it is written and nothing
  // else holds it; none frees it.
  explicit PcmWriter(int fd, PointBuffers* buffers = nullptr)
      : fd_(fd), buffers_(buffers), thread_([this] { run(); }) {}
  PcmWriter(const PcmWriter&) = delete;
  PcmWriter& operator=(const PcmWriter&) = delete;
  ~PcmWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    thread_.join();
  }

  void write(std::int64_t offset, std::vector<std::int16_t> points) {
    auto held = std::make_shared<std::vector<std::int16_t>>(std::move(points));
    const std::size_t bytes = held->size() * 2;
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return error_ || pending_bytes_ == 0 || pending_bytes_ + bytes <= kMaxPending; });
    if (error_) std::rethrow_exception(error_);
    pending_bytes_ += bytes;
    queued_.emplace(offset, held);
    queue_.push_back({offset, std::move(held)});
    lock.unlock();
    work_.notify_one();
  }

  // The points of the block asked for at `offset` while they still wait to
  // be written (or are being written); none once they are in the file, or
  // when no block was asked for there. A block that repeats an earlier one
  // is compared with these instead of waiting for the file to hold them: a
  // whole bank's repeats each waited for the blocks queued before theirs.
  Points pending(std::int64_t offset) {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    const auto at = queued_.find(offset);
    return at == queued_.end() ? nullptr : at->second;
  }

  // Returns once everything asked for is in the file.
  void drain() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return error_ || (queue_.empty() && !busy_); });
    if (error_) std::rethrow_exception(error_);
  }

  void finish() { drain(); }

 private:
  // A few blocks: the writes are copies into the page cache and keep up on
  // the whole, but come in bursts, and behind a 1 MiB bound the adding
  // thread of a whole bank waited a third of its time for room, behind 2 MiB
  // still a third of its time once the bank's write gave no memory back;
  // 32 MiB waiting raised a 2,000-region export's peak by two thirds.
  static constexpr std::size_t kMaxPending = std::size_t{8} << 20;
  struct Block {
    std::int64_t offset = 0;
    std::shared_ptr<std::vector<std::int16_t>> points;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopped before finish(): the bank failed, and what waits is dropped.
      if (stopping_) return;
      Block block = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      std::exception_ptr failed;
      try {
        write_at(block);
      } catch (...) {
        failed = std::current_exception();
      }
      const std::size_t bytes = block.points->size() * 2;
      const std::int64_t offset = block.offset;
      lock.lock();
      queued_.erase(offset);
      // Written, the points are compared no more but by a repeat that took
      // them before this: the buffer goes back once nothing holds it (no
      // one can take them once they are out of `queued_`).
      const bool reuse = buffers_ != nullptr && !failed && block.points.use_count() == 1;
      lock.unlock();
      if (reuse) buffers_->give(std::move(*block.points));
      block = Block();
      lock.lock();
      busy_ = false;
      pending_bytes_ -= bytes;
      if (failed && !error_) error_ = failed;
      room_.notify_all();
    }
  }

  void write_at(const Block& block) const {
    const char* data = reinterpret_cast<const char*>(block.points->data());
    std::size_t size = block.points->size() * 2;
    auto at = static_cast<off_t>(block.offset);
    while (size > 0) {
      const ssize_t n = ::pwrite(fd_, data, size, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_os_error(errno, "SF2 bank");
      if (n == 0) throw_os_error(EIO, "SF2 bank");
      data += n;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  const int fd_;
  PointBuffers* const buffers_;
  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::deque<Block> queue_;
  // The blocks not yet written, by offset.
  std::unordered_map<std::int64_t, std::shared_ptr<std::vector<std::int16_t>>> queued_;
  std::size_t pending_bytes_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: started once the rest is set up
};

// The sample points that prepared regions hold while they wait to be added,
// bounded: most regions of a bank repeat an earlier one's points and hold
// none, so many may be prepared ahead of the adding thread (which then
// seldom waits for a long sample behind them), but not many long samples.
// A batch waits before it is made until what waits is under the bound; the
// batch to be added next and the `window` batches after it never wait, nor
// does the adding thread. Without the window, a bound filled by batches far
// ahead let only the next batch be made once the one before it was added: a
// bank of long samples was then read one batch at a time, and its adding
// thread waited for the helpers about half of the time the samples took.
class PreparedPoints {
 public:
  explicit PreparedPoints(std::size_t most, std::size_t window = 0)
      : most_(most), window_(window), adder_(std::this_thread::get_id()) {}

  void wait_turn(std::size_t batch) {
    if (std::this_thread::get_id() == adder_) return;
    std::unique_lock lock(mutex_);
    if (may_make(batch)) return;
    std::condition_variable turn;
    const auto waiting = waiting_.emplace(batch, &turn);
    turn.wait(lock, [&] { return may_make(batch); });
    waiting_.erase(waiting);
  }
  void made(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    held_ += bytes;
  }
  // Batch `batch`, which held `bytes`, is added. Only the helpers whose
  // batch may now be made are woken, each on its own: with the points over
  // the bound one more batch comes into the window, and waking every helper
  // waiting (all but one to sleep again) cost a whole bank's adding thread
  // a sixth of its time.
  void added(std::size_t batch, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    held_ -= std::min(held_, bytes);
    next_added_ = batch + 1;
    for (auto at = waiting_.begin(); at != waiting_.end() && may_make(at->first); ++at) at->second->notify_one();
  }
  // Nothing more is added: no batch waits any longer.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& waiting : waiting_) waiting.second->notify_one();
  }

 private:
  const std::size_t most_;
  const std::size_t window_;
  const std::thread::id adder_;
  // Under the lock. Under the bound every batch may be made, else those of
  // the window: of the waiting batches, in order, those that may be made
  // come first.
  bool may_make(std::size_t batch) const { return stopped_ || batch <= next_added_ + window_ || held_ < most_; }

  std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t next_added_ = 0;
  bool stopped_ = false;
  // The batches of the helpers waiting, each with its own wake-up.
  std::multimap<std::size_t, std::condition_variable*> waiting_;
};

// Where a sample's points stand in "smpl": an earlier block holding the very
// same points (a region sharing another's file, span and loop), or a new
// block written now at the end.
struct PlacedBlock {
  std::int64_t start = 0;
  std::size_t points = 0;  // guard and zero points included
};

// One region read, cut, faded and encoded: everything about it that does
// not depend on the regions before it, so regions can be prepared side by
// side and added to the bank in order.
struct PreparedRegion {
  Json region;  // normalised, its loop points counted from the span
  SpanRecipe recipe;
  bool stereo = false;
  std::vector<std::int16_t> points[2];
  std::string sm24[2];
  // Points of the source beyond full scale, held there in the bank.
  std::int64_t clipped = 0;
  // The file and recipe the points are known by, when its header was read.
  std::string known_as;
  // The points were not made: an earlier region of the same file and
  // recipe makes them (its points are added first), and the region is
  // still as normalised.
  bool repeat = false;
  // The points depend on the file and the recipe alone: a 24-bit bank, or
  // 16-bit points taken as they stand. Only the dither of a reduction to 16
  // bits is seeded by the region.
  bool region_independent = false;
  // The parts of the region's sample names read from its zone record, made
  // on the helper that prepares it; none when it could not be read so (the
  // adding thread then reads them and meets the error in its turn) or when
  // the region was prepared again.
  std::optional<model::Sf2SampleNameStem> name_stem;
  // The names' bases for `bases_channels` channels, from the stem.
  std::optional<model::Sf2RegionNameBases> name_bases;
  std::int64_t bases_channels = 0;
  // The export instrument the region's names are unique within, read with
  // the stem from the same record.
  std::int64_t preset_index = 0;
  // The zone record of `region` as it stands (rebased to its span), made on
  // the helper; none when it could not be made there.
  std::shared_ptr<const Json> record;
  // A repeat's recipe and rebased region worked out on the helper from its
  // file's header: the adding thread takes them when the first region of its
  // file read the same frames at the same rate.
  bool header_recipe_applied = false;
  // The points of its sample as its file's header gives them (frames and
  // guard points), which the bank's check expects; -1 when the header was
  // not read.
  std::int64_t header_points = -1;
  // The digest of each channel's points, made on the helper.
  std::optional<std::uint64_t> digests[2];
};

// Which regions make their own points, shared by the helpers that prepare
// them: the first region of each file and recipe does, the ones after it
// use its points. Each file's header is read once.
class RepeatClaims {
 public:
  // `shared`: the export's headers, read there instead.
  explicit RepeatClaims(Sf2SourceHeaders* shared) : shared_(shared) {}

  model::SoundFileInfo info(const std::filesystem::path& path) {
    if (shared_ != nullptr) return shared_->info(path);
    {
      std::lock_guard lock(mutex_);
      if (const auto seen = infos_.find(path.string()); seen != infos_.end()) return seen->second;
    }
    model::SoundFileInfo info = model::sound_file_info(path);
    std::lock_guard lock(mutex_);
    infos_.emplace(path.string(), info);
    return info;
  }
  // Whether a region before `index` makes the points known as `key`.
  bool repeats_earlier(const std::string& key, std::size_t index) {
    std::lock_guard lock(mutex_);
    const auto [at, added] = first_.emplace(key, index);
    if (added) return false;
    if (at->second < index) return true;
    at->second = index;  // prepared out of order: this region comes first
    return false;
  }

 private:
  Sf2SourceHeaders* shared_ = nullptr;
  std::mutex mutex_;
  std::unordered_map<std::string, model::SoundFileInfo> infos_;
  std::unordered_map<std::string, std::size_t> first_;
};

// The points of the first region of a file and recipe, by the name the
// regions know them by (PreparedRegion::known_as).
struct KnownPoints {
  SpanRecipe recipe;  // as worked out on the frames the file gave
  bool stereo = false;
  bool region_independent = false;
  std::array<PlacedBlock, 2> blocks{};
};
using KnownPointsMap = std::unordered_map<std::string, KnownPoints>;

// The file whose audio a path names: that file, or the source a named copy
// holds the very audio of (which the caller may never have made).
std::filesystem::path audio_file(const std::string& named, const SameAudio* same_audio);
// The same of a region's "absolute_path" (its absence is a KeyError).
std::filesystem::path region_audio_file(const Json& region, const SameAudio* same_audio);
// The frames of its file a region plays (a file without frames keeps none);
// its loop points are rebased to count from the span's first frame when the
// span is not the whole file.
// `whole_guards`: the region plays its file whole at offsets, followed by
// these guard points; the offsets go into the region (SF2_ZONE_START_OFFSET,
// SF2_ZONE_END_OFFSET), which otherwise holds none.
std::pair<std::int64_t, std::int64_t> cut_span_and_rebase_loop(Json& region, std::int64_t source_frames,
                                                               const Sf2Guards* whole_guards = nullptr);
// The files of `regions` written whole (sf2_whole_sources), their headers
// read through `headers`.
std::shared_ptr<const Sf2WholeSources> whole_sources_of(const std::vector<const Json*>& regions,
                                                        const SameAudio* same_audio, RepeatClaims& headers);
void write_all(int fd, const char* data, std::size_t size);

// `planned`: the plan's zone records, of which the region's, when the plan
// has one, is taken as the region's own when the two are equal: the zones
// then carry the plan's records, by which the write knows them for the
// plan's (PlannedTables). Asked for once the region's samples are read.
// `buffers`: where its points' buffers are taken from, if anywhere.
PreparedRegion prepare_region(const Json& caller_region, bool sm24, RepeatClaims* claims, std::size_t index,
                              const SameAudio* same_audio = nullptr, const PlannedRecords* planned = nullptr,
                              const Sf2WholeSources* whole = nullptr, PointBuffers* buffers = nullptr);
// A zone's record as the tables read it: the normalised region without its
// null members.
std::shared_ptr<const Json> zone_record(const Json& normalised);
std::shared_ptr<const Json> zone_record(Json&& normalised);
// The zone record of `normalised` when it is the caller's record itself
// (the same members, in the same order, of the same kinds and values): the
// caller's record, not owned (the caller's records outlive every write and
// plan of them), else null. An export's own records hold no nulls and their
// keys already set: a whole bank's zones held a copy of every one.
std::shared_ptr<const Json> caller_zone_record(const Json& normalised, const Json& caller_region);
// zone_record(normalised), or the caller's record itself when they are equal.
std::shared_ptr<const Json> zone_record_of(Json&& normalised, const Json& caller_region);
// Adds a prepared region's zones, sample headers and points to the bank, in
// the regions' order.
// What it leaves of `prepared` is the caller's to let go of.
void add_region(WriteState& state, KnownPointsMap& known_points, const Json& caller_region, PreparedRegion& prepared,
                PcmWriter* writer);

// Names the sample headers of the regions on a thread of its own while they
// are added (WriteState::unnamed_samples, in their order): the names of a
// whole bank took the adding thread, which paces the write, a fifth of its
// time. The adding thread says how many regions it has added; finish()
// waits for their names and gives them to the headers. Stopped and joined
// however the write ends; without a thread the names are made at finish().
class SampleNamer {
 public:
  SampleNamer(WriteState& state, std::size_t regions);
  SampleNamer(const SampleNamer&) = delete;
  SampleNamer& operator=(const SampleNamer&) = delete;
  ~SampleNamer();
  // The regions added so far have left their entries.
  void added() { published_.store(state_.unnamed_samples.size(), std::memory_order_release); }
  void finish();

 private:
  void run();
  // Names the entries [from, to), their names appended to `names_`.
  void name(std::size_t from, std::size_t to);

  WriteState& state_;
  WriteState::UnnamedSamples* entries_ = nullptr;  // stays put: reserved for every region
  // The names by sample header, one after the other (each a 20-byte field
  // a text of its own took 64), and where each ends.
  std::string names_;
  std::vector<std::uint32_t> name_ends_;
  std::atomic<std::size_t> published_{0};
  std::atomic<bool> finished_{false}, stopping_{false};
  std::exception_ptr error_;
  std::optional<std::thread> thread_;
};

// Decoding, the dither seed's digest and the 16-bit reduction dominate a
// bank's writing and are independent per region.
unsigned preparation_threads();
// The zones (and sample headers) the regions make, two for a region of a
// stereo file, from the files' headers: the room a bank's lists take at
// once, where a list grown past a room of one a region held twice its
// size, copied while it grew.
std::size_t zones_of(const std::vector<const Json*>& regions, const SameAudio* same_audio, RepeatClaims& headers);
// Whether any region's file holds more than 16 bits, each file asked once;
// the headers read stay with `headers` for the regions' preparation.
bool any_hi_res_source(const std::vector<const Json*>& regions, const SameAudio* same_audio, RepeatClaims& headers);

}  // namespace qm::formats::sf2::detail
