#pragma once
// The service's commands for the instrument slot, the start-up sample and
// sample notes: MIDI on the reader thread, loads, state, editors and offline
// renders on the command thread.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/realtime_engine.hpp"
#include "engine/voice_cache.hpp"

namespace qm::rt {

// Plays the start-up sample once through the effect chain (note-on).
class SamplePlayer {
 public:
  explicit SamplePlayer(RealtimeEngine& engine) : engine_(engine) {}
  ~SamplePlayer() { stop(); }
  bool start(const std::vector<float>& sample);
  void stop();
  bool output_failed() const { return output_failed_; }

 private:
  RealtimeEngine& engine_;
  std::atomic<bool> stop_flag_{false};
  std::thread feeder_;
  bool output_failed_ = false;
};

// The voice cache's host: decodes at the engine rate, starts engine voices,
// and answers each request with voice-ready or voice-error.
class ServiceVoiceHost : public voice::VoiceHost {
 public:
  ServiceVoiceHost(RealtimeEngine& engine, double rate) : engine_(engine), rate_(rate) {}
  bool load_voice_sample(const std::string& path, SampleData& data, std::string& error) override;
  bool start_voice(const SampleData& data, const voice::VoiceRequest& request, bool released) override;
  void report_voice(std::uint64_t request_id, bool ok, const std::string& detail) override;
  // A position on the 48 kHz timeline in engine frames (0 stays 0).
  static std::uint32_t engine_position(std::uint32_t position, double rate_factor, double rate);

 private:
  RealtimeEngine& engine_;
  double rate_;
};

struct InstrumentContext {
  RealtimeEngine& engine;
  double rate;
  std::string& error;
  SamplePlayer& player;
  std::vector<float>& start_sample;
  voice::VoiceSampleCache& voices;
};

// Reader thread: true when the line was one of these fast commands.
bool handle_instrument_fast(InstrumentContext& context, const std::string& line);
// Command thread: true when the line was one of these commands.
bool handle_instrument_command(InstrumentContext& context, const std::string& line);

// "a" or "a:b", each a plain decimal: (a, max(a, b)).
bool parse_plain_decimal(const std::string& text, double& value);
bool parse_time_span(const std::string& text, double& a, double& b);

}  // namespace qm::rt
