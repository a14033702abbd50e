#include "formats/x7l/x7l_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/numeric.hpp"
#include "common/ordered_parallel.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/x7l/x7l_values.hpp"
#include "formats/x7l/x7l_voices.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::formats::x7l {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDefaultRate = 44100;
// Files that become visible together share their syncs, whichever
// waveforms they belong to: a group costs the journal two commits (the
// files', then the folder's) however many it holds. Each pending file keeps
// its descriptor open until then, which bounds the group.
constexpr std::size_t kCommitGroup = 256;
// The reads of an existing file that is compared with an image.
constexpr std::size_t kCompareBlock = std::size_t{1} << 20;

std::uint32_t u32_field(std::int64_t value, const char* what) {
  if (value < 0 || value > std::int64_t{UINT32_MAX}) {
    throw qm::ValueError(fmt::format("{} {} does not fit a WAV header field", what, value));
  }
  return static_cast<std::uint32_t>(value);
}

// Little-endian fields laid into a buffer sized beforehand.
struct Cursor {
  char* at;
  void u16(std::uint32_t v) {
    at[0] = char(v & 0xFF);
    at[1] = char((v >> 8) & 0xFF);
    at += 2;
  }
  void u32(std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void text(std::string_view t) {
    std::memcpy(at, t.data(), t.size());
    at += t.size();
  }
};

// 10^9 / rate rounded half to even, in integers.
std::uint32_t sample_period(std::uint32_t rate) {
  const std::uint64_t q = 1000000000ULL / rate, r = 1000000000ULL % rate;
  const bool up = 2 * r > rate || (2 * r == rate && q % 2 == 1);
  return static_cast<std::uint32_t>(q + (up ? 1 : 0));
}

// The frames that every channel holds whole.
std::size_t frame_count(const std::vector<std::string>& blobs) {
  if (blobs.empty()) return 0;
  std::size_t frames = SIZE_MAX;
  for (const auto& b : blobs) frames = std::min(frames, b.size() / 2);
  return frames;
}

// The channels' samples interleaved frame by frame at `dst`, each sample
// moved as its two stored bytes.
void interleave(char* dst, const std::vector<std::string>& blobs, std::size_t frames) {
  const std::size_t c = blobs.size();
  if (c == 1) {
    std::memcpy(dst, blobs[0].data(), frames * 2);
    return;
  }
  if (c == 2) {
    const char* l = blobs[0].data();
    const char* r = blobs[1].data();
    if constexpr (std::endian::native == std::endian::little) {
      // A frame put together in a register and stored at once: the same
      // four bytes, in a loop the compiler vectorises.
      for (std::size_t i = 0; i < frames; ++i) {
        std::uint16_t left = 0, right = 0;
        std::memcpy(&left, l + 2 * i, 2);
        std::memcpy(&right, r + 2 * i, 2);
        const std::uint32_t frame = std::uint32_t{left} | (std::uint32_t{right} << 16);
        std::memcpy(dst + 4 * i, &frame, 4);
      }
      return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
      std::memcpy(dst + 4 * i, l + 2 * i, 2);
      std::memcpy(dst + 4 * i + 2, r + 2 * i, 2);
    }
    return;
  }
  for (std::size_t ch = 0; ch < c; ++ch) {
    const char* src = blobs[ch].data();
    for (std::size_t i = 0; i < frames; ++i) std::memcpy(dst + (i * c + ch) * 2, src + 2 * i, 2);
  }
}

std::int64_t int_field(const qm::Json& record, const char* key) { return qm::strict_int(record.at(key)); }

void make_dirs(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) qm::throw_os_error(ec.value(), folder);
}

// The first extraction into a folder in this process removes what a killed
// import's writers left there; later ones do not list the folder again.
void sweep_once(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!swept.insert(folder).second) return;
  }
  qm::sweep_stale_temporaries(folder);
}

void write_all(int fd, const fs::path& path, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      qm::throw_os_error(errno, path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether the regular file at `path` holds exactly `image`, compared in
// blocks after the size; false for anything else and on any error. `block`
// is the reused room for one block.
bool same_bytes(const std::string& path, std::string_view image, std::string& block) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) == image.size();
  if (same && block.size() != kCompareBlock) block.resize(kCompareBlock);
  std::size_t done = 0;
  while (same && done < image.size()) {
    const ssize_t n = ::pread(fd, block.data(), std::min(block.size(), image.size() - done), off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::string_view(block.data(), std::size_t(n)) != image.substr(done, std::size_t(n))) {
      same = false;
      break;
    }
    done += std::size_t(n);
  }
  ::close(fd);
  return same;
}

// The WAV image into `out`, whose storage is reused: a buffer of the same
// size as the last image is overwritten without being cleared first.
void build_wav(std::string& out, const std::vector<std::string>& channel_blobs, std::int64_t sample_rate,
               std::optional<std::pair<std::int64_t, std::int64_t>> loop, const qm::Json& root_key) {
  const auto channels = static_cast<std::uint32_t>(channel_blobs.size());
  const std::uint32_t rate = u32_field(sample_rate, "Sample rate");
  const std::size_t frames = frame_count(channel_blobs);
  const std::uint64_t d = std::uint64_t(frames) * channels * 2;
  const std::uint32_t data_size = u32_field(static_cast<std::int64_t>(d), "Sample data size");
  const std::uint32_t riff = u32_field(static_cast<std::int64_t>((loop ? 104 : 36) + d), "RIFF size");
  const std::uint32_t byte_rate = u32_field(std::int64_t{rate} * channels * 2, "Byte rate");
  std::uint32_t loop_start = 0, loop_end = 0;
  if (loop) {
    loop_start = u32_field(loop->first, "Loop start");
    loop_end = u32_field(loop->second, "Loop end");
  }
  out.resize(static_cast<std::size_t>(riff) + 8);
  Cursor c{out.data()};
  c.text("RIFF");
  c.u32(riff);
  c.text("WAVEfmt ");
  c.u32(16);
  c.u16(1);
  c.u16(channels);
  c.u32(rate);
  c.u32(byte_rate);
  c.u16(channels * 2);
  c.u16(16);
  c.text("data");
  c.u32(data_size);
  interleave(c.at, channel_blobs, frames);
  c.at += d;
  if (!loop) return;
  c.text("smpl");
  c.u32(60);
  c.u32(0);
  c.u32(0);
  c.u32(rate == 0 ? 0 : sample_period(rate));
  c.u32(static_cast<std::uint32_t>(clip(root_key, 0, 127, 60).get<std::int64_t>()));
  for (int i = 0; i < 3; ++i) c.u32(0);
  c.u32(1);  // one loop
  c.u32(0);
  c.u32(0);  // cue point id
  c.u32(0);  // forward
  c.u32(loop_start);
  c.u32(loop_end);
  c.u32(0);
  c.u32(0);  // endless
}

struct VoiceImage {
  std::int64_t pcm_bytes = 0;
  std::optional<std::string> short_read;  // the library changed while it was read
  std::optional<std::string> refused;     // a rate no sound file may carry: nothing was built
};

// The buffers of one extraction, reused from voice to voice so that each
// voice costs no fresh pages.
struct Scratch {
  std::vector<std::string> blobs;
  std::string image;
  std::string compare;
};

VoiceImage build_voice(const X7LFile& x7l, const qm::Json& voice, Scratch& scratch) {
  const qm::Json& head = voice.at("keybanks").at(0);
  const qm::Json& keybanks = voice.at("keybanks");
  VoiceImage out;
  scratch.blobs.resize(keybanks.size());
  for (std::size_t i = 0; i < keybanks.size(); ++i) {
    const qm::Json& kb = keybanks[i];
    std::string& blob = scratch.blobs[i];
    x7l.keybank_pcm_into(kb, blob);
    out.pcm_bytes += static_cast<std::int64_t>(blob.size());
    const qm::Json* declared = qm::find_key(kb, "pcm_bytes");
    const std::int64_t want = declared == nullptr || declared->is_null() ? 0 : qm::strict_int(*declared);
    if (!out.short_read && static_cast<std::int64_t>(blob.size()) < want) {
      out.short_read = fmt::format("The library changed while it was read: key bank {} holds {} of its {} PCM bytes",
                                   qm::value_text(kb.at("keybank_index")), blob.size(), want);
    }
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> loop;
  if (int_field(head, "loop_mode") == LOOP_NORMAL) {
    const std::int64_t start = int_field(head, "loop_start"), end = int_field(head, "loop_end");
    if (end > start) loop = std::make_pair(start, end);
  }
  const qm::Json& rate = head.at("sample_rate");
  const std::int64_t sample_rate = rate.is_null() || qm::strict_int(rate) == 0 ? kDefaultRate : qm::strict_int(rate);
  // A damaged record's rate would be written into the WAV and make every
  // later conversion of it ask for gigabytes.
  if (!qm::readable_sample_rate(static_cast<double>(sample_rate))) {
    out.refused = qm::unreadable_rate_text(static_cast<double>(sample_rate));
    return out;
  }
  build_wav(scratch.image, scratch.blobs, sample_rate, loop, head.at("root_key"));
  return out;
}

// The voices of a group are built and stored on a few threads: each of
// them reads its key banks, lays out its image and writes its temporary
// while the others do the same, so the reads of the library, the copies
// into the page cache and the disk's write-back overlap instead of taking
// turns. The files of a group are synced and named once all of it is
// written.
constexpr std::size_t kMaxWorkers = 4;
// The buffers of the voices in flight at once stay within this, so that the
// threads never hold more than a few large voices; a voice larger than half
// of it is stored alone.
constexpr std::uint64_t kInFlightBudget = std::uint64_t{32} << 20;
// Below this much PCM a group is stored on the calling thread: starting a
// thread costs more than it saves.
constexpr std::uint64_t kThreadedMinimum = std::uint64_t{4} << 20;

// What one voice came to, applied to its record on the calling thread.
struct Outcome {
  enum class Kind { Failed, Reused, Staged } kind = Kind::Failed;
  std::string error;
  std::int64_t bytes = 0;
  std::int64_t pcm_bytes = 0;
  std::size_t worker = 0;     // whose batch holds its temporary
  std::exception_ptr thrown;  // an image that cannot be laid out at all
};

// The PCM bytes a voice's key banks declare: what building it will hold.
std::uint64_t declared_pcm(const qm::Json& voice) {
  std::uint64_t sum = 0;
  for (const auto& kb : voice.at("keybanks")) {
    const qm::Json* declared = qm::find_key(kb, "pcm_bytes");
    if (declared == nullptr || !declared->is_number_integer()) continue;
    const std::int64_t n = declared->get<std::int64_t>();
    if (n > 0) sum += std::uint64_t(n);
  }
  return sum;
}

// One thread's share of a group: its buffers and the batch its temporaries
// wait in.
struct Worker {
  Scratch scratch;
  AtomicBatch batch{SIZE_MAX};
};

Outcome store_voice(const X7LFile& x7l, const qm::Json& voice, const std::string& path, Worker& worker,
                    std::size_t worker_index) {
  Outcome out;
  out.worker = worker_index;
  VoiceImage built;
  try {
    built = build_voice(x7l, voice, worker.scratch);
  } catch (...) {
    out.thrown = std::current_exception();
    return out;
  }
  const std::string& image = worker.scratch.image;
  out.bytes = built.refused ? std::int64_t{0} : static_cast<std::int64_t>(image.size());
  out.pcm_bytes = built.pcm_bytes;
  if (built.refused) {
    out.error = *built.refused;
    return out;
  }
  if (built.short_read) {
    out.error = *built.short_read;
    return out;
  }
  try {
    struct stat st {};
    const bool present = ::lstat(path.c_str(), &st) == 0;
    if (present && S_ISDIR(st.st_mode)) qm::throw_os_error(EISDIR, path);
    // Nothing at the name: nothing to compare, so no open that must fail.
    if (present && same_bytes(path, image, worker.scratch.compare)) {
      out.kind = Outcome::Kind::Reused;
      return out;
    }
    worker.batch.write_fd(path, [&](int fd) { write_all(fd, path, image); });
    out.kind = Outcome::Kind::Staged;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

void fail(qm::Json& rec, const std::string& error) {
  rec["status"] = "failed";
  rec["error"] = error;
}

}  // namespace

std::string wav_bytes(const std::vector<std::string>& channel_blobs, std::int64_t sample_rate,
                      std::optional<std::pair<std::int64_t, std::int64_t>> loop, const qm::Json& root_key) {
  std::string out;
  build_wav(out, channel_blobs, sample_rate, loop, root_key);
  return out;
}

std::string voice_file_name(std::string_view waveform_name, const qm::Json& voice,
                            std::map<std::string, std::int64_t>& used, std::optional<std::int64_t> program_id) {
  const qm::Json& head = voice.at("keybanks").at(0);
  std::string stem = safe_name(std::string(waveform_name));
  if (program_id) stem += fmt::format("_{:08x}", static_cast<std::uint32_t>(*program_id & 0xFFFFFFFF));
  stem += fmt::format("_{:04d}", qm::strict_int(voice.at("voice_index")));
  stem += "_" + note_name(head.at("root_key"));
  stem += fmt::format("_k{}-{}_v{}-{}", qm::value_text(head.at("key_low")), qm::value_text(head.at("key_high")),
                      qm::value_text(head.at("velocity_low")), qm::value_text(head.at("velocity_high")));
  const std::string key = qm::to_lower(stem + ".wav");
  const auto it = used.find(key);
  if (it == used.end()) {
    used[key] = 2;
    return stem + ".wav";
  }
  const std::string name = fmt::format("{}__{:02d}.wav", stem, it->second);
  ++it->second;
  return name;
}

qm::Json extract_waveform_samples(const X7LFile& x7l, const qm::Json& waveform, const std::string& dest_dir) {
  return extract_waveforms_samples(x7l, {&waveform}, dest_dir).at(0);
}

std::vector<qm::Json> extract_waveforms_samples(const X7LFile& x7l, const std::vector<const qm::Json*>& waveforms,
                                                const std::string& dest_dir) {
  // One voice to store: where its record (the voice's keys and more) sits
  // and where its file goes.
  struct Job {
    std::size_t waveform;
    std::size_t record;
    std::string path;
  };
  std::vector<qm::Json> records_of(waveforms.size(), qm::Json::array());
  std::vector<Job> jobs;
  for (std::size_t w = 0; w < waveforms.size(); ++w) {
    const qm::Json& waveform = *waveforms[w];
    const qm::Json voices = group_voices(waveform.at("keybanks"));
    if (voices.empty()) continue;
    const std::string wave_name = waveform.at("name").get<std::string>();
    const qm::Json* id = qm::find_key(waveform, "program_id");
    const std::optional<std::int64_t> program_id =
        id == nullptr || id->is_null() ? std::nullopt : std::optional<std::int64_t>(qm::strict_int(*id));
    // Names and records first, in voice order: the counters of repeated
    // names depend on it.
    std::map<std::string, std::int64_t> used;
    qm::Json& records = records_of[w];
    for (const auto& voice : voices) {
      const std::string file_name = voice_file_name(wave_name, voice, used, program_id);
      std::string path = qm::path_join(dest_dir, file_name);
      qm::Json rec = voice;
      rec["waveform_program_id"] = waveform.at("program_id");
      rec["waveform_name"] = wave_name;
      rec["file_name"] = file_name;
      rec["path"] = path;
      rec["status"] = nullptr;
      rec["error"] = nullptr;
      rec["bytes"] = std::int64_t{0};
      rec["pcm_bytes"] = std::int64_t{0};
      records.push_back(std::move(rec));
      jobs.push_back({w, records.size() - 1, std::move(path)});
    }
  }
  if (jobs.empty()) return records_of;
  // The records are only read while the threads store the voices.
  const std::vector<qm::Json>& voice_of = records_of;
  make_dirs(dest_dir);
  sweep_once(qm::abs_path(dest_dir));
  std::vector<Worker> workers(kMaxWorkers);
  std::vector<Outcome> outcomes(jobs.size());
  for (std::size_t first = 0; first < jobs.size();) {
    // A group ends at its size, or before a path it already stores: two
    // waveforms of a damaged library can name the same file, and the later
    // one must replace the earlier as when they are stored one by one.
    std::set<std::string_view> group_paths;
    std::size_t last = first;
    while (last < jobs.size() && last - first < kCommitGroup && group_paths.insert(jobs[last].path).second) ++last;
    std::uint64_t total = 0, largest = 0;
    for (std::size_t i = first; i < last; ++i) {
      const std::uint64_t pcm = declared_pcm(voice_of[jobs[i].waveform][jobs[i].record]);
      total += pcm;
      largest = std::max(largest, pcm);
    }
    // A voice being built holds its key banks and its image: twice its PCM.
    std::size_t threads = std::min<std::size_t>(kMaxWorkers, last - first);
    threads = static_cast<std::size_t>(
        std::min<std::uint64_t>(threads, kInFlightBudget / std::max<std::uint64_t>(1, 2 * largest)));
    if (threads == 0 || total < kThreadedMinimum) threads = 1;
    std::atomic<std::size_t> next{first}, taken{0};
    std::atomic<bool> stop{false};
    qm::run_with_helpers(threads - 1, [&] {
      const std::size_t w = taken.fetch_add(1);
      while (!stop.load()) {
        const std::size_t i = next.fetch_add(1);
        if (i >= last) break;
        outcomes[i] = store_voice(x7l, voice_of[jobs[i].waveform][jobs[i].record], jobs[i].path, workers[w], w);
        if (outcomes[i].thrown) stop.store(true);
      }
    });
    for (std::size_t i = first; i < last; ++i) {
      // Nothing of the group is made visible: its temporaries go with the
      // batches, as when its voices are stored one after another.
      if (outcomes[i].thrown) std::rethrow_exception(outcomes[i].thrown);
    }
    // The batches sync side by side and share the journal's commits.
    const std::size_t used_workers = std::min(taken.load(), workers.size());
    std::vector<std::string> commit_errors(used_workers);
    std::atomic<std::size_t> next_batch{0};
    qm::run_with_helpers(used_workers - 1, [&] {
      for (std::size_t w = next_batch.fetch_add(1); w < used_workers; w = next_batch.fetch_add(1)) {
        try {
          workers[w].batch.commit();
        } catch (const std::exception& e) {
          commit_errors[w] = e.what();
        }
      }
    });
    for (std::size_t i = first; i < last; ++i) {
      const Outcome& o = outcomes[i];
      auto& rec = records_of[jobs[i].waveform][jobs[i].record];
      rec["bytes"] = o.bytes;
      rec["pcm_bytes"] = o.pcm_bytes;
      if (o.kind == Outcome::Kind::Failed) fail(rec, o.error);
      if (o.kind == Outcome::Kind::Reused) rec["status"] = "reused";
      if (o.kind != Outcome::Kind::Staged) continue;
      const std::string& error = commit_errors[o.worker];
      rec["status"] = error.empty() ? "written" : "failed";
      rec["error"] = error.empty() ? qm::Json(nullptr) : qm::Json(error);
    }
    first = last;
  }
  return records_of;
}

std::string extract_dir(const std::string& source_path) {
  const std::string digest = runtime::sha256_file(source_path);
  return runtime::get_materialized_audio_dir("X7L", runtime::materialization_identity(digest), std::nullopt,
                                             /*create=*/false);
}

}  // namespace qm::formats::x7l
