#include "formats/sf2/sf2_writer.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <typeinfo>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "formats/sf2/sf2_bytes.hpp"
#include "formats/sf2/sf2_pcm.hpp"
#include "common/ordered_parallel.hpp"
#include "formats/sf2/sf2_rules.hpp"
#include "formats/sf2/sf2_writer_state.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "model/cut_fade.hpp"
#include "model/dither.hpp"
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

std::atomic<bool> plain_sample_reading{false};

// The loop points of a region in the frames of its exported span.
struct SpanLoop {
  bool active = false;
  std::int64_t start = 0, end = 0;
};

// Everything that decides a region's sample points besides its file's audio:
// two regions of one file with equal recipes get the same points (as long
// as the points do not depend on the region itself, see PreparedRegion).
struct SpanRecipe {
  std::int64_t source_frames = 0, start = 0, end = 0;
  std::int64_t rate = 0;
  SpanLoop loop;
  std::int64_t fade_in = 0, fade_out = 0;
  std::optional<std::vector<std::int64_t>> guards;
  bool operator==(const SpanRecipe& o) const {
    return source_frames == o.source_frames && start == o.start && end == o.end && rate == o.rate &&
           loop.active == o.loop.active && loop.start == o.loop.start && loop.end == o.loop.end &&
           fade_in == o.fade_in && fade_out == o.fade_out && guards == o.guards;
  }
  std::int64_t frames() const { return std::max<std::int64_t>(0, end - start); }
};

std::filesystem::path region_audio_path(const Json& region) {
  const Json* value = find_key(region, "absolute_path");
  if (value == nullptr) throw KeyError("'absolute_path'");
  return std::filesystem::path(model::text_form(*value));
}

using SameAudio = std::unordered_map<std::string, std::string>;

// The file whose audio a region's path stands for: the file it names, or
// the source a named copy holds the very audio of (which the caller may
// never have made).
std::filesystem::path audio_file(const std::filesystem::path& named, const SameAudio* same_audio) {
  if (same_audio != nullptr)
    if (const auto source = same_audio->find(named.string()); source != same_audio->end()) return source->second;
  return named;
}

// The frames of its file a region plays (a file without frames keeps none);
// its loop points are rebased to count from the span's first frame when the
// span is not the whole file.
std::pair<std::int64_t, std::int64_t> cut_span_and_rebase_loop(Json& region, std::int64_t source_frames) {
  auto [start, end] = model::sf2_region_audio_bounds(region, source_frames);
  end = std::min(end, source_frames);
  if (start != 0 || end != source_frames) {
    const Json& ls = model::entry(region, "loop_start");
    const Json& le = model::entry(region, "loop_end");
    if (!ls.is_null() && !le.is_null()) {
      region["loop_start"] = model::sf2_int(ls, 0) - start;
      region["loop_end"] = model::sf2_int(le, 0) - start;
    }
  }
  return {start, end};
}

// The span, loop, fades and guard points of a region over a source of
// `source_frames` frames at `rate`. The region's loop points are counted from
// the span's first frame when the span is not the whole file: `region` is
// the normalised record, rebased in place.
SpanRecipe span_recipe(const Json& caller_region, Json& region, std::int64_t source_frames, double rate) {
  SpanRecipe r;
  r.source_frames = source_frames;
  r.rate = static_cast<std::int64_t>(rate);
  const auto [start, end] = cut_span_and_rebase_loop(region, source_frames);
  r.start = start;
  r.end = end;
  const std::int64_t frame_count = r.frames();
  r.loop.active = model::sf2_loop_active(region, frame_count);
  if (r.loop.active) {
    r.loop.start = std::max<std::int64_t>(0, std::min(std::max<std::int64_t>(0, frame_count - 2),
                                                      strict_int(model::entry(region, "loop_start"))));
    r.loop.end = std::max(r.loop.start + 1, std::min(frame_count, strict_int(model::entry(region, "loop_end"))));
  }
  std::tie(r.fade_in, r.fade_out) =
      model::span_fades(&caller_region, rate, start, end, source_frames, r.loop.active, Json(start + r.loop.start));
  r.guards = model::sf2_loop_guard_indexes(r.loop.active, r.loop.start, r.loop.end, frame_count);
  return r;
}

// The same recipe from the file's header, leaving the region as it was: what
// a region is expected to need before its audio is read.
SpanRecipe header_recipe(const Json& caller_region, Json& region, std::int64_t source_frames, double rate) {
  const Json loop_start = model::entry(region, "loop_start");
  const Json loop_end = model::entry(region, "loop_end");
  SpanRecipe r = span_recipe(caller_region, region, source_frames, rate);
  if (region.contains("loop_start")) region["loop_start"] = loop_start;
  if (region.contains("loop_end")) region["loop_end"] = loop_end;
  return r;
}

std::string recipe_key(const std::filesystem::path& path, std::int64_t channels, const SpanRecipe& r) {
  std::string key = path.string();
  for (const std::int64_t v : {channels, r.source_frames, r.start, r.end, r.rate, std::int64_t{r.loop.active},
                               r.loop.start, r.loop.end, r.fade_in, r.fade_out})
    key += '\n' + std::to_string(v);
  if (r.guards)
    for (const std::int64_t g : *r.guards) key += ',' + std::to_string(g);
  return key;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, "SF2 bank");
    if (n == 0) throw_os_error(EIO, "SF2 bank");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::uint64_t pcm_digest(std::string_view bytes, std::string_view low) {
  std::uint64_t h = 0x243F6A8885A308D3ull ^ bytes.size();
  auto mix = [&](std::string_view data) {
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, data.data() + i, 8);
      h = (h ^ w) * 0x9E3779B97F4A7C15ull;
      h ^= h >> 29;
    }
    for (; i < data.size(); ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 0x100000001B3ull;
  };
  mix(bytes);
  mix(low);
  return h;
}

bool block_holds(const WriteState& state, const WriteState::PcmBlock& block, std::string_view bytes,
                 std::string_view low) {
  if (block.points * 2 != bytes.size()) return false;
  if (state.sm24 && state.sm24->compare(static_cast<std::size_t>(block.start), block.points, low) != 0) return false;
  std::string written(bytes.size(), '\0');
  for (std::size_t done = 0; done < written.size();) {
    const ssize_t n =
        ::pread(state.bank_fd, written.data() + done, written.size() - done,
                static_cast<off_t>(state.pcm_file_offset + block.start * 2 + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, "SF2 bank");
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return written == bytes;
}

// Writes the sample data of a scratch bank on a thread of its own, each block
// at the place in "smpl" the adding thread gave it: that thread then only
// decides where the points go, which is what paces a whole bank. At most
// kMaxPending bytes wait. A write failure is thrown by the next call (or by
// finish()); the thread is joined however the bank's writing ends.
class PcmWriter {
 public:
  explicit PcmWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}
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
    std::unique_lock lock(mutex_);
    room_.wait(lock,
               [&] { return error_ || pending_bytes_ == 0 || pending_bytes_ + points.size() * 2 <= kMaxPending; });
    if (error_) std::rethrow_exception(error_);
    pending_bytes_ += points.size() * 2;
    queued_.insert(offset);
    queue_.push_back({offset, std::move(points)});
    lock.unlock();
    work_.notify_one();
  }

  // Returns once the block asked for at `offset` is in the file (at once
  // when none was).
  void wait_written(std::int64_t offset) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return error_ || !queued_.count(offset); });
    if (error_) std::rethrow_exception(error_);
  }

  // Returns once everything asked for is in the file.
  void drain() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return error_ || (queue_.empty() && !busy_); });
    if (error_) std::rethrow_exception(error_);
  }

  void finish() { drain(); }

 private:
  // A few blocks: the writes are copies into the page cache and keep up;
  // 32 MiB waiting raised a 2,000-region export's peak by two thirds.
  static constexpr std::size_t kMaxPending = std::size_t{1} << 20;
  struct Block {
    std::int64_t offset = 0;
    std::vector<std::int16_t> points;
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
      const std::size_t bytes = block.points.size() * 2;
      const std::int64_t offset = block.offset;
      block = Block();
      lock.lock();
      queued_.erase(offset);
      busy_ = false;
      pending_bytes_ -= bytes;
      if (failed && !error_) error_ = failed;
      room_.notify_all();
    }
  }

  void write_at(const Block& block) const {
    const char* data = reinterpret_cast<const char*>(block.points.data());
    std::size_t size = block.points.size() * 2;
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
  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::deque<Block> queue_;
  std::unordered_set<std::int64_t> queued_;  // the offsets of blocks not yet written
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
// batch to be added next never waits, nor does the adding thread.
class PreparedPoints {
 public:
  explicit PreparedPoints(std::size_t most) : most_(most), adder_(std::this_thread::get_id()) {}

  void wait_turn(std::size_t batch) {
    if (std::this_thread::get_id() == adder_) return;
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || batch <= next_added_ || held_ < most_; });
  }
  void made(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    held_ += bytes;
  }
  // Batch `batch`, which held `bytes`, is added.
  void added(std::size_t batch, std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      held_ -= std::min(held_, bytes);
      next_added_ = batch + 1;
    }
    room_.notify_all();
  }
  // Nothing more is added: no batch waits any longer.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    room_.notify_all();
  }

 private:
  const std::size_t most_;
  const std::thread::id adder_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t held_ = 0;
  std::size_t next_added_ = 0;
  bool stopped_ = false;
};

// Where a sample's points stand in "smpl": an earlier block holding the very
// same points (a region sharing another's file, span and loop), or a new
// block written now at the end.
struct PlacedBlock {
  std::int64_t start = 0;
  std::size_t points = 0;  // guard and zero points included
};

// The points' digest as place_points takes it (of the file's little-endian
// words), made where the points are made.
std::optional<std::uint64_t> points_digest(const std::vector<std::int16_t>& points, const std::string& low) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  return pcm_digest(std::string_view(reinterpret_cast<const char*>(points.data()), points.size() * 2), low);
}

PlacedBlock place_points(WriteState& state, std::vector<std::int16_t> points, const std::string& low,
                         std::optional<std::uint64_t> known_digest, PcmWriter* writer) {
  // The file stores little-endian words.
  if constexpr (std::endian::native != std::endian::little) {
    for (std::int16_t& word : points) {
      const auto v = static_cast<std::uint16_t>(word);
      word = static_cast<std::int16_t>(static_cast<std::uint16_t>((v >> 8) | (v << 8)));
    }
  }
  const std::string_view bytes(reinterpret_cast<const char*>(points.data()), points.size() * 2);
  const std::uint64_t digest = known_digest ? *known_digest : pcm_digest(bytes, low);
  std::vector<WriteState::PcmBlock>& same_digest = state.pcm_blocks[digest];
  // An earlier block is read back from the file once it is there: only
  // that block is waited for, not what is still on its way after it (a
  // whole bank's repeated blocks each waited for the writer to run dry).
  const auto shared = std::find_if(same_digest.begin(), same_digest.end(), [&](const WriteState::PcmBlock& b) {
    if (b.points * 2 != bytes.size()) return false;
    if (writer != nullptr) writer->wait_written(state.pcm_file_offset + b.start * 2);
    return block_holds(state, b, bytes, low);
  });
  if (shared != same_digest.end()) {
    ++state.shared_sample_blocks;
    return {shared->start, points.size()};
  }
  const std::int64_t start = state.current_offset;
  const std::size_t count = points.size();
  same_digest.push_back({start, count});
  if (state.sm24) state.sm24->append(low);
  state.current_offset += static_cast<std::int64_t>(count);
  if (writer != nullptr) {
    writer->write(state.pcm_file_offset + start * 2, std::move(points));
  } else {
    write_all(state.bank_fd, bytes.data(), bytes.size());
  }
  state.pcm_words += static_cast<std::int64_t>(count);
  return {start, count};
}

// One sample header for points placed at `block`.
void append_header(WriteState& state, PlacedBlock block, const std::string& name, const SpanRecipe& recipe,
                   const Json& region, std::int64_t link, std::int64_t type) {
  SampleHeader h;
  h.name = name;
  h.start = block.start;
  h.end = block.start + static_cast<std::int64_t>(block.points) - static_cast<std::int64_t>(SF2_SAMPLE_PADDING);
  if (recipe.loop.active) {
    h.start_loop = block.start + recipe.loop.start;
    h.end_loop = block.start + recipe.loop.end;
  } else {
    // An empty loop at the sample's own start: loop points of 0 lie outside
    // every sample but the first, and players "sanitize" them with a warning.
    h.start_loop = h.end_loop = h.start;
  }
  h.rate = recipe.rate;
  h.root = model::sf2_int(model::entry(region, "pitch_keycenter"), 60);
  h.link = link;
  h.type = type;
  state.sample_headers.push_back(std::move(h));
}

// One region read, cut, faded and encoded: everything about it that does
// not depend on the regions before it, so regions can be prepared side by
// side and added to the bank in order.
struct PreparedRegion {
  Json region;  // normalised, its loop points counted from the span
  SpanRecipe recipe;
  bool stereo = false;
  std::vector<std::int16_t> points[2];
  std::string sm24[2];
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
  // The zone record of `region` as it stands (rebased to its span), made on
  // the helper; none when it could not be made there.
  std::shared_ptr<const Json> record;
  // A repeat's recipe and rebased region worked out on the helper from its
  // file's header: the adding thread takes them when the first region of its
  // file read the same frames at the same rate.
  bool header_recipe_applied = false;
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

// A 16-bit source's points, taken as stored: the same words as its float
// reading reduced to 16 bits (every point lies on the grid), or upper 16 bits
// and zero low bytes in a 24-bit bank.
std::vector<std::int16_t> stored_points(const std::vector<std::int16_t>& pcm, std::size_t channels, std::size_t channel,
                                        const SpanRecipe& recipe) {
  const auto frames = static_cast<std::size_t>(recipe.frames());
  std::vector<std::int16_t> words;
  words.reserve(frames + (recipe.guards ? recipe.guards->size() : 0) + SF2_SAMPLE_PADDING);
  const std::int16_t* at = pcm.data() + static_cast<std::size_t>(recipe.start) * channels + channel;
  for (std::size_t f = 0; f < frames; ++f) words.push_back(at[f * channels]);
  if (recipe.guards) {
    for (const std::int64_t i : *recipe.guards) {
      if (i < 0 || static_cast<std::size_t>(i) >= frames)
        throw ValueError("loop guard index " + std::to_string(i) + " lies outside the sample");
      words.push_back(words[static_cast<std::size_t>(i)]);
    }
  }
  words.insert(words.end(), SF2_SAMPLE_PADDING, 0);
  return words;
}

bool on_16_bit_grid(std::span<const double> channel) {
  return std::all_of(channel.begin(), channel.end(), [](double v) {
    const double e = std::clamp(v, -1.0, 1.0) * 32768.0;
    return static_cast<double>(static_cast<std::int32_t>(e)) == e;
  });
}

void check_has_audio(const Json& caller_region, std::size_t channels, std::int64_t frames) {
  if (channels == 0) throw ValueError("the sample file has no channels");
  // A header with no audio after it (a file cut short) makes no sample a
  // bank can hold: the file's fault, not a bank that fails its check.
  if (frames == 0)
    throw SoundFileError("the sample file " + model::text_form(model::entry(caller_region, "absolute_path")) +
                             " holds no audio",
                         SoundFault::Content);
}

// Reads the region's file and makes its points. A 16-bit file without cut
// fades gives its stored words; any other is read as floats, cut, faded and
// reduced.
void make_points(const Json& caller_region, PreparedRegion& p, bool sm24, const SameAudio* same_audio) {
  const std::filesystem::path path = audio_file(region_audio_path(p.region), same_audio);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw FileNotFoundError("Sample file missing: " + path.string(), ENOENT);
  AudioBuffer<double> audio;
  double rate = 0;
  std::vector<std::int16_t> pcm;
  if (const auto stored = plain_sample_reading ? std::nullopt : model::load_pcm16_interleaved(path, pcm)) {
    const std::size_t channels = stored->channels;
    rate = stored->sample_rate;
    const auto source_frames = static_cast<std::int64_t>(channels == 0 ? 0 : pcm.size() / channels);
    p.recipe = span_recipe(caller_region, p.region, source_frames, rate);
    check_has_audio(caller_region, channels, p.recipe.frames());
    p.stereo = channels >= 2;
    if (p.recipe.fade_in <= 0 && p.recipe.fade_out <= 0) {
      for (std::size_t c = 0; c < (p.stereo ? 2u : 1u); ++c) {
        p.points[c] = stored_points(pcm, channels, c, p.recipe);
        if (sm24) p.sm24[c].assign(p.points[c].size(), '\0');
      }
      p.region_independent = true;
      return;
    }
    audio = AudioBuffer<double>(channels, static_cast<std::size_t>(p.recipe.frames()));
    for (std::size_t c = 0; c < channels; ++c) {
      const std::int16_t* at = pcm.data() + static_cast<std::size_t>(p.recipe.start) * channels + c;
      auto out = audio.channel(c);
      for (std::size_t f = 0; f < audio.frames(); ++f) out[f] = static_cast<double>(at[f * channels]) / 32768.0;
    }
  } else {
    auto [whole, file_rate] = model::load_audio_as_channel_first(path);
    rate = file_rate;
    const auto source_frames = static_cast<std::int64_t>(whole.frames());
    p.recipe = span_recipe(caller_region, p.region, source_frames, rate);
    if (p.recipe.start != 0 || p.recipe.end != source_frames) {
      AudioBuffer<double> kept(whole.channels(), static_cast<std::size_t>(p.recipe.frames()));
      for (std::size_t c = 0; c < whole.channels(); ++c)
        std::copy_n(whole.channel(c).begin() + p.recipe.start, kept.frames(), kept.channel(c).begin());
      whole = std::move(kept);
    }
    audio = std::move(whole);
    check_has_audio(caller_region, audio.channels(), static_cast<std::int64_t>(audio.frames()));
  }
  if (p.recipe.fade_in > 0 || p.recipe.fade_out > 0) {
    for (std::size_t c = 0; c < audio.channels(); ++c) {
      auto faded = model::fade_span(model::sample_array_1d(audio.channel(c)), p.recipe.fade_in, p.recipe.fade_out);
      std::copy(faded.data.begin(), faded.data.end(), audio.channel(c).begin());
    }
  }
  // A file of more channels gives its first two, a stereo pair, as the
  // import linked it.
  p.stereo = audio.channels() >= 2;
  p.region_independent = sm24;
  if (!sm24) {
    p.region_independent = true;
    for (std::size_t c = 0; c < (p.stereo ? 2u : 1u); ++c)
      p.region_independent = p.region_independent && on_16_bit_grid(audio.channel(c));
  }
  for (std::size_t c = 0; c < (p.stereo ? 2u : 1u); ++c)
    p.points[c] = sf2_pcm(audio.channel(c), p.recipe.guards, SF2_SAMPLE_PADDING, &p.region,
                          static_cast<double>(p.recipe.rate), sm24 ? &p.sm24[c] : nullptr);
}

void note_name_stem(PreparedRegion& p, std::int64_t channels);
void note_record(PreparedRegion& p);

PreparedRegion prepare_region(const Json& caller_region, bool sm24, RepeatClaims* claims, std::size_t index,
                              const std::unordered_map<std::string, std::string>* same_audio = nullptr) {
  PreparedRegion p;
  p.region = model::sf2_normalize_region(caller_region);
  if (claims != nullptr && !plain_sample_reading) {
    try {
      // A copy's points are known by the file it copies, and read there.
      const std::filesystem::path audio = audio_file(region_audio_path(p.region), same_audio);
      const model::SoundFileInfo info = claims->info(audio);
      const SpanRecipe expected = header_recipe(caller_region, p.region, info.frames, info.sample_rate);
      p.known_as = recipe_key(audio, std::min(info.channels, 2), expected);
      if (claims->repeats_earlier(p.known_as, index)) {
        p.repeat = true;
        note_name_stem(p, info.channels >= 2 ? 2 : 1);
        // The recipe as the adding thread works it out when the first region
        // read as many frames as the header gives, at its whole rate.
        try {
          p.recipe = span_recipe(caller_region, p.region, info.frames,
                                 static_cast<double>(static_cast<std::int64_t>(info.sample_rate)));
          p.header_recipe_applied = true;
          note_record(p);
        } catch (const std::exception&) {
          p.header_recipe_applied = false;
          p.region = model::sf2_normalize_region(caller_region);
        }
        return p;
      }
    } catch (const std::exception&) {
      // Reading the audio says what is wrong with the region, in its words.
      p.known_as.clear();
    }
  }
  make_points(caller_region, p, sm24, same_audio);
  for (std::size_t c = 0; c < (p.stereo ? 2u : 1u); ++c) p.digests[c] = points_digest(p.points[c], p.sm24[c]);
  note_name_stem(p, p.stereo ? 2 : 1);
  note_record(p);
  return p;
}

// A zone's record as the tables read it: the normalised region without its
// null members, which every reader takes as absent. The loop points stay
// even when null: the normaliser has read them, and a missing key would let
// a reader take "loopStart" in their place; so does "seq_length" for
// "seq_len". A whole bank's records held as the writer's 48 keys each came
// to 20 MB.
std::shared_ptr<const Json> zone_record(const Json& normalised) {
  auto record = std::make_shared<Json>(sf2_members_where(normalised, [](const std::string& key, const Json& value) {
    return !value.is_null() || key == "loop_start" || key == "loop_end" || key == "seq_length";
  }));
  record->get_ref<Json::object_t&>().shrink_to_fit();
  return record;
}

void note_name_stem(PreparedRegion& p, std::int64_t channels) {
  try {
    // From the record the names are read from: a null member is absent there.
    p.name_stem = model::sf2_region_sample_name_stem(*zone_record(p.region));
    p.name_bases = model::sf2_region_name_bases(*p.name_stem, channels);
    p.bases_channels = channels;
  } catch (const std::exception&) {
    p.name_stem.reset();
    p.name_bases.reset();
  }
}

// The zone record made on the helper, once the region stands as the bank
// holds it; its normalised region is then dropped there too.
void note_record(PreparedRegion& p) {
  try {
    p.record = zone_record(p.region);
    p.region = Json();
  } catch (const std::exception&) {
    p.record.reset();
  }
}

// The plan's record of the region in place of the one just made when the two
// are equal: the zones then carry the plan's records, by which the write
// knows them for the plan's (PlannedTables).
void adopt_planned_record(PreparedRegion& p, const PlannedTables* planned, std::size_t index) {
  if (planned == nullptr || p.record == nullptr || index >= planned->regions.size()) return;
  const std::shared_ptr<const Json>& record = planned->regions[index].record;
  if (record != nullptr && *record == *p.record) p.record = record;
}

// The points of the first region of a file and recipe, by the name the
// regions know them by (PreparedRegion::known_as).
struct KnownPoints {
  SpanRecipe recipe;  // as worked out on the frames the file gave
  bool stereo = false;
  bool region_independent = false;
  std::array<PlacedBlock, 2> blocks{};
};
using KnownPointsMap = std::unordered_map<std::string, KnownPoints>;

// The points a repeat region takes from the first region of its file and
// recipe, when that region's points depend on nothing else and the repeat's
// recipe, worked out on the frames the file really gave, is the same; else
// the repeat reads its file itself.
void resolve_repeat(const WriteState& state, const KnownPointsMap& known_points, const Json& caller_region,
                    PreparedRegion& prepared, std::optional<std::array<PlacedBlock, 2>>& blocks) {
  const auto known = known_points.find(prepared.known_as);
  if (known != known_points.end() && known->second.region_independent) {
    const KnownPoints& k = known->second;
    const bool header_fits = prepared.header_recipe_applied &&
                             prepared.recipe.source_frames == k.recipe.source_frames &&
                             prepared.recipe.rate == k.recipe.rate;
    if (!header_fits && prepared.header_recipe_applied) {
      // Worked out on other frames: from the region as normalised again.
      prepared.region = model::sf2_normalize_region(caller_region);
      prepared.record.reset();
    }
    SpanRecipe recipe = header_fits ? prepared.recipe
                                    : span_recipe(caller_region, prepared.region, k.recipe.source_frames,
                                                  static_cast<double>(k.recipe.rate));
    if (recipe == k.recipe) {
      prepared.recipe = std::move(recipe);
      prepared.stereo = k.stereo;
      blocks = k.blocks;
      return;
    }
  }
  const std::string known_as = prepared.known_as;
  prepared = PreparedRegion();
  prepared.region = model::sf2_normalize_region(caller_region);
  prepared.known_as = known_as;
  make_points(caller_region, prepared, state.sm24.has_value(), state.options.same_audio.get());
}

// Made on the thread that adds the regions, in their order: made by the
// helpers that prepare them, the records of a whole bank lay scattered
// among the freed audio buffers of every helper's allocator arena, which
// then could give none of that memory back while the bank was written.
void add_region(WriteState& state, KnownPointsMap& known_points, const Json& caller_region, PreparedRegion prepared,
                PcmWriter* writer) {
  std::optional<std::array<PlacedBlock, 2>> reused;
  if (prepared.repeat) resolve_repeat(state, known_points, caller_region, prepared, reused);
  const std::shared_ptr<const Json> record = prepared.record ? std::move(prepared.record)
                                                             : zone_record(prepared.region);
  prepared.region = Json();
  const Json& region = *record;
  const SpanRecipe& recipe = prepared.recipe;
  const std::size_t channels = prepared.stereo ? 2 : 1;
  std::array<PlacedBlock, 2> blocks{};
  auto place = [&](std::size_t c) {
    if (reused) {
      ++state.shared_sample_blocks;
      return (*reused)[c];
    }
    return blocks[c] =
               place_points(state, std::move(prepared.points[c]), prepared.sm24[c], prepared.digests[c], writer);
  };

  const auto name_bases = prepared.name_bases && prepared.bases_channels == static_cast<std::int64_t>(channels)
                              ? std::move(*prepared.name_bases)
                          : prepared.name_stem
                              ? model::sf2_region_name_bases(*prepared.name_stem, static_cast<std::int64_t>(channels))
                              : model::sf2_region_name_bases(region, static_cast<std::int64_t>(channels));
  auto names = model::sf2_expected_region_names(name_bases, state.used_sample_names);
  model::sf2_note_solo_sample_names(state.solo_sample_names, state.solo_used_sample_names, region, name_bases, names);
  const std::size_t first = state.sample_headers.size();
  if (!prepared.stereo) {
    append_header(state, place(0), names[0].field, recipe, region, 0, 1);
    state.zones.push_back({record, first, 0, std::nullopt, recipe.loop.active, {}});
  } else {
    const bool split = state.options.split_stereo_to_mono;
    append_header(state, place(0), names[0].field, recipe, region, split ? 0 : static_cast<std::int64_t>(first) + 1,
                  split ? 1 : 4);
    append_header(state, place(1), names[1].field, recipe, region, split ? 0 : static_cast<std::int64_t>(first),
                  split ? 1 : 2);
    const std::int64_t pan = state.options.hard_pan_split ? 500 : 0;
    state.zones.push_back({record, first, -pan, std::string("L"), recipe.loop.active, {}});
    state.zones.push_back({record, first + 1, pan, std::string("R"), recipe.loop.active, {}});
  }
  if (!reused && !prepared.known_as.empty() && !known_points.count(prepared.known_as))
    known_points.emplace(prepared.known_as, KnownPoints{recipe, prepared.stereo, prepared.region_independent, blocks});
}

std::int64_t planned_root(const Json& region) { return model::sf2_int(model::entry(region, "pitch_keycenter"), 60); }

// The zones and sample headers the regions will make, planned from their
// files' headers: channels and frame counts decide the stereo pairs, the
// kept span and whether a loop stays. A file whose header cannot be read is
// left out here; reading its audio fails the write in its own words.
// `owned`: the records are the planner's own copies, each dropped once its
// zones are planned. `keep_regions`: each region as planned is kept in
// `planned_regions`.
WriteState plan_bank(const WriteState& state, bool owned, bool keep_regions = false) {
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
  constexpr std::size_t kBatch = 32;
  const std::size_t count = state.regions.size();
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
              info = headers.info(audio_file(region_audio_path(region), state.options.same_audio.get()));
            } catch (const std::exception&) {
              continue;
            }
            const std::int64_t source_frames = info.frames;
            const auto [start, end] = cut_span_and_rebase_loop(region, source_frames);
            planned.loop = model::sf2_loop_active(region, std::max<std::int64_t>(0, end - start));
            planned.channels = info.channels;
            if (info.channels > 0) {
              planned.root = planned_root(region);
              planned.record = zone_record(region);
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
            const std::size_t left = plan.sample_headers.size();
            plan.zones.push_back({p.record, left, -pan, std::string("L"), p.loop, {}});
            plan.zones.push_back({std::move(p.record), left + 1, pan, std::string("R"), p.loop, {}});
            plan.sample_headers.resize(plan.sample_headers.size() + 2);
            plan.sample_headers.back().root = plan.sample_headers.end()[-2].root = p.root;
          } else if (p.channels > 0) {
            plan.sample_headers.emplace_back().root = p.root;
            plan.zones.push_back({std::move(p.record), plan.sample_headers.size() - 1, 0, std::nullopt, p.loop, {}});
          }
        }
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

// Decoding, the dither seed's digest and the 16-bit reduction dominate a
// bank's writing and are independent per region.
unsigned preparation_threads() { return qm::helper_threads(); }

// Whether any region's file holds more than 16 bits, each file asked once;
// the headers read stay with `headers` for the regions' preparation (each
// file's header read once more there cost a whole bank a pass of its own).
bool any_hi_res_source(const std::vector<const Json*>& regions, const SameAudio* same_audio, RepeatClaims& headers) {
  std::vector<std::filesystem::path> files;
  {
    // A record's path as normalised is the path it was given.
    std::unordered_set<std::string> asked;
    for (const Json* region : regions) {
      const Json* value = region->is_object() ? find_key(*region, "absolute_path") : nullptr;
      if (value == nullptr) continue;  // its path cannot be read: no part in the decision
      std::filesystem::path path = audio_file(model::text_form(*value), same_audio);
      if (asked.insert(path.string()).second) files.push_back(std::move(path));
    }
  }
  std::atomic<bool> found{false};
  qm::ordered_parallel_chunked(
      files.size(), 16, preparation_threads(),
      [&](std::size_t i) {
        if (found) return true;
        try {
          switch (headers.info(files[i]).format_code & SF_FORMAT_SUBMASK) {
            case SF_FORMAT_PCM_24:
            case SF_FORMAT_PCM_32:
            case SF_FORMAT_FLOAT:
            case SF_FORMAT_DOUBLE: found = true; break;
            default: break;
          }
        } catch (const std::exception&) {
          // A header the reader refuses, as the file alone says.
          if (model::sf2_source_is_hi_res(files[i])) found = true;
        }
        return true;
      },
      [](std::size_t, bool) {});
  return found;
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

// Writes the whole bank at `path`: room for the head, each region's sample
// data as it is ready (in order), the tables, then the head with the sizes
// now known. Memory holds the regions being prepared, not the bank.
void stream_bank(WriteState& state, const std::filesystem::path& path, bool durable, Sf2WriteSummary& summary) {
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
  const std::size_t head_size = assemble_bank(state).head.size();
  state.pcm_file_offset = static_cast<std::int64_t>(head_size);
  const std::string room(head_size, '\0');
  write_all(fd, room.data(), room.size());

  const bool sm24 = state.sm24.has_value();
  const std::vector<const Json*>& playable = state.regions;
  const unsigned threads = preparation_threads();
  KnownPointsMap known_points;
  // A scratch bank's sample data goes to the file on a thread of its own; a
  // durable bank's is written here, where its write-back follows it.
  std::optional<PcmWriter> pcm_writer;
  if (!durable) pcm_writer.emplace(fd);
  // Handed over a few regions at a time: most regions of a bank repeat an
  // earlier one's points and take microseconds, and handing over each alone
  // cost the adding thread more than adding it.
  constexpr std::size_t kBatch = 4;
  // Up to this many batches per helper may wait, holding at most
  // kPreparedPointBytes of points between them.
  constexpr std::size_t kBatchesAhead = 4;
  constexpr std::size_t kPreparedPointBytes = std::size_t{4} << 20;
  struct Batch {
    std::vector<PreparedRegion> regions;
    std::size_t point_bytes = 0;
    std::exception_ptr error;  // of the region after the last one prepared
  };
  const std::size_t count = playable.size();
  const PlannedTables* planned = state.options.region_choice ? state.options.region_choice->tables.get() : nullptr;
  PreparedPoints waiting(kPreparedPointBytes);
  try {
    ordered_parallel((count + kBatch - 1) / kBatch, threads, kBatchesAhead * threads,
                     [&](std::size_t b) {
                       Batch batch;
                       try {
                         waiting.wait_turn(b);
                         for (std::size_t i = b * kBatch; i < std::min(count, (b + 1) * kBatch); ++i) {
                           PreparedRegion& p = batch.regions.emplace_back(
                               prepare_region(*playable[i], sm24, &claims, i, state.options.same_audio.get()));
                           adopt_planned_record(p, planned, i);
                           for (std::size_t c = 0; c < 2; ++c)
                             batch.point_bytes += p.points[c].size() * 2 + p.sm24[c].size();
                         }
                       } catch (...) {
                         batch.error = std::current_exception();
                       }
                       waiting.made(batch.point_bytes);
                       return batch;
                     },
                     [&](std::size_t b, Batch batch) {
                       // A call that ends early lets the batches waiting their turn go
                       // first: it returns only once no helper is left inside it.
                       try {
                         for (std::size_t k = 0; k < batch.regions.size(); ++k) {
                           const std::size_t i = b * kBatch + k;
                           add_region(state, known_points, *playable[i], std::move(batch.regions[k]),
                                      pcm_writer ? &*pcm_writer : nullptr);
                           if (behind) behind->advanced(static_cast<std::int64_t>(head_size + state.pcm_bytes()));
                           if (state.options.on_region_written) state.options.on_region_written(i + 1, count);
                         }
                         if (batch.error) std::rethrow_exception(batch.error);
                       } catch (...) {
                         waiting.stop();
                         throw;
                       }
                       waiting.added(b, batch.point_bytes);
                     });
  } catch (...) {
    waiting.stop();
    throw;
  }
  if (pcm_writer) {
    pcm_writer->finish();
    pcm_writer.reset();
    // The blocks were written in place: the tables follow the last one.
    if (::lseek(fd, static_cast<off_t>(state.pcm_file_offset) + static_cast<off_t>(state.pcm_bytes()), SEEK_SET) < 0)
      throw_os_error(errno, path);
  }
  // Each helper decoded its regions into an allocator arena of its own, which
  // keeps the freed buffers: a whole bank left tens of megabytes resident
  // through the tables and the checks that follow.
  qm::return_freed_memory();
  if (state.sample_headers.empty()) {
    log_raw("No valid samples to write to SF2.");
    throw QuietFailure{"No valid audio samples found to export (all region sample files were missing or unreadable).",
                       true};
  }
  build_instruments(state);
  build_presets(state);
  summary.samples = static_cast<std::int64_t>(state.sample_headers.size());
  summary.presets = static_cast<std::int64_t>(state.preset_instrument_indexes.size());
  summary.duplicate_zones_dropped = state.summary.duplicate_zones_dropped;
  // The phases note their losses in the state's summary; the call's answer
  // names them all.
  for (Sf2Warning& warning : state.summary.warnings)
    add_sf2_warning(summary, warning.kind, warning.count, std::move(warning.message));

  const BankParts bank = assemble_bank(state);
  if (bank.head.size() != head_size) throw RuntimeError("SF2 bank head changed its size");
  write_all(fd, bank.tail.data(), bank.tail.size());
  for (std::size_t done = 0; done < bank.head.size();) {
    const ssize_t n = ::pwrite(fd, bank.head.data() + done, bank.head.size() - done, static_cast<off_t>(done));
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
    try {
      stream_bank(state, state.output_path, false, summary);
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
      stream_bank(state, tmp, true, summary);
      if (!check_written_layers(state, tmp)) throw BankRefused{};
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
    // A bank has no key switches: every articulation's zones sound at once.
    if (auto keyswitches = model::keyswitch_loss_warning("SoundFont 2", regions)) {
      log_raw("[SF2 EXPORT] warning: " + *keyswitches);
      add_sf2_warning(summary, "keyswitches_not_held", 1, std::move(*keyswitches));
    }
    if (state.regions.empty() && summary.release_regions_skipped > 0)
      throw QuietFailure{"No playable (non-release) regions to export to SF2.", true};

    if (auto problem = options.index_limits_checked ? std::nullopt : planned_limit_problem(state, false)) {
      log_raw("[SF2 EXPORT] " + *problem);
      last_hit_index_limit = true;
      throw QuietFailure{*problem};
    }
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

namespace {

std::optional<std::string> index_limit_problem_of(const qm::Json& regions, bool owned, const Sf2WriteOptions& options,
                                                  Sf2RegionChoice* choice) {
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

bool last_sf2_write_hit_index_limit() { return detail::last_hit_index_limit; }
bool last_sf2_write_file_fault() { return detail::last_file_fault; }

std::string get_last_sf2_write_error() {
  return detail::last_error.empty() ? std::string("Unknown SF2 write failure.") : detail::last_error;
}

}  // namespace qm::formats::sf2
