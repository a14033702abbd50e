/*
 * Parses play-voice lines and starts voices from decoded files, with one mutex guarding the shared
 * entries and counters. A play whose file keeps its size and write time starts at once, or is
 * parked while that entry decodes; otherwise a new entry is queued for the worker, which decodes
 * with the lock released and then starts what was parked. The cancelling calls reach parked
 * requests, not started voices. The host's start_voice runs with the mutex held, as does
 * report_voice outside play's file check, so neither may call back into the cache.
 */
#include "engine/voice_cache.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <locale>
#include <new>
#include <sstream>

namespace qm::voice {
namespace fs = std::filesystem;

std::optional<VoiceRequest> parse_voice_request(const std::string& line) {
  if (line.size() <= 10 || line.rfind("play-voice ", 0) != 0) return std::nullopt;
  std::istringstream in(line.substr(11));
  in.imbue(std::locale::classic());
  VoiceRequest r;
  std::uint32_t note = 0, root = 0;
  int one_shot = 0;
  if (!(in >> r.request_id >> note >> r.velocity >> root >> one_shot >> r.start_frame >> r.end_frame >> r.loop_start >>
        r.loop_end >> r.release_seconds))
    return std::nullopt;
  // Read as unsigned, so negative notes wrap out of range.
  if (note > 127 || root > 127) return std::nullopt;
  r.note = static_cast<std::int32_t>(note);
  r.root_key = static_cast<std::int32_t>(root);
  // A failed read can leave 0 in the group, so -1 is put back and the stream cleared before
  // reading on.
  if (!(in >> r.group)) {
    r.group = -1;
    in.clear();
  }
  for (int groups = 0; groups < 2; ++groups) {
    const auto mark = in.tellg();
    std::string word;
    if (!(in >> word) || (word != "region" && word != "token")) {
      // This word already belongs to the path. Reading it may have hit the end of the line, so the
      // state is cleared before seeking back.
      in.clear();
      in.seekg(mark);
      break;
    }
    if (word == "region") {
      if (!(in >> r.tune_semitones >> r.gain >> r.pan >> r.attack_seconds >> r.decay_seconds >> r.sustain_level))
        return std::nullopt;
    } else if (!(in >> r.voice_token) || r.voice_token == 0) {
      // Zero means "no token" and stop_voice ignores it, so a request may not name it.
      return std::nullopt;
    }
  }
  in >> std::ws;
  // With NUL as the delimiter the path takes the rest of the line, spaces included.
  std::getline(in, r.path, '\0');
  if (r.request_id == 0 || r.velocity < 1 || r.velocity > 127 || (one_shot != 0 && one_shot != 1) || r.path.empty() ||
      !std::isfinite(r.release_seconds))
    return std::nullopt;
  r.one_shot = one_shot == 1;
  return r;
}

VoiceSampleCache::VoiceSampleCache(VoiceHost& host, std::size_t budget_bytes) : host_(host), budget_(budget_bytes) {
  worker_ = std::thread([this] { worker_loop(); });
}

// Joining waits for a decode in progress, whose parked requests still reach the host, so the host
// must outlive the cache.
VoiceSampleCache::~VoiceSampleCache() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
  // The queue holds plain pointers into entries owned by the map and the retired list, so it is
  // emptied before them.
  queue_.clear();
  retired_.clear();
  map_.clear();
}

void VoiceSampleCache::play(VoiceRequest request) {
  std::error_code size_error, time_error;
  const auto size = fs::file_size(request.path, size_error);
  const auto time = fs::last_write_time(request.path, time_error);
  if (size_error || time_error) {
    host_.report_voice(request.request_id, false, "Cannot open audio file.");
    return;
  }
  const std::int64_t stamp = time.time_since_epoch().count();
  {
    std::lock_guard lock(mutex_);
    auto it = map_.find(request.path);
    if (it != map_.end() && it->second->file_size == size && it->second->write_time == stamp) {
      Entry& entry = *it->second;
      entry.last_use = ++use_counter_;
      if (entry.sample) {
        start_now(*entry.sample, Waiting{std::move(request), false});
        // Voices may have ended since the last trim, so a hit is also a chance to free their
        // samples.
        trim();
      } else {
        entry.waiting.push_back(Waiting{std::move(request), false});
        ++waiting_starts_;
      }
      return;
    }
    if (it != map_.end()) {
      // The file changed: the old data stays for what still uses it.
      retired_.push_back(std::move(it->second));
      // The moved-from slot holds null and must go before anything walks the map; emplace would
      // also refuse a key still present.
      map_.erase(it);
    }
    auto entry = std::make_unique<Entry>();
    entry->path = request.path;
    entry->file_size = size;
    entry->write_time = stamp;
    entry->decoding = true;
    entry->last_use = ++use_counter_;
    entry->waiting.push_back(Waiting{std::move(request), false});
    ++waiting_starts_;
    // The pointer stays valid when the entry's owner moves into the map or the retired list, since
    // the entry itself does not move.
    queue_.push_back(entry.get());
    ++decodes_started_;
    map_.emplace(entry->path, std::move(entry));
  }
  cv_.notify_one();
}

void VoiceSampleCache::start_now(const rt::SampleData& sample, const Waiting& start) {
  const bool ok = host_.start_voice(sample, start.request, start.released);
  host_.report_voice(start.request.request_id, ok, ok ? "" : "The voice could not be queued.");
}

void VoiceSampleCache::worker_loop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    Entry* entry = queue_.front();
    queue_.pop_front();
    // The entry outlives the unlocked decode because trim skips entries marked as decoding, even
    // if play retires it meanwhile.
    const std::string path = entry->path;
    lock.unlock();
    auto data = std::make_unique<rt::SampleData>();
    data->rate_factor = 1.0;
    std::string error;
    bool ok = false;
    // An exception leaving the thread function would end the process, so a failed decode becomes
    // an error text instead.
    try {
      ok = host_.load_voice_sample(path, *data, error);
    } catch (const std::bad_alloc&) {
      ok = false;
      error = "The audio file is too large to decode.";
    } catch (const std::exception&) {
      ok = false;
      error = "The audio file could not be decoded.";
    }
    lock.lock();
    finish_decode(entry, data, ok, error);
  }
}

// Runs on the worker with the mutex held. On failure the entry is forgotten, so the next play of
// that path decodes again.
void VoiceSampleCache::finish_decode(Entry* entry, std::unique_ptr<rt::SampleData>& data, bool ok,
                                     const std::string& error) {
  entry->decoding = false;
  std::vector<Waiting> waiting = std::move(entry->waiting);
  entry->waiting.clear();
  waiting_starts_ -= waiting.size();
  if (ok) {
    resident_bytes_ -= entry->bytes;
    // Only sample data counts: 96000 values at four bytes each add 384000 bytes.
    entry->bytes = data->samples.size() * sizeof(float);
    entry->sample = std::move(data);
    resident_bytes_ += entry->bytes;
    // Voices start before the trim, which sees a sample as in use only through its users count.
    for (const auto& start : waiting) start_now(*entry->sample, start);
    trim();
    return;
  }
  const std::string detail = error.empty() ? "The audio file could not be decoded." : error;
  for (const auto& start : waiting) host_.report_voice(start.request.request_id, false, detail);
  forget(entry);
}

// Needs the mutex. Idle retired entries go whatever the budget; current ones go only while the
// total exceeds it. With a budget of 100 and idle samples of 60, 30 and 40, oldest first, dropping
// the 60 leaves 70 and stops. Samples in use can keep the total above budget.
void VoiceSampleCache::trim() {
  auto idle = [](const Entry& e) {
    return !e.decoding && e.waiting.empty() && (!e.sample || e.sample->users.load() == 0);
  };
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (idle(**it)) {
      resident_bytes_ -= (*it)->bytes;
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
  if (resident_bytes_ <= budget_) return;
  std::vector<Entry*> candidates;
  for (auto& [path, entry] : map_)
    if (entry->sample && idle(*entry)) candidates.push_back(entry.get());
  std::sort(candidates.begin(), candidates.end(),
            [](const Entry* a, const Entry* b) { return a->last_use < b->last_use; });
  for (Entry* e : candidates) {
    if (resident_bytes_ <= budget_) break;
    forget(e);
  }
}

// The path may now belong to a newer entry, so the pointer decides whether the map or the retired
// list owns this one. The entry is destroyed here.
void VoiceSampleCache::forget(Entry* entry) {
  resident_bytes_ -= entry->bytes;
  auto it = map_.find(entry->path);
  if (it != map_.end() && it->second.get() == entry) {
    map_.erase(it);
    return;
  }
  retired_.remove_if([&](const std::unique_ptr<Entry>& e) { return e.get() == entry; });
}

template <typename Visit>
void VoiceSampleCache::visit_waiting(Visit&& visit) {
  for (auto& [path, entry] : map_) visit(*entry);
  // A file replaced during its decode still has parked requests on its retired entry.
  for (auto& entry : retired_) visit(*entry);
}

// Parked one-shots survive, marked released for start_voice; other requests for the note are
// cancelled. With 60, a one-shot 60 and 64 parked, note_off(60) leaves two.
void VoiceSampleCache::note_off(int note) {
  std::lock_guard lock(mutex_);
  if (waiting_starts_ == 0) return;
  visit_waiting([&](Entry& entry) {
    std::vector<Waiting> kept;
    for (auto& w : entry.waiting) {
      if (w.request.note != note) {
        kept.push_back(std::move(w));
        continue;
      }
      w.released = true;
      if (w.request.one_shot) {
        kept.push_back(std::move(w));
        continue;
      }
      host_.report_voice(w.request.request_id, false, "cancelled: released before its sample was decoded");
      --waiting_starts_;
    }
    entry.waiting = std::move(kept);
  });
}

void VoiceSampleCache::stop_voice(std::uint64_t token) {
  // Requests without a token carry 0, so matching it would cancel them all.
  if (token == 0) return;
  std::lock_guard lock(mutex_);
  if (waiting_starts_ == 0) return;
  visit_waiting([&](Entry& entry) {
    std::vector<Waiting> kept;
    for (auto& w : entry.waiting) {
      if (w.request.voice_token != token) {
        kept.push_back(std::move(w));
        continue;
      }
      host_.report_voice(w.request.request_id, false, "cancelled: voice stopped before its sample was decoded");
      --waiting_starts_;
    }
    entry.waiting = std::move(kept);
  });
}

// Cancels one-shots too. The decodes go on, so the samples can still become resident.
void VoiceSampleCache::all_notes_off() {
  std::lock_guard lock(mutex_);
  if (waiting_starts_ == 0) return;
  visit_waiting([&](Entry& entry) {
    for (const auto& w : entry.waiting) host_.report_voice(w.request.request_id, false, "cancelled: all notes off");
    waiting_starts_ -= entry.waiting.size();
    entry.waiting.clear();
  });
}

std::size_t VoiceSampleCache::resident_bytes() const {
  std::lock_guard lock(mutex_);
  return resident_bytes_;
}

// A changed file can count twice, once for its retired data and once for the new.
std::size_t VoiceSampleCache::resident_files() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [path, entry] : map_) n += entry->sample ? 1 : 0;
  for (const auto& entry : retired_) n += entry->sample ? 1 : 0;
  return n;
}

std::size_t VoiceSampleCache::waiting_starts() const {
  std::lock_guard lock(mutex_);
  return waiting_starts_;
}

std::uint64_t VoiceSampleCache::decodes_started() const {
  std::lock_guard lock(mutex_);
  return decodes_started_;
}

}  // namespace qm::voice
