#pragma once
// Audio files played as engine voices without decoding on the command
// thread: decoded files stay resident by path, new ones decode on one worker,
// requests that arrive meanwhile wait for their sample, and idle samples are
// evicted least recently used once the decoded data passes a byte budget.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/realtime_engine.hpp"

namespace qm::voice {

struct VoiceRequest {
  std::uint64_t request_id = 0;
  std::int32_t note = 60;
  std::int32_t velocity = 100;
  std::int32_t root_key = 60;
  bool one_shot = false;
  std::uint32_t start_frame = 0;
  std::uint32_t end_frame = 0;
  std::uint32_t loop_start = 0;
  std::uint32_t loop_end = 0;
  float release_seconds = 0.0f;
  std::int32_t group = -1;
  float tune_semitones = 0.0f;
  float gain = -1.0f;
  float pan = 0.0f;
  float attack_seconds = 0.0f;
  float decay_seconds = 0.0f;
  float sustain_level = 1.0f;
  std::uint64_t voice_token = 0;
  std::string path;
};

// The "play-voice ..." line as a request; nullopt when it is refused.
std::optional<VoiceRequest> parse_voice_request(const std::string& line);

class VoiceHost {
 public:
  virtual ~VoiceHost() = default;
  virtual bool load_voice_sample(const std::string& path, rt::SampleData& data, std::string& error) = 0;
  virtual bool start_voice(const rt::SampleData& data, const VoiceRequest& request, bool released) = 0;
  virtual void report_voice(std::uint64_t request_id, bool ok, const std::string& detail) = 0;
};

class VoiceSampleCache {
 public:
  VoiceSampleCache(VoiceHost& host, std::size_t budget_bytes);
  ~VoiceSampleCache();
  VoiceSampleCache(const VoiceSampleCache&) = delete;
  VoiceSampleCache& operator=(const VoiceSampleCache&) = delete;

  void play(VoiceRequest request);
  void note_off(int note);
  void stop_voice(std::uint64_t token);
  void all_notes_off();

  std::size_t resident_bytes() const;
  std::size_t resident_files() const;
  std::size_t waiting_starts() const;
  std::uint64_t decodes_started() const;

 private:
  struct Waiting {
    VoiceRequest request;
    bool released = false;
  };
  struct Entry {
    std::string path;
    std::uint64_t file_size = 0;
    std::int64_t write_time = 0;
    std::unique_ptr<rt::SampleData> sample;
    std::vector<Waiting> waiting;
    bool decoding = false;
    std::uint64_t last_use = 0;
    std::size_t bytes = 0;
  };

  void start_now(const rt::SampleData& sample, const Waiting& start);
  void trim();
  void worker_loop();
  void finish_decode(Entry* entry, std::unique_ptr<rt::SampleData>& data, bool ok, const std::string& error);
  void forget(Entry* entry);
  template <typename Visit>
  void visit_waiting(Visit&& visit);

  VoiceHost& host_;
  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> map_;
  std::list<std::unique_ptr<Entry>> retired_;
  std::deque<Entry*> queue_;
  std::size_t resident_bytes_ = 0;
  std::size_t waiting_starts_ = 0;
  std::uint64_t use_counter_ = 0;
  std::uint64_t decodes_started_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace qm::voice
