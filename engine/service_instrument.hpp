#pragma once
// The service's commands for the instrument slot, the start-up sample and
// sample notes: MIDI on the reader thread, loads, state, editors and offline
// renders on the command thread.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/realtime_engine.hpp"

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

struct InstrumentContext {
  RealtimeEngine& engine;
  double rate;
  std::string& error;
  SamplePlayer& player;
  std::vector<float>& start_sample;
};

// Reader thread: true when the line was one of these fast commands.
bool handle_instrument_fast(InstrumentContext& context, const std::string& line);
// Command thread: true when the line was one of these commands.
bool handle_instrument_command(InstrumentContext& context, const std::string& line);

// "a" or "a:b", each a plain decimal: (a, max(a, b)).
bool parse_plain_decimal(const std::string& text, double& value);
bool parse_time_span(const std::string& text, double& a, double& b);

}  // namespace qm::rt
