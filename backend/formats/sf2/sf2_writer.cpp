#include "formats/sf2/sf2_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <typeinfo>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "formats/sf2/sf2_bytes.hpp"
#include "formats/sf2/sf2_pcm.hpp"
#include "common/ordered_parallel.hpp"
#include "formats/sf2/sf2_rules.hpp"
#include "formats/sf2/sf2_region_points.hpp"
#include "formats/sf2/sf2_writer_state.hpp"
#include "model/midi_range.hpp"
#include "model/audio_io.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::sf2 {

namespace detail {

namespace {

// The failure text belongs to the thread that called write_sf2: a text
// shared by the process would mix up concurrent exports.
thread_local std::string last_error;
thread_local bool last_hit_index_limit = false;
thread_local bool last_file_fault = false;

std::int64_t planned_root(const Json& region) { return model::sf2_int(model::entry(region, "pitch_keycenter"), 60); }

// The zones and sample headers the regions will make, planned from their
// files' headers: channels and frame counts decide the stereo pairs, the
// kept span and whether a loop stays. A file whose header cannot be read is
// left out here; reading its audio fails the write in its own words.
// `owned`: the records are the planner's own copies, each dropped once its
// zones are planned. `keep_regions`: each region as planned is kept in
// `planned_regions`.
// `planned_so_far`: told of the regions kept as planned after each few.
WriteState plan_bank(const WriteState& state, bool owned, bool keep_regions = false,
                     const std::function<void(const std::vector<PlannedTables::Region>&)>& planned_so_far = {}) {
  WriteState plan;
  plan.options = state.options;
  plan.project_name = state.project_name;
  // One region as planned: its record, channels, loop and root, or nothing
  // for a file whose header cannot be read.
  struct Planned {
    std::shared_ptr<const Json> record;
    int channels = 0;
    bool loop = false;
    std::int64_t root = 60;
  };
  struct Batch {
    std::vector<Planned> regions;
    std::exception_ptr error;  // of the region after the last one planned
  };
  // A whole bank's regions share a few thousand files: each header is read
  // once (RepeatClaims keeps them); the regions are planned side by side.
  RepeatClaims headers(state.options.source_headers.get());
  // The write plays these files whole at offsets, and its records say so.
  const std::shared_ptr<const Sf2WholeSources> whole =
      state.whole_sources != nullptr ? state.whole_sources
                                     : whole_sources_of(state.regions, state.options.same_audio.get(), headers);
  constexpr std::size_t kBatch = 32;
  const std::size_t count = state.regions.size();
  // A zone a region (two for a stereo pair): grown by doubling, a whole
  // bank's tables were copied as they grew beside the write's own.
  plan.zones.reserve(zones_of(state.regions, state.options.same_audio.get(), headers));
  if (keep_regions) plan.planned_regions.reserve(count);
  qm::ordered_parallel(
      (count + kBatch - 1) / kBatch, qm::helper_threads(), 2 * qm::helper_threads(),
      [&](std::size_t b) {
        Batch batch;
        try {
          for (std::size_t i = b * kBatch; i < std::min(count, (b + 1) * kBatch); ++i) {
            const Json* caller_region = state.regions[i];
            Json region = model::sf2_normalize_region(*caller_region);
            if (owned) const_cast<Json&>(*caller_region) = Json();
            Planned& planned = batch.regions.emplace_back();
            model::SoundFileInfo info;
            try {
              info = headers.info(region_audio_file(region, state.options.same_audio.get()));
            } catch (const std::exception&) {
              continue;
            }
            const std::int64_t source_frames = info.frames;
            const auto [start, end] = cut_span_and_rebase_loop(
                region, source_frames,
                whole->guards_of(*caller_region, region_audio_file(region, state.options.same_audio.get()).string()));
            planned.loop = model::sf2_loop_active(region, std::max<std::int64_t>(0, end - start));
            planned.channels = info.channels;
            if (info.channels > 0) {
              planned.root = planned_root(region);
              // A record the planner owns is dropped as it goes: only a
              // caller's record that stays is shared.
              planned.record = owned ? zone_record(std::move(region))
                                     : zone_record_of(std::move(region), *caller_region);
            }
          }
        } catch (...) {
          batch.error = std::current_exception();
        }
        return batch;
      },
      [&](std::size_t, Batch batch) {
        for (Planned& p : batch.regions) {
          if (keep_regions)
            plan.planned_regions.push_back({p.record, p.channels >= 2 ? 2 : p.channels > 0 ? 1 : 0, p.loop, p.root});
          if (p.channels >= 2) {
            const std::int64_t pan = state.options.hard_pan_split ? 500 : 0;
            const std::size_t left = plan.planned_sample_headers;
            plan.zones.push_back({p.record, left, -pan, ZoneSide('L'), p.loop, {}});
            plan.zones.push_back({std::move(p.record), left + 1, pan, ZoneSide('R'), p.loop, {}});
            plan.planned_sample_headers += 2;
          } else if (p.channels > 0) {
            plan.zones.push_back({std::move(p.record), plan.planned_sample_headers++, 0, std::nullopt, p.loop, {}});
          }
        }
        if (planned_so_far) planned_so_far(plan.planned_regions);
        if (batch.error) std::rethrow_exception(batch.error);
      });
  return plan;
}

std::optional<std::string> planned_limit_problem(const WriteState& state, bool owned, bool release_here = false,
                                                 std::shared_ptr<const PlannedTables>* kept = nullptr) {
  try {
    return index_limit_problem(plan_bank(state, owned, kept != nullptr), release_here, kept);
  } catch (const std::exception&) {
    if (kept != nullptr) kept->reset();
    // A value the bank cannot hold fails the write itself, with its reason.
    return std::nullopt;
  }
}

// Ends the write at a limit of the format: its own plan's, or the plan made
// beside it.
[[noreturn]] void refuse_at_limit(const std::string& problem) {
  log_raw("[SF2 EXPORT] " + problem);
  last_hit_index_limit = true;
  throw QuietFailure{problem};
}

// The tables a plan builds beside the write, once the write needs them; a
// refusal ends the write. Asked again, nothing more.
void take_tables_beside(WriteState& state) {
  const Sf2RegionChoice* choice = state.options.region_choice.get();
  if (choice == nullptr || choice->beside == nullptr) return;
  std::shared_ptr<const PlannedTables> tables;
  if (auto problem = choice->beside->finish(tables)) refuse_at_limit(*problem);
  if (tables != nullptr) state.beside_tables = std::move(tables);
}

// A bank refused after it was written to its temporary file.
struct BankRefused {};

// Temporaries of this bank that a killed run left behind (the atomic write
// names them ".<name>.tmp-<random>"). Only old ones go: a younger one may
// belong to a write still running.
void sweep_bank_temporaries(const std::filesystem::path& target) {
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  qm::sweep_stale_temporaries(
      folder, [&](std::string_view name) { return name.rfind(prefix, 0) == 0; }, std::chrono::minutes(10));
}

// What the regions leave once added (the parts of their names, the key
// their points are known by, a repeat's recipe), let go of by the helpers
// that prepare the next ones: made on the helpers, freed on the thread that
// adds the regions (which paces the write) it cost that thread its turn at
// the helpers' allocator locks, a fifth of a whole bank's adding time. A
// few batches wait at most: each helper lets go of one before each batch it
// makes, and what is left goes with the write.
class SpentRegions {
 public:
  void push(std::vector<PreparedRegion>&& regions) {
    if (regions.empty()) return;
    std::lock_guard lock(mutex_);
    try {
      spent_.push_back(std::move(regions));
    } catch (const std::bad_alloc&) {
      // Freed by the caller after all.
    }
  }
  void let_go_of_one() {
    std::vector<PreparedRegion> regions;  // freed once the lock is let go
    std::lock_guard lock(mutex_);
    if (spent_.empty()) return;
    regions = std::move(spent_.front());
    spent_.pop_front();
  }

 private:
  std::mutex mutex_;
  std::deque<std::vector<PreparedRegion>> spent_;
};

// Writes the whole bank at `path`: room for the head, each region's sample
// data as it is ready (in order), the tables, then the head with the sizes
// now known. Memory holds the regions being prepared, not the bank.
// `trimming`: where the giving back of the memory freed by the helpers of a
// durable bank is started, for the caller to wait for once it is checked.
void stream_bank(WriteState& state, const std::filesystem::path& path, bool durable, Sf2WriteSummary& summary,
                 std::optional<qm::Beside<bool>>& trimming) {
  // Read as well: a sample that repeats an earlier one is compared with it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_os_error(errno, path);
  UniqueFd closer(fd);
  state.bank_fd = fd;
  // A bank runs to hundreds of megabytes: its write-back starts while the
  // rest is still being written, so the flush before the rename waits little.
  // A scratch bank is never flushed: no write-back is started for it.
  std::optional<WriteBehind> behind;
  if (durable) behind.emplace(fd);
  // Regions of one file and span share their points: each is read and
  // encoded once (a whole bank's 16,912 regions use 1,425).
  RepeatClaims claims(state.options.source_headers.get());
  // The head holds "sm24" or not.
  summary.hi_res = any_hi_res_source(state.regions, state.options.same_audio.get(), claims);
  if (summary.hi_res) state.sm24.emplace();
  // Files whose regions play several spans of them are written once, whole.
  state.whole_sources = whole_sources_of(state.regions, state.options.same_audio.get(), claims);
  // A plan still to be made is made beside the samples from here on; it
  // reads the caller's records, so it is over before this call returns.
  const Sf2RegionChoice* choice = state.options.region_choice.get();
  TablesBeside* beside = choice != nullptr && choice->tables == nullptr ? choice->beside.get() : nullptr;
  if (beside != nullptr) beside->start(state.whole_sources, state.regions);
  struct PlanOver {
    TablesBeside* beside;
    ~PlanOver() {
      if (beside != nullptr) beside->wait();
    }
  } plan_over{beside};
  const std::size_t head_size = bank_head(state).size();
  state.pcm_file_offset = static_cast<std::int64_t>(head_size);
  const std::string room(head_size, '\0');
  write_all(fd, room.data(), room.size());

  const bool sm24 = state.sm24.has_value();
  const std::vector<const Json*>& playable = state.regions;
  const unsigned threads = preparation_threads();
  KnownPointsMap known_points;
  // The buffers of points written come back for the samples read after
  // them; a few megabytes of them wait, about as much as is in flight.
  constexpr std::size_t kWaitingPointBuffers = std::size_t{8} << 20;
  PointBuffers buffers(kWaitingPointBuffers);
  // A scratch bank's sample data goes to the file on a thread of its own; a
  // durable bank's is written here, where its write-back follows it.
  std::optional<PcmWriter> pcm_writer;
  if (!durable) pcm_writer.emplace(fd, &buffers);
  // Handed over a few regions at a time: most regions of a bank repeat an
  // earlier one's points and take microseconds, and handing over each alone
  // cost the adding thread more than adding it.
  constexpr std::size_t kBatch = 4;
  // Up to this many batches per helper may wait, holding at most
  // kPreparedPointBytes of points between them: the points' bound, not the
  // count of batches, holds the helpers back, as a helper held back by the
  // count is woken for every batch added (a quarter of a whole bank's adding
  // thread went to those wake-ups), and most batches hold no points. Eight
  // megabytes keep the adding thread fed once nothing else holds it up: with
  // one, a bank of long samples (FluidR3 GM sent back whole) had it wait for
  // the helpers half of its time.
  constexpr std::size_t kBatchesAhead = 16;
  constexpr std::size_t kPreparedPointBytes = std::size_t{8} << 20;
  struct Batch {
    std::vector<PreparedRegion> regions;
    std::size_t point_bytes = 0;
    std::exception_ptr error;  // of the region after the last one prepared
  };
  const std::size_t count = playable.size();
  // Of the records alone: worked out beside the sample data.
  qm::Beside<std::vector<std::string>> preset_labels(
      [&] { return model::sf2_preset_labels(state.regions, state.project_name); });
  // The plan's records, which the write takes where its own are equal: from
  // the plan's tables, or from the plan whose tables are still being built.
  PlannedRecords planned_records;
  if (choice != nullptr && choice->tables != nullptr) planned_records.built = &choice->tables->regions;
  planned_records.beside = beside;
  const PlannedRecords* planned = choice != nullptr ? &planned_records : nullptr;
  // Half the helpers' worth of batches after the next one to be added are
  // made whatever the bound: those the adding thread takes next. More made
  // so ran a bank of long samples (500 stereo samples of 5 s) up to twice
  // its peak.
  PreparedPoints waiting(kPreparedPointBytes, threads / 2);
  // A zone and a sample header a region (two for a stereo pair).
  const std::size_t zones = zones_of(playable, state.options.same_audio.get(), claims);
  state.zones.reserve(zones);
  state.sample_headers.reserve(zones);
  SampleNamer namer(state, count);
  // No memory is given back while the samples are written: the buffers of
  // points come back to `buffers`, and the trims every few thousand regions
  // and every few megabytes of points held the helpers up at their arenas'
  // locks and flushed every thread's address translations (some 30 ms of a
  // whole bank's write).
  SpentRegions spent;
  try {
    ordered_parallel((count + kBatch - 1) / kBatch, threads, kBatchesAhead * threads,
                     [&](std::size_t b) {
                       spent.let_go_of_one();
                       Batch batch;
                       try {
                         // Each region waits for room, not only the batch: a
                         // batch of long samples held far past the bound.
                         for (std::size_t i = b * kBatch; i < std::min(count, (b + 1) * kBatch); ++i) {
                           waiting.wait_turn(b);
                           PreparedRegion& p = batch.regions.emplace_back(
                               prepare_region(*playable[i], sm24, &claims, i, state.options.same_audio.get(), planned,
                                              state.whole_sources.get(), &buffers));
                           std::size_t bytes = 0;
                           for (std::size_t c = 0; c < 2; ++c) bytes += p.points[c].size() * 2 + p.sm24[c].size();
                           batch.point_bytes += bytes;
                           waiting.made(bytes);
                         }
                       } catch (...) {
                         batch.error = std::current_exception();
                       }
                       return batch;
                     },
                     [&](std::size_t b, Batch batch) {
                       // A call that ends early lets the batches waiting their turn go
                       // first: it returns only once no helper is left inside it.
                       try {
                         // A bank the plan found past a limit goes no further.
                         if (beside != nullptr && beside->refused()) take_tables_beside(state);
                         for (std::size_t k = 0; k < batch.regions.size(); ++k) {
                           const std::size_t i = b * kBatch + k;
                           add_region(state, known_points, *playable[i], batch.regions[k],
                                      pcm_writer ? &*pcm_writer : nullptr);
                           namer.added();
                           if (behind) behind->advanced(static_cast<std::int64_t>(head_size + state.pcm_bytes()));
                           if (state.options.on_region_written) state.options.on_region_written(i + 1, count);
                         }
                         if (batch.error) std::rethrow_exception(batch.error);
                       } catch (...) {
                         waiting.stop();
                         throw;
                       }
                       waiting.added(b, batch.point_bytes);
                       spent.push(std::move(batch.regions));
                     });
  } catch (...) {
    waiting.stop();
    // A bank past the format's limits is refused as such, whatever reading
    // its samples ran into first (a plan made before the write said so
    // before any sample was read).
    if (beside != nullptr) take_tables_beside(state);
    throw;
  }
  if (pcm_writer) {
    pcm_writer->finish();
    pcm_writer.reset();
    // Every sample is read: the buffers waiting go before the tables.
    buffers.let_go();
    // The blocks were written in place: the tables follow the last one.
    if (::lseek(fd, static_cast<off_t>(state.pcm_file_offset) + static_cast<off_t>(state.pcm_bytes()), SEEK_SET) < 0)
      throw_os_error(errno, path);
  }
  if (state.sample_headers.empty()) {
    log_raw("No valid samples to write to SF2.");
    throw QuietFailure{"No valid audio samples found to export (all region sample files were missing or unreadable).",
                       true};
  }
  namer.finish();
  if (beside != nullptr) take_tables_beside(state);
  {
    // Each helper decoded its regions into an allocator arena of its own,
    // which keeps the freed buffers: a durable bank's write gives them back
    // beside its tables and its check, which take about as long. A scratch
    // bank's caller sends it next, and what the write freed goes back once
    // the bank is sent (a trim beside the tables and the checks held them
    // up at the arenas' locks).
    if (durable)
      trimming.emplace([] {
        qm::return_freed_memory();
        return true;
      });
    build_instruments(state);
  }
  state.preset_labels = preset_labels.take();
  build_presets(state);
  summary.samples = static_cast<std::int64_t>(state.sample_headers.size());
  // Written into the bank's sample headers, the headers as made are read no
  // more: a whole bank's are let go before the head, the tail and the check
  // of the layers.
  std::vector<SampleHeader>().swap(state.sample_headers);
  summary.presets = static_cast<std::int64_t>(state.preset_instrument_indexes.size());
  summary.duplicate_zones_dropped = state.summary.duplicate_zones_dropped;
  if (state.clipped_points > 0)
    add_sf2_warning(state.summary, "float_overs_clipped", state.clipped_points,
                    std::to_string(state.clipped_points) + " sample point(s) of " +
                        std::to_string(state.clipped_regions) +
                        " region(s) lay above full scale in their float source and were clipped at " +
                        (state.sm24 ? "24" : "16") + " bits.");
  // The phases note their losses in the state's summary; the call's answer
  // names them all.
  for (Sf2Warning& warning : state.summary.warnings)
    add_sf2_warning(summary, warning.kind, warning.count, std::move(warning.message));

  const std::string head = bank_head(state);
  if (head.size() != head_size) throw RuntimeError("SF2 bank head changed its size");
  put_bank_tail(state, [fd](std::string_view piece) { write_all(fd, piece.data(), piece.size()); });
  for (std::size_t done = 0; done < head.size();) {
    const ssize_t n = ::pwrite(fd, head.data() + done, head.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_os_error(n < 0 ? errno : EIO, path);
    done += static_cast<std::size_t>(n);
  }
  state.bank_fd = -1;
  if (const int err = closer.close_checked(); err != 0) throw_os_error(err, path);
}

bool write_checked(WriteState& state, Sf2WriteSummary& summary);

// The bank written and read back; false when the layer check refused it,
// which then leaves no file behind.
bool write_and_check(WriteState& state, Sf2WriteSummary& summary) {
  // The bank's folders are made before its samples are read; a call that
  // fails takes back the ones it made (a failed export leaves nothing).
  std::vector<std::filesystem::path> made;
  for (auto folder = state.output_path.parent_path(); !folder.empty() && folder != folder.parent_path();
       folder = folder.parent_path()) {
    std::error_code ec;
    if (std::filesystem::exists(folder, ec) || ec) break;
    made.push_back(folder);
  }
  struct TakeBack {
    std::vector<std::filesystem::path>& made;
    bool keep = false;
    ~TakeBack() {
      if (keep) return;
      for (const auto& folder : made) {
        std::error_code ec;
        std::filesystem::remove(folder, ec);  // only when still empty
      }
    }
  } take_back{made};
  if (!made.empty()) std::filesystem::create_directories(made.front());
  const bool written = write_checked(state, summary);
  take_back.keep = written;
  return written;
}

bool write_checked(WriteState& state, Sf2WriteSummary& summary) {
  if (!state.options.durable) {
    // The caller's private folder holds it; a refused or half-written bank
    // is not left there.
    bool passed = false;
    std::optional<qm::Beside<bool>> trimming;
    try {
      stream_bank(state, state.output_path, false, summary, trimming);
      if (state.options.on_bank_closed) state.options.on_bank_closed(state.output_path);
      passed = check_written_layers(state, state.output_path);
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove(state.output_path, ec);
      throw;
    }
    if (passed) return true;
    std::error_code ec;
    std::filesystem::remove(state.output_path, ec);
    return false;
  }
  sweep_bank_temporaries(state.output_path);
  try {
    atomic_write_with(state.output_path, [&](const std::filesystem::path& tmp) {
      std::optional<qm::Beside<bool>> trimming;
      stream_bank(state, tmp, true, summary, trimming);
      const bool passed = check_written_layers(state, tmp);
      if (trimming) trimming->take();
      if (!passed) throw BankRefused{};
    });
  } catch (const BankRefused&) {
    return false;
  }
  return true;
}

}  // namespace

void set_last_error(const std::string& text) { last_error = text; }

void set_plain_sample_reading_for_testing(bool on) { plain_sample_reading = on; }

}  // namespace detail

model::SoundFileInfo Sf2SourceHeaders::info(const std::filesystem::path& path) {
  const std::string& key = path.native();
  Shard& shard = shards_[std::hash<std::string>{}(key) % shards_.size()];
  {
    std::lock_guard lock(shard.mutex);
    if (const auto seen = shard.infos.find(key); seen != shard.infos.end()) return seen->second;
  }
  model::SoundFileInfo info = model::sound_file_info(path);
  std::lock_guard lock(shard.mutex);
  shard.infos.emplace(key, info);
  return info;
}

void add_sf2_warning(Sf2WriteSummary& summary, std::string_view kind, std::int64_t count, std::string message) {
  if (count == 0) return;
  for (Sf2Warning& warning : summary.warnings) {
    if (warning.kind != kind) continue;
    warning.count += count;
    warning.message = std::move(message);
    return;
  }
  summary.warnings.push_back({std::string(kind), count, std::move(message)});
}

bool write_sf2(const std::filesystem::path& output_path, const qm::Json& regions, const Sf2WriteOptions& options) {
  Sf2WriteSummary summary;
  return write_sf2(output_path, regions, options, summary);
}

namespace {

// The regions a caller's choice keeps, as sf2_bank_region_refs gives them;
// a choice that does not fit the list (a place past its end, out of order)
// is made again.
Sf2BankRegionRefs chosen_region_refs(const Json& regions, const Sf2RegionChoice& choice) {
  if (!regions.is_array()) return sf2_bank_region_refs(regions);
  Sf2BankRegionRefs out;
  out.regions.reserve(choice.kept.size());
  for (std::size_t k = 0; k < choice.kept.size(); ++k) {
    const std::size_t i = choice.kept[k];
    if (i >= regions.size() || (k > 0 && i <= choice.kept[k - 1])) return sf2_bank_region_refs(regions);
    out.regions.push_back(&regions[i]);
  }
  out.release_regions_skipped = choice.release_regions_skipped;
  out.round_robin_takes_dropped = choice.round_robin_takes_dropped;
  return out;
}

}  // namespace

bool write_sf2(const std::filesystem::path& output_path, const qm::Json& regions, const Sf2WriteOptions& options,
               Sf2WriteSummary& summary) {
  using namespace detail;
  last_error.clear();
  last_hit_index_limit = false;
  last_file_fault = false;
  summary = {};
  try {
    WriteState state;
    state.output_path = output_path;
    state.options = options;
    state.project_name = model::sf2_clean_name(options.project_name, "SoundFont");
    Sf2BankRegionRefs bank_regions = options.region_choice ? chosen_region_refs(regions, *options.region_choice)
                                                           : sf2_bank_region_refs(regions);
    summary.bank_regions = bank_regions.regions;
    state.regions = std::move(bank_regions.regions);
    summary.release_regions_skipped = bank_regions.release_regions_skipped;
    summary.round_robin_takes_dropped = bank_regions.round_robin_takes_dropped;
    if (summary.release_regions_skipped > 0) {
      log_raw("[SF2 EXPORT] release regions skipped: " + std::to_string(summary.release_regions_skipped));
      add_sf2_warning(summary, "release_regions_skipped", summary.release_regions_skipped,
                      std::to_string(summary.release_regions_skipped) +
                          " release region(s) left out: SoundFont 2 has no release trigger");
    }
    if (summary.round_robin_takes_dropped > 0) {
      const std::string line = sf2_round_robin_warning(summary.round_robin_takes_dropped);
      log_raw("[SF2 EXPORT] warning: " + line);
      add_sf2_warning(summary, "round_robin_takes_dropped", summary.round_robin_takes_dropped, line);
    }
    // A zone's keys and velocities are 0-127: the bank holds each at the
    // nearest.
    if (auto fitted = model::midi_range_warning("SoundFont 2", model::outside_midi_range(regions))) {
      log_raw("[SF2 EXPORT] warning: " + *fitted);
      add_sf2_warning(summary, "midi_range_fitted", 1, std::move(*fitted));
    }
    // A bank has no key switches: every articulation's zones sound at once.
    if (auto keyswitches = model::keyswitch_loss_warning("SoundFont 2", regions)) {
      log_raw("[SF2 EXPORT] warning: " + *keyswitches);
      add_sf2_warning(summary, "keyswitches_not_held", 1, std::move(*keyswitches));
    }
    if (state.regions.empty() && summary.release_regions_skipped > 0)
      throw QuietFailure{"No playable (non-release) regions to export to SF2.", true};

    if (auto problem = options.index_limits_checked ? std::nullopt : planned_limit_problem(state, false))
      refuse_at_limit(*problem);
    if (options.on_regions_chosen) options.on_regions_chosen(state.regions);
    const bool written = write_and_check(state, summary);
    // A whole bank's zone records and sample tables take a while to free.
    release_in_background(std::move(state));
    return written;
  } catch (const QuietFailure& failure) {
    last_error = failure.message;
    last_file_fault = failure.request_fault;
    return false;
  } catch (const std::exception& e) {
    log_raw("Error writing SF2 file to " + output_path.string() + ": " + e.what());
    log_raw(std::string("[SF2 EXPORT] trace: ") + typeid(e).name() + ": " + e.what(), LogStream::Err);
    last_error = std::string("Unexpected error while writing SF2: ") + e.what();
    last_file_fault = qm::file_fault(e);
    return false;
  }
}

namespace detail {

TablesBeside::TablesBeside(WriteState chosen) : chosen_(std::move(chosen)), regions_(chosen_.regions.size()) {}

void TablesBeside::start(std::shared_ptr<const Sf2WholeSources> whole, const std::vector<const Json*>& regions) {
  // Set before the plan's thread starts, which alone reads it after.
  std::call_once(started_, [&] {
    if (chosen_.regions == regions) chosen_.whole_sources = std::move(whole);
    launch();
  });
}

void TablesBeside::start() {
  std::call_once(started_, [this] { launch(); });
}

void TablesBeside::launch() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to plan beside: nothing is planned, and the write builds
    // its own tables.
    publish(0, true);
  }
}

TablesBeside::~TablesBeside() { wait(); }

void TablesBeside::wait() noexcept {
  std::lock_guard lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

void TablesBeside::run() noexcept {
  try {
    WriteState plan = plan_bank(chosen_, false, true, [this](const std::vector<PlannedTables::Region>& so_far) {
      const std::size_t count = std::min(so_far.size(), regions_.size());
      for (std::size_t i = planned_.load(std::memory_order_relaxed); i < count; ++i) regions_[i] = so_far[i];
      publish(count, false);
    });
    publish(planned_.load(std::memory_order_relaxed), true);
    std::optional<std::string> problem;
    std::shared_ptr<const PlannedTables> tables;
    // The zones' records are freed where they were made, beside the samples
    // the write reads, as a plan made before the write frees them first.
    problem = index_limit_problem(std::move(plan), true, &tables);
    std::lock_guard lock(mutex_);
    problem_ = std::move(problem);
    tables_ = std::move(tables);
    if (problem_) refused_.store(true, std::memory_order_release);
  } catch (const std::exception&) {
    // A value the bank cannot hold fails the write itself, which builds its
    // own tables.
    publish(planned_.load(std::memory_order_relaxed), true);
    std::lock_guard lock(mutex_);
    problem_.reset();
    tables_.reset();
  }
}

void TablesBeside::publish(std::size_t count, bool stopped) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    planned_.store(count, std::memory_order_release);
    if (stopped) stopped_.store(true, std::memory_order_release);
    wake = waiting_ > 0;
  }
  if (wake) published_.notify_all();
}

const std::shared_ptr<const Json>* TablesBeside::record(std::size_t index) {
  if (index >= regions_.size()) return nullptr;
  start();
  if (planned_.load(std::memory_order_acquire) <= index) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    published_.wait(lock, [&] { return planned_.load(std::memory_order_relaxed) > index || stopped_.load(); });
    --waiting_;
    if (planned_.load(std::memory_order_relaxed) <= index) return nullptr;
  }
  return &regions_[index].record;
}

std::optional<std::string> TablesBeside::finish(std::shared_ptr<const PlannedTables>& tables) {
  start();
  wait();
  tables = std::exchange(tables_, nullptr);
  return std::exchange(problem_, std::nullopt);
}

}  // namespace detail

namespace {

// The plan's first steps for a choice: the regions the bank keeps, with what
// was left out, as `choice` (when asked for) records them.
detail::WriteState chosen_plan_state(const qm::Json& regions, const Sf2WriteOptions& options, Sf2RegionChoice* choice) {
  detail::WriteState state;
  state.options = options;
  state.project_name = model::sf2_clean_name(options.project_name, "SoundFont");
  Sf2BankRegionRefs refs = sf2_bank_region_refs(regions);
  if (choice != nullptr) {
    *choice = {};
    const Json* first = regions.is_array() && !regions.empty() ? &regions[0] : nullptr;
    choice->kept.reserve(refs.regions.size());
    for (const Json* region : refs.regions) choice->kept.push_back(static_cast<std::size_t>(region - first));
    choice->release_regions_skipped = refs.release_regions_skipped;
    choice->round_robin_takes_dropped = refs.round_robin_takes_dropped;
  }
  state.regions = std::move(refs.regions);
  return state;
}

std::optional<std::string> index_limit_problem_of(const qm::Json& regions, bool owned, const Sf2WriteOptions& options,
                                                  Sf2RegionChoice* choice) {
  detail::WriteState state = chosen_plan_state(regions, options, choice);
  // Owned: the planner drops each record as it goes. Else the caller goes on
  // to write these very records: what the plan made of them is freed first,
  // where it was made, so that the write reuses that memory rather than
  // raise the export's peak beside a plan still being freed. The tables the
  // plan built go with the choice to the write of these very records.
  std::shared_ptr<const detail::PlannedTables> tables;
  const bool keep = !owned && choice != nullptr;
  auto problem = detail::planned_limit_problem(state, owned, !owned, keep ? &tables : nullptr);
  if (choice != nullptr) choice->tables = std::move(tables);
  return problem;
}

}  // namespace

std::optional<std::string> sf2_index_limit_problem(qm::Json regions, const Sf2WriteOptions& options,
                                                   Sf2RegionChoice* choice) {
  // `regions` is this call's own copy.
  return index_limit_problem_of(regions, true, options, choice);
}

std::optional<std::string> sf2_index_limit_problem_of(const qm::Json& regions, const Sf2WriteOptions& options,
                                                      Sf2RegionChoice* choice) {
  return index_limit_problem_of(regions, false, options, choice);
}

void sf2_index_limits_beside(const qm::Json& regions, const Sf2WriteOptions& options, Sf2RegionChoice& choice) {
  detail::WriteState state = chosen_plan_state(regions, options, &choice);
  // The plan is the choice's own: a choice it held would hold the plan.
  state.options.region_choice.reset();
  choice.beside = std::make_shared<detail::TablesBeside>(std::move(state));
}

bool last_sf2_write_hit_index_limit() { return detail::last_hit_index_limit; }
bool last_sf2_write_file_fault() { return detail::last_file_fault; }

std::string get_last_sf2_write_error() {
  return detail::last_error.empty() ? std::string("Unknown SF2 write failure.") : detail::last_error;
}

}  // namespace qm::formats::sf2
