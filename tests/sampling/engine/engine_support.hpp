#pragma once
// Helpers of the sampling engine tests: a scratch folder, a scripted
// instrument that records every render call, and file readers.
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "sampling/engine/sample_plugin.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::sampling::test {

namespace fs = std::filesystem;

using ScratchDir = qm::test::TempDir;

// One render call as the instrument saw it.
struct RenderCall {
  std::vector<MidiMessage> messages;
  double duration = 0.0;
  std::optional<int> num_channels;
  bool reset = false;
};

// A polyphonic sine instrument: a held note sounds at its pitch and
// velocity/127 * 0.5 until its note-off, then stops at once. Messages at a
// time inside the call start there. Records every call; `fail_note` makes
// every render that plays that note throw.
class ScriptedInstrument : public RenderTarget, public ResettableInstance {
 public:
  std::vector<RenderCall> calls;
  int resets = 0;
  int fail_note = -1;
  int output_channels = 2;
  float dc = 0.0f;
  std::int64_t latency = 0;

  RenderResult render(const std::vector<MidiMessage>& messages, const RenderOptions& options) override {
    calls.push_back({messages, options.duration, options.num_channels, options.reset});
    for (const auto& m : messages)
      if (m.type == MidiMessage::Type::NoteOn && m.note == fail_note) throw RuntimeError("scripted render failure");
    if (options.reset) held_.clear();
    const auto frames = static_cast<std::size_t>(std::floor(options.duration * options.sample_rate));
    const std::size_t ch = static_cast<std::size_t>(output_channels);
    RenderedArray out;
    out.shape = {ch, frames};
    out.data.assign(ch * frames, dc);
    for (std::size_t f = 0; f < frames; ++f) {
      const double t = static_cast<double>(f) / options.sample_rate;
      for (const auto& m : messages) {
        if (m.time > t || m.time < t - 0.5 / options.sample_rate) continue;
        if (m.type == MidiMessage::Type::NoteOn && m.channel == 0) held_.push_back({m.note, m.velocity, 0.0});
        if (m.type == MidiMessage::Type::NoteOff && m.channel == 0)
          std::erase_if(held_, [&](const Voice& v) { return v.note == m.note; });
        if (m.type == MidiMessage::Type::ControlChange && (m.control == 120 || m.control == 123)) held_.clear();
      }
      double s = 0.0;
      for (auto& v : held_) {
        const double hz = 440.0 * std::pow(2.0, (v.note - 69) / 12.0);
        s += 0.5 * v.velocity / 127.0 * std::sin(v.phase);
        v.phase += 2.0 * std::numbers::pi * hz / options.sample_rate;
      }
      for (std::size_t c = 0; c < ch; ++c) out.data[c * frames + f] += static_cast<float>(s);
    }
    return out;
  }
  std::optional<Json> reported_latency_samples() override { return Json(latency); }
  void reset() override { ++resets; }

  // Calls that carried a note-on of `note` on channel 0.
  std::vector<std::size_t> note_on_calls(int note) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < calls.size(); ++i)
      for (const auto& m : calls[i].messages)
        if (m.type == MidiMessage::Type::NoteOn && m.note == note && m.channel == 0) out.push_back(i);
    return out;
  }

 private:
  struct Voice {
    int note;
    int velocity;
    double phase;
  };
  std::vector<Voice> held_;
};

// Base parameters of a short run into `dir` on `instrument`.
inline SamplePluginParams short_run(const fs::path& dir, RenderTarget* instrument) {
  SamplePluginParams p;
  p.plugin_path = "scripted";
  p.output_dir = dir;
  p.project_name = "Test";
  p.start_note = 60;
  p.end_note = 60;
  p.step_size = 12;
  p.velocities = {100};
  p.sustain_time = 0.2;
  p.release_time = 0.1;
  p.sample_rate = 8000;
  p.plugin = instrument;
  return p;
}

inline std::string slurp(const fs::path& p) { return qm::read_file(p); }

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace qm::sampling::test
