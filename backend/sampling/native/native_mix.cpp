// Layer mixing of native sessions: each item's slot renders summed (offset
// and gain per slot) into its main file, then one common gain over all mixes
// so the loudest stays under the headroom ceiling.
#include "sampling/native/native_mix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <sndfile.h>

#include "common/files.hpp"
#include "common/numeric.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace qm::sampling {

namespace {

// Bounds the float copy made while writing: a long mix is converted 65536 frames at a time and not
// as a whole.
constexpr std::size_t WRITE_BLOCK_FRAMES = 1 << 16;

// Lies in the same directory as the final file, because a rename can replace a file in one step
// only within one file system.
std::string temporary_path(const SamplingSession& session, const std::string& name) {
  return path_join(session.render_dir, "." + name + ".tmp");
}

// The plan index of a request, or nullopt when it names no item of the session.
std::optional<std::int64_t> plan_index(const SamplingSession& session, const Json& index) {
  if (!index.is_number_integer()) return std::nullopt;
  // A larger unsigned value would not fit the signed index and could turn into a negative one.
  if (index.is_number_unsigned() && index.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  const std::int64_t i = index.get<std::int64_t>();
  if (session.item_files.count(i) == 0) return std::nullopt;
  return i;
}

double peak_of(const std::vector<double>& data) {
  double peak = 0.0;
  for (double v : data) peak = nan_max(peak, std::fabs(v));
  return peak;
}

// One slot's share of a mix: the offset counts frames, the gain is a linear factor, and the render
// is opened and checked but its samples are not yet read.
struct Layer {
  std::int64_t slot;
  std::int64_t offset;
  double gain;
  CheckedRender render;
};

}  // namespace

// Turns decibels into a linear peak: -20 dB would be 0.1 and 0 dB would be 1.
double headroom_ceiling() { return std::pow(10.0, HEADROOM_CEILING_DB / 20.0); }

// Takes interleaved samples and needs at least one channel, since it divides by that count. The
// returned file is complete and synced, and the caller must either commit or unlink it. On a
// failed write the temporary is removed here.
std::string write_float_wav_temporary(const SamplingSession& session, const std::string& name,
                                      const std::vector<double>& frames, int channels) {
  resolved_path(session, Json(name));  // the name's own refusal comes first
  const std::string tmp = temporary_path(session, name);
  // O_TRUNC reuses a temporary left by an earlier run, and O_NOFOLLOW refuses to write through a
  // symbolic link of that name.
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw_os_error(errno, tmp);
  // Does not return: it closes the descriptor, removes the temporary and throws. An open sound
  // file must be closed before it is called.
  const auto fail = [&](const std::string& why) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw OSError("Could not write " + quoted(tmp) + ": " + why);
  };
  SF_INFO info{};
  info.samplerate = static_cast<int>(session.sample_rate);
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  // SF_FALSE leaves the descriptor open when the sound file closes, because the fsync below still
  // needs it.
  SNDFILE* snd = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (snd == nullptr) fail(sf_strerror(nullptr));
  const auto ch = static_cast<std::size_t>(channels);
  const std::size_t total = frames.size() / ch;
  std::vector<float> block;
  for (std::size_t start = 0; start < total; start += WRITE_BLOCK_FRAMES) {
    const std::size_t n = std::min(WRITE_BLOCK_FRAMES, total - start);
    block.resize(n * ch);
    for (std::size_t i = 0; i < n * ch; ++i) block[i] = static_cast<float>(frames[start * ch + i]);
    if (sf_writef_float(snd, block.data(), static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n)) {
      // The text is copied before the close, since the sound file handle is no longer valid after
      // it.
      const std::string why = sf_strerror(snd);
      sf_close(snd);
      fail(why);
    }
  }
  // Closing completes the WAV header, so it has to come before the fsync.
  if (sf_close(snd) != 0) fail("the sound file could not be closed");
  if (::fsync(fd) != 0) fail(std::strerror(errno));
  ::close(fd);
  return tmp;
}

// The rename replaces the target in one step, so a reader opening it finds either the old or the
// new content. A failed rename removes the temporary.
void commit_temporary(const SamplingSession& session, const std::string& temporary, const std::string& name) {
  const std::string target = resolved_path(session, Json(name));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    throw_os_error(code, target);
  }
  // Syncing the directory makes the rename itself last through a power loss, not just the file's
  // content.
  fsync_dir(session.render_dir);
}

void atomic_float_wav(const SamplingSession& session, const std::string& name, const std::vector<double>& frames,
                      int channels) {
  commit_temporary(session, write_float_wav_temporary(session, name, frames, channels), name);
}

// Works under the session lock from the first check to the last count, so two callers cannot mix
// one item at the same time. Session state changes only after the mix has been written.
Json mix_item(SamplingSession& session, const Json& index) {
  std::lock_guard lock(session.mutex);
  if (session.slots.empty()) throw SamplingSessionError("This session does not layer several plug-ins.");
  const auto i = plan_index(session, index);
  if (!i) throw SamplingSessionError("Unknown render item: " + value_text(index));
  // Mixing overwrites the main file and removes other slot renders, so a second pass would no
  // longer find the same inputs.
  if (session.mixed.count(*i)) throw SamplingSessionError("Render item " + std::to_string(*i) + " was already mixed.");
  const std::string main_file = session.item_files.at(*i);
  const auto [note, velocity, rr] = session.item_keys.at(*i);
  const auto channels = static_cast<std::size_t>(session.channels);

  // Every slot checked and sized from its header before any layer is read.
  std::vector<Layer> layers;
  std::int64_t length = 0;
  for (const auto& [slot_text, settings] : session.slots.items()) {
    const std::int64_t slot = std::stoll(slot_text);
    const std::string file = slot_ticket(main_file, slot);
    try {
      CheckedRender render =
          open_checked_render(session, Json{{"file", file}}, session.sample_rate, session.channels, note, velocity, rr);
      // An offset of 10 ms at 48000 Hz is 480 frames.
      const auto offset = static_cast<std::int64_t>(
          round_half_even(settings.at("offset_ms").get<double>() * static_cast<double>(session.sample_rate) / 1000.0));
      // A gain of 0 dB is the factor 1, and -20 dB is 0.1.
      const double gain = std::pow(10.0, settings.at("gain_db").get<double>() / 20.0);
      // The mix lasts until its latest layer ends: 48000 frames starting at 480 need 48480.
      length = std::max(length, offset + render.frames());
      layers.push_back({slot, offset, gain, std::move(render)});
    } catch (const SamplingSessionError& e) {
      throw SamplingSessionError("Slot " + std::to_string(slot) + ": " + e.what());
    }
  }

  // One layer in memory at a time, added into the mix.
  std::vector<double> mix(static_cast<std::size_t>(length) * channels, 0.0);
  Json silent_slots = Json::array();
  for (auto& layer : layers) {
    double layer_peak = 0.0;
    const auto audio = layer.render.read(&layer_peak);
    // Judged on the samples before the gain, so a slot that is merely turned down does not count
    // as silent.
    if (is_silent_peak(layer_peak)) silent_slots.push_back(layer.slot);
    double* out = mix.data() + static_cast<std::size_t>(layer.offset) * channels;
    // The mix was sized from the headers, so the copy is limited to the room left behind the
    // offset.
    const std::size_t n = std::min(audio.data.size(), mix.size() - static_cast<std::size_t>(layer.offset) * channels);
    for (std::size_t k = 0; k < n; ++k) out[k] += static_cast<double>(audio.data[k]) * layer.gain;
  }
  const double peak = peak_of(mix);
  // The sum may exceed 1.0; float samples hold that without clipping, and finalize_mix() lowers it
  // later. The other slot files are removed only after this write, so a failure here leaves them
  // for another attempt.
  atomic_float_wav(session, main_file, mix, static_cast<int>(channels));
  for (const auto& layer : layers) {
    if (layer.slot == 1) continue;
    try {
      ::unlink(resolved_path(session, Json(slot_ticket(main_file, layer.slot))).c_str());
    } catch (const SamplingSessionError&) {
    }
  }
  session.mixed.insert(*i);
  session.mix_peak = keep_max(session.mix_peak, peak);
  // Counts items per slot; refuse_unfinished_mix() compares these counts with the number of items.
  for (const auto& s : silent_slots) session.slot_silent[s.get<std::int64_t>()] += 1;
  return Json{{"peak", peak}, {"silent_slots", silent_slots}};
}

namespace {

// Expects the caller to hold the session lock. Checks for unmixed items first, because the silence
// counts say something about a slot only once every item has been mixed.
void refuse_unfinished_mix(const SamplingSession& session, std::int64_t total) {
  std::vector<std::int64_t> unmixed;
  for (const auto& [index, _] : session.item_files) {
    if (!session.mixed.count(index)) unmixed.push_back(index);
  }
  if (!unmixed.empty()) {
    throw SamplingSessionError(std::to_string(unmixed.size()) +
                               " render item(s) were not mixed from their plug-in slots (first: item " +
                               std::to_string(unmixed.front()) + ").");
  }
  std::vector<std::int64_t> dead;
  if (total > 0) {
    for (const auto& [slot_text, _] : session.slots.items()) {
      const std::int64_t slot = std::stoll(slot_text);
      auto it = session.slot_silent.find(slot);
      // A slot is dead only if it was silent in all items: 11 silent items out of 12 pass here and
      // show up in the report.
      if (it != session.slot_silent.end() && it->second == total) dead.push_back(slot);
    }
  }
  // The refusal names slots that failed beside others that sounded; when all slots were silent
  // this check does not throw.
  if (!dead.empty() && dead.size() < session.slots.size()) {
    std::string names;
    for (auto slot : dead) names += (names.empty() ? "Slot " : ", Slot ") + std::to_string(slot);
    throw SamplingSessionError(names + " produced no sound in any note. Mute it or check its patch, then run again.");
  }
}

// Every main file scaled into its temporary first; only when all were
// written are they renamed, so a failure leaves every file as it was and a
// retry never lowers a file twice.
void apply_common_gain(const SamplingSession& session, double factor) {
  std::vector<std::pair<std::string, std::string>> written;  // temporary, name
  try {
    for (const auto& [index, name] : session.item_files) {
      const auto audio = read_render_file(session, name);
      std::vector<double> scaled(audio.data.size());
      for (std::size_t k = 0; k < scaled.size(); ++k) scaled[k] = static_cast<double>(audio.data[k]) * factor;
      // A write that fails removes its own temporary, so the list holds complete files only and
      // the handler below can unlink each of them.
      written.emplace_back(write_float_wav_temporary(session, name, scaled, static_cast<int>(audio.channels())), name);
    }
  } catch (...) {
    for (const auto& [tmp, _] : written) ::unlink(tmp.c_str());
    throw;
  }
  for (std::size_t k = 0; k < written.size(); ++k) {
    try {
      commit_temporary(session, written[k].first, written[k].second);
    } catch (...) {
      // commit_temporary() removes its own temporary when the rename fails, so the clean-up starts
      // with the one after it.
      for (std::size_t j = k + 1; j < written.size(); ++j) ::unlink(written[j].first.c_str());
      throw;
    }
  }
}

}  // namespace

// Finishes the session once and keeps the report; later calls return the same one. A session
// without slots has nothing to mix and gets an empty object.
Json finalize_mix(SamplingSession& session) {
  std::lock_guard lock(session.mutex);
  if (session.slots.empty()) return Json::object();
  // Returning here keeps the common gain from being applied to the files a second time.
  if (session.mix_report) return *session.mix_report;
  const auto total = static_cast<std::int64_t>(session.item_files.size());
  refuse_unfinished_mix(session, total);
  const double ceiling = headroom_ceiling();
  double factor = 1.0;
  if (session.mix_peak > ceiling) {
    // One factor for all items keeps their loudness relative to each other: a peak of 2.0 under a
    // ceiling of 0.5 would scale every file by 0.25. Mixes already under the ceiling are never
    // raised.
    factor = ceiling / session.mix_peak;
    apply_common_gain(session, factor);
  }
  Json silence = Json::array();
  for (const auto& [slot_text, _] : session.slots.items()) {
    const std::int64_t slot = std::stoll(slot_text);
    auto it = session.slot_silent.find(slot);
    // Only slots with at least one silent item are listed.
    if (it == session.slot_silent.end() || it->second <= 0) continue;
    silence.push_back(Json{{"slot", slot}, {"silent_items", it->second}, {"total_items", total}});
  }
  // Stored after the gain step, so an exception there leaves the session without a report.
  session.mix_report = Json{{"headroom_factor", factor}, {"slot_silence", silence}};
  return *session.mix_report;
}

// Needs both the item's mix and the final report, because finalize_mix() may still rewrite the
// file with the common gain.
std::string mixed_render_path(SamplingSession& session, const Json& index) {
  std::lock_guard lock(session.mutex);
  const auto i = plan_index(session, index);
  if (!i || !session.mixed.count(*i)) throw SamplingSessionError("That render is not available.");
  if (!session.mix_report) throw SamplingSessionError("Finalize the session before listening to it.");
  return resolved_path(session, Json(session.item_files.at(*i)));
}

}  // namespace qm::sampling
