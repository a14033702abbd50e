#include "sampling/engine/wav_write.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/ordered_parallel.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/dither.hpp"
#include "model/sample_metadata.hpp"
#include "sampling/engine/name_reservation.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;

namespace {

std::size_t element_count(const std::vector<std::size_t>& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

template <typename T>
void check_shape(const WavAudio<T>& audio) {
  if (audio.shape.size() != 1 && audio.shape.size() != 2)
    throw ValueError("Unsupported audio shape for WAV write: " + model::shape_text(audio.shape));
  if (audio.data.size() != element_count(audio.shape))
    throw ValueError("audio holds " + std::to_string(audio.data.size()) + " samples, its shape " +
                     model::shape_text(audio.shape) + " needs " + std::to_string(element_count(audio.shape)));
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// libsndfile writing a take into memory, then the whole file handed to the
// kernel in one write through a descriptor that we own, so it can be synced.
// Written straight to the descriptor, libsndfile sends a take a few
// kilobytes at a time: dozens of calls a take, each taking the file's locks
// and a page-cache entry on a thread that shares the machine with the render.
// The image's buffer is the writer thread's own and keeps its capacity, so
// take after take writes into memory already paged in.
class PartFile {
 public:
  PartFile(const fs::path& path, int channels, double sample_rate, int format) : path_(path) {
    const double t0 = wall_seconds();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    take_file_times().create_s += wall_seconds() - t0;
    if (fd_ < 0) throw_os_error(errno, path);
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = static_cast<int>(sample_rate);
    info.format = format;
    if (!sf_format_check(&info)) {
      close_fd();
      throw ValueError("libsndfile cannot write this WAV format: " + std::to_string(channels) + " channels at " +
                       std::to_string(info.samplerate) + " Hz");
    }
    sf_ = image().open_for_write(info);
    if (!sf_) {
      const std::string why = sf_strerror(nullptr);
      close_fd();
      throw model::SoundFileError("Error opening " + path.string() + ": " + why);
    }
  }
  ~PartFile() {
    if (sf_) sf_close(sf_);
    close_fd();
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  template <typename S>
  void write(const S* samples, sf_count_t frames) {
    sf_count_t written;
    if constexpr (std::is_same_v<S, std::int16_t>) written = sf_writef_short(sf_, samples, frames);
    else if constexpr (std::is_same_v<S, float>) written = sf_writef_float(sf_, samples, frames);
    else written = sf_writef_double(sf_, samples, frames);
    if (written != frames) throw model::SoundFileError("Error writing " + path_.string() + ": " + sf_strerror(sf_));
  }

  void write_raw(const unsigned char* bytes, sf_count_t count) {
    if (sf_write_raw(sf_, bytes, count) != count)
      throw model::SoundFileError("Error writing " + path_.string() + ": " + sf_strerror(sf_));
  }

  // Closes the WAV, writes it to the file, appends `last_chunk` (a whole
  // RIFF chunk, may be empty) after everything libsndfile wrote, and hands
  // over the still open descriptor, to be synced before the file takes its
  // name.
  int finish(std::string_view last_chunk) {
    const int rc = sf_close(sf_);
    sf_ = nullptr;
    if (rc != 0) throw model::SoundFileError("Error closing " + path_.string() + ": " + sf_error_number(rc));
    write_image();
    // A rare long take's room is not kept for the thread's life.
    if (image().bytes.capacity() > KEPT_IMAGE_BYTES) std::string().swap(image().bytes);
    if (!last_chunk.empty()) model::append_wav_chunk(fd_, path_, last_chunk);
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  static constexpr std::size_t KEPT_IMAGE_BYTES = std::size_t{16} << 20;
  static model::MemorySoundFile& image() {
    thread_local model::MemorySoundFile file;
    return file;
  }
  void write_image() {
    const std::string& bytes = image().bytes;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw_os_error(n < 0 ? errno : EIO, path_);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  fs::path path_;
  int fd_ = -1;
  SNDFILE* sf_ = nullptr;
};

int subtype_format(const std::string& wav_subtype) {
  const std::optional<int> code = model::sndfile_subtype_code(wav_subtype);
  if (!code) throw ValueError("Unknown WAV subtype: " + wav_subtype);
  return SF_FORMAT_WAV | *code;
}

void check_wav_layout(std::size_t channels, double sample_rate) {
  if (channels > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw ValueError("too many channels for a WAV file: " + std::to_string(channels));
  if (!(sample_rate >= 1.0 && sample_rate <= std::numeric_limits<int>::max()))
    throw ValueError("sample rate out of range for a WAV file");
}

// Returns the open descriptor of the written part.
template <typename T>
int write_part(const fs::path& part, const WavAudio<T>& audio, double sample_rate, const std::string& wav_subtype,
               std::string_view smpl_chunk) {
  const int format = subtype_format(wav_subtype);
  const std::size_t channels = audio.shape.size() == 2 ? audio.shape[1] : 1;
  const std::size_t frames = audio.shape[0];
  check_wav_layout(channels, sample_rate);
  PartFile file(part, static_cast<int>(channels), sample_rate, format);
  if (wav_subtype == "PCM_16") {
    const model::SampleArray<std::int16_t> pcm = pcm16_for_write(audio, sample_rate);
    file.write(pcm.data.data(), static_cast<sf_count_t>(frames));
  } else if (model::subtype_bits(wav_subtype) &&
             std::any_of(audio.data.begin(), audio.data.end(), [](T v) { return v < T(-1) || v > T(1); })) {
    // libsndfile turns out-of-range floats into wrapped integers: clamp
    // first. A take that never leaves full scale (most) is written as it is.
    std::vector<T> clamped(audio.data.size());
    std::transform(audio.data.begin(), audio.data.end(), clamped.begin(),
                   [](T v) { return std::clamp<T>(v, T(-1), T(1)); });
    file.write(clamped.data(), static_cast<sf_count_t>(frames));
  } else {
    file.write(audio.data.data(), static_cast<sf_count_t>(frames));
  }
  return file.finish(smpl_chunk);
}

// A channel-first take as 24-bit PCM, packed from its rows a block at a time
// into the bytes the interleaved path gives it: no interleaved copy, no
// clamped copy, and no pass of libsndfile's own over the samples.
int write_part_pcm24(const fs::path& part, const AudioBuffer<float>& audio, double sample_rate,
                     std::string_view smpl_chunk) {
  const std::size_t channels = audio.channels();
  check_wav_layout(channels, sample_rate);
  PartFile file(part, static_cast<int>(channels), sample_rate, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  constexpr std::size_t BLOCK = 4096;
  thread_local std::vector<unsigned char> packed;
  packed.resize(BLOCK * channels * 3);
  std::vector<const float*> rows(channels);
  for (std::size_t at = 0; at < audio.frames(); at += BLOCK) {
    const std::size_t n = std::min(BLOCK, audio.frames() - at);
    for (std::size_t c = 0; c < channels; ++c) rows[c] = audio.channel(c).data() + at;
    model::pack_pcm24_clamped(rows, n, packed.data());
    file.write_raw(packed.data(), static_cast<sf_count_t>(n * channels * 3));
  }
  return file.finish(smpl_chunk);
}

// The sampler chunk of a take: a root or loop it cannot store leaves the
// file without one, as a later embed would.
std::string take_smpl_chunk(const fs::path& absolute_filepath, double sample_rate, const Json& note,
                            const Json& loop_start, const Json& loop_end, const Json& loop_mode) {
  try {
    model::WavSamplerOptions options;
    options.loop_start = loop_start;
    options.loop_end = loop_end;
    options.loop_mode = loop_mode;
    return model::wav_smpl_chunk(note, static_cast<std::int64_t>(sample_rate), options);
  } catch (const std::exception& e) {
    log_raw("Error embedding WAV metadata into " + absolute_filepath.string() + ": " + e.what(), LogStream::Err);
  }
  return {};
}

// Writes the part with `write` (which returns its open descriptor), checks
// it, and names it or hands it to `durable`; on any failure nothing is left.
template <typename WritePart>
double write_verified(const fs::path& absolute_filepath, TakeSyncGroup* durable, WritePart write,
                      const std::function<void()>& on_complete = {}) {
  const double t0 = wall_seconds();
  fs::path part = absolute_filepath;
  if (!(durable && durable->in_place())) part += ".part";
  try {
    // The sampler chunk goes in with the audio: one write and one sync per
    // take.
    int fd = write(part);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) {
      ::close(fd);
      throw RuntimeError("WAV was not created or is empty: " + absolute_filepath.string());
    }
    if (on_complete) {
      try {
        on_complete();
      } catch (...) {
        ::close(fd);
        throw;
      }
    }
    if (durable) {
      durable->add(part, absolute_filepath, fd);
    } else {
      const int err = ::fsync(fd) != 0 ? errno : 0;
      if (::close(fd) != 0 && err == 0) throw_os_error(errno, part);
      if (err != 0) throw_os_error(err, part);
      if (::rename(part.c_str(), absolute_filepath.c_str()) != 0) throw_os_error(errno, absolute_filepath);
      fsync_dir(absolute_filepath.parent_path());
      if (::stat(absolute_filepath.c_str(), &st) != 0 || st.st_size == 0)
        throw RuntimeError("WAV was not created or is empty: " + absolute_filepath.string());
      release_claim_marker(absolute_filepath);
    }
  } catch (...) {
    discard_reserved_file(part);
    discard_reserved_file(absolute_filepath);
    throw;
  }
  return wall_seconds() - t0;
}

}  // namespace

TakeFileTimes& take_file_times() {
  static TakeFileTimes times;
  return times;
}

template <typename T>
model::SampleArray<std::int16_t> pcm16_for_write(const WavAudio<T>& audio_to_write, double sample_rate) {
  check_shape(audio_to_write);
  const std::size_t n = audio_to_write.data.size();
  std::vector<double> data(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(audio_to_write.data[i]);
    data[i] = std::isnan(v) ? 0.0 : std::isinf(v) ? (v > 0 ? 1.0 : -1.0) : v;
  }
  model::SampleArray<std::int16_t> out;
  out.shape = audio_to_write.shape;
  out.data.resize(n);

  bool on_grid = true;
  for (std::size_t i = 0; i < n && on_grid; ++i) {
    const double exact = data[i] * 32768.0;
    on_grid = exact == std::nearbyint(exact);
  }
  if (on_grid) {
    for (std::size_t i = 0; i < n; ++i)
      out.data[i] = static_cast<std::int16_t>(std::clamp(data[i] * 32768.0, -32768.0, 32767.0));
    return out;
  }

  const std::uint64_t seed = model::dither_seed(std::span<const double>(data), sample_rate);
  const std::vector<double> q = model::quantize_to_int(std::span<const double>(data), 16, true, seed, "tpdf");
  for (std::size_t i = 0; i < n; ++i) out.data[i] = static_cast<std::int16_t>(q[i]);

  if (audio_to_write.shape.size() == 2) {
    const std::size_t channels = audio_to_write.shape[1];
    for (std::size_t f = 0; f < audio_to_write.shape[0]; ++f) {
      const double* row = data.data() + f * channels;
      if (std::all_of(row, row + channels, [](double v) { return v == 0.0; }))
        std::fill_n(out.data.data() + f * channels, channels, std::int16_t{0});
    }
  } else {
    for (std::size_t i = 0; i < n; ++i)
      if (data[i] == 0.0) out.data[i] = 0;
  }
  return out;
}

// A take with a sample that is no number is refused, its claim with it:
// the writer would store it as a number of its own making.
template <typename T>
void refuse_nonfinite(const T* samples, std::size_t count) {
  std::int64_t bad = 0;
  for (std::size_t i = 0; i < count; ++i) bad += std::isfinite(static_cast<double>(samples[i])) ? 0 : 1;
  if (bad > 0)
    throw ValueError("the take holds " + std::to_string(bad) +
                     " sample(s) that are not numbers (NaN or infinity); nothing was written");
}

template <typename T>
double write_and_verify_wav(const fs::path& absolute_filepath, const WavAudio<T>& audio_to_write, double sample_rate,
                            const std::string& wav_subtype, const Json& note, const Json& loop_start,
                            const Json& loop_end, const Json& loop_mode, TakeSyncGroup* durable,
                            const std::function<void()>& on_complete) {
  return write_verified(
      absolute_filepath, durable,
      [&](const fs::path& part) {
        check_shape(audio_to_write);
        refuse_nonfinite(audio_to_write.data.data(), audio_to_write.data.size());
        const std::string smpl = take_smpl_chunk(absolute_filepath, sample_rate, note, loop_start, loop_end, loop_mode);
        return write_part(part, audio_to_write, sample_rate, wav_subtype, smpl);
      },
      on_complete);
}

bool writes_as_its_channels(const AudioBuffer<float>& audio) {
  return (audio.channels() == 1 || audio.channels() == 2) && audio.frames() > 2;
}

double write_and_verify_wav(const fs::path& absolute_filepath, const AudioBuffer<float>& audio, double sample_rate,
                            const std::string& wav_subtype, const Json& note, const Json& loop_start,
                            const Json& loop_end, const Json& loop_mode, TakeSyncGroup* durable,
                            const std::function<void()>& on_complete) {
  if (!writes_as_its_channels(audio))
    // Refused as an unusable shape is: its claim goes too.
    return write_verified(absolute_filepath, durable, [&](const fs::path&) -> int {
      throw ValueError("a take of " + std::to_string(audio.channels()) + " channel(s) and " +
                       std::to_string(audio.frames()) + " frames is not written as its channels");
    });
  if (wav_subtype != "PCM_24") {
    WavAudio<float> interleaved;
    interleaved.shape = {audio.frames(), audio.channels()};
    interleaved.data = audio.interleaved();
    return write_and_verify_wav(absolute_filepath, interleaved, sample_rate, wav_subtype, note, loop_start, loop_end,
                                loop_mode, durable, on_complete);
  }
  return write_verified(
      absolute_filepath, durable,
      [&](const fs::path& part) {
        refuse_nonfinite(audio.data(), audio.channels() * audio.frames());
        const std::string smpl = take_smpl_chunk(absolute_filepath, sample_rate, note, loop_start, loop_end, loop_mode);
        return write_part_pcm24(part, audio, sample_rate, smpl);
      },
      on_complete);
}

// ---- Durable takes ------------------------------------------------------------------

TakeSyncGroup::TakeSyncGroup(bool in_place) : in_place_(in_place), thread_([this] { run(); }) {}

TakeSyncGroup::~TakeSyncGroup() { (void)finish(); }

void TakeSyncGroup::add(const fs::path& part, const fs::path& target, int fd) {
  Entry entry{part, target, fd};
  if (in_place_) {
    // Its write-back starts now, so that the sync asked for at the end of
    // the run finds little left to wait for. The descriptor goes at once and
    // the sync opens the file again: a run of takes held open until their
    // sync would grow the process's descriptor table past 64, and the
    // open() that grows it, among the process's other threads, waits for
    // every CPU of the machine to pass a quiescent state (20 to 40 ms on a
    // busy one), with the render waiting behind its writer.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    struct stat st {};
    if (::fstat(fd, &st) != 0) entry.error = errno;
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    if (::close(fd) != 0 && entry.error == 0) entry.error = errno;
    entry.fd = -1;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) first_queued_at_ = std::chrono::steady_clock::now();
    queue_.push_back(std::move(entry));
    handed_[target] = Phase::Pending;
  }
  wake_.notify_one();
}

bool TakeSyncGroup::withdraw(const fs::path& target) noexcept {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!handed_.count(target)) return false;
    const auto queued =
        std::find_if(queue_.begin(), queue_.end(), [&target](const Entry& e) { return e.target == target; });
    if (queued != queue_.end()) {
      const Entry e = *queued;
      queue_.erase(queued);
      handed_.erase(target);
      asked_.erase(target);
      lock.unlock();
      committed_.notify_all();
      if (e.fd >= 0) ::close(e.fd);
      // In place the take was written under its name; else the name holds
      // the empty claim still.
      if (e.part != e.target) ::unlink(e.part.c_str());
      discard_reserved_file(e.target);
      return true;
    }
    // Taken for a commit: its outcome decides what is left to remove.
    committed_.wait(lock, [this, &target] { return !committing_ || handed_.at(target) != Phase::Pending; });
    const Phase phase = handed_.at(target);
    handed_.erase(target);
    lock.unlock();
    if (phase == Phase::Named) {
      ::unlink(target.c_str());
      release_claim_marker(target);
    } else {
      // Lost: its claim went with it, and the name may be another take's now.
      std::lock_guard<std::mutex> lost_lock(lost_mutex_);
      std::erase_if(lost_, [&target](const Lost& l) { return l.target == target; });
    }
    return true;
  } catch (...) {
    return false;
  }
}

void TakeSyncGroup::settle(const fs::path& target, Phase phase) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto h = handed_.find(target);
    if (h != handed_.end()) h->second = phase;
  } catch (...) {
  }
}

void TakeSyncGroup::commit_taken(std::vector<Entry>& group) noexcept {
  commit(group);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    committing_ = false;
  }
  committed_.notify_all();
}

std::vector<fs::path> TakeSyncGroup::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<fs::path> takes;
  for (const auto& [target, phase] : handed_)
    if (phase != Phase::Named) takes.push_back(target);
  return takes;
}

std::vector<TakeSyncGroup::Lost> TakeSyncGroup::wait_for(const std::vector<fs::path>& takes) noexcept {
  std::vector<Lost> lost;
  try {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (in_place_) {
        for (const fs::path& t : takes) {
          const auto h = handed_.find(t);
          if (h != handed_.end() && h->second == Phase::Pending) asked_.insert(t);
        }
      }
      // Someone waits: the takes gathering for a group go at once.
      ++waiting_;
      wake_.notify_one();
      committed_.wait(lock, [this, &takes] {
        return std::all_of(takes.begin(), takes.end(), [this](const fs::path& t) {
          const auto h = handed_.find(t);
          return h == handed_.end() || h->second != Phase::Pending;
        });
      });
      --waiting_;
      // Returned below: a later pending() does not name them again.
      for (const fs::path& t : takes) {
        const auto h = handed_.find(t);
        if (h != handed_.end() && h->second == Phase::Lost) handed_.erase(h);
      }
    }
    std::lock_guard<std::mutex> lost_lock(lost_mutex_);
    for (auto l = lost_.begin(); l != lost_.end();) {
      if (std::find(takes.begin(), takes.end(), l->target) == takes.end()) {
        ++l;
        continue;
      }
      lost.push_back(std::move(*l));
      l = lost_.erase(l);
    }
  } catch (...) {
  }
  return lost;
}

std::vector<TakeSyncGroup::Lost> TakeSyncGroup::finish() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::vector<Entry> rest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rest.swap(queue_);
    committing_ = !rest.empty();
  }
  // Added after the thread ended: committed here.
  if (!rest.empty()) commit_taken(rest);
  std::lock_guard<std::mutex> lock(lost_mutex_);
  return std::exchange(lost_, {});
}

bool TakeSyncGroup::asked_entry_queued() const {
  return std::any_of(queue_.begin(), queue_.end(), [this](const Entry& e) { return asked_.count(e.target) != 0; });
}

void TakeSyncGroup::run() {
  for (;;) {
    std::vector<Entry> group;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || (!queue_.empty() && (!in_place_ || asked_entry_queued())); });
      if (queue_.empty()) return;
      if (!in_place_) {
        // The takes handed over within a moment form one group: its folder
        // is synced once for all of them, where takes handed over one by one
        // would each have a folder sync (and a flush of the disk's cache) of
        // their own. Whoever waits, or the group's end, cuts it short.
        wake_.wait_until(lock, first_queued_at_ + GATHER_WINDOW,
                         [this] { return stopping_ || waiting_ > 0 || queue_.size() >= GATHER_TAKES; });
      }
      if (in_place_ && !stopping_) {
        // Only the takes someone waits for: a sync makes the file system
        // write the folder a take was made in, and the takes handed over
        // since are those of the run still rendering, whose writers create
        // files in that folder meanwhile and would wait for each write of it.
        auto asked = std::stable_partition(queue_.begin(), queue_.end(),
                                           [this](const Entry& e) { return asked_.count(e.target) != 0; });
        group.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(asked));
        queue_.erase(queue_.begin(), asked);
        for (const Entry& e : group) asked_.erase(e.target);
      } else {
        // Whatever arrived while the last group was syncing forms the next.
        group.swap(queue_);
        asked_.clear();
      }
      committing_ = true;
    }
    commit_taken(group);
  }
}

int TakeSyncGroup::sync_written_file(const Entry& e) noexcept {
  // fsync() makes the file's data durable through any descriptor of it; the
  // file is the one written when it is the same inode (the folder is the
  // run's alone, so nothing else should have taken the name).
  const int fd = ::open(e.target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  if (err == 0 && (st.st_dev != e.dev || st.st_ino != e.ino)) err = ESTALE;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

void TakeSyncGroup::sync_in_place(std::vector<Entry>& group) noexcept {
  // Their write-back started as they were handed over.
  for (const Entry& e : group) {
    int err = e.error != 0 ? e.error : sync_written_file(e);
    if (err == 0) {
      settle(e.target, Phase::Named);
      continue;
    }
    // Not durable: the file goes, and its take with it.
    ::unlink(e.target.c_str());
    report_lost(e.target, std::string("could not sync the take: ") + std::strerror(err));
    settle(e.target, Phase::Lost);
  }
}

void TakeSyncGroup::report_lost(const fs::path& target, const std::string& why) noexcept {
  log_raw("[SAMPLING WRITE ERROR] " + target.filename().string() + " could not be made durable: " + why,
          LogStream::Err);
  std::lock_guard<std::mutex> lock(lost_mutex_);
  lost_.push_back({target, why});
}

void TakeSyncGroup::commit(std::vector<Entry>& group) noexcept {
  const double t0 = wall_seconds();
  commit_group(group);
  take_file_times().sync_s += wall_seconds() - t0;
}

void TakeSyncGroup::commit_group(std::vector<Entry>& group) noexcept {
  if (in_place_) {
    sync_in_place(group);
    return;
  }
  std::string error;
  try {
    AtomicBatch batch(group.size() + 1);
    std::size_t adopted = 0;
    try {
      for (; adopted < group.size(); ++adopted)
        batch.adopt(group[adopted].target, group[adopted].part, group[adopted].fd);
    } catch (...) {
      for (std::size_t i = adopted; i < group.size(); ++i) {
        ::close(group[i].fd);
        ::unlink(group[i].part.c_str());
      }
      throw;
    }
    batch.commit();
  } catch (const std::exception& e) {
    error = e.what();
  }
  bool renamed_some = false;
  for (const Entry& e : group) {
    // A take is kept when its file took the name: a claim is empty until then.
    struct stat st {};
    const bool kept = ::lstat(e.target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    if (kept) {
      renamed_some = renamed_some || !error.empty();
      release_claim_marker(e.target);
      settle(e.target, Phase::Named);
      continue;
    }
    discard_unwritten_reservation(e.target);
    report_lost(e.target, error.empty() ? "WAV was not created or is empty: " + e.target.string() : error);
    settle(e.target, Phase::Lost);
  }
  // A failed group stopped before its folder sync.
  if (renamed_some && !group.empty()) fsync_dir(group.front().target.parent_path());
}

void drop_lost_takes(const std::vector<TakeSyncGroup::Lost>& lost, std::vector<Json>& regions,
                     std::vector<Json>& failed_jobs) {
  for (const auto& l : lost) {
    const std::string name = l.target.filename().string();
    std::erase_if(regions, [&name](const Json& r) {
      const Json* sample = find_key(r, "sample");
      return sample && sample->is_string() && fs::path(sample->get<std::string>()).filename() == name;
    });
    failed_jobs.push_back(Json{{"note", nullptr}, {"velocity", nullptr}, {"label", name}, {"error", l.error}});
  }
}

namespace {

// The file a take's region names, or null for a region that names none.
const Json* take_file_of(const Json& region) {
  const Json* path = find_key(region, "absolute_path");
  if (path == nullptr || !path->is_string()) path = find_key(region, "path");
  return path != nullptr && path->is_string() ? path : nullptr;
}

// Whether a region's take is on disk: no file named, or a regular file
// holding more than a header.
bool take_on_disk(const Json& region) {
  const Json* path = take_file_of(region);
  if (path == nullptr) return true;
  struct stat st {};
  return ::lstat(path->get_ref<const std::string&>().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 44;
}

// A file looked at takes some microseconds: handed out one at a time, the
// hand-over would cost as much.
constexpr std::size_t TAKES_LOOKED_AT_PER_TASK = 32;

}  // namespace

std::size_t drop_takes_not_on_disk(std::vector<Json>& regions, std::vector<Json>& failed_jobs) {
  const std::size_t before = regions.size();
  // A run's hundreds of files are looked at side by side; which takes go,
  // and the order their failures are told in, are the plain loop's.
  std::vector<char> on_disk(regions.size(), 1);
  ordered_parallel_chunked(
      regions.size(), TAKES_LOOKED_AT_PER_TASK, helper_threads(4),
      [&regions](std::size_t i) { return take_on_disk(regions[i]); },
      [&on_disk](std::size_t i, bool present) { on_disk[i] = present ? 1 : 0; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (on_disk[i] != 0) {
      if (kept != i) regions[kept] = std::move(regions[i]);
      ++kept;
      continue;
    }
    const Json& r = regions[i];
    const std::string file = take_file_of(r)->get<std::string>();
    failed_jobs.push_back(
        Json{{"note", value_default(r, "pitch_keycenter", nullptr)},
             {"velocity", value_default(r, "capture_velocity", nullptr)},
             {"label", fs::path(file).filename().string()},
             {"error", "the take was written but its file " + quoted(file) +
                           " is no longer on disk (its folder was removed or changed during the run)"}});
  }
  regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(kept), regions.end());
  return before - regions.size();
}

template model::SampleArray<std::int16_t> pcm16_for_write(const WavAudio<float>&, double);
template model::SampleArray<std::int16_t> pcm16_for_write(const WavAudio<double>&, double);
template double write_and_verify_wav(const fs::path&, const WavAudio<float>&, double, const std::string&, const Json&,
                                     const Json&, const Json&, const Json&, TakeSyncGroup*,
                                     const std::function<void()>&);
template double write_and_verify_wav(const fs::path&, const WavAudio<double>&, double, const std::string&, const Json&,
                                     const Json&, const Json&, const Json&, TakeSyncGroup*,
                                     const std::function<void()>&);

// ---- Write queue --------------------------------------------------------------------

WriterPool::WriterPool(int threads) {
  const int count = std::max(1, threads);
  for (int i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

WriterPool::~WriterPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::future<WriteOutcome> WriterPool::submit(std::function<WriteOutcome()> task) {
  std::packaged_task<WriteOutcome()> packaged(std::move(task));
  std::future<WriteOutcome> future = packaged.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) throw RuntimeError("writer pool is shutting down");
    queue_.push_back(std::move(packaged));
  }
  wake_.notify_one();
  return future;
}

void WriterPool::run() {
  for (;;) {
    std::packaged_task<WriteOutcome()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

double drain_one_pending_write(PendingWrites& pending_writes, Json& prof,
                               const std::function<void(const std::string&)>& perf_log,
                               std::vector<Json>& sample_info_list) {
  if (pending_writes.empty()) throw ValueError("no pending write to collect");
  PendingWrite entry = std::move(pending_writes.front());
  pending_writes.pop_front();
  WriteOutcome outcome = entry.task.get();
  if (outcome.withdrawn) return outcome.processing;
  sample_info_list.push_back(std::move(outcome.info));
  const Json* write_time = find_key(prof, "write_time");
  const Json* samples_written = find_key(prof, "samples_written");
  prof["write_time"] = (write_time && write_time->is_number() ? write_time->get<double>() : 0.0) + outcome.elapsed;
  prof["samples_written"] =
      (samples_written && samples_written->is_number() ? samples_written->get<std::int64_t>() : 0) + 1;
  const auto ms = static_cast<std::int64_t>(std::floor(outcome.elapsed * 1000.0));
  perf_detail(perf_log,
              "write wav ms " + std::to_string(ms) + " note=" + entry.label_name + " portion=" + entry.part_suffix);
  return outcome.processing;
}

}  // namespace qm::sampling
