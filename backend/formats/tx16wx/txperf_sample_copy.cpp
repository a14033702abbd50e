// The 16-bit copy of one drum sample, the summary of the reductions, and
// the two checks of the bundle folder against the kit's own files.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "common/errors.hpp"
#include "model/audio_io.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/txperf_export.hpp"
#include "model/audio_convert.hpp"
#include "model/cut_fade.hpp"
#include "model/dither.hpp"
#include "model/region_schema.hpp"
#include "model/sample_metadata.hpp"
#include "model/span_writer.hpp"

namespace qm::formats::tx16wx {

namespace {

namespace fs = std::filesystem;

using FileId = std::pair<dev_t, ino_t>;

// Device and inode name the file itself, and stat follows links, so a symlink or hard link
// compares equal to what it leads to. A path holding a NUL is refused because c_str() would end
// there and name something else.
std::optional<FileId> file_id(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// ".qm-txperf-<owner>-<name>.part" beside the destination.
fs::path part_path(const fs::path& destination) {
  // The part shares the destination's folder so that the closing rename stays on one file system.
  return destination.parent_path() /
         (".qm-txperf-" + process_stamp_tag(current_process_stamp()) + "-" + destination.filename().string() + ".part");
}

// The temporary's descriptor and path, removed unless published.
class PartFile {
 public:
  explicit PartFile(const fs::path& destination) : path_(part_path(destination)) {
    std::error_code ec;
    fs::remove(path_, ec);  // ours, from an earlier failed try in this process
    fd_ = create_exclusive(path_, 0644);
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!released_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

  // After a writer replaced the file by its path.
  void reopen() {
    ::close(fd_);
    // The old descriptor still refers to the replaced inode, so a later fchmod, futimens or fsync
    // would miss the file now at the path. Should the open fail, fd_ is negative and the
    // destructor skips the close but still removes the path.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(errno, path_);
  }

  // The written temporary, no longer removed here.
  PendingSample release() {
    const int fd = fd_;
    fd_ = -1;
    released_ = true;
    return PendingSample(path_, fd);
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool released_ = false;
};

// The root note's sampler chunk added to the temporary; the failure's text
// when that cannot be done.
std::optional<std::string> embed_root(PartFile& part, const Json& root_note, int rate, bool fresh_file) {
  if (root_note.is_null()) return std::nullopt;
  try {
    // A file just written here takes the chunk through its descriptor. For a byte copy the append
    // is tried first, and when it declines, the embedding works by path, after which the
    // descriptor has to be renewed.
    if (fresh_file) {
      model::append_wav_chunk(part.fd(), part.path(), model::wav_smpl_chunk(root_note, rate));
    } else if (!model::append_wav_sampler_metadata(part.path(), root_note)) {
      model::embed_wav_sampler_metadata(part.path(), root_note);
      part.reopen();
    }
  } catch (const std::exception& error) {
    // The failure is returned as text, not thrown, so the caller can still deliver the sample.
    return std::string(error.what());
  }
  return std::nullopt;
}

DrumSampleCopy byte_copy(const fs::path& source, const fs::path& destination, const Json& root_note, int rate) {
  if (model::same_file(source.string(), destination.string())) {
    throw OSError("refusing to copy " + quoted(source.string()) + " onto itself (" + quoted(destination.string()) +
                  ")");
  }
  // Taken before the copy, since reading the source may move its access time.
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) throw_os_error(errno, source);
  PartFile part(destination);
  copy_file_to_fd(source, part.fd(), part.path());
  std::optional<std::string> embed_error = embed_root(part, root_note, rate, false);
  // Mode and times come last: embedding writes to the part or replaces it, which would undo them.
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  if (::fchmod(part.fd(), st.st_mode & 07777) != 0) throw_os_error(errno, part.path());
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(part.fd(), times) != 0) throw_os_error(errno, part.path());
  return {nullptr, std::move(embed_error), part.release()};
}

// Frames [start, end) of the file, frames first, as 64-bit floats.
model::SampleArray<double> read_span(const fs::path& source, std::int64_t start, std::int64_t end, int& rate) {
  SF_INFO info{};
  SNDFILE* file = qm::model::open_sound_file(source, &info);
  if (file == nullptr)
    throw model::sound_file_error("Error opening " + quoted(source.string()) + ": " + sf_strerror(nullptr), nullptr,
                                  true);
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{file};
  rate = info.samplerate;
  const auto channels = static_cast<std::size_t>(info.channels);
  model::SampleArray<double> out;
  out.data.resize(static_cast<std::size_t>(end - start) * channels);
  if (start > 0 && sf_seek(file, start, SEEK_SET) < 0)
    throw model::sound_file_error("Error reading " + quoted(source.string()) + ": " + sf_strerror(file), file, true);
  const std::int64_t got = model::read_frames_delivered(file, out.data.data(), end - start, source);
  // Fewer frames may arrive than were asked for, so data and shape follow the delivered count:
  // 1000 stereo frames asked give room for 2000 values, and 900 delivered leave 1800.
  out.data.resize(static_cast<std::size_t>(got) * channels);
  out.shape = {static_cast<std::size_t>(got), channels};
  return out;
}

DrumSampleCopy write_pcm16(const AudioBuffer<std::int16_t>& samples, int rate, const fs::path& destination,
                           const Json& root_note, Json report) {
  PartFile part(destination);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(samples.channels());
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // SF_FALSE leaves the descriptor open after sf_close, since the chunk, the sync and the
  // publishing still need it.
  SNDFILE* file = sf_open_fd(part.fd(), SFM_WRITE, &info, SF_FALSE);
  if (file == nullptr)
    throw model::SoundFileError("Error opening " + quoted(part.path().string()) + ": " + sf_strerror(nullptr));
  std::vector<short> interleaved(samples.frames() * samples.channels());
  for (std::size_t c = 0; c < samples.channels(); ++c) {
    const auto row = samples.channel(c);
    for (std::size_t f = 0; f < samples.frames(); ++f) interleaved[f * samples.channels() + c] = row[f];
  }
  const auto frames = static_cast<sf_count_t>(samples.frames());
  const sf_count_t written = sf_writef_short(file, interleaved.data(), frames);
  // The text has to be fetched before sf_close frees the handle.
  const std::string error = written == frames ? std::string() : sf_strerror(file);
  // sf_close stands first in the test so that it runs even after a short write; its own failure
  // counts as a write error too.
  if (sf_close(file) != 0 || !error.empty())
    throw model::SoundFileError("Error writing " + quoted(part.path().string()) + ": " +
                                (error.empty() ? "close failed" : error));
  // Appended only once sf_close has finished the WAV and its header.
  std::optional<std::string> embed_error = embed_root(part, root_note, rate, true);
  return {std::move(report), std::move(embed_error), part.release()};
}

}  // namespace

// A negative fd_ marks an object that owns nothing, so the emptied source neither closes nor
// removes anything later.
PendingSample::PendingSample(PendingSample&& other) noexcept
    : tmp_(std::move(other.tmp_)), fd_(std::exchange(other.fd_, -1)) {}

PendingSample& PendingSample::operator=(PendingSample&& other) noexcept {
  if (this != &other) {
    drop();
    tmp_ = std::move(other.tmp_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PendingSample::~PendingSample() { drop(); }

void PendingSample::drop() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  fs::remove(tmp_, ec);
}

// Call once, on an object that still owns a part. From the exchange on, drop() does nothing, so
// each failure below has to remove the part itself; with a batch, descriptor and path pass to it
// and neither sync nor rename happens here.
void PendingSample::publish(const fs::path& destination, AtomicBatch* batch) {
  const int fd = std::exchange(fd_, -1);
  if (batch != nullptr) {
    batch->adopt(destination, tmp_, fd);
    return;
  }
  // The data is synced before the rename, so that after a crash the final name does not stand for
  // contents that never reached the disk.
  const bool synced = ::fsync(fd) == 0;
  // Kept because close may overwrite errno; when both calls fail, the sync's error is the one
  // thrown.
  const int sync_error = errno;
  if (::close(fd) != 0 || !synced) {
    const int error = synced ? errno : sync_error;
    std::error_code ec;
    fs::remove(tmp_, ec);
    throw_os_error(error, tmp_);
  }
  if (::rename(tmp_.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    std::error_code ec;
    fs::remove(tmp_, ec);
    throw_os_error(error, destination);
  }
  fsync_dir(destination.parent_path());
}

// Leaves the result in a temporary for the caller to publish. A source that is already 16-bit PCM
// and used from end to end is copied byte for byte; anything else is decoded to doubles, faded
// where it was cut, reduced to 16 bits and written anew.
DrumSampleCopy write_drum_sample(const std::string& source, const std::string& destination, const Json& trim,
                                 const Json& cut_fade, std::pair<int, int> transposition, const Json& root_note) {
  const model::SoundFileInfo info = model::sound_file_info(source);
  const std::int64_t frames = info.frames;
  model::FrameSpan span{0, frames};
  if (!trim.is_null()) {
    const Json& start = trim.is_array() && !trim.empty() ? trim[0] : Json(nullptr);
    const Json& end = trim.is_array() && trim.size() > 1 ? trim[1] : Json(nullptr);
    span = model::region_trim(Json{{"start", start}, {"end", end}}, frames);
  }
  // Judged on the resolved span, so a trim that covers all frames, say 0 to 48000 of 48000, still
  // counts as whole.
  const bool whole = span.first == 0 && span.second == frames;
  if (whole && info.subtype == "PCM_16") return byte_copy(source, destination, root_note, info.sample_rate);
  if (model::same_file(source, destination))
    throw ValueError("refusing to write the 16-bit copy over its own source: " + destination);
  int rate = 0;
  model::SampleArray<double> audio = read_span(source, span.first, span.second, rate);
  if (!whole) {
    const Json region = {{"cutFade", truthy(cut_fade)}};
    const model::FadeLengths fades = model::span_fades(&region, rate, span.first, span.second, frames, false);
    if (fades.first > 0 || fades.second > 0) audio = model::fade_span(std::move(audio), fades.first, fades.second);
  }
  const std::size_t channels = audio.channels();
  const std::size_t length = audio.frames();
  AudioBuffer<double> channel_first(channels, length);
  for (std::size_t c = 0; c < channels; ++c) {
    auto row = channel_first.channel(c);
    for (std::size_t f = 0; f < length; ++f) row[f] = audio.data[f * channels + c];
  }
  // Frees the interleaved copy before the reduction, so that a long sample is not held twice as
  // doubles.
  audio = {};
  model::Int16Result reduced =
      model::reduce_to_int16(channel_first, rate, Json(transposition.first), Json(transposition.second));
  channel_first = {};
  return write_pcm16(reduced.to_buffer(), rate, destination, root_note, std::move(reduced.report));
}

Json copy_drum_sample(const std::string& source, const std::string& destination, const Json& trim, const Json& cut_fade,
                      std::pair<int, int> transposition) {
  DrumSampleCopy copy = write_drum_sample(source, destination, trim, cut_fade, transposition, nullptr);
  copy.pending.publish(destination, nullptr);
  return std::move(copy.report);
}

std::optional<std::string> dither_summary(const Json& reports) {
  if (!reports.is_array() || reports.empty()) return std::nullopt;
  std::map<std::string, std::int64_t> by_name;
  std::int64_t exact = 0;
  std::int64_t clipped = 0;
  for (const Json& report : reports) {
    const Json* name = find_key(report, "dither");
    if (name != nullptr && truthy(*name)) {
      ++by_name[name->is_string() ? name->get<std::string>() : value_text(*name)];
    } else {
      ++exact;
    }
    const Json* clip = find_key(report, "clipped");
    if (clip != nullptr && truthy(*clip)) clipped += strict_int(*clip);
  }
  std::vector<std::pair<std::string, std::int64_t>> names(by_name.begin(), by_name.end());
  // The map hands the names over in alphabetical order and the stable sort keeps it among equal
  // counts: a 1, b 3, c 1 comes out as b x3, a x1, c x1.
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::int64_t dithered = 0;
  std::string listed;
  for (const auto& [name, count] : names) {
    dithered += count;
    listed += (listed.empty() ? "" : ", ") + name + " x" + std::to_string(count);
  }
  std::vector<std::string> parts;
  if (dithered != 0)
    parts.push_back(std::to_string(dithered) + " sample(s) reduced to 16-bit with dither (" + listed + ")");
  if (exact != 0) {
    parts.push_back(std::to_string(exact) +
                    " sample(s) converted to 16-bit without dither (already on the 16-bit grid)");
  }
  std::string line;
  for (const auto& part : parts) line += (line.empty() ? "" : "; ") + part;
  // The line cannot be empty here: at least one report was tallied, so one of the two parts is
  // present and the separator has something before it.
  if (clipped != 0) line += "; " + std::to_string(clipped) + " sample value(s) clipped at full scale";
  return line + ".";
}

// Two tests, since either alone misses cases: the real path finds sources lying under the folder,
// and file identity finds a source elsewhere that is hard-linked to a target.
std::vector<std::string> sources_inside_bundle(const std::vector<std::string>& sources, const std::string& bundle_dir,
                                               const std::vector<std::string>& targets) {
  std::string key = real_path(bundle_dir);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  std::vector<FileId> target_ids;
  for (const std::string& target : targets)
    if (auto id = file_id(target)) target_ids.push_back(*id);
  std::vector<std::string> inside;
  for (const std::string& source : sources) {
    const std::string real = real_path(source);
    // The slash after the prefix keeps a sibling out: for /a/kit, /a/kit/x.wav counts, but
    // /a/kit2/x.wav has a 2 at position 6. The folder itself is too short to count.
    if (real.size() > key.size() + 1 && real.compare(0, key.size(), key) == 0 && real[key.size()] == '/') {
      inside.push_back(source);
      continue;
    }
    const std::optional<FileId> id = file_id(source);
    if (id && std::find(target_ids.begin(), target_ids.end(), *id) != target_ids.end()) inside.push_back(source);
  }
  return inside;
}

// All source identities are gathered before any target is judged, because one cell's target may be
// another cell's source.
std::vector<std::string> targets_over_linked_sources(const std::vector<std::pair<PlanKey, std::string>>& sample_plan,
                                                     const std::string& bundle_dir,
                                                     const std::set<std::string>& linked_paths) {
  std::vector<FileId> source_ids;
  for (const auto& [key, target] : sample_plan)
    if (auto id = file_id(plan_source(key))) source_ids.push_back(*id);
  for (const std::string& linked : linked_paths)
    if (auto id = file_id(linked)) source_ids.push_back(*id);
  std::set<std::string> clashes;
  for (const auto& [key, target] : sample_plan) {
    const std::optional<FileId> target_id = file_id(path_join(bundle_dir, target));
    if (!target_id || std::find(source_ids.begin(), source_ids.end(), *target_id) == source_ids.end()) continue;
    // A cell whose target is its own source is let through when it is untrimmed or its trim
    // resolves to the whole file, the same region_trim rule that write_drum_sample applies. A real
    // trim would shorten the source, so it clashes.
    if (target_id == file_id(plan_source(key))) {
      if (!key.trimmed) continue;
      try {
        const std::int64_t frames = model::sound_file_info(plan_source(key)).frames;
        const Json trim = {{"start", key.start ? Json(*key.start) : Json(nullptr)},
                           {"end", key.end ? Json(*key.end) : Json(nullptr)}};
        if (model::region_trim(trim, frames) == model::FrameSpan{0, frames}) continue;
      } catch (const std::exception&) {
        // An unreadable source over its own target clashes.
      }
    }
    clashes.insert(last_component(target));
  }
  return {clashes.begin(), clashes.end()};
}

}  // namespace qm::formats::tx16wx
