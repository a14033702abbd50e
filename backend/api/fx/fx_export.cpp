#include "api/fx/fx_export.hpp"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/export/frame/export_steps.hpp"
#include "api/processing/processing_common.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "app/storage/workspace.hpp"
#include "common/audio_buffer.hpp"
#include "common/background_release.hpp"
#include "common/clip_meter.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/ordered_parallel.hpp"
#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/spares.hpp"
#include "common/text.hpp"
#include "common/turns.hpp"
#include "common/unique_fd.hpp"
#include "model/audio_convert.hpp"
#include "model/record_fields.hpp"
#include "model/sample_metadata.hpp"
#include "common/log.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;

constexpr const char* PROCESSED_FOLDER = "Processed Samples";

// What the export reads of a region, taken out of its record: a record as
// the body binds it holds some forty fields, and a bank's records held
// through the whole render cost several times its body.
struct RegionFields {
  Json sample, absolute_path, start, end, layer_index, loop_start, loop_end, loop_mode, pitch_keycenter;
};

// `value` unless it is null: a missing field and a null one read the same.
const Json* given(const Json& value) { return value.is_null() ? nullptr : &value; }

// The fields of `record` (null where it lacks one), copied rather than
// moved: a text moved out would keep the page of the record it lay beside,
// and a bank's records would keep nearly every page they took.
RegionFields take_fields(const Json& record) {
  RegionFields f;
  if (!record.is_object()) return f;
  const auto take = [&](const char* key, Json& into) {
    if (const Json* v = find_key(record, key)) into = *v;
  };
  take("sample", f.sample);
  take("absolute_path", f.absolute_path);
  take("start", f.start);
  take("end", f.end);
  take("layerIndex", f.layer_index);
  take("loop_start", f.loop_start);
  take("loop_end", f.loop_end);
  take("loop_mode", f.loop_mode);
  take("pitch_keycenter", f.pitch_keycenter);
  return f;
}

// The region's group: the entry of `layer_group_ids` at its layer index.
Json group_of(const RegionFields& region, const Json* layer_group_ids) {
  if (!layer_group_ids || !layer_group_ids->is_array() || layer_group_ids->empty()) return nullptr;
  const Json* layer = given(region.layer_index);
  if (!layer || !layer->is_number_integer()) return nullptr;
  const std::int64_t i = layer->get<std::int64_t>();
  if (i < 0 || i >= static_cast<std::int64_t>(layer_group_ids->size())) return nullptr;
  return (*layer_group_ids)[static_cast<std::size_t>(i)];
}

// libsndfile hands its writer the file a few kilobytes at a time. Written to
// the kernel in pieces that small, a file costs a call and a small page
// cache entry every two pages, several times what large writes cost, and on
// threads that share the machine with the render. Here the pieces are
// gathered and written a megabyte at a time; what libsndfile writes out of
// sequence (the header it completes at the end) first sends what waits.
class GatheredWrites {
 public:
  explicit GatheredWrites(int fd) : fd_(fd) { pending_.reserve(GATHER); }
  // The callbacks over `this`, for sf_open_virtual.
  static SF_VIRTUAL_IO& io() {
    static SF_VIRTUAL_IO callbacks{length, seek, read, write, tell};
    return callbacks;
  }
  // Writes what still waits. False (errno set) when the kernel refused it;
  // a refusal inside a callback answers false here as well.
  bool flush() {
    if (failed_) return false;
    const char* data = pending_.data();
    std::size_t left = pending_.size();
    off_t at = static_cast<off_t>(start_);
    while (left > 0) {
      const ssize_t n = ::pwrite(fd_, data, left, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : EIO;
        failed_ = true;
        errno = error_;
        return false;
      }
      data += n;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    pending_.clear();
    return true;
  }
  int error() const { return error_; }

 private:
  static constexpr std::size_t GATHER = std::size_t{1} << 20;
  static GatheredWrites& of(void* user) { return *static_cast<GatheredWrites*>(user); }
  sf_count_t end() const {
    struct stat st {};
    const sf_count_t on_disk = ::fstat(fd_, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : 0;
    return std::max(on_disk, start_ + static_cast<sf_count_t>(pending_.size()));
  }
  static sf_count_t length(void* user) { return of(user).end(); }
  static sf_count_t seek(sf_count_t offset, int whence, void* user) {
    GatheredWrites& g = of(user);
    const sf_count_t base = whence == SEEK_CUR ? g.pos_ : whence == SEEK_END ? g.end() : 0;
    g.pos_ = std::max<sf_count_t>(0, base + offset);
    return g.pos_;
  }
  static sf_count_t read(void* ptr, sf_count_t count, void* user) {
    GatheredWrites& g = of(user);
    if (!g.flush()) return 0;
    const ssize_t n = ::pread(g.fd_, ptr, static_cast<std::size_t>(count), static_cast<off_t>(g.pos_));
    if (n <= 0) return 0;
    g.pos_ += n;
    return n;
  }
  static sf_count_t write(const void* ptr, sf_count_t count, void* user) {
    GatheredWrites& g = of(user);
    if (g.failed_) return 0;  // libsndfile stops at the first short write
    const auto n = static_cast<std::size_t>(count);
    const bool follows = g.pos_ == g.start_ + static_cast<sf_count_t>(g.pending_.size());
    if ((!follows || g.pending_.size() + n > GATHER) && !g.flush()) return 0;
    if (g.pending_.empty()) g.start_ = g.pos_;
    const char* bytes = static_cast<const char*>(ptr);
    g.pending_.insert(g.pending_.end(), bytes, bytes + n);
    g.pos_ += count;
    return count;
  }
  static sf_count_t tell(void* user) { return of(user).pos_; }

  int fd_;
  sf_count_t pos_ = 0, start_ = 0;
  std::vector<char> pending_;
  bool failed_ = false;
  int error_ = 0;
};

// Channel-first audio written frame by frame as the buffer lays it out.
// 24-bit samples are packed here, a cache-sized block at a time, into the
// bytes libsndfile's clipping writer makes from them widened to 64 bits (the
// writer the files have always come from), and handed over raw: its own
// conversion went through a 64-bit copy and cost the writers more CPU than
// the render beside them. Float files keep libsndfile's writer, which also
// keeps their peak chunk; it takes the rack's floats as they are. Answers
// what the audio held: the overs the 24-bit samples clipped (a float file
// keeps them), full-scale DC; audio with a sample that is no number is
// refused before its file is opened.
ClipMeter write_wav(const fs::path& path, const AudioBuffer<float>& audio, int rate, bool pcm24) {
  // Measured whole before the file is touched: a sample that is no number
  // would have to become one of our making, so such audio is refused.
  ClipMeter clip;
  for (std::size_t c = 0; c < audio.channels(); ++c) clip.add(audio.channel(c).data(), audio.frames());
  if (clip.nonfinite > 0) throw qm::ValueError(nonfinite_refusal(path.filename().string(), clip.nonfinite));
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(audio.channels());
  info.format = SF_FORMAT_WAV | (pcm24 ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT);
  const int fd = open_reserved_file(path);
  qm::UniqueFd owned(fd);
  GatheredWrites gathered(fd);
  SNDFILE* file = sf_open_virtual(&GatheredWrites::io(), SFM_WRITE, &info, &gathered);
  if (file == nullptr) throw qm::OSError("Error opening " + qm::quoted(path.string()) + ": " + sf_strerror(nullptr));
  if (pcm24) sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // A block at a time: a whole interleaved copy would double the region's
  // memory, and a block that stays in the writer's own cache takes less of
  // the shared cache from the thread that renders.
  constexpr std::size_t BLOCK = 4096;
  const std::size_t channels = audio.channels();
  std::vector<const float*> rows(channels);
  std::vector<unsigned char> packed(pcm24 ? BLOCK * channels * 3 : 0);
  std::vector<float> block(pcm24 ? 0 : BLOCK * channels);
  const auto count = static_cast<sf_count_t>(audio.frames());
  sf_count_t done = 0;
  for (std::size_t at = 0; at < audio.frames();) {
    const std::size_t n = std::min(BLOCK, audio.frames() - at);
    for (std::size_t c = 0; c < channels; ++c) rows[c] = audio.channel(c).data() + at;
    sf_count_t wrote = 0;
    if (pcm24) {
      model::pack_pcm24_clipped(rows, n, packed.data());
      const auto bytes = static_cast<sf_count_t>(n * channels * 3);
      const sf_count_t took = sf_write_raw(file, packed.data(), bytes);
      wrote = took == bytes ? static_cast<sf_count_t>(n) : 0;
    } else {
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t f = 0; f < n; ++f) block[f * channels + c] = rows[c][f];
      wrote = sf_writef_float(file, block.data(), static_cast<sf_count_t>(n));
    }
    done += wrote;
    if (wrote != static_cast<sf_count_t>(n)) break;
    at += n;
  }
  std::string err = sf_strerror(file);
  const bool closed = sf_close(file) == 0;
  if (!gathered.flush()) err = std::strerror(gathered.error());
  if (!closed || done != count || gathered.error() != 0)
    throw qm::OSError("Error writing " + qm::quoted(path.string()) + ": " + err);
  return clip;
}

std::string stem_of(const RegionFields& region, const std::string& source) {
  const Json* sample = given(region.sample);
  std::string name = sample && sample->is_string() ? sample->get<std::string>() : std::string();
  if (name.empty()) name = source;
  std::replace(name.begin(), name.end(), '\\', '/');
  return fs::path(name).filename().stem().string();
}

std::optional<std::int64_t> whole(const Json& value) {
  const Json* v = given(value);
  if (!v) return std::nullopt;
  return strict_int(*v);
}

// One region's source read and its span cut out in the rack's 32-bit
// samples, or why it could not be.
struct RegionRead {
  std::string sample, source;
  bool missing = false, empty_span = false;
  std::exception_ptr error;
  AudioBuffer<float> span;
  int rate = 0;
  std::int64_t t_start = 0;
};

RegionRead read_region(const RegionFields& region) {
  RegionRead r;
  const Json* sample_value = given(region.sample);
  r.sample = sample_value ? qm::value_text(*sample_value) : std::string();
  const Json* source_value = given(region.absolute_path);
  r.source = source_value && source_value->is_string() ? source_value->get<std::string>() : "";
  if (r.source.empty() || !qm::exists_follow(r.source)) {
    r.missing = true;
    return r;
  }
  try {
    // Only audio the user opened or made is read; the span is cut and
    // narrowed here, off the thread that renders, and only it is decoded.
    model::ChannelFirstSpan read = model::read_channel_first_span(app::safe_resolve_path(r.source),
                                                                  whole(region.start).value_or(0), whole(region.end));
    if (read.audio.frames() == 0) {
      r.empty_span = true;
      return r;
    }
    r.rate = read.sample_rate;
    r.span = std::move(read.audio);
    r.t_start = read.start;
  } catch (...) {
    r.error = std::current_exception();
    r.span = AudioBuffer<float>();
  }
  return r;
}

// Takes a written region's samples out of every core's caches. The writer
// read them, so each line sat shared between its cache and the rendering
// thread's, and the render that next took the buffer paid to take each line
// back before writing it: more than it pays to fetch an uncached line. The
// lines go back to memory here, on the writer's time.
void drop_from_caches(const AudioBuffer<float>& audio) {
#if defined(__SSE2__)
  constexpr std::uintptr_t LINE = 64;
  const auto begin = reinterpret_cast<std::uintptr_t>(audio.data());
  const std::uintptr_t end = begin + audio.channels() * audio.frames() * sizeof(float);
  for (std::uintptr_t at = begin & ~(LINE - 1); at < end; at += LINE) _mm_clflush(reinterpret_cast<const void*>(at));
#else
  (void)audio;
#endif
}

bool all_silent(const AudioBuffer<float>& audio) {
  const float* p = audio.data();
  for (std::size_t i = 0, n = audio.channels() * audio.frames(); i < n; ++i)
    if (p[i] != 0.0f) return false;  // NaN counts as sound
  return true;
}

// A rendered region on its way to its file.
struct RenderedRegion {
  std::size_t index = 0;
  std::string sample, source;
  AudioBuffer<float> audio;
  int rate = 0;
  std::int64_t t_start = 0;
};

// Writes rendered regions on a few threads kept for the whole export, so
// the rendering thread only hands each one over. The regions claim their
// names one after another in the order they were handed over, whichever
// thread claims, so the numbering is the one claims on the rendering thread
// would give; the files are then written side by side. Waiting for a turn
// cannot deadlock: regions leave the queue in that same order, and a turn's
// region is always held by a running writer.
class RegionWriters {
 public:
  // `claim` answers the region's file (nullopt: it failed and was reported);
  // `write` writes it. What either throws is thrown again by finish().
  using Claim = std::function<std::optional<fs::path>(RenderedRegion&)>;
  using Write = std::function<void(RenderedRegion&, const fs::path&)>;
  RegionWriters(std::size_t threads, std::size_t waiting, Claim claim, Write write)
      : waiting_(waiting), claim_(std::move(claim)), write_(std::move(write)) {
    try {
      for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  // Every region handed over is written first.
  ~RegionWriters() { stop(); }
  // Waits until every region handed over is written, then throws the first
  // failure a claim or write let through.
  void finish() {
    stop();
    if (failure_) std::rethrow_exception(failure_);
  }
  RegionWriters(const RegionWriters&) = delete;
  RegionWriters& operator=(const RegionWriters&) = delete;

  // Blocks while `waiting` regions wait for a writer: that bounds the
  // rendered audio held in memory.
  void hand_over(RenderedRegion region) {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return queue_.size() < waiting_; });
      queue_.emplace_back(turns_.next_ticket(), std::move(region));
    }
    // One region takes one writer. Waking both cost the rendering thread a
    // second wake-up per region, the dearest part of handing one over.
    work_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::pair<std::size_t, RenderedRegion> job;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      std::optional<fs::path> path;
      turns_.in_turn(job.first, [&] { guarded([&] { path = claim_(job.second); }); });
      if (path) guarded([&] { write_(job.second, *path); });
    }
  }
  template <class F>
  void guarded(F&& step) {
    try {
      step();
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  const std::size_t waiting_;
  const Claim claim_;
  const Write write_;
  std::mutex mutex_;
  std::condition_variable work_, room_;  // a region to write; room for one
  std::deque<std::pair<std::size_t, RenderedRegion>> queue_;
  bool stopping_ = false;
  std::exception_ptr failure_;
  Turns turns_;
  std::vector<std::thread> threads_;
};

// The request, read once where it enters, refused as soon as its output
// folder is.
struct FxExportRequest {
  std::string output_dir;                   // absolute
  std::optional<std::string> project_name;  // when a text
  bool pcm24 = false;                       // "bit_depth" is the text "24"
  std::optional<double> tail_ms;            // absent: the rack's own tail
  Json layer_group_ids;                     // as sent, null when absent
  std::vector<RegionFields> regions;        // what is read of each region record
};

FxExportRequest read_request(const Json& payload) {
  FxExportRequest r;
  const Json* output_dir = model::non_null_entry(payload, "output_dir");
  r.output_dir = output_dir && output_dir->is_string() ? output_dir->get<std::string>() : std::string();
  // An empty or relative folder would land in the backend's working folder.
  if (r.output_dir.empty() || !fs::path(r.output_dir).is_absolute() ||
      (qm::exists_follow(r.output_dir) && !qm::is_directory_follow(r.output_dir)))
    throw http::HttpError(400, "output_dir must be an absolute folder.");
  const Json* project_name = model::non_null_entry(payload, "project_name");
  if (project_name && project_name->is_string()) r.project_name = project_name->get<std::string>();
  const Json* bit_depth = model::non_null_entry(payload, "bit_depth");
  r.pcm24 = bit_depth && bit_depth->is_string() && bit_depth->get<std::string>() == "24";
  if (const Json* tail = model::non_null_entry(payload, "tail_ms"))
    r.tail_ms = static_cast<double>(tail->get<std::int64_t>());
  if (const Json* layer_group_ids = model::non_null_entry(payload, "layer_group_ids"))
    r.layer_group_ids = *layer_group_ids;
  return r;
}

// The fields of every region record, then the records let go. The records
// lie in the arenas of the threads that read the body; copied one by one
// between frees, the fields would take the very pieces of them just freed
// (a thread reuses what it last freed first) and keep nearly every page of
// those arenas held through the whole render. Copied first, they lie
// together, and the records' pages are all given back at once.
std::vector<RegionFields> take_regions(Json& payload) {
  std::vector<RegionFields> taken;
  const auto regions = payload.is_object() ? payload.find("regions") : payload.end();
  if (regions == payload.end() || !regions->is_array()) return taken;
  taken.reserve(regions->size());
  for (const Json& record : *regions) taken.push_back(take_fields(record));
  *regions = Json();
  qm::return_freed_memory();
  return taken;
}

}  // namespace

Json fx_export_processed(const Json& payload) {
  Json copy = payload;
  return fx_export_processed(std::move(copy));
}

Json fx_export_processed(Json&& payload) {
  FxExportRequest request = read_request(payload);
  app::require_writable_folder(request.output_dir);
  const std::shared_ptr<ExportFxRack> rack = get_fx_rack();
  if (!rack->has_any_fx()) throw http::HttpError(400, "No active FX slots to process through.");
  request.regions = take_regions(payload);
  const std::optional<std::string_view> project_name =
      request.project_name ? std::optional<std::string_view>(*request.project_name) : std::nullopt;
  const std::string base = app::user_output_dir(request.output_dir, project_name);
  const fs::path processed_dir = fs::path(base) / PROCESSED_FOLDER;
  fs::create_directories(processed_dir);
  app::keep_place(processed_dir.string(), app::PlaceOrigin::Made);

  const bool pcm24 = request.pcm24;
  const double tail_ms = request.tail_ms ? *request.tail_ms : rack->tail_ms();
  const Json* layer_group_ids = request.layer_group_ids.is_null() ? nullptr : &request.layer_group_ids;
  const std::vector<RegionFields>& list = request.regions;

  // What became of each region, gathered in region order at the end.
  struct Outcome {
    std::optional<Json> result;
    std::optional<std::string> error;
    std::vector<std::string> warnings;
    Json refusal_members;  // of the error's refusal, gathered once at the end
  };
  std::vector<Outcome> outcomes(list.size());
  // Slots that passed audio through unprocessed, named once each (only the
  // rendering thread writes them).
  std::vector<std::string> passthrough;
  const auto fail = [&](std::size_t i, const std::string& sample, const std::exception& e,
                        const std::optional<fs::path>& out_path) {
    if (out_path) {
      std::error_code ec;
      fs::remove(*out_path, ec);
    }
    const http::HttpError* http_error = dynamic_cast<const http::HttpError*>(&e);
    const std::string message = http_error && http_error->detail().is_string() ? http_error->detail().get<std::string>()
                                                                               : std::string(e.what());
    qm::log_raw("[FX EXPORT] " + sample + ": " + qm::error_type_name(e) + ": " + message, qm::LogStream::Err);
    outcomes[i].error = sample + ": " + message;
    if (http_error) outcomes[i].refusal_members = http_error->members();
  };

  // A claimed file written with its sampler chunk; runs beside the next
  // region's render.
  const auto write_region = [&](std::size_t i, const std::string& sample, const std::string& source, fs::path out_path,
                                const AudioBuffer<float>& processed, int rate, std::int64_t t_start) {
    const RegionFields& region = list[i];
    try {
      const ClipMeter clip = write_wav(out_path, processed, rate, pcm24);
      Json loop_start = nullptr, loop_end = nullptr;
      const auto ls = whole(region.loop_start);
      const auto le = whole(region.loop_end);
      if (ls && le) {
        const std::int64_t start = *ls - t_start, end = *le - t_start;
        if (0 <= start && start < end && end <= static_cast<std::int64_t>(processed.frames())) {
          loop_start = start;
          loop_end = end;
        }
      }
      model::WavSamplerOptions options;
      options.loop_start = loop_start;
      options.loop_end = loop_end;
      const Json* loop_mode = given(region.loop_mode);
      options.loop_mode = loop_mode ? *loop_mode : Json();
      const Json* root = given(region.pitch_keycenter);
      // The file was just written with no sampler chunk: appending it in
      // place spares a second copy of the audio.
      const Json root_note = root ? *root : Json();
      if (!model::add_wav_sampler_metadata(out_path, root_note, options))
        outcomes[i].warnings.push_back(sample + ": root key and loop could not be written");
      outcomes[i].result =
          Json{{"original_path", source},
               {"processed_path", out_path.string()},
               {"processed_sample", std::string(PROCESSED_FOLDER) + "/" + out_path.filename().string()}};
      // As the bake of the same chain names what its 24-bit file clipped.
      if (pcm24 && clip.clipped > 0)
        outcomes[i].warnings.push_back(
            clipping_warning(out_path.filename().string(), clip.clipped, clip.peak, "PCM_24"));
      if (clip.held_full_scale > 0)
        outcomes[i].warnings.push_back(held_full_scale_warning(out_path.filename().string(), clip.held_full_scale));
    } catch (const std::exception& e) {
      fail(i, sample, e, out_path);
    }
  };

  {
    // Reading the next regions and writing the last ones overlap the render
    // of this one; the rack renders and names are claimed strictly in order
    // (a slot's state carries from one region to the next, so one plug-in
    // instance cannot render two regions at once). A source is read in
    // less than its render takes (5 s of stereo: about 2 ms against 2.5),
    // so two readers keep well ahead with at most two regions waiting read:
    // regions read far ahead hold memory and have left the shared cache by
    // the time the render takes them. Writing
    // takes about as long as the render, so two writers keep up, and every
    // writer more only takes cache and memory bandwidth from the render; a
    // few rendered regions wait for a writer. The rendered audio goes to the
    // writers in buffers that come back after each write, so the rendering
    // thread pages in no fresh result.
    constexpr std::size_t READERS = 2, READ_AHEAD = 2, WRITERS = 2, WAITING_WRITES = 2;
    Spares<AudioBuffer<float>> buffers;
    RegionWriters writers(
        WRITERS, WAITING_WRITES,
        [&](RenderedRegion& r) -> std::optional<fs::path> {
          try {
            return reserve_new_file(processed_dir.string(), stem_of(list[r.index], r.source) + "_fx", ".wav");
          } catch (const std::exception& e) {
            fail(r.index, r.sample, e, std::nullopt);
            buffers.give(std::move(r.audio));
            return std::nullopt;
          }
        },
        [&](RenderedRegion& r, const fs::path& path) {
          write_region(r.index, r.sample, r.source, path, r.audio, r.rate, r.t_start);
          drop_from_caches(r.audio);
          buffers.give(std::move(r.audio));
        });
    ordered_parallel(
        list.size(), READERS, READ_AHEAD, [&](std::size_t i) { return read_region(list[i]); },
        [&](std::size_t i, RegionRead&& read) {
          const RegionFields& region = list[i];
          const std::string& sample = read.sample;
          if (read.missing) {
            outcomes[i].error = "Source not found: " + sample;
            return;
          }
          if (read.empty_span) {
            outcomes[i].error = sample + ": the region's span is empty";
            return;
          }
          RenderedRegion rendered{i, sample, read.source, buffers.take(), read.rate, read.t_start};
          try {
            if (read.error) std::rethrow_exception(read.error);
            const Json group = group_of(region, layer_group_ids);
            rack->process_with_tail_float_into(std::move(read.span), read.rate, group, tail_ms, rendered.audio);
            // A slot's silence is worth a warning only when the whole render,
            // tail included, is silent: a long delay sounds only after the probe.
            if (all_silent(rendered.audio))
              for (std::string& w : rack->passthrough_warnings(group))
                if (std::find(passthrough.begin(), passthrough.end(), w) == passthrough.end())
                  passthrough.push_back(std::move(w));
          } catch (const std::exception& e) {
            fail(i, sample, e, std::nullopt);
            buffers.give(std::move(rendered.audio));
            return;
          }
          writers.hand_over(std::move(rendered));
        });

    writers.finish();
  }

  Json results = Json::array();
  Json errors = Json::array();
  Json warnings = Json::array();
  http::RefusalMembers refusals;
  for (Outcome& o : outcomes) {
    refusals.note(o.refusal_members);
    if (o.result) results.push_back(std::move(*o.result));
    if (o.error) errors.push_back(std::move(*o.error));
    for (std::string& w : o.warnings) warnings.push_back(std::move(w));
  }
  for (std::string& w : passthrough) warnings.push_back(std::move(w));
  // Every region refused is a failed export, whatever was asked.
  const bool any_written = !results.empty() || errors.empty();
  return refusals.add_to(Json{{"success", any_written},
                              {"processed_dir", processed_dir.string()},
                              {"results", std::move(results)},
                              {"errors", std::move(errors)},
                              {"warnings", std::move(warnings)}});
}

void install_fx_export_route() {
  app::bind_owning_json_route_handler("fx_export_processed", [](Json&& payload, http::Request&) {
    return fx_export_processed(std::move(payload));
  });
}

}  // namespace qm::api
