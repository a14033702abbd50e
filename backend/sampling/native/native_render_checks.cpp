// The checks every render of an outside renderer passes before it is mixed,
// replayed or turned into samples: the name stays inside the session's
// render folder, the file is what the session expects, ambience takes match
// their dry render.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include <sndfile.h>

#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "sampling/native/native_sampling_session.hpp"

namespace qm::sampling {

namespace {

// Frames read per call once the header's count has been read; a header that
// claims more than this up front is not trusted with one allocation.
constexpr sf_count_t READ_BLOCK_FRAMES = 1 << 16;
constexpr sf_count_t TRUSTED_HEADER_FRAMES = 1 << 25;
// Frames per block of a peak scan that keeps no samples.
constexpr sf_count_t SCAN_BLOCK_FRAMES = 1 << 13;

std::string key_text(std::int64_t note, std::int64_t velocity, std::int64_t round_robin) {
  return "note " + std::to_string(note) + " velocity " + std::to_string(velocity) + " round robin " +
         std::to_string(round_robin);
}

class SoundFile {
 public:
  explicit SoundFile(SNDFILE* f) : f_(f) {}
  ~SoundFile() {
    if (f_ != nullptr) sf_close(f_);
  }
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;
  SNDFILE* get() const { return f_; }

 private:
  SNDFILE* f_;
};

[[noreturn]] void unreadable(const std::string& shown, const std::string& error) {
  throw SamplingSessionError("Unreadable render " + shown + ": " + error);
}

// Opens the checked name on the render folder itself, never following a
// link at the last step: a file swapped for a link after the checks is
// refused instead of read.
int open_confined(const std::string& root, const std::string& path, const std::string& shown) {
  const int dir_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) unreadable(shown, std::strerror(errno));
  UniqueFd dir(dir_fd);
  const std::string leaf = last_component(path);
  const int fd = ::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) unreadable(shown, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    unreadable(shown, "not a regular file");
  }
  return fd;
}

// The largest magnitude as the largest bit pattern with the sign cleared, a
// signed maximum that vectorises with the baseline instruction set; a NaN's
// pattern lies above infinity's, so it wins as an array maximum lets it.
// Every render is scanned once per check: the wider units run it where the
// processor has them.
__attribute__((target_clones("avx2", "default"))) std::int32_t peak_bits(const float* data, std::size_t n,
                                                                         std::int32_t top) {
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t bits;
    std::memcpy(&bits, &data[i], sizeof bits);
    bits &= 0x7fffffff;
    top = bits > top ? bits : top;
  }
  return top;
}

double peak_value(std::int32_t top) {
  if (top > 0x7f800000) return std::nan("");
  float peak;
  std::memcpy(&peak, &top, sizeof peak);
  return static_cast<double>(peak);
}

std::vector<float> read_all_frames(SNDFILE* snd, sf_count_t header_frames, int channels, double* peak) {
  std::vector<float> data;
  const auto ch = static_cast<std::size_t>(channels);
  sf_count_t block = std::min(header_frames, TRUSTED_HEADER_FRAMES);
  std::size_t used = 0;
  while (true) {
    data.resize(used + static_cast<std::size_t>(block) * ch);
    const sf_count_t got = sf_readf_float(snd, data.data() + used, block);
    if (got < 0 || sf_error(snd) != SF_ERR_NO_ERROR) {
      throw RuntimeError(std::string("Error reading render samples: ") + sf_strerror(snd));
    }
    used += static_cast<std::size_t>(got) * ch;
    // libsndfile never reads past the frame count of the header.
    if (got < block || static_cast<sf_count_t>(used / ch) >= header_frames) break;
    block = READ_BLOCK_FRAMES;
  }
  data.resize(used);
  if (peak != nullptr) *peak = peak_value(peak_bits(data.data(), data.size(), 0));
  return data;
}

}  // namespace

ItemKey item_key(const Json& item) {
  const Json* note = find_key(item, "note");
  const Json* velocity = find_key(item, "velocity");
  if (note == nullptr) throw KeyError("'note'");
  if (velocity == nullptr) throw KeyError("'velocity'");
  const Json* rr = find_key(item, "round_robin");
  return {strict_int(*note), strict_int(*velocity), rr == nullptr ? 0 : strict_int(*rr)};
}

std::string resolved_path(const SamplingSession& session, const Json& name) {
  const auto refuse = [&] { throw SamplingSessionError("Invalid render file name: " + value_repr(name)); };
  if (!name.is_string() || !is_safe_render_name(name.get_ref<const std::string&>())) refuse();
  const std::string path = real_path(path_join(session.render_dir, name.get_ref<const std::string&>()));
  const std::string root = real_path(session.render_dir);
  if (parent_folder(path) != root) refuse();
  return path;
}

struct CheckedRender::State {
  std::unique_ptr<UniqueFd> fd;
  std::unique_ptr<SoundFile> snd;
  SF_INFO info{};
};

CheckedRender::CheckedRender(std::unique_ptr<State> state) : state_(std::move(state)) {}
CheckedRender::CheckedRender(CheckedRender&&) noexcept = default;
CheckedRender& CheckedRender::operator=(CheckedRender&&) noexcept = default;
CheckedRender::~CheckedRender() = default;

std::int64_t CheckedRender::frames() const { return state_->info.frames; }
int CheckedRender::channels() const { return state_->info.channels; }

double CheckedRender::scan_peak(std::int64_t* frames_read) {
  // One block per thread, small enough to stay in cache between the read
  // and the scan; the whole file is never held.
  thread_local std::vector<float> block;
  const auto ch = static_cast<std::size_t>(state_->info.channels);
  block.resize(static_cast<std::size_t>(SCAN_BLOCK_FRAMES) * ch);
  SNDFILE* snd = state_->snd->get();
  std::int32_t top = 0;
  std::int64_t total = 0;
  while (true) {
    const sf_count_t got = sf_readf_float(snd, block.data(), SCAN_BLOCK_FRAMES);
    if (got < 0 || sf_error(snd) != SF_ERR_NO_ERROR) {
      throw RuntimeError(std::string("Error reading render samples: ") + sf_strerror(snd));
    }
    top = peak_bits(block.data(), static_cast<std::size_t>(got) * ch, top);
    total += got;
    if (got < SCAN_BLOCK_FRAMES) break;
  }
  if (frames_read != nullptr) *frames_read = total;
  return peak_value(top);
}

model::SampleArray<float> CheckedRender::read(double* peak) {
  model::SampleArray<float> out;
  out.data = read_all_frames(state_->snd->get(), state_->info.frames, state_->info.channels, peak);
  const auto ch = static_cast<std::size_t>(state_->info.channels);
  out.shape = {out.data.size() / ch, ch};
  return out;
}

namespace {

// Opens a render by its checked name; nullptr with the library's complaint
// in `error` when libsndfile cannot read it.
std::unique_ptr<CheckedRender::State> open_render_state(const SamplingSession& session, const std::string& path,
                                                        const std::string& shown) {
  auto state = std::make_unique<CheckedRender::State>();
  state->fd = std::make_unique<UniqueFd>(open_confined(real_path(session.render_dir), path, shown));
  state->snd = std::make_unique<SoundFile>(sf_open_fd(state->fd->get(), SFM_READ, &state->info, SF_FALSE));
  if (state->snd->get() == nullptr) unreadable(shown, sf_strerror(nullptr));
  return state;
}

}  // namespace

CheckedRender open_checked_render(const SamplingSession& session, const Json& item, std::int64_t sample_rate,
                                  std::int64_t channels, std::int64_t note, std::int64_t velocity,
                                  std::int64_t round_robin) {
  const Json* file = find_key(item, "file");
  const Json name = file == nullptr ? Json(nullptr) : *file;
  const std::string path = resolved_path(session, name);
  const std::string shown = quoted(name.get_ref<const std::string&>());
  if (!is_regular_file_follow(path)) {
    throw SamplingSessionError("Missing render for " + key_text(note, velocity, round_robin) + ".");
  }
  auto state = open_render_state(session, path, shown);
  const SF_INFO& info = state->info;
  if (static_cast<std::int64_t>(info.samplerate) != sample_rate) {
    throw SamplingSessionError("Render " + shown + " has sample rate " + std::to_string(info.samplerate) +
                               ", expected " + std::to_string(sample_rate) + ".");
  }
  if (static_cast<std::int64_t>(info.channels) != channels) {
    throw SamplingSessionError("Render " + shown + " has " + std::to_string(info.channels) + " channel(s), expected " +
                               std::to_string(channels) + ".");
  }
  if (info.frames <= 0) throw SamplingSessionError("Render " + shown + " contains no frames.");
  return CheckedRender(std::move(state));
}

model::SampleArray<float> checked_render_audio(const SamplingSession& session, const Json& item,
                                               std::int64_t sample_rate, std::int64_t channels, std::int64_t note,
                                               std::int64_t velocity, std::int64_t round_robin, double* peak) {
  return open_checked_render(session, item, sample_rate, channels, note, velocity, round_robin).read(peak);
}

model::SampleArray<float> read_render_file(const SamplingSession& session, const std::string& name) {
  const std::string path = resolved_path(session, Json(name));
  CheckedRender render(open_render_state(session, path, quoted(name)));
  return render.read();
}

double render_peak(const model::SampleArray<float>& audio) {
  return peak_value(peak_bits(audio.data.data(), audio.data.size(), 0));
}

Json checked_ambience(const SamplingSession& session, const Json& item, const model::SampleArray<float>& dry,
                      std::int64_t sample_rate, std::int64_t channels, std::int64_t note, std::int64_t velocity,
                      std::int64_t round_robin, Json* silent_ambience) {
  return checked_ambience(session, item, static_cast<std::int64_t>(dry.frames()), sample_rate, channels, note, velocity,
                          round_robin, silent_ambience);
}

Json checked_ambience(const SamplingSession& session, const Json& item, std::int64_t dry_frames,
                      std::int64_t sample_rate, std::int64_t channels, std::int64_t note, std::int64_t velocity,
                      std::int64_t round_robin, Json* silent_ambience) {
  const Json* file = find_key(item, "file");
  const std::string main_name = (file != nullptr && file->is_string()) ? file->get<std::string>() : std::string();
  const std::string name = ambience_ticket(main_name);
  const Json* given = find_key(item, "ambience_file");
  if (given == nullptr || !given->is_string() || given->get_ref<const std::string&>() != name) {
    throw SamplingSessionError("Missing ambience render for " + key_text(note, velocity, round_robin) + ".");
  }
  std::int64_t frames = 0;
  const double peak =
      open_checked_render(session, Json{{"file", name}}, sample_rate, channels, note, velocity, round_robin)
          .scan_peak(&frames);
  if (frames != dry_frames) {
    throw SamplingSessionError("Ambience render for " + key_text(note, velocity, round_robin) + " has " +
                               std::to_string(frames) + " frames, its dry render " + std::to_string(dry_frames) + ".");
  }
  if (is_silent_peak(peak)) {
    if (silent_ambience != nullptr) silent_ambience->push_back(key_json({note, velocity, round_robin}));
    return Json::object();
  }
  return Json{{"ambience_path", resolved_path(session, Json(name))}};
}

}  // namespace qm::sampling
